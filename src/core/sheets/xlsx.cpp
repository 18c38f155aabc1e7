/*
 * Reads and writes .xlsx workbooks directly on the zip archive and its XML parts. A Package opens
 * the zip and follows its relationships to the list of sheets; after load_strings_and_styles() has
 * run, stream_sheet sends one sheet through SheetParser, which resolves shared strings and date
 * styles in the Package and hands rows to a callback. Changing a workbook goes the other way:
 * SheetRewriter passes the sheet's bytes through a RowEdit, the changed parts are gathered in a
 * map, and save_package builds a temporary file from them and raw copies of the other entries.
 * That file is read back and compared before it is renamed over the original. create_workbook
 * writes a new package from text templates and ends with the same read-back and rename.
 */
#include "core/sheets/xlsx.h"

#include <fmt/format.h>
#include <pugixml.hpp>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/util/error.h"
#include "core/util/ids.h"
#include "core/util/json_store.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"
#include "core/util/whole_file.h"

namespace calderix::sheets::xlsx {
namespace fs = std::filesystem;

namespace {

// The namespace constants are used only for XML written here. Reading compares local names and the
// ends of relationship types, so it does not depend on these exact addresses.
constexpr const char* NS_MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* NS_REL =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* NS_PKG_REL = "http://schemas.openxmlformats.org/package/2006/relationships";

// parse_ws_pcdata_single keeps white space that is the whole content of an element, so <t> </t>
// still holds its space after a part is parsed and saved again. parse_declaration keeps the XML
// declaration as a node, which serialise() then writes back with the rest.
constexpr unsigned PARSE_FLAGS =
    pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single;

// The error for a workbook that cannot be read. When it is raised while a freshly written file is
// being read back, save_package and create_workbook catch it and throw an internal error instead,
// because then the input is not to blame.
Error bad(const std::string& cause) { return Error::invalid_input(cause); }

// ---- XML helpers (element names compared without their namespace prefix) --------------

const char* local_name(const char* name) {
  // "x:row" gives "row". The result points into the given name, so it lives no longer than that
  // name does.
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}
bool named(const pugi::xml_node& n, const char* local) {
  return n.type() == pugi::node_element && std::strcmp(local_name(n.name()), local) == 0;
}
// The first matching child element, or an empty node. pugixml lets an empty node be searched and
// iterated like one without content, which is why calls such as child(child(wb, "bookViews"),
// "workbookView") need no check in between.
pugi::xml_node child(const pugi::xml_node& n, const char* local) {
  for (auto c = n.first_child(); c; c = c.next_sibling())
    if (named(c, local)) return c;
  return {};
}
// An attribute by its local name (for "r:id" whatever the prefix).
pugi::xml_attribute attr(const pugi::xml_node& n, const char* local) {
  for (auto a = n.first_attribute(); a; a = a.next_attribute())
    if (std::strcmp(local_name(a.name()), local) == 0) return a;
  return {};
}
// The prefix with its colon, "x:" for "x:workbook" and empty for "workbook", ready to be put in
// front of the name of a new element. New elements need it to land in the same namespace as their
// neighbours.
std::string prefix_of(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon + 1));
}

// Walks the tree with parent and sibling links instead of recursion, so a deeply nested document
// cannot use up the stack before it is refused. Text nodes count as a level too: in
// <a><b>t</b></a> the text is at depth 3.
void check_depth(const pugi::xml_document& doc, int max_depth, const std::string& part) {
  pugi::xml_node n = doc.first_child();
  int depth = 1;
  while (n) {
    if (depth > max_depth) throw bad(fmt::format("{}: XML nested deeper than {}", part, max_depth));
    if (auto c = n.first_child()) {
      n = c;
      ++depth;
      continue;
    }
    // Climbs until a node has a following sibling. From the last node the climb passes the root
    // element and the document node, whose parent is empty, and that ends the outer loop.
    while (n && !n.next_sibling()) {
      n = n.parent();
      --depth;
    }
    if (n) n = n.next_sibling();
  }
}

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};
// format_raw adds no indentation or line breaks, which would otherwise become part of the content.
// format_no_declaration only stops pugixml from adding a declaration of its own; one that was
// parsed into the document is still written.
std::string serialise(const pugi::xml_document& doc) {
  StringWriter w;
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(w.out);
}

// ---- part names -------------------------------------------------------------------------

std::string normalise_part(std::string_view name) {
  // Brings part names to one form so they can be compared: "/xl/workbook.xml" and
  // "xl/./workbook.xml" both become "xl/workbook.xml", and "xl/worksheets/../styles.xml" becomes
  // "xl/styles.xml". A ".." with nothing left to remove is ignored, so a name cannot climb above
  // the package root.
  std::vector<std::string> parts;
  for (auto& p : text::split(name, "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  return text::join(parts, "/");
}
// Keeps the slash at the end, "xl/" for "xl/workbook.xml", so a relative target can simply be
// appended. A part at the root has an empty folder.
std::string folder_of(std::string_view part) {
  auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}
// A target starting with a slash counts from the package root, any other from the folder of the
// part that names it. From "xl/workbook.xml", "worksheets/sheet1.xml" gives
// "xl/worksheets/sheet1.xml", while "/xl/styles.xml" gives "xl/styles.xml".
std::string resolve_target(std::string_view source_part, std::string_view target) {
  if (!target.empty() && target.front() == '/') return normalise_part(target.substr(1));
  return normalise_part(folder_of(source_part) + std::string(target));
}
// Relationships of a part lie in a "_rels" folder beside it: "xl/workbook.xml" has its own in
// "xl/_rels/workbook.xml.rels".
std::string rels_part_of(std::string_view part) {
  auto slash = part.rfind('/');
  std::string folder = slash == std::string_view::npos ? "" : std::string(part.substr(0, slash + 1));
  std::string file = std::string(slash == std::string_view::npos ? part : part.substr(slash + 1));
  return folder + "_rels/" + file + ".rels";
}
// Compares only the end of a relationship type, since the same kind of relationship occurs under
// more than one namespace address.
bool type_is(std::string_view type, std::string_view suffix) {
  return type.size() >= suffix.size() && type.substr(type.size() - suffix.size()) == suffix;
}

// ---- zip input with limits ---------------------------------------------------------------

// Windows paths go through the wide-character API, so names outside the code page open.
zip_t* open_zip(const fs::path& path, int flags, int* code) {
#ifdef _WIN32
  zip_error_t err;
  zip_error_init(&err);
  zip_t* z = nullptr;
  if (zip_source_t* src = zip_source_win32w_create(path.c_str(), 0, -1, &err)) {
    z = zip_open_from_source(src, flags, &err);
    // An archive opened from a source takes the source over. Only when the opening failed does it
    // still belong to this function and have to be freed.
    if (!z) zip_source_free(src);
  }
  if (!z) *code = zip_error_code_zip(&err);
  zip_error_fini(&err);
  return z;
#else
  return zip_open(path.string().c_str(), flags, code);
#endif
}

// An archive opened for reading, owned by this object. Streams read from the open archive, so they
// must be finished before close() or the destructor runs.
class ZipIn {
 public:
  ZipIn(const fs::path& path, const Limits& limits) : limits_(limits) {
    int code = 0;
    zip_ = open_zip(path, ZIP_RDONLY, &code);
    if (!zip_) {
      zip_error_t err;
      zip_error_init_with_code(&err, code);
      std::string cause = zip_error_strerror(&err);
      zip_error_fini(&err);
      throw bad(cause);
    }
  }
  ~ZipIn() {
    if (zip_) zip_discard(zip_);
  }
  ZipIn(const ZipIn&) = delete;
  ZipIn& operator=(const ZipIn&) = delete;

  zip_t* get() const { return zip_; }
  // Lets the workbook go before the end of the object's life, so that save_package can rename the
  // new file over one that is no longer held open here. Nothing may be read through this object
  // afterwards.
  void close() {
    if (zip_) zip_discard(zip_);
    zip_ = nullptr;
  }

  // Looks a part up without regard to case, since part names in a package are compared that way.
  // Nothing found is an empty optional, not an error; read() and stream() turn it into one.
  std::optional<zip_uint64_t> find(const std::string& name) const {
    zip_int64_t i = zip_name_locate(zip_, name.c_str(), ZIP_FL_NOCASE);
    if (i < 0) return std::nullopt;
    return static_cast<zip_uint64_t>(i);
  }
  // The name as the archive spells it. It can differ in case from the name find() was asked for,
  // and save_package uses it so that rewritten entries keep their spelling.
  std::string exact_name(zip_uint64_t index) const {
    const char* n = zip_get_name(zip_, index, 0);
    return n ? n : "";
  }

  // For parts the workbook cannot do without: a missing one is an error here, whereas
  // read_optional() returns nothing.
  std::string read(const std::string& name) const {
    auto i = find(name);
    if (!i) throw bad(fmt::format("missing part {}", name));
    return read(*i, name);
  }
  std::optional<std::string> read_optional(const std::string& name) const {
    auto i = find(name);
    if (!i) return std::nullopt;
    return read(*i, name);
  }

 // A part's bytes in pieces of at most CHUNK, after the size and ratio checks; libzip
  // checks the CRC at the end.
  static constexpr std::size_t CHUNK = 256 << 10;
  class Stream {
   public:
    // The size and ratio are checked before the entry is opened, so a part over the limits is
    // refused before any of it is inflated. If the constructor throws, file_ is still null and
    // there is nothing to close.
    Stream(const ZipIn& zip, zip_uint64_t index, std::string name) : name_(std::move(name)) {
      zip_stat_t st;
      zip.checked_stat(index, name_, st);
      size_ = st.size;
      file_ = zip_fopen_index(zip.zip_, index, 0);
      if (!file_) throw bad(fmt::format("{}: {}", name_, zip_strerror(zip.zip_)));
    }
    ~Stream() {
      if (file_) zip_fclose(file_);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Up to `n` bytes into `out`; 0 at the end of the part.
    std::size_t read(char* out, std::size_t n) {
      // Never hands out more than the size checked at the start, whatever the compressed data
      // would inflate to. Ending before that size is an error, so a caller that receives 0 has had
      // the whole part. A part of 600 KiB read in full chunks comes as 256, 256 and 88 KiB, then
      // 0.
      if (got_ >= size_) return 0;
      zip_int64_t k = zip_fread(file_, out, std::min<zip_uint64_t>(n, size_ - got_));
      if (k < 0) throw bad(fmt::format("{}: {}", name_, zip_file_strerror(file_)));
      if (k == 0) throw bad(fmt::format("{}: truncated part", name_));
      got_ += static_cast<zip_uint64_t>(k);
      if (got_ == size_) {
        // Reading past the end makes libzip compare the CRC.
        char probe;
        if (zip_fread(file_, &probe, 1) < 0) throw bad(fmt::format("{}: {}", name_, zip_file_strerror(file_)));
      }
      return static_cast<std::size_t>(k);
    }
    const std::string& name() const { return name_; }
    zip_uint64_t size() const { return size_; }

   private:
    std::string name_;
    zip_file_t* file_ = nullptr;
    zip_uint64_t size_ = 0, got_ = 0;
  };
  std::unique_ptr<Stream> stream(const std::string& name) const {
    auto i = find(name);
    if (!i) throw bad(fmt::format("missing part {}", name));
    return std::make_unique<Stream>(*this, *i, name);
  }

 private:
  // The limits for one entry, taken from the archive's directory without inflating anything. The
  // ratio only counts from ratio_floor_bytes on, because small repetitive parts can compress very
  // strongly without being a burden. A part of 1,000,000 bytes stored in 1,000 has a ratio of
  // 1000; a compressed size of 0 is taken as 1 to avoid dividing by zero.
  void checked_stat(zip_uint64_t index, const std::string& name, zip_stat_t& st) const {
    zip_stat_init(&st);
    if (zip_stat_index(zip_, index, 0, &st) != 0) throw bad(zip_strerror(zip_));
    if (!(st.valid & ZIP_STAT_SIZE)) throw bad(fmt::format("{}: unknown size", name));
    if (st.size > limits_.max_entry_bytes)
      throw bad(fmt::format("{}: part too large ({} bytes)", name, st.size));
    if (st.size >= limits_.ratio_floor_bytes && (st.valid & ZIP_STAT_COMP_SIZE) &&
        static_cast<double>(st.size) / static_cast<double>(std::max<zip_uint64_t>(st.comp_size, 1)) >
            limits_.max_ratio)
      throw bad(fmt::format("{}: compression ratio too high", name));
  }
  // Gathers the whole part in memory; max_entry_bytes bounds how large that can get, because the
  // Stream checks it first.
  std::string read(zip_uint64_t index, const std::string& name) const {
    Stream in(*this, index, name);
    std::string data;
    std::string buf(CHUNK, '\0');
    while (std::size_t n = in.read(buf.data(), buf.size())) data.append(buf.data(), n);
    return data;
  }

  zip_t* zip_ = nullptr;
  Limits limits_;
};

// A parsed part together with its bytes. The nodes point into `text`, so it must not be changed or
// freed while `doc` is in use.
struct Xml {
  std::string text;  // the buffer the document was parsed in place from
  pugi::xml_document doc;
  // Failure is thrown, both for XML that does not parse and for nesting that is too deep, so the
  // result is true whenever the call returns. The data has to be moved into `text` before parsing,
  // since parsing in place writes into that buffer.
  bool load(std::string data, const std::string& part, const Limits& limits) {
    text = std::move(data);
    auto res = doc.load_buffer_inplace(text.data(), text.size(), PARSE_FLAGS, pugi::encoding_auto);
    if (!res) throw bad(fmt::format("{}: {} at offset {}", part, res.description(), res.offset));
    check_depth(doc, limits.max_depth, part);
    return true;
  }
};

// ---- dates --------------------------------------------------------------------------------

bool builtin_date_format(int id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

// A format code shows a date or time when its first section, without quoted text and
// bracketed parts other than elapsed-time ones ([h], [mm], [ss]), names d, m, y, h or s.
bool is_date_format(std::string_view code) {
  // Only the first section counts. "[Red]0.00" loses its bracket and leaves "0.00", not a date,
  // although "Red" contains a d; "[$-409]d-mmm;@" leaves "d-mmm", a date; 0.0"d" leaves "0.0", not
  // a date.
  auto semi = code.find(';');
  if (semi != std::string_view::npos) code = code.substr(0, semi);
  std::string s;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') {
      auto end = code.find('"', i + 1);
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == '[') {
      auto end = code.find(']', i + 1);
      if (end == std::string_view::npos) break;
      std::string inner = text::ascii_lower(code.substr(i + 1, end - i - 1));
      // One or two equal letters h, m or s, in either case, so [h] and [MM] pass while [Red] or
      // [$-409] do not.
      bool elapsed = !inner.empty() && inner.size() <= 2 &&
                     std::all_of(inner.begin(), inner.end(), [&](char x) { return x == inner[0]; }) &&
                     (inner[0] == 'h' || inner[0] == 'm' || inner[0] == 's');
      if (elapsed) s += inner;
      i = end;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is a literal (or a padding character)
    } else {
      s += c;
    }
  }
  return s.find_first_of("dmhysDMHYS") != std::string::npos;
}

// A format shows a duration when its first section holds an elapsed-time part: [h], [mm], [ss].
bool is_duration_format(std::string_view code) {
  auto semi = code.find(';');
  // Without a semicolon `semi` is npos, and substr(0, npos) takes the whole code. "[h]:mm:ss" is a
  // duration, "h:mm:ss" is a time of day.
  std::string first = text::ascii_lower(code.substr(0, semi));
  for (const char* part : {"[h]", "[hh]", "[m]", "[mm]", "[s]", "[ss]"})
    if (first.find(part) != std::string::npos) return true;
  return false;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(long long z, int& y, unsigned& m, unsigned& d) {
  // Counts from 1 March of year 0 instead of 1 January 1970. With years starting in March the leap
  // day is the last day of the year, so the month lengths follow one formula. An era is a cycle of
  // 400 years, 146097 days; the correction for negative z makes the division round down.
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  // Day 0 traced: z is 719468, era 4, doe 135080, yoe 369 and yy 1969. That leaves doy 306 and mp
  // 10, so d is 1, m is 1, and the last line moves the year on to 1970.
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long yy = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began in the calendar year before, so
  // they add one.
  y = static_cast<int>(yy + (m <= 2));
}

// Rounds down where C++ division rounds towards zero: floor_div(-1, 1000000) is -1, not 0. The
// date and duration code relies on it to get remainders that are never negative for values below
// zero.
long long floor_div(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// "HH:MM:SS", ".ffffff" added when there is a fraction (Python's str of a time).
std::string clock_text(long long us_of_day) {
  // Expects 0 up to just under one day in microseconds. 54,610,500,000 is 54610 seconds and a half
  // and gives "15:10:10.500000".
  long long secs = us_of_day / 1'000'000, us = us_of_day % 1'000'000;
  std::string out = fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
  if (us) out += fmt::format(".{:06}", us);
  return out;
}

constexpr const char* DATE_OUT_OF_RANGE = "#VALUE!";  // what openpyxl gives such a cell too

// A serial date as Python prints the datetime: "YYYY-MM-DD HH:MM:SS", or "HH:MM:SS" for a
// value below one day; milliseconds rounded, half to even. The 1900 system counts a
// 29 February 1900 that never was, so serials before it are a day off.
std::string serial_date_text(double v, bool date1904) {
  // Turns away NaN, infinity and values far outside the calendar before they are cast to integers,
  // where such a cast would be undefined. The exact limit is the check on years 1 to 9999 further
  // down.
  if (!std::isfinite(v) || std::fabs(v) > 4e6) return DATE_OUT_OF_RANGE;
  double day = std::floor(v);
  long long ms = static_cast<long long>(std::nearbyint((v - day) * 86'400'000.0));
  // Rounding to milliseconds can fill up the day, and that day has to be carried over. 1.999999999
  // has a fraction that rounds to 86,400,000 ms, so days becomes 2 and the next line brings ms
  // back to 0.
  long long days = static_cast<long long>(day) + floor_div(ms, 86'400'000);
  ms -= floor_div(ms, 86'400'000) * 86'400'000;
  // Requires days == 0 as well as v < 1, so that a value just below 1 whose rounding carried into
  // the next day is written as a date and not as "00:00:00".
  if (v >= 0 && v < 1 && days == 0) return clock_text(ms * 1000);
  // Compensates for the day that never was. Serial 59 becomes 60 and gives 28 February 1900;
  // serial 61 is left alone and gives 1 March. Serial 60, the missing day itself, is not moved and
  // also gives 28 February.
  if (!date1904 && v > 0 && v < 60) days += 1;
  int y;
  unsigned m, d;
  // The offsets are the days from the start of each date system to 1 January 1970. In the 1900
  // system serial 45292 less 25569 is day 19723, which is 2024-01-01; in the 1904 system serial 1
  // is 1904-01-02.
  civil_from_days((date1904 ? -24107 : -25569) + days, y, m, d);
  if (y < 1 || y > 9999) return DATE_OUT_OF_RANGE;
  return fmt::format("{:04}-{:02}-{:02} ", y, m, d) + clock_text(ms * 1000);
}

// A serial duration as Python prints the timedelta: "10 days, 15:10:10", "1 day, 0:00:00",
// "5:00:00"; a fraction of a second is rounded to milliseconds.
std::string serial_duration_text(double v) {
  if (!std::isfinite(v) || std::fabs(v) > 9e8) return DATE_OUT_OF_RANGE;
  long long us = static_cast<long long>(std::nearbyint(v * 86'400'000'000.0));
  // The remainder is taken by rounding down, so it is also positive for a negative duration. If
  // rounding it to milliseconds gives a full 1,000,000, the addition below simply makes it one
  // more second.
  long long frac = us - floor_div(us, 1'000'000) * 1'000'000;
  if (frac) {
    long long secs = floor_div(us, 1'000'000);
    us = secs * 1'000'000 + static_cast<long long>(std::nearbyint(static_cast<double>(frac) / 1000.0)) * 1000;
  }
  // As in Python only the days carry the sign; the time after them is never negative. 1.5 gives "1
  // day, 12:00:00" and -0.5 gives "-1 day, 12:00:00", half a day after minus one day.
  long long days = floor_div(us, 86'400'000'000LL);
  long long rest = us - days * 86'400'000'000LL;
  long long secs = rest / 1'000'000;
  std::string out = fmt::format("{}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
  if (rest % 1'000'000) out += fmt::format(".{:06}", rest % 1'000'000);
  if (days) out = fmt::format("{} day{}, ", days, days == 1 || days == -1 ? "" : "s") + out;
  return out;
}

// An ISO 8601 cell (t="d"): a date "YYYY-MM-DD", a time "HH:MM[:SS[.fff]]" or both joined by
// "T", read as openpyxl reads it; anything else stays as it is.
std::string iso_cell_text(std::string_view s) {
  // The number formed by `n` digits at `at`, or -1 when the text is too short or holds something
  // else there. The callers use it both as the test and as the value.
  auto digits = [&](size_t at, size_t n) {
    if (at + n > s.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  size_t i = 0;
  int y = -1, mo = 0, d = 0;
  if (digits(0, 4) >= 0 && s.size() >= 10 && s[4] == '-' && s[7] == '-' && digits(5, 2) >= 0 && digits(8, 2) >= 0) {
    y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2);
    i = 10;
  }
  // The "T" is skipped whether or not a date came before it, so "T10:20" is read as a time alone.
  // What follows the recognised part does not change the result: "2024-01-05T10:20:30Z" gives
  // "2024-01-05 10:20:30".
  if (i < s.size() && s[i] == 'T') ++i;
  int h = -1, mi = 0, sec = 0;
  long long us = 0;
  if (digits(i, 2) >= 0 && i + 2 < s.size() && s[i + 2] == ':' && digits(i + 3, 2) >= 0) {
    h = digits(i, 2), mi = digits(i + 3, 2);
    i += 5;
    if (i < s.size() && s[i] == ':' && digits(i + 1, 2) >= 0) {
      sec = digits(i + 1, 2);
      i += 3;
      if (i < s.size() && s[i] == '.') {
        size_t k = i + 1;
        // Adds up to three digits, each worth a tenth of the one before, straight in microseconds:
        // ".5" is 500000 and ".1234" is 123000, the fourth digit being ignored.
        long long frac = 0, scale = 1'000'000;
        while (k < s.size() && k < i + 4 && s[k] >= '0' && s[k] <= '9') {
          scale /= 10;
          frac += (s[k] - '0') * scale;
          ++k;
        }
        if (k > i + 1) us = frac;
      }
    }
  }
  // From here on anything that is no date or time, or an impossible one, is returned unchanged
  // instead of being corrected: "2023-02-29" and "25:00" stay as the cell has them.
  if (y < 0 && h < 0) return std::string(s);
  if (h > 23 || mi > 59 || sec > 59) return std::string(s);
  if (y >= 0) {
    static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > month_days[mo - 1] || (mo == 2 && d == 29 && !leap))
      return std::string(s);
  }
  std::string out;
  if (y >= 0) out = fmt::format("{:04}-{:02}-{:02}", y, mo, d);
  if (h >= 0) {
    if (!out.empty()) out += ' ';
    out += clock_text(((h * 60LL + mi) * 60 + sec) * 1'000'000 + us);
  }
  return out;
}

// A whole number written without fraction or exponent, as its digits ("-007" -> "-7").
std::optional<std::string> integer_literal(std::string_view s) {
  // Works on the text and not on a number, so a value with more digits than any integer type holds
  // keeps them all. "1.0", "1e5" and an empty text give nothing; "-0" and "000" both give "0",
  // without a sign.
  bool negative = !s.empty() && s.front() == '-';
  std::string_view digits = s.substr(negative || (!s.empty() && s.front() == '+') ? 1 : 0);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return std::string("0");
  return (negative ? "-" : "") + std::string(digits.substr(first));
}

// ---- cell references ----------------------------------------------------------------------

bool parse_ref(std::string_view ref, std::uint32_t& col, std::uint32_t& row) {
  // Letters, then digits, and nothing else; a "$" or a range is refused. The column comes back
  // counted from 0 and the row from 1: "B12" gives 1 and 12, "AA1" gives 26 and 1. The limits are
  // checked inside the loops, so a very long reference is refused before the sums can overflow. On
  // failure `col` and `row` keep their values.
  size_t i = 0;
  std::uint64_t c = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
    c = c * 26 + static_cast<unsigned>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    if (c > MAX_COLUMNS) return false;
    ++i;
  }
  if (i == 0) return false;
  std::uint64_t r = 0;
  size_t digits = 0;
  while (i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i]))) {
    r = r * 10 + static_cast<unsigned>(ref[i] - '0');
    if (r > MAX_ROWS) return false;
    ++i;
    ++digits;
  }
  if (digits == 0 || i != ref.size() || r == 0) return false;
  col = static_cast<std::uint32_t>(c - 1);
  row = static_cast<std::uint32_t>(r);
  return true;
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
  // A message kept by a handler goes first, because Expat itself would only report that parsing
  // was stopped. Otherwise the message carries Expat's own cause and position.
  [[noreturn]] void raise() {
    if (!error_.empty()) throw bad(error_);
    throw bad(fmt::format("{}: {} at line {}, column {}", part_, XML_ErrorString(XML_GetErrorCode(parser_)),
                          XML_GetCurrentLineNumber(parser_), XML_GetCurrentColumnNumber(parser_)));
  }
  // Given up by the caller: checked before each piece.
  const CancelToken* cancel = nullptr;

  // Parses a whole part from the zip in pieces.
  void parse(ZipIn::Stream& in) {
    // The part is read straight into Expat's own buffer, which saves a copy. The read that returns
    // 0 is passed on as the final piece; that is what makes Expat report a document that ends too
    // early. Cancelling therefore takes effect between two pieces of at most 256 KiB.
    for (;;) {
      if (cancel && cancel->cancelled()) throw Error(ErrorKind::Cancelled, "the read was cancelled");
      void* buf = XML_GetBuffer(parser_, static_cast<int>(ZipIn::CHUNK));
      if (!buf) throw Error::internal("out of memory for the XML parser");
      std::size_t n = in.read(static_cast<char*>(buf), ZipIn::CHUNK);
      if (XML_ParseBuffer(parser_, static_cast<int>(n), n == 0) == XML_STATUS_ERROR) raise();
      if (n == 0) return;
    }
  }

 protected:
  // Inside both start() and end(), depth() includes the element itself, with the root at 1,
  // because it is lowered only after end() returns. Names and attributes belong to Expat and are
  // valid only during the call, so anything needed later must be copied.
  virtual void start(std::string_view name, const XML_Char** atts) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void chars(const XML_Char*, int) {}
  int depth() const { return depth_; }
  const std::string& part() const { return part_; }

  // A missing attribute and an empty one both give an empty view.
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
  // Only the first message is kept. Stopping makes the running parse call return an error, which
  // leads to raise(). Expat may still deliver a few events after a stop, so the callbacks check
  // error_ before they do any work.
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }
  // An exception must not travel through Expat's C code, so it is caught here and kept as its
  // text; raise() throws it again as an invalid_input error, whatever type it had. The depth is
  // checked before the handler sees the element.
  static void XMLCALL on_start(void* self_, const XML_Char* name, const XML_Char** atts) {
    auto* self = static_cast<Expat*>(self_);
    if (!self->error_.empty()) return;
    if (++self->depth_ > self->max_depth_)
      return self->fail(fmt::format("{}: XML nested deeper than {}", self->part_, self->max_depth_));
    try {
      self->start(local_name(name), atts);
    } catch (const std::exception& e) {
      self->fail(e.what());
    }
  }
  static void XMLCALL on_end(void* self_, const XML_Char* name) {
    auto* self = static_cast<Expat*>(self_);
    if (!self->error_.empty()) return;
    try {
      self->end(local_name(name));
    } catch (const std::exception& e) {
      self->fail(e.what());
    }
    --self->depth_;
  }
  static void XMLCALL on_chars(void* self_, const XML_Char* s, int len) {
    auto* self = static_cast<Expat*>(self_);
    if (self->error_.empty()) self->chars(s, len);
  }
  // Refused at the opening of the declaration, before any entity it declares could be used.
  static void XMLCALL on_doctype(void* self_, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* self = static_cast<Expat*>(self_);
    self->fail(self->part_ + ": a document type declaration is not allowed");
  }

  XML_Parser parser_ = nullptr;
  std::string part_;
  int max_depth_;
  int depth_ = 0;
  std::string error_;
};

// The shared strings table: the text of every <si>, rich-text runs joined, phonetic runs
// (<rPh>) left out. An empty item (<si/>, <si><t/></si>) is an empty text.
class SharedStringsParser : public Expat {
 public:
  // Appends to `out` in document order. <si><r><t>Ab</t></r><r><t>cd</t></r></si> becomes the
  // single text "Abcd".
  SharedStringsParser(std::string part, int max_depth, std::vector<std::string>& out)
      : Expat(std::move(part), max_depth), out_(out) {}

 protected:
  void start(std::string_view name, const XML_Char**) override {
    if (depth() == 2 && name == "si") {
      in_si_ = true;
      current_.clear();
    } else if (in_si_ && name == "rPh") {
      // While this count is above 0, a <t> belongs to a pronunciation hint and its text is not
      // collected.
      ++phonetic_;
    } else if (in_si_ && !phonetic_ && name == "t") {
      in_t_ = true;
    }
  }
  void end(std::string_view name) override {
    if (depth() == 2 && name == "si") {
      // Empty items are added as well: cells refer to strings by their position, and leaving one
      // out would shift every later string.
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
  std::string current_;
  bool in_si_ = false, in_t_ = false;
  int phonetic_ = 0;
};

// ---- the package ----------------------------------------------------------------------------

struct SheetEntry {
  std::string name;
  std::string sheet_id;
  // Empty when the sheet's relationship id is not among the workbook's relationships. Such a sheet
  // is still listed by name; only stream_sheet refuses it.
  std::string part;
};

// An opened workbook. The constructor finds the sheets but reads no strings or styles, which is
// enough for listing names; reading cells needs load_strings_and_styles() first. The writers
// change the workbook and workbook_rels documents in place and then serialise them for the new
// file.
struct Package {
  explicit Package(const fs::path& path, const Limits& lim) : zip(path, lim), limits(lim) {
    // The main part from the package relationships; the usual name when they are absent.
    workbook_part = "xl/workbook.xml";
    if (auto rels = zip.read_optional("_rels/.rels")) {
      Xml x;
      x.load(std::move(*rels), "_rels/.rels", limits);
      for (auto r : x.doc.document_element().children())
        if (named(r, "Relationship") && type_is(r.attribute("Type").value(), "/officeDocument"))
          workbook_part = resolve_target("", r.attribute("Target").value());
    }
    workbook.load(zip.read(workbook_part), workbook_part, limits);
    workbook_rels_part = rels_part_of(workbook_part);
    // Without them no sheet has a part: refused here, before a write could add one.
    workbook_rels.load(zip.read(workbook_rels_part), workbook_rels_part, limits);

    // Relationship id to part name. The sheets below are matched through it, so it has to be
    // complete before they are read.
    std::map<std::string, std::string> targets;
    for (auto r : workbook_rels.doc.document_element().children()) {
      if (!named(r, "Relationship")) continue;
      std::string type = r.attribute("Type").value();
      std::string target = resolve_target(workbook_part, r.attribute("Target").value());
      targets[r.attribute("Id").value()] = target;
      if (type_is(type, "/sharedStrings")) shared_strings_part = target;
      else if (type_is(type, "/styles")) styles_part = target;
      else if (type_is(type, "/calcChain")) calc_chain_part = target;
    }

    auto wb = workbook.doc.document_element();
    if (!named(wb, "workbook")) throw bad(fmt::format("{}: not a workbook", workbook_part));
    if (auto pr = child(wb, "workbookPr")) {
      std::string v = pr.attribute("date1904").value();
      date1904 = v == "1" || v == "true";
    }
    for (auto s : child(wb, "sheets").children()) {
      if (!named(s, "sheet")) continue;
      // Looked up by local name, since the attribute is usually "r:id" but the prefix may differ.
      // "sheetId" is not confused with it, as the whole local name is compared.
      auto it = targets.find(attr(s, "id").value());
      sheets.push_back({s.attribute("name").value(), s.attribute("sheetId").value(),
                        it == targets.end() ? std::string() : it->second});
    }
    if (sheets.empty()) throw bad("workbook has no sheets");
    if (auto view = child(child(wb, "bookViews"), "workbookView")) {
      // An active tab beyond the list is ignored and the first sheet stays the active one, so
      // `active` is a valid index once the constructor is done.
      unsigned long tab = view.attribute("activeTab").as_uint(0);
      if (tab < sheets.size()) active = tab;
    }
  }

  void load_strings_and_styles() {
    // A shared strings part the relationships name but the package lacks reads as none
    // (openpyxl too): a cell that needs one is refused with that cause.
    if (!shared_strings_part.empty() && zip.find(shared_strings_part)) {
      has_shared_strings = true;
      auto in = zip.stream(shared_strings_part);
      SharedStringsParser parser(shared_strings_part, limits.max_depth, shared);
      parser.cancel = limits.cancel;
      parser.parse(*in);
    }
    if (!styles_part.empty()) {
      Xml x;
      x.load(zip.read(styles_part), styles_part, limits);
      auto root = x.doc.document_element();
      // Formats the workbook defines itself. They are asked before the built-in numbers, so a
      // definition in the file wins over the built-in meaning of the same id.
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
        // One entry for each <xf>, in order, because the "s" attribute of a cell is a position in
        // this list. "d.m.yyyy" gives 1, "[h]:mm" gives 2, "0.00" gives 0; an elapsed-time part
        // counts as a duration only when the format is also seen as a date.
        xf_kind.push_back(date ? (duration ? 2 : 1) : 0);
      }
    }
  }

  const SheetEntry& active_sheet() const { return sheets[active]; }
  // An empty or unknown name falls back to the active sheet, so reading does not fail over a name.
  // write_sheet_rows searches by itself, because it has to tell an unknown sheet from a known one.
  const SheetEntry& sheet_named(const std::string& name) const {
    for (const auto& s : sheets)
      if (!name.empty() && s.name == name) return s;
    return active_sheet();
  }

  // The text must be a whole number apart from white space around it, and within the table;
  // anything else is refused instead of being read as empty. The result refers into `shared`, so
  // it lives as long as the Package.
  const std::string& shared_string(std::string_view raw) const {
    unsigned long long i = 0;
    std::string s = text::strip(raw);
    auto res = std::from_chars(s.data(), s.data() + s.size(), i);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size() || i >= shared.size()) {
      if (!has_shared_strings)
        throw bad(fmt::format("shared string index '{}' out of range: the workbook has no shared strings part", raw));
      throw bad(fmt::format("shared string index '{}' out of range", raw));
    }
    return shared[i];
  }

  // 0 plain, 1 date or time, 2 duration
  int style_kind(std::string_view s) const {
    // A missing, unreadable or too large style index counts as plain, so a cell with a broken
    // style is still read, as a number.
    unsigned long i = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), i);
    if (res.ec != std::errc() || i >= xf_kind.size()) return 0;
    return xf_kind[i];
  }

  ZipIn zip;
  Limits limits;
  // Names in the form resolve_target() gives. The last three stay empty when the workbook's
  // relationships name no such part.
  std::string workbook_part, workbook_rels_part, shared_strings_part, styles_part, calc_chain_part;
  Xml workbook, workbook_rels;
  std::vector<SheetEntry> sheets;
  size_t active = 0;
  bool date1904 = false;
  bool has_shared_strings = false;
  std::vector<std::string> shared;
  std::vector<std::uint8_t> xf_kind;
};

// ---- the one cell reader ------------------------------------------------------------------

// Reads sheetData as it streams by and hands on each row that holds a value. A row or cell
// without a position takes the one after the previous. Values are the stored results
// (formulas are not read): texts, shared strings, booleans, numbers, dates by their style,
// ISO dates.
class SheetParser : public Expat {
 public:
  using OnRow = std::function<void(SheetRow&)>;  // may take the row's cells
  // Keeps a reference to the package, which must outlive the parser. Depths are fixed by the
  // format: worksheet 1, sheetData 2, row 3, c 4, v and is 5. The same SheetRow is used for every
  // row, so a callback has to copy or move what it wants to keep.
  SheetParser(const Package& pkg, const std::string& part, OnRow on_row)
      : Expat(part, pkg.limits.max_depth), pkg_(pkg), on_row_(std::move(on_row)) {}

  SheetSummary summary;
  bool saw_worksheet = false;
  std::vector<bool> blank_columns;  // by column: a cell there holds an empty shared string
  // Rows whose values are wanted (all when unset); the others are only checked and counted.
  std::function<bool(std::uint32_t)> keep;

 protected:
  void start(std::string_view name, const XML_Char** atts) override {
    const int d = depth();
    if (d == 1) {
      // Other kinds of sheet, a chart sheet for example, have another root element. stream_sheet
      // refuses them after the parse by this flag.
      saw_worksheet = name == "worksheet";
    } else if (d == 2 && name == "sheetData") {
      in_data_ = true;
    } else if (d == 2 && name == "dimension") {
      // The dimension element stands before sheetData in the schema's order, so its last row is
      // known by the time the rows arrive.
      dimension_end_ = dimension_last_row(attr_of(atts, "ref"));
    } else if (in_data_ && d == 3 && name == "row") {
      std::string_view r = attr_of(atts, "r");
      row_.clear();
      // A row without a number follows the previous one, so after row 5 it is row 6. clear()
      // leaves `number` alone for this purpose. A number that is given was checked by
      // row_number(); the counted one needs only the check against the upper limit.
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
        // Only the column of the reference is used. The row number comes from the enclosing row
        // element, even if the cell names another.
        if (!parse_ref(ref, col, ref_row)) throw bad(fmt::format("invalid cell reference '{}'", ref));
      } else {
        // col_ is -1 at the start of a row, so a first cell without a reference is column 0.
        col = static_cast<std::uint32_t>(col_ + 1);
        if (col >= MAX_COLUMNS) throw bad("column out of range");
      }
      col_ = col;
      type_ = attr_of(atts, "t");
      style_ = attr_of(atts, "s");
      value_.clear();
      has_v_ = has_is_ = false;
      in_cell_ = true;
    } else if (in_cell_ && d == 5) {
      // Only v and is are noted. A formula in <f> sets no flag, so its text is never collected.
      if (name == "v") {
        in_v_ = has_v_ = true;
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
    // Elements inside <is> are handled first, because their depth says nothing about cells and
    // rows. The closing of <is> itself, at depth 5, falls through to the next branch.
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
      if (!keep_row_) {
        // Rows that are not kept still count for the width and the last row, so a caller can pass
        // a `keep` that wants nothing and use the summary alone, as write_sheet_rows does to find
        // where to append.
        if (skipped_any_) {
          summary.width = std::max(summary.width, skipped_width_);
          summary.last_row = std::max(summary.last_row, row_.number);
        }
      } else if (!row_.empty()) {
        // The cells of a row are held in column order, so the last one gives the width: a last
        // cell in column D, index 3, means a width of 4.
        summary.width = std::max(summary.width, row_.col(row_.size() - 1) + 1);
        summary.last_row = std::max(summary.last_row, row_.number);
        on_row_(row_);
      } else if (blank_text_ && row_.number <= dimension_end_) {
        // A row holding nothing but empty shared strings is not handed on. Its number is noted
        // only when it lies within the sheet's stated dimension.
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
    // Accepts plain digits from 1 to MAX_ROWS; "0", "12a" and "-3" are refused.
    std::uint32_t n = 0;
    auto res = std::from_chars(r.data(), r.data() + r.size(), n);
    if (res.ec != std::errc() || res.ptr != r.data() + r.size() || n == 0 || n > MAX_ROWS)
      throw bad(fmt::format("invalid row number '{}'", r));
    return n;
  }

  // Runs at the end of the cell, when its type and the whole text are known; Expat may deliver one
  // text in several pieces. A cell without a stored value adds nothing to the row.
  void finish_cell() {
    const auto col = static_cast<std::uint32_t>(col_);
    if (!keep_row_) {
      // Checked as a kept row is (the same refusals, the same cells counted), values not built.
      bool value = type_ == "inlineStr" ? has_is_ && !value_.empty()
                   : !has_v_ || value_.empty() ? false
                   : type_ == "s"              ? !pkg_.shared_string(value_).empty()
                                               : true;
      if (value) {
        skipped_width_ = std::max(skipped_width_, col + 1);
        skipped_any_ = true;
      }
      return;
    }
    if (type_ == "inlineStr") {
      if (has_is_ && !value_.empty()) row_.add(col, CellKind::Text, value_);
      return;
    }
    if (!has_v_ || value_.empty()) return;  // no stored value (a style, a formula never computed)
    if (type_ == "s") {
      const std::string& s = pkg_.shared_string(value_);
      if (!s.empty()) {
        row_.add(col, CellKind::Text, s);
      } else {
        // An empty shared string does not count as a value, but its column and row are remembered,
        // so a column holding only such cells can still be reported. The column flags are set up
        // at the first such cell; most sheets never need them.
        blank_text_ = true;
        if (blank_columns.empty()) blank_columns.resize(MAX_COLUMNS);
        blank_columns[col] = true;
      }
    } else if (type_ == "b") {
      std::string_view v = trim_ascii(value_);
      // These two words are the form SheetRow::value() compares with, and cell_text_of() writes
      // the same ones for the read-back.
      row_.add(col, CellKind::Bool, v == "1" || v == "true" ? "True" : "False");
    } else if (type_ == "str" || type_ == "e") {
      row_.add(col, CellKind::Text, value_);
    } else if (type_ == "d") {
      row_.add(col, CellKind::Date, iso_cell_text(trim_ascii(value_)));
    } else {
      number_cell(col);
    }
  }

  void number_cell(std::uint32_t col) {
    std::string_view s = trim_ascii(value_);
    double x = 0;
    // from_chars ignores the locale, so the decimal point is a point everywhere. Text that is not
    // a number to its last character is kept as it stands, as a text cell.
    auto res = std::from_chars(s.data(), s.data() + s.size(), x);
    if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) {
      row_.add(col, CellKind::Text, value_);
      return;
    }
    // The style is asked before the digits: 45292 with a date style is a date, and only without
    // one the integer 45292. Of the rest, "1.50" becomes the number "1.5" and "1e3" the number
    // "1000".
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
  // The column of the last cell seen in the row, -1 before the first; signed for that reason.
  std::int64_t col_ = -1;
  std::string type_, style_, value_;
  bool in_data_ = false, in_row_ = false, in_cell_ = false, in_v_ = false, in_is_ = false, in_t_ = false;
  bool has_v_ = false, has_is_ = false;
  bool keep_row_ = true, skipped_any_ = false;
  bool blank_text_ = false;           // the row has a cell holding an empty shared string
  std::uint32_t dimension_end_ = 0;  // the dimension's last row; 0 without one
  std::uint32_t skipped_width_ = 0;
  int phonetic_ = 0;
};

// Streams one sheet of an opened package through the reader.
SheetSummary stream_sheet(const Package& pkg, const SheetEntry& sheet, const SheetParser::OnRow& on_row,
                          std::function<bool(std::uint32_t)> keep = {}, std::vector<bool>* blank_columns = nullptr) {
  // Needs load_strings_and_styles() to have run on the package. Without it any shared string cell
  // would be refused, and dates would come out as their serial numbers.
  if (sheet.part.empty()) throw bad(fmt::format("sheet '{}' has no part", sheet.name));
  auto in = pkg.zip.stream(sheet.part);
  SheetParser parser(pkg, sheet.part, on_row);
  parser.cancel = pkg.limits.cancel;
  parser.keep = std::move(keep);
  parser.parse(*in);
  if (!parser.saw_worksheet) throw bad(fmt::format("sheet '{}' is not a worksheet", sheet.name));
  parser.summary.name = sheet.name;
  if (blank_columns) *blank_columns = std::move(parser.blank_columns);
  return parser.summary;
}

// The rows in order of their numbers; a row given twice keeps both rows' cells, the later
// winning a column both have.
void sort_rows(std::vector<SheetRow>& rows) {
  // The usual case, rows in order and none twice, returns here without touching anything.
  // is_sorted alone is not enough, because it also accepts equal neighbours.
  if (std::is_sorted(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.number < b.number; }) &&
      std::adjacent_find(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.number == b.number; }) == rows.end())
    return;
  // Must be a stable sort: rows with the same number keep their order in the file, which is what
  // lets the later one win. Row 3 given as A=1, B=2 and again as B=5 ends up as A=1, B=5.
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

// Rows are moved out of the parser as they arrive and put in order at the end, since Sheet::row()
// searches them by halves.
Sheet collect_sheet(const Package& pkg, const SheetEntry& entry) {
  Sheet sheet;
  std::vector<bool> blank_columns;
  auto summary = stream_sheet(pkg, entry, [&](SheetRow& row) { sheet.rows.push_back(std::move(row)); }, {},
                              &blank_columns);
  for (std::uint32_t c = 0; c < blank_columns.size(); ++c)
    if (blank_columns[c]) sheet.blank_columns.push_back(c);
  sheet.name = summary.name;
  sheet.width = summary.width;
  // Kept only when blank rows go on after the last row with a value. With a last row of 10, a
  // blank end of 12 stays 12 and one of 7 becomes 0.
  sheet.blank_end = summary.blank_end > summary.last_row ? summary.blank_end : 0;
  sort_rows(sheet.rows);
  return sheet;
}

// ---- shared formulas: moving the master to another cell ---------------------------------

bool ident_char(char c) {
  // Bytes from 0x80 on are pieces of non-ASCII characters in UTF-8 and count as part of a name, so
  // no reference is seen in the middle of such a name.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Moves the relative (non-$) A1 references of a formula by the given rows and columns.
std::string shift_formula(std::string_view f, long drow, long dcol) {
  // Scans the formula once, copying all that is not a reference. Moved by one row and two columns,
  // "A1+$B2" becomes "C2+$B3": the column after the $ stays, the row without one moves.
  std::string out;
  size_t i = 0, n = f.size();
  while (i < n) {
    char ch = f[i];
    // Texts in double quotes and sheet names in single quotes are copied untouched, so an "A1"
    // inside them is not moved. A doubled quote is an escaped one and does not end the stretch.
    if (ch == '"' || ch == '\'') {
      size_t j = i + 1;
      while (j < n) {
        if (f[j] == ch) {
          if (j + 1 < n && f[j + 1] == ch) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      out.append(f.substr(i, std::min(j + 1, n) - i));
      i = j + 1;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(ch)) || ch == '$' || ch == '_') {
      // A reference must not begin in the middle of a name or number: in 1E5 the E follows a
      // digit, so "E5" is not taken for a cell.
      bool boundary = i == 0 || !ident_char(f[i - 1]);
      size_t j = i;
      bool col_abs = false, row_abs = false;
      if (j < n && f[j] == '$') { col_abs = true; ++j; }
      size_t ls = j;
      while (j < n && std::isalpha(static_cast<unsigned char>(f[j])) && j - ls < 3) ++j;
      size_t le = j;
      if (j < n && f[j] == '$') { row_abs = true; ++j; }
      size_t ds = j;
      while (j < n && std::isdigit(static_cast<unsigned char>(f[j]))) ++j;
      size_t de = j;
      // What follows decides too: "LOG10(" is a function and "AB1!" a sheet name, though both
      // begin like a cell.
      bool next_ok = j >= n || (!ident_char(f[j]) && f[j] != '(' && f[j] != '!');
      std::uint32_t col = 0, row = 0;
      if (boundary && le > ls && de > ds && next_ok &&
          parse_ref(std::string(f.substr(ls, le - ls)) + std::string(f.substr(ds, de - ds)), col, row)) {
        long nc = col_abs ? col : static_cast<long>(col) + dcol;
        long nr = row_abs ? row : static_cast<long>(row) + drow;
        // A reference pushed off the sheet becomes an error value, as when A1 is moved up by one
        // row.
        if (nc < 0 || nc >= static_cast<long>(MAX_COLUMNS) || nr < 1 || nr > static_cast<long>(MAX_ROWS)) {
          out += "#REF!";
        } else {
          out += (col_abs ? "$" : "") + column_letters(static_cast<std::uint32_t>(nc)) +
                 (row_abs ? "$" : "") + std::to_string(nr);
        }
        i = j;
        continue;
      }
      // Not a reference: copy the whole name so its tail is never read as one.
      size_t k = i + 1;
      while (k < n && (ident_char(f[k]) || f[k] == '$')) ++k;
      out.append(f.substr(i, k - i));
      i = k;
      continue;
    }
    out += ch;
    ++i;
  }
  return out;
}

// The written cell was the master of a shared formula: the next cell of the group (in this
// row, or a later one) takes the formula over, moved to its own position, so the rest of
// the group keeps computing.
struct SharedHandOver {
  bool pending = false;
  // `si` is the group's index, `ref` the range it covers and `formula` the master's text. `row`
  // and `col` are the master's position, from which the distance to the next cell is measured.
  std::string si, ref, formula;
  std::uint32_t row = 0, col = 0;

  // Looks for the next cell of the group among `row`'s cells; true when it took over.
  bool offer(const pugi::xml_node& row_node, std::uint32_t row_no, const pugi::xml_node& master) {
    // Counts positions just as the reader does, so cells without a reference are placed the same
    // way. `master` is the cell being overwritten and is passed over; for later rows the caller
    // gives an empty node, which equals no cell.
    std::int64_t col_no = -1;
    for (auto c = row_node.first_child(); c; c = c.next_sibling()) {
      if (!named(c, "c")) continue;
      std::uint32_t cc = 0, rr = 0;
      auto a = c.attribute("r");
      col_no = a && parse_ref(a.value(), cc, rr) ? cc : col_no + 1;
      if (c == master) continue;
      auto g = child(c, "f");
      if (!g || std::string_view(g.attribute("t").value()) != "shared" || si != g.attribute("si").value()) continue;
      if (!g.attribute("ref")) g.append_attribute("ref") = ref.c_str();
      // The taker gets the group's range and its own form of the formula. If the master in B2 held
      // "A2*2" and the taker is B3, the distance is one row and the text becomes "A3*2".
      g.text().set(shift_formula(formula, static_cast<long>(row_no) - row, static_cast<long>(col_no) - col).c_str());
      pending = false;
      return true;
    }
    return false;
  }
};

// ---- streaming sheet rewrite ----------------------------------------------------------------

// An attribute of a raw start tag by its local name.
std::optional<std::string> tag_attr(std::string_view tag, std::string_view local) {
  // Works on the bytes of the tag without parsing the row, and returns the value as written,
  // entities not decoded. A tag it cannot follow, such as one with an unquoted value, gives
  // nothing, the same as an absent attribute.
  size_t i = 1;
  while (i < tag.size() && !std::isspace(static_cast<unsigned char>(tag[i])) && tag[i] != '>' && tag[i] != '/') ++i;
  while (i < tag.size()) {
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    size_t ns = i;
    while (i < tag.size() && tag[i] != '=' && !std::isspace(static_cast<unsigned char>(tag[i])) && tag[i] != '>' &&
           tag[i] != '/')
      ++i;
    std::string_view name = tag.substr(ns, i - ns);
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
    auto colon = name.rfind(':');
    if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) == local) return std::string(value);
  }
  return std::nullopt;
}

// The name with its prefix, "x:row" for both <x:row r="1"> and </x:row>. The view points into the
// tag.
std::string_view tag_name(std::string_view tag) {
  size_t i = tag.size() > 1 && tag[1] == '/' ? 2 : 1, s = i;
  while (i < tag.size() && !std::isspace(static_cast<unsigned char>(tag[i])) && tag[i] != '>' && tag[i] != '/') ++i;
  return tag.substr(s, i - s);
}
std::string_view local_of(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// What a write does to a sheet, told as the sheet streams by. Every row reaches row() with
// a position attribute; the rows an edit adds are written by emit_before.
struct RowEdit {
  // Calls come in the order of the sheet: for each row emit_before(number), then wants(number),
  // then row() if it was wanted, and at the end of sheetData emit_before(0). wants() comes after
  // emit_before() because writing new rows can change the answer.
  virtual ~RowEdit() = default;
  // Adds the edit's new rows numbered below `next` (0: all that are left) to `out`.
  virtual void emit_before(std::uint32_t next, std::string& out) = 0;
  // A row of the sheet as bytes, which the edit may change or clear.
  virtual void row(std::uint32_t number, std::string& bytes) = 0;
  // Gets the whole dimension element, which the edit may change or clear; what is left in the
  // string is written.
  virtual void dimension(std::string& bytes) = 0;
  virtual bool drop_merge_cells() const { return false; }
  // Whether row() needs to see the row; the others are copied as they stream by.
  virtual bool wants(std::uint32_t number) const = 0;
  // Set by the rewriter from the root element, hence known before the first row. New elements must
  // carry it, or they would be outside the sheet's namespace.
  std::string prefix;  // of the sheet's element names ("x:" or "")
};

// Streams a sheet part through an edit: the bytes of untouched rows, and of everything
// around sheetData, are copied as they are. Only the tags are scanned (the reader has
// already parsed the part); comments, CDATA and processing instructions pass whole.
class SheetRewriter {
 public:
  // The output is gathered in memory, and reserving the old size and a little more saves most
  // regrowth. An object is good for one run(), which moves the result out.
  SheetRewriter(ZipIn::Stream& in, RowEdit& edit, std::size_t size_hint) : in_(in), edit_(edit) {
    out_.reserve(size_hint + (64 << 10));
  }

  std::string run() {
    while (!done_) step();
    return std::move(out_);
  }

 private:
  // Drops the bytes already used and appends the next piece. This moves the buffer's contents and
  // resets pos_, so no view or offset into buf_ may be kept across a call.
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
    // With fewer than nine bytes <![CDATA[ cannot yet be told from other markup, so more input is
    // asked for, unless the part is at its end.
    if (rest.size() < 9 && !eof_) return std::string_view::npos;
    if (rest.rfind("<!--", 0) == 0) return until("-->", 4);
    if (rest.rfind("<![CDATA[", 0) == 0) return until("]]>", 9);
    if (rest.rfind("<?", 0) == 0) return until("?>", 2);
    // A ">" inside a quoted attribute value does not end the tag.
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
        // The part has ended: anything still open means it was cut off, and writing the output
        // would produce a broken sheet.
        if (capturing_ || depth_ != 0) throw bad("sheet part ends inside an element");
        done_ = true;
      }
      return;
    }
    sink(std::string_view(buf_).substr(pos_, lt - pos_));
    pos_ = lt;
    size_t end;
    // The end is looked for again from pos_ after each fill, since fill() moves the data. Only
    // when the tag is complete is a view of it taken.
    while ((end = markup_end(pos_)) == std::string::npos)
      if (!fill()) throw bad("sheet part ends inside a tag");
    std::string_view tag(buf_.data() + pos_, end - pos_);
    pos_ = end;
    handle(tag);
  }

  // depth_ is the number of elements open before this tag: 0 for the root, 1 for its children, 2
  // for rows. A closing tag lowers it first, so it meets the same number as its opening tag did.
  void handle(std::string_view tag) {
    if (tag.size() < 2 || tag[1] == '!' || tag[1] == '?') return sink(tag);
    if (tag[1] == '/') {
      --depth_;
      if (capturing_) {
        capture_ += tag;
        // Back at the depth where the capture began, so this tag closes the captured element
        // itself and not something inside it.
        if (depth_ == capture_depth_) finish_capture();
        return;
      }
      // The last place where rows can go in: what the edit still has is written before the closing
      // tag.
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
    if (depth_ == 0) {
      edit_.prefix = std::string(name.substr(0, name.size() - local.size()));
    } else if (depth_ == 1 && local == "dimension") {
      return begin_capture(tag, closed, Capture::Dimension);
    } else if (depth_ == 1 && local == "mergeCells" && edit_.drop_merge_cells()) {
      return begin_capture(tag, closed, Capture::Drop);
    } else if (depth_ == 1 && local == "sheetData") {
      // <sheetData/> has no room for rows, so it is written as an opening and a closing tag with
      // the new rows in between.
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
      // Inserted directly after the element name: <x:row ht="20"> as row 7 becomes <x:row r="7"
      // ht="20">.
      start.insert(1 + tag_name(tag).size(), fmt::format(" r=\"{}\"", n));
    }
    row_ = n;
    // Has to come before the row itself is written, or new rows would follow rows with higher
    // numbers.
    edit_.emit_before(n, out_);
    if (edit_.wants(n)) return begin_capture(start, closed, Capture::Row);
    out_ += start;
    if (!closed) ++depth_;
  }

  enum class Capture { Row, Dimension, Drop };
  // Collects an element from its opening to its closing tag. One that closes itself is complete at
  // once and leaves the depth unchanged.
  void begin_capture(std::string_view tag, bool closed, Capture kind) {
    capture_ = tag;
    kind_ = kind;
    if (closed) return finish_capture();
    capturing_ = true;
    capture_depth_ = depth_;
    ++depth_;
  }
  // Hands the collected bytes to the edit and writes what it leaves of them, which may be nothing.
  // Dropped elements are not written at all.
  void finish_capture() {
    capturing_ = false;
    switch (kind_) {
      case Capture::Drop: break;
      case Capture::Dimension:
        edit_.dimension(capture_);
        out_ += capture_;
        break;
      case Capture::Row:
        edit_.row(row_, capture_);
        out_ += capture_;
        break;
    }
    capture_.clear();
  }

  ZipIn::Stream& in_;
  RowEdit& edit_;
  std::string buf_, out_, capture_;
  // Everything in buf_ before pos_ has already been handled and is erased by the next fill().
  size_t pos_ = 0;
  bool eof_ = false, done_ = false, capturing_ = false, in_data_ = false;
  int depth_ = 0, capture_depth_ = 0;
  Capture kind_ = Capture::Row;
  std::uint32_t row_ = 0;
};

std::string escape_xml(std::string_view s, bool attribute);
bool needs_preserve(std::string_view s);

// <is><t>text</t></is> of an inline string cell.
std::string inline_string_xml(const std::string& p, const std::string& clean) {
  // `clean` must have gone through xml_safe_text() already: escaping deals with markup characters,
  // not with those XML forbids altogether.
  return fmt::format("<{0}is><{0}t{1}>{2}</{0}t></{0}is>", p, needs_preserve(clean) ? " xml:space=\"preserve\"" : "",
                     escape_xml(clean, false));
}

// One new row of values; empty cells are left out.
std::string value_row_xml(const std::string& p, std::uint32_t r, const std::vector<CellValue>& cells) {
  // The column of a cell is its index in `cells`. For row 5, a text, an empty value and 3 give A5
  // and C5, with no B5. A number that is not finite is left out like an empty value, since the
  // format has no way to write it.
  std::string out = fmt::format("<{}row r=\"{}\">", p, r);
  for (std::size_t k = 0; k < cells.size(); ++k) {
    const CellValue& v = cells[k];
    std::string ref = column_letters(static_cast<std::uint32_t>(k)) + std::to_string(r);
    if (auto* b = std::get_if<bool>(&v)) {
      out += fmt::format("<{0}c r=\"{1}\" t=\"b\"><{0}v>{2}</{0}v></{0}c>", p, ref, *b ? 1 : 0);
    } else if (auto* i = std::get_if<long long>(&v)) {
      out += fmt::format("<{0}c r=\"{1}\"><{0}v>{2}</{0}v></{0}c>", p, ref, *i);
    } else if (auto* d = std::get_if<double>(&v)) {
      if (std::isfinite(*d)) out += fmt::format("<{0}c r=\"{1}\"><{0}v>{2}</{0}v></{0}c>", p, ref, number_text(*d));
    } else if (auto* s = std::get_if<std::string>(&v)) {
      out += fmt::format("<{0}c r=\"{1}\" t=\"inlineStr\">{2}</{0}c>", p, ref, inline_string_xml(p, xml_safe_text(*s)));
    }
  }
  return out + fmt::format("</{}row>", p);
}

// A row's bytes as a small document of its own.
struct RowDoc {
  // The fragment lacks the namespace declarations of the sheet around it. pugixml does not resolve
  // prefixes, so it parses all the same and its names are written back unchanged. load_buffer
  // works on a copy, which lets callers overwrite the bytes they passed.
  pugi::xml_document doc;
  explicit RowDoc(const std::string& bytes) {
    auto res = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!res) throw bad(fmt::format("row: {}", res.description()));
  }
  pugi::xml_node row() const { return doc.document_element(); }
  std::string bytes() const { return serialise(doc); }
};

// Widens the range just enough to take in one cell: "A1:C5" with row 8 and column 1 becomes
// "A1:C8", and "B2" with row 1 and column 0 becomes "A1:B2". A missing or unreadable range leaves
// the element as it was.
std::string extended_dimension(const std::string& tag, std::uint32_t row, std::uint32_t col) {
  auto ref = tag_attr(tag, "ref");
  if (!ref) return tag;
  auto colon = ref->find(':');
  std::uint32_t c1, r1, c2, r2;
  if (!parse_ref(ref->substr(0, colon), c1, r1)) return tag;
  if (colon == std::string::npos) {
    c2 = c1;
    r2 = r1;
  } else if (!parse_ref(ref->substr(colon + 1), c2, r2)) {
    return tag;
  }
  std::uint32_t nc1 = std::min(c1, col), nr1 = std::min(r1, row), nc2 = std::max(c2, col), nr2 = std::max(r2, row);
  if (nc1 == c1 && nr1 == r1 && nc2 == c2 && nr2 == r2) return tag;
  std::string value = column_letters(nc1) + std::to_string(nr1) + ":" + column_letters(nc2) + std::to_string(nr2);
  auto at = tag.find(*ref);
  return tag.substr(0, at) + value + tag.substr(at + ref->size());
}

// Writes one text cell; the row it lands in is rewritten, a missing row is added in order.
struct CellEdit : RowEdit {
  // The row counts from 1, the column from 0, as parse_ref() gives them.
  std::uint32_t target_row, target_col;
  std::string clean;  // the text, XML-safe
  bool done = false;
  // Whether the cell held a formula before. It is known only once the sheet has been rewritten;
  // write_cell then uses it to decide about the calculation chain.
  bool had_formula = false;
  SharedHandOver hand_over;

  CellEdit(std::uint32_t r, std::uint32_t c, std::string text) : target_row(r), target_col(c), clean(std::move(text)) {}

  std::string ref() const { return column_letters(target_col) + std::to_string(target_row); }

  void emit_before(std::uint32_t next, std::string& out) override {
    // Waits while the target row may still come. When `next` equals the target the row exists, and
    // row() changes it instead; a higher number or 0 means it does not exist and is written here.
    if (done || (next != 0 && next <= target_row)) return;
    out += fmt::format("<{0}row r=\"{1}\"><{0}c r=\"{2}\" t=\"inlineStr\">{3}</{0}c></{0}row>", prefix, target_row, ref(),
                       inline_string_xml(prefix, clean));
    done = true;
  }

  // The target row is parsed and changed. Later rows are looked at only while a shared formula
  // still needs a new master, and are parsed only if the word "shared" occurs in them at all,
  // which keeps the search through a long sheet cheap.
  void row(std::uint32_t number, std::string& bytes) override {
    if (number == target_row && !done) {
      RowDoc d(bytes);
      write_into(d.row());
      bytes = d.bytes();
      done = true;
    } else if (hand_over.pending && number > target_row && bytes.find("shared") != std::string::npos) {
      RowDoc d(bytes);
      if (hand_over.offer(d.row(), number, pugi::xml_node())) bytes = d.bytes();
    }
  }

  void dimension(std::string& bytes) override { bytes = extended_dimension(bytes, target_row, target_col); }
  bool wants(std::uint32_t number) const override {
    return number == target_row || (hand_over.pending && number > target_row);
  }

 private:
  // First finds the cell, or the first one to its right as the place to insert, giving positions
  // to cells without one on the way. Then the old content is taken out and an inline string put
  // in. The style attribute stays, so the cell keeps its look.
  void write_into(pugi::xml_node row_node) {
    const std::string& p = prefix;
    std::int64_t col_no = -1;
    pugi::xml_node cell, before;
    for (auto c = row_node.first_child(); c; c = c.next_sibling()) {
      if (!named(c, "c")) continue;
      auto a = c.attribute("r");
      std::uint32_t cc = 0, rr = 0;
      if (a && parse_ref(a.value(), cc, rr)) {
        col_no = cc;
      } else {
        // Cells after an insertion must not shift: each one gets its position.
        col_no += 1;
        std::string r = column_letters(static_cast<std::uint32_t>(col_no)) + std::to_string(target_row);
        if (a) a.set_value(r.c_str());
        else c.append_attribute("r") = r.c_str();
      }
      if (col_no == target_col && !cell) cell = c;
      if (col_no > target_col && !before && !cell) before = c;
    }
    if (!cell) {
      row_node.remove_attribute("spans");  // a hint of the row's cell range, which now grows
      cell = before ? row_node.insert_child_before((p + "c").c_str(), before) : row_node.append_child((p + "c").c_str());
      cell.append_attribute("r") = ref().c_str();
    }
    auto f = child(cell, "f");
    had_formula = bool(f);
    // Only the master of a shared formula carries the range. Overwriting another cell of the group
    // leaves the master in place, and nothing has to be handed over.
    if (f && std::string_view(f.attribute("t").value()) == "shared" && f.attribute("ref")) {
      // Must happen before the cell's children are removed below, as the formula text is read from
      // them. The cell's own row is searched at once; if nobody there takes over, `pending` stays
      // set for the rows that follow.
      hand_over = {true, f.attribute("si").value(), f.attribute("ref").value(), f.text().get(), target_row, target_col};
      hand_over.offer(row_node, target_row, cell);
    }
    // "t" described the type of the old value; "cm" and "vm" point to metadata of the old content
    // and would no longer fit the new text.
    for (const char* a : {"t", "cm", "vm"}) cell.remove_attribute(a);
    while (auto c = cell.first_child()) cell.remove_child(c);
    cell.append_attribute("t") = "inlineStr";
    auto t = cell.append_child((p + "is").c_str()).append_child((p + "t").c_str());
    if (needs_preserve(clean)) t.append_attribute("xml:space") = "preserve";
    t.text().set(clean.c_str());
  }
};

// Rows of values from `first` on: each takes the place of the sheet's row of that number
// (which holds no value when appending). `replace` drops every row of the sheet and its
// merged ranges.
struct RowsEdit : RowEdit {
  // Held by reference, so the caller's rows must outlive the edit.
  const std::vector<std::vector<CellValue>>& rows;
  std::uint32_t first;
  bool replace;
  // Index of the first given row not yet written. It only moves forward, and both emit_before()
  // and row() advance it, so each given row is written once.
  std::size_t next_new = 0;

  RowsEdit(const std::vector<std::vector<CellValue>>& r, std::uint32_t f, bool rep) : rows(r), first(f), replace(rep) {}

  std::uint32_t number_of(std::size_t k) const { return first + static_cast<std::uint32_t>(k); }
  // With `first` at 11 and a sheet that has an empty styled row 12, emit_before(12) writes row 11,
  // row() puts the second given row in place of row 12, and emit_before(0) adds the rest at the
  // end.
  void emit_before(std::uint32_t next, std::string& out) override {
    while (next_new < rows.size() && (next == 0 || number_of(next_new) < next)) {
      out += value_row_xml(prefix, number_of(next_new), rows[next_new]);
      ++next_new;
    }
  }
  void row(std::uint32_t number, std::string& bytes) override {
    if (next_new < rows.size() && number == number_of(next_new)) {
      bytes = value_row_xml(prefix, number, rows[next_new]);
      ++next_new;
    } else if (replace) {
      bytes.clear();
    }
  }
  void dimension(std::string& bytes) override { bytes.clear(); }  // the used range changes
  bool wants(std::uint32_t number) const override {
    return replace || (next_new < rows.size() && number == number_of(next_new));
  }
  bool drop_merge_cells() const override { return replace; }
};

std::string rewrite_sheet(const Package& pkg, const std::string& part, RowEdit& edit) {
  auto in = pkg.zip.stream(part);
  SheetRewriter rewriter(*in, edit, in->size());
  return rewriter.run();
}

// ---- zip output ---------------------------------------------------------------------------

// Our temporary files: ".<name>.tmp-<pid>-<random>", and libzip's own beside them (that
// name plus ".XXXXXX") while it writes.
fs::path temp_beside(const fs::path& target) {
  // In the target's own folder, so the later rename stays within one file system. The process id
  // and random part keep two writers from choosing the same name.
  return target.parent_path() / fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(), random_hex(4));
}

// A new archive at a temporary path. ZIP_EXCL makes the opening fail if the file already exists.
// Unless release() was called, the destructor removes the file, so an exception at any step leaves
// no half-written workbook behind.
struct ZipOut {
  explicit ZipOut(const fs::path& path) : path_(path) {
    int code = 0;
    zip_ = open_zip(path, ZIP_CREATE | ZIP_EXCL, &code);
    if (!zip_) {
      zip_error_t err;
      zip_error_init_with_code(&err, code);
      std::string cause = zip_error_strerror(&err);
      zip_error_fini(&err);
      throw Error::internal(fmt::format("{}: {}", path.filename().string(), cause));
    }
  }
  ~ZipOut() {
    if (zip_) zip_discard(zip_);
    std::error_code ec;
    if (!closed_) fs::remove(path_, ec);
  }
  void add_bytes(const std::string& name, std::string data) {
    // libzip reads the data only when the archive is closed, so the bytes are kept here until
    // then. Each string sits behind its own pointer so that its address stays the same when the
    // vector grows.
    buffers_.push_back(std::make_unique<std::string>(std::move(data)));
    auto& b = *buffers_.back();
    zip_source_t* src = zip_source_buffer(zip_, b.data(), b.size(), 0);
    if (!src) fail();
    zip_int64_t i = zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (i < 0) {
      // A source becomes the archive's own only once it was added; after a failure it has to be
      // freed here.
      zip_source_free(src);
      fail();
    }
    // A large sheet part deflates at the fastest level: it is most of a write's time, and
    // the file grows by about a quarter.
    zip_set_file_compression(zip_, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, b.size() > (4u << 20) ? 1 : 6);
  }
  void copy_raw(zip_t* from, zip_uint64_t index, const std::string& name) {
    // Copies the compressed bytes as they are, without inflating and deflating them again. The
    // data is fetched when this archive is closed, so `from` must stay open until then.
    zip_source_t* src = zip_source_zip(zip_, from, index, ZIP_FL_COMPRESSED, 0, -1);
    if (!src) fail();
    if (zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      fail();
    }
  }
  void close() {
    // The file is actually written here. If that fails, zip_ stays set and the destructor discards
    // the archive.
    if (zip_close(zip_) != 0) fail();
    zip_ = nullptr;
  }
  // Keeps the file (after a successful rename the path is no longer ours to remove).
  void release() { closed_ = true; }
  [[noreturn]] void fail() { throw Error::internal(zip_strerror(zip_)); }

 private:
  zip_t* zip_ = nullptr;
  fs::path path_;
  bool closed_ = false;
  std::vector<std::unique_ptr<std::string>> buffers_;
};

// Flushes the new file to disk before it takes the workbook's name, so a crash right after
// the rename never leaves an empty or partial workbook.
void rename_over(ZipOut& out, const fs::path& tmp, const fs::path& target) {
  std::string cause;
  if (!whole_file::flush_file(tmp, &cause)) throw Error::internal(fmt::format("{}: {}", target.filename().string(), cause));
  const bool ok = whole_file::replace(tmp, target, &cause);
  out.release();  // renamed, or removed by the failed rename: no longer ours
  if (!ok) throw Error::internal(fmt::format("{}: {}", target.filename().string(), cause));
}

void refuse_read_only(const fs::path& path) {
  std::error_code ec;
  // Checked by hand because replacing a file by a rename needs rights on the folder, not on the
  // file, so a read-only workbook would be overwritten without complaint. One write bit for anyone
  // is enough to pass.
  auto st = fs::status(path, ec);
  if (ec) throw Error::internal(fmt::format("{}: {}", path.filename().string(), ec.message()));
  using fs::perms;
  if ((st.permissions() & (perms::owner_write | perms::group_write | perms::others_write)) == perms::none)
    throw Error::internal(fmt::format("{}: the file is read-only", path.filename().string()));
}

std::string escape_xml(std::string_view s, bool attribute) {
  // A carriage return is written as a character reference, since an XML parser turns a bare one
  // into a line feed. Tabs and line feeds need the same in attributes, where a parser turns them
  // into spaces.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': if (attribute) out += "&quot;"; else out += c; break;
      case '\r': out += "&#13;"; break;
      case '\t': if (attribute) out += "&#9;"; else out += c; break;
      case '\n': if (attribute) out += "&#10;"; else out += c; break;
      default: out += c;
    }
  }
  return out;
}

bool needs_preserve(std::string_view s) {
  // Programs may strip or collapse such white space in a text element unless it is marked with
  // xml:space="preserve".
  return !s.empty() && (std::isspace(static_cast<unsigned char>(s.front())) ||
                        std::isspace(static_cast<unsigned char>(s.back())) ||
                        s.find_first_of("\n\t\r") != std::string_view::npos);
}

// Children of <workbook> that come after <calcPr> in the schema's order.
bool after_calc_pr(const pugi::xml_node& n) {
  static const std::set<std::string, std::less<>> names = {
      "oleSize", "customWorkbookViews", "pivotCaches", "smartTagPr", "smartTagTypes",
      "webPublishing", "fileRecoveryPr", "webPublishObjects", "extLst"};
  return n.type() == pugi::node_element && names.count(std::string_view(local_name(n.name()))) > 0;
}

// Asks the program that opens the workbook to recalculate it; false when it already does.
bool mark_full_calc(pugi::xml_document& workbook) {
  // Needed after a cell has changed: the stored results of formulas that use it are not computed
  // here. The false result lets write_cell leave the workbook part out of the rewritten ones.
  auto wb = workbook.document_element();
  auto calc = child(wb, "calcPr");
  if (!calc) {
    std::string name = prefix_of(wb) + "calcPr";
    pugi::xml_node before;
    for (auto c = wb.first_child(); c; c = c.next_sibling())
      if (after_calc_pr(c)) {
        before = c;
        break;
      }
    // The schema fixes the order of these children, so a new calcPr goes in front of the first one
    // that must follow it, or at the end if there is none.
    calc = before ? wb.insert_child_before(name.c_str(), before) : wb.append_child(name.c_str());
  }
  auto a = calc.attribute("fullCalcOnLoad");
  std::string_view v = a ? a.value() : "";
  if (v == "1" || v == "true") return false;
  if (!a) a = calc.append_attribute("fullCalcOnLoad");
  a.set_value("1");
  return true;
}

bool calc_chain_names(const std::string& xml_text, const std::string& sheet_id, const std::string& ref,
                      const Limits& limits) {
  // Whether the calculation chain lists the cell `ref` of the sheet. An entry may leave out "i"
  // when it is the same as in the one before, so the last value is carried on: after <c r="B2"
  // i="1"/>, a plain <c r="B3"/> is also on sheet 1.
  Xml x;
  x.load(xml_text, "calcChain", limits);
  std::string current_sheet;
  for (auto c : x.doc.document_element().children()) {
    if (!named(c, "c")) continue;
    if (auto i = c.attribute("i")) current_sheet = i.value();
    if (current_sheet == sheet_id && text::iequals_ascii(text::replace_all(c.attribute("r").value(), "$", ""), ref))
      return true;
  }
  return false;
}

void remove_relationship_to(pugi::xml_document& rels, const std::string& source_part, const std::string& part) {
  // Targets are resolved before comparing, so a relative and an absolute spelling of the same part
  // both match. The next sibling is fetched first, because a removed node cannot lead to it.
  auto root = rels.document_element();
  for (auto r = root.first_child(); r;) {
    auto next = r.next_sibling();
    if (named(r, "Relationship") && resolve_target(source_part, r.attribute("Target").value()) == part)
      root.remove_child(r);
    r = next;
  }
}

void remove_override(pugi::xml_document& types, const std::string& part) {
  // Part names here begin with a slash; normalise_part() takes it off so they compare with the
  // names used elsewhere.
  auto root = types.document_element();
  for (auto o = root.first_child(); o;) {
    auto next = o.next_sibling();
    if (named(o, "Override") && normalise_part(o.attribute("PartName").value()) == part) root.remove_child(o);
    o = next;
  }
}

}  // namespace

// ---- public -----------------------------------------------------------------------------------

std::string_view SheetRow::text(std::size_t i) const {
  // All texts of a row lie in one string, and ends_ holds where each one stops. "Ab" and "c" are
  // stored as "Abc" with ends 2 and 3, so text(1) runs from 2 to 3. The view is valid until the
  // row changes.
  std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(texts_).substr(begin, ends_[i] - begin);
}

// The search by halves relies on the columns being in ascending order without repeats, which add()
// maintains.
std::optional<std::size_t> SheetRow::find(std::uint32_t col) const {
  auto it = std::lower_bound(cols_.begin(), cols_.end(), col);
  if (it == cols_.end() || *it != col) return std::nullopt;
  return static_cast<std::size_t>(it - cols_.begin());
}

std::string_view SheetRow::text_at(std::uint32_t col) const {
  auto i = find(col);
  return i ? text(*i) : std::string_view();
}

// Rebuilds a typed value from the stored text. Dates and texts come back as strings. An integer
// with too many digits for long long, one of 20 digits for example, becomes a double.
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
    case CellKind::Number: return std::strtod(std::string(t).c_str(), nullptr);
    default: return std::string(t);
  }
}

std::vector<std::string> SheetRow::texts(std::uint32_t width) const {
  // At least `width` entries, more if a cell lies beyond: width 2 with cells in columns 0 and 3
  // gives four entries, the two in between empty.
  std::vector<std::string> out(std::max<std::size_t>(width, cols_.empty() ? 0 : cols_.back() + 1));
  for (std::size_t i = 0; i < cols_.size(); ++i) out[cols_[i]] = std::string(text(i));
  return out;
}

void SheetRow::add(std::uint32_t col, CellKind kind, std::string_view text_in) {
  // The quick way for cells that arrive in order: everything is appended at the end. The other way
  // builds the row anew; adding column 1 to columns 0 and 2 gives 0, 1, 2, and adding column 2
  // again replaces its old value.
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

// Leaves `number` as it is, because SheetParser counts on from it for a row without a number of
// its own.
void SheetRow::clear() {
  cols_.clear();
  ends_.clear();
  kinds_.clear();
  texts_.clear();
}

std::vector<std::uint32_t> Sheet::columns() const {
  // The columns in use, in ascending order: those with a value in some row, and those that hold
  // only empty shared strings.
  std::vector<bool> seen(MAX_COLUMNS);
  for (const auto& r : rows)
    for (std::size_t i = 0; i < r.size(); ++i) seen[r.col(i)] = true;
  for (std::uint32_t c : blank_columns) seen[c] = true;
  std::vector<std::uint32_t> out;
  for (std::uint32_t c = 0; c < MAX_COLUMNS; ++c)
    if (seen[c]) out.push_back(c);
  return out;
}

const SheetRow* Sheet::row(std::uint32_t number) const {
  // Relies on the rows being sorted with no number twice, as sort_rows() leaves them. The pointer
  // is valid until `rows` changes; a row without values is not there and gives null.
  auto it = std::lower_bound(rows.begin(), rows.end(), number, [](const SheetRow& r, std::uint32_t n) { return r.number < n; });
  return it != rows.end() && it->number == number ? &*it : nullptr;
}

std::string column_letters(std::uint32_t col) {
  std::string s;
  // Letters count from 1 without a zero digit, hence the n - 1 in both steps. Column 27 is n = 28:
  // 27 % 26 gives "B", n becomes 1 and gives "A", so the result is "AB". Columns 25 and 26 are "Z"
  // and "AA".
  std::uint64_t n = static_cast<std::uint64_t>(col) + 1;
  while (n > 0) {
    s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
    n = (n - 1) / 26;
  }
  return s;
}

std::string xml_safe_text(std::string_view input) {
  // Repairs broken UTF-8 and then drops the characters XML 1.0 does not allow, so "a", a 0x01 and
  // "b" become "ab". The checks after writing compare with this cleaned text, not with the
  // caller's.
  std::string s = text::is_valid_utf8(input) ? std::string(input) : text::repair_utf8(input);
  std::string out;
  out.reserve(s.size());
  for (char32_t c : text::to_code_points(s)) {
    bool ok = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
              (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    if (ok) text::append_utf8(out, c);
  }
  return out;
}

std::string number_text(double value) {
  // Whole numbers are written without ".0", so 3.0 gives "3". The bound of 1e16 keeps the cast
  // within long long; from there on Python's form is used, as in "1e+16".
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e16) {
    return fmt::format("{}", static_cast<long long>(value));
  }
  return py::py_repr_float(value);
}

std::vector<std::string> sheet_names(const fs::path& path, const Limits& limits) {
  // Strings and styles are not loaded, as the names come from the workbook part alone.
  Package pkg(path, limits);
  std::vector<std::string> names;
  for (auto& s : pkg.sheets) names.push_back(s.name);
  return names;
}

Sheet read_sheet(const fs::path& path, const std::string& name, const Limits& limits) {
  Package pkg(path, limits);
  pkg.load_strings_and_styles();
  return collect_sheet(pkg, pkg.sheet_named(name));
}

SheetSummary for_each_row(const fs::path& path, const std::string& name,
                          const std::function<void(const SheetRow&)>& on_row, const Limits& limits) {
  Package pkg(path, limits);
  pkg.load_strings_and_styles();
  // Rows come in the order of the file, and a row given twice is reported twice; only read_sheet()
  // sorts and merges them. The row passed on is reused, so the callback must copy what it keeps.
  return stream_sheet(pkg, pkg.sheet_named(name), [&](SheetRow& row) { on_row(row); });
}

namespace {

// Writes the package again beside `path`, reads it back with `check` and renames it over:
// parts in `replaced` get their new bytes (a part the package lacks is added), parts in
// `dropped` go, every other entry is copied raw. Temporary files a killed write left in the
// folder go first.
void save_package(Package& pkg, const fs::path& path, std::map<std::string, std::string> replaced,
                  const std::set<std::string>& dropped, const std::function<void(const fs::path&)>& verify_written) {
  json_store::remove_stale_temps(path.parent_path(), "." + path.filename().string() + ".tmp-");
  const fs::path tmp = temp_beside(path);
  ZipOut out(tmp);
  zip_int64_t count = zip_get_num_entries(pkg.zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    std::string name = pkg.zip.exact_name(static_cast<zip_uint64_t>(i));
    // Entries are matched in normalised form and without regard to case, as find() does, so a part
    // is replaced even if the archive spells its name differently.
    std::string key = normalise_part(name);
    auto match = [&](const std::string& part) { return text::iequals_ascii(key, part); };
    if (std::any_of(dropped.begin(), dropped.end(), match)) continue;
    auto it = std::find_if(replaced.begin(), replaced.end(), [&](auto& kv) { return match(kv.first); });
    if (it != replaced.end()) {
      out.add_bytes(name, std::move(it->second));
      // Taken off the list once written, so that what remains after the loop are the parts the
      // package did not have.
      replaced.erase(it);
    } else {
      out.copy_raw(pkg.zip.get(), static_cast<zip_uint64_t>(i), name);
    }
  }
  for (auto& [name, bytes] : replaced) out.add_bytes(name, std::move(bytes));
  // The order matters: closing the new archive is what reads the raw copies from the old one, so
  // the old one may only be closed after it. From here on `pkg` can no longer be read.
  out.close();
  pkg.zip.close();
  try {
    // A failure here leaves the original workbook untouched, and the destructor of `out` removes
    // the temporary file.
    verify_written(tmp);
  } catch (const std::exception& e) {
    throw Error::internal(std::string("the written workbook does not read back: ") + e.what());
  }
  std::error_code ec;
  // Gives the new file the permissions of the old one, which the rename would otherwise replace
  // with those of a fresh file.
  fs::permissions(tmp, fs::status(path, ec).permissions(), ec);
  rename_over(out, tmp, path);
}

// The text the reader gives for a value once it is written, so written and read cells can be
// compared as texts. Values written as nothing, such as a NaN, give an empty text.
std::string cell_text_of(const CellValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return xml_safe_text(*s);
  if (auto* i = std::get_if<long long>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return std::isfinite(*d) ? number_text(*d) : std::string();
  if (auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  return {};
}

// The rows from `first` read back from a written package as `rows` hold them: the same
// cells with values, the same texts.
void check_rows_read_back(const fs::path& written, const std::string& sheet_name, const std::string& part,
                          std::uint32_t first, const std::vector<std::vector<CellValue>>& rows, const Limits& limits) {
  Package back(written, limits);
  back.load_strings_and_styles();
  const SheetEntry* target = nullptr;
  // The name alone may not match, since a new sheet is stored under its cleaned name; the part
  // name finds it then.
  for (const auto& s : back.sheets)
    if (s.name == sheet_name || s.part == part) target = &s;
  if (!target) throw bad(fmt::format("sheet '{}' is missing", sheet_name));
  std::size_t cells = 0, expected = 0;
  for (const auto& r : rows)
    for (const auto& v : r) expected += !cell_text_of(v).empty();
  stream_sheet(back, *target, [&](const SheetRow& row) {
    // `row.number - first` cannot leave the range, because the filter passed below lets only the
    // written rows through.
    const auto& want = rows[row.number - first];
    for (std::size_t i = 0; i < row.size(); ++i) {
      std::string text = row.col(i) < want.size() ? cell_text_of(want[row.col(i)]) : std::string();
      if (row.text(i) != text) throw bad(fmt::format("row {} differs", row.number));
    }
    cells += row.size();
  }, [&](std::uint32_t n) { return n >= first && n - first < rows.size(); });
  // The comparison above sees only cells that are there. The count also finds those that are
  // missing, as empty values are counted on neither side.
  if (cells != expected) throw bad(fmt::format("{} of {} written cells read back", cells, expected));
}

// The calculation chain goes with its relationship and content type.
void drop_calc_chain(Package& pkg, std::map<std::string, std::string>& replaced, std::set<std::string>& dropped) {
  dropped.insert(pkg.calc_chain_part);
  remove_relationship_to(pkg.workbook_rels.doc, pkg.workbook_part, pkg.calc_chain_part);
  replaced[pkg.workbook_rels_part] = serialise(pkg.workbook_rels.doc);
  Xml types;
  // A change may already have been made to the content types in this write; it is continued from
  // there, so that it is not lost.
  auto it = replaced.find("[Content_Types].xml");
  types.load(it != replaced.end() ? it->second : pkg.zip.read("[Content_Types].xml"), "[Content_Types].xml", pkg.limits);
  remove_override(types.doc, pkg.calc_chain_part);
  replaced["[Content_Types].xml"] = serialise(types.doc);
}

}  // namespace

void write_sheet_rows(const fs::path& path, const std::string& name, const std::vector<std::vector<CellValue>>& rows,
                      bool replace, const Limits& limits) {
  // Appends the rows after the last row with a value, replaces the sheet's content, or creates the
  // sheet when the name is unknown. All changes are collected in `replaced` and `dropped` first;
  // the workbook itself is touched only by save_package at the end.
  refuse_read_only(path);
  Package pkg(path, limits);
  pkg.load_strings_and_styles();
  std::map<std::string, std::string> replaced;
  std::set<std::string> dropped;
  const SheetEntry* entry = nullptr;
  for (const auto& s : pkg.sheets)
    if (s.name == name) entry = &s;

  std::string part;
  std::uint32_t last = 0;
  if (!entry) {
    // What the reader cannot read is refused before anything is written.
    stream_sheet(pkg, pkg.active_sheet(), [](const SheetRow&) {}, [](std::uint32_t) { return false; });
    // A new sheet at the end: its part, relationship, content type and workbook entry.
    int n = 1;
    while (pkg.zip.find(fmt::format("xl/worksheets/sheet{}.xml", n))) ++n;
    part = fmt::format("xl/worksheets/sheet{}.xml", n);
    auto rels = pkg.workbook_rels.doc.document_element();
    std::set<std::string> ids;
    for (auto r : rels.children())
      if (named(r, "Relationship")) ids.insert(r.attribute("Id").value());
    // The first free id: with rId1 and rId3 taken, the new relationship gets rId2.
    int k = 1;
    while (ids.count("rId" + std::to_string(k))) ++k;
    std::string rid = "rId" + std::to_string(k);
    auto rel = rels.append_child((prefix_of(rels) + "Relationship").c_str());
    rel.append_attribute("Id") = rid.c_str();
    rel.append_attribute("Type") = (std::string(NS_REL) + "/worksheet").c_str();
    rel.append_attribute("Target") = ("/" + part).c_str();

    auto root = pkg.workbook.doc.document_element();
    auto sheets = child(root, "sheets");
    // A sheet id must be unique in the workbook, so the new one is one above the highest found.
    unsigned max_id = 0;
    // The new sheet uses the spelling its siblings have for the id attribute. If that prefix is
    // not declared on the root element, the declaration is added below, since an undeclared prefix
    // would make the part invalid.
    std::string id_attr = "r:id";
    for (auto s : sheets.children()) {
      if (!named(s, "sheet")) continue;
      max_id = std::max(max_id, s.attribute("sheetId").as_uint());
      if (auto a = attr(s, "id")) id_attr = a.name();
    }
    auto added = sheets.append_child((prefix_of(sheets) + "sheet").c_str());
    added.append_attribute("name") = xml_safe_text(name).c_str();
    added.append_attribute("sheetId") = max_id + 1;
    added.append_attribute(id_attr.c_str()) = rid.c_str();
    if (auto colon = id_attr.find(':'); colon != std::string::npos) {
      std::string ns = "xmlns:" + id_attr.substr(0, colon);
      if (!root.attribute(ns.c_str())) root.append_attribute(ns.c_str()) = NS_REL;
    }
    Xml types;
    types.load(pkg.zip.read("[Content_Types].xml"), "[Content_Types].xml", limits);
    auto o = types.doc.document_element().append_child("Override");
    o.append_attribute("PartName") = ("/" + part).c_str();
    o.append_attribute("ContentType") = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
    replaced["[Content_Types].xml"] = serialise(types.doc);
    replaced[pkg.workbook_part] = serialise(pkg.workbook.doc);
    replaced[pkg.workbook_rels_part] = serialise(pkg.workbook_rels.doc);
    if (rows.size() > MAX_ROWS) throw Error::invalid_input("too many rows for one sheet");
    std::string data;
    for (std::size_t r = 0; r < rows.size(); ++r) data += value_row_xml("", static_cast<std::uint32_t>(r + 1), rows[r]);
    replaced[part] = fmt::format("<worksheet xmlns=\"{}\"><sheetData>{}</sheetData></worksheet>", NS_MAIN, data);
  } else {
    part = entry->part;
    // Reads the sheet with a filter that keeps no row: this checks every cell and finds the last
    // row with a value. With 10 there, appended rows begin at 11; when replacing, they begin at 1.
    last = stream_sheet(pkg, *entry, [](const SheetRow&) {}, [](std::uint32_t) { return false; }).last_row;
    if (replace) last = 0;
    // Checked before the rewrite, so every row number RowsEdit computes is within the sheet.
    if (last + rows.size() > MAX_ROWS) throw Error::invalid_input("too many rows for one sheet");
    RowsEdit edit(rows, last + 1, replace);
    replaced[part] = rewrite_sheet(pkg, part, edit);
    // Formulas of a replaced sheet are gone; a calculation chain naming them would make
    // Excel repair the file.
    if (replace && !pkg.calc_chain_part.empty() && pkg.zip.find(pkg.calc_chain_part))
      drop_calc_chain(pkg, replaced, dropped);
  }
  const std::string sheet_name = entry ? entry->name : name;
  // The written rows read back as written, in the sheet they were written to.
  save_package(pkg, path, std::move(replaced), dropped, [&](const fs::path& written) {
    check_rows_read_back(written, sheet_name, part, last + 1, rows, limits);
  });
}

void write_cell(const fs::path& path, std::uint32_t row, const ColumnPicker& pick, std::string_view text_in,
                const Limits& limits) {
  if (row < 1 || row > MAX_ROWS) throw Error::invalid_input(fmt::format("row {} out of range", row));
  refuse_read_only(path);
  Package pkg(path, limits);
  pkg.load_strings_and_styles();
  const auto& sheet = pkg.active_sheet();

  // The whole sheet is read first, as the reader reads it: that refuses what it cannot
  // read, and gives the first row across the sheet's width.
  SheetRow first;
  // Only the first row is kept, but the width in the summary covers the whole sheet, so `pick`
  // also sees empty entries for columns without a header.
  auto summary = stream_sheet(pkg, sheet, [&](const SheetRow& r) {
    if (r.number == 1) first = r;
  }, [](std::uint32_t n) { return n == 1; });
  std::uint32_t col = pick(first.texts(summary.width));
  // The picker is the caller's and may return any number; the column is checked before a reference
  // is made of it.
  if (col >= MAX_COLUMNS) throw Error::invalid_input("column out of range");
  CellEdit edit(row, col, xml_safe_text(text_in));
  std::map<std::string, std::string> replaced;  // part -> new bytes
  std::set<std::string> dropped;
  replaced[sheet.part] = rewrite_sheet(pkg, sheet.part, edit);
  if (mark_full_calc(pkg.workbook.doc)) replaced[pkg.workbook_part] = serialise(pkg.workbook.doc);
  // Only a cell that held a formula can be named in the calculation chain. If the chain does name
  // it, the whole chain is dropped, as an entry for a cell without a formula would no longer be
  // true.
  if (edit.had_formula && !pkg.calc_chain_part.empty()) {
    if (auto chain = pkg.zip.read_optional(pkg.calc_chain_part);
        chain && calc_chain_names(*chain, sheet.sheet_id, edit.ref(), limits))
      drop_calc_chain(pkg, replaced, dropped);
  }
  const std::string want = edit.clean;
  const std::string sheet_name = sheet.name;
  save_package(pkg, path, std::move(replaced), dropped, [&](const fs::path& written) {
    Package back(written, limits);
    back.load_strings_and_styles();
    std::string got;
    stream_sheet(back, back.sheet_named(sheet_name), [&](const SheetRow& r) {
      if (r.number == row) got = std::string(r.text_at(col));
    }, [&](std::uint32_t n) { return n == row; });
    // An empty text matches as well: the reader reports no value for the cell, and `got` stays
    // empty.
    if (got != want) throw bad(fmt::format("cell {} differs", edit.ref()));
  });
}

void create_workbook(const fs::path& path, std::string_view sheet_name,
                     const std::vector<std::vector<CellValue>>& rows) {
  create_workbook(path, sheet_name, rows, SheetLayout{});
}

namespace {

bool hex_colour(const std::string& c) {
  return c.size() == 6 && std::all_of(c.begin(), c.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
}

}  // namespace

void create_workbook(const fs::path& path, std::string_view sheet_name,
                     const std::vector<std::vector<CellValue>>& rows, const SheetLayout& layout) {
  // The colours are placed in the styles part as they are, so anything but six hexadecimal digits
  // is refused first. Without a styled header they are not checked here, and unusable ones are
  // exchanged for defaults below.
  if (layout.style_header && (!hex_colour(layout.header_font_color) || !hex_colour(layout.header_fill)))
    throw Error::invalid_input("header colours must be six hexadecimal digits");
  // The numbers are positions in the cellXfs list of the styles text below: 0 plain, 1 header, 2
  // wrapped and aligned to the top. Changing the order there means changing it here.
  auto style_of = [&](size_t r, size_t c) -> int {
    if (r == 0) return layout.style_header ? 1 : 0;
    return std::find(layout.wrap_top_columns.begin(), layout.wrap_top_columns.end(), c) != layout.wrap_top_columns.end()
               ? 2
               : 0;
  };
  std::vector<std::string> strings;
  // Equal texts share one entry. "a", "b", "a" give the indexes 0, 1, 0; try_emplace adds the next
  // free index only for a text not seen before.
  std::map<std::string, size_t, std::less<>> string_index;
  std::string sheet_data;
  std::uint32_t max_col = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r + 1 > MAX_ROWS) throw Error::invalid_input("too many rows");
    sheet_data += fmt::format("<row r=\"{}\">", r + 1);
    for (size_t c = 0; c < rows[r].size(); ++c) {
      if (c >= MAX_COLUMNS) throw Error::invalid_input("too many columns");
      max_col = std::max<std::uint32_t>(max_col, static_cast<std::uint32_t>(c + 1));
      std::string ref = column_letters(static_cast<std::uint32_t>(c)) + std::to_string(r + 1);
      const auto& v = rows[r][c];
      if (std::holds_alternative<std::monostate>(v)) continue;
      int style = style_of(r, c);
      std::string attr = style ? fmt::format(" s=\"{}\"", style) : std::string();
      if (auto* s = std::get_if<std::string>(&v)) {
        std::string clean = xml_safe_text(*s);
        auto [it, fresh] = string_index.try_emplace(clean, strings.size());
        if (fresh) strings.push_back(clean);
        sheet_data += fmt::format("<c r=\"{}\"{} t=\"s\"><v>{}</v></c>", ref, attr, it->second);
      } else if (auto* i = std::get_if<long long>(&v)) {
        sheet_data += fmt::format("<c r=\"{}\"{}><v>{}</v></c>", ref, attr, *i);
      } else if (auto* d = std::get_if<double>(&v)) {
        if (std::isfinite(*d)) sheet_data += fmt::format("<c r=\"{}\"{}><v>{}</v></c>", ref, attr, py::py_repr_float(*d));
      } else if (auto* b = std::get_if<bool>(&v)) {
        sheet_data += fmt::format("<c r=\"{}\"{} t=\"b\"><v>{}</v></c>", ref, attr, *b ? 1 : 0);
      }
    }
    sheet_data += "</row>";
  }
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  // The used range: three columns and ten rows give "A1:C10", and a sheet without cells gives
  // "A1".
  std::string dimension = rows.empty() || max_col == 0
                              ? "A1"
                              : "A1:" + column_letters(max_col - 1) + std::to_string(rows.size());
  std::string cols;
  for (size_t c = 0; c < layout.column_widths.size() && c < MAX_COLUMNS; ++c) {
    double w = layout.column_widths[c];
    // Written as a negated comparison so that NaN is skipped too. A skipped column keeps the
    // default width, and the others keep their numbers because those come from the index.
    if (!(w > 0) || !std::isfinite(w)) continue;
    cols += fmt::format("<col min=\"{0}\" max=\"{0}\" width=\"{1}\" customWidth=\"1\"/>", c + 1, py::py_repr_float(w));
  }
  if (!cols.empty()) cols = "<cols>" + cols + "</cols>";
  std::string sheet_xml = decl + fmt::format("<worksheet xmlns=\"{}\" xmlns:r=\"{}\"><dimension ref=\"{}\"/>"
                                             "{}<sheetData>{}</sheetData></worksheet>",
                                             NS_MAIN, NS_REL, dimension, cols, sheet_data);
  std::string sst = decl + fmt::format("<sst xmlns=\"{}\" count=\"{}\" uniqueCount=\"{}\">", NS_MAIN,
                                       strings.size(), strings.size());
  for (auto& s : strings)
    sst += needs_preserve(s) ? "<si><t xml:space=\"preserve\">" + escape_xml(s, false) + "</t></si>"
                             : "<si><t>" + escape_xml(s, false) + "</t></si>";
  sst += "</sst>";
  std::string content_types =
      decl +
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
      "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>"
      "</Types>";
  std::string root_rels = decl + fmt::format(
      "<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}/officeDocument\" "
      "Target=\"xl/workbook.xml\"/></Relationships>",
      NS_PKG_REL, NS_REL);
  std::string workbook = decl + fmt::format(
      "<workbook xmlns=\"{}\" xmlns:r=\"{}\"><bookViews><workbookView activeTab=\"0\"/></bookViews>"
      "<sheets><sheet name=\"{}\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>",
      NS_MAIN, NS_REL, escape_xml(xml_safe_text(sheet_name), true));
  std::string workbook_rels = decl + fmt::format(
      "<Relationships xmlns=\"{0}\">"
      "<Relationship Id=\"rId1\" Type=\"{1}/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"{1}/styles\" Target=\"styles.xml\"/>"
      "<Relationship Id=\"rId3\" Type=\"{1}/sharedStrings\" Target=\"sharedStrings.xml\"/>"
      "</Relationships>",
      NS_PKG_REL, NS_REL);
  // The first two fills are reserved by spreadsheet programs, so the header's own fill has to be
  // the third, fillId 2. The counts written in the text must match the number of entries that
  // follow them.
  std::string styles = decl + fmt::format(
      "<styleSheet xmlns=\"{}\"><fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
      "<font><b/><color rgb=\"FF{}\"/><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
      "<fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill>"
      "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FF{}\"/><bgColor indexed=\"64\"/></patternFill></fill></fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
      "<cellXfs count=\"3\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
      "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\" applyAlignment=\"1\">"
      "<alignment horizontal=\"center\" vertical=\"center\"/></xf>"
      "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyAlignment=\"1\">"
      "<alignment vertical=\"top\" wrapText=\"1\"/></xf></cellXfs>"
      "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>",
      NS_MAIN, hex_colour(layout.header_font_color) ? layout.header_font_color : "FFFFFF",
      hex_colour(layout.header_fill) ? layout.header_fill : "4472C4");

  std::error_code ec;
  // A failure to create the folder is not reported here; it shows when the temporary file cannot
  // be written.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  json_store::remove_stale_temps(path.parent_path(), "." + path.filename().string() + ".tmp-");
  const fs::path tmp = temp_beside(path);
  ZipOut out(tmp);
  out.add_bytes("[Content_Types].xml", std::move(content_types));
  out.add_bytes("_rels/.rels", std::move(root_rels));
  out.add_bytes("xl/workbook.xml", std::move(workbook));
  out.add_bytes("xl/_rels/workbook.xml.rels", std::move(workbook_rels));
  out.add_bytes("xl/styles.xml", std::move(styles));
  out.add_bytes("xl/sharedStrings.xml", std::move(sst));
  out.add_bytes("xl/worksheets/sheet1.xml", std::move(sheet_xml));
  out.close();
  try {
    // Compares the finished file with the given rows before it takes its name, so a file already
    // at `path` is replaced only by one that reads back correctly.
    check_rows_read_back(tmp, std::string(sheet_name), "xl/worksheets/sheet1.xml", 1, rows, Limits{});
  } catch (const std::exception& e) {
    throw Error::internal(std::string("the written workbook does not read back: ") + e.what());
  }
  rename_over(out, tmp, path);
}

}  // namespace calderix::sheets::xlsx
