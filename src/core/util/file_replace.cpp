#include "core/util/file_replace.h"

#include <fmt/format.h>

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
#include "core/util/held_temp.h"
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

void remove_stale_temps_beside(const fs::path& folder) { sweep_temps(folder); }

TempBeside::TempBeside(const fs::path& target) : target_(target) {
  const fs::path folder = target.parent_path();
  remove_stale_temps_beside(folder);
  std::string cause;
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

void TempBeside::commit() {
  std::string cause;
  if (!whole_file::flush_file(temp_, &cause))
    throw Error::internal(fmt::format("Cannot write {}: {}", target_.string(), cause));
  const bool replaced = whole_file::replace(temp_, target_, &cause);
  // A rename that failed removed the temporary file; one that went through leaves nothing to clean.
  committed_ = true;
  held_.reset();
  if (!replaced) throw Error::internal(fmt::format("Cannot write {}: {}", target_.string(), cause));
}

}  // namespace calderix
