/*
 * Merges small synthetic clips with AudioMerger and checks the result by decoding it again, so
 * sample counts and values show where each part and gap landed. Clips are built in memory as WAV
 * strings filled with one constant value, wrapped in Subtitle objects or passed as raw bytes and
 * paths, and the output is read back through libsndfile or, for MP3 timing, through ffmpeg. The
 * failure tests also look at what stays on disk: an earlier output must keep its content and no
 * temporary file may remain. Tests share no data; each gets its own temporary folder from the
 * fixture.
 */
#include "core/tts/audio_merger.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fmt/format.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/util/log.h"
#include "core/util/process.h"
#include "fakes/test_support.h"

namespace calderix::tts {
namespace {

namespace fs = std::filesystem;
using calderix::testing::TempDir;

// Appends the low `bytes` bytes of v, least significant first, as WAV headers and samples need:
// 0x1234 with 2 bytes becomes 0x34, 0x12. `bytes` must not exceed 4, since shifting a 32-bit value
// by 32 or more is undefined.
void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A 16-bit PCM WAV file as the speech engine hands it over: a 44-byte header and the
// samples, every one of them `value` so a test can tell the parts apart.
std::string make_wav(int rate, int channels, int frames, std::int16_t value) {
  std::string data;
  for (int i = 0; i < frames * channels; ++i) put_le(data, static_cast<std::uint16_t>(value), 2);
  std::string wav = "RIFF";
  // The RIFF size leaves out the first 8 bytes of the file, so it is the other 36 header bytes
  // plus the data: 2,400 mono frames give 4,800 data bytes and a size of 4,836.
  put_le(wav, static_cast<std::uint32_t>(36 + data.size()), 4);
  wav += "WAVEfmt ";
  put_le(wav, 16, 4);
  put_le(wav, 1, 2);  // PCM
  put_le(wav, static_cast<std::uint32_t>(channels), 2);
  put_le(wav, static_cast<std::uint32_t>(rate), 4);
  // Bytes per second, then on the next line bytes per frame; 24 kHz stereo gives 96,000 and 4.
  // Both follow from rate and channels, so code that patches those header fields has to patch
  // these too.
  put_le(wav, static_cast<std::uint32_t>(rate * channels * 2), 4);
  put_le(wav, static_cast<std::uint32_t>(channels * 2), 2);
  put_le(wav, 16, 2);
  wav += "data";
  put_le(wav, static_cast<std::uint32_t>(data.size()), 4);
  return wav + data;
}

// Silence with one loud click at `click_frame`, so a decoded file shows where it landed.
std::string make_click_wav(int rate, int channels, int frames, int click_frame) {
  std::string wav = make_wav(rate, channels, frames, 0);
  for (int c = 0; c < channels; ++c) {
    // Samples are interleaved, so the click has to go into each channel of the frame. Frame 12,000
    // of a stereo clip puts its second channel at 44 + (24,000 + 1) * 2 = 48,046.
    const std::size_t at = 44 + (static_cast<std::size_t>(click_frame) * channels + c) * 2;
    // 30,000 is 0x7530, stored low byte first.
    wav[at] = static_cast<char>(0x30);
    wav[at + 1] = static_cast<char>(0x75);  // 30,000
  }
  return wav;
}

// Mono samples as ffmpeg decodes the file at its own rate (players decode the same way).
std::vector<short> ffmpeg_decode(const fs::path& path) {
  // Mixing down to one channel makes an index into the result a frame number, whatever the file's
  // channel count. Raw samples come on standard output without a header, and the quiet log level
  // keeps the error text to real errors.
  const auto r = process::run("ffmpeg", {"-v", "error", "-i", path.string(), "-f", "s16le", "-ac", "1", "-"});
  EXPECT_TRUE(r.ok()) << r.error << r.err;
  // Halving the byte count drops an odd last byte, and the copy then takes just whole samples.
  // Reading s16le bytes straight into shorts relies on a little-endian machine.
  std::vector<short> out(r.out.size() / 2);
  std::memcpy(out.data(), r.out.data(), out.size() * 2);
  return out;
}

// Returns the index of the sample furthest from zero. The strict comparison keeps the earliest of
// equals, and an empty vector gives 0, so a caller must check the length as well.
std::size_t loudest(const std::vector<short>& s) {
  std::size_t at = 0;
  for (std::size_t i = 1; i < s.size(); ++i)
    if (std::abs(s[i]) > std::abs(s[at])) at = i;
  return at;
}

// Samples are interleaved as in the file, so samples.size() is frames times channels.
struct Decoded {
  SF_INFO info{};
  std::vector<short> samples;
};

Decoded read_back(const fs::path& path) {
  Decoded d;
  // libsndfile expects the format field to be zero when it opens a file for reading; it fills in
  // the rest from the header.
  std::memset(&d.info, 0, sizeof(d.info));
  SNDFILE* sf = sf_open(path.string().c_str(), SFM_READ, &d.info);
  // A function that returns a value cannot use the ASSERT macros, so the failure is recorded and
  // an empty result goes back, on which the callers' size checks then fail too.
  if (!sf) {
    ADD_FAILURE() << "cannot open " << path << ": " << sf_strerror(nullptr);
    return d;
  }
  // sf_readf_short counts frames, not samples, so both the buffer and the inserted range are
  // scaled by the channel count. The last read may be short, which is why n and not 4,096 sets the
  // range.
  std::vector<short> buf(4096 * d.info.channels);
  for (sf_count_t n; (n = sf_readf_short(sf, buf.data(), 4096)) > 0;) {
    d.samples.insert(d.samples.end(), buf.begin(), buf.begin() + n * d.info.channels);
  }
  sf_close(sf);
  return d;
}

// Goes through a file because read_back opens by path. The name is fixed, so a second call in one
// test overwrites the first file, and a check of the folder's entries afterwards would see it.
Decoded read_back_bytes(const std::string& bytes, const TempDir& dir) {
  const auto p = dir / "bytes.wav";
  calderix::testing::write_file(p, bytes);
  return read_back(p);
}

// Gives a segment that is ready to merge; tests for the other states change the status afterwards.
// An empty string stands for a segment that finished without audio.
Subtitle done(int id, std::string audio) {
  Subtitle s;
  s.id = id;
  s.status = SegmentStatus::Done;
  s.audio_bytes = std::move(audio);
  return s;
}

// Bare file names in whatever order the directory yields them, so a test expecting more than one
// entry has to sort first.
std::vector<fs::path> folder_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

// Switches the default log output off for the length of a test. TearDown runs after a failed
// assertion as well, so the next test does not inherit the setting.
class AudioMergerTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override { log::set_default_output(true); }
  TempDir dir;
};

// The segments are given as 3, 1, 2, so input order would fail here. The total is 13,200 frames,
// which at 24 kHz is the 0.55 s checked at the end, and segment 3 starts at 2,400 + 2,400 + 1,200
// + 2,400 = 8,400.
TEST_F(AudioMergerTest, JoinsDoneSegmentsInIdOrderWithGaps) {
  // 24 kHz: 100 ms of gap are 2,400 frames.
  const std::vector<Subtitle> segs = {done(3, make_wav(24000, 1, 4800, 3000)),
                                      done(1, make_wav(24000, 1, 2400, 1000)),
                                      done(2, make_wav(24000, 1, 1200, 2000))};
  AudioMerger merger;
  std::vector<std::pair<int, int>> progress;
  merger.set_progress_callback([&](int d, int t) { progress.emplace_back(d, t); });
  const auto out = dir / "voice.wav";
  const auto result = merger.merge_from_subtitles(segs, out);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->path, out);
  EXPECT_EQ(result->merged, 3);
  EXPECT_EQ(result->skipped, 0);
  // One call comes before any work and one after each segment, so three segments make four calls.
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));

  const auto d = read_back(out);
  EXPECT_EQ(d.info.samplerate, 24000);
  EXPECT_EQ(d.info.channels, 1);
  EXPECT_EQ(d.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  ASSERT_EQ(d.samples.size(), 2400u + 2400 + 1200 + 2400 + 4800);
  // Segment 1, gap, segment 2, gap, segment 3.
  EXPECT_EQ(d.samples[0], 1000);
  EXPECT_EQ(d.samples[2399], 1000);
  EXPECT_EQ(d.samples[2400], 0);
  EXPECT_EQ(d.samples[4799], 0);
  EXPECT_EQ(d.samples[4800], 2000);
  EXPECT_EQ(d.samples[5999], 2000);
  EXPECT_EQ(d.samples[6000], 0);
  EXPECT_EQ(d.samples[8400], 3000);
  EXPECT_EQ(d.samples.back(), 3000);
  EXPECT_DOUBLE_EQ(AudioMerger::get_audio_duration(out), 0.55);
  EXPECT_EQ(folder_entries(dir.path()), std::vector<fs::path>{"voice.wav"});  // no temp left
}

TEST_F(AudioMergerTest, LeavesOutSegmentsThatAreNotDoneOrHaveNoAudio) {
  Subtitle queued = done(2, make_wav(24000, 1, 2400, 500));
  // This segment has valid audio and is left out for its status alone, while segment 3 is Done and
  // left out for its empty audio.
  queued.status = SegmentStatus::Error;
  const std::vector<Subtitle> segs = {done(1, make_wav(24000, 1, 2400, 1000)), queued, done(3, ""),
                                      done(4, make_wav(24000, 1, 2400, 4000))};
  AudioMerger merger(50);
  const auto result = merger.merge_from_subtitles(segs, dir / "out.wav");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->merged, 2);
  const auto d = read_back(dir / "out.wav");
  // Segments 1 and 4 become neighbours: at 24 kHz a 50 ms gap is 1,200 frames, so segment 4 begins
  // at 3,600. Segments left out in between add no gaps of their own.
  ASSERT_EQ(d.samples.size(), 2400u + 1200 + 2400);  // one gap of 50 ms
  EXPECT_EQ(d.samples[3600], 4000);
}

// Having nothing to join is not an error: the result is empty and nothing is thrown, unlike the
// case where segments have audio but none of it decodes. The earlier file must survive both ways
// of having nothing, unusable segments and an empty list.
TEST_F(AudioMergerTest, NothingToJoinWritesNoFile) {
  const auto out = dir / "existing.wav";
  calderix::testing::write_file(out, "keep me");
  Subtitle idle = done(1, make_wav(24000, 1, 100, 1));
  idle.status = SegmentStatus::Idle;
  AudioMerger merger;
  EXPECT_FALSE(merger.merge_from_subtitles({idle, done(2, "")}, out).has_value());
  EXPECT_FALSE(merger.merge_from_subtitles({}, out).has_value());
  EXPECT_EQ(calderix::testing::read_file(out), "keep me");
}

TEST_F(AudioMergerTest, UndecodableSegmentIsSkippedCountedAndNamed) {
  log::Capture cap;
  const std::vector<Subtitle> segs = {done(1, make_wav(24000, 1, 2400, 1000)),
                                      done(2, "this is not a wav file at all"),
                                      done(3, make_wav(24000, 1, 2400, 3000))};
  AudioMerger merger;
  const auto result = merger.merge_from_subtitles(segs, dir / "out.wav");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->merged, 2);
  EXPECT_EQ(result->skipped, 1);
  EXPECT_TRUE(cap.contains("Error merging segment 2: ")) << cap.text();
  const auto d = read_back(dir / "out.wav");
  // One gap separates segments 1 and 3, so segment 3 starts at 4,800 and not at 7,200.
  ASSERT_EQ(d.samples.size(), 2400u + 2400 + 2400);  // no gap for the skipped one
  EXPECT_EQ(d.samples[4800], 3000);
}

TEST_F(AudioMergerTest, TruncatedSegmentIsMergedAsFarAsItGoesCountedAndNamed) {
  // The header promises 3 s, the file holds 1.04 s: what is there is joined, and the merge
  // says so instead of passing for complete.
  log::Capture cap;
  std::string cut = make_wav(24000, 1, 72000, 2000);
  // Cuts the file to 24,960 frames, 1.04 s, while the size fields still speak of 72,000. That
  // mismatch is what marks the segment as short.
  cut.resize(44 + 24960 * 2);
  const std::vector<Subtitle> segs = {done(1, make_wav(24000, 1, 2400, 1000)), done(2, cut),
                                      done(3, make_wav(24000, 1, 2400, 3000))};
  const auto result = AudioMerger().merge_from_subtitles(segs, dir / "out.wav");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->merged, 3);
  EXPECT_EQ(result->skipped, 0);
  // Short segments have their own count: segment 2 is among the three merged and is not skipped.
  EXPECT_EQ(result->short_audio, 1);
  EXPECT_TRUE(cap.contains("segment 2")) << cap.text();
  EXPECT_FALSE(cap.contains("segment 1")) << cap.text();
  EXPECT_FALSE(cap.contains("segment 3")) << cap.text();
  const auto d = read_back(dir / "out.wav");
  ASSERT_EQ(d.samples.size(), 2400u + 2400 + 24960 + 2400 + 2400);
  EXPECT_EQ(d.samples[4800], 2000);
  EXPECT_EQ(d.samples[4800 + 24959], 2000);
  // The gap starts right where the real samples end; the missing 1.96 s is not filled with
  // silence.
  EXPECT_EQ(d.samples[4800 + 24960], 0);
  EXPECT_EQ(d.samples.back(), 3000);

  // Complete files, an odd byte count included, are not short.
  const std::string odd = make_wav(24000, 1, 100, 5) + "x";
  std::string odd_header = odd;
  // Byte 40 is the lowest byte of the data size. 100 mono frames are 200 bytes, so the upper three
  // bytes are zero and this one write makes the size 201. The leftover half sample must not count
  // as missing audio.
  odd_header[40] = static_cast<char>(201);  // data size 201: the file holds all of it
  const auto whole = AudioMerger().merge_from_subtitles({done(1, make_wav(24000, 1, 2400, 1)), done(2, odd_header)},
                                                        dir / "whole.wav");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->short_audio, 0);
}

// Two segments were due, so the gap after the first stays although nothing follows it: 2,400
// frames of speech and 2,400 of silence. With a bad segment in the middle, the same rule leaves
// exactly one gap between its neighbours.
TEST_F(AudioMergerTest, UndecodableLastSegmentLeavesTheGapBeforeIt) {
  const std::vector<Subtitle> segs = {done(1, make_wav(24000, 1, 2400, 1000)), done(2, "garbage")};
  AudioMerger merger;
  ASSERT_TRUE(merger.merge_from_subtitles(segs, dir / "out.wav"));
  const auto d = read_back(dir / "out.wav");
  ASSERT_EQ(d.samples.size(), 4800u);
  EXPECT_EQ(d.samples.back(), 0);
}

TEST_F(AudioMergerTest, NoSegmentDecodesIsAFailureAndWritesNothing) {
  const auto out = dir / "out.wav";
  calderix::testing::write_file(out, "old");
  AudioMerger merger;
  std::vector<std::pair<int, int>> progress;
  merger.set_progress_callback([&](int d, int t) { progress.emplace_back(d, t); });
  try {
    merger.merge_from_subtitles({done(1, "junk"), done(2, "more junk")}, out);
    FAIL() << "expected a failure";
  } catch (const AudioMergeError& e) {
    EXPECT_NE(std::string(e.what()).find("No segment audio could be decoded"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("2 segment(s) skipped"), std::string::npos);
  }
  EXPECT_EQ(calderix::testing::read_file(out), "old");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<fs::path>{"out.wav"});
  // Progress also advances for segments that fail to decode, so it reaches the total even when the
  // merge ends in an exception.
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 2}, {1, 2}, {2, 2}}));
}

TEST_F(AudioMergerTest, Mp3ChosenByExtensionInAnyCase) {
  std::vector<Subtitle> segs;
  for (int i = 1; i <= 3; ++i) segs.push_back(done(i, make_wav(24000, 1, 24000, 8000)));
  AudioMerger merger;
  for (const char* name : {"out.MP3", "out.mp3"}) {
    const auto out = dir / name;
    ASSERT_TRUE(merger.merge_from_subtitles(segs, out));
    const auto d = read_back(out);
    // The type mask drops the subtype bits, which also carry the MPEG layer; comparing the whole
    // format value would fail.
    EXPECT_EQ(d.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_MPEG) << name;
    EXPECT_EQ(d.info.samplerate, 24000);
    // 3 s of speech and two gaps; the encoder may pad a frame or two.
    EXPECT_NEAR(static_cast<double>(d.samples.size()) / 24000.0, 3.2, 0.1) << name;
    EXPECT_NEAR(AudioMerger::get_audio_duration(out), 3.2, 0.1) << name;
  }
  // Other extensions, and none at all, fall back to 16-bit WAV instead of being refused.
  for (const char* name : {"out.wav", "out.WAV", "out.audio", "no_extension"}) {
    const auto out = dir / name;
    ASSERT_TRUE(merger.merge_from_subtitles(segs, out));
    EXPECT_EQ(read_back(out).info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16) << name;
  }
}

TEST_F(AudioMergerTest, Mp3DecodesWithoutEncoderDelayOrPadding) {
  // Without the encoder's delay and padding in the file, decoders play about 50 ms of
  // silence first and run long, so the voice lags its subtitles.
  if (!process::find_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  // MP3 frames hold 576 samples at 16 and 24 kHz but 1,152 at 44.1 and 48 kHz, so the encoder's
  // delay in time differs between these cases.
  struct Case {
    int rate;
    int channels;
  } cases[] = {{24000, 1}, {16000, 1}, {48000, 2}, {44100, 2}};
  for (const auto& c : cases) {
    const int part = c.rate / 2;
    const int gap = c.rate / 10;
    // Two parts of half a second; the click sits 0.25 s into the second part.
    const std::vector<Subtitle> segs = {done(1, make_wav(c.rate, c.channels, part, 0)),
                                        done(2, make_click_wav(c.rate, c.channels, part, part / 2))};
    const auto out = dir / ("click_" + std::to_string(c.rate) + ".mp3");
    ASSERT_TRUE(AudioMerger().merge_from_subtitles(segs, out));
    const auto pcm = ffmpeg_decode(out);
    // At 24 kHz this is 12,000 + 2,400 + 6,000 = 20,400, with a tolerance of 72 samples. A lag of
    // 50 ms would be 1,200 samples, far outside it.
    const long expected_click = part + gap + part / 2;
    const long tolerance = c.rate * 3 / 1000;  // 3 ms
    EXPECT_NEAR(static_cast<long>(loudest(pcm)), expected_click, tolerance) << c.rate;
    EXPECT_NEAR(static_cast<long>(pcm.size()), 2L * part + gap, tolerance) << c.rate;
    // Away from the click the silence stays silent (libsndfile's 16-bit stereo MP3 path
    // fills half of every buffer with stray memory).
    long loud_elsewhere = 0;
    // Ten times the tolerance leaves 30 ms on each side of the click out of the count, because
    // lossy coding smears a sharp click over its surroundings.
    for (std::size_t i = 0; i < pcm.size(); ++i)
      if (std::labs(static_cast<long>(i) - expected_click) > 10 * tolerance && std::abs(pcm[i]) > 2000) ++loud_elsewhere;
    EXPECT_EQ(loud_elsewhere, 0) << c.rate << " Hz, " << c.channels << " channel(s)";
  }
}

TEST_F(AudioMergerTest, WriteErrorReachesTheCaller) {
  AudioMerger merger;
  EXPECT_THROW(merger.merge_from_subtitles({done(1, make_wav(24000, 1, 100, 1))},
                                           dir / "no_such_folder" / "out.wav"),
               AudioMergeError);
}

// A disk of 200 KiB, nearly full: every write, the encoder's flush and the final close are
// checked, so a merge that does not fit fails, leaves the earlier file as it was, and no
// temporary file. Needs the right to mount (root); skipped otherwise.
TEST_F(AudioMergerTest, AFullDiskIsAFailureAndKeepsTheOldFile) {
  const fs::path disk = dir / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=200k") != 0)
    GTEST_SKIP() << "cannot mount a small disk: " << std::strerror(errno);
  // Declared only after the mount succeeded, so its destructor unmounts on each way out of the
  // test, and does so before the fixture removes the folder that holds the mount point. MNT_DETACH
  // detaches even while something still has a file open there.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  std::vector<Subtitle> segments;
  // As WAV the speech alone is 100 * 26,400 * 2 = 5,280,000 bytes, many times the disk. The
  // loudest value, 100 * 300 = 30,000, still fits 16 bits.
  for (int i = 1; i <= 100; ++i) segments.push_back(done(i, make_wav(24000, 1, 26400, static_cast<std::int16_t>(i * 300))));
  // The disk fills at different places of the output: in its first write, inside a segment,
  // or where the output has grown to a few pages.
  for (int free_kib : {24, 6, 3, 1, 0}) {
    for (const char* name : {"out.mp3", "out.wav"}) {
      SCOPED_TRACE(std::string(name) + " with " + std::to_string(free_kib) + " KiB free");
      // The filler is sized from 196 KiB and not 200 because the old output file needs room as
      // well, and tmpfs hands out whole pages, commonly 4 KiB. With 24 KiB to be left free the
      // filler is 172 KiB.
      calderix::testing::write_file(disk / "filler", std::string(static_cast<std::size_t>(196 - free_kib) * 1024, 'x'));
      const fs::path out = disk / name;
      calderix::testing::write_file(out, "the last good merge");
      try {
        AudioMerger().merge_from_subtitles(segments, out);
        ADD_FAILURE() << "reported as written: " << fs::file_size(out) << " bytes";
      } catch (const AudioMergeError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Internal) << e.what();
        EXPECT_NE(std::string(e.what()).find(out.string()), std::string::npos) << e.what();
        // The disk's cause, not the audio library's "No Error.".
        EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
      }
      // Comparing inside EXPECT_TRUE makes a mismatch print the file's size and not its content,
      // which could be long binary data.
      EXPECT_TRUE(calderix::testing::read_file(out) == "the last good merge") << fs::file_size(out) << " bytes";
      auto entries = folder_entries(disk);
      std::sort(entries.begin(), entries.end());
      EXPECT_EQ(entries, (std::vector<fs::path>{"filler", name}));
      // The next round uses the other name; an output left behind would take up disk space and
      // show up as a third entry.
      fs::remove(out);
    }
  }
}

// MP3 takes nine sample rates; any other is refused before the encoder is opened (its
// refusal inside the audio library leaks the encoder).
TEST_F(AudioMergerTest, Mp3RefusesRatesItCannotTake) {
  // One rate below the MP3 range, one above it and one between two valid rates. The refusal
  // belongs to MP3 alone: 1,000 Hz merges as WAV in the header test further down.
  for (int rate : {1000, 96000, 44000}) {
    SCOPED_TRACE(rate);
    try {
      AudioMerger().merge_from_subtitles({done(1, make_wav(rate, 1, 100, 1))}, dir / "out.mp3");
      ADD_FAILURE() << "merged";
    } catch (const AudioMergeError& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("Cannot write MP3 audio at {} Hz: MP3 takes 8000, 11025, 12000, "
                                                   "16000, 22050, 24000, 32000, 44100 or 48000 Hz",
                                                   rate));
    }
  }
  EXPECT_TRUE(folder_entries(dir.path()).empty());
  for (int rate : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000})
    EXPECT_NO_THROW(AudioMerger().merge_from_subtitles({done(1, make_wav(rate, 1, 100, 1))}, dir / "ok.mp3")) << rate;
}

TEST_F(AudioMergerTest, MergeAudioFilesTakesBytesAndPathsAndBothFormats) {
  // A hex escape runs on as long as hex digits follow, so this literal works because n is not one.
  // A letter from a to f in its place would be swallowed by the escape.
  const auto part = dir / "ph\xE1\xBA\xA7n 1.wav";  // "phần 1.wav"
  calderix::testing::write_file(part, make_wav(24000, 1, 2400, 2000));
  const std::vector<AudioItem> items = {AudioBytes{make_wav(24000, 1, 2400, 1000)}, part};
  // 200 ms at 24 kHz are 4,800 frames, so the second item starts at 2,400 + 4,800 = 7,200.
  const auto out = AudioMerger::merge_audio_files(items, dir / "joined.wav", 200);
  EXPECT_EQ(out, dir / "joined.wav");
  const auto d = read_back(out);
  ASSERT_EQ(d.samples.size(), 2400u + 4800 + 2400);
  EXPECT_EQ(d.samples[7200], 2000);

  // The MP3 output can itself be an input (any format libsndfile reads).
  const auto mp3 = AudioMerger::merge_audio_files(items, dir / "joined.bin", 100, "mp3");
  // The format argument decides here, not the file name, which ends in .bin.
  EXPECT_EQ(read_back(mp3).info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_MPEG);
  const auto again = AudioMerger::merge_audio_files({mp3, part}, dir / "again.wav", 0);
  // The MP3 lasts about 0.3 s (two parts of 0.1 s and a gap of 0.1 s), and the WAV part adds 0.1 s
  // with no gap between.
  EXPECT_NEAR(AudioMerger::get_audio_duration(again), 0.4, 0.1);
}

TEST_F(AudioMergerTest, MergeAudioFilesFailures) {
  try {
    AudioMerger::merge_audio_files({}, dir / "x.wav");
    FAIL();
  } catch (const AudioMergeError& e) {
    EXPECT_STREQ(e.what(), "No audio files to merge");
  }
  const std::vector<AudioItem> items = {AudioBytes{make_wav(24000, 1, 10, 1)}};
  EXPECT_THROW(AudioMerger::merge_audio_files(items, dir / "x.ogg", 100, "ogg"), AudioMergeError);
  try {
    // An item that cannot be read ends the whole merge and is named in the message; it is not
    // skipped as an undecodable segment is in merge_from_subtitles.
    AudioMerger::merge_audio_files({dir / "missing.wav"}, dir / "x.wav");
    FAIL();
  } catch (const AudioMergeError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.wav"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(dir / "x.wav"));
}

TEST_F(AudioMergerTest, MergeAudioBytesSkipsEmptyItemsWithoutGaps) {
  const std::string wav = AudioMerger::merge_audio_bytes(
      {"", make_wav(24000, 1, 240, 1000), "", make_wav(24000, 1, 240, 2000), ""}, 10);
  const auto d = read_back_bytes(wav, dir);
  // 10 ms are 240 frames, so the total has room for one gap only, between the two real clips.
  // Empty strings at the start, middle and end leave no trace.
  ASSERT_EQ(d.samples.size(), 240u + 240 + 240);
  EXPECT_EQ(d.samples[0], 1000);
  EXPECT_EQ(d.samples[240], 0);
  EXPECT_EQ(d.samples[480], 2000);

  try {
    AudioMerger::merge_audio_bytes({});
    FAIL();
  } catch (const AudioMergeError& e) {
    EXPECT_STREQ(e.what(), "No audio bytes to merge");
  }
  EXPECT_THROW(AudioMerger::merge_audio_bytes({"", ""}), AudioMergeError);
  // One bad item fails the call even though the other decodes.
  EXPECT_THROW(AudioMerger::merge_audio_bytes({make_wav(24000, 1, 10, 1), "junk"}), AudioMergeError);
}

TEST_F(AudioMergerTest, MixedRatesAndChannelsTakeTheWidestWithoutChangingLength) {
  // 100 ms at 12 kHz mono, then 100 ms at 24 kHz stereo: the result is 24 kHz stereo and
  // both parts keep their length; the gap is made at the output's rate.
  const std::string wav = AudioMerger::merge_audio_bytes(
      {make_wav(12000, 1, 1200, 1000), make_wav(24000, 2, 2400, 2000)}, 100);
  const auto d = read_back_bytes(wav, dir);
  EXPECT_EQ(d.info.samplerate, 24000);
  EXPECT_EQ(d.info.channels, 2);
  // The size counts interleaved samples, hence the factor of 2. The 1,200 frames at 12 kHz become
  // 2,400 at 24 kHz, still 100 ms.
  ASSERT_EQ(d.samples.size(), (2400u + 2400 + 2400) * 2);
  EXPECT_EQ(d.samples[0], 1000);
  EXPECT_EQ(d.samples[1], 1000);  // mono copied to both channels
  EXPECT_EQ(d.samples[2400 * 2], 0);
  // Frame 4,800 is the first of the second part, and the added 1 picks its right channel.
  EXPECT_EQ(d.samples[4800 * 2 + 1], 2000);
}

TEST_F(AudioMergerTest, WiderSampleFormatIsKept) {
  // A 24-bit part beside a 16-bit one: the output keeps 24 bits, and the 16-bit samples
  // land at the same level.
  const auto wide = dir / "wide.wav";
  SF_INFO info{};
  info.samplerate = 24000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
  SNDFILE* sf = sf_open(wide.string().c_str(), SFM_WRITE, &info);
  ASSERT_NE(sf, nullptr);
  // The lowest byte is zero because 24-bit storage keeps only the top three bytes; the value
  // therefore comes back exactly, as 0x12345600.
  std::vector<int> samples(240, 0x12345600);  // int samples are left-justified 32-bit
  ASSERT_EQ(sf_writef_int(sf, samples.data(), 240), 240);
  sf_close(sf);

  const auto out = AudioMerger::merge_audio_files(
      {AudioBytes{make_wav(24000, 1, 240, 1000)}, wide}, dir / "mixed.wav", 10);
  SF_INFO got{};
  SNDFILE* in = sf_open(out.string().c_str(), SFM_READ, &got);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(got.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  std::vector<int> back(static_cast<std::size_t>(got.frames));
  ASSERT_EQ(sf_readf_int(in, back.data(), got.frames), 240 + 240 + 240);
  sf_close(in);
  // A 16-bit sample takes the upper half of the 32-bit int, so 1,000 reads back as 1,000 * 65,536.
  // Any other value would mean its loudness had changed on the way to 24 bits.
  EXPECT_EQ(back[0], 1000 << 16);
  EXPECT_EQ(back[240], 0);
  EXPECT_EQ(back[480], 0x12345600);
}

// A missing file and one that is not audio both give 0.0 without an exception, so callers see no
// error from this function.
TEST_F(AudioMergerTest, DurationOfUnreadableFilesIsZero) {
  EXPECT_DOUBLE_EQ(AudioMerger::get_audio_duration(dir / "missing.wav"), 0.0);
  calderix::testing::write_file(dir / "junk.wav", "not audio");
  EXPECT_DOUBLE_EQ(AudioMerger::get_audio_duration(dir / "junk.wav"), 0.0);
  calderix::testing::write_file(dir / "one.wav", make_wav(24000, 1, 36000, 1));
  EXPECT_DOUBLE_EQ(AudioMerger::get_audio_duration(dir / "one.wav"), 1.5);
}

}  // namespace
}  // namespace calderix::tts

namespace calderix::tts {
namespace {

// A tiny WAV whose header claims `rate` and `channels` (the samples are the same few bytes).
std::string claiming(std::uint32_t rate, std::uint16_t channels) {
  std::string wav = make_wav(24000, 1, 16, 100);
  auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) wav[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // Overwrites the header fields in place: channels at 22, rate at 24, bytes per second at 28,
  // bytes per frame at 32. The 32 data bytes stay, so a claim of 8 channels turns 16 mono frames
  // into 2.
  put(22, channels, 2);
  put(24, rate, 4);
  // 2 GHz with 8 channels makes 32,000,000,000 bytes per second, more than the field can hold, so
  // the cast keeps the low 32 bits.
  put(28, static_cast<std::uint32_t>(std::uint64_t{rate} * channels * 2), 4);
  put(32, static_cast<std::uint32_t>(channels * 2), 2);
  return wav;
}

// Rates from 1,000 to 384,000 Hz and up to 8 channels are accepted. A header beyond that fails the
// whole merge, while undecodable audio in merge_from_subtitles is only skipped. When both headers
// are out of range, the message must name the first segment.
TEST_F(AudioMergerTest, HeadersOutsideRealAudioAreRefusedNamingTheSegment) {
  struct Case {
    const char* what;
    std::string first, second;
    const char* message;
  } cases[] = {
      {"2 GHz, 8 channels", make_wav(24000, 1, 16, 1), claiming(2'000'000'000u, 8), "segment 2"},
      {"1 Hz beside 2 GHz", claiming(1, 1), claiming(2'000'000'000u, 1), "segment 1"},
      {"below 1 kHz", make_wav(24000, 1, 16, 1), claiming(999, 1), "999 Hz"},
      {"above 384 kHz", make_wav(24000, 1, 16, 1), claiming(384'001, 1), "384001 Hz"},
      {"nine channels", make_wav(24000, 1, 16, 1), claiming(24000, 9), "9 channels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = dir / "out.wav";
    for (const fs::path& target : {out, dir / "out.mp3"}) {
      try {
        AudioMerger().merge_from_subtitles({done(1, c.first), done(2, c.second)}, target);
        ADD_FAILURE() << "merged";
      } catch (const AudioMergeError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
    }
    // The refusal has to come before any output exists, for the WAV target as well as the MP3 one.
    EXPECT_TRUE(folder_entries(dir.path()).empty());
    try {
      AudioMerger::merge_audio_bytes({c.first, c.second});
      ADD_FAILURE() << "merged";
    } catch (const AudioMergeError& e) {
      // Raw byte strings have no segment id, so the message speaks of an audio item instead.
      EXPECT_NE(std::string(e.what()).find("audio item"), std::string::npos) << e.what();
    }
  }
  // The edges themselves are real audio.
  for (std::uint32_t rate : {1'000u, 384'000u}) {
    // Uses the highest accepted channel count together with each end of the rate range, so a limit
    // that shut out its own edge value would throw here.
    const std::string wav = AudioMerger::merge_audio_bytes({claiming(rate, 8), claiming(rate, 8)}, 10);
    const Decoded d = read_back_bytes(wav, dir);
    EXPECT_EQ(d.info.samplerate, static_cast<int>(rate));
    EXPECT_EQ(d.info.channels, 8);
  }
}

}  // namespace
}  // namespace calderix::tts
