// video_download, transcript, tts, ffmpeg_merge: media work handed to the local API's routes
// at the port in force. Each request waits longer than the route's own limit, so the route's
// answer (or its time-out text) arrives rather than a client time-out. A call that brought
// nothing back leaves its outputs empty and says why in the node's failure and a warning line.
#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <filesystem>

#include "core/util/json_limits.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"
#include "workflow/nodes/local_api.h"
#include "workflow/nodes/node_family.h"
#include "workflow/values.h"

namespace calderix::workflow {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using P = PortType;

// Beyond the routes' own limits (download 300 s, merge 600 s, one transcript fetch and the
// speech providers well under 300 s).
constexpr auto kDownloadWait = 330s;
// Each wait is passed to local_api::call as the limit for the whole call, so the 30 seconds here
// beyond the route's 600 also have to cover any wait for a free job slot.
constexpr auto kMergeWait = 630s;
constexpr auto kTranscriptWait = 120s;
constexpr auto kSpeechWait = 330s;

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, so form_decode can test
// both digits before it combines them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query part: "+" is a blank, %XX a byte.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the byte of "/". The two digits are then skipped, and
      // the loop's own step passes the "%".
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      // A "%" without two hex digits after it is kept as it stands, so "100%" stays "100%". The
      // length test before it keeps the look-ahead inside the text.
      out += s[i];
    }
  }
  // Escapes can spell bytes that are not valid UTF-8, such as a lone %FF, so the text is repaired
  // only once the whole part has been decoded.
  return text::repair_utf8(out);
}

// The match is exact and case-sensitive, and the caller passes the decoded name, so an escaped
// spelling of "list" is caught as well. Dropping "t" also drops a start time.
bool tracking_parameter(const std::string& name) {
  for (const char* k : {"list", "index", "start_radio", "pp", "si", "fbclid", "igsh", "is_from_webapp", "sender_device",
                        "share_id", "feature", "t"})
    if (name == k) return true;
  return false;
}

// Tests the shape only: eleven bytes of letters, digits, "_" or "-". An ordinary entry such as
// "hello-world" passes too. The cast is needed because std::isalnum is undefined for negative char
// values, which UTF-8 bytes can be.
bool is_video_id(const std::string& s) {
  if (s.size() != 11) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace

// The address with tracking and empty query parameters dropped and trailing punctuation
// removed (exposed for the tests through the family header).
std::string clean_video_address(const std::string& address) {
  // Splits the address into base, query and fragment, filters the query and joins the parts again.
  // For example "watch?v=abc&list=PL1&t=5#x" becomes "watch?v=abc#x". The fragment has to be cut
  // first, because a "?" after "#" belongs to the fragment and starts no query.
  std::string rest = address, fragment, query;
  bool has_fragment = false;
  if (auto h = rest.find('#'); h != std::string::npos) {
    fragment = rest.substr(h + 1);
    rest.erase(h);
    has_fragment = true;
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.erase(q);
  }
  http::Params kept;
  for (const auto& part : text::split(query, "&")) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string::npos) continue;  // no value: dropped like an empty one
    // Name and value are decoded before the checks and encoded again at the end. Without the
    // decoding, form_encode would escape the "%" of an existing escape a second time.
    std::string name = form_decode(std::string_view(part).substr(0, eq));
    std::string value = form_decode(std::string_view(part).substr(eq + 1));
    if (value.empty() || tracking_parameter(name)) continue;
    // Kept parameters stay in the order of the address, and a repeated name stays repeated.
    kept.emplace_back(std::move(name), std::move(value));
  }
  std::string out = rest;
  // The "?" returns only with a kept parameter, so an address whose whole query was dropped ends
  // at its path.
  if (!kept.empty()) out += "?" + http::form_encode(kept);
  if (has_fragment && !fragment.empty()) out += "#" + fragment;
  // Addresses are often cut out of a sentence, so an ending such as ")." is taken off. This runs
  // last, on the joined text, and so also reaches the end of a fragment.
  return text::rstrip(out, ".,;:)'\"");
}

// The addresses a download input names, in order.
Json video_addresses(const Json& input) {
  Json out = Json::array();
  // An array passes through as given, without the cleaning that text lines get. Any other value
  // that is not text gives an empty array.
  if (input.is_array()) return input;
  if (!input.is_string()) return out;
  for (const auto& raw : text::split(text::strip(input.get<std::string>()), "\n")) {
    std::string line = text::strip(raw);
    if (line.empty()) continue;
    // find gives npos, the largest size_t, for a scheme that is absent, so the smaller result is
    // the first address in the line, or npos when there is none. Only that first address is used;
    // words around it are ignored.
    auto start = std::min(line.find("http://"), line.find("https://"));
    if (start != std::string::npos) {
      std::string address;
      // The text is walked by code points rather than bytes, so that the blank test sees whole
      // characters and a multi-byte one is not cut in half.
      for (char32_t c : text::to_code_points(std::string_view(line).substr(start))) {
        if (text::is_space(c)) break;
        text::append_utf8(address, c);
      }
      out.push_back(clean_video_address(address));
    } else if (is_video_id(line)) {
      out.push_back("https://www.youtube.com/watch?v=" + line);
    } else if (line.starts_with("www.")) {
      out.push_back("https://" + line);
    }
  }
  return out;
}

namespace {

// Sends one download request per address, one after the other, and moves each file to the output
// folder when one is set. A problem with one address is noted and the loop goes on to the next.
class VideoDownloadNode : public BaseNode {
 public:
  using BaseNode::BaseNode;

  Json execute(const Json& inputs, NodeContext& ctx) override {
    Json addresses = video_addresses(input_value(inputs, "url"));
    // With no address there is no request and no failure: the outputs are empty texts, and
    // "success" is not set.
    if (addresses.empty()) return {{"video_path", ""}, {"video_id", ""}};
    std::string folder = text_of(setting("output_folder", ""));
    Json format = setting("format", "mp4"), quality = setting("quality", "720p");
    // The two arrays grow together, so the same index in both means the same video.
    Json paths = Json::array(), ids = Json::array();
    // last_problem keeps just the latest cause and is reported only when nothing was downloaded.
    // not_moved gathers one line for every failed move.
    std::string last_problem, not_moved;
    for (const auto& address : addresses) {
      std::string shown = text_of(address);
      try {
        Json body{{"url", address}, {"format", format}, {"quality", quality}};
        auto r = local_api::call(ctx, http::Method::Post, "/api/v1/youtube/download", &body, kDownloadWait);
        // The reply's json is null for a body that is not JSON, and value() throws on anything but
        // an object, hence the test first.
        std::string path = r.json.is_object() ? text_of(r.json.value("video_path", Json(""))) : "";
        Json id = r.json.is_object() ? r.json.value("video_id", Json("")) : Json("");
        // Success is judged by the path in the reply, not by the HTTP status.
        if (path.empty()) {
          last_problem = local_api::reply_problem(r);
          local_api::warn(ctx, "[YouTube] ❌ Failed: " + shown + " (" + last_problem + ")");
          continue;
        }
        // The path may be relative to the server's working folder, so it is resolved before the
        // test. When no file is found there, the path goes out as the server gave it.
        if (!folder.empty() && fs::exists(local_api::server_file(path))) {
          try {
            // Only the file name is carried over. If "clip.mp4" is taken in the folder, the file
            // becomes "clip_1.mp4", which is why path is replaced by the returned one.
            path = local_api::move_numbered(local_api::server_file(path), folder, fs::path(path).filename().string()).string();
            ctx.log("[YouTube] 📂 Moved to: " + path);
          } catch (const std::exception& e) {
            // The file stays where the server left it, and the node says so: the run is not a success.
            path = local_api::server_file(path).string();
            if (!not_moved.empty()) not_moved += "\n";
            not_moved += local_api::move_failure(ctx, "[YouTube] ⚠️ Failed to move to output folder: ", path, folder, e);
          }
        }
        // Reached after a failed move too, so the downloaded file is still handed on from where it
        // lies.
        paths.push_back(path);
        ids.push_back(id);
        ctx.log("[YouTube] ✅ Downloaded: " + text_of(id));
      } catch (const std::exception& e) {
        last_problem = json_limits::clean_message(e);
        local_api::warn(ctx, "[YouTube] ❌ Error downloading " + shown + ": " + last_problem);
      }
    }
    if (paths.empty())
      return failed_result({{"video_path", Json::array()}, {"video_id", Json::array()}}, "Download failed: " + last_problem);
    // One downloaded file gives plain values, several give arrays. The number of successes
    // decides, not the number of addresses: three addresses with one success give plain values.
    Json out = paths.size() == 1 ? Json{{"video_path", paths[0]}, {"video_id", ids[0]}}
                                 : Json{{"video_path", paths}, {"video_id", ids}};
    // The value is text because the port is a text port. Only a failed move makes it "false"; a
    // failed download beside a successful one appears in the log.
    out["success"] = not_moved.empty() ? "true" : "false";
    if (!not_moved.empty()) out["error"] = not_moved;
    return out;
  }
};

// The id text of one transcript input item; empty for none. A text holding a JSON object
// (a loop's current video entry) is read as that object.
std::string transcript_id(const Json& given) {
  Json item = given;
  // Only text that starts with "{" is parsed, so an id made of digits stays text and is not read
  // as a JSON number. Text that does not parse to an object is used as the id unchanged.
  if (item.is_string() && text::lstrip(item.get<std::string>()).starts_with("{")) {
    auto parsed = json_limits::parse(item.get<std::string>(), json_limits::MAX_DEPTH);
    if (parsed.value && parsed.value->is_object()) item = *parsed.value;
  }
  if (item.is_object()) {
    // The first key with a non-empty value wins: {"id": "", "video_id": "abc"} gives "abc".
    for (const char* k : {"id", "video_id", "videoId"}) {
      auto it = item.find(k);
      if (it != item.end() && py::py_truthy(*it)) return text_of(*it);
    }
    return {};
  }
  if (!py::py_truthy(item)) return {};
  return text_of(item);
}

// Fetches one transcript per id and gathers those that have text; ids that bring none are logged
// and left out.
class TranscriptNode : public BaseNode {
 public:
  using BaseNode::BaseNode;

  Json execute(const Json& inputs, NodeContext& ctx) override {
    Json in = input_value(inputs, "video_id");
    // A single value is wrapped in an array so the loop below has one form to handle. An empty or
    // null input becomes an empty array and ends in the early return.
    Json items = in.is_array() ? in : (py::py_truthy(in) ? Json::array({in}) : Json::array());
    std::vector<std::string> ids;
    for (const auto& item : items)
      if (auto id = transcript_id(item); !id.empty()) ids.push_back(id);
    if (ids.empty()) return {{"transcript", ""}};
    std::string format = text_of(setting("format", "txt")), language = text_of(setting("language", "en"));
    Json kept = Json::array();
    std::string last_problem;
    for (const auto& id : ids) {
      try {
        // The id comes from outside and lands in the URL path, so it is encoded as one segment:
        // "a/b" cannot become two path parts.
        auto r = local_api::call(ctx, http::Method::Get, "/api/v1/transcript/" + local_api::segment(id), nullptr,
                                 kTranscriptWait, {{"format", format}, {"language", language}});
        // The pointer refers into r and is valid only while r lives, which is until the end of
        // this try block.
        const Json* content = r.json.is_object() && r.json.contains("content") ? &r.json["content"] : nullptr;
        if (content && content->is_string() && !content->get<std::string>().empty()) {
          std::string t = content->get<std::string>();
          // Each entry carries its id, because skipped ids shift the positions against the input
          // list.
          kept.push_back({{"video_id", id}, {"transcript", t}});
          ctx.log(fmt::format("[Transcript] ✅ {}: {} chars", id, text::length(t)));
        } else {
          last_problem = local_api::reply_problem(r);
          local_api::warn(ctx, "[Transcript] ⚠️ " + id + ": No transcript found (" + last_problem + ")");
        }
      } catch (const std::exception& e) {
        last_problem = json_limits::clean_message(e);
        local_api::warn(ctx, "[Transcript] ❌ " + id + ": " + last_problem);
      }
    }
    if (kept.empty()) return failed_result({{"transcript", Json::array()}}, "No transcript found: " + last_problem);
    // A single transcript comes as an array of one too, unlike the plain values of a single
    // download.
    return {{"transcript", kept}};
  }
};

class TTSNode : public BaseNode {
 public:
  using BaseNode::BaseNode;

  Json execute(const Json& inputs, NodeContext& ctx) override {
    // The key is held here for the whole call because every failure text below is scrubbed of it.
    std::string key = text_of(setting("api_key", ""));
    Json body{{"text", text_of(input_value(inputs, "text"))}, {"provider", setting("provider", "edge")},
              {"voice", setting("voice", "en-US-AriaNeural")}};
    if (!key.empty()) body["api_key"] = key;
    try {
      auto r = local_api::call(ctx, http::Method::Post, "/api/v1/tts/generate", &body, kSpeechWait);
      std::string path = r.json.is_object() ? text_of(r.json.value("audio_path", Json(""))) : "";
      if (!path.empty()) return {{"audio_path", path}};
      // An error text may repeat the key that was sent. It is masked before the text goes to the
      // log and into the result, so both uses must take problem and not the raw reply.
      std::string problem = local_api::scrub(local_api::reply_problem(r), key);
      local_api::warn(ctx, "[TTS] ⚠️ No audio: " + problem);
      return failed_result({{"audio_path", ""}}, problem);
    } catch (const std::exception& e) {
      std::string problem = local_api::scrub(json_limits::clean_message(e), key);
      local_api::warn(ctx, "[TTS] ❌ " + problem);
      return failed_result({{"audio_path", ""}}, problem);
    }
  }
};

class FFmpegMergeNode : public BaseNode {
 public:
  using BaseNode::BaseNode;

  Json execute(const Json& inputs, NodeContext& ctx) override {
    // Brings an input to list form: missing or null gives an empty array, one path gives an array
    // of one, and anything else is passed on as it is.
    auto as_list = [&](const char* name) {
      auto it = inputs.find(name);
      if (it == inputs.end() || it->is_null()) return Json::array();
      if (it->is_string()) return Json::array({*it});
      return *it;
    };
    std::string folder = text_of(setting("output_folder", ""));
    Json filename = setting("output_filename", "merged_output.mp4");
    Json body{{"video_paths", as_list("video_paths")},
              {"audio_paths", as_list("audio_paths")},
              {"output_filename", filename},
              {"crossfade", setting("crossfade", 0)}};
    // Declared outside the try so that the move has its own error handling: a failed move must not
    // be reported as a failed merge, since the file exists.
    std::string path;
    try {
      auto r = local_api::call(ctx, http::Method::Post, "/api/v1/ffmpeg/merge", &body, kMergeWait);
      path = r.json.is_object() ? text_of(r.json.value("output_path", Json(""))) : "";
      if (path.empty()) {
        std::string problem = local_api::reply_problem(r);
        local_api::warn(ctx, "[FFmpeg] ⚠️ Merge gave no file: " + problem);
        return failed_result({{"output_path", ""}}, problem);
      }
    } catch (const std::exception& e) {
      std::string problem = json_limits::clean_message(e);
      local_api::warn(ctx, "[FFmpeg] ❌ " + problem);
      return failed_result({{"output_path", ""}}, problem);
    }
    if (!folder.empty() && fs::exists(local_api::server_file(path))) {
      try {
        // The name comes from the node's setting, not from the server's path. move_numbered takes
        // only its last part, so folders written in the setting do not change the target.
        path = local_api::move_numbered(local_api::server_file(path), folder, text_of(filename)).string();
        ctx.log("[FFmpeg] 📂 Moved to: " + path);
      } catch (const std::exception& e) {
        // The file stays where the server wrote it, and the node says so: the run is not a success.
        path = local_api::server_file(path).string();
        // The path is given along with the error, so the merged file can still be found although
        // the node reports no success.
        return {{"output_path", path},
                {"success", "false"},
                {"error", local_api::move_failure(ctx, "[FFmpeg] ⚠️ Failed to move: ", path, folder, e)}};
      }
    }
    return {{"output_path", path}, {"success", "true"}};
  }
};

}  // namespace

// Ties each node's type id, ports and fields to its class. The field and port names must match the
// strings read in that class's execute, and the defaults here repeat those in its setting() calls,
// so a change to one side needs the other.
NodeTypeList media_api_node_types() {
  NodeTypeList out;
  auto dl = type_info("video_download", "VideoDownloadNode", "Video Download",
                      "Downloads from 1000+ sites: YouTube, TikTok, Facebook, Instagram, etc.", "📥", "Input",
                      "videoDownload");
  dl.inputs = {in_port("url", P::Text, "Video URL(s) from any platform - YouTube, TikTok, Vimeo, etc.")};
  // Both are JSON ports because the node gives either one text or an array.
  dl.outputs = {out_port("video_path", P::Json, "Downloaded video/audio file path(s)"),
                out_port("video_id", P::Json, "Video ID(s)"),
                out_port("success", P::Text, "Success (true/false)")};
  dl.fields = {
      folder_field("output_folder", "Output Folder (Optional)"),
      dropdown_field("format", "Format", "mp4", {"mp4", "mp3"}),
      dropdown_field("quality", "Quality", "720p", {"360p", "480p", "720p", "1080p"}),
  };
  out.push_back(describe<VideoDownloadNode>(std::move(dl)));

  auto tr = type_info("transcript", "TranscriptNode", "Transcript", "Extract transcript/subtitles from YouTube video",
                      "📝", "Input", "transcript");
  tr.inputs = {in_port("video_id", P::Text, "YouTube video ID or list of IDs")};
  tr.outputs = {out_port("transcript", P::Json, "Transcript text (or list of transcripts)")};
  tr.fields = {
      dropdown_field("format", "Format", "txt", {"txt", "srt", "json"}),
      text_field("language", "Language", "en"),
  };
  out.push_back(describe<TranscriptNode>(std::move(tr)));

  auto tts = type_info("tts", "TTSNode", "TTS Generator", "Generate audio from text using AI voices", "🔊", "Output",
                       "tts");
  tts.inputs = {in_port("text", P::Text, "Text to convert to speech")};
  tts.outputs = {out_port("audio_path", P::Audio, "Generated audio file path")};
  tts.fields = {
      dropdown_field("provider", "Provider", "edge", {"edge", "openai", "elevenlabs", "gemini", "minimax"}),
      text_field("voice", "Voice", "en-US-AriaNeural"),
      password_field("api_key", "API Key (if needed)"),
  };
  out.push_back(describe<TTSNode>(std::move(tts)));

  auto merge = type_info("ffmpeg_merge", "FFmpegMergeNode", "FFmpeg Merge",
                         "Combine multiple video and audio files into a single video", "🔀", "Output", "ffmpegMerge");
  // A missing audio_paths input is sent to the route as an empty array by as_list.
  merge.inputs = {in_port("video_paths", P::Json, "List of video file paths"),
                  in_port("audio_paths", P::Json, "List of audio file paths", false)};
  merge.outputs = {out_port("output_path", P::Video, "Merged output file path"),
                   out_port("success", P::Text, "Success (true/false)")};
  merge.fields = {
      folder_field("output_folder", "Output Folder (Optional)"),
      text_field("output_filename", "Output Filename", "merged_output.mp4"),
      number_field("crossfade", "Crossfade (seconds)", 0),
  };
  out.push_back(describe<FFmpegMergeNode>(std::move(merge)));
  return out;
}

}  // namespace calderix::workflow
