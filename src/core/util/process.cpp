#include "core/util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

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
bool lift_fd(int& fd) {
  if (fd > 2) return true;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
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

// Blocks SIGPIPE on this thread while we feed stdin, so a child that stops reading gives
// EPIPE instead of killing the whole studio; a SIGPIPE our writes caused is swallowed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_ && got_epipe_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void note_epipe() { got_epipe_ = true; }

 private:
  sigset_t pipe_set_{};
  sigset_t old_{};
  bool was_pending_ = false;
  bool got_epipe_ = false;
};

// Everything one run holds; the destructor makes sure no child or descriptor outlives the
// call, even when a line callback throws.
struct Run {
  pid_t pid = -1;
  bool reaped = false;
  bool ending = false;  // the tree is being ended (time-out or cancel)
  Pipe in, out, err;
  int pidfd = -1;
  int wake = -1;

  ~Run() {
    in.close();
    out.close();
    err.close();
    close_fd(pidfd);
    close_fd(wake);
    if (pid > 0 && !reaped) {
      ::kill(-pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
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

// Own process group, so ending the run reaches everything the child started; no blocked
// signals, and the usual dispositions for those we ignore.
void set_child_attributes(posix_spawnattr_t& attr) {
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  // Signals we ignore would stay ignored in the child; give it the usual defaults.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2,
                  SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Starts the prepared program with `actions` (consumed) in its own process group. -1 with
// `error` set when it could not start.
pid_t spawn_child(const std::string& program, const std::string& exec_path,
                  posix_spawn_file_actions_t& actions, std::vector<char*>& argv,
                  std::vector<char*>& envp, std::string& error) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  set_child_attributes(attr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exec_path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = rc == ENOENT ? "program not found: " + program : "cannot start " + program + ": " + errno_text(rc);
    return -1;
  }
  return pid;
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
  if (options.cancel && options.cancel->cancelled()) {
    result.cancelled = true;
    result.error = "cancelled";
    return result;
  }
  std::optional<Launch> launch = prepare(program, args, options, result);
  if (!launch) return result;
  std::vector<char*> argv = c_strings(launch->argv);
  std::vector<char*> envp = c_strings(launch->envp);

  Run run;
  bool feed_stdin = options.stdin_data.has_value();
  if (!run.out.open() || !run.err.open() || (feed_stdin && !run.in.open())) {
    result.error = "cannot start " + program + ": " + errno_text(errno);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (feed_stdin) {
    posix_spawn_file_actions_adddup2(&actions, run.in.read, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, run.out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, run.err.write, 2);
  // Nothing else of ours reaches the child (as Python's close_fds): a socket it kept open
  // would hold a connection the studio closed, so its server never sees the caller leave.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  }

  pid_t pid = spawn_child(program, launch->exec_path, actions, argv, envp, result.error);
  if (pid < 0) return result;
  run.pid = pid;
  result.started = true;
  close_fd(run.in.read);
  close_fd(run.out.write);
  close_fd(run.err.write);
  set_nonblocking(run.out.read);
  set_nonblocking(run.err.read);
  if (feed_stdin) set_nonblocking(run.in.write);

  run.pidfd = open_pidfd(pid);
  std::optional<CancelCallback> cancel_hook;
  if (options.cancel) {
    run.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (run.wake >= 0) {
      int wake = run.wake;
      cancel_hook.emplace(options.cancel, [wake] {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
      });
    }
  }

  SigpipeGuard sigpipe_guard;
  LineSplitter out_lines(options.on_stdout_line);
  LineSplitter err_lines(options.on_stderr_line);
  std::string_view input = feed_stdin ? std::string_view(*options.stdin_data) : std::string_view();
  size_t input_off = 0;
  if (feed_stdin && input.empty()) close_fd(run.in.write);

  const auto start = Steady::now();
  std::optional<Steady::time_point> deadline;
  if (options.timeout) deadline = start + *options.timeout;
  bool exited = false;
  bool status_lost = false;
  Steady::time_point exited_at{};
  std::optional<Steady::time_point> term_at, kill_at;

  auto check_exit = [&] {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      // Someone else reaped it (SIGCHLD ignored process-wide): nothing left to wait for.
      exited = status_lost = true;
    } else if (info.si_pid == pid) {
      exited = true;
    }
    if (exited) exited_at = Steady::now();
  };
  auto end_tree = [&](Steady::time_point now) {
    run.ending = true;
    ::kill(-pid, SIGTERM);
    term_at = now;
  };

  while (true) {
    auto now = Steady::now();
    if (!exited && !run.ending) {
      if (options.cancel && options.cancel->cancelled()) {
        result.cancelled = true;
        end_tree(now);
      } else if (deadline && now >= *deadline) {
        result.timed_out = true;
        end_tree(now);
      }
    }
    if (term_at && !kill_at && now >= *term_at + options.kill_grace) {
      ::kill(-pid, SIGKILL);
      kill_at = now;
    }

    bool pipes_open = run.out.read >= 0 || run.err.read >= 0;
    std::optional<Steady::time_point> wake_at;
    if (exited) {
      if (!pipes_open) break;
      if (!run.ending) {
        auto linger_end = exited_at + options.exit_linger;
        if (deadline) linger_end = std::min(linger_end, *deadline);
        if (now >= linger_end || (options.cancel && options.cancel->cancelled())) break;
        min_into(wake_at, linger_end);
      } else if (kill_at) {
        if (now >= *kill_at + options.exit_linger) break;
        min_into(wake_at, *kill_at + options.exit_linger);
      }
    } else if (!run.ending && deadline) {
      min_into(wake_at, *deadline);
    }
    if (term_at && !kill_at) min_into(wake_at, *term_at + options.kill_grace);
    if (!exited && run.pidfd < 0) min_into(wake_at, now + milliseconds(10));
    if (options.cancel && run.wake < 0 && !run.ending) min_into(wake_at, now + milliseconds(50));

    pollfd fds[5];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1, i_wake = -1;
    if (run.out.read >= 0) i_out = n, fds[n++] = {run.out.read, POLLIN, 0};
    if (run.err.read >= 0) i_err = n, fds[n++] = {run.err.read, POLLIN, 0};
    if (run.in.write >= 0) i_in = n, fds[n++] = {run.in.write, POLLOUT, 0};
    if (!exited && run.pidfd >= 0) i_pid = n, fds[n++] = {run.pidfd, POLLIN, 0};
    if (run.wake >= 0 && !run.ending) i_wake = n, fds[n++] = {run.wake, POLLIN, 0};

    int ready = ::poll(fds, static_cast<nfds_t>(n), poll_timeout_ms(wake_at, now));
    if (ready < 0 && errno != EINTR) {
      // Cannot watch the child any more; end it rather than wait blind.
      result.error = "cannot watch " + program + ": " + errno_text(errno);
      run.ending = true;
      break;
    }
    if (ready <= 0) {
      if (!exited && run.pidfd < 0) check_exit();
      continue;
    }

    if (i_out >= 0 && fds[i_out].revents) {
      if (!drain(run.out.read, result.out, out_lines)) close_fd(run.out.read);
    }
    if (i_err >= 0 && fds[i_err].revents) {
      if (!drain(run.err.read, result.err, err_lines)) close_fd(run.err.read);
    }
    if (i_in >= 0 && fds[i_in].revents) {
      if (fds[i_in].revents & (POLLERR | POLLHUP)) {
        close_fd(run.in.write);  // the child closed its stdin; the rest is not wanted
      } else {
        size_t left = input.size() - input_off;
        ssize_t w = ::write(run.in.write, input.data() + input_off, std::min<size_t>(left, 65536));
        if (w > 0) {
          input_off += static_cast<size_t>(w);
          if (input_off == input.size()) close_fd(run.in.write);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          if (errno == EPIPE) sigpipe_guard.note_epipe();
          close_fd(run.in.write);
        }
      }
    }
    if (i_wake >= 0 && fds[i_wake].revents) {
      uint64_t v;
      [[maybe_unused]] auto r = ::read(run.wake, &v, sizeof v);
    }
    if (!exited && (run.pidfd < 0 || (i_pid >= 0 && fds[i_pid].revents))) check_exit();
  }

  // Whatever the child left in its group goes too when the run was ended; the child is
  // still a zombie here, so its group number cannot have been reused.
  if (run.ending) ::kill(-pid, SIGKILL);
  out_lines.finish();
  err_lines.finish();

  int status = 0;
  int r;
  do {
    r = ::waitpid(pid, &status, 0);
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
  return result;
}

Result spawn_detached(const std::string& program, const std::vector<std::string>& args,
                      const Options& options) {
  Result result;
  std::optional<Launch> launch = prepare(program, args, options, result);
  if (!launch) return result;
  std::vector<char*> argv = c_strings(launch->argv);
  std::vector<char*> envp = c_strings(launch->envp);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  pid_t pid = spawn_child(program, launch->exec_path, actions, argv, envp, result.error);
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

}  // namespace calderix::process
