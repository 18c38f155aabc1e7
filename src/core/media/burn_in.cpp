#include "core/media/burn_in.h"

#include <fmt/format.h>

#include <cmath>
#include <fstream>

#include "core/config.h"
#include "core/media/media_probe.h"
#include "core/util/error.h"
#include "core/util/file_replace.h"
#include "core/util/markup.h"
#include "core/util/process.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"

namespace fs = std::filesystem;

namespace calderix::media {

namespace {

constexpr double kPreviewHeight = 380;
// The latest time a subtitle of a video can have, in seconds: libass reads the hours of a
// time as a 32-bit number (ffmpeg's own timestamps reach further).
constexpr double kLatestTime = 2'147'483'647.0 * 3600;
}  // namespace

std::string ass_time(double t) {
  if (t < 0) t = 0;
  const auto hours = static_cast<long long>(std::floor(t / 3600));
  const auto minutes = static_cast<long long>(std::floor(std::fmod(t, 3600) / 60));
  return fmt::format("{}:{:02d}:{:05.2f}", hours, minutes, std::fmod(t, 60));
}

std::string ass_colour(const std::string& color) {
  const std::string hex = text::lstrip(color, "#");
  if (hex.size() != 6) return "&H00FFFFFF";
  for (char c : hex)
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      throw Error::invalid_input("invalid literal for int() with base 16: '" + hex + "'");
  const std::string up = text::upper(hex);
  return "&H00" + up.substr(4, 2) + up.substr(2, 2) + up.substr(0, 2);
}

namespace {

// An override block that places the cue: "\an1".."\an9" (the keypad's layout) among its
// tags, or \pos / \move.
bool places_itself(std::string_view override_text) {
  for (std::size_t at = override_text.find("\\an"); at != std::string_view::npos; at = override_text.find("\\an", at + 1))
    if (at + 3 < override_text.size() && override_text[at + 3] >= '1' && override_text[at + 3] <= '9') return true;
  return override_text.find("\\pos(") != std::string_view::npos || override_text.find("\\move(") != std::string_view::npos;
}

// Plain text of a cue as libass draws it: line feeds as \N; braces escaped so no text opens
// an override block; a backslash kept apart from what follows it by an invisible word
// joiner, since libass reads "\n", "\h", "\N" anywhere ("C:\new" would lose its "n").
// In ASS text (`ass`) those three are the cue's own breaks and hard spaces and stay.
void append_plain(std::string& out, std::string_view t, bool ass) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
    if (c == '\n') out += "\\N";
    else if (c == '{') out += "\\{";
    else if (c == '}') out += "\\}";
    else if (c == '\\' && ass && i + 1 < t.size() && (t[i + 1] == 'N' || t[i + 1] == 'n' || t[i + 1] == 'h')) {
      out += c;
      out += t[++i];
    } else if (c == '\\') out += "\\\u2060";
    else out += c;
  }
}

// The ASS override for a subtitle file's formatting tag, or "" for one that draws nothing.
std::string override_for(const markup::Piece& tag) {
  const std::string& n = tag.name;
  const char* flag = n == "i" || n == "em" ? "i" : n == "b" || n == "strong" ? "b" : n == "u" ? "u" : n == "s" ? "s" : nullptr;
  if (flag) return fmt::format("{{\\{}{}}}", flag, tag.closing ? 0 : 1);
  if (n == "br") return "\\N";
  if (n == "font") {
    if (tag.closing) return "{\\c}";  // back to the style's colour
    const std::string hex = text::lstrip(markup::attribute(tag.attributes, "color"), "#");
    if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return "";
    return "{\\c" + ass_colour(hex) + "&}";
  }
  return "";
}

}  // namespace

std::string ass_text(const std::string& t) {
  std::string out;
  out.reserve(t.size());
  // Only a cue written as ASS (an override block shows it) means a line break by "\N".
  const bool ass = markup::is_ass_text(t);
  for (const markup::Piece& p : markup::split(t)) {
    switch (p.kind) {
      // References the text kept as written (a "&lt;" that would read as a tag) are drawn
      // as the characters they stand for.
      case markup::Piece::Kind::Text: append_plain(out, markup::html_unescape(p.text), ass); break;
      case markup::Piece::Kind::Tag: out += override_for(p); break;
      case markup::Piece::Kind::Override:
        // The cue's own formatting ({\i1}, {\b1}, {\an8}, ...): markup::split takes a
        // block for one only when it holds override tags and nothing else.
        out += "{" + p.text + "}";
        break;
    }
  }
  return out;
}

std::string shown_text(const std::string& t) {
  std::string out;
  out.reserve(t.size());
  const bool ass = markup::is_ass_text(t);
  for (const markup::Piece& p : markup::split(t)) {
    if (p.kind == markup::Piece::Kind::Tag) {
      if (p.name == "br") out += '\n';
      continue;
    }
    if (p.kind != markup::Piece::Kind::Text) continue;
    const std::string plain = markup::html_unescape(p.text);
    for (std::size_t i = 0; i < plain.size(); ++i) {
      const char c = plain[i];
      if (c == '\r' && i + 1 < plain.size() && plain[i + 1] == '\n') continue;
      if (c == '\\' && ass && i + 1 < plain.size() && plain[i + 1] == 'N') {
        out += '\n';
        ++i;
      } else if (c == '\\' && ass && i + 1 < plain.size() && plain[i + 1] == 'n') {
        out += ' ';  // a soft break: libass draws a space (the script's wrap style is not 2)
        ++i;
      } else if (c == '\\' && ass && i + 1 < plain.size() && plain[i + 1] == 'h') {
        out += "\u00A0";
        ++i;
      } else {
        out += c;
      }
    }
  }
  return out;
}

bool has_alignment(const std::string& t) {
  for (const markup::Piece& p : markup::split(t))
    if (p.kind == markup::Piece::Kind::Override && places_itself(p.text)) return true;
  return false;
}

std::string build_ass(const SubtitleList& records, int width, int height, const SubtitleStyle& fallback) {
  std::string s;
  s += "[Script Info]\n";
  s += "ScriptType: v4.00+\n";
  s += fmt::format("PlayResX: {}\n", width);
  s += fmt::format("PlayResY: {}\n", height);
  s += "ScaledBorderAndShadow: yes\n\n";
  s += "[V4+ Styles]\n";
  s += "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
       "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
       "MarginR, MarginV, Encoding\n";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const SubtitleStyle& st = records[i]->style ? *records[i]->style : fallback;
    const auto size = static_cast<long long>(st.font_size * static_cast<double>(height) / kPreviewHeight);
    s += fmt::format("Style: Style{},{},{},{},&H000000FF,&H00000000,&H80000000,{},{},0,0,100,100,0,0,1,2,1,2,10,10,10,1\n",
                     i, st.font_family, size, ass_colour(st.color), st.bold ? -1 : 0, st.italic ? -1 : 0);
  }
  // A time a video cannot hold (a corrupt file's 24-digit hour) would be written as a
  // negative one: the cue is named instead.
  for (std::size_t i = 0; i < records.size(); ++i) {
    const SubtitleRecord& r = *records[i];
    for (const double t : {r.start, r.end})
      if (!(t <= kLatestTime))
        throw Error::invalid_input(fmt::format("Subtitle {}: its time is past what a video can hold", i + 1));
  }
  s += "\n[Events]\n";
  s += "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const SubtitleRecord& r = *records[i];
    const SubtitleStyle& st = r.style ? *r.style : fallback;
    const auto x = static_cast<long long>(st.position_x / 100 * width);
    const auto y = static_cast<long long>(st.position_y / 100 * height);
    // A cue that places itself ({\an8}: top centre) keeps that place; the others go where
    // the style's position puts them.
    const std::string place = has_alignment(r.text) ? "" : fmt::format("{{\\pos({},{})}}", x, y);
    s += fmt::format("Dialogue: 0,{},{},Style{},,0,0,0,,{}{}\n", ass_time(r.start), ass_time(r.end), i, place,
                     ass_text(r.text));
  }
  return s;
}

fs::path default_burn_output(const fs::path& video) {
  return video.parent_path() / (video.stem().string() + "_subtitled" + video.extension().string());
}

void burn_in(const BurnInRequest& req) {
  std::error_code ec;
  const fs::path video = fs::absolute(req.video);
  const fs::path output = fs::absolute(req.output);
  if (!fs::exists(video, ec)) throw Error::not_found("Video not found: " + req.video.string());
  if (fs::equivalent(video, output, ec) || video.lexically_normal() == output.lexically_normal())
    throw Error::invalid_input("The output file must not be the video itself");

  const double total = probe_duration(video).value_or(60.0);
  const VideoSize size = probe_video_size(video).value_or(VideoSize{1920, 1080});
  const std::string script = build_ass(req.records, size.width, size.height, req.fallback);

  // The script lies under a fixed plain name in a private folder that ffmpeg starts in, so
  // the filter argument is just that name: no path of the user's goes through the filter
  // parser's quoting (quotes, commas, brackets and colons in names all work).
  PrivateTempFolder folder("calderix-burn-");
  const fs::path ass = folder.path() / "subtitles.ass";
  {
    std::ofstream out(ass, std::ios::binary);
    out << script;
    if (!out.flush()) throw Error::internal("Cannot write the subtitle script");
  }
  process::Options opts;
  opts.working_dir = folder.path();
  opts.cancel = req.cancel;
  opts.on_stdout_line = [&](std::string_view line) {
    if (!line.starts_with("out_time_ms=") || !req.on_progress || total <= 0) return;
    const auto v = py::py_float(text::strip(line.substr(12)));
    if (!v) return;
    req.on_progress(std::min(*v / 1'000'000.0 / total, 1.0));
  };
  // ffmpeg writes beside the target; only a finished export replaces the last one, so a
  // cancel or failure leaves the old file as it was.
  TempBeside temp(output);
  const auto r = process::run(config::program_path("ffmpeg"),
                              {"-y", "-progress", "pipe:1", "-nostats", "-v", "error", "-i", video.string(), "-vf",
                               "subtitles=subtitles.ass", "-c:a", "copy", temp.path().string()},
                              opts);
  if (!r.started) throw Error::internal(r.error);
  if (r.cancelled) throw Error::cancelled("Export cancelled");
  // ffmpeg names the file it was writing: the user knows it by the target's name.
  if (r.exit_code != 0)
    throw Error::upstream(0, text::replace_all(last_error_lines(r.err), temp.path().string(), output.string()));
  temp.commit();
}

}  // namespace calderix::media
