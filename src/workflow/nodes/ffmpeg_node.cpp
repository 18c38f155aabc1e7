// ffmpeg_command: one ffmpeg run on one input file, from one of 22 presets (CPU and NVIDIA
// forms) or the user's own command with placeholders. The template is split into
// arguments before the placeholders are filled, so a path is always exactly one argument.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/util/error.h"
#include "core/util/file_replace.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "workflow/nodes/node_family.h"
#include "workflow/values.h"

namespace calderix::workflow {

namespace {

using P = PortType;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One row of the preset table. cpu must not be null, because preset_command builds a string from
// it whenever the gpu form is not used.
struct Preset {
  const char* key;
  const char* caption;
  const char* cpu;
  const char* gpu;  // nullptr: the same as the CPU form
};

// The keys are more than labels: they are what the preset setting stores, execute compares three
// of them to choose an extension, and the caption ids are built from them. Templates pass through
// split_words, so a filter containing blanks would need double quotes. The custom row is empty and
// serves as a dropdown entry; execute takes the command setting instead.
constexpr Preset kPresets[] = {
    {"custom", "Custom", "", nullptr},
    {"extract_audio", "Extract Audio", "-i {input} -vn -acodec mp3 -ab 192k {output}", nullptr},
    {"extract_video_no_audio", "Extract Video No Audio", "-i {input} -an -c:v copy {output}", nullptr},
    {"compress_h264", "Compress H264", "-i {input} -c:v libx264 -crf 23 -preset medium {output}",
     "-i {input} -c:v h264_nvenc -preset p4 -cq 23 {output}"},
    {"compress_h265", "Compress H265", "-i {input} -c:v libx265 -crf 28 -preset medium {output}",
     "-i {input} -c:v hevc_nvenc -preset p4 -cq 28 {output}"},
    {"resize_720p", "Resize 720P", "-i {input} -vf scale=-1:720 -c:v libx264 -crf 23 -c:a copy {output}",
     "-i {input} -vf scale=-1:720 -c:v h264_nvenc -preset p4 -cq 23 -c:a copy {output}"},
    {"resize_1080p", "Resize 1080P", "-i {input} -vf scale=-1:1080 -c:v libx264 -crf 23 -c:a copy {output}",
     "-i {input} -vf scale=-1:1080 -c:v h264_nvenc -preset p4 -cq 23 -c:a copy {output}"},
    {"resize_480p", "Resize 480P", "-i {input} -vf scale=-1:480 -c:v libx264 -crf 23 -c:a copy {output}",
     "-i {input} -vf scale=-1:480 -c:v h264_nvenc -preset p4 -cq 23 -c:a copy {output}"},
    {"convert_mp4", "Convert Mp4", "-i {input} -c:v libx264 -c:a aac {output}",
     "-i {input} -c:v h264_nvenc -preset p4 -c:a aac {output}"},
    {"convert_webm", "Convert Webm", "-i {input} -c:v libvpx-vp9 -c:a libopus {output}", nullptr},
    {"convert_gif", "Convert Gif", "-i {input} -vf fps=10,scale=480:-1 -loop 0 {output}", nullptr},
    {"add_audio", "Add Audio", "-i {input} -i {audio} -c:v copy -c:a aac -shortest {output}", nullptr},
    {"speed_2x", "Speed 2X", "-i {input} -filter:v setpts=0.5*PTS -filter:a atempo=2.0 {output}",
     "-i {input} -filter:v setpts=0.5*PTS -filter:a atempo=2.0 -c:v h264_nvenc -preset p4 {output}"},
    {"speed_0.5x", "Speed 0.5X", "-i {input} -filter:v setpts=2*PTS -filter:a atempo=0.5 {output}",
     "-i {input} -filter:v setpts=2*PTS -filter:a atempo=0.5 -c:v h264_nvenc -preset p4 {output}"},
    {"rotate_90", "Rotate 90", "-i {input} -vf transpose=1 -c:v libx264 -crf 23 {output}",
     "-i {input} -vf transpose=1 -c:v h264_nvenc -preset p4 -cq 23 {output}"},
    {"rotate_180", "Rotate 180", "-i {input} -vf transpose=2,transpose=2 -c:v libx264 -crf 23 {output}",
     "-i {input} -vf transpose=2,transpose=2 -c:v h264_nvenc -preset p4 -cq 23 {output}"},
    {"flip_horizontal", "Flip Horizontal", "-i {input} -vf hflip -c:v libx264 -crf 23 {output}",
     "-i {input} -vf hflip -c:v h264_nvenc -preset p4 -cq 23 {output}"},
    {"flip_vertical", "Flip Vertical", "-i {input} -vf vflip -c:v libx264 -crf 23 {output}",
     "-i {input} -vf vflip -c:v h264_nvenc -preset p4 -cq 23 {output}"},
    {"trim_first_10s", "Trim First 10S", "-i {input} -ss 00:00:00 -t 00:00:10 -c copy {output}", nullptr},
    {"remove_first_10s", "Remove First 10S", "-i {input} -ss 00:00:10 -c copy {output}", nullptr},
    {"fade_in_out", "Fade In Out", "-i {input} -vf fade=t=in:st=0:d=1,fade=t=out:st=9:d=1 -c:v libx264 -crf 23 {output}",
     "-i {input} -vf fade=t=in:st=0:d=1,fade=t=out:st=9:d=1 -c:v h264_nvenc -preset p4 {output}"},
    {"add_watermark", "Add Watermark",
     "-i {input} -i watermark.png -filter_complex overlay=10:10 -c:v libx264 -crf 23 {output}",
     "-i {input} -i watermark.png -filter_complex overlay=10:10 -c:v h264_nvenc -preset p4 {output}"},
    {"slideshow_3s", "Slideshow 3S", "-framerate 1/3 -i {input} -c:v libx264 -r 30 -pix_fmt yuv420p {output}",
     "-framerate 1/3 -i {input} -c:v h264_nvenc -r 30 -pix_fmt yuv420p {output}"},
};

// The pointer refers into the constant table and stays valid for the whole program. An unknown key
// gives nullptr, which execute treats like custom.
const Preset* find_preset(std::string_view key) {
  for (const auto& p : kPresets)
    if (key == p.key) return &p;
  return nullptr;
}

// A preset without a gpu form keeps its cpu form even when a GPU was found; convert_gif, for
// example, runs the same command either way.
std::string preset_command(const Preset& p, bool gpu) { return gpu && p.gpu ? p.gpu : p.cpu; }

// The template's words: blanks separate them, double quotes group (and are dropped), a
// backslash before a double quote keeps it.
std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  // in_word is tracked apart from cur, so that a pair of quotes with nothing between them still
  // yields an empty argument, which a test on cur.empty() would lose.
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A backslash is special only directly before a double quote; elsewhere it is an ordinary
    // character, so C:\media\a.mp4 keeps its separators.
    if (c == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
      cur += '"';
      in_word = true;
      ++i;
    } else if (c == '"') {
      // Quotes may open and close in the middle of a word: ab"c d"e becomes the single word abc
      // de. A quote that is never closed takes the rest of the template into one word, without an
      // error.
      quoted = !quoted;
      in_word = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      if (in_word) words.push_back(cur);
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  // The last word usually has no blank after it, so it is added here.
  if (in_word) words.push_back(cur);
  return words;
}

// The last line of ffmpeg's error output that names the failure, else its last three
// lines; at most 200 characters.
std::string error_summary(const std::string& err) {
  // Invalid bytes are dropped first, because the summary ends up in a Json result and ffmpeg may
  // echo file names or metadata in other encodings.
  std::vector<std::string> lines = text::split(utf8_dropping_invalid(err), "\n");
  // The search runs from the end, so the last matching line wins over earlier ones. Matching is
  // done on a lowered copy, while the line itself is returned in its original case.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string low = text::lower(*it);
    for (const char* w : {"error", "invalid", "failed", "cannot"})
      if (low.find(w) != std::string::npos) return text::left(*it, 200);
  }
  // With five lines this starts at index 2; with three or fewer it starts at 0, so the subtraction
  // cannot wrap below zero.
  std::size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
  return text::left(text::join(std::vector<std::string>(lines.begin() + static_cast<long>(from), lines.end()), "\n"), 200);
}

// Runs the command in a fixed order: probe the GPU, choose the template, wait for the input, name
// the output, fill the placeholders, run, and commit the temporary file. validate_config works at
// editing time and keeps the preset and command settings consistent with each other.
class FFmpegCommandNode : public BaseNode {
 public:
  using BaseNode::BaseNode;

  // Answers a change to one setting with the value its companion should take; an empty object
  // means nothing else changes. Choosing a preset fills in its command, and editing the command
  // may switch the preset back to custom.
  Json validate_config(std::string_view field, const Json& value) override {
    if (field == "preset" && value.is_string() && value.get<std::string>() != "custom") {
      if (const Preset* p = find_preset(value.get<std::string>())) {
        // The cpu form is what gets shown, whatever the hardware; execute looks the preset up
        // again and picks the form for the machine it runs on.
        std::string cmd = *p->cpu ? p->cpu : (p->gpu ? p->gpu : "");
        if (!cmd.empty()) return {{"command", cmd}};
      }
    }
    if (field == "command") {
      // execute ignores the command setting while a preset is selected, so an edited command would
      // have no effect unless the preset went back to custom. Text equal to either form of the
      // preset is not an edit and leaves it selected.
      Json stored = setting("preset", "custom");
      if (stored.is_string() && stored.get<std::string>() != "custom")
        if (const Preset* p = find_preset(stored.get<std::string>())) {
          std::string text = text_of(value);
          if (text != p->cpu && text != preset_command(*p, true)) return {{"preset", "custom"}};
        }
    }
    return Json::object();
  }

  Json execute(const Json& inputs, NodeContext& ctx) override {
    // Failures carry the reason twice, in the status output for later nodes and as the reason of
    // the failed result, with output_file left empty.
    auto fail = [](const std::string& why) { return failed_result({{"output_file", ""}, {"status", "Error: " + why}}, why); };
    const Json input_value = inputs.contains("input_file") ? inputs["input_file"] : Json("");
    const Json audio_value = inputs.contains("audio_file") ? inputs["audio_file"] : Json("");
    std::string use = text_of(setting("use_gpu", "auto"));
    std::string preset_key = text_of(setting("preset", "custom"));
    const auto& services = ctx.node_services();
    // The lookup is optional; without it the bare program name is used.
    std::string ffmpeg = services.program_path ? services.program_path("ffmpeg") : "ffmpeg";

    bool gpu = false;
    // With "cpu" nothing is probed at all. "auto" falls back to the CPU silently, while an
    // explicit "gpu" leaves a line in the log.
    if (use == "gpu" || use == "auto") {
      gpu = probe_gpu(ffmpeg, ctx);
      if (!gpu && use == "gpu") ctx.log("[FFmpeg] GPU requested but not available, falling back to CPU");
    }
    std::string tmpl;
    // A stored key that is no longer in the table gives nullptr and falls through to the command
    // setting, just like custom.
    const Preset* preset = preset_key != "custom" ? find_preset(preset_key) : nullptr;
    if (preset)
      tmpl = preset_command(*preset, gpu);
    else
      tmpl = text_of(setting("command", "-i {input} -c:v libx264 -crf 23 {output}"));

    // Null and empty text mean that nothing was connected and give a failed result. Any other
    // non-text value is a wiring mistake and throws below, after the template check.
    if (input_value.is_null() || (input_value.is_string() && input_value.get<std::string>().empty()))
      return fail("No input file");
    if (text::strip(tmpl).empty()) return fail("No FFmpeg command specified");
    if (!input_value.is_string()) throw Error::invalid_input("input_file must be a text, got " + shown_value(input_value));
    const std::string input = input_value.get<std::string>();
    const std::string audio = audio_value.is_string() ? audio_value.get<std::string>() : text_of(audio_value);

    // false covers both a cancelled wait and a file that never appeared, so the cancel flag is
    // read again to report the right reason.
    if (!wait_for_input(input, ctx)) {
      if (ctx.cancel && ctx.cancel->cancelled()) return fail("stopped by user");
      return fail("File not found after 30s: " + input);
    }

    // For /in/clip.tar.mp4 the parts are filename clip.tar.mp4, stem clip.tar, ext .mp4 and dir
    // /in. The extension keeps its dot, so a template writes {basename}{ext} without adding one.
    fs::path in_path(input);
    std::string filename = in_path.filename().string();
    std::string stem = in_path.stem().string();
    std::string ext = in_path.extension().string();
    std::string dir = in_path.parent_path().string();

    std::string folder_setting = text_of(setting("output_folder", ""));
    // An empty setting keeps the output beside the input; only a folder that was named explicitly
    // is created.
    fs::path out_dir = folder_setting.empty() ? in_path.parent_path() : fs::path(folder_setting);
    if (!folder_setting.empty()) fs::create_directories(out_dir);

    std::string out_ext_setting = text_of(setting("output_ext", "same"));
    std::string out_ext;
    // ffmpeg picks the container by the extension, so the three presets that change the format
    // bring their own. With a GPU in use, .webm, .avi, .mkv and .mov inputs, in any letter case,
    // go to .mp4; other extensions are kept.
    if (out_ext_setting == "same") {
      if (preset_key == "extract_audio")
        out_ext = ".mp3";
      else if (preset_key == "convert_gif")
        out_ext = ".gif";
      else if (preset_key == "convert_webm")
        out_ext = ".webm";
      else if (gpu && (text::iequals_ascii(ext, ".webm") || text::iequals_ascii(ext, ".avi") ||
                       text::iequals_ascii(ext, ".mkv") || text::iequals_ascii(ext, ".mov")))
        out_ext = ".mp4";
      else
        out_ext = ext;
    } else {
      // The dropdown values carry no dot, so "mkv" becomes ".mkv" here.
      out_ext = "." + out_ext_setting;
    }
    // With the defaults, clip.mp4 becomes clip_processed.mp4.
    fs::path out_path = out_dir / (stem + text_of(setting("output_suffix", "_processed")) + out_ext);
    const std::string output = out_path.string();
    // Checked on the finished name, since the suffix and extension settings both have a part in
    // it.
    if (windows_device_name(out_path.filename().string()))
      return fail("'" + out_path.filename().string() + "' cannot be used as a file name");

    // equivalent asks whether both paths lead to the same file, which also catches links and
    // different spellings of one path. The case arises, for instance, with an empty suffix and an
    // unchanged extension. exists comes first because an output that is not there yet cannot be
    // the input.
    std::error_code ec;
    if (fs::exists(out_path, ec) && fs::equivalent(out_path, in_path, ec))
      return fail("Output file would replace the input file: " + output);

    // Partial commands get the input and output around them.
    if (tmpl.find("{input}") == std::string::npos && tmpl.find("{output}") == std::string::npos) {
      // Applies only when both placeholders are missing; a template with one of them is run as
      // written. For example, "vf hflip" gets its dash and ends as -i {input} -vf hflip -c:v
      // libx264 -crf 23 -c:a copy {output}.
      std::string t = text::lstrip(tmpl);
      if (t.starts_with("vf")) tmpl = "-" + t;
      tmpl = "-i {input} " + tmpl + " {output}";
      // Default encoder settings are added only when the command filters the picture or sound and
      // names no video codec, so a codec chosen by the user is not overridden.
      if (tmpl.find("-c:v") == std::string::npos && tmpl.find("-codec:v") == std::string::npos &&
          (tmpl.find("-vf") != std::string::npos || tmpl.find("filter") != std::string::npos))
        tmpl = text::replace_all(tmpl, "{output}", "-c:v libx264 -crf 23 -c:a copy {output}");
    }

    // ffmpeg writes a temporary file beside the output (same extension: it picks the
    // container by it); only a finished encode takes the output's name, so a stopped or failed
    // one leaves an earlier file of that name as it was.
    std::optional<TempBeside> held;  // made here, so a folder that takes no file fails the node
    try {
      held.emplace(out_path);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    TempBeside& temp = *held;
    const std::string writing = temp.path().string();
    // The temporary file already exists when ffmpeg starts; without -y ffmpeg would ask or refuse
    // to overwrite it.
    std::vector<std::string> args{"-y"};
    // {output} is filled with the temporary path, not the final one. A word may hold several
    // placeholders, as in {dir}/{basename}.txt, and braces with any other name are passed to
    // ffmpeg unchanged.
    for (auto word : split_words(tmpl)) {
      word = text::replace_all(word, "{input}", input);
      word = text::replace_all(word, "{output}", writing);
      word = text::replace_all(word, "{audio}", audio);
      word = text::replace_all(word, "{filename}", filename);
      word = text::replace_all(word, "{basename}", stem);
      word = text::replace_all(word, "{ext}", ext);
      word = text::replace_all(word, "{dir}", dir);
      args.push_back(std::move(word));
    }

    std::vector<std::string> shown{"ffmpeg"};
    // Works on copies for the log alone: the temporary path is shown as the final output, and
    // arguments that are empty or contain blanks or quotes are put in quotes. The list given to
    // process::run has none of this quoting.
    for (auto a : args) {
      a = text::replace_all(a, writing, output);
      shown.push_back(a.find_first_of(" \t\"'") == std::string::npos && !a.empty() ? a : "\"" + a + "\"");
    }
    ctx.log("[FFmpeg] Running: " + text::join(shown, " "));

    process::Options opts;
    opts.cancel = ctx.cancel;
    auto r = process::run(ffmpeg, args, opts);
    // A program that could not be started has no output to summarise, so its start error is
    // reported instead.
    if (!r.started) return fail(r.error);
    if (r.exit_code == 0 && !r.cancelled) {
      // A template that writes no {output} leaves the held file empty: an earlier one must not
      // pass for it.
      if (!fs::exists(temp.path(), ec) || fs::file_size(temp.path(), ec) == 0 || ec) return fail("Output file not created");
      try {
        // This is the moment the result takes its final name, replacing an earlier file if there
        // is one. It runs only after the exit code, the cancel flag and the file size have been
        // checked, and a failure here is reported like a failed encode.
        temp.commit();
      } catch (const std::exception& e) {
        return fail(e.what());
      }
      return {{"output_file", output}, {"status", gpu ? "Success (GPU)" : "Success (CPU)"}};
    }
    // What a stopped or failed encode left behind goes with the temporary file.
    if (r.cancelled) return fail("stopped by user");
    // ffmpeg's messages name the temporary file, so the path is swapped for the output name the
    // user knows.
    return fail(text::replace_all(error_summary(r.err), writing, output));
  }

 private:
  // Probes in two steps: the encoder listing is searched for h264_nvenc, and only if it is there
  // is a short trial encode run. The answer is kept in the run's memo under a key that includes
  // the ffmpeg path, so two different binaries do not share a result; without a memo every call
  // probes again.
  static bool probe_gpu(const std::string& ffmpeg, NodeContext& ctx) {
    auto probe = [&]() -> Json {
      // These options serve both steps, so each has its own 30 seconds and either can be
      // cancelled.
      process::Options o;
      o.cancel = ctx.cancel;
      o.timeout = 30s;
      auto r = process::run(ffmpeg, {"-hide_banner", "-encoders"}, o);
      if (!r.started || (r.out + r.err).find("h264_nvenc") == std::string::npos) return false;
      // Distribution builds list the NVIDIA encoders whether or not a GPU is there: one
      // frame encoded to nowhere tells whether they actually work.
      auto trial = process::run(ffmpeg, {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                         "color=c=black:s=256x256:d=0.1", "-frames:v", "1", "-c:v", "h264_nvenc",
                                         "-f", "null", "-"},
                                o);
      return trial.ok();
    };
    // Once per run: every ffmpeg node of the run shares the answer.
    Json answer = ctx.memo ? ctx.memo->get_or_compute("ffmpeg_nvenc:" + ffmpeg, probe) : probe();
    // Anything other than a boolean true counts as no GPU, which leads to the cpu form.
    return answer.is_boolean() && answer.get<bool>();
  }

  // Waits for an upstream writer to finish the input: two equal, non-zero sizes half a
  // second apart. False when the file is still missing after the last check (or on cancel).
  static bool wait_for_input(const std::string& input, NodeContext& ctx) {
    // A sleeper supplied by the context takes the place of real waiting; otherwise the real one is
    // used.
    Sleeper& sleeper = ctx.sleeper ? *ctx.sleeper : real_sleeper();
    fs::path p(input);
    // While the file is missing, a check costs one half-second sleep, so 60 checks take about 30
    // seconds. A file that exists but is still growing or empty costs two sleeps per check, so the
    // wait can reach about 60 seconds.
    for (int check = 0; check < 60; ++check) {
      std::error_code ec;
      if (fs::exists(p, ec)) {
        auto first = fs::file_size(p, ec);
        if (!sleeper.sleep_for(500ms, ctx.cancel)) return false;
        auto second = fs::file_size(p, ec);
        // The ec test matters: when file_size fails it returns the largest possible value, so two
        // failures would look like equal, non-zero sizes if the file vanished in between.
        if (!ec && first == second && second > 0) return true;
      }
      if (!sleeper.sleep_for(500ms, ctx.cancel)) return false;
    }
    std::error_code ec;
    // One last look after the final sleep. A file that is there but never settled is accepted at
    // this point, so true means present and not necessarily complete.
    return fs::exists(p, ec);
  }
};

}  // namespace

// The defaults declared here repeat the ones execute passes to setting(), such as "_processed",
// "same" and the custom command, so a change to one belongs in both places.
NodeTypeList ffmpeg_node_types() {
  auto i = type_info("ffmpeg_command", "FFmpegCommandNode", "FFmpeg Command", "Run custom FFmpeg command with variables",
                     "🎬", "Processing", "ffmpegCommand");
  i.inputs = {in_port("input_file", P::Text, "Input file path (use as {input})"),
              in_port("input_files", P::Json, "List of input files (optional)", false),
              in_port("audio_file", P::Text, "Audio file path (use as {audio})", false)};
  i.outputs = {out_port("output_file", P::Text, "Output file path"), out_port("status", P::Text, "Execution status")};
  auto preset = dropdown_field("preset", "Preset Command (Overrides Custom)", "custom", {});
  // The dropdown is filled from the same table that find_preset searches, so a new row becomes
  // selectable without further changes. speed_2x, for example, gets the id
  // workflow.ffmpeg.speed_2x beside its caption.
  for (const auto& p : kPresets) preset.options.push_back({p.key, p.caption, fmt::format("workflow.ffmpeg.{}", p.key)});
  i.fields = {
      dropdown_field("use_gpu", "Hardware Acceleration", "auto", {"auto", "gpu", "cpu"}),
      preset,
      with_placeholder(textarea_field("command", "Custom Command (Used if Preset is 'custom')",
                                      "-i {input} -c:v libx264 -crf 23 {output}"),
                       "Variables: {input}, {output}, {audio}, {filename}, {basename}, {ext}, {dir}"),
      with_placeholder(text_field("output_folder", "Output Folder"), "Leave empty to use same folder as input"),
      with_placeholder(text_field("output_suffix", "Output Suffix", "_processed"), "Added before extension, e.g. _converted"),
      dropdown_field("output_ext", "Output Extension", "same",
                     {"same", "mp4", "mp3", "wav", "avi", "mkv", "mov", "gif", "webm"}),
  };
  return {describe<FFmpegCommandNode>(std::move(i))};
}

}  // namespace calderix::workflow
