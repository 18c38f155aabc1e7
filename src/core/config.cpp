/*
 * Works out the folders the program uses and keeps them in one mutex-guarded record. The base
 * folder is found once, from the running executable, and cached; the assets, locales, cache and
 * settings paths are built from it on each call. The working and home folders are looked up afresh
 * unless an override is stored.
 */
#include "core/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace calderix::config {
namespace fs = std::filesystem;

namespace {

struct Dirs {
  std::mutex mutex;
  std::optional<fs::path> base;
  std::optional<fs::path> work;
  std::optional<fs::path> home;
};

Dirs& dirs() {
  static Dirs d;
  return d;
}

fs::path executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path();
  return fs::current_path(ec);
}

// Creates one level only and drops the error: callers return the path even if the folder could not
// be made.
void ensure_dir(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_directory(p, ec)) fs::create_directory(p, ec);
}

}  // namespace

fs::path base_dir() {
  auto& d = dirs();
  std::lock_guard lock(d.mutex);
  if (!d.base) d.base = executable_dir();
  return *d.base;
}

fs::path assets_dir() { return base_dir() / "assets"; }
fs::path locales_dir() { return base_dir() / "locales"; }

fs::path cache_dir() {
  auto p = base_dir() / ".cache";
  ensure_dir(p);
  return p;
}

fs::path settings_file() { return cache_dir() / "settings.json"; }

fs::path work_dir() {
  auto& d = dirs();
  {
    // The lock ends with this block because the fallback below calls base_dir(), which takes the
    // same non-recursive mutex.
    std::lock_guard lock(d.mutex);
    if (d.work) return *d.work;
  }
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? base_dir() : cwd;
}

fs::path work_cache_dir() {
  auto p = work_dir() / ".cache";
  ensure_dir(p);
  return p;
}

fs::path home_dir() {
  auto& d = dirs();
  {
    std::lock_guard lock(d.mutex);
    if (d.home) return *d.home;
  }
  // An empty HOME counts as unset.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (auto* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::temp_directory_path();
}

fs::path user_path(const std::string& text) {
  if (text != "~" && !text.starts_with("~/")) return text;
  // Skips every slash after the tilde: for "~//x" `from` is 3 and the rest is "x". Joining "/x"
  // would lose the home folder, since an absolute right-hand path replaces the left. "~" and "~/"
  // give npos, the home folder itself.
  const std::size_t from = text.find_first_not_of('/', 1);
  return from == std::string::npos ? home_dir() : home_dir() / text.substr(from);
}

void init_from_executable(const char* argv0) {
  auto& d = dirs();
  std::lock_guard lock(d.mutex);
  d.base = executable_dir();
  if (d.base->empty() && argv0) {
    std::error_code ec;
    d.base = fs::absolute(argv0, ec).parent_path();
  }
}

bool work_in_base_dir(std::string* error) {
  const fs::path base = base_dir();
  std::error_code ec;
  fs::current_path(base, ec);
  if (ec && error) *error = "cannot work in " + base.string() + ": " + ec.message();
  return !ec;
}

void set_base_dir_for_testing(const fs::path& dir) {
  auto& d = dirs();
  std::lock_guard lock(d.mutex);
  d.base = dir;
}

void set_work_dir_for_testing(const fs::path& dir) {
  auto& d = dirs();
  std::lock_guard lock(d.mutex);
  d.work = dir;
}

void set_home_dir_for_testing(const fs::path& dir) {
  auto& d = dirs();
  std::lock_guard lock(d.mutex);
  d.home = dir;
}

void reset_dirs_for_testing() {
  auto& d = dirs();
  std::lock_guard lock(d.mutex);
  d.base.reset();
  d.work.reset();
  d.home.reset();
}

}  // namespace calderix::config
