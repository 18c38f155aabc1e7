#pragma once
// The last steps of writing a file whole: the new bytes are flushed to disk before they take
// the file's name, and the folder is flushed after the rename, so a save that says it is done
// survives a crash or a power cut. A failed flush or close is a failed save: the caller keeps
// the old file and removes its temporary one. Used by the JSON store, the workbook writer and
// the exports (TempBeside).
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace calderix::whole_file {

// Flushes `fd` to disk and closes it (closed in every case). False with the cause in
// `error` when the flush or the close failed.
bool flush_and_close(int fd, std::string* error = nullptr);

// flush_and_close for a file written by someone else (a ZIP library).
bool flush_file(const std::filesystem::path& file, std::string* error = nullptr);

// Renames `temp` (already flushed) over `target`, then flushes the folder. A failed rename
// removes `temp` and leaves `target` as it was (false). Once the rename went through the new
// file is the file's state, so the save is done (true) whatever follows: a folder that
// cannot be flushed then is logged, never answered as a failed save while the disk holds
// the new file.
bool replace(const std::filesystem::path& temp, const std::filesystem::path& target,
             std::string* error = nullptr);

// Flushes the folder of `target` after a rename into it; a failure is logged (the file has
// its name whatever follows).
void flush_folder(const std::filesystem::path& target);

// What rename_new did.
enum class NewName { placed, taken, other_file_system, failed };

// Renames `from` to `to` only when nothing is named `to`, in one step the system makes
// exclusive (two callers never both take one name): `taken` when the name is in use, and
// `other_file_system` when `to` is on another file system than `from` (then nothing moved).
// Where the file system cannot rename without replacing, a hard link takes the name, and
// where it has no links either, the name is first created exclusively and then renamed over.
// `failed` (errno set, the cause in `error`) leaves `from` as it was.
NewName rename_new(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error = nullptr);

// `bytes` as the whole new content of `target`, keeping what a direct write would: written
// to a temporary file beside it (held by its lock, with the old file's permissions and, for
// root, its owner), flushed, renamed over it, the folder flushed. On failure the old file is
// as it was and no temporary file is left: false with errno set and the cause in `error`.
// - A symbolic link (a chain, a dangling one) has the file it names written, created when
//   missing; the link stays.
// - A file this process may not write (0444) is refused, as a direct write is.
// - Where a rename would not keep the file as a direct write does (a folder that takes no
//   new file, a file of another user, one with other hard links, a device), the file is
//   written in place, flushed and checked. Room for the new length is made first (reserved,
//   or the part past the old end written first), so a disk that cannot take it refuses with
//   the old text whole; `in_place` says the file's bytes were then written over, and a
//   failure after that (an I/O error, a crash) may leave part of the new text (the cause
//   says it).
bool write(const std::filesystem::path& target, std::string_view bytes, std::string* error = nullptr,
           bool* in_place = nullptr);

// Appending cannot be written whole: `bytes` are added at the end of `target` (made when
// missing) and, with `flush`, flushed to disk; when any of that fails the file is cut back to
// the length it had, so it keeps what it held and none of what could not be added (never a
// torn line). False with errno set and the cause in `error`. A caller that appends often
// flushes now and then with flush_file instead.
bool append(const std::filesystem::path& target, std::string_view bytes, std::string* error = nullptr,
            bool flush = true);

// The same through a descriptor opened for appending (kept by a caller that appends often);
// it stays open.
bool append_to(int fd, std::string_view bytes, std::string* error = nullptr, bool flush = true);

// Flushes `fd` to disk; it stays open. False with the cause in `error`.
bool flush_fd(int fd, std::string* error = nullptr);

// Tests only: the flush used above, given the descriptor and whether it is a folder; it
// returns 0, or -1 with errno set. An empty function restores fsync.
using SyncFunction = std::function<int(int fd, bool folder)>;
void set_sync_for_testing(SyncFunction sync);

}  // namespace calderix::whole_file
