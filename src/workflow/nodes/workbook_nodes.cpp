// Workbook nodes: excel_reader hands on the rows of one sheet (or one column's values);
// excel_writer saves rows from the workflow into one sheet, keeping the workbook's others.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unordered_map>

#include "core/sheets/xlsx.h"
#include "core/util/error.h"
#include "core/util/json_limits.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"
#include "workflow/nodes/node_family.h"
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

// The rows below the header row as maps, built as the sheet streams by: every column from
// A to the table's last is a member at its true position ("Col_<n>" for an empty header),
// so a read-then-append round trip puts each value back under its own header. One member
// per distinct header, at the first one's place with the right-hand one's value. A table
// past xlsx::MAX_TABLE_CELLS stops being built the moment it passes the bound and is
// refused with its size once the sheet has been read to its end. A row holding values
// under fewer than half the keys is kept with those alone and filled out only once the
// table is known to fit, so a sparse sheet that stretches far right is refused for about
// the cost of its cells, never of the table it asks for.
class RowTable {
 public:
  explicit RowTable(std::size_t header_row) : header_row_(header_row) {}

  // Rows in ascending order; false for one that is not (the caller reads the sorted sheet).
  bool add(const xlsx::SheetRow& r) {
    if (r.number <= last_number_) return false;
    last_number_ = r.number;
    widen(r.col(r.size() - 1) + 1);
    if (r.number < header_row_) return true;
    if (r.number == header_row_) {
      for (std::size_t i = 0; i < r.size(); ++i) {
        Json cell = json_of(r.value(i));
        std::string h = empty_cell(cell) ? std::string() : text::strip(text_of(cell));
        if (!h.empty()) names_[r.col(i)] = std::move(h);
      }
      rebuild_keys();
      cell_of_key_.assign(keys_.size(), NONE);
      return true;
    }
    const std::uint64_t rows = r.number - header_row_ + 1;
    if (!over_ && rows * width_ > xlsx::MAX_TABLE_CELLS) {
      over_ = true;
      Json::array_t().swap(data_);  // given back at once: the answer will be a refusal
      std::vector<bool>().swap(sparse_);
    }
    if (over_) return true;
    cell_of_key_.resize(keys_.size(), NONE);
    std::size_t present = 0;
    for (std::size_t i = 0; i < r.size(); ++i)
      if (std::int32_t k = key_of_[r.col(i)]; k >= 0) {
        cell_of_key_[static_cast<std::size_t>(k)] = i;
        ++present;
      }
    Json rec = Json::object();
    auto& members = rec.get_ref<Json::object_t&>();
    if (present * 2 < keys_.size()) {
      // Sparse: its values alone, in key order; finish() fills it out.
      std::vector<std::size_t> ks;
      ks.reserve(present);
      for (std::size_t i = 0; i < r.size(); ++i)
        if (std::int32_t k = key_of_[r.col(i)]; k >= 0) ks.push_back(static_cast<std::size_t>(k));
      std::sort(ks.begin(), ks.end());
      members.reserve(ks.size());
      for (std::size_t k : ks) {
        members.emplace_back(keys_[k].name, cell_json(r, cell_of_key_[k]));
        cell_of_key_[k] = NONE;
      }
      data_.push_back(std::move(rec));
      sparse_.push_back(true);
      return true;
    }
    members.reserve(keys_.size());
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      const std::size_t i = cell_of_key_[k];
      if (i == NONE) {
        members.emplace_back(keys_[k].name, "");
      } else {
        members.emplace_back(keys_[k].name, cell_json(r, i));
        cell_of_key_[k] = NONE;
      }
    }
    data_.push_back(std::move(rec));
    sparse_.push_back(false);
    return true;
  }

  // After the last row: `summary` gives the width empty texts reach and the last row.
  Json finish(const xlsx::SheetSummary& summary) {
    widen(summary.width);
    const std::uint64_t rows = summary.last_row >= header_row_ ? summary.last_row - header_row_ + 1 : 0;
    xlsx::check_table_size(rows, width_);
    // Columns met after a row was built are empty in it; a sparse row gets every key.
    for (std::size_t r = 0; r < data_.size(); ++r) {
      auto& members = data_[r].get_ref<Json::object_t&>();
      if (!sparse_[r]) {
        for (std::size_t k = members.size(); k < keys_.size(); ++k) members.emplace_back(keys_[k].name, "");
        continue;
      }
      Json::object_t full;
      full.reserve(keys_.size());
      auto next = members.begin();
      for (const auto& key : keys_) {
        if (next != members.end() && next->first == key.name)
          full.emplace_back(key.name, std::move((next++)->second));
        else
          full.emplace_back(key.name, "");
      }
      // Keys are const: the members are swapped in, never assigned.
      members.swap(full);
    }
    std::vector<bool>().swap(sparse_);
    // Handed over, never copied: the rows are most of the answer's memory.
    Json out = Json::array();
    out.get_ref<Json::array_t&>().swap(data_);
    return out;
  }
  bool has_header_row() const { return last_number_ >= header_row_; }
  Json headers() const {
    Json out = Json::array();
    for (std::uint32_t c = 0; c < width_; ++c) out.push_back(names_[c]);
    return out;
  }

 private:
  struct Key {
    std::string name;
    std::uint32_t col;  // the right-hand column of that name
  };
  // Columns up to `width` get their names ("Col_<n>" until the header row names them).
  void widen(std::uint32_t width) {
    for (std::uint32_t c = width_; c < width; ++c) {
      names_.push_back("Col_" + std::to_string(c + 1));
      key_of_.push_back(-1);
    }
    if (width <= width_) return;
    const std::uint32_t from = width_;
    width_ = width;
    for (std::uint32_t c = from; c < width; ++c) assign_key(c);
  }
  void rebuild_keys() {
    keys_.clear();
    seen_.clear();
    std::fill(key_of_.begin(), key_of_.end(), -1);
    for (std::uint32_t c = 0; c < width_; ++c) assign_key(c);
  }
  void assign_key(std::uint32_t c) {
    auto [it, fresh] = seen_.emplace(names_[c], keys_.size());
    if (fresh) {
      keys_.push_back({names_[c], c});
    } else {
      // A later column of a name already met: its value is the one kept, so rows built
      // before it (which do not reach it) hold an empty text there.
      Key& k = keys_[it->second];
      key_of_[k.col] = -1;
      k.col = c;
      for (std::size_t r = 0; r < data_.size(); ++r) {
        auto& members = data_[r].get_ref<Json::object_t&>();
        if (!sparse_[r]) {
          if (it->second < members.size()) (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second = "";
          continue;
        }
        for (auto& m : members)
          if (m.first == k.name) m.second = "";
      }
    }
    key_of_[c] = static_cast<std::int32_t>(it->second);
  }

  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::size_t header_row_;
  std::uint32_t last_number_ = 0, width_ = 0;
  bool over_ = false;
  std::vector<std::size_t> cell_of_key_;  // scratch of add(): the row's cell under each key
  std::vector<std::string> names_;     // by column
  std::vector<std::int32_t> key_of_;   // by column: its key, -1 for one a later column shadows
  std::vector<Key> keys_;
  std::unordered_map<std::string, std::size_t> seen_;
  Json::array_t data_;
  std::vector<bool> sparse_;  // by row of data_: built with its values alone
};

class ExcelReaderNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json&, NodeContext& ctx) override {
    Json none = {{"data", Json::array()}, {"count", "0"}, {"headers", Json::array()}};
    std::string path = text_of(setting("file_path", ""));
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) {
      ctx.log("[ExcelReader] File not found: " + path);
      return none;
    }
    double hr = number_of(setting("header_row", 1)).value_or(1);
    std::size_t header_row = std::isfinite(hr) && hr >= 1 ? static_cast<std::size_t>(std::min(hr, 1e7)) : 1;
    const std::string sheet_name = text_of(setting("sheet_name", ""));
    try {
      std::string mode = text_of(setting("read_mode", "all_rows"));
      std::string column = text::strip(text_of(setting("column_name", "")));
      if (mode == "specific_column" && !column.empty()) return one_column(path, sheet_name, header_row, column, ctx);
      // Built as the rows stream by: no copy of the sheet is kept beside the answer.
      RowTable table(header_row);
      bool ordered = true;
      auto summary = xlsx::for_each_row(path, sheet_name, [&](const xlsx::SheetRow& r) {
        if (ordered && !table.add(r)) ordered = false;
      });
      if (!ordered) {
        // Rows out of order (rare): the reader's sorted copy, merged as it merges them.
        const auto sheet = xlsx::read_sheet(path, sheet_name);
        table = RowTable(header_row);
        for (const auto& r : sheet.rows) table.add(r);
      }
      note_skipped(summary, ctx);
      if (!table.has_header_row()) return none;
      Json out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      // Room for all three first: a member's key is const, so a growing object copies its
      // members (the whole table) rather than moving them.
      members.reserve(3);
      members.emplace_back("data", table.finish(summary));
      members.emplace_back("count", std::to_string(members.front().second.size()));
      members.emplace_back("headers", table.headers());
      return out;
    } catch (const std::exception& e) {
      none["error"] = json_limits::clean_message(e);
      return none;
    }
  }

 private:
  static void note_skipped(const xlsx::SheetSummary& summary, NodeContext& ctx) {
    if (!summary.skipped_active.empty())
      ctx.log(fmt::format("[ExcelReader] The active sheet '{}' is not a worksheet: reading '{}', the first worksheet",
                          summary.skipped_active, summary.name));
  }

  // The text forms of one column's non-empty cells below the header row. Not a table: its
  // size is the column's, whatever the sheet's width.
  Json one_column(const std::string& path, const std::string& sheet_name, std::size_t header_row,
                  const std::string& column, NodeContext& ctx) {
    Json none = {{"data", Json::array()}, {"count", "0"}, {"headers", Json::array()}};
    const auto sheet = xlsx::read_sheet(path, sheet_name);
    note_skipped({sheet.name, sheet.width, sheet.last_row(), sheet.blank_end, sheet.skipped_active}, ctx);
    if (sheet.last_row() < header_row) return none;
    const xlsx::SheetRow* head = sheet.row(static_cast<std::uint32_t>(header_row));
    Json headers = Json::array();
    for (std::uint32_t c = 0; c < sheet.width; ++c) {
      Json cell = cell_at(head, c);
      std::string h = empty_cell(cell) ? std::string() : text::strip(text_of(cell));
      headers.push_back(h.empty() ? "Col_" + std::to_string(c + 1) : h);
    }
    std::optional<std::size_t> col = column_letters_index(column);
    if (!col)
      for (std::size_t i = 0; i < headers.size() && !col; ++i)
        if (text::lower(headers[i].get<std::string>()) == text::lower(column)) col = i;
    Json data = Json::array();
    if (!col) {
      ctx.log("[ExcelReader] Column not found: " + column);
    } else {
      auto below = std::upper_bound(sheet.rows.begin(), sheet.rows.end(), header_row,
                                    [](std::size_t n, const xlsx::SheetRow& r) { return n < r.number; });
      for (auto r = below; r != sheet.rows.end(); ++r) {
        Json cell = cell_at(&*r, *col);
        if (!empty_cell(cell)) data.push_back(text_of(cell));
      }
    }
    std::string count = std::to_string(data.size());
    return {{"data", std::move(data)}, {"count", count}, {"headers", std::move(headers)}};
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
    std::string path = text_of(setting("file_path", ""));
    if (path.empty())
      return failed_result({{"file_path", ""}, {"status", "Error: No output file path specified"}}, "No output file path specified");
    std::string sheet_name = text_of(setting("sheet_name", "Sheet1"));
    if (sheet_name.empty()) sheet_name = "Sheet1";
    bool append = text_of(setting("mode", "overwrite")) == "append";
    try {
      refuse_device_name(path);
      std::error_code ec;
      fs::path absolute = fs::absolute(path, ec);
      if (absolute.has_parent_path()) {
        fs::create_directories(absolute.parent_path(), ec);
        if (ec) ctx.log("[ExcelWriter] Could not create directory: " + ec.message());
      }
      // An existing workbook is edited: the target sheet gets the rows (or has its rows
      // replaced) and every other sheet stays as it was.
      bool existing = false;
      bool sheet_has_rows = false;
      if (fs::exists(path, ec)) {
        try {
          auto names = sheets::xlsx::sheet_names(path);
          bool present = std::find(names.begin(), names.end(), sheet_name) != names.end();
          // Read as the writer will read it first.
          auto seen = xlsx::for_each_row(path, sheet_name, [](const xlsx::SheetRow&) {});
          existing = true;
          sheet_has_rows = present && append && seen.last_row > 0;
        } catch (const std::exception&) {
          // Appending to a workbook that cannot be read would lose what it holds: the
          // reader's cause is the answer and the file stays as it is. Overwriting asked
          // for a new workbook anyway.
          if (append) throw;
        }
      }
      auto rows = rows_of(data, !sheet_has_rows, ctx);
      if (existing) {
        xlsx::write_sheet_rows(path, sheet_name, cells_of(rows, true), !append);
      } else {
        xlsx::create_workbook(path, sheet_name, cells_of(rows, false));
      }
      return {{"file_path", path}, {"status", "Success"}};
    } catch (const std::exception& e) {
      const std::string why = json_limits::clean_message(e);
      return failed_result({{"file_path", ""}, {"status", "Error: " + why}}, why);
    }
  }

 private:
  static std::vector<std::vector<Json>> rows_of(const Json& data, bool sheet_empty, NodeContext& ctx) {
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
      if (sheet_empty) rows.push_back(std::vector<Json>(keys.begin(), keys.end()));
      for (const auto& item : data) {
        if (!item.is_object()) throw Error::invalid_input("every item must be a map, got " + shown_value(item));
        std::vector<Json> row;
        for (const auto& k : keys) row.push_back(item.contains(k) ? cell_value(item[k]) : Json(""));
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
