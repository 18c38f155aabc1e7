#pragma once
// Timing helpers of the subtitle studio, on entries in seconds: its SRT time text, its
// SRT reader and writer, and re-timing a list by text length or by reading speed.
//
// The SRT reader takes its cues from the one cue reader (core/util/srt_cues.h), as the
// speech segments' reader does; unlike that one it keeps a cue without text and the text's
// markup. None of these operations throws on malformed input or changes its input.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/media/subtitle_entry.h"

namespace calderix::media {

// "HH:MM:SS,mmm"; negative counts as 0, milliseconds truncated (62.9996 -> 00:01:02,999).
std::string format_srt_time(double seconds);

// Cues as srt::for_each_cue finds them, a time line without text too (an entry with an
// empty text, as generate_srt writes one); the text lines
// joined by line breaks, each as written, blanks at their ends too: "<br>", "\N" and every
// other backslash, tags and character references ("&amp;") stay in the text (what they draw
// is burn-in's to say, core/media/burn_in.h), so Save SRT writes back what was read.
// Gender "Unknown", no style.
std::vector<SubtitleEntry> parse_srt(std::string_view srt_text);

// The studio's import of an SRT file: decoded by text::read_text_file (byte-order marks,
// CR LF and CR line ends), then parse_srt. Throws what that reader throws.
std::vector<SubtitleEntry> read_srt_file(const std::filesystem::path& path);

// Every entry as number, time line, text and an empty line; ends with one line break.
std::string generate_srt(const std::vector<SubtitleEntry>& subtitles);

// Spreads the entries over total_duration by text length (each clamped to
// [min_duration, max_duration], `gap` apart). Never drops an entry: when the clamped
// lengths and gaps would push entries past the end, all lengths and gaps are scaled down
// together so that every entry fits. Empty list, total_duration <= 0 or only empty texts:
// the input comes back unchanged.
std::vector<SubtitleEntry> redistribute_timestamps(const std::vector<SubtitleEntry>& subtitles,
                                                   double total_duration, double gap = 0.1,
                                                   double min_duration = 1.5,
                                                   double max_duration = 6.0);

// Reading time of a text: words / words_per_minute minutes, clamped to 1.5..7.0 s; no
// words gives 1.5 s.
double estimate_subtitle_duration(std::string_view text, double words_per_minute = 150.0);

// One after another from start_time, each lasting its estimated duration, `gap` apart.
std::vector<SubtitleEntry> auto_time_subtitles(const std::vector<SubtitleEntry>& subtitles,
                                               double start_time = 0.0, double gap = 0.2);

}  // namespace calderix::media
