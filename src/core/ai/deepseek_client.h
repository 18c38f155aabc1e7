#pragma once
// DeepSeek chat completions (one user message, JSON output). The key travels in the
// Authorization header and never appears in an error text.
#include "core/util/http_client.h"

#include <chrono>
#include <string>

namespace calderix::ai {

class DeepSeekClient {
 public:
  static constexpr const char* DEFAULT_BASE_URL = "https://api.deepseek.com";

  // `base_url` empty: CALDERIX_DEEPSEEK_URL when set, else the production address.
  explicit DeepSeekClient(std::string api_key, std::string base_url = "");

  const std::string& base_url() const { return base_url_; }

  // POST /v1/chat/completions; returns choices[0].message.content. Throws
  // calderix::Error: "DeepSeek API error <status>: <the answer's error message>" for a
  // failing status ("... 401: ..." for a refused key), "DeepSeek returned no message
  // content" when the answer lacks it, or the transport error (time-out included).
  // `cancel`, when set during the call, ends it within about a second (ErrorKind::Cancelled).
  std::string chat(const std::string& model, const std::string& prompt,
                   std::chrono::milliseconds timeout = std::chrono::seconds(120),
                   const CancelToken* cancel = nullptr) const;

 private:
  std::string api_key_;
  std::string base_url_;
};

}  // namespace calderix::ai
