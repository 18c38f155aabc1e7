#include "core/util/json_store.h"
#include "core/util/json_store_merge.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <cstring>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/util/held_temp.h"
#include "core/util/json_limits.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/whole_file.h"

namespace calderix::json_store {
namespace fs = std::filesystem;

namespace {

// One mutex per file for this process; other processes are kept out by flock on a
// lock file beside the target.
std::string path_key(const fs::path& path) {
  std::error_code ec;
  auto key = fs::weakly_canonical(path, ec).string();
  if (ec) key = fs::absolute(path).string();
  return key;
}

// What killed writers left of a store: swept at its first use in a process and at its writes
// (now and then), so a studio killed while the others of the folder run leaves nothing for long.
void sweep_store_temps(const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  sweep_temps_now_and_then(folder, path.filename().string());
}

std::mutex& file_mutex(const fs::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
  auto key = path_key(path);
  std::lock_guard lock(registry_mutex);
  auto& m = mutexes[key];
  if (!m) {
    m = std::make_unique<std::mutex>();
    sweep_store_temps(path);
  }
  return *m;
}

// Files read with invalid UTF-8 (replaced in what the caller got): the bytes on disk are
// the user's until the first write, which keeps a copy of them aside.
std::mutex repaired_mutex;
std::set<std::string> repaired_files;

void note_repaired(const fs::path& path) {
  std::lock_guard lock(repaired_mutex);
  repaired_files.insert(path_key(path));
}

bool take_repaired(const fs::path& path) {
  std::lock_guard lock(repaired_mutex);
  return repaired_files.erase(path_key(path)) > 0;
}

class FileLock {
 public:
  explicit FileLock(const fs::path& target) {
    std::error_code ec;
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    auto lock_path = target;
    lock_path += ".lock";
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) lock_file(fd_, LOCK_EX);  // refused (no lock service): written as before the locks
  }
  ~FileLock() {
    if (fd_ >= 0) {
      lock_file(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

std::string time_stamp() {
  auto now = std::chrono::system_clock::now();
  auto t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{}-{:03d}", buf, ms);
}


bool read_bytes(const fs::path& path, std::string& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open file";
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    error = "read failed";
    return false;
  }
  out = ss.str();
  return true;
}

// A link whose file is not there (on a drive that is not mounted): the user's file is
// elsewhere, so the link is a file that cannot be read, never one to write over.
std::optional<std::string> dangling_link(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec)) || fs::exists(path, ec)) return std::nullopt;
  return fmt::format("links to {}, which does not exist", fs::read_symlink(path, ec).string());
}

// match_type: a container default (object or list) demands a top level of the same kind.
ReadResult read_unlocked(const fs::path& path, const json& defaults, bool keep_corrupt,
                         bool match_type) {
  ReadResult r;
  r.value = defaults;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (auto why = dangling_link(path)) {
      r.status = ReadStatus::Unreadable;
      r.error = std::move(*why);
      return r;
    }
    r.status = ReadStatus::Missing;
    r.error = "file not found";
    return r;
  }
  // A folder (or anything but a file) at the file's name is not data to keep aside or
  // write over: the file cannot be read.
  if (!fs::is_regular_file(path, ec)) {
    r.status = ReadStatus::Unreadable;
    r.error = "not a file";
    return r;
  }
  std::string text;
  if (!read_bytes(path, text, r.error)) {
    r.status = ReadStatus::Unreadable;
    return r;
  }
  std::string perr;
  auto parsed = parse(text, &perr);
  if (!parsed) {
    r.status = ReadStatus::Corrupt;
    r.error = perr;
    if (keep_corrupt) r.kept_aside = keep_aside(path);
    return r;
  }
  if (match_type && (defaults.is_object() || defaults.is_array()) &&
      parsed->type() != defaults.type()) {
    r.status = ReadStatus::WrongType;
    r.error = defaults.is_object() ? "top level is not an object" : "top level is not a list";
    if (keep_corrupt) r.kept_aside = keep_aside(path);
    return r;
  }
  if (!text::is_valid_utf8(text)) {
    r.repaired = true;
    note_repaired(path);
  }
  r.value = std::move(*parsed);
  return r;
}

// The one report of a failed write.
void report_failure(const fs::path& path, const std::string& cause, const WriteOptions& options) {
  std::string line = options.failure_line.empty() ? fmt::format("Error saving {}: ", path.string())
                                                  : options.failure_line;
  line += cause;
  if (options.failure_logger.empty()) log::console(line);
  else log::get_logger(options.failure_logger).error(std::move(line));
}

bool write_bytes(const fs::path& link, const std::string& bytes, std::string* error) {
  std::error_code ec;
  // A link (a settings file kept in a dotfiles folder) stays: the file it names is replaced.
  fs::path path = link;
  if (auto why = dangling_link(link)) {
    if (error) *error = std::move(*why);
    return false;
  }
  if (fs::is_symlink(fs::symlink_status(link, ec)))
    if (auto named = fs::canonical(link, ec); !ec) path = named;
  if (take_repaired(link) && fs::exists(link, ec)) keep_aside(link, /*copy=*/true);
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // Held while written: a sweep of another studio leaves it alone.
  sweep_store_temps(path);
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto held = HeldTemp::create(folder, path.filename().string(), {}, 0644);
  // The folder's path leaves no room for the longer name: written in place, room made first.
  if (!held && errno == ENAMETOOLONG) return whole_file::write(path, bytes, error);
  if (!held) {
    if (error) *error = fmt::format("cannot create {}.tmp-…: {}", path.filename().string(), std::strerror(errno));
    return false;
  }
  const fs::path tmp = held->path();
  const int fd = held->take_fd();
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = fmt::format("write failed: {}", std::strerror(errno));
      ::close(fd);
      fs::remove(tmp, ec);
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // On disk before it takes the file's name: a failed flush keeps the old file.
  if (!whole_file::flush_and_close(fd, error)) {
    fs::remove(tmp, ec);
    return false;
  }
  return whole_file::replace(tmp, path, error);
}

bool write_unlocked(const fs::path& path, const std::string& bytes, const WriteOptions& options,
                    std::string* error) {
  std::string cause;
  if (write_bytes(path, bytes, &cause)) return true;
  report_failure(path, cause, options);
  if (error) *error = std::move(cause);
  return false;
}

}  // namespace

namespace {

// A copy kept earlier that holds these very bytes: a file read again and again while it
// does not parse is kept once.
fs::path same_copy(const fs::path& path) {
  std::string bytes, error;
  if (!read_bytes(path, bytes, error)) return {};
  const std::string prefix = path.filename().string() + ".corrupt-";
  std::error_code ec;
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
    std::error_code size_ec;
    if (!it->is_regular_file(size_ec) || it->file_size(size_ec) != bytes.size()) continue;
    std::string other;
    if (read_bytes(it->path(), other, error) && other == bytes) return it->path();
  }
  return {};
}

}  // namespace

fs::path keep_aside(const fs::path& path, bool copy) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  if (copy && fs::is_regular_file(path, ec))
    if (auto kept = same_copy(path); !kept.empty()) return kept;
  auto base = path.string() + ".corrupt-" + time_stamp();
  fs::path target = base;
  for (int i = 1; fs::exists(target, ec); ++i) target = base + "-" + std::to_string(i);
  if (!copy) {
    fs::rename(path, target, ec);
    if (!ec) return target;
  }
  fs::copy(path, target, fs::copy_options::recursive, ec);
  return ec ? fs::path() : target;
}

std::optional<json> parse(const std::string& text, std::string* error) {
  auto r = json_limits::parse(text, json_limits::MAX_DEPTH);
  if (!r.value && error) *error = r.message;
  return std::move(r.value);
}

ReadResult read(const fs::path& path, const json& defaults, bool keep_corrupt) {
  std::lock_guard lock(file_mutex(path));
  return read_unlocked(path, defaults, keep_corrupt, false);
}

ReadResult read_object(const fs::path& path, const json& defaults, bool keep_corrupt) {
  std::lock_guard lock(file_mutex(path));
  auto d = defaults.is_object() ? defaults : json::object();
  return read_unlocked(path, d, keep_corrupt, true);
}

json load_object(const fs::path& path, const json& defaults) { return read_object(path, defaults).value; }

std::string dump(const json& value, const WriteOptions& options) {
  auto text = value.dump(options.indent, ' ', options.ensure_ascii, json::error_handler_t::replace);
#ifdef _WIN32
  if (options.os_line_ends) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  }
#endif
  return text;
}

bool write(const fs::path& path, const json& value, const WriteOptions& options, std::string* error) {
  auto bytes = dump(value, options);
  std::lock_guard lock(file_mutex(path));
  return write_unlocked(path, bytes, options, error);
}

bool write_text(const fs::path& path, const std::string& bytes, std::string* error,
                const WriteOptions& options) {
  std::lock_guard lock(file_mutex(path));
  return write_unlocked(path, bytes, options, error);
}

std::string unreadable_text(const fs::path& path, const std::string& cause, const fs::path& copy) {
  std::string text = path.filename().string() + " could not be read (" + cause + "), so it is not written over until it is fixed";
  if (!copy.empty()) text += "; a copy is kept as " + copy.filename().string();
  return text;
}

namespace {

// Nothing but blanks, after a BOM or none: what an editor saves for an empty file.
bool only_blanks(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > 4096) return false;
  std::string bytes, error;
  if (!read_bytes(path, bytes, error)) return false;
  std::string_view v(bytes);
  if (v.starts_with("\xEF\xBB\xBF")) v.remove_prefix(3);
  return v.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> unreadable_store(const fs::path& path, const ReadResult& read) {
  if (read.status == ReadStatus::Unreadable) return unreadable_text(path, read.error);
  if (read.status != ReadStatus::Corrupt && read.status != ReadStatus::WrongType) return std::nullopt;
  if (read.status == ReadStatus::Corrupt && only_blanks(path)) return std::nullopt;
  return unreadable_text(path, read.error, keep_aside(path, /*copy=*/true));
}

bool update_read(const fs::path& path, const json& defaults,
                 const std::function<bool(json&, const ReadResult&)>& change, const WriteOptions& options,
                 std::string* error) {
  std::lock_guard lock(file_mutex(path));
  FileLock flock(path);
  auto current = read_unlocked(path, defaults, !options.keep_unreadable, true);
  if (options.keep_unreadable) {
    if (auto why = unreadable_store(path, current)) {
      if (options.report_unreadable) report_failure(path, *why, options);
      if (error) *error = std::move(*why);
      return false;
    }
    if (current.status == ReadStatus::Corrupt) current.status = ReadStatus::Missing;  // empty
  }
  if (current.status == ReadStatus::Unreadable) {
    // Writing defaults over a file we could not read would lose it.
    report_failure(path, current.error, options);
    if (error) *error = current.error;
    return false;
  }
  json doc = std::move(current.value);
  if (!change(doc, current)) return true;
  return write_unlocked(path, dump(doc, options), options, error);
}

Replaced replace_unreadable(const fs::path& path, const json& defaults, const json& doc, const WriteOptions& options,
                            std::string* error) {
  std::lock_guard lock(file_mutex(path));
  FileLock flock(path);
  const auto current = read_unlocked(path, defaults, /*keep_corrupt=*/false, true);
  if (current.status != ReadStatus::Corrupt && current.status != ReadStatus::WrongType) return {};
  Replaced out{keep_aside(path, /*copy=*/true), false};
  if (out.copy.empty()) {
    if (error) *error = fmt::format("no copy of {} could be kept", path.filename().string());
    return {};
  }
  if (!write_unlocked(path, dump(doc, options), options, error)) return {};
  out.replaced = true;
  return out;
}

bool update(const fs::path& path, const json& defaults, const std::function<bool(json&)>& change,
            const WriteOptions& options, std::string* error) {
  return update_read(path, defaults, [&](json& doc, const ReadResult&) { return change(doc); }, options, error);
}

bool update_object(const fs::path& path, const std::function<bool(json&)>& change,
                   const WriteOptions& options, std::string* error) {
  return update(path, json::object(), change, options, error);
}

}  // namespace calderix::json_store
