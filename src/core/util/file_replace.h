#pragma once
// Files written whole that are not JSON stores (exports: burned-in video, merged audio):
// written under a temporary name beside the target, flushed, renamed over it, and the
// folder flushed. A cancel or failure leaves the old file and no temporary one.
#include <filesystem>
#include <memory>

namespace calderix {

class HeldTemp;

// Whether the process of that id has ended (false when it runs, or cannot be told).
bool process_gone(long pid);

// Removes the temporary files that writers now gone (killed, crashed) left in `folder`: the
// names this studio gives them, whose lock nobody holds (see held_temp.h). Every new
// TempBeside does this for its folder.
void remove_stale_temps_beside(const std::filesystem::path& folder);

class TempBeside {
 public:
  // ".<stem>.tmp-<pid>-<random><ext>" in the target's folder, created empty and held (locked)
  // until it is committed or removed: the extension is kept, since ffmpeg picks the container
  // by it. Whoever fills it opens it again (truncating, so the lock stays on the file).
  // Throws calderix::Error (Internal) when it cannot be made.
  explicit TempBeside(const std::filesystem::path& target);
  TempBeside(const TempBeside&) = delete;
  TempBeside& operator=(const TempBeside&) = delete;
  // Removes the temporary file unless it was committed.
  ~TempBeside();

  const std::filesystem::path& path() const { return temp_; }

  // Fills the temporary file with a copy of `source`. Throws calderix::Error (Internal) with
  // the system's own cause ("Cannot write <target>: No space left on device"): the library's
  // copy says "Input/output error" for a disk that fills up part way through.
  void copy_from(const std::filesystem::path& source);
  const std::filesystem::path& target() const { return target_; }

  // Flushes the finished temporary file to disk, renames it over the target and flushes the
  // folder. Throws calderix::Error (Internal) naming the target; the old file then stays.
  void commit();

  // As commit, but under `name` (in the target's folder) and only when nothing is named so:
  // false, with the temporary file kept for another name, when the name is taken. Throws
  // calderix::Error (Internal) naming `name` on any other failure.
  bool commit_as_new(const std::filesystem::path& name);

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  bool committed_ = false;
  bool flushed_ = false;
  std::unique_ptr<HeldTemp> held_;
};

}  // namespace calderix
