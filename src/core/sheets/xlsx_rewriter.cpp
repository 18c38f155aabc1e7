// The streaming sheet rewrite: only the tags are scanned, the bytes of untouched rows and of
// everything around sheetData are copied as they are.
#include "core/sheets/xlsx_rewriter.h"

#include <fmt/format.h>

#include <charconv>
#include <cctype>

namespace calderix::sheets::xlsx::detail {
namespace {

// Skips "<" or "</" and stops at whitespace, '/' or '>': "</x:row>" gives "x:row" and "<row/>"
// gives "row". The result is a view into `tag` and lives no longer than its bytes.
std::string_view tag_name(std::string_view tag) {
  size_t i = tag.size() > 1 && tag[1] == '/' ? 2 : 1, s = i;
  while (i < tag.size() && !std::isspace(static_cast<unsigned char>(tag[i])) && tag[i] != '>' && tag[i] != '/') ++i;
  return tag.substr(s, i - s);
}
std::string_view local_of(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Streams a sheet part through an edit: the bytes of untouched rows, and of everything
// around sheetData, are copied as they are. Only the tags are scanned (the reader has
// already parsed the part); comments, CDATA and processing instructions pass whole.
class SheetRewriter {
 public:
  SheetRewriter(ZipIn::Stream& in, RowEdit& edit, std::size_t size_hint) : in_(in), edit_(edit) {
    out_.reserve(size_hint + (64 << 10));
  }

  // Moves the collected output out, so a rewriter serves one run.
  std::string run() {
    while (!done_) step();
    return std::move(out_);
  }

 private:
  // Drops the bytes before pos_ and appends the next chunk, so positions and views into buf_ taken
  // earlier no longer hold after a call. Returns false once the stream is used up.
  bool fill() {
    if (eof_) return false;
    buf_.erase(0, pos_);
    pos_ = 0;
    size_t old = buf_.size();
    buf_.resize(old + ZipIn::CHUNK);
    size_t n = in_.read(buf_.data() + old, ZipIn::CHUNK);
    buf_.resize(old + n);
    if (n == 0) eof_ = true;
    return n > 0;
  }
  void sink(std::string_view bytes) { (capturing_ ? capture_ : out_).append(bytes); }

  // End (one past) of the markup starting at `at`, npos when more input is needed.
  size_t markup_end(size_t at) const {
    std::string_view rest(buf_.data() + at, buf_.size() - at);
    auto until = [&](std::string_view close, size_t from) {
      size_t e = rest.find(close, from);
      return e == std::string_view::npos ? e : at + e + close.size();
    };
    // "<![CDATA[" is nine characters long; with fewer at hand the kind of markup cannot be told
    // yet. At the end of input a shorter tag such as "</row>" has to be judged as it is.
    if (rest.size() < 9 && !eof_) return std::string_view::npos;
    if (rest.rfind("<!--", 0) == 0) return until("-->", 4);
    if (rest.rfind("<![CDATA[", 0) == 0) return until("]]>", 9);
    if (rest.rfind("<?", 0) == 0) return until("?>", 2);
    // A '>' inside a quoted attribute value does not end the tag, so the open quote character is
    // tracked until its partner comes.
    char quote = 0;
    for (size_t i = 1; i < rest.size(); ++i) {
      char c = rest[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        return at + i + 1;
      }
    }
    return std::string_view::npos;
  }

  void step() {
    size_t lt = buf_.find('<', pos_);
    if (lt == std::string::npos) {
      sink(std::string_view(buf_).substr(pos_));
      pos_ = buf_.size();
      if (!fill()) {
        if (capturing_ || depth_ != 0) throw bad("sheet part ends inside an element");
        done_ = true;
      }
      return;
    }
    sink(std::string_view(buf_).substr(pos_, lt - pos_));
    pos_ = lt;
    size_t end;
    // fill() moves the unread bytes to the front and resets pos_, so the end is searched again
    // from the new pos_, and the view of the tag is taken after the loop.
    while ((end = markup_end(pos_)) == std::string::npos)
      if (!fill()) throw bad("sheet part ends inside a tag");
    std::string_view tag(buf_.data() + pos_, end - pos_);
    pos_ = end;
    handle(tag);
  }

  // depth_ counts the open elements: the root's tag is met at 0, sheetData at 1 and its rows at 2.
  // An end tag lowers the count first, so it is compared at the same depth as its start tag.
  void handle(std::string_view tag) {
    if (tag.size() < 2 || tag[1] == '!' || tag[1] == '?') return sink(tag);
    if (tag[1] == '/') {
      --depth_;
      if (capturing_) {
        capture_ += tag;
        if (depth_ == capture_depth_) finish_capture();
        return;
      }
      // The end of sheetData is the last place a new row can go, so the edit writes what it has
      // left before the end tag is copied.
      if (depth_ == 1 && in_data_ && local_of(tag_name(tag)) == "sheetData") {
        in_data_ = false;
        edit_.emit_before(0, out_);
      }
      out_ += tag;
      return;
    }
    const bool closed = tag.size() >= 2 && tag[tag.size() - 2] == '/';
    if (capturing_) {
      capture_ += tag;
      if (!closed) ++depth_;
      return;
    }
    std::string_view name = tag_name(tag);
    std::string_view local = local_of(name);
    // The root comes before every other element, so the edit knows the prefix before it is asked
    // for a row: "x:worksheet" gives "x:", "worksheet" gives "".
    if (depth_ == 0) {
      edit_.prefix = std::string(name.substr(0, name.size() - local.size()));
    } else if (depth_ == 1 && local == "dimension") {
      return begin_capture(tag, closed, Capture::Dimension);
    } else if (depth_ == 1 && local == "mergeCells" && edit_.drop_merge_cells()) {
      return begin_capture(tag, closed, Capture::Drop);
    } else if (depth_ == 1 && local == "sheetData") {
      // An empty <sheetData/> is opened up to hold the new rows. Both of its tags are written
      // here, so depth_ stays as it was.
      if (closed) {
        out_ += "<" + std::string(name) + ">";
        edit_.emit_before(0, out_);
        out_ += "</" + std::string(name) + ">";
        return;
      }
      in_data_ = true;
    } else if (depth_ == 2 && in_data_ && local == "row") {
      return row_start(tag, closed);
    }
    out_ += tag;
    if (!closed) ++depth_;
  }

  // A row's position: its r attribute, else one after the previous row. Rows that follow
  // an insertion must not shift, so a row without one is given it.
  void row_start(std::string_view tag, bool closed) {
    auto r = tag_attr(tag, "r");
    std::uint32_t n = row_ + 1;
    std::string start(tag);
    if (r) {
      auto res = std::from_chars(r->data(), r->data() + r->size(), n);
      if (res.ec != std::errc() || n == 0 || n > MAX_ROWS) throw bad(fmt::format("invalid row number '{}'", *r));
    } else {
      // The attribute goes right behind the element name: for row 7, <row ht="15"> becomes <row
      // r="7" ht="15">.
      start.insert(1 + tag_name(tag).size(), fmt::format(" r=\"{}\"", n));
    }
    row_ = n;
    // New rows with lower numbers go out first to keep the rows ascending. wants() is asked
    // afterwards because emit_before may move the edit on to its next row.
    edit_.emit_before(n, out_);
    if (edit_.wants(n)) return begin_capture(start, closed, Capture::Row);
    out_ += start;
    if (!closed) ++depth_;
  }

  enum class Capture { Row, Dimension, Drop };
  // Collects an element whole, nested tags and text included, until an end tag brings depth_ back
  // to capture_depth_. A self-closed element is complete at once.
  void begin_capture(std::string_view tag, bool closed, Capture kind) {
    capture_ = tag;
    kind_ = kind;
    if (closed) return finish_capture();
    capturing_ = true;
    capture_depth_ = depth_;
    ++depth_;
  }
  void finish_capture() {
    capturing_ = false;
    switch (kind_) {
      case Capture::Drop: break;
      case Capture::Dimension:
        edit_.dimension(capture_);
        out_ += capture_;
        break;
      case Capture::Row:
        // The edit works on the bytes in place; if it clears them, nothing is appended and the row
        // is gone from the output.
        edit_.row(row_, capture_);
        out_ += capture_;
        break;
    }
    capture_.clear();
  }

  ZipIn::Stream& in_;
  RowEdit& edit_;
  std::string buf_, out_, capture_;
  size_t pos_ = 0;
  bool eof_ = false, done_ = false, capturing_ = false, in_data_ = false;
  int depth_ = 0, capture_depth_ = 0;
  Capture kind_ = Capture::Row;
  std::uint32_t row_ = 0;
};

}  // namespace

// An attribute of a raw start tag by its local name.
std::optional<std::string> tag_attr(std::string_view tag, std::string_view local) {
  size_t i = 1;
  while (i < tag.size() && !std::isspace(static_cast<unsigned char>(tag[i])) && tag[i] != '>' && tag[i] != '/') ++i;
  while (i < tag.size()) {
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    size_t ns = i;
    while (i < tag.size() && tag[i] != '=' && !std::isspace(static_cast<unsigned char>(tag[i])) && tag[i] != '>' &&
           tag[i] != '/')
      ++i;
    std::string_view name = tag.substr(ns, i - ns);
    // An empty name means that '>' or '/' was reached: the tag holds no further attribute.
    if (name.empty()) return std::nullopt;
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    if (i >= tag.size() || tag[i] != '=') return std::nullopt;
    ++i;
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) return std::nullopt;
    char q = tag[i++];
    size_t vs = i;
    while (i < tag.size() && tag[i] != q) ++i;
    std::string_view value = tag.substr(vs, i - vs);
    ++i;
    // The prefix is ignored and the first match wins. The value comes back as it stands in the
    // tag, entities not decoded.
    auto colon = name.rfind(':');
    if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) == local) return std::string(value);
  }
  return std::nullopt;
}

std::string rewrite_sheet(const Package& pkg, const std::string& part, RowEdit& edit) {
  auto in = pkg.zip.stream(part);
  // The rewriter keeps references to the stream and the edit, so both must outlive run(). The
  // stream's size is the guess for the output's, with 64 KiB on top for what the edit adds.
  SheetRewriter rewriter(*in, edit, in->size());
  return rewriter.run();
}

}  // namespace calderix::sheets::xlsx::detail
