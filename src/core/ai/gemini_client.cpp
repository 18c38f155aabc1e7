#include "core/ai/gemini_client.h"

#include "core/util/codec.h"
#include "core/util/error.h"
#include "core/util/mask.h"
#include "core/util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

namespace calderix::ai {

namespace {

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// "scheme://host:port" in lower case, from the start of a URL.
std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto rest = url.substr(scheme_end + 3);
  auto host_end = rest.find_first_of("/?#");
  std::string origin(url.substr(0, scheme_end + 3 + std::min(host_end, rest.size())));
  if (auto at = origin.find('@'); at != std::string::npos) origin.erase(scheme_end + 3, at - scheme_end - 2);
  return text::ascii_lower(origin);
}

// A file name from an answer ("files/abc-123") as a path: every character outside the
// unreserved set and "/" is percent-encoded, so the answer cannot add a query or fragment.
std::string encode_path(std::string_view name) {
  std::string out;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/')
      out += c;
    else
      out += fmt::format("%{:02X}", u);
  }
  return out;
}

// Whether the URL's query already names `param` ("?key=..." or "&key=...").
bool has_query_param(std::string_view url, std::string_view param) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return false;
  auto query = url.substr(q + 1, url.find('#') == std::string_view::npos ? std::string_view::npos
                                                                          : url.find('#') - q - 1);
  for (std::size_t pos = 0; pos <= query.size();) {
    auto amp = query.find('&', pos);
    auto field = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (field.substr(0, field.find('=')) == param) return true;
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return false;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

GeminiClient::GeminiClient(std::string api_key, std::string base_url)
    : api_key_(std::move(api_key)),
      base_url_(trim_slashes(base_url.empty() ? http::service_url("GEMINI", DEFAULT_BASE_URL)
                                              : std::move(base_url))) {}

json GeminiClient::text_part(std::string text) { return json{{"text", std::move(text)}}; }

json GeminiClient::inline_data_part(std::string_view mime_type, std::string_view bytes) {
  return json{{"inlineData", {{"mimeType", mime_type}, {"data", base64_encode(bytes)}}}};
}

json GeminiClient::file_data_part(std::string mime_type, std::string file_uri) {
  return json{{"fileData", {{"mimeType", std::move(mime_type)}, {"fileUri", std::move(file_uri)}}}};
}

json GeminiClient::block_none_safety_settings() {
  json list = json::array();
  for (const char* c : {"HARM_CATEGORY_HARASSMENT", "HARM_CATEGORY_HATE_SPEECH",
                        "HARM_CATEGORY_SEXUALLY_EXPLICIT", "HARM_CATEGORY_DANGEROUS_CONTENT"})
    list.push_back(json{{"category", c}, {"threshold", "BLOCK_NONE"}});
  return list;
}

json GeminiClient::make_request(json parts, json generation_config, json safety_settings) {
  json body = json::object();
  body["contents"] = json::array({json{{"parts", std::move(parts)}}});
  if (!safety_settings.is_null()) body["safetySettings"] = std::move(safety_settings);
  if (!generation_config.is_null()) body["generationConfig"] = std::move(generation_config);
  return body;
}

std::string GeminiClient::block_reason(const json& answer) {
  if (!answer.is_object()) return {};
  auto fb = answer.find("promptFeedback");
  if (fb == answer.end() || !fb->is_object()) return {};
  auto r = fb->find("blockReason");
  if (r == fb->end() || r->is_null()) return {};
  return r->is_string() ? r->get<std::string>() : r->dump();
}

namespace {
const json* first_part(const json& answer) {
  if (!answer.is_object()) return nullptr;
  auto c = answer.find("candidates");
  if (c == answer.end() || !c->is_array() || c->empty() || !(*c)[0].is_object()) return nullptr;
  auto content = (*c)[0].find("content");
  if (content == (*c)[0].end() || !content->is_object()) return nullptr;
  auto parts = content->find("parts");
  if (parts == content->end() || !parts->is_array() || parts->empty()) return nullptr;
  return &(*parts)[0];
}
}  // namespace

bool GeminiClient::has_first_part(const json& answer) { return first_part(answer) != nullptr; }

std::string GeminiClient::first_text(const json& answer) {
  const json* part = first_part(answer);
  if (!part || !part->is_object()) return {};
  auto t = part->find("text");
  return t != part->end() && t->is_string() ? t->get<std::string>() : std::string();
}

std::string GeminiClient::answer_text(const http::Response& resp) const {
  if (resp.status == 429) throw Error::upstream(429, "Rate limit exceeded (429)");
  if (resp.status == 503) throw Error::upstream(503, "Service unavailable (503)");
  if (resp.status != 200)
    throw Error::upstream(resp.status, fmt::format("API error {}: {}", resp.status, text::left(scrub(resp.body), 300)));
  const json answer = resp.bounded_json("Gemini");
  if (const std::string reason = block_reason(answer); !reason.empty())
    throw Error::upstream(resp.status, "Content blocked: " + reason);
  if (!has_first_part(answer)) throw Error::upstream(resp.status, "No response from API");
  return first_text(answer);
}

std::string GeminiClient::url(std::string_view path) const {
  return http::with_query(base_url_ + "/" + std::string(path), {{"key", api_key_}});
}

std::string GeminiClient::scrub(std::string text) const {
  if (api_key_.empty()) return text;
  replace_all(text, api_key_, mask_prefix(api_key_, 4));
  const std::string encoded = http::url_encode(api_key_);
  if (encoded != api_key_) replace_all(text, encoded, mask_prefix(api_key_, 4));
  return text;
}

http::Response GeminiClient::send(http::Request request) const {
  if (!request.cancel) request.cancel = cancel_;
  if (!api_key_.empty()) {
    request.redact.push_back(api_key_);
    request.redact.push_back(http::url_encode(api_key_));
  }
  try {
    return http::send(request);
  } catch (const http::Error& e) {
    throw http::Error(e.transport_kind(), scrub(e.what()));
  }
}

http::Response GeminiClient::generate_content(std::string_view model, const json& body,
                                              std::chrono::milliseconds timeout, std::uint64_t max_body_bytes) const {
  http::Request r = http::Request::post(url(fmt::format("v1beta/models/{}:generateContent", encode_path(model))));
  r.json_body(body);
  r.timeout = timeout;
  r.cancel = cancel_;
  if (max_body_bytes == 0) return send(std::move(r));
  if (!api_key_.empty()) {
    r.redact.push_back(api_key_);
    r.redact.push_back(http::url_encode(api_key_));
  }
  std::string collected;
  bool too_large = false;
  http::Response answer;
  try {
    answer = http::stream(r, [&](std::string_view chunk) {
      if (collected.size() + chunk.size() > max_body_bytes) {
        too_large = true;
        return false;
      }
      collected.append(chunk);
      return true;
    });
  } catch (const http::Error& e) {
    if (too_large)
      throw AnswerTooLarge(http::ErrorKind::Cancelled, fmt::format("the answer is larger than {} bytes", max_body_bytes));
    throw http::Error(e.transport_kind(), scrub(e.what()));
  }
  if (answer.ok()) answer.body = std::move(collected);
  return answer;
}

http::Response GeminiClient::start_upload(std::string_view display_name, std::uint64_t size,
                                          std::string_view mime_type,
                                          std::chrono::milliseconds timeout) const {
  http::Request r = http::Request::post(url("upload/v1beta/files"));
  r.json_body(json{{"file", {{"display_name", display_name}}}});
  r.set_header("X-Goog-Upload-Protocol", "resumable");
  r.set_header("X-Goog-Upload-Command", "start");
  r.set_header("X-Goog-Upload-Header-Content-Length", std::to_string(size));
  r.set_header("X-Goog-Upload-Header-Content-Type", std::string(mime_type));
  r.set_header("Content-Type", "application/json");
  r.timeout = timeout;
  return send(std::move(r));
}

http::Response GeminiClient::upload_file(std::string_view upload_url, const std::filesystem::path& file,
                                         std::string_view mime_type,
                                         std::chrono::milliseconds timeout) const {
  // The key goes only to the service's own origin, never to an address an answer named
  // elsewhere; the upload address carries its own session id. An address that already
  // names a key (the service may echo it) keeps it as the one key.
  std::string target(upload_url);
  if (origin_of(target) == origin_of(base_url_) && !has_query_param(target, "key"))
    target = http::with_query(target, {{"key", api_key_}});
  http::Request r = http::Request::post(std::move(target));
  r.file_body(file, std::string(mime_type));
  r.set_header("X-Goog-Upload-Command", "upload, finalize");
  r.set_header("X-Goog-Upload-Offset", "0");
  r.timeout = timeout;
  return send(std::move(r));
}

http::Response GeminiClient::get_file(std::string_view name, std::chrono::milliseconds timeout) const {
  http::Request r = http::Request::get(url("v1beta/" + encode_path(name)));
  r.timeout = timeout;
  return send(std::move(r));
}

http::Response GeminiClient::delete_file(std::string_view name, std::chrono::milliseconds timeout) const {
  http::Request r = http::Request::del(url("v1beta/" + encode_path(name)));
  r.timeout = timeout;
  return send(std::move(r));
}

std::string video_mime_type(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> types = {
      {".mp4", "video/mp4"},        {".m4v", "video/x-m4v"},       {".mov", "video/quicktime"},
      {".qt", "video/quicktime"},   {".avi", "video/x-msvideo"},   {".mkv", "video/x-matroska"},
      {".webm", "video/webm"},      {".mpeg", "video/mpeg"},       {".mpg", "video/mpeg"},
      {".mpe", "video/mpeg"},       {".m1v", "video/mpeg"},        {".3gp", "video/3gpp"},
      {".3g2", "video/3gpp2"},      {".flv", "video/x-flv"},       {".wmv", "video/x-ms-wmv"},
      {".ts", "video/mp2t"},        {".ogv", "video/ogg"},         {".mp3", "audio/mpeg"},
      {".wav", "audio/x-wav"},      {".m4a", "audio/mp4"},         {".aac", "audio/aac"},
      {".ogg", "audio/ogg"},        {".flac", "audio/flac"},       {".png", "image/png"},
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"}};
  const std::string ext = text::ascii_lower(file.extension().string());
  auto it = types.find(ext);
  return it == types.end() ? "video/mp4" : it->second;
}

}  // namespace calderix::ai
