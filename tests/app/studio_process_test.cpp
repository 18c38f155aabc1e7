// The built studio as a process: started in a folder of its own on the offscreen platform,
// ended by a signal while a child program runs, and started twice in one folder.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/process.h"
#include "core/util/process_lock.h"
#include "fakes/gate_workflow.h"
#include "fakes/test_support.h"
#include "studio/bots/bot.h"
#include "studio/bots/bot_manager.h"
#include "fakes/json_kinds.h"
#include "studio/bots/bot_review.h"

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
    // CALDERIX_TEST_PROGRAM runs these tests against another build of the studio (an older one).
    const char* other = std::getenv("CALDERIX_TEST_PROGRAM");
    const fs::path program(other && *other ? other : CALDERIX_PROGRAM);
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
  // `from`: the folder it is started in (its own when empty).
  pid_t start(const std::string& log_name, const std::vector<std::string>& env = {}, const fs::path& from = {}) {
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
      if (::chdir((from.empty() ? app_ : from).c_str()) != 0) ::_exit(126);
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
    EXPECT_TRUE(names_in(folder.tmp()).empty()) << "left in the temporary folder: " << (names_in(folder.tmp()).empty() ? std::string() : names_in(folder.tmp()).front());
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
  // The lock a studio keeps in its work folders (free once it is gone); one without is not ours.
  for (const auto& f : {burn, subtitles}) write_file(f / ".lock", "");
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

// A scheduled bot, due at once, of a command and (when `then_write` is set) a write_text
// beside it that runs after it; reviewed, so it runs unattended.
void write_due_bot(const fs::path& app, const std::string& command, const fs::path& then_write = {}) {
  auto types = types_with_gate();
  auto cmd = types->create("run_command");
  cmd->config.set("command", command);
  cmd->config.set("wait_ms", 0);
  json nodes = json::array({cmd->to_dict()});
  if (!then_write.empty()) {
    auto write = types->create("write_text");
    write->config.set("full_path", then_write.string());
    write->config.set("static_content", "written after the command");
    nodes.push_back(write->to_dict());
  }
  const json doc = {{"nodes", nodes}, {"connections", json::array()}};
  const json bot = {{"id", "bot-1"},
                    {"name", "Closing"},
                    {"workflow_data", doc},
                    {"schedule_enabled", true},
                    {"schedule_type", "interval"},
                    {"schedule_interval_minutes", 60},
                    {"next_run", "2020-01-01T00:00:00"}};
  write_file(app / ".cache" / "bots.json", json::array({bot}).dump());
  bots::BotReviewLedger(app / ".cache" / "bot_reviews.json").accept("bot-1", doc);
}

json history_of(const fs::path& app) {
  const std::string text = read_file(app / ".cache" / "bot_history.json");
  const json all = json::parse(text.empty() ? "[]" : text, nullptr, false);
  return all.is_array() ? all : json::array();
}

std::string status_of_run(const fs::path& app) {
  const json all = history_of(app);
  return all.empty() ? "" : all.back().value("status", "");
}

// The processes, anywhere, named `name` whose parent is one of `parents` or their children.
std::vector<pid_t> descendants_named(pid_t root, const std::string& name) {
  std::vector<pid_t> out;
  std::vector<pid_t> level = {root};
  for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
    std::vector<pid_t> next;
    for (pid_t p : level) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string stat = read_file(e.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        std::istringstream rest(stat.substr(close + 4));
        long ppid = 0;
        rest >> ppid;
        if (ppid != p) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(e.path().filename().string()));
        next.push_back(pid);
        if (stat.substr(open + 1, close - open - 1) == name) out.push_back(pid);
      }
    }
    level = std::move(next);
  }
  return out;
}

// Closing the studio during a bot run: the run is cancelled before the command's program is
// ended, so the node after it never runs, and the record says the studio was closed. Before,
// the write_text after the killed command ran during the shutdown and the run was recorded
// "completed, 1 failed node" (or "cancelled by user", which the user did not).
TEST(StudioProcess, ClosingDuringABotRunRunsNoLaterNodeAndSaysTheStudioWasClosed) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    StudioFolder folder;
    const fs::path written = folder.root() / "after.txt";
    write_due_bot(folder.app(), "sleep 30", written);
    const pid_t studio = folder.start("studio.txt");
    ASSERT_TRUE(wait_for([&] { return !descendants_named(studio, "sleep").empty(); }, 30s)) << folder.console("studio.txt");
    ASSERT_EQ(status_of_run(folder.app()), "running");
    ASSERT_EQ(::kill(studio, sig), 0);
    const auto status = folder.wait_end(studio, 20s);
    ASSERT_TRUE(status.has_value()) << folder.console("studio.txt");
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_FALSE(fs::exists(written)) << "a node after the closing ran";
    const json runs = history_of(folder.app());
    ASSERT_EQ(runs.size(), 1u) << runs.dump();
    EXPECT_EQ(runs[0]["status"], "cancelled") << runs.dump();
    EXPECT_EQ(runs[0]["result_summary"], bots::kStudioClosedSummary) << runs.dump();
    EXPECT_TRUE(runs[0]["finished_at"].is_string()) << runs.dump();
  }
}

// A speech server that accepted the connection and stays silent: a signal ends the studio
// within about two seconds (it waited out the 60 s session before).
TEST(StudioProcess, ASignalDuringASilentSpeechCallEndsTheStudioAtOnce) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 16), 0);  // the system accepts; nobody ever answers
  socklen_t length = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/speech";

  StudioFolder folder;
  const pid_t studio = folder.start("studio.txt", {"CALDERIX_EDGE_TTS_URL=" + url});
  ASSERT_TRUE(wait_for([&] { return api_answers(folder.port()); }, 20s)) << folder.console("studio.txt");
  std::thread call([&] {
    httplib::Client cli("127.0.0.1", folder.port());
    cli.set_read_timeout(90, 0);
    cli.Post("/api/v1/tts/generate", json{{"text", "Hello there"}, {"provider", "edge"}}.dump(), "application/json");
  });
  // The call is waiting on the silent server.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(::kill(studio, SIGTERM), 0);
  const auto status = folder.wait_end(studio, 3s);
  EXPECT_TRUE(status.has_value()) << "still running 3 s after the signal\n" << folder.console("studio.txt");
  if (!status) ::kill(studio, SIGKILL);
  call.join();
  ::close(silent);
}

// Three studios in one folder. The first runs a bot's command whose shell has a child of its
// own; the two started after it leave that live run alone (they marked it "Interrupted"
// before). Then the first is killed outright: the command's grandchild goes with it (the
// parent-death signal reached only the shell), one of the two left takes over the scheduler
// and the port and says so (they never retried before), and the run that no studio runs
// any more is marked interrupted with the time it was found so.
TEST(StudioProcess, WhenTheFirstStudioIsKilledTheOthersTakeOverAndNothingOfItRunsOn) {
  StudioFolder folder;
  write_due_bot(folder.app(), "sleep 120; echo done");
  const pid_t first = folder.start("first.txt");
  std::vector<pid_t> sleeps;
  ASSERT_TRUE(wait_for([&] { return !(sleeps = descendants_named(first, "sleep")).empty(); }, 30s))
      << folder.console("first.txt");
  ASSERT_TRUE(wait_for([&] { return api_answers(folder.port()); }, 20s));
  folder.start("second.txt");
  folder.start("third.txt");
  const std::string told = "Another Calderix in this folder runs the scheduled bots; this one runs none";
  for (const char* log : {"second.txt", "third.txt"})
    ASSERT_TRUE(wait_for([&] { return folder.console(log).find(told) != std::string::npos; }, 30s)) << folder.console(log);
  EXPECT_EQ(status_of_run(folder.app()), "running") << "a live run was marked by a later studio";

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(folder.wait_end(first, 5s).has_value());
  for (pid_t p : sleeps) {
    EXPECT_TRUE(wait_for([&] { return !running(p); }, 5s)) << "the command's sleep outlived the studio";
    if (running(p)) ::kill(p, SIGKILL);
  }
  const std::string took = "this one runs them now";
  auto takers = [&] {
    int n = 0;
    for (const char* log : {"second.txt", "third.txt"}) n += folder.console(log).find(took) != std::string::npos;
    return n;
  };
  EXPECT_TRUE(wait_for([&] { return takers() == 1; }, 20s))
      << folder.console("second.txt") << folder.console("third.txt");
  EXPECT_TRUE(wait_for([&] { return api_answers(folder.port()); }, 20s)) << "nobody took the port over";
  std::this_thread::sleep_for(4s);  // a retry round of the other one
  EXPECT_EQ(takers(), 1);
  const json runs = history_of(folder.app());
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0]["status"], "failed") << runs.dump();
  EXPECT_EQ(runs[0]["result_summary"], bots::kInterruptedSummary) << runs.dump();
  EXPECT_TRUE(runs[0]["finished_at"].is_string()) << runs.dump();
}

// Started from another folder (a desktop launcher starts programs in the home folder), the
// studio works in its own: it finds its port file there and writes nothing where it was
// started. Before, it looked for .cache/api_port.json in the folder it was started from.
TEST(StudioProcess, StartedFromAnotherFolderItWorksInItsOwn) {
  StudioFolder folder;
  const fs::path elsewhere = folder.root() / "elsewhere";
  fs::create_directories(elsewhere);
  const pid_t studio = folder.start("studio.txt", {}, elsewhere);
  EXPECT_TRUE(wait_for([&] { return api_answers(folder.port()); }, 20s)) << folder.console("studio.txt");
  httplib::Client cli("127.0.0.1", folder.port());
  cli.Post("/api/v1/excel/create", json{{"title", "Cast"}, {"content", json::array({json{{"name", "Ann"}}})}}.dump(),
           "application/json");
  ::kill(studio, SIGTERM);
  EXPECT_TRUE(folder.wait_end(studio, 20s).has_value());
  EXPECT_TRUE(names_in(elsewhere).empty()) << "written where it was started: " << names_in(elsewhere).front();
  EXPECT_TRUE(fs::exists(folder.app() / "user_data")) << "the workbook went elsewhere";
}

// A studio killed outright during a merge and a download leaves their half-written files;
// the next start removes them (they stayed for good: restarts, new merges and SIGTERM left
// them), while a finished merge's output stays.
TEST(StudioProcess, WhatAKilledStudiosJobsLeftHalfWrittenGoesAtTheNextStart) {
  const auto ffmpeg = process::find_program("ffmpeg");
  if (!ffmpeg || !process::find_program("ffprobe")) GTEST_SKIP() << "ffmpeg or ffprobe missing";
  StudioFolder folder;
  const fs::path input = folder.root() / "in.mp4";
  ASSERT_TRUE(process::run(ffmpeg->string(), {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                              "testsrc=size=64x64:rate=10:duration=60", "-f", "lavfi", "-i",
                                              "sine=duration=60", "-shortest", "-y", input.string()})
                  .ok());
  const fs::path slow = folder.root() / "slow-ffmpeg";
  write_file(slow, "#!/bin/sh\nexec '" + ffmpeg->string() + "' -re \"$@\"\n");
  fs::permissions(slow, fs::perms::owner_all);
  // A download that writes its ".part" and then hangs.
  const fs::path hanging = folder.root() / "hanging-yt-dlp";
  write_file(hanging, "#!/bin/sh\nwhile [ \"$1\" != -o ]; do shift; done\n"
                      "part=$(echo \"$2\" | sed 's/%(ext)s/mp4/').part\necho partial > \"$part\"\nexec sleep 120\n");
  fs::permissions(hanging, fs::perms::owner_all);
  const fs::path merged = folder.app() / ".cache" / "merged_output";
  const fs::path downloads = folder.app() / ".cache" / "downloads";
  fs::create_directories(merged);
  write_file(merged / "1a2b3c4d_finished.mp4", "a merge that finished");

  const std::vector<std::string> env = {"CALDERIX_FFMPEG=" + slow.string(), "CALDERIX_YT_DLP=" + hanging.string()};
  const pid_t first = folder.start("first.txt", env);
  ASSERT_TRUE(wait_for([&] { return api_answers(folder.port()); }, 20s)) << folder.console("first.txt");
  auto post = [&](const char* target, const json& body) {
    return std::thread([&folder, target, body] {
      httplib::Client cli("127.0.0.1", folder.port());
      cli.set_read_timeout(60, 0);
      cli.Post(target, body.dump(), "application/json");
    });
  };
  std::thread merge = post("/api/v1/ffmpeg/merge", json{{"video_paths", json::array({input.string()})}, {"output_filename", "out.mp4"}});
  std::thread download = post("/api/v1/youtube/download", json{{"url", "https://example.com/clip"}});
  ASSERT_TRUE(wait_for([&] { return names_in(merged).size() >= 2 && !names_in(downloads).empty(); }, 20s))
      << folder.console("first.txt");
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(folder.wait_end(first, 5s).has_value());
  merge.join();
  download.join();

  const pid_t second = folder.start("second.txt");
  EXPECT_TRUE(wait_for([&] { return api_answers(folder.port()); }, 20s)) << folder.console("second.txt");
  EXPECT_EQ(names_in(merged), std::vector<std::string>{"1a2b3c4d_finished.mp4"});
  EXPECT_TRUE(names_in(downloads).empty()) << names_in(downloads).front();
  ::kill(second, SIGTERM);
  EXPECT_TRUE(folder.wait_end(second, 20s).has_value());
}


// ---- the scheduler taken over from the files ---------------------------------------------

// A reviewed hourly bot of one command, due at `next_run` (an hour, so that within the test
// each bot has one due time).
json due_bot(const fs::path& app, const std::string& id, const std::string& next_run) {
  auto types = types_with_gate();
  auto cmd = types->create("run_command");
  cmd->config.set("command", "true");
  cmd->config.set("wait_ms", 0);
  const json doc = {{"nodes", json::array({cmd->to_dict()})}, {"connections", json::array()}};
  bots::BotReviewLedger(app / ".cache" / "bot_reviews.json").accept(id, doc);
  return {{"id", id},
          {"name", "Bot " + id},
          {"workflow_data", doc},
          {"schedule_enabled", true},
          {"schedule_type", "interval"},
          {"schedule_interval_minutes", 60},
          {"next_run", next_run}};
}

std::map<std::string, int> runs_per_bot(const fs::path& app) {
  std::map<std::string, int> out;
  for (const auto& r : history_of(app))
    if (r.is_object() && r.contains("bot_id") && r["bot_id"].is_string()) ++out[r["bot_id"].get<std::string>()];
  return out;
}

json bots_on_disk(const fs::path& app) {
  const json all = json::parse(read_file(app / ".cache" / "bots.json"), nullptr, false);
  return all.is_array() ? all : json::array();
}

const json* bot_on_disk(const json& all, const std::string& id) {
  for (const auto& b : all)
    if (b.value("id", "") == id) return &b;
  return nullptr;
}

// Three studios in one folder, each loading three due bots at its start (the scheduler held
// meanwhile, as by a studio before them). The one that takes the scheduler runs them; while it
// holds it a writer adds and edits bots (as My Bots or a Marketplace install does). Killed -9,
// the next studio takes over from the files: nothing runs again, every change stays; closed
// normally, the third takes over the same way and runs the one bot that fell due once.
// Before, the studio that took over ran its bots as loaded at its own start (each again, 1-2 s
// after the first had) and wrote bots.json back without the bots added since.
TEST(StudioProcess, ATakeOverStartsFromTheFilesAndRunsEachDueTimeOnce) {
  StudioFolder folder;
  const fs::path app = folder.app();
  write_file(app / ".cache" / "bots.json",
             json::array({due_bot(app, "A", "2020-01-01T00:00:00"), due_bot(app, "B", "2020-01-01T00:00:00"),
                          due_bot(app, "C", "2020-01-01T00:00:00")})
                 .dump());
  auto before = ProcessLock::try_take(app / ".cache" / "scheduler.lock");
  ASSERT_TRUE(before);
  std::map<std::string, pid_t> studios;
  for (const char* log : {"first.txt", "second.txt", "third.txt"}) studios[log] = folder.start(log);
  const std::string told = "Another Calderix in this folder runs the scheduled bots; this one runs none";
  for (const auto& [log, pid] : studios)
    ASSERT_TRUE(wait_for([&] { return folder.console(log).find(told) != std::string::npos; }, 30s)) << folder.console(log);
  before.reset();  // the studio before them is gone
  const std::string took = "this one runs them now";
  auto holder = [&]() -> std::optional<std::pair<std::string, pid_t>> {
    for (const auto& [log, pid] : studios)
      if (folder.console(log).find(took) != std::string::npos && running(pid)) return std::make_pair(log, pid);
    return std::nullopt;
  };
  ASSERT_TRUE(wait_for([&] { return holder().has_value(); }, 20s));
  ASSERT_TRUE(wait_for([&] { return runs_per_bot(app) == std::map<std::string, int>{{"A", 1}, {"B", 1}, {"C", 1}}; }, 40s))
      << history_of(app).dump() << folder.console(holder()->first);
  const auto [first_log, first] = *holder();
  studios.erase(first_log);

  // Another writer of the folder, while the first holds the scheduler.
  bots::BotManagerOptions o;
  o.dir = app / ".cache";
  o.secrets = std::make_shared<MemorySecretStore>();
  o.secret_fields = [](std::string_view) { return std::vector<std::string>{}; };
  auto writer = std::make_unique<bots::BotManager>(o);
  bots::BotValues d;
  d.id = "D";
  d.schedule_enabled = true;
  d.schedule_type = "interval";
  d.schedule_interval_minutes = 60;
  writer->create_bot("Bot D", due_bot(app, "D", "")["workflow_data"], d);
  bots::BotValues rename;
  rename.name = "B renamed";
  ASSERT_TRUE(writer->update_bot("B", rename));

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(folder.wait_end(first, 5s).has_value());
  ASSERT_TRUE(wait_for([&] { return holder().has_value(); }, 20s));
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(runs_per_bot(app), (std::map<std::string, int>{{"A", 1}, {"B", 1}, {"C", 1}}))
      << history_of(app).dump() << folder.console(holder()->first);
  {
    const json all = bots_on_disk(app);
    ASSERT_NE(bot_on_disk(all, "D"), nullptr) << all.dump();
    ASSERT_NE(bot_on_disk(all, "B"), nullptr) << all.dump();
    EXPECT_EQ((*bot_on_disk(all, "B"))["name"], "B renamed");
  }

  // More changes under the new holder: one edit, and a bot due now.
  bots::BotValues described;
  described.description = "edited under the second";
  ASSERT_TRUE(writer->update_bot("C", described));
  bots::BotValues e;
  e.id = "E";
  e.schedule_enabled = true;
  e.schedule_type = "interval";
  e.schedule_interval_minutes = 60;
  writer->create_bot("Bot E", due_bot(app, "E", "")["workflow_data"], e);
  bots::BotValues due_now;
  due_now.next_run = std::optional<std::string>("2020-01-01T00:00:00");
  ASSERT_TRUE(writer->update_bot("E", due_now));

  const auto [second_log, second] = *holder();
  ASSERT_EQ(::kill(second, SIGTERM), 0);  // closed as its window would be
  ASSERT_TRUE(folder.wait_end(second, 20s).has_value()) << folder.console(second_log);
  studios.erase(second_log);
  const std::string last_log = studios.begin()->first;
  ASSERT_TRUE(wait_for([&] { return folder.console(last_log).find(took) != std::string::npos; }, 20s))
      << folder.console(last_log);
  ASSERT_TRUE(wait_for([&] { return runs_per_bot(app)["E"] >= 1; }, 20s)) << folder.console(last_log);
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(runs_per_bot(app), (std::map<std::string, int>{{"A", 1}, {"B", 1}, {"C", 1}, {"E", 1}}))
      << history_of(app).dump();
  const json all = bots_on_disk(app);
  EXPECT_EQ(all.size(), 5u) << all.dump();
  for (const char* id : {"A", "B", "C", "D", "E"}) EXPECT_NE(bot_on_disk(all, id), nullptr) << id << all.dump();
  if (const json* b = bot_on_disk(all, "B")) {
    EXPECT_EQ((*b)["name"], "B renamed");
  }
  if (const json* c = bot_on_disk(all, "C")) {
    EXPECT_EQ((*c)["description"], "edited under the second");
  }
  if (const json* e_on_disk = bot_on_disk(all, "E")) {
    EXPECT_NE((*e_on_disk)["next_run"], "2020-01-01T00:00:00");
  }
  writer.reset();
}

// ---- stores that hold a record of the wrong kind -----------------------------------------

// One store file of the studio: a good record and one whose member `bad` is of a wrong kind.
struct StoreCase {
  const char* name;
  fs::path file;                             // relative to the app folder ("~/" for the home folder)
  std::function<json(const json& kind)> doc;  // the file's content with the wrong value in it
  std::function<bool(const json& doc)> kept;  // the good record is still there
};

bool has_id(const json& list, const std::string& id) {
  if (!list.is_array()) return false;
  for (const auto& r : list)
    if (r.is_object() && r.contains("id") && r["id"] == id) return true;
  return false;
}

// Every store of the studio, each with a record whose text member (or number member) is
// null, a number, a list, an object or true: the studio starts, answers, and keeps the good
// records. Before, one run record whose status was null (or 3, or ["x"]) ended every start
// with "type must be string" (exit 134).
TEST(StudioProcess, ARecordOfTheWrongKindCostsThatRecordInEveryStore) {
  const json good_run = {{"id", "run-good"}, {"bot_id", "bot-good"}, {"bot_name", "Good"}, {"status", "completed"},
                         {"started_at", "2026-01-01T10:00:00"}, {"finished_at", "2026-01-01T10:00:05"},
                         {"logs", json::array()}, {"result_summary", "ok"}};
  const json good_bot = {{"id", "bot-good"}, {"name", "Good"}, {"workflow_data", {{"nodes", json::array()}}}};
  const std::vector<StoreCase> stores = {
      {"settings", ".cache/settings.json",
       [](const json& k) { return json{{"language", k}, {"program_paths", {{"ffmpeg", k}}}, {"keep", "me"}}; },
       [](const json& d) { return d.value("keep", "") == "me"; }},
      {"session", ".cache/user_session.json",
       [](const json& k) {
         return json{{"id", k}, {"name", k}, {"username", "ana"}, {"email", k}, {"last_validated", k}};
       },
       // The session is its one record: unreadable, it may go.
       [](const json&) { return true; }},
      {"bots", ".cache/bots.json",
       [&](const json& k) {
         return json::array({good_bot, {{"id", "bot-bad"}, {"name", k}, {"workflow_data", {{"nodes", json::array()}}}},
                             {{"id", "bot-odd"}, {"name", "Odd"}, {"description", k}, {"schedule_type", k},
                              {"next_run", k}, {"schedule_interval_minutes", "5"}, {"workflow_data", {{"nodes", json::array()}}}}});
       },
       [](const json& d) { return has_id(d, "bot-good") && has_id(d, "bot-odd"); }},
      {"run history", ".cache/bot_history.json",
       [&](const json& k) {
         json bad = good_run;
         bad["id"] = "run-bad";
         bad["status"] = k;
         json odd = good_run;
         odd["id"] = "run-odd";
         odd["finished_at"] = k;
         odd["failed_nodes"] = "2";
         return json::array({good_run, bad, odd});
       },
       [](const json& d) { return has_id(d, "run-good") && has_id(d, "run-odd"); }},
      {"reviews", ".cache/bot_reviews.json",
       [](const json& k) { return json{{"bot-good", "abc"}, {"bot-bad", k}}; },
       [](const json& d) { return d.value("bot-good", "") == "abc"; }},
      {"characters", ".cache/character_library.json",
       [](const json& k) {
         return json::array({{{"id", "char-good"}, {"name", "Ann"}}, {{"id", k}, {"name", k}, {"description", k}}});
       },
       [](const json& d) { return has_id(d, "char-good"); }},
      {"custom APIs", ".cache/custom_ai_apis.json",
       [](const json& k) {
         return json::array({{{"id", "api-good"}, {"name", "Mine"}, {"endpoint", "http://127.0.0.1:9"}},
                             {{"id", k}, {"name", k}, {"endpoint", k}, {"api_key", k}}});
       },
       [](const json& d) { return has_id(d, "api-good"); }},
      {"key errors", ".cache/tts_key_errors.json",
       [](const json& k) {
         const json good = {{"key_hash", "h1"}, {"key_digest", "d1"}, {"error_code", "401"}, {"error_reason", "bad"},
                            {"error_time", "2026-01-01T10:00:00"}};
         json bad = good;
         bad["error_code"] = k;
         return json{{"errors", {{"h1", good}, {"h2", bad}}}};
       },
       // Old entries expire; the file stays a store.
       [](const json& d) { return d.is_object(); }},
      {"workbook list", "user_data/excel_sheets.json",
       [](const json& k) {
         return json::array({{{"id", "wb-good"}, {"path", "user_data/generated_excel/none.xlsx"}, {"title", "Good"}},
                             {{"id", k}, {"path", k}, {"title", k}, {"status", k}}});
       },
       [](const json& d) { return has_id(d, "wb-good") || (d.is_object() && d.dump().find("wb-good") != std::string::npos); }},
      {"speech settings", ".cache/tts_generator_settings.json",
       [](const json& k) { return json{{"voice", k}, {"speed", "fast"}, {"api_keys", k}, {"keep", "me"}}; },
       [](const json& d) { return d.is_object(); }},
      {"analytics", "~/.cache/calderix/analytics.json",
       [](const json& k) { return json{{"sessions", k}, {"events", {{"good", 3}, {"bad", k}}}}; },
       [](const json& d) { return d.is_object(); }},
  };
  std::vector<json> kinds = wrong_kinds_for(json("text"));
  for (const json& kind : kinds) {
    SCOPED_TRACE("the wrong value: " + kind.dump());
    StudioFolder folder;
    auto where = [&](const fs::path& file) {
      const std::string f = file.string();
      return f.rfind("~/", 0) == 0 ? folder.root() / "home" / f.substr(2) : folder.app() / file;
    };
    for (const auto& store : stores) {
      fs::create_directories(where(store.file).parent_path());
      write_file(where(store.file), store.doc(kind).dump(2));
    }
    const pid_t studio = folder.start("studio.txt");
    ASSERT_TRUE(wait_for([&] { return api_answers(folder.port()); }, 20s)) << folder.console("studio.txt");
    // Past the start of the window and the scheduler's first look at the bots.
    ASSERT_TRUE(wait_for([&] { return folder.console("studio.txt").find("Scheduler started") != std::string::npos; }, 30s))
        << folder.console("studio.txt");
    httplib::Client cli("127.0.0.1", folder.port());
    cli.set_read_timeout(20, 0);
    for (const char* route : {"/api/v1/script/characters", "/api/v1/excel/list", "/api/v1/script/config",
                              "/api/v1/providers/tts"}) {
      auto r = cli.Get(route);
      ASSERT_TRUE(r) << route << folder.console("studio.txt");
      EXPECT_EQ(r->status, 200) << route << " " << r->body;
      if (std::string(route) == "/api/v1/script/characters") {
        EXPECT_NE(r->body.find("char-good"), std::string::npos) << r->body;
      }
    }
    EXPECT_TRUE(running(studio)) << folder.console("studio.txt");
    ASSERT_EQ(::kill(studio, SIGTERM), 0);
    const auto status = folder.wait_end(studio, 20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << folder.console("studio.txt");
    for (const auto& store : stores) {
      const json now = json::parse(read_file(where(store.file)), nullptr, false);
      EXPECT_TRUE(store.kept(now)) << store.name << ": " << now.dump();
    }
  }
}

}  // namespace
}  // namespace calderix::testing
