#include "core/sheets/excel_api.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <mutex>
#include <unordered_map>

#include "core/config.h"
#include "core/sheets/xlsx.h"
#include "core/util/error.h"
#include "core/util/heap_size.h"
#include "core/util/held_temp.h"
#include "core/util/json_fields.h"
#include "core/util/log.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"
#include "core/util/time_util.h"

namespace calderix::sheets {
namespace fs = std::filesystem;

namespace {

// The first character of `s` a workbook cannot hold (XML 1.0 forbids it: a control
// character other than tab, line feed and carriage return, U+FFFE, U+FFFF), if any.
std::optional<char32_t> unholdable(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return c;
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[i + 2]) == 0xBE || static_cast<unsigned char>(s[i + 2]) == 0xBF))
      return static_cast<unsigned char>(s[i + 2]) == 0xBE ? 0xFFFE : 0xFFFF;
  }
  return std::nullopt;
}

// 1048576 as "1,048,576".
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

xlsx::CellValue cell_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return std::monostate{};
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (s.empty()) return std::monostate{};
      // Refused, never dropped: the workbook would hold another text than the one sent.
      if (const auto c = unholdable(s))
        throw Error::invalid_input(fmt::format("Cannot convert {} to Excel: a workbook cannot hold the character U+{:04X}",
                                               text::truncate(py::py_repr(v), 200, "…"), static_cast<std::uint32_t>(*c)));
      return s;
    }
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer: return v.get<long long>();
    case json::value_t::number_unsigned: return static_cast<double>(v.get<unsigned long long>());
    case json::value_t::number_float: return v.get<double>();
    // The value's start: a list of millions of numbers is shown in a line, not megabytes.
    default:
      throw Error::invalid_input(
          fmt::format("Cannot convert {} to Excel", text::truncate(py::py_repr(v), 200, "…")));
  }
}

// A workbook's name taken for a create: the empty file made under that name, locked by the
// create until it ends however it ends, so a sweep can tell one whose create died (its lock
// free) from one that is being written.
struct Reserved {
  fs::path path;
  std::unique_ptr<HeldTemp> hold;  // the lock; none where the file system takes no lock or link
};

// The names a create gives: "<stem>_YYYYMMDD_HHMMSS.xlsx", or with "_<n>" before ".xlsx".
// Gives the stamp's "YYYYMMDD_HHMMSS", or nothing for any other name.
std::optional<std::string> create_stamp(const std::string& name) {
  static const std::string tail = ".xlsx";
  if (name.size() < tail.size() + 16 || name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return std::nullopt;
  std::string base = name.substr(0, name.size() - tail.size());
  auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto stamp_at_end = [&](const std::string& b) {
    return b.size() >= 16 && b[b.size() - 16] == '_' && digits(std::string_view(b).substr(b.size() - 15, 8)) &&
           b[b.size() - 7] == '_' && digits(std::string_view(b).substr(b.size() - 6));
  };
  if (stamp_at_end(base)) return base.substr(base.size() - 15);
  const auto last = base.rfind('_');
  if (last == std::string::npos || !digits(std::string_view(base).substr(last + 1))) return std::nullopt;
  base.resize(last);
  if (!stamp_at_end(base)) return std::nullopt;
  return base.substr(base.size() - 15);
}

// Whether a file last changed at `mtime` was made when its name's stamp (local time) says,
// as a create's reservation is: the name is stamped and then made at once. An empty file the
// user made (a placeholder, a copy another tool has only begun) under such a name was made at
// another time. A second either side is the file system's coarser clock.
bool made_at_stamp(const std::string& stamp, std::time_t mtime) {
  std::tm tm{};
  auto num = [&](std::size_t at, std::size_t n) { return std::stoi(stamp.substr(at, n)); };
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  tm.tm_isdst = -1;
  const std::time_t at = std::mktime(&tm);
  return at != static_cast<std::time_t>(-1) && mtime >= at - 2 && mtime <= at + 60;
}

// Reserves a free name in `folder` by creating it exclusively: two workbooks made in the
// same second (in this process or another) get "_2", "_3", ... instead of one overwriting
// the other. The name is made as a hard link of a file already locked, so it is never seen
// unlocked while its create runs.
Reserved reserve_name(const fs::path& folder, const std::string& stem, const std::string& stamp) {
  auto held = HeldTemp::create(folder, ".reserve", {}, 0666);
  for (int n = 1;; ++n) {
    std::string name = stem + "_" + stamp + (n > 1 ? fmt::format("_{}", n) : "") + ".xlsx";
    fs::path p = folder / name;
    if (held) {
      if (::link(held->path().c_str(), p.c_str()) == 0) {
        ::unlink(held->path().c_str());
        return {p, std::move(held)};
      }
      if (errno != EEXIST) {  // no hard links here: made unheld, as before the locks
        ::unlink(held->path().c_str());
        held.reset();
      } else if (n > 10000) {
        throw Error::internal(fmt::format("Cannot create {}: {}", p.string(), std::strerror(errno)));
      } else {
        continue;
      }
    }
#ifdef _WIN32
    std::FILE* f = _wfopen(p.c_str(), L"wx");
#else
    std::FILE* f = std::fopen(p.string().c_str(), "wx");
#endif
    if (f) {
      std::fclose(f);
      return {p, nullptr};
    }
    if (errno != EEXIST || n > 10000)
      throw Error::internal(fmt::format("Cannot create {}: {}", p.string(), std::strerror(errno)));
  }
}

// What creates that died left in `folder`: names they reserved and never wrote (empty, of the
// create's own form, lock free, in no record) and their half-written temporary files. At
// most once a minute per folder.
void sweep_dead_creates(const fs::path& folder, ExcelManager& manager) {
  {
    static std::mutex mutex;
    static std::map<std::string, std::chrono::steady_clock::time_point> swept;
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    auto [it, fresh] = swept.try_emplace(folder.string(), now);
    if (!fresh && now - it->second < std::chrono::minutes(1)) return;
    it->second = now;
  }
  sweep_temps(folder);
  if (!locks_trusted(folder)) return;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code e2;
    const auto stamp = create_stamp(name);
    if (!stamp || !it->is_regular_file(e2) || it->file_size(e2) != 0 || e2) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st{};
    const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && st.st_size == 0 && S_ISREG(st.st_mode) &&
                      made_at_stamp(*stamp, st.st_mtime);
    if (ours && lock_file(fd, LOCK_EX | LOCK_NB) == 0 && !manager.tracks(it->path().string())) {
      struct stat now{};
      // Still the file looked at: a create that took the name since holds its own lock.
      if (::stat(it->path().c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
        fs::remove(it->path(), e2);
    }
    ::close(fd);
  }
}

// A folder the user typed, read as a shell reads it: a leading "~/" (or "~" alone) is the
// home folder; any other relative folder is under the studio's folder.
fs::path in_work_dir(const fs::path& typed) {
  const fs::path p = config::user_path(typed.string());
  return p.is_absolute() ? p : config::work_dir() / p;
}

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
  sweep_dead_creates(output_dir_, manager_);
}

ExcelApiClient::ExcelApiClient(const fs::path& output_dir, std::uint64_t budget)
    : output_dir_(in_work_dir(output_dir)), manager_("user_data", budget), budget_(budget) {
  std::error_code ec;
  fs::create_directories(output_dir_, ec);
  sweep_dead_creates(output_dir_, manager_);
}

ExcelApiClient create_excel_api(const fs::path& output_dir) { return ExcelApiClient(output_dir); }

namespace {

// What the header row's keys hold: each key's text and its place in the index.
std::uint64_t key_bytes(const std::string& k) { return sizeof(std::string) + heap::text(k) + 64; }

// The keys of a row list in first-seen order (the first row's in their order, then keys met
// later in the order first met: no value is dropped).
struct KeyIndex {
  std::vector<std::string> keys;
  std::unordered_map<std::string, std::uint32_t> at;
  std::uint64_t bytes = 0;
  std::uint32_t add(const std::string& k) {
    auto [it, fresh] = at.emplace(k, static_cast<std::uint32_t>(keys.size()));
    if (fresh) {
      keys.push_back(k);
      bytes += key_bytes(k);
    }
    return it->second;
  }
};

// Walks the row objects of a request body's list `field` (a member of the top-level object)
// with nlohmann's SAX interface: `on_value(column, value)` for each member of a row (nested
// values whole), `on_row_end()` after each row. A body that repeats `field` means its last
// one, as the parsed body does: `lists()` counts them, and a walk given `only` reads that
// one alone (from 1; 0 reads every one).
class RowWalker {
 public:
  RowWalker(std::string_view field, KeyIndex& keys, std::function<void(std::uint32_t, json&&)> on_value,
            std::function<void()> on_row_start, std::function<void()> on_row_end,
            std::function<void()> on_list = {}, int only = 0)
      : field_(field), keys_(keys), on_value_(std::move(on_value)), on_row_start_(std::move(on_row_start)),
        on_row_end_(std::move(on_row_end)), on_list_(std::move(on_list)), only_(only) {}
  int lists() const { return lists_; }

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
  bool key(json::string_t& k) {
    if (!nested_.empty()) return nest_key(k);
    if (depth_ == 1) named_ = k == field_;
    if (depth_ == 3 && in_rows_) column_ = keys_.add(k);
    return true;
  }
  bool start_object(std::size_t) {
    if (in_row_value()) return nest(json::object());
    ++depth_;
    if (depth_ == 3 && in_rows_) on_row_start_();
    return true;
  }
  bool end_object() {
    if (!nested_.empty()) return unnest();
    if (depth_ == 3 && in_rows_) on_row_end_();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (in_row_value()) return nest(json::array());
    ++depth_;
    if (depth_ == 2) {
      in_rows_ = named_;
      if (in_rows_) {
        ++lists_;
        if (only_ && lists_ != only_) in_rows_ = false;
        else if (on_list_) on_list_();
      }
    }
    return true;
  }
  bool end_array() {
    if (!nested_.empty()) return unnest();
    if (depth_ == 2) in_rows_ = false;
    --depth_;
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  bool in_row_value() const { return !nested_.empty() || (depth_ == 3 && in_rows_); }
  bool put(json v) {
    if (!nested_.empty()) return place(std::move(v)), true;
    if (depth_ == 3 && in_rows_) on_value_(column_, std::move(v));
    return true;
  }
  // A value nested in a row member is built as far as the refusal shows it (no cell holds
  // it): its first kShown values and keys, each at least one character of the refusal's
  // text; what comes after is read and left out.
  static constexpr int kShown = 400;
  json* place(json v) {
    if (!nested_.back() || kept_ >= kShown) return nullptr;
    json& into = *nested_.back();
    ++kept_;
    if (into.is_array()) {
      into.push_back(std::move(v));
      return &into.back();
    }
    ++kept_;
    into[nested_key_] = std::move(v);
    return &into[nested_key_];
  }
  bool nest(json v) {
    if (nested_.empty()) {
      nested_root_ = std::move(v);
      nested_.push_back(&nested_root_);
      kept_ = 1;
    } else {
      nested_.push_back(place(std::move(v)));
    }
    return true;
  }
  bool nest_key(const std::string& k) {
    nested_key_ = k;
    return true;
  }
  bool unnest() {
    nested_.pop_back();
    if (nested_.empty()) on_value_(column_, std::move(nested_root_));
    return true;
  }

  std::string_view field_;
  KeyIndex& keys_;
  std::function<void(std::uint32_t, json&&)> on_value_;
  std::function<void()> on_row_start_, on_row_end_, on_list_;
  int only_ = 0, lists_ = 0;
  int depth_ = 0;
  bool named_ = false, in_rows_ = false;
  std::uint32_t column_ = 0;
  json nested_root_;
  std::vector<json*> nested_;  // null: a container left out
  std::string nested_key_;
  int kept_ = 0;
};

template <class Sax>
void walk(std::string_view body, Sax& sax) {
  json::sax_parse(body.begin(), body.end(), &sax, json::input_format_t::json, true, false);
}

}  // namespace

ExcelCreateResult ExcelApiClient::create_excel_from_json(const json& json_content,
                                                         const std::optional<std::string>& title,
                                                         const std::string& status, const std::string& category_id,
                                                         const std::string& hashtags,
                                                         const std::optional<std::string>& output_path) {
  std::string sheet_title = title && !title->empty() ? *title : jf::string_or(json_content, "title");
  const json* content = jf::member(json_content, "content");
  if (!content) throw Error::invalid_input("JSON content must have 'content' array");
  return create_excel_from_content(*content, jf::object_or_empty(json_content, "header"), sheet_title, status,
                                   category_id, hashtags, output_path);
}

ExcelCreateResult ExcelApiClient::create_excel_from_rows(const json& content, const std::string& title,
                                                         const std::string& status, const std::string& category_id,
                                                         const std::string& hashtags,
                                                         const std::optional<std::string>& output_path) {
  return create_excel_from_content(content, json::object(), title, status, category_id, hashtags, output_path);
}

ExcelCreateResult ExcelApiClient::create_excel_from_content(const json& content, const json& header,
                                                            const std::string& title, const std::string& status,
                                                            const std::string& category_id,
                                                            const std::string& hashtags,
                                                            const std::optional<std::string>& output_path) {
  if (!content.is_array() || content.empty()) throw Error::invalid_input("JSON content must have 'content' array");
  KeyIndex keys;
  for (const auto& item : content) {
    if (!item.is_object()) throw Error::invalid_input("'content' rows must be objects");
    for (auto& [k, v] : item.items()) keys.add(k);
  }
  // Every cell first: a value no cell can hold fails before anything reaches the disk.
  for (const auto& item : content)
    for (const auto& k : keys.keys)
      if (const json* v = jf::member(item, k)) cell_of(*v);
  return create(keys.keys, keys.bytes, header, content.size(), [&](const RowSink& sink) {
    std::vector<xlsx::CellValue> row;
    for (const auto& item : content) {
      row.assign(keys.keys.size(), std::monostate{});
      for (auto& [k, v] : item.items()) row[keys.at.at(k)] = cell_of(v);
      sink(row);
    }
  }, title, status, category_id, hashtags, output_path);
}

ExcelCreateResult ExcelApiClient::create_excel_from_body(std::string_view body, std::string_view field,
                                                         std::size_t row_count, const std::string& title,
                                                         const std::string& status, const std::string& category_id,
                                                         const std::string& hashtags,
                                                         const std::optional<std::string>& output_path) {
  if (row_count == 0) throw Error::invalid_input("JSON content must have 'content' array");
  // First the keys (the header row), and every value checked: a value no cell can hold fails
  // before anything reaches the disk. Of a repeated key in a row the last value counts.
  KeyIndex keys;
  std::map<std::uint32_t, json> nested;  // the current row's values no cell can hold
  std::optional<json> refused;           // the first of them in the list, by row then column
  std::size_t row = 0;
  RowWalker first(
      field, keys,
      [&](std::uint32_t c, json&& v) {
        if (v.is_structured() || (v.is_string() && unholdable(v.get_ref<const std::string&>()))) nested[c] = std::move(v);
        else nested.erase(c);
      },
      [&] {
        ++row;
        nested.clear();
      },
      [&] {
        if (!nested.empty() && !refused) refused = std::move(nested.begin()->second);
        if (keys.bytes > budget_) xlsx::refuse_create_size(budget_, row + 1, keys.keys.size());
      },
      [&] {  // a later list replaces an earlier one
        keys = KeyIndex{};
        refused.reset();
        row = 0;
      });
  walk(body, first);
  if (refused) cell_of(*refused);
  const int list = first.lists();
  return create(keys.keys, keys.bytes, json::object(), row_count, [&](const RowSink& sink) {
    std::vector<xlsx::CellValue> cells;
    RowWalker second(
        field, keys,
        [&](std::uint32_t c, json&& v) {
          // A nested value here was replaced by a later one of its key (the first pass saw to it).
          cells[c] = v.is_structured() ? xlsx::CellValue() : cell_of(v);
        },
        [&] { cells.assign(keys.keys.size(), std::monostate{}); }, [&] { sink(cells); }, {}, list);
    walk(body, second);
  }, title, status, category_id, hashtags, output_path);
}

ExcelCreateResult ExcelApiClient::create(const std::vector<std::string>& keys, std::uint64_t keys_bytes,
                                         const json& header, std::size_t row_count, const RowSource& rows,
                                         std::string sheet_title, const std::string& status,
                                         const std::string& category_id, const std::string& hashtags,
                                         const std::optional<std::string>& output_path) {
  if (sheet_title.empty()) sheet_title = "Untitled";
  if (row_count + 1 > xlsx::MAX_ROWS)
    throw Error::invalid_input(fmt::format(
        "too many rows: a sheet holds 1,048,576 rows, the header row and at most 1,048,575 rows of content "
        "(this content has {} rows)",
        grouped(row_count)));
  if (keys.size() > xlsx::MAX_COLUMNS) throw Error::invalid_input("too many columns");
  std::vector<xlsx::CellValue> caption_row;
  for (const auto& k : keys) {
    const json* caption = jf::member(header, k);
    caption_row.push_back(caption ? cell_of(*caption) : xlsx::CellValue(k));
  }

  fs::path folder = output_dir_;
  if (output_path && !output_path->empty()) {
    folder = in_work_dir(*output_path);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Error::internal(fmt::format("Cannot create {}: {}", folder.string(), ec.message()));
  }
  sweep_dead_creates(folder, manager_);
  fs::path path;
  Reserved reserved;  // held until the create has ended, however it ends
  {
    static std::mutex naming;
    std::lock_guard lock(naming);
    reserved = reserve_name(folder, safe_file_stem(sheet_title), format_local(real_clock().now(), "%Y%m%d_%H%M%S"));
    path = reserved.path;
  }
  try {
    xlsx::SheetStream sheet(path, "Sheet1", static_cast<std::uint32_t>(row_count + 1),
                            static_cast<std::uint32_t>(keys.size()));
    sheet.add_row(caption_row);
    std::uint64_t written = 1;
    rows([&](const std::vector<xlsx::CellValue>& cells) {
      sheet.add_row(cells);
      ++written;
      // What the create holds: the compressed sheet so far, the keys and the row in hand.
      if (sheet.bytes() + keys_bytes + cells.size() * sizeof(xlsx::CellValue) > budget_)
        xlsx::refuse_create_size(budget_, written, keys.size());
    });
    sheet.finish();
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

namespace {
// A read of the workbook's table for a route: its failure logged once, its cause and status
// given to the caller.
template <typename Out, typename Read>
std::optional<Out> read_for_route(ExcelManager& manager, const std::string& file_id, std::string* cause, int* status,
                                  Read read) {
  if (status) *status = 0;
  try {
    auto content = read();
    auto record = manager.get_file(file_id);
    return Out{record && !record->title.empty() ? record->title : "Sheet1", std::move(content)};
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
}  // namespace

std::optional<ExcelApiClient::Table> ExcelApiClient::read_excel_table(const std::string& file_id, std::string* cause,
                                                                      int* status) {
  return read_for_route<Table>(manager_, file_id, cause, status, [&] { return manager_.get_sheet_content(file_id); });
}

std::optional<ExcelApiClient::StreamedTable> ExcelApiClient::read_excel_stream(const std::string& file_id,
                                                                               std::string* cause, int* status) {
  return read_for_route<StreamedTable>(manager_, file_id, cause, status,
                                       [&] { return manager_.stream_sheet_content(file_id); });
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
