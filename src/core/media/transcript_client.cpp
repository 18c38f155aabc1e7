/*
 * Finds a video's caption tracks and turns one track's timed text into snippets. Listing takes two
 * requests: the watch page yields a key, and a POST with that key to the player endpoint yields
 * playability and the tracks. A track from that list, which the find functions can pick by
 * language, then goes to the fetch, which adds any translation parameter, requests the track's
 * address and hands the answer to the JSON or XML parser. Each request passes through one helper
 * that applies proxy and time limits, and the failures detected here are thrown as
 * TranscriptError, with kind and status derived from the failure.
 */
#include "core/media/transcript_client.h"

#include "core/util/http_client.h"
#include "core/util/json_fields.h"
#include "core/util/json_limits.h"
#include "core/util/log.h"
#include "core/util/markup.h"
#include "core/util/text.h"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <cstdlib>

namespace calderix::media {

namespace {

using json = nlohmann::ordered_json;

ErrorKind kind_for(TranscriptFailure f) {
  switch (f) {
    case TranscriptFailure::TranscriptsDisabled:
    case TranscriptFailure::VideoUnavailable:
    case TranscriptFailure::NoTranscriptFound:
    case TranscriptFailure::NotTranslatable:
      return ErrorKind::NotFound;
    case TranscriptFailure::TooManyRequests:
    case TranscriptFailure::Network:
    case TranscriptFailure::InvalidAnswer:
      return ErrorKind::Upstream;
  }
  // The switch has no default, so a compiler can warn when an enumerator is added without a kind;
  // only a value outside the enum gets here.
  return ErrorKind::Internal;
}

// The four failures that kind_for maps to NotFound have no status of their own here and give 0.
int status_for(TranscriptFailure f) {
  if (f == TranscriptFailure::TooManyRequests) return 429;
  if (f == TranscriptFailure::Network) return 503;
  if (f == TranscriptFailure::InvalidAnswer) return 502;
  return 0;
}

// Being [[noreturn]] lets find_in end without a return, and lets code after a failed check use the
// checked value, as list does with *parsed.value.
[[noreturn]] void fail(TranscriptFailure f, const std::string& message, const std::string& reason = {}) {
  throw TranscriptError(f, message, reason);
}

// A transport failure in the user's words: what happened, without the address called or the
// transport library's own text (those go to the log).
std::string no_answer_text(const http::Error& e) {
  // Asked before the transport kind, so a time-out gets its own wording whatever kind it carries.
  if (e.is_timeout()) return "the video site did not answer in time";
  switch (e.transport_kind()) {
    case http::ErrorKind::Connection: return "the video site could not be reached";
    case http::ErrorKind::Tls: return "the video site's certificate could not be verified";
    case http::ErrorKind::Incomplete: return "the video site's answer broke off";
    default: return fmt::format("the video site could not be reached ({})", http::kind_name(e.transport_kind()));
  }
}

// Shared start of the blocked messages; each thrower appends in parentheses how the refusal showed
// itself.
const char* BLOCKED_TEXT =
    "Too many requests: the video site is refusing requests from this address";

// Sends one request; an answer of 429 or a transport failure becomes a TranscriptError.
http::Response exchange(http::Request request, const YouTubeClientOptions& options) {
  request.proxy = options.proxy;
  // The first limit is capped at 15 s: the default timeout of 30 s gives 15 s and 30 s, while a
  // timeout of 10 s gives 10 s for both.
  request.timeouts(std::min<std::chrono::milliseconds>(options.timeout, std::chrono::milliseconds(15'000)),
                   options.timeout);
  // Asks for English answers. The bot check in list looks for the English words "not a bot" in the
  // site's reason, so another language here would defeat that match.
  request.set_header("Accept-Language", "en-US");
  http::Response response;
  try {
    response = http::send(request);
  } catch (const http::Error& e) {
    log::write("Transcripts", log::Level::Warning, e.what());
    fail(TranscriptFailure::Network, no_answer_text(e));
  }
  // Has to come before the general status check, which would turn a 429 into InvalidAnswer and so
  // report it as 502.
  if (response.status == 429) fail(TranscriptFailure::TooManyRequests, std::string(BLOCKED_TEXT) + " (HTTP 429)");
  // The site answered: its status is what it said (the address called is ours, not the user's).
  if (!response.ok()) fail(TranscriptFailure::InvalidAnswer, fmt::format("the video site answered HTTP {}", response.status));
  return response;
}

// Reads a display name in any of three shapes: a plain string, an object with simpleText, or runs
// whose texts are joined. Runs of "English " and "(auto)" give "English (auto)".
std::string text_of_name(const json& name) {
  if (name.is_string()) return name.get<std::string>();
  std::string simple = jf::string_or(name, "simpleText");
  if (!simple.empty()) return simple;
  std::string out;
  for (const auto& run : jf::array_or_empty(name, "runs"))
    out += jf::string_or(run, "text");
  return out;
}

// Only an address starting with "/" gets the base in front, with the base's trailing slash removed
// so that the two don't double. An empty address stays empty, which fetch later rejects.
std::string absolute_url(const std::string& base, const std::string& url) {
  if (url.starts_with("/")) return text::rstrip(base, "/") + url;
  return url;
}

using markup::html_unescape;

// Formatting tags (<i>, <b>, <font ...>) inside a snippet's text are dropped.
std::string strip_tags(std::string_view s) {
  // A "<" opens a tag only if a letter or "/" follows it and a ">" comes later. So "<i>hi</i>"
  // becomes "hi", while "a < b" and "<3" stay as they are.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') {
      size_t close = s.find('>', i);
      size_t next = i + 1;
      bool tag = close != std::string_view::npos && next < s.size() &&
                 (std::isalpha(static_cast<unsigned char>(s[next])) || s[next] == '/');
      if (tag) {
        // Lands on the ">"; the loop's own ++i then steps past it.
        i = close;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<TranscriptSnippet> parse_json3(std::string_view body) {
  auto parsed = json_limits::parse(body, 64);
  if (!parsed.value) fail(TranscriptFailure::InvalidAnswer, "timed text unreadable: " + parsed.message);
  std::vector<TranscriptSnippet> out;
  for (const auto& event : jf::array_or_empty(*parsed.value, "events")) {
    const json* segs = jf::member(event, "segs");
    if (!segs || !segs->is_array()) continue;
    std::string text;
    // An event's segments are joined before the blank test, so an event holding only a line break
    // is dropped, but a blank segment between words is kept.
    for (const auto& seg : *segs) text += jf::string_or(seg, "utf8");
    if (text::strip(text).empty()) continue;
    TranscriptSnippet s;
    // Entities are decoded first, so a tag written as &lt;i&gt; is recognised and dropped as well.
    // The reverse order would leave it in the text.
    s.text = strip_tags(html_unescape(text));
    // The JSON form counts in milliseconds: 1500 becomes 1.5 s. A missing time or duration counts
    // as 0.
    s.start = jf::number_or(event, "tStartMs", 0.0) / 1000.0;
    s.duration = jf::number_or(event, "dDurationMs", 0.0) / 1000.0;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<TranscriptSnippet> parse_xml(std::string_view body) {
  pugi::xml_document doc;
  // parse_ws_pcdata keeps text nodes made only of whitespace, which pugixml drops by default.
  // Without it "<s>a</s> <s>b</s>" would read "ab" and not "a b".
  auto result = doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!result) fail(TranscriptFailure::InvalidAnswer, std::string("timed text unreadable: ") + result.description());
  std::vector<TranscriptSnippet> out;
  pugi::xml_node root = doc.document_element();
  // Both the classic <transcript><text start dur> and the newer <timedtext><body><p t d> forms.
  if (std::string_view(root.name()) == "timedtext") {
    for (auto p : root.child("body").children("p")) {
      std::string text;
      // A paragraph mixes bare text with child elements: text nodes give their value, elements the
      // text directly inside them.
      for (auto part : p.children()) text += part.type() == pugi::node_element ? part.text().get() : part.value();
      if (text::strip(text).empty()) continue;
      // This form gives t and d in milliseconds, hence the division; the classic form below has
      // start and dur in seconds already. A missing attribute reads as 0.
      out.push_back({strip_tags(html_unescape(text)), p.attribute("t").as_double() / 1000.0,
                     p.attribute("d").as_double() / 1000.0});
    }
    return out;
  }
  for (auto node : root.children("text")) {
    std::string text = node.text().get();
    if (text.empty()) continue;
    out.push_back({strip_tags(html_unescape(text)), node.attribute("start").as_double(),
                   node.attribute("dur").as_double()});
  }
  return out;
}

// Language order outranks track type: for "de", "en" with a generated German and a manual English
// track, the German one wins. The result refers into `tracks`, so the caller must keep that vector
// alive and unchanged while using it, and must not pass a temporary.
const TranscriptTrack& find_in(const std::vector<TranscriptTrack>& tracks, const std::vector<std::string>& languages,
                               bool manual, bool generated) {
  for (const auto& code : languages) {
    if (manual)
      for (const auto& t : tracks)
        if (!t.is_generated && t.language_code == code) return t;
    if (generated)
      for (const auto& t : tracks)
        if (t.is_generated && t.language_code == code) return t;
  }
  std::vector<std::string> quoted;
  for (const auto& code : languages) quoted.push_back("'" + code + "'");
  fail(TranscriptFailure::NoTranscriptFound,
       fmt::format("No {}transcript found for languages [{}]", manual ? "" : "generated ", text::join(quoted, ", ")));
}

}  // namespace

// The base is built before the members, so kind and status come from the parameter and not from
// failure_, which is not yet set at that point.
TranscriptError::TranscriptError(TranscriptFailure failure, const std::string& message, std::string reason)
    : Error(kind_for(failure), message, status_for(failure)), failure_(failure), reason_(std::move(reason)) {}

const TranscriptTrack& find_transcript(const std::vector<TranscriptTrack>& tracks,
                                       const std::vector<std::string>& languages) {
  return find_in(tracks, languages, true, true);
}

const TranscriptTrack& find_generated_transcript(const std::vector<TranscriptTrack>& tracks,
                                                 const std::vector<std::string>& languages) {
  return find_in(tracks, languages, false, true);
}

std::string youtube_base_url() {
  return text::rstrip(http::service_url("youtube", "https://www.youtube.com"), "/");
}

// The id is appended without URL encoding, so it should consist of id characters, as those found
// by the link readers do.
std::string youtube_watch_url(std::string_view video_id) {
  return youtube_base_url() + "/watch?v=" + std::string(video_id);
}

std::string proxy_display(std::string_view proxy) {
  std::string p(text::strip(proxy));
  size_t scheme_end = p.find("://");
  std::string scheme = scheme_end == std::string::npos ? "" : p.substr(0, scheme_end + 3);
  std::string rest = scheme_end == std::string::npos ? p : p.substr(scheme_end + 3);
  size_t path = rest.find_first_of("/?#");
  if (path != std::string::npos) rest.resize(path);
  size_t at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  return scheme + rest;
}

// Settles the options once: the other methods rely on a base address that is filled in and has no
// trailing slash, since they append paths starting with "/".
YouTubeTranscriptClient::YouTubeTranscriptClient(YouTubeClientOptions options) : options_(std::move(options)) {
  if (options_.base_url.empty()) options_.base_url = youtube_base_url();
  options_.base_url = text::rstrip(options_.base_url, "/");
  options_.proxy = text::strip(options_.proxy);
}

std::vector<TranscriptTrack> YouTubeTranscriptClient::list(const std::string& video_id) {
  const std::string& base = options_.base_url;
  auto page = exchange(http::Request::get(base + "/watch?v=" + http::url_encode(video_id)), options_);
  const std::string& html = page.body;
  // Checked before the key search, so that a consent or captcha page is reported as
  // TooManyRequests and not as an unreadable watch page.
  if (html.find("action=\"https://consent.youtube.com/s\"") != std::string::npos ||
      html.find("class=\"g-recaptcha\"") != std::string::npos)
    fail(TranscriptFailure::TooManyRequests, std::string(BLOCKED_TEXT) + " (consent or bot-check page)");
  const std::string marker = "\"INNERTUBE_API_KEY\":";
  size_t at = html.find(marker);
  std::string key;
  if (at != std::string::npos) {
    // The marker ends at the colon, so the next two quotes enclose the value:
    // `"INNERTUBE_API_KEY": "abc"` gives abc, with or without the space. A missing quote leaves
    // the key empty, which fails below just like a missing marker.
    size_t open = html.find('"', at + marker.size());
    size_t close = open == std::string::npos ? open : html.find('"', open + 1);
    if (close != std::string::npos) key = html.substr(open + 1, close - open - 1);
  }
  if (key.empty()) fail(TranscriptFailure::InvalidAnswer, "The video site's watch page could not be read");

  // nlohmann reads a list of pairs that each begin with a string as an object, so this becomes
  // {"context": {"client": {...}}, "videoId": ...}. Dropping a brace level can change the result
  // into an array.
  json body = {{"context", {{"client", {{"clientName", "ANDROID"}, {"clientVersion", "20.10.38"}}}}},
               {"videoId", video_id}};
  auto player_answer = exchange(
      http::Request::post(base + "/youtubei/v1/player?key=" + http::url_encode(key)).json_body(body), options_);
  auto parsed = json_limits::parse(player_answer.body, 256);
  if (!parsed.value || !parsed.value->is_object())
    fail(TranscriptFailure::InvalidAnswer, "The video site's player answer could not be read");
  // Refers into `parsed`, which therefore has to outlive the reading of the tracks below.
  const json& player = *parsed.value;

  const json& playability = jf::object_or_empty(player, "playabilityStatus");
  // A missing status counts as "OK", and the track list then decides.
  std::string status = jf::string_or(playability, "status", "OK");
  std::string reason = jf::string_or(playability, "reason");
  if (status != "OK") {
    // LOGIN_REQUIRED covers more than the bot check, so the reason decides: with "not a bot" it is
    // a refusal of this client, otherwise the video counts as unavailable and the site's words
    // travel along in reason().
    if (status == "LOGIN_REQUIRED" && text::contains_ci(reason, "not a bot"))
      fail(TranscriptFailure::TooManyRequests, std::string(BLOCKED_TEXT) + " (bot check)");
    fail(TranscriptFailure::VideoUnavailable,
         reason.empty() ? "The video is no longer available" : "The video is unavailable: " + reason, reason);
  }
  const json& renderer = jf::object_or_empty(jf::object_or_empty(player, "captions"), "playerCaptionsTracklistRenderer");
  const json& caption_tracks = jf::array_or_empty(renderer, "captionTracks");
  // Because an empty list throws, a list that is returned holds at least one track.
  if (caption_tracks.empty()) fail(TranscriptFailure::TranscriptsDisabled, "Transcripts are disabled for this video");

  std::vector<TranslationLanguage> translations;
  for (const auto& lang : jf::array_or_empty(renderer, "translationLanguages"))
    translations.push_back({jf::string_or(lang, "languageCode"),
                            text_of_name(jf::value_or(lang, "languageName", json()))});

  std::vector<TranscriptTrack> tracks;
  for (const auto& t : caption_tracks) {
    TranscriptTrack track;
    track.video_id = video_id;
    track.language_code = jf::string_or(t, "languageCode");
    track.language = text_of_name(jf::value_or(t, "name", json()));
    // Only the kind "asr" marks a generated track; another kind or none counts as manual.
    track.is_generated = jf::string_or(t, "kind") == "asr";
    track.is_translatable = jf::bool_or(t, "isTranslatable", false);
    // Without "&fmt=srv3" the address no longer requests that form, and parse_timed_text tells
    // from the answer which form came.
    track.base_url = absolute_url(base, text::replace_all(jf::string_or(t, "baseUrl"), "&fmt=srv3", ""));
    if (track.is_translatable) track.translation_languages = translations;
    tracks.push_back(std::move(track));
  }
  return tracks;
}

std::vector<TranscriptSnippet> YouTubeTranscriptClient::fetch(const TranscriptTrack& track,
                                                              const std::string& translate_to) {
  std::string url = track.base_url;
  if (url.empty()) fail(TranscriptFailure::InvalidAnswer, "The transcript has no address");
  if (!translate_to.empty()) {
    if (!track.is_translatable)
      fail(TranscriptFailure::NotTranslatable, "The transcript of language '" + track.language_code +
                                                   "' cannot be translated");
    // A track without a language list can't be checked, so the request goes out and the site
    // decides. With a list of "de" and "fr", asking for "es" throws before anything is sent.
    bool offered = track.translation_languages.empty();
    for (const auto& l : track.translation_languages) offered = offered || l.language_code == translate_to;
    if (!offered)
      fail(TranscriptFailure::NotTranslatable, "The video site offers no translation into '" + translate_to + "'");
    // Joins with "&" when the address already has a query: ".../timedtext?v=x" becomes
    // ".../timedtext?v=x&tlang=de".
    url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("tlang=") + http::url_encode(translate_to);
  }
  const std::string body = exchange(http::Request::get(url), options_).body;
  // The site withholds captions it lists by answering their timed text with nothing.
  if (text::strip(body).empty())
    fail(TranscriptFailure::NoTranscriptFound,
         "No transcript found: the video site sent an empty transcript for language '" + track.language_code + "'");
  return parse_timed_text(body);
}

std::vector<TranscriptSnippet> parse_timed_text(std::string_view body) {
  std::string trimmed = text::strip(body);
  // Guards front() below, which is undefined on an empty string. Direct callers get an empty list
  // for blank text, whereas fetch has already thrown by then.
  if (trimmed.empty()) return {};
  if (trimmed.front() == '{') return parse_json3(trimmed);
  return parse_xml(trimmed);
}

}  // namespace calderix::media
