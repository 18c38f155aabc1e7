#pragma once
// Rewrites an image or video prompt (plain text or a JSON scene description) through Gemini so
// that a generator will not refuse it: real people, others' fictional characters, brands and
// unsafe wording are replaced while the look and intent stay. Requests go over several keys in
// turn, each retried by the kind of failure. Calls block; a batch runs its prompts together on
// a small bounded set of threads of its own.
//
// Service failures never throw: the result map says `success` false with the cause. An answer
// that cannot be read as the expected JSON counts as a failed try, so the prompt as sent is
// never handed back as if it had been sanitized.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calderix {
class Sleeper;
}

namespace calderix::ai {

using json = nlohmann::ordered_json;

struct SanitizerServices {
  std::string gemini_url;       // empty: CALDERIX_GEMINI_URL, else the Gemini address
  Sleeper* sleeper = nullptr;   // null: the real sleeper
  std::chrono::milliseconds timeout{60'000};
  std::size_t max_parallel = 8;  // prompts of one batch in flight at once
};

class PromptSanitizer {
 public:
  static constexpr const char* DEFAULT_MODEL = "gemini-2.0-flash";
  static constexpr const char* LOGGER = "PromptSanitizer";

  // Trims the text, turns line breaks into commas, splits at commas; blanks dropped.
  static std::vector<std::string> split_keys(std::string_view text);
  // Keys trimmed, empty ones dropped. Throws calderix::Error (InvalidInput) "At least one API
  // key is required" when none is left.
  explicit PromptSanitizer(const std::vector<std::string>& api_keys, std::string model_name = DEFAULT_MODEL,
                           SanitizerServices services = {});
  // A list of texts or one text (split_keys); anything else holds no key.
  static PromptSanitizer from_json_keys(const json& api_keys, std::string model_name = DEFAULT_MODEL,
                                        SanitizerServices services = {});

  const std::vector<std::string>& api_keys() const { return api_keys_; }
  const std::string& model_name() const { return model_name_; }

  // `prompt` is a text or an object; anything else throws calderix::Error (InvalidInput).
  json sanitize(const json& prompt, bool preserve_style = true,
                const std::optional<std::string>& additional_context = std::nullopt, int max_retries = 3);
  // Results in the order of `prompts` (a list). A prompt of the wrong kind gives a failed
  // result of its own instead of stopping the batch.
  std::vector<json> sanitize_batch(const json& prompts, bool preserve_style = true,
                                   const std::optional<std::string>& additional_context = std::nullopt);
  json sanitize_json(const json& json_data, bool preserve_style = true);

  // ---- inner steps, public for tests ----
  // JSON mode: an object, or a text that trimmed is {...} or [...].
  static bool is_json_mode(const json& prompt);
  static std::string build_json_instruction(const std::string& prompt_json,
                                            const std::optional<std::string>& additional_context);
  static std::string build_text_instruction(const std::string& prompt, bool preserve_style,
                                            const std::optional<std::string>& additional_context);
  // The answer's object (whole text, first fenced block, first "{" to last "}"); in JSON mode
  // a `sanitized_prompt` written as JSON text is parsed in place. Nothing when no object with
  // a `sanitized_prompt` can be read.
  static std::optional<json> parse_response(const std::string& text, bool json_mode);

 private:
  std::size_t next_key_index();
  Sleeper& sleeper() const;

  std::vector<std::string> api_keys_;
  std::string model_name_;
  SanitizerServices services_;
  std::atomic<std::size_t> current_key_index_{0};
};

}  // namespace calderix::ai
