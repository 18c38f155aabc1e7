// Writing: one text cell or rows of values written into a workbook through the streaming
// rewrite (the rest of the package copied raw), and new workbooks made whole. Every write
// reads back what it wrote before it takes the file's name.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>

#include <zlib.h>

#include "core/sheets/xlsx.h"
#include "core/sheets/xlsx_dates.h"
#include "core/sheets/xlsx_formulas.h"
#include "core/sheets/xlsx_package.h"
#include "core/sheets/xlsx_reader.h"
#include "core/sheets/xlsx_rewriter.h"
#include "core/util/heap_size.h"
#include "core/util/markup.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"

namespace calderix::sheets::xlsx {
namespace fs = std::filesystem;
using namespace detail;
namespace {

// Without xml:space="preserve" a spreadsheet program may trim or fold such whitespace. The empty
// check comes first because front() and back() need a character.
bool needs_preserve(std::string_view s) {
  return !s.empty() && (std::isspace(static_cast<unsigned char>(s.front())) ||
                        std::isspace(static_cast<unsigned char>(s.back())) ||
                        s.find_first_of("\n\t\r") != std::string_view::npos);
}

// <is><t>text</t></is> of an inline string cell.
std::string inline_string_xml(const std::string& p, const std::string& clean) {
  // The prefix goes on both elements, while xml:space belongs to XML itself and has none of its
  // own to match: with "x:" the text "ab" becomes <x:is><x:t>ab</x:t></x:is>.
  return fmt::format("<{0}is><{0}t{1}>{2}</{0}t></{0}is>", p, needs_preserve(clean) ? " xml:space=\"preserve\"" : "",
                     markup::escape(clean, markup::XML_TEXT));
}

// The number formats of a date cell's shapes, as openpyxl writes a datetime, a date and a time.
constexpr const char* DATE_FORMATS[] = {"yyyy-mm-dd h:mm:ss", "yyyy-mm-dd", "h:mm:ss"};

// The cell styles (indexes into cellXfs) an existing workbook shows date cells with, by
// shape; -1 where it has none (no styles part): such a date is written as its text.
struct DateStyles {
  // Indexed by the shape's number, as DATE_FORMATS is, so the order of DateCell::Shape must stay
  // datetime, date, time.
  int xf[3] = {-1, -1, -1};
  bool date1904 = false;
  // The serial the cell holds in this workbook's date system; none when it cannot hold it.
  std::optional<double> serial(const DateCell& d) const {
    if (xf[static_cast<int>(d.shape)] < 0) return std::nullopt;
    // A time of day carries no day count, so it is the same number in both date systems.
    if (!date1904 || d.shape == DateCell::Shape::Time) return d.serial;
    // The 1904 system counts from 1904-01-01 and has no 29 February 1900.
    if (d.serial < 1462) return std::nullopt;
    // For example 43831 (2020-01-01 in the 1900 system) becomes 42369, and 1462 itself becomes 0,
    // which is 1904-01-01.
    return d.serial - 1462;
  }
};

// One new row of values; empty cells are left out.
std::string value_row_xml(const std::string& p, std::uint32_t r, const std::vector<CellValue>& cells,
                          const DateStyles& dates) {
  // The row element is written even when no cell follows, so the row keeps its number. `r` counts
  // from 1 and columns from 0: the third value of row 5 becomes C5.
  std::string out = fmt::format("<{}row r=\"{}\">", p, r);
  for (std::size_t k = 0; k < cells.size(); ++k) {
    const CellValue& v = cells[k];
    std::string ref = column_letters(static_cast<std::uint32_t>(k)) + std::to_string(r);
    if (auto* dc = std::get_if<DateCell>(&v)) {
      // A date without a usable style or serial is kept as readable text instead of a bare number.
      if (auto serial = dates.serial(*dc))
        out += fmt::format("<{0}c r=\"{1}\" s=\"{2}\"><{0}v>{3}</{0}v></{0}c>", p, ref,
                           dates.xf[static_cast<int>(dc->shape)], py::py_repr_float(*serial));
      else
        out += fmt::format("<{0}c r=\"{1}\" t=\"inlineStr\">{2}</{0}c>", p, ref,
                           inline_string_xml(p, detail::serial_date_text(dc->serial, false)));
    } else if (auto* b = std::get_if<bool>(&v)) {
      out += fmt::format("<{0}c r=\"{1}\" t=\"b\"><{0}v>{2}</{0}v></{0}c>", p, ref, *b ? 1 : 0);
    } else if (auto* i = std::get_if<long long>(&v)) {
      out += fmt::format("<{0}c r=\"{1}\"><{0}v>{2}</{0}v></{0}c>", p, ref, *i);
    } else if (auto* d = std::get_if<double>(&v)) {
      // XML cells have no form for infinity or NaN, so no cell is written. cell_text_of gives such
      // a value an empty text, which keeps the read-back's count in step.
      if (std::isfinite(*d)) out += fmt::format("<{0}c r=\"{1}\"><{0}v>{2}</{0}v></{0}c>", p, ref, number_text(*d));
    } else if (auto* s = std::get_if<std::string>(&v)) {
      out += fmt::format("<{0}c r=\"{1}\" t=\"inlineStr\">{2}</{0}c>", p, ref, inline_string_xml(p, xml_safe_text(*s)));
    }
  }
  return out + fmt::format("</{}row>", p);
}

// A row's bytes as a small document of its own.
struct RowDoc {
  pugi::xml_document doc;
  explicit RowDoc(const std::string& bytes) {
    // pugixml does not resolve namespaces, so a row cut out of its sheet parses although its
    // prefix is declared elsewhere. The whitespace option keeps a text that is nothing but spaces,
    // as in <t> </t>. The buffer is copied, so a caller may overwrite `bytes` while the document
    // lives.
    auto res = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!res) throw bad(fmt::format("row: {}", res.description()));
  }
  pugi::xml_node row() const { return doc.document_element(); }
  std::string bytes() const { return serialise(doc); }
};

// Widens the ref just enough to take in the cell: "B2:C5" with row 7 and column 0 becomes "A2:C7".
// A tag without a ref, or with one that does not parse, comes back unchanged.
std::string extended_dimension(const std::string& tag, std::uint32_t row, std::uint32_t col) {
  auto ref = tag_attr(tag, "ref");
  if (!ref) return tag;
  auto colon = ref->find(':');
  std::uint32_t c1, r1, c2, r2;
  if (!parse_ref(ref->substr(0, colon), c1, r1)) return tag;
  // A single reference such as "B2" stands for a range of one cell, so its end is its start.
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
  // Rows count from 1 and columns from 0: cell C5 is row 5, column 2.
  std::uint32_t target_row, target_col;
  std::string clean;  // the text, XML-safe
  // Set by whichever of emit_before and row writes the cell, so that it is written once.
  bool done = false;
  // Known after the rewrite has run; write_cell reads it then to decide about the calculation
  // chain.
  bool had_formula = false;
  // Filled when the overwritten cell held the text of a shared formula. While it is pending, later
  // rows are offered it, because cells that share the formula would otherwise lose their source.
  SharedHandOver hand_over;

  CellEdit(std::uint32_t r, std::uint32_t c, std::string text) : target_row(r), target_col(c), clean(std::move(text)) {}

  std::string ref() const { return column_letters(target_col) + std::to_string(target_row); }

  void emit_before(std::uint32_t next, std::string& out) override {
    // A row with the target's own number still arrives through row(), so nothing is added until
    // the sheet has passed it. With target 5 and sheet rows 3 and 8, the call for 3 does nothing
    // and the call for 8 writes row 5 ahead of it.
    if (done || (next != 0 && next <= target_row)) return;
    out += fmt::format("<{0}row r=\"{1}\"><{0}c r=\"{2}\" t=\"inlineStr\">{3}</{0}c></{0}row>", prefix, target_row, ref(),
                       inline_string_xml(prefix, clean));
    done = true;
  }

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
    // Rows after the target are captured just while a hand-over is pending; otherwise they stream
    // by without being held or parsed.
    return number == target_row || (hand_over.pending && number > target_row);
  }

 private:
  void write_into(pugi::xml_node row_node) {
    const std::string& p = prefix;
    // Starts before column A, so a first cell without a position becomes column 0. Later ones
    // follow their neighbour: after C3 the next unnumbered cell is D3.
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
      // The first cell at the target column is the one rewritten. `before` is the first cell to
      // its right, the place where a new cell must go to keep the columns ascending.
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
    // Among the cells of a shared formula the one with `ref` holds the text for the group; the
    // others point to it by `si`. Overwriting one of those others takes nothing from the rest.
    if (f && std::string_view(f.attribute("t").value()) == "shared" && f.attribute("ref")) {
      // The formula's text and range are copied now, because the cell's children are removed
      // below. The rest of this row gets the offer first, then the rows after it through row().
      hand_over = {true, f.attribute("si").value(), f.attribute("ref").value(), f.text().get(), target_row, target_col};
      hand_over.offer(row_node, target_row, cell);
    }
    // The type and the metadata indexes describe the old value and would be wrong for a text. The
    // style attribute `s` stays, so the cell keeps its look.
    for (const char* a : {"t", "cm", "vm"}) cell.remove_attribute(a);
    while (auto c = cell.first_child()) cell.remove_child(c);
    cell.append_attribute("t") = "inlineStr";
    auto t = cell.append_child((p + "is").c_str()).append_child((p + "t").c_str());
    if (needs_preserve(clean)) t.append_attribute("xml:space") = "preserve";
    // pugixml escapes the text when the row is serialised, so it is set unescaped here, unlike in
    // inline_string_xml.
    t.text().set(clean.c_str());
  }
};

// Rows of values from `first` on: each takes the place of the sheet's row of that number
// (which holds no value when appending). `replace` drops every row of the sheet and its
// merged ranges.
struct RowsEdit : RowEdit {
  // Held by reference: the caller's rows must outlive the edit.
  const std::vector<std::vector<CellValue>>& rows;
  std::uint32_t first;
  bool replace;
  // Index of the first row not yet written. emit_before and row both advance it, and it does not
  // go back, so each row is written once and in order.
  std::size_t next_new = 0;

  DateStyles dates;

  RowsEdit(const std::vector<std::vector<CellValue>>& r, std::uint32_t f, bool rep, const DateStyles& d)
      : rows(r), first(f), replace(rep), dates(d) {}

  std::uint32_t number_of(std::size_t k) const { return first + static_cast<std::uint32_t>(k); }
  void emit_before(std::uint32_t next, std::string& out) override {
    // With three new rows from 1 on and a replaced sheet holding rows 1 and 4, row 1 is swapped by
    // row(), the call for 4 writes rows 2 and 3, and old row 4 is then cleared.
    while (next_new < rows.size() && (next == 0 || number_of(next_new) < next)) {
      out += value_row_xml(prefix, number_of(next_new), rows[next_new], dates);
      ++next_new;
    }
  }
  void row(std::uint32_t number, std::string& bytes) override {
    if (next_new < rows.size() && number == number_of(next_new)) {
      // The old row goes as a whole, its attributes such as a height or a style included.
      bytes = value_row_xml(prefix, number, rows[next_new], dates);
      ++next_new;
    } else if (replace) {
      bytes.clear();
    }
  }
  // The dimension element is optional, so leaving it out is valid, while one with the old range
  // would be wrong.
  void dimension(std::string& bytes) override { bytes.clear(); }  // the used range changes
  bool wants(std::uint32_t number) const override {
    // Replacing needs every old row captured so that it can be cleared; appending needs just the
    // one whose number is next.
    return replace || (next_new < rows.size() && number == number_of(next_new));
  }
  bool drop_merge_cells() const override { return replace; }
};

// Rows added as RowsEdit adds them, and cells written into one row above them (the headers
// of the columns the rows bring).
struct HeadedRowsEdit : RowsEdit {
  std::uint32_t header_row;
  std::vector<CellEdit> cells;

  HeadedRowsEdit(const std::vector<std::vector<CellValue>>& r, std::uint32_t f, const HeaderCells& header,
                 const DateStyles& d)
      : RowsEdit(r, f, false, d), header_row(header.row) {
    // Built with `replace` false, since the header row has to survive. The cells are written
    // through row() alone; their emit_before is not called, so the header row must be one that
    // streams by.
    for (const auto& [col, text] : header.cells) cells.emplace_back(header.row, col, xml_safe_text(text));
  }
  void row(std::uint32_t number, std::string& bytes) override {
    if (number == header_row)
      for (auto& c : cells) {
        // The prefix is known once the root tag has streamed by, which is after the constructor,
        // so it is handed on here. Each cell edit then works on the bytes the one before it left.
        c.prefix = prefix;
        c.row(number, bytes);
      }
    else
      RowsEdit::row(number, bytes);
  }
  bool wants(std::uint32_t number) const override { return number == header_row || RowsEdit::wants(number); }
};

// Children of <workbook> that come after <calcPr> in the schema's order.
bool after_calc_pr(const pugi::xml_node& n) {
  static const std::set<std::string, std::less<>> names = {
      "oleSize", "customWorkbookViews", "pivotCaches", "smartTagPr", "smartTagTypes",
      "webPublishing", "fileRecoveryPr", "webPublishObjects", "extLst"};
  return n.type() == pugi::node_element && names.count(std::string_view(local_name(n.name()))) > 0;
}

// Asks the program that opens the workbook to recalculate it; false when it already does.
bool mark_full_calc(pugi::xml_document& workbook) {
  // Cached formula results may depend on the cell that was written, so they have to be computed
  // again on opening.
  auto wb = workbook.document_element();
  auto calc = child(wb, "calcPr");
  if (!calc) {
    std::string name = prefix_of(wb) + "calcPr";
    pugi::xml_node before;
    // The children of <workbook> have a fixed order, so a new calcPr goes ahead of the first
    // element that must follow it, or to the end when there is none.
    for (auto c = wb.first_child(); c; c = c.next_sibling())
      if (after_calc_pr(c)) {
        before = c;
        break;
      }
    calc = before ? wb.insert_child_before(name.c_str(), before) : wb.append_child(name.c_str());
  }
  auto a = calc.attribute("fullCalcOnLoad");
  std::string_view v = a ? a.value() : "";
  // Both spellings are a true XML boolean. Returning false tells the caller that the workbook part
  // needs no new bytes.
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
    // An entry without `i` belongs to the sheet of the entry before it: after <c r="A1" i="2"/> a
    // plain <c r="B1"/> is on sheet 2 too. So the id is carried along instead of read per entry.
    if (auto i = c.attribute("i")) current_sheet = i.value();
    if (current_sheet == sheet_id && text::iequals_ascii(text::replace_all(c.attribute("r").value(), "$", ""), ref))
      return true;
  }
  return false;
}

void remove_relationship_to(pugi::xml_document& rels, const std::string& source_part, const std::string& part) {
  auto root = rels.document_element();
  for (auto r = root.first_child(); r;) {
    // The next sibling is taken before the removal, since a removed node can no longer be stepped
    // from. Targets are compared after resolving them against the source part, not as they are
    // spelled.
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
    // PartName is written with a leading slash and part names here have none, so it is normalised
    // before the comparison.
    if (named(o, "Override") && normalise_part(o.attribute("PartName").value()) == part) root.remove_child(o);
    o = next;
  }
}

// Must give the text the reader returns for the same value, because the checks after a write
// compare the two: a bool is written as 1 but compared as "True". Empty means that no value is
// expected back.
std::string cell_text_of(const CellValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return xml_safe_text(*s);
  if (auto* i = std::get_if<long long>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return std::isfinite(*d) ? number_text(*d) : std::string();
  if (auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  if (auto* dc = std::get_if<DateCell>(&v)) return detail::serial_date_text(dc->serial, false);
  return {};
}

// The styles `rows`' date cells need, added to the workbook's styles part (into `replaced`)
// when they hold any: a number format of each shape and a cell style showing it.
DateStyles add_date_styles(Package& pkg, const std::vector<std::vector<CellValue>>& rows,
                           std::map<std::string, std::string>& replaced) {
  // Must run before the rows are turned into XML, because its indexes go into their `s`
  // attributes. An early return leaves them at -1, and the dates are then written as text.
  DateStyles out;
  out.date1904 = pkg.date1904;
  bool wanted[3] = {false, false, false};
  bool any = false;
  for (const auto& r : rows)
    for (const auto& v : r)
      if (auto* dc = std::get_if<DateCell>(&v)) any = wanted[static_cast<int>(dc->shape)] = true;
  if (!any || pkg.styles_part.empty() || !pkg.zip.find(pkg.styles_part)) return out;
  Xml styles;
  styles.load(pkg.zip.read(pkg.styles_part), pkg.styles_part, pkg.limits);
  auto root = styles.doc.document_element();
  const std::string p = prefix_of(root);
  auto xfs = child(root, "cellXfs");
  if (!xfs) return out;
  auto fmts = child(root, "numFmts");
  // The schema puts numFmts first among the children of styleSheet, hence prepended and not
  // appended.
  if (!fmts) fmts = root.prepend_child((p + "numFmts").c_str());
  // A format of the same code is used again; a new one takes an id no format holds.
  unsigned next_id = 164;
  std::map<std::string, unsigned, std::less<>> codes;
  for (auto f : fmts.children()) {
    if (!named(f, "numFmt")) continue;
    next_id = std::max(next_id, f.attribute("numFmtId").as_uint() + 1);
    // emplace keeps the first id when two formats carry the same code.
    codes.emplace(f.attribute("formatCode").value(), f.attribute("numFmtId").as_uint());
  }
  int count = 0;
  bool added = false;
  // Counted from the elements and not from the `count` attribute, because a style's index is its
  // place among the xf elements.
  for (auto x : xfs.children()) count += named(x, "xf");
  // A cell style showing format `id` with the workbook's first font, fill, border and style
  // and nothing else (as an earlier write added it) is used again: -1 where none is.
  auto plain_xf = [&](unsigned id) {
    int index = 0;
    for (auto x : xfs.children()) {
      if (!named(x, "xf")) continue;
      // A child such as an alignment, or an attribute not listed below, makes the style more than
      // a plain date style, and using it would change how the cell looks.
      bool plain = !x.first_child() && x.attribute("numFmtId") && x.attribute("numFmtId").as_uint() == id;
      for (auto a : x.attributes()) {
        const std::string_view n = a.name();
        if (n == "numFmtId") continue;
        if (n == "fontId" || n == "fillId" || n == "borderId" || n == "xfId") plain = plain && a.as_int(-1) == 0;
        else if (n == "applyNumberFormat") plain = plain && a.as_bool();
        else plain = false;
      }
      if (plain) return index;
      ++index;
    }
    return -1;
  };
  for (int shape = 0; shape < 3; ++shape) {
    if (!wanted[shape]) continue;
    unsigned id;
    if (auto it = codes.find(DATE_FORMATS[shape]); it != codes.end()) {
      id = it->second;
    } else {
      id = next_id++;
      auto f = fmts.append_child((p + "numFmt").c_str());
      f.append_attribute("numFmtId") = id;
      f.append_attribute("formatCode") = DATE_FORMATS[shape];
    }
    if (int found = plain_xf(id); found >= 0) {
      out.xf[shape] = found;
      continue;
    }
    auto xf = xfs.append_child((p + "xf").c_str());
    xf.append_attribute("numFmtId") = id;
    for (const char* a : {"fontId", "fillId", "borderId", "xfId"}) xf.append_attribute(a) = 0;
    xf.append_attribute("applyNumberFormat") = 1;
    // The new style's index is the count before it: with 5 styles present it becomes 5, and the
    // next one 6.
    out.xf[shape] = count++;
    added = true;
  }
  // Nothing added: the styles part is left as it is.
  if (!added) return out;
  int n = 0;
  for (auto f : fmts.children()) n += named(f, "numFmt");
  if (fmts.attribute("count")) fmts.attribute("count") = n;
  else fmts.append_attribute("count") = n;
  // The attribute is optional here, so it is corrected where it exists and not added.
  if (xfs.attribute("count")) xfs.attribute("count") = count;
  replaced[pkg.styles_part] = serialise(styles.doc);
  return out;
}

// The rows from `first` read back from a written package as `rows` hold them: the same
// cells with values, the same texts.
void check_rows_read_back(const fs::path& written, const std::string& sheet_name, const std::string& part,
                          std::uint32_t first, const std::vector<std::vector<CellValue>>& rows, const Limits& limits) {
  Package back(written, limits);
  back.load_strings_and_styles();
  const SheetEntry* target = nullptr;
  for (const auto& s : back.sheets)
    if (s.name == sheet_name || s.part == part) target = &s;
  if (!target) throw bad(fmt::format("sheet '{}' is missing", sheet_name));
  std::size_t cells = 0, expected = 0;
  // A value with an empty text leaves no cell to be read back, so it is not counted.
  for (const auto& r : rows)
    for (const auto& v : r) expected += !cell_text_of(v).empty();
  stream_sheet(back, *target, [&](const SheetRow& row) {
    // The subtraction stays within `rows` because the row filter passed along lets through just
    // the numbers from `first` to the last written one.
    const auto& want = rows[row.number - first];
    for (std::size_t i = 0; i < row.size(); ++i) {
      std::string text = row.col(i) < want.size() ? cell_text_of(want[row.col(i)]) : std::string();
      if (row.text(i) != text) throw bad(fmt::format("row {} differs", row.number));
    }
    cells += row.size();
  }, [&](std::uint32_t n) { return n >= first && n - first < rows.size(); });
  // The comparison above sees only cells that were read, so a lost one shows in the count alone.
  if (cells != expected) throw bad(fmt::format("{} of {} written cells read back", cells, expected));
}

// The calculation chain goes with its relationship and content type.
void drop_calc_chain(Package& pkg, std::map<std::string, std::string>& replaced, std::set<std::string>& dropped) {
  // The part, its relationship and its content type have to go together; an entry naming a part
  // that is no longer in the package would leave it inconsistent.
  dropped.insert(pkg.calc_chain_part);
  remove_relationship_to(pkg.workbook_rels.doc, pkg.workbook_part, pkg.calc_chain_part);
  replaced[pkg.workbook_rels_part] = serialise(pkg.workbook_rels.doc);
  Xml types;
  // An earlier step may already have changed the content types. Starting from the package's own
  // copy would lose that change.
  auto it = replaced.find("[Content_Types].xml");
  types.load(it != replaced.end() ? it->second : pkg.zip.read("[Content_Types].xml"), "[Content_Types].xml", pkg.limits);
  remove_override(types.doc, pkg.calc_chain_part);
  replaced["[Content_Types].xml"] = serialise(types.doc);
}

// No leading '#': finish() puts the alpha "FF" directly in front of the six digits.
bool hex_colour(const std::string& c) {
  return c.size() == 6 && std::all_of(c.begin(), c.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
}

}  // namespace

std::string xml_safe_text(std::string_view input) {
  std::string s = text::is_valid_utf8(input) ? std::string(input) : text::repair_utf8(input);
  std::string out;
  out.reserve(s.size());
  // Characters outside XML 1.0's range would make the part unreadable even when escaped, so they
  // are dropped without a substitute: "a", U+0001, "b" becomes "ab". The UTF-8 is repaired first
  // so that the code points are sound.
  for (char32_t c : text::to_code_points(s)) {
    bool ok = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
              (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    if (ok) text::append_utf8(out, c);
  }
  return out;
}

// Collects the new bytes of each changed part in `replaced` and saves them in one go. An unknown
// sheet name builds a new sheet with its package entries; a known one is rewritten as a stream,
// its rows added after the last or put in place of all. Refusals throw before save_package is
// reached.
void write_sheet_rows(const fs::path& path, const std::string& name, const std::vector<std::vector<CellValue>>& rows,
                      bool replace, const Limits& limits, const HeaderCells& header) {
  refuse_read_only(path);
  // Held until the function returns, so the package read here is the one the save replaces.
  const WorkbookLock lock(path);
  Package pkg(path, limits);
  pkg.load_strings_and_styles();
  std::map<std::string, std::string> replaced;
  std::set<std::string> dropped;
  const SheetEntry* entry = nullptr;
  for (const auto& s : pkg.sheets)
    if (s.name == name) entry = &s;

  std::string part;
  // Stays 0 for a new or a replaced sheet, so the written rows begin at last + 1 = 1 there too.
  std::uint32_t last = 0;
  if (!entry) {
    // What the reader cannot read is refused before anything is written.
    stream_sheet(pkg, pkg.active_sheet(), [](const SheetRow&) {}, [](std::uint32_t) { return false; });
    // A new sheet at the end: its part, relationship, content type and workbook entry.
    int n = 1;
    while (pkg.zip.find(fmt::format("xl/worksheets/sheet{}.xml", n))) ++n;
    // The lowest free number: with sheet1.xml and sheet2.xml taken it is sheet3.xml. The file name
    // need not match the sheet's place in the workbook.
    part = fmt::format("xl/worksheets/sheet{}.xml", n);
    auto rels = pkg.workbook_rels.doc.document_element();
    std::set<std::string> ids;
    for (auto r : rels.children())
      if (named(r, "Relationship")) ids.insert(r.attribute("Id").value());
    int k = 1;
    while (ids.count("rId" + std::to_string(k))) ++k;
    // Relationship ids must be unique within the part, so the first unused one is taken, the same
    // way as the file name.
    std::string rid = "rId" + std::to_string(k);
    auto rel = rels.append_child((prefix_of(rels) + "Relationship").c_str());
    rel.append_attribute("Id") = rid.c_str();
    rel.append_attribute("Type") = (std::string(NS_REL) + "/worksheet").c_str();
    // With a leading slash the target counts from the package's root, wherever the workbook part
    // lies.
    rel.append_attribute("Target") = ("/" + part).c_str();

    auto root = pkg.workbook.doc.document_element();
    auto sheets = child(root, "sheets");
    unsigned max_id = 0;
    // The prefix of the relationship id is a free choice of the program that wrote the file, so
    // the new entry copies the one the other sheets use.
    std::string id_attr = "r:id";
    for (auto s : sheets.children()) {
      if (!named(s, "sheet")) continue;
      max_id = std::max(max_id, s.attribute("sheetId").as_uint());
      if (auto a = attr(s, "id")) id_attr = a.name();
    }
    auto added = sheets.append_child((prefix_of(sheets) + "sheet").c_str());
    added.append_attribute("name") = xml_safe_text(name).c_str();
    // One above the highest, so the id is unused even when removed sheets left gaps.
    added.append_attribute("sheetId") = max_id + 1;
    added.append_attribute(id_attr.c_str()) = rid.c_str();
    if (auto colon = id_attr.find(':'); colon != std::string::npos) {
      std::string ns = "xmlns:" + id_attr.substr(0, colon);
      // The prefix may be declared on the sheet elements alone, where it would not reach the new
      // entry, so the root gets the declaration if it lacks it.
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
    const DateStyles dates = add_date_styles(pkg, rows, replaced);
    std::string data;
    for (std::size_t r = 0; r < rows.size(); ++r)
      data += value_row_xml("", static_cast<std::uint32_t>(r + 1), rows[r], dates);
    // The part is built from nothing with the main namespace as default, which is why the rows are
    // made with an empty prefix.
    replaced[part] = fmt::format("<worksheet xmlns=\"{}\"><sheetData>{}</sheetData></worksheet>", NS_MAIN, data);
  } else {
    part = entry->part;
    // No row is kept, so no values are built: this pass checks the whole sheet and finds the last
    // row in use.
    last = stream_sheet(pkg, *entry, [](const SheetRow&) {}, [](std::uint32_t) { return false; }).last_row;
    if (replace) last = 0;
    // The new rows begin behind the last one: a sheet filled up to MAX_ROWS - 2 takes two more
    // rows, and a third is refused.
    if (last + rows.size() > MAX_ROWS) throw Error::invalid_input("too many rows for one sheet");
    // The header row must lie above the added rows, because numbers from last + 1 on belong to
    // those. A replaced sheet keeps no old row to write headers into.
    if (!header.cells.empty() && (replace || header.row > last))
      throw Error::invalid_input("header cells go into a row of the sheet");
    const DateStyles dates = add_date_styles(pkg, rows, replaced);
    HeadedRowsEdit headed(rows, last + 1, header, dates);
    RowsEdit plain(rows, last + 1, replace, dates);
    // HeadedRowsEdit is made for appending, so a replace takes the plain edit; the check above has
    // ruled out a replace with headers.
    RowsEdit& edit = header.cells.empty() ? plain : headed;
    replaced[part] = rewrite_sheet(pkg, part, edit);
    // Formulas of a replaced sheet are gone; a calculation chain naming them would make
    // Excel repair the file.
    if (replace && !pkg.calc_chain_part.empty() && pkg.zip.find(pkg.calc_chain_part))
      drop_calc_chain(pkg, replaced, dropped);
  }
  const std::string sheet_name = entry ? entry->name : name;
  // The written rows read back as written, in the sheet they were written to.
  save_package(pkg, path, std::move(replaced), dropped, [&](const fs::path& written) {
    // An exception from this callback reports the mismatch while the new package is still under
    // the name it was written to.
    check_rows_read_back(written, sheet_name, part, last + 1, rows, limits);
    if (header.cells.empty()) return;
    Package back(written, limits);
    back.load_strings_and_styles();
    SheetRow got;
    // A second pass, because check_rows_read_back looks at rows from last + 1 on and the header
    // row lies above them.
    stream_sheet(back, back.sheet_named(sheet_name), [&](const SheetRow& r) {
      if (r.number == header.row) got = r;
    }, [&](std::uint32_t n) { return n == header.row; });
    for (const auto& [col, text] : header.cells)
      if (got.text_at(col) != xml_safe_text(text)) throw bad(fmt::format("{}{} differs", column_letters(col), header.row));
  });
}

// The sheet is read once to check it and to pick the column, then streamed again through CellEdit,
// and the saved package is read back. `row` counts from 1, the picked column from 0.
void write_cell(const fs::path& path, std::uint32_t row, const ColumnPicker& pick, std::string_view text_in,
                const Limits& limits) {
  if (row < 1 || row > MAX_ROWS) throw Error::invalid_input(fmt::format("row {} out of range", row));
  refuse_read_only(path);
  // Read, changed and saved under the lock: an edit another writer saved meanwhile is read.
  const WorkbookLock lock(path);
  Package pkg(path, limits);
  pkg.load_strings_and_styles();
  const auto& sheet = pkg.active_sheet();

  // The whole sheet is read first, as the reader reads it: that refuses what it cannot
  // read. The column is picked from the first row (to its last value, as a read names the
  // headers) as soon as it has streamed by, so a refusal of the picker's answers at once.
  SheetRow first;
  // Stays unset when the sheet has no row 1. The picker is then asked after the pass with an empty
  // row, so it still decides what that means.
  std::optional<std::uint32_t> picked;
  stream_sheet(pkg, sheet, [&](const SheetRow& r) {
    if (r.number != 1) return;
    // A copy, because the picker's input is needed after the reader has gone on to other rows.
    first = r;
    picked = pick(first.texts());
  }, [](std::uint32_t n) { return n == 1; });
  const std::uint32_t col = picked ? *picked : pick(first.texts());
  if (col >= MAX_COLUMNS) throw Error::invalid_input("column out of range");
  CellEdit edit(row, col, xml_safe_text(text_in));
  std::map<std::string, std::string> replaced;  // part -> new bytes
  std::set<std::string> dropped;
  replaced[sheet.part] = rewrite_sheet(pkg, sheet.part, edit);
  // Done for every cell written, formula or not, since formulas elsewhere may refer to it.
  if (mark_full_calc(pkg.workbook.doc)) replaced[pkg.workbook_part] = serialise(pkg.workbook.doc);
  // The chain lists the cells that hold formulas. It is dropped when it names the cell that has
  // just lost its formula; otherwise it still fits and stays.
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
    // Stays empty when the row does not come back, which matches the writing of an empty text and
    // fails for any other.
    std::string got;
    stream_sheet(back, back.sheet_named(sheet_name), [&](const SheetRow& r) {
      if (r.number == row) got = std::string(r.text_at(col));
    }, [&](std::uint32_t n) { return n == row; });
    if (got != want) throw bad(fmt::format("cell {} differs", edit.ref()));
  });
}

void create_workbook(const fs::path& path, std::string_view sheet_name,
                     const std::vector<std::vector<CellValue>>& rows) {
  create_workbook(path, sheet_name, rows, SheetLayout{});
}


void create_workbook(const fs::path& path, std::string_view sheet_name,
                     const std::vector<std::vector<CellValue>>& rows, const SheetLayout& layout) {
  // Sizes are checked before the lock is taken and before any output is built.
  if (rows.size() > MAX_ROWS) throw Error::invalid_input("too many rows");
  std::uint32_t max_col = 0;
  for (const auto& row : rows) {
    if (row.size() > MAX_COLUMNS) throw Error::invalid_input("too many columns");
    // The widest row sets the sheet's column count; shorter rows are allowed and simply end
    // earlier.
    max_col = std::max<std::uint32_t>(max_col, static_cast<std::uint32_t>(row.size()));
  }
  const WorkbookLock lock(path);  // a workbook replaced whole never lands in an edit's middle
  SheetStream out(path, sheet_name, static_cast<std::uint32_t>(rows.size()), max_col, layout);
  for (const auto& row : rows) out.add_row(row);
  out.finish();
}

namespace {

// A chunk of deflated sheet text: large enough that the list of chunks costs nothing, small
// enough that the last one's unused tail does not matter.
constexpr std::size_t kChunk = 1u << 20;
// Sheet text gathered before it is deflated.
constexpr std::size_t kPending = 256u << 10;

// The read-back's view of a cell: its row, column and text, in a running hash.
void mix(std::uint64_t& h, std::uint32_t row, std::uint32_t col, std::string_view text) {
  // Each byte is folded in by xor and then multiplied, so the result depends on the order of the
  // cells as well as on their content.
  auto step = [&h](unsigned char c) { h = (h ^ c) * 1099511628211ull; };
  for (int k = 0; k < 4; ++k) step(static_cast<unsigned char>(row >> (8 * k)));
  for (int k = 0; k < 4; ++k) step(static_cast<unsigned char>(col >> (8 * k)));
  for (char c : text) step(static_cast<unsigned char>(c));
  // This byte does not occur in UTF-8, so it marks the end of a text. Without it the end of one
  // text and the row number of the next cell could run into each other.
  step(0xff);
}

}  // namespace

struct SheetStream::State {
  fs::path path;
  std::string sheet_name;
  SheetLayout layout;
  // `rows` and `columns` are what the constructor was promised; `written` counts the rows given so
  // far and is the number of the latest one.
  std::uint32_t rows = 0, columns = 0, written = 0;
  std::string pending;
  // Deflated bytes, each chunk filled to kChunk before the next is begun, so growing the sheet
  // moves no earlier data.
  std::vector<std::string> chunks;
  z_stream z{};
  // True while deflateEnd is still owed, so that it is called once, by finish() or by the
  // destructor of a stream given up early.
  bool z_open = false;
  bool finished = false;
  // Length and checksum of the text before deflating, which the zip entry has to state.
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  // What the read-back must find: the cells holding a value, hashed in order.
  std::uint64_t cells = 0, hash = 14695981039346656037ull;

  ~State() {
    if (z_open) deflateEnd(&z);
  }

  // Runs all of `pending` through zlib into the chunks. With `last` the deflate stream is ended,
  // and nothing may be added after that.
  void deflate_pending(bool last) {
    crc = static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(pending.data()),
                                             static_cast<uInt>(pending.size())));
    size += pending.size();
    z.next_in = reinterpret_cast<Bytef*>(pending.data());
    z.avail_in = static_cast<uInt>(pending.size());
    for (;;) {
      if (chunks.empty() || chunks.back().size() == kChunk) {
        chunks.emplace_back();
        chunks.back().reserve(kChunk);
      }
      std::string& c = chunks.back();
      const std::size_t had = c.size();
      // The chunk is opened to its full size for zlib to write into and then cut back to what was
      // used. With 1047000 of the 1048576 bytes still free afterwards, 1576 remain. The space was
      // reserved, so nothing is reallocated.
      c.resize(kChunk);
      z.next_out = reinterpret_cast<Bytef*>(c.data() + had);
      z.avail_out = static_cast<uInt>(kChunk - had);
      const int rc = ::deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      c.resize(kChunk - z.avail_out);
      if (rc == Z_STREAM_END) break;
      // Z_BUF_ERROR means that no progress was possible with the room given, which is no failure:
      // the loop goes on with a new chunk or ends below.
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw Error::internal("deflate failed");
      // Input used up is not enough to stop: a full output buffer may mean that zlib holds more,
      // so the loop runs until room is left over.
      if (!last && z.avail_in == 0 && z.avail_out != 0) break;
    }
    pending.clear();
  }
  void put(std::string_view text) {
    pending += text;
    if (pending.size() >= kPending) deflate_pending(false);
  }
};

SheetStream::SheetStream(const fs::path& path, std::string_view sheet_name, std::uint32_t rows,
                         std::uint32_t columns, const SheetLayout& layout)
    : s_(std::make_unique<State>()) {
  // Checked before zlib is set up. Colours are refused only when the header is styled; finish()
  // puts defaults in place of malformed ones otherwise.
  if (layout.style_header && (!hex_colour(layout.header_font_color) || !hex_colour(layout.header_fill)))
    throw Error::invalid_input("header colours must be six hexadecimal digits");
  if (rows > MAX_ROWS) throw Error::invalid_input("too many rows");
  if (columns > MAX_COLUMNS) throw Error::invalid_input("too many columns");
  s_->path = path;
  s_->sheet_name = std::string(sheet_name);
  s_->layout = layout;
  s_->rows = rows;
  s_->columns = columns;
  s_->crc = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
  // A large sheet deflates at the fastest level: it is most of a create's time, and the
  // file grows by about a quarter.
  const int level = std::uint64_t(rows) * columns > 100'000 ? 1 : 6;
  // Negative window bits give raw deflate data without zlib's own header and trailer, the form a
  // zip entry holds. The level follows the cell count: 20000 rows of 6 columns make 120000 cells
  // and take level 1.
  if (deflateInit2(&s_->z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Error::internal("deflate failed");
  s_->z_open = true;
  std::string cols;
  for (size_t c = 0; c < layout.column_widths.size() && c < MAX_COLUMNS; ++c) {
    double w = layout.column_widths[c];
    // Written as !(w > 0) so that NaN is caught too. A skipped column keeps the default width, and
    // the ones after it keep their numbers, since min and max come from `c`.
    if (!(w > 0) || !std::isfinite(w)) continue;
    cols += fmt::format("<col min=\"{0}\" max=\"{0}\" width=\"{1}\" customWidth=\"1\"/>", c + 1, py::py_repr_float(w));
  }
  if (!cols.empty()) cols = "<cols>" + cols + "</cols>";
  // The dimension stands ahead of the rows in the sheet, which is why both counts must be known
  // before the first row: 3 rows of 2 columns give "A1:B3".
  const std::string dimension =
      rows == 0 || columns == 0 ? "A1" : "A1:" + column_letters(columns - 1) + std::to_string(rows);
  s_->put(fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                      "<worksheet xmlns=\"{}\" xmlns:r=\"{}\"><dimension ref=\"{}\"/>{}<sheetData>",
                      NS_MAIN, NS_REL, dimension, cols));
}

// Defined here, where State is complete, as unique_ptr needs to delete it.
SheetStream::~SheetStream() = default;

std::uint64_t SheetStream::bytes() const {
  // A chunk counts in full even when partly used, because its whole capacity is reserved from the
  // start.
  return s_->chunks.size() * heap::block(kChunk) + heap::text(s_->pending.capacity()) + (256u << 10);
}

void SheetStream::add_row(const std::vector<CellValue>& cells) {
  State& s = *s_;
  // More rows or cells than announced would contradict the dimension that has already been
  // written.
  if (s.finished || s.written >= s.rows) throw Error::internal("more rows than the sheet was made for");
  if (cells.size() > s.columns) throw Error::internal("more cells than the sheet was made for");
  const std::uint32_t r = ++s.written;
  const std::string rn = std::to_string(r);
  std::string& out = s.pending;
  out += "<row r=\"";
  out += rn;
  out += "\">";
  for (std::uint32_t c = 0; c < cells.size(); ++c) {
    const auto& v = cells[c];
    if (std::holds_alternative<std::monostate>(v)) continue;
    // A date shows by its shape's style (3, 4, 5) wherever it stands.
    const auto* date = std::get_if<DateCell>(&v);
    // Indexes into the cellXfs that finish() writes. A date's style wins over the header's and the
    // wrapped column's, and row 1 takes no wrap style even in a wrapped column.
    int style = date ? 3 + static_cast<int>(date->shape)
              : r == 1 ? (s.layout.style_header ? 1 : 0)
                       : (std::find(s.layout.wrap_top_columns.begin(), s.layout.wrap_top_columns.end(), c) !=
                                  s.layout.wrap_top_columns.end()
                              ? 2
                              : 0);
    out += "<c r=\"";
    out += column_letters(c);
    out += rn;
    out += '"';
    if (style) {
      out += " s=\"";
      out += std::to_string(style);
      out += '"';
    }
    if (auto* t = std::get_if<std::string>(&v)) {
      std::string clean = xml_safe_text(*t);
      out += " t=\"inlineStr\"><is><t";
      if (needs_preserve(clean)) out += " xml:space=\"preserve\"";
      out += '>';
      out += markup::escape(clean, markup::XML_TEXT);
      out += "</t></is></c>";
      // An empty text gets its cell but is left out of count and hash, as the read-back skips
      // empty texts too.
      if (!clean.empty()) {
        ++s.cells;
        mix(s.hash, r, c, clean);
      }
      continue;
    }
    std::string text;
    if (auto* i = std::get_if<long long>(&v)) {
      text = std::to_string(*i);
    } else if (auto* d = std::get_if<double>(&v)) {
      if (!std::isfinite(*d)) {
        // The cell's tag is already begun, so the text is cut back to its start. The last "<c " is
        // this cell's, because '<' is escaped in texts and `pending` is flushed between rows and
        // not within one.
        out.resize(out.rfind("<c "));  // no cell holds it
        continue;
      }
      text = py::py_repr_float(*d);
    } else if (auto* b = std::get_if<bool>(&v)) {
      text = *b ? "1" : "0";
      out += " t=\"b\"";
    } else if (date) {
      text = py::py_repr_float(date->serial);
    }
    out += "><v>";
    out += text;
    out += "</v></c>";
    ++s.cells;
    // Hashes the text the reader will give and not the one written: true is written as 1 but
    // hashed as "True".
    mix(s.hash, r, c, cell_text_of(v));
  }
  out += "</row>";
  if (out.size() >= kPending) s.deflate_pending(false);
}

// Ends the sheet text, puts the small fixed parts around it, writes the package to a temporary
// file, reads that back and then renames it over the target.
void SheetStream::finish() {
  State& s = *s_;
  if (s.finished) throw Error::internal("the workbook is already written");
  // Rows never given are empty rows, as a list of rows would have them.
  while (s.written < s.rows) add_row({});
  // Set after the missing rows are added, since add_row refuses a finished stream, and before the
  // chunks are given away, so a second call is refused.
  s.finished = true;
  // Appended directly and not through put(), so that the closing tags go out in the call that ends
  // the deflate stream.
  s.pending += "</sheetData></worksheet>";
  s.deflate_pending(true);
  deflateEnd(&s.z);
  s.z_open = false;

  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  const SheetLayout& layout = s.layout;
  std::string content_types =
      decl +
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
      "</Types>";
  std::string root_rels = decl + fmt::format(
      "<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}/officeDocument\" "
      "Target=\"xl/workbook.xml\"/></Relationships>",
      NS_PKG_REL, NS_REL);
  std::string workbook = decl + fmt::format(
      "<workbook xmlns=\"{}\" xmlns:r=\"{}\"><bookViews><workbookView activeTab=\"0\"/></bookViews>"
      "<sheets><sheet name=\"{}\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>",
      NS_MAIN, NS_REL, markup::escape(xml_safe_text(s.sheet_name), markup::XML_ATTRIBUTE));
  std::string workbook_rels = decl + fmt::format(
      "<Relationships xmlns=\"{0}\">"
      "<Relationship Id=\"rId1\" Type=\"{1}/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"{1}/styles\" Target=\"styles.xml\"/>"
      "</Relationships>",
      NS_PKG_REL, NS_REL);
  // The order of the cellXfs is what add_row counts on: 0 plain, 1 header, 2 wrapped at the top, 3
  // to 5 the dates with formats 164 to 166. The header's fill is number 2 because the first two
  // fills are reserved for none and gray125.
  std::string styles = decl + fmt::format(
      "<styleSheet xmlns=\"{}\"><numFmts count=\"3\"><numFmt numFmtId=\"164\" formatCode=\"{}\"/>"
      "<numFmt numFmtId=\"165\" formatCode=\"{}\"/><numFmt numFmtId=\"166\" formatCode=\"{}\"/></numFmts>"
      "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
      "<font><b/><color rgb=\"FF{}\"/><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
      "<fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill>"
      "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FF{}\"/><bgColor indexed=\"64\"/></patternFill></fill></fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
      "<cellXfs count=\"6\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
      "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\" applyAlignment=\"1\">"
      "<alignment horizontal=\"center\" vertical=\"center\"/></xf>"
      "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyAlignment=\"1\">"
      "<alignment vertical=\"top\" wrapText=\"1\"/></xf>"
      "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "<xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "<xf numFmtId=\"166\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/></cellXfs>"
      "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>",
      NS_MAIN, DATE_FORMATS[0], DATE_FORMATS[1], DATE_FORMATS[2], hex_colour(layout.header_font_color) ? layout.header_font_color : "FFFFFF",
      hex_colour(layout.header_fill) ? layout.header_fill : "4472C4");

  const fs::path& path = s.path;
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  sweep_workbook_temps(path);
  ZipOut out(path);
  // The file's path until rename_over gives it the final name.
  const fs::path& tmp = out.path();
  out.add_bytes("[Content_Types].xml", std::move(content_types));
  out.add_bytes("_rels/.rels", std::move(root_rels));
  out.add_bytes("xl/workbook.xml", std::move(workbook));
  out.add_bytes("xl/_rels/workbook.xml.rels", std::move(workbook_rels));
  out.add_bytes("xl/styles.xml", std::move(styles));
  // The sheet is deflated already, so it goes in as it is, with the size and checksum of the
  // undeflated text. Moving the chunks away avoids holding a large sheet twice.
  out.add_deflated("xl/worksheets/sheet1.xml", std::move(s.chunks), s.size, s.crc);
  out.close();
  try {
    // The cells read back as they were written: the same texts at the same places.
    Package back(tmp, Limits{});
    back.load_strings_and_styles();
    const SheetEntry* target = nullptr;
    for (const auto& e : back.sheets)
      if (e.part == "xl/worksheets/sheet1.xml") target = &e;
    if (!target) throw bad(fmt::format("sheet '{}' is missing", s.sheet_name));
    // Must start from the same value as State::hash, or equal cells would give different hashes.
    std::uint64_t cells = 0, hash = 14695981039346656037ull;
    stream_sheet(back, *target, [&](const SheetRow& row) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        // Empty texts were not counted on writing, so they are passed over here.
        if (row.text(i).empty()) continue;
        ++cells;
        mix(hash, row.number, row.col(i), row.text(i));
      }
    });
    // The count is compared first because it tells more in the message than a differing hash
    // would.
    if (cells != s.cells) throw bad(fmt::format("{} of {} written cells read back", cells, s.cells));
    if (hash != s.hash) throw bad("the cells read back differ");
  } catch (const std::exception& e) {
    // Whatever the reader throws at this point concerns a file just made here, so it is reported
    // as an internal error and not as bad input.
    throw Error::internal(std::string("the written workbook does not read back: ") + e.what());
  }
  // Reached only after the cells matched: a failed read-back throws before the target's name is
  // taken.
  rename_over(out, tmp, path);
}

}  // namespace calderix::sheets::xlsx
