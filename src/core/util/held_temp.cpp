#include "core/util/held_temp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "core/util/file_replace.h"

namespace calderix {
namespace fs = std::filesystem;

namespace {

std::string random_part() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}() ^
                                static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  std::lock_guard lock(mutex);
  return fmt::format("{:012x}", engine() & 0xffffffffffffULL);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int lock_wait(int fd) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

std::unique_ptr<HeldTemp> HeldTemp::create(const fs::path& folder_in, std::string_view lead, std::string_view ext,
                                           mode_t mode, std::string* error) {
  const fs::path folder = folder_in.empty() ? fs::path(".") : folder_in;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path path = folder / fmt::format("{}.tmp-{}-{}{}", lead, ::getpid(), random_part(), ext);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      const int err = errno;
      if (error) *error = fmt::format("cannot create the new file: {}", std::strerror(err));
      errno = err;
      return nullptr;
    }
    const int lock = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (lock < 0 || lock_wait(lock) != 0) {
      const int err = errno;
      if (lock >= 0) ::close(lock);
      ::close(fd);
      if (err == ENOENT) continue;  // swept before it could be opened again
      std::error_code ec;
      fs::remove(path, ec);
      if (error) *error = fmt::format("cannot lock the new file: {}", std::strerror(err));
      errno = err;
      return nullptr;
    }
    struct stat mine{}, named{};
    // A sweep may have taken the file between its creation and the lock: then it is gone
    // (or another file has the name), and a new one is made.
    if (::fstat(lock, &mine) == 0 && ::stat(path.c_str(), &named) == 0 && same_file(mine, named))
      return std::unique_ptr<HeldTemp>(new HeldTemp(path, fd, lock));
    ::close(lock);
    ::close(fd);
  }
  if (error) *error = "cannot create the new file: every name was taken";
  errno = EEXIST;
  return nullptr;
}

HeldTemp::~HeldTemp() {
  if (fd_ >= 0) ::close(fd_);
  if (lock_ >= 0) ::close(lock_);
}

int HeldTemp::take_fd() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool parse_temp_name(std::string_view name, TempName* out) {
  const std::size_t at = name.rfind(".tmp-");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view rest = name.substr(at + 5);
  long pid = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (r.ec != std::errc() || r.ptr == rest.data() || pid <= 0 || r.ptr == rest.data() + rest.size() || *r.ptr != '-')
    return false;
  rest.remove_prefix(static_cast<std::size_t>(r.ptr - rest.data()) + 1);
  const std::size_t dot = rest.find('.');
  const std::string_view part = rest.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
  // An extension is one dot and a name without another one.
  if (!ext.empty() && (ext.size() < 2 || ext.find('.', 1) != std::string_view::npos)) return false;
  const bool hex = part.size() == 12 && part.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  const bool older = !part.empty() && part.size() <= 6 && part.find_first_not_of("0123456789") == std::string_view::npos;
  if (!hex && !older) return false;
  if (out) *out = {pid, !hex};
  return true;
}

void sweep_temps(const fs::path& folder_in, std::string_view prefix) {
  const fs::path folder = folder_in.empty() ? fs::path(".") : folder_in;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    TempName parsed;
    if (!parse_temp_name(name, &parsed)) continue;
    // Beside a user's files the studio's temporary names begin with a dot: "report.tmp-…" is
    // the user's own (a store names its prefix). An older build's file held no lock: its
    // writer must also be gone.
    if (prefix.empty() && !name.starts_with('.')) continue;
    if (parsed.older && !process_gone(parsed.pid)) continue;
    const fs::path path = it->path();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat held{}, named{};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named))
      ::unlink(path.c_str());
    ::close(fd);
  }
}

void sweep_temps_now_and_then(const fs::path& folder) {
  static std::mutex mutex;
  static std::map<std::string, std::chrono::steady_clock::time_point> swept;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex);
    auto& last = swept[folder.empty() ? std::string(".") : folder.string()];
    if (last != std::chrono::steady_clock::time_point() && now - last < std::chrono::minutes(1)) return;
    last = now;
  }
  sweep_temps(folder);
}

}  // namespace calderix
