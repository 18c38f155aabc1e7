/*
 * Reads typed cells from one sheet of an XLSX package and writes rows into one, with libzip
 * handling the package and pugixml its XML parts. Both entry points open a Zip, let load_book list
 * the sheets with their part names, then work on the chosen sheet's part. Reading combines shared
 * strings, styles and cell types into Json values. Writing edits XML trees in memory, queues the
 * changed parts with put and commits them together in one final close. An exception before that
 * close leaves the file as it was, because the Zip destructor discards what is queued.
 */
#include "workflow/nodes/workbook_file.h"

#include <fmt/format.h>
#include <pugixml.hpp>
#include <zip.h>

#include <cmath>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <optional>

#include "core/sheets/xlsx.h"
#include "core/util/error.h"

namespace calderix::workflow::workbook {

namespace {

namespace fs = std::filesystem;
namespace xlsx = sheets::xlsx;

// 256 MiB for one unpacked part. It is compared with the size stated in the archive before the
// buffer is allocated, so a small archive cannot demand unlimited memory.
constexpr std::uint64_t kMaxPart = 256ull << 20;

Error bad(const std::string& why) { return Error(ErrorKind::InvalidInput, why); }

// Drops a namespace prefix, so "x:row" and "row" compare equal and workbooks that prefix their
// elements are read too. The result points into the argument and lives no longer than it.
const char* local(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon ? colon + 1 : name;
}
bool is(const pugi::xml_node& n, const char* name) { return n.type() == pugi::node_element && std::strcmp(local(n.name()), name) == 0; }
// Returns the first match or an empty node. pugixml lets empty nodes be queried and iterated, so
// lookups can be chained without a test at each step.
pugi::xml_node child(const pugi::xml_node& n, const char* name) {
  for (auto c : n.children())
    if (is(c, name)) return c;
  return {};
}
// The whole local name must match: "id" finds "r:id" but not "sheetId".
pugi::xml_attribute attr(const pugi::xml_node& n, const char* name) {
  for (auto a : n.attributes())
    if (std::strcmp(local(a.name()), name) == 0) return a;
  return {};
}

// Owns the libzip handle and the data of parts waiting to be written. It cannot be copied, since
// two destructors would then discard the same handle.
class Zip {
 public:
  Zip(const fs::path& path, bool write) {
    int code = 0;
    // Opened without a create flag, so a missing file is an error even when writing.
    z_ = zip_open(path.string().c_str(), write ? 0 : ZIP_RDONLY, &code);
    if (!z_) {
      zip_error_t err;
      // Without a handle there is nothing to ask for the error text, so it is made from the code.
      // The text belongs to `err` and has to be copied before zip_error_fini releases it.
      zip_error_init_with_code(&err, code);
      std::string cause = zip_error_strerror(&err);
      zip_error_fini(&err);
      throw bad("not a readable workbook: " + cause);
    }
  }
  ~Zip() {
    if (z_) zip_discard(z_);
  }
  Zip(const Zip&) = delete;
  Zip& operator=(const Zip&) = delete;

  // Gives nothing when the part does not exist, which lets callers treat optional parts such as
  // styles as absent. A part that exists but is too large or unreadable throws. Case is ignored in
  // the lookup.
  std::optional<std::string> read(const std::string& name) const {
    zip_int64_t i = zip_name_locate(z_, name.c_str(), ZIP_FL_NOCASE);
    if (i < 0) return std::nullopt;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z_, static_cast<zip_uint64_t>(i), 0, &st) != 0) throw bad(zip_strerror(z_));
    if (st.size > kMaxPart) throw bad(name + " is too large");
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(zip_fopen_index(z_, static_cast<zip_uint64_t>(i), 0), zip_fclose);
    if (!f) throw bad(name + ": " + zip_strerror(z_));
    std::string data(st.size, '\0');
    zip_uint64_t got = 0;
    // zip_fread may deliver less than was asked for, hence the loop. Reaching the end before the
    // stated size counts as a read error, so no half-filled part is returned.
    while (got < st.size) {
      zip_int64_t n = zip_fread(f.get(), data.data() + got, st.size - got);
      if (n <= 0) throw bad(name + ": cannot read");
      got += static_cast<zip_uint64_t>(n);
    }
    return data;
  }
  void put(const std::string& name, std::string data) {
    // libzip does not copy the buffer and reads it only in close, so the bytes must stay alive at
    // a fixed address until then. A std::list keeps its elements in place as it grows; a vector
    // would move them.
    buffers_.push_back(std::move(data));
    const std::string& b = buffers_.back();
    zip_source_t* src = zip_source_buffer(z_, b.data(), b.size(), 0);
    if (!src) throw Error(ErrorKind::Internal, zip_strerror(z_));
    zip_int64_t i = zip_file_add(z_, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    // Once added, the source belongs to libzip; only after a failed add must it be freed here.
    if (i < 0) {
      zip_source_free(src);
      throw Error(ErrorKind::Internal, zip_strerror(z_));
    }
    zip_set_file_compression(z_, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 6);
  }
  void remove(const std::string& name) {
    zip_int64_t i = zip_name_locate(z_, name.c_str(), ZIP_FL_NOCASE);
    if (i >= 0) zip_delete(z_, static_cast<zip_uint64_t>(i));
  }
  // Writes the package (libzip saves through a temporary file and a rename).
  void close() {
    // A successful zip_close frees the handle, so it is cleared to keep the destructor from
    // touching it again. After a failure the handle is still valid and the destructor discards it.
    if (zip_close(z_) != 0) throw Error(ErrorKind::Internal, std::string("cannot save workbook: ") + zip_strerror(z_));
    z_ = nullptr;
  }

 private:
  zip_t* z_ = nullptr;
  std::list<std::string> buffers_;
};

// load_buffer works on its own copy, so the returned tree does not depend on `text`. `part` only
// names the source in the error message.
pugi::xml_document parse(const std::string& text, const std::string& part) {
  pugi::xml_document doc;
  auto r = doc.load_buffer(text.data(), text.size(), pugi::parse_default & ~pugi::parse_doctype);
  if (!r) throw bad(part + ": " + r.description());
  return doc;
}

// Raw format adds no indentation or line breaks, which keeps whitespace out of places where the
// sheet had none. pugixml delivers the output in pieces, and the sink joins them.
std::string serialise(const pugi::xml_document& doc) {
  struct Sink : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
  } sink;
  doc.save(sink, "", pugi::format_raw, pugi::encoding_utf8);
  return sink.out;
}

// Relationship targets are relative to "xl/" unless they start with a slash.
// "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml", "/xl/a.xml" becomes "xl/a.xml" and
// "../a.xml" becomes "a.xml". The base is one level deep, so a single "../" already empties it.
std::string resolve(const std::string& target) {
  if (!target.empty() && target[0] == '/') return target.substr(1);
  std::string t = target;
  std::string base = "xl/";
  while (t.rfind("../", 0) == 0) t = t.substr(3), base = "";
  return base + t;
}

// The two trees stay here because write_rows extends them and writes them back. `sheets` follows
// the order in the workbook, and `active` is an index into it. An entry's `part` is empty when its
// relationship is missing.
struct Book {
  pugi::xml_document workbook, rels;
  struct Entry {
    std::string name, part;
  };
  std::vector<Entry> sheets;
  std::size_t active = 0;
  bool date1904 = false;
};

Book load_book(const Zip& z) {
  Book b;
  auto wb = z.read("xl/workbook.xml");
  auto rels = z.read("xl/_rels/workbook.xml.rels");
  if (!wb || !rels) throw bad("not a workbook: xl/workbook.xml is missing");
  b.workbook = parse(*wb, "xl/workbook.xml");
  b.rels = parse(*rels, "xl/_rels/workbook.xml.rels");
  // A sheet entry holds only a relationship id; the part name comes from the relationships, so
  // they are collected by id first.
  std::map<std::string, std::string> targets;
  for (auto r : b.rels.document_element().children())
    if (is(r, "Relationship")) targets[attr(r, "Id").value()] = attr(r, "Target").value();
  auto root = b.workbook.document_element();
  if (auto pr = child(root, "workbookPr")) {
    std::string d = attr(pr, "date1904").value();
    b.date1904 = d == "1" || d == "true";
  }
  if (auto views = child(root, "bookViews"))
    if (auto v = child(views, "workbookView")) b.active = attr(v, "activeTab").as_uint(0);
  for (auto s : child(root, "sheets").children()) {
    if (!is(s, "sheet")) continue;
    auto t = targets.find(attr(s, "id").value());
    b.sheets.push_back({attr(s, "name").value(), t == targets.end() ? std::string() : resolve(t->second)});
  }
  // An active tab beyond the list falls back to the first sheet, so read_sheet can index with it
  // once it knows the list is not empty.
  if (b.active >= b.sheets.size()) b.active = 0;
  return b;
}

// Reads the letters as base 26 with A = 1 and stops at the first other character, then makes the
// result zero-based: "AB12" gives 1 * 26 + 2 = 28, so column 27. A reference without letters gives
// 0.
std::uint32_t column_of(std::string_view ref) {
  std::uint32_t col = 0;
  for (char c : ref) {
    if (c >= 'A' && c <= 'Z')
      col = col * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
    else if (c >= 'a' && c <= 'z')
      col = col * 26 + static_cast<std::uint32_t>(c - 'a' + 1);
    else
      break;
  }
  return col == 0 ? 0 : col - 1;
}

// Text sits either directly in "t" or split over formatted runs "r", each with its own "t"; the
// pieces are joined in order. Other children, such as phonetic hints, are left out.
std::string item_text(const pugi::xml_node& si) {
  std::string out;
  for (auto n : si.children()) {
    if (is(n, "t")) out += n.text().get();
    if (is(n, "r"))
      for (auto t : n.children())
        if (is(t, "t")) out += t.text().get();
  }
  return out;
}

// Takes a number format for a date when a day, month, year, hour or second letter stands outside
// quotes, brackets and escapes. "yyyy-mm-dd" and "[h]:mm" are dates; "0.00", "[Red]0" and 0" days"
// are not.
bool date_code(std::string_view code) {
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '[') {  // colours and conditions, except elapsed time
      auto end = code.find(']', i);
      std::string_view inner = code.substr(i + 1, end == std::string_view::npos ? 0 : end - i - 1);
      if (!inner.empty() && (inner[0] == 'h' || inner[0] == 'm' || inner[0] == 's')) return true;
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    // A backslash makes the next character literal, so it is skipped and an escaped "d" does not
    // count as a day.
    if (c == '\\') {
      ++i;
      continue;
    }
    if (std::strchr("dmyhsDMYHS", c)) return true;
  }
  return false;
}

std::string date_text(double serial, bool date1904) {
  double days = std::floor(serial);
  long long ms = std::llround((serial - days) * 86400000.0);
  // Rounding can fill up the day: a fraction of 0.999999999 gives 86400000 ms. Carrying it over
  // yields 00:00:00 of the next day instead of 24:00:00.
  if (ms >= 86400000) {
    days += 1;
    ms -= 86400000;
  }
  // Serial 0 is 1899-12-30 (the 1900 leap-year mistake folded in), 1904 system: 1904-01-01.
  long long z = static_cast<long long>(days) + (date1904 ? 1462 : 0) - 25569 + 719468;
  // Splits the day count into 400-year eras of 146097 days, then into year, day of year and month.
  // Years start in March here, so the leap day comes last and needs no special case. Serial
  // 45292.5 gives z = 739191, era 5, doe 8706, yoe 23, doy 306, mp 10, and so 2024-01-01 12:00:00.
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  if (m <= 2) ++y;
  long long secs = ms / 1000;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
}

}  // namespace

Sheet read_sheet(const fs::path& path, const std::string& name) {
  Zip z(path, false);
  Book b = load_book(z);
  if (b.sheets.empty()) throw bad("the workbook has no sheets");
  // The active sheet is the fallback; a sheet with the wanted name replaces it, and an empty name
  // matches nothing.
  const Book::Entry* entry = &b.sheets[b.active];
  for (const auto& s : b.sheets)
    if (!name.empty() && s.name == name) entry = &s;
  auto xml = z.read(entry->part);
  if (!xml) throw bad("sheet part missing: " + entry->part);

  // Cells refer to shared strings by position, so each "si" item must add one entry, even an empty
  // one.
  std::vector<std::string> shared;
  if (auto sst = z.read("xl/sharedStrings.xml")) {
    auto doc = parse(*sst, "xl/sharedStrings.xml");
    for (auto si : doc.document_element().children())
      if (is(si, "si")) shared.push_back(item_text(si));
  }
  // One flag for each "xf" in cellXfs, in order, because a cell's "s" attribute is an index into
  // that list.
  std::vector<bool> date_style;
  if (auto styles = z.read("xl/styles.xml")) {
    auto doc = parse(*styles, "xl/styles.xml");
    std::map<int, bool> custom;
    if (auto fmts = child(doc.document_element(), "numFmts"))
      for (auto f : fmts.children())
        if (is(f, "numFmt")) custom[attr(f, "numFmtId").as_int()] = date_code(attr(f, "formatCode").value());
    if (auto xfs = child(doc.document_element(), "cellXfs"))
      for (auto xf : xfs.children()) {
        if (!is(xf, "xf")) continue;
        int id = attr(xf, "numFmtId").as_int();
        auto c = custom.find(id);
        // A format defined in the file decides by its code. The ids 14 to 22 and 45 to 47 are
        // built-in date and time formats, which need no definition there.
        date_style.push_back(c != custom.end() ? c->second : (id >= 14 && id <= 22) || (id >= 45 && id <= 47));
      }
  }

  auto doc = parse(*xml, entry->part);
  Sheet sheet;
  sheet.name = entry->name;
  std::size_t cells = 0;
  std::uint32_t next_row = 1;
  for (auto row : child(doc.document_element(), "sheetData").children()) {
    if (!is(row, "row")) continue;
    // A row without a number follows the one before it. Zero is refused because the index r - 1
    // would wrap around, and the upper bound limits the resize below. If row 5 comes after row 2,
    // rows 3 and 4 become empty rows.
    std::uint32_t r = attr(row, "r").as_uint(next_row);
    if (r == 0 || r > xlsx::MAX_ROWS) throw bad("row number out of range");
    next_row = r + 1;
    if (sheet.rows.size() < r) sheet.rows.resize(r);
    auto& cells_of_row = sheet.rows[r - 1];
    std::uint32_t next_col = 0;
    for (auto c : row.children()) {
      if (!is(c, "c")) continue;
      if (++cells > 1'000'000) throw bad("too many cells");
      std::string ref = attr(c, "r").value();
      // A cell without a reference takes the column after the previous cell.
      std::uint32_t col = ref.empty() ? next_col : column_of(ref);
      if (col >= xlsx::MAX_COLUMNS) throw bad("column out of range");
      next_col = col + 1;
      std::string type = attr(c, "t").value();
      Json v;
      auto vnode = child(c, "v");
      std::string text = vnode.text().get();
      if (type == "s") {
        // An index beyond the shared strings gives an empty text instead of an error.
        std::size_t i = static_cast<std::size_t>(std::strtoull(text.c_str(), nullptr, 10));
        v = i < shared.size() ? shared[i] : std::string();
      } else if (type == "inlineStr") {
        v = item_text(child(c, "is"));
      } else if (type == "str" || type == "e") {
        // "str" is the text result of a formula and "e" an error such as #DIV/0!; both are passed
        // on as text.
        v = text;
      } else if (type == "b") {
        v = text == "1" || text == "true";
      } else if (!vnode) {
        // A cell without a value, for example one that only carries a style, reads as null.
        v = nullptr;
      } else {
        char* end = nullptr;
        double d = std::strtod(text.c_str(), &end);
        std::size_t style = attr(c, "s").as_uint(0);
        // Content that does not start with a number is kept as text, so nothing is lost.
        if (end == text.c_str()) {
          v = text;
        } else if (style < date_style.size() && date_style[style]) {
          v = date_text(d, b.date1904);
        } else if (text.find_first_of(".eE") == std::string::npos && std::fabs(d) < 9e15) {
          v = static_cast<long long>(d);
        } else {
          v = d;
        }
      }
      // The resize fills skipped columns with null: a row holding only A and D gets four entries.
      if (cells_of_row.size() <= col) cells_of_row.resize(col + 1);
      cells_of_row[col] = std::move(v);
    }
  }
  return sheet;
}

namespace {

// Column letters come from the position in `cells`, so nulls can be left out without shifting the
// rest: [1, null, "x"] in row 3 writes A3 and C3. Texts go inline into the cell, which spares a
// change to the shared strings part.
void append_row(pugi::xml_node sheet_data, std::uint32_t r, const std::vector<Json>& cells) {
  auto row = sheet_data.append_child("row");
  row.append_attribute("r") = r;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    const Json& v = cells[k];
    if (v.is_null()) continue;
    auto c = row.append_child("c");
    c.append_attribute("r") = (xlsx::column_letters(static_cast<std::uint32_t>(k)) + std::to_string(r)).c_str();
    if (v.is_boolean()) {
      c.append_attribute("t") = "b";
      c.append_child("v").text() = v.get<bool>() ? "1" : "0";
    } else if (v.is_number()) {
      c.append_child("v").text() = xlsx::number_text(v.get<double>()).c_str();
    } else if (v.is_string()) {
      c.append_attribute("t") = "inlineStr";
      auto t = c.append_child("is").append_child("t");
      std::string s = xlsx::xml_safe_text(v.get<std::string>());
      // Without this attribute, spaces at either end of a text may be lost when the sheet is
      // opened.
      if (!s.empty() && (s.front() == ' ' || s.back() == ' ' || s.find('\n') != std::string::npos))
        t.append_attribute("xml:space") = "preserve";
      t.text() = s.c_str();
    } else {
      // Arrays and objects have no cell form. Throwing here, before the package is closed, leaves
      // the workbook on disk unchanged.
      throw Error(ErrorKind::InvalidInput, "Cannot convert " + v.dump() + " to Excel");
    }
  }
}

}  // namespace

// Finds the sheet's part or creates a new one, edits its tree, and queues each changed part.
// Nothing reaches the disk before the last line.
void write_rows(const fs::path& path, const std::string& name, const std::vector<std::vector<Json>>& rows, bool replace) {
  Zip z(path, true);
  Book b = load_book(z);
  std::string part;
  for (const auto& s : b.sheets)
    if (s.name == name) part = s.part;

  pugi::xml_document sheet;
  if (part.empty()) {
    // A new sheet at the end: its part, relationship, content type and workbook entry.
    int n = 1;
    while (z.read(fmt::format("xl/worksheets/sheet{}.xml", n))) ++n;
    // The first free number is taken, whatever the sheet's name or place: with sheet1.xml and
    // sheet3.xml present, the new part is sheet2.xml.
    part = fmt::format("xl/worksheets/sheet{}.xml", n);
    std::set<std::string> ids;
    for (auto r : b.rels.document_element().children())
      if (is(r, "Relationship")) ids.insert(attr(r, "Id").value());
    // Relationship ids must be unique within the part, so the first unused one is taken.
    int k = 1;
    while (ids.count("rId" + std::to_string(k))) ++k;
    std::string rid = "rId" + std::to_string(k);
    auto rel = b.rels.document_element().append_child("Relationship");
    rel.append_attribute("Id") = rid.c_str();
    rel.append_attribute("Type") = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
    rel.append_attribute("Target") = fmt::format("worksheets/sheet{}.xml", n).c_str();

    auto root = b.workbook.document_element();
    auto sheets = child(root, "sheets");
    // The new sheetId is one above the highest in use. The loop also notes how existing sheets
    // spell their relationship attribute, so the new entry uses the same prefix.
    unsigned max_id = 0;
    std::string id_attr = "r:id";
    for (auto s : sheets.children()) {
      if (!is(s, "sheet")) continue;
      max_id = std::max(max_id, attr(s, "sheetId").as_uint());
      if (auto a = attr(s, "id")) id_attr = a.name();
    }
    // Gives the new element the prefix of its parent: inside "x:sheets" it is named "x:sheet" and
    // stays in the same namespace.
    std::string prefix = sheets.name();
    prefix = prefix.find(':') == std::string::npos ? "" : prefix.substr(0, prefix.find(':') + 1);
    auto entry = sheets.append_child((prefix + "sheet").c_str());
    entry.append_attribute("name") = name.c_str();
    entry.append_attribute("sheetId") = max_id + 1;
    entry.append_attribute(id_attr.c_str()) = rid.c_str();
    // A prefix must be bound to a namespace or the XML is invalid, so it is declared on the root
    // unless already present there.
    if (id_attr.find(':') != std::string::npos) {
      std::string ns = "xmlns:" + id_attr.substr(0, id_attr.find(':'));
      if (!root.attribute(ns.c_str()))
        root.append_attribute(ns.c_str()) = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    }

    auto types_text = z.read("[Content_Types].xml");
    if (!types_text) throw bad("not a workbook: [Content_Types].xml is missing");
    auto types = parse(*types_text, "[Content_Types].xml");
    // The package needs a content type for the new part; part names in this list start with a
    // slash, unlike the archive entry names.
    auto o = types.document_element().append_child("Override");
    o.append_attribute("PartName") = ("/" + part).c_str();
    o.append_attribute("ContentType") = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
    z.put("[Content_Types].xml", serialise(types));
    z.put("xl/workbook.xml", serialise(b.workbook));
    z.put("xl/_rels/workbook.xml.rels", serialise(b.rels));
    // Starts from an empty sheet, so new and existing sheets share the code below.
    sheet = parse("<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData/></worksheet>",
                  part);
  } else {
    auto text = z.read(part);
    if (!text) throw bad("sheet part missing: " + part);
    sheet = parse(*text, part);
  }

  auto root = sheet.document_element();
  auto data = child(root, "sheetData");
  if (!data) throw bad(part + ": no sheetData");
  // The recorded cell range would no longer fit the rows. The element is optional, so it is
  // removed instead of recomputed.
  if (auto dim = child(root, "dimension")) root.remove_child(dim);
  std::uint32_t last = 0;
  // Replacing leaves `last` at 0, so new rows start at row 1. Merged ranges go too, since they
  // would cover cells of the new content.
  if (replace) {
    while (data.first_child()) data.remove_child(data.first_child());
    if (auto merges = child(root, "mergeCells")) root.remove_child(merges);
  } else {
    // Finds the highest row number, counting unnumbered rows as read_sheet does. If it is 7, two
    // new rows become 8 and 9.
    std::uint32_t next = 1;
    for (auto r : data.children()) {
      if (!is(r, "row")) continue;
      std::uint32_t n = attr(r, "r").as_uint(next);
      last = std::max(last, n);
      next = n + 1;
    }
  }
  if (last + rows.size() > xlsx::MAX_ROWS) throw Error(ErrorKind::InvalidInput, "too many rows for one sheet");
  for (std::size_t k = 0; k < rows.size(); ++k) append_row(data, last + 1 + static_cast<std::uint32_t>(k), rows[k]);
  z.put(part, serialise(sheet));
  // Formulas of a replaced sheet are gone; a calculation chain naming them would make
  // Excel repair the file.
  if (replace && z.read("xl/calcChain.xml")) {
    z.remove("xl/calcChain.xml");
    // The part, its relationship and its content type must go together, or the package would refer
    // to something it lacks. The loop stops at once, because the removed node can no longer be
    // used to move on.
    for (auto r : b.rels.document_element().children())
      if (is(r, "Relationship") && std::string(attr(r, "Target").value()).find("calcChain") != std::string::npos) {
        b.rels.document_element().remove_child(r);
        break;
      }
    // `b.rels` still holds the relationship of a sheet added above, so this second version of the
    // part loses nothing.
    z.put("xl/_rels/workbook.xml.rels", serialise(b.rels));
    if (auto types_text = z.read("[Content_Types].xml")) {
      auto types = parse(*types_text, "[Content_Types].xml");
      for (auto o : types.document_element().children())
        if (is(o, "Override") && std::string(attr(o, "PartName").value()) == "/xl/calcChain.xml") {
          types.document_element().remove_child(o);
          break;
        }
      z.put("[Content_Types].xml", serialise(types));
    }
  }
  z.close();
}

}  // namespace calderix::workflow::workbook
