#pragma once
// The three transcript file formats, written alike by the Transcript Downloader screen and
// the local API's transcript route.
#include "core/media/transcript_client.h"

#include <string>
#include <string_view>
#include <vector>

namespace calderix::media {

// "HH:MM:SS,mmm" from seconds, the milliseconds cut (0.9999 s -> 00:00:00,999).
std::string transcript_srt_time(double seconds);

// Numbered cues "n\nstart --> end\ntext\n" separated by one empty line; "" for no snippets.
std::string create_srt(const std::vector<TranscriptSnippet>& snippets);
// The texts joined by "\n", no line end after the last.
std::string create_txt(const std::vector<TranscriptSnippet>& snippets);
// {"transcripts": [{"text", "start", "duration"}, ...]}, indent 2, non-ASCII unescaped.
std::string create_json_content(const std::vector<TranscriptSnippet>& snippets);
// "srt", "json", and TXT for anything else.
std::string create_content(const std::vector<TranscriptSnippet>& snippets, std::string_view format);

}  // namespace calderix::media
