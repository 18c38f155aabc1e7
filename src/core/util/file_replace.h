#pragma once
// Files written whole that are not JSON stores (exports: burned-in video, merged audio):
// written under a temporary name beside the target, flushed, renamed over it, and the
// folder flushed. A cancel or failure leaves the old file and no temporary one.
#include <filesystem>

namespace calderix {

// Whether the process of that id has ended (false when it runs, or cannot be told).
bool process_gone(long pid);

// Removes the temporary files that exports of processes now gone (killed, crashed) left in
// `folder`: ".<stem>.tmp-<pid>-<n><ext>". Those of running processes stay. Every new
// TempBeside does this for its folder.
void remove_stale_temps_beside(const std::filesystem::path& folder);

class TempBeside {
 public:
  // ".<stem>.tmp-<pid>-<n><ext>" in the target's folder: the extension is kept, since
  // ffmpeg picks the container by it.
  explicit TempBeside(const std::filesystem::path& target);
  TempBeside(const TempBeside&) = delete;
  TempBeside& operator=(const TempBeside&) = delete;
  // Removes the temporary file unless it was committed.
  ~TempBeside();

  const std::filesystem::path& path() const { return temp_; }
  const std::filesystem::path& target() const { return target_; }

  // Flushes the finished temporary file to disk, renames it over the target and flushes the
  // folder. Throws calderix::Error (Internal) naming the target; the old file then stays.
  void commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  bool committed_ = false;
};

}  // namespace calderix
