#include "core/tts/audio_merger.h"

#include <fmt/format.h>
#ifdef _WIN32
#include <windows.h>
#define ENABLE_SNDFILE_WINDOWS_PROTOTYPES 1
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>

#include "core/tts/gemini_tts.h"
#include "core/util/file_replace.h"
#include "core/util/log.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"

namespace calderix::tts {
namespace {

// Output that could not be made or written: our side failed, not the parts given.
AudioMergeError write_failure(const std::string& message) { return AudioMergeError(message, ErrorKind::Internal); }

namespace fs = std::filesystem;

constexpr sf_count_t kChunkFrames = 1 << 16;

// What real audio uses; anything outside is a broken or hostile header.
constexpr long long kMinRate = 1'000;
constexpr long long kMaxRate = 384'000;
constexpr long long kMaxChannels = 8;
// A RIFF size field is 32 bits.
constexpr std::uint64_t kMaxOutputBytes = 0xFFFFFFFFull - 64;

// ---- in-memory files for libsndfile --------------------------------------------------

struct MemFile {
  std::string_view in;        // reading
  std::string* out = nullptr; // writing (grows)
  sf_count_t pos = 0;

  sf_count_t size() const { return out ? static_cast<sf_count_t>(out->size()) : static_cast<sf_count_t>(in.size()); }
  const char* data() const { return out ? out->data() : in.data(); }
};

sf_count_t mem_filelen(void* user) { return static_cast<MemFile*>(user)->size(); }

sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
  auto* f = static_cast<MemFile*>(user);
  sf_count_t base = 0;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = f->pos; break;
    case SEEK_END: base = f->size(); break;
    default: return -1;
  }
  const sf_count_t next = base + offset;
  if (next < 0) return -1;
  f->pos = next;
  return f->pos;
}

sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
  auto* f = static_cast<MemFile*>(user);
  const sf_count_t left = std::max<sf_count_t>(0, f->size() - f->pos);
  const sf_count_t n = std::min(count, left);
  if (n > 0) std::memcpy(ptr, f->data() + f->pos, static_cast<std::size_t>(n));
  f->pos += n;
  return n;
}

sf_count_t mem_write(const void* ptr, sf_count_t count, void* user) {
  auto* f = static_cast<MemFile*>(user);
  if (!f->out || count < 0) return 0;
  const auto end = static_cast<std::size_t>(f->pos + count);
  if (end > f->out->size()) f->out->resize(end);
  std::memcpy(f->out->data() + f->pos, ptr, static_cast<std::size_t>(count));
  f->pos += count;
  return count;
}

sf_count_t mem_tell(void* user) { return static_cast<MemFile*>(user)->pos; }

SF_VIRTUAL_IO mem_io() { return SF_VIRTUAL_IO{mem_filelen, mem_seek, mem_read, mem_write, mem_tell}; }

// ---- output files for libsndfile -------------------------------------------------------

// The output file, written through our own calls: libsndfile's MP3 encoder drops the
// errors of its writes and closes with success, so every write, the flush and the close
// are checked here. `error` is the errno of the first failure.
struct DiskFile {
  std::FILE* f = nullptr;
  int error = 0;

  DiskFile() = default;
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;
  ~DiskFile() {
    if (f) std::fclose(f);
  }
  bool open(const fs::path& path) {
#ifdef _WIN32
    f = _wfopen(path.wstring().c_str(), L"w+b");
#else
    f = std::fopen(path.c_str(), "w+b");
#endif
    if (!f) error = errno;
    return f != nullptr;
  }
  void note(bool ok) {
    if (!ok && error == 0) error = errno ? errno : EIO;
  }
  void write(std::string_view bytes) {
    if (!bytes.empty()) note(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  }
  // Flushed to the disk and closed; false (with `error`) when any step or earlier write failed.
  bool finish() {
    note(std::fflush(f) == 0);
#ifndef _WIN32
    note(::fsync(::fileno(f)) == 0);
#endif
    note(std::fclose(f) == 0);
    f = nullptr;
    return error == 0;
  }
  std::string cause() const { return std::strerror(error); }
};

#ifdef _WIN32
#define disk_seek _fseeki64
#define disk_tell _ftelli64
#else
#define disk_seek fseeko
#define disk_tell ftello
#endif

sf_count_t disk_filelen(void* user) {
  auto* d = static_cast<DiskFile*>(user);
  const auto here = disk_tell(d->f);
  if (here < 0 || disk_seek(d->f, 0, SEEK_END) != 0) return -1;
  const auto end = disk_tell(d->f);
  disk_seek(d->f, here, SEEK_SET);
  return end;
}

sf_count_t disk_seek_to(sf_count_t offset, int whence, void* user) {
  auto* d = static_cast<DiskFile*>(user);
  if (disk_seek(d->f, offset, whence) != 0) return -1;
  return disk_tell(d->f);
}

sf_count_t disk_read(void* ptr, sf_count_t count, void* user) {
  auto* d = static_cast<DiskFile*>(user);
  return count <= 0 ? 0 : static_cast<sf_count_t>(std::fread(ptr, 1, static_cast<std::size_t>(count), d->f));
}

sf_count_t disk_write(const void* ptr, sf_count_t count, void* user) {
  auto* d = static_cast<DiskFile*>(user);
  if (count <= 0) return 0;
  const auto n = std::fwrite(ptr, 1, static_cast<std::size_t>(count), d->f);
  d->note(n == static_cast<std::size_t>(count));
  return static_cast<sf_count_t>(n);
}

sf_count_t disk_tell_at(void* user) { return disk_tell(static_cast<DiskFile*>(user)->f); }

SF_VIRTUAL_IO disk_io() { return SF_VIRTUAL_IO{disk_filelen, disk_seek_to, disk_read, disk_write, disk_tell_at}; }

// File names may hold any Unicode letters; on Windows only the wide-character call takes them.
SNDFILE* open_path(const fs::path& path, int mode, SF_INFO* info) {
#ifdef _WIN32
  return sf_wchar_open(path.wstring().c_str(), mode, info);
#else
  return sf_open(path.string().c_str(), mode, info);
#endif
}

std::string last_open_error() {
  const char* e = sf_strerror(nullptr);
  return e && *e ? e : "unknown audio error";
}

// ---- inputs ----------------------------------------------------------------------------

std::uint32_t le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// For WAV bytes whose data chunk claims more than the bytes hold (a file cut off in transfer
// or on disk), the byte counts declared and present; nullopt for a complete file, a
// streamed one (size 0 or 0xFFFFFFFF) or anything that is not plain RIFF WAVE. libsndfile
// reads such a file to its end without a word, so the shortfall is found here.
struct Shortfall {
  std::uint64_t declared = 0;
  std::uint64_t present = 0;
};
std::optional<Shortfall> wav_shortfall(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return std::nullopt;
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::uint32_t size = le32(b, at + 4);
    if (b.substr(at, 4) == "data") {
      const std::uint64_t present = b.size() - (at + 8);
      if (size == 0 || size == 0xFFFFFFFFu || size <= present) return std::nullopt;
      return Shortfall{size, present};
    }
    at += 8 + static_cast<std::size_t>(size) + (size & 1u);
  }
  return std::nullopt;
}

// One part to join: WAV bytes in memory or an audio file.
struct Source {
  std::string_view bytes;
  const fs::path* path = nullptr;
};

// Bytes per sample, as the joined output should keep it.
int sample_width(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return 1;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE: return 4;
    default: return 2;
  }
}

class Reader {
 public:
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (sf_) sf_close(sf_);
  }

  // nullptr with `error` set when the source is no audio libsndfile can read.
  static std::unique_ptr<Reader> open(const Source& src, std::string& error) {
    std::unique_ptr<Reader> r(new Reader());
    if (src.path) {
      r->sf_ = open_path(*src.path, SFM_READ, &r->info_);
    } else {
      if (src.bytes.empty()) {
        error = "no audio data";
        return nullptr;
      }
      r->mem_.in = src.bytes;
      SF_VIRTUAL_IO io = mem_io();
      r->sf_ = sf_open_virtual(&io, SFM_READ, &r->info_, &r->mem_);
    }
    if (!r->sf_) {
      error = last_open_error();
      return nullptr;
    }
    if (r->info_.channels <= 0 || r->info_.samplerate <= 0) {
      error = "no audio channels or sample rate";
      return nullptr;
    }
    const int sub = r->info_.format & SF_FORMAT_SUBMASK;
    if (sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE) {
      sf_command(r->sf_, SFC_SET_SCALE_FLOAT_INT_READ, nullptr, SF_TRUE);
    }
    return r;
  }

  const SF_INFO& info() const { return info_; }

  // Up to `frames` frames, interleaved, as 32-bit samples; 0 at the end.
  sf_count_t read(int* buf, sf_count_t frames) { return sf_readf_int(sf_, buf, frames); }
  sf_count_t read(short* buf, sf_count_t frames) { return sf_readf_short(sf_, buf, frames); }

  // Every frame, interleaved, as 32-bit samples.
  std::vector<int> read_all() {
    std::vector<int> out;
    const auto ch = static_cast<std::size_t>(info_.channels);
    if (info_.frames > 0 && info_.frames < (sf_count_t{1} << 31)) {
      out.reserve(static_cast<std::size_t>(info_.frames) * ch);
    }
    std::vector<int> chunk(static_cast<std::size_t>(kChunkFrames) * ch);
    for (;;) {
      const sf_count_t n = read(chunk.data(), kChunkFrames);
      if (n <= 0) break;
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n * info_.channels));
    }
    return out;
  }

 private:
  Reader() { std::memset(&info_, 0, sizeof(info_)); }
  SF_INFO info_;
  SNDFILE* sf_ = nullptr;
  MemFile mem_;
};

// Brings interleaved frames to the output's channel count and rate. The output takes the
// highest of both, so this only ever widens and upsamples.
std::vector<int> convert(std::vector<int> samples, int channels, int rate, int out_channels,
                         int out_rate) {
  if (channels != out_channels) {
    const std::size_t frames = samples.size() / static_cast<std::size_t>(channels);
    std::vector<int> wide(frames * static_cast<std::size_t>(out_channels));
    for (std::size_t f = 0; f < frames; ++f) {
      for (int c = 0; c < out_channels; ++c) {
        wide[f * out_channels + c] = samples[f * channels + (c % channels)];
      }
    }
    samples = std::move(wide);
    channels = out_channels;
  }
  if (rate != out_rate) {
    const std::size_t frames = samples.size() / static_cast<std::size_t>(channels);
    if (frames == 0) return samples;
    const auto out_frames = static_cast<std::size_t>(
        std::llround(static_cast<double>(frames) * out_rate / static_cast<double>(rate)));
    std::vector<int> res(out_frames * static_cast<std::size_t>(channels));
    const double step = static_cast<double>(rate) / out_rate;
    for (std::size_t j = 0; j < out_frames; ++j) {
      const double pos = static_cast<double>(j) * step;
      const auto i0 = std::min(static_cast<std::size_t>(pos), frames - 1);
      const std::size_t i1 = std::min(i0 + 1, frames - 1);
      const double frac = pos - static_cast<double>(i0);
      for (int c = 0; c < channels; ++c) {
        const double a = samples[i0 * channels + c];
        const double b = samples[i1 * channels + c];
        res[j * channels + c] = static_cast<int>(std::lrint(a + (b - a) * frac));
      }
    }
    samples = std::move(res);
  }
  return samples;
}

// ---- output ----------------------------------------------------------------------------

enum class OutFormat { Wav, Mp3 };

struct Target {
  OutFormat format = OutFormat::Wav;
  const fs::path* path = nullptr;  // file output (through a temporary file)
  std::string* bytes = nullptr;    // in-memory WAV output
};

int output_format(OutFormat f, int width) {
  if (f == OutFormat::Mp3) return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  switch (width) {
    case 1: return SF_FORMAT_WAV | SF_FORMAT_PCM_U8;
    case 3: return SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    case 4: return SF_FORMAT_WAV | SF_FORMAT_PCM_32;
    default: return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  }
}

// The rates an MP3 frame can declare (MPEG 1, 2 and 2.5).
constexpr int kMp3Rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

// Moves a finished temporary file over the target; errors as the merger reports them.
void commit_temp(TempBeside& temp) {
  try {
    temp.commit();
  } catch (const Error& e) {
    throw write_failure(e.what());
  }
}

// A temporary file beside the target; a folder that takes no new file fails as the merger reports it.
TempBeside temp_beside(const fs::path& target) {
  try {
    return TempBeside(target);
  } catch (const Error& e) {
    throw write_failure(e.what());
  }
}

class Writer {
 public:
  Writer(const Target& target, int channels, int rate, int width) : target_(target) {
    std::memset(&info_, 0, sizeof(info_));
    info_.channels = channels;
    info_.samplerate = rate;
    info_.format = output_format(target.format, width);
    // Checked before the encoder is opened: the audio library refuses such a rate only
    // after creating its encoder, which it then never frees.
    if (target.format == OutFormat::Mp3 && std::find(std::begin(kMp3Rates), std::end(kMp3Rates), rate) == std::end(kMp3Rates)) {
      throw write_failure(fmt::format("Cannot write MP3 audio at {} Hz: MP3 takes 8000, 11025, 12000, 16000, 22050, "
                                      "24000, 32000, 44100 or 48000 Hz",
                                      rate));
    }
    if (!sf_format_check(&info_)) {
      throw write_failure(fmt::format("Cannot write {} audio with {} channel(s) at {} Hz",
                                        target.format == OutFormat::Mp3 ? "MP3" : "WAV", channels,
                                        rate));
    }
    if (target.path) {
      try {
        temp_.emplace(*target.path);
      } catch (const Error& e) {
        throw write_failure(e.what());
      }
      if (!disk_.open(temp_->path()))
        throw write_failure(fmt::format("Cannot write {}: {}", target.path->string(), disk_.cause()));
      SF_VIRTUAL_IO io = disk_io();
      sf_ = sf_open_virtual(&io, SFM_WRITE, &info_, &disk_);
      if (!sf_) throw write_failure(fmt::format("Cannot write {}: {}", target.path->string(), last_open_error()));
      if (target.format == OutFormat::Mp3) {
        // Variable bit rate: LAME then always leads the file with its Xing/LAME info frame,
        // which tells decoders the encoder delay and padding (and the exact length). At a
        // constant low bit rate (speech at 24 kHz) the frame does not fit and is left out,
        // so players start about 50 ms late and run long.
        int mode = SF_BITRATE_MODE_VARIABLE;
        sf_command(sf_, SFC_SET_BITRATE_MODE, &mode, sizeof(mode));
      }
    } else {
      target.bytes->clear();
      mem_.out = target.bytes;
      SF_VIRTUAL_IO io = mem_io();
      sf_ = sf_open_virtual(&io, SFM_WRITE, &info_, &mem_);
      if (!sf_) throw write_failure("Cannot create WAV data: " + last_open_error());
    }
  }

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // An unfinished output: the encoder closed, then the temporary file removed.
  ~Writer() {
    if (sf_) sf_close(sf_);
  }

  void write(const int* frames, sf_count_t count) { write_frames(frames, count); }
  void write(const short* frames, sf_count_t count) {
    if (target_.format != OutFormat::Mp3) {
      write_frames(frames, count);
      return;
    }
    // libsndfile 1.2's 16-bit stereo MP3 encoder copies half of each buffer (bytes taken
    // for samples) and encodes stray memory for the rest; its 32-bit path is sound.
    widened_.resize(static_cast<std::size_t>(std::min(kChunkFrames, count) * info_.channels));
    for (sf_count_t done = 0; done < count;) {
      const sf_count_t n = std::min(kChunkFrames, count - done);
      const short* from = frames + done * info_.channels;
      for (sf_count_t k = 0; k < n * info_.channels; ++k) widened_[static_cast<std::size_t>(k)] = from[k] * 65536;
      write_frames(widened_.data(), n);
      done += n;
    }
  }

  void write_silence(sf_count_t frames) {
    if (frames <= 0) return;
    if (silence_.size() < static_cast<std::size_t>(kChunkFrames * info_.channels)) {
      silence_.assign(static_cast<std::size_t>(kChunkFrames * info_.channels), 0);
    }
    sf_count_t left = frames;
    while (left > 0) {
      const sf_count_t n = std::min(kChunkFrames, left);
      write(silence_.data(), n);
      left -= n;
    }
  }

  // Finishes the file (headers, encoder flush), flushes it to the disk and moves it over
  // the target; a write that failed on the way fails it here at the latest.
  void commit() {
    const int rc = sf_close(sf_);
    sf_ = nullptr;
    if (rc != 0) throw write_failure("Cannot finish audio output: " + std::string(sf_error_number(rc)));
    if (target_.path) {
      if (!disk_.finish()) throw write_failure(fmt::format("Cannot write {}: {}", target_.path->string(), disk_.cause()));
      commit_temp(*temp_);
    }
  }

 private:
  template <typename Sample>
  void write_frames(const Sample* frames, sf_count_t count) {
    sf_count_t done = 0;
    while (done < count) {
      const sf_count_t n = std::min(kChunkFrames, count - done);
      sf_count_t written = 0;
      if constexpr (std::is_same_v<Sample, short>) {
        written = sf_writef_short(sf_, frames + done * info_.channels, n);
      } else {
        written = sf_writef_int(sf_, frames + done * info_.channels, n);
      }
      // The disk's own cause first: the audio library only sees a short write, and its
      // error text for one is "No Error.".
      if (disk_.error)
        throw write_failure(fmt::format("Cannot write {}: {}", target_.path->string(), disk_.cause()));
      if (written != n) {
        // A short write the library has no error for: its text would be "No Error.".
        const std::string cause = sf_error(sf_) != SF_ERR_NO_ERROR
                                      ? std::string(sf_strerror(sf_))
                                      : fmt::format("only {} of {} frames were written", written, n);
        throw write_failure(target_.path ? fmt::format("Cannot write {}: {}", target_.path->string(), cause)
                                         : "Cannot write audio: " + cause);
      }
      done += n;
    }
  }

  Target target_;
  SF_INFO info_;
  std::optional<TempBeside> temp_;  // before disk_: the file is closed before it is removed
  DiskFile disk_;
  SNDFILE* sf_ = nullptr;
  MemFile mem_;
  std::vector<int> silence_;
  std::vector<int> widened_;
};

struct JoinHooks {
  // How the merge's errors name a part ("segment 3", "audio file a.wav").
  std::function<std::string(std::size_t index)> name_of;
  // Called for a part that cannot be read; throw to abort the whole join.
  std::function<void(std::size_t index, const std::string& cause)> on_unreadable;
  // Called for an in-memory WAV part that holds less audio than its header declares; what
  // it holds is joined. Seconds declared and present.
  std::function<void(std::size_t index, double declared, double present)> on_short;
  // Called after each part, joined or skipped.
  std::function<void(std::size_t index)> after_part;
};

std::string part_name(const JoinHooks& hooks, std::size_t i) {
  return hooks.name_of ? hooks.name_of(i) : fmt::format("audio item {}", i + 1);
}

// A header's rate and channel count decide how much is written (the gaps, the conversion),
// so they are held to what audio really uses: a 76-byte file claiming 2 GHz and 8 channels
// would otherwise become gigabytes of silence.
void check_format(const JoinHooks& hooks, std::size_t i, long long rate, long long channels) {
  if (rate < kMinRate || rate > kMaxRate)
    throw AudioMergeError(fmt::format("Cannot merge {}: its sample rate of {} Hz is outside {} to {} Hz",
                                      part_name(hooks, i), rate, kMinRate, kMaxRate));
  if (channels < 1 || channels > kMaxChannels)
    throw AudioMergeError(fmt::format("Cannot merge {}: it has {} channels (at most {})", part_name(hooks, i),
                                      channels, kMaxChannels));
}

void check_output_size(double bytes) {
  if (bytes > static_cast<double>(kMaxOutputBytes))
    throw AudioMergeError(fmt::format("Cannot merge: the joined audio would take {:.1f} GB, more than a WAV file holds",
                                      bytes / 1e9));
}

// ---- the plain case: 16-bit PCM WAV bytes of one format --------------------------------

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// A plain RIFF WAVE of 16-bit integer PCM with a sized data chunk: where its samples are.
struct PlainWav {
  int channels = 0;
  int rate = 0;
  std::string_view data;     // whole frames only
};

std::optional<PlainWav> plain_wav(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return std::nullopt;
  std::optional<PlainWav> w;
  bool have_format = false;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::uint32_t size = le32(b, at + 4);
    const std::string_view id = b.substr(at, 4);
    if (id == "fmt ") {
      if (size < 16 || at + 8 + 16 > b.size()) return std::nullopt;
      const std::size_t f = at + 8;
      if (le16(b, f) != 1 || le16(b, f + 14) != 16) return std::nullopt;  // integer PCM, 16 bits
      w.emplace();
      w->channels = le16(b, f + 2);
      w->rate = static_cast<int>(std::min<std::uint32_t>(le32(b, f + 4), 0x7FFFFFFF));
      if (w->channels == 0 || le16(b, f + 12) != w->channels * 2) return std::nullopt;
      have_format = true;
    } else if (id == "data") {
      if (!have_format || size == 0 || size == 0xFFFFFFFFu) return std::nullopt;  // streamed: libsndfile decides
      const std::uint64_t present = b.size() - (at + 8);
      const std::uint64_t usable = std::min<std::uint64_t>(size, present);
      const std::uint64_t frame = static_cast<std::uint64_t>(w->channels) * 2;
      w->data = b.substr(at + 8, static_cast<std::size_t>(usable - usable % frame));
      return w;
    }
    at += 8 + static_cast<std::size_t>(size) + (size & 1u);
  }
  return std::nullopt;
}

// Writes through a temporary file beside the target, renamed over it when complete.
class RawFile {
 public:
  explicit RawFile(const fs::path& target) : temp_(temp_beside(target)) {
    if (!disk_.open(temp_.path())) fail();
  }
  void write(std::string_view bytes) {
    disk_.write(bytes);
    if (disk_.error) fail();
  }
  void commit() {
    if (!disk_.finish()) fail();
    commit_temp(temp_);
  }

 private:
  [[noreturn]] void fail() {
    throw write_failure(fmt::format("Cannot write {}: {}", temp_.target().string(), disk_.cause()));
  }
  TempBeside temp_;  // before disk_: the file is closed before it is removed
  DiskFile disk_;
};

// Speech segments are all 16-bit WAV of one format: their samples are copied as they are,
// header and gaps written around them, with no decoding on the way (as fast as copying the
// bytes). Nothing when some part is anything else: libsndfile then reads every part.
std::optional<int> join_plain(const std::vector<Source>& parts, int gap_ms, const Target& target,
                              const JoinHooks& hooks) {
  if (target.format != OutFormat::Wav || parts.empty()) return std::nullopt;
  std::vector<PlainWav> wavs;
  wavs.reserve(parts.size());
  for (const Source& p : parts) {
    if (p.path) return std::nullopt;
    auto w = plain_wav(p.bytes);
    if (!w || (!wavs.empty() && (w->channels != wavs[0].channels || w->rate != wavs[0].rate))) return std::nullopt;
    wavs.push_back(*w);
  }
  for (std::size_t i = 0; i < wavs.size(); ++i) check_format(hooks, i, wavs[i].rate, wavs[i].channels);
  const int channels = wavs[0].channels, rate = wavs[0].rate;
  const std::uint64_t gap_bytes =
      gap_ms > 0 ? static_cast<std::uint64_t>(std::llround(static_cast<double>(gap_ms) * rate / 1000.0)) * channels * 2
                 : 0;
  std::uint64_t total = gap_bytes * (wavs.size() - 1);
  for (const PlainWav& w : wavs) total += w.data.size();
  check_output_size(static_cast<double>(total) + 44);

  static const std::string zeros(1 << 16, '\0');
  auto put_gap = [&](auto&& write) {
    for (std::uint64_t left = gap_bytes; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
      write(std::string_view(zeros.data(), n));
      left -= n;
    }
  };
  auto emit = [&](auto&& write) {
    write(pcm16_wav_header(total, static_cast<std::uint32_t>(rate), static_cast<std::uint16_t>(channels)));
    for (std::size_t i = 0; i < wavs.size(); ++i) {
      const PlainWav& w = wavs[i];
      if (hooks.on_short) {
        if (const auto cut = wav_shortfall(parts[i].bytes)) {
          const double bytes_per_second = static_cast<double>(rate) * channels * 2;
          hooks.on_short(i, static_cast<double>(cut->declared) / bytes_per_second,
                         static_cast<double>(cut->present) / bytes_per_second);
        }
      }
      write(w.data);
      if (i + 1 < wavs.size()) put_gap(write);
      if (hooks.after_part) hooks.after_part(i);
    }
  };
  if (target.path) {
    RawFile out(*target.path);
    emit([&](std::string_view b) { out.write(b); });
    out.commit();
  } else {
    std::string& out = *target.bytes;
    out.clear();
    out.reserve(static_cast<std::size_t>(total) + 44);
    emit([&](std::string_view b) { out.append(b); });
  }
  return static_cast<int>(wavs.size());
}

// Joins the parts in order; a gap follows every joined part but the list's last. Returns
// how many parts were joined; with none readable, nothing is written.
int join_parts(const std::vector<Source>& parts, int gap_ms, const Target& target,
               const JoinHooks& hooks) {
  if (auto joined = join_plain(parts, gap_ms, target, hooks)) return *joined;
  // First pass: headers only, to settle the output format before anything is written.
  std::vector<bool> readable(parts.size(), false);
  std::vector<SF_INFO> infos(parts.size());
  int out_channels = 0, out_rate = 0, out_width = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string error;
    auto r = Reader::open(parts[i], error);
    if (!r) {
      if (hooks.on_unreadable) hooks.on_unreadable(i, error);
      continue;
    }
    check_format(hooks, i, r->info().samplerate, r->info().channels);
    readable[i] = true;
    infos[i] = r->info();
    out_channels = std::max(out_channels, r->info().channels);
    out_rate = std::max(out_rate, r->info().samplerate);
    out_width = std::max(out_width, sample_width(r->info().format));
  }
  // What the joined audio will hold, from the frames really present (libsndfile counts
  // them from the bytes there, not from what a header claims).
  double out_frames = 0;
  std::size_t joined = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!readable[i]) continue;
    ++joined;
    if (infos[i].frames > 0 && infos[i].frames != SF_COUNT_MAX)
      out_frames += static_cast<double>(infos[i].frames) * out_rate / infos[i].samplerate;
  }
  if (joined > 1) out_frames += static_cast<double>(joined - 1) * gap_ms * out_rate / 1000.0;
  check_output_size(out_frames * out_channels * std::max(out_width, 1));
  const int joinable = static_cast<int>(std::count(readable.begin(), readable.end(), true));
  if (joinable == 0) {
    // Progress still counts every part, so a caller's bar does not stop short of the end.
    if (hooks.after_part)
      for (std::size_t i = 0; i < parts.size(); ++i) hooks.after_part(i);
    return 0;
  }

  Writer out(target, out_channels, out_rate, out_width);
  const sf_count_t gap_frames =
      gap_ms > 0 ? std::llround(static_cast<double>(gap_ms) * out_rate / 1000.0) : 0;
  std::vector<int> buffer(static_cast<std::size_t>(kChunkFrames * out_channels));
  std::vector<short> short_buffer(buffer.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (readable[i]) {
      std::string error;
      auto r = Reader::open(parts[i], error);
      if (!r) throw AudioMergeError(fmt::format("Cannot read audio item {}: {}", i + 1, error));
      const SF_INFO info = r->info();
      if (hooks.on_short && !parts[i].path) {
        if (const auto cut = wav_shortfall(parts[i].bytes)) {
          const double bytes_per_second =
              static_cast<double>(info.samplerate) * info.channels * sample_width(info.format);
          hooks.on_short(i, static_cast<double>(cut->declared) / bytes_per_second,
                         static_cast<double>(cut->present) / bytes_per_second);
        }
      }
      if (info.channels == out_channels && info.samplerate == out_rate) {
        // The usual case (all parts alike): stream through one reused buffer, in 16 bits
        // when nothing wider is kept, which spares libsndfile a conversion each way.
        if (out_width <= 2) {
          for (sf_count_t n; (n = r->read(short_buffer.data(), kChunkFrames)) > 0;) out.write(short_buffer.data(), n);
        } else {
          for (sf_count_t n; (n = r->read(buffer.data(), kChunkFrames)) > 0;) out.write(buffer.data(), n);
        }
      } else {
        std::vector<int> samples =
            convert(r->read_all(), info.channels, info.samplerate, out_channels, out_rate);
        out.write(samples.data(), static_cast<sf_count_t>(samples.size() / out_channels));
      }
      if (i + 1 < parts.size()) out.write_silence(gap_frames);
    }
    if (hooks.after_part) hooks.after_part(i);
  }
  out.commit();
  return joinable;
}

// Runs a join; memory running out (a conversion of a long part) becomes the merge's own
// error instead of escaping as std::bad_alloc.
template <typename F>
auto guarded(F&& join) {
  try {
    return join();
  } catch (const std::bad_alloc&) {
    throw AudioMergeError("Cannot merge: not enough memory for the joined audio");
  } catch (const std::length_error&) {
    throw AudioMergeError("Cannot merge: not enough memory for the joined audio");
  }
}

OutFormat format_from_text(const std::string& format) {
  const std::string f = text::ascii_lower(format);
  if (f == "wav") return OutFormat::Wav;
  if (f == "mp3") return OutFormat::Mp3;
  throw AudioMergeError("Unsupported audio format: " + format);
}

}  // namespace

std::optional<SubtitleMergeResult> AudioMerger::merge_from_subtitles(
    const std::vector<Subtitle>& segments, const fs::path& output_path) {
  std::vector<const Subtitle*> kept;
  for (const auto& s : segments) {
    if (s.status == SegmentStatus::Done && !s.audio_bytes.empty()) kept.push_back(&s);
  }
  if (kept.empty()) return std::nullopt;
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Subtitle* a, const Subtitle* b) { return a->id < b->id; });

  const int total = static_cast<int>(kept.size());
  if (progress_) progress_(0, total);

  std::vector<Source> parts;
  parts.reserve(kept.size());
  for (const Subtitle* s : kept) parts.push_back(Source{s->audio_bytes, nullptr});

  int skipped = 0;
  JoinHooks hooks;
  hooks.on_unreadable = [&](std::size_t i, const std::string& cause) {
    ++skipped;
    log::console(fmt::format("Error merging segment {}: {}", kept[i]->id, cause));
  };
  int short_audio = 0;
  hooks.on_short = [&](std::size_t i, double declared, double present) {
    ++short_audio;
    log::console(fmt::format("Warning: segment {} audio is cut short ({:.2f} s of {:.2f} s); merged what it holds",
                             kept[i]->id, present, declared));
  };
  hooks.after_part = [&](std::size_t i) {
    if (progress_) progress_(static_cast<int>(i) + 1, total);
  };
  hooks.name_of = [&](std::size_t i) { return fmt::format("segment {}", kept[i]->id); };

  Target target;
  target.format = text::iequals_ascii(output_path.extension().string(), ".mp3") ? OutFormat::Mp3 : OutFormat::Wav;
  target.path = &output_path;

  const int merged = guarded([&] { return join_parts(parts, gap_ms_, target, hooks); });
  if (merged == 0) {
    // Nothing decodable: an empty file reported as a finished merge would hide the fault.
    throw AudioMergeError(fmt::format(
        "No segment audio could be decoded ({} segment(s) skipped); no file was written", skipped));
  }
  return SubtitleMergeResult{output_path, merged, skipped, short_audio};
}

fs::path AudioMerger::merge_audio_files(const std::vector<AudioItem>& items,
                                        const fs::path& output_path, int gap_ms,
                                        const std::string& format) {
  if (items.empty()) throw AudioMergeError("No audio files to merge");
  Target target;
  target.format = format_from_text(format);
  target.path = &output_path;

  std::vector<Source> parts;
  parts.reserve(items.size());
  for (const auto& item : items) {
    if (const auto* b = std::get_if<AudioBytes>(&item)) {
      parts.push_back(Source{b->data, nullptr});
    } else {
      parts.push_back(Source{{}, &std::get<fs::path>(item)});
    }
  }
  JoinHooks hooks;
  hooks.on_unreadable = [&](std::size_t i, const std::string& cause) {
    const auto* p = std::get_if<fs::path>(&items[i]);
    throw AudioMergeError(p ? fmt::format("Cannot read audio file {}: {}", p->string(), cause)
                            : fmt::format("Cannot read audio item {}: {}", i + 1, cause));
  };
  hooks.name_of = [&](std::size_t i) {
    const auto* p = std::get_if<fs::path>(&items[i]);
    return p ? "audio file " + p->string() : fmt::format("audio item {}", i + 1);
  };
  guarded([&] { return join_parts(parts, gap_ms, target, hooks); });
  return output_path;
}

std::string AudioMerger::merge_audio_bytes(const std::vector<std::string>& items, int gap_ms) {
  if (items.empty()) throw AudioMergeError("No audio bytes to merge");
  std::vector<Source> parts;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].empty()) continue;  // skipped, and no gap for it
    parts.push_back(Source{items[i], nullptr});
    positions.push_back(i);
  }
  if (parts.empty()) throw AudioMergeError("No audio bytes to merge");

  std::string out;
  Target target;
  target.bytes = &out;
  JoinHooks hooks;
  hooks.on_unreadable = [&](std::size_t i, const std::string& cause) {
    throw AudioMergeError(fmt::format("Cannot read audio item {}: {}", positions[i] + 1, cause));
  };
  hooks.name_of = [&](std::size_t i) { return fmt::format("audio item {}", positions[i] + 1); };
  guarded([&] { return join_parts(parts, gap_ms, target, hooks); });
  return out;
}

double AudioMerger::get_audio_duration(const fs::path& path) {
  try {
    std::string error;
    auto r = Reader::open(Source{{}, &path}, error);
    if (!r) return 0.0;
    sf_count_t frames = r->info().frames;
    if (frames <= 0 || frames == SF_COUNT_MAX) {
      frames = static_cast<sf_count_t>(r->read_all().size() / r->info().channels);
    }
    const double ms = py::py_round(1000.0 * static_cast<double>(frames) / r->info().samplerate);
    return ms / 1000.0;
  } catch (...) {
    return 0.0;
  }
}

}  // namespace calderix::tts
