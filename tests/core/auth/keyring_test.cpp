// The session token through the real Secret Service (gnome-keyring in a private D-Bus
// session, see scripts/run-tests). Skips when no secret service is reachable.
#include "core/auth/auth_service.h"
#include "core/util/log.h"
#include "fakes/fake_server.h"
#include "fakes/test_support.h"

#include <gtest/gtest.h>

namespace calderix::auth {
namespace {

using calderix::testing::Answer;
using json = nlohmann::ordered_json;

TEST(AuthKeyringTest, TokenRoundTripThroughLibsecret) {
  // A service name of its own, so a developer's real "Calderix" entry is never touched.
  auto keyring = std::make_shared<LibsecretStore>("Calderix-test-auth", std::chrono::seconds(10));
  if (!keyring->available()) GTEST_SKIP() << "no secret service reachable";

  calderix::testing::TempDir dir;
  calderix::testing::FakeServer server;
  server.on("POST", "/api/user/validate-user.php",
            Answer::json({{"name", "Kim"}, {"username", "kim"}, {"token", "keyring-token-81f2"}}));
  AuthService::Options o;
  o.base_url = server.base_url();
  o.session_file = dir / "user_session.json";
  o.secrets = keyring;

  log::Capture capture;
  {
    AuthService auth(o);
    ASSERT_TRUE(auth.login("kim@x.io", "pw").ok);
  }
  EXPECT_EQ(keyring->get(TOKEN_USER), "keyring-token-81f2");
  EXPECT_TRUE(json::parse(calderix::testing::read_file(dir / "user_session.json"))["token"].is_null());

  AuthService restored(o);
  ASSERT_TRUE(restored.user());
  EXPECT_EQ(restored.user()->token, "keyring-token-81f2");
  restored.logout();
  auto after = keyring->read(TOKEN_USER);
  EXPECT_TRUE(after.ok()) << after.error;
  EXPECT_FALSE(after.value);
  EXPECT_FALSE(capture.contains("keyring-token-81f2"));
}

}  // namespace
}  // namespace calderix::auth
