/*
 * Builds a file's stamp from its metadata and withholds it while the last change is too recent to
 * be told from a following one. The Windows branch has only a modification time, which fills both
 * time fields and leaves the inode 0; elsewhere one stat call fills all four.
 */
#include "core/util/file_stamp.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

namespace calderix {

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
#ifdef _WIN32
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return FileStamp{};
  const long long mtime = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  FileStamp stamp{0, static_cast<unsigned long long>(std::filesystem::file_size(path, ec)), mtime, mtime};
  const long long step_ns = 2'000'000'000LL;
  const long long now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::filesystem::file_time_type::clock::now().time_since_epoch()).count();
  if (now_ns - mtime < step_ns) return std::nullopt;
  return stamp;
#else
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{};
  auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
  FileStamp stamp{static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size),
                  ns(st.st_mtim), ns(st.st_ctim)};
  // The step is a clock tick where times have nanoseconds, 1-2 s where they have whole seconds
  // (FAT, ext3, some shares).
  const bool whole_seconds = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
  const long long step_ns = whole_seconds ? 2'000'000'000LL : 50'000'000LL;
  const long long now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  // The later of the two times counts. A change 10 ms old gives 10'000'000 < 50'000'000, so no
  // stamp. A time ahead of the clock gives a negative difference, so there is none until the clock
  // passes it.
  if (now_ns - std::max(stamp.mtime_ns, stamp.ctime_ns) < step_ns) return std::nullopt;
  return stamp;
#endif
}

}  // namespace calderix
