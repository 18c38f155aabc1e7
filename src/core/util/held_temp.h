#pragma once
// Temporary files written beside their target ("<lead>.tmp-<pid>-<random><ext>") are held by
// their writer: an advisory lock on the file for as long as it is written, which the system
// lets go however the writer ends. A sweep removes only such files whose lock nobody holds,
// so a live writer in another process namespace (a sandbox, a container, another machine on a
// shared folder), whose process id says nothing here, keeps its file.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace calderix {

class HeldTemp {
 public:
  // Creates `folder/<lead>.tmp-<pid>-<12 hex><ext>` (exclusively, with `mode`) and locks it.
  // A lead too long for the folder's name limit is cut (at a whole character); the rest is
  // kept exact. Where the file system takes no lock (ENOLCK, EOPNOTSUPP) the file is made
  // unheld, as before the locks: sweeps leave such folders alone. Where a lock may not be seen
  // by every writer (locks_trusted false) the 12 digits begin with 'u' instead: no sweep, from
  // any path to the folder, takes the file. Null with errno set and
  // `error` saying why when it cannot be made.
  static std::unique_ptr<HeldTemp> create(const std::filesystem::path& folder, std::string_view lead,
                                          std::string_view ext = {}, mode_t mode = 0666,
                                          std::string* error = nullptr);
  // Closes both descriptors (the lock goes); the file stays where it is.
  ~HeldTemp();
  HeldTemp(const HeldTemp&) = delete;
  HeldTemp& operator=(const HeldTemp&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Open for writing; -1 once taken.
  int fd() const { return fd_; }
  // Gives the write descriptor to the caller (who closes it); the lock stays held.
  int take_fd();

 private:
  HeldTemp(std::filesystem::path path, int fd, int lock) : path_(std::move(path)), fd_(fd), lock_(lock) {}
  std::filesystem::path path_;
  int fd_;
  int lock_;
};

// Whether `name` is one of those files: "<lead>.tmp-<pid>-<part><ext>" with a lead that is not
// empty, a part of 12 hexadecimal digits (or a number of at most 6 digits, as older builds
// named them) and an extension of one dot and no other, or none. Gives the pid, and whether
// the name is an older build's (those held no lock).
struct TempName {
  long pid = 0;
  bool older = false;
};
bool parse_temp_name(std::string_view name, TempName* out = nullptr);

// `lead` cut (at a whole UTF-8 character) so that it and `rest` more bytes make a name within
// the name limit of `folder`'s file system (pathconf, else 255): the user's part gives way,
// the part the studio adds stays exact.
std::string fit_name_lead(const std::filesystem::path& folder, std::string_view lead, std::size_t rest);

// The lead HeldTemp::create gives a file in `folder` for `lead` (fit_name_lead for the
// longest pid), the same for every writer.
std::string temp_lead(const std::filesystem::path& folder, std::string_view lead, std::string_view ext = {});

// Removes from `folder` the regular files of this user with such names (starting with
// `prefix` when given) whose lock is proven free; without a prefix, only names that start
// with a dot. Nothing goes on a file system whose locks other writers may not see (FUSE, a
// network share), nor where a lock cannot be taken. An older build's name (held no lock) goes
// only in the studio's own folders (see add_studio_folder), once its process is gone: in a
// folder the user chose, ".budget.tmp-2024-12.txt" is the user's.
void sweep_temps(const std::filesystem::path& folder, std::string_view prefix = {});

// The same for the files of `lead` (HeldTemp::create's; every dotted name when empty), at most
// once a minute per folder and lead (a write in a loop does not list its folder each time).
void sweep_temps_now_and_then(const std::filesystem::path& folder, std::string_view lead = {});

// Folders the studio owns (its cache and the folders below it): older names are its own there.
void add_studio_folder(const std::filesystem::path& folder);

// flock(2) as the helpers take it (EINTR retried); 0, or -1 with errno set.
int lock_file(int fd, int operation);
// Whether a lock failed because the file system takes none (not because another holds it).
bool locks_refused(int err);
// Whether a lock taken on a file in `folder` is seen by every writer of it: false on FUSE
// (a lock is local to the mount) and network file systems, by statfs.
bool locks_trusted(const std::filesystem::path& folder);

// Tests only: the lock call, the file system type statfs gives for a folder, and the
// interval of sweep_temps_now_and_then. Empty functions (a negative interval: one minute)
// restore the system's.
void set_lock_for_testing(std::function<int(int fd, int operation)> lock);
void set_fs_type_for_testing(std::function<long(const std::filesystem::path& folder)> type);
void set_sweep_interval_for_testing(std::chrono::milliseconds interval);

}  // namespace calderix
