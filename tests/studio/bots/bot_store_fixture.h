#pragma once
// A bot store in a temporary folder with an in-memory credential store, a fake clock and a
// fixed table of secret settings (tts.api_key, api_request.auth_header).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "studio/bots/bot_manager.h"
#include "core/util/secrets.h"
#include "fakes/test_support.h"

namespace calderix::bots::testing {

// A workflow with nothing in it, for bots whose workflow does not matter.
inline const Json kEmptyWorkflow = {{"nodes", Json::array()}, {"connections", Json::array()}};

inline std::vector<std::string> fixed_secret_fields(std::string_view type) {
  if (type == "tts") return {"api_key"};
  if (type == "api_request") return {"auth_header"};
  return {};
}

// Three nodes: a tts node and an api_request node with their secret settings, a text node.
inline Json workflow_with_secrets(const std::string& api_key, const std::string& auth) {
  return Json{{"nodes",
               Json::array({Json{{"id", "node_aaaa0001"}, {"type", "tts"},
                                 {"config", {{"api_key", api_key}, {"voice", "vi-VN"}}}},
                            Json{{"id", "node_bbbb0002"}, {"type", "api_request"},
                                 {"config", {{"url", "http://127.0.0.1:1/x"}, {"auth_header", auth}}}},
                            Json{{"id", "node_cccc0003"}, {"type", "text_input"}, {"config", {{"text", "hi"}}}}})},
              {"connections", Json::array()}};
}

class BotStoreTest : public ::testing::Test {
 protected:
  calderix::testing::TempDir tmp;
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  FakeClock clock{*parse_iso("2026-01-10T12:00:00")};

  // Two levels below the temporary folder, so the store has to create the parents.
  std::filesystem::path cache() const { return tmp.path() / "app" / ".cache"; }
  std::filesystem::path bots_path() const { return cache() / "bots.json"; }
  std::filesystem::path history_path() const { return cache() / "bot_history.json"; }

  BotManagerOptions options() {
    BotManagerOptions o;
    o.dir = cache();
    o.secrets = secrets;
    o.clock = &clock;
    o.secret_fields = fixed_secret_fields;
    return o;
  }
  std::unique_ptr<BotManager> open() { return std::make_unique<BotManager>(options()); }

  static Json read_json(const std::filesystem::path& p) { return Json::parse(calderix::testing::read_file(p)); }
  void write_json(const std::filesystem::path& p, const Json& j) {
    std::filesystem::create_directories(p.parent_path());
    calderix::testing::write_file(p, j.dump(2));
  }
  std::vector<std::filesystem::path> corrupt_copies() const {
    std::vector<std::filesystem::path> out;
    if (!std::filesystem::exists(cache())) return out;
    for (auto& e : std::filesystem::directory_iterator(cache()))
      if (e.path().filename().string().find(".corrupt-") != std::string::npos) out.push_back(e.path());
    return out;
  }
};

}  // namespace calderix::bots::testing
