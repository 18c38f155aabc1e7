#pragma once
// The one way this program starts child processes (ffmpeg, ffprobe, yt-dlp, user commands).
// A program and an argument list, never a shell: no text from outside can change what runs.
// Output is collected in parallel on both pipes, so a chatty child never blocks on a full
// pipe, and a time-out or cancel ends the child's whole process tree.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/cancel.h"

namespace calderix::process {

using LineCallback = std::function<void(std::string_view line)>;

struct Options {
  // Folder the child starts in; empty keeps ours. A relative program path is taken
  // relative to this folder, as the child itself would see it.
  std::filesystem::path working_dir;

  // The child's environment: ours (inherit_env) with these names set, or removed where
  // the value is nullopt. With inherit_env false the child gets only the set names.
  bool inherit_env = true;
  std::map<std::string, std::optional<std::string>> env;

  // Bytes fed to the child's stdin, which is then closed. Without it stdin is /dev/null,
  // so a child never waits on our terminal.
  std::optional<std::string> stdin_data;

  // Called with each complete line as it arrives, without its line end. "\n", "\r\n" and
  // a lone "\r" all end a line (progress meters redraw with "\r"); a last line without an
  // end is delivered when the stream closes. Runs on the thread that called run(), never
  // two at once. The bytes are captured in the result either way.
  LineCallback on_stdout_line;
  LineCallback on_stderr_line;

  // Total time allowed from the start; the tree is ended when it passes.
  std::optional<std::chrono::milliseconds> timeout;
  // Cancelling this ends the tree as a time-out does.
  CancelToken* cancel = nullptr;
  // Time between SIGTERM and SIGKILL when ending the tree, so ffmpeg can close its files.
  std::chrono::milliseconds kill_grace{3000};
  // After the child exits, how long to wait for its pipes to close. Something it left
  // running in the background may hold them open; it is left alone and we stop reading.
  std::chrono::milliseconds exit_linger{2000};
};

struct Result {
  // False when the program could not be started; `error` then says why.
  bool started = false;
  // Exit status; -N when ended by signal N (as Python's returncode); -1 when not started.
  int exit_code = -1;
  // Signal that ended the child, 0 when it exited by itself.
  int term_signal = 0;
  std::string out;  // everything written to stdout, as bytes
  std::string err;  // everything written to stderr, as bytes
  bool timed_out = false;
  bool cancelled = false;
  // "program not found: ffmpeg", "working folder not found: ...", "cannot start ...";
  // empty when the program ran (whatever its exit code).
  std::string error;

  bool ok() const { return started && !timed_out && !cancelled && exit_code == 0; }
};

// Runs `program` with `args` (not including the program itself; argv[0] is `program` as
// given) and waits for it. Never throws for a failure of the child or of starting it; the
// result tells. Safe to call from many threads at once.
//
// A program name without a "/" is looked up on PATH (the child's PATH when Options
// changes it); a name with a "/" is used as given.
Result run(const std::string& program, const std::vector<std::string>& args,
           const Options& options = {});

// Starts `program` without waiting for it: its own process group, standard streams on
// /dev/null (Options' stdin, callbacks, time-out and cancel do not apply). A thread of ours
// reaps it when it ends, so a detached child never lingers as a zombie. `started` and
// `error` tell whether it began.
Result spawn_detached(const std::string& program, const std::vector<std::string>& args,
                      const Options& options = {});

// A program kept running beside us that we speak to over descriptors of ours (a run's Python
// process): started as run() starts a child (its own process group, known to the guard, dying
// with the thread that started it), with `fds` as its descriptors 3, 4, ... and `output` as both
// its stdout and stderr (-1: /dev/null); stdin is /dev/null. The studio's end (end_all) makes
// wake_fd() readable, for its owner to end it.
class Companion {
 public:
  // Null with `error` set when it could not start.
  static std::unique_ptr<Companion> start(const std::string& program, const std::vector<std::string>& args,
                                          const Options& options, const std::vector<int>& fds, int output,
                                          std::string& error);
  ~Companion();  // end(0ms)
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  int pid() const { return pid_; }
  // Readable once it has exited (-1 on kernels without pidfd: poll exited()).
  int exit_fd() const { return pidfd_; }
  int wake_fd() const { return wake_; }
  bool exited();
  // Ends its whole group: SIGTERM, SIGKILL after `grace` (at once when it is 0), and reaps it.
  // Its exit status as Result's exit_code (-N: signal N); the first call's, for later ones.
  int end(std::chrono::milliseconds grace);
  // Waits for it to exit by itself for up to `wait`, then ends its group as end() does.
  int finish(std::chrono::milliseconds wait, std::chrono::milliseconds grace);

 private:
  Companion() = default;
  int pid_ = -1;
  int pidfd_ = -1;
  int wake_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// Ends `companion` off the caller's thread: it gets up to `wait` to exit by itself (its input
// closed, say), then its group is ended as end() ends it, at once. One thread of this library
// does it for every companion handed over; end_all() ends at once what it still holds and joins
// that thread (so does the program's exit); one handed over after that is ended on the spot.
void finish_later(std::unique_ptr<Companion> companion, std::chrono::milliseconds wait);

// The studio's end: every child of run() is ended as a cancel ends it (SIGTERM to its group,
// SIGKILL after the grace), and run() starts nothing more (cancelled). Waits up to `wait`
// for the runs to return, so their callers can remove what the children left half-written.
// Children of run() also die when the studio is killed outright (their parent-death signal);
// detached ones are left to run.
void end_all(std::chrono::milliseconds wait);

// A process group started outside run() (by user code): the guard ends it when the studio is
// gone, however it ended. Unwatch it once it is known to have ended.
void watch_group(int group);
void unwatch_group(int group);
// This process's end of the guard's socket (-1 when there is none): a forked copy of the
// studio closes it, or the guard would not see the studio go.
int guard_socket();

// Where `name` would be found: a name containing "/" is checked as given (it must be an
// executable file); a bare name is searched in the folders of PATH (or of `path_list`).
// Empty and relative PATH entries are skipped, so a program is never picked up from
// whatever the current folder happens to be.
std::optional<std::filesystem::path> find_program(std::string_view name);
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view path_list);

}  // namespace calderix::process
