// Shared formulas: references moved by rows and columns, and a group's master handed on.
#include "core/sheets/xlsx_formulas.h"

#include <algorithm>
#include <cctype>

#include "core/sheets/xlsx_package.h"

namespace calderix::sheets::xlsx::detail {
namespace {

// Bytes from 0x80 up count as name characters, so UTF-8 letters stay part of the name around them.
// shift_formula tests both sides of a candidate with this.
bool ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

// Moves the relative (non-$) A1 references of a formula by the given rows and columns.
std::string shift_formula(std::string_view f, long drow, long dcol) {
  std::string out;
  size_t i = 0, n = f.size();
  while (i < n) {
    char ch = f[i];
    // Quoted text and quoted sheet names are copied unchanged. A doubled quote inside stands for
    // the quote itself and does not end the run.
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
      // With no closing quote j stops at n, and min keeps the copy inside the formula.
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
      // A following '(' or '!' rules out a function or a sheet name: LOG10( would otherwise read
      // as column LOG, row 10.
      bool next_ok = j >= n || (!ident_char(f[j]) && f[j] != '(' && f[j] != '!');
      std::uint32_t col = 0, row = 0;
      if (boundary && le > ls && de > ds && next_ok &&
          parse_ref(std::string(f.substr(ls, le - ls)) + std::string(f.substr(ds, de - ds)), col, row)) {
        // Columns count from 0 and rows from 1. Moved by two rows and one column, B3 becomes C5
        // and $B3 becomes $B5.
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

// Walks the row's cells to the first shared-formula cell with the same si, and makes it the new
// master. On false, pending stays as it was, so a later row can still be offered.
bool SharedHandOver::offer(const pugi::xml_node& row_node, std::uint32_t row_no, const pugi::xml_node& master) {
  std::int64_t col_no = -1;
  for (auto c = row_node.first_child(); c; c = c.next_sibling()) {
    if (!named(c, "c")) continue;
    std::uint32_t cc = 0, rr = 0;
    auto a = c.attribute("r");
    // A cell without a usable r sits one column right of the cell before it, so the count must run
    // before the master is skipped.
    col_no = a && parse_ref(a.value(), cc, rr) ? cc : col_no + 1;
    if (c == master) continue;
    auto g = child(c, "f");
    if (!g || std::string_view(g.attribute("t").value()) != "shared" || si != g.attribute("si").value()) continue;
    // The ref attribute carries the group's range over to its new master.
    if (!g.attribute("ref")) g.append_attribute("ref") = ref.c_str();
    // The shift is counted from the old master's place: "A2*2" in C2 becomes "A3*2" when C3 takes
    // over.
    g.text().set(shift_formula(formula, static_cast<long>(row_no) - row, static_cast<long>(col_no) - col).c_str());
    pending = false;
    return true;
  }
  return false;
}

}  // namespace calderix::sheets::xlsx::detail
