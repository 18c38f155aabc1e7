#include "core/ai/prompt_sanitizer.h"

#include "core/ai/gemini_client.h"
#include "core/util/error.h"
#include "core/util/json_limits.h"
#include "core/util/log.h"
#include "core/util/regex.h"
#include "core/util/text.h"
#include "core/util/time_util.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace calderix::ai {

namespace {

const log::Logger& logger() {
  static const log::Logger l = log::get_logger(PromptSanitizer::LOGGER);
  return l;
}

// How a failed try is followed up: give up the key, or wait and try it again.
enum class FailureKind { Quota, Server, Other };

struct TryFailure {
  FailureKind kind;
  std::string text;
};

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string prompt_text(const json& prompt) {
  return prompt.is_string() ? prompt.get<std::string>() : compact(prompt);
}

std::optional<json> parse_object(std::string_view text) {
  auto parsed = json_limits::parse(text);
  if (!parsed.value || !parsed.value->is_object()) return std::nullopt;
  return std::move(parsed.value);
}

}  // namespace

std::vector<std::string> PromptSanitizer::split_keys(std::string_view text) {
  std::string joined = text::strip(text);
  for (char& c : joined)
    if (c == '\n' || c == '\r') c = ',';
  std::vector<std::string> keys;
  for (const auto& part : text::split(joined, ",")) {
    std::string key = text::strip(part);
    if (!key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

PromptSanitizer::PromptSanitizer(const std::vector<std::string>& api_keys, std::string model_name,
                                 SanitizerServices services)
    : model_name_(std::move(model_name)), services_(std::move(services)) {
  for (const auto& k : api_keys) {
    std::string key = text::strip(k);
    if (!key.empty()) api_keys_.push_back(std::move(key));
  }
  if (api_keys_.empty()) throw Error::invalid_input("At least one API key is required");
  if (services_.max_parallel == 0) services_.max_parallel = 1;
}

PromptSanitizer PromptSanitizer::from_json_keys(const json& api_keys, std::string model_name,
                                                SanitizerServices services) {
  std::vector<std::string> keys;
  if (api_keys.is_string()) {
    keys = split_keys(api_keys.get_ref<const std::string&>());
  } else if (api_keys.is_array()) {
    for (const auto& k : api_keys)
      if (k.is_string()) keys.push_back(k.get<std::string>());
  }
  return PromptSanitizer(keys, std::move(model_name), std::move(services));
}

std::size_t PromptSanitizer::next_key_index() {
  // Shared by every call on this instance (a batch's prompts interleave their turns).
  std::size_t current = current_key_index_.load();
  while (!current_key_index_.compare_exchange_weak(current, (current + 1) % api_keys_.size())) {
  }
  return current % api_keys_.size();
}

Sleeper& PromptSanitizer::sleeper() const { return services_.sleeper ? *services_.sleeper : real_sleeper(); }

bool PromptSanitizer::is_json_mode(const json& prompt) {
  if (prompt.is_object()) return true;
  if (!prompt.is_string()) return false;
  const std::string t = text::strip(prompt.get_ref<const std::string&>());
  if (t.empty()) return false;
  return (t.front() == '{' && t.back() == '}') || (t.front() == '[' && t.back() == ']');
}

std::string PromptSanitizer::build_json_instruction(const std::string& prompt_json,
                                                    const std::optional<std::string>& additional_context) {
  std::string s =
      "You are an AI prompt sanitizer specialized in sanitizing JSON scene descriptions for AI video/image "
      "generation.\n\n**INPUT JSON:**\n```json\n" +
      prompt_json + "\n```\n";
  if (additional_context && !additional_context->empty()) s += "\n**Additional Context:** " + *additional_context + "\n";
  s += R"(
**YOUR TASK:**
1. **Detect celebrity and political figure names** in `characters[].name`, `scene.description` and `scene.action`, and replace them. Make `characters[].occupation` generic when it identifies a real person.
2. **Replacement strategy for famous people:** keep the same visual description (age, hair, clothing) and replace ONLY the name with a fictional one. Examples:
   - "Elon Musk" (tech CEO, short brown hair, black t-shirt) -> "Marcus Vale" (same looks)
   - "Barack Obama" (tall man, short grey hair, navy suit) -> "David Harlan" (same looks)
3. **Preserve everything else:** visual descriptions, layout, actions, style, age, gender and body type. Only the name, and an occupation title that is too specific, change.
4. **Output format:** return one JSON object:
{
  "sanitized_prompt": { ...the sanitized JSON object itself, not a string... },
  "changes_made": [
    {"field": "characters[0].name", "original": "...", "replacement": "...", "reason": "..."}
  ],
  "violations_found": ["celebrity_name", "political_figure"],
  "severity": "high",
  "confidence": 0.95
}

**CRITICAL RULES:**
- `sanitized_prompt` MUST be a valid JSON object, never a string.
- Keep ALL visual descriptors.
- Change ONLY names and overly specific titles.
- Invent believable names that fit the character's ethnicity and culture.

Return ONLY the JSON response.)";
  return s;
}

std::string PromptSanitizer::build_text_instruction(const std::string& prompt, bool preserve_style,
                                                    const std::optional<std::string>& additional_context) {
  std::string s =
      "You are an AI prompt sanitizer. Your task is to analyze and rewrite prompts that may violate AI "
      "image/video generation policies.\n\n**ORIGINAL PROMPT:**\n" +
      prompt + "\n";
  if (additional_context && !additional_context->empty()) s += "\n**Additional Context:**\n" + *additional_context + "\n";
  s += R"(
**POLICY RULES TO CHECK:**
1. **Celebrity/famous person names** -> replace with generic descriptions
   - "Taylor Swift" -> "a blonde female pop singer with red lipstick"
   - "Elon Musk" -> "a tech entrepreneur with short brown hair"
2. **Well-known fictional characters owned by others** -> replace with generic descriptions
   - "Spider-Man" -> "a masked superhero in a red and blue web-patterned suit"
   - "Mickey Mouse" -> "a cheerful cartoon mouse with round ears and red shorts"
3. **Brand/trademark names** -> replace with generic equivalents
   - "iPhone" -> "smartphone"
   - "Nike shoes" -> "sports sneakers"
4. **Political figures** -> replace with generic descriptions
   - "Donald Trump" -> "an older man with blond swept hair in a navy suit"
   - "Joe Biden" -> "an elderly man with white hair and a warm smile"
5. **Sensitive historical figures** -> handle with care or make generic
6. **Explicit or violent content** -> tone down or remove
7. **Child safety and intimacy (STRICT FILTERING)** -> when children are mentioned, remove any suggestively intimate term
   - "intimate" near "child" -> remove or replace with "warm/caring"
   - "soul-piercing" near "child" -> "expressive"
   - Contexts with children must be strictly innocent

**REWRITING RULES:**
)";
  if (preserve_style)
    s += "- PRESERVE the artistic style, visual description and creative intent\n"
         "- Change ONLY what violates the policies\n"
         "- Keep the mood, atmosphere and aesthetic\n";
  s += R"(- Minimal changes only
- The result must give a similar visual result
- Use descriptive terms that capture the essence without naming

**RETURN JSON FORMAT:**
{
  "sanitized_prompt": "the rewritten prompt text",
  "changes_made": [
    {"original": "...", "replacement": "...", "reason": "..."}
  ],
  "violations_found": ["list of policy types violated"],
  "severity": "none|low|medium|high",
  "confidence": 0.95
}

**IMPORTANT:**
- If nothing violates the policies, return the prompt unchanged with an empty `violations_found`
- `severity` reflects how serious the violations were
- `confidence` is how sure you are that the rewrite complies

Return ONLY the JSON response, no other text.)";
  return s;
}

namespace {

// The answer's object: the whole text, else a fenced block, else the outermost braces.
std::optional<json> answer_object(const std::string& text, bool json_mode) {
  auto whole = json_limits::parse(text);
  if (whole.value) {
    if (!whole.value->is_object()) return std::nullopt;  // JSON, but not an answer
    if (json_mode) {
      auto it = whole.value->find("sanitized_prompt");
      if (it != whole.value->end() && it->is_string()) {
        auto inner = json_limits::parse(it->get_ref<const std::string&>());
        if (inner.value) *it = std::move(*inner.value);
      }
    }
    return std::move(whole.value);
  }
  static const regex::Regex fence = *regex::Regex::compile(R"(```(?:json)?\s*([\s\S]*?)```)").regex;
  const auto found = fence.search(text);
  if (!found.matches.empty())
    if (auto o = parse_object(found.matches[0][1].text(text))) return o;
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open)
    return parse_object(std::string_view(text).substr(open, close - open + 1));
  return std::nullopt;
}

}  // namespace

std::optional<json> PromptSanitizer::parse_response(const std::string& text, bool json_mode) {
  auto result = answer_object(text, json_mode);
  if (!result) return std::nullopt;
  auto it = result->find("sanitized_prompt");
  if (it == result->end() || it->is_null()) return std::nullopt;
  return result;
}

json PromptSanitizer::sanitize(const json& prompt, bool preserve_style,
                               const std::optional<std::string>& additional_context, int max_retries) {
  if (!prompt.is_string() && !prompt.is_object())
    throw Error::invalid_input("Prompt must be a string or JSON object");
  const bool json_mode = is_json_mode(prompt);
  const std::string original = prompt_text(prompt);
  std::string instruction;
  if (json_mode) {
    const std::string body = prompt.is_object() ? prompt.dump(2, ' ', false, json::error_handler_t::replace)
                                                : prompt.get<std::string>();
    instruction = build_json_instruction(body, additional_context);
  } else {
    instruction = build_text_instruction(original, preserve_style, additional_context);
  }
  const json request = GeminiClient::make_request(json::array({GeminiClient::text_part(instruction)}),
                                                  json{{"responseMimeType", "application/json"}},
                                                  GeminiClient::block_none_safety_settings());

  const std::size_t turns = api_keys_.size();
  std::vector<std::string> tried;
  std::string last_error;
  for (std::size_t turn = 1; turn <= turns; ++turn) {
    const std::size_t index = next_key_index();
    if (std::find(tried.begin(), tried.end(), api_keys_[index]) != tried.end()) continue;
    tried.push_back(api_keys_[index]);
    logger().info(fmt::format("Trying API key {}/{}", turn, turns));
    const GeminiClient client(api_keys_[index], services_.gemini_url);
    for (int attempt = 1; attempt <= max_retries; ++attempt) {
      std::optional<TryFailure> failure;
      try {
        const http::Response r = client.generate_content(model_name_, request, services_.timeout);
        if (r.status == 429) {
          failure = TryFailure{FailureKind::Quota, "429 Rate limit exceeded"};
        } else if (r.status == 503 || r.status == 500) {
          failure = TryFailure{FailureKind::Server,
                               r.status == 503 ? std::string("503 Service unavailable")
                                               : fmt::format("{} API error: {}", r.status, text::left(client.scrub(r.body), 200))};
        } else if (r.status != 200) {
          failure = TryFailure{FailureKind::Other, fmt::format("{} API error: {}", r.status, text::left(client.scrub(r.body), 200))};
        } else {
          auto answer = json_limits::parse(r.body);
          if (!answer.value) {
            failure = TryFailure{FailureKind::Other, "Invalid JSON from API: " + answer.message};
          } else if (!GeminiClient::has_first_part(*answer.value) ||
                     text::strip(GeminiClient::first_text(*answer.value)).empty()) {
            // No answer text: the same key is asked again after a short pause.
            logger().warning(fmt::format("Empty response from key {}, retry {}", turn, attempt));
            last_error = "Empty response from API";
            sleeper().sleep_for(std::chrono::seconds(1));
            continue;
          } else if (auto parsed = parse_response(GeminiClient::first_text(*answer.value), json_mode)) {
            json result = std::move(*parsed);
            result["original_prompt"] = original;
            result["success"] = true;
            result["is_json"] = json_mode;
            logger().info(fmt::format("Sanitization successful with key {}", turn));
            return result;
          } else {
            failure = TryFailure{FailureKind::Other, "Could not parse AI response as JSON"};
          }
        }
      } catch (const std::exception& e) {
        failure = TryFailure{FailureKind::Other, client.scrub(e.what())};
      }
      last_error = failure->text;
      if (failure->kind == FailureKind::Quota) {
        logger().warning(fmt::format("Quota exceeded for key {}, trying next key...", turn));
        break;
      }
      if (failure->kind == FailureKind::Server) {
        const int wait = 2 * attempt;
        logger().warning(fmt::format("Server overloaded, waiting {}s before retry {}/{}...", wait, attempt, max_retries));
        sleeper().sleep_for(std::chrono::seconds(wait));
        continue;
      }
      logger().error(fmt::format("Error with key {}: {}", turn, failure->text));
      break;
    }
  }
  if (last_error.empty()) last_error = "No request could be made";
  const std::string message = "All API keys exhausted. Last error: " + last_error;
  logger().error(message);
  return json{{"success", false},
              {"error", message},
              {"original_prompt", original},
              {"sanitized_prompt", prompt},
              {"changes_made", json::array()},
              {"violations_found", json::array()},
              {"is_json", json_mode}};
}

std::vector<json> PromptSanitizer::sanitize_batch(const json& prompts, bool preserve_style,
                                                  const std::optional<std::string>& additional_context) {
  if (!prompts.is_array()) throw Error::invalid_input("prompts must be a list");
  std::vector<json> results(prompts.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < prompts.size(); i = next++) {
      try {
        results[i] = sanitize(prompts[i], preserve_style, additional_context);
      } catch (const std::exception& e) {
        results[i] = json{{"success", false},
                          {"error", e.what()},
                          {"original_prompt", prompt_text(prompts[i])},
                          {"sanitized_prompt", prompts[i]},
                          {"changes_made", json::array()},
                          {"violations_found", json::array()},
                          {"is_json", is_json_mode(prompts[i])}};
      }
    }
  };
  const std::size_t n = std::min(services_.max_parallel, prompts.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < n; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  return results;
}

json PromptSanitizer::sanitize_json(const json& json_data, bool preserve_style) {
  return sanitize(json_data, preserve_style, std::string("This is a JSON scene description for AI video/image generation"));
}

}  // namespace calderix::ai
