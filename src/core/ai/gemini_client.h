#pragma once
// The one Gemini REST client: content generation (text, inline data and file parts, JSON
// output, safety settings) and the file store (resumable upload, status, deletion).
// Every request carries the key in the query parameter `key`; error texts never show it.
// Answers come back as they are (status, headers, body) so each caller words its own errors.
#include "core/util/http_client.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace calderix::ai {

using json = nlohmann::ordered_json;

// An answer cut off at the caller's size limit.
class AnswerTooLarge : public http::Error {
 public:
  using http::Error::Error;
};

class GeminiClient {
 public:
  static constexpr const char* DEFAULT_BASE_URL = "https://generativelanguage.googleapis.com";

  // `base_url` empty: CALDERIX_GEMINI_URL when set, else the production address.
  explicit GeminiClient(std::string api_key, std::string base_url = "");

  const std::string& base_url() const { return base_url_; }

  // ---- request pieces ----
  static json text_part(std::string text);
  static json inline_data_part(std::string_view mime_type, std::string_view bytes);  // base64'd here
  static json file_data_part(std::string mime_type, std::string file_uri);
  // BLOCK_NONE for harassment, hate speech, sexually explicit and dangerous content.
  static json block_none_safety_settings();
  // {"contents": [{"parts": parts}], "safetySettings"?: ..., "generationConfig"?: ...};
  // null arguments are left out.
  static json make_request(json parts, json generation_config = nullptr, json safety_settings = nullptr);

  // ---- answer readers (lenient: a wrong shape gives the empty value) ----
  static std::string block_reason(const json& answer);  // promptFeedback.blockReason
  static bool has_first_part(const json& answer);       // candidates[0].content.parts[0] exists
  static std::string first_text(const json& answer);    // candidates[0].content.parts[0].text

  // The text of a generateContent answer, or the failure in the wording every text caller
  // shares: "Rate limit exceeded (429)", "Service unavailable (503)", "API error <status>:
  // <first 300 characters of the body>", "Content blocked: <reason>", "No response from API"
  // (no candidate or no part). A part without text gives the empty text.
  std::string answer_text(const http::Response& response) const;

  // ---- calls; transport failures throw http::Error with the key masked ----
  // POST v1beta/models/<model>:generateContent
  // A 2xx body longer than max_body_bytes (0: no limit) fails with AnswerTooLarge as soon
  // as it passes the mark, so a huge answer never fills memory.
  http::Response generate_content(std::string_view model, const json& body,
                                  std::chrono::milliseconds timeout, std::uint64_t max_body_bytes = 0) const;
  // POST upload/v1beta/files (resumable start). The upload address is the answer's
  // X-Goog-Upload-URL header.
  http::Response start_upload(std::string_view display_name, std::uint64_t size,
                              std::string_view mime_type, std::chrono::milliseconds timeout) const;
  // POST the file, streamed from disk, to the upload address ("upload, finalize" at offset 0).
  http::Response upload_file(std::string_view upload_url, const std::filesystem::path& file,
                             std::string_view mime_type, std::chrono::milliseconds timeout) const;
  // GET / DELETE v1beta/<name> ("files/abc").
  http::Response get_file(std::string_view name, std::chrono::milliseconds timeout) const;
  http::Response delete_file(std::string_view name, std::chrono::milliseconds timeout) const;

  // Replaces the key (and its URL-encoded form) in `text` by a masked form.
  std::string scrub(std::string text) const;

  // Every later call ends within about a second once `cancel` is set (ErrorKind::Cancelled);
  // the caller keeps the token alive while the client calls. Null: no cancel.
  void set_cancel(const CancelToken* cancel) { cancel_ = cancel; }

 private:
  std::string url(std::string_view path) const;  // base + "/" + path + "?key=..."
  http::Response send(http::Request request) const;

  std::string api_key_;
  std::string base_url_;
  const CancelToken* cancel_ = nullptr;
};

// MIME type for a file name by its extension ("video/mp4" when unknown or missing).
std::string video_mime_type(const std::filesystem::path& file);

}  // namespace calderix::ai
