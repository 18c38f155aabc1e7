#include "core/util/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/util/held_temp.h"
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
  flush_folder(target);
  return true;
}

void flush_folder(const fs::path& target) {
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
}

NewName rename_new(const fs::path& from, const fs::path& to, std::string* error) {
  const auto failed = [&](int err) {
    set(error, fmt::format("cannot move {} to {}: {}", from.string(), to.string(), std::strerror(err)));
    errno = err;
    return NewName::failed;
  };
  const auto by_errno = [&](int err) {
    if (err == EEXIST) return NewName::taken;
    if (err == EXDEV) return NewName::other_file_system;
    return failed(err);
  };
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return NewName::placed;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return by_errno(errno);
#endif
  // A file system without exclusive renames (some network shares): a hard link takes the
  // name only when it is free.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return NewName::placed;
  }
  if (errno == EEXIST || errno == EXDEV) return by_errno(errno);
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) return failed(errno);
  // No links either (FAT): the name is reserved by creating it exclusively, then the file
  // is renamed over what this call created.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return by_errno(errno);
  ::close(fd);
  if (::rename(from.c_str(), to.c_str()) == 0) return NewName::placed;
  const int err = errno;
  ::unlink(to.c_str());
  return by_errno(err);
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

namespace {

// The file a path names once its symbolic links are followed, whether or not it exists: a
// dangling link names the file to create, as a direct write would. Empty for links that
// loop, which a direct write refuses.
fs::path link_target(const fs::path& given) {
  fs::path p = given;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) return p;
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) return p;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return {};
}

bool may(const fs::path& path, int how) { return ::faccessat(AT_FDCWD, path.c_str(), how, AT_EACCESS) == 0; }

// Why a new file renamed over `target` would not be what a direct write gives: the folder
// takes no new file, a sticky folder or the owner would change hands, or the file has other
// names that a rename would leave with the old text. Empty: the rename keeps everything.
std::string in_place_reason(const fs::path& folder, bool existed, const struct stat& old) {
  if (!may(folder, W_OK | X_OK)) return "the folder takes no new file";
  if (!existed) return {};
  if (!S_ISREG(old.st_mode)) return "it is not a plain file";
  if (old.st_nlink > 1) return "the file has other names";
  if (::geteuid() != 0 && old.st_uid != ::geteuid()) return "the file belongs to another user";
  return {};
}

bool pwrite_all(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

// The holes of a sparse file's first `length` bytes given blocks of their own, by writing
// what they hold (zeros) over them: the text stays as it was, and a write over that part then
// needs no new block. The holes are found with SEEK_HOLE; where the file system tells none but
// the file has fewer blocks than bytes, the part is read and written back. False with errno set.
bool fill_holes(int fd, off_t length) {
  if (length <= 0) return true;
  const std::string zeros(64 * 1024, '\0');
  bool any = false;
  for (off_t at = 0; at < length;) {
    const off_t hole = ::lseek(fd, at, SEEK_HOLE);
    if (hole < 0 || hole >= length) break;
    off_t data = ::lseek(fd, hole, SEEK_DATA);
    if (data < 0 || data > length) data = length;  // ENXIO: a hole to the end
    any = true;
    for (off_t p = hole; p < data;) {
      const auto n = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(zeros.size()), data - p));
      if (!pwrite_all(fd, std::string_view(zeros.data(), n), p)) return false;
      p += static_cast<off_t>(n);
    }
    at = data;
  }
  struct stat st{};
  if (!any && ::fstat(fd, &st) == 0 && static_cast<off_t>(st.st_blocks) * 512 < length) {
    std::string chunk(64 * 1024, '\0');
    for (off_t at = 0; at < length;) {
      const auto want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(chunk.size()), length - at));
      ssize_t n;
      do {
        n = ::pread(fd, chunk.data(), want, at);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && errno == EBADF) break;  // a file the user may only write: as before, unreserved
      if (n < 0) return false;
      if (n == 0) break;
      if (!pwrite_all(fd, std::string_view(chunk.data(), static_cast<std::size_t>(n)), at)) return false;
      at += n;
    }
  }
  return ::lseek(fd, 0, SEEK_SET) == 0;
}

// Room for `size` bytes in the file before its first byte changes: reserved where the file
// system can, else the part past the old end written first. 0, or the error (the file then
// keeps its old text and length).
int make_room(int fd, off_t old_size, std::string_view bytes) {
  const off_t size = static_cast<off_t>(bytes.size());
  if (size == 0) return 0;
  int r;
  do {
    r = ::fallocate(fd, 0, 0, size);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return 0;
  int err = errno;
  if (err == EOPNOTSUPP || err == ENOSYS) {
    const bool filled = fill_holes(fd, std::min(size, old_size));
    if (filled && size <= old_size) return 0;
    if (filled && pwrite_all(fd, bytes.substr(static_cast<std::size_t>(old_size)), old_size) && sync_fd(fd, false) == 0)
      return 0;
    err = errno;
  }
  struct stat now{};
  if (::fstat(fd, &now) == 0 && now.st_size != old_size) [[maybe_unused]] int t = ::ftruncate(fd, old_size);
  return err;
}

// Written over the file itself: no rename. The new length is made room for first, so a disk
// that cannot take it refuses with the old text whole; a failure after that (an I/O error, a
// crash) may leave part of the new text, which the cause says.
bool write_in_place(const fs::path& target, std::string_view bytes, const std::string& why, std::string* error,
                    bool* in_place) {
  // A plain file is read too where it may (a sparse file's holes are found by reading where
  // SEEK_HOLE is not told); a pipe is opened for writing only, which waits for its reader.
  struct stat pre{};
  int fd = ::stat(target.c_str(), &pre) == 0 && S_ISREG(pre.st_mode)
               ? ::open(target.c_str(), O_RDWR | O_CLOEXEC)
               : -1;
  if (fd < 0) fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    set(error, cause_of("cannot open", err));
    errno = err;
    return false;
  }
  struct stat st{};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  auto fail = [&](const char* what, int err, bool touched) {
    set(error, touched ? fmt::format("{}: {} (written in place, since {}: the file may hold part of the new text)",
                                     what, std::strerror(err), why)
                       : cause_of(what, err));
    errno = err;
    return false;
  };
  if (regular) {
    if (const int err = make_room(fd, st.st_size, bytes); err != 0) {
      ::close(fd);
      return fail("write failed", err, false);
    }
  }
  if (in_place) *in_place = true;
  if (!write_all(fd, bytes)) {
    const int err = errno;
    ::close(fd);
    return fail("write failed", err, true);
  }
  if (regular && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("cannot cut the file to its new length", err, true);
  }
  std::string cause;
  if (regular ? !flush_and_close(fd, &cause) : ::close(fd) != 0) {
    set(error, fmt::format("{} (written in place, since {})", cause.empty() ? cause_of("cannot close", errno) : cause, why));
    return false;
  }
  return true;
}

}  // namespace

bool write(const fs::path& given, std::string_view bytes, std::string* error, bool* in_place) {
  if (in_place) *in_place = false;
  const fs::path target = link_target(given);
  if (target.empty()) {
    set(error, cause_of("cannot open", ELOOP));
    errno = ELOOP;
    return false;
  }
  struct stat old{};
  const bool existed = ::stat(target.c_str(), &old) == 0;
  // A file the user may not write is refused, as a direct write refuses it.
  if (existed && !may(target, W_OK)) {
    const int err = errno;
    set(error, cause_of("cannot open", err));
    errno = err;
    return false;
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (const std::string why = in_place_reason(folder, existed, old); !why.empty())
    return write_in_place(target, bytes, why, error, in_place);
  // What killed writers left here goes; a live writer's file is held and stays.
  sweep_temps_now_and_then(folder);
  std::string cause;
  auto temp = HeldTemp::create(folder, "." + target.filename().string(), {}, 0666, &cause);
  if (!temp && errno == ENAMETOOLONG)  // the folder's path leaves no room for the longer name
    return write_in_place(target, bytes, "the folder's path leaves no room for a temporary name", error, in_place);
  if (!temp) {
    const int err = errno;
    set(error, std::move(cause));
    errno = err;
    return false;
  }
  const int fd = temp->take_fd();
  std::error_code ec;
  auto fail = [&](std::string why) {
    const int err = errno;
    fs::remove(temp->path(), ec);
    set(error, std::move(why));
    errno = err;
    return false;
  };
  if (existed) {
    // Not every file system keeps modes or owners (a FAT stick): the content matters more.
    [[maybe_unused]] int r = ::fchmod(fd, old.st_mode & 07777);
    if (::geteuid() == 0 && (old.st_uid != 0 || old.st_gid != 0)) r = ::fchown(fd, old.st_uid, old.st_gid);
    if (old.st_mode & (S_ISUID | S_ISGID)) r = ::fchmod(fd, old.st_mode & 07777);  // cleared by the owner change
  }
  if (!write_all(fd, bytes)) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return fail(cause_of("write failed", err));
  }
  if (!flush_and_close(fd, &cause)) return fail(std::move(cause));
  if (!replace(temp->path(), target, &cause)) {
    set(error, std::move(cause));
    return false;
  }
  return true;
}

bool append_to(int fd, std::string_view bytes, std::string* error, bool flush) {
  std::string cause;
  std::size_t added = 0;
  bool ok = true;
  for (std::string_view left = bytes; !left.empty();) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      cause = cause_of("write failed", errno);
      break;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
    added += static_cast<std::size_t>(n);
  }
  if (ok && flush && sync_fd(fd, false) != 0 && errno != EINVAL) {  // EINVAL: a pipe or a device
    ok = false;
    cause = cause_of("cannot flush to disk", errno);
  }
  if (ok) return true;
  const int err = errno;
  // What could not all be added is taken out again: the file keeps what it held.
  struct stat now{};
  if (added > 0 && ::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) &&
      ::ftruncate(fd, now.st_size - static_cast<off_t>(added)) != 0)
    cause += "; what was added could not be taken out";
  set(error, std::move(cause));
  errno = err;
  return false;
}

bool append(const fs::path& target, std::string_view bytes, std::string* error, bool flush) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    set(error, cause_of("cannot open", errno));
    return false;
  }
  const bool ok = append_to(fd, bytes, error, flush);
  const int err = errno;
  if (::close(fd) != 0 && ok && errno != EINTR) {
    set(error, cause_of("cannot close", errno));
    return false;
  }
  errno = err;
  return ok;
}

bool flush_fd(int fd, std::string* error) {
  if (sync_fd(fd, false) == 0) return true;
  set(error, cause_of("cannot flush to disk", errno));
  return false;
}

void set_sync_for_testing(SyncFunction sync) {
  std::lock_guard lock(sync_mutex);
  sync_override = sync ? std::make_shared<const SyncFunction>(std::move(sync)) : nullptr;
}

}  // namespace calderix::whole_file
