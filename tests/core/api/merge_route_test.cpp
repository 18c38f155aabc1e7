// The merge route on real ffmpeg: what the joined file holds (its sound, its picture size,
// the lengths of its streams), clips it cannot join, and the error text of a failing run.
#include "api_test_support.h"

#include "core/util/process.h"
#include "core/util/text.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include <stdlib.h>

namespace calderix::api::testing {
namespace {

namespace fs = std::filesystem;

// Recipe for one generated input clip. SetUpTestSuite turns each entry into a file in media_, so a
// test can only name clips listed there.
struct Clip {
  const char* name;
  const char* size;      // "64x48"
  double seconds;
  int tone_hz;           // 0: no sound at all
};

// What probe() found in a file. Fields keep their zero or false defaults when the matching stream
// is absent, so a file without sound reads as has_audio false and audio_s 0.
struct Streams {
  int width = 0, height = 0;
  double video_s = 0, audio_s = 0;
  bool has_audio = false;
};

// The generated media is shared by the whole suite because encoding is slow, while each test
// starts its own server. Tests must therefore treat the files in media_ as read-only.
class MergeRouteTest : public ApiServerTest {
 protected:
  static void SetUpTestSuite() {
    media_ = new calderix::testing::TempDir();
    const Clip clips[] = {{"big_440.mp4", "64x48", 0.6, 440}, {"small_440.mp4", "32x24", 0.6, 440},
                          {"big_silent.mp4", "64x48", 0.6, 0}, {"wide_880.mp4", "80x40", 0.6, 880}};
    for (const auto& c : clips) {
      std::vector<std::string> args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                                       fmt::format("testsrc=s={}:r=25:d={}", c.size, c.seconds)};
      // The sound is a second lavfi input, so it has to be added before the codec options, which
      // apply to the output file that follows them.
      if (c.tone_hz) args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("sine=frequency={}:duration={}", c.tone_hz, c.seconds)});
      args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
      if (c.tone_hz) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
      args.push_back((media_->path() / c.name).string());
      auto r = process::run("ffmpeg", args);
      // A fatal assertion only returns from the function it stands in, so a failed encode leaves
      // the remaining clips ungenerated.
      ASSERT_TRUE(r.ok()) << r.err;
    }
    // A 1 kHz tone as the requested sound, longer than the two clips it goes under.
    auto r = process::run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=1000:duration=3", "-c:a",
                                     "libmp3lame", (media_->path() / "tone_1000.mp3").string()});
    ASSERT_TRUE(r.ok()) << r.err;
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }
  void SetUp() override {
    // The base fixture is set up first, then the server is started on top of it; merge() needs the
    // port this yields.
    ApiServerTest::SetUp();
    port = start_server();
  }
  static std::string clip(const char* name) { return (media_->path() / name).string(); }

  Reply merge(const json& body) { return call(port, "POST", "/api/v1/ffmpeg/merge", body.dump()); }

  static Streams probe(const fs::path& file) {
    // ffprobe's JSON gives width and height as numbers but duration as a string, hence the
    // std::stod. With several streams of one type, the last one wins.
    Streams s;
    auto r = process::run("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,width,height,duration", "-of",
                                      "json", file.string()});
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
    const json info = json::parse(r.out);
    for (const auto& st : info["streams"]) {
      if (st["codec_type"] == "video") {
        s.width = st["width"];
        s.height = st["height"];
        s.video_s = std::stod(st["duration"].get<std::string>());
      } else if (st["codec_type"] == "audio") {
        s.has_audio = true;
        s.audio_s = std::stod(st["duration"].get<std::string>());
      }
    }
    return s;
  }

  // The sound between `from` and `to` seconds as 16 kHz mono samples.
  static std::vector<int16_t> samples(const fs::path& file, double from, double to) {
    // Placed before -i, -ss and -t limit what is read from the input, so decoding covers just the
    // wanted window. The raw samples arrive on stdout with no header.
    auto r = process::run("ffmpeg", {"-v", "error", "-ss", fmt::format("{}", from), "-t", fmt::format("{}", to - from),
                                     "-i", file.string(), "-vn", "-ac", "1", "-ar", "16000", "-f", "s16le", "-"});
    EXPECT_TRUE(r.ok()) << r.err;
    // Two bytes make one sample, and the division drops an odd trailing byte. A window of 0.4 s
    // gives about 6400 samples.
    std::vector<int16_t> out(r.out.size() / 2);
    std::memcpy(out.data(), r.out.data(), out.size() * 2);
    return out;
  }
  // The tone's frequency, from how often the wave crosses zero; 0 for silence.
  static double frequency(const std::vector<int16_t>& s) {
    double energy = 0;
    for (int16_t v : s) energy += static_cast<double>(v) * v;
    // An RMS level under 300, on a scale that peaks at 32767, counts as silence. Without this
    // floor, faint codec noise would cross zero at random and be reported as a tone. The empty
    // check comes first so that the division never sees a size of zero.
    if (s.empty() || std::sqrt(energy / s.size()) < 300) return 0;
    int crossings = 0;
    for (std::size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
    // A wave crosses zero twice per cycle. At 1000 Hz, 6400 samples hold about 800 crossings: 800
    // / 2 is 400 cycles, over 6400 / 16000 = 0.4 s, which gives 1000.
    return crossings / 2.0 / (s.size() / 16000.0);
  }

  // Static because SetUpTestSuite runs before any fixture object exists.
  static calderix::testing::TempDir* media_;
  int port = 0;
};
calderix::testing::TempDir* MergeRouteTest::media_ = nullptr;

TEST_F(MergeRouteTest, RequestedAudioIsTheOutputsSound) {
  auto r = merge({{"video_paths", {clip("big_440.mp4"), clip("wide_880.mp4")}}, {"audio_paths", {clip("tone_1000.mp3")}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["audio_count"], 1);
  // The reply's output_path is resolved against the test's temporary directory.
  const fs::path out = tmp_.path() / r.json_body()["output_path"].get<std::string>();
  const Streams s = probe(out);
  // Two clips of 0.6 s each make 1.2 s; the tolerance allows for frame and audio packet rounding.
  EXPECT_NEAR(s.video_s, 1.2, 0.15);
  EXPECT_NEAR(s.audio_s, s.video_s, 0.15) << "the 3 s tone is cut to the picture";
  // Both halves carry the requested 1 kHz tone, not the clips' own 440 Hz and 880 Hz.
  EXPECT_NEAR(frequency(samples(out, 0.1, 0.5)), 1000, 60);
  // The two windows lie 0.1 s clear of the join at 0.6 s and of both ends, so each one hears a
  // single clip.
  EXPECT_NEAR(frequency(samples(out, 0.7, 1.1)), 1000, 60);
}

// The first clip sets the picture size of the result, and a clip without sound contributes
// silence, so the sound still runs the full length of the picture.
TEST_F(MergeRouteTest, ClipsOfOtherSizesAndWithoutSoundAreNormalised) {
  struct Case {
    const char* what;
    std::vector<std::string> clips;
    double first_hz, second_hz;  // the sound of each half: 0 silence
  } cases[] = {
      {"smaller second clip", {"big_440.mp4", "small_440.mp4"}, 440, 440},
      {"silent first clip", {"big_silent.mp4", "big_440.mp4"}, 0, 440},
      {"silent second clip of another shape", {"wide_880.mp4", "big_silent.mp4"}, 880, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json paths = json::array();
    for (const auto& name : c.clips) paths.push_back(clip(name.c_str()));
    auto r = merge({{"video_paths", paths}});
    ASSERT_EQ(r.status, 200) << r.body;
    const fs::path out = tmp_.path() / r.json_body()["output_path"].get<std::string>();
    const Streams s = probe(out);
    // Only the case that starts with the wide clip expects 80x40; the other two start with a 64x48
    // clip.
    const std::string first_size = c.clips[0] == "wide_880.mp4" ? "80x40" : "64x48";
    EXPECT_EQ(fmt::format("{}x{}", s.width, s.height), first_size) << r.body;
    EXPECT_NEAR(s.video_s, 1.2, 0.15);
    ASSERT_TRUE(s.has_audio);
    EXPECT_NEAR(s.audio_s, s.video_s, 0.15);
    // For a silent half the expected value is 0, which frequency() returns exactly when the level
    // is below its floor.
    EXPECT_NEAR(frequency(samples(out, 0.1, 0.5)), c.first_hz, 40);
    EXPECT_NEAR(frequency(samples(out, 0.7, 1.1)), c.second_hz, 40);
  }
}

TEST_F(MergeRouteTest, InputsItCannotJoinAre400WithTheReason) {
  struct Case {
    json body;
    const char* reason;
  } cases[] = {
      {{{"video_paths", json::array()}}, "video_paths is empty"},
      {{{"video_paths", {clip("tone_1000.mp3")}}}, "has no video stream"},
      {{{"video_paths", {clip("big_440.mp4")}}, {"audio_paths", {clip("big_silent.mp4")}}}, "has no audio stream"},
  };
  // Non-fatal checks let the remaining cases run after one fails.
  for (const auto& c : cases) {
    auto r = merge(c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump() << " " << r.body;
    EXPECT_NE(r.json_body()["detail"].get<std::string>().find(c.reason), std::string::npos) << r.body;
  }
  // A rejected request may leave the output directory absent or empty, but not holding a file. The
  // exists() test goes first because is_empty() throws on a missing path.
  EXPECT_FALSE(fs::exists(tmp_.path() / ".cache/merged_output") && !fs::is_empty(tmp_.path() / ".cache/merged_output"));
}

TEST_F(MergeRouteTest, FfmpegFailuresGiveItsLastErrorLinesWithoutTheBanner) {
  struct Case {
    json body;
    const char* cause;
  } cases[] = {
      {{{"video_paths", {(tmp_.path() / "missing.mp4").string()}}}, "No such file or directory"},
      // No muxer for the extension: ffmpeg fails after reading every input.
      {{{"video_paths", {clip("big_440.mp4")}}, {"output_filename", "out.notaformat"}}, "output format"},
  };
  for (const auto& c : cases) {
    auto r = merge(c.body);
    EXPECT_EQ(r.status, 500) << r.body;
    const std::string detail = r.json_body()["detail"];
    EXPECT_TRUE(detail.starts_with("FFmpeg error: ")) << detail;
    EXPECT_NE(detail.find(c.cause), std::string::npos) << detail;
    // Lower-cased so that the banner is caught however it is capitalised.
    EXPECT_EQ(text::lower(detail).find("ffmpeg version"), std::string::npos) << detail;
    EXPECT_EQ(detail.find("configuration:"), std::string::npos) << detail;
    EXPECT_LT(detail.size(), 600u) << detail;
  }
  // Iterating throws if the directory is missing, so this also relies on the failed merges having
  // created it. Each leftover entry is reported as its own failure.
  for (const auto& e : fs::directory_iterator(tmp_.path() / ".cache/merged_output"))
    ADD_FAILURE() << "left behind: " << e.path();
}

// An ffmpeg ended from outside (a system shutdown's SIGTERM, someone's kill) did not fail on
// the clips: the answer says the merge was cancelled and by what (it was "Unknown error").
TEST_F(MergeRouteTest, AnFfmpegEndedByASignalSaysTheMergeWasCancelled) {
  const fs::path fake = tmp_.path() / "killed-ffmpeg";
  // In the script $$ is the shell's own process id, so it dies by a real signal rather than
  // exiting with an error code.
  calderix::testing::write_file(fake, "#!/bin/sh\nkill -TERM $$\n");
  // The script needs the execute bit to be started as a program.
  fs::permissions(fake, fs::perms::owner_all);
  ::setenv("CALDERIX_FFMPEG", fake.c_str(), 1);
  // The override is in place for this one request and is removed before the checks, so later tests
  // in the same process get the usual ffmpeg.
  const auto r = merge({{"video_paths", {clip("big_440.mp4")}}});
  ::unsetenv("CALDERIX_FFMPEG");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.json_body()["detail"], "Merge cancelled: FFmpeg was ended by SIGTERM before it finished") << r.body;
  for (const auto& e : fs::directory_iterator(tmp_.path() / ".cache/merged_output"))
    ADD_FAILURE() << "left behind: " << e.path();
}

}  // namespace
}  // namespace calderix::api::testing
