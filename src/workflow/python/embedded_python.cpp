#include "workflow/python/embedded_python.h"

#include <pybind11/embed.h>
#include <pybind11/functional.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "core/util/error.h"
#include "core/util/json_limits.h"
#include "core/util/process.h"
#include "core/util/text.h"

namespace py = pybind11;

namespace calderix::workflow::python {

namespace {

std::once_flag g_started;

// Objects made once, under the GIL, and never freed (the interpreter is never finalized).
struct Shared {
  PyObject* cancel_exc = nullptr;  // RunCancelled(BaseException)
  PyObject* json = nullptr;
  PyObject* random = nullptr;
  PyObject* re = nullptr;
  PyObject* math = nullptr;
  PyObject* datetime_type = nullptr;
  PyObject* asyncio_run = nullptr;
  PyObject* make_async = nullptr;
  PyObject* format_exception = nullptr;
  PyObject* real_sleep = nullptr;  // time.sleep as the interpreter made it
  PyObject* node_spaces = nullptr;  // list of (thread ident, name space) of node code running
  PyObject* builtins = nullptr;     // an import per run cost a third of a short node's time
};
Shared g;

// ---- the node running on this thread ------------------------------------------------------

// What node code writes to its stdout and stderr (print, sys.stdout.write, os.write to 1
// and 2, its descriptors, its child processes), as lines for the node's sink. A line is cut
// at kMaxLineBytes: the run log keeps fewer characters still, and one write without a line
// break must not grow without end.
constexpr std::size_t kMaxLineBytes = 16 * 1024;
constexpr std::size_t kLinesPerHandOver = 256;

class NodeOutput {
 public:
  explicit NodeOutput(std::function<void(std::string_view)> print) : print_(std::move(print)) {}

  // Called without the GIL, from the code's thread or from the reader of its descriptors;
  // one writer at a time, so lines stay in the order they were written.
  void write(int fd, std::string_view data) {
    std::lock_guard lock(mutex_);
    Stream& s = streams_[fd == 2 ? 1 : 0];
    std::vector<std::string> lines;
    while (!data.empty()) {
      auto nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (!s.cut) {
        std::size_t room = kMaxLineBytes - s.partial.size();
        if (piece.size() > room) {
          // At a character's start, so the kept part stays whole UTF-8.
          std::size_t at = room;
          while (at > 0 && (static_cast<unsigned char>(piece[at]) & 0xC0) == 0x80) --at;
          s.partial.append(piece.substr(0, at));
          s.cut = true;
        } else {
          s.partial.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      lines.push_back(std::move(s.partial));
      s.partial.clear();
      s.cut = false;
      data.remove_prefix(nl + 1);
      if (lines.size() == kLinesPerHandOver) hand_over(lines);
    }
    hand_over(lines);
  }

  bool pending() {
    std::lock_guard lock(mutex_);
    return !streams_[0].partial.empty() || !streams_[1].partial.empty();
  }

  // What is left of unfinished lines, when the code has ended.
  void finish() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (auto& s : streams_)
      if (!s.partial.empty()) lines.push_back(std::move(s.partial));
    hand_over(lines);
  }

 private:
  struct Stream {
    std::string partial;
    bool cut = false;  // the line passed kMaxLineBytes: its rest is dropped
  };

  void hand_over(std::vector<std::string>& lines) {
    for (auto& line : lines) print_(text::repair_utf8(line));
    lines.clear();
  }

  std::mutex mutex_;
  std::function<void(std::string_view)> print_;
  Stream streams_[2];
};

// Two pipes whose reader hands what arrives to the node's output: the descriptors
// sys.stdout.fileno() and sys.stderr.fileno() give, and where child processes of node code
// write. Made on first use.
class NodeDescriptors {
 public:
  explicit NodeDescriptors(NodeOutput& out) : out_(out) {
    int o[2], e[2], st[2];
    if (::pipe2(o, O_CLOEXEC) != 0) throw Error::internal("no pipe for the node's output");
    if (::pipe2(e, O_CLOEXEC) != 0) {
      close_all({o[0], o[1]});
      throw Error::internal("no pipe for the node's output");
    }
    if (::pipe2(st, O_CLOEXEC) != 0) {
      close_all({o[0], o[1], e[0], e[1]});
      throw Error::internal("no pipe for the node's output");
    }
    read_[0] = o[0], read_[1] = e[0], stop_[0] = st[0], stop_[1] = st[1];
    out_fd = o[1], err_fd = e[1];
    for (int fd : read_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this] { read_all(); });
  }
  // Call without the GIL. What children that still run write later is not read.
  ~NodeDescriptors() {
    close_all({out_fd, err_fd});
    char c = 0;
    (void)!::write(stop_[1], &c, 1);
    reader_.join();
    close_all({read_[0], read_[1], stop_[0], stop_[1]});
  }
  NodeDescriptors(const NodeDescriptors&) = delete;
  NodeDescriptors& operator=(const NodeDescriptors&) = delete;

  int out_fd = -1, err_fd = -1;
  // This side's own descriptors, which a forked child closes (it only writes).
  std::vector<int> reading_side() const { return {read_[0], read_[1], stop_[0], stop_[1]}; }

 private:
  static void close_all(std::initializer_list<int> fds) {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // Reads what is there now from stream k; false at its end.
  bool drain(int k) {
    char buf[64 * 1024];
    while (true) {
      ssize_t n = ::read(read_[k], buf, sizeof buf);
      if (n > 0) {
        out_.write(k == 0 ? 1 : 2, std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  void read_all() {
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
      pollfd p[3] = {{read_[0], POLLIN, 0}, {read_[1], POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (!open[0]) p[0].fd = -1;
      if (!open[1]) p[1].fd = -1;
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const bool stopping = p[2].revents != 0;
      for (int k = 0; k < 2; ++k)
        if (open[k] && (stopping || p[k].revents)) open[k] = drain(k);
      if (stopping) return;
    }
  }

  NodeOutput& out_;
  int read_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  std::thread reader_;
};

// The descriptors that were open when a run's node code began: the studio's (its log, its
// locks, its sockets) and those of other runs' code then. A child that the run's code forks
// closes those that are still the same files at the fork, while what its own run opened since
// (a queue, a pool's pipes) stays. Each run has its own list: one shared list, noted again as
// another run began, held that run's pipes. (Pipes to programs another run starts later are
// closed by their own list, below.)
struct OpenFile {
  int fd;
  dev_t dev;
  ino_t ino;
};
using StudioFiles = std::shared_ptr<const std::vector<OpenFile>>;
// As the interpreter started: for a fork on a thread of no run's code.
StudioFiles g_first_files;
pid_t g_studio_pid = 0;
// This process's id, kept by a fork handler: asked after every node's code, the system call
// was a tenth of a short node's time.
std::atomic<pid_t> g_own_pid{0};
// Descriptors a forked child closes, worked out just before the fork on the forking thread
// (the child's only thread): two threads may fork at once.
thread_local std::vector<int> t_close_in_child;

bool in_studio() { return g_own_pid.load(std::memory_order_relaxed) == g_studio_pid; }

StudioFiles note_studio_files() {
  std::vector<OpenFile> files;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
      struct stat st{};
      if (::fstat(static_cast<int>(fd), &st) == 0) files.push_back({static_cast<int>(fd), st.st_dev, st.st_ino});
    }
    ::closedir(d);
  }
  return std::make_shared<const std::vector<OpenFile>>(std::move(files));
}

// Processes that threads of one run of node code start (a pool refills itself from a thread
// of its own): Stop ends them with the code's, and those started after Stop at once.
struct ThreadProcesses {
  StudioFiles studio_files;  // the run's, for what these threads fork
  std::uint64_t run = 0;     // the run's number
  std::mutex mutex;
  std::atomic<bool> stopped{false};
  std::vector<pid_t> groups;
  static void end(pid_t g) { ::kill(-g, SIGKILL), ::kill(g, SIGKILL); }
  void stop() {
    std::lock_guard lock(mutex);
    stopped.store(true);
    for (pid_t g : groups) end(g);
  }
  void add(pid_t g) {
    std::lock_guard lock(mutex);
    groups.push_back(g);
    if (stopped.load()) end(g);
  }
};
// Set on a thread that node code started, for the run of the code that started it.
thread_local std::shared_ptr<ThreadProcesses> t_thread_processes;

std::atomic<std::uint64_t> g_runs{0};

// The run of the code on this thread (0: none).
std::uint64_t current_run();

// The pipes between node code and the programs it started, each with its run: a child that
// another run's code forks closes them (held there, a program would never see its input end).
// What the program knows, not what a list of open files at a run's start can say.
struct RunPipe {
  int fd;
  dev_t dev;
  ino_t ino;
  std::uint64_t run;
};
std::mutex g_run_pipes_mutex;
std::vector<RunPipe> g_run_pipes;
std::size_t g_run_pipes_pruned = 0;  // the list's length after its last pruning

bool same_file(int fd, dev_t dev, ino_t ino) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// One run of node code. In a run it runs on a code thread while the run's thread waits for
// it, so Stop can end the wait whatever the code blocks on; a code thread keeps one job and
// reuses it call after call.
struct CodeJob {
  std::function<void()> body;
  // The node's sink, called only while nobody has given up on the job.
  const PrintFn* print = nullptr;
  std::mutex print_mutex;
  bool abandoned = false;
  // Set with `abandoned`, for what the code hands to threads of its own (they outlive its
  // thread's view of the job).
  std::shared_ptr<std::atomic<bool>> left = std::make_shared<std::atomic<bool>>(false);
  // Stop: set from any thread without the GIL; time.sleep of the code waits on it.
  std::atomic<bool> stop{false};
  std::mutex sleep_mutex;
  std::condition_variable sleep_cv;
  RunOutcome outcome;
  // Process groups the code started, ended by Stop (children's children included).
  std::mutex groups_mutex;
  std::vector<pid_t> groups;
  // Made when the code starts a thread; a new one each run.
  std::shared_ptr<ThreadProcesses> thread_processes;
  // What a child forked by this code closes; noted as the worker that runs it started.
  StudioFiles studio_files;
  // The run this code belongs to (one worker a run): 0 outside a run.
  std::uint64_t run = 0;
  // Under the GIL, while the code runs.
  NodeOutput* output = nullptr;
  std::unique_ptr<NodeDescriptors> descriptors;
  unsigned long thread_id = 0;
  bool active = false;
  std::atomic<std::uint64_t> generation{0};

  void line(std::string_view text) {
    std::lock_guard lock(print_mutex);
    if (!abandoned && print && *print) (*print)(text);
  }
  bool has_print() const { return print && *print; }
  void reset(std::function<void()> b, const PrintFn* p) {
    body = std::move(b);
    print = p;
    outcome = RunOutcome{};
    stop.store(false);
    generation.fetch_add(1);
    std::lock_guard lock(groups_mutex);
    thread_processes.reset();
  }
  void end_groups() {
    std::lock_guard lock(groups_mutex);
    // The leader too: a spawned worker makes its group itself, just after it starts.
    for (pid_t g : groups) ThreadProcesses::end(g);
    if (thread_processes) thread_processes->stop();
  }
  bool has_groups() {
    std::lock_guard lock(groups_mutex);
    return !groups.empty();
  }
  // Groups that have ended leave the guard's list; the rest stay, for the studio's end.
  void forget_groups() {
    std::lock_guard lock(groups_mutex);
    for (pid_t g : groups)
      if (::kill(-g, 0) != 0 && errno == ESRCH) process::unwatch_group(g);
    groups.clear();
  }
};

// Set for as long as node code runs on this thread.
thread_local CodeJob* t_job = nullptr;

constexpr const char* kHelpers = R"(
class RunCancelled(BaseException):
    """Raised inside user code when its workflow run is stopped."""

def make_async(f):
    async def call(*args, **kwargs):
        return f(*args, **kwargs)
    return call

import os as _os
_studio_pid = _os.getpid()
_modules = [_os]
try:
    import posix as _posix
    _modules.append(_posix)
except ImportError:
    pass

# Ending the process from node code would take the studio (and unsaved work) with it: these
# end the node with an error instead. sys.exit raises SystemExit, which the node catches. In
# a child that node code forked they do what Python does.
def _refused(name, real):
    def refused(*args, **kwargs):
        if _os.getpid() != _studio_pid:
            return real(*args, **kwargs)
        raise SystemExit(name + "() is not available in node code: it would end the studio")
    refused.__name__ = real.__name__
    refused.__qualname__ = real.__qualname__
    refused.__module__ = real.__module__
    return refused

_real_exit = _os._exit
_real_abort = _os.abort
_exit = _refused("os._exit", _real_exit)
abort = _refused("os.abort", _real_abort)
for _module in _modules:
    _module._exit = _exit
    _module.abort = abort

# Output of node code becomes the node's lines: _emit (set by the host) takes it while node
# code runs on this thread and says so; any other thread writes where it always did.
import io as _io
import sys as _sys

class _NodeBytes:
    def __init__(self, text):
        self._text = text
    def fileno(self):
        return self._text.fileno()
    def write(self, data):
        if _emit(self._text._fd, data):
            return len(data)
        fallback = getattr(self._text._fallback, "buffer", None)
        return fallback.write(data) if fallback is not None else len(data)
    def flush(self):
        self._text.flush()

class _NodeStream(_io.TextIOBase):
    def __init__(self, fd, fallback):
        self._fd = fd
        self._fallback = fallback
        self.buffer = _NodeBytes(self)
    @property
    def encoding(self):
        return "utf-8"
    def writable(self):
        return True
    def isatty(self):
        return False
    def fileno(self):
        # Node code gets a descriptor of its own whose bytes become its lines.
        fds = _node_fds()
        if fds is not None:
            return fds[0] if self._fd == 1 else fds[1]
        if self._fallback is None:
            raise _io.UnsupportedOperation("fileno")
        return self._fallback.fileno()
    def write(self, s):
        if not isinstance(s, str):
            raise TypeError("write() argument must be str, not " + type(s).__name__)
        if _emit(self._fd, s):
            return len(s)
        return self._fallback.write(s) if self._fallback is not None else len(s)
    def flush(self):
        if self._fallback is not None and not _emit(self._fd, ""):
            self._fallback.flush()

_sys.stdout = _sys.__stdout__ = _NodeStream(1, _sys.stdout)
_sys.stderr = _sys.__stderr__ = _NodeStream(2, _sys.stderr)

_real_write = _os.write
def write(fd, data):
    if (fd == 1 or fd == 2) and _emit(fd, data):
        return len(data)
    return _real_write(fd, data)
write.__module__ = _real_write.__module__
for _module in _modules:
    _module.write = write

# A fork waits while a program's pipes are being made and handed to it (and a start while a
# fork runs): a child forked then would hold the program's error pipe or the child's ends of its
# standard streams, so that start, or the read of the program's output, waits until that child
# ends. Held from the making of the pipes to the closing of the child's ends, which is just
# after the program is forked: not while it runs a slow preexec_fn or its exec. Reentrant: a
# handler registered to run at a fork may start a program itself.
import _thread
_fork_lock = _thread.RLock()
# Taken and given back for a program's start in one step each, with its mark on the Popen:
# a Stop raised into the code between the two would leave the lock held for good.
def _fork_lock_take(popen):
    _fork_lock_step(_fork_lock, popen, True)
def _fork_lock_give(popen):
    _fork_lock_step(_fork_lock, popen, False)

# Child processes of node code write to its descriptors unless told otherwise; each starts a
# process group of its own, which Stop ends whole (its children's children too).
import subprocess as _subprocess
_popen_init = _subprocess.Popen.__init__
def _node_popen_init(self, *args, **kwargs):
    fds = _node_fds()
    if fds is not None:
        if len(args) < 5 and kwargs.get("stdout") is None:
            kwargs["stdout"] = fds[0]
        if len(args) < 6 and kwargs.get("stderr") is None:
            kwargs["stderr"] = fds[1]
    grouped = _os.getpid() == _studio_pid and len(args) < 16
    if grouped and kwargs.get("process_group") is None and not kwargs.get("start_new_session"):
        kwargs["process_group"] = 0
    self._calderix_grouped = grouped
    self._calderix_locked = False
    try:
        _popen_init(self, *args, **kwargs)
    except BaseException:
        # A program that could not start has been waited for: its number may go to another
        # process, which Stop must not end.
        if getattr(self, "_calderix_noted", False) and getattr(self, "returncode", None) is not None:
            _node_child_gone(self.pid)
        raise
    finally:
        _fork_lock_give(self)
        if grouped and not getattr(self, "_calderix_noted", False) and getattr(self, "pid", None):
            self._calderix_noted = True
            _node_child(self.pid)
_subprocess.Popen.__init__ = _node_popen_init
_get_handles = _subprocess.Popen._get_handles
def _node_get_handles(self, *args, **kwargs):
    if not getattr(self, "_calderix_locked", True):
        _fork_lock_take(self)
    return _get_handles(self, *args, **kwargs)
_subprocess.Popen._get_handles = _node_get_handles
_close_pipe_fds = _subprocess.Popen._close_pipe_fds
def _node_close_pipe_fds(self, p2cread, p2cwrite, c2pread, c2pwrite, errread, errwrite):
    try:
        # Noted now, not once the program has run its preexec_fn and exec: Stop ends it then too.
        if getattr(self, "_calderix_grouped", False) and getattr(self, "pid", None):
            self._calderix_noted = True
            _node_child(self.pid)
        _close_pipe_fds(self, p2cread, p2cwrite, c2pread, c2pwrite, errread, errwrite)
        # This side's ends are the run's: a child another run forks closes them.
        if _os.getpid() == _studio_pid:
            _node_pipes([fd for fd in (p2cwrite, c2pread, errread) if isinstance(fd, int) and fd >= 0])
    finally:
        _fork_lock_give(self)
_subprocess.Popen._close_pipe_fds = _node_close_pipe_fds

# Pipes and terminals node code makes itself are its run's too (the input of a program it
# starts, a queue's pipe).
_real_pipe = _os.pipe
def pipe():
    fds = _real_pipe()
    if _os.getpid() == _studio_pid:
        _node_pipes(fds)
    return fds
pipe.__module__ = _real_pipe.__module__
_real_pipe2 = getattr(_os, "pipe2", None)
def pipe2(flags, /):
    fds = _real_pipe2(flags)
    if _os.getpid() == _studio_pid:
        _node_pipes(fds)
    return fds
_real_openpty = getattr(_os, "openpty", None)
def openpty():
    fds = _real_openpty()
    if _os.getpid() == _studio_pid:
        _node_pipes(fds)
    return fds
for _module in _modules:
    _module.pipe = pipe
    if _real_pipe2 is not None:
        pipe2.__module__ = _real_pipe2.__module__
        _module.pipe2 = pipe2
    if _real_openpty is not None:
        openpty.__module__ = _real_openpty.__module__
        _module.openpty = openpty

_real_system = _os.system
def system(command):
    if _node_fds() is None:
        return _real_system(command)
    code = _subprocess.call(command, shell=True)
    return code << 8 if code >= 0 else -code
system.__module__ = _real_system.__module__
for _module in _modules:
    _module.system = system

# A fork in the studio: the child starts a process group of its own (ended by Stop and by the
# studio's end) and closes the studio's descriptors; what Python's own fork handling keeps
# open (the pipes of a pool, the resource tracker's) stays.
_real_fork = _os.fork
def _kept_for_children():
    keep = []
    tracker = _sys.modules.get("multiprocessing.resource_tracker")
    fd = getattr(getattr(tracker, "_resource_tracker", None), "_fd", None)
    if fd is not None:
        keep.append(fd)
    return keep
import threading as _threading
def _child_main_thread():
    # Code threads are not threading's own: forked on one that threading has seen, the child's
    # main thread is a stand-in without the state that threading's shutdown at a child's end
    # (multiprocessing's) asserts. The child gets a main thread as a forked script has.
    dummy = getattr(_threading, "_DummyThread", None)
    if dummy is not None and isinstance(_threading.main_thread(), dummy):
        _threading._active.pop(_threading.get_ident(), None)
        _threading._main_thread = _threading._MainThread()
def fork():
    if _os.getpid() != _studio_pid:
        return _real_fork()
    with _fork_lock:
        _fork_prepare(_kept_for_children(), True)
        pid = _real_fork()
        if pid == 0:
            _fork_child(True)
            _child_main_thread()
        else:
            _fork_parent(pid, True)
    return pid
fork.__module__ = _real_fork.__module__
for _module in _modules:
    _module.fork = fork
# pty.fork goes by os.forkpty: its child makes a session of its own (so a group too), which a
# group set from this side first would make fail.
_real_forkpty = getattr(_os, "forkpty", None)
if _real_forkpty is not None:
    def forkpty():
        if _os.getpid() != _studio_pid:
            return _real_forkpty()
        with _fork_lock:
            _fork_prepare(_kept_for_children(), False)
            pid, fd = _real_forkpty()
            if pid == 0:
                _fork_child(False)
                _child_main_thread()
            else:
                _fork_parent(pid, False)
                _node_pipes([fd])
        return pid, fd
    forkpty.__module__ = _real_forkpty.__module__
    for _module in _modules:
        _module.forkpty = forkpty

# Spawned workers of a pool (a new interpreter each) start a process group of their own too.
try:
    import multiprocessing.popen_spawn_posix as _mp_popen_spawn
    import multiprocessing.util as _mp_util
    import threading as _threading
    _launching = _threading.local()
    _spawnv_passfds = _mp_util.spawnv_passfds
    def spawnv_passfds(path, args, passfds):
        # A spawned worker's group is made before it runs anything (Python's own spawn, with
        # the group set): a slow start must not leave it outside the group Stop ends.
        if not getattr(_launching, "on", False):
            return _spawnv_passfds(path, args, passfds)
        import _posixsubprocess
        import subprocess
        passfds = tuple(sorted(map(int, passfds)))
        errpipe_read, errpipe_write = _os.pipe()
        try:
            return _posixsubprocess.fork_exec(
                args, [path], True, passfds, None, None,
                -1, -1, -1, -1, -1, -1, errpipe_read, errpipe_write,
                False, False, 0, None, None, None, -1, None,
                subprocess._USE_VFORK)
        except TypeError:
            return _spawnv_passfds(path, args, passfds)
        finally:
            _os.close(errpipe_read)
            _os.close(errpipe_write)
    spawnv_passfds.__module__ = _spawnv_passfds.__module__
    _mp_util.spawnv_passfds = spawnv_passfds
    _spawn_launch = _mp_popen_spawn.Popen._launch
    def _launch(self, process_obj):
        grouped = _os.getpid() == _studio_pid
        _launching.on = grouped
        try:
            _spawn_launch(self, process_obj)
        finally:
            _launching.on = False
        if grouped:
            _node_child(self.pid)
    _mp_popen_spawn.Popen._launch = _launch
except ImportError:
    pass

# Node code runs as a script: what it defines names "__main__" as its module. Pickling (a
# pool's task, in the pool's own threads too) finds it there, in the name space of the node
# code that defined it, this thread's first.
# A thread that node code starts (a pool's task handler, which pickles) looks there as the
# thread of its code does: two runs at once may each define a function of the same name.
import threading as _threading
_node_spaces = []  # (thread ident, name space) of node code running now
_thread_owner = {}  # thread ident -> ident of the node code's thread that started it
_missing = object()
_thread_init = _threading.Thread.__init__
def _node_thread_init(self, *args, **kwargs):
    _thread_init(self, *args, **kwargs)
    me = _threading.get_ident()
    self._calderix_owner = _thread_owner.get(me, me)
    self._calderix_run = _node_run()
_threading.Thread.__init__ = _node_thread_init
_bootstrap_inner = _threading.Thread._bootstrap_inner
def _node_bootstrap_inner(self):
    me = _threading.get_ident()
    owner = getattr(self, "_calderix_owner", None)
    if owner is not None and owner != me:
        _thread_owner[me] = owner
    run = getattr(self, "_calderix_run", None)
    if run is not None:
        _node_thread_run(run)
    try:
        _bootstrap_inner(self)
    finally:
        _thread_owner.pop(me, None)
        if run is not None:
            _node_thread_run(None)
_threading.Thread._bootstrap_inner = _node_bootstrap_inner
# A thread started with _thread itself is the code's as well. Arguments Python refuses go to
# Python's own, which refuses them in its words; an error the thread raises is reported naming
# the function, as Python's thread does.
_real_start_new_thread = _thread.start_new_thread
def start_new_thread(*args, **kwargs):
    if (kwargs or not 2 <= len(args) <= 3 or not callable(args[0]) or not isinstance(args[1], tuple)
            or (len(args) == 3 and not isinstance(args[2], dict))):
        return _real_start_new_thread(*args, **kwargs)
    function = args[0]
    run = _node_run()
    me = _threading.get_ident()
    owner = _thread_owner.get(me, me)
    def bootstrap(*a, **k):
        ident = _threading.get_ident()
        _thread_owner[ident] = owner
        if run is not None:
            _node_thread_run(run)
        try:
            function(*a, **k)
        except SystemExit:
            pass
        except BaseException as error:
            _thread_failed(function, error)
        finally:
            _thread_owner.pop(ident, None)
            if run is not None:
                _node_thread_run(None)
    return _real_start_new_thread(bootstrap, *args[1:])
start_new_thread.__module__ = "_thread"
start_new_thread.__qualname__ = start_new_thread.__name__ = "start_new_thread"
start_new_thread.__doc__ = _real_start_new_thread.__doc__
_thread.start_new_thread = start_new_thread
_thread.start_new = start_new_thread

# A pool of stopped code is not refilled (Stop killed its workers): its worker handler ends
# as after terminate().
try:
    import multiprocessing.pool as _mp_pool
    _maintain_pool = _mp_pool.Pool._maintain_pool
    def _node_maintain_pool(*args, **kwargs):
        if _node_run_stopped():
            _threading.current_thread()._state = _mp_pool.TERMINATE
            return None
        return _maintain_pool(*args, **kwargs)
    _mp_pool.Pool._maintain_pool = staticmethod(_node_maintain_pool)
except (ImportError, AttributeError):
    pass
def _main_getattr(name):
    if name.startswith("__") and name.endswith("__"):
        raise AttributeError("module '__main__' has no attribute " + repr(name))
    me = _threading.get_ident()
    me = _thread_owner.get(me, me)
    other = _missing
    for ident, space in reversed(_node_spaces):
        value = space.get(name, _missing)
        if value is _missing:
            continue
        if ident == me:
            return value
        if other is _missing:
            other = value
    if other is _missing:
        raise AttributeError("module '__main__' has no attribute " + repr(name))
    return other
_sys.modules["__main__"].__getattr__ = _main_getattr

# time.sleep ends at once when the run is stopped; it pickles as time.sleep (a pool's task).
import time as _time
_real_sleep = _time.sleep
def sleep(seconds, /):
    return _node_sleep(seconds)
sleep.__module__ = "time"
sleep.__qualname__ = "sleep"
sleep.__doc__ = _real_sleep.__doc__
_time.sleep = sleep
)";

bool emit(int fd, py::handle data);
py::object node_sleep(py::object seconds);
py::object node_fds();
void node_child(long pid);
void fork_prepare(py::object keep, bool node_pipes);
void fork_child(bool node_output);
void thread_failed(py::object function, py::object error);
void fork_lock_step(py::object lock, py::object popen, bool take);
void fork_parent(long pid, bool group);
void node_pipes(py::object fds);
void node_child_gone(long pid);
py::object node_run();
void node_thread_run(py::object run);
bool node_run_stopped();

void start() {
  // No signal handlers: the studio owns SIGINT. The interpreter starts on a thread of its
  // own that never runs node code, so to Python node code never runs on the main thread:
  // signal.signal is refused there as Python refuses it on any other thread, and the
  // studio's own handlers stay its own.
  py::initialize_interpreter(false);
  // As Python's own start does: a write to a pipe whose reader has gone raises
  // BrokenPipeError in the code instead of ending the studio. Programs started get the
  // default back (the process runner's and subprocess's own reset).
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  g_first_files = note_studio_files();
  g_studio_pid = ::getpid();
  g_own_pid.store(g_studio_pid);
  ::pthread_atfork(nullptr, nullptr, [] { g_own_pid.store(::getpid()); });
  {
    py::module_ helpers = py::module_::import("types").attr("ModuleType")("__calderix__");
    py::dict ns = helpers.attr("__dict__");
    ns["__builtins__"] = py::module_::import("builtins");
    ns["_emit"] = py::cpp_function(&emit);
    ns["_node_fds"] = py::cpp_function(&node_fds);
    ns["_node_child"] = py::cpp_function(&node_child);
    ns["_node_sleep"] = py::cpp_function(&node_sleep);
    ns["_fork_prepare"] = py::cpp_function(&fork_prepare);
    ns["_fork_child"] = py::cpp_function(&fork_child);
    ns["_fork_parent"] = py::cpp_function(&fork_parent);
    ns["_node_pipes"] = py::cpp_function(&node_pipes);
    ns["_node_child_gone"] = py::cpp_function(&node_child_gone);
    ns["_thread_failed"] = py::cpp_function(&thread_failed);
    ns["_fork_lock_step"] = py::cpp_function(&fork_lock_step);
    ns["_node_run"] = py::cpp_function(&node_run);
    ns["_node_thread_run"] = py::cpp_function(&node_thread_run);
    ns["_node_run_stopped"] = py::cpp_function(&node_run_stopped);
    py::exec(kHelpers, ns);
    g.real_sleep = py::object(ns["_real_sleep"]).release().ptr();
    g.node_spaces = py::object(ns["_node_spaces"]).release().ptr();
    g.cancel_exc = py::object(ns["RunCancelled"]).release().ptr();
    g.make_async = py::object(ns["make_async"]).release().ptr();
    g.builtins = py::module_::import("builtins").release().ptr();
    g.json = py::module_::import("json").release().ptr();
    g.random = py::module_::import("random").release().ptr();
    g.re = py::module_::import("re").release().ptr();
    g.math = py::module_::import("math").release().ptr();
    g.datetime_type = py::object(py::module_::import("datetime").attr("datetime")).release().ptr();
    g.asyncio_run = py::object(py::module_::import("asyncio").attr("run")).release().ptr();
    g.format_exception = py::object(py::module_::import("traceback").attr("format_exception")).release().ptr();
  }
  // From here on C++ runs without the GIL; users of the interpreter take it.
  PyEval_SaveThread();
}

py::handle H(PyObject* o) { return py::handle(o); }

// ---- values ------------------------------------------------------------------------------

py::object to_py(const Json& v, int depth = 0) {
  if (depth > json_limits::MAX_DEPTH) throw Error::invalid_input("value nested too deeply");
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return py::none();
    case Json::value_t::boolean:
      return py::bool_(v.get<bool>());
    case Json::value_t::number_integer:
      return py::int_(v.get<long long>());
    case Json::value_t::number_unsigned:
      return py::int_(v.get<unsigned long long>());
    case Json::value_t::number_float:
      return py::float_(v.get<double>());
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
      if (!o) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(o);
    }
    case Json::value_t::array: {
      py::list l(v.size());
      std::size_t i = 0;
      for (const auto& item : v) l[i++] = to_py(item, depth + 1);
      return l;
    }
    case Json::value_t::object: {
      py::dict d;
      for (const auto& [k, item] : v.items()) d[py::str(k)] = to_py(item, depth + 1);
      return d;
    }
    case Json::value_t::binary:
      break;
  }
  return py::none();
}

std::string utf8_of(py::handle s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (p) return std::string(p, static_cast<std::size_t>(n));
  // Lone surrogates: encode with replacement instead of failing the whole value.
  PyErr_Clear();
  py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "replace"));
  if (!b) {
    PyErr_Clear();
    return {};
  }
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

std::string str_of(py::handle o) {
  PyObject* s = PyObject_Str(o.ptr());
  if (!s) {
    PyErr_Clear();
    return "<unprintable>";
  }
  auto owned = py::reinterpret_steal<py::object>(s);
  return utf8_of(owned);
}

// Writes all of `bytes` to `fd` (a forked child's way to its node's lines).
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// _emit(fd, data) of the helpers: true when node code runs on this thread and its output
// took `data` (a text or bytes); false leaves the write to the process's own stream.
bool emit(int fd, py::handle data) {
  CodeJob* job = t_job;
  NodeOutput* out = job ? job->output : nullptr;
  if (!out) return false;
  // A forked child has no sink of its own: its lines go through the node's pipes (made
  // before the fork), which the studio reads.
  const bool child = !in_studio();
  if (child && !job->descriptors) return false;
  std::string bytes;
  if (PyUnicode_Check(data.ptr())) {
    bytes = utf8_of(data);
  } else {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    bytes.assign(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
  }
  py::gil_scoped_release release;
  if (child)
    write_all(fd == 2 ? job->descriptors->err_fd : job->descriptors->out_fd, bytes);
  else
    out->write(fd, bytes);
  return true;
}

// _node_fds() of the helpers: the descriptors for the node code running on this thread, as
// (stdout, stderr); None for any other thread, or when the code's output is not kept.
py::object node_fds() {
  CodeJob* job = t_job;
  if (!job || !job->output) return py::none();
  if (!job->descriptors) {
    if (!in_studio()) return py::none();
    job->descriptors = std::make_unique<NodeDescriptors>(*job->output);
  }
  return py::make_tuple(job->descriptors->out_fd, job->descriptors->err_fd);
}

// A process group started in the studio by Python code: the guard ends it with the studio,
// and Stop ends it with the node code that started it.
void watch(pid_t group) {
  process::watch_group(group);
  if (CodeJob* job = t_job) {
    {
      std::lock_guard lock(job->groups_mutex);
      job->groups.push_back(group);
    }
    // Code that goes on after Stop (it caught the cancel) keeps no process.
    if (job->stop.load()) ThreadProcesses::end(group);
  } else if (t_thread_processes) {
    t_thread_processes->add(group);
  }
}

// _node_child_gone(pid) of the helpers: a child noted by watch() that has been waited for
// (a program that failed to start) is no longer one to end.
void node_child_gone(long pid) {
  const auto group = static_cast<pid_t>(pid);
  if (!in_studio() || group <= 0) return;
  if (CodeJob* job = t_job) {
    std::lock_guard lock(job->groups_mutex);
    std::erase(job->groups, group);
  } else if (t_thread_processes) {
    std::lock_guard lock(t_thread_processes->mutex);
    std::erase(t_thread_processes->groups, group);
  }
  process::unwatch_group(group);
}

// _node_run() of the helpers, for a thread that is being made: what marks it as a thread of
// the node code running here (None elsewhere).
py::object node_run() {
  if (!in_studio()) return py::none();
  std::shared_ptr<ThreadProcesses> run = t_thread_processes;
  if (CodeJob* job = t_job) {
    std::lock_guard lock(job->groups_mutex);
    if (!job->thread_processes) {
      job->thread_processes = std::make_shared<ThreadProcesses>();
      job->thread_processes->studio_files = job->studio_files;
      job->thread_processes->run = job->run;
    }
    run = job->thread_processes;
  }
  if (!run) return py::none();
  return py::capsule(new std::shared_ptr<ThreadProcesses>(std::move(run)),
                     [](void* p) { delete static_cast<std::shared_ptr<ThreadProcesses>*>(p); });
}

// _node_thread_run(run) of the helpers: marks this thread as one of that node code (None: of
// none).
void node_thread_run(py::object run) {
  if (run.is_none())
    t_thread_processes.reset();
  else
    t_thread_processes = *static_cast<std::shared_ptr<ThreadProcesses>*>(run.cast<py::capsule>().get_pointer());
}

// _node_run_stopped() of the helpers: true on a thread of node code that was stopped.
bool node_run_stopped() { return t_thread_processes && t_thread_processes->stopped.load(); }

std::uint64_t current_run() {
  if (t_job) return t_job->run;
  return t_thread_processes ? t_thread_processes->run : 0;
}

// _node_pipes(fds) of the helpers: the pipes of a program the code on this thread started.
void node_pipes(py::object fds) {
  const std::uint64_t run = current_run();
  std::lock_guard lock(g_run_pipes_mutex);
  // Those closed since (their numbers maybe reused) leave the list once it has doubled, so it
  // stays within twice the pipes that are open at a cost that does not grow with them.
  if (g_run_pipes.size() >= 2 * g_run_pipes_pruned + 16) {
    std::erase_if(g_run_pipes, [](const RunPipe& p) { return !same_file(p.fd, p.dev, p.ino); });
    g_run_pipes_pruned = g_run_pipes.size();
  }
  for (auto item : fds) {
    const int fd = item.cast<int>();
    struct stat st{};
    if (::fstat(fd, &st) != 0) continue;
    // A number open now was closed since any earlier note of it: that note is stale (a pty's
    // ends all have one device and inode, so their identity cannot tell).
    std::erase_if(g_run_pipes, [fd](const RunPipe& p) { return p.fd == fd; });
    g_run_pipes.push_back({fd, st.st_dev, st.st_ino, run});
  }
}

// _node_child(pid): a child process that leads a process group of its own.
void node_child(long pid) {
  if (pid > 0 && in_studio()) watch(static_cast<pid_t>(pid));
}

// _fork_prepare(keep) of the helpers, in the studio just before a fork: the node's pipes are
// made now (the child has no thread to read them), and the child's list of the studio's
// descriptors to close is worked out (each still the file it was, and not one of `keep`).
void fork_prepare(py::object keep, bool node_pipes) {
  std::vector<int> kept;
  for (auto fd : keep) kept.push_back(fd.cast<int>());
  if (CodeJob* job = t_job; node_pipes && job && job->output && !job->descriptors)
    job->descriptors = std::make_unique<NodeDescriptors>(*job->output);
  // The list of the run whose code forks: its code thread's, or that of the code that started
  // this thread (a pool's worker handler).
  StudioFiles files = g_first_files;
  if (t_job && t_job->studio_files)
    files = t_job->studio_files;
  else if (t_thread_processes && t_thread_processes->studio_files)
    files = t_thread_processes->studio_files;
  std::vector<int> close;
  for (const auto& f : files ? *files : std::vector<OpenFile>{}) {
    if (!same_file(f.fd, f.dev, f.ino)) continue;
    if (std::find(kept.begin(), kept.end(), f.fd) != kept.end()) continue;
    close.push_back(f.fd);
  }
  {
    const std::uint64_t run = current_run();
    std::lock_guard lock(g_run_pipes_mutex);
    for (const auto& p : g_run_pipes)
      if (p.run != run && same_file(p.fd, p.dev, p.ino) && std::find(close.begin(), close.end(), p.fd) == close.end())
        close.push_back(p.fd);
  }
  if (CodeJob* job = t_job; job && job->descriptors) {
    std::erase_if(close, [&](int fd) { return fd == job->descriptors->out_fd || fd == job->descriptors->err_fd; });
    for (int fd : job->descriptors->reading_side())
      if (std::find(close.begin(), close.end(), fd) == close.end()) close.push_back(fd);
  }
  const int guard = process::guard_socket();
  if (guard >= 0 && std::find(close.begin(), close.end(), guard) == close.end()) close.push_back(guard);
  t_close_in_child = std::move(close);
}

// _fork_child(node_output) of the helpers, first thing in a child forked in the studio.
// Without the node's output (a pty's child), what it writes goes to its own streams, its
// terminal.
void fork_child(bool node_output) {
  ::setpgid(0, 0);
  for (int fd : t_close_in_child) ::close(fd);
  t_close_in_child.clear();
  if (CodeJob* job = t_job; job && !node_output) job->output = nullptr;
}

// _fork_lock_step(lock, popen, take) of the helpers: takes the lock and marks `popen` as its
// holder, or gives it back when `popen` holds it. No Python code runs between the two halves
// of either, so an exception raised into the code cannot come between them.
void fork_lock_step(py::object lock, py::object popen, bool take) {
  const bool held = py::bool_(py::getattr(popen, "_calderix_locked", py::bool_(false)));
  if (take == held) return;
  if (take) {
    lock.attr("acquire")();
    py::setattr(popen, "_calderix_locked", py::bool_(true));
  } else {
    py::setattr(popen, "_calderix_locked", py::bool_(false));
    lock.attr("release")();
  }
}

// _thread_failed(function, error) of the helpers: an error a thread started with _thread
// raised, reported as Python's own thread reports it.
void thread_failed(py::object function, py::object error) {
  PyObject* value = error.ptr();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  // The trace begins in the function, as Python's thread gives it: the helper's own frame goes.
  PyObject* trace = PyException_GetTraceback(value);
  if (trace) {
    py::object next = py::reinterpret_borrow<py::object>(trace).attr("tb_next");
    Py_DECREF(trace);
    trace = next.is_none() ? nullptr : next.release().ptr();
  }
  Py_INCREF(type);
  Py_INCREF(value);
  PyErr_Restore(type, value, trace);
  _PyErr_WriteUnraisableMsg("in thread started by", function.ptr());
}

// _fork_parent(pid, group) of the helpers, in the studio after a fork.
void fork_parent(long pid, bool group) {
  t_close_in_child.clear();
  if (pid <= 0) return;
  // Set from both sides, so the group is there whichever runs first (a child that makes a
  // session of its own, pty's, leads a group already).
  if (group) ::setpgid(static_cast<pid_t>(pid), static_cast<pid_t>(pid));
  watch(static_cast<pid_t>(pid));
}

// time.sleep for node code: the wait ends at once when its run is stopped (the blocking
// sleep of the interpreter does not see the exception raised into the thread until it
// wakes). Other threads, and forked children, sleep as before.
py::object node_sleep(py::object seconds) {
  CodeJob* job = t_job;
  if (!job || !in_studio()) return H(g.real_sleep)(seconds);
  double s = PyFloat_AsDouble(seconds.ptr());
  if (s == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (std::isnan(s)) throw py::value_error("Invalid value NaN (not a number)");
  if (s < 0) throw py::value_error("sleep length must be non-negative");
  bool stopped = false;
  {
    py::gil_scoped_release release;
    std::unique_lock lock(job->sleep_mutex);
    stopped = job->sleep_cv.wait_for(
        lock, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::min(s, 1e9))),
        [&] { return job->stop.load(); });
  }
  if (stopped) {
    PyErr_SetNone(g.cancel_exc);
    throw py::error_already_set();
  }
  return py::none();
}

Json from_py(py::handle o, int depth = 0) {
  if (depth > json_limits::MAX_DEPTH) throw Error::invalid_input("value nested too deeply");
  if (o.is_none()) return nullptr;
  if (PyBool_Check(o.ptr())) return o.ptr() == Py_True;
  if (PyLong_Check(o.ptr())) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (!overflow) return v;
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(o.ptr());
      if (!PyErr_Occurred()) return u;
      PyErr_Clear();
    }
    return str_of(o);  // beyond 64 bits: its digits
  }
  if (PyFloat_Check(o.ptr())) return PyFloat_AS_DOUBLE(o.ptr());
  if (PyUnicode_Check(o.ptr())) return utf8_of(o);
  if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) {
    Json a = Json::array();
    for (auto item : o) a.push_back(from_py(item, depth + 1));
    return a;
  }
  if (PyDict_Check(o.ptr())) {
    Json m = Json::object();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o.ptr(), &pos, &key, &value)) {
      std::string k = PyUnicode_Check(key) ? utf8_of(key) : str_of(key);
      m[k] = from_py(value, depth + 1);
    }
    return m;
  }
  return str_of(o);
}

// A value this side alone holds: a list is converted item by item, each item released as soon
// as it is converted, so a long list is never held whole twice (as objects and as JSON).
Json take_from_py(py::object o) {
  if (!PyList_CheckExact(o.ptr()) || Py_REFCNT(o.ptr()) != 1) return from_py(o);
  Json a = Json::array();
  a.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(PyList_GET_SIZE(o.ptr())));
  // The size is read again each time: converting an item may run its own code.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o.ptr()); ++i) {
    a.push_back(from_py(PyList_GET_ITEM(o.ptr(), i), 1));
    Py_INCREF(Py_None);
    PyList_SetItem(o.ptr(), i, Py_None);
  }
  return a;
}

// ---- compiled code ------------------------------------------------------------------------

// A small cache of compiled code by source text (a loop runs one node's code thousands of
// times). Used under the GIL only.
class CodeCache {
 public:
  py::object get(const std::string& code, const char* filename) {
    auto it = map_.find(code);
    if (it != map_.end()) return it->second;
    PyObject* c = Py_CompileString(code.c_str(), filename, Py_file_input);
    if (!c) throw py::error_already_set();
    auto obj = py::reinterpret_steal<py::object>(c);
    if (map_.size() >= kMax) {
      map_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(code);
    map_.emplace(code, obj);
    return obj;
  }

 private:
  static constexpr std::size_t kMax = 64;
  std::unordered_map<std::string, py::object> map_;
  std::list<std::string> order_;
};

CodeCache& code_cache() {
  static auto* cache = new CodeCache();  // never destroyed: its objects outlive static teardown
  return *cache;
}

// ---- hand-over between a run's thread and its code thread ----------------------------------

// A word two threads wait on: the waiter spins a little first (a loop hands node code over
// thousands of times, and a sleeping thread takes tens of microseconds to wake), then sleeps
// in the kernel; the waker enters the kernel only when someone sleeps.
class Signal {
 public:
  std::uint32_t value() const { return word_.load(); }
  void bump() {
    word_.fetch_add(1);
    if (sleepers_.load() > 0)
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
  // Returns when the word is no longer `seen`, or after `limit` (when given).
  void wait(std::uint32_t seen, std::optional<std::chrono::nanoseconds> limit = std::nullopt) {
    using Clock = std::chrono::steady_clock;
    const auto begun = Clock::now();
    for (int i = 0; word_.load(std::memory_order_acquire) == seen; ++i) {
      if ((i & 63) == 63 && Clock::now() - begun > kSpin) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#else
      std::this_thread::yield();
#endif
    }
    while (word_.load() == seen) {
      timespec ts{};
      if (limit) {
        auto left = *limit - (Clock::now() - begun);
        if (left <= std::chrono::nanoseconds::zero()) return;
        ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
      }
      sleepers_.fetch_add(1);
      if (word_.load() == seen)
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, seen, limit ? &ts : nullptr,
                  nullptr, 0);
      sleepers_.fetch_sub(1);
    }
  }

 private:
  static constexpr std::chrono::microseconds kSpin{20};
  std::atomic<std::uint32_t> word_{0};
  std::atomic<int> sleepers_{0};
};

// Raises RunCancelled into stopped node code. Stop itself never takes the GIL (code in a
// long C call holds it, and Stop comes from the window's thread): it hands the job here, and
// this thread takes the GIL whenever it can.
class Stopper {
 public:
  struct Request {
    std::weak_ptr<void> owner;
    CodeJob* job;
    std::uint64_t generation;
  };
  static Stopper& instance() {
    static auto* s = new Stopper();  // never destroyed: its thread may wait for the GIL at exit
    return *s;
  }
  void request(Request r) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(r));
    if (!started_) {
      started_ = true;
      std::thread([this] { serve(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Request r = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (auto owner = r.owner.lock()) {
        PyGILState_STATE st = PyGILState_Ensure();
        if (r.job->active && r.job->generation.load() == r.generation)
          PyThreadState_SetAsyncExc(r.job->thread_id, g.cancel_exc);
        PyGILState_Release(st);
      }
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Request> queue_;
  bool started_ = false;
};

// Stops the job's code from any thread, never taking the GIL: its sleeps end, its processes
// go, and the stopper raises the cancel into it; `done` wakes whoever waits for the job.
void stop_code(CodeJob& job, std::weak_ptr<void> owner, Signal& done) {
  {
    std::lock_guard lock(job.sleep_mutex);
    job.stop.store(true);
  }
  job.sleep_cv.notify_all();
  job.end_groups();
  Stopper::instance().request({std::move(owner), &job, job.generation.load()});
  done.bump();
}

// Joins a retired worker's thread once its loop has ended (within a second of `running`, the
// end count before it was retired); a thread still held by left code is let go instead.
void join_once_ended(std::thread& thread, Signal& ended, const std::atomic<bool>& loop_ended, std::uint32_t running) {
  if (!thread.joinable()) return;
  if (!loop_ended.load()) ended.wait(running, std::chrono::seconds(1));
  if (loop_ended.load())
    thread.join();
  else
    thread.detach();
}

// Code threads left running by a stopped run: a run that needs Python next says it waits.
std::atomic<int> g_left_running{0};

void run_job(CodeJob& job);

// How long a stopped run waits for its code to end before it leaves it: most code ends at
// once (the exception is raised into it, its processes are killed, its sleep ends); a call
// blocked outside the interpreter (a socket read, a lock) or holding it in C (a long sum, a
// runaway pattern) returns on its own later, its result dropped.
constexpr std::chrono::milliseconds kStopGrace{300};
// How long a run waits for the interpreter before it says that code left behind holds it.
constexpr std::chrono::milliseconds kSayWaiting{500};

// A thread that runs node code for one run thread, job after job, with a Python thread
// state of its own; replaced when a job is left running.
class CodeWorker : public std::enable_shared_from_this<CodeWorker> {
 public:
  static std::shared_ptr<CodeWorker> start() {
    auto w = std::make_shared<CodeWorker>();
    w->job.studio_files = note_studio_files();
    w->job.run = ++g_runs;
    w->thread_ = std::thread([w] { w->loop(); });
    return w;
  }
  CodeJob job;

  // Runs the job on this worker while the calling thread waits, for the end or for Stop.
  // False when the job was left running (this worker is then retired).
  bool run(CancelToken* cancel) {
    using Clock = std::chrono::steady_clock;
    const std::uint32_t target = finished_.load() + 1;
    auto finished = [&] { return finished_.load() == target; };
    started_.store(false);
    CancelCallback forward(cancel, [this] { stop(); });
    post_.bump();
    bool said_waiting = false;
    const auto begun = Clock::now();
    while (true) {
      const std::uint32_t seen = done_.value();
      if (finished() || job.stop.load()) break;
      if (said_waiting || g_left_running.load() == 0) {
        done_.wait(seen);
        continue;
      }
      // Code a stopped run left behind may hold the interpreter: say so rather than wait
      // silently.
      done_.wait(seen, std::chrono::milliseconds(50));
      if (!started_.load() && !finished() && Clock::now() - begun >= kSayWaiting) {
        said_waiting = true;
        job.line("Waiting for Python code that a stopped run left running");
      }
    }
    const auto stopped = Clock::now();
    while (!finished()) {
      const std::uint32_t seen = done_.value();
      auto left = kStopGrace - (Clock::now() - stopped);
      if (finished() || left <= Clock::duration::zero()) break;
      done_.wait(seen, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    if (finished()) return true;
    // Left to end on its own: nothing it does later reaches the node.
    {
      std::lock_guard lock(job.print_mutex);
      job.abandoned = true;
      job.left->store(true);
    }
    g_left_running.fetch_add(1);
    left_.store(true);
    retire();
    thread_.detach();
    return false;
  }

  // Stop, from any thread, never taking the GIL.
  void stop() { stop_code(job, weak_from_this(), done_); }

  // Waits for an idle worker's thread to be gone, its thread-local state (HTTP handles)
  // freed: at the process's exit that must happen before the libraries' own clean-up runs.
  // Code left behind by a stopped run may hold the GIL, which the worker's end needs: then
  // the worker ends on its own, later.
  void retire_and_join() {
    const std::uint32_t running = ended_.value();
    retire();
    join_once_ended(thread_, ended_, loop_ended_, running);
  }

 private:
  void retire() {
    retired_.store(true);
    post_.bump();
  }
  void loop() {
    // One thread state for the worker's life: taking the GIL with it costs no allocation.
    PyGILState_STATE gil = PyGILState_Ensure();
    PyThreadState* state = PyEval_SaveThread();
    // Counted from the start: the first job may be posted before this thread runs.
    std::uint32_t seen = 0;
    while (true) {
      post_.wait(seen);
      seen = post_.value();
      if (retired_.load()) break;
      PyEval_RestoreThread(state);
      started_.store(true);
      run_job(job);
      state = PyEval_SaveThread();
      job.body = nullptr;
      finished_.fetch_add(1);
      done_.bump();
      if (left_.load()) break;
    }
    if (left_.load()) g_left_running.fetch_sub(1);
    PyEval_RestoreThread(state);
    PyGILState_Release(gil);
    loop_ended_.store(true);
    ended_.bump();
  }
  Signal post_, done_, ended_;
  std::atomic<std::uint32_t> finished_{0};
  std::atomic<bool> loop_ended_{false};
  std::atomic<bool> retired_{false}, left_{false}, started_{false};
  std::thread thread_;
};

struct WorkerSlot {
  std::shared_ptr<CodeWorker> worker;
  ~WorkerSlot() {
    if (worker) worker->retire_and_join();
  }
};
thread_local WorkerSlot t_worker;

RunOutcome outcome_of(py::error_already_set& e) {
  RunOutcome out;
  out.ok = false;
  if (e.matches(H(g.cancel_exc))) {
    out.cancelled = true;
    out.error = "stopped by user";
    out.error_type = "";
    return out;
  }
  out.error_type = str_of(e.type().attr("__name__"));
  out.error = str_of(e.value());
  try {
    py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
    py::object value = e.value() ? py::reinterpret_borrow<py::object>(e.value()) : py::none();
    py::object lines = H(g.format_exception)(e.type(), value, tb);
    std::string t;
    for (auto l : lines) t += str_of(l);
    out.trace = t;
  } catch (py::error_already_set&) {
  } catch (const std::exception&) {
  }
  return out;
}

RunOutcome stopped_outcome() {
  RunOutcome out;
  out.ok = false;
  out.cancelled = true;
  out.error = "stopped by user";
  return out;
}

// A child forked by node code that comes back out of the node code ends as Python ends a
// process: its exit handlers run and it exits with SystemExit's code (0 at the end, 1 after
// an error, whose trace goes to its stderr). It never goes on as a copy of the studio.
[[noreturn]] void end_forked_child(py::error_already_set* error, CodeJob& job) {
  int code = 0;
  if (error && error->matches(PyExc_SystemExit)) {
    py::object value = error->value() ? py::reinterpret_borrow<py::object>(error->value()) : py::none();
    py::object c = py::hasattr(value, "code") ? py::object(value.attr("code")) : py::none();
    if (c.is_none()) {
      code = 0;
    } else if (PyLong_Check(c.ptr())) {
      code = static_cast<int>(PyLong_AsLong(c.ptr()));
    } else {
      std::string text = str_of(c) + "\n";
      if (job.descriptors) write_all(job.descriptors->err_fd, text);
      code = 1;
    }
  } else if (error) {
    RunOutcome out = outcome_of(*error);
    if (job.descriptors) write_all(job.descriptors->err_fd, out.trace.empty() ? out.message() + "\n" : out.trace);
    code = 1;
  }
  // As Python ends: its threads that are not daemons first, then the exit handlers.
  try {
    py::module_::import("threading").attr("_shutdown")();
  } catch (...) {
  }
  try {
    py::module_::import("atexit").attr("_run_exitfuncs")();
  } catch (...) {
  }
  ::_exit(code);
}

// Runs one job's code on this thread, which holds the GIL, this thread marked as the
// cancel target; its output goes to the job's sink as lines.
void run_job(CodeJob& job) {
  if (job.stop.load()) {
    job.outcome = stopped_outcome();
    return;
  }
  std::optional<NodeOutput> output;
  if (job.has_print()) output.emplace([j = &job](std::string_view line) { j->line(line); });
  job.output = output ? &*output : nullptr;
  t_job = &job;
  job.thread_id = PyThread_get_thread_ident();
  job.active = true;
  RunOutcome out;
  try {
    job.body();
    if (!in_studio()) end_forked_child(nullptr, job);
  } catch (py::error_already_set& e) {
    if (!in_studio()) end_forked_child(&e, job);
    out = outcome_of(e);
  } catch (const std::exception& e) {
    if (!in_studio()) ::_exit(1);
    out.ok = false;
    out.error = e.what();
  }
  t_job = nullptr;
  job.active = false;
  // A cancel that came just as the code ended must not fire later in other code.
  PyThreadState_SetAsyncExc(job.thread_id, nullptr);
  // Without the GIL (the sink and the pipes' reader may wait for it), and only when there is
  // something to do: most code starts no process and ends its lines.
  if (job.descriptors || (output && output->pending()) || job.has_groups()) {
    py::gil_scoped_release release;
    job.descriptors.reset();
    if (output) output->finish();
    job.forget_groups();
  }
  job.output = nullptr;
  if (job.stop.load() && out.ok) out = stopped_outcome();
  job.outcome = std::move(out);
}

// The thread state of a thread that runs code outside a run, kept for the thread's life: made
// and dropped per call it cost more than the code (a frame stack mapped and unmapped).
struct CallerState {
  PyGILState_STATE gil{};
  PyThreadState* state = nullptr;
  void acquire() {
    if (state) {
      PyEval_RestoreThread(state);
      return;
    }
    gil = PyGILState_Ensure();
  }
  void release() { state = PyEval_SaveThread(); }
  ~CallerState() {
    // Code a stopped run left behind may hold the GIL for good: then the state is left.
    if (!state || g_left_running.load() > 0) return;
    PyEval_RestoreThread(state);
    PyGILState_Release(gil);
  }
};
thread_local CallerState t_caller;

// A thread that runs whole workflow passes for one run thread, node code included, which then
// runs with no hand-over per call (a loop calls node code thousands of times, and each
// hand-over between two threads cost more than the code). The run thread waits for the pass;
// when node code has not ended a moment after a Stop, it leaves the pass there. A pass that
// was left never comes back: once its code ends, the thread lets the interpreter go and
// sleeps for good, touching nothing the pass held.
class PassWorker : public std::enable_shared_from_this<PassWorker> {
 public:
  static std::shared_ptr<PassWorker> start() {
    auto w = std::make_shared<PassWorker>();
    w->job.studio_files = note_studio_files();
    w->job.run = ++g_runs;
    w->thread_ = std::thread([w] { w->loop(); });
    return w;
  }

  // On the run thread: false when the pass was left inside node code.
  bool run(CancelToken& cancel, const std::function<void()>& pass) {
    using Clock = std::chrono::steady_clock;
    pass_ = &pass;
    error_ = nullptr;
    const std::uint32_t target = finished_.load() + 1;
    auto finished = [&] { return finished_.load() == target; };
    CancelCallback wake(&cancel, [this] { done_.bump(); });
    post_.bump();
    std::optional<Clock::time_point> stopped_at;
    bool said_waiting = false;
    while (!finished()) {
      const std::uint32_t seen = done_.value();
      if (finished()) break;
      if (!cancel.cancelled() && (said_waiting || g_left_running.load() == 0)) {
        done_.wait(seen);
        continue;
      }
      done_.wait(seen, std::chrono::milliseconds(50));
      if (finished()) break;
      std::lock_guard lock(state_mutex_);
      const auto now = Clock::now();
      if (cancel.cancelled()) {
        if (!stopped_at) stopped_at = now;
        if (in_code_ && now - *stopped_at >= kStopGrace) {
          leave();
          return false;
        }
      }
      // Code a stopped run left behind may hold the interpreter: say so rather than wait
      // silently. Said under the lock, so the pass stays in its wait (not writing to the run's
      // log) while this thread writes the node's line.
      if (in_code_ && !code_started_ && !said_waiting && g_left_running.load() > 0 &&
          now - code_since_ >= kSayWaiting) {
        said_waiting = true;
        job.line("Waiting for Python code that a stopped run left running");
      }
    }
    pass_ = nullptr;
    if (error_) std::rethrow_exception(error_);
    return true;
  }

  // On this worker's thread, inside a pass: node code, run here.
  RunOutcome run_code_here(CancelToken* cancel, const PrintFn& print, std::function<void()> body) {
    job.reset(std::move(body), &print);
    CancelCallback forward(cancel, [this] { stop(); });
    {
      std::lock_guard lock(state_mutex_);
      in_code_ = true;
      code_started_ = false;
      code_since_ = std::chrono::steady_clock::now();
    }
    t_caller.acquire();
    {
      std::lock_guard lock(state_mutex_);
      code_started_ = true;
    }
    run_job(job);
    t_caller.release();
    {
      std::unique_lock lock(state_mutex_);
      in_code_ = false;
      if (left_) {
        lock.unlock();
        g_left_running.fetch_sub(1);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
      }
    }
    job.body = nullptr;
    return std::move(job.outcome);
  }

  // As CodeWorker's.
  void retire_and_join() {
    const std::uint32_t running = ended_.value();
    retire();
    join_once_ended(thread_, ended_, loop_ended_, running);
  }

  CodeJob job;  // the node code running now, or last

 private:
  // Stop, from any thread, never taking the GIL.
  void stop() { stop_code(job, weak_from_this(), done_); }
  // Under state_mutex_: the run thread goes on without this worker.
  void leave() {
    left_ = true;
    {
      std::lock_guard lock(job.print_mutex);
      job.abandoned = true;
      job.left->store(true);
    }
    g_left_running.fetch_add(1);
    retire();
    thread_.detach();
  }
  void retire() {
    retired_.store(true);
    post_.bump();
  }
  void loop();

  Signal post_, done_, ended_;
  const std::function<void()>* pass_ = nullptr;
  std::exception_ptr error_;
  std::atomic<std::uint32_t> finished_{0};
  std::atomic<bool> loop_ended_{false}, retired_{false};
  std::mutex state_mutex_;
  bool in_code_ = false, code_started_ = false, left_ = false;
  std::chrono::steady_clock::time_point code_since_;
  std::thread thread_;
};

// Set on a pass worker's thread.
thread_local PassWorker* t_pass = nullptr;

void PassWorker::loop() {
  t_pass = this;
  // Counted from the start: the first pass may be posted before this thread runs.
  std::uint32_t seen = 0;
  while (true) {
    post_.wait(seen);
    seen = post_.value();
    if (retired_.load()) break;
    try {
      (*pass_)();
    } catch (...) {
      error_ = std::current_exception();
    }
    finished_.fetch_add(1);
    done_.bump();
  }
  t_pass = nullptr;
  loop_ended_.store(true);
  ended_.bump();
}

struct PassSlot {
  std::shared_ptr<PassWorker> worker;
  ~PassSlot() {
    if (worker) worker->retire_and_join();
  }
};
thread_local PassSlot t_pass_slot;

// Runs `body` (which must hold everything it uses) as node code. Outside a run (no
// `cancel`) on this thread; in a run on this thread's code worker, while this thread waits
// for it or for Stop.
RunOutcome guarded(CancelToken* cancel, const PrintFn& print, std::function<void()> body) {
  ensure_started();
  if (!cancel) {
    CodeJob job;
    job.reset(std::move(body), &print);
    struct Held {
      Held() { t_caller.acquire(); }
      ~Held() { t_caller.release(); }
    } held;
    run_job(job);
    return std::move(job.outcome);
  }
  if (cancel->cancelled()) return stopped_outcome();
  if (t_pass) return t_pass->run_code_here(cancel, print, std::move(body));
  if (!t_worker.worker) t_worker.worker = CodeWorker::start();
  std::shared_ptr<CodeWorker> worker = t_worker.worker;
  worker->job.reset(std::move(body), &print);
  if (worker->run(cancel)) return std::move(worker->job.outcome);
  // This thread gets a new worker next time.
  t_worker.worker.reset();
  return stopped_outcome();
}

// Node code's name space, listed for the lookups of "__main__" while the code runs.
class ListedSpace {
 public:
  explicit ListedSpace(py::dict ns) : entry_(py::make_tuple(PyThread_get_thread_ident(), std::move(ns))) {
    if (PyList_Append(g.node_spaces, entry_.ptr()) != 0) throw py::error_already_set();
  }
  ~ListedSpace() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    for (Py_ssize_t i = PyList_GET_SIZE(g.node_spaces) - 1; i >= 0; --i)
      if (PyList_GET_ITEM(g.node_spaces, i) == entry_.ptr()) {
        PySequence_DelItem(g.node_spaces, i);
        break;
      }
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
  }
  ListedSpace(const ListedSpace&) = delete;
  ListedSpace& operator=(const ListedSpace&) = delete;

 private:
  py::object entry_;
};

// True (the error cleared) when the error set is a SystemExit that Python ends a script with
// success: no code, or 0 (False too).
bool clear_successful_exit() {
  if (!PyErr_ExceptionMatches(PyExc_SystemExit)) return false;
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  bool success = false;
  if (value) {
    PyObject* code = PyObject_GetAttrString(value, "code");
    if (!code) {
      PyErr_Clear();
    } else {
      if (code == Py_None) {
        success = true;
      } else if (PyLong_Check(code)) {
        int overflow = 0;
        success = PyLong_AsLongLongAndOverflow(code, &overflow) == 0 && !overflow && !PyErr_Occurred();
        PyErr_Clear();
      }
      Py_DECREF(code);
    }
  }
  if (success) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
  } else {
    PyErr_Restore(type, value, trace);
  }
  return success;
}

// Whether the run has left the node code running on this thread (a pass left after a Stop
// never returns to its node, so nothing of the node's may be called).
bool code_left() {
  CodeJob* job = t_job;
  if (!job) return false;
  std::lock_guard lock(job->print_mutex);
  return job->abandoned;
}

py::dict fresh_namespace() {
  py::dict ns;
  ns["__builtins__"] = H(g.builtins);
  ns["__name__"] = "__main__";
  ns["json"] = H(g.json);
  ns["random"] = H(g.random);
  ns["re"] = H(g.re);
  ns["math"] = H(g.math);
  return ns;
}

std::string indented(const std::string& body) {
  std::string out;
  std::size_t start = 0;
  while (start <= body.size()) {
    auto end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    out += "    ";
    out.append(body, start, end - start);
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace

void ensure_started() {
  std::call_once(g_started, [] {
    // The interpreter's own thread starts it and then only waits, for the process's life.
    std::promise<void> ready;
    auto started = ready.get_future();
    std::thread([&ready] {
      try {
        start();
        ready.set_value();
      } catch (...) {
        ready.set_exception(std::current_exception());
        return;
      }
      while (true) std::this_thread::sleep_for(std::chrono::hours(24));
    }).detach();
    started.get();
  });
}

bool run_on_code_thread(CancelToken& cancel, const std::function<void()>& pass) {
  if (!t_pass_slot.worker) t_pass_slot.worker = PassWorker::start();
  if (t_pass_slot.worker->run(cancel, pass)) return true;
  // This thread gets a new worker next time.
  t_pass_slot.worker.reset();
  return false;
}

RunOutcome run_code(const std::string& code, Json names, const std::vector<std::string>& read_back, Json& values,
                    CancelToken* cancel, const PrintFn& print) {
  values = Json::object();
  // What the code reads and gives is kept with it: a stopped run may leave it running.
  auto given = std::make_shared<Json>(std::move(names));
  auto got = std::make_shared<Json>(Json::object());
  RunOutcome out = guarded(cancel, print, [code, given, read_back, got] {
    py::object compiled = code_cache().get(code, "<string>");
    py::dict ns = fresh_namespace();
    if (given->is_object())
      for (const auto& [k, v] : given->items()) ns[py::str(k)] = to_py(v);
    *given = Json();
    {
      ListedSpace listed(ns);
      PyObject* r = PyEval_EvalCode(compiled.ptr(), ns.ptr(), ns.ptr());
      // sys.exit(0) ends the code as it ends a script that succeeds: what it left stays.
      if (!r && !clear_successful_exit()) throw py::error_already_set();
      Py_XDECREF(r);
    }
    for (const auto& name : read_back) {
      py::str key(name);
      if (!ns.contains(key)) continue;
      // Taken out of the name space first, so a list nothing else refers to is released as
      // it is read.
      py::object value = ns[key];
      if (PyDict_DelItem(ns.ptr(), key.ptr()) != 0) throw py::error_already_set();
      (*got)[name] = take_from_py(std::move(value));
    }
  });
  if (out.ok) values = std::move(*got);
  return out;
}

RunOutcome run_custom_body(const std::string& body, const Json& inputs, const Json& config, const PrintFn& print,
                           const FetchFn& fetch, const std::vector<std::string>& wanted, Json& locals_out,
                           CancelToken* cancel) {
  locals_out = Json::object();
  std::string source =
      "async def __node(inputs, config, print, fetch, json, re, math, datetime, random):\n"
      "    outputs = {}\n" +
      indented(body) + "    return locals()\n";
  // What the code reads and gives is kept with it: a stopped run may leave it running. Its
  // fetch is never called once the run has left it.
  auto got = std::make_shared<Json>(Json::object());
  auto left = std::make_shared<std::atomic<bool>>(false);
  FetchFn fetch_kept = [fetch, left](const std::string& url, const std::string& method, const Json& headers,
                                     const Json& data, const Json& json_data) -> Json {
    if (left->load() || code_left()) throw Error(ErrorKind::Cancelled, "stopped by user");
    return fetch(url, method, headers, data, json_data);
  };
  RunOutcome out = guarded(cancel, print, [source, inputs, config, wanted, got, fetch = std::move(fetch_kept)] {
    // A thread the code starts may fetch after a Stop has left the code (this call then never
    // returns to set `left`): the job says so.
    std::shared_ptr<std::atomic<bool>> job_left = t_job ? t_job->left : nullptr;
    py::object compiled = code_cache().get(source, "<custom_node>");
    py::dict ns;
    ns["__builtins__"] = H(g.builtins);
    ns["__name__"] = "__custom_node__";
    PyObject* r = PyEval_EvalCode(compiled.ptr(), ns.ptr(), ns.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);

    py::object print_fn = H(g.builtins).attr("print");
    py::cpp_function fetch_sync(
        [fetch, job_left](py::object url, py::object method, py::object headers, py::object data, py::object json_data) {
          if (job_left && job_left->load()) throw Error(ErrorKind::Cancelled, "stopped by user");
          std::string u = str_of(url);
          std::string m = method.is_none() ? "GET" : str_of(method);
          Json h = from_py(headers), j = json_data.is_none() ? Json() : from_py(json_data);
          Json d = PyBytes_Check(data.ptr()) ? Json(std::string(PyBytes_AS_STRING(data.ptr()),
                                                               static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()))))
                                             : from_py(data);
          Json answer;
          {
            py::gil_scoped_release release;
            answer = fetch(u, m, h, d, j);
          }
          return to_py(answer);
        },
        py::arg("url"), py::arg("method") = "GET", py::arg("headers") = py::none(), py::arg("data") = py::none(),
        py::arg("json_data") = py::none());
    py::object fetch_async = H(g.make_async)(fetch_sync);
    py::object coro = ns["__node"](to_py(inputs), to_py(config), print_fn, fetch_async, H(g.json), H(g.re),
                                   H(g.math), H(g.datetime_type), H(g.random));
    py::object result = H(g.asyncio_run)(coro);
    Json locals = Json::object();
    if (PyDict_Check(result.ptr())) {
      py::dict d = py::reinterpret_borrow<py::dict>(result);
      for (const auto& name : wanted) {
        py::str key(name);
        if (d.contains(key)) locals[name] = from_py(d[key]);
      }
    }
    *got = std::move(locals);
  });
  left->store(true);
  if (out.ok) locals_out = std::move(*got);
  return out;
}

}  // namespace calderix::workflow::python
