#include "core/sheets/excel_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/config.h"
#include "core/sheets/xlsx.h"
#include "core/sheets/xlsx_package.h"
#include "core/util/error.h"
#include "core/util/heap_size.h"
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
  // The list's file as the last read found it: why it cannot be read, when it cannot. It is
  // then left as it is (a copy kept beside it once) and no change writes over it.
  std::optional<std::string> unreadable;

  // Caller holds the mutex.
  void load() {
    records.clear();
    unreadable.reset();
    auto r = json_store::read(file, json::array(), /*keep_corrupt=*/false);
    if (r.status == json_store::ReadStatus::Ok && !r.value.is_array()) {
      r.status = json_store::ReadStatus::WrongType;
      r.error = "top level is not a list";
    }
    if (r.status == json_store::ReadStatus::Missing) return;
    if (r.status != json_store::ReadStatus::Ok) {
      unreadable = json_store::unreadable_store(file, r);
      log::console("[ExcelManager] Error loading registry: " + unreadable.value_or(r.error));
      return;
    }
    for (const auto& item : r.value)
      if (item.is_object()) records.push_back(ExcelRecord::from_json(item));
  }
  bool write(std::string* error) {
    if (unreadable) {
      if (error) *error = *unreadable;
      return false;
    }
    json list = json::array();
    for (const auto& r : records) list.push_back(r.to_json());
    json_store::WriteOptions options;
    options.failure_line = "[ExcelManager] Error saving registry: ";
    return json_store::write(file, list, options, error);
  }
  // A change asked for that the file cannot keep is undone: the records go back to what the
  // file holds, and the caller hears why.
  void save() {
    std::string error;
    if (write(&error)) return;
    load();
    throw Error::internal("Could not save the workbook list: " + error);
  }
  // A change to the list as the file holds it now, under its lock (another studio on this
  // folder may have changed it since this one read it), written back at once: `change`
  // edits `records` and says whether there is anything to write. A list the file cannot
  // keep is undone as save() undoes it.
  bool change(const std::function<bool()>& edit) {
    std::string error;
    bool edited = false;
    json_store::WriteOptions options;
    options.failure_line = "[ExcelManager] Error saving registry: ";
    options.keep_unreadable = true;
    const bool ok = json_store::update(
        file, json::array(),
        [&](json& doc) {
          if (doc.is_array()) {
            records.clear();
            for (const auto& item : doc)
              if (item.is_object()) records.push_back(ExcelRecord::from_json(item));
          }
          edited = edit();
          if (!edited) return false;
          doc = json::array();
          for (const auto& r : records) doc.push_back(r.to_json());
          return true;
        },
        options, &error);
    if (ok) {
      unreadable.reset();
      return edited;
    }
    load();
    throw Error::internal("Could not save the workbook list: " + error);
  }
  // What the list learns by itself (a file gone, a newer time) is learnt again next time.
  void save_quietly() { write(nullptr); }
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
    // What a save killed part way left beside a workbook (its temporary file) goes at the
    // first use of the list in a process, as the stores' leftovers do: only files of the
    // studio's names whose lock is free.
    std::set<std::string> swept;
    for (const auto& rec : r->records)
      if (!rec.path.empty() && swept.insert(rec.path).second) xlsx::detail::sweep_workbook_temps(rec.path);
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

namespace {
// The column "Column_<i>" names, i written without leading zeros.
std::optional<std::uint32_t> made_up_column(const std::string& header) {
  if (!header.starts_with("Column_") || header.size() <= 7 || header.size() > 12 || (header[7] == '0' && header.size() > 8) ||
      !std::all_of(header.begin() + 7, header.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const unsigned long col = std::stoul(header.substr(7));
  if (col >= xlsx::MAX_COLUMNS) return std::nullopt;
  return static_cast<std::uint32_t>(col);
}
}  // namespace

std::uint32_t header_column(const std::vector<std::string>& names, const std::string& header) {
  // The right-hand one of equal headers: the column whose value a read shows.
  auto it = std::find(names.rbegin(), names.rend(), header);
  if (it != names.rend()) return static_cast<std::uint32_t>(names.rend() - it - 1);
  // Right of row 1's last value a column is named by its index.
  if (const auto col = made_up_column(header); col && *col >= names.size()) return *col;
  throw Error::not_found(fmt::format("Column '{}' not found", header));
}

void TableColumns::span(std::uint32_t end, std::vector<std::uint32_t>* added) {
  end = std::min(end, xlsx::MAX_COLUMNS);
  if (end <= span_) return;
  add(span_, end, added);
  span_ = end;
  // The run between the span and the first column held right of it.
  if (auto r = anchors_.lower_bound(end); r != anchors_.end() && *r - end <= FAR_GAP) add(end, *r, added);
}

void TableColumns::hold_new(std::uint32_t col, std::vector<std::uint32_t>* added) {
  if (col >= xlsx::MAX_COLUMNS) return;
  if (held_.size() <= col) held_.resize(std::max<std::size_t>(col + 1, std::min<std::size_t>(2 * held_.size(), xlsx::MAX_COLUMNS)), 0);
  held_[col] = 1;
  auto r = anchors_.upper_bound(col);
  // The column left of it that is part of the table by its own right: held, or the span's last.
  std::int64_t l = span_ > 0 ? std::int64_t(span_) - 1 : -1;
  if (r != anchors_.begin()) l = std::max<std::int64_t>(l, *std::prev(r));
  anchors_.insert(r, col);
  add(col, col + 1, added);
  if (col - l - 1 <= FAR_GAP) add(static_cast<std::uint32_t>(l + 1), col, added);
  if (r != anchors_.end() && *r - col - 1 <= FAR_GAP) add(col + 1, *r, added);
}

void TableColumns::add(std::uint32_t from, std::uint32_t to, std::vector<std::uint32_t>* added) {
  if (in_.size() < to) in_.resize(std::max<std::size_t>(to, std::min<std::size_t>(2 * in_.size(), xlsx::MAX_COLUMNS)), 0);
  for (std::uint32_t c = from; c < to; ++c)
    if (!in_[c]) {
      in_[c] = 1;
      ++count_;
      if (added) added->push_back(c);
    }
}

std::vector<std::uint32_t> TableColumns::list() const {
  std::vector<std::uint32_t> out;
  out.reserve(count_);
  for (std::uint32_t c = 0; c < in_.size(); ++c)
    if (in_[c]) out.push_back(c);
  return out;
}

ExcelManager::ExcelManager(const fs::path& storage_dir) {
  fs::path dir = storage_dir.is_absolute() ? storage_dir : config::work_dir() / storage_dir;
  std::error_code ec;
  fs::create_directory(dir, ec);
  registry_ = registry_for(fs::weakly_canonical(dir, ec) / "excel_sheets.json");
}

ExcelManager::ExcelManager(const fs::path& storage_dir, std::uint64_t read_budget) : ExcelManager(storage_dir) {
  budget_ = read_budget;
}

const fs::path& ExcelManager::registry_file() const { return registry_->file; }

std::optional<std::string> ExcelManager::unreadable() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->unreadable;
}

bool ExcelManager::tracks(const std::string& path) {
  std::lock_guard lock(registry_->mutex);
  for (const auto& known : registry_->records)
    if (same_path(known.path, path)) return true;
  return false;
}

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
  if (changed) registry_->save_quietly();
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
  ExcelRecord r;
  registry_->change([&] {
    for (const auto& known : registry_->records)
      if (same_path(known.path, path)) return r = known, false;
    r.id = uuid4();
    r.path = path;
    r.title = fs::path(path).filename().string();
    r.created_at = now_iso();
    r.last_modified = mtime_iso(path);
    r.exists = true;
    registry_->records.push_back(r);
    return true;
  });
  return r;
}

void ExcelManager::remove_file(const std::string& file_id) {
  std::lock_guard lock(registry_->mutex);
  registry_->change([&] {
    auto& v = registry_->records;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const ExcelRecord& r) { return r.id == file_id; }), v.end());
    return true;
  });
}

bool ExcelManager::update_metadata(const std::string& file_id, const std::optional<std::string>& status,
                                   const std::optional<std::string>& category_id,
                                   const std::optional<std::string>& hashtags) {
  std::lock_guard lock(registry_->mutex);
  return registry_->change([&] {
    auto* r = registry_->find(file_id);
    if (!r) return false;
    if (status) r->status = *status;
    if (category_id) r->categoryId = *category_id;
    if (hashtags) r->hashtags = *hashtags;
    return true;
  });
}

bool ExcelManager::set_title(const std::string& file_id, const std::string& title) {
  std::lock_guard lock(registry_->mutex);
  return registry_->change([&] {
    auto* r = registry_->find(file_id);
    if (!r) return false;
    r->title = title;
    return true;
  });
}

namespace {

// The length of what jf::append_json_text writes of `s` (invalid UTF-8 counted as it comes).
std::uint64_t json_text_size(std::string_view s) {
  std::uint64_t n = s.size() + 2;
  bool ascii = true;
  for (unsigned char c : s)
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 1;
    else if (c < 0x20) n += 5;
    else if (c >= 0x80) ascii = false;
  if (ascii || text::is_valid_utf8(s)) return n;
  // Invalid UTF-8 is replaced as it is written: measured by writing it (rare).
  std::string written;
  jf::append_json_text(written, s);
  return written.size();
}

}  // namespace

void TableTextSize::refuse(std::uint64_t kept, std::uint64_t filled, std::uint64_t budget, std::uint64_t row,
                           std::uint64_t columns, const xlsx::SizeCause& cause) {
  // The memory bound first: a table past both says what the read would hold.
  if (kept + filled > budget) xlsx::refuse_read_size(budget, row, columns, cause);
  xlsx::refuse_table_text(TABLE_TEXT_BUDGETS * budget, row, columns, cause);
}

std::uint64_t TableTextSize::add(const xlsx::SheetRow& row) {
  if (row.number < header_row_) return size();
  if (row.number == header_row_) {
    for (std::size_t i = 0; i < row.size(); ++i) named_[row.col(i)] = std::string(row.text(i));
    limit_ = row.col(row.size() - 1) + 1;
    head_before_ = row.size() > 1 ? row.col(row.size() - 2) + 1 : 0;
    columns_.span(limit_);
    // Keys of the header row replace the "Column_<i>" of columns met before it (rows out of order).
    keys_.clear();
    blank_ = 2;
    for (const std::uint32_t c : columns_.list()) name(c);
  } else {
    if (row.empty()) return size();
    const std::size_t n = row.size();
    // The empty rows this one adds above it: what a far cell alone makes the table cost.
    gap_ = row.number > last_ + 1 && last_ >= header_row_ ? std::uint64_t(row.number - last_ - 1) * (blank_ + 1) : 0;
    lone_row_ = n == 1 && row.number > last_ ? row.number : 0;
    lone_col_ = row.col(0);
    ++filled_rows_;
    added_.clear();
    for (std::size_t i = 0; i < n; ++i) columns_.hold(row.col(i), &added_);
    for (const std::uint32_t c : added_) name(c);
    for (std::size_t i = 0; i < n; ++i) values_ += json_text_size(row.text(i)) - 2;
  }
  last_ = std::max(last_, row.number);
  return size();
}

std::uint64_t TableTextSize::size() const {
  return (last_ > header_row_ ? (last_ - header_row_) * (blank_ + 1) : 0) + values_;
}

std::uint64_t TableTextSize::filled() const {
  // Rows met twice (out of order) are counted twice: never past the whole.
  return std::min(size(), filled_rows_ * (blank_ + 1) + values_);
}

xlsx::SizeCause TableTextSize::cause(std::uint64_t budget) const {
  const std::uint64_t text_budget = TABLE_TEXT_BUDGETS * budget;
  if (lone_row_ && lone_row_ == last_ && gap_ > 0 && size() > text_budget && size() - gap_ <= text_budget)
    return {xlsx::SizeCause::Kind::OneCellLong, xlsx::column_letters(lone_col_) + std::to_string(lone_row_)};
  // A header far right of the others: the table is as wide as that one cell makes it.
  if (limit_ != UINT32_MAX && limit_ > 26 && head_before_ * 2 < limit_)
    return {xlsx::SizeCause::Kind::OneHeaderWide, xlsx::column_letters(limit_ - 1) + std::to_string(header_row_)};
  return {};
}

void TableTextSize::name(std::uint32_t c) {
  auto it = named_.find(c);
  std::string name = it != named_.end() && !it->second.empty() ? it->second : fmt::format("Column_{}", c);
  if (keys_.insert(name).second) blank_ += json_text_size(name) + 4;
}

namespace {
struct Streamed {
  std::mutex mutex;
  StreamedReads now;
  std::map<const void*, std::pair<std::size_t, std::uint64_t>> shared;  // table -> its holders, bytes
};
Streamed& streamed() {
  static Streamed s;
  return s;
}

// What tells one reading of a sheet's rows from another (their numbers, columns and texts):
// the second reading of the file, which writes the answer, must give the rows the first
// measured, or the answer is stopped before its end.
constexpr std::uint64_t kRowsPrintStart = 14695981039346656037ull;
std::uint64_t rows_print(std::uint64_t h, const xlsx::SheetRow& row) {
  auto mix = [&h](const void* data, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  mix(&row.number, sizeof row.number);
  for (std::size_t i = 0; i < row.size(); ++i) {
    const std::uint32_t col = row.col(i);
    const std::string_view text = row.text(i);
    const std::uint64_t length = text.size();
    mix(&col, sizeof col);
    mix(&length, sizeof length);
    mix(text.data(), text.size());
  }
  return h;
}

}  // namespace

StreamedReads streamed_reads() {
  std::lock_guard lock(streamed().mutex);
  return streamed().now;
}

StreamedHold::StreamedHold() {
  std::lock_guard lock(streamed().mutex);
  ++streamed().now.readers;
}

StreamedHold::~StreamedHold() {
  std::lock_guard lock(streamed().mutex);
  auto& s = streamed();
  --s.now.readers;
  s.now.bytes -= bytes_;
  if (auto it = s.shared.find(shared_); shared_ && it != s.shared.end() && --it->second.first == 0) {
    s.now.bytes -= it->second.second;
    s.shared.erase(it);
  }
}

void StreamedHold::share(const void* table, std::uint64_t bytes) {
  if (!table || shared_) return;
  std::lock_guard lock(streamed().mutex);
  auto& s = streamed();
  auto [it, fresh] = s.shared.try_emplace(table, 0, bytes);
  if (fresh) s.now.bytes += bytes;
  ++it->second.first;
  shared_ = table;
}

void StreamedHold::set(std::uint64_t bytes) {
  std::lock_guard lock(streamed().mutex);
  streamed().now.bytes = streamed().now.bytes - bytes_ + bytes;
  bytes_ = bytes;
}

bool StreamedHold::set_within(std::uint64_t bytes, std::uint64_t bound) {
  std::lock_guard lock(streamed().mutex);
  auto& now = streamed().now;
  const std::uint64_t after = now.bytes - bytes_ + bytes;
  if (after > bound && now.readers > 1) return false;
  now.bytes = after;
  bytes_ = bytes;
  return true;
}

TableStream::TableStream() = default;
TableStream::~TableStream() = default;

std::uint64_t TableStream::bytes() const {
  std::uint64_t headers = 0;
  for (const auto& h : layout_.headers) headers += heap::text(h);
  return (pull_ ? pull_->bytes() - pull_->shared_bytes() : 0) + layout_.cells_.bytes() + headers;
}

const xlsx::SheetRow* TableStream::next_data_row() {
  const xlsx::SheetRow* row = nullptr;
  do {
    row = pull_->next();
    if (row) reprint_ = rows_print(reprint_, *row);
  } while (row && row->number < 2);
  return row;
}

bool TableStream::append_rows_json(std::string& out, std::size_t piece) {
  if (held_) return layout_.append_rows_json(out, at_, piece);
  const SheetContent& t = layout_;
  if (!at_.open) {
    at_.open = true;
    pull_->restart();
    reprint_ = kRowsPrintStart;
    pending_ = next_data_row();
    out += '[';
  }
  values_.resize(t.keys_.size());
  for (; at_.row < t.rows_; ++at_.row) {
    if (out.size() >= piece) return true;
    if (at_.row) out += ',';
    const auto number = static_cast<std::uint32_t>(at_.row + 2);
    if (!pending_ || pending_->number != number) {
      // An empty row is the same text every time.
      out += t.blank_json_;
      continue;
    }
    std::fill(values_.begin(), values_.end(), std::string_view());
    for (std::size_t i = 0; i < pending_->size(); ++i)
      if (std::int32_t k = pending_->col(i) < t.key_of_.size() ? t.key_of_[pending_->col(i)] : -1; k >= 0)
        values_[static_cast<std::size_t>(k)] = pending_->text(i);
    out += '{';
    for (std::size_t k = 0; k < t.keys_.size(); ++k) {
      if (k) out += ',';
      out += t.keys_[k].json_name;
      jf::append_json_text(out, values_[k]);
    }
    out += '}';
    pending_ = next_data_row();
  }
  // To the sheet's end (libzip checks the part's CRC there): a workbook written over in place
  // meanwhile gives other rows, or more, and its answer is cut rather than ended.
  while (pending_) pending_ = next_data_row();
  if (reprint_ != print_)
    throw Error::invalid_input("the workbook was written over while its answer was being sent");
  out += ']';
  return false;
}

std::unique_ptr<TableStream> ExcelManager::stream_sheet_content(const std::string& file_id) {
  std::string path;
  {
    std::lock_guard lock(registry_->mutex);
    auto* r = registry_->find(file_id);
    if (!r) throw Error::not_found("File not found in registry");
    path = r->path;
  }
  std::error_code ec;
  if (!fs::exists(path, ec)) throw Error::not_found("File not found on disk: " + path);
  auto out = std::make_unique<TableStream>();
  SheetContent& t = out->layout_;
  bool ordered = true;
  std::string name, skipped;
  xlsx::SizeCause cause;
  std::uint64_t values = 0;
  try {
    xlsx::Limits limits;
    limits.max_read_bytes = budget_;
    out->pull_ = std::make_unique<xlsx::RowPuller>(path, "", limits);
    TableTextSize answer;
    std::vector<std::uint64_t> by_column;  // the values' texts below row 1, as JSON, by column
    std::uint32_t last = 0;
    std::uint64_t held_values = 0;  // cells below row 1 holding a value
    // Cells holding nothing in the rows below row 1 up to `to`, `width` columns wide.
    auto empty_cells = [&](std::uint32_t to, std::uint64_t width) {
      const std::uint64_t cells = to > 1 ? std::uint64_t(to - 1) * width : 0;
      return cells > held_values ? cells - held_values : 0;
    };
    out->print_ = kRowsPrintStart;
    while (const auto* row = out->pull_->next()) {
      out->print_ = rows_print(out->print_, *row);
      if (row->number <= last) {
        ordered = false;
        break;
      }
      const std::uint32_t before = last;
      last = row->number;
      answer.add(*row);
      if (row->number == 1) {
        t.cells_.add(*row);
        continue;
      }
      if (const std::uint32_t end = row->col(row->size() - 1) + 1; end > by_column.size()) by_column.resize(end);
      for (std::size_t i = 0; i < row->size(); ++i) by_column[row->col(i)] += json_text_size(row->text(i)) - 2;
      held_values += row->size();
      // What the read holds is the reading's own and the header row; the text is sent as it is made.
      const std::uint64_t held = out->pull_->bytes() + t.cells_.bytes();
      if (held > budget_) xlsx::refuse_read_size(budget_, row->number, answer.width(), answer.cause(budget_));
      // One bound on what the file does not hold, whatever the headers' length.
      const std::uint64_t width = answer.width();
      if (empty_cells(row->number, width) > xlsx::EMPTY_CELLS_BOUND) {
        xlsx::SizeCause why = answer.cause(budget_);
        if (why.kind == xlsx::SizeCause::Kind::OneCellLong) why = {};
        // One cell far below the rest: within the bound without the empty rows it adds.
        if (row->size() == 1 && row->number > before + 1 && empty_cells(before, width) <= xlsx::EMPTY_CELLS_BOUND)
          why = {xlsx::SizeCause::Kind::OneCellLong, xlsx::column_letters(row->col(0)) + std::to_string(row->number)};
        xlsx::refuse_empty_cells(xlsx::EMPTY_CELLS_BOUND, row->number, width, why);
      }
    }
    if (ordered) {
      const auto& summary = out->pull_->summary();
      t.set_columns(answer.columns(), summary.width);
      t.end_ = std::max(last, summary.blank_end);
      cause = answer.cause(budget_);
      name = summary.name;
      skipped = summary.skipped_active;
      // Empty rows of empty texts at its end count as rows.
      if (empty_cells(t.end_, t.columns_.size()) > xlsx::EMPTY_CELLS_BOUND)
        xlsx::refuse_empty_cells(xlsx::EMPTY_CELLS_BOUND, t.end_, t.columns_.size(), cause);
      // Of index()'s bounds only the memory one (the header row's) holds: the text is not kept.
      t.index(UINT64_MAX / (TABLE_TEXT_BUDGETS + 1), cause);
      for (std::size_t c = 0; c < by_column.size() && c < t.key_of_.size(); ++c)
        if (t.key_of_[c] >= 0) values += by_column[c];
    }
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::Cancelled || e.http_status() == 413) throw;
    throw Error::invalid_input(std::string("Failed to read Excel file: ") + e.what());
  } catch (const std::exception& e) {
    throw Error::invalid_input(std::string("Failed to read Excel file: ") + e.what());
  }
  if (!ordered) {
    // Rows out of order: merged as the reader merges them, so the table is held.
    out->pull_.reset();
    out->layout_ = held_sheet_content(file_id, nullptr, false);
    out->held_ = true;
    out->rows_json_bytes_ = out->layout_.rows_json_size();
    return out;
  }
  if (!skipped.empty())
    log::console(fmt::format("[ExcelManager] The active sheet '{}' is not a worksheet: reading '{}', the first worksheet",
                             skipped, name));
  out->shared_id_ = out->pull_->shared_strings();
  out->shared_bytes_ = out->pull_->shared_bytes();
  const std::uint64_t blank = t.blank_json_.size() + 1;  // with its comma
  out->rows_json_bytes_ = t.end_ == 0 ? 2 : 1 + t.rows_ * blank + values + (t.rows_ == 0 ? 1 : 0);
  return out;
}

SheetContent ExcelManager::get_sheet_content(const std::string& file_id, const CancelToken* cancel) {
  return held_sheet_content(file_id, cancel, true);
}

SheetContent ExcelManager::held_sheet_content(const std::string& file_id, const CancelToken* cancel, bool bound_text) {
  std::string path;
  {
    std::lock_guard lock(registry_->mutex);
    auto* r = registry_->find(file_id);
    if (!r) throw Error::not_found("File not found in registry");
    path = r->path;
  }
  std::error_code ec;
  if (!fs::exists(path, ec)) throw Error::not_found("File not found on disk: " + path);
  SheetContent out;
  std::string name, skipped;
  xlsx::SizeCause cause;
  try {
    // Reads need no lock: a write replaces the workbook whole by a rename.
    xlsx::Limits limits;
    limits.cancel = cancel;
    limits.max_read_bytes = budget_;
    TableTextSize answer;
    // Without the bound on the text (never held whole), what the read holds alone.
    auto refused = [&](std::uint64_t kept, std::uint64_t filled, std::uint64_t size) {
      return bound_text ? TableTextSize::refused(kept, filled, size, budget_) : kept + filled > budget_;
    };
    // The cells packed as the rows stream by: no copy of the sheet as rows beside them.
    bool ordered = true;
    std::uint32_t last = 0, last_inside = 0;
    auto keep = [&](const xlsx::SheetRow& row) {
      if (row.empty()) return;
      out.cells_.add(row);
      last_inside = std::max(last_inside, row.number);
    };
    // What the read builds is the cells kept; the table as text is bounded beside them (the
    // route writes it in pieces, the dialog a page at a time).
    auto cost = [&](const xlsx::SheetRow& row) {
      const std::uint64_t size = answer.add(row), kept = out.cells_.bytes();
      if (refused(kept, answer.filled(), size))
        TableTextSize::refuse(kept, answer.filled(), budget_, row.number, answer.width(), answer.cause(budget_));
      return kept + answer.filled();
    };
    auto summary = xlsx::for_each_row(
        path, "",
        [&](const xlsx::SheetRow& row) {
          if (ordered && row.number <= last) ordered = false;
          last = row.number;
          // The header row first: it sets where the table ends.
          if (ordered && row.number == 1) answer.add(row);
          if (ordered) keep(row);
        },
        limits, [&](const xlsx::SheetRow& row) { return row.number == 1 && ordered ? answer.size() : cost(row); });
    if (!ordered) {
      // Rows out of order (rare): the reader's sorted copy, merged as it merges them.
      answer = TableTextSize();
      out.cells_ = SheetContent::Cells();
      last_inside = 0;
      auto sheet = xlsx::read_active_sheet(path, limits, [&](const xlsx::SheetRow& row) {
        const std::uint64_t size = answer.add(row);
        if (refused(0, answer.filled(), size))
          TableTextSize::refuse(0, answer.filled(), budget_, row.number, answer.width(), answer.cause(budget_));
        return answer.filled();
      });
      answer = TableTextSize();
      if (const auto* head = sheet.row(1)) answer.add(*head);
      for (auto& row : sheet.rows) {
        if (row.number != 1) answer.add(row);
        keep(row);
        row = xlsx::SheetRow();  // its memory goes as it is packed
      }
    }
    out.set_columns(answer.columns(), summary.width);
    out.end_ = std::max(last_inside, summary.blank_end);
    cause = answer.cause(budget_);
    name = summary.name;
    skipped = summary.skipped_active;
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::Cancelled || e.http_status() == 413) throw;
    throw Error::invalid_input(std::string("Failed to read Excel file: ") + e.what());
  } catch (const std::exception& e) {
    throw Error::invalid_input(std::string("Failed to read Excel file: ") + e.what());
  }
  if (!skipped.empty())
    log::console(fmt::format("[ExcelManager] The active sheet '{}' is not a worksheet: reading '{}', the first worksheet",
                             skipped, name));
  if (!bound_text) {
    // The streamed answer's one bound: the cells of the table holding nothing.
    std::uint64_t held = 0;
    for (std::size_t r = 0; r < out.cells_.size(); ++r)
      if (out.cells_.number(r) >= 2) held += out.cells_.first(r + 1) - out.cells_.first(r);
    const std::uint64_t cells = out.end_ > 1 ? std::uint64_t(out.end_ - 1) * out.columns_.size() : 0;
    if (cells > held && cells - held > xlsx::EMPTY_CELLS_BOUND)
      xlsx::refuse_empty_cells(xlsx::EMPTY_CELLS_BOUND, out.end_, out.columns_.size(), cause);
  }
  out.index(bound_text ? budget_ : UINT64_MAX / (TABLE_TEXT_BUDGETS + 1), cause);
  return out;
}

void SheetContent::set_columns(const TableColumns& named, std::uint32_t width) {
  if (cells_.find(1) < cells_.size()) {
    columns_ = named.list();
  } else {
    columns_.resize(width);
    for (std::uint32_t c = 0; c < width; ++c) columns_[c] = c;
  }
}

void SheetContent::Cells::add(const xlsx::SheetRow& row, std::size_t n) {
  n = std::min(n, row.size());
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < n; ++i) length += row.text(i).size();
  // Offsets of 32 bits: far beyond any read's budget, refused as one past it.
  if (texts_.size() + length > UINT32_MAX || cols_.size() + n > UINT32_MAX)
    xlsx::refuse_read_size(UINT32_MAX, row.number, row.col(n - 1) + 1);
  numbers_.push_back(row.number);
  for (std::size_t i = 0; i < n; ++i) {
    cols_.push_back(row.col(i));
    texts_.append(row.text(i));
    ends_.push_back(static_cast<std::uint32_t>(texts_.size()));
  }
  firsts_.push_back(static_cast<std::uint32_t>(cols_.size()));
}

std::size_t SheetContent::Cells::find(std::uint32_t number) const {
  auto it = std::lower_bound(numbers_.begin(), numbers_.end(), number);
  return it != numbers_.end() && *it == number ? static_cast<std::size_t>(it - numbers_.begin()) : size();
}

std::string_view SheetContent::Cells::text_at(std::size_t r, std::uint32_t col) const {
  const auto begin = cols_.begin() + static_cast<std::ptrdiff_t>(first(r));
  const auto end = cols_.begin() + static_cast<std::ptrdiff_t>(firsts_[r]);
  auto it = std::lower_bound(begin, end, col);
  return it != end && *it == col ? text(static_cast<std::size_t>(it - cols_.begin())) : std::string_view();
}

std::uint64_t SheetContent::Cells::bytes() const {
  constexpr std::uint64_t u32 = sizeof(std::uint32_t);
  return heap::block(numbers_.capacity() * u32) + heap::block(firsts_.capacity() * u32) +
         heap::block(cols_.capacity() * u32) + heap::block(ends_.capacity() * u32) + heap::text(texts_);
}

void SheetContent::index(std::uint64_t budget, const xlsx::SizeCause& cause) {
  const std::uint32_t end = end_;
  if (end == 0) return;
  // Every column of the table, at its place.
  const std::uint32_t width = columns_.empty() ? 0 : columns_.back() + 1;
  rows_ = end - 1;
  std::vector<std::string> first(width);
  if (const std::size_t r = cells_.find(1); r < cells_.size())
    for (std::size_t c = cells_.first(r); c < cells_.first(r + 1); ++c)
      if (cells_.col(c) < width) first[cells_.col(c)] = std::string(cells_.text(c));
  headers.clear();
  headers.reserve(columns_.size());
  for (const std::uint32_t c : columns_) headers.push_back(first[c].empty() ? fmt::format("Column_{}", c) : first[c]);
  // One key per distinct header: the first one's place, the right-hand one's column.
  std::unordered_map<std::string_view, std::size_t> seen;
  key_of_.assign(width, -1);
  for (std::size_t h = 0; h < columns_.size(); ++h) {
    const std::uint32_t c = columns_[h];
    auto [it, fresh] = seen.emplace(headers[h], keys_.size());
    if (fresh) {
      std::string name;
      jf::append_json_text(name, headers[h]);
      name += ':';
      keys_.push_back({headers[h], std::move(name), c});
    } else {
      key_of_[keys_[it->second].col] = -1;
      keys_[it->second].col = c;
    }
    key_of_[c] = static_cast<std::int32_t>(it->second);
  }
  // The rows' text, exactly. Empty text rows or columns the stream did not see as values (a
  // blank row at the table's end, a wide empty text) are counted here.
  blank_json_ = "{";
  for (std::size_t k = 0; k < keys_.size(); ++k) {
    if (k) blank_json_ += ',';
    blank_json_ += keys_[k].json_name;
    blank_json_ += "\"\"";
  }
  blank_json_ += '}';
  const std::uint64_t blank = blank_json_.size() + 1;  // with its comma
  std::uint64_t values = 0, filled = 0;
  for (std::size_t r = 0; r < cells_.size(); ++r) {
    if (cells_.number(r) < 2 || cells_.number(r) > end) continue;
    ++filled;
    for (std::size_t c = cells_.first(r); c < cells_.first(r + 1); ++c)
      if (cells_.col(c) < key_of_.size() && key_of_[cells_.col(c)] >= 0) values += json_text_size(cells_.text(c)) - 2;
  }
  rows_json_bytes_ = 1 + rows_ * blank + values + (rows_ == 0 ? 1 : 0);
  if (TableTextSize::refused(cells_.bytes(), filled * blank + values, rows_json_bytes_, budget))
    TableTextSize::refuse(cells_.bytes(), filled * blank + values, budget, end, columns_.size(), cause);
}

std::size_t SheetContent::cells_row(std::size_t i) const {
  return i < rows_ ? cells_.find(static_cast<std::uint32_t>(i + 2)) : cells_.size();
}

json SheetContent::row(std::size_t i) const {
  const std::size_t r = cells_row(i);
  const bool any = r < cells_.size();
  json out = json::object();
  auto& members = out.get_ref<json::object_t&>();
  members.reserve(keys_.size());
  // Keys are distinct: appended without a search.
  for (const auto& k : keys_) members.emplace_back(k.name, any ? std::string(cells_.text_at(r, k.col)) : std::string());
  return out;
}

std::vector<json> SheetContent::rows() const {
  std::vector<json> out;
  out.reserve(rows_);
  for (std::size_t i = 0; i < rows_; ++i) out.push_back(row(i));
  return out;
}

std::string SheetContent::text(std::size_t i, const std::string& header) const {
  const std::size_t r = cells_row(i);
  if (r >= cells_.size()) return {};
  for (const auto& k : keys_)
    if (k.name == header) return std::string(cells_.text_at(r, k.col));
  return {};
}

bool SheetContent::append_rows_json(std::string& out, RowsCursor& at, std::size_t piece) const {
  if (!at.open) {
    at.open = true;
    while (at.cells < cells_.size() && cells_.number(at.cells) < 2) ++at.cells;
    out += '[';
  }
  std::vector<std::string_view> values(keys_.size());
  for (; at.row < rows_; ++at.row) {
    if (out.size() >= piece) return true;
    if (at.row) out += ',';
    const auto number = static_cast<std::uint32_t>(at.row + 2);
    if (at.cells == cells_.size() || cells_.number(at.cells) != number) {
      // An empty row is the same text every time.
      out += blank_json_;
      continue;
    }
    std::fill(values.begin(), values.end(), std::string_view());
    for (std::size_t c = cells_.first(at.cells); c < cells_.first(at.cells + 1); ++c)
      if (std::int32_t k = cells_.col(c) < key_of_.size() ? key_of_[cells_.col(c)] : -1; k >= 0)
        values[static_cast<std::size_t>(k)] = cells_.text(c);
    ++at.cells;
    out += '{';
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      if (k) out += ',';
      out += keys_[k].json_name;
      jf::append_json_text(out, values[k]);
    }
    out += '}';
  }
  out += ']';
  return false;
}

std::string ExcelManager::update_cell(const std::string& file_id, long long row_index, const std::string& column_name,
                                      const std::string& value) {
  std::lock_guard lock(registry_->mutex);
  auto* r = registry_->find(file_id);
  if (!r) throw Error::not_found("File not found");
  const std::string prefix = "Failed to update Excel file: ";
  if (row_index < 0)
    throw Error::invalid_input(prefix + fmt::format("row_index {} is below 0 (row 1 holds the headers)", row_index));
  if (row_index + 2 > static_cast<long long>(xlsx::MAX_ROWS))
    throw Error::invalid_input(prefix + fmt::format("row_index {} is beyond the last row", row_index));
  std::uint32_t col = 0;
  try {
    xlsx::write_cell(
        r->path, static_cast<std::uint32_t>(row_index + 2),
        [&](const std::vector<std::string>& first_row) {
          const auto names = header_names(first_row);
          col = header_column(names, column_name);
          // A header reading "Column_<i>" and column i right of row 1 are named alike: the
          // read shows column i, the right-hand one, when it is part of the table.
          if (const auto far = made_up_column(column_name); far && *far >= names.size() && col < names.size()) {
            TableColumns table;
            table.span(static_cast<std::uint32_t>(names.size()));
            xlsx::for_each_row(r->path, "", [&](const xlsx::SheetRow& row) {
              if (row.number == 1) return;
              for (std::size_t i = 0; i < row.size(); ++i) table.hold(row.col(i));
            });
            if (table.has(*far)) col = *far;
          }
          return col;
        },
        value);
  } catch (const Error& e) {
    throw Error(e.kind(), prefix + e.what(), e.upstream_status()).with_http_status(e.http_status());
  } catch (const std::exception& e) {
    throw Error::internal(prefix + e.what());
  }
  // The cell is written; the time is read from the file again when listed. The list as its
  // file holds it now: another studio may have changed it during the write.
  const std::string path = r->path, modified = now_iso();
  try {
    registry_->change([&] {
      for (auto& known : registry_->records)
        if (same_path(known.path, path)) known.last_modified = modified;
      return true;
    });
  } catch (const Error&) {
  }
  return xlsx::column_letters(col) + std::to_string(row_index + 2);
}

}  // namespace calderix::sheets
