/*
 * Turns one request for a video's transcript into snippets or a thrown error that the screen can
 * show. The work runs straight through on the calling thread: a client is made, the tracks are
 * listed once, and both the direct route and the translated route choose from that same list.
 * Failures while listing or translating become errors that carry a text key, while a failed direct
 * fetch passes on the client's own message.
 */
#include "ui/transcript/transcript_fetch.h"

#include <stdexcept>

#include "core/i18n.h"
#include "core/util/error.h"
#include "core/util/log.h"

namespace calderix::ui {

using media::TranscriptError;
using media::TranscriptFailure;

TranscriptClientFactory default_transcript_client_factory() {
  return [](const std::string& proxy) -> std::unique_ptr<media::TranscriptClient> {
    media::YouTubeClientOptions options;
    options.proxy = proxy;
    return std::make_unique<media::YouTubeTranscriptClient>(options);
  };
}

const std::vector<std::string>& translation_source_languages() {
  // Built on first use and kept for the life of the process, so the returned reference stays valid
  // for callers.
  static const std::vector<std::string> langs = {"en", "ja", "vi", "ko", "zh-Hans"};
  return langs;
}

// The base class is initialised before the members, so the key is still whole when its text is
// looked up and is moved only afterwards. With the detail "timed out" the message reads as the
// translated text followed by ": timed out"; with no detail the colon is left out too.
TranscriptScreenError::TranscriptScreenError(ErrorKind kind, std::string key, std::string detail, int upstream_status)
    : Error(kind, i18n::t(key) + (detail.empty() ? "" : ": " + detail), upstream_status),
      key_(std::move(key)),
      detail_(std::move(detail)) {}

std::vector<media::TranscriptSnippet> fetch_screen_transcript(const TranscriptClientFactory& make_client,
                                                              const std::string& video_id,
                                                              const std::string& language,
                                                              const std::string& proxy) {
  if (!proxy.empty()) {
    // Scheme, host and port only: never the proxy's user name or password.
    log::console("[TranscriptDownloader] Using proxy: " + log::escape_control(media::proxy_display(proxy)));
  }
  auto client = make_client(proxy);
  log::consolef("[TranscriptDownloader] Listing transcripts for {}", video_id);
  std::vector<media::TranscriptTrack> tracks;
  try {
    tracks = client->list(video_id);
  } catch (const TranscriptError& e) {
    // What the site answered is said as such; only a site that gave no answer is a
    // connection error.
    switch (e.failure()) {
      // No detail is passed here, as the text for this key says everything.
      case TranscriptFailure::TranscriptsDisabled:
        throw TranscriptScreenError(ErrorKind::NotFound, "transcriptDownloader.errorTranscriptsDisabled", "");
      case TranscriptFailure::VideoUnavailable:
        throw TranscriptScreenError(ErrorKind::NotFound, "transcriptDownloader.errorNotAvailable", e.reason(),
                                    e.upstream_status());
      case TranscriptFailure::InvalidAnswer:
        throw TranscriptScreenError(e.kind(), "transcriptDownloader.errorSiteAnswer", e.what(), e.upstream_status());
      case TranscriptFailure::TooManyRequests:
        throw TranscriptScreenError(e.kind(), "transcriptDownloader.errorTooManyRequests", "", e.upstream_status());
      default:
        throw TranscriptScreenError(e.kind(), "transcriptDownloader.errorConnection", e.what(), e.upstream_status());
    }
  } catch (const std::exception& e) {
    throw TranscriptScreenError(ErrorKind::Upstream, "transcriptDownloader.errorConnection", e.what());
  }

  try {
    // A missing language is the one failure that leads on to translation. Other transcript errors
    // are rethrown below with their kind and status kept, so a refused request isn't followed by a
    // second attempt.
    const auto& track = media::find_transcript(tracks, {language});
    auto snippets = client->fetch(track);
    log::consolef("[TranscriptDownloader] Found {} transcript for {} ({} segments)", language, video_id,
                  snippets.size());
    return snippets;
  } catch (const TranscriptError& e) {
    if (e.failure() != TranscriptFailure::NoTranscriptFound) throw Error(e.kind(), e.what(), e.upstream_status());
  }

  log::consolef("[TranscriptDownloader] No {} transcript for {}; translating a generated one", language, video_id);
  try {
    const auto& generated = media::find_generated_transcript(tracks, translation_source_languages());
    auto snippets = client->fetch(generated, language);
    log::consolef("[TranscriptDownloader] Translated {} -> {} for {} ({} segments)", generated.language_code,
                  language, video_id, snippets.size());
    return snippets;
  } catch (const std::exception& e) {
    // Whatever fails on this route, be it no generated track in the listed languages or a failed
    // fetch, reaches the screen under one key, with the cause as its detail.
    throw TranscriptScreenError(ErrorKind::Upstream, "transcriptDownloader.errorTranslate", e.what());
  }
}

}  // namespace calderix::ui
