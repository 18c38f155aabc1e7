/*
 * Gives tests real system resources: folders, files, pipes, sockets and processes. The classes
 * undo their effect in their destructors, so a test holds them as locals for as long as it needs
 * them. Most of the rest are independent functions, though child_processes relies on read_file
 * giving an empty string for a file it cannot open.
 */
#include "fakes/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace calderix::testing {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto candidate = base / ("calderix-test-" + std::to_string(rd()));
    // False means the name is already taken, so another random number is tried; other errors
    // throw.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  // Moving on by one character counts overlaps: "aa" stands twice in "aaa", at 0 and 1.
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

std::filesystem::path source_dir() { return CALDERIX_SOURCE_DIR; }

FedFifo::FedFifo(const std::filesystem::path& path, std::string bytes) : path_(path) {
  // The pipe must exist before the thread starts, because the thread opens it by path.
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make a named pipe at " + path.string());
  auto thread = std::make_shared<std::thread>([path, bytes = std::move(bytes)] {
    // A reader that leaves before the bytes are written makes a write fail, not the test end.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // Blocks until a reader opens the pipe (or the destructor does, to let it go).
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (std::size_t at = 0; at < bytes.size();) {
      // A write may take only part of the bytes, so the loop goes on from what was accepted.
      const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  // Shares ownership with the typed pointer, so the thread object is still deleted as a
  // std::thread although the header sees only void.
  writer_ = std::shared_ptr<void>(thread, thread.get());
}

FedFifo::~FedFifo() {
  // A reader end of our own lets a writer still waiting go.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  auto* thread = static_cast<std::thread*>(writer_.get());
  if (thread->joinable()) thread->join();
  if (fd >= 0) ::close(fd);
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port in addr stays 0, so bind lets the kernel choose one and getsockname reads it back. The
// socket is closed before returning, so nothing reserves the port for the caller.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::vector<int> child_processes() {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(e.path() / "stat");
    // The program name may itself hold spaces or parentheses, so the last ')' ends it. From "42
    // (a) b) S 7", skipping two characters past it leaves "S 7": state S, parent 7. A process that
    // ended meanwhile gives no text and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    // The process runner's guard (which ends children's groups if we are killed) lives as
    // long as we do; it is no child program left running.
    const auto open = stat.find('(');
    // Linux cuts this name to 15 characters; the guard's 14 fit, but a longer one would never
    // match.
    if (open != std::string::npos && stat.compare(open + 1, close - open - 1, "calderix-guard") == 0) continue;
    if (ppid == ::getpid() && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

std::size_t files_in(const std::filesystem::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

ScopedTempFolder::ScopedTempFolder(const std::filesystem::path& dir) {
  // An unset variable leaves old_ empty, so the destructor removes TMPDIR instead of setting it to
  // an empty text.
  if (const char* old = std::getenv("TMPDIR")) old_ = old;
  std::filesystem::create_directories(dir);
  ::setenv("TMPDIR", dir.c_str(), 1);
}

ScopedTempFolder::~ScopedTempFolder() {
  if (old_)
    ::setenv("TMPDIR", old_->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

// The child sends its result through a pipe, as its memory is separate: whatever fn changes in
// variables is lost to the caller.
std::string as_user(uid_t uid, const std::function<std::string()>& fn) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // The group goes first, since after setuid the process may no longer change it; the uid's
    // number serves as the group id too. _exit skips the exit handlers inherited from the test
    // program.
    if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
    // Nothing may leave the child: an escaping exception would run the rest of the tests
    // (and their clean-ups) in it.
    try {
      const std::string text = fn();
      [[maybe_unused]] auto n = ::write(out[1], text.data(), text.size());
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  // Reads to the end before waiting: a child with more text than the pipe holds would block in
  // write while the parent waited for it. The end comes only because the parent closed its own
  // write end.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A refused user change, an exception from fn and death by a signal all give the same text.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "the child failed";
}

}  // namespace calderix::testing
