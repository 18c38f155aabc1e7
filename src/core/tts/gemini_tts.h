#pragma once
// Gemini speech engine: one text and a prebuilt voice name to the bytes of a complete
// 24 kHz mono 16-bit WAV file, through the Gemini API's speech model.
//
// Calls block; run them on a worker. One engine may serve several threads at once (the
// TTS screen runs one worker per API key against a single engine). Callers classify
// failures by the error's kind and upstream status; the texts are for people. No error text
// carries a key.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.h"
#include "core/util/time_util.h"

namespace calderix::tts {

struct GeminiVoice {
  std::string value;  // the name sent to the API
  std::string label;  // what the dropdowns show (equal to the value)
};

struct GeminiVoiceGroup {
  std::string gender;  // "male", "female"
  std::vector<GeminiVoice> voices;
};

// Gender key to the voices, genders and voices in the dropdowns' order.
const std::vector<GeminiVoiceGroup>& gemini_voices();
inline const std::vector<GeminiVoiceGroup>& GEMINI_VOICES = gemini_voices();
// The voices of one gender; empty for an unknown one.
const std::vector<GeminiVoice>& gemini_voices_for(std::string_view gender);

// A failure of the engine, told by its kind: Upstream with the answer's status when the API
// answered but not with audio (status 0: no answer, a broken connection or an unreadable
// one), Timeout when the request did not finish within the engine's time-out, Internal for
// anything else (bad address, file not written, ...). what() is one of the texts below.
class GeminiTTSError : public Error {
 public:
  GeminiTTSError(ErrorKind kind, const std::string& message, int upstream_status = 0)
      : Error(kind, message, upstream_status) {}
};

// Exhausted: out of quota for the run; Error: refused. Neither is used again in the run.
enum class KeyState { Idle, Exhausted, Error };

// One API key as the TTS screen uses it. Owned by one worker at a time.
struct ApiKeyStatus {
  std::string value;
  // The block list's name for the key (its SHA-256), made once here: a run asks the block
  // list about each key at every segment.
  std::string digest;
  KeyState status = KeyState::Idle;
  long long request_count = 0;     // successful requests through synthesize_with_key
  bool is_processing = false;
  double next_available_time = 0;  // seconds since the epoch; not usable before it

  ApiKeyStatus() = default;
  explicit ApiKeyStatus(std::string key);

  bool can_use(const Clock& clock = real_clock()) const;
  void mark_exhausted();
  void set_backoff(double seconds, const Clock& clock = real_clock());
  void increment() { ++request_count; }
};

// 44-byte RIFF header followed by the PCM bytes unchanged (mono, 16-bit).
std::string pcm_to_wav(std::string_view pcm_bytes, std::uint32_t sample_rate = 24000);
// The 44-byte header of such a file for `data_bytes` of 16-bit samples in `channels`.
std::string pcm16_wav_header(std::uint64_t data_bytes, std::uint32_t sample_rate, std::uint16_t channels = 1);

class GeminiTTSEngine {
 public:
  static constexpr int TIMEOUT_SECONDS = 120;
  static constexpr const char* DEFAULT_BASE_URL = "https://generativelanguage.googleapis.com";
  static constexpr const char* MODEL = "gemini-2.5-flash-preview-tts";
  // The largest answer read: 64 MiB of Base64 is about 16 minutes of 24 kHz speech, far
  // beyond one segment; a larger one fails with "Speech answer too large: ...".
  static constexpr std::uint64_t MAX_ANSWER_BYTES = 64ull << 20;

  // `base_url` empty: CALDERIX_GEMINI_URL when set, else the production address.
  // `timeout` is the total time of one request (tests shorten it).
  explicit GeminiTTSEngine(std::string base_url = "",
                           std::chrono::milliseconds timeout = std::chrono::seconds(TIMEOUT_SECONDS));
  ~GeminiTTSEngine();
  GeminiTTSEngine(const GeminiTTSEngine&) = delete;
  GeminiTTSEngine& operator=(const GeminiTTSEngine&) = delete;

  // One request, no retry. Failures throw GeminiTTSError with:
  //   "429 Rate limit exceeded"
  //   "HTTP <status>: <first 200 characters of the body>"
  //   "No audio data in response: <what was missing>"
  //   the JSON reader's or Base64 decoder's message for an unreadable body,
  //   the HTTP client's own (key-free) text for a transport failure or time-out.
  // `cancel`, when set during the request, ends it within about a second (ErrorKind::Cancelled).
  std::string synthesize(const std::string& text, const std::string& voice_name,
                         const std::string& api_key, const CancelToken* cancel = nullptr);

  // synthesize with key_status.value; counts a success on the key. A time-out becomes
  // "Request timeout - API took too long to respond", a connection failure
  // "Connection error: <cause>"; an answer with status 429 marks the key exhausted.
  std::string synthesize_with_key(const std::string& text, const std::string& voice_name,
                                  ApiKeyStatus& key_status);

  // Ends the session when one is open; harmless otherwise. The next request opens a new one.
  void close();
  bool has_session() const;

  const std::string& base_url() const { return base_url_; }

 private:
  struct Session;
  std::shared_ptr<Session> ensure_session();

  std::string base_url_;
  std::chrono::milliseconds timeout_;
  mutable std::mutex mutex_;
  std::shared_ptr<Session> session_;
};

// New engine, synthesize, write the bytes to `output_path` (atomically), close the engine in
// every case. Returns the path.
std::filesystem::path quick_gemini_tts(const std::string& text, const std::string& voice,
                                       const std::string& api_key,
                                       const std::filesystem::path& output_path,
                                       const std::string& base_url = "");

}  // namespace calderix::tts
