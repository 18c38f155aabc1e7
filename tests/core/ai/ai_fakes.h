#pragma once
// Answers in the shapes Gemini and DeepSeek give, for the fake servers of these tests.
#include "fakes/fake_server.h"

#include <nlohmann/json.hpp>

#include <string>

namespace calderix::ai::testing {

using json = nlohmann::ordered_json;
using calderix::testing::Answer;

inline json gemini_answer(const std::string& text) {
  return json{{"candidates", json::array({json{{"content", {{"parts", json::array({json{{"text", text}}})}}}}})}};
}

inline Answer gemini_text(const std::string& text) { return Answer::json(gemini_answer(text)); }

inline Answer deepseek_text(const std::string& content) {
  return Answer::json(json{{"choices", json::array({json{{"message", {{"role", "assistant"}, {"content", content}}}}})}});
}

inline constexpr const char* kKey = "AIzaTEST-secret-key-123456";
inline constexpr const char* kGenPath = "/v1beta/models/gemini-2.5-flash:generateContent";

}  // namespace calderix::ai::testing
