#include "core/sheets/excel_api.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "core/config.h"
#include "core/sheets/xlsx.h"
#include "core/util/error.h"
#include "core/util/json_fields.h"
#include "core/util/log.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"
#include "core/util/time_util.h"

namespace calderix::sheets {
namespace fs = std::filesystem;

namespace {

xlsx::CellValue cell_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return std::monostate{};
    case json::value_t::string:
      if (v.get_ref<const std::string&>().empty()) return std::monostate{};
      return v.get<std::string>();
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer: return v.get<long long>();
    case json::value_t::number_unsigned: return static_cast<double>(v.get<unsigned long long>());
    case json::value_t::number_float: return v.get<double>();
    default: throw Error::invalid_input(fmt::format("Cannot convert {} to Excel", py::py_repr(v)));
  }
}

// Reserves a free name in `folder` by creating it exclusively: two workbooks made in the
// same second (in this process or another) get "_2", "_3", ... instead of one overwriting
// the other.
fs::path reserve_name(const fs::path& folder, const std::string& stem, const std::string& stamp) {
  for (int n = 1;; ++n) {
    std::string name = stem + "_" + stamp + (n > 1 ? fmt::format("_{}", n) : "") + ".xlsx";
    fs::path p = folder / name;
#ifdef _WIN32
    std::FILE* f = _wfopen(p.c_str(), L"wx");
#else
    std::FILE* f = std::fopen(p.string().c_str(), "wx");
#endif
    if (f) {
      std::fclose(f);
      return p;
    }
    if (errno != EEXIST || n > 10000)
      throw Error::internal(fmt::format("Cannot create {}: {}", p.string(), std::strerror(errno)));
  }
}

fs::path in_work_dir(const fs::path& p) { return p.is_absolute() ? p : config::work_dir() / p; }

}  // namespace

std::string safe_file_stem(const std::string& title) {
  std::string kept;
  for (char32_t c : text::to_code_points(title))
    if (text::is_alnum(c) || c == ' ' || c == '-' || c == '_') text::append_utf8(kept, c);
  return text::strip(kept);
}

ExcelApiClient::ExcelApiClient(const fs::path& output_dir) : output_dir_(in_work_dir(output_dir)) {
  std::error_code ec;
  fs::create_directories(output_dir_, ec);
}

ExcelApiClient create_excel_api(const fs::path& output_dir) { return ExcelApiClient(output_dir); }

ExcelCreateResult ExcelApiClient::create_excel_from_json(const json& json_content,
                                                         const std::optional<std::string>& title,
                                                         const std::string& status, const std::string& category_id,
                                                         const std::string& hashtags,
                                                         const std::optional<std::string>& output_path) {
  std::string sheet_title = title && !title->empty() ? *title : jf::string_or(json_content, "title");
  const json* content = jf::member(json_content, "content");
  if (!content) throw Error::invalid_input("JSON content must have 'content' array");
  return create(*content, jf::object_or_empty(json_content, "header"), sheet_title, status, category_id, hashtags,
                output_path);
}

ExcelCreateResult ExcelApiClient::create_excel_from_rows(const json& content, const std::string& title,
                                                         const std::string& status, const std::string& category_id,
                                                         const std::string& hashtags,
                                                         const std::optional<std::string>& output_path) {
  return create(content, json::object(), title, status, category_id, hashtags, output_path);
}

ExcelCreateResult ExcelApiClient::create(const json& rows_in, const json& header, std::string sheet_title,
                                         const std::string& status, const std::string& category_id,
                                         const std::string& hashtags, const std::optional<std::string>& output_path) {
  if (sheet_title.empty()) sheet_title = "Untitled";
  const json* content = &rows_in;
  if (!content->is_array() || content->empty()) throw Error::invalid_input("JSON content must have 'content' array");
  if (!(*content)[0].is_object()) throw Error::invalid_input("'content' rows must be objects");

  // Build every cell first: a value no cell can hold fails before anything reaches the disk.
  // The first row's keys in their order, then keys met later in the order first met: no
  // value is dropped.
  std::vector<std::string> keys;
  std::unordered_set<std::string> known;
  for (const auto& item : *content) {
    if (!item.is_object()) throw Error::invalid_input("'content' rows must be objects");
    for (auto& [k, v] : item.items())
      if (known.insert(k).second) keys.push_back(k);
  }
  std::vector<std::vector<xlsx::CellValue>> rows;
  std::vector<xlsx::CellValue> caption_row;
  for (const auto& k : keys) {
    const json* caption = jf::member(header, k);
    caption_row.push_back(caption ? cell_of(*caption) : xlsx::CellValue(k));
  }
  rows.push_back(std::move(caption_row));
  for (const auto& item : *content) {
    if (!item.is_object()) throw Error::invalid_input("'content' rows must be objects");
    std::vector<xlsx::CellValue> row;
    for (const auto& k : keys) {
      const json* v = jf::member(item, k);
      row.push_back(v ? cell_of(*v) : xlsx::CellValue(std::monostate{}));
    }
    rows.push_back(std::move(row));
  }

  fs::path folder = output_dir_;
  if (output_path && !output_path->empty()) {
    folder = in_work_dir(*output_path);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Error::internal(fmt::format("Cannot create {}: {}", folder.string(), ec.message()));
  }
  fs::path path;
  {
    static std::mutex naming;
    std::lock_guard lock(naming);
    path = reserve_name(folder, safe_file_stem(sheet_title), format_local(real_clock().now(), "%Y%m%d_%H%M%S"));
  }
  try {
    xlsx::create_workbook(path, "Sheet1", rows);
  } catch (...) {
    std::error_code ec;
    fs::remove(path, ec);
    throw;
  }
  log::console("[ExcelAPI] Created Excel: " + path.string());

  std::optional<ExcelRecord> record;
  try {
    record = manager_.add_file(path.string());
    if (!record) throw Error::internal("Failed to add Excel to manager");
    manager_.update_metadata(record->id, status, category_id, hashtags);
    manager_.set_title(record->id, sheet_title);
  } catch (...) {
    // The caller still has the content: leave no workbook the list does not name (and no
    // record naming a removed file).
    bool untracked = !record;
    if (record) {
      try {
        manager_.remove_file(record->id);
        untracked = true;
      } catch (const std::exception&) {
      }
    }
    std::error_code ec;
    if (untracked) fs::remove(path, ec);
    throw;
  }
  return {record->id, path.string(), sheet_title};
}

std::optional<ExcelApiClient::Table> ExcelApiClient::read_excel_table(const std::string& file_id, std::string* cause,
                                                                      int* status) {
  if (status) *status = 0;
  try {
    auto content = manager_.get_sheet_content(file_id);
    auto record = manager_.get_file(file_id);
    return Table{record && !record->title.empty() ? record->title : "Sheet1", std::move(content)};
  } catch (const Error& e) {
    log::console(std::string("[ExcelAPI] Error reading Excel: ") + e.what());
    if (cause) *cause = e.what();
    if (status) *status = e.http_status();
    return std::nullopt;
  } catch (const std::exception& e) {
    log::console(std::string("[ExcelAPI] Error reading Excel: ") + e.what());
    if (cause) *cause = e.what();
    return std::nullopt;
  }
}

std::optional<SheetData> ExcelApiClient::read_excel_content(const std::string& file_id, int /*start_row*/,
                                                            std::string* cause) {
  auto table = read_excel_table(file_id, cause);
  if (!table) return std::nullopt;
  SheetData d;
  d.sheet_name = std::move(table->sheet_name);
  d.headers = table->content.headers;
  d.rows = table->content.rows();
  d.row_count = static_cast<long long>(d.rows.size());
  return d;
}

bool ExcelApiClient::write_excel_cell(const std::string& file_id, const std::string& /*sheet_name*/,
                                      const std::string& header, long long row_index, const std::string& value,
                                      std::string* cause, std::string* cell) {
  try {
    std::string written = manager_.update_cell(file_id, row_index, header, value);
    log::consolef("[ExcelAPI] Updated cell: {}, row {} ({})", header, row_index, written);
    if (cell) *cell = std::move(written);
    return true;
  } catch (const std::exception& e) {
    log::console(std::string("[ExcelAPI] Error writing cell: ") + e.what());
    if (cause) *cause = e.what();
    return false;
  }
}

json ExcelApiClient::write_excel_batch(const std::string& file_id, const json& updates) {
  try {
    if (!updates.is_array()) throw Error::invalid_input("updates must be a list");
    long long n = 0;
    for (const auto& u : updates) {
      const json* header = jf::member(u, "header");
      const json* row = jf::member(u, "row_index");
      const json* value = jf::member(u, "value");
      for (auto [p, key] : {std::pair{header, "header"}, {row, "row_index"}, {value, "value"}})
        if (!p) throw Error::invalid_input(fmt::format("Missing key '{}'", key));
      if (!header->is_string()) throw Error::invalid_input("'header' must be a text");
      if (!row->is_number_integer()) throw Error::invalid_input("'row_index' must be a whole number");
      manager_.update_cell(file_id, row->get<long long>(), header->get<std::string>(),
                           value->is_string() ? value->get<std::string>() : py::py_str(*value));
      ++n;
    }
    log::consolef("[ExcelAPI] Batch updated {} cells", n);
    return json{{"status", "success"}, {"updated_count", n}};
  } catch (const std::exception& e) {
    log::console(std::string("[ExcelAPI] Error in batch write: ") + e.what());
    return json{{"status", "error"}, {"message", e.what()}};
  }
}

bool ExcelApiClient::delete_excel(const std::string& file_id) {
  try {
    auto record = manager_.get_file(file_id);
    if (!record) return false;
    // Untracked first: a list that cannot be saved leaves the workbook and its record as they were.
    manager_.remove_file(file_id);
    std::error_code ec;
    if (fs::exists(record->path, ec) && !fs::remove(record->path, ec) && ec)
      throw Error::internal(fmt::format("Could not delete {}: {} (it is no longer listed)", record->path, ec.message()));
    log::console("[ExcelAPI] Deleted Excel: " + file_id);
    return true;
  } catch (const std::exception& e) {
    log::console(std::string("[ExcelAPI] Error deleting Excel: ") + e.what());
    throw;
  }
}

std::vector<ExcelRecord> ExcelApiClient::list_excel_files() { return manager_.get_files(); }

}  // namespace calderix::sheets
