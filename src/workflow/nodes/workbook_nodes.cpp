// Workbook nodes: excel_reader hands on the rows of one sheet (or one column's values);
// excel_writer saves rows from the workflow into one sheet, keeping the workbook's others.
#include <fmt/format.h>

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
    try {
      // The one cell reader: rows holding no value cost nothing and are not there.
      const auto sheet = xlsx::read_sheet(path, text_of(setting("sheet_name", "")));
      if (sheet.last_row() < header_row) return none;
      const xlsx::SheetRow* head = sheet.row(static_cast<std::uint32_t>(header_row));
      // The columns holding a value somewhere: data right of the header row keeps its column,
      // and a sheet whose data lies far right costs its cells, not its width.
      const std::vector<std::uint32_t> columns = sheet.columns();
      Json headers = Json::array();
      for (std::uint32_t c : columns) {
        Json cell = cell_at(head, c);
        std::string h = empty_cell(cell) ? std::string() : text::strip(text_of(cell));
        headers.push_back(h.empty() ? "Col_" + std::to_string(c + 1) : h);
      }
      auto below = std::upper_bound(sheet.rows.begin(), sheet.rows.end(), header_row,
                                    [](std::size_t n, const xlsx::SheetRow& r) { return n < r.number; });
      Json data = Json::array();
      std::string mode = text_of(setting("read_mode", "all_rows"));
      std::string column = text::strip(text_of(setting("column_name", "")));
      if (mode == "specific_column" && !column.empty()) {
        std::optional<std::size_t> col = column_letters_index(column);
        if (!col)
          for (std::size_t i = 0; i < headers.size() && !col; ++i)
            if (text::lower(headers[i].get<std::string>()) == text::lower(column)) col = columns[i];
        if (!col) {
          ctx.log("[ExcelReader] Column not found: " + column);
        } else {
          for (auto r = below; r != sheet.rows.end(); ++r) {
            Json cell = cell_at(&*r, *col);
            if (!empty_cell(cell)) data.push_back(text_of(cell));
          }
        }
      } else {
        // One member per distinct header, at the first one's place with the right-hand
        // one's value; members are appended without a search (a map's lookup is linear).
        struct Key {
          std::string name;
          std::uint32_t col;
        };
        std::vector<Key> keys;
        std::unordered_map<std::string, std::size_t> seen;
        for (std::size_t i = 0; i < columns.size(); ++i) {
          const std::string& h = headers[i].get_ref<const std::string&>();
          auto [it, fresh] = seen.emplace(h, keys.size());
          if (fresh) keys.push_back({h, columns[i]});
          else keys[it->second].col = columns[i];
        }
        // Rows holding no value are skipped, and the reader never gives them.
        data.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(sheet.rows.end() - below));
        for (auto r = below; r != sheet.rows.end(); ++r) {
          Json rec = Json::object();
          auto& members = rec.get_ref<Json::object_t&>();
          members.reserve(keys.size());
          for (const auto& k : keys) {
            Json v = cell_at(&*r, k.col);
            members.emplace_back(k.name, v.is_null() ? Json("") : std::move(v));
          }
          data.push_back(std::move(rec));
        }
      }
      std::string count = std::to_string(data.size());
      return {{"data", std::move(data)}, {"count", count}, {"headers", std::move(headers)}};
    } catch (const std::exception& e) {
      none["error"] = json_limits::clean_message(e);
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
