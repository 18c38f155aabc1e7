#pragma once
// Speech (TTS) and video-generation providers behind the local API's provider, speech and
// video routes, and the one registry that holds them.
//
// Only providers compiled into this program can ever be registered: installing by name
// looks in a fixed table and never loads code named by a request. Today that table has no
// entry that is built, so the Edge provider is the only one the registry holds.
//
// Calls of synthesize/generate block; run them on a worker. The registry is thread-safe
// (the local API's handlers run in parallel).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace calderix::providers {

using json = nlohmann::ordered_json;

struct VoiceInfo {
  std::string id;
  std::string name;
  std::string language;
  std::string gender;
  json to_json() const;
};

struct ProviderInfo {
  std::string name;
  std::string display_name;
  std::string description;
  bool requires_api_key = true;
  bool is_builtin = false;
  std::vector<VoiceInfo> supported_voices;  // empty for a video provider
  std::string website;

  // Members in the order above; `max_voices` keeps only the first voices (the listing
  // route shows five).
  json to_json(std::optional<std::size_t> max_voices = std::nullopt) const;
};

class BaseTTSProvider {
 public:
  virtual ~BaseTTSProvider() = default;

  virtual std::string name() const { return "base"; }
  virtual std::string display_name() const { return "Base TTS"; }
  virtual std::string description() const { return "Base TTS provider"; }
  virtual bool requires_api_key() const { return true; }
  virtual bool is_builtin() const { return false; }
  virtual std::string website() const { return ""; }

  ProviderInfo get_info() const;
  virtual std::vector<VoiceInfo> get_voices() const = 0;
  // Speaks `text` with `voice` into `output_path` (complete when this returns) and returns
  // the path; every failure throws calderix::Error with a message for the caller.
  virtual std::filesystem::path synthesize(const std::string& text, const std::string& voice,
                                           const std::filesystem::path& output_path,
                                           const std::optional<std::string>& api_key = std::nullopt,
                                           const json& options = json::object()) = 0;
};

class BaseVideoProvider {
 public:
  virtual ~BaseVideoProvider() = default;

  virtual std::string name() const { return "base"; }
  virtual std::string display_name() const { return "Base Video"; }
  virtual std::string description() const { return "Base video generation provider"; }
  virtual bool requires_api_key() const { return true; }
  virtual bool is_builtin() const { return false; }
  virtual std::string website() const { return ""; }
  virtual std::vector<std::string> supported_aspects() const { return {"9:16", "16:9", "1:1"}; }
  virtual int max_duration() const { return 10; }  // seconds

  ProviderInfo get_info() const;
  // The provider's result for a video generated from the prompt (the route answers it).
  virtual json generate(const std::string& prompt, const std::string& aspect_ratio, int duration,
                        const std::filesystem::path& output_path,
                        const std::optional<std::string>& api_key = std::nullopt,
                        const json& options = json::object()) = 0;
  // {"status", "progress", "result_url"} of a task that generate started.
  virtual json check_status(const std::string& task_id,
                            const std::optional<std::string>& api_key = std::nullopt) = 0;
};

class ProviderRegistry {
 public:
  // The one registry of the process (made on first use).
  static ProviderRegistry& instance();

  ProviderRegistry(const ProviderRegistry&) = delete;
  ProviderRegistry& operator=(const ProviderRegistry&) = delete;

  // First call registers the built-in providers; later calls do nothing.
  void initialize();

  // Registering a name again replaces the earlier provider in its place.
  void register_tts(std::shared_ptr<BaseTTSProvider> provider);
  void register_video(std::shared_ptr<BaseVideoProvider> provider);

  std::shared_ptr<BaseTTSProvider> get_tts(const std::string& name) const;
  std::shared_ptr<BaseVideoProvider> get_video(const std::string& name) const;
  std::vector<ProviderInfo> list_tts() const;
  std::vector<ProviderInfo> list_video() const;
  std::vector<std::string> list_tts_names() const;
  std::vector<std::string> list_video_names() const;

  // provider_type "tts" or "video"; false (never an error) for another type, a name that
  // is not offered, or a provider that is not part of this build.
  bool install_provider(const std::string& provider_type, const std::string& provider_name);

  // {"tts": {"installed": [...], "available": [...]}, "video": {...}}
  json get_available_providers() const;

  // Tests only: forget every provider and the built-in flag.
  void reset_for_testing();

 private:
  ProviderRegistry() = default;

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<BaseTTSProvider>>> tts_;
  std::vector<std::pair<std::string, std::shared_ptr<BaseVideoProvider>>> video_;
  bool initialized_ = false;
};

// The registry after initialize().
ProviderRegistry& get_registry();

}  // namespace calderix::providers
