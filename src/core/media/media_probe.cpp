/*
 * Runs ffprobe for a file's length, picture size and streams, and manages temporary work folders
 * that can be told apart from abandoned ones. Each probe starts the program under the same time
 * limit, parses what it printed and gives an empty answer when the run or the parsing fails. A
 * work folder sweeps leftovers of its prefix before it is made. Outside Windows it then holds a
 * lock file inside itself until it is destroyed, and the sweep deletes a folder only after getting
 * that lock itself.
 */
#include "core/media/media_probe.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <random>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#else
#include <process.h>
#endif

#include "core/config.h"
#include "core/util/error.h"
#include "core/util/file_replace.h"
#include "core/util/held_temp.h"
#include "core/util/json_fields.h"
#include "core/util/json_limits.h"
#include "core/util/process.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"

namespace fs = std::filesystem;

namespace calderix::media {

namespace {
// One limit for all three probes, so a stalled ffprobe cannot hold its caller indefinitely.
constexpr auto kProbeTimeout = std::chrono::seconds(60);
}

std::optional<double> probe_duration(const fs::path& media) {
  process::Options opts;
  opts.timeout = kProbeTimeout;
  const auto r = process::run(config::program_path("ffprobe"),
                              {"-v", "error", "-show_entries", "format=duration", "-of",
                               "default=noprint_wrappers=1:nokey=1", media.string()},
                              opts);
  if (!r.ok()) return std::nullopt;
  const auto v = py::py_float(text::strip(r.out));
  // Text that parses may still stand for infinity or not-a-number, which would spoil later
  // arithmetic. The sign is not checked here, unlike in probe_streams.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

std::optional<VideoSize> probe_video_size(const fs::path& media) {
  process::Options opts;
  opts.timeout = kProbeTimeout;
  const auto r = process::run(config::program_path("ffprobe"),
                              {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                               "csv=p=0", media.string()},
                              opts);
  if (!r.ok()) return std::nullopt;
  // One line such as "1920,1080" is expected; without a video stream nothing is printed, so fewer
  // than two fields come out.
  const auto fields = text::split(text::strip(r.out), ",");
  if (fields.size() < 2) return std::nullopt;
  const auto w = py::py_int(fields[0]);
  const auto h = py::py_int(fields[1]);
  if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  return VideoSize{static_cast<int>(*w), static_cast<int>(*h)};
}

std::string last_error_lines(const std::string& err, std::size_t max_lines) {
  std::vector<std::string> kept;
  for (auto& line : text::splitlines(text::repair_utf8(err)))
    if (!text::strip(line).empty()) kept.push_back(text::rstrip(line));
  if (kept.empty()) return "Unknown error";
  const std::size_t from = kept.size() > max_lines ? kept.size() - max_lines : 0;
  return text::join(std::vector<std::string>(kept.begin() + static_cast<long>(from), kept.end()), "\n");
}

std::optional<MediaStreams> probe_streams(const fs::path& media, std::string* error) {
  process::Options opts;
  opts.timeout = kProbeTimeout;
  const auto r = process::run(config::program_path("ffprobe"),
                              {"-hide_banner", "-v", "error", "-show_entries",
                               "stream=codec_type,width,height,avg_frame_rate,r_frame_rate,duration:format=duration",
                               "-of", "json", media.string()},
                              opts);
  if (!r.ok()) {
    // A program that never started has no error output, so the runner's own message is passed on
    // instead.
    if (error) *error = r.started ? last_error_lines(r.err) : r.error;
    return std::nullopt;
  }
  // Sixteen levels of nesting are ample: the answer is an object holding an array of flat stream
  // objects.
  const auto parsed = json_limits::parse(r.out, 16);
  if (!parsed.value || !parsed.value->is_object()) {
    if (error) *error = "ffprobe gave no stream list for " + media.string();
    return std::nullopt;
  }
  // Zero, negative and non-finite values count as absent, so the duration can fall through to the
  // next source.
  auto number = [](const json_limits::json& obj, const char* key) -> std::optional<double> {
    const auto v = py::py_float(jf::scalar_text(obj, key));
    if (!v || !std::isfinite(*v) || *v <= 0) return std::nullopt;
    return v;
  };
  MediaStreams out;
  std::optional<double> stream_duration;
  // Only the first video and the first audio stream are read; later ones of the same type change
  // nothing.
  for (const auto& st : jf::array_or_empty(*parsed.value, "streams")) {
    const std::string type = jf::string_or(st, "codec_type", "");
    if (type == "video" && !out.has_video) {
      out.has_video = true;
      out.width = static_cast<int>(jf::int_or(st, "width", 0));
      out.height = static_cast<int>(jf::int_or(st, "height", 0));
      // The average rate is preferred. When it is unusable, such as "0/0", the second key gets its
      // turn; if both fail, frame_rate stays empty.
      for (const char* key : {"avg_frame_rate", "r_frame_rate"}) {
        const std::string rate = jf::string_or(st, key, "");
        const auto slash = rate.find('/');
        const auto num = py::py_int(rate.substr(0, slash));
        // A rate without a slash is taken as whole frames per second: "25" becomes "25/1".
        const auto den = slash == std::string::npos ? std::optional<long long>(1) : py::py_int(rate.substr(slash + 1));
        // The denominator is checked before the division. "30000/1001" gives 29 and passes, while
        // "90000/1" is over the bound and is dropped.
        if (num && den && *num > 0 && *den > 0 && *num / *den <= 1000) {
          out.frame_rate = fmt::format("{}/{}", *num, *den);
          break;
        }
      }
      if (!stream_duration) stream_duration = number(st, "duration");
    } else if (type == "audio" && !out.has_audio) {
      out.has_audio = true;
      if (!stream_duration) stream_duration = number(st, "duration");
    }
  }
  out.duration = number(jf::object_or_empty(*parsed.value, "format"), "duration");
  if (!out.duration) out.duration = stream_duration;
  return out;
}

namespace {

constexpr const char* kFolderLock = ".lock";

// "<prefix><pid>-XXXXXX" as mkdtemp makes it.
bool studio_folder_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  const std::string_view rest = name.substr(prefix.size());
  const std::size_t dash = rest.find('-');
  // For the prefix "calderix-burn-", the name "calderix-burn-4242-aB3xY9" leaves "4242-aB3xY9":
  // dash is 4, the part before it is all digits and the tail has six characters. A dash at 0 would
  // mean there is no process number.
  if (dash == 0 || dash == std::string_view::npos || rest.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  const std::string_view tail = rest.substr(dash + 1);
  return tail.size() == 6 &&
         tail.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") == std::string_view::npos;
}

}  // namespace

void PrivateTempFolder::remove_stale(const std::string& prefix) {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec || !locks_trusted(temp)) return;  // a lock there may be another mount's: nothing is proven free
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!studio_folder_name(name, prefix)) continue;
#ifndef _WIN32
    struct stat folder{};
    // lstat looks at the entry itself, so a symbolic link with a matching name is passed over, as
    // is another user's folder.
    if (::lstat(it->path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid()) continue;
    const fs::path lock = it->path() / kFolderLock;
    // O_NOFOLLOW refuses a link in place of the lock file, and O_NONBLOCK keeps the open from
    // waiting if the name belongs to a pipe.
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;  // no lock of ours in it: not a folder the studio made
    struct stat held{};
    // LOCK_NB makes a held lock fail at once, so the sweep moves on instead of waiting for the
    // owner to finish.
    const bool free = ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && lock_file(fd, LOCK_EX | LOCK_NB) == 0;
    if (free) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
    ::close(fd);
#endif
  }
}

void remove_stale_work_folders() {
  // Creating a folder sweeps only its own prefix, so both are swept here.
  for (const char* prefix : {"calderix-burn-", "calderix-subtitles-"}) PrivateTempFolder::remove_stale(prefix);
}

PrivateTempFolder::PrivateTempFolder(const std::string& prefix_in) {
  remove_stale(prefix_in);
#ifdef _WIN32
  const std::string prefix = prefix_in + std::to_string(_getpid()) + "-";
#else
  const std::string prefix = prefix_in + std::to_string(::getpid()) + "-";
#endif
#ifndef _WIN32
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp overwrites the six X's in place, so pattern must be a writable string; afterwards it
  // holds the real path.
  if (!::mkdtemp(pattern.data())) throw Error::internal("Cannot create a temporary folder");
  path_ = pattern;
  // Held for the folder's life: a sweep of another process (of this or another namespace)
  // then knows the folder is in use, and a folder without it is not the studio's.
  lock_ = ::open((path_ / kFolderLock).c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Where the file system takes no lock the folder is used unheld, as before the locks: a
  // sweep cannot take its lock either, so it stays.
  if (lock_ < 0 || (lock_file(lock_, LOCK_EX) != 0 && !locks_refused(errno))) {
    // The destructor does not run when a constructor throws, so the descriptor and the folder are
    // released by hand here.
    if (lock_ >= 0) ::close(lock_);
    std::error_code ec;
    fs::remove_all(path_, ec);
    throw Error::internal("Cannot create a temporary folder");
  }
#else
  std::random_device rd;
  for (int attempt = 0; attempt < 20 && path_.empty(); ++attempt) {
    fs::path p = fs::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false for a name that already exists, so a folder made by someone
    // else is never adopted and the loop draws a new name.
    if (fs::create_directory(p, ec)) path_ = p;
  }
  if (path_.empty()) throw Error::internal("Cannot create a temporary folder");
#endif
}

PrivateTempFolder::~PrivateTempFolder() {
  // The error code overload keeps a failed removal from throwing out of the destructor, which
  // would end the program.
  std::error_code ec;
  fs::remove_all(path_, ec);  // while still held
#ifndef _WIN32
  if (lock_ >= 0) ::close(lock_);
#endif
}

}  // namespace calderix::media
