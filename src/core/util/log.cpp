#include "core/util/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

namespace calderix::log {
namespace {

struct Registry {
  std::mutex mutex;
  Level root = Level::Debug;
  std::map<std::string, Level, std::less<>> levels;
  std::vector<std::pair<int, RecordSink>> record_sinks;
  std::vector<std::pair<int, ConsoleSink>> console_sinks;
  int next_id = 1;
  bool default_output = true;
};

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
  auto t = system_clock::to_time_t(r.time);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto ms = duration_cast<milliseconds>(r.time.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{},{:03d} - {} - {} - {}", buf, ms, r.name, level_name(r.level), r.message);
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

void write(std::string_view name, Level level, std::string message) {
  auto& reg = registry();
  std::vector<RecordSink> sinks;
  bool out;
  {
    std::lock_guard lock(reg.mutex);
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
    if (static_cast<int>(level) < static_cast<int>(min)) return;
    for (auto& [id, s] : reg.record_sinks) sinks.push_back(s);
    out = reg.default_output;
  }
  Record r{std::chrono::system_clock::now(), std::string(name), level, std::move(message)};
  if (out) {
    auto line = format_record(r);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  for (auto& s : sinks) s(r);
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
