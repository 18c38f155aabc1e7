// The port file, and the Host / Origin / access-log rules of the local API.
#include "core/api/port_file.h"
#include "core/api/request_policy.h"
#include "core/config.h"
#include "fakes/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace calderix::api {
namespace {

using calderix::testing::TempDir;
using calderix::testing::read_file;
using calderix::testing::write_file;

class PortFileTest : public ::testing::Test {
 protected:
  void SetUp() override { config::set_work_dir_for_testing(tmp_.path()); }
  void TearDown() override { config::reset_dirs_for_testing(); }
  TempDir tmp_;
};

TEST_F(PortFileTest, ReadsPortOrFallsBackToDefault) {
  EXPECT_EQ(get_api_port(), DEFAULT_API_PORT);  // no file
  const std::pair<const char*, int> cases[] = {
      {R"({"port": 6000})", 6000},
      {R"({"port": 6000.0})", 6000},
      {R"({"port": 1024})", 1024},
      {R"({"port": 65535})", 65535},
      {R"({"port": "abc"})", 5295},
      {R"({"port": "60.5"})", 5295},
      {R"({"port": null})", 5295},
      {R"({"other": 1})", 5295},
      {"", 5295},
      {"[6000]", 5295},
      {"{broken", 5295},
      {R"({"port": 1e30})", 5295},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    write_file(tmp_ / ".cache/api_port.json", text);
    EXPECT_EQ(get_api_port(), want);
  }
  // Reading never moves a broken file aside (nothing replaces it here).
  write_file(tmp_ / ".cache/api_port.json", "{broken");
  get_api_port();
  EXPECT_EQ(read_file(tmp_ / ".cache/api_port.json"), "{broken");
}

TEST_F(PortFileTest, WritesOneCompactLineCreatingTheCacheFolder) {
  ASSERT_FALSE(std::filesystem::exists(tmp_ / ".cache"));
  EXPECT_TRUE(set_api_port(6123));
  EXPECT_EQ(read_file(tmp_ / ".cache/api_port.json"), R"({"port": 6123})");
  EXPECT_EQ(get_api_port(), 6123);
  EXPECT_TRUE(set_api_port(80));  // no range check here; the reader refuses it
  EXPECT_EQ(get_api_port(), DEFAULT_API_PORT);
}

// What the port dialog refuses, the reader refuses too, keeps the default and names the
// member: no wrap of 70000 to 4464, no port 1 from true.
TEST_F(PortFileTest, RefusesWhatThePortDialogRefusesAndNamesIt) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"port": 70000})", "port: 70000 is not between 1024 and 65535"},
      {R"({"port": 65536})", "port: 65536 is not between 1024 and 65535"},
      {R"({"port": 1023})", "port: 1023 is not between 1024 and 65535"},
      {R"({"port": 0})", "port: 0 is not between 1024 and 65535"},
      {R"({"port": -5295})", "port: -5295 is not between 1024 and 65535"},
      {R"({"port": 4294972591})", "port: 4294972591 is not between 1024 and 65535"},
      {R"({"port": true})", "port: true is not a port number"},
      {R"({"port": false})", "port: false is not a port number"},
      {R"({"port": 5000.5})", "port: 5000.5 is not a port number"},
      {R"({"port": "5000"})", "port: \"5000\" is not a port number"},
      {R"({"port": 1e30})", "port: 1e+30 is not between 1024 and 65535"},
  };
  for (const auto& [text, problem] : cases) {
    SCOPED_TRACE(text);
    write_file(tmp_ / ".cache/api_port.json", text);
    EXPECT_EQ(get_api_port(), DEFAULT_API_PORT);
    EXPECT_EQ(api_port_problems(), std::vector<std::string>{problem});
  }
  // Fixed by hand: the port is taken and the problem is gone at the next look.
  write_file(tmp_ / ".cache/api_port.json", R"({"port": 6001})");
  EXPECT_EQ(get_api_port(), 6001);
  EXPECT_TRUE(api_port_problems().empty());
}

// Port files as other tools and hand edits leave them: the last of two "port" members counts
// (as Python's reader takes it), an exponent or a signed zero is a number like any other, a
// byte-order mark from a Windows editor is no problem; an empty file and a folder at the
// file's name give the default and say why.
TEST_F(PortFileTest, HandEditedPortFiles) {
  const struct {
    const char* name;
    std::string text;
    int port;
    bool problem;
  } cases[] = {
      {"two members, the last out of range", R"({"port": 5295, "port": 70000})", DEFAULT_API_PORT, true},
      {"two members, the last taken", R"({"port": 70000, "port": 6002})", 6002, false},
      {"an exponent out of range", R"({"port": 1e3})", DEFAULT_API_PORT, true},
      {"an exponent in range", R"({"port": 6.5e3})", 6500, false},
      {"a signed zero", R"({"port": -0})", DEFAULT_API_PORT, true},
      {"a negative zero fraction", R"({"port": -0.0})", DEFAULT_API_PORT, true},
      {"a byte-order mark", "\xEF\xBB\xBF{\"port\": 6003}", 6003, false},
      {"an empty file", "", DEFAULT_API_PORT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(tmp_ / ".cache/api_port.json", c.text);
    EXPECT_EQ(get_api_port(), c.port);
    EXPECT_EQ(api_port_problems().empty(), !c.problem);
  }
  std::filesystem::remove(tmp_ / ".cache/api_port.json");
  std::filesystem::create_directories(tmp_ / ".cache/api_port.json");
  EXPECT_EQ(get_api_port(), DEFAULT_API_PORT);
  EXPECT_FALSE(api_port_problems().empty());
}

// A rewrite in place of the same length whose time is set back (a copy that keeps times,
// `cp -p` or `touch -r` of a saved copy, an unpacked backup): the next look still sees it.
TEST_F(PortFileTest, ASameSizeRewriteWithItsOldTimeIsSeen) {
  const auto file = tmp_ / ".cache/api_port.json";
  write_file(file, R"({"port": 6000})");
  ASSERT_EQ(get_api_port(), 6000);
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // The file's times move by the kernel's tick: wait for the next one (a chmod to the same
  // mode touches the status time only), so the rewrite cannot share the time last seen.
  for (struct stat now = before; now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                                 now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;) {
    ASSERT_EQ(::chmod(file.c_str(), before.st_mode & 07777), 0);
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
  }
  write_file(file, R"({"port": 6001})");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(get_api_port(), 6001);
}

TEST_F(PortFileTest, FailedWriteGivesFalse) {
  write_file(tmp_ / ".cache", "a file where the folder should be");
  EXPECT_FALSE(set_api_port(6000));
}

TEST(RequestPolicyTest, HostHeader) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},        {"127.0.0.1:5295", true}, {"localhost", true},
      {"LOCALHOST:80", true},     {"[::1]:5295", true},     {"[::1]", true},
      {"", false},                {"evil.example", false},  {"127.0.0.1.evil.example", false},
      {"localhost.evil:80", false}, {"127.0.0.1:abc", false}, {"localhost:", false},
      {"10.0.0.1:5295", false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(host_allowed(host), ok) << host;
}

TEST(RequestPolicyTest, OriginHeader) {
  const std::pair<const char*, bool> cases[] = {
      {"chrome-extension://abcdef", true},
      {"moz-extension://1234-5678", true},
      {"extension://x", true},
      {"http://127.0.0.1:5295", true},
      {"http://localhost:5295", true},
      {"http://[::1]:5295", true},
      {"http://127.0.0.1:8080", false},  // another local page is a web origin too
      {"https://evil.example", false},
      {"null", false},
      {"chrome-extension://", false},
      {"http://127.0.0.1:5295.evil.example", false},
  };
  for (const auto& [origin, ok] : cases) EXPECT_EQ(origin_allowed(origin, 5295), ok) << origin;
}

TEST(RequestPolicyTest, AccessLinesHideSecrets) {
  const std::pair<const char*, const char*> cases[] = {
      {"/setup?token=SECRET", "/setup?token=***"},
      {"/api/v1/browser/extensions/SECRET", "/api/v1/browser/extensions/***"},
      {"/api/v1/browser/commands/SECRET", "/api/v1/browser/commands/***"},
      {"/api/v1/browser/extensions", "/api/v1/browser/extensions"},
      {"/api/v1/transcript/abc?format=srt&proxy=http://user:pw@host:1", "/api/v1/transcript/abc?format=srt&proxy=***"},
      {"/x?Api_Key=K&a=1&key=K2", "/x?Api_Key=***&a=1&key=***"},
      {"/api/v1/health", "/api/v1/health"},
      {"/x?flag", "/x?flag"},
      {"/api/v1/browser/%65xtensions/SECRET", "/api/v1/browser/extensions/***"},
      {"/setup?%74oken=SECRET", "/setup?%74oken=***"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_target(in), want) << in;
}

TEST(RequestPolicyTest, EndpointFilterDropsPollsOnly) {
  EndpointFilter f;
  EXPECT_FALSE(f.filter(R"(127.0.0.1:1 - "GET /api/v1/browser/commands/t HTTP/1.1" 200)"));
  EXPECT_TRUE(f.filter(R"(127.0.0.1:1 - "GET /api/v1/browser/extensions HTTP/1.1" 200)"));
  EXPECT_TRUE(f.filter(R"(127.0.0.1:1 - "POST /api/v1/browser/command HTTP/1.1" 200)"));
}

}  // namespace
}  // namespace calderix::api
