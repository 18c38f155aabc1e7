#include "core/util/file_replace.h"

#include <fmt/format.h>

#include <atomic>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <charconv>

#include "core/util/error.h"
#include "core/util/whole_file.h"

namespace fs = std::filesystem;

namespace calderix {

bool process_gone(long pid) {
  if (pid <= 0 || pid == static_cast<long>(getpid())) return false;
#ifdef _WIN32
  return false;  // not told apart here: the file stays
#else
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

namespace {

// The writer's process id in ".<stem>.tmp-<pid>-<n><ext>", or 0 when the name is not one.
long temp_owner(std::string_view name) {
  const std::size_t at = name.rfind(".tmp-");
  if (!name.starts_with('.') || at == std::string_view::npos || at == 0) return 0;
  const char* begin = name.data() + at + 5;
  const char* end = name.data() + name.size();
  long pid = 0;
  const auto r = std::from_chars(begin, end, pid);
  if (r.ec != std::errc() || r.ptr == begin || r.ptr == end || *r.ptr != '-') return 0;
  const char* n_begin = r.ptr + 1;
  unsigned long n = 0;
  const auto r2 = std::from_chars(n_begin, end, n);
  // What follows the counter is the target's extension, or nothing.
  if (r2.ec != std::errc() || r2.ptr == n_begin || (r2.ptr != end && *r2.ptr != '.')) return 0;
  return pid;
}

}  // namespace

void remove_stale_temps_beside(const fs::path& folder_in) {
  const fs::path folder = folder_in.empty() ? fs::path(".") : folder_in;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const long pid = temp_owner(name);
    if (pid == 0 || !process_gone(pid)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

TempBeside::TempBeside(const fs::path& target) : target_(target) {
  remove_stale_temps_beside(target.parent_path());
  static std::atomic<unsigned> counter{0};
  temp_ = target.parent_path() / fmt::format(".{}.tmp-{}-{}{}", target.stem().string(), getpid(),
                                             counter.fetch_add(1), target.extension().string());
}

TempBeside::~TempBeside() {
  if (committed_) return;
  std::error_code ec;
  fs::remove(temp_, ec);
}

void TempBeside::commit() {
  std::string cause;
  if (!whole_file::flush_file(temp_, &cause))
    throw Error::internal(fmt::format("Cannot write {}: {}", target_.string(), cause));
  const bool replaced = whole_file::replace(temp_, target_, &cause);
  // A rename that failed removed the temporary file; one that went through leaves nothing to clean.
  committed_ = true;
  if (!replaced) throw Error::internal(fmt::format("Cannot write {}: {}", target_.string(), cause));
}

}  // namespace calderix
