/*
 * Checks the process-wide provider registry: what it holds at the start, how providers are added,
 * replaced and listed, and how it behaves under parallel use. Two small stub providers stand in
 * for real ones, and the registry files each under the name it reports. Since the registry is a
 * single shared object, the fixture resets it around each test, and a test that uses it must go
 * through that fixture to start with edge alone.
 */
#include "core/providers/provider_registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/util/log.h"

namespace calderix::providers {
namespace {

using Names = std::vector<std::string>;

// Name and display name are chosen by the test, so two objects can share a name and still be told
// apart. synthesize writes no file and only hands back the path it was given.
class NamedTTS final : public BaseTTSProvider {
 public:
  NamedTTS(std::string name, std::string display) : name_(std::move(name)), display_(std::move(display)) {}
  std::string name() const override { return name_; }
  std::string display_name() const override { return display_; }
  std::vector<VoiceInfo> get_voices() const override { return {}; }
  std::filesystem::path synthesize(const std::string&, const std::string&, const std::filesystem::path& out,
                                   const std::optional<std::string>&, const json&) override {
    return out;
  }

 private:
  std::string name_, display_;
};

// Name, description, aspects and duration are left to BaseVideoProvider, so the test that
// registers this sees the defaults of the base class.
class PlainVideo final : public BaseVideoProvider {
 public:
  json generate(const std::string&, const std::string&, int, const std::filesystem::path&,
                const std::optional<std::string>&, const json&) override {
    return json::object();
  }
  json check_status(const std::string&, const std::optional<std::string>&) override { return json::object(); }
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProviderRegistry::instance().reset_for_testing();
    log::set_default_output(false);
  }
  // Reset again here so that providers registered by the last test do not reach tests outside this
  // fixture in the same process.
  void TearDown() override {
    ProviderRegistry::instance().reset_for_testing();
    log::set_default_output(true);
  }
};

TEST_F(RegistryTest, OneInstanceWithEdgeRegisteredOnce) {
  auto& a = get_registry();
  auto& b = get_registry();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(&a, &ProviderRegistry::instance());
  EXPECT_EQ(a.list_tts_names(), Names{"edge"});
  EXPECT_TRUE(a.list_video_names().empty());
  ASSERT_TRUE(a.get_tts("edge"));
  EXPECT_FALSE(a.get_tts("openai"));
  EXPECT_FALSE(a.get_video("runway"));

  a.register_tts(std::make_shared<NamedTTS>("extra", "Extra"));
  EXPECT_EQ(ProviderRegistry::instance().list_tts_names(), (Names{"edge", "extra"}));  // providers kept
}

TEST_F(RegistryTest, InstallNeverLoadsAnything) {
  auto& r = get_registry();
  struct Case {
    const char* type;
    const char* name;
    const char* line;  // console line expected, or nullptr for none
  } cases[] = {
      {"tts", "openai", "Failed to load TTS provider openai: "},
      {"tts", "elevenlabs", "Failed to load TTS provider elevenlabs: "},
      {"video", "runway", "Failed to load Video provider runway: "},
      {"video", "kling", "Failed to load Video provider kling: "},
      {"tts", "edge", nullptr},  // built in, not in the plug-in table
      {"audio", "edge", nullptr},
      {"tts", "../../plugins/evil", nullptr},
      {"video", "tts.openai_tts_provider", nullptr},
  };
  // A new capture for each row keeps an earlier row's line from satisfying this one. Known plug-in
  // names log a load failure; names not in the table return false without a word.
  for (const auto& c : cases) {
    log::Capture capture;
    EXPECT_FALSE(r.install_provider(c.type, c.name)) << c.type << "/" << c.name;
    if (c.line) EXPECT_TRUE(capture.contains(c.line)) << capture.text();
    else EXPECT_EQ(capture.text(), "") << c.type << "/" << c.name;
  }
  EXPECT_EQ(r.list_tts_names(), Names{"edge"});
  EXPECT_TRUE(r.list_video_names().empty());
}

TEST_F(RegistryTest, ListingShowsEdgeWithFirstFiveVoices) {
  auto infos = get_registry().list_tts();
  ASSERT_EQ(infos.size(), 1u);
  // The 5 limits the JSON only: the entry shows five voices, so index 4 is the last, while
  // infos[0] still holds all nine.
  json entry = infos[0].to_json(5);
  EXPECT_EQ(entry["name"], "edge");
  EXPECT_EQ(entry["display_name"], "Edge TTS");
  EXPECT_EQ(entry["description"], "Free Microsoft Edge TTS (no API key required)");
  EXPECT_EQ(entry["requires_api_key"], false);
  EXPECT_EQ(entry["is_builtin"], true);
  Names voices;
  for (const auto& v : entry["supported_voices"]) voices.push_back(v["name"].get<std::string>());
  EXPECT_EQ(voices, (Names{"Aria (US)", "Guy (US)", "Jenny (US)", "Sonia (UK)", "Hoài My (VN)"}));
  EXPECT_EQ(entry["supported_voices"][4],
            (json{{"id", "vi-VN-HoaiMyNeural"}, {"name", "Hoài My (VN)"}, {"language", "vi-VN"}, {"gender", "Female"}}));
  EXPECT_EQ(infos[0].supported_voices.size(), 9u);
  EXPECT_EQ(infos[0].supported_voices.back().id, "zh-CN-XiaoxiaoNeural");
}

TEST_F(RegistryTest, AvailableProviders) {
  // Lists compare in order. The empty list is spelt json::array(), since an empty brace pair would
  // not give an array.
  json expected = {
      {"tts", {{"installed", {"edge"}}, {"available", {"edge", "elevenlabs", "openai", "gemini", "minimax"}}}},
      {"video", {{"installed", json::array()}, {"available", {"veo3", "sora2", "runway", "pika", "kling"}}}}};
  EXPECT_EQ(get_registry().get_available_providers(), expected);
}

TEST_F(RegistryTest, RegisteringANameAgainReplacesInPlace) {
  auto& r = get_registry();
  r.register_tts(std::make_shared<NamedTTS>("second", "Second"));
  r.register_tts(std::make_shared<NamedTTS>("edge", "Replacement"));
  EXPECT_EQ(r.list_tts_names(), (Names{"edge", "second"}));
  EXPECT_EQ(r.get_tts("edge")->display_name(), "Replacement");

  r.register_video(std::make_shared<PlainVideo>());
  auto video = r.list_video();
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].name, "base");
  EXPECT_EQ(video[0].description, "Base video generation provider");
  EXPECT_TRUE(video[0].requires_api_key);
  EXPECT_TRUE(video[0].supported_voices.empty());
  EXPECT_EQ(r.get_video("base")->supported_aspects(), (Names{"9:16", "16:9", "1:1"}));
  EXPECT_EQ(r.get_video("base")->max_duration(), 10);
}

TEST_F(RegistryTest, ParallelHandlersSeeOneEdge) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value: the loop goes on changing it while the threads run.
    threads.emplace_back([i] {
      auto& r = get_registry();
      for (int n = 0; n < 50; ++n) {
        EXPECT_TRUE(r.get_tts("edge"));
        r.list_tts();
        // Runs at n = 0, 10, 20, 30 and 40, so each thread registers its name five times, and
        // replacement keeps that at one entry. Eight threads give t0 to t7, which makes nine names
        // with edge.
        if (n % 10 == 0) r.register_tts(std::make_shared<NamedTTS>("t" + std::to_string(i), "T"));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto names = get_registry().list_tts_names();
  EXPECT_EQ(names.size(), 9u);
  EXPECT_EQ(names[0], "edge");
}

}  // namespace
}  // namespace calderix::providers
