/*
 * Builds a file under a temporary name and moves it into place once it is complete. The
 * constructor creates the file, the caller fills it through path() or copy_from, and commit or
 * commit_as_new flushes and then renames it. committed_ tells the destructor whether a temporary
 * file is still there to delete, and held_ keeps it marked as in use until then.
 */
#include "core/util/file_replace.h"

#include <fmt/format.h>

#include <system_error>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/util/error.h"
#include "core/util/held_temp.h"
#include "core/util/whole_file.h"

namespace fs = std::filesystem;

namespace calderix {

bool process_gone(long pid) {
  // kill reads 0 and negative ids as process groups, so they must not reach it.
  if (pid <= 0 || pid == static_cast<long>(getpid())) return false;
#ifdef _WIN32
  return false;  // not told apart here: the file stays
#else
  // Signal 0 only tests for the process. Failing with EPERM means it exists but belongs to another
  // user, so ESRCH alone counts as gone.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

void remove_stale_temps_beside(const fs::path& folder) { sweep_temps(folder); }

TempBeside::TempBeside(const fs::path& target) : target_(target) {
  const fs::path folder = target.parent_path();
  remove_stale_temps_beside(folder);
  std::string cause;
  // For "film.mp4" the prefix is ".film" and the suffix ".mp4".
  held_ = HeldTemp::create(folder, "." + target.stem().string(), target.extension().string(), 0666, &cause);
  if (!held_) throw Error::internal(fmt::format("Cannot write {}: {}", target.string(), cause));
  ::close(held_->take_fd());
  temp_ = held_->path();
}

TempBeside::~TempBeside() {
  if (committed_) return;
  std::error_code ec;
  fs::remove(temp_, ec);  // while still held
}

void TempBeside::copy_from(const fs::path& source) {
#ifdef _WIN32
  std::error_code ec;
  if (!fs::copy_file(source, temp_, fs::copy_options::overwrite_existing, ec))
    throw Error::internal(fmt::format("Cannot write {}: {}", target_.string(), ec.message()));
#else
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw Error::internal(fmt::format("Cannot read {}: {}", source.string(), std::strerror(errno)));
  // Truncating keeps the lock, which sits on the file and not on this descriptor.
  const int out = ::open(temp_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(in);
    throw Error::internal(fmt::format("Cannot write {}: {}", target_.string(), std::strerror(err)));
  }
  std::string failure;
  char buffer[1 << 16];
  while (failure.empty()) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      failure = fmt::format("Cannot read {}: {}", source.string(), std::strerror(errno));
      break;
    }
    // write may take less than asked: after 40000 of 65536 bytes the next round sends the other
    // 25536.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      // A write of zero bytes sets no errno, so it is reported as a full disk; trying again could
      // loop forever.
      if (put <= 0) {
        failure = fmt::format("Cannot write {}: {}", target_.string(), std::strerror(put < 0 ? errno : ENOSPC));
        break;
      }
      done += put;
    }
  }
  ::close(in);
  // Some file systems report a failed write only at close. An earlier failure keeps its message,
  // being the first cause.
  if (::close(out) != 0 && failure.empty())
    failure = fmt::format("Cannot write {}: {}", target_.string(), std::strerror(errno));
  if (!failure.empty()) throw Error::internal(failure);
#endif
}

void TempBeside::commit() {
  std::string cause;
  // Flushed before the rename, so a crash cannot leave the target's name on data that never
  // reached the disk.
  if (!whole_file::flush_file(temp_, &cause))
    throw Error::internal(fmt::format("Cannot write {}: {}", target_.string(), cause));
  const bool replaced = whole_file::replace(temp_, target_, &cause);
  // A rename that failed removed the temporary file; one that went through leaves nothing to clean.
  committed_ = true;
  held_.reset();
  if (!replaced) throw Error::internal(fmt::format("Cannot write {}: {}", target_.string(), cause));
}

bool TempBeside::commit_as_new(const fs::path& name) {
  std::string cause;
  // A taken name leaves committed_ false, so the caller can try another, and the destructor still
  // cleans up if it stops trying; flushed_ spares those tries a second flush.
  if (!flushed_ && !whole_file::flush_file(temp_, &cause))
    throw Error::internal(fmt::format("Cannot write {}: {}", name.string(), cause));
  flushed_ = true;
  switch (whole_file::rename_new(temp_, name, &cause)) {
    case whole_file::NewName::taken: return false;
    case whole_file::NewName::placed: break;
    case whole_file::NewName::other_file_system:
    case whole_file::NewName::failed: throw Error::internal(fmt::format("Cannot write {}: {}", name.string(), cause));
  }
  committed_ = true;
  held_.reset();
  target_ = name;
  whole_file::flush_folder(name);
  return true;
}

}  // namespace calderix
