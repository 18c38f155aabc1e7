#include "core/util/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace calderix::whole_file {
namespace fs = std::filesystem;

namespace {

std::mutex sync_mutex;
std::shared_ptr<const SyncFunction> sync_override;

int sync_fd(int fd, bool folder) {
  std::shared_ptr<const SyncFunction> sync;
  {
    std::lock_guard lock(sync_mutex);
    sync = sync_override;
  }
  if (sync) return (*sync)(fd, folder);
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

void set(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

bool flush_and_close(int fd, std::string* error) {
  if (sync_fd(fd, false) != 0) {
    const int err = errno;
    ::close(fd);
    set(error, fmt::format("cannot flush to disk: {}", std::strerror(err)));
    return false;
  }
  // A close that fails (EIO on a network file system) may mean the bytes never arrived.
  if (::close(fd) != 0 && errno != EINTR) {
    set(error, fmt::format("cannot close: {}", std::strerror(errno)));
    return false;
  }
  return true;
}

bool flush_file(const fs::path& file, std::string* error) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    set(error, fmt::format("cannot open {}: {}", file.filename().string(), std::strerror(errno)));
    return false;
  }
  return flush_and_close(fd, error);
}

bool replace(const fs::path& temp, const fs::path& target, std::string* error) {
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    set(error, fmt::format("rename failed: {}", ec.message()));
    std::error_code rm;
    fs::remove(temp, rm);
    return false;
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    set(error, fmt::format("cannot open the folder to flush it: {}", std::strerror(errno)));
    return false;
  }
  const bool ok = sync_fd(dir, true) == 0 || errno == EINVAL;
  const int err = errno;
  ::close(dir);
  if (!ok) set(error, fmt::format("the folder could not be flushed to disk: {}", std::strerror(err)));
  return ok;
}

void set_sync_for_testing(SyncFunction sync) {
  std::lock_guard lock(sync_mutex);
  sync_override = sync ? std::make_shared<const SyncFunction>(std::move(sync)) : nullptr;
}

}  // namespace calderix::whole_file
