#pragma once
// Transcripts of the video site's videos, as its watch page and player endpoint publish
// them: the caption track list (language, generated or not, translatable, baseUrl), the
// timed text of one track (JSON or XML form) and machine translations of a track (tlang).
//
// The site's address is a setting (CALDERIX_YOUTUBE_URL); an optional proxy (http, https or
// socks5, user and password allowed) carries every request through the shared HTTP client.
// Calls block; run them on a worker.
#include "core/util/error.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calderix::media {

struct TranscriptSnippet {
  std::string text;
  double start = 0.0;     // seconds from the start of the video
  double duration = 0.0;  // seconds
  bool operator==(const TranscriptSnippet&) const = default;
};

struct TranslationLanguage {
  std::string language_code;
  std::string language;
};

struct TranscriptTrack {
  std::string video_id;
  std::string language_code;  // "en", "zh-Hans"
  std::string language;       // "English (auto-generated)"
  bool is_generated = false;
  bool is_translatable = false;
  std::string base_url;       // timed-text address of this track
  std::vector<TranslationLanguage> translation_languages;
};

// What went wrong, so callers tell a disabled video from a missing language from a
// connection failure without reading message texts.
enum class TranscriptFailure {
  TranscriptsDisabled,
  VideoUnavailable,
  NoTranscriptFound,
  NotTranslatable,
  TooManyRequests,  // HTTP 429, or the site's consent or bot-check page instead of the video
  Network,          // no answer: refused, reset, proxy failure, time-out
  InvalidAnswer,    // an answer we cannot read, or another failing status
};

class TranscriptError : public Error {
 public:
  TranscriptError(TranscriptFailure failure, const std::string& message, std::string reason = {});
  TranscriptFailure failure() const { return failure_; }
  // The site's own words for the failure ("Sign in to confirm your age"), where it gave any.
  const std::string& reason() const { return reason_; }

 private:
  TranscriptFailure failure_;
  std::string reason_;
};

class TranscriptClient {
 public:
  virtual ~TranscriptClient() = default;
  // The video's caption tracks in the site's order. Throws TranscriptError.
  virtual std::vector<TranscriptTrack> list(const std::string& video_id) = 0;
  // The snippets of a track; with `translate_to`, of its translation into that language.
  // An empty timed text (the site withholding captions) throws NoTranscriptFound.
  virtual std::vector<TranscriptSnippet> fetch(const TranscriptTrack& track,
                                               const std::string& translate_to = {}) = 0;
};

// The first track for the first of `languages` that has one; a manual track before a
// generated one of the same language. Throws NoTranscriptFound.
const TranscriptTrack& find_transcript(const std::vector<TranscriptTrack>& tracks,
                                       const std::vector<std::string>& languages);
// The same among the generated tracks only.
const TranscriptTrack& find_generated_transcript(const std::vector<TranscriptTrack>& tracks,
                                                 const std::vector<std::string>& languages);

// The video site's base address: CALDERIX_YOUTUBE_URL, else https://www.youtube.com.
std::string youtube_base_url();
// Its watch page for a video id.
std::string youtube_watch_url(std::string_view video_id);

// "socks5://user:pw@10.0.0.1:1080" -> "socks5://10.0.0.1:1080": a proxy as it may be shown.
std::string proxy_display(std::string_view proxy);

struct YouTubeClientOptions {
  std::string base_url;  // empty: youtube_base_url()
  std::string proxy;     // empty: none
  std::chrono::milliseconds timeout{30'000};
};

class YouTubeTranscriptClient final : public TranscriptClient {
 public:
  explicit YouTubeTranscriptClient(YouTubeClientOptions options = {});
  std::vector<TranscriptTrack> list(const std::string& video_id) override;
  std::vector<TranscriptSnippet> fetch(const TranscriptTrack& track,
                                       const std::string& translate_to = {}) override;

 private:
  YouTubeClientOptions options_;
};

// Timed text as the site serves it: JSON ("events" with "segs") or XML (<text start dur>),
// entities decoded and formatting tags removed. Throws InvalidAnswer when unreadable.
std::vector<TranscriptSnippet> parse_timed_text(std::string_view body);

}  // namespace calderix::media
