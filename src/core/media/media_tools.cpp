#include "core/media/media_tools.h"

#include "core/config.h"
#include "core/settings_json.h"
#include "core/media/media_probe.h"
#include "core/media/transcript_client.h"
#include "core/media/video_links.h"
#include "core/util/cancel.h"
#include "core/util/error.h"
#include "core/util/held_temp.h"
#include "core/util/http_client.h"
#include "core/util/ids.h"
#include "core/util/json_limits.h"
#include "core/util/process.h"
#include "core/util/process_lock.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"
#include "core/util/whole_file.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>

namespace calderix::media {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

std::atomic<long long> g_download_ms{300'000};
std::atomic<long long> g_merge_ms{600'000};
std::atomic<long long> g_search_ms{120'000};

std::string install_command(const std::string& program) {
#if defined(_WIN32)
  return "winget install " + program;
#elif defined(__APPLE__)
  return "brew install " + program;
#else
  return "sudo apt install " + program;
#endif
}

// The program to run, or an Internal error naming how to get it.
std::string require_program(const std::string& name) {
  std::string program = config::program_path(name);
  if (!process::find_program(program)) throw Error::internal(program_missing_text(name));
  return program;
}

// The mark of a job in flight: `.<name>.job` in its folder, locked for as long as the job's
// process lives (the system lets the lock go however it ends), removed when the job ends.
class JobMark {
 public:
  JobMark(const fs::path& folder, const std::string& name)
      : file_(folder / ("." + name + ".job")), lock_(ProcessLock::try_take(file_)) {}
  ~JobMark() {
    std::error_code ec;
    if (lock_) fs::remove(file_, ec);
  }
  JobMark(const JobMark&) = delete;
  JobMark& operator=(const JobMark&) = delete;

 private:
  fs::path file_;
  std::unique_ptr<ProcessLock> lock_;
};

// In `folder`, the files of every job whose mark is no longer held: a download's files begin
// with its name, a merge's half-written output is ".<name>.part<ext>".
void remove_abandoned_in(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> marks;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string n = e.path().filename().string();
    if (n.size() > 5 && n.front() == '.' && n.ends_with(".job")) marks.push_back(e.path());
  }
  for (const auto& mark : marks) {
    auto held = ProcessLock::try_take(mark);
    if (!held) continue;  // its job runs
    const std::string name = mark.filename().string().substr(1, mark.filename().string().size() - 5);
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      const std::string n = e.path().filename().string();
      if (e.path() != mark && (n.starts_with(name) || n.starts_with("." + name + ".")))
        fs::remove(e.path(), ec);
    }
    fs::remove(mark, ec);
  }
}

fs::path ensure_folder(const fs::path& relative) {
  fs::path folder = config::work_dir() / relative;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error::internal(fmt::format("Cannot create the folder {}: {}", relative.string(), ec.message()));
  return folder;
}

// The program in the working folder under its time limit (the runner ends the whole
// process group when it passes, or when `cancel` is set); a passed limit throws Timeout
// with `timeout_text`, a cancel Cancelled.
process::Result run_tool(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit, const char* timeout_text, CancelToken* cancel) {
  process::Options options;
  options.working_dir = config::work_dir();
  options.timeout = limit;
  options.cancel = cancel;
  auto run = process::run(program, args, options);
  if (run.timed_out) throw Error::timeout(timeout_text);
  if (run.cancelled)
    throw Error::cancelled(program + (studio_closing().cancelled() ? " was stopped: the studio is closing"
                                                                   : " was stopped: the caller has gone"));
  if (!run.started) throw Error::internal(run.error);
  return run;
}

std::string last_line(const std::string& out) {
  auto lines = text::splitlines(out);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!text::strip(*it).empty()) return text::strip(*it);
  return {};
}


bool has_line_break(const std::string& s) { return s.find_first_of(std::string("\n\r\0", 3)) != std::string::npos; }

json nullable_member(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() ? json(nullptr) : *it;
}

std::string member_text(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string without_blanks(const std::string& s) {
  std::string out;
  for (char32_t c : text::to_code_points(s))
    if (!text::is_space(c)) text::append_utf8(out, c);
  return out;
}

}  // namespace

MediaTimeLimits media_time_limits() {
  return {std::chrono::milliseconds(g_download_ms.load()), std::chrono::milliseconds(g_merge_ms.load()),
          std::chrono::milliseconds(g_search_ms.load())};
}

void set_media_time_limits_for_testing(const MediaTimeLimits& limits) {
  g_download_ms = limits.download.count();
  g_merge_ms = limits.merge.count();
  g_search_ms = limits.search.count();
}

std::string program_missing_text(const std::string& program) {
  return fmt::format("{} not installed. Please run: {} (or point the setting program_paths.{} or {} at a newer build)",
                     program, install_command(program), program, settings::program_env_name(program));
}

void remove_abandoned_outputs() {
  for (const char* name : {"downloads", "merged_output"}) {
    const fs::path folder = config::work_dir() / ".cache" / name;
    std::error_code ec;
    if (fs::is_directory(folder, ec)) remove_abandoned_in(folder);
  }
}

DownloadResult download_video(const DownloadRequest& request) {
  std::string program = require_program("yt-dlp");
  const fs::path relative_folder = fs::path(".cache") / "downloads";
  fs::path folder = ensure_folder(relative_folder);
  remove_abandoned_in(folder);

  DownloadResult result;
  result.video_id = extract_youtube_video_id(request.url);
  std::string stem = (result.video_id ? *result.video_id : std::string("None")) + "_" + random_hex(4);
  const JobMark mark(folder, stem);
  std::string template_path = (relative_folder / (stem + ".%(ext)s")).string();

  std::vector<std::string> args = {"-o", template_path};
  if (request.format == "mp3") {
    args.insert(args.end(), {"-x", "--audio-format", "mp3"});
  } else {
    std::string height = request.quality.empty() ? "" : request.quality.substr(0, request.quality.size() - 1);
    if (height.empty() || height.find_first_not_of("0123456789") != std::string::npos)
      throw Error::invalid_input("Invalid quality '" + request.quality + "'. Use a height such as 720p");
    args.insert(args.end(), {"-f", fmt::format("bestvideo[height<={0}]+bestaudio/best[height<={0}]/best", height),
                             "--merge-output-format", "mp4"});
  }
  // The file as it is after the last step (merge, audio extraction), not guessed afterwards.
  args.insert(args.end(), {"--print", "after_move:filepath", "--no-simulate", "--", request.url});

  // Whatever yt-dlp leaves of a download that did not finish (".part" files, fragments of
  // formats still to merge) is no result.
  auto remove_partial = [&] {
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator(folder, ignored))
      if (e.path().filename().string().starts_with(stem)) fs::remove(e.path(), ignored);
  };
  process::Result run;
  try {
    run = run_tool(program, args, media_time_limits().download, "Download timeout", request.cancel);
  } catch (const Error&) {
    remove_partial();
    throw;
  }
  if (run.exit_code != 0) {
    remove_partial();
    throw Error::internal("yt-dlp error: " + run.err);
  }

  std::error_code ec;
  fs::path base = fs::weakly_canonical(folder, ec);
  auto inside = [&](const fs::path& p) {
    fs::path abs = p.is_absolute() ? p : config::work_dir() / p;
    fs::path canon = fs::weakly_canonical(abs, ec);
    return !ec && canon.parent_path() == base && canon.filename().string().starts_with(stem) && fs::is_regular_file(canon);
  };
  std::string printed = last_line(run.out);
  if (!printed.empty() && inside(printed)) {
    fs::path p(printed);
    fs::path abs = p.is_absolute() ? p : config::work_dir() / p;
    result.video_path = (relative_folder / abs.filename()).string();
    return result;
  }
  // Older builds print nothing for after_move: the file of this download's own stem.
  std::string ext = request.format == "mp3" ? ".mp3" : ".mp4";
  if (fs::is_regular_file(folder / (stem + ext))) {
    result.video_path = (relative_folder / (stem + ext)).string();
  } else {
    result.video_path = text::replace_all(template_path, "%(ext)s", request.format);
  }
  return result;
}

std::string concat_line(const std::string& path) {
  return "file '" + text::replace_all(path, "'", "'\\''") + "'";
}

std::string plain_file_name(const std::string& name) {
  std::string s = name;
  size_t cut = s.find_last_of("/\\");
  if (cut != std::string::npos) s = s.substr(cut + 1);
  s = text::strip(s);
  if (s == "." || s == ".." || has_line_break(s)) return {};
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return {};
  return s;
}

namespace {

// "file:" keeps ffmpeg from reading a name as a protocol ("concat:", "http:").
std::string input_name(const fs::path& p) { return "file:" + p.string(); }

// One clip of a merge as ffprobe sees it; a file ffprobe cannot read fails the merge as
// ffmpeg itself would ("FFmpeg error: <path>: No such file or directory").
MediaStreams probe_input(const fs::path& path) {
  std::string error;
  auto streams = probe_streams(input_name(path), &error);
  if (!streams) throw Error::internal("FFmpeg error: " + error);
  return *streams;
}

std::string clip_name(const char* kind, std::size_t i, const fs::path& path) {
  return fmt::format("{} {} ({})", kind, i + 1, path.filename().string());
}


std::vector<std::string> merge_arguments(const std::vector<fs::path>& videos, const std::vector<MediaStreams>& clips,
                                         const std::vector<fs::path>& audios, const fs::path& output) {
  // Every clip is brought to the first one's picture (scaled to fit, padded, square pixels,
  // its frame rate) and to one sound format, and a clip without sound gets silence of its
  // own length: the concat filter then joins clips of any size, rate and stream set into
  // one picture and one sound of the same length.
  const MediaStreams& first = clips.front();
  const int width = std::max(2, first.width - first.width % 2);  // libx264's 4:2:0 wants even sizes
  const int height = std::max(2, first.height - first.height % 2);
  const std::string rate = first.frame_rate.empty() ? "30" : first.frame_rate;
  constexpr const char* kSound = "aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo";

  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  for (const auto& v : videos) args.insert(args.end(), {"-i", input_name(v)});
  for (const auto& a : audios) args.insert(args.end(), {"-i", input_name(a)});

  std::string graph, joined;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    graph += fmt::format(
        "[{0}:v:0]scale={1}:{2}:force_original_aspect_ratio=decrease,pad={1}:{2}:(ow-iw)/2:(oh-ih)/2,setsar=1,"
        "fps={3},format=yuv420p[v{0}];",
        i, width, height, rate);
    if (clips[i].has_audio) {
      graph += fmt::format("[{0}:a:0]{1}[a{0}];", i, kSound);
    } else {
      graph += fmt::format("anullsrc=r=48000:cl=stereo,atrim=duration={1},{2}[a{0}];", i,
                           py::py_repr_float(*clips[i].duration), kSound);
    }
    joined += fmt::format("[v{0}][a{0}]", i);
  }
  graph += fmt::format("{}concat=n={}:v=1:a=1[v][a]", joined, clips.size());
  std::string sound = "[a]";
  if (!audios.empty()) {
    // The requested audio replaces the clips' sound, padded with silence or cut to the
    // picture's length.
    std::string parts;
    for (std::size_t k = 0; k < audios.size(); ++k) {
      const std::size_t input = clips.size() + k;
      graph += fmt::format(";[{0}:a:0]{1}[x{0}]", input, kSound);
      parts += fmt::format("[x{}]", input);
    }
    // The picture's length is the sum of the clips' (each segment of the concat lasts its
    // longest stream, and a silent clip's filler is cut to its length).
    double total = 0;
    for (const auto& c : clips) total += c.duration.value_or(0);
    graph += fmt::format(";[a]anullsink;{0}concat=n={1}:v=0:a=1,apad=whole_dur={2},atrim=duration={2}[music]", parts,
                         audios.size(), py::py_repr_float(total));
    sound = "[music]";
  }
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-map", sound, "-c:v", "libx264", "-preset",
                           "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  args.insert(args.end(), {"-movflags", "+faststart", output.string()});
  return args;
}

}  // namespace

MergeResult merge_videos(const MergeRequest& request) {
  if (request.video_paths.empty()) throw Error::invalid_input("video_paths is empty: give at least one video file");
  for (const auto* list : {&request.video_paths, &request.audio_paths})
    for (const auto& p : *list)
      if (has_line_break(p)) throw Error::invalid_input("A path with a line break cannot be merged");
  std::string name = plain_file_name(request.output_filename);
  if (name.empty()) throw Error::invalid_input("Invalid output_filename: give a plain file name such as merged_output.mp4");
  std::string program = require_program("ffmpeg");

  const fs::path relative_folder = fs::path(".cache") / "merged_output";
  fs::path folder = ensure_folder(relative_folder);
  remove_abandoned_in(folder);
  // "<8 hex>_<name>", and ".<that>.part<ext>" while written, within the name limit: a long
  // name gives way before its extension.
  const std::string ext = fs::path(name).extension().string();
  name = fit_name_lead(folder, name.substr(0, name.size() - ext.size()), 9 + 6 + 2 * ext.size()) + ext;
  std::string out_name = random_hex(4) + "_" + name;
  fs::path output = folder / out_name;
  // ffmpeg writes a hidden file of the same extension (it picks the container by it); only a
  // finished merge takes the name.
  const JobMark mark(folder, out_name);
  const fs::path partial = folder / ("." + out_name + ".part" + fs::path(name).extension().string());

  auto absolute = [](const std::vector<std::string>& paths) {
    std::vector<fs::path> out;
    for (const auto& p : paths) out.push_back(fs::absolute(config::work_dir() / fs::path(p)).lexically_normal());
    return out;
  };
  std::vector<fs::path> videos = absolute(request.video_paths);
  std::vector<fs::path> audios = absolute(request.audio_paths);
  std::error_code ec;
  fs::path out_canon = fs::weakly_canonical(output, ec);
  for (const auto* list : {&videos, &audios})
    for (const auto& p : *list)
      if (fs::weakly_canonical(p, ec) == out_canon)
        throw Error::invalid_input("The output file cannot be one of the inputs");

  // What each input holds decides how it is joined, or why it cannot be.
  std::vector<MediaStreams> clips;
  for (std::size_t i = 0; i < videos.size(); ++i) {
    MediaStreams c = probe_input(videos[i]);
    if (!c.has_video || c.width <= 0 || c.height <= 0)
      throw Error::invalid_input("Cannot merge " + clip_name("video", i, videos[i]) + ": it has no video stream");
    if (!c.duration && (!c.has_audio || !audios.empty()))
      throw Error::invalid_input("Cannot merge " + clip_name("video", i, videos[i]) +
                                 ": its length is unknown, so no sound can be laid under it");
    clips.push_back(std::move(c));
  }
  for (std::size_t k = 0; k < audios.size(); ++k)
    if (!probe_input(audios[k]).has_audio)
      throw Error::invalid_input("Cannot merge " + clip_name("audio file", k, audios[k]) + ": it has no audio stream");

  process::Result run;
  try {
    run = run_tool(program, merge_arguments(videos, clips, audios, partial), media_time_limits().merge,
                   "FFmpeg merge timeout", request.cancel);
  } catch (const Error&) {
    fs::remove(partial, ec);  // a half-written file is no result
    throw;
  }
  if (run.exit_code != 0) {
    fs::remove(partial, ec);
    // Ended from outside (a system shutdown, someone's kill): it did not fail on the clips.
    if (run.term_signal != 0)
    {
      const char* name = sigabbrev_np(run.term_signal);
      throw Error::internal(fmt::format("Merge cancelled: FFmpeg was ended by {} before it finished",
                                        name ? "SIG" + std::string(name) : "signal " + std::to_string(run.term_signal)));
    }
    throw Error::internal("FFmpeg error: " + text::replace_all(last_error_lines(run.err), partial.string(), output.string()));
  }
  std::string cause;
  if (!whole_file::flush_file(partial, &cause) || !whole_file::replace(partial, output, &cause)) {
    fs::remove(partial, ec);
    throw Error::internal(fmt::format("Cannot write {}: {}", (relative_folder / out_name).string(), cause));
  }
  return {(relative_folder / out_name).string(), static_cast<int>(videos.size()), static_cast<int>(audios.size())};
}

std::vector<std::string> search_arguments(const SearchRequest& request) {
  std::string platform = text::lower(request.platform);
  long long limit = std::max<long long>(request.limit, 1);
  std::string target;
  bool flat = false;
  if (platform == "youtube") {
    target = fmt::format("ytsearch{}:{}", limit, request.query);
    flat = true;
  } else if (platform == "tiktok") {
    target = http::service_url("tiktok", "https://www.tiktok.com") + "/tag/" + without_blanks(request.query);
  } else if (platform == "twitch") {
    target = http::service_url("twitch", "https://www.twitch.tv") + "/" + without_blanks(text::strip(request.query)) +
             "/videos?filter=all&sort=time";
  } else if (platform == "bilibili") {
    target = fmt::format("bilisearch{}:{}", limit, request.query);
  } else {
    throw Error::internal("Unsupported platform: " + platform);
  }
  std::vector<std::string> args = {"-J", "--quiet", "--no-warnings", "--ignore-errors", "--yes-playlist",
                                   "--playlist-end", std::to_string(limit)};
  if (flat) args.push_back("--flat-playlist");
  args.insert(args.end(), {"--", target});
  return args;
}

json search_videos(const SearchRequest& request) {
  std::vector<std::string> args = search_arguments(request);
  std::string platform = text::lower(request.platform);
  std::string program = require_program("yt-dlp");
  auto run = run_tool(program, args, media_time_limits().search, "Search timeout", request.cancel);
  json results = json::array();
  std::string out = text::strip(run.out);
  if (out.empty()) {
    if (run.exit_code != 0) throw Error::internal("yt-dlp error: " + run.err);
    return results;  // no information: no entries
  }
  auto parsed = json_limits::parse(out, json_limits::MAX_DEPTH);
  if (!parsed.value) throw Error::internal("yt-dlp answered something that is not JSON: " + parsed.message);
  if (!parsed.value->is_object()) return results;
  auto entries = parsed.value->find("entries");
  if (entries == parsed.value->end() || !entries->is_array()) return results;
  for (const auto& entry : *entries) {
    if (!entry.is_object() || entry.empty()) continue;
    std::string id = member_text(entry, "id");
    json url = nullable_member(entry, "url");
    if (url.is_null() || (url.is_string() && url.get<std::string>().empty())) {
      if (platform == "youtube") {
        url = youtube_watch_url(id);
      } else if (platform == "tiktok") {
        std::string uploader = member_text(entry, "uploader_id");
        url = http::service_url("tiktok", "https://www.tiktok.com") + "/@" + (uploader.empty() ? "user" : uploader) +
              "/video/" + id;
      }
    }
    results.push_back({{"id", nullable_member(entry, "id")},
                       {"title", nullable_member(entry, "title")},
                       {"url", url},
                       {"duration", nullable_member(entry, "duration")},
                       {"view_count", nullable_member(entry, "view_count")},
                       {"uploader", nullable_member(entry, "uploader")},
                       {"upload_date", nullable_member(entry, "upload_date")},
                       {"platform", platform}});
    if (static_cast<long long>(results.size()) >= request.limit) break;
  }
  return results;
}

}  // namespace calderix::media
