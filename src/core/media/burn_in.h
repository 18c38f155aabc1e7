#pragma once
// Burned-in subtitles: the studio's records with their styles and positions written as an
// ASS (v4.00+) script, drawn onto a copy of the video by ffmpeg's `subtitles` filter.
#include <filesystem>
#include <functional>
#include <string>

#include "core/media/subtitle_record.h"
#include "core/util/cancel.h"

namespace calderix::media {

// "H:MM:SS.ss": 65.5 -> 0:01:05.50.
std::string ass_time(double seconds);
// "#RRGGBB" (leading '#'s optional) as "&H00BBGGRR"; not six characters -> white; six
// that are not all hexadecimal throw.
std::string ass_colour(const std::string& color);
// The text of a dialogue line from a cue's text: <i>, <b>, <u>, <s> and <font color>
// become ASS overrides ({\i1}...{\i0}, {\c&HBBGGRR&}...{\c}), <br> and line feeds \N;
// the cue's own override blocks ({\an8}, {\i1}) are kept as formatting; braces and
// backslashes of the plain text are escaped so they are drawn as written, except that in
// ASS text (markup::is_ass_text) "\N", "\n" and "\h" keep their ASS meaning.
std::string ass_text(const std::string& text);
// The characters a cue's text shows, its formatting aside (for a preview that draws one
// style over the whole cue): tags and override blocks out, "<br>", line feeds and, in ASS
// text, "\N" as line breaks, "\n" as the space libass draws for it and "\h" as a no-break
// space, character references decoded. A plain backslash is shown as written.
std::string shown_text(const std::string& text);
// Whether the cue's text places itself ({\anN}, {\pos(...)}, {\move(...)}; its dialogue
// line then has no \pos of the style's position).
bool has_alignment(const std::string& text);
// The whole script for a video of width x height; a record without a style uses `fallback`.
// A time past what a video can hold throws InvalidInput naming the subtitle ("Subtitle 3: ...").
std::string build_ass(const SubtitleList& records, int width, int height, const SubtitleStyle& fallback = {});

// <folder>/<stem>_subtitled<ext>.
std::filesystem::path default_burn_output(const std::filesystem::path& video);

struct BurnInRequest {
  std::filesystem::path video;
  std::filesystem::path output;
  SubtitleList records;  // a snapshot: the caller's copies
  SubtitleStyle fallback;
  std::function<void(double fraction)> on_progress;  // from ffmpeg's progress report
  CancelToken* cancel = nullptr;
};

// Renders into a temporary file beside the output and renames it over the output only when
// ffmpeg finished: a cancel or failure leaves an earlier export as it was.
// Renders and waits. Throws calderix::Error: InvalidInput for an output that is the input
// or a bad colour; Upstream with the last lines of ffmpeg's error output when it fails.
void burn_in(const BurnInRequest& request);

}  // namespace calderix::media
