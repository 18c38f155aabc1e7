// The prompt sanitizer's two routes. The single route reads its body leniently (a prompt
// object pasted inside quotes is salvaged, a Base64 prompt decoded); the batch route takes
// a validated list. Prompts and keys are never logged.
#include "core/api/content_routes.h"

#include "core/util/codec.h"
#include "core/util/json_fields.h"
#include "core/util/json_limits.h"
#include "core/util/log.h"
#include "core/util/regex.h"
#include "core/util/text.h"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace calderix::api {

namespace {

constexpr const char* DEFAULT_ROUTE_MODEL = "gemini-2.5-flash";

regex::Regex make_regex(const char* pattern, bool caseless = false) {
  regex::Options options;
  options.caseless = caseless;
  auto c = regex::Regex::compile(pattern, options);
  if (!c.regex) throw std::logic_error(c.error);
  return *c.regex;
}

std::optional<std::string> first_group(const regex::Regex& re, const std::string& subject) {
  auto found = re.search(subject);
  if (found.matches.empty()) return std::nullopt;
  return std::string(found.matches[0][1].text(subject));
}

// The first `"prompt": "{ ... }"` of the body: from that "{" to the first "}" that a quote
// follows. The leftmost start with such an end is the first start at all (a later start
// sees less of the body), so one search for the start and one for the end do it in linear
// time, where a lazy pattern tried at every start was quadratic.
std::optional<std::string> salvaged_prompt_text(const std::string& raw) {
  static const regex::Regex start_re = make_regex(R"re("prompt"\s*:\s*"\{)re");
  auto found = start_re.search(raw);
  if (found.matches.empty()) return std::nullopt;
  const size_t brace = found.matches[0][0].end - 1;
  const size_t end = raw.find("}\"", brace + 1);
  if (end == std::string::npos) return std::nullopt;
  return raw.substr(brace, end + 1 - brace);
}

// A body whose prompt object stands inside quotes without escaping; null with `error` set
// when even that fails.
json salvage_body(const std::string& raw, std::string& error) {
  static const regex::Regex keys_re = make_regex(R"re("api_keys"\s*:\s*"([^"]*)")re");
  static const regex::Regex model_re = make_regex(R"re("model_name"\s*:\s*"([^"]*)")re");
  static const regex::Regex style_re = make_regex(R"re("preserve_style"\s*:\s*(true|false))re", true);
  auto prompt_text = salvaged_prompt_text(raw);
  if (!prompt_text) {
    error = "Invalid JSON format in request body";
    return nullptr;
  }
  auto prompt = json_limits::parse(*prompt_text, json_limits::API_MAX_DEPTH);
  if (!prompt.value) {
    error = "Failed to parse request body: " + prompt.message;
    return nullptr;
  }
  json body = json::object();
  body["prompt"] = std::move(*prompt.value);
  body["api_keys"] = first_group(keys_re, raw).value_or("");
  body["model_name"] = first_group(model_re, raw).value_or(DEFAULT_ROUTE_MODEL);
  auto style = first_group(style_re, raw);
  body["preserve_style"] = style ? text::ascii_lower(*style) == "true" : true;
  return body;
}

// At least `n` code points (counting stops there: a long prompt is not walked to its end).
bool has_code_points(std::string_view s, size_t n) {
  if (s.size() >= 4 * n) return true;
  return text::length(s) >= n;
}

// The text without its surrounding blanks; a copy (in `scratch`) only when it has some.
std::string_view stripped(const std::string& s, std::string& scratch) {
  const auto visible = [](unsigned char c) { return c > 0x20 && c < 0x7f; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
  scratch = text::strip(s);
  return scratch;
}

// Letters, digits, "+", "/" and "=": a table, since this walks every byte of a long prompt.
constexpr auto kBase64Chars = [] {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['+'] = t['/'] = t['='] = true;
  return t;
}();

bool base64_shaped(const std::string& prompt) {
  if (!has_code_points(prompt, 21)) return false;
  std::string scratch;
  const std::string_view t = stripped(prompt, scratch);
  if (t.empty()) return false;
  for (unsigned char c : t)
    if (!kBase64Chars[c]) return false;
  return true;
}

// The prompt as sent, or what its Base64 form holds (JSON when it parses, else text).
json decode_prompt(const json& prompt) {
  if (!prompt.is_string() || !base64_shaped(prompt.get_ref<const std::string&>())) return prompt;
  auto bytes = base64_decode(text::strip(prompt.get_ref<const std::string&>()));
  if (!bytes || !text::is_valid_utf8(*bytes)) return prompt;
  if (auto parsed = json_limits::parse(*bytes, json_limits::API_MAX_DEPTH); parsed.value) {
    log::console("[SanitizeAPI] Decoded base64 prompt as JSON");
    return std::move(*parsed.value);
  }
  log::console("[SanitizeAPI] Decoded base64 prompt as text");
  return json(*bytes);
}

// Whether decoding a Base64-shaped prompt could change the answer to a request whose keys
// are refused: only when the decoded text could fail the prompt checks, that is when it is
// UTF-8 and either JSON (null, a number, a short text...) or mostly blank. The first 48
// bytes tell in most cases, without decoding the rest: bytes that are no UTF-8, or a
// start that no JSON value has followed by a few visible characters, pass the checks
// whatever comes after (as the prompt as sent passes them).
bool decoding_may_matter(const json& prompt) {
  if (!prompt.is_string() || !base64_shaped(prompt.get_ref<const std::string&>())) return false;
  std::string scratch;
  const std::string_view t = stripped(prompt.get_ref<const std::string&>(), scratch);
  constexpr size_t kPrefix = 64;  // Base64 characters: 48 bytes
  if (t.size() <= kPrefix) return true;
  const std::string_view head = t.substr(0, kPrefix);
  if (head.find('=') != std::string_view::npos) return false;  // "=" inside: the whole decode fails
  const auto bytes = base64_decode(head);
  if (!bytes) return true;
  bool utf8 = false;  // the prefix, allowing a sequence cut at its end
  for (size_t cut = 0; cut < 4 && !utf8; ++cut) utf8 = text::is_valid_utf8(std::string_view(*bytes).substr(0, bytes->size() - cut));
  if (!utf8) return false;
  const size_t first = bytes->find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return true;
  const unsigned char c = static_cast<unsigned char>((*bytes)[first]);
  if (c >= 0x80 || std::string_view("ntf-0123456789[{\"").find(static_cast<char>(c)) != std::string_view::npos) return true;
  size_t visible = 0;
  for (unsigned char b : *bytes) visible += b > 0x20 && b < 0x7f;
  return visible < 5;
}

std::optional<std::string> text_member(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json reply_of(const json& result) {
  json reply = json::object();
  reply["status"] = result.value("success", false) ? "success" : "error";
  for (auto it = result.begin(); it != result.end(); ++it) reply[it.key()] = it.value();
  return reply;
}

Response sanitize_single(const Request& r) {
  // The router has parsed a JSON body already (with invalid UTF-8 repaired, which this route
  // treats as no JSON at all). The body is read where it is: a prompt of many MB is copied
  // once, and only for a request that goes on to the model.
  json own;
  const json* read = &r.body;
  const bool utf8 = text::is_valid_utf8(r.raw_body);
  if (!utf8 || r.body.is_null()) {
    auto parsed = utf8 ? json_limits::parse(r.raw_body, json_limits::API_MAX_DEPTH) : json_limits::ParseResult{};
    if (parsed.value) {
      own = std::move(*parsed.value);
    } else {
      std::string error;
      own = salvage_body(r.raw_body, error);
      if (own.is_null()) return Response::error(400, error);
    }
    read = &own;
  }
  const json& body = *read;
  if (!body.is_object()) return Response::error(500, "Sanitization failed: Request body must be a JSON object");

  // The keys are read before the prompt is decoded: when they are refused, the Base64 decode
  // is skipped unless it could change which refusal comes first (prompt checks before keys).
  static const json none;
  const auto keys_at = body.find("api_keys");
  const json& keys_value = keys_at == body.end() ? none : *keys_at;
  std::vector<std::string> keys;
  const char* keys_refused = nullptr;
  if (keys_value.is_string()) {
    if (keys_value.get_ref<const std::string&>().empty()) keys_refused = "At least one API key is required";
    else keys = ai::PromptSanitizer::split_keys(keys_value.get_ref<const std::string&>());
  } else if (keys_value.is_array() && !keys_value.empty()) {
    for (const auto& k : keys_value)
      if (k.is_string() && !text::strip(k.get_ref<const std::string&>()).empty())
        keys.push_back(text::strip(k.get_ref<const std::string&>()));
  } else {
    keys_refused = "At least one API key is required";
  }
  if (!keys_refused && keys.empty()) keys_refused = "No valid API keys provided";

  const auto prompt_at = body.find("prompt");
  const json& sent = prompt_at == body.end() ? none : *prompt_at;
  std::optional<json> decoded;
  if (!keys_refused || decoding_may_matter(sent)) decoded = decode_prompt(sent);
  const json& prompt = decoded ? *decoded : sent;
  if (prompt.is_null()) return Response::error(400, "Prompt is required");
  std::string scratch;
  if (prompt.is_string() && !has_code_points(stripped(prompt.get_ref<const std::string&>(), scratch), 5))
    return Response::error(400, "Prompt must be at least 5 characters");
  if (prompt.is_object() && prompt.empty()) return Response::error(400, "Prompt object cannot be empty");
  if (!prompt.is_string() && !prompt.is_object()) return Response::error(400, "Prompt must be a string or JSON object");
  if (keys_refused) return Response::error(400, keys_refused);

  const std::string model = text_member(body, "model_name").value_or(DEFAULT_ROUTE_MODEL);
  const bool preserve_style = jf::bool_or(body, "preserve_style", true);
  const auto context = text_member(body, "additional_context");

  // The checks above need no I/O; the call to the model runs on a worker.
  json taken = decoded ? std::move(*decoded) : sent;
  return Response::later([keys = std::move(keys), model, preserve_style, context, prompt = std::move(taken)] {
    std::optional<ai::PromptSanitizer> sanitizer;
    try {
      sanitizer.emplace(keys, model, content_route_services().sanitizer);
    } catch (const std::exception& e) {
      return Response::error(500, std::string("Failed to initialize sanitizer: ") + e.what());
    }
    try {
      return Response::json_body(reply_of(sanitizer->sanitize(prompt, preserve_style, context)));
    } catch (const std::exception& e) {
      return Response::error(500, std::string("Sanitization error: ") + e.what());
    }
  });
}

Response sanitize_batch(const Request& r) {
  const json& prompts = r.body.at("prompts");
  const json& keys = r.body.at("api_keys");
  if (prompts.empty()) return Response::error(400, "At least one prompt is required");
  // A text is no list of keys; an empty one holds none.
  if (keys.empty() || (keys.is_string() && keys.get_ref<const std::string&>().empty()))
    return Response::error(400, "At least one API key is required");
  return Response::later([body = r.body] {
    try {
      auto sanitizer = ai::PromptSanitizer::from_json_keys(body.at("api_keys"), body.at("model_name").get<std::string>(),
                                                           content_route_services().sanitizer);
      const auto context = text_member(body, "additional_context");
      const auto results = sanitizer.sanitize_batch(body.at("prompts"), body.at("preserve_style").get<bool>(), context);
      std::size_t ok = 0;
      for (const auto& res : results)
        if (res.value("success", false)) ++ok;
      return Response::json_body(json{{"status", "success"},
                                      {"total", results.size()},
                                      {"successful", ok},
                                      {"failed", results.size() - ok},
                                      {"results", results}});
    } catch (const std::exception& e) {
      return Response::error(500, std::string("Batch sanitization failed: ") + e.what());
    }
  });
}

}  // namespace

void register_sanitizer_routes(Router& router) {
  router.require_handler("sanitize_prompt_endpoint", [](const Request& r) {
    auto failed = [](const std::exception& e) {
      return Response::error(500, std::string("Sanitization failed: ") + e.what());
    };
    try {
      Response out = sanitize_single(r);
      if (out.then)
        out.then = [work = std::move(out.then), failed] {
          try {
            return work();
          } catch (const std::exception& e) {
            return failed(e);
          }
        };
      return out;
    } catch (const std::exception& e) {
      return failed(e);
    }
  });
  router.require_handler("sanitize_prompts_batch_endpoint", sanitize_batch);
}

}  // namespace calderix::api
