#include "core/util/file_replace.h"

#include <fmt/format.h>

#include <atomic>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include "core/util/error.h"
#include "core/util/whole_file.h"

namespace fs = std::filesystem;

namespace calderix {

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
  std::string cause;
  if (!whole_file::flush_file(temp_, &cause))
    throw Error::internal(fmt::format("Cannot write {}: {}", target_.string(), cause));
  const bool replaced = whole_file::replace(temp_, target_, &cause);
  // A rename that failed removed the temporary file; one that went through leaves nothing to clean.
  committed_ = true;
  if (!replaced) throw Error::internal(fmt::format("Cannot write {}: {}", target_.string(), cause));
}

}  // namespace calderix
