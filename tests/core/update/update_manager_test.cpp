/*
 * Tests the update path end to end: comparing versions, building and vetting URLs, fetching the
 * manifest, downloading the package and handing it to the updater program. The first tests call
 * free functions with tables of inputs; the rest use the UpdateTest fixture, where a manager talks
 * to a FakeServer and writes into temporary folders. Control follows one order:
 * check_for_updates() keeps a manifest, download_update() fetches the package it names, and
 * apply_update() starts the updater with that file. Several tests break one of these steps and
 * check what is returned, what is logged and which files remain. Launching and exiting go through
 * hooks in the hand-off settings, so a test can record them instead of ending its own process.
 */
#include "core/update/update_manager.h"

#include "core/config.h"
#include "core/util/cancel.h"
#include "core/util/log.h"
#include "fakes/fake_server.h"
#include "fakes/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace calderix::update {
namespace {

using calderix::testing::Answer;
using calderix::testing::FakeServer;
using calderix::testing::TempDir;
namespace fs = std::filesystem;

// Written out here rather than taken from the manager, so the route the tests serve also pins the
// path the manager asks for.
constexpr const char* kManifestPath = "/update/calderix-client/version.json";

// Versions compare part by part as numbers, so 26.01.9 is older than 26.01.10 although it sorts
// later as text, and 026.1.11 is newer because leading zeros do not count.
TEST(VersionTest, ComparisonWithTheRunningVersion) {
  struct Case {
    // Held as JSON rather than a string because a manifest may carry any type: null and the number
    // 27 must both count as not newer.
    json remote;
    bool newer;
  };
  // The part with 21 digits does not fit a 64-bit integer, so the comparison may not depend on
  // converting parts to one. A malformed remote such as 27..0 or 27.0. is refused whole, even
  // though its leading 27 would beat 26. A missing part does not win either: 26.01 is not newer
  // than 26.01.10.
  const std::vector<Case> cases = {
      {"26.01.11", true},  {"26.02.01", true},   {"27.0", true},   {"26.01.10.1", true},
      {"026.1.11", true},  {"26.01.100000000000000000001", true},
      {"26.1.10", false},  {"26.01.10", false},  {"26.01.9", false}, {"26.01.1a", false},
      {"26.01", false},    {"", false},          {nullptr, false},   {27, false},
      {"27..0", false},    {"27.0.", false},     {"-27", false},     {" 27", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote.dump());
    EXPECT_EQ(version_is_newer(c.remote, "26.01.10"), c.newer);
  }
  EXPECT_FALSE(version_is_newer("99", "26.01.x")) << "an unreadable running version finds nothing newer";
  EXPECT_TRUE(UpdateManager("26.01.10").is_newer("26.01.11"));
}

// The variable is process-wide, so it is cleared first, in case the caller's shell has it set, and
// cleared again at the end so later tests see the built-in server.
TEST(UpdateUrlTest, ServerIsABuildSettingTheEnvironmentChanges) {
  ::unsetenv("CALDERIX_UPDATE_URL");
  EXPECT_EQ(update_base_url(), std::string(DEFAULT_UPDATE_SERVER) + "/update/calderix-client/");
  EXPECT_EQ(version_file_url(), std::string(DEFAULT_UPDATE_SERVER) + "/update/calderix-client/version.json");
  ::setenv("CALDERIX_UPDATE_URL", "http://127.0.0.1:7/", 1);
  // The variable ends in a slash and the path begins with one; the expected URL has a single slash
  // there, so the joining code has to absorb the extra one.
  EXPECT_EQ(UpdateManager("1").manifest_url(), "http://127.0.0.1:7/update/calderix-client/version.json");
  ::unsetenv("CALDERIX_UPDATE_URL");
}

// Plain http passes only when both the package and the manifest are on a loopback host. A loopback
// package named by a manifest from elsewhere is refused, so a remote manifest cannot point the
// client at a service on the user's own machine.
TEST(UpdateUrlTest, PackageOnlyOverHttpsOrFromALoopbackTestServer) {
  struct Case {
    const char* package;
    const char* manifest;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://cdn.example.com/p.zip", "https://up.example.com/v.json", true},
      {"HTTPS://cdn.example.com/p.zip", "http://127.0.0.1:5/v.json", true},
      {"http://127.0.0.1:5/p.zip", "http://127.0.0.1:5/v.json", true},
      {"http://localhost:5/p.zip", "http://[::1]:5/v.json", true},
      {"http://cdn.example.com/p.zip", "http://127.0.0.1:5/v.json", false},
      {"http://127.0.0.1:5/p.zip", "https://up.example.com/v.json", false},
      {"http://127.0.0.1.example.com/p.zip", "http://127.0.0.1:5/v.json", false},
      {"http://user@127.0.0.1:5/p.zip", "https://up.example.com/v.json", false},
      {"ftp://127.0.0.1/p.zip", "http://127.0.0.1:5/v.json", false},
      {"file:///tmp/p.zip", "http://127.0.0.1:5/v.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    EXPECT_EQ(package_url_allowed(c.package, c.manifest), c.allowed);
  }
}

// Each flag and its value are separate elements, so the space in "u 1.zip" needs no quoting at
// this level; quoting belongs to the Windows command line alone.
TEST(UpdaterCommandTest, EightArgumentsInOrder) {
  auto args = updater_arguments("/tmp/u 1.zip", "/opt/Calderix", "/opt/Calderix/calderix", 4321);
  EXPECT_EQ(args, (std::vector<std::string>{"--zip", "/tmp/u 1.zip", "--target", "/opt/Calderix", "--exe",
                                            "/opt/Calderix/calderix", "--pid", "4321"}));
}

TEST(UpdaterCommandTest, WindowsQuotingReadsBackAsTheSameArguments) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  // Backslashes are literal unless they run up to a quote. In the fourth row the closing quote
  // would be escaped by the path's last backslash, so that one is doubled. In a\"b the backslash
  // becomes two and the quote gains its own, giving three before the quote. An empty argument
  // becomes a pair of quotes, since otherwise it would vanish and shift the arguments after it.
  const std::vector<Case> cases = {
      {"--zip", "--zip"},
      {R"(C:\Temp\u.zip)", R"(C:\Temp\u.zip)"},
      {R"(C:\Program Files\Calderix)", R"("C:\Program Files\Calderix")"},
      {R"(C:\Program Files\Calderix\)", R"("C:\Program Files\Calderix\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quote_windows_argument(c.arg), c.quoted);
  }
  // The program path goes through the same quoting as the arguments; unquoted, its space would
  // split it in two.
  EXPECT_EQ(windows_command_line(R"(C:\Program Files\Calderix\_updater\updater.exe)", {"--pid", "12"}),
            R"("C:\Program Files\Calderix\_updater\updater.exe" --pid 12)");
}

// A run counts as installed when the program has the studio's name and lies outside the source
// tree. The tree test works on whole path components: /src/calderix-old shares the text
// /src/calderix but is a different folder. An empty path, meaning the program's location is not
// known, counts as not installed.
TEST(InstalledRunTest, TellsTheInstalledStudioFromDevelopmentRuns) {
  struct Case {
    const char* exe;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"/opt/calderix/calderix", true},
      {"/opt/calderix/Calderix.exe", true},
      {"/src/calderix/build/calderix", false},           // a build inside the source tree
      {"/src/calderix/build/../build-x/calderix", false},
      {"/src/calderix-old/calderix", true},              // a neighbour, not inside
      {"/opt/calderix/test_core_update", false},         // not the studio's program
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(is_installed_run(c.exe, "/src/calderix"), c.installed);
  }
}

// ---------------------------------------------------------------------------------------

class UpdateTest : public ::testing::Test {
 protected:
  // Redirects the temporary and working folders before a test body builds its manager, so packages
  // and logs land in folders owned by the test.
  void SetUp() override {
    log::set_default_output(false);
    temp_folder.emplace(tmp.path());
    config::set_work_dir_for_testing(work.path());
  }
  // Undoes the redirections while the folders still exist, since the fixture's members are
  // destroyed only after this has run.
  void TearDown() override {
    temp_folder.reset();
    config::reset_dirs_for_testing();
    log::set_default_output(true);
  }

  // Copies hand_off as it stands now. A test has to fill in hand_off before it calls make() or
  // downloaded(); a later change does not reach the manager already built.
  UpdateManager::Options options() {
    UpdateManager::Options o;
    o.server = server.base_url();
    o.hand_off = hand_off;
    return o;
  }
  std::unique_ptr<UpdateManager> make() { return std::make_unique<UpdateManager>("26.01.10", options()); }

  // The package URL is on the fixture's own loopback server, which is why plain http is accepted.
  // The dashboard entry plays no part in updating; it lets the equality checks show that the
  // manifest is kept whole, with its extra fields.
  json manifest(json version = "26.02.01") {
    return json{{"version", version},
                {"changelog", "Faster renders"},
                {"package_url", server.base_url() + "/files/pkg.zip"},
                {"dashboard", {{"updates", json::array({{{"title", "T"}}})}}}};
  }
  // Directory order is unspecified, so comparing the result with a list is only sound for lists of
  // at most one file, as the tests here do.
  std::vector<fs::path> files_in_tmp() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path());
    return out;
  }
  // A manager that has found an update and downloaded its package.
  std::unique_ptr<UpdateManager> downloaded() {
    // The checks in this helper are EXPECT because the ASSERT macros need a function returning
    // void. A failure is recorded, but the calling test still goes on with the manager.
    server.on("GET", kManifestPath, Answer::json(manifest()));
    server.on("GET", "/files/pkg.zip", Answer::text("PK-zip-bytes").type("application/zip"));
    auto m = make();
    EXPECT_TRUE(m->check_for_updates());
    EXPECT_TRUE(m->download_update());
    return m;
  }
  // Reads the log of a hand-off that had a package. Without a package apply_update() logs in the
  // working folder instead, so that test reads the file from there.
  std::string update_log() const { return calderix::testing::read_file(tmp / "calderix_update.log"); }

  TempDir tmp;   // the system's temporary folder for these tests
  TempDir work;  // the working folder
  TempDir install;
  FakeServer server;
  UpdateManager::HandOff hand_off;
  std::optional<calderix::testing::ScopedTempFolder> temp_folder;  // TMPDIR is `tmp` meanwhile
};

TEST_F(UpdateTest, CheckFindsANewerVersionAndKeepsItsManifest) {
  // The two answers are given in turn: the first check sees 26.02.01 and finds an update, the
  // second sees the running version and finds none.
  server.on("GET", kManifestPath,
            std::vector<Answer>{Answer::json(manifest()), Answer::json(manifest("26.01.10"))});
  auto m = make();
  log::Capture capture;
  auto found = m->check_for_updates();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, manifest());
  EXPECT_EQ(m->update_info(), manifest());
  EXPECT_TRUE(capture.contains("[UpdateManager] New version found: 26.02.01")) << capture.text();

  // A later check that finds nothing leaves the kept manifest.
  EXPECT_FALSE(m->check_for_updates());
  EXPECT_EQ(m->update_info(), manifest());
  EXPECT_TRUE(capture.contains("[UpdateManager] No update. Remote: 26.01.10")) << capture.text();
  EXPECT_EQ(server.requests().front().method, "GET");
}

// Covers two kinds of empty result. An equal or absent version and a 404 only print a console
// line, while a bad body or a broken connection is caught inside the check and also written as an
// error record. In both cases the caller just gets nothing back, without an exception.
TEST_F(UpdateTest, CheckFindingNothing) {
  json no_version = manifest();
  no_version.erase("version");
  struct Case {
    const char* what;
    Answer answer;
    std::string console;     // a console line that must appear
    // Left empty, it means the row makes no claim about the error log, not that the log must stay
    // empty.
    std::string error_log;   // an error record that must appear, when any
  };
  // In the last row the version 99.0 would be newer, so the nesting alone must cause the refusal:
  // 100000 open brackets against a limit of 1000 levels.
  const std::vector<Case> cases = {
      {"same version", Answer::json(manifest("26.01.10")), "[UpdateManager] No update. Remote: 26.01.10", ""},
      {"no version", Answer::json(no_version), "[UpdateManager] No update. Remote:", ""},
      {"empty version", Answer::json(manifest("")), "[UpdateManager] No update. Remote:", ""},
      {"404", Answer::text("not here", 404), "[UpdateManager] Failed to check. Status: 404", ""},
      {"not JSON", Answer::text("<html>"), "[UpdateManager] Exception checking updates: the manifest is not JSON",
       "Failed to check for updates: the manifest is not JSON"},
      {"not an object", Answer::json(json::array({1})), "[UpdateManager] Exception checking updates:",
       "Failed to check for updates:"},
      {"dropped", Answer::drop(), "[UpdateManager] Exception checking updates: GET http://127.0.0.1:",
       "Failed to check for updates: GET"},
      {"nested too deeply",
       Answer::text("{\"version\": \"99.0\", \"notes\": " + std::string(100000, '[') + std::string(100000, ']') + "}"),
       "[UpdateManager] Exception checking updates: the manifest is nested too deeply (more than 1000 levels)",
       "Failed to check for updates: the manifest is nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.on("GET", kManifestPath, c.answer);
    // A new manager for each row, so update_info() can only hold something if this row's answer
    // put it there.
    auto m = make();
    log::Capture capture;
    EXPECT_FALSE(m->check_for_updates());
    EXPECT_FALSE(m->update_info());
    EXPECT_TRUE(capture.contains(c.console)) << capture.text();
    if (!c.error_log.empty()) {
      EXPECT_TRUE(capture.contains("ERROR - " + c.error_log)) << capture.text();
    }
  }
}

TEST_F(UpdateTest, DownloadStreamsThePackageWithProgress) {
  // Two full chunks and a remainder, so the download has to handle both whole chunks and a short
  // last one.
  std::string package(2 * DOWNLOAD_CHUNK + 12345, '\0');
  // The pattern repeats every 251 bytes. That is a prime, so blocks whose size is a power of two
  // start at different points of the pattern, and a lost, repeated or swapped block shows up in
  // the comparison.
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 % 251);
  server.on("GET", kManifestPath, Answer::json(manifest()));
  server.on("GET", "/files/pkg.zip", Answer::text(package).type("application/zip"));
  auto m = make();
  ASSERT_TRUE(m->check_for_updates());
  std::vector<double> fractions;
  ASSERT_TRUE(m->download_update([&](double f) { fractions.push_back(f); }));

  auto path = m->temp_zip_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), tmp.path());
  EXPECT_EQ(path->extension(), ".zip");
  EXPECT_EQ(calderix::testing::read_file(*path), package);
  // Comparing the whole folder listing catches a leftover under any name, which a check on the zip
  // alone would miss.
  EXPECT_EQ(files_in_tmp(), std::vector<fs::path>{*path}) << "no part file left behind";

  // About three reports are expected for two chunks and a bit; the range of two to four leaves
  // room for how the last piece falls. The values must rise and end at exactly 1.0, so a progress
  // bar reaches its end.
  ASSERT_GE(fractions.size(), 2u);
  EXPECT_LE(fractions.size(), 4u) << "one report per MiB, not per network piece";
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_GT(fractions.front(), 0.0);
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

// A chunked answer carries no total length, so no fraction can be worked out. The callback is then
// not called at all, and the 5005 bytes still have to arrive complete.
TEST_F(UpdateTest, PackageWithoutLengthIsDownloadedWithoutProgress) {
  server.on("GET", kManifestPath, Answer::json(manifest()));
  server.on("GET", "/files/pkg.zip", Answer::chunked({"PK", std::string(5000, 'x'), "end"}));
  auto m = make();
  ASSERT_TRUE(m->check_for_updates());
  int reports = 0;
  ASSERT_TRUE(m->download_update([&](double) { ++reports; }));
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(calderix::testing::read_file(*m->temp_zip_path()), "PK" + std::string(5000, 'x') + "end");
}

// Each failure must return false and leave the temporary folder empty. A missing package_url and a
// 404 fail without an error record, while a refused URL and a broken transfer write one.
TEST_F(UpdateTest, DownloadFailures) {
  json no_package = manifest();
  no_package.erase("package_url");
  json remote_http = manifest();
  remote_http["package_url"] = "http://downloads.example.com/pkg.zip";
  struct Case {
    const char* what;
    json manifest;
    std::optional<Answer> package;
    bool logged;  // "Failed to download update:" at error level
  };
  // The fourth row sends 7 bytes under a promised length of 5000; a partial file must not pass for
  // a finished package.
  const std::vector<Case> cases = {
      {"no package_url", no_package, std::nullopt, false},
      {"plain http to a remote host", remote_http, std::nullopt, true},
      {"404", manifest(), Answer::text("gone", 404), false},
      {"cut short of its Content-Length", manifest(), Answer::short_body("PK-half", 5000), true},
      {"connection dropped", manifest(), Answer::drop(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh server starts its request count at zero, which the last check of the loop relies on.
    FakeServer fresh;
    json m_json = c.manifest;
    // The manifests in the table were built with the fixture server's address, so a URL that
    // starts with it is moved to the fresh server. The remote example URL does not match and stays
    // as it is, since being refused is the point of that row.
    if (m_json.contains("package_url") && m_json["package_url"].get<std::string>().rfind(server.base_url(), 0) == 0)
      m_json["package_url"] = fresh.base_url() + "/files/pkg.zip";
    fresh.on("GET", kManifestPath, Answer::json(m_json));
    if (c.package) fresh.on("GET", "/files/pkg.zip", *c.package);
    auto o = options();
    o.server = fresh.base_url();
    UpdateManager m("26.01.10", o);
    ASSERT_TRUE(m.check_for_updates());
    log::Capture capture;
    EXPECT_FALSE(m.download_update());
    EXPECT_TRUE(files_in_tmp().empty()) << "nothing is left in the temporary folder";
    EXPECT_EQ(capture.contains("ERROR - Failed to download update:"), c.logged) << capture.text();
    // One request is the manifest alone, which shows that a refused URL is never contacted. Two
    // are the manifest and one try at the package, so a failed download is not repeated on its
    // own.
    EXPECT_EQ(fresh.request_count(), c.package ? 2u : 1u);
  }
}

// A package whose server sends `pieces` of `piece` bytes, `gap` apart, then holds the rest
// back until `release` (or for good when `stall_after` pieces were sent).
struct SlowPackage {
  std::size_t piece = 4096;
  int pieces = 10;
  std::chrono::milliseconds gap{0};
  std::optional<int> stall_after;
  std::mutex m;
  std::condition_variable cv;
  bool released = false;

  // The answer's callback keeps a pointer to this object, so it must outlive the server that uses
  // it. The test declares it before its FakeServer, because locals are destroyed in reverse order.
  ~SlowPackage() { release(); }
  // The flag stays set, so calling this twice is harmless, and a callback that begins waiting
  // afterwards returns at once.
  void release() {
    std::lock_guard l(m);
    released = true;
    cv.notify_all();
  }
  // The length promised to the client, also when the body stalls: with the defaults 10 pieces of
  // 4096 bytes, 40960 in all.
  std::size_t size() const { return piece * static_cast<std::size_t>(pieces); }
  Answer answer() {
    // Shared between copies of the callback, so that each copy goes on from the same count. One
    // answer therefore delivers its body only once.
    auto sent = std::make_shared<int>(0);
    return Answer::sized_from(size(), [this, sent]() -> std::optional<std::string> {
      if (*sent == pieces) return std::nullopt;
      std::unique_lock l(m);
      // With stall_after at 5 of 10 pieces the client has half the bytes and then hears nothing.
      // The wait gives up the lock, so release() can get in, and the 20 second cap keeps a missed
      // release from hanging the run.
      if (stall_after && *sent == *stall_after) {
        cv.wait_for(l, std::chrono::seconds(20), [this] { return released; });
        return std::nullopt;  // the connection ends short of its length
      }
      // The first piece goes out without delay, so n pieces have n - 1 gaps. Once released, the
      // remaining pieces follow without pause and the server can finish quickly.
      if (*sent > 0) cv.wait_for(l, gap, [this] { return released; });
      ++*sent;
      return std::string(piece, 'p');
    }).type("application/zip");
  }
};

// A download ends on silence, not on its length in time: a package stalled at half ends soon
// after the idle limit, one that keeps coming slowly is fetched whole however long it takes,
// and a cancel ends it within about a second. None leaves a file.
TEST_F(UpdateTest, DownloadEndsOnSilenceOrACancelNeverWhileDataFlows) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    int pieces;
    milliseconds gap;
    std::optional<int> stall_after;
    milliseconds idle;
    std::optional<milliseconds> cancel_after;
    bool ok;
    const char* logged;  // a console line or a line of the error log
  };
  // The two cancel rows set the idle limit to a minute, so only the cancel can end them in time.
  // The flowing row would need 39 gaps of 100 ms, 3.9 s, so a cancel at 500 ms arrives well inside
  // the transfer.
  const std::vector<Case> cases = {
      {"stalled at half", 10, milliseconds(0), 5, milliseconds(400), std::nullopt, false,
       "Failed to download update: nothing received for 400 ms"},
      // 14 pieces 250 ms apart: 3.25 s in all, eight idle limits.
      {"slow but steady", 14, milliseconds(250), std::nullopt, milliseconds(400), std::nullopt, true, ""},
      {"cancelled while stalled", 10, milliseconds(0), 5, milliseconds(60'000), milliseconds(300), false,
       "Download cancelled"},
      {"cancelled while flowing", 40, milliseconds(100), std::nullopt, milliseconds(60'000), milliseconds(500), false,
       "Download cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlowPackage package;
    package.pieces = c.pieces;
    package.gap = c.gap;
    package.stall_after = c.stall_after;
    FakeServer fresh;
    json m_json = manifest();
    m_json["package_url"] = fresh.base_url() + "/files/pkg.zip";
    fresh.on("GET", kManifestPath, Answer::json(m_json));
    fresh.on("GET", "/files/pkg.zip", package.answer());
    auto o = options();
    o.server = fresh.base_url();
    o.download_idle_limit = c.idle;
    UpdateManager m("26.01.10", o);
    ASSERT_TRUE(m.check_for_updates());

    log::Capture capture;
    CancelToken cancel;
    std::thread canceller;
    // The thread holds a reference to cancel, so it is joined before that goes out of scope.
    // Joining right after the download also matters for the ASSERT below: it returns early, and
    // destroying a thread that is still joinable ends the process.
    if (c.cancel_after)
      canceller = std::thread([&cancel, after = *c.cancel_after] {
        std::this_thread::sleep_for(after);
        cancel.cancel();
      });
    std::vector<double> fractions;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = m.download_update([&](double f) { fractions.push_back(f); }, &cancel);
    // Taken before the join, so waiting for the canceller is not counted as download time.
    const auto took = std::chrono::steady_clock::now() - t0;
    if (canceller.joinable()) canceller.join();
    package.release();

    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      ASSERT_TRUE(m.temp_zip_path());
      EXPECT_EQ(fs::file_size(*m.temp_zip_path()), package.size());
      // The 13 gaps add up to 3250 ms against 7 * 400 = 2800 ms, which proves the limit applies to
      // silence and not to the total time, with some slack for the clock.
      EXPECT_GT(took, 7 * c.idle) << "the download outlasted the idle limit many times over";
      // All rows share one temporary folder, so a package left here would fail the .zip check of
      // the cancel rows that follow.
      fs::remove(*m.temp_zip_path());
    } else {
      for (const auto& f : files_in_tmp()) EXPECT_NE(f.extension(), ".zip") << "no package file is left";
      // Works out at 1900 ms for the stalled row and 1800 and 2000 ms for the cancelled ones, far
      // below the 20 seconds for which the server would hold a stalled connection.
      const milliseconds bound = c.cancel_after ? *c.cancel_after + milliseconds(1500) : c.idle + milliseconds(1500);
      EXPECT_LT(took, bound) << "ended within about a second of the silence or the cancel";
    }
    if (*c.logged) {
      EXPECT_TRUE(capture.contains(c.logged) || update_log().find(c.logged) != std::string::npos)
          << capture.text() << update_log();
    }
    // A cancel is the user's choice and not a failure, so only the stalled row may write an error
    // record.
    EXPECT_EQ(capture.contains("ERROR - Failed to download update:"), !c.ok && !c.cancel_after) << capture.text();
  }
}

// The 404 is seen before a new file is made, so neither the old package nor its path is touched
// and it can still be applied.
TEST_F(UpdateTest, RetryAnsweredWithAnotherStatusKeepsTheEarlierPackage) {
  auto m = downloaded();
  const auto first = m->temp_zip_path();
  ASSERT_TRUE(first);
  server.on("GET", "/files/pkg.zip", Answer::text("gone", 404));
  EXPECT_FALSE(m->download_update());
  EXPECT_EQ(m->temp_zip_path(), first) << "no file was made, so the path stays";
  EXPECT_EQ(calderix::testing::read_file(*first), "PK-zip-bytes");
  EXPECT_EQ(files_in_tmp(), std::vector<fs::path>{*first});
}

// Without a kept manifest there is no package URL, so the call fails before any network traffic.
TEST_F(UpdateTest, DownloadBeforeAnyFoundUpdateIsRefusedAtOnce) {
  auto m = make();
  EXPECT_FALSE(m->download_update());
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(m->temp_zip_path());
}

// ---------------------------------------------------------------------------------------
// Hand-off

TEST_F(UpdateTest, HandOffWithoutPackageLogsInTheWorkingFolder) {
  auto m = make();
  log::Capture capture;
  const HandOffResult r = m->apply_update();
  EXPECT_EQ(r.outcome, HandOffOutcome::PackageMissing);
  EXPECT_TRUE(r.retry_may_work) << "another download makes a package";
  EXPECT_TRUE(capture.contains("[UpdateManager] apply_update() called"));
  EXPECT_TRUE(capture.contains("[UpdateManager] ERROR: Update package not found"));
  const std::string logged = calderix::testing::read_file(work / "calderix_update.log");
  EXPECT_NE(logged.find("apply_update() called"), std::string::npos);
  EXPECT_NE(logged.find("ERROR: Update package not found"), std::string::npos);
}

TEST_F(UpdateTest, HandOffRefusesADevelopmentRun) {
  // The program sits inside source_dir, which makes this a development run; the launch hook fails
  // the test if the refusal does not come first.
  hand_off.executable = install / "build/calderix";
  hand_off.source_dir = install.path();
  hand_off.launch = [](const fs::path&, const std::vector<std::string>&) -> LaunchResult {
    ADD_FAILURE() << "no launch in dev mode";
    return {};
  };
  auto m = downloaded();
  // Copied before apply_update(), which clears the manager's path when it removes the package.
  const fs::path zip = *m->temp_zip_path();
  const HandOffResult r = m->apply_update();
  EXPECT_EQ(r.outcome, HandOffOutcome::DevelopmentRun);
  EXPECT_FALSE(r.retry_may_work);
  EXPECT_FALSE(fs::exists(zip)) << "a package no updater will take is removed";
  EXPECT_FALSE(m->temp_zip_path());
  EXPECT_NE(update_log().find("Cannot apply update in dev mode"), std::string::npos) << update_log();
  EXPECT_NE(update_log().find("Installed run: no"), std::string::npos);
}

// The program lies outside source_dir, so it counts as installed and the hand-off gets as far as
// looking for the updater, which this test does not create.
TEST_F(UpdateTest, HandOffWithoutUpdaterNamesThePathItLookedFor) {
  hand_off.executable = install / "calderix";
  hand_off.source_dir = "/nonexistent-source";
  auto m = downloaded();
  const fs::path zip = *m->temp_zip_path();
  log::Capture capture;
  const HandOffResult r = m->apply_update();
  EXPECT_EQ(r.outcome, HandOffOutcome::UpdaterMissing);
  EXPECT_FALSE(r.retry_may_work) << "no download brings the updater";
  const fs::path updater = install / "_updater" / "updater.exe";
  EXPECT_TRUE(capture.contains("[UpdateManager] ERROR: updater.exe not found at " + updater.string()))
      << capture.text();
  EXPECT_TRUE(capture.contains("No updater exists on this platform")) << capture.text();
  EXPECT_TRUE(capture.contains("Updater exists: False"));
  EXPECT_TRUE(capture.contains("The new version has to be installed by hand")) << capture.text();
  EXPECT_FALSE(fs::exists(zip)) << "each failed try would leave one more package behind";
  EXPECT_NE(update_log().find("Removed the update package " + zip.string()), std::string::npos) << update_log();
}

TEST_F(UpdateTest, HandOffOnThisPlatformReportsThatNoUpdaterExists) {
  // The updater only has to exist for the search to succeed. The launch hook is left unset, so the
  // failure comes from the manager's own launcher and not from a stub.
  calderix::testing::write_file(install / "_updater/updater.exe", "MZ");
  hand_off.executable = install / "calderix";
  hand_off.source_dir = "/nonexistent-source";
  auto m = downloaded();
  const fs::path zip = *m->temp_zip_path();
  log::Capture capture;
  const HandOffResult r = m->apply_update();  // returns: the studio keeps running
  EXPECT_EQ(r.outcome, HandOffOutcome::LaunchFailed);
  EXPECT_FALSE(r.retry_may_work) << "no updater program runs on this platform";
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_TRUE(capture.contains("[UpdateManager] Launching updater...")) << capture.text();
  EXPECT_TRUE(capture.contains(
      "[UpdateManager] ERROR: Failed to launch updater: no updater exists on this platform "
      "(updater.exe is a Windows program)"))
      << capture.text();
  EXPECT_FALSE(capture.contains("Exiting main app..."));
}

// The hooks stand in for starting a program and ending the process, so apply_update() returns here
// and its effects can be inspected.
TEST_F(UpdateTest, HandOffStartsTheUpdaterWithItsCommandLineAndEnds) {
  calderix::testing::write_file(install / "_updater/updater.exe", "MZ");
  hand_off.executable = install / "calderix";
  hand_off.source_dir = "/nonexistent-source";
  hand_off.pid = 777;
  fs::path program;
  std::vector<std::string> args;
  // An optional, so an exit hook that was never called can be told apart from one called with code
  // 0.
  std::optional<int> exit_code;
  hand_off.launch = [&](const fs::path& p, const std::vector<std::string>& a) {
    program = p;
    args = a;
    return LaunchResult{true, 4242, {}};
  };
  hand_off.exit = [&](int code) { exit_code = code; };
  auto m = downloaded();
  const std::string zip = m->temp_zip_path()->string();
  // Written after the download and before the hand-off, so the check below can tell appending from
  // overwriting.
  calderix::testing::write_file(tmp / "calderix_update.log", "earlier line\n");
  EXPECT_EQ(m->apply_update().outcome, HandOffOutcome::Started);
  EXPECT_TRUE(fs::exists(zip)) << "the package is left for the updater";

  EXPECT_EQ(program, install / "_updater" / "updater.exe");
  EXPECT_EQ(args, (std::vector<std::string>{"--zip", zip, "--target", install.path().string(), "--exe",
                                            (install / "calderix").string(), "--pid", "777"}));
  EXPECT_EQ(exit_code, 0);
  const std::string logged = update_log();
  EXPECT_EQ(logged.rfind("earlier line\n", 0), 0u) << "the log is appended to, never truncated";
  // The space in front matches the end of the prefix each log line carries, and the line break
  // pins the end, so a PID of 7770 would not pass for 777.
  for (const std::string& line : std::vector<std::string>{"Launching updater...", "  Zip: " + zip, "  Target: " + install.path().string(),
                                 "  Exe: " + (install / "calderix").string(), "  PID: 777",
                                 "Updater launched with PID: 4242", "Exiting main app..."})
    EXPECT_NE(logged.find(" " + line + "\n"), std::string::npos) << line << "\n" << logged;
}

// The outcome is the same as when the platform has no updater, but here a retry may work, so
// callers have to look at retry_may_work and not at the outcome alone. The package is removed all
// the same, and the exit hook must stay uncalled so the studio keeps running.
TEST_F(UpdateTest, HandOffWhoseUpdaterCannotStartKeepsRunning) {
  calderix::testing::write_file(install / "_updater/updater.exe", "MZ");
  hand_off.executable = install / "calderix";
  hand_off.source_dir = "/nonexistent-source";
  hand_off.launch = [](const fs::path&, const std::vector<std::string>&) {
    return LaunchResult{false, 0, "access denied"};
  };
  bool exited = false;
  hand_off.exit = [&](int) { exited = true; };
  auto m = downloaded();
  const fs::path zip = *m->temp_zip_path();
  const HandOffResult r = m->apply_update();
  EXPECT_EQ(r.outcome, HandOffOutcome::LaunchFailed);
  EXPECT_TRUE(r.retry_may_work) << "an updater that exists may start next time";
  EXPECT_FALSE(fs::exists(zip)) << "the retry downloads a new package";
  EXPECT_FALSE(exited);
  EXPECT_NE(update_log().find("ERROR: Failed to launch updater: access denied"), std::string::npos);
}

}  // namespace
}  // namespace calderix::update
