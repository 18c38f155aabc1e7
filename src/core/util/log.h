#pragma once
// Process-wide logging in the familiar "%(asctime)s - %(name)s - %(levelname)s - %(message)s"
// shape, plus the bracketed console diagnostics ("[App] ...") the studio prints.
// Tests attach a sink to see every line, so they can check that no secret is ever written.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace calderix::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

std::string_view level_name(Level level);

struct Record {
  std::chrono::system_clock::time_point time;
  std::string name;
  Level level;
  std::string message;
};

// "YYYY-MM-DD HH:MM:SS,mmm - name - LEVEL - message" in local time.
std::string format_record(const Record& r);

// Sets the root level to DEBUG and the line format; later calls change nothing.
void configure();

// A logger's own level (default: inherits the root's DEBUG). Lowering third-party
// loggers to warnings goes through this.
void set_level(std::string_view name, Level level);

void write(std::string_view name, Level level, std::string message);

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  void log(Level level, std::string message) const { write(name_, level, std::move(message)); }
  void debug(std::string message) const { log(Level::Debug, std::move(message)); }
  void info(std::string message) const { log(Level::Info, std::move(message)); }
  void warning(std::string message) const { log(Level::Warning, std::move(message)); }
  void error(std::string message) const { log(Level::Error, std::move(message)); }

 private:
  std::string name_;
};

Logger get_logger(std::string_view name);

// A printed console line (stdout). Kept apart from the logger so each keeps its own text.
void console(std::string_view line);

template <typename... Args>
void consolef(fmt::format_string<Args...> f, Args&&... args) {
  console(fmt::format(f, std::forward<Args>(args)...));
}

// Bytes below 0x20 and 0x7f as "\xHH" (and a backslash as "\\"), so text a peer sent
// cannot forge or colour a log line.
std::string escape_control(std::string_view text);

// Records handed to one writer thread, so a hot path (the local API's access log) never
// waits on stderr or on the sinks. The queue is bounded: when it is full the record is
// dropped and counted, and the writer reports the count in a warning of its own.
class AsyncSink {
 public:
  explicit AsyncSink(std::size_t capacity = 16384);
  // Writes what is still queued, then joins the writer.
  ~AsyncSink();
  AsyncSink(const AsyncSink&) = delete;
  AsyncSink& operator=(const AsyncSink&) = delete;

  // Queues the record stamped with the current time; false when it was dropped.
  bool post(std::string_view name, Level level, std::string message);
  // Waits until every record posted before the call has been written.
  void flush();
  std::uint64_t dropped() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Sinks see every log record (after level filtering) and every console line.
using RecordSink = std::function<void(const Record&)>;
using ConsoleSink = std::function<void(std::string_view)>;
int add_record_sink(RecordSink sink);
int add_console_sink(ConsoleSink sink);
void remove_sink(int id);

// Whether the default writers (stderr for records, stdout for console) are on; tests may
// silence them while keeping sinks.
void set_default_output(bool enabled);

// The records of `logger` (a busy one whose log file keeps them: the API's access lines)
// reach stderr only when it is a terminal, or when the environment's
// CALDERIX_ACCESS_LOG_STDERR is "1": a studio started from a desktop launcher has its stderr
// in the session's log, without a bound.
void stderr_only_on_terminal(std::string_view logger);

// Collects everything written while alive; for tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Every formatted log line and console line so far, joined by newlines.
  std::string text() const;
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  int record_id_;
  int console_id_;
};

}  // namespace calderix::log
