#include "core/ai/deepseek_client.h"

#include "core/util/error.h"
#include "core/util/mask.h"
#include "core/util/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace calderix::ai {

using json = nlohmann::ordered_json;

namespace {
std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
std::string without_key(std::string text, const std::string& key) {
  if (key.empty()) return text;
  const std::string masked = mask_prefix(key, 4);
  for (std::size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + masked.size()))
    text.replace(pos, key.size(), masked);
  return text;
}
}  // namespace

DeepSeekClient::DeepSeekClient(std::string api_key, std::string base_url)
    : api_key_(std::move(api_key)),
      base_url_(trim_slashes(base_url.empty() ? http::service_url("DEEPSEEK", DEFAULT_BASE_URL)
                                              : std::move(base_url))) {}

std::string DeepSeekClient::chat(const std::string& model, const std::string& prompt,
                                 std::chrono::milliseconds timeout, const CancelToken* cancel) const {
  http::Request r = http::Request::post(base_url_ + "/v1/chat/completions");
  r.set_header("Authorization", "Bearer " + api_key_);
  r.json_body(json{{"model", model},
                   {"messages", json::array({json{{"role", "user"}, {"content", prompt}}})},
                   {"response_format", {{"type", "json_object"}}}});
  r.timeout = timeout;
  r.cancel = cancel;
  if (!api_key_.empty()) r.redact.push_back(api_key_);

  http::Response resp;
  try {
    resp = http::send(r);
  } catch (const http::Error& e) {
    const std::string cause = without_key(e.what(), api_key_);
    if (e.is_timeout()) throw Error::timeout(cause);
    if (e.transport_kind() == http::ErrorKind::Cancelled) throw Error::cancelled(cause);
    throw Error::upstream(e.status(), cause);
  }
  const json answer = resp.json();
  if (!resp.ok()) {
    // The answer's own message says what went wrong ("Authentication Fails ..." for 401).
    std::string message;
    if (answer.is_object() && answer.contains("error")) {
      const json& err = answer["error"];
      if (err.is_object() && err.contains("message") && err["message"].is_string())
        message = err["message"].get<std::string>();
      else if (err.is_string())
        message = err.get<std::string>();
    }
    // Cleared of the key before it is cut, so no part of the key is left at the cut.
    if (message.empty()) message = text::left(without_key(resp.body, api_key_), 300);
    throw Error::upstream(resp.status,
                          without_key(fmt::format("DeepSeek API error {}: {}", resp.status, message), api_key_));
  }
  if (answer.is_object() && answer.contains("choices") && answer["choices"].is_array() &&
      !answer["choices"].empty()) {
    const json& choice = answer["choices"][0];
    if (choice.is_object() && choice.contains("message") && choice["message"].is_object()) {
      const json& msg = choice["message"];
      if (msg.contains("content") && msg["content"].is_string()) return msg["content"].get<std::string>();
    }
  }
  throw Error::upstream(resp.status, "DeepSeek returned no message content");
}

}  // namespace calderix::ai
