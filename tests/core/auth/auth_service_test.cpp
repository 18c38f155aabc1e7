/*
 * Drives the account service through sign-in, registration, one-time codes, the session check and
 * sign-out, against a local fake server, an in-memory secret store, a fake clock and a temporary
 * folder. The profile is kept in a JSON file and the session token in the secret store, so the
 * tests compare the user in memory with both places. A second service built over the same parts
 * plays the next start of the program. The server address and the saved session must be in place
 * before a service is built, while the server's answers can be changed between calls. Log captures
 * check the warnings and that secrets stay out of them.
 */
#include "core/auth/account_server.h"
#include "core/auth/auth_service.h"
#include "core/config.h"
#include "core/util/json_store.h"
#include "core/util/log.h"
#include "fakes/fake_server.h"
#include "fakes/memory_secrets.h"
#include "fakes/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstdlib>
#include <thread>

namespace calderix::auth {
namespace {

using calderix::testing::Answer;
using calderix::testing::FakeServer;
using calderix::testing::TempDir;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The token and the password are searched for as plain text in the session file, the log and the
// error texts, so each must be a string that could not turn up there by chance.
constexpr const char* kToken = "tok-3f9c2a77e1";
constexpr const char* kPassword = "pw-Sekr1t!x";
// Seconds in a day, as a double, so that fractions of a day can be written: `7 - 1 / kDay` days is
// 604,799 seconds, one short of the 604,800 in a week.
constexpr double kDay = 86400.0;

class AuthTest : public ::testing::Test {
 protected:
  // The default log output is switched off for the whole test and back on afterwards; tests that
  // care about the log read it through `log::Capture` instead.
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override { log::set_default_output(true); }

  // Copies `base_url` and `store` as they are at the moment of the call, so a test that swaps
  // either must do so before it calls this or `make`. The clock is passed by address and stays
  // owned by the fixture, so a later `clock.advance` is seen by services already built. With
  // `load` false the service starts without a user even if a session file exists.
  AuthService::Options options(bool load = true) {
    AuthService::Options o;
    o.base_url = base_url;
    o.session_check_path = "/api/user/session";
    o.session_file = session_path();
    o.secrets = store;
    o.clock = &clock;
    o.load_session = load;
    return o;
  }
  // Each call gives a new service over the same file, store and clock. Calling it twice in one
  // test therefore imitates a restart: what the second service knows can come only from what the
  // first one saved.
  std::unique_ptr<AuthService> make(bool load = true) {
    return std::make_unique<AuthService>(options(load));
  }
  std::filesystem::path session_path() const { return dir / "cache/user_session.json"; }
  // The fake clock moves only when a test advances it, which is why `last_validated` can be
  // compared with this value exactly instead of within a tolerance.
  double now() const { return unix_seconds(clock.now()); }

  // A saved session as an earlier run left it.
  void write_session(json profile, std::optional<std::string> stored_token = kToken) {
    calderix::testing::write_file(session_path(), profile.dump(2));
    // `std::nullopt` means the store is left alone, not emptied: a token put there earlier in the
    // same test stays. A test that needs an empty store has to replace `store` first.
    if (stored_token) store->set(TOKEN_USER, *stored_token);
  }
  // A profile in the form the service itself saves, with `token` null because the token belongs in
  // the store. No value for `last_validated` gives a JSON null, which stands for a session the
  // server has never confirmed.
  static json profile_json(std::optional<double> last_validated) {
    return json{{"id", "u1"},       {"name", "Ann"},  {"username", "ann"},
                {"email", "a@x.io"}, {"image", nullptr}, {"token", nullptr},
                {"roles", {"user"}}, {"last_validated", last_validated ? json(*last_validated) : json(nullptr)}};
  }
  json file_json() const { return json::parse(calderix::testing::read_file(session_path())); }

  TempDir dir;
  FakeServer server;
  // Initialised from `server`, so it must stay declared after it; members are built in the order
  // they are declared. Tests overwrite it to point new services at another server or at a closed
  // port.
  std::string base_url = server.base_url();
  // Shared with the services, so the tokens outlive any one of them and a test can inspect the
  // store or make it fail while a service is using it.
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  FakeClock clock;
};

// ---------------------------------------------------------------------------------------
// Sign-in

TEST_F(AuthTest, LoginSuccessSavesProfileWithTokenOnlyInTheStore) {
  server.on("POST", "/api/user/validate-user.php",
            Answer::json({{"id", 42}, {"name", "Ren\u00e9e \u0110\u1ed7"}, {"username", "renee"},
                          {"email", "server@x.io"}, {"avatar", "https://x.io/a.png"},
                          {"token", kToken}, {"roles", {{"admin", true}}}}));
  auto auth = make();
  log::Capture capture;
  AuthResult r = auth->login("typed@x.io", kPassword);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.error.empty());

  auto user = auth->user();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->id, "42");
  EXPECT_EQ(user->name, "Ren\u00e9e \u0110\u1ed7");
  EXPECT_EQ(user->username, "renee");
  EXPECT_EQ(user->email, "typed@x.io");  // what the user typed, not the server's
  EXPECT_EQ(user->image, "https://x.io/a.png");
  EXPECT_EQ(user->token, kToken);
  EXPECT_EQ(user->roles, json({{"admin", true}}));
  EXPECT_DOUBLE_EQ(*user->last_validated, now());

  auto seen = server.requests();
  // Stops the test here if the request is missing, since the next lines index `seen[0]`; it also
  // shows that one sign-in costs exactly one request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].json(), json({{"email", "typed@x.io"}, {"password", kPassword}}));
  EXPECT_EQ(seen[0].header("User-Agent"), BROWSER_USER_AGENT);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");

  EXPECT_EQ(store->get(TOKEN_USER), kToken);
  const std::string text = calderix::testing::read_file(session_path());
  // The loop variable is unsigned on purpose. Where plain `char` is signed, a byte such as 0xC3
  // would be negative, count as less than 0x80 and slip through the check.
  for (unsigned char c : text) ASSERT_LT(c, 0x80) << "non-ASCII byte in the session file";
  // The doubled backslashes look for the six characters of each escape as they stand in the file,
  // not for the letters they encode.
  EXPECT_NE(text.find("Ren\\u00e9e \\u0110\\u1ed7"), std::string::npos) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos);
  json saved = json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : saved.items()) keys.push_back(k);
  // `ordered_json` keeps members in the order they were read, so this compares the order in the
  // file as well as the names. `token` must be present although its value is null.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "username", "email", "image", "token",
                                            "roles", "last_validated"}));
  EXPECT_TRUE(saved["token"].is_null());
  EXPECT_FALSE(capture.contains(kToken));
  EXPECT_FALSE(capture.contains(kPassword));

  // A fresh start restores the same user from the file and the store.
  auto again = make();
  ASSERT_TRUE(again->user());
  // Compares whole profiles, so the token, absent from the file, must have been put back from the
  // store, and `last_validated` must survive being written and read.
  EXPECT_EQ(*again->user(), *user);
}

TEST_F(AuthTest, LoginWithoutNameGivesUserAndAbsentFieldsAreEmpty) {
  // An empty `error` is no error.
  server.on("POST", "/api/user/validate-user.php", Answer::json({{"error", ""}, {"token", kToken}}));
  auto auth = make();
  ASSERT_TRUE(auth->login("a@x.io", kPassword).ok);
  auto user = auth->user();
  // The answer held nothing but a token and an empty `error`: the name falls back to a fixed word,
  // while the other text fields become empty strings and the image stays unset.
  EXPECT_EQ(user->name, "User");
  EXPECT_EQ(user->id, "");
  EXPECT_EQ(user->username, "");
  EXPECT_EQ(user->image, std::nullopt);
  EXPECT_TRUE(user->roles.is_null());
}

// Signs in as one user, then lets a second sign-in fail in many ways. The first user must survive
// each failure, both in memory and in the saved session.
TEST_F(AuthTest, LoginFailuresKeepTheSignedInUser) {
  struct Case {
    const char* what;
    Answer answer;
    std::string expected;  // exact, or the start of the text when prefix is set
    bool prefix = false;
  };
  // An `error` text decides before the status does: a 200 that carries one is a failure even with
  // a token beside it. Without a usable text the status is reported, so a 403 with an empty
  // `error` gives "API Error: 403". A body that is not JSON has its own text, which names the
  // status.
  const std::vector<Case> cases = {
      {"200 with error", Answer::json({{"error", "Wrong password"}, {"token", "t"}}), "Wrong password"},
      {"200 empty object", Answer::json(json::object()), "Unknown response format"},
      {"200 not an object", Answer::json(json::array({1, 2})), "Unknown response format"},
      {"401 with error", Answer::json({{"error", "Invalid credentials"}}, 401), "Invalid credentials"},
      {"500 without error", Answer::json({{"detail", "x"}}, 500), "API Error: 500"},
      {"403 with empty error", Answer::json({{"error", ""}}, 403), "API Error: 403"},
      {"502 not JSON", Answer::text("<html>Bad gateway</html>", 502),
       "Invalid response from the account server (status 502): not JSON"},
      {"200 not JSON", Answer::text("OK"), "Invalid response from the account server (status 200): not JSON"},
      {"dropped connection", Answer::drop(), "POST http://127.0.0.1:", true},
      // Roles nested 100,000 deep are never parsed, copied or saved.
      {"roles nested too deeply",
       Answer::text("{\"token\": \"t\", \"roles\": " + std::string(100000, '[') + std::string(100000, ']') + "}"),
       "The account server sent an answer nested too deeply (more than 1000 levels)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.on("POST", "/api/user/validate-user.php", Answer::json({{"token", kToken}, {"name", "Old"}}));
    // Built without loading, because the previous case left a session file behind; the user must
    // come from the sign-in on the next line and not from that file.
    auto auth = make(false);
    ASSERT_TRUE(auth->login("a@x.io", kPassword).ok);
    auto before = auth->user();

    server.on("POST", "/api/user/validate-user.php", c.answer);
    AuthResult r = auth->login("b@x.io", kPassword);
    EXPECT_FALSE(r.ok);
    // The text for a dropped connection contains the fake server's port, which is not fixed, so
    // only its start is compared. `rfind(text, 0) == 0` is true just when the string begins with
    // `text`.
    if (c.prefix)
      EXPECT_EQ(r.error.rfind(c.expected, 0), 0u) << r.error;
    else
      EXPECT_EQ(r.error, c.expected);
    EXPECT_EQ(auth->user(), before);
    EXPECT_EQ(make()->user()->email, "a@x.io");  // the saved session is unchanged too
  }
}

TEST_F(AuthTest, UnreachableServerIsAFailureRecord) {
  // Must come before `make`, which copies the address into the service's options. Nothing listens
  // on the port, so the connection itself fails and no status exists to report.
  base_url = fmt::format("http://127.0.0.1:{}", calderix::testing::closed_port());
  auto auth = make();
  AuthResult r = auth->login("a@x.io", kPassword);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(auth->user());
}

// The answers come after ten seconds while the calls may take one, so each call has to end by its
// own time limit. The answers would all mean success, so a call that waited for them would fail
// the checks on the error text.
TEST_F(AuthTest, SilentServerEndsEveryAccountCallWithATimeOutText) {
  server.on("POST", "/api/user/validate-user.php", Answer::json({{"token", kToken}}).after(10s));
  server.on("POST", "/api/user/create-user.php", Answer::json({{"success", true}}, 201).after(10s));
  // The code calls too: "Sending..." must not spin for the client's own five minutes.
  server.on("POST", "/api/user/send-otp.php", Answer::json({{"message", "sent"}}).after(10s));
  server.on("POST", "/api/user/verify-otp.php", Answer::json({{"message", "ok"}}).after(10s));
  auto o = options();
  o.account_call_timeout = 1s;
  AuthService auth(o);
  // The number in the text comes from `account_call_timeout`, so it has to be changed along with
  // the value set above.
  const std::string expected = "The account server did not answer within 1 seconds. Please try again.";
  EXPECT_EQ(auth.login("a@x.io", kPassword).error, expected);
  EXPECT_EQ(auth.register_user("A", "a", "a@x.io", kPassword).error, expected);
  const AuthResult sent = auth.send_otp("a@x.io", "A");
  EXPECT_FALSE(sent.ok);
  EXPECT_EQ(sent.error, expected);
  const AuthResult checked = auth.verify_otp("a@x.io", "123456");
  EXPECT_FALSE(checked.ok);
  EXPECT_EQ(checked.error, expected);
  EXPECT_FALSE(auth.user());
}

TEST(AccountServerTest, AddressAndSessionRouteAreDeploymentSettings) {
  ::unsetenv("CALDERIX_ACCOUNT_URL");
  ::unsetenv("CALDERIX_ACCOUNT_SESSION_PATH");
  EXPECT_EQ(account_base_url(), DEFAULT_ACCOUNT_URL);
  EXPECT_EQ(session_check_path(), DEFAULT_SESSION_CHECK_PATH);
  ::setenv("CALDERIX_ACCOUNT_URL", "http://127.0.0.1:9/", 1);
  ::setenv("CALDERIX_ACCOUNT_SESSION_PATH", "check", 1);
  // A trailing slash on the address is dropped and a missing leading slash on the route is added,
  // so joining the two gives exactly one slash between them. The check on `url_of` below shows the
  // same for a built-in path.
  EXPECT_EQ(account_base_url(), "http://127.0.0.1:9");
  EXPECT_EQ(session_check_path(), "/check");
  // `base_url` is left unset here, which is what makes the service take its address from the
  // environment. The in-memory store and `load_session = false` keep the construction independent
  // of any saved session or credential store.
  AuthService::Options o;
  o.load_session = false;
  o.secrets = std::make_shared<MemorySecretStore>();
  AuthService auth(o);
  EXPECT_EQ(auth.url_of(VALIDATE_PATH), "http://127.0.0.1:9/api/user/validate-user.php");
  ::unsetenv("CALDERIX_ACCOUNT_URL");
  ::unsetenv("CALDERIX_ACCOUNT_SESSION_PATH");
}

// ---------------------------------------------------------------------------------------
// Registration and one-time codes

TEST_F(AuthTest, RegistrationRecords) {
  struct Case {
    const char* what;
    Answer answer;
    bool ok;
    std::string text;  // message on success, error on failure
  };
  // Registration succeeds only with status 201 and `success` true together; either one alone is a
  // failure. A server message is used when there is one, otherwise a fixed text, and an empty
  // message counts as none: the 201 with `message` "" reports its status instead.
  const std::vector<Case> cases = {
      {"201 success with message", Answer::json({{"success", true}, {"message", "Check your mail"}}, 201), true,
       "Check your mail"},
      {"201 success without message", Answer::json({{"success", true}}, 201), true, "Registration successful"},
      {"200 success is not 201", Answer::json({{"success", true}}, 200), false,
       "Registration failed with status 200"},
      {"201 without success", Answer::json({{"message", ""}}, 201), false, "Registration failed with status 201"},
      {"409 with message", Answer::json({{"success", false}, {"message", "Email exists"}}, 409), false,
       "Email exists"},
      {"500 not JSON", Answer::text("oops", 500), false,
       "Invalid response from the account server (status 500): not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.on("POST", "/api/user/create-user.php", c.answer);
    auto auth = make();
    AuthResult r = auth->register_user("Ann", "ann", "a@x.io", kPassword, false);
    EXPECT_EQ(r.ok, c.ok);
    // On success the text is read from `message`, on failure from `error`. The placeholder makes a
    // success without any message show up as a mismatch instead of reading an empty optional.
    EXPECT_EQ(c.ok ? r.message.value_or("<none>") : r.error, c.text);
    EXPECT_FALSE(auth->user());
    // Registering must not sign the new user in: neither a user in memory nor a session file may
    // appear, even after a success.
    EXPECT_FALSE(std::filesystem::exists(session_path()));
  }
  auto seen = server.requests().back();
  EXPECT_EQ(seen.json(), json({{"name", "Ann"}, {"username", "ann"}, {"email", "a@x.io"},
                               {"password", kPassword}, {"auto_verify", false}}));
  EXPECT_EQ(seen.header("User-Agent"), BROWSER_USER_AGENT);

  server.on("POST", "/api/user/create-user.php", Answer::json({{"success", true}}, 201));
  // Leaves out the last argument to check its default, which must reach the server as
  // `auto_verify` true.
  make()->register_user("Ann", "ann", "a@x.io", kPassword);
  EXPECT_EQ(server.requests().back().json()["auto_verify"], true);
}

TEST_F(AuthTest, OneTimeCodeRecords) {
  struct Case {
    const char* what;
    bool send;  // send_otp, else verify_otp
    Answer answer;
    bool ok;
    std::optional<std::string> message;
    std::string error;
  };
  // Success follows the status here, and a missing message is then passed on as no message at all,
  // unlike registration, which fills in a text. On failure the server's message wins, and
  // otherwise each of the two calls has its own fixed error.
  const std::vector<Case> cases = {
      {"send ok", true, Answer::json({{"message", "Code sent"}}), true, "Code sent", ""},
      {"send ok without message", true, Answer::json(json::object()), true, std::nullopt, ""},
      {"send refused with message", true, Answer::json({{"message", "Too many requests"}}, 429), false,
       std::nullopt, "Too many requests"},
      {"send refused", true, Answer::json(json::object(), 500), false, std::nullopt, "Failed to send OTP"},
      {"verify ok", false, Answer::json({{"message", "Verified"}}), true, "Verified", ""},
      {"verify refused with message", false, Answer::json({{"message", "Code expired"}}, 400), false,
       std::nullopt, "Code expired"},
      {"verify refused", false, Answer::json({{"success", false}}, 400), false, std::nullopt, "Invalid OTP"},
  };
  auto auth = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.on("POST", c.send ? "/api/user/send-otp.php" : "/api/user/verify-otp.php", c.answer);
    AuthResult r = c.send ? auth->send_otp("a@x.io", "Ann") : auth->verify_otp("a@x.io", "123456");
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.error, c.error);
  }
  // The first recorded request comes from a `send_otp` case and the last from a `verify_otp` case,
  // so the order of the cases above decides what `front` and `back` hold.
  auto seen = server.requests();
  EXPECT_EQ(seen.front().json(), json({{"email", "a@x.io"}, {"name", "Ann"}}));
  EXPECT_EQ(seen.back().json(), json({{"email", "a@x.io"}, {"otp", "123456"}}));
  // The code calls set no header of their own beyond the JSON type.
  EXPECT_FALSE(seen.front().has_header("Authorization"));
  EXPECT_NE(seen.front().header("User-Agent"), BROWSER_USER_AGENT);
  EXPECT_EQ(seen.front().header("Content-Type"), "application/json");

  // The name may be left out, but the member is still sent, as an empty string.
  auth->send_otp("b@x.io");
  EXPECT_EQ(server.requests().back().json()["name"], "");
  EXPECT_FALSE(auth->user());
}

// ---------------------------------------------------------------------------------------
// Session check

TEST_F(AuthTest, SessionCheckWithoutUserOrTokenSendsNothing) {
  EXPECT_FALSE(make()->validate_session());
  // A profile on disk with no token in the store: the user is restored, yet there is nothing to
  // prove the session with. The check must fail for that reason alone, without asking the server,
  // as the request count at the end confirms.
  write_session(profile_json(std::nullopt), std::nullopt);
  auto auth = make();
  ASSERT_TRUE(auth->user());
  EXPECT_FALSE(auth->user()->token);
  EXPECT_FALSE(auth->validate_session());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AuthTest, GracePeriodDecidesWhetherTheServerIsAsked) {
  struct Case {
    const char* what;
    double days_ago;
    bool expect_request;
  };
  // The limit itself belongs to the asking side: at 604,799 seconds the saved time is still
  // accepted without a request, at 604,800 the server is asked.
  const std::vector<Case> cases = {
      {"6.9 days", 6.9, false}, {"one second short of 7 days", 7 - 1 / kDay, false},
      {"7 days", 7.0, true},    {"30 days", 30.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case, so its request count starts at zero. `base_url` has to follow it
    // before `make` is called.
    FakeServer fresh;
    base_url = fresh.base_url();
    fresh.on("POST", "/api/user/session", Answer::with_status(200));
    const double last = now() - c.days_ago * kDay;
    write_session(profile_json(last));
    auto auth = make();
    EXPECT_TRUE(auth->validate_session());
    EXPECT_EQ(fresh.request_count(), c.expect_request ? 1u : 0u);
    if (c.expect_request) {
      auto seen = fresh.requests()[0];
      EXPECT_EQ(seen.method, "POST");
      EXPECT_EQ(seen.header("Authorization"), std::string("Bearer ") + kToken);
      EXPECT_EQ(seen.header("User-Agent"), BROWSER_USER_AGENT);
      EXPECT_EQ(seen.header("Content-Type"), "application/json");
      EXPECT_TRUE(seen.body.empty());
      EXPECT_DOUBLE_EQ(*auth->user()->last_validated, now());
      EXPECT_DOUBLE_EQ(file_json()["last_validated"].get<double>(), now());
      EXPECT_TRUE(file_json()["token"].is_null());
    } else {
      // A check inside the grace period must not move the saved time. If it did, someone who
      // starts the program daily would push the limit ahead each time and the server would never
      // be asked again.
      EXPECT_DOUBLE_EQ(*auth->user()->last_validated, last);
    }
  }
}

TEST_F(AuthTest, SessionCheckAnswers) {
  const int closed = calderix::testing::closed_port();
  struct Case {
    const char* what;
    std::optional<Answer> answer;  // nullopt: nobody listens
    std::optional<double> last_validated;
    bool valid;
  };
  // Old enough that the grace period cannot answer for the server; a session that was never
  // validated gets no grace period either, so each case below really makes an attempt to connect.
  const double old = 1'700'000'000.0;  // far more than 7 days before the fake clock
  // Of the statuses here only 401 refuses the session; 500 and 403 are accepted. When no answer
  // comes, an earlier validation decides: with one the user may go on working offline, without one
  // the check fails.
  const std::vector<Case> cases = {
      {"200", Answer::with_status(200), old, true},
      {"401 refuses", Answer::with_status(401), old, false},
      {"401 refuses a never checked session", Answer::with_status(401), std::nullopt, false},
      {"500 accepts, keeps the time", Answer::with_status(500), old, true},
      {"403 accepts", Answer::with_status(403), std::nullopt, true},
      {"dropped, validated once", Answer::drop(), old, true},
      {"unreachable, validated once", std::nullopt, old, true},
      {"unreachable, never validated", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer fresh;
    if (c.answer) fresh.on("POST", "/api/user/session", *c.answer);
    base_url = c.answer ? fresh.base_url() : fmt::format("http://127.0.0.1:{}", closed);
    write_session(profile_json(c.last_validated));
    auto auth = make();
    EXPECT_EQ(auth->validate_session(), c.valid);
    ASSERT_TRUE(auth->user()) << "the check never signs out by itself";
    // Only a complete answer with status 200 renews the time. The kind is tested along with the
    // status because a dropped connection is also described by an `Answer`, though no status
    // reaches the client.
    const bool renewed = c.answer && c.answer->kind == Answer::Kind::Full && c.answer->status == 200;
    if (renewed) {
      EXPECT_DOUBLE_EQ(*auth->user()->last_validated, now());
    } else {
      EXPECT_EQ(auth->user()->last_validated, c.last_validated);
      // The file is compared as well as the memory, since an accepted session whose time was not
      // renewed must not look freshly confirmed at the next start.
      EXPECT_EQ(file_json()["last_validated"], c.last_validated ? json(*c.last_validated) : json(nullptr));
    }
  }
}

TEST_F(AuthTest, SessionCheckHasItsOwnShortTimeOut) {
  // The late answer is a refusal, so the result tells the two outcomes apart: waiting for the 401
  // would give false, while giving up after 300 ms gives true because this session was validated
  // once.
  server.on("POST", "/api/user/session", Answer::with_status(401).after(10s));
  write_session(profile_json(1'700'000'000.0));
  auto o = options();
  o.session_check_timeout = 300ms;
  AuthService auth(o);
  EXPECT_TRUE(auth.validate_session()) << "a time-out is a failure of the request, so offline use";
}

TEST_F(AuthTest, SignOutDuringTheCheckIsNotUndone) {
  // The handler is registered before the service exists, so it reaches the service through this
  // pointer, which is filled in before the check starts. It is atomic because the handler runs
  // while the test is still inside `validate_session`.
  std::atomic<AuthService*> target{nullptr};
  server.on("POST", "/api/user/session", [&](const calderix::testing::RecordedRequest&) {
    // Signs out while the check is waiting for this very answer. The service must therefore not
    // hold a lock that `logout` needs during the request, or the two would wait for each other.
    target.load()->logout();
    return Answer::with_status(200);
  });
  write_session(profile_json(1'700'000'000.0));
  auto auth = make();
  target = auth.get();
  EXPECT_TRUE(auth->validate_session());
  // The 200 makes the check itself succeed, but its result must not be written back: renewing the
  // time on a copy taken before the request would bring back the user and the file that `logout`
  // had just removed.
  EXPECT_FALSE(auth->user());
  EXPECT_FALSE(std::filesystem::exists(session_path()));
}

// ---------------------------------------------------------------------------------------
// The saved session

TEST_F(AuthTest, SessionFilesThatMakeNoProfileRestoreNoUser) {
  struct Case {
    const char* what;
    std::string text;
  };
  // Each profile starts out valid and gets a single change, so a rejection can only be due to that
  // change. An unknown member is enough to reject the file, as is a missing `email`.
  json extra = profile_json(1.0);
  extra["bio"] = "hello";
  json missing = profile_json(1.0);
  missing.erase("email");
  json bad_type = profile_json(1.0);
  bad_type["name"] = json::array({"x"});
  const std::vector<Case> cases = {
      {"extra member", extra.dump()},
      {"required member missing", missing.dump()},
      {"member of the wrong type", bad_type.dump()},
      {"not an object", "[1, 2]"},
      {"not JSON", "{ \"id\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calderix::testing::write_file(session_path(), c.text);
    log::Capture capture;
    auto auth = make();
    EXPECT_FALSE(auth->user());
    EXPECT_TRUE(capture.contains("[Auth] Error loading session")) << capture.text();

    // Reloading over a signed-in user clears it as well.
    server.on("POST", "/api/user/validate-user.php", Answer::json({{"token", kToken}}));
    ASSERT_TRUE(auth->login("a@x.io", kPassword).ok);
    // The sign-in has just saved a good file over the bad one, so the bad text has to be written
    // again before the reload.
    calderix::testing::write_file(session_path(), c.text);
    auth->load_session();
    EXPECT_FALSE(auth->user());
  }
}

// A file that is absent is treated differently from one that cannot be read as a profile:
// reloading leaves the signed-in user in place instead of clearing it.
TEST_F(AuthTest, MissingSessionFileLeavesTheUserAsItIs) {
  server.on("POST", "/api/user/validate-user.php", Answer::json({{"token", kToken}}));
  auto auth = make();
  EXPECT_FALSE(auth->user());
  ASSERT_TRUE(auth->login("a@x.io", kPassword).ok);
  auto before = auth->user();
  std::filesystem::remove(session_path());
  auth->load_session();
  EXPECT_EQ(auth->user(), before);
}

TEST_F(AuthTest, OlderSessionFileWithATokenIsMigrated) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;  // the store's token before the start
    std::string in_use;
  };
  const std::vector<Case> cases = {
      {"store empty: the file's token moves in", std::nullopt, "file-token-1"},
      {"store has one: the store's wins", "store-token-2", "store-token-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case ends with its token in the store, and `write_session` does not clear it when
    // given none, so each case needs a new store.
    store = std::make_shared<MemorySecretStore>();
    json old = profile_json(5.0);
    old["token"] = "file-token-1";
    write_session(old, c.stored);
    log::Capture capture;
    auto auth = make();
    ASSERT_TRUE(auth->user());
    EXPECT_EQ(auth->user()->token, c.in_use);
    EXPECT_EQ(store->get(TOKEN_USER), c.in_use);
    EXPECT_TRUE(file_json()["token"].is_null());
    // Moving the token rewrites the file, and that must not count as a validation: the old time
    // has to come through unchanged.
    EXPECT_EQ(file_json()["last_validated"], 5.0);
    EXPECT_FALSE(capture.contains("file-token-1"));
    EXPECT_FALSE(capture.contains("store-token-2"));
  }
}

TEST_F(AuthTest, MigrationKeepsTheFileTokenWhenTheStoreRefusesIt) {
  json old = profile_json(5.0);
  old["token"] = "file-token-1";
  write_session(old, std::nullopt);
  store->set_fail_writes(true);
  log::Capture capture;
  auto auth = make();
  ASSERT_TRUE(auth->user());
  EXPECT_EQ(auth->user()->token, "file-token-1");
  // The token may be erased from the file only after the store has accepted it. In the other
  // order, a store that refuses the write would lose the token for good and sign the user out.
  EXPECT_EQ(file_json()["token"], "file-token-1") << "the only copy must not be erased";
  EXPECT_TRUE(capture.contains("[Auth] Could not move the session token")) << capture.text();
  EXPECT_FALSE(capture.contains("file-token-1"));

  // Once the store works again, the next read finishes the move.
  store->set_fail_writes(false);
  auth->load_session();
  EXPECT_EQ(store->get(TOKEN_USER), "file-token-1");
  EXPECT_TRUE(file_json()["token"].is_null());
}

TEST_F(AuthTest, UnreadableStoreLeavesTheProfileAsRead) {
  write_session(profile_json(5.0));
  // Set after the session is written, so the token is in the store but cannot be fetched. The user
  // is still restored, just without a token, and the trouble shows in the log.
  store->set_fail_reads(true);
  log::Capture capture;
  auto auth = make();
  ASSERT_TRUE(auth->user());
  EXPECT_EQ(auth->user()->username, "ann");
  EXPECT_FALSE(auth->user()->token);
  EXPECT_TRUE(capture.contains("[Auth] Could not read the session token")) << capture.text();
}

TEST_F(AuthTest, StoreRefusingTheTokenAtSignInStillWritesTheFile) {
  server.on("POST", "/api/user/validate-user.php", Answer::json({{"name", "Ann"}, {"token", kToken}}));
  store->set_fail_writes(true);
  log::Capture capture;
  auto auth = make();
  ASSERT_TRUE(auth->login("a@x.io", kPassword).ok);
  EXPECT_TRUE(capture.contains("[Auth] Could not save the session token")) << capture.text();
  // The sign-in counts as successful, but the token is not put into the file as a substitute for
  // the store. The price is a new sign-in at the next start, which the last lines of the test
  // check.
  EXPECT_TRUE(file_json()["token"].is_null());
  EXPECT_EQ(file_json()["name"], "Ann");
  EXPECT_FALSE(capture.contains(kToken));
  // The next start has a user without a token, whose check fails: sign in again.
  auto next = make();
  ASSERT_TRUE(next->user());
  EXPECT_FALSE(next->validate_session());
}

TEST_F(AuthTest, LogoutClearsMemoryFileAndStore) {
  server.on("POST", "/api/user/validate-user.php", Answer::json({{"token", kToken}}));
  auto auth = make();
  ASSERT_TRUE(auth->login("a@x.io", kPassword).ok);
  ASSERT_TRUE(std::filesystem::exists(session_path()));
  EXPECT_TRUE(auth->logout());
  EXPECT_FALSE(auth->user());
  EXPECT_FALSE(std::filesystem::exists(session_path()));
  EXPECT_FALSE(store->contains(TOKEN_USER));
  EXPECT_FALSE(make()->user());

  log::Capture capture;
  // Signing out twice is allowed: the second call reports success and logs nothing, since a
  // missing file or token is not a failure.
  EXPECT_TRUE(auth->logout());  // nothing left to clear
  EXPECT_EQ(capture.text(), "");

  store->set_fail_writes(true);
  auth->logout();
  EXPECT_TRUE(capture.contains("[Auth] Could not delete the session token")) << capture.text();
  store->set_fail_writes(false);

  // A session file that cannot go (a folder in its place stands for a read-only cache
  // folder, which does not stop root): the caller is told.
  std::filesystem::create_directories(session_path() / "held");
  EXPECT_FALSE(auth->logout());
  EXPECT_TRUE(capture.contains("[Auth] Could not delete the session file")) << capture.text();
}

// The process-wide service files every key under the signed-in account; the session token
// stays the installation's entry.
TEST_F(AuthTest, KeysAreFiledUnderTheAccountThatIsSignedIn) {
  set_secret_store_for_testing(store);
  server.on("POST", "/api/user/validate-user.php",
            [](const calderix::testing::RecordedRequest& r) {
              const std::string email = r.json().value("email", "");
              if (email == "nameless@x.io") return Answer::json({{"token", kToken}});
              return Answer::json({{"username", email.substr(0, email.find('@'))}, {"token", kToken}});
            });
  auto o = options(false);
  o.secrets = nullptr;  // the process-wide store
  o.file_secrets_by_account = true;
  AuthService auth(o);

  ASSERT_TRUE(auth.login("ana@x.io", kPassword).ok);
  EXPECT_EQ(secret_account(), "ana");
  ASSERT_TRUE(secret_store()->set("script_api_key", "AIza-ana"));
  // Read from the underlying store under the plain name, which shows that the token is not filed
  // under an account as the API key is.
  EXPECT_EQ(store->get(TOKEN_USER), kToken);
  auth.logout();
  EXPECT_EQ(secret_account(), "");
  // Signing out hides the key without deleting it: no account is selected, so the lookup finds
  // nothing. The same key is found again at the end, once "ana" is back.
  EXPECT_FALSE(secret_store()->get("script_api_key").has_value());

  ASSERT_TRUE(auth.login("bob@x.io", kPassword).ok);
  EXPECT_FALSE(secret_store()->get("script_api_key").has_value());
  auth.logout();
  ASSERT_TRUE(auth.login("nameless@x.io", kPassword).ok);  // no username: the e-mail files them
  EXPECT_EQ(secret_account(), "nameless@x.io");

  // A restored session files them too.
  ASSERT_TRUE(auth.login("ana@x.io", kPassword).ok);
  auto o2 = options();
  o2.secrets = nullptr;
  o2.file_secrets_by_account = true;
  // Clears the account that the sign-in selected, so the next check can pass only if restoring the
  // session selects it again.
  set_secret_account("");
  AuthService again(o2);
  EXPECT_EQ(secret_account(), "ana");
  EXPECT_EQ(secret_store()->get("script_api_key"), "AIza-ana");
  // The store was replaced for the whole process, not just for this fixture, so a new in-memory
  // one is put in place for the tests that follow.
  calderix::testing::use_memory_secret_store();
}

TEST_F(AuthTest, NoOperationPrintsTheTokenOrThePassword) {
  log::Capture capture;
  // The answers are given out in turn: the first sign-in is refused and the second succeeds, so
  // both paths run under the same capture.
  server.on("POST", "/api/user/validate-user.php",
            std::vector<Answer>{Answer::json({{"error", std::string("bad ") + "x"}}, 401),
                                Answer::json({{"token", kToken}})});
  server.on("POST", "/api/user/session", std::vector<Answer>{Answer::with_status(500), Answer::drop()});
  auto auth = make();
  auth->login("a@x.io", kPassword);
  ASSERT_TRUE(auth->login("a@x.io", kPassword).ok);
  // Eight days put the session past the seven-day limit, so both checks below go to the server.
  // The 500 does not renew the time, which is why the second check asks again and meets the
  // dropped connection.
  clock.advance(std::chrono::hours(24 * 8));
  auth->validate_session();
  auth->validate_session();
  store->set_fail_writes(true);
  auth->save_session();
  auth->load_session();
  auth->logout();
  base_url = fmt::format("http://127.0.0.1:{}", calderix::testing::closed_port());
  auto offline = make();
  offline->login("a@x.io", kPassword);
  const std::string text = capture.text();
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
}

// A proxy's or a server's error page may quote the request it refused: what the user sees and
// what the log keeps never hold the password, the one-time code or the session token.
TEST_F(AuthTest, AnAnswerEchoingTheRequestNeverShowsItsSecrets) {
  constexpr const char* kCode = "804417";
  const auto echo = [](const char* member, int status) {
    // Captures by value because the returned handler is called long after `echo` has ended and its
    // parameters are gone.
    return [member, status](const calderix::testing::RecordedRequest& r) {
      const std::string quoted = "refused " + r.target + " " + r.body + " (" + r.header("Authorization") + ")";
      return Answer::json({{member, quoted}}, status);
    };
  };
  struct Case {
    const char* what;
    const char* path;
    std::function<AuthResult(AuthService&)> call;
    const char* member;
    int status;
  };
  const std::vector<Case> cases = {
      {"sign-in refused", "/api/user/validate-user.php",
       [](AuthService& a) { return a.login("a@x.io", kPassword); }, "error", 401},
      {"sign-in answered with an error", "/api/user/validate-user.php",
       [](AuthService& a) { return a.login("a@x.io", kPassword); }, "error", 200},
      {"registration refused", "/api/user/create-user.php",
       [](AuthService& a) { return a.register_user("Ann", "ann", "a@x.io", kPassword, true); }, "message", 409},
      {"registration accepted", "/api/user/create-user.php",
       [](AuthService& a) { return a.register_user("Ann", "ann", "a@x.io", kPassword, true); }, "message", 201},
      {"code refused", "/api/user/verify-otp.php", [&](AuthService& a) { return a.verify_otp("a@x.io", kCode); },
       "message", 400},
      {"code accepted", "/api/user/verify-otp.php", [&](AuthService& a) { return a.verify_otp("a@x.io", kCode); },
       "message", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::Capture capture;
    server.on("POST", c.path, echo(c.member, c.status));
    auto auth = make(false);
    const AuthResult r = c.call(*auth);
    // Error and message are searched as one text, since the server's words land in one or the
    // other depending on whether the call succeeded; accepted answers need masking just as refused
    // ones do.
    const std::string shown = r.error + "|" + r.message.value_or("");
    EXPECT_NE(shown.find("refused"), std::string::npos) << shown;  // the server's own words stay
    for (const char* secret : {kPassword, kCode}) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
      EXPECT_FALSE(capture.contains(secret)) << capture.text();
    }
  }
}

// The password as other servers quote it: inside the request's JSON text, as PHP's and
// Python's JSON writers escape it, percent-encoded in either case, form-encoded, as an HTML
// page escapes it. None of those forms reaches the user or the log.
TEST_F(AuthTest, APasswordQuotedInAnEncodedFormIsMaskedToo) {
  struct Case {
    const char* what;
    std::string password;
    std::string form;  // as the server quotes it
    bool whole_body;   // the server quotes the request's JSON text, where the form is
  };
  // The first form is what JSON makes of quotes and backslashes: `pa"ss\word9` is sent as
  // `pa\"ss\\word9`. In the percent-encoded forms a space becomes `%20` or `+`, and a letter
  // outside ASCII becomes one code for each of its UTF-8 bytes, so the ö appears as `%c3%b6`.
  const std::vector<Case> cases = {
      {"the request body as sent", "pa\"ss\\word9", "pa\\\"ss\\\\word9", true},
      {"escaped slashes and letters", "m\u1eadt/kh\u1ea9u-9", "m\\u1eadt\\/kh\\u1ea9u-9", false},
      {"lower-case percent-encoding", "pa ss/w\u00f6rd9", "pa%20ss%2fw%c3%b6rd9", false},
      {"form-encoding", "pa ss/w\u00f6rd9", "pa+ss%2Fw%C3%B6rd9", false},
      {"HTML entities", "pa\"ss<9>&x", "pa&quot;ss&lt;9&gt;&amp;x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::Capture capture;
    server.on("POST", "/api/user/validate-user.php", [&](const calderix::testing::RecordedRequest& r) {
      return Answer::json({{"error", "refused " + (c.whole_body ? r.body : c.form)}}, 401);
    });
    auto auth = make(false);
    const AuthResult r = auth->login("a@x.io", c.password);
    EXPECT_NE(r.error.find("refused"), std::string::npos) << r.error;
    // Reading the answer undoes the JSON escaping the fake server added, so `form` is compared
    // exactly as the server quoted it. The check before this one makes sure the error was not
    // simply emptied.
    EXPECT_EQ(r.error.find(c.form), std::string::npos) << r.error;
    EXPECT_FALSE(capture.contains(c.form)) << capture.text();
  }
}

TEST_F(AuthTest, ReadersSeeWholeProfilesWhileTheUserIsSwapped) {
  write_session(profile_json(5.0));
  auto auth = make();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        // Both fields are read from one copy of the user. A profile with the right name but no
        // token counts as torn too, so `load_session` must fetch the token from the store before
        // it publishes the user it read.
        if (auto u = auth->user(); u && (u->username != "ann" || u->token != kToken)) ++torn;
      }
    });
  for (int i = 0; i < 200; ++i) {
    auth->load_session();
    // Mixes in a save on every third pass, so the file is also being rewritten between the reloads
    // while the readers run.
    if (i % 3 == 0) auth->save_session();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(AuthInstanceTest, OneProcessWideServiceReadsTheCacheFolder) {
  TempDir dir;
  // Folder, store and file are prepared before `instance` is called, because the service reads the
  // saved session as it is built and is then kept for the rest of the process.
  config::set_base_dir_for_testing(dir.path());
  auto store = std::make_shared<MemorySecretStore>();
  set_secret_store_for_testing(store);
  store->set(TOKEN_USER, kToken);
  // Holds just the four identity members: the image, the token, the roles and the time may be
  // missing from a file, whereas the earlier test shows that the e-mail may not.
  calderix::testing::write_file(config::cache_dir() / "user_session.json",
                                json{{"id", "1"}, {"name", "N"}, {"username", "nn"}, {"email", "e@x.io"}}.dump());
  AuthService& a = AuthService::instance();
  AuthService& b = AuthService::instance();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.session_file(), config::cache_dir() / "user_session.json");
  ASSERT_TRUE(a.user());
  EXPECT_EQ(a.user()->username, "nn");
  // The start does not wait on the credential store: the token comes with the session check
  // (or a full read of the session).
  EXPECT_FALSE(a.user()->token);
  a.load_session();
  EXPECT_EQ(a.user()->token, kToken);
  // The service outlives this test, so it is signed out while the temporary folder and store are
  // still in place; only then are the process-wide settings put back.
  a.logout();
  calderix::testing::use_memory_secret_store();
  config::reset_dirs_for_testing();
}

// A sign-out whose token removal waits on a locked keyring (a prompt nobody answers): the
// closing studio can tell the removal has not ended and leave without it, instead of its
// last destructor waiting for the store's own time-out after the window is gone; once the
// keyring answers, the removal ends and the token is gone.
TEST_F(AuthTest, ARemovalWaitingOnALockedKeyringIsToldUnfinished) {
  write_session(profile_json(now()));
  // Wraps the fixture's store with no delay of its own. The test locks the wrapper and reads the
  // token through `store` directly, which the lock does not hold up.
  auto slow = std::make_shared<calderix::testing::SlowSecretStore>(store, 0ms);
  auto o = options();
  o.secrets = slow;
  auto auth = std::make_unique<AuthService>(o);
  ASSERT_TRUE(auth->user());
  EXPECT_TRUE(auth->sign_outs_finished(0ms)) << "no sign-out yet";
  const int before = slow->calls();
  slow->lock(60s);
  EXPECT_TRUE(auth->logout_in_background());
  const auto waited_for = [](const std::function<bool()>& done) {
    // Polls for up to 1,000 × 10 ms, about ten seconds, then asks one last time, so a slow machine
    // gets time and a condition that never comes true still ends the test.
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  // The sign-out runs in the background, so the test waits until it has really called the store.
  // The checks below then look at a removal that is under way and not at one still to start.
  ASSERT_TRUE(waited_for([&] { return slow->calls() > before; })) << "the removal reached the store";
  // A limit of zero asks without waiting, as a closing program would. The token is still in the
  // store at this point, which confirms that the answer is true to the facts.
  EXPECT_FALSE(auth->sign_outs_finished(0ms));
  EXPECT_TRUE(store->get(TOKEN_USER).has_value());
  slow->unlock();
  ASSERT_TRUE(waited_for([&] { return auth->sign_outs_finished(0ms); }));
  EXPECT_FALSE(store->get(TOKEN_USER).has_value());
}

}  // namespace
}  // namespace calderix::auth
