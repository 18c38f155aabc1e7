#include "core/util/held_temp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <vector>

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

std::mutex seam_mutex;
std::shared_ptr<const std::function<int(int, int)>> lock_override;
std::shared_ptr<const std::function<long(const fs::path&)>> fs_type_override;
std::chrono::milliseconds sweep_interval{-1};

std::mutex studio_mutex;
std::vector<fs::path> studio_folders;

fs::path folder_key(const fs::path& folder) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(folder.empty() ? fs::path(".") : folder, ec);
  return ec ? fs::absolute(folder.empty() ? fs::path(".") : folder, ec) : key;
}

bool in_studio_folder(const fs::path& folder) {
  std::lock_guard lock(studio_mutex);
  if (studio_folders.empty()) return false;
  const std::string key = folder_key(folder).string();
  for (const auto& root : studio_folders) {
    const std::string r = root.string();
    if (key == r || (key.starts_with(r) && key.size() > r.size() && key[r.size()] == '/')) return true;
  }
  return false;
}

// ".tmp-" + a pid of up to 10 digits + "-" + 12 hex digits: the cut does not depend on this
// process's pid, so a sweep by prefix finds the files of every writer.
constexpr std::size_t kOurPart = 5 + 10 + 1 + 12;

// Whether the character `text` starts with belongs to the letter before it.
bool extends_letter(std::string_view text) {
  const auto b = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  char32_t c = 0;
  if (b(0) >= 0xF0) c = ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  else if (b(0) >= 0xE0) c = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  else if (b(0) >= 0xC0) c = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  else return false;
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) || (c >= 0x0591 && c <= 0x05BD) ||
         (c >= 0x064B && c <= 0x065F) || (c >= 0x0900 && c <= 0x0903) || (c >= 0x093A && c <= 0x094F) ||
         (c >= 0x0E31 && c <= 0x0E3A && c != 0x0E32 && c != 0x0E33) || (c >= 0x0E47 && c <= 0x0E4E) ||
         (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) || c == 0x200C || c == 0x200D ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0x3099 && c <= 0x309A) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F) ||
         (c >= 0xE0100 && c <= 0xE01EF);
}

std::size_t name_limit(const fs::path& folder) {
  errno = 0;
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

}  // namespace

int lock_file(int fd, int operation) {
  std::shared_ptr<const std::function<int(int, int)>> lock;
  {
    std::lock_guard guard(seam_mutex);
    lock = lock_override;
  }
  int r;
  do {
    r = lock ? (*lock)(fd, operation) : ::flock(fd, operation);
  } while (r != 0 && errno == EINTR);
  return r;
}

bool locks_refused(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL; }

bool locks_trusted(const fs::path& folder) {
  std::shared_ptr<const std::function<long(const fs::path&)>> type_of;
  {
    std::lock_guard guard(seam_mutex);
    type_of = fs_type_override;
  }
  long type = 0;
  if (type_of) {
    type = (*type_of)(folder);
  } else {
    struct statfs st{};
    if (::statfs((folder.empty() ? fs::path(".") : folder).c_str(), &st) != 0) return false;
    type = static_cast<long>(st.f_type);
  }
  switch (static_cast<unsigned long>(type) & 0xffffffffUL) {
    case 0x65735546UL:  // FUSE (bindfs, sshfs, virtiofs)
    case 0x6969UL:      // NFS
    case 0x517bUL:      // SMB
    case 0xff534d42UL:  // CIFS
    case 0xfe534d42UL:  // SMB2
    case 0x01021997UL:  // 9P
    case 0x00c36400UL:  // Ceph
    case 0x5346414fUL:  // AFS
    case 0x73757245UL:  // Coda
    case 0x7461636fUL:  // OCFS2
    case 0x01161970UL:  // GFS2
    case 0x0bd00bd0UL:  // Lustre
      return false;
    default:
      return true;
  }
}

std::string fit_name_lead(const fs::path& folder, std::string_view lead, std::size_t rest) {
  const std::size_t limit = name_limit(folder.empty() ? fs::path(".") : folder);
  const std::size_t room = limit > rest ? limit - rest : 1;
  if (lead.size() <= room) return std::string(lead);
  std::size_t cut = room;
  // Not inside a character: UTF-8 continuation bytes are 10xxxxxx; nor inside a letter: a
  // combining mark, a variation selector or a skin tone goes with the character before it.
  while (cut > 1) {
    while (cut > 1 && (static_cast<unsigned char>(lead[cut]) & 0xC0) == 0x80) --cut;
    if (cut <= 1 || !extends_letter(lead.substr(cut))) break;
    --cut;
  }
  return std::string(lead.substr(0, cut));
}

std::string temp_lead(const fs::path& folder, std::string_view lead, std::string_view ext) {
  return fit_name_lead(folder, lead, kOurPart + ext.size());
}

void add_studio_folder(const fs::path& folder) {
  const fs::path key = folder_key(folder);
  std::lock_guard lock(studio_mutex);
  if (std::find(studio_folders.begin(), studio_folders.end(), key) == studio_folders.end())
    studio_folders.push_back(key);
}

void set_lock_for_testing(std::function<int(int, int)> lock) {
  std::lock_guard guard(seam_mutex);
  lock_override = lock ? std::make_shared<const std::function<int(int, int)>>(std::move(lock)) : nullptr;
}

void set_fs_type_for_testing(std::function<long(const fs::path&)> type) {
  std::lock_guard guard(seam_mutex);
  fs_type_override = type ? std::make_shared<const std::function<long(const fs::path&)>>(std::move(type)) : nullptr;
}

void set_sweep_interval_for_testing(std::chrono::milliseconds interval) {
  std::lock_guard guard(seam_mutex);
  sweep_interval = interval;
}

std::unique_ptr<HeldTemp> HeldTemp::create(const fs::path& folder_in, std::string_view lead, std::string_view ext,
                                           mode_t mode, std::string* error) {
  const fs::path folder = folder_in.empty() ? fs::path(".") : folder_in;
  // An "extension" that leaves the name no room (a name of NAME_MAX bytes whose only dot is
  // near its start) is no file type a tool reads: it is the user's part, cut with the lead.
  std::string joined;
  if (!ext.empty() && ext.size() + kOurPart + 2 > name_limit(folder)) {
    joined = std::string(lead) + std::string(ext);
    lead = joined;
    ext = {};
  }
  const std::string cut = temp_lead(folder, lead, ext);
  // Where this lock may be local to a mount (FUSE) or a machine (a share), a sweep through
  // another path to the folder would find it free: the file gets a name no sweep takes (its
  // part begins with 'u'), as the writer alone can say the file is its own.
  const bool seen_everywhere = locks_trusted(folder);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string part = random_part();
    if (!seen_everywhere) part.front() = 'u';
    const fs::path path = folder / fmt::format("{}.tmp-{}-{}{}", cut, ::getpid(), part, ext);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      const int err = errno;
      if (error) *error = fmt::format("cannot create the new file: {}", std::strerror(err));
      errno = err;
      return nullptr;
    }
    const int lock = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const int locked = lock < 0 ? -1 : lock_file(lock, LOCK_EX);
    if (locked != 0 && lock >= 0 && locks_refused(errno)) {
      // No lock service (a network mount): written as before the locks, under its own exact
      // name; the sweep removes no file it cannot prove free.
      ::close(lock);
      return std::unique_ptr<HeldTemp>(new HeldTemp(path, fd, -1));
    }
    if (locked != 0) {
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
  if (!locks_trusted(folder)) return;
  const bool own = in_studio_folder(folder);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    TempName parsed;
    if (!parse_temp_name(name, &parsed)) continue;
    // Beside a user's files the studio's temporary names begin with a dot: "report.tmp-…" is
    // the user's own (a store names its prefix). An older build's file held no lock: only in
    // the studio's own folders is such a name surely ours, and its writer must be gone.
    if (prefix.empty() && !name.starts_with('.')) continue;
    if (parsed.older && (!own || !process_gone(parsed.pid))) continue;
    const fs::path path = it->path();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat held{}, named{};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        lock_file(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named))
      ::unlink(path.c_str());
    ::close(fd);
  }
}

void sweep_temps_now_and_then(const fs::path& folder, std::string_view lead) {
  static std::mutex mutex;
  static std::map<std::string, std::chrono::steady_clock::time_point> swept;
  const auto now = std::chrono::steady_clock::now();
  std::chrono::milliseconds interval;
  {
    std::lock_guard guard(seam_mutex);
    interval = sweep_interval.count() >= 0 ? sweep_interval : std::chrono::minutes(1);
  }
  {
    std::lock_guard lock(mutex);
    auto& last = swept[(folder.empty() ? std::string(".") : folder.string()) + '\0' + std::string(lead)];
    if (last != std::chrono::steady_clock::time_point() && now - last < interval) return;
    last = now;
  }
  sweep_temps(folder, lead.empty() ? std::string() : temp_lead(folder, lead) + ".tmp-");
}

}  // namespace calderix
