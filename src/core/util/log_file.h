#pragma once
// The studio's log files: records written to files as well as to stderr, each file bounded in
// size (rotated past it, a few kept).
#include "core/util/log.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

namespace calderix::log {

// A log file bounded in size: a write that would take it past `max_bytes` first renames it to
// "<name>.1" (the older ones to ".2" ... ".<keep>", the oldest dropped) and begins a new one.
// Another process writing the same file (a second studio in the folder) takes turns with it
// under a lock on the file: the file's own size counts, one writer rotates, and a file renamed
// under the other is followed before its next write, not renamed again or written on.
class RotatingFile {
 public:
  RotatingFile(std::filesystem::path path, std::uint64_t max_bytes, int keep);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  // Appends `text` (whole lines); a file that cannot be written (a full disk) drops it, and
  // the first write that goes in again says first how many lines were dropped.
  void write(std::string_view text);
  // Lines dropped since the last line that said so.
  std::uint64_t dropped_lines() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  void open();
  void rotate();
  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  int keep_;
  bool write_locked(std::string_view text);
  mutable std::mutex mutex_;  // writers of every thread
  int fd_ = -1;
  std::uint64_t dropped_ = 0;
};

inline constexpr std::uint64_t LOG_FILE_MAX_BYTES = 10ull * 1024 * 1024;
inline constexpr int LOG_FILES_KEPT = 3;

// Writes the records of the loggers `takes` accepts into a rotating file, a batch at a time
// (the access log's writer hands over many lines at once); gives an id for remove_sink.
int add_log_file(const std::filesystem::path& path, std::function<bool(std::string_view logger)> takes,
                 std::uint64_t max_bytes = LOG_FILE_MAX_BYTES, int keep = LOG_FILES_KEPT);

// The studio's two log files in `folder`: the local API's access lines in "access.log", every
// other record in "calderix.log".
void add_studio_log_files(const std::filesystem::path& folder);

}  // namespace calderix::log
