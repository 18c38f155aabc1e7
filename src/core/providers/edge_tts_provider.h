#pragma once
// The built-in speech provider: Microsoft Edge's online read-aloud voices, no API key.
//
// The service is a secure websocket: the trusted client token and a time-derived
// Sec-MS-GEC token in the query, a "speech.config" message asking for 24 kHz mono MP3, an
// SSML message with the (XML-escaped) text, then binary audio frames until "turn.end".
// Endpoint, token and browser version are settings (CALDERIX_EDGE_TTS_URL,
// CALDERIX_EDGE_TTS_TOKEN, CALDERIX_EDGE_TTS_VERSION) whose defaults are the public values.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/provider_registry.h"
#include "core/util/time_util.h"

namespace calderix::providers {

struct EdgeTTSSettings {
  static constexpr const char* DEFAULT_ENDPOINT =
      "wss://speech.platform.bing.com/consumer/speech/synthesize/readaloud/edge/v1";
  static constexpr const char* DEFAULT_TRUSTED_CLIENT_TOKEN = "6A5AA1D4EAFF4E9FB37E23D68491D6F4";
  static constexpr const char* DEFAULT_CHROMIUM_VERSION = "143.0.3650.75";

  std::string endpoint = DEFAULT_ENDPOINT;
  std::string trusted_client_token = DEFAULT_TRUSTED_CLIENT_TOKEN;
  std::string chromium_version = DEFAULT_CHROMIUM_VERSION;  // full, "130.0.2849.68"
  // For formats other than MP3; empty: the shared program setting (config::program_path),
  // looked up at the time of each conversion so a changed setting takes effect.
  std::string ffmpeg;
  std::chrono::milliseconds timeout{60'000};                // one websocket session

  // The defaults with the CALDERIX_EDGE_TTS_* environment variables applied.
  static EdgeTTSSettings from_environment();
};

// Sec-MS-GEC: SHA-256 (upper-case hex) of the Windows file time of `now` rounded down to
// five minutes, in 100-ns units, followed by the trusted client token.
std::string edge_sec_ms_gec(SystemTime now, std::string_view trusted_client_token);

// "en-US-AriaNeural" -> "Microsoft Server Speech Text to Speech Voice (en-US, AriaNeural)";
// empty when the id does not look like an Edge voice (letters, digits and dashes only).
std::string edge_voice_long_name(std::string_view voice_id);

// An HTTP Date header ("Tue, 15 Dec 2026 20:10:00 GMT"); nothing when unreadable.
std::optional<SystemTime> parse_http_date(std::string_view text);

// The text as SSML character data: & < > " ' escaped, control characters made blanks.
std::string edge_escape_ssml(std::string_view text);

class EdgeTTSProvider final : public BaseTTSProvider {
 public:
  explicit EdgeTTSProvider(EdgeTTSSettings settings = EdgeTTSSettings::from_environment(),
                           const Clock& clock = real_clock());

  std::string name() const override { return "edge"; }
  std::string display_name() const override { return "Edge TTS"; }
  std::string description() const override { return "Free Microsoft Edge TTS (no API key required)"; }
  bool requires_api_key() const override { return false; }
  bool is_builtin() const override { return true; }
  std::string website() const override {
    return "https://azure.microsoft.com/en-us/products/ai-services/text-to-speech";
  }

  static const std::vector<VoiceInfo>& VOICES();
  std::vector<VoiceInfo> get_voices() const override { return VOICES(); }

  // Writes the audio to `output_path` (through a temporary file renamed over it). ".mp3"
  // (or no extension) keeps the service's MP3; ".wav", ".flac", ".ogg", ".opus", ".m4a" and
  // ".aac" are converted with ffmpeg; any other extension fails before anything is sent.
  // The key and options are ignored.
  std::filesystem::path synthesize(const std::string& text, const std::string& voice,
                                   const std::filesystem::path& output_path,
                                   const std::optional<std::string>& api_key = std::nullopt,
                                   const json& options = json::object()) override;

  // The MP3 bytes of the text (several requests for a long text, joined).
  std::string synthesize_mp3(const std::string& text, const std::string& voice);

  const EdgeTTSSettings& settings() const { return settings_; }

 private:
  std::string speak_chunk(const std::string& escaped_text, const std::string& long_voice);
  std::string speak_once(const std::string& escaped_text, const std::string& long_voice);

  EdgeTTSSettings settings_;
  const Clock& clock_;
  // Server time minus ours, learnt from a refusal (a wrong clock spoils Sec-MS-GEC).
  std::atomic<long long> skew_seconds_{0};
};

}  // namespace calderix::providers
