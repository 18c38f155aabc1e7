#include "core/util/process.h"

#include "core/util/log.h"
#include "core/util/sigpipe_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <thread>
#include <vector>

extern char** environ;

namespace calderix::process {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string errno_text(int err) { return std::strerror(err); }

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

std::string default_path_list() {
  size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string s(n, '\0');
  ::confstr(_CS_PATH, s.data(), n);
  s.resize(n - 1);
  return s;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps pipe ends off 0-2: when our own standard streams are closed, a new pipe can land
// there, and the child's dup2 onto the same number would then keep close-on-exec.
bool lift_fd(int& fd, int lowest = 3) {
  if (fd >= lowest) return true;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return lift_fd(read) && lift_fd(write);
  }
  void close() {
    close_fd(read);
    close_fd(write);
  }
};

// A descriptor that becomes readable when the child exits, or -1 on kernels without it
// (then we poll). Called through syscall(): glibc 2.36's header lacks C linkage for C++.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// This process's one T, made on first use. A forked copy of the process (a bench's figure, a
// test) inherits its parent's: the threads that served it are not there and the children it
// names are the parent's, so the copy makes one of its own and leaves the parent's untouched.
// Never destroyed: runs may end during static destruction.
template <class T>
T& of_this_process(std::atomic<T*>& current) {
  const pid_t self = ::getpid();
  T* seen = current.load(std::memory_order_acquire);
  if (seen && seen->owner == self) return *seen;
  T* made = new T;
  made->owner = self;
  while (!current.compare_exchange_weak(seen, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
    if (seen && seen->owner == self) {  // another thread of ours made it first
      delete made;
      return *seen;
    }
  }
  return *made;
}

// The runs in flight, so the studio's end can end their children (end_all). Each one is
// woken through its eventfd and ends its tree as a cancel does.
struct Registry {
  pid_t owner = 0;
  std::mutex mutex;
  std::condition_variable emptied;
  std::map<pid_t, int> wakes;  // child -> its run's eventfd
  std::atomic<bool> closing{false};
};

Registry& registry() {
  static std::atomic<Registry*> current{nullptr};
  return of_this_process(current);
}

void wake(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

// A studio killed outright (kill -9) takes its direct children along (their parent-death
// signal) but not what they started: `sh -c "sleep 120; ..."` lost its sh and the sleep ran
// on. A small guard process, forked on the first run, is told the process group of each
// child while it runs; when the studio's end of their socket closes (the studio is gone,
// however it ended) it kills every group still told, and ends.
namespace guard {

constexpr int kMaxGroups = 4096;
constexpr const char* kGuardName = "calderix-guard";

// In the forked guard, a copy of a threaded process: system calls only, no allocation.
[[noreturn]] void serve(int fd) {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the studio's stays open here (its port, its locks): only the socket.
  if (fd != 3) {
    ::dup2(fd, 3);
    fd = 3;
  }
  ::close_range(4, ~0U, 0);
  ::close(0), ::close(1), ::close(2);
  [[maybe_unused]] int r = ::chdir("/");
  ::prctl(PR_SET_NAME, kGuardName);  // what ps shows (and tests skip)
  static pid_t groups[kMaxGroups];
  int count = 0;
  for (;;) {
    std::int32_t message = 0;
    const ssize_t n = ::recv(fd, &message, sizeof message, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof message)) break;  // the studio is gone
    if (message > 0) {
      if (count < kMaxGroups) groups[count++] = message;
    } else {
      for (int i = 0; i < count; ++i)
        if (groups[i] == -message) {
          groups[i] = groups[--count];
          break;
        }
    }
  }
  for (int i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

// One guard per process: a forked copy of this process (tests) makes its own, since the
// guard it inherited watches its parent. The groups told are kept here too, so a guard that
// was killed is replaced at the next message with every group still running.
struct State {
  std::mutex mutex;
  pid_t owner = 0;
  pid_t pid = -1;
  int fd = -1;
  unsigned generation = 0;  // one more with each guard started
  std::set<std::int32_t> groups;
};

// Never destroyed: threads ending children (a run's process ended on a detached thread) may
// still tell it while the process exits.
State& state() {
  static State& s = *new State;
  return s;
}

// False when the guard is gone.
bool send_all(int fd, std::int32_t message) {
  ssize_t n;
  do {
    n = ::send(fd, &message, sizeof message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return !(n < 0 && errno == EPIPE);
}

// How long a message may wait for room in the guard's queue: a guard that takes none for
// this long (stopped, SIGSTOP) is not watching, and a child start must not wait on it.
constexpr auto kGuardTakes = std::chrono::seconds(1);

enum class Sent { Ok, Gone, Stuck };

Sent send_within(int fd, std::int32_t message) {
  const auto give_up = std::chrono::steady_clock::now() + kGuardTakes;
  for (;;) {
    const ssize_t n = ::send(fd, &message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return Sent::Ok;
    if (errno == EINTR) continue;
    if (errno == EPIPE) return Sent::Gone;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Sent::Ok;  // as send_all: nothing to redo
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Sent::Stuck;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

void start_locked(State& s);

// With the mutex held: the guard of `generation` is gone; a new one, unless it was replaced
// already.
void replace_locked(State& s, unsigned generation) {
  if (s.generation != generation || s.owner != ::getpid()) return;
  if (s.fd >= 0) ::close(s.fd);
  if (s.pid > 0) ::waitpid(s.pid, nullptr, WNOHANG);
  start_locked(s);
  log::console("[Process] The guard of the child programs was gone; a new one watches them");
}

// Waits for the end of the guard of `generation` (its end of the socket closes) and replaces
// it then: the children running when it was killed are guarded again at once, not only from
// the next child start (a studio killed before that left what they started running).
void watch(int fd, unsigned generation) {
  pollfd p{fd, 0, 0};  // the hang-up is always reported
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  auto& s = state();
  std::lock_guard lock(s.mutex);
  replace_locked(s, generation);
}

// With the mutex held: a new guard, told every group still running.
void start_locked(State& s) {
  s.fd = -1;
  s.pid = -1;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pair[0]);
    serve(pair[1]);
  }
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    return;
  }
  s.fd = pair[0];
  s.pid = pid;
  const unsigned generation = ++s.generation;
  for (auto group : s.groups) (void)send_all(s.fd, group);
  try {
    std::thread([fd = s.fd, generation] { watch(fd, generation); }).detach();
  } catch (...) {
    // No thread: the guard is still replaced at the next message that finds it gone.
  }
}

int current_locked(State& s) {
  if (s.owner == ::getpid()) return s.fd;
  if (s.fd >= 0) ::close(s.fd);
  s.owner = ::getpid();
  s.groups.clear();  // the parent's children are its guard's
  start_locked(s);
  return s.fd;
}

int socket_fd() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return current_locked(s);
}

// Waits while the guard's queue is full (a guard not scheduled while many short children
// start and end): a message dropped would leave a group unguarded, or a group number told
// after it could be reused. A guard that is gone (EPIPE) is replaced.
void tell(std::int32_t message) {
  auto& s = state();
  int fd;
  unsigned generation;
  {
    std::lock_guard lock(s.mutex);
    fd = current_locked(s);
    generation = s.generation;
    if (message > 0) s.groups.insert(message);
    else s.groups.erase(-message);
  }
  if (fd < 0) return;
  const Sent sent = send_within(fd, message);
  if (sent == Sent::Ok) return;
  std::lock_guard lock(s.mutex);
  // A guard that takes nothing is ended (it is this process's child) and replaced by one
  // told every group still running, this one's included.
  if (sent == Sent::Stuck && s.generation == generation && s.owner == ::getpid() && s.pid > 0 &&
      ::kill(s.pid, SIGKILL) == 0)
    ::waitpid(s.pid, nullptr, 0);
  replace_locked(s, generation);  // unless replaced meanwhile (and told this one)
}

}  // namespace guard

// Splits a stream into lines for a callback; "\n", "\r\n" and "\r" each end a line.
class LineSplitter {
 public:
  explicit LineSplitter(const LineCallback& cb) : cb_(cb) {}

  void feed(std::string_view data) {
    if (!cb_) return;
    while (!data.empty()) {
      if (after_cr_) {
        after_cr_ = false;
        if (data.front() == '\n') {
          data.remove_prefix(1);
          continue;
        }
      }
      size_t end = data.find_first_of("\r\n");
      if (end == std::string_view::npos) {
        partial_.append(data);
        return;
      }
      partial_.append(data.substr(0, end));
      after_cr_ = data[end] == '\r';
      data.remove_prefix(end + 1);
      std::string line;
      line.swap(partial_);
      cb_(line);
    }
  }

  void finish() {
    if (!cb_ || partial_.empty()) return;
    std::string line;
    line.swap(partial_);
    cb_(line);
  }

 private:
  const LineCallback& cb_;
  std::string partial_;
  bool after_cr_ = false;
};

struct Launch {
  std::string exec_path;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
};

std::vector<std::string> build_env(const Options& options) {
  std::vector<std::string> env;
  if (options.inherit_env && environ) {
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      std::string name(entry.substr(0, eq));
      if (options.env.count(name)) continue;
      env.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::optional<std::string> child_path_list(const Options& options) {
  auto it = options.env.find("PATH");
  if (it != options.env.end()) return it->second;
  if (!options.inherit_env) return std::nullopt;
  const char* p = ::getenv("PATH");
  if (!p) return std::nullopt;
  return std::string(p);
}

// Everything one run holds; the destructor makes sure no child or descriptor outlives the
// call, even when a line callback throws.
struct Run {
  pid_t pid = -1;
  bool reaped = false;
  bool ending = false;  // the tree is being ended (time-out or cancel)
  Pipe in, out, err;
  int pidfd = -1;
  int wake = -1;
  bool registered = false;
  bool guarded = false;  // the guard knows its group

  // Before the child is reaped, so its group number cannot have been reused yet.
  void unguard() {
    if (!guarded) return;
    guarded = false;
    guard::tell(-pid);
  }

  ~Run() {
    in.close();
    out.close();
    err.close();
    close_fd(pidfd);
    unguard();
    if (pid > 0 && !reaped) {
      ::kill(-pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (registered) {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      r.wakes.erase(pid);
      if (r.wakes.empty()) r.emptied.notify_all();
    }
    close_fd(wake);
  }
};

int poll_timeout_ms(std::optional<Steady::time_point> until, Steady::time_point now) {
  if (!until) return -1;
  if (*until <= now) return 0;
  auto ms = std::chrono::ceil<milliseconds>(*until - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

void min_into(std::optional<Steady::time_point>& acc, Steady::time_point t) {
  if (!acc || t < *acc) acc = t;
}

// Reads what is there now; false once the stream has closed.
bool drain(int fd, std::string& sink, LineSplitter& lines) {
  char buf[65536];
  for (int round = 0; round < 16; ++round) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::string_view chunk(buf, static_cast<size_t>(n));
      sink.append(chunk);
      lines.feed(chunk);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
  return true;
}

// Checks the working folder and finds the program (a missing one gets a plain message
// rather than a spawn error); argv and the environment as the child gets them. Nothing
// when the child cannot be started, with `result.error` saying why.
std::optional<Launch> prepare(const std::string& program, const std::vector<std::string>& args,
                              const Options& options, Result& result) {
  if (!options.working_dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(options.working_dir, ec)) {
      result.error = "working folder not found: " + options.working_dir.string();
      return std::nullopt;
    }
  }

  // Resolve here rather than in the spawn, so a missing program gets a plain message.
  std::optional<std::filesystem::path> exec_path;
  if (program.find('/') != std::string::npos) {
    std::filesystem::path p(program);
    if (p.is_relative() && !options.working_dir.empty()) {
      std::error_code ec;
      p = std::filesystem::absolute(options.working_dir / p, ec);
    }
    // Given as a path: whether it runs is for the system to say (EACCES, ENOEXEC, ...).
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) exec_path = p;
  } else {
    auto list = child_path_list(options);
    exec_path = find_program(program, list ? *list : default_path_list());
  }
  if (!exec_path) {
    result.error = "program not found: " + program;
    return std::nullopt;
  }

  Launch launch;
  launch.exec_path = exec_path->string();
  launch.argv.reserve(args.size() + 1);
  launch.argv.push_back(program);
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.envp = build_env(options);
  return launch;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// What the child gets before it runs the program: its standard streams (-1: /dev/null), the
// folder it starts in, and whether it dies with us.
struct ChildSetup {
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  const char* working_dir = nullptr;
  bool die_with_parent = false;
  // Given to the child as its descriptors 3, 4, ... (a companion's channel).
  const int* extra_fds = nullptr;
  int extra_count = 0;
};

// In the child, before exec: only system calls. The descriptor `fd` onto `target`, without
// close-on-exec; -1 opens /dev/null there.
bool child_stream(int fd, int target, int null_flags) {
  const bool opened = fd < 0;
  if (opened) fd = ::open("/dev/null", null_flags | O_CLOEXEC);
  if (fd < 0) return false;
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  if (::dup2(fd, target) < 0) return false;
  if (opened) ::close(fd);
  return true;
}

// The signals we ignore would stay ignored in the child: it gets the usual defaults.
constexpr int kDefaultedSignals[] = {SIGPIPE, SIGXFSZ, SIGINT, SIGQUIT, SIGTERM, SIGHUP,
                                     SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM};

[[noreturn]] void child_fail(int report_fd) {
  int err = errno;
  [[maybe_unused]] auto n = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// Runs in the vforked child, which shares our memory until exec: system calls only.
[[noreturn]] void exec_child(const ChildSetup& setup, pid_t parent, const char* exec_path, char* const* argv,
                             char* const* envp, int report_fd) {
  // Our own handlers must not run here (the memory is the parent's) and ignored signals
  // must not stay ignored in the program; everything stays blocked until exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old{};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    bool to_default = old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN;
    for (int d : kDefaultedSignals) to_default = to_default || (sig == d && old.sa_handler == SIG_IGN);
    if (!to_default) continue;
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  // Own process group, so ending the run reaches everything the child started.
  if (::setpgid(0, 0) != 0) child_fail(report_fd);
  if (setup.die_with_parent) {
    // Ended with the studio even when it is killed outright; we may have gone already.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd);
    if (::getppid() != parent) ::_exit(127);
  }
  if (!child_stream(setup.stdin_fd, 0, O_RDONLY) || !child_stream(setup.stdout_fd, 1, O_WRONLY) ||
      !child_stream(setup.stderr_fd, 2, O_WRONLY))
    child_fail(report_fd);
  // Copied out of the way first: a source may sit where another one goes. The report pipe
  // sits above them all (spawn_child).
  int moved[8];
  for (int i = 0; i < setup.extra_count; ++i)
    if ((moved[i] = ::fcntl(setup.extra_fds[i], F_DUPFD_CLOEXEC, report_fd + 1)) < 0) child_fail(report_fd);
  for (int i = 0; i < setup.extra_count; ++i)
    if (::dup2(moved[i], 3 + i) < 0) child_fail(report_fd);
  // Nothing of ours beyond the three streams: descriptors opened without close-on-exec (the
  // local API's sockets) would keep connections and the port alive in a program that
  // outlives us. The report pipe closes itself at exec.
  const unsigned report = static_cast<unsigned>(report_fd);
  const unsigned first_free = 3 + static_cast<unsigned>(setup.extra_count);
  if (report > first_free) ::close_range(first_free, report - 1, 0);
  ::close_range(report + 1, ~0U, 0);
  if (setup.working_dir && ::chdir(setup.working_dir) != 0) child_fail(report_fd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(exec_path, argv, envp);
  child_fail(report_fd);
}

// Starts the prepared program in its own process group. -1 with `error` set when it could
// not start (the child's own failure before exec comes back through a close-on-exec pipe).
pid_t spawn_child(const std::string& program, const std::string& exec_path, const ChildSetup& setup,
                  std::vector<char*>& argv, std::vector<char*>& envp, std::string& error) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error = "cannot start " + program + ": " + errno_text(errno);
    return -1;
  }
  const int above = 3 + setup.extra_count;
  if (!lift_fd(report[0], above) || !lift_fd(report[1], above)) {
    error = "cannot start " + program + ": " + errno_text(errno);
    ::close(report[0]);
    ::close(report[1]);
    return -1;
  }
  // Nothing of ours may run in the child before exec: every signal is blocked across vfork.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(setup, parent, exec_path.c_str(), argv.data(), envp.data(), report[1]);
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    error = "cannot start " + program + ": " + errno_text(fork_errno);
    return -1;
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n <= 0) return pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  error = child_errno == ENOENT ? "program not found: " + program
                                : "cannot start " + program + ": " + errno_text(child_errno);
  return -1;
}


// Opens the streams, starts the child and ties it to the cancel token and the studio's end.
// False with `result.error` set when it could not start.
bool start_child(const std::string& program, Launch& launch, const Options& options, Run& run,
                 std::optional<CancelCallback>& cancel_hook, Result& result) {
  std::vector<char*> argv = c_strings(launch.argv);
  std::vector<char*> envp = c_strings(launch.envp);
  bool feed_stdin = options.stdin_data.has_value();
  if (!run.out.open() || !run.err.open() || (feed_stdin && !run.in.open())) {
    result.error = "cannot start " + program + ": " + errno_text(errno);
    return false;
  }

  ChildSetup setup;
  setup.stdin_fd = feed_stdin ? run.in.read : -1;
  setup.stdout_fd = run.out.write;
  setup.stderr_fd = run.err.write;
  if (!options.working_dir.empty()) setup.working_dir = options.working_dir.c_str();
  // The calling thread waits for the child, so it dies with us and never with a thread.
  setup.die_with_parent = true;
  pid_t pid = spawn_child(program, launch.exec_path, setup, argv, envp, result.error);
  if (pid < 0) return false;
  run.pid = pid;
  result.started = true;
  guard::tell(pid);
  run.guarded = true;
  close_fd(run.in.read);
  close_fd(run.out.write);
  close_fd(run.err.write);
  set_nonblocking(run.out.read);
  set_nonblocking(run.err.read);
  if (feed_stdin) set_nonblocking(run.in.write);

  run.pidfd = open_pidfd(pid);
  // Woken by a cancel and by the studio's end.
  run.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (run.wake >= 0) {
    int fd = run.wake;
    if (options.cancel) cancel_hook.emplace(options.cancel, [fd] { wake(fd); });
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.wakes[pid] = fd;
    run.registered = true;
  }
  return true;
}

// The descriptors one round of the watch waits on, and where each sits in `fds` (-1: not
// watched this round).
struct PollSet {
  pollfd fds[5];
  int n = 0;
  int out = -1, err = -1, in = -1, pid = -1, wake = -1;

  int add(int fd, short events) {
    fds[n] = {fd, events, 0};
    return n++;
  }
  short revents(int at) const { return at >= 0 ? fds[at].revents : 0; }
};

// Watches a started child until it has exited and its streams are done: feeds its stdin,
// drains its output, and ends its tree on a cancel, a time-out or the studio's end.
class Watch {
 public:
  Watch(Run& run, const Options& options, Result& result)
      : run_(run),
        options_(options),
        result_(result),
        out_lines_(options.on_stdout_line),
        err_lines_(options.on_stderr_line) {
    if (options.stdin_data) input_ = *options.stdin_data;
    if (options.stdin_data && input_.empty()) close_fd(run_.in.write);
    if (options.timeout) deadline_ = Steady::now() + *options.timeout;
  }

  void loop(const std::string& program) {
    while (true) {
      auto now = Steady::now();
      enforce_limits(now);
      std::optional<Steady::time_point> wake_at;
      if (!next_wake(now, wake_at)) break;
      PollSet set = watched();
      int ready = ::poll(set.fds, static_cast<nfds_t>(set.n), poll_timeout_ms(wake_at, now));
      if (ready < 0 && errno != EINTR) {
        // Cannot watch the child any more; end it rather than wait blind.
        result_.error = "cannot watch " + program + ": " + errno_text(errno);
        run_.ending = true;
        break;
      }
      if (ready <= 0) {
        if (!exited_ && run_.pidfd < 0) check_exit();
        continue;
      }
      serve(set);
    }
  }

  void finish_lines() {
    out_lines_.finish();
    err_lines_.finish();
  }
  bool status_lost() const { return status_lost_; }

 private:
  void check_exit() {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(run_.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      // Someone else reaped it (SIGCHLD ignored process-wide): nothing left to wait for.
      exited_ = status_lost_ = true;
    } else if (info.si_pid == run_.pid) {
      exited_ = true;
    }
    if (exited_) exited_at_ = Steady::now();
  }

  void end_tree(Steady::time_point now) {
    run_.ending = true;
    ::kill(-run_.pid, SIGTERM);
    term_at_ = now;
  }

  // A cancel, the studio's end or the time-out ends the tree; what outlives its grace is killed.
  void enforce_limits(Steady::time_point now) {
    if (!exited_ && !run_.ending) {
      if ((options_.cancel && options_.cancel->cancelled()) || registry().closing) {
        result_.cancelled = true;
        end_tree(now);
      } else if (deadline_ && now >= *deadline_) {
        result_.timed_out = true;
        end_tree(now);
      }
    }
    if (term_at_ && !kill_at_ && now >= *term_at_ + options_.kill_grace) {
      ::kill(-run_.pid, SIGKILL);
      kill_at_ = now;
    }
  }

  // When the next round must wake at the latest (none: only for a descriptor); false when
  // the watch is over.
  bool next_wake(Steady::time_point now, std::optional<Steady::time_point>& wake_at) const {
    bool pipes_open = run_.out.read >= 0 || run_.err.read >= 0;
    if (exited_) {
      if (!pipes_open) return false;
      if (!run_.ending) {
        auto linger_end = exited_at_ + options_.exit_linger;
        if (deadline_) linger_end = std::min(linger_end, *deadline_);
        if (now >= linger_end || (options_.cancel && options_.cancel->cancelled())) return false;
        min_into(wake_at, linger_end);
      } else if (kill_at_) {
        if (now >= *kill_at_ + options_.exit_linger) return false;
        min_into(wake_at, *kill_at_ + options_.exit_linger);
      }
    } else if (!run_.ending && deadline_) {
      min_into(wake_at, *deadline_);
    }
    if (term_at_ && !kill_at_) min_into(wake_at, *term_at_ + options_.kill_grace);
    if (!exited_ && run_.pidfd < 0) min_into(wake_at, now + milliseconds(10));
    if (options_.cancel && run_.wake < 0 && !run_.ending) min_into(wake_at, now + milliseconds(50));
    return true;
  }

  PollSet watched() const {
    PollSet set;
    if (run_.out.read >= 0) set.out = set.add(run_.out.read, POLLIN);
    if (run_.err.read >= 0) set.err = set.add(run_.err.read, POLLIN);
    if (run_.in.write >= 0) set.in = set.add(run_.in.write, POLLOUT);
    if (!exited_ && run_.pidfd >= 0) set.pid = set.add(run_.pidfd, POLLIN);
    if (run_.wake >= 0 && !run_.ending) set.wake = set.add(run_.wake, POLLIN);
    return set;
  }

  void serve(const PollSet& set) {
    if (set.revents(set.out)) {
      if (!drain(run_.out.read, result_.out, out_lines_)) close_fd(run_.out.read);
    }
    if (set.revents(set.err)) {
      if (!drain(run_.err.read, result_.err, err_lines_)) close_fd(run_.err.read);
    }
    if (short in = set.revents(set.in)) feed_input(in);
    if (set.revents(set.wake)) {
      uint64_t v;
      [[maybe_unused]] auto r = ::read(run_.wake, &v, sizeof v);
    }
    if (!exited_ && (run_.pidfd < 0 || set.revents(set.pid))) check_exit();
  }

  void feed_input(short revents) {
    if (revents & (POLLERR | POLLHUP)) {
      close_fd(run_.in.write);  // the child closed its stdin; the rest is not wanted
      return;
    }
    size_t left = input_.size() - input_off_;
    ssize_t w = ::write(run_.in.write, input_.data() + input_off_, std::min<size_t>(left, 65536));
    if (w > 0) {
      input_off_ += static_cast<size_t>(w);
      if (input_off_ == input_.size()) close_fd(run_.in.write);
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      close_fd(run_.in.write);
    }
  }

  Run& run_;
  const Options& options_;
  Result& result_;
  // A child that stops reading its stdin gives EPIPE, not the end of the studio.
  SigpipeGuard sigpipe_guard_;
  LineSplitter out_lines_;
  LineSplitter err_lines_;
  std::string_view input_;
  size_t input_off_ = 0;
  std::optional<Steady::time_point> deadline_;
  bool exited_ = false;
  bool status_lost_ = false;
  Steady::time_point exited_at_{};
  std::optional<Steady::time_point> term_at_, kill_at_;
};

// Reaps the child and reads how it ended into `result`.
void collect_status(const std::string& program, Run& run, bool status_lost, Result& result) {
  run.unguard();
  int status = 0;
  int r;
  do {
    r = ::waitpid(run.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  run.reaped = true;
  if (r < 0 || status_lost) {
    result.exit_code = -1;
    result.error = "exit status of " + program + " was lost";
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
    result.exit_code = -result.term_signal;
  }
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view path_list) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  while (true) {
    auto colon = path_list.find(':');
    std::string_view dir = path_list.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path_list.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const char* p = ::getenv("PATH");
  return find_program(name, p ? std::string(p) : default_path_list());
}

Result run(const std::string& program, const std::vector<std::string>& args,
           const Options& options) {
  Result result;
  if ((options.cancel && options.cancel->cancelled()) || registry().closing) {
    result.cancelled = true;
    result.error = "cancelled";
    return result;
  }
  std::optional<Launch> launch = prepare(program, args, options, result);
  if (!launch) return result;

  Run run;
  std::optional<CancelCallback> cancel_hook;
  if (!start_child(program, *launch, options, run, cancel_hook, result)) return result;
  Watch watch(run, options, result);
  watch.loop(program);

  // Whatever the child left in its group goes too when the run was ended; the child is
  // still a zombie here, so its group number cannot have been reused.
  if (run.ending) ::kill(-run.pid, SIGKILL);
  watch.finish_lines();
  collect_status(program, run, watch.status_lost(), result);
  return result;
}

Result spawn_detached(const std::string& program, const std::vector<std::string>& args,
                      const Options& options) {
  Result result;
  std::optional<Launch> launch = prepare(program, args, options, result);
  if (!launch) return result;
  std::vector<char*> argv = c_strings(launch->argv);
  std::vector<char*> envp = c_strings(launch->envp);

  // Meant to outlive the run that started it (and the thread): not tied to us.
  ChildSetup setup;
  if (!options.working_dir.empty()) setup.working_dir = options.working_dir.c_str();
  pid_t pid = spawn_child(program, launch->exec_path, setup, argv, envp, result.error);
  if (pid < 0) return result;
  result.started = true;
  result.exit_code = 0;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return result;
}

std::unique_ptr<Companion> Companion::start(const std::string& program, const std::vector<std::string>& args,
                                            const Options& options, const std::vector<int>& fds, int output,
                                            std::string& error) {
  Result result;
  if (registry().closing) {
    error = "cancelled";
    return nullptr;
  }
  if (fds.size() > 8) {
    error = "cannot start " + program + ": too many descriptors";
    return nullptr;
  }
  std::optional<Launch> launch = prepare(program, args, options, result);
  if (!launch) {
    error = result.error;
    return nullptr;
  }
  std::vector<char*> argv = c_strings(launch->argv);
  std::vector<char*> envp = c_strings(launch->envp);
  ChildSetup setup;
  setup.stdout_fd = output;
  setup.stderr_fd = output;
  if (!options.working_dir.empty()) setup.working_dir = options.working_dir.c_str();
  setup.die_with_parent = true;
  setup.extra_fds = fds.data();
  setup.extra_count = static_cast<int>(fds.size());
  std::unique_ptr<Companion> c(new Companion);
  c->pid_ = spawn_child(program, launch->exec_path, setup, argv, envp, error);
  if (c->pid_ < 0) return nullptr;
  guard::tell(c->pid_);
  c->pidfd_ = open_pidfd(c->pid_);
  c->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake_ >= 0) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.wakes[c->pid_] = c->wake_;
  }
  return c;
}

bool Companion::exited() {
  if (reaped_) return true;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid == pid_;
}

int Companion::finish(std::chrono::milliseconds wait, std::chrono::milliseconds grace) {
  const auto until = Steady::now() + wait;
  while (!exited()) {
    const auto now = Steady::now();
    if (now >= until) break;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, poll_timeout_ms(until, now));
    } else {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  return end(grace);
}

int Companion::end(std::chrono::milliseconds grace) {
  if (reaped_) return status_;
  // Its group: what the program started goes with it. The leader is still a zombie at worst,
  // so the group number cannot have been reused.
  // The leader too, by its own id: code it runs may have moved it to a group of its own.
  if (grace.count() > 0 && !exited()) {
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    const auto until = Steady::now() + grace;
    while (!exited() && Steady::now() < until) {
      if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        ::poll(&p, 1, poll_timeout_ms(until, Steady::now()));
      } else {
        std::this_thread::sleep_for(milliseconds(5));
      }
    }
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  guard::tell(-pid_);
  int status = 0;
  int r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  status_ = r < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
  close_fd(pidfd_);
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.wakes.erase(pid_);
    if (reg.wakes.empty()) reg.emptied.notify_all();
  }
  close_fd(wake_);
  return status_;
}

Companion::~Companion() { end(milliseconds(0)); }

namespace {

// The one thread that ends companions handed over by finish_later.
class Reaper {
 public:
  pid_t owner = 0;

  void add(std::unique_ptr<Companion> c, milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      c->end(milliseconds(0));
      return;
    }
    held_.push_back({std::move(c), Steady::now() + wait});
    if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
    lock.unlock();
    changed_.notify_one();
  }

  // Ends what it holds at once and joins its thread.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  struct Held {
    std::unique_ptr<Companion> companion;
    Steady::time_point until;
  };

  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      const auto now = Steady::now();
      std::vector<std::unique_ptr<Companion>> due;
      std::optional<Steady::time_point> next;
      for (auto it = held_.begin(); it != held_.end();) {
        if (closed_ || now >= it->until || it->companion->exited()) {
          due.push_back(std::move(it->companion));
          it = held_.erase(it);
        } else {
          min_into(next, it->until);
          ++it;
        }
      }
      if (!due.empty()) {
        lock.unlock();
        for (auto& c : due) c->end(milliseconds(0));
        due.clear();
        lock.lock();
        continue;
      }
      if (closed_) return;
      if (!next) {
        changed_.wait(lock);
        continue;
      }
      // An exit is looked for every few milliseconds, until the earliest time is up.
      changed_.wait_until(lock, std::min(*next, now + milliseconds(5)));
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Held> held_;
  bool closed_ = false;
  std::thread thread_;
};

Reaper& reaper() {
  static std::atomic<Reaper*> current{nullptr};
  // The program's exit ends what this process's reaper holds and joins its thread.
  static struct AtExit {
    ~AtExit() {
      if (Reaper* r = current.load(); r && r->owner == ::getpid()) r->close();
    }
  } at_exit;
  return of_this_process(current);
}

}  // namespace

void finish_later(std::unique_ptr<Companion> companion, std::chrono::milliseconds wait) {
  if (companion) reaper().add(std::move(companion), wait);
}

void end_all(std::chrono::milliseconds wait) {
  reaper().close();
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.closing = true;
  for (const auto& [pid, fd] : r.wakes) wake(fd);
  r.emptied.wait_for(lock, wait, [&] { return r.wakes.empty(); });
}

void watch_group(int group) {
  if (group > 0) guard::tell(group);
}

void unwatch_group(int group) {
  if (group > 0) guard::tell(-group);
}

int guard_socket() { return guard::socket_fd(); }

}  // namespace calderix::process
