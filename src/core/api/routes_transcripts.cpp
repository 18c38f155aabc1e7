// Routes 19 and 20: a video's transcript through our transcript client, in TXT, SRT or JSON.
#include "core/api/api_server.h"
#include "core/api/media_routes.h"
#include "core/media/transcript_client.h"
#include "core/media/transcript_format.h"
#include "core/media/video_links.h"
#include "core/util/json_fields.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace calderix::api {

namespace {

using media::TranscriptError;
using media::TranscriptFailure;

// A missing parameter comes back empty, and get_transcript takes empty as "not given" for each of
// its options.
std::string query_text(const Request& r, const char* name) {
  return jf::string_or(r.query, name);
}

Response get_transcript(const Request& r) {
  std::string format = query_text(r, "format");
  if (format.empty()) format = "txt";
  // Checked before any network call. The comparison is case-sensitive, so "SRT" is refused.
  if (format != "txt" && format != "srt" && format != "json")
    return Response::error(400, "Invalid format. Must be one of: txt, srt, json");

  std::optional<std::string> video_id;
  std::string path_id = jf::string_or(r.path_params, "idYtb");
  if (!path_id.empty()) video_id = media::extract_youtube_video_id(path_id);
  // The id in the path comes first, and "v" is tried when the path has none or holds one that
  // can't be parsed. Both go through the same extraction.
  if (!video_id) video_id = media::extract_youtube_video_id(query_text(r, "v"));
  if (!video_id)
    return Response::error(400,
                           "Missing or invalid YouTube video ID. Use /api/v1/transcript/{VIDEO_ID} or "
                           "/api/v1/transcript?v={VIDEO_ID}");

  std::string language = query_text(r, "language");
  // Stripped first, so a value of only blanks means no proxy.
  std::string proxy = text::strip(query_text(r, "proxy"));
  log::consolef("[Transcript API] Fetching transcript for video: {}, lang: {}", *video_id,
                language.empty() ? "auto" : log::escape_control(language));
  media::YouTubeClientOptions options;
  if (!proxy.empty()) {
    // Scheme, host and port only: the proxy's user and password never reach the console.
    log::console("[Transcript API] Using proxy: " + log::escape_control(media::proxy_display(proxy)));
    options.proxy = proxy;
  }
  // The client is built for each request, because the proxy belongs to the request.
  media::YouTubeTranscriptClient client(options);

  std::vector<media::TranscriptTrack> tracks;
  try {
    tracks = client.list(*video_id);
  } catch (const TranscriptError& e) {
    // Disabled transcripts are a fact about the video and answer 404; every other TranscriptError
    // while listing is reported as a connection problem with 503.
    if (e.failure() == TranscriptFailure::TranscriptsDisabled)
      return Response::error(404, "Transcripts are disabled for this video");
    return Response::error(503, std::string("Connection error: ") + e.what());
  }
  json available = json::array();
  // The codes keep the order of the tracks. They supply the default language and the list in a
  // success answer, while the detailed list above goes out only when the fallback fails.
  std::vector<std::string> codes;
  for (const auto& t : tracks) {
    available.push_back({{"code", t.language_code},
                         {"name", t.language},
                         {"is_generated", t.is_generated},
                         {"is_translatable", t.is_translatable}});
    codes.push_back(t.language_code);
  }
  // With no language asked, the first track decides: codes "de", "en" give "de". An asked language
  // is kept even if no track has it, and the steps below deal with that.
  std::string target = language.empty() ? (codes.empty() ? "" : codes.front()) : language;
  if (target.empty()) return Response::error(404, "No transcripts available for this video");
  log::console("[Transcript API] Using language: " + log::escape_control(target) +
               (language.empty() ? " (auto-detected)" : ""));

  std::string used = target;
  std::optional<std::vector<media::TranscriptSnippet>> snippets;
  try {
    const auto& track = media::find_transcript(tracks, {target});
    snippets = client.fetch(track);
    log::consolef("[Transcript API] Found direct transcript with {} segments", snippets->size());
  } catch (const TranscriptError& e) {
    // Only a missing language goes on to the fallback. Any other failure answers 500, so a failed
    // download isn't covered up by a transcript in another language.
    if (e.failure() != TranscriptFailure::NoTranscriptFound) return Response::error(500, e.what());
  }
  // Falls back to the first track: asked for "fr" with tracks "de" and "en", the caller gets the
  // "de" transcript, and used is set so that the answer says so.
  if (!snippets && !tracks.empty()) {
    try {
      used = tracks.front().language_code;
      snippets = client.fetch(tracks.front());
      log::consolef("[Transcript API] Using first available transcript: {} with {} segments", used,
                    snippets->size());
    } catch (const std::exception& e) {
      return Response::error_value(404, {{"message", "No transcript available for language '" + target + "'"},
                                         {"error", e.what()},
                                         {"available_languages", available}});
    }
  }
  // Reached when a language was asked for but the video has no tracks: the target is then not
  // empty, the search finds nothing and the fallback is skipped.
  if (!snippets) return Response::error(404, "No transcripts available for this video");

  // "language" is the one delivered, which may differ from the one asked for, so the caller can
  // spot a fallback by comparing them.
  return Response::json_body({{"status", "success"},
                              {"video_id", *video_id},
                              {"language", used},
                              {"format", format},
                              {"content", media::create_content(*snippets, format)},
                              {"segment_count", snippets->size()},
                              {"available_languages", codes}});
}

}  // namespace

void register_transcript_routes(ApiApp& app) { app.router().require_handler("get_transcript", get_transcript); }

}  // namespace calderix::api
