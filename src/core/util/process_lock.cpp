/*
 * Takes an exclusive flock on a file without waiting and hands the open descriptor to a
 * ProcessLock, whose destructor releases the lock by closing it.
 */
#include "core/util/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace calderix {

std::unique_ptr<ProcessLock> ProcessLock::try_take(const std::filesystem::path& file, std::string* error) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  // Close-on-exec: a child program must not keep the lock after we are gone.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = fmt::format("cannot open {}: {}", file.string(), std::strerror(errno));
    return nullptr;
  }
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // An empty error tells "held elsewhere" from a real failure. errno is read before close(),
    // which may change it.
    if (error) *error = errno == EWOULDBLOCK ? std::string() : fmt::format("cannot lock {}: {}", file.string(), std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  // flock belongs to this open, so a second try_take in the same process fails too.
  return std::unique_ptr<ProcessLock>(new ProcessLock(fd));
}

ProcessLock::~ProcessLock() { ::close(fd_); }

}  // namespace calderix
