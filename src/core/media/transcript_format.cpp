/*
 * Writes transcript snippets as SRT, plain text or JSON, each built in memory and returned as one
 * string, with one function choosing the writer by format name.
 */
#include "core/media/transcript_format.h"

#include "core/util/srt_time.h"

#include <nlohmann/json.hpp>

namespace calderix::media {

std::string transcript_srt_time(double seconds) {
  return format_srt_time_seconds(seconds, SrtRounding::Truncate);
}

std::string create_srt(const std::vector<TranscriptSnippet>& snippets) {
  std::string out;
  for (size_t i = 0; i < snippets.size(); ++i) {
    const auto& s = snippets[i];
    // Each cue ends its own text line, so this extra line end makes the empty line between cues
    // and leaves none after the last.
    if (i) out += '\n';
    // The end is start plus duration: 1.5 s and 2 s give "00:00:01,500 --> 00:00:03,500".
    out += std::to_string(i + 1) + '\n' + transcript_srt_time(s.start) + " --> " +
           transcript_srt_time(s.start + s.duration) + '\n' + s.text + '\n';
  }
  return out;
}

std::string create_txt(const std::vector<TranscriptSnippet>& snippets) {
  std::string out;
  for (size_t i = 0; i < snippets.size(); ++i) {
    if (i) out += '\n';
    out += snippets[i].text;
  }
  return out;
}

std::string create_json_content(const std::vector<TranscriptSnippet>& snippets) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : snippets)
    list.push_back({{"text", s.text}, {"start", s.start}, {"duration", s.duration}});
  nlohmann::ordered_json doc = {{"transcripts", std::move(list)}};
  // With `replace`, invalid UTF-8 becomes U+FFFD; the default handler would throw.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string create_content(const std::vector<TranscriptSnippet>& snippets, std::string_view format) {
  // Names are compared exactly, so "SRT" gives plain text.
  if (format == "srt") return create_srt(snippets);
  if (format == "json") return create_json_content(snippets);
  return create_txt(snippets);
}

}  // namespace calderix::media
