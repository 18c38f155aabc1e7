#include "core/sheets/excel_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "core/config.h"
#include "core/sheets/xlsx.h"
#include "core/util/error.h"
#include "core/util/ids.h"
#include "core/util/json_fields.h"
#include "core/util/json_store.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/time_util.h"

namespace calderix::sheets {
namespace fs = std::filesystem;

json ExcelRecord::to_json() const {
  return json{{"id", id},
              {"path", path},
              {"title", title},
              {"created_at", created_at},
              {"last_modified", last_modified},
              {"exists", exists},
              {"status", status},
              {"categoryId", categoryId},
              {"hashtags", hashtags}};
}

ExcelRecord ExcelRecord::from_json(const json& j) {
  ExcelRecord r;
  r.id = jf::string_or(j, "id");
  r.path = jf::string_or(j, "path");
  r.title = jf::string_or(j, "title");
  r.created_at = jf::string_or(j, "created_at");
  r.last_modified = jf::string_or(j, "last_modified");
  r.exists = jf::bool_or(j, "exists", true);
  r.status = jf::string_or(j, "status", "pending");
  r.categoryId = jf::string_or(j, "categoryId");
  r.hashtags = jf::string_or(j, "hashtags");
  return r;
}

struct ExcelManager::Registry {
  fs::path file;
  std::mutex mutex;
  std::vector<ExcelRecord> records;

  // Caller holds the mutex.
  void load() {
    records.clear();
    auto r = json_store::read(file, json::array());
    if (r.status == json_store::ReadStatus::Missing) return;
    if (r.status != json_store::ReadStatus::Ok) {
      log::console("[ExcelManager] Error loading registry: " + r.error);
      return;
    }
    if (!r.value.is_array()) {
      log::console("[ExcelManager] Error loading registry: not a list");
      return;
    }
    for (const auto& item : r.value)
      if (item.is_object()) records.push_back(ExcelRecord::from_json(item));
  }
  void save() {
    json list = json::array();
    for (const auto& r : records) list.push_back(r.to_json());
    json_store::WriteOptions options;
    options.failure_line = "[ExcelManager] Error saving registry: ";
    json_store::write(file, list, options);
  }
  ExcelRecord* find(const std::string& id) {
    auto it = std::find_if(records.begin(), records.end(), [&](const ExcelRecord& r) { return r.id == id; });
    return it == records.end() ? nullptr : &*it;
  }
};

namespace {

// One registry per file in the process; every ExcelManager of that file shares it.
std::shared_ptr<ExcelManager::Registry> registry_for(const fs::path& file) {
  static std::mutex mutex;
  static std::map<fs::path, std::shared_ptr<ExcelManager::Registry>> registries;  // for the process
  std::lock_guard lock(mutex);
  if (auto it = registries.find(file); it != registries.end()) return it->second;
  auto r = std::make_shared<ExcelManager::Registry>();
  r->file = file;
  {
    std::lock_guard reg_lock(r->mutex);
    r->load();
  }
  registries[file] = r;
  return r;
}

std::string mtime_iso(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return {};
  auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(t));
  return iso_format(sys);
}

std::string normalised(const std::string& p) {
  fs::path n = fs::path(p).lexically_normal();
  n.make_preferred();
  std::string s = n.generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

bool same_path(const std::string& a, const std::string& b) { return normalised(a) == normalised(b); }

std::vector<std::string> header_names(const std::vector<std::string>& first_row) {
  std::vector<std::string> out;
  out.reserve(first_row.size());
  for (size_t i = 0; i < first_row.size(); ++i)
    out.push_back(first_row[i].empty() ? fmt::format("Column_{}", i) : first_row[i]);
  return out;
}

ExcelManager::ExcelManager(const fs::path& storage_dir) {
  fs::path dir = storage_dir.is_absolute() ? storage_dir : config::work_dir() / storage_dir;
  std::error_code ec;
  fs::create_directory(dir, ec);
  registry_ = registry_for(fs::weakly_canonical(dir, ec) / "excel_sheets.json");
}

const fs::path& ExcelManager::registry_file() const { return registry_->file; }

std::vector<ExcelRecord> ExcelManager::get_files() {
  std::lock_guard lock(registry_->mutex);
  registry_->load();
  bool changed = false;
  for (auto& r : registry_->records) {
    std::error_code ec;
    bool exists = !r.path.empty() && fs::exists(r.path, ec);
    if (exists != r.exists) {
      r.exists = exists;
      changed = true;
    }
    if (exists) {
      std::string m = mtime_iso(r.path);
      if (!m.empty() && m != r.last_modified) {
        r.last_modified = m;
        changed = true;
      }
    }
  }
  if (changed) registry_->save();
  return registry_->records;
}

std::optional<ExcelRecord> ExcelManager::get_file(const std::string& file_id) {
  std::lock_guard lock(registry_->mutex);
  if (auto* r = registry_->find(file_id)) return *r;
  return std::nullopt;
}

std::optional<ExcelRecord> ExcelManager::add_file(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) return std::nullopt;
  std::string ext = text::ascii_lower(fs::path(path).extension().string());
  if (ext != ".xlsx" && ext != ".xlsm") return std::nullopt;
  std::lock_guard lock(registry_->mutex);
  for (const auto& r : registry_->records)
    if (same_path(r.path, path)) return r;
  ExcelRecord r;
  r.id = uuid4();
  r.path = path;
  r.title = fs::path(path).filename().string();
  r.created_at = now_iso();
  r.last_modified = mtime_iso(path);
  r.exists = true;
  registry_->records.push_back(r);
  registry_->save();
  return r;
}

void ExcelManager::remove_file(const std::string& file_id) {
  std::lock_guard lock(registry_->mutex);
  auto& v = registry_->records;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const ExcelRecord& r) { return r.id == file_id; }), v.end());
  registry_->save();
}

bool ExcelManager::update_metadata(const std::string& file_id, const std::optional<std::string>& status,
                                   const std::optional<std::string>& category_id,
                                   const std::optional<std::string>& hashtags) {
  std::lock_guard lock(registry_->mutex);
  auto* r = registry_->find(file_id);
  if (!r) return false;
  if (status) r->status = *status;
  if (category_id) r->categoryId = *category_id;
  if (hashtags) r->hashtags = *hashtags;
  registry_->save();
  return true;
}

bool ExcelManager::set_title(const std::string& file_id, const std::string& title) {
  std::lock_guard lock(registry_->mutex);
  auto* r = registry_->find(file_id);
  if (!r) return false;
  r->title = title;
  registry_->save();
  return true;
}

SheetContent ExcelManager::get_sheet_content(const std::string& file_id) {
  std::string path;
  {
    std::lock_guard lock(registry_->mutex);
    auto* r = registry_->find(file_id);
    if (!r) throw Error::not_found("File not found in registry");
    path = r->path;
  }
  std::error_code ec;
  if (!fs::exists(path, ec)) throw Error::not_found("File not found on disk: " + path);
  xlsx::Sheet sheet;
  try {
    // Reads need no lock: a write replaces the workbook whole by a rename.
    sheet = xlsx::read_active_sheet(path);
  } catch (const std::exception& e) {
    throw Error::invalid_input(std::string("Failed to read Excel file: ") + e.what());
  }
  SheetContent out;
  if (sheet.rows.empty()) return out;
  // Row 1 across the sheet's whole width: data right of the last header keeps its column.
  const xlsx::SheetRow* first = sheet.row(1);
  out.headers = header_names(first ? first->texts(sheet.width) : std::vector<std::string>(sheet.width));
  auto next = sheet.rows.begin();
  if (first) ++next;
  for (std::uint32_t n = 2; n <= sheet.last_row(); ++n) {
    const xlsx::SheetRow* cells = next != sheet.rows.end() && next->number == n ? &*next++ : nullptr;
    json row = json::object();
    for (std::uint32_t c = 0; c < out.headers.size(); ++c)
      row[out.headers[c]] = cells ? std::string(cells->text_at(c)) : std::string();
    out.rows.push_back(std::move(row));
  }
  return out;
}

void ExcelManager::update_cell(const std::string& file_id, long long row_index, const std::string& column_name,
                               const std::string& value) {
  std::lock_guard lock(registry_->mutex);
  auto* r = registry_->find(file_id);
  if (!r) throw Error::not_found("File not found");
  const std::string prefix = "Failed to update Excel file: ";
  if (row_index < 0)
    throw Error::invalid_input(prefix + fmt::format("row_index {} is below 0 (row 1 holds the headers)", row_index));
  if (row_index + 2 > static_cast<long long>(xlsx::MAX_ROWS))
    throw Error::invalid_input(prefix + fmt::format("row_index {} is beyond the last row", row_index));
  try {
    xlsx::write_cell(
        r->path, static_cast<std::uint32_t>(row_index + 2),
        [&](const std::vector<std::string>& first_row) {
          auto names = header_names(first_row);
          auto it = std::find(names.begin(), names.end(), column_name);
          if (it == names.end()) throw Error::not_found(fmt::format("Column '{}' not found", column_name));
          return static_cast<std::uint32_t>(it - names.begin());
        },
        value);
  } catch (const Error& e) {
    throw Error(e.kind(), prefix + e.what(), e.upstream_status()).with_http_status(e.http_status());
  } catch (const std::exception& e) {
    throw Error::internal(prefix + e.what());
  }
  r->last_modified = now_iso();
  registry_->save();
}

}  // namespace calderix::sheets
