#pragma once
// Small helpers shared by tests: a temporary folder that cleans itself up, file I/O, a
// loopback connection.
#include <sys/resource.h>

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace calderix::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);
// How many times `needle` stands in `text` (overlaps counted).
std::size_t count_of(std::string_view text, std::string_view needle);

// Points the system's temporary folder (TMPDIR) at `dir` while alive, so code that writes
// there (update packages, the update log) writes inside the test's own folder.
class ScopedTempFolder {
 public:
  explicit ScopedTempFolder(const std::filesystem::path& dir);
  ~ScopedTempFolder();
  ScopedTempFolder(const ScopedTempFolder&) = delete;
  ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;

 private:
  std::optional<std::string> old_;
};

// Files stop growing past `bytes` while it lives, as on a full disk, for any user (the kernel
// refuses the write past the limit, EFBIG, instead of sending SIGXFSZ).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// The checkout's top folder (locales, fixtures).
std::filesystem::path source_dir();

// A TCP connection to 127.0.0.1:port (a blocking socket), -1 when it cannot connect.
int connect_to(int port);

// A loopback port that was free a moment ago.
int free_port();
// The processes this process started that still run (zombies aside).
std::vector<int> child_processes();
// Entries in a folder (0 when it does not exist).
std::size_t files_in(const std::filesystem::path& folder);

// Runs `fn` in a forked child as the user `uid` (root stays root when `uid` is its own), and
// gives what it returned; "the child failed" when the child could not become that user.
std::string as_user(uid_t uid, const std::function<std::string()>& fn);

// A named pipe at `path` with a writer waiting on it: a reader that opens it gets `bytes` and
// its end, so code that should have refused it fails instead of hanging. The writer is let go
// when this ends, whether or not anything opened the pipe.
class FedFifo {
 public:
  FedFifo(const std::filesystem::path& path, std::string bytes);
  ~FedFifo();
  FedFifo(const FedFifo&) = delete;
  FedFifo& operator=(const FedFifo&) = delete;

 private:
  std::filesystem::path path_;
  std::shared_ptr<void> writer_;  // the writer's thread, kept out of this header
};


}  // namespace calderix::testing
