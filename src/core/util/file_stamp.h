#pragma once
// What tells that a file changed since it was read: its inode, size and its modification and
// change times. A reader keeps the stamp taken before its read and reads again when the stamp
// it takes now differs (a hand edit, another studio's write, a sync tool's in-place copy).
#include <filesystem>
#include <optional>

namespace calderix {

struct FileStamp {
  unsigned long long inode = 0, size = 0;
  // The change time too: an editor or sync tool that writes in place and puts the modification
  // time back (touch -r, cp -p, rsync -t) cannot set it.
  long long mtime_ns = -1, ctime_ns = -1;
  bool operator==(const FileStamp&) const = default;
};

// The file's stamp (a missing file: the empty stamp). None for a file changed within the
// filesystem's time step of now, since a next change might leave every member as it is: the
// reader then reads again at its next look.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// True when a reader whose read took `seen` must read again.
inline bool changed_since(const std::optional<FileStamp>& seen, const std::filesystem::path& path) {
  return !seen || file_stamp(path) != seen;
}

}  // namespace calderix
