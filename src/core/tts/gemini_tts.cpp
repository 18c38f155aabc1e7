/*
 * Turns text into speech by sending one JSON request to the Gemini API and wrapping the PCM
 * samples it returns in a WAV header. synthesize copies the shared session, sends the request,
 * checks the status, digs the Base64 audio out of the answer and decodes it; every failure on that
 * path leaves as a GeminiTTSError. synthesize_with_key adds the bookkeeping for one key, and
 * quick_gemini_tts runs a throwaway engine and writes the result to a file. The engine's mutex
 * guards only the session pointer and is not held during a request, so threads can synthesize side
 * by side.
 */
#include "core/tts/gemini_tts.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ai/gemini_client.h"
#include "core/util/codec.h"
#include "core/util/http_client.h"
#include "core/util/json_fields.h"
#include "core/util/json_store.h"
#include "core/util/text.h"

namespace calderix::tts {

using json = nlohmann::ordered_json;

// ---- voices ---------------------------------------------------------------------------

const std::vector<GeminiVoiceGroup>& gemini_voices() {
  // Built on the first call, so the GEMINI_VOICES reference in the header can be initialised from
  // any source file without depending on the order of static initialisation.
  static const std::vector<GeminiVoiceGroup> table = {
      {"male", {{"Puck", "Puck"}, {"Charon", "Charon"}, {"Fenrir", "Fenrir"}}},
      {"female", {{"Zephyr", "Zephyr"}, {"Kore", "Kore"}, {"Aoede", "Aoede"}}},
  };
  return table;
}

const std::vector<GeminiVoice>& gemini_voices_for(std::string_view gender) {
  // Static, because the function returns a reference that has to outlive the call.
  static const std::vector<GeminiVoice> none;
  for (const auto& group : gemini_voices())
    if (group.gender == gender) return group.voices;
  return none;
}

// ---- key status -----------------------------------------------------------------------

ApiKeyStatus::ApiKeyStatus(std::string key) : value(std::move(key)), digest(sha256_hex(value)) {}

// A key needs the Idle state, a value that is not blank, and a back-off that has run out. After
// set_backoff(30) at second 1000 it is refused at 1029.9 and accepted again at 1030. is_processing
// plays no part in the answer.
bool ApiKeyStatus::can_use(const Clock& clock) const {
  if (status != KeyState::Idle) return false;
  if (text::strip(value).empty()) return false;
  return unix_seconds(clock.now()) >= next_available_time;
}

// Nothing in this struct sets the state back to Idle, so can_use stays false from here on.
void ApiKeyStatus::mark_exhausted() {
  status = KeyState::Exhausted;
  is_processing = false;
}

void ApiKeyStatus::set_backoff(double seconds, const Clock& clock) {
  next_available_time = unix_seconds(clock.now()) + seconds;
}

// ---- WAV ------------------------------------------------------------------------------

namespace {

// WAV numbers are little-endian whatever the host's byte order, so the bytes are shifted out
// lowest first: 24000 (0x5DC0) becomes C0 5D 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

}  // namespace

std::string pcm16_wav_header(std::uint64_t data_bytes, std::uint32_t sample_rate, std::uint16_t channels) {
  constexpr std::uint16_t bits = 16;
  const auto block_align = static_cast<std::uint16_t>(channels * bits / 8);
  // The size fields of a WAV file are 32 bits wide. synthesize stays far below that limit, as an
  // answer of at most 64 MiB of Base64 decodes to about 48 MiB.
  const auto n = static_cast<std::uint32_t>(data_bytes);
  std::string out;
  out.reserve(44);
  out += "RIFF";
  // The RIFF size counts what follows its own field: 4 bytes of "WAVE", 24 of the fmt chunk and 8
  // of the data chunk's head make 36, plus the samples. One second at 24 kHz mono is 48000 bytes,
  // so 48036 is written.
  put_u32(out, 36 + n);
  out += "WAVE";
  out += "fmt ";
  // Length of the fmt fields that follow, up to and including the bits per sample.
  put_u32(out, 16);
  // Format tag 1 is uncompressed PCM.
  put_u16(out, 1);
  put_u16(out, channels);
  put_u32(out, sample_rate);
  // Bytes per second: 24000 frames of 2 bytes give 48000.
  put_u32(out, sample_rate * block_align);
  put_u16(out, block_align);
  put_u16(out, bits);
  out += "data";
  put_u32(out, n);
  return out;
}

std::string pcm_to_wav(std::string_view pcm_bytes, std::uint32_t sample_rate) {
  std::string out = pcm16_wav_header(pcm_bytes.size(), sample_rate);
  out.reserve(44 + pcm_bytes.size());
  out.append(pcm_bytes);
  return out;
}

// ---- engine ---------------------------------------------------------------------------

// libcurl pools its handles per thread inside the HTTP client, so a session here is the
// settings every request of one engine shares; close() drops it and the next request
// makes a new one.
struct GeminiTTSEngine::Session {
  std::chrono::milliseconds timeout;
};

GeminiTTSEngine::GeminiTTSEngine(std::string base_url, std::chrono::milliseconds timeout)
    : base_url_(base_url.empty() ? http::service_url("gemini", DEFAULT_BASE_URL) : std::move(base_url)),
      timeout_(timeout) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

GeminiTTSEngine::~GeminiTTSEngine() = default;

// Callers get their own shared_ptr, so a close() on another thread cannot pull the settings away
// from a request that is still running.
std::shared_ptr<GeminiTTSEngine::Session> GeminiTTSEngine::ensure_session() {
  std::lock_guard lock(mutex_);
  if (!session_) {
    session_ = std::make_shared<Session>(Session{timeout_});
  }
  return session_;
}

void GeminiTTSEngine::close() {
  std::lock_guard lock(mutex_);
  session_.reset();
}

bool GeminiTTSEngine::has_session() const {
  std::lock_guard lock(mutex_);
  return session_ != nullptr;
}

namespace {

// The first missing step of candidates[0].content.parts[0].inlineData.data, or the data.
std::string audio_data(const json& answer, int status) {
  // Throws on every call, and the checks below depend on that: each one uses the pointer that the
  // check before it has just tested.
  auto fail = [status](const std::string& what) -> std::string {
    throw GeminiTTSError(ErrorKind::Upstream, "No audio data in response: " + what, status);
  };
  if (!answer.is_object()) fail("the answer is not an object");
  const json* c = jf::member(answer, "candidates");
  if (!c || !c->is_array()) fail("no candidates");
  // Tested before the [0] below, since indexing past the end of a const JSON array is undefined
  // behaviour.
  if (c->empty()) fail("empty candidates list");
  const json* content = jf::member((*c)[0], "content");
  if (!content || !content->is_object()) fail("no content in the first candidate");
  const json* parts = jf::member(*content, "parts");
  if (!parts || !parts->is_array()) fail("no parts in the content");
  if (parts->empty()) fail("empty parts list");
  const json* inline_data = jf::member((*parts)[0], "inlineData");
  if (!inline_data || !inline_data->is_object()) fail("no inlineData in the first part");
  const json* data = jf::member(*inline_data, "data");
  if (!data || !data->is_string()) fail("no data in inlineData");
  return data->get<std::string>();
}

}  // namespace

std::string GeminiTTSEngine::synthesize(const std::string& text, const std::string& voice_name,
                                        const std::string& api_key, const CancelToken* cancel) {
  auto session = ensure_session();

  // The lists are spelled out with json::array because the library reads a brace list of name and
  // value pairs as an object.
  json body = {
      {"contents", json::array({{{"parts", json::array({{{"text", text}}})}}})},
      {"generationConfig",
       {{"responseModalities", json::array({"AUDIO"})},
        {"speechConfig", {{"voiceConfig", {{"prebuiltVoiceConfig", {{"voiceName", voice_name}}}}}}}}},
  };

  // One limit for the whole exchange, connecting included. Every text that leaves here goes
  // through the client's scrubber: a server or proxy may echo the request address, key and
  // all, in its reply body or in a parser's message about it.
  ai::GeminiClient client(api_key, base_url_);
  client.set_cancel(cancel);
  // Never returns normally, so code after a call to it runs only when the check passed. The
  // default status 0 marks a failure without an answer, which synthesize_with_key looks for.
  auto fail = [&client](const std::string& message, ErrorKind kind, int status = 0) {
    throw GeminiTTSError(kind, client.scrub(message), status);
  };
  http::Response response;
  try {
    response = client.generate_content(MODEL, body, session->timeout, MAX_ANSWER_BYTES);
  } catch (const ai::AnswerTooLarge&) {
    fail(fmt::format("Speech answer too large: more than {} MiB for one segment", MAX_ANSWER_BYTES >> 20),
         ErrorKind::Internal);
  } catch (const http::Error& e) {
    using K = http::ErrorKind;
    // Transport kinds that are not listed below stay Internal.
    const K t = e.transport_kind();
    ErrorKind kind = ErrorKind::Internal;
    if (e.is_timeout()) kind = ErrorKind::Timeout;
    else if (t == K::Cancelled) kind = ErrorKind::Cancelled;
    else if (t == K::Connection || t == K::Tls || t == K::Incomplete || t == K::Protocol)
      kind = ErrorKind::Upstream;  // no answer: upstream status 0
    fail(e.what(), kind);
  }

  const int status = response.status;
  // Comes before the general check for 400 and above, which would otherwise give this status the
  // "HTTP 429: ..." text.
  if (status == 429) fail("429 Rate limit exceeded", ErrorKind::Upstream, status);
  // Masked before the cut, so no part of a key survives at the boundary.
  if (status >= 400)
    fail(fmt::format("HTTP {}: {}", status, text::left(client.scrub(response.body), 200)), ErrorKind::Upstream,
         status);

  auto parsed = response.parse_json();
  // The real status goes along, so an unreadable body is not mistaken for a lost connection
  // further up.
  if (!parsed.value) fail(parsed.message, ErrorKind::Upstream, status);
  // Releases up to 64 MiB before the audio text is copied out and decoded.
  response.body = std::string();  // the parsed answer holds it now
  const json answer = std::move(*parsed.value);
  auto pcm = base64_decode(audio_data(answer, status));
  if (!pcm) fail("Invalid Base64 audio data in response", ErrorKind::Upstream, status);
  return pcm_to_wav(*pcm, 24000);
}

std::string GeminiTTSEngine::synthesize_with_key(const std::string& text,
                                                 const std::string& voice_name,
                                                 ApiKeyStatus& key_status) {
  try {
    std::string wav = synthesize(text, voice_name, key_status.value);
    // Reached only when synthesize returned, so failed requests are not counted.
    key_status.increment();
    return wav;
  } catch (const GeminiTTSError& e) {
    if (e.kind() == ErrorKind::Timeout)
      throw GeminiTTSError(ErrorKind::Timeout, "Request timeout - API took too long to respond");
    // Only the transport branch of synthesize produces Upstream with status 0. The new error keeps
    // both values, so callers can still classify it.
    if (e.kind() == ErrorKind::Upstream && e.upstream_status() == 0)
      throw GeminiTTSError(ErrorKind::Upstream, std::string("Connection error: ") + e.what());
    if (e.upstream_status() == 429) key_status.mark_exhausted();
    // Rethrows the original error with its kind, status and text, for a 429 as for all that
    // matched nothing above.
    throw;
  }
}

std::filesystem::path quick_gemini_tts(const std::string& text, const std::string& voice,
                                       const std::string& api_key,
                                       const std::filesystem::path& output_path,
                                       const std::string& base_url) {
  GeminiTTSEngine engine(base_url);
  // Declared after the engine and therefore destroyed before it, also when synthesize or the write
  // throws.
  struct Closer {
    GeminiTTSEngine& e;
    ~Closer() { e.close(); }
  } closer{engine};
  std::string wav = engine.synthesize(text, voice, api_key);
  std::string error;
  // The write comes after a successful synthesis, so a failed request leaves an existing file as
  // it was.
  if (!json_store::write_text(output_path, wav, &error))
    throw GeminiTTSError(ErrorKind::Internal, "Cannot write " + output_path.string() + ": " + error);
  return output_path;
}

}  // namespace calderix::tts
