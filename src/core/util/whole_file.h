#pragma once
// The last steps of writing a file whole: the new bytes are flushed to disk before they take
// the file's name, and the folder is flushed after the rename, so a save that says it is done
// survives a crash or a power cut. A failed flush or close is a failed save: the caller keeps
// the old file and removes its temporary one. Used by the JSON store, the workbook writer and
// the exports (TempBeside).
#include <filesystem>
#include <functional>
#include <string>

namespace calderix::whole_file {

// Flushes `fd` to disk and closes it (closed in every case). False with the cause in
// `error` when the flush or the close failed.
bool flush_and_close(int fd, std::string* error = nullptr);

// flush_and_close for a file written by someone else (a ZIP library).
bool flush_file(const std::filesystem::path& file, std::string* error = nullptr);

// Renames `temp` (already flushed) over `target`, then flushes the folder. A failed rename
// removes `temp` and leaves `target` as it was. A folder that cannot be flushed after the
// rename is reported too (the new file is in place, but not known to be on disk); a file
// system without folder flushes (EINVAL) is not a failure.
bool replace(const std::filesystem::path& temp, const std::filesystem::path& target,
             std::string* error = nullptr);

// Tests only: the flush used above, given the descriptor and whether it is a folder; it
// returns 0, or -1 with errno set. An empty function restores fsync.
using SyncFunction = std::function<int(int fd, bool folder)>;
void set_sync_for_testing(SyncFunction sync);

}  // namespace calderix::whole_file
