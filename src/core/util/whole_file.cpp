#include "core/util/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/util/log.h"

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
  std::string unflushed;
  if (dir < 0) {
    unflushed = fmt::format("cannot open the folder to flush it: {}", std::strerror(errno));
  } else {
    const bool ok = sync_fd(dir, true) == 0 || errno == EINVAL;
    const int err = errno;
    ::close(dir);
    if (!ok) unflushed = fmt::format("the folder could not be flushed to disk: {}", std::strerror(err));
  }
  if (!unflushed.empty())
    log::write("Files", log::Level::Warning,
               fmt::format("Saved {}, but {}; a power cut now may lose the change", target.string(), unflushed));
  return true;
}

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string cause_of(const char* what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

}  // namespace

bool write(const fs::path& given, std::string_view bytes, std::string* error) {
  std::error_code ec;
  fs::path target = given;
  if (fs::is_symlink(given, ec)) {
    const fs::path resolved = fs::weakly_canonical(given, ec);
    if (!ec) target = resolved;
  }
  struct stat old{};
  const bool existed = ::stat(target.c_str(), &old) == 0;
  static std::atomic<unsigned> counter{0};
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path temp =
      folder / fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(), counter.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    set(error, cause_of("cannot create the new file", errno));
    return false;
  }
  auto fail = [&](std::string cause) {
    const int err = errno;
    fs::remove(temp, ec);
    set(error, std::move(cause));
    errno = err;
    return false;
  };
  if (existed && ::fchmod(fd, old.st_mode & 07777) != 0) {
    // Not every file system keeps modes (a FAT stick): the content matters more.
  }
  if (!write_all(fd, bytes)) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return fail(cause_of("write failed", err));
  }
  std::string cause;
  if (!flush_and_close(fd, &cause)) return fail(std::move(cause));
  if (!replace(temp, target, &cause)) {
    set(error, std::move(cause));
    return false;
  }
  return true;
}

bool append(const fs::path& target, std::string_view bytes, std::string* error) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    set(error, cause_of("cannot open", errno));
    return false;
  }
  struct stat before{};
  const bool regular = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
  std::string cause;
  bool ok = write_all(fd, bytes);
  if (!ok) cause = cause_of("write failed", errno);
  if (ok && regular && sync_fd(fd, false) != 0) {
    ok = false;
    cause = cause_of("cannot flush to disk", errno);
  }
  const int err = errno;
  // What could not all be added is taken out again: the file keeps what it held.
  if (!ok && regular && ::ftruncate(fd, before.st_size) != 0) cause += "; what was added could not be taken out";
  if (::close(fd) != 0 && ok && errno != EINTR) {
    set(error, cause_of("cannot close", errno));
    return false;
  }
  if (!ok) {
    set(error, std::move(cause));
    errno = err;
  }
  return ok;
}

void set_sync_for_testing(SyncFunction sync) {
  std::lock_guard lock(sync_mutex);
  sync_override = sync ? std::make_shared<const SyncFunction>(std::move(sync)) : nullptr;
}

}  // namespace calderix::whole_file
