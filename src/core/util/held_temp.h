#pragma once
// Temporary files written beside their target ("<lead>.tmp-<pid>-<random><ext>") are held by
// their writer: an advisory lock on the file for as long as it is written, which the system
// lets go however the writer ends. A sweep removes only such files whose lock nobody holds,
// so a live writer in another process namespace (a sandbox, a container, another machine on a
// shared folder), whose process id says nothing here, keeps its file.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace calderix {

class HeldTemp {
 public:
  // Creates `folder/<lead>.tmp-<pid>-<12 hex><ext>` (exclusively, with `mode`) and locks it.
  // Null with errno set and `error` saying why when it cannot be made.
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

// Removes from `folder` the regular files of this user with such names (starting with
// `prefix` when given) whose lock is free; an older build's file also needs its process gone
// and, without a prefix, a name starting with a dot.
void sweep_temps(const std::filesystem::path& folder, std::string_view prefix = {});

// The same, at most once a minute per folder (a write in a loop does not list its folder
// each time).
void sweep_temps_now_and_then(const std::filesystem::path& folder);

}  // namespace calderix
