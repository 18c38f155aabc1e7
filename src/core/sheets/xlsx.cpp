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

#include "core/util/error.h"
#include "core/util/ids.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"

namespace calderix::sheets::xlsx {
namespace fs = std::filesystem;

namespace {

constexpr const char* NS_MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* NS_REL =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* NS_PKG_REL = "http://schemas.openxmlformats.org/package/2006/relationships";

constexpr unsigned PARSE_FLAGS =
    pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single;

Error bad(const std::string& cause) { return Error::invalid_input(cause); }

// ---- XML helpers (element names compared without their namespace prefix) --------------

const char* local_name(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}
bool named(const pugi::xml_node& n, const char* local) {
  return n.type() == pugi::node_element && std::strcmp(local_name(n.name()), local) == 0;
}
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
std::string prefix_of(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon + 1));
}

// Text of all <t> under a string item (<si> or <is>), rich-text runs joined; phonetic runs
// (<rPh>) are not part of the value.
std::string string_item_text(const pugi::xml_node& item) {
  std::string out;
  for (auto c = item.first_child(); c; c = c.next_sibling()) {
    if (named(c, "t")) {
      out += c.text().get();
    } else if (named(c, "r")) {
      for (auto t = c.first_child(); t; t = t.next_sibling())
        if (named(t, "t")) out += t.text().get();
    }
  }
  return out;
}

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
std::string serialise(const pugi::xml_document& doc) {
  StringWriter w;
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(w.out);
}

// ---- part names -------------------------------------------------------------------------

std::string normalise_part(std::string_view name) {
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
std::string folder_of(std::string_view part) {
  auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}
std::string resolve_target(std::string_view source_part, std::string_view target) {
  if (!target.empty() && target.front() == '/') return normalise_part(target.substr(1));
  return normalise_part(folder_of(source_part) + std::string(target));
}
std::string rels_part_of(std::string_view part) {
  auto slash = part.rfind('/');
  std::string folder = slash == std::string_view::npos ? "" : std::string(part.substr(0, slash + 1));
  std::string file = std::string(slash == std::string_view::npos ? part : part.substr(slash + 1));
  return folder + "_rels/" + file + ".rels";
}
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
    if (!z) zip_source_free(src);
  }
  if (!z) *code = zip_error_code_zip(&err);
  zip_error_fini(&err);
  return z;
#else
  return zip_open(path.string().c_str(), flags, code);
#endif
}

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
  void close() {
    if (zip_) zip_discard(zip_);
    zip_ = nullptr;
  }

  std::optional<zip_uint64_t> find(const std::string& name) const {
    zip_int64_t i = zip_name_locate(zip_, name.c_str(), ZIP_FL_NOCASE);
    if (i < 0) return std::nullopt;
    return static_cast<zip_uint64_t>(i);
  }
  std::string exact_name(zip_uint64_t index) const {
    const char* n = zip_get_name(zip_, index, 0);
    return n ? n : "";
  }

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

 private:
  std::string read(zip_uint64_t index, const std::string& name) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, index, 0, &st) != 0) throw bad(zip_strerror(zip_));
    if (!(st.valid & ZIP_STAT_SIZE)) throw bad(fmt::format("{}: unknown size", name));
    if (st.size > limits_.max_entry_bytes)
      throw bad(fmt::format("{}: part too large ({} bytes)", name, st.size));
    if (st.size >= limits_.ratio_floor_bytes && (st.valid & ZIP_STAT_COMP_SIZE) &&
        static_cast<double>(st.size) / static_cast<double>(std::max<zip_uint64_t>(st.comp_size, 1)) >
            limits_.max_ratio)
      throw bad(fmt::format("{}: compression ratio too high", name));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(zip_fopen_index(zip_, index, 0), zip_fclose);
    if (!f) throw bad(fmt::format("{}: {}", name, zip_strerror(zip_)));
    std::string data(st.size, '\0');
    zip_uint64_t got = 0;
    while (got < st.size) {
      zip_int64_t n = zip_fread(f.get(), data.data() + got, st.size - got);
      if (n < 0) throw bad(fmt::format("{}: {}", name, zip_file_strerror(f.get())));
      if (n == 0) break;
      got += static_cast<zip_uint64_t>(n);
    }
    if (got != st.size) throw bad(fmt::format("{}: truncated part", name));
    return data;
  }

  zip_t* zip_ = nullptr;
  Limits limits_;
};

struct Xml {
  std::string text;  // the buffer the document was parsed in place from
  pugi::xml_document doc;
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

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(long long z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long yy = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2));
}

std::string time_of_day(long long ms) {
  long long us = (ms % 1000) * 1000;
  long long secs = ms / 1000;
  std::string out = fmt::format("{:02}:{:02}:{:02}", secs / 3600, (secs / 60) % 60, secs % 60);
  if (us) out += fmt::format(".{:06}", us);
  return out;
}

// A serial date as ISO text: "YYYY-MM-DDTHH:MM:SS" (".ffffff" when there is a fraction),
// or "HH:MM:SS" for a value below one day.
// A serial date's whole days and its milliseconds into the day, rounded (a full day rolls
// over into the next).
void split_serial(double v, long long& days, long long& ms) {
  double day = std::floor(v);
  ms = std::llround((v - day) * 86'400'000.0);
  days = static_cast<long long>(day);
  if (ms >= 86'400'000) {
    ms -= 86'400'000;
    days += 1;
  }
}

std::string date_text(double v, bool date1904) {
  if (!std::isfinite(v) || std::fabs(v) > 3e6) return number_text(v);
  long long days = 0, ms = 0;
  split_serial(v, days, ms);
  if (v >= 0 && v < 1 && days == 0) return time_of_day(ms);
  // The 1900 system counts a 29 February 1900 that never was; serials before it are a day off.
  if (!date1904 && v > 0 && v < 60) days += 1;
  long long epoch = date1904 ? -24107 : -25569;  // 1904-01-01 / 1899-12-30 in Unix days
  int y;
  unsigned m, d;
  civil_from_days(epoch + days, y, m, d);
  if (y < 1 || y > 9999) return number_text(v);
  return fmt::format("{:04}-{:02}-{:02}T", y, m, d) + time_of_day(ms);
}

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

// ---- cell references ----------------------------------------------------------------------

bool parse_ref(std::string_view ref, std::uint32_t& col, std::uint32_t& row) {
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

std::uint32_t parse_row_number(const char* text) {
  std::uint32_t r = 0;
  auto res = std::from_chars(text, text + std::strlen(text), r);
  if (res.ec != std::errc() || r == 0 || r > MAX_ROWS) throw bad(fmt::format("invalid row number '{}'", text));
  return r;
}

// ---- the package ----------------------------------------------------------------------------

struct SheetEntry {
  std::string name;
  std::string sheet_id;
  std::string part;
};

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
    if (auto rels = zip.read_optional(workbook_rels_part))
      workbook_rels.load(std::move(*rels), workbook_rels_part, limits);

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
      auto it = targets.find(attr(s, "id").value());
      sheets.push_back({s.attribute("name").value(), s.attribute("sheetId").value(),
                        it == targets.end() ? std::string() : it->second});
    }
    if (sheets.empty()) throw bad("workbook has no sheets");
    if (auto view = child(child(wb, "bookViews"), "workbookView")) {
      unsigned long tab = view.attribute("activeTab").as_uint(0);
      if (tab < sheets.size()) active = tab;
    }
  }

  void load_strings_and_styles() {
    if (!shared_strings_part.empty()) {
      if (auto data = zip.read_optional(shared_strings_part)) {
        Xml x;
        x.load(std::move(*data), shared_strings_part, limits);
        for (auto si : x.doc.document_element().children())
          if (named(si, "si")) shared.push_back(string_item_text(si));
      }
    }
    if (!styles_part.empty()) {
      if (auto data = zip.read_optional(styles_part)) {
        Xml x;
        x.load(std::move(*data), styles_part, limits);
        auto root = x.doc.document_element();
        std::map<long, bool> custom;
        for (auto f : child(root, "numFmts").children())
          if (named(f, "numFmt"))
            custom[f.attribute("numFmtId").as_int(-1)] = is_date_format(f.attribute("formatCode").value());
        for (auto xf : child(root, "cellXfs").children()) {
          if (!named(xf, "xf")) continue;
          int id = xf.attribute("numFmtId").as_int(0);
          auto it = custom.find(id);
          xf_is_date.push_back(it != custom.end() ? it->second : builtin_date_format(id));
        }
      }
    }
  }

  const SheetEntry& active_sheet() const { return sheets[active]; }

  std::string cell_text(const pugi::xml_node& c) const {
    std::string_view t = c.attribute("t").value();
    if (t == "inlineStr") return string_item_text(child(c, "is"));
    auto v = child(c, "v");
    if (!v) return {};
    const char* raw = v.text().get();
    if (t == "s") {
      unsigned long long i = 0;
      auto res = std::from_chars(raw, raw + std::strlen(raw), i);
      if (res.ec != std::errc() || i >= shared.size())
        throw bad(fmt::format("shared string index '{}' out of range", raw));
      return shared[i];
    }
    if (t == "b") return std::strcmp(raw, "1") == 0 || std::strcmp(raw, "true") == 0 ? "True" : "False";
    if (t == "str" || t == "e" || t == "d") return raw;
    std::string s = text::strip(raw);
    double x = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), x);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return raw;
    unsigned style = c.attribute("s").as_uint(0);
    if (style < xf_is_date.size() && xf_is_date[style]) return date_text(x, date1904);
    if (auto whole = integer_literal(s)) return *whole;  // every digit, even beyond a double's
    return number_text(x);
  }

  ZipIn zip;
  Limits limits;
  std::string workbook_part, workbook_rels_part, shared_strings_part, styles_part, calc_chain_part;
  Xml workbook, workbook_rels;
  std::vector<SheetEntry> sheets;
  size_t active = 0;
  bool date1904 = false;
  std::vector<std::string> shared;
  std::vector<bool> xf_is_date;
};

// Filled in place: the document points into its buffer, which must not move.
void load_sheet(const Package& pkg, const SheetEntry& sheet, Xml& x) {
  if (sheet.part.empty()) throw bad(fmt::format("sheet '{}' has no part", sheet.name));
  x.load(pkg.zip.read(sheet.part), sheet.part, pkg.limits);
  if (!named(x.doc.document_element(), "worksheet"))
    throw bad(fmt::format("sheet '{}' is not a worksheet", sheet.name));
}

// Walks sheetData in document order, giving each row and cell its number (explicit r, else
// one after the previous).
template <typename OnCell>
void walk_cells(const pugi::xml_node& sheet_data, const Limits& limits, OnCell&& on_cell) {
  std::uint32_t row_no = 0;
  std::size_t cells = 0;
  for (auto row = sheet_data.first_child(); row; row = row.next_sibling()) {
    if (!named(row, "row")) continue;
    auto r = row.attribute("r");
    row_no = r ? parse_row_number(r.value()) : row_no + 1;
    if (row_no > MAX_ROWS) throw bad("row number out of range");
    std::int64_t col_no = -1;
    for (auto c = row.first_child(); c; c = c.next_sibling()) {
      if (!named(c, "c")) continue;
      if (++cells > limits.max_cells) throw bad(fmt::format("more than {} cells", limits.max_cells));
      auto ref = c.attribute("r");
      std::uint32_t col = 0, ref_row = 0;
      if (ref) {
        if (!parse_ref(ref.value(), col, ref_row)) throw bad(fmt::format("invalid cell reference '{}'", ref.value()));
      } else {
        col = static_cast<std::uint32_t>(col_no + 1);
        if (col >= MAX_COLUMNS) throw bad("column out of range");
      }
      col_no = col;
      on_cell(row_no, col, c);
    }
  }
}

std::vector<std::vector<std::string>> read_rows(const Package& pkg, const pugi::xml_node& sheet_data,
                                                std::optional<std::uint32_t> only_row = std::nullopt) {
  std::vector<std::vector<std::string>> rows;
  std::size_t slots = 0;
  const std::size_t max_slots = pkg.limits.max_cells * 4;
  walk_cells(sheet_data, pkg.limits, [&](std::uint32_t row, std::uint32_t col, const pugi::xml_node& c) {
    if (only_row && row != *only_row) return;
    if (rows.size() < row) {
      rows.resize(row);
    }
    auto& cells = rows[row - 1];
    if (cells.size() <= col) {
      slots += col + 1 - cells.size();
      if (slots > max_slots) throw bad("sheet too large");
      cells.resize(col + 1);
    }
    cells[col] = pkg.cell_text(c);
  });
  return rows;
}

// ---- shared formulas: moving the master to another cell ---------------------------------

bool ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Moves the relative (non-$) A1 references of a formula by the given rows and columns.
std::string shift_formula(std::string_view f, long drow, long dcol) {
  std::string out;
  size_t i = 0, n = f.size();
  while (i < n) {
    char ch = f[i];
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
      bool next_ok = j >= n || (!ident_char(f[j]) && f[j] != '(' && f[j] != '!');
      std::uint32_t col = 0, row = 0;
      if (boundary && le > ls && de > ds && next_ok &&
          parse_ref(std::string(f.substr(ls, le - ls)) + std::string(f.substr(ds, de - ds)), col, row)) {
        long nc = col_abs ? col : static_cast<long>(col) + dcol;
        long nr = row_abs ? row : static_cast<long>(row) + drow;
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

// The written cell was the master of a shared formula: the next cell of the group takes
// the formula over, moved to its own position, so the rest of the group keeps computing.
void hand_over_shared_formula(const pugi::xml_node& sheet_data, const pugi::xml_node& master,
                              std::uint32_t master_row, std::uint32_t master_col, const Limits& limits) {
  auto f = child(master, "f");
  std::string si = f.attribute("si").value();
  std::string ref = f.attribute("ref").value();
  std::string formula = f.text().get();
  bool done = false;
  walk_cells(sheet_data, limits, [&](std::uint32_t row, std::uint32_t col, const pugi::xml_node& c) {
    if (done || c == master) return;
    auto g = child(c, "f");
    if (!g || std::string_view(g.attribute("t").value()) != "shared" || si != g.attribute("si").value())
      return;
    if (!g.attribute("ref")) g.append_attribute("ref") = ref.c_str();
    g.text().set(shift_formula(formula, static_cast<long>(row) - master_row,
                               static_cast<long>(col) - master_col).c_str());
    done = true;
  });
}

// ---- zip output ---------------------------------------------------------------------------

fs::path temp_beside(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".tmp-" + random_hex(4));
}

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
    buffers_.push_back(std::make_unique<std::string>(std::move(data)));
    auto& b = *buffers_.back();
    zip_source_t* src = zip_source_buffer(zip_, b.data(), b.size(), 0);
    if (!src) fail();
    zip_int64_t i = zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (i < 0) {
      zip_source_free(src);
      fail();
    }
    zip_set_file_compression(zip_, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 6);
  }
  void copy_raw(zip_t* from, zip_uint64_t index, const std::string& name) {
    zip_source_t* src = zip_source_zip(zip_, from, index, ZIP_FL_COMPRESSED, 0, -1);
    if (!src) fail();
    if (zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      fail();
    }
  }
  void close() {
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

void rename_over(ZipOut& out, const fs::path& tmp, const fs::path& target) {
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) throw Error::internal(fmt::format("{}: {}", target.filename().string(), ec.message()));
  out.release();
}

void refuse_read_only(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) throw Error::internal(fmt::format("{}: {}", path.filename().string(), ec.message()));
  using fs::perms;
  if ((st.permissions() & (perms::owner_write | perms::group_write | perms::others_write)) == perms::none)
    throw Error::internal(fmt::format("{}: the file is read-only", path.filename().string()));
}

std::string escape_xml(std::string_view s, bool attribute) {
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

void extend_dimension(const pugi::xml_node& worksheet, std::uint32_t row, std::uint32_t col) {
  auto dim = child(worksheet, "dimension");
  if (!dim) return;
  std::string ref = dim.attribute("ref").value();
  auto colon = ref.find(':');
  std::uint32_t c1, r1, c2, r2;
  if (!parse_ref(ref.substr(0, colon), c1, r1)) return;
  if (colon == std::string::npos) {
    c2 = c1;
    r2 = r1;
  } else if (!parse_ref(ref.substr(colon + 1), c2, r2)) {
    return;
  }
  std::uint32_t nc1 = std::min(c1, col), nr1 = std::min(r1, row), nc2 = std::max(c2, col), nr2 = std::max(r2, row);
  if (nc1 == c1 && nr1 == r1 && nc2 == c2 && nr2 == r2) return;
  dim.attribute("ref").set_value(
      (column_letters(nc1) + std::to_string(nr1) + ":" + column_letters(nc2) + std::to_string(nr2)).c_str());
}

// The cell element at (row, col), created in order when missing; rows and cells without an
// explicit position get one first, so an insertion cannot shift them.
pugi::xml_node find_or_make_cell(pugi::xml_node worksheet, pugi::xml_node sheet_data,
                                 std::uint32_t row, std::uint32_t col, bool& created) {
  const std::string p = prefix_of(worksheet);
  std::uint32_t row_no = 0;
  pugi::xml_node target, before;
  for (auto r = sheet_data.first_child(); r; r = r.next_sibling()) {
    if (!named(r, "row")) continue;
    auto a = r.attribute("r");
    row_no = a ? parse_row_number(a.value()) : row_no + 1;
    if (!a) r.append_attribute("r") = row_no;
    if (row_no == row && !target) target = r;
    if (row_no > row && !before && !target) before = r;
  }
  if (!target) {
    target = before ? sheet_data.insert_child_before((p + "row").c_str(), before)
                    : sheet_data.append_child((p + "row").c_str());
    target.append_attribute("r") = row;
  }
  std::int64_t col_no = -1;
  pugi::xml_node cell, cell_before;
  for (auto c = target.first_child(); c; c = c.next_sibling()) {
    if (!named(c, "c")) continue;
    auto a = c.attribute("r");
    std::uint32_t cc = 0, rr = 0;
    if (a && parse_ref(a.value(), cc, rr)) {
      col_no = cc;
    } else {
      col_no += 1;
      std::string ref = column_letters(static_cast<std::uint32_t>(col_no)) + std::to_string(row);
      if (a) a.set_value(ref.c_str());
      else c.append_attribute("r") = ref.c_str();
    }
    if (col_no == col && !cell) cell = c;
    if (col_no > col && !cell_before && !cell) cell_before = c;
  }
  created = !cell;
  if (!cell) {
    target.remove_attribute("spans");  // a hint of the row's cell range, which now grows
    cell = cell_before ? target.insert_child_before((p + "c").c_str(), cell_before)
                       : target.append_child((p + "c").c_str());
    cell.append_attribute("r") = (column_letters(col) + std::to_string(row)).c_str();
  }
  return cell;
}

void remove_relationship_to(pugi::xml_document& rels, const std::string& source_part, const std::string& part) {
  auto root = rels.document_element();
  for (auto r = root.first_child(); r;) {
    auto next = r.next_sibling();
    if (named(r, "Relationship") && resolve_target(source_part, r.attribute("Target").value()) == part)
      root.remove_child(r);
    r = next;
  }
}

void remove_override(pugi::xml_document& types, const std::string& part) {
  auto root = types.document_element();
  for (auto o = root.first_child(); o;) {
    auto next = o.next_sibling();
    if (named(o, "Override") && normalise_part(o.attribute("PartName").value()) == part) root.remove_child(o);
    o = next;
  }
}

}  // namespace

// ---- public -----------------------------------------------------------------------------------

std::string column_letters(std::uint32_t col) {
  std::string s;
  std::uint64_t n = static_cast<std::uint64_t>(col) + 1;
  while (n > 0) {
    s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
    n = (n - 1) / 26;
  }
  return s;
}

std::string xml_safe_text(std::string_view input) {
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
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e16) {
    return fmt::format("{}", static_cast<long long>(value));
  }
  return py::py_repr_float(value);
}

SheetTable read_active_sheet(const fs::path& path, const Limits& limits) {
  Package pkg(path, limits);
  pkg.load_strings_and_styles();
  const auto& sheet = pkg.active_sheet();
  Xml x;
  load_sheet(pkg, sheet, x);
  SheetTable table;
  table.name = sheet.name;
  table.rows = read_rows(pkg, child(x.doc.document_element(), "sheetData"));
  return table;
}

std::vector<std::string> sheet_names(const fs::path& path, const Limits& limits) {
  Package pkg(path, limits);
  std::vector<std::string> names;
  for (auto& s : pkg.sheets) names.push_back(s.name);
  return names;
}

namespace {

// Writes the package again beside `path` and renames it over: parts in `replaced` get their
// new bytes (a part the package lacks is added), parts in `dropped` go, every other entry is
// copied raw.
void save_package(Package& pkg, const fs::path& path, std::map<std::string, std::string> replaced,
                  const std::set<std::string>& dropped) {
  const fs::path tmp = temp_beside(path);
  ZipOut out(tmp);
  zip_int64_t count = zip_get_num_entries(pkg.zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    std::string name = pkg.zip.exact_name(static_cast<zip_uint64_t>(i));
    std::string key = normalise_part(name);
    auto match = [&](const std::string& part) { return text::iequals_ascii(key, part); };
    if (std::any_of(dropped.begin(), dropped.end(), match)) continue;
    auto it = std::find_if(replaced.begin(), replaced.end(), [&](auto& kv) { return match(kv.first); });
    if (it != replaced.end()) {
      out.add_bytes(name, std::move(it->second));
      replaced.erase(it);
    } else {
      out.copy_raw(pkg.zip.get(), static_cast<zip_uint64_t>(i), name);
    }
  }
  for (auto& [name, bytes] : replaced) out.add_bytes(name, std::move(bytes));
  out.close();
  pkg.zip.close();
  std::error_code ec;
  fs::permissions(tmp, fs::status(path, ec).permissions(), ec);
  rename_over(out, tmp, path);
}

// "YYYY-MM-DD HH:MM:SS" of a serial date (seconds rounded), as the workbook nodes hand
// dates on.
std::string date_time_text(double serial, bool date1904) {
  if (!std::isfinite(serial) || std::fabs(serial) > 3e6) return number_text(serial);
  long long days = 0, ms = 0;
  split_serial(serial, days, ms);
  int y;
  unsigned m, d;
  civil_from_days((date1904 ? -24107 : -25569) + days, y, m, d);
  long long secs = ms / 1000;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
}

CellValue typed_cell(const Package& pkg, const pugi::xml_node& c) {
  std::string_view t = c.attribute("t").value();
  if (t == "inlineStr") return string_item_text(child(c, "is"));
  auto v = child(c, "v");
  std::string raw = v.text().get();
  if (t == "s") {
    std::size_t i = static_cast<std::size_t>(std::strtoull(raw.c_str(), nullptr, 10));
    return i < pkg.shared.size() ? pkg.shared[i] : std::string();
  }
  if (t == "str" || t == "e") return raw;
  if (t == "b") return raw == "1" || raw == "true";
  if (!v) return std::monostate{};
  char* end = nullptr;
  double d = std::strtod(raw.c_str(), &end);
  if (end == raw.c_str()) return raw;
  unsigned style = c.attribute("s").as_uint(0);
  if (style < pkg.xf_is_date.size() && pkg.xf_is_date[style]) return date_time_text(d, pkg.date1904);
  if (raw.find_first_of(".eE") == std::string::npos && std::fabs(d) < 9e15) return static_cast<long long>(d);
  return d;
}

const SheetEntry& sheet_named(const Package& pkg, const std::string& name) {
  for (const auto& s : pkg.sheets)
    if (!name.empty() && s.name == name) return s;
  return pkg.active_sheet();
}

void append_value_row(pugi::xml_node sheet_data, const std::string& p, std::uint32_t r,
                      const std::vector<CellValue>& cells) {
  auto row = sheet_data.append_child((p + "row").c_str());
  row.append_attribute("r") = r;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    const CellValue& v = cells[k];
    if (std::holds_alternative<std::monostate>(v)) continue;
    auto c = row.append_child((p + "c").c_str());
    c.append_attribute("r") = (column_letters(static_cast<std::uint32_t>(k)) + std::to_string(r)).c_str();
    if (auto* b = std::get_if<bool>(&v)) {
      c.append_attribute("t") = "b";
      c.append_child((p + "v").c_str()).text() = *b ? "1" : "0";
    } else if (auto* i = std::get_if<long long>(&v)) {
      c.append_child((p + "v").c_str()).text() = std::to_string(*i).c_str();
    } else if (auto* d = std::get_if<double>(&v)) {
      c.append_child((p + "v").c_str()).text() = number_text(*d).c_str();
    } else if (auto* s = std::get_if<std::string>(&v)) {
      c.append_attribute("t") = "inlineStr";
      auto t = c.append_child((p + "is").c_str()).append_child((p + "t").c_str());
      std::string clean = xml_safe_text(*s);
      if (needs_preserve(clean)) t.append_attribute("xml:space") = "preserve";
      t.text() = clean.c_str();
    }
  }
}

}  // namespace

SheetValues read_sheet_values(const fs::path& path, const std::string& name, const Limits& limits) {
  Package pkg(path, limits);
  pkg.load_strings_and_styles();
  const auto& sheet = sheet_named(pkg, name);
  Xml x;
  load_sheet(pkg, sheet, x);
  SheetValues out;
  out.name = sheet.name;
  walk_cells(child(x.doc.document_element(), "sheetData"), limits,
             [&](std::uint32_t row, std::uint32_t col, const pugi::xml_node& c) {
               if (out.rows.size() < row) out.rows.resize(row);
               auto& cells = out.rows[row - 1];
               if (cells.size() <= col) cells.resize(col + 1);
               cells[col] = typed_cell(pkg, c);
             });
  return out;
}

void write_sheet_rows(const fs::path& path, const std::string& name, const std::vector<std::vector<CellValue>>& rows,
                      bool replace, const Limits& limits) {
  refuse_read_only(path);
  Package pkg(path, limits);
  std::map<std::string, std::string> replaced;
  std::set<std::string> dropped;
  const SheetEntry* entry = nullptr;
  for (const auto& s : pkg.sheets)
    if (s.name == name) entry = &s;

  Xml sheet;
  std::string part;
  if (!entry) {
    // A new sheet at the end: its part, relationship, content type and workbook entry.
    int n = 1;
    while (pkg.zip.find(fmt::format("xl/worksheets/sheet{}.xml", n))) ++n;
    part = fmt::format("xl/worksheets/sheet{}.xml", n);
    auto rels = pkg.workbook_rels.doc.document_element();
    std::set<std::string> ids;
    for (auto r : rels.children())
      if (named(r, "Relationship")) ids.insert(r.attribute("Id").value());
    int k = 1;
    while (ids.count("rId" + std::to_string(k))) ++k;
    std::string rid = "rId" + std::to_string(k);
    auto rel = rels.append_child((prefix_of(rels) + "Relationship").c_str());
    rel.append_attribute("Id") = rid.c_str();
    rel.append_attribute("Type") = (std::string(NS_REL) + "/worksheet").c_str();
    rel.append_attribute("Target") = ("/" + part).c_str();

    auto root = pkg.workbook.doc.document_element();
    auto sheets = child(root, "sheets");
    unsigned max_id = 0;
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
    sheet.load(fmt::format("<worksheet xmlns=\"{}\"><sheetData/></worksheet>", NS_MAIN), part, limits);
  } else {
    part = entry->part;
    load_sheet(pkg, *entry, sheet);
  }

  auto root = sheet.doc.document_element();
  auto data = child(root, "sheetData");
  if (!data) throw bad(part + ": no sheetData");
  if (auto dim = child(root, "dimension")) root.remove_child(dim);
  std::uint32_t last = 0;
  if (replace) {
    while (data.first_child()) data.remove_child(data.first_child());
    if (auto merges = child(root, "mergeCells")) root.remove_child(merges);
  } else {
    std::uint32_t next = 1;
    for (auto r = data.first_child(); r; r = r.next_sibling()) {
      if (!named(r, "row")) continue;
      std::uint32_t n = r.attribute("r") ? parse_row_number(r.attribute("r").value()) : next;
      last = std::max(last, n);
      next = n + 1;
    }
  }
  if (last + rows.size() > MAX_ROWS) throw Error::invalid_input("too many rows for one sheet");
  const std::string p = prefix_of(root);
  for (std::size_t k = 0; k < rows.size(); ++k) append_value_row(data, p, last + 1 + static_cast<std::uint32_t>(k), rows[k]);
  replaced[part] = serialise(sheet.doc);
  // Formulas of a replaced sheet are gone; a calculation chain naming them would make
  // Excel repair the file.
  if (replace && !pkg.calc_chain_part.empty() && pkg.zip.find(pkg.calc_chain_part)) {
    dropped.insert(pkg.calc_chain_part);
    remove_relationship_to(pkg.workbook_rels.doc, pkg.workbook_part, pkg.calc_chain_part);
    replaced[pkg.workbook_rels_part] = serialise(pkg.workbook_rels.doc);
    Xml types;
    auto it = replaced.find("[Content_Types].xml");
    types.load(it != replaced.end() ? it->second : pkg.zip.read("[Content_Types].xml"), "[Content_Types].xml", limits);
    remove_override(types.doc, pkg.calc_chain_part);
    replaced["[Content_Types].xml"] = serialise(types.doc);
  }
  save_package(pkg, path, std::move(replaced), dropped);
}

void write_cell(const fs::path& path, std::uint32_t row, const ColumnPicker& pick, std::string_view text_in,
                const Limits& limits) {
  if (row < 1 || row > MAX_ROWS) throw Error::invalid_input(fmt::format("row {} out of range", row));
  refuse_read_only(path);
  Package pkg(path, limits);
  pkg.load_strings_and_styles();
  const auto& sheet = pkg.active_sheet();
  Xml x;
  load_sheet(pkg, sheet, x);
  auto ws = x.doc.document_element();
  auto sheet_data = child(ws, "sheetData");
  if (!sheet_data) throw bad(fmt::format("sheet '{}' has no cell data", sheet.name));

  auto first = read_rows(pkg, sheet_data, 1u);
  std::uint32_t col = pick(first.empty() ? std::vector<std::string>{} : first[0]);
  if (col >= MAX_COLUMNS) throw Error::invalid_input("column out of range");

  bool created = false;
  auto cell = find_or_make_cell(ws, sheet_data, row, col, created);
  if (created) extend_dimension(ws, row, col);
  const std::string ref = column_letters(col) + std::to_string(row);

  bool had_formula = false;
  if (auto f = child(cell, "f")) {
    had_formula = true;
    if (std::string_view(f.attribute("t").value()) == "shared" && f.attribute("ref"))
      hand_over_shared_formula(sheet_data, cell, row, col, limits);
  }
  for (const char* a : {"t", "cm", "vm"}) cell.remove_attribute(a);
  while (auto c = cell.first_child()) cell.remove_child(c);
  const std::string p = prefix_of(ws);
  cell.append_attribute("t") = "inlineStr";
  auto t = cell.append_child((p + "is").c_str()).append_child((p + "t").c_str());
  std::string clean = xml_safe_text(text_in);
  if (needs_preserve(clean)) t.append_attribute("xml:space") = "preserve";
  t.text().set(clean.c_str());

  std::map<std::string, std::string> replaced;  // part -> new bytes
  std::set<std::string> dropped;
  replaced[sheet.part] = serialise(x.doc);
  if (mark_full_calc(pkg.workbook.doc)) replaced[pkg.workbook_part] = serialise(pkg.workbook.doc);
  if (had_formula && !pkg.calc_chain_part.empty()) {
    if (auto chain = pkg.zip.read_optional(pkg.calc_chain_part);
        chain && calc_chain_names(*chain, sheet.sheet_id, ref, limits)) {
      dropped.insert(pkg.calc_chain_part);
      remove_relationship_to(pkg.workbook_rels.doc, pkg.workbook_part, pkg.calc_chain_part);
      replaced[pkg.workbook_rels_part] = serialise(pkg.workbook_rels.doc);
      Xml types;
      types.load(pkg.zip.read("[Content_Types].xml"), "[Content_Types].xml", limits);
      remove_override(types.doc, pkg.calc_chain_part);
      replaced["[Content_Types].xml"] = serialise(types.doc);
    }
  }

  save_package(pkg, path, std::move(replaced), dropped);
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
  if (layout.style_header && (!hex_colour(layout.header_font_color) || !hex_colour(layout.header_fill)))
    throw Error::invalid_input("header colours must be six hexadecimal digits");
  auto style_of = [&](size_t r, size_t c) -> int {
    if (r == 0) return layout.style_header ? 1 : 0;
    return std::find(layout.wrap_top_columns.begin(), layout.wrap_top_columns.end(), c) != layout.wrap_top_columns.end()
               ? 2
               : 0;
  };
  std::vector<std::string> strings;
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
  std::string dimension = rows.empty() || max_col == 0
                              ? "A1"
                              : "A1:" + column_letters(max_col - 1) + std::to_string(rows.size());
  std::string cols;
  for (size_t c = 0; c < layout.column_widths.size() && c < MAX_COLUMNS; ++c) {
    double w = layout.column_widths[c];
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
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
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
  rename_over(out, tmp, path);
}

}  // namespace calderix::sheets::xlsx
