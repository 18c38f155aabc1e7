// Reading: the streaming XML parser every part is read with (expat, no DTD), the shared
// strings and styles, and the one cell reader that turns sheetData into rows of values;
// also the rows' own storage and the public reading calls.
#include "core/sheets/xlsx_reader.h"

#include <expat.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>

#include "core/sheets/xlsx_dates.h"
#include "core/util/cancel.h"
#include "core/util/heap_size.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"

namespace calderix::sheets::xlsx {
namespace detail {
namespace {

// A whole number written without fraction or exponent, as its digits ("-007" -> "-7").
std::optional<std::string> integer_literal(std::string_view s) {
  bool negative = !s.empty() && s.front() == '-';
  std::string_view digits = s.substr(negative || (!s.empty() && s.front() == '+') ? 1 : 0);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return std::string("0");
  return (negative ? "-" : "") + std::string(digits.substr(first));
}

// ---- expat ----------------------------------------------------------------------------------

// A streaming parse of one part. Handlers see element names without their prefix; an error
// raised in a handler stops the parse and is thrown by feed() with its own text. Documents
// with a DTD are refused: no part of a workbook has one, and entities are how XML bombs
// work.
class Expat {
 public:
  Expat(std::string part, int max_depth) : part_(std::move(part)), max_depth_(max_depth) {
    parser_ = XML_ParserCreate(nullptr);
    if (!parser_) throw Error::internal("out of memory for the XML parser");
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Expat::on_start, &Expat::on_end);
    XML_SetCharacterDataHandler(parser_, &Expat::on_chars);
    XML_SetStartDoctypeDeclHandler(parser_, &Expat::on_doctype);
  }
  virtual ~Expat() { XML_ParserFree(parser_); }
  Expat(const Expat&) = delete;
  Expat& operator=(const Expat&) = delete;

  void feed(const char* data, std::size_t n, bool final) {
    if (XML_Parse(parser_, data, static_cast<int>(n), final) == XML_STATUS_ERROR) raise();
  }
  [[noreturn]] void raise() {
    // A refusal of our own (a read past its budget) keeps its kind and status.
    if (raised_) std::rethrow_exception(raised_);
    if (!error_.empty()) throw bad(error_);
    throw bad(fmt::format("{}: {} at line {}, column {}", part_, XML_ErrorString(XML_GetErrorCode(parser_)),
                          XML_GetCurrentLineNumber(parser_), XML_GetCurrentColumnNumber(parser_)));
  }
  // Given up by the caller: checked before each piece.
  const CancelToken* cancel = nullptr;

  // Parses a whole part from the zip in pieces.
  void parse(ZipIn::Stream& in) {
    for (;;) {
      if (cancel && cancel->cancelled()) throw Error(ErrorKind::Cancelled, "the read was cancelled");
      void* buf = XML_GetBuffer(parser_, static_cast<int>(ZipIn::CHUNK));
      if (!buf) throw Error::internal("out of memory for the XML parser");
      std::size_t n = in.read(static_cast<char*>(buf), ZipIn::CHUNK);
      if (XML_ParseBuffer(parser_, static_cast<int>(n), n == 0) == XML_STATUS_ERROR) raise();
      if (n == 0) return;
    }
  }

  // Parses from `in` until a handler suspends the parse (true: resume with the next call) or
  // the part ends (false).
  bool parse_until_suspended(ZipIn::Stream& in) {
    for (;;) {
      if (suspended_) {
        suspended_ = false;
        const auto st = XML_ResumeParser(parser_);
        if (st == XML_STATUS_ERROR) raise();
        if (st == XML_STATUS_SUSPENDED) return suspended_ = true;
      }
      if (final_) return false;
      if (cancel && cancel->cancelled()) throw Error(ErrorKind::Cancelled, "the read was cancelled");
      void* buf = XML_GetBuffer(parser_, static_cast<int>(ZipIn::CHUNK));
      if (!buf) throw Error::internal("out of memory for the XML parser");
      const std::size_t n = in.read(static_cast<char*>(buf), ZipIn::CHUNK);
      final_ = n == 0;
      const auto st = XML_ParseBuffer(parser_, static_cast<int>(n), final_);
      if (st == XML_STATUS_ERROR) raise();
      if (st == XML_STATUS_SUSPENDED) return suspended_ = true;
    }
  }
  // From a handler: the parse stops once it returns, and parse_until_suspended() gives true.
  void suspend() { XML_StopParser(parser_, XML_TRUE); }

 protected:
  virtual void start(std::string_view name, const XML_Char** atts) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void chars(const XML_Char*, int) {}
  int depth() const { return depth_; }
  const std::string& part() const { return part_; }

  static std::string_view attr_of(const XML_Char** atts, std::string_view local) {
    for (int i = 0; atts[i]; i += 2)
      if (std::string_view(local_name(atts[i])) == local) return atts[i + 1];
    return {};
  }
  static bool has_attr(const XML_Char** atts, std::string_view local) {
    for (int i = 0; atts[i]; i += 2)
      if (std::string_view(local_name(atts[i])) == local) return true;
    return false;
  }

 private:
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }
  static void XMLCALL on_start(void* self_, const XML_Char* name, const XML_Char** atts) {
    auto* self = static_cast<Expat*>(self_);
    if (!self->error_.empty()) return;
    if (++self->depth_ > self->max_depth_)
      return self->fail(fmt::format("{}: XML nested deeper than {}", self->part_, self->max_depth_));
    try {
      self->start(local_name(name), atts);
    } catch (const Error& e) {
      self->raised_ = std::current_exception();
      self->fail(e.what());
    } catch (const std::exception& e) {
      self->fail(e.what());
    }
  }
  static void XMLCALL on_end(void* self_, const XML_Char* name) {
    auto* self = static_cast<Expat*>(self_);
    if (!self->error_.empty()) return;
    try {
      self->end(local_name(name));
    } catch (const Error& e) {
      self->raised_ = std::current_exception();
      self->fail(e.what());
    } catch (const std::exception& e) {
      self->fail(e.what());
    }
    --self->depth_;
  }
  static void XMLCALL on_chars(void* self_, const XML_Char* s, int len) {
    auto* self = static_cast<Expat*>(self_);
    if (self->error_.empty()) self->chars(s, len);
  }
  static void XMLCALL on_doctype(void* self_, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* self = static_cast<Expat*>(self_);
    self->fail(self->part_ + ": a document type declaration is not allowed");
  }

  XML_Parser parser_ = nullptr;
  std::string part_;
  int max_depth_;
  int depth_ = 0;
  std::string error_;
  std::exception_ptr raised_;
  bool suspended_ = false, final_ = false;
};

// The shared strings table: the text of every <si>, rich-text runs joined, phonetic runs
// (<rPh>) left out. An empty item (<si/>, <si><t/></si>) is an empty text.
class SharedStringsParser : public Expat {
 public:
  SharedStringsParser(std::string part, int max_depth, std::vector<std::string>& out, std::uint64_t budget)
      : Expat(std::move(part), max_depth), out_(out), budget_(budget) {}
  // The memory the table holds, counted as it is read: a table past the read's budget is
  // refused at the string that passes it.
  std::uint64_t bytes = 0;

 protected:
  void start(std::string_view name, const XML_Char**) override {
    if (depth() == 2 && name == "si") {
      in_si_ = true;
      current_.clear();
    } else if (in_si_ && name == "rPh") {
      ++phonetic_;
    } else if (in_si_ && !phonetic_ && name == "t") {
      in_t_ = true;
    }
  }
  void end(std::string_view name) override {
    if (depth() == 2 && name == "si") {
      bytes += sizeof(std::string) + heap::text(current_);
      check_read_size(bytes, budget_, 0, 0);
      out_.push_back(std::move(current_));
      current_.clear();
      in_si_ = false;
    } else if (in_si_ && name == "rPh") {
      --phonetic_;
    } else if (name == "t") {
      in_t_ = false;
    }
  }
  void chars(const XML_Char* s, int len) override {
    if (in_t_) current_.append(s, static_cast<std::size_t>(len));
  }

 private:
  std::vector<std::string>& out_;
  std::uint64_t budget_;
  std::string current_;
  bool in_si_ = false, in_t_ = false;
  int phonetic_ = 0;
};

// ---- the one cell reader ------------------------------------------------------------------

// Reads sheetData as it streams by and hands on each row that holds a value. A row or cell
// without a position takes the one after the previous. Values are the stored results
// (formulas are not read): texts, shared strings, booleans, numbers, dates by their style,
// ISO dates.
class SheetParser : public Expat {
 public:
  SheetParser(const Package& pkg, const std::string& part, OnRow on_row)
      : Expat(part, pkg.limits.max_depth), pkg_(pkg), on_row_(std::move(on_row)) {}

  SheetSummary summary;
  bool saw_worksheet = false;
  // Rows whose values are wanted (all when unset); the others are only checked and counted.
  std::function<bool(std::uint32_t)> keep;

 protected:
  void start(std::string_view name, const XML_Char** atts) override {
    const int d = depth();
    if (d == 1) {
      saw_worksheet = name == "worksheet";
    } else if (d == 2 && name == "sheetData") {
      in_data_ = true;
    } else if (d == 2 && name == "dimension") {
      dimension_end_ = dimension_last_row(attr_of(atts, "ref"));
    } else if (in_data_ && d == 3 && name == "row") {
      std::string_view r = attr_of(atts, "r");
      row_.clear();
      row_.number = !r.empty() ? row_number(r) : row_.number + 1;
      if (r.empty() && row_.number > MAX_ROWS) throw bad("row number out of range");
      col_ = -1;
      in_row_ = true;
      keep_row_ = !keep || keep(row_.number);
      blank_text_ = false;
      skipped_any_ = false;
      skipped_width_ = 0;
    } else if (in_row_ && d == 4 && name == "c") {
      std::string_view ref = attr_of(atts, "r");
      std::uint32_t col = 0, ref_row = 0;
      if (!ref.empty()) {
        if (!parse_ref(ref, col, ref_row)) throw bad(fmt::format("invalid cell reference '{}'", ref));
      } else {
        col = static_cast<std::uint32_t>(col_ + 1);
        if (col >= MAX_COLUMNS) throw bad("column out of range");
      }
      col_ = col;
      type_ = attr_of(atts, "t");
      style_ = attr_of(atts, "s");
      value_.clear();
      has_v_ = has_is_ = has_f_ = false;
      in_cell_ = true;
    } else if (in_cell_ && d == 5) {
      if (name == "v") {
        in_v_ = has_v_ = true;
      } else if (name == "f") {
        has_f_ = true;
      } else if (name == "is") {
        in_is_ = has_is_ = true;
      }
    } else if (in_is_) {
      if (name == "rPh") ++phonetic_;
      else if (name == "t" && !phonetic_) in_t_ = true;
    }
  }
  void end(std::string_view name) override {
    const int d = depth();
    if (in_is_ && d > 5) {
      if (name == "rPh") --phonetic_;
      else if (name == "t") in_t_ = false;
    } else if (in_cell_ && d == 5) {
      in_v_ = false;
      if (name == "is") in_is_ = false;
    } else if (in_cell_ && d == 4) {
      in_cell_ = false;
      finish_cell();
    } else if (in_row_ && d == 3) {
      in_row_ = false;
      const bool has_value = keep_row_ ? !row_.empty() : skipped_any_;
      if (has_value) {
        summary.width = std::max(summary.width, keep_row_ ? row_.col(row_.size() - 1) + 1 : skipped_width_);
        summary.last_row = std::max(summary.last_row, row_.number);
        if (keep_row_) on_row_(row_);
      } else if (blank_text_ && row_.number <= dimension_end_) {
        summary.blank_end = std::max(summary.blank_end, row_.number);
      }
    } else if (d == 2 && name == "sheetData") {
      in_data_ = false;
    }
  }
  void chars(const XML_Char* s, int len) override {
    // An inline string is its <is> text alone: a <v> beside it is not part of it.
    if (in_t_ || (in_v_ && type_ != "inlineStr")) value_.append(s, static_cast<std::size_t>(len));
  }

 private:
  // Numbers, booleans and dates are ASCII: no need for Unicode whitespace here.
  static std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  }
  // The last row of a dimension reference ("A1:C5", "B2"); 0 when it names none, so that
  // without a readable dimension no blank row is kept.
  static std::uint32_t dimension_last_row(std::string_view ref) {
    if (auto colon = ref.find(':'); colon != std::string_view::npos) ref.remove_prefix(colon + 1);
    std::uint32_t col = 0, row = 0;
    return parse_ref(ref, col, row) ? row : 0;
  }
  static std::uint32_t row_number(std::string_view r) {
    std::uint32_t n = 0;
    auto res = std::from_chars(r.data(), r.data() + r.size(), n);
    if (res.ec != std::errc() || res.ptr != r.data() + r.size() || n == 0 || n > MAX_ROWS)
      throw bad(fmt::format("invalid row number '{}'", r));
    return n;
  }

  // A cell holding an empty text (an empty shared string, inline string or formula text):
  // no value, but its column and its row are part of the table.
  void blank_text(std::uint32_t col) {
    blank_text_ = true;
    summary.width = std::max(summary.width, col + 1);
    occupy(col);
  }
  void occupy(std::uint32_t col) {
    if (summary.occupied.size() <= col) summary.occupied.resize(col + 1, 0);
    summary.occupied[col] = 1;
  }

  void finish_cell() {
    const auto col = static_cast<std::uint32_t>(col_);
    if (has_f_) occupy(col);
    if (type_ == "inlineStr") {
      if (!has_is_) return;
      if (value_.empty()) return blank_text(col);
      if (keep_row_) row_.add(col, CellKind::Text, value_);
      else skipped_value(col);
      return;
    }
    // A formula no program has computed (no stored value, or an empty number as openpyxl
    // writes it; an empty "str" is a computed empty text): no value, an empty text as a
    // data-only read gives it, yet a cell of its column and row, which hold the formula.
    if (has_f_ && (!has_v_ || (value_.empty() && type_ != "str" && type_ != "s"))) {
      if (keep_row_) row_.add(col, CellKind::Text, "");
      else skipped_value(col);
      return;
    }
    if (!has_v_) return;  // no stored value (a style)
    if (type_ == "str") {
      if (value_.empty()) return blank_text(col);
      if (keep_row_) row_.add(col, CellKind::Text, value_);
      else skipped_value(col);
      return;
    }
    if (value_.empty()) return;
    if (type_ == "s") {
      const std::string& s = pkg_.shared_string(value_);
      if (s.empty()) return blank_text(col);
      if (keep_row_) row_.add(col, CellKind::Text, s);
      else skipped_value(col);
      return;
    }
    // Checked as a kept row is (the same refusals, the same cells counted), values not built.
    if (!keep_row_) return skipped_value(col);
    if (type_ == "b") {
      std::string_view v = trim_ascii(value_);
      row_.add(col, CellKind::Bool, v == "1" || v == "true" ? "True" : "False");
    } else if (type_ == "e") {
      row_.add(col, CellKind::Text, value_);
    } else if (type_ == "d") {
      row_.add(col, CellKind::Date, iso_cell_text(trim_ascii(value_)));
    } else {
      number_cell(col);
    }
  }
  void skipped_value(std::uint32_t col) {
    skipped_width_ = std::max(skipped_width_, col + 1);
    skipped_any_ = true;
  }

  void number_cell(std::uint32_t col) {
    std::string_view s = trim_ascii(value_);
    double x = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), x);
    if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) {
      row_.add(col, CellKind::Text, value_);
      return;
    }
    if (int kind = pkg_.style_kind(style_)) {
      row_.add(col, CellKind::Date, kind == 2 ? serial_duration_text(x) : serial_date_text(x, pkg_.date1904));
    } else if (auto whole = integer_literal(s)) {
      row_.add(col, CellKind::Integer, *whole);  // every digit, even beyond a double's
    } else {
      row_.add(col, CellKind::Number, number_text(x));
    }
  }

  const Package& pkg_;
  OnRow on_row_;
  SheetRow row_;
  std::int64_t col_ = -1;
  std::string type_, style_, value_;
  bool in_data_ = false, in_row_ = false, in_cell_ = false, in_v_ = false, in_is_ = false, in_t_ = false;
  bool has_v_ = false, has_is_ = false, has_f_ = false;
  bool keep_row_ = true, skipped_any_ = false;
  bool blank_text_ = false;           // the row has a cell holding an empty text
  std::uint32_t dimension_end_ = 0;  // the dimension's last row; 0 without one
  std::uint32_t skipped_width_ = 0;
  int phonetic_ = 0;
};

// The rows in order of their numbers; a row given twice keeps both rows' cells, the later
// winning a column both have.
void sort_rows(std::vector<SheetRow>& rows) {
  if (std::is_sorted(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.number < b.number; }) &&
      std::adjacent_find(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.number == b.number; }) == rows.end())
    return;
  std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.number < b.number; });
  std::vector<SheetRow> merged;
  for (auto& r : rows) {
    if (!merged.empty() && merged.back().number == r.number) {
      for (std::size_t i = 0; i < r.size(); ++i) merged.back().add(r.col(i), r.kind(i), r.text(i));
    } else {
      merged.push_back(std::move(r));
    }
  }
  rows = std::move(merged);
}

}  // namespace

// ---- shared strings and styles --------------------------------------------------------------

namespace {

// The shared strings tables read now, by part: held only by the reads using them.
class SharedStringsCache {
 public:
  using Table = std::shared_ptr<const std::vector<std::string>>;
  std::optional<std::pair<Table, std::uint64_t>> find(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = tables_.find(key);
    if (it == tables_.end()) return std::nullopt;
    if (auto table = it->second.first.lock()) return std::pair{std::move(table), it->second.second};
    tables_.erase(it);
    return std::nullopt;
  }
  void keep(const std::string& key, const Table& table, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    std::erase_if(tables_, [](const auto& e) { return e.second.first.expired(); });
    tables_[key] = {table, bytes};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::pair<std::weak_ptr<const std::vector<std::string>>, std::uint64_t>> tables_;
};

SharedStringsCache& shared_strings_cache() {
  static SharedStringsCache cache;
  return cache;
}

}  // namespace

void Package::load_strings_and_styles() {
  // A shared strings part the relationships name but the package lacks reads as none
  // (openpyxl too): a cell that needs one is refused with that cause.
  if (!shared_strings_part.empty()) {
    if (const auto index = zip.find(shared_strings_part)) {
      has_shared_strings = true;
      // The same part of the same file (its path, time, size and checksum) read by another
      // read now is taken from it.
      std::string key;
      if (const std::string print = zip.fingerprint(*index); !print.empty())
        key = path_text + '\n' + shared_strings_part + '\n' + print;
      if (!key.empty()) {
        if (auto known = shared_strings_cache().find(key)) {
          check_read_size(known->second, limits.max_read_bytes, 0, 0);
          shared = std::move(known->first);
          shared_bytes = known->second;
        }
      }
      if (!shared) {
        auto table = std::make_shared<std::vector<std::string>>();
        auto in = zip.stream(shared_strings_part);
        SharedStringsParser parser(shared_strings_part, limits.max_depth, *table, limits.max_read_bytes);
        parser.cancel = limits.cancel;
        parser.parse(*in);
        shared_bytes = parser.bytes + table->capacity() * sizeof(std::string);
        shared = table;
        if (!key.empty()) shared_strings_cache().keep(key, shared, shared_bytes);
      }
    }
  }
  if (!styles_part.empty()) {
    Xml x;
    x.load(zip.read(styles_part), styles_part, limits);
    auto root = x.doc.document_element();
    std::map<long, std::pair<bool, bool>> custom;  // id -> (date, duration)
    for (auto f : child(root, "numFmts").children())
      if (named(f, "numFmt")) {
        std::string_view code = f.attribute("formatCode").value();
        custom[f.attribute("numFmtId").as_int(-1)] = {is_date_format(code), is_duration_format(code)};
      }
    for (auto xf : child(root, "cellXfs").children()) {
      if (!named(xf, "xf")) continue;
      int id = xf.attribute("numFmtId").as_int(0);
      auto it = custom.find(id);
      bool date = it != custom.end() ? it->second.first : builtin_date_format(id);
      bool duration = it != custom.end() ? it->second.second : id == 46;  // [h]:mm:ss
      xf_kind.push_back(date ? (duration ? 2 : 1) : 0);
    }
  }
}

// ---- a sheet through the reader -----------------------------------------------------------

// Streams one sheet of an opened package through the reader.
SheetSummary stream_sheet(const Package& pkg, const SheetEntry& sheet, const OnRow& on_row,
                          std::function<bool(std::uint32_t)> keep) {
  if (sheet.part.empty()) throw bad(fmt::format("sheet '{}' has no part", sheet.name));
  auto in = pkg.zip.stream(sheet.part);
  SheetParser parser(pkg, sheet.part, on_row);
  parser.cancel = pkg.limits.cancel;
  parser.keep = std::move(keep);
  parser.parse(*in);
  if (!parser.saw_worksheet) throw bad(fmt::format("sheet '{}' is not a worksheet", sheet.name));
  parser.summary.name = sheet.name;
  if (&sheet == &pkg.active_sheet()) parser.summary.skipped_active = pkg.skipped_active;
  return parser.summary;
}

}  // namespace detail

// ---- rows pulled one at a time ---------------------------------------------------------------

struct RowPuller::State {
  State(const std::filesystem::path& path, const std::string& name, const Limits& limits) : pkg(path, limits) {
    pkg.load_strings_and_styles();
    sheet = &pkg.sheet_named(name);
    if (sheet->part.empty()) throw detail::bad(fmt::format("sheet '{}' has no part", sheet->name));
  }
  detail::Package pkg;
  const detail::SheetEntry* sheet = nullptr;
  std::unique_ptr<detail::ZipIn::Stream> in;
  std::unique_ptr<detail::SheetParser> parser;
  SheetRow row;
  bool ended = false;
  SheetSummary summary;
};

RowPuller::RowPuller(const std::filesystem::path& path, const std::string& name, const Limits& limits)
    : s_(std::make_unique<State>(path, name, limits)) {}

RowPuller::~RowPuller() = default;

void RowPuller::restart() {
  s_->parser.reset();
  s_->in = s_->pkg.zip.stream(s_->sheet->part);
  s_->parser = std::make_unique<detail::SheetParser>(s_->pkg, s_->sheet->part, [this](SheetRow& row) {
    s_->row = std::move(row);
    s_->parser->suspend();
  });
  s_->parser->cancel = s_->pkg.limits.cancel;
  s_->ended = false;
  s_->summary = {};
}

const SheetRow* RowPuller::next() {
  if (!s_->parser) restart();
  if (s_->ended) return nullptr;
  if (s_->parser->parse_until_suspended(*s_->in)) return &s_->row;
  s_->ended = true;
  if (!s_->parser->saw_worksheet) throw detail::bad(fmt::format("sheet '{}' is not a worksheet", s_->sheet->name));
  s_->summary = s_->parser->summary;
  s_->summary.name = s_->sheet->name;
  if (s_->sheet == &s_->pkg.active_sheet()) s_->summary.skipped_active = s_->pkg.skipped_active;
  s_->row = SheetRow();
  return nullptr;
}

const SheetSummary& RowPuller::summary() const { return s_->summary; }

std::uint64_t RowPuller::bytes() const {
  // The parser's buffer and the inflating stream's: about a chunk each, and the row.
  return s_->pkg.shared_bytes + 2 * detail::ZipIn::CHUNK + (64u << 10) + s_->row.bytes();
}

std::uint64_t RowPuller::shared_bytes() const { return s_->pkg.shared_bytes; }

const void* RowPuller::shared_strings() const { return s_->pkg.shared.get(); }

namespace detail {

Sheet collect_sheet(const Package& pkg, const SheetEntry& entry, const BuildCost& cost) {
  Sheet sheet;
  const std::uint64_t budget = pkg.limits.max_read_bytes;
  std::uint64_t kept = pkg.shared_bytes;
  std::uint32_t width = 0;
  auto summary = stream_sheet(pkg, entry, [&](SheetRow& row) {
    // The list's own slot counted twice: a growing vector holds up to twice its rows.
    kept += row.bytes() + sizeof(SheetRow);
    width = std::max(width, row.col(row.size() - 1) + 1);
    const std::uint64_t built = cost ? cost(row) : 0;
    check_read_size(kept + built, budget, row.number, width);
    sheet.rows.push_back(std::move(row));
  });
  sheet.bytes = kept;
  sheet.name = summary.name;
  sheet.skipped_active = summary.skipped_active;
  sheet.width = summary.width;
  sheet.blank_end = summary.blank_end > summary.last_row ? summary.blank_end : 0;
  sort_rows(sheet.rows);
  return sheet;
}

}  // namespace detail

namespace fs = std::filesystem;
using namespace detail;

// ---- public -----------------------------------------------------------------------------------

std::string_view SheetRow::text(std::size_t i) const {
  std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(texts_).substr(begin, ends_[i] - begin);
}

std::optional<std::size_t> SheetRow::find(std::uint32_t col) const {
  auto it = std::lower_bound(cols_.begin(), cols_.end(), col);
  if (it == cols_.end() || *it != col) return std::nullopt;
  return static_cast<std::size_t>(it - cols_.begin());
}

std::string_view SheetRow::text_at(std::uint32_t col) const {
  auto i = find(col);
  return i ? text(*i) : std::string_view();
}

CellValue SheetRow::value(std::size_t i) const {
  std::string_view t = text(i);
  switch (kinds_[i]) {
    case CellKind::Bool: return t == "True";
    case CellKind::Integer: {
      long long v = 0;
      auto res = std::from_chars(t.data(), t.data() + t.size(), v);
      if (res.ec == std::errc() && res.ptr == t.data() + t.size()) return v;
      return std::strtod(std::string(t).c_str(), nullptr);
    }
    case CellKind::Number: {
      double x = 0;
      auto res = std::from_chars(t.data(), t.data() + t.size(), x);
      if (res.ec == std::errc() && res.ptr == t.data() + t.size()) return x;
      return std::strtod(std::string(t).c_str(), nullptr);
    }
    default: return std::string(t);
  }
}

std::vector<std::string> SheetRow::texts(std::uint32_t width) const {
  std::vector<std::string> out(std::max<std::size_t>(width, cols_.empty() ? 0 : cols_.back() + 1));
  for (std::size_t i = 0; i < cols_.size(); ++i) out[cols_[i]] = std::string(text(i));
  return out;
}

void SheetRow::add(std::uint32_t col, CellKind kind, std::string_view text_in) {
  if (cols_.empty() || col > cols_.back()) {
    cols_.push_back(col);
    kinds_.push_back(kind);
    texts_.append(text_in);
    ends_.push_back(static_cast<std::uint32_t>(texts_.size()));
    return;
  }
  // Out of order or repeated: rebuild (rare in real files).
  SheetRow rebuilt;
  rebuilt.number = number;
  bool placed = false;
  for (std::size_t i = 0; i < cols_.size(); ++i) {
    if (!placed && col <= cols_[i]) {
      rebuilt.add(col, kind, text_in);
      placed = true;
      if (col == cols_[i]) continue;
    }
    rebuilt.add(cols_[i], kinds_[i], text(i));
  }
  *this = std::move(rebuilt);
}

std::size_t SheetRow::bytes() const {
  return sizeof(SheetRow) + heap::block(cols_.capacity() * sizeof(std::uint32_t)) +
         heap::block(ends_.capacity() * sizeof(std::uint32_t)) + heap::block(kinds_.capacity()) + heap::text(texts_);
}

void SheetRow::clear() {
  cols_.clear();
  ends_.clear();
  kinds_.clear();
  texts_.clear();
}

const SheetRow* Sheet::row(std::uint32_t number) const {
  auto it = std::lower_bound(rows.begin(), rows.end(), number, [](const SheetRow& r, std::uint32_t n) { return r.number < n; });
  return it != rows.end() && it->number == number ? &*it : nullptr;
}

namespace {

// 2000 -> "2,000"
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string SizeCause::text() const {
  switch (kind) {
    case Kind::OneCellLong: return fmt::format("the one cell {} makes it that long", cell);
    case Kind::OneHeaderWide: return fmt::format("the one header {} makes it that wide", cell);
    case Kind::None: break;
  }
  return {};
}

namespace {

// "512 MB", "64 KB"
std::string size_text(std::uint64_t bytes) {
  return bytes >= (1u << 20) ? grouped(bytes >> 20) + " MB" : grouped(bytes >> 10) + " KB";
}

// What passed the bound, where, and what the user can do instead.
[[noreturn]] void refuse_size(const std::string& passed, std::uint64_t bound_bytes, std::uint64_t row,
                              std::uint64_t columns, const SizeCause& cause, bool as_text) {
  const std::string because = cause.text();
  const std::string where =
      row ? fmt::format(" (it passed that at row {} of a table {} columns wide{}{})", grouped(row), grouped(columns),
                        because.empty() ? "" : "; ", because)
          : "";
  ReadTooLarge refusal(
      fmt::format("This sheet is too large to read whole: {}{}. "
                  "Read one column at a time with the Excel Reader node (Read Mode \"specific_column\"), "
                  "or split the table across sheets or files.",
                  passed, where),
      bound_bytes, row, columns, cause);
  refusal.as_text = as_text;
  throw refusal;
}

}  // namespace

void refuse_read_size(std::uint64_t budget_bytes, std::uint64_t row, std::uint64_t columns, const SizeCause& cause) {
  refuse_size(fmt::format("it would take more than {} of memory", size_text(budget_bytes)), budget_bytes, row, columns,
              cause, false);
}

void refuse_table_text(std::uint64_t bound_bytes, std::uint64_t row, std::uint64_t columns, const SizeCause& cause) {
  refuse_size(fmt::format("its table as text would be more than {}", size_text(bound_bytes)), bound_bytes, row, columns,
              cause, true);
}

void refuse_empty_cells(std::uint64_t bound, std::uint64_t row, std::uint64_t columns, const SizeCause& cause) {
  refuse_size(fmt::format("its table would have more than {} cells that hold nothing", grouped(bound)), bound, row,
              columns, cause, false);
}

void refuse_create_size(std::uint64_t budget_bytes, std::uint64_t row, std::uint64_t columns) {
  throw Error::invalid_input(
            fmt::format("This workbook is too large to create: writing it would take more than {} of memory (it "
                        "passed that at row {} of a table {} columns wide). Split the rows across several workbooks.",
                        size_text(budget_bytes), grouped(row), grouped(columns)))
      .with_http_status(413);
}

std::string column_letters(std::uint32_t col) {
  std::string s;
  std::uint64_t n = static_cast<std::uint64_t>(col) + 1;
  while (n > 0) {
    s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
    n = (n - 1) / 26;
  }
  return s;
}


std::string number_text(double value) {
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e16) {
    return fmt::format("{}", static_cast<long long>(value));
  }
  return py::py_repr_float(value);
}

std::vector<std::string> sheet_names(const fs::path& path, const Limits& limits) {
  Package pkg(path, limits);
  std::vector<std::string> names;
  for (auto& s : pkg.sheets) names.push_back(s.name);
  return names;
}

void check_read_size(std::uint64_t bytes, std::uint64_t budget_bytes, std::uint64_t row, std::uint64_t columns) {
  if (bytes > budget_bytes) refuse_read_size(budget_bytes, row, columns);
}

Sheet read_active_sheet(const fs::path& path, const Limits& limits, const BuildCost& cost) {
  return read_sheet(path, "", limits, cost);
}

Sheet read_sheet(const fs::path& path, const std::string& name, const Limits& limits, const BuildCost& cost) {
  Package pkg(path, limits);
  pkg.load_strings_and_styles();
  return collect_sheet(pkg, pkg.sheet_named(name), cost);
}

SheetSummary for_each_row(const fs::path& path, const std::string& name,
                          const std::function<void(const SheetRow&)>& on_row, const Limits& limits, const BuildCost& cost) {
  Package pkg(path, limits);
  pkg.load_strings_and_styles();
  std::uint32_t width = 0;
  return stream_sheet(pkg, pkg.sheet_named(name), [&](SheetRow& row) {
    on_row(row);
    if (!cost) return;
    width = std::max(width, row.col(row.size() - 1) + 1);
    check_read_size(pkg.shared_bytes + cost(row), limits.max_read_bytes, row.number, width);
  });
}

}  // namespace calderix::sheets::xlsx
