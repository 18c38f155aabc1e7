// Workbook nodes: excel_reader hands on the rows of one sheet (or one column's values);
// excel_writer saves rows from the workflow into one sheet, keeping the workbook's others.
#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/config.h"
#include "core/sheets/excel_manager.h"
#include "core/sheets/xlsx.h"
#include "core/util/error.h"
#include "core/util/heap_size.h"
#include "core/util/json_limits.h"
#include "core/util/json_store.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"
#include "workflow/bounded_output.h"
#include "workflow/nodes/node_family.h"
#include "workflow/nodes/workbook_nodes.h"
#include "workflow/values.h"

namespace calderix::workflow {

namespace {

namespace fs = std::filesystem;
namespace xlsx = sheets::xlsx;

Json json_of(const xlsx::CellValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<long long>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* b = std::get_if<bool>(&v)) return *b;
  return nullptr;
}

// The value of a row's cell i, as json_of(row.value(i)) without the text's extra copy.
Json cell_json(const xlsx::SheetRow& row, std::size_t i) {
  switch (row.kind(i)) {
    case xlsx::CellKind::Text:
    case xlsx::CellKind::Date: return Json(row.text(i));
    default: return json_of(row.value(i));
  }
}

// The value of a row's column: texts (dates as texts), numbers, booleans; null when empty.
Json cell_at(const xlsx::SheetRow* row, std::size_t col) {
  if (!row || col >= xlsx::MAX_COLUMNS) return nullptr;
  auto i = row->find(static_cast<std::uint32_t>(col));
  return i ? json_of(row->value(*i)) : Json(nullptr);
}

// Values as cells; a list or map is written as its text, or refused when `strict`.
std::vector<std::vector<xlsx::CellValue>> cells_of(const std::vector<std::vector<Json>>& rows, bool strict) {
  std::vector<std::vector<xlsx::CellValue>> cells;
  for (const auto& row : rows) {
    std::vector<xlsx::CellValue> out;
    for (const auto& v : row) {
      if (v.is_null())
        out.emplace_back(std::monostate{});
      else if (v.is_boolean())
        out.emplace_back(v.get<bool>());
      else if (v.is_number_integer())
        out.emplace_back(v.get<long long>());
      else if (v.is_number())
        out.emplace_back(v.get<double>());
      else if (strict && !v.is_string())
        throw Error(ErrorKind::InvalidInput, "Cannot convert " + v.dump() + " to Excel");
      else
        out.emplace_back(text_of(v));
    }
    cells.push_back(std::move(out));
  }
  return cells;
}


using P = PortType;
namespace fs = std::filesystem;

bool empty_cell(const Json& v) { return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()); }

// A column reference of one to three letters, A to XFD; its index from 0.
std::optional<std::size_t> column_letters_index(const std::string& name) {
  if (name.empty() || name.size() > 3) return std::nullopt;
  std::size_t col = 0;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
    col = col * 26 + static_cast<std::size_t>((c | 0x20) - 'a' + 1);
  }
  if (col > sheets::xlsx::MAX_COLUMNS) return std::nullopt;
  return col - 1;
}

// A folder where a workbook is asked for.
void refuse_folder(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) throw Error::invalid_input(path + " is a folder");
}

// What the node's rows may take in memory. More than a route's answer gets: the route holds
// the sheet's cells beside its answer, the node only its rows (a 1,048,576 x 5 export takes
// about 550 MB as rows), and either way the studio stays under a gigabyte.
constexpr std::uint64_t kRowsBudgetBytes = 768ull << 20;

// A header cell as the reader names it: its text, trimmed; empty for an empty cell.
std::string header_text(const xlsx::SheetRow& row, std::size_t i) {
  Json cell = json_of(row.value(i));
  return empty_cell(cell) ? std::string() : text::strip(text_of(cell));
}

// The keys of a table's columns, by position, named left to right: a header's own text (the
// first of equal ones), "Col_<n>" for an empty header (n from 1); a repeated one gets
// " (2)", " (3)", ...: the first that no header of the row and no key before it holds. The
// reader names the rows' members this way and the writer names a sheet's columns the same
// way, so a key always maps back to the column its value came from.
class ColumnKeys {
 public:
  ColumnKeys() = default;
  // `headers`: the header row's texts by column, "" for an empty cell.
  explicit ColumnKeys(std::vector<std::string> headers) : headers_(std::move(headers)) {
    for (const auto& h : headers_)
      if (!h.empty()) texts_.insert(h);
  }
  const std::string& key(std::uint32_t col) {
    while (keys_.size() <= col) {
      const std::size_t c = keys_.size();
      const bool named = c < headers_.size() && !headers_[c].empty();
      const std::string base = named ? headers_[c] : "Col_" + std::to_string(c + 1);
      std::string name = base;
      // A made-up name gives way to a header's own text, wherever it stands.
      for (int n = 2; used_.count(name) || (!named && texts_.count(name)) || (name != base && texts_.count(name)); ++n)
        name = base + " (" + std::to_string(n) + ")";
      used_.insert(name);
      keys_.push_back(std::move(name));
    }
    return keys_[col];
  }
  const std::string& header(std::uint32_t col) const {
    static const std::string none;
    return col < headers_.size() ? headers_[col] : none;
  }

 private:
  std::vector<std::string> headers_;
  std::unordered_set<std::string> texts_, used_;
  std::vector<std::string> keys_;
};

// The keys a read made up (an empty header's "Col_<n>", a repeated one's " (2)") or took from
// a header cell that is no text (a number), by the key lists it handed on, with the header
// cell each stands for: a copy of the read writes the source's headers (blank stays blank,
// "Price " stays "Price ", 2024 stays a number, a date a date), never the names made up for them. What the
// program made up is known from the read, never guessed from a key's text, so a header that
// is literally "Col_2" stays. The last reads are kept for the process and, in the studio, in
// a file of the cache (NodeServices::workbook_keys_file), so a copy made in a later run or a
// later studio finds them too.
class MadeUpKeys {
 public:
  // A read that made up keys. `headers`: the header cell of each key's column as the sheet
  // holds it, none for a blank.
  static void note(const std::vector<std::string>& keys, std::vector<Json> headers, const fs::path& file) {
    std::lock_guard lock(mutex());
    if (file.empty() || text_bytes(keys, headers) > kRecordBytes) {
      remember({keys, std::move(headers), false});
      return;
    }
    // A save of this very read failed (a full disk, a folder it may not write): said once,
    // never tried again by every read of a loop.
    for (const auto& r : reads())
      if (!r.saved && r.keys == keys && r.headers == headers) return;
    // Already in the file (a read in a loop, over one sheet or several): nothing to write.
    if (const Read* known = on_disk(file, keys); known && known->headers == headers) {
      remember({keys, std::move(headers), true});
      return;
    }
    const Json record = {{"keys", keys}, {"headers", headers}};
    const bool saved = json_store::update(file, Json::array(), [&](Json& doc) {
      if (!doc.is_array()) doc = Json::array();
      auto& list = doc.get_ref<Json::array_t&>();
      list.erase(std::remove_if(list.begin(), list.end(), [&](const Json& r) { return r.is_object() && r.value("keys", Json()) == record["keys"]; }),
                 list.end());
      if (list.size() >= kKept) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kKept + 1));
      list.push_back(record);
      return true;
    }, options());
    seen().valid = false;
    remember({keys, std::move(headers), saved});
  }
  // A read that made up none of its keys: its header row is what a copy of it writes, so what
  // an earlier read of a sheet whose keys were made up alike noted goes, here and in the file.
  static void forget(const std::vector<std::string>& keys, const fs::path& file) {
    std::lock_guard lock(mutex());
    auto& all = reads();
    all.erase(std::remove_if(all.begin(), all.end(), [&](const Read& r) { return r.keys == keys; }), all.end());
    if (file.empty() || !on_disk(file, keys)) return;
    const Json wanted(keys);
    json_store::update(file, Json::array(), [&](Json& doc) {
      if (!doc.is_array()) return false;
      auto& list = doc.get_ref<Json::array_t&>();
      const auto before = list.size();
      list.erase(std::remove_if(list.begin(), list.end(), [&](const Json& r) { return r.is_object() && r.value("keys", Json()) == wanted; }),
                 list.end());
      return list.size() != before;
    }, options());
    seen().valid = false;
  }
  // The header row to write for `keys`: the source's headers when the last read with these
  // keys made up some of them. The file speaks for every studio; a read noted here alone (too
  // big for the file, or its save failed) is known here.
  static std::optional<std::vector<Json>> headers_for(const std::vector<std::string>& keys, const fs::path& file) {
    std::lock_guard lock(mutex());
    if (!file.empty())
      if (const Read* known = on_disk(file, keys)) return known->headers;
    for (auto it = reads().rbegin(); it != reads().rend(); ++it)
      if (it->keys == keys) {
        // Saved, yet gone from the file: a later read (maybe of another studio) forgot it.
        if (!file.empty() && it->saved) return std::nullopt;
        return it->headers;
      }
    return std::nullopt;
  }
  // The date a header cell of a record stands for ({"date": text}); none for any other cell.
  static std::optional<xlsx::DateCell> date_of(const Json& h) {
    if (!h.is_object() || h.size() != 1 || !h.contains("date") || !h["date"].is_string()) return std::nullopt;
    return xlsx::date_cell(h["date"].get_ref<const std::string&>());
  }

 private:
  // A few dozen reads; a record of a sheet thousands of columns wide stays in the process.
  static constexpr std::size_t kKept = 32;
  static constexpr std::size_t kRecordBytes = 256 << 10;
  struct Read {
    std::vector<std::string> keys;
    std::vector<Json> headers;  // null for a blank
    bool saved = false;         // also in the file
  };
  // The file's records as last read, with what the file was then: read again only once it
  // changed, so a read costs a stat of it.
  struct Seen {
    bool valid = false;
    fs::path file;
    struct stat st{};
    std::vector<Read> records;
  };
  // Whether the file is the one read before (a save renames a new file over it, so its
  // inode, size or times change). Where that cannot be told, never: it is read again.
  static bool same_file(const struct stat& a, const struct stat& b) {
#ifdef _WIN32
    (void)a, (void)b;
    return false;
#else
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
#endif
  }
  static json_store::WriteOptions options() {
    json_store::WriteOptions o;
    o.indent = -1;
    o.failure_line = "[ExcelReader] Error saving the keys of a read: ";
    return o;
  }
  // The file's last record for `keys`, or none. Records of other shapes are none of ours.
  static const Read* on_disk(const fs::path& file, const std::vector<std::string>& keys) {
    auto& s = seen();
    struct stat st{};
    if (::stat(file.string().c_str(), &st) != 0 || (st.st_mode & S_IFMT) != S_IFREG) {
      s.valid = false;
      return nullptr;
    }
    if (!s.valid || s.file != file || !same_file(s.st, st)) {
      s.records.clear();
      s.file = file;
      s.st = st;
      s.valid = true;
      // Far more than the records we keep: not ours to read.
      if (static_cast<std::uint64_t>(st.st_size) <= 2 * kKept * kRecordBytes) {
        const auto doc = json_store::read(file, Json::array(), false).value;
        if (doc.is_array())
          for (const auto& r : doc) {
            if (!r.is_object()) continue;
            const Json k = r.value("keys", Json()), h = r.value("headers", Json());
            if (!k.is_array() || !h.is_array() || k.size() != h.size()) continue;
            Read read;
            bool ok = true;
            for (const auto& key : k) {
              if (!key.is_string()) ok = false;
              else read.keys.push_back(key.get<std::string>());
            }
            for (const auto& cell : h) ok = ok && (cell.is_string() || cell.is_number() || cell.is_null() || date_of(cell));
            if (!ok) continue;
            read.headers.assign(h.begin(), h.end());
            read.saved = true;
            s.records.push_back(std::move(read));
          }
      }
    }
    for (auto it = s.records.rbegin(); it != s.records.rend(); ++it)
      if (it->keys == keys) return &*it;
    return nullptr;
  }
  static std::size_t text_bytes(const std::vector<std::string>& keys, const std::vector<Json>& headers) {
    std::size_t n = 0;
    for (const auto& k : keys) n += k.size() + 4;
    for (const auto& h : headers) n += h.is_string() ? h.get_ref<const std::string&>().size() + 4 : h.is_object() ? 48 : 24;
    return n;
  }
  static void remember(Read read) {
    auto& all = reads();
    all.erase(std::remove_if(all.begin(), all.end(), [&](const Read& r) { return r.keys == read.keys; }), all.end());
    if (all.size() >= 16) all.erase(all.begin());
    all.push_back(std::move(read));
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Read>& reads() {
    static std::vector<Read> r;  // for the process
    return r;
  }
  static Seen& seen() {
    static Seen s;
    return s;
  }
};

// The rows below the header row as maps, built as the sheet streams by: every column of the
// table (sheets::TableColumns: A to the header row's last value, and right of it each column
// holding a value in a row below it) is a member at its true position, under its key
// (ColumnKeys), so a read-then-append round trip puts each value back under its own header.
// A row holding nothing below the header row is skipped and costs nothing. Without a header
// row, every column holding a value is one. What the rows
// take in memory is counted as they are built, every row as it will be once filled out:
// past the budget the read stops at that row. A row holding values under fewer than half
// the keys is kept with those alone and filled out at the end.
class RowTable {
 public:
  RowTable(std::size_t header_row, std::uint64_t budget) : header_row_(header_row), budget_(budget) {}

  // Rows in ascending order; false for one that is not (the caller reads the sorted sheet).
  bool add(const xlsx::SheetRow& r) {
    if (r.number <= last_number_) return false;
    last_number_ = r.number;
    const std::uint32_t width = r.col(r.size() - 1) + 1;
    if (r.number < header_row_) {
      width_ = std::max(width_, width);
      return true;
    }
    if (!keyed_) {
      std::vector<std::string> texts;
      if (r.number == header_row_) {
        texts.resize(width);
        cells_.assign(width, Json());
        for (std::size_t i = 0; i < r.size(); ++i) {
          texts[r.col(i)] = header_text(r, i);
          if (texts[r.col(i)].empty()) continue;
          // A number keeps its kind, a date or time is noted as one ({"date": its text}); any
          // other cell (a duration too) its text.
          Json cell = cell_json(r, i);
          if (r.kind(i) == xlsx::CellKind::Date)
            cells_[r.col(i)] = xlsx::date_cell(r.text(i)) ? Json{{"date", cell}} : cell;
          else
            cells_[r.col(i)] = cell.is_number() ? std::move(cell) : Json(text_of(cell));
        }
        header_read_ = true;
      }
      keys_ = ColumnKeys(std::move(texts));
      keyed_ = true;
      added_.clear();
      columns_.span(r.number == header_row_ ? width : width_, &added_);
      widen();
      if (r.number == header_row_) return true;
    }
    const std::size_t n = r.size();
    added_.clear();
    for (std::size_t i = 0; i < n; ++i) columns_.hold(r.col(i), &added_);
    widen();
    // Formulas never computed alone: their columns are the table's, the row holds nothing.
    bool any = false;
    for (std::size_t i = 0; i < n && !any; ++i) any = r.kind(i) != xlsx::CellKind::Text || !r.text(i).empty();
    if (!any) return true;
    std::size_t present = 0;
    for (std::size_t i = 0; i < n; ++i) {
      ++present;
      if (r.kind(i) == xlsx::CellKind::Text || r.kind(i) == xlsx::CellKind::Date)
        adjust_ += static_cast<std::int64_t>(heap::text(r.text(i).size()));
      else
        adjust_ -= static_cast<std::int64_t>(sizeof(std::string) + 16);
    }
    Json rec = Json::object();
    auto& members = rec.get_ref<Json::object_t&>();
    if (present * 2 < columns_in_.size()) {
      // Sparse: its values alone, in column order; finish() fills it out.
      members.reserve(present);
      for (std::size_t i = 0; i < n; ++i) members.emplace_back(names_[r.col(i)], cell_json(r, i));
    } else {
      members.reserve(columns_in_.size());
      std::size_t i = 0;
      for (const std::uint32_t c : columns_in_) {
        if (i < n && r.col(i) == c) members.emplace_back(names_[c], cell_json(r, i++));
        else members.emplace_back(names_[c], "");
      }
    }
    data_.push_back(std::move(rec));
    check(r.number);
    return true;
  }

  // After the last row: `summary` gives the width empty texts reach and the last row.
  Json finish(const xlsx::SheetSummary& summary) {
    if (keyed_ && !header_read_) {
      added_.clear();
      columns_.span(summary.width, &added_);
      widen();
    }
    check(summary.last_row);
    // Columns met after a row was built are empty in it; a sparse row gets every key.
    for (std::size_t r = 0; r < data_.size(); ++r) {
      auto& members = data_[r].get_ref<Json::object_t&>();
      if (members.size() == columns_in_.size()) continue;
      Json::object_t full;
      full.reserve(columns_in_.size());
      auto next = members.begin();
      for (const std::uint32_t c : columns_in_) {
        const std::string& name = names_[c];
        if (next != members.end() && next->first == name)
          full.emplace_back(name, std::move((next++)->second));
        else
          full.emplace_back(name, "");
      }
      // Keys are const: the members are swapped in, never assigned.
      members.swap(full);
    }
    // Handed over, never copied: the rows are most of the answer's memory.
    Json out = Json::array();
    out.get_ref<Json::array_t&>().swap(data_);
    return out;
  }
  bool has_header_row() const { return last_number_ >= header_row_; }
  // Every row built so far as it will be once filled out: its slot, its members, an empty
  // text under every key, and what the values hold beyond that.
  std::uint64_t bytes() const {
    const std::uint64_t k = columns_in_.size();
    const std::uint64_t per_row = 2 * sizeof(Json) + heap::block(k * sizeof(Json::object_t::value_type)) + key_heap_ +
                                  k * (sizeof(std::string) + 16);
    const auto total = static_cast<std::int64_t>(data_.size() * per_row) + adjust_;
    return total > 0 ? static_cast<std::uint64_t>(total) : 0;
  }
  // The rows' keys in column order; the keys made up for blank or repeated headers are noted
  // with the cells they stand for (MadeUpKeys).
  Json headers(const fs::path& keys_file) const {
    Json out = Json::array();
    bool made_up = false;
    std::vector<std::string> keys;
    std::vector<Json> cells;
    for (const std::uint32_t c : columns_in_) {
      out.push_back(names_[c]);
      keys.push_back(names_[c]);
      cells.push_back(c < cells_.size() ? cells_[c] : Json());
      made_up = made_up || names_[c] != keys_.header(c) || !(cells.back().is_string() || cells.back().is_null());
    }
    if (made_up) MadeUpKeys::note(keys, std::move(cells), keys_file);
    else MadeUpKeys::forget(keys, keys_file);
    return out;
  }

 private:
  // The columns added_ holds join the table, with their keys.
  void widen() {
    if (added_.empty()) return;
    std::sort(added_.begin(), added_.end());
    if (names_.size() <= added_.back()) names_.resize(added_.back() + 1);
    for (const std::uint32_t c : added_) {
      names_[c] = keys_.key(c);
      key_heap_ += heap::text(names_[c].size());
    }
    if (columns_in_.empty() || columns_in_.back() < added_.front()) {
      columns_in_.insert(columns_in_.end(), added_.begin(), added_.end());
    } else {
      std::vector<std::uint32_t> merged;
      merged.reserve(columns_in_.size() + added_.size());
      std::merge(columns_in_.begin(), columns_in_.end(), added_.begin(), added_.end(), std::back_inserter(merged));
      columns_in_.swap(merged);
    }
    width_ = std::max(width_, columns_in_.back() + 1);
  }
  void check(std::uint64_t row) { xlsx::check_read_size(bytes(), budget_, row, columns_in_.size()); }

  std::size_t header_row_;
  std::uint64_t budget_;
  std::uint32_t last_number_ = 0, width_ = 0;
  bool header_read_ = false;
  std::vector<Json> cells_;  // the header row's cells (a number's kind kept), null for a blank
  bool keyed_ = false;
  ColumnKeys keys_;
  sheets::TableColumns columns_;
  std::vector<std::uint32_t> columns_in_, added_;  // the table's columns, ascending; scratch
  std::vector<std::string> names_;  // the key of each column of the table, by column
  std::uint64_t key_heap_ = 0;      // the heap the keys of one row hold
  std::int64_t adjust_ = 0;         // the values' bytes beyond an empty text each
  Json::array_t data_;
};

void note_skipped(const xlsx::SheetSummary& summary, NodeContext& ctx) {
  if (!summary.skipped_active.empty())
    ctx.log(fmt::format("[ExcelReader] The active sheet '{}' is not a worksheet: reading '{}', the first worksheet",
                        summary.skipped_active, summary.name));
}

}  // namespace

Json excel_read_table(const std::string& path, const std::string& sheet_name, std::size_t header_row,
                      std::uint64_t budget, NodeContext& ctx) {
  xlsx::Limits limits;
  limits.max_read_bytes = budget;
  // Built as the rows stream by: no copy of the sheet is kept beside the answer, and what
  // counts is the rows kept (the rows skipped build nothing), with the shared strings.
  RowTable table(header_row, budget);
  bool ordered = true;
  auto summary = xlsx::for_each_row(
      path, sheet_name, [&](const xlsx::SheetRow& r) {
        if (ordered && !table.add(r)) ordered = false;
      },
      limits, [&](const xlsx::SheetRow&) { return table.bytes(); });
  if (!ordered) {
    // Rows out of order (rare): the reader's sorted copy, merged as it merges them.
    const auto sheet = xlsx::read_sheet(path, sheet_name, limits);
    table = RowTable(header_row, budget);
    for (const auto& r : sheet.rows) table.add(r);
  }
  note_skipped(summary, ctx);
  Json none = {{"data", Json::array()}, {"count", "0"}, {"headers", Json::array()}};
  if (!table.has_header_row()) return none;
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  // Room for all three first: a member's key is const, so a growing object copies its
  // members (the whole table) rather than moving them.
  members.reserve(3);
  members.emplace_back("data", table.finish(summary));
  members.emplace_back("count", std::to_string(members.front().second.size()));
  members.emplace_back("headers", table.headers(ctx.node_services().workbook_keys_file));
  return out;
}

Json excel_read_column(const std::string& path, const std::string& sheet_name, std::size_t header_row,
                       const std::string& column, std::uint64_t budget, NodeContext& ctx) {
  xlsx::Limits limits;
  limits.max_read_bytes = budget;
  const std::optional<std::size_t> letters = column_letters_index(column);
  const std::string wanted = text::lower(column);
  // By name: the first header equal to it ignoring case; an empty header's name is
  // "Col_<n>", so a name of that form may stand for an empty header's column.
  std::optional<std::size_t> generated;
  if (!letters && wanted.starts_with("col_")) {
    std::size_t n = 0;
    const std::string digits = wanted.substr(4);
    if (!digits.empty() && digits.size() < 7 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        digits[0] != '0')
      n = std::stoul(digits);
    if (n >= 1) generated = n - 1;
  }
  std::vector<std::string> head;
  std::optional<std::size_t> col = letters;
  Json data = Json::array();
  std::uint64_t bytes = 0;
  std::uint32_t last = 0;
  bool ordered = true, headed = false;
  // The columns a table read of the sheet would give.
  sheets::TableColumns table;
  auto header_seen = [&](std::vector<std::string> texts) {
    head = std::move(texts);
    headed = true;
    table.span(static_cast<std::uint32_t>(head.size()));
    if (col) return;
    for (std::size_t i = 0; i < head.size() && !col; ++i)
      if (generated && *generated == i && head[i].empty()) col = i;
      else if (!head[i].empty() && text::lower(head[i]) == wanted) col = i;
    if (!col && generated && (*generated >= head.size() || head[*generated].empty())) col = generated;
  };
  auto on_row = [&](const xlsx::SheetRow& r) {
    if (!ordered) return;
    if (r.number <= last) {
      ordered = false;
      return;
    }
    last = r.number;
    if (r.number < header_row) return;
    if (!headed) {
      std::vector<std::string> texts;
      if (r.number == header_row) {
        texts.resize(r.col(r.size() - 1) + 1);
        for (std::size_t i = 0; i < r.size(); ++i) texts[r.col(i)] = header_text(r, i);
      }
      header_seen(std::move(texts));
      if (r.number == header_row) return;
    }
    for (std::size_t i = 0; i < r.size(); ++i) table.hold(r.col(i));
    if (!col) return;
    Json cell = cell_at(&r, *col);
    if (empty_cell(cell)) return;
    std::string t = text_of(cell);
    bytes += 2 * sizeof(Json) + sizeof(std::string) + 16 + heap::text(t.size());
    xlsx::check_read_size(bytes, budget, r.number, *col + 1);
    data.push_back(std::move(t));
  };
  auto summary = xlsx::for_each_row(path, sheet_name, on_row, limits);
  if (!ordered) {
    // Rows out of order (rare): the reader's sorted copy.
    const auto sheet = xlsx::read_sheet(path, sheet_name, limits);
    head.clear();
    table = sheets::TableColumns();
    col = letters;
    data = Json::array();
    bytes = 0;
    last = 0;
    ordered = true;
    headed = false;
    for (const auto& r : sheet.rows) on_row(r);
  }
  note_skipped(summary, ctx);
  if (summary.last_row < header_row) return {{"data", Json::array()}, {"count", "0"}, {"headers", Json::array()}};
  // The keys a table read gives its columns.
  Json headers = Json::array();
  ColumnKeys keys(head);
  if (head.empty()) table.span(summary.width);
  for (const std::uint32_t c : table.list()) headers.push_back(keys.key(c));
  if (col && !letters && *col >= summary.width) col.reset();
  if (!col) {
    ctx.log("[ExcelReader] Column not found: " + column);
    data = Json::array();
  }
  std::string count = std::to_string(data.size());
  return {{"data", std::move(data)}, {"count", count}, {"headers", std::move(headers)}};
}

namespace {

class ExcelReaderNode : public BaseNode, public BoundedOutput {
 public:
  using BaseNode::BaseNode;
  // The rows are counted against kRowsBudgetBytes of memory as they are built, and a row
  // takes more memory than the engine's measure of it.
  std::size_t output_bound() const override { return kRowsBudgetBytes; }
  Json execute(const Json&, NodeContext& ctx) override {
    Json none = {{"data", Json::array()}, {"count", "0"}, {"headers", Json::array()}};
    std::string path = config::user_path(text_of(setting("file_path", ""))).string();
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) {
      // Nothing was read: the outputs flow on empty, and the run says the read failed.
      ctx.log("[ExcelReader] File not found: " + path);
      none["error"] = "File not found: " + path;
      none["success"] = false;
      return none;
    }
    double hr = number_of(setting("header_row", 1)).value_or(1);
    std::size_t header_row = std::isfinite(hr) && hr >= 1 ? static_cast<std::size_t>(std::min(hr, 1e7)) : 1;
    const std::string sheet_name = text_of(setting("sheet_name", ""));
    try {
      refuse_folder(path);
      std::string mode = text_of(setting("read_mode", "all_rows"));
      std::string column = text::strip(text_of(setting("column_name", "")));
      if (mode == "specific_column" && !column.empty())
        return excel_read_column(path, sheet_name, header_row, column, kRowsBudgetBytes, ctx);
      return excel_read_table(path, sheet_name, header_row, kRowsBudgetBytes, ctx);
    } catch (const std::exception& e) {
      // The read failed, yet its outputs still flow on (a branch on them runs): `success`
      // false says so, and the run counts the node as failed.
      none["error"] = json_limits::clean_message(e);
      none["success"] = false;
      return none;
    }
  }
};

// The workflow's data as the rows to write.
Json normalised(Json data) {
  if (data.is_string()) {
    auto parsed = json_limits::parse(data.get<std::string>(), json_limits::MAX_DEPTH);
    if (parsed.value) data = *parsed.value;
  }
  while (data.is_object() && data.size() == 1 && data.contains("result")) data = Json(data["result"]);
  if (data.is_object()) {
    for (const char* key : {"data", "items", "results", "result"})
      if (auto it = data.find(key); it != data.end() && it->is_array()) return *it;
    return Json::array({data});
  }
  return data;
}

Json cell_value(const Json& v) {
  if (v.is_array() || v.is_object()) throw Error::invalid_input("Cannot convert " + py::py_repr(v) + " to Excel");
  return v;
}

class ExcelWriterNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override {
    Json data = normalised(inputs.contains("data") ? inputs["data"] : Json::array());
    std::string path = config::user_path(text_of(setting("file_path", ""))).string();
    if (path.empty())
      return failed_result({{"file_path", ""}, {"status", "Error: No output file path specified"}}, "No output file path specified");
    std::string sheet_name = text_of(setting("sheet_name", "Sheet1"));
    if (sheet_name.empty()) sheet_name = "Sheet1";
    bool append = text_of(setting("mode", "overwrite")) == "append";
    try {
      refuse_device_name(path);
      if (path.back() == '/')
        throw Error::invalid_input(path + " ends in a slash: give the workbook's file name after its folder");
      refuse_folder(path);
      std::error_code ec;
      // A pipe, a socket or a device under the name (a link followed) is no workbook to
      // replace: a new one renamed over it would take its place.
      if (const auto st = fs::status(path, ec); !ec && fs::exists(st) && !fs::is_regular_file(st))
        throw Error::invalid_input(path + " is not a regular file");
      fs::path absolute = fs::absolute(path, ec);
      if (absolute.has_parent_path()) {
        fs::create_directories(absolute.parent_path(), ec);
        if (ec) ctx.log("[ExcelWriter] Could not create directory: " + ec.message());
      }
      // An existing workbook is edited: the target sheet gets the rows (or has its rows
      // replaced) and every other sheet stays as it was. The columns are planned on what
      // is read under the lock the save holds, so an edit saved meanwhile is seen.
      const xlsx::WorkbookLock lock(path);
      bool existing = false;
      bool sheet_has_rows = false;
      std::vector<std::string> head;  // the sheet's first row, as the reader names headers
      std::vector<char> held;         // by column: HOLDS_VALUE where a row holds a value there, else OCCUPIED or 0
      std::uint32_t head_row = 0;
      if (fs::exists(path, ec)) {
        try {
          auto names = sheets::xlsx::sheet_names(path);
          bool present = std::find(names.begin(), names.end(), sheet_name) != names.end();
          // Read as the writer will read it first.
          bool first = true;
          auto seen = xlsx::for_each_row(path, sheet_name, [&](const xlsx::SheetRow& r) {
            for (std::size_t i = 0; i < r.size(); ++i) {
              if (held.size() <= r.col(i)) held.resize(r.col(i) + 1, 0);
              held[r.col(i)] = HOLDS_VALUE;
            }
            if (!first) return;
            first = false;
            head_row = r.number;
            head.assign(r.col(r.size() - 1) + 1, std::string());
            for (std::size_t i = 0; i < r.size(); ++i) head[r.col(i)] = header_text(r, i);
          });
          // A formula or an empty text is no value of the read, yet no place for a new key.
          if (held.size() < seen.occupied.size()) held.resize(seen.occupied.size(), 0);
          for (std::size_t c = 0; c < seen.occupied.size(); ++c)
            if (seen.occupied[c] && !held[c]) held[c] = OCCUPIED;
          existing = true;
          sheet_has_rows = present && append && seen.last_row > 0;
          if (!sheet_has_rows) head.clear(), held.clear();
        } catch (const std::exception&) {
          // Appending to a workbook that cannot be read would lose what it holds: the
          // reader's cause is the answer and the file stays as it is. Overwriting asked
          // for a new workbook anyway.
          if (append) throw;
        }
      }
      xlsx::HeaderCells header;
      header.row = head_row;
      std::vector<std::pair<std::size_t, xlsx::DateCell>> dated;
      auto rows = rows_of(data, !sheet_has_rows, ctx, head, held, header.cells, dated);
      auto cells = cells_of(rows, existing);
      for (const auto& [col, date] : dated) cells.front()[col] = date;
      if (existing) {
        xlsx::write_sheet_rows(path, sheet_name, cells, !append, {}, header);
      } else {
        xlsx::create_workbook(path, sheet_name, cells);
      }
      return {{"file_path", path}, {"status", "Success"}};
    } catch (const std::exception& e) {
      const std::string why = json_limits::clean_message(e);
      return failed_result({{"file_path", ""}, {"status", "Error: " + why}}, why);
    }
  }

 private:
  static constexpr char HOLDS_VALUE = 1, OCCUPIED = 2;
  // Maps appended below a header row (`head`) go to the columns their keys name, as the
  // reader names them (ColumnKeys, also for the columns right of the header row that hold
  // values), so a value read under a repeated header goes back under that one; a key no
  // column is named by takes the first column right of the header row that holds nothing
  // (`held`: by column, whether a row holds a value there, or a formula or an empty text), its key its header (`new_headers`). Where no key names a
  // column, the keys' own order from column A.
  static std::vector<std::uint32_t> columns_of(const std::vector<std::string>& keys, const std::vector<std::string>& head,
                                               const std::vector<char>& held,
                                               std::vector<std::pair<std::uint32_t, std::string>>& new_headers) {
    std::vector<std::uint32_t> cols(keys.size());
    for (std::uint32_t i = 0; i < keys.size(); ++i) cols[i] = i;
    if (head.empty()) return cols;
    ColumnKeys named(head);
    std::unordered_map<std::string, std::uint32_t> column;
    const std::size_t width = std::max(head.size(), held.size());
    for (std::uint32_t c = 0; c < width; ++c)
      if (c < head.size() || (c < held.size() && held[c] == HOLDS_VALUE)) column.emplace(named.key(c), c);
    std::vector<char> taken(held);
    taken.resize(std::max(width, keys.size()) + 1, 0);
    for (std::uint32_t c = 0; c < head.size(); ++c)
      if (!head[c].empty()) taken[c] = 1;
    std::vector<std::size_t> unnamed;
    bool any = false;
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (auto it = column.find(keys[i]); it != column.end()) {
        cols[i] = it->second;
        taken[it->second] = 1;
        any = true;
      } else {
        unnamed.push_back(i);
      }
    if (!any) {
      for (std::uint32_t i = 0; i < keys.size(); ++i) cols[i] = i;
      new_headers.clear();
      return cols;
    }
    std::vector<std::pair<std::uint32_t, std::string>> fresh;
    // Right of the header row (a spacer among the headers stays one).
    auto next = static_cast<std::uint32_t>(head.size());
    for (const std::size_t i : unnamed) {
      while (next < taken.size() && taken[next]) ++next;
      if (next >= xlsx::MAX_COLUMNS) throw Error::invalid_input("no column is left for '" + keys[i] + "'");
      if (next >= taken.size()) taken.resize(next + 1, 0);
      taken[next] = 1;
      fresh.emplace_back(next, keys[i]);
      cols[i] = next;
    }
    new_headers = std::move(fresh);
    return cols;
  }

  static std::vector<std::vector<Json>> rows_of(const Json& data, bool sheet_empty, NodeContext& ctx,
                                                const std::vector<std::string>& head, const std::vector<char>& held,
                                                std::vector<std::pair<std::uint32_t, std::string>>& new_headers,
                                                std::vector<std::pair<std::size_t, xlsx::DateCell>>& dated_header) {
    std::vector<std::vector<Json>> rows;
    if (data.is_null()) return rows;
    if (!data.is_array()) {
      rows.push_back({cell_value(data)});
      return rows;
    }
    if (data.empty()) {
      ctx.log("[ExcelWriter] No data to write");
      return rows;
    }
    if (data[0].is_object()) {
      std::vector<std::string> keys;
      for (const auto& [k, v] : data[0].items()) keys.push_back(k);
      if (sheet_empty) {
        // A copy of a read: the source's header cells for the keys the read made up.
        std::vector<Json> header(keys.begin(), keys.end());
        // A date is written as a date cell (the header row's text stands in until then).
        if (auto source = MadeUpKeys::headers_for(keys, ctx.node_services().workbook_keys_file))
          for (std::size_t i = 0; i < header.size() && i < source->size(); ++i) {
            if (auto date = MadeUpKeys::date_of((*source)[i]))
              dated_header.emplace_back(i, *date);
            else
              header[i] = (*source)[i];
          }
        rows.push_back(std::move(header));
      }
      const std::vector<std::uint32_t> cols =
          columns_of(keys, sheet_empty ? std::vector<std::string>() : head, held, new_headers);
      const std::uint32_t span = cols.empty() ? 0 : *std::max_element(cols.begin(), cols.end()) + 1;
      for (const auto& item : data) {
        if (!item.is_object()) throw Error::invalid_input("every item must be a map, got " + shown_value(item));
        // Columns no key names stay empty.
        std::vector<Json> row(span);
        for (std::size_t i = 0; i < keys.size(); ++i) row[cols[i]] = item.contains(keys[i]) ? cell_value(item[keys[i]]) : Json("");
        rows.push_back(std::move(row));
      }
    } else if (data[0].is_array()) {
      for (const auto& item : data) {
        if (!item.is_array()) throw Error::invalid_input("every item must be a list, got " + shown_value(item));
        std::vector<Json> row;
        for (const auto& v : item) row.push_back(cell_value(v));
        rows.push_back(std::move(row));
      }
    } else {
      for (const auto& v : data) rows.push_back({cell_value(v)});
    }
    return rows;
  }
};

}  // namespace

NodeTypeList workbook_node_types() {
  auto reader = type_info("excel_reader", "ExcelReaderNode", "Excel Reader", "Read data from Excel files", "📊", "Input",
                          "excelReader");
  reader.outputs = {out_port("data", P::Json, "Data rows or column values"), out_port("count", P::Text, "Row count"),
                    out_port("headers", P::Json, "Sheet headers")};
  reader.fields = {
      file_field("file_path", "Excel File (.xlsx)"),
      text_field("sheet_name", "Sheet Name (Empty = Active)"),
      dropdown_field("read_mode", "Read Mode", "all_rows", {"all_rows", "specific_column"}),
      text_field("column_name", "Column Name/Letter (e.g. 'A' or 'Name')"),
      number_field("header_row", "Header Row Number", 1),
  };
  auto writer = type_info("excel_writer", "ExcelWriterNode", "Save Excel", "Save data to local Excel file", "💾", "Output",
                          "excelWriter");
  writer.inputs = {in_port("data", P::Json, "Data rows (list of dicts or values)")};
  writer.outputs = {out_port("file_path", P::File, "Saved file path"), out_port("status", P::Text, "Status message")};
  writer.fields = {
      file_field("file_path", "Output File Path (.xlsx)"),
      text_field("sheet_name", "Sheet Name", "Sheet1"),
      dropdown_field("mode", "Write Mode", "overwrite", {"overwrite", "append"}),
  };
  return {describe<ExcelReaderNode>(std::move(reader)), describe<ExcelWriterNode>(std::move(writer))};
}

}  // namespace calderix::workflow
