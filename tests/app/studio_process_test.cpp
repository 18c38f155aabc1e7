// The built studio as a process: started in a folder of its own on the offscreen platform,
// ended by a signal while a child program runs, and started twice in one folder.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/process.h"
#include "fakes/test_support.h"

namespace calderix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The processes whose parent is `parent` and whose name is `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string stat = read_file(e.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 4));
    long ppid = 0;
    rest >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name)
      out.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
  }
  return out;
}

// Gone, or a zombie nobody reaps (it no longer runs).
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  return out;
}

// A copy of the program in a folder of its own (its .cache is then ours), with a temporary
// folder of its own, and servers it may call pointed at a closed port.
class StudioFolder {
 public:
  StudioFolder() : app_(root_ / "app"), tmp_(root_ / "tmp"), port_(free_port()) {
    const fs::path program(CALDERIX_PROGRAM);
    fs::create_directories(app_ / ".cache");
    fs::create_directories(tmp_);
    fs::create_directories(root_ / "home");
    fs::copy_file(program, app_ / "calderix");
    for (const char* folder : {"assets", "locales"})
      if (fs::exists(program.parent_path() / folder)) fs::create_directory_symlink(program.parent_path() / folder, app_ / folder);
    write_file(app_ / ".cache" / "api_port.json", json{{"port", port_}}.dump());
  }
  ~StudioFolder() {
    for (pid_t pid : started_)
      if (running(pid)) ::kill(pid, SIGKILL);
    for (pid_t pid : started_) ::waitpid(pid, nullptr, WNOHANG);
  }

  // Starts one studio; its console goes to `log_name` in the folder.
  pid_t start(const std::string& log_name, const std::vector<std::string>& env = {}) {
    const fs::path log = root_ / log_name;
    std::vector<std::string> vars = {"QT_QPA_PLATFORM=offscreen", "TMPDIR=" + tmp_.string(),
                                     "HOME=" + (root_ / "home").string(),
                                     "CALDERIX_ACCOUNT_URL=http://127.0.0.1:9", "CALDERIX_UPDATE_URL=http://127.0.0.1:9",
                                     "QT_MEDIA_BACKEND=ffmpeg"};
    for (const char* keep : {"PATH", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
      if (const char* v = std::getenv(keep)) vars.push_back(std::string(keep) + "=" + v);
    vars.insert(vars.end(), env.begin(), env.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> envp;
      for (auto& v : vars) envp.push_back(v.data());
      envp.push_back(nullptr);
      if (::chdir(app_.c_str()) != 0) ::_exit(126);
      std::FILE* out = std::fopen(log.c_str(), "w");
      if (out) {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(out), 2);
      }
      const std::string exe = (app_ / "calderix").string();
      char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
    started_.push_back(pid);
    return pid;
  }

  // The exit status once it ended within `limit`, else nothing.
  std::optional<int> wait_end(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    if (!wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return std::nullopt;
    return status;
  }

  std::string console(const std::string& log_name) const { return read_file(root_ / log_name); }
  const fs::path& root() const { return root_.path(); }
  const fs::path& app() const { return app_; }
  const fs::path& tmp() const { return tmp_; }
  int port() const { return port_; }

 private:
  TempDir root_;
  fs::path app_;
  fs::path tmp_;
  int port_;
  std::vector<pid_t> started_;
};

bool api_answers(int port) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(1, 0);
  auto r = cli.Get("/api/v1/health");
  return r && r->status == 200;
}

// SIGTERM while the local API's merge runs ffmpeg: the studio ends through its own shutdown
// (a normal exit), the ffmpeg it started is gone with its half-written output, and no
// temporary folder of the studio is left. Before, the studio died of the signal, ffmpeg ran
// on under init and two "Calderix-XXXXXX" folders stayed in the temporary folder.
TEST(StudioProcess, ASignalEndsTheStudioWithItsChildProgramsAndLeavesNoTemporaryFolder) {
  const auto ffmpeg = process::find_program("ffmpeg");
  if (!ffmpeg || !process::find_program("ffprobe")) GTEST_SKIP() << "ffmpeg or ffprobe missing";
  StudioFolder folder;
  // A real merge made slow: ffmpeg reads its input at its own pace (-re), 120 s of it.
  const fs::path input = folder.root() / "in.mp4";
  ASSERT_TRUE(process::run(ffmpeg->string(), {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                              "testsrc=size=64x64:rate=10:duration=120", "-f", "lavfi", "-i",
                                              "sine=duration=120", "-shortest", "-y", input.string()})
                  .ok());
  const fs::path slow = folder.root() / "slow-ffmpeg";
  write_file(slow, "#!/bin/sh\nexec '" + ffmpeg->string() + "' -re \"$@\"\n");
  fs::permissions(slow, fs::perms::owner_all);

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string log = std::string("studio-") + std::to_string(sig) + ".txt";
    const pid_t studio = folder.start(log, {"CALDERIX_FFMPEG=" + slow.string()});
    ASSERT_TRUE(wait_for([&] { return api_answers(folder.port()); }, 20s)) << folder.console(log);
    // The window and its theme are up once the main control is built.
    std::this_thread::sleep_for(1s);

    std::thread merge([&] {
      httplib::Client cli("127.0.0.1", folder.port());
      cli.set_read_timeout(60, 0);
      cli.Post("/api/v1/ffmpeg/merge",
               json{{"video_paths", json::array({input.string()})}, {"output_filename", "out.mp4"}}.dump(),
               "application/json");
    });
    std::vector<pid_t> children;
    ASSERT_TRUE(wait_for([&] { return !(children = children_named(studio, "ffmpeg")).empty(); }, 20s))
        << folder.console(log);
    const fs::path outputs = folder.app() / ".cache" / "merged_output";
    EXPECT_TRUE(wait_for([&] { return !names_in(outputs).empty(); }, 10s)) << "the merge writes as it goes";

    ASSERT_EQ(::kill(studio, sig), 0);
    const auto status = folder.wait_end(studio, 30s);
    merge.join();
    ASSERT_TRUE(status.has_value()) << "still running after the signal\n" << folder.console(log);
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    for (pid_t child : children) {
      EXPECT_TRUE(wait_for([&] { return !running(child); }, 5s)) << "ffmpeg " << child << " outlived the studio";
      if (running(child)) ::kill(child, SIGKILL);
    }
    EXPECT_TRUE(names_in(outputs).empty()) << "half-written output left: " << names_in(outputs).front();
    EXPECT_TRUE(names_in(folder.tmp()).empty()) << "left in the temporary folder: " << names_in(folder.tmp()).front();
  }
}

// A kill or crash during an export leaves its work folder in the temporary folder and its
// temporary file beside the export (merged voice-overs go to the cache folder): the studio's
// start removes those of processes that are gone, and leaves those of running ones.
TEST(StudioProcess, TheStartRemovesWhatKilledExportsLeft) {
  StudioFolder folder;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);  // `child` is now the id of a process that is gone
  const std::string dead = std::to_string(child);
  const fs::path burn = folder.tmp() / ("calderix-burn-" + dead + "-aB3dE9");
  const fs::path subtitles = folder.tmp() / ("calderix-subtitles-" + dead + "-Zz9yX8");
  const fs::path running_burn = folder.tmp() / "calderix-burn-1-qW3eR5";
  for (const auto& f : {burn, subtitles, running_burn}) {
    fs::create_directories(f);
    write_file(f / "subtitles.ass", "[Script Info]\n");
  }
  const fs::path voice = folder.app() / ".cache" / (".voice.tmp-" + dead + "-0.wav");
  const fs::path running_voice = folder.app() / ".cache" / ".voice.tmp-1-0.wav";
  write_file(voice, std::string(4096, 'x'));
  write_file(running_voice, std::string(4096, 'x'));

  const pid_t studio = folder.start("studio.txt");
  EXPECT_TRUE(wait_for([&] { return !fs::exists(burn) && !fs::exists(subtitles) && !fs::exists(voice); }, 20s))
      << folder.console("studio.txt");
  EXPECT_TRUE(fs::exists(running_burn));
  EXPECT_TRUE(fs::exists(running_voice));
  ::kill(studio, SIGTERM);
  EXPECT_TRUE(folder.wait_end(studio, 30s).has_value());
}

// A second studio in the same folder cannot take the port, and it must not run the bots the
// first one runs: it says so and runs no scheduler.
TEST(StudioProcess, ASecondStudioInTheSameFolderRunsNoScheduledBots) {
  StudioFolder folder;
  const pid_t first = folder.start("first.txt");
  ASSERT_TRUE(wait_for([&] { return folder.console("first.txt").find("[BotManager] Scheduler started") != std::string::npos; },
                       20s))
      << folder.console("first.txt");
  const pid_t second = folder.start("second.txt");
  const std::string told = "Another Calderix in this folder runs the scheduled bots; this one runs none";
  EXPECT_TRUE(wait_for([&] { return folder.console("second.txt").find(told) != std::string::npos; }, 20s))
      << folder.console("second.txt");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(folder.console("second.txt").find("Scheduler started"), std::string::npos) << folder.console("second.txt");

  // The lock goes with the first studio: a studio started after it runs the bots again.
  ::kill(second, SIGTERM);
  ::kill(first, SIGTERM);
  EXPECT_TRUE(folder.wait_end(second, 30s).has_value());
  EXPECT_TRUE(folder.wait_end(first, 30s).has_value());
  folder.start("third.txt");
  EXPECT_TRUE(wait_for([&] { return folder.console("third.txt").find("[BotManager] Scheduler started") != std::string::npos; },
                       20s))
      << folder.console("third.txt");
}

// The session's token is read from the credential store while the splash shows. Here the
// keyring is not made yet and the saved session still holds its token in the file, so moving
// it into the store waits on the "Choose password for new keyring" prompt (nobody answers).
// Before, the window appeared only after that prompt; now it shows at once, and a SIGTERM
// still ends the studio normally.
TEST(StudioProcess, TheWindowShowsWhileTheKeyringPromptWaits) {
  for (const char* tool : {"Xvfb", "xwininfo", "dbus-run-session", "gnome-keyring-daemon"})
    if (!process::find_program(tool)) GTEST_SKIP() << tool << " missing";
  if (!fs::exists("/usr/libexec/gcr-prompter")) GTEST_SKIP() << "no keyring prompter";
  StudioFolder folder;
  write_file(folder.app() / ".cache" / "user_session.json",
             json{{"id", "1"}, {"name", "Ana"}, {"username", "ana"}, {"email", "ana@example.com"}, {"token", "tok-1"}}
                 .dump());
  // A private X server, a private bus with a keyring daemon that has no keyring, the studio
  // on that X server; "shown" once its window is there.
  const std::string script = R"(
    Xvfb -displayfd 3 -screen 0 1280x800x24 3>display >/dev/null 2>&1 & xp=$!
    for _ in $(seq 100); do [ -s display ] && break; sleep 0.05; done
    export DISPLAY=:$(cat display)
    dbus-run-session -- bash -c '
      gnome-keyring-daemon --foreground --components=secrets >/dev/null 2>&1 & kp=$!
      sleep 0.5
      (cd app && QT_QPA_PLATFORM=xcb exec ./calderix >../studio.txt 2>&1) & sp=$!
      for _ in $(seq 800); do
        if xwininfo -root -tree 2>/dev/null | grep -q "\"Calderix v"; then echo shown; break; fi
        sleep 0.01
      done
      kill -TERM $sp; wait $sp; echo "exit $?"
      kill $kp' 2>/dev/null
    kill $xp
  )";
  process::Options o;
  o.working_dir = folder.root();
  o.timeout = 90s;
  o.env["HOME"] = (folder.root() / "home").string();
  o.env["XDG_DATA_HOME"] = (folder.root() / "home" / "data").string();
  o.env["XDG_RUNTIME_DIR"] = std::nullopt;
  o.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  o.env["TMPDIR"] = folder.tmp().string();
  o.env["CALDERIX_ACCOUNT_URL"] = "http://127.0.0.1:9";
  o.env["CALDERIX_UPDATE_URL"] = "http://127.0.0.1:9";
  const auto r = process::run("/bin/bash", {"-c", script}, o);
  EXPECT_NE(r.out.find("shown"), std::string::npos) << r.out << folder.console("studio.txt");
  EXPECT_NE(r.out.find("exit 0"), std::string::npos) << r.out << folder.console("studio.txt");
}

}  // namespace
}  // namespace calderix::testing
