/*
 * Checks the process-wide Firebase settings: how partial updates combine, and that reads stay
 * consistent while another thread writes. With no fixture here, each test resets the settings at
 * both ends.
 */
#include "core/sheets/firebase_config.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/util/log.h"

namespace calderix::sheets {
namespace {

// Both values are needed to count as configured: the address alone is not enough, and adding the
// key completes it.
TEST(FirebaseConfig, GivenNonEmptyValuesAreStoredAndNothingIsEverCleared) {
  reset_firebase_config_for_testing();
  log::set_default_output(false);
  log::Capture cap;
  EXPECT_FALSE(is_firebase_configured());
  set_firebase_config(std::nullopt, "https://demo.firebaseio.com");
  EXPECT_FALSE(is_firebase_configured());
  set_firebase_config("AIzaKey", std::nullopt);
  EXPECT_TRUE(is_firebase_configured());
  // An empty address after a real one keeps the earlier address.
  set_firebase_config("", "");
  EXPECT_TRUE(is_firebase_configured());
  auto c = get_firebase_config();
  EXPECT_EQ(c.api_key, "AIzaKey");
  EXPECT_EQ(c.database_url, "https://demo.firebaseio.com");
  EXPECT_NE(cap.text().find("[Firebase] Config updated\n"), std::string::npos);
  // The update is logged without the key itself.
  EXPECT_EQ(cap.text().find("AIzaKey"), std::string::npos);
  log::set_default_output(true);
  reset_firebase_config_for_testing();
}

TEST(FirebaseConfig, ReadersOnOtherThreadsSeeWholeValues) {
  reset_firebase_config_for_testing();
  log::set_default_output(false);
  std::vector<std::thread> readers;
  std::atomic<bool> torn{false};
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        auto c = get_firebase_config();
        // Empty is accepted because a reader may run before the first write; otherwise the value
        // must begin like one of the written addresses.
        if (!c.database_url.empty() && c.database_url.rfind("https://db", 0) != 0) torn = true;
      }
    });
  for (int n = 0; n < 500; ++n) set_firebase_config("k", "https://db" + std::to_string(n) + ".example");
  // Joining first makes the result final and keeps the captured flag alive for the readers.
  for (auto& t : readers) t.join();
  EXPECT_FALSE(torn);
  log::set_default_output(true);
  reset_firebase_config_for_testing();
}

}  // namespace
}  // namespace calderix::sheets
