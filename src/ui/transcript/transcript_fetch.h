#pragma once
// One video's transcript as the Transcript Downloader fetches it (on a worker): the video's
// own transcript in the chosen language, else a generated one translated into it. Failures
// throw calderix::Error with the screen's text; no Qt here.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/media/transcript_client.h"
#include "core/util/error.h"

namespace calderix::ui {

// Makes the client for one fetch; the proxy is "" for none.
using TranscriptClientFactory = std::function<std::unique_ptr<media::TranscriptClient>(const std::string& proxy)>;
TranscriptClientFactory default_transcript_client_factory();

// A failure the screen tells in its own words: the key of its text and what the service said
// (empty when nothing), so the row can say it again in another language.
class TranscriptScreenError : public Error {
 public:
  TranscriptScreenError(ErrorKind kind, std::string key, std::string detail, int upstream_status = 0);
  const std::string& key() const { return key_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string key_, detail_;
};

// Generated languages tried for a translation, in this order.
const std::vector<std::string>& translation_source_languages();

std::vector<media::TranscriptSnippet> fetch_screen_transcript(const TranscriptClientFactory& make_client,
                                                              const std::string& video_id,
                                                              const std::string& language,
                                                              const std::string& proxy);

}  // namespace calderix::ui
