// ffmpeg_command run by the engine: the presets on tiny lavfi media (checked with ffprobe),
// paths that need quoting, the encoder probe, the wait for the input and the failures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "core/util/log.h"
#include "core/util/process.h"
#include "fakes/test_support.h"
#include "workflow/flow.h"

namespace calderix::workflow {
namespace {

namespace fs = std::filesystem;
using calderix::testing::read_file;
using calderix::testing::TempDir;
using calderix::testing::write_file;
using testing::Flow;

// ASSERT_TRUE needs a function that returns void, and it leaves this function alone, so after a
// failed encode the caller still goes on to the next file.
void make_media(const std::vector<std::string>& args) {
  auto r = process::run("ffmpeg", args);
  ASSERT_TRUE(r.ok()) << r.err;
}

// What ffprobe found in one file. The defaults mean "not there": an empty codec name stands for a
// missing stream, which is how the tables below say that an output must have no video or no audio.
struct Probe {
  double duration = 0;
  std::string video, audio;
  int width = 0, height = 0;
};

// Reads the streams in order, so with several of one kind the last one wins.
Probe probe(const fs::path& file) {
  auto r = process::run("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height:format=duration",
                                    "-of", "json", file.string()});
  Probe p;
  // A file that is missing or unreadable gives the blank Probe, so the caller's expectations fail
  // with a clear mismatch instead of a parse error.
  if (!r.ok()) return p;
  Json j = Json::parse(r.out);
  for (const auto& s : j.value("streams", Json::array())) {
    if (s.value("codec_type", "") == "video") {
      p.video = s.value("codec_name", "");
      p.width = s.value("width", 0);
      p.height = s.value("height", 0);
    } else if (s.value("codec_type", "") == "audio") {
      p.audio = s.value("codec_name", "");
    }
  }
  // ffprobe writes the duration as a JSON string, hence the conversion from text.
  p.duration = std::stod(j["format"].value("duration", "0"));
  return p;
}

// The media are encoded once for the suite and only read by the tests; each test gets its own
// temporary directory, which is also its working directory, so outputs of one test never meet
// those of another.
class FFmpegNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media = new TempDir();
    // The tables below build on these inputs: a 160x120 clip of one second with sound, a
    // one-second tone and a single frame of the same size.
    make_media({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-f", "lavfi", "-i",
                "sine=frequency=440:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                (*media / "in.mp4").string()});
    make_media({"-y", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=220:duration=1", (*media / "tone.wav").string()});
    make_media({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=1:duration=1", "-frames:v", "1",
                (*media / "still.png").string()});
  }
  static void TearDownTestSuite() {
    delete media;
    media = nullptr;
  }
  void SetUp() override {
    log::set_default_output(false);
    old_cwd = fs::current_path();
    fs::current_path(dir.path());
  }
  void TearDown() override {
    // The working directory belongs to the whole process. It is put back here because dir is
    // destroyed after TearDown, and the process must not be left standing in a removed directory.
    fs::current_path(old_cwd);
    log::set_default_output(true);
  }

  static TempDir* media;
  TempDir dir;
  fs::path old_cwd;
  FakeSleeper sleeper;
};
TempDir* FFmpegNode::media = nullptr;

// One preset and what its output should look like. An empty ext means there is no output file to
// check, and an empty video means no video stream, in which case width and height are ignored.
struct PresetCase {
  std::string preset;
  std::string ext, video, audio;  // video "?": not checked
  int width, height;
  double duration;  // 0: not checked
  bool still = false;
};

// Runs every case as one node of one workflow (the presets in CPU form) and checks what
// ffprobe reads from each output.
void run_presets(const std::vector<PresetCase>& cases, const fs::path& dir, const fs::path& media, Sleeper& sleeper) {
  Flow f;
  f.sleeper = &sleeper;
  auto& video = f.emit((media / "in.mp4").string());
  auto& still = f.emit((media / "still.png").string());
  auto& tone = f.emit((media / "tone.wav").string());
  // Filled in the order of cases, so nodes[k] is the node of cases[k] when the outputs are checked
  // after the run.
  std::vector<BaseNode*> nodes;
  for (const auto& c : cases) {
    // All cases write into one folder from the same few inputs, so the preset name in the suffix
    // keeps the outputs apart. "same" does not bind a preset that changes the container:
    // extract_audio still yields .mp3. The still image needs mp4 because "same" would point to
    // .png.
    auto& n = f.add("ffmpeg_command", {{"preset", c.preset}, {"use_gpu", "cpu"}, {"output_folder", (dir / "out").string()},
                                       {"output_suffix", "_" + c.preset}, {"output_ext", c.still ? "mp4" : "same"}});
    f.connect(c.still ? still : video, "value", n, "input_file");
    // The tone is connected for every preset, so a case with no audio expected, such as
    // extract_video_no_audio, also shows that a spare audio input is not mixed in.
    f.connect(tone, "value", n, "audio_file");
    nodes.push_back(&n);
  }
  RunResult r = f.run();
  ASSERT_EQ(r.status, RunStatus::Completed);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.preset);
    const Json& out = Flow::out(r, *nodes[k]);
    if (c.ext.empty()) {
      // Nothing is left to write; the node must still answer.
      EXPECT_FALSE(out.at("status").get<std::string>().empty());
      continue;
    }
    ASSERT_EQ(out.at("status"), "Success (CPU)") << out;
    fs::path file = out.at("output_file").get<std::string>();
    // For example, in.mp4 with the preset speed_2x becomes out/in_speed_2x.mp4.
    EXPECT_EQ(file, dir / "out" / ((c.still ? "still_" : "in_") + c.preset + c.ext));
    Probe p = probe(file);
    if (c.video != "?") { EXPECT_EQ(p.video, c.video); }
    EXPECT_EQ(p.audio, c.audio);
    if (!c.video.empty() && c.video != "?") {
      EXPECT_EQ(p.width, c.width);
      EXPECT_EQ(p.height, c.height);
    }
    // One frame at 10 fps lasts 0.1 s and audio codecs pad to whole frames, so lengths are never
    // exact; a quarter of a second still tells 0.5, 1 and 2 apart.
    if (c.duration > 0) { EXPECT_NEAR(p.duration, c.duration, 0.25); }
  }
}

// The gif is scaled to 480 wide, and the 4:3 shape of the 160x120 clip then gives a height of 360.
TEST_F(FFmpegNode, PresetsThatExtractCompressAndConvert) {
  run_presets({{"extract_audio", ".mp3", "", "mp3", 0, 0, 1},
               {"extract_video_no_audio", ".mp4", "h264", "", 160, 120, 1},
               {"compress_h264", ".mp4", "h264", "aac", 160, 120, 1},
               {"compress_h265", ".mp4", "hevc", "aac", 160, 120, 1},
               {"convert_mp4", ".mp4", "h264", "aac", 160, 120, 1},
               {"convert_webm", ".webm", "vp9", "opus", 160, 120, 1},
               {"convert_gif", ".gif", "gif", "", 480, 360, 0}},
              dir.path(), media->path(), sleeper);
}

// The preset's name gives the height and the width follows the 4:3 source: 720 x 160 / 120 = 960.
// Turning by 90 degrees swaps the sides to 120x160. For the flips and the half turn, size and
// codecs are checked, not the picture.
TEST_F(FFmpegNode, PresetsThatResizeRotateAndFlip) {
  run_presets({{"resize_720p", ".mp4", "h264", "aac", 960, 720, 1},
               {"resize_1080p", ".mp4", "h264", "aac", 1440, 1080, 1},
               {"resize_480p", ".mp4", "h264", "aac", 640, 480, 1},
               {"rotate_90", ".mp4", "h264", "aac", 120, 160, 1},
               {"rotate_180", ".mp4", "h264", "aac", 160, 120, 1},
               {"flip_horizontal", ".mp4", "h264", "aac", 160, 120, 1},
               {"flip_vertical", ".mp4", "h264", "aac", 160, 120, 1}},
              dir.path(), media->path(), sleeper);
}

// The clip lasts one second, so double speed gives 0.5 s and half speed 2 s, trimming to ten
// seconds keeps all of it, and removing the first ten leaves nothing, hence the empty ext. The
// slideshow has no audio because it starts from the still image.
TEST_F(FFmpegNode, PresetsForAudioTimingAndOverlays) {
  // No input or config names the watermark image; it is laid in the working directory under this
  // name.
  fs::copy_file(media->path() / "still.png", dir / "watermark.png");
  run_presets({{"add_audio", ".mp4", "h264", "aac", 160, 120, 1},
               {"speed_2x", ".mp4", "h264", "aac", 160, 120, 0.5},
               {"speed_0.5x", ".mp4", "h264", "aac", 160, 120, 2},
               // A stream copy cut from 0 keeps what ffmpeg keeps; only the length is ours to check.
               {"trim_first_10s", ".mp4", "?", "aac", 0, 0, 1},
               {"remove_first_10s", "", "", "", 0, 0, 0},
               {"fade_in_out", ".mp4", "h264", "aac", 160, 120, 1},
               {"add_watermark", ".mp4", "h264", "aac", 160, 120, 1},
               {"slideshow_3s", ".mp4", "h264", "", 160, 120, 0, true}},
              dir.path(), media->path(), sleeper);
}

TEST_F(FFmpegNode, PathsWithSpacesAndQuotesStayOneArgument) {
  // The name holds double quotes, an apostrophe and what looks like an option, " -f null". Were
  // the command split after the path is filled in, ffmpeg would get several arguments instead of
  // one path.
  fs::path odd = dir / "my \"odd\" clip's -f null.mp4";
  fs::copy_file(*media / "in.mp4", odd);
  Flow f;
  f.sleeper = &sleeper;
  auto& src = f.emit(odd.string());
  // {basename} carries the same odd characters into the title, so a placeholder inside a larger
  // argument is covered too.
  auto& n = f.add("ffmpeg_command", {{"use_gpu", "cpu"}, {"command", "-i {input} -c copy -metadata title={basename} {output}"}});
  f.connect(src, "value", n, "input_file");
  RunResult r = f.run();
  const Json& out = Flow::out(r, n);
  ASSERT_EQ(out.at("status"), "Success (CPU)") << out;
  // With no folder or suffix configured, the output lands beside the input with "_processed" added
  // to its name.
  fs::path expected = dir / "my \"odd\" clip's -f null_processed.mp4";
  EXPECT_EQ(out.at("output_file"), expected.string());
  EXPECT_NEAR(probe(expected).duration, 1, 0.25);
}

// A stand-in ffmpeg that lists the NVIDIA encoder, passes the trial encode, records every
// call's arguments one per line and writes its last argument as the output.
fs::path fake_ffmpeg(const fs::path& dir) {
  fs::path script = dir / "fake_ffmpeg";
  // The order in the script matters: each call is logged before anything else, so probes show up
  // in the log too. The encoder query is answered next, then a last argument of "-" ends the trial
  // encode without writing a file. Any other call writes its last argument. The spaces around $*
  // let -encoders match only as a whole word.
  write_file(script,
             "#!/bin/sh\n"
             "log=\"" + (dir / "calls.log").string() + "\"\n"
             "echo CALL >> \"$log\"\n"
             "for a; do echo \"ARG:$a\" >> \"$log\"; done\n"
             "case \" $* \" in *\" -encoders \"*) echo ' V..... h264_nvenc NVIDIA'; exit 0;; esac\n"
             "for a; do last=$a; done\n"
             "[ \"$last\" = - ] && exit 0\n"
             "echo out > \"$last\"\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

TEST_F(FFmpegNode, GpuProbedOncePerRunAndGpuFormsUsed) {
  fs::path script = fake_ffmpeg(dir.path());
  write_file(dir / "clip.mov", "movie");
  Flow f;
  f.sleeper = &sleeper;
  // Must be set before the run: it makes the node start the script in place of the real ffmpeg.
  f.services.programs["ffmpeg"] = script.string();
  auto& src = f.emit((dir / "clip.mov").string());
  // The three nodes differ in use_gpu: left at its default, forced to gpu and forced to cpu. The
  // default has to choose the GPU by itself once the probe finds the encoder.
  auto& a = f.add("ffmpeg_command", {{"preset", "compress_h264"}});
  auto& b = f.add("ffmpeg_command", {{"preset", "compress_h264"}, {"use_gpu", "gpu"}, {"output_suffix", "_b"}});
  auto& c = f.add("ffmpeg_command", {{"preset", "compress_h264"}, {"use_gpu", "cpu"}, {"output_suffix", "_c"}});
  for (auto* n : {&a, &b, &c}) f.connect(src, "value", *n, "input_file");
  RunResult r = f.run();
  // The GPU form turns clip.mov into an .mp4, while the CPU form below keeps .mov.
  EXPECT_EQ(Flow::out(r, a), (Json{{"output_file", (dir / "clip_processed.mp4").string()}, {"status", "Success (GPU)"}}));
  EXPECT_EQ(Flow::out(r, b).at("status"), "Success (GPU)");
  EXPECT_EQ(Flow::out(r, c), (Json{{"output_file", (dir / "clip_c.mov").string()}, {"status", "Success (CPU)"}}));
  std::string calls = read_file(dir / "calls.log");
  std::size_t probes = 0;
  // Counts the encoder queries in the log, moving one past each hit so none is counted twice. Two
  // nodes ended up on the GPU, yet one query must serve the whole run.
  for (std::size_t at = calls.find("ARG:-encoders"); at != std::string::npos; at = calls.find("ARG:-encoders", at + 1)) ++probes;
  EXPECT_EQ(probes, 1u);
  // ffmpeg writes a temporary file beside the output, which takes the output's name once done.
  EXPECT_NE(calls.find("ARG:h264_nvenc\nARG:-preset\nARG:p4\nARG:-cq\nARG:23\nARG:" + (dir / ".clip_processed.tmp-").string()),
            std::string::npos);
  EXPECT_NE(calls.find("ARG:libx264"), std::string::npos);
  // The line break after the path pins the end of the argument, so a longer argument that merely
  // starts with the path would not match.
  EXPECT_NE(calls.find("ARG:" + (dir / "clip.mov").string() + "\n"), std::string::npos);
}

TEST_F(FFmpegNode, WaitsForAGrowingInputAndGivesUpOnAMissingOne) {
  fs::path late = dir / "late.mp4";
  int sleeps = 0;
  sleeper.on_sleep([&](std::chrono::nanoseconds) {
    // The file appears during the sixth sleep, so the node has to be still polling by then.
    if (++sleeps == 6) fs::copy_file(*media / "in.mp4", late);
  });
  Flow f;
  f.sleeper = &sleeper;
  auto& src = f.emit(late.string());
  auto& n = f.add("ffmpeg_command", {{"use_gpu", "cpu"}, {"command", "-i {input} -c copy {output}"}});
  f.connect(src, "value", n, "input_file");
  EXPECT_EQ(Flow::out(f.run(), n).at("status"), "Success (CPU)");
  // At least one more sleep must follow the copy: a file that has just appeared is not used at
  // once.
  EXPECT_GE(sleeps, 7);

  // A separate sleeper starts its total at zero, so the wait for the missing file can be compared
  // with exactly 30 seconds.
  FakeSleeper quick;
  Flow g;
  g.sleeper = &quick;
  auto& missing = g.emit((dir / "never.mp4").string());
  auto& m = g.add("ffmpeg_command", {{"use_gpu", "cpu"}});
  g.connect(missing, "value", m, "input_file");
  EXPECT_EQ(Flow::out(g.run(), m).at("status"), "Error: File not found after 30s: " + (dir / "never.mp4").string());
  EXPECT_EQ(quick.total(), std::chrono::seconds(30));
}

TEST_F(FFmpegNode, FailuresAndSafety) {
  // Works on a copy, because outputs land beside the input and one case even aims its output at
  // the input itself; the shared media must not change.
  fs::copy_file(*media / "in.mp4", dir / "in.mp4");
  std::string in = (dir / "in.mp4").string();
  // A stale output of an earlier run does not pass for this run's output, and a run that
  // fails leaves it as it was (ffmpeg writes beside it; only a finished encode replaces it).
  write_file(dir / "in_processed.mp4", "stale");
  // The cases that leave output_suffix alone aim at in_processed.mp4, the stale file written
  // above. The command "vf scale=80:-1" lacks its dash and both placeholders, and the node is
  // expected to complete it.
  struct Case {
    Json config;
    std::string status;  // exact, or a prefix when it ends with "*"
  } cases[] = {
      {{{"command", "-i {input} -f null -"}}, "Error: Output file not created"},
      {{{"output_suffix", ""}, {"command", "-i {input} -c copy {output}"}}, "Error: Output file would replace the input file: " + in},
      {{{"command", ""}}, "Error: No FFmpeg command specified"},
      {{{"command", "-i {input} -c:v no_such_codec {output}"}}, "Error: *"},
      {{{"command", "vf scale=80:-1"}, {"output_suffix", "_small"}}, "Success (CPU)"},
      {{{"preset", "add_audio"}, {"output_suffix", "_noaudio"}}, "Error: *"},
  };
  for (const auto& c : cases) {
    Flow f;
    f.sleeper = &sleeper;
    auto& src = f.emit(in);
    Json config = c.config;
    // Forced to the CPU so that the expected status does not depend on the graphics card of the
    // machine running the test.
    config["use_gpu"] = "cpu";
    auto& n = f.add("ffmpeg_command", config);
    f.connect(src, "value", n, "input_file");
    RunResult r = f.run();
    std::string status = Flow::out(r, n).at("status");
    SCOPED_TRACE(c.config.dump());
    if (c.status.ends_with("*")) {
      EXPECT_TRUE(status.starts_with(c.status.substr(0, c.status.size() - 1))) << status;
      // "Error: " takes 7 characters, which leaves at most 200 for the message, however much
      // ffmpeg prints.
      EXPECT_LE(status.size(), 207u);
    } else {
      EXPECT_EQ(status, c.status);
    }
  }
  EXPECT_EQ(calderix::testing::read_file(dir / "in_processed.mp4"), "stale");
  // Runs after failed and successful cases alike, so neither may leave its temporary file behind.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  // Shows that the completed shorthand command really scaled the clip, from 160 to 80 wide.
  EXPECT_EQ(probe(dir / "in_small.mp4").width, 80);
  // The input is still whole after the case whose output path was the input.
  EXPECT_NEAR(probe(dir / "in.mp4").duration, 1, 0.25);

  // With nothing connected the node reports a missing input, not a file that failed to appear.
  Flow empty;
  auto& e = empty.add("ffmpeg_command", {{"use_gpu", "cpu"}});
  EXPECT_EQ(Flow::out(empty.run(), e).at("status"), "Error: No input file");
}

// validate_config answers with the other fields that have to change along with the edited one; an
// empty object means nothing else changes.
TEST_F(FFmpegNode, PresetAndCommandStayInStep) {
  auto n = node_types()->create("ffmpeg_command");
  Json set = n->validate_config("preset", "resize_720p");
  EXPECT_EQ(set, (Json{{"command", "-i {input} -vf scale=-1:720 -c:v libx264 -crf 23 -c:a copy {output}"}}));
  // The command checks below are made against the preset stored in the node, so the test stores it
  // itself.
  n->config.set("preset", "resize_720p");
  // A single changed value, crf 24 for 23, is enough to break the match, and the preset becomes
  // custom.
  EXPECT_EQ(n->validate_config("command", "-i {input} -vf scale=-1:720 -c:v libx264 -crf 24 -c:a copy {output}"),
            (Json{{"preset", "custom"}}));
  // The GPU form of the same preset still counts as that preset, so no change is reported.
  EXPECT_EQ(n->validate_config("command", "-i {input} -vf scale=-1:720 -c:v h264_nvenc -preset p4 -cq 23 -c:a copy {output}"),
            Json::object());
  // Choosing custom leaves the command as it stands, ready to be edited.
  EXPECT_EQ(n->validate_config("preset", "custom"), Json::object());
}

}  // namespace
}  // namespace calderix::workflow
