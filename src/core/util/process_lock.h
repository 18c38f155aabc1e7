#pragma once
// A lock one process holds for as long as it lives: an advisory lock (flock) on a file, which
// the system lets go however the process ends, so a crash never leaves a stale lock behind.
// Used for "one studio per folder runs the bots".
#include <filesystem>
#include <memory>
#include <string>

namespace calderix {

class ProcessLock {
 public:
  // Takes the lock on `file` (created when missing) without waiting. Null when another
  // process holds it, or when the file cannot be opened (then `error` says why).
  static std::unique_ptr<ProcessLock> try_take(const std::filesystem::path& file, std::string* error = nullptr);

  ~ProcessLock();
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

 private:
  explicit ProcessLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace calderix
