#include "core/util/file_replace.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "core/util/error.h"

namespace fs = std::filesystem;

namespace calderix {
namespace {

#ifndef _WIN32
// fsync of a file or folder by path; the errno text on failure, "" on success.
std::string sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  std::string cause;
  if (::fsync(fd) != 0) cause = std::strerror(errno);
  if (::close(fd) != 0 && cause.empty()) cause = std::strerror(errno);
  return cause;
}
#endif

}  // namespace

TempBeside::TempBeside(const fs::path& target) : target_(target) {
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
  auto fail = [&](const std::string& cause) {
    throw Error::internal(fmt::format("Cannot write {}: {}", target_.string(), cause));
  };
#ifndef _WIN32
  if (std::string cause = sync_path(temp_, O_RDONLY); !cause.empty()) fail(cause);
#endif
  std::error_code ec;
  fs::rename(temp_, target_, ec);
  if (ec) fail(ec.message());
  committed_ = true;
#ifndef _WIN32
  // The rename is only durable once the folder is on disk; the file is whole either way.
  const fs::path folder = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
  sync_path(folder, O_RDONLY | O_DIRECTORY);
#endif
}

}  // namespace calderix
