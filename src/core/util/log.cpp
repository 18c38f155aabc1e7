#include "core/util/log.h"
#include "core/util/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>
#include <ctime>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/util/held_temp.h"

namespace calderix::log {
namespace {

struct LogFile {
  std::function<bool(std::string_view)> takes;
  std::shared_ptr<RotatingFile> file;
};

struct Registry {
  std::mutex mutex;
  std::vector<std::pair<int, LogFile>> files;
  Level root = Level::Debug;
  std::map<std::string, Level, std::less<>> levels;
  std::vector<std::pair<int, RecordSink>> record_sinks;
  std::vector<std::pair<int, ConsoleSink>> console_sinks;
  int next_id = 1;
  bool default_output = true;
  std::set<std::string, std::less<>> terminal_only;
};

// Whether records of the terminal-only loggers may be printed now.
bool stderr_wanted() {
  if (const char* asked = std::getenv("CALDERIX_ACCESS_LOG_STDERR"); asked && std::string_view(asked) == "1") return true;
  return ::isatty(2) == 1;
}

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Critical: return "CRITICAL";
  }
  return "NOTSET";
}

std::string format_record(const Record& r) {
  using namespace std::chrono;
  const auto since = duration_cast<milliseconds>(r.time.time_since_epoch()).count();
  auto ms = since % 1000;
  if (ms < 0) ms += 1000;
  // Busy loggers (the API's access lines) write many records a second: the local time
  // text is made once per second and per thread.
  struct SecondText {
    std::time_t second = -1;
    char text[32] = {};
  };
  thread_local SecondText cached;
  const auto t = system_clock::to_time_t(r.time);
  if (t != cached.second) {
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(cached.text, sizeof cached.text, "%Y-%m-%d %H:%M:%S", &tm);
    cached.second = t;
  }
  return fmt::format("{},{:03d} - {} - {} - {}", cached.text, ms, r.name, level_name(r.level), r.message);
}

void configure() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.root = Level::Debug;
}

void set_level(std::string_view name, Level level) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.levels[std::string(name)] = level;
}

namespace {

// Whether a record of this logger and level passes; the caller holds the registry lock.
bool enabled_locked(const Registry& reg, std::string_view name, Level level) {
  Level min = reg.root;
  // A dotted name inherits the nearest configured ancestor's level.
  std::string key(name);
  while (true) {
    auto it = reg.levels.find(key);
    if (it != reg.levels.end()) {
      min = it->second;
      break;
    }
    auto dot = key.rfind('.');
    if (dot == std::string::npos) break;
    key.resize(dot);
  }
  return static_cast<int>(level) >= static_cast<int>(min);
}

// Filters, prints in one write and hands every record that passed to the sinks.
void emit(std::vector<Record>& records) {
  auto& reg = registry();
  std::vector<RecordSink> sinks;
  std::vector<LogFile> files;
  bool out;
  std::vector<char> printed;  // by record: whether it goes to stderr
  {
    std::lock_guard lock(reg.mutex);
    std::erase_if(records, [&](const Record& r) { return !enabled_locked(reg, r.name, r.level); });
    if (records.empty()) return;
    for (auto& [id, s] : reg.record_sinks) sinks.push_back(s);
    for (auto& [id, f] : reg.files) files.push_back(f);
    out = reg.default_output;
    if (out) {
      printed.assign(records.size(), 1);
      int wanted = -1;
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (!reg.terminal_only.contains(records[i].name)) continue;
        if (wanted < 0) wanted = stderr_wanted() ? 1 : 0;
        printed[i] = static_cast<char>(wanted);
      }
      out = std::find(printed.begin(), printed.end(), 1) != printed.end();
    }
  }
  if (out || !files.empty()) {
    std::vector<std::string> lines;
    lines.reserve(records.size());
    for (const auto& r : records) lines.push_back(format_record(r) + '\n');
    if (out) {
      std::string text;
      for (std::size_t i = 0; i < lines.size(); ++i)
        if (printed[i]) text += lines[i];
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
    for (const auto& f : files) {
      std::string text;
      for (size_t i = 0; i < records.size(); ++i)
        if (f.takes(records[i].name)) text += lines[i];
      if (!text.empty()) f.file->write(text);
    }
  }
  for (const auto& r : records)
    for (auto& s : sinks) s(r);
}

}  // namespace

void write(std::string_view name, Level level, std::string message) {
  std::vector<Record> one;
  one.push_back(Record{std::chrono::system_clock::now(), std::string(name), level, std::move(message)});
  emit(one);
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

struct AsyncSink::State {
  explicit State(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  mutable std::mutex mutex;
  std::condition_variable wake;     // the writer: work or stop
  std::condition_variable written;  // flush(): progress
  std::deque<Record> queue;
  std::uint64_t posted = 0;
  std::uint64_t done = 0;
  std::uint64_t dropped = 0;
  std::uint64_t reported = 0;
  bool flush_asked = false;
  bool stopping = false;
  std::thread writer;

  // Wakes for a batch, a flush, the end, or after a short while: a wake-up per record would
  // cost the posting thread a system call and the core a context switch each time.
  static constexpr auto kLinger = std::chrono::milliseconds(20);
  std::size_t batch_size() const { return std::min<std::size_t>(256, std::max<std::size_t>(1, capacity / 4)); }

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      wake.wait_for(lock, kLinger, [&] { return stopping || flush_asked || queue.size() >= batch_size(); });
      flush_asked = false;
      if (queue.empty()) {
        if (stopping) return;
        continue;
      }
      std::vector<Record> batch(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
      queue.clear();
      const std::uint64_t unreported = dropped - reported;
      reported = dropped;
      lock.unlock();
      if (unreported > 0)
        batch.push_back(Record{std::chrono::system_clock::now(), "log", Level::Warning,
                               fmt::format("{} log records dropped (writer queue full)", unreported)});
      const std::size_t n = batch.size() - (unreported > 0 ? 1 : 0);
      emit(batch);
      lock.lock();
      done += n;
      written.notify_all();
    }
  }
};

AsyncSink::AsyncSink(std::size_t capacity) : state_(std::make_unique<State>(capacity)) {
  state_->writer = std::thread([s = state_.get()] { s->run(); });
}

AsyncSink::~AsyncSink() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  state_->writer.join();
}

bool AsyncSink::post(std::string_view name, Level level, std::string message) {
  Record r{std::chrono::system_clock::now(), std::string(name), level, std::move(message)};
  bool notify;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.size() >= state_->capacity) {
      ++state_->dropped;
      return false;
    }
    state_->queue.push_back(std::move(r));
    ++state_->posted;
    notify = state_->queue.size() == state_->batch_size();
  }
  if (notify) state_->wake.notify_one();
  return true;
}

void AsyncSink::flush() {
  std::unique_lock lock(state_->mutex);
  const std::uint64_t target = state_->posted;
  state_->flush_asked = true;
  state_->wake.notify_one();
  state_->written.wait(lock, [&] { return state_->done >= target; });
}

std::uint64_t AsyncSink::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

Logger get_logger(std::string_view name) { return Logger(std::string(name)); }

void console(std::string_view line) {
  auto& reg = registry();
  std::vector<ConsoleSink> sinks;
  bool out;
  {
    std::lock_guard lock(reg.mutex);
    for (auto& [id, s] : reg.console_sinks) sinks.push_back(s);
    out = reg.default_output;
  }
  if (out) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  for (auto& s : sinks) s(line);
}

int add_record_sink(RecordSink sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  int id = reg.next_id++;
  reg.record_sinks.emplace_back(id, std::move(sink));
  return id;
}

int add_console_sink(ConsoleSink sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  int id = reg.next_id++;
  reg.console_sinks.emplace_back(id, std::move(sink));
  return id;
}

void remove_sink(int id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  std::erase_if(reg.record_sinks, [id](auto& p) { return p.first == id; });
  std::erase_if(reg.console_sinks, [id](auto& p) { return p.first == id; });
  std::erase_if(reg.files, [id](auto& p) { return p.first == id; });
}

RotatingFile::RotatingFile(std::filesystem::path path, std::uint64_t max_bytes, int keep)
    : path_(std::move(path)), max_bytes_(max_bytes), keep_(std::max(keep, 1)) {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  open();
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::open() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void RotatingFile::rotate() {
  // Called under the file's lock, the name still holding it: renamed, and a new one begun
  // (the old descriptor's close lets the lock go).
  auto numbered = [&](int n) { return path_.string() + "." + std::to_string(n); };
  ::unlink(numbered(keep_).c_str());
  for (int n = keep_ - 1; n >= 1; --n) ::rename(numbered(n).c_str(), numbered(n + 1).c_str());
  ::rename(path_.c_str(), numbered(1).c_str());
  open();
}

std::uint64_t RotatingFile::dropped_lines() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void RotatingFile::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (dropped_ > 0) {
    const std::string note = format_record(
        Record{std::chrono::system_clock::now(), "calderix", Level::Warning,
               fmt::format("{} log lines were dropped: the log file could not be written", dropped_)}) +
                             "\n";
    // The note that did not go in is no line of the studio's: the count stays the lines dropped.
    const std::uint64_t before = dropped_;
    if (!write_locked(note)) {
      dropped_ = before + static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
      return;
    }
    dropped_ = 0;
  }
  write_locked(text);
}

// False when part of `text` could not be written; its lines are counted as dropped.
bool RotatingFile::write_locked(std::string_view text) {
  const auto drop = [&] {
    dropped_ += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    return false;
  };
  // A batch that does not fit is split at a line's end: each file stays within its size.
  while (!text.empty()) {
    if (fd_ < 0) open();
    if (fd_ < 0) return drop();
    // One writer at a time (a second studio in the folder too), into the file the name holds
    // now: the size checked is the size written to, one writer rotates, and the others follow
    // the new file before their next line, never writing on into the older one.
    const bool locked = lock_file(fd_, LOCK_EX) == 0;
    struct stat st {}, named {};
    if (::fstat(fd_, &st) != 0 || ::stat(path_.c_str(), &named) != 0 || st.st_ino != named.st_ino ||
        st.st_dev != named.st_dev) {
      if (locked) lock_file(fd_, LOCK_UN);
      open();  // rotated or removed under us
      if (fd_ < 0 || ::fstat(fd_, &st) != 0) return drop();
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::string_view part = text;
    if (size + part.size() > max_bytes_) {
      const std::uint64_t room = max_bytes_ > size ? max_bytes_ - size : 0;
      const auto end = room == 0 ? std::string_view::npos : part.rfind('\n', room - 1);
      if (end == std::string_view::npos) {
        if (size > 0) {
          rotate();
          continue;
        }
        const auto nl = part.find('\n');  // one line longer than a whole file goes alone
        if (nl != std::string_view::npos) part = part.substr(0, nl + 1);
      } else {
        part = part.substr(0, end + 1);
      }
    }
    bool written = true;
    std::size_t added = 0;
    for (std::string_view rest = part; !rest.empty();) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        written = false;
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
      added += static_cast<std::size_t>(n);
    }
    // A full disk took part of the batch: that part goes again (under the lock, nobody wrote
    // after it), so the next record does not run on from a torn line.
    if (!written && locked && added > 0 && ::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= added)
      [[maybe_unused]] int r = ::ftruncate(fd_, st.st_size - static_cast<off_t>(added));
    if (locked) lock_file(fd_, LOCK_UN);
    if (!written) return drop();
    text.remove_prefix(part.size());
  }
  return true;
}

int add_log_file(const std::filesystem::path& path, std::function<bool(std::string_view logger)> takes,
                 std::uint64_t max_bytes, int keep) {
  auto file = std::make_shared<RotatingFile>(path, max_bytes, keep);
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  int id = reg.next_id++;
  reg.files.emplace_back(id, LogFile{std::move(takes), std::move(file)});
  return id;
}

void stderr_only_on_terminal(std::string_view logger) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.terminal_only.emplace(logger);
}

void add_studio_log_files(const std::filesystem::path& folder) {
  constexpr std::string_view access = "APIServer.access";
  stderr_only_on_terminal(access);  // the file keeps them
  add_log_file(folder / "access.log", [access](std::string_view name) { return name == access; });
  add_log_file(folder / "calderix.log", [access](std::string_view name) { return name != access; });
}

void set_default_output(bool enabled) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.default_output = enabled;
}

struct Capture::State {
  mutable std::mutex mutex;
  std::string text;
};

Capture::Capture() : state_(std::make_shared<State>()) {
  record_id_ = add_record_sink([s = state_](const Record& r) {
    std::lock_guard lock(s->mutex);
    s->text += format_record(r);
    s->text += '\n';
  });
  console_id_ = add_console_sink([s = state_](std::string_view line) {
    std::lock_guard lock(s->mutex);
    s->text += line;
    s->text += '\n';
  });
}

Capture::~Capture() {
  remove_sink(record_id_);
  remove_sink(console_id_);
}

std::string Capture::text() const {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

}  // namespace calderix::log
