#include "workflow/python/python_worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <simdjson.h>

#include "core/util/error.h"
#include "core/util/ids.h"
#include "core/util/json_fields.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "workflow/python/worker_source.h"
#include "workflow/values.h"

namespace calderix::workflow::python {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr const char* kPython = "/usr/bin/python3";
// Between SIGTERM and SIGKILL at Stop: code that handles SIGTERM gets this long to end.
constexpr milliseconds kStopGrace{250};
// At a run's end the process is told to go and exits at once; what it left runs no longer.
constexpr milliseconds kEndWait{500};
// A node's answer most often comes within some tens of microseconds: for this long the studio
// looks without sleeping, since a blocked thread takes longer than that to wake on another CPU.
// Bounded, so a long node costs no more than this.
constexpr std::chrono::microseconds kSpin{200};
// While the process runs a loop's items ahead, the studio reads their answers this often; when
// none came, it looks half as often, down to kGatherAtMost, until one comes. Bounded, so a long
// item costs a few hundred wakeups a second at most; an answer the process waits after comes on
// the socket, which wakes the studio at once.
constexpr std::chrono::microseconds kGather{100};
constexpr std::chrono::microseconds kGatherAtMost{4000};
// The answers ring's room (see the table in python_worker.h): a few thousand short answers.
constexpr std::size_t kRingHeader = 64;
constexpr std::size_t kRingRoom = 256 * 1024;
constexpr std::uint32_t kRingPad = 0xFFFFFFFF;

// Whether to look for the answer before sleeping: only while looking has paid (the answer came
// within the look) and never on one or two CPUs: on one the run's Python cannot run while the
// studio looks, on two the looks took the CPU a call needed (half again a blocking wait's time).
// After eight looks in vain in a row it sleeps at once for a while, then tries again: the look
// is CPU the others want where the other side did not get one.
class Look {
 public:
  Look() {
    cpu_set_t cpus;
    alone_ = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) < 3;
  }
  bool worth() {
    if (alone_) return false;
    if (rest_ > 0) {
      --rest_;
      return false;
    }
    return true;
  }
  void tell(bool came) {
    if (came) {
      misses_ = 0;
    } else if (++misses_ >= 8) {
      misses_ = 0;
      rest_ = 50;
    }
  }

 private:
  bool alone_ = false;
  int misses_ = 0;
  int rest_ = 0;
};

// What node code writes to its stdout and stderr (one pipe, so their lines keep their order),
// as lines for the node's sink. A line is cut at kMaxLineBytes: the run log keeps fewer
// characters still, and one write without a line break must not grow without end.
constexpr std::size_t kMaxLineBytes = 16 * 1024;

class NodeOutput {
 public:
  explicit NodeOutput(const PrintFn& print) : print_(print) {}

  // A line ends at "\n", at "\r" (a progress bar's `end='\r'`, as a terminal's log reads it)
  // and at "\r\n", also when its "\n" comes in the next write. A lone "\r" right after a line
  // break (or first) ends nothing, as in a terminal: `print(f'\rprogress {i}', end='')` draws
  // its first line without an empty one before it.
  void write(std::string_view data) {
    if (after_cr_ && !data.empty()) {
      after_cr_ = false;
      if (data.front() == '\n') {
        data.remove_prefix(1);
        if (held_cr_) hand_over();  // "\r\n" after a line break: an empty line
        last_cr_ = false;
      }
      held_cr_ = false;
    }
    while (!data.empty()) {
      auto end = data.find_first_of("\r\n");
      std::string_view piece = data.substr(0, end);
      if (!cut_) {
        std::size_t room = kMaxLineBytes - partial_.size();
        if (piece.size() > room) {
          // At a character's start, so the kept part stays whole UTF-8.
          std::size_t at = room;
          while (at > 0 && (static_cast<unsigned char>(piece[at]) & 0xC0) == 0x80) --at;
          partial_.append(piece.substr(0, at));
          cut_ = true;
        } else {
          partial_.append(piece);
        }
      }
      if (end == std::string_view::npos) break;
      std::size_t past = end + 1;
      if (data[end] == '\n') {
        hand_over();
        last_cr_ = false;
      } else if (past < data.size() && data[past] == '\n') {
        ++past;
        hand_over();
        last_cr_ = false;
      } else {
        const bool ends_nothing = partial_.empty() && !cut_ && !last_cr_;
        if (past == data.size()) {
          after_cr_ = true;
          held_cr_ = ends_nothing;
        }
        if (!ends_nothing) {
          hand_over();
          last_cr_ = true;
        }
      }
      data.remove_prefix(past);
    }
  }

  // What is left of an unfinished line, when the code has ended.
  void finish() {
    if (!partial_.empty()) hand_over();
  }

 private:
  void hand_over() {
    if (print_) print_(text::repair_utf8(partial_));
    partial_.clear();
    cut_ = false;
  }

  const PrintFn& print_;
  std::string partial_;
  bool cut_ = false;
  bool after_cr_ = false;  // the last write ended with "\r"
  bool held_cr_ = false;   // and that "\r" ended nothing (yet: "\n" may follow)
  bool last_cr_ = false;   // the last line handed over ended at a lone "\r"
};

// ---- values across the pipe -----------------------------------------------------------------

// A large value crosses as raw bytes after the message's JSON (see python_worker.h): a text of
// this many bytes or more, a list of at least this many plain ints or floats.
constexpr std::size_t kPartText = 64 * 1024;
constexpr std::size_t kPartList = 1024;

// How `v` crosses as a part: 't' (UTF-8 text), 'q' (int64s), 'd' (float64s); 0 for in the JSON.
// A text that is not UTF-8 and a list holding an int past int64 stay in the JSON (as written there).
char part_kind(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return s.size() >= kPartText && simdjson::validate_utf8(s.data(), s.size()) ? 't' : 0;
  }
  if (!v.is_array()) return 0;
  const auto& items = v.get_ref<const Json::array_t&>();
  if (items.size() < kPartList) return 0;
  if (items.front().is_number_float()) {
    for (const auto& item : items)
      if (!item.is_number_float()) return 0;
    return 'd';
  }
  for (const auto& item : items) {
    if (item.is_number_integer() && !item.is_number_unsigned()) continue;
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > std::uint64_t{INT64_MAX}) return 0;
  }
  return 'q';
}

// JSON has no form for NaN and the infinities: they cross as these texts, in a message
// marked "special" (the worker does the same). A text of the value's own that begins with a
// NUL makes the message special too, and has one more NUL before it there, so it is never
// read as a marker.
constexpr std::string_view kNan{"\0nan", 4}, kInf{"\0inf", 4}, kNegInf{"\0-inf", 5};

bool starts_with_nul(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return !s.empty() && s[0] == '\0';
}

// A member name that is not UTF-8 is written with U+FFFD, so two names can become one: below it
// nothing is a part, and JSON keeps the later member as it always did.
bool parts_below(const std::string& name) { return simdjson::validate_utf8(name.data(), name.size()); }

// A part crosses as it is: nothing in it is marked. `parts`: whether `v` can be one.
bool has_special(const Json& v, bool parts = true) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  const bool part = parts && part_kind(v);
  if (starts_with_nul(v)) return !part;
  if (v.is_object() && !part) {
    for (const auto& [name, item] : v.get_ref<const Json::object_t&>())
      if (has_special(item, parts && parts_below(name))) return true;
  } else if (v.is_array() && !part) {
    for (const auto& item : v.get_ref<const Json::array_t&>())
      if (has_special(item, parts)) return true;
  }
  return false;
}

// `grown`: the texts whose escape made them a part's size; they stay in the JSON, where the
// escape is read.
void to_special(Json& v, std::vector<const Json*>& grown, bool parts = true) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) v = std::string(kNan);
    else if (std::isinf(d)) v = std::string(d > 0 ? kInf : kNegInf);
  } else if (parts && part_kind(v)) {
    return;
  } else if (starts_with_nul(v)) {
    v.get_ref<std::string&>().insert(0, 1, '\0');
    if (part_kind(v)) grown.push_back(&v);
  } else if (v.is_object()) {
    for (auto& [name, item] : v.get_ref<Json::object_t&>()) to_special(item, grown, parts && parts_below(name));
  } else if (v.is_array()) {
    for (auto& item : v.get_ref<Json::array_t&>()) to_special(item, grown, parts);
  }
}

// Where the worker's answer has a part, "\0part:K" stands (K its place among the parts).
constexpr std::string_view kPartMark{"\0part:", 6};

// `parts`: the answer's parts, each taken by its mark (a mark without its part is left a text).
void from_special(Json& v, std::vector<Json>& parts) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || s[0] != '\0') return;
    if (s == kNan) v = std::nan("");
    else if (s == kInf) v = HUGE_VAL;
    else if (s == kNegInf) v = -HUGE_VAL;
    else if (std::size_t k = 0; s.starts_with(kPartMark) &&
                                std::from_chars(s.data() + kPartMark.size(), s.data() + s.size(), k).ptr == s.data() + s.size() &&
                                k < parts.size() && !parts[k].is_discarded()) {
      v = std::move(parts[k]);
      parts[k] = Json(Json::value_t::discarded);
    } else {
      v.get_ref<std::string&>().erase(0, 1);
    }
  } else if (v.is_structured()) {
    for (auto& item : v) from_special(item, parts);
  }
}

// The parts that follow an answer's JSON (`bytes`), as its "parts" describes them: each a text,
// or a list of ints (unsigned unless negative, as the JSON reader makes them) or of floats.
// False when they do not fit that description.
bool read_parts(const Json& described, std::string_view bytes, std::vector<Json>& parts) {
  if (!described.is_array()) return false;
  std::size_t at = 0;
  for (const auto& d : described) {
    if (!d.is_array() || d.size() < 2 || !d[0].is_string() || !d[1].is_number_unsigned()) return false;
    const std::string& kind = d[0].get_ref<const std::string&>();
    const std::size_t size = d[1].get<std::size_t>();
    if (size > bytes.size() - at) return false;
    const std::string_view part = bytes.substr(at, size);
    at += size;
    if (kind == "t") {
      parts.emplace_back(std::string(part));
      continue;
    }
    if ((kind != "q" && kind != "d") || size % 8 != 0) return false;
    Json list = Json::array();
    auto& items = list.get_ref<Json::array_t&>();
    items.reserve(size / 8);
    for (std::size_t i = 0; i < size; i += 8) {
      std::uint64_t bits = 0;
      for (int b = 0; b < 8; ++b) bits |= std::uint64_t{static_cast<unsigned char>(part[i + static_cast<std::size_t>(b)])} << (8 * b);
      if (kind == "d") {
        double x;
        std::memcpy(&x, &bits, 8);
        items.emplace_back(std::isnan(x) ? std::nan("") : x);  // the one NaN, as its mark gives
      } else if (const auto n = static_cast<std::int64_t>(bits); n >= 0) {
        items.emplace_back(static_cast<std::uint64_t>(n));
      } else {
        items.emplace_back(n);
      }
    }
    parts.push_back(std::move(list));
  }
  return at == bytes.size();
}

// The parts of a message being written: each value's kind, and their descriptions as JSON
// (kind, size in bytes, then the path from the message's top to where the value goes).
struct PartsOut {
  struct Step {
    const std::string* key;  // a member's name, or null for a list's item
    std::size_t index;
  };
  std::vector<Step> path;
  std::vector<std::pair<const Json*, char>> values;
  std::vector<const Json*> in_json;  // of a part's kind, but written in the JSON
  std::string described;
  std::size_t bytes = 0;

  void add(const Json& v, char kind) {
    const std::size_t size = kind == 't' ? v.get_ref<const std::string&>().size() : 8 * v.size();
    if (!values.empty()) described += ',';
    described += "[\"";
    described += kind;
    described += "\",";
    described += std::to_string(size);
    for (const Step& step : path) {
      described += ',';
      if (step.key) jf::append_json_text(described, *step.key);
      else described += std::to_string(step.index);
    }
    described += ']';
    values.emplace_back(&v, kind);
    bytes += size;
  }

  // The parts' bytes, in their order, after the JSON.
  void append_to(std::string& out) const {
    out.reserve(out.size() + bytes);
    for (const auto& [v, kind] : values) {
      if (kind == 't') {
        out += v->get_ref<const std::string&>();
        continue;
      }
      const auto& items = v->get_ref<const Json::array_t&>();
      const std::size_t at = out.size();
      out.resize(at + 8 * items.size());
      char* into = out.data() + at;
      for (const auto& item : items) {
        std::uint64_t bits;
        if (kind == 'd') {
          const double d = std::isnan(item.get<double>()) ? std::nan("") : item.get<double>();  // as its mark gives
          std::memcpy(&bits, &d, 8);
        } else {
          bits = static_cast<std::uint64_t>(item.get<std::int64_t>());
        }
        for (int i = 0; i < 8; ++i) *into++ = static_cast<char>((bits >> (8 * i)) & 0xFF);
      }
    }
  }
};

// A message as JSON, written straight into the frame; with `parts`, a large value is null
// there and goes into `parts`.
void append_json(std::string& out, const Json& v, PartsOut* parts = nullptr) {
  if (parts) {
    if (const char kind = part_kind(v); kind && std::find(parts->in_json.begin(), parts->in_json.end(), &v) == parts->in_json.end()) {
      parts->add(v, kind);
      out += "null";
      return;
    }
  }
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        jf::append_json_text(out, key);
        out += ':';
        PartsOut* below = parts && parts_below(key) ? parts : nullptr;
        if (below) below->path.push_back({&key, 0});
        append_json(out, item, below);
        if (below) below->path.pop_back();
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      std::size_t index = 0;
      for (const auto& item : v.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        if (parts) parts->path.push_back({nullptr, index++});
        append_json(out, item, parts);
        if (parts) parts->path.pop_back();
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      jf::append_json_text(out, v.get_ref<const std::string&>());
      return;
    // A list of a million numbers: each written in place, not made a text of its own.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      char digits[24];
      const auto end = v.is_number_unsigned() ? std::to_chars(digits, digits + sizeof digits, v.get<std::uint64_t>()).ptr
                                              : std::to_chars(digits, digits + sizeof digits, v.get<std::int64_t>()).ptr;
      out.append(digits, static_cast<std::size_t>(end - digits));
      return;
    }
    case Json::value_t::number_float: {
      // Written as the library's dump writes it (its own shortest form), a finite one.
      const double d = v.get<double>();
      if (!std::isfinite(d)) break;
      char digits[64];
      const char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, d);
      out.append(digits, static_cast<std::size_t>(end - digits));
      return;
    }
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    default:
      break;
  }
  out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void put_length(std::string& out, std::size_t at, std::size_t n) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
}

// A message as it crosses: the length of its JSON and that of its parts (4 bytes each,
// little-endian), its JSON, then its parts.
std::string encode(const Json& message) {
  std::string framed(8, '\0');
  PartsOut parts;
  const Json* written = &message;
  Json marked;
  if (has_special(message)) {
    marked = message;
    marked["special"] = true;  // first: the texts' places hold from here on
    to_special(marked, parts.in_json);
    written = &marked;
  }
  append_json(framed, *written, written->is_object() ? &parts : nullptr);
  if (!parts.values.empty()) {
    framed.pop_back();  // the object's '}'
    framed += written->empty() ? "\"parts\":[" : ",\"parts\":[";
    framed += parts.described;
    framed += "]}";
  }
  put_length(framed, 0, framed.size() - 8);
  put_length(framed, 4, parts.bytes);
  parts.append_to(framed);
  if (written == &marked) drop_value(marked);
  return framed;
}

// What the run's process writes is read by simdjson (a 20 MB text costs about a copy) into the
// studio's JSON values. Not JSON, or deeper than its bound (the worker sends at most
// 1,000 levels of values): unreadable (discarded).
Json from_element(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::ARRAY: {
      Json out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      simdjson::dom::array array = e.get_array().value_unsafe();
      items.reserve(array.size());
      for (simdjson::dom::element item : array) items.push_back(from_element(item));
      return out;
    }
    case element_type::OBJECT: {
      Json out = Json::object();
      // Appended as read: a Python dict has each key once.
      auto& members = out.get_ref<Json::object_t&>();
      simdjson::dom::object object = e.get_object().value_unsafe();
      for (auto field : object)
        members.emplace_back(std::string(field.key), from_element(field.value));
      return out;
    }
    case element_type::STRING:
      return std::string(e.get_string().value_unsafe());
    case element_type::INT64: {
      // As the JSON library reads them: unsigned unless negative.
      const std::int64_t v = e.get_int64().value_unsafe();
      return v >= 0 ? Json(static_cast<std::uint64_t>(v)) : Json(v);
    }
    case element_type::UINT64:
      return e.get_uint64().value_unsafe();
    case element_type::DOUBLE:
      return e.get_double().value_unsafe();
    case element_type::BOOL:
      return e.get_bool().value_unsafe();
    case element_type::NULL_VALUE:
      return nullptr;
  }
  return Json(Json::value_t::discarded);
}

// `body` is followed by at least simdjson::SIMDJSON_PADDING readable bytes.
Json parse_message(simdjson::dom::parser& parser, std::string_view body) {
  simdjson::dom::element root;
  if (parser.parse(body.data(), body.size(), false).get(root) != simdjson::SUCCESS)
    return Json(Json::value_t::discarded);
  Json message = from_element(root);
  // A large answer's buffers go with it; a loop's small ones are kept for the next.
  if (parser.capacity() > (4u << 20)) parser = simdjson::dom::parser();
  return message;
}

std::string signal_name(int sig) {
  const char* name = ::sigdescr_np(sig);
  return std::to_string(sig) + (name ? " (" + std::string(name) + ")" : "");
}

// ---- a run's Python process ---------------------------------------------------------------

// A run's Python has a folder "calderix-python-<the studio's pid>-XXXXXX" holding ".lock",
// locked (flock) by the studio for as long as that Python lives. A studio killed outright
// (kill -9, a crash) removes nothing and its lock goes with it: the next start of a Python
// removes this user's folders whose lock is free. A pid says nothing here: a studio in another
// pid namespace sharing TMPDIR has pids this one cannot see. A folder is made under its own
// name, so a kill at any moment leaves one a sweep takes; a sweep that gets to a folder before
// its maker locked it takes it as left, and the maker makes another. (Folders made hidden,
// ".calderix-python-…", by earlier builds are swept too.)
constexpr std::string_view kFolderPrefix = "calderix-python-";
constexpr std::string_view kHiddenPrefix = ".calderix-python-";
constexpr const char* kLockName = ".lock";

// The folder's lock, held: its descriptor; -1 when it could not be taken.
int lock_folder(const std::string& folder) {
  const int fd = ::open((folder + "/" + kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether `lock` is the lock file that `folder` holds now (a sweep that moved the folder away
// meanwhile leaves the locker holding a file of a folder going).
bool holds_lock_of(const std::string& folder, int lock) {
  struct stat held{}, named{};
  return ::fstat(lock, &held) == 0 && ::fstatat(AT_FDCWD, (folder + "/" + kLockName).c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void remove_folders_of_ended_studios(const fs::path& place, const std::string& own) {
  DIR* d = ::opendir(place.c_str());
  if (!d) return;
  const uid_t user = ::geteuid();
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kFolderPrefix) && !name.starts_with(kHiddenPrefix)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != user)
      continue;
    candidates.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : candidates) {
    const fs::path folder = place / name;
    if (folder == own) continue;
    // Held while it goes, so no studio that starts meanwhile takes it for its own.
    const int lock = lock_folder(folder.string());
    if (lock < 0) continue;  // live (or not this user's to lock)
    // Moved out of its name before anything in it goes: a maker that has not locked it yet
    // then finds its name gone (and makes another), never a lock of its own in a folder this
    // removes. Killed before the end, what is left is swept again, its lock free.
    const fs::path going = place / (std::string(kFolderPrefix) + "swept-" + random_hex(6));
    std::error_code ec;
    if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, going.c_str(), RENAME_NOREPLACE) == 0) fs::remove_all(going, ec);
    ::close(lock);
  }
}

// What came from the process and is not handled yet; past its end always room for the
// parser's padding. Its room is not cleared first: a 20 MB answer is written once, by recv.
class Inbox {
 public:
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  // Room for `n` more bytes (and the padding) at the end.
  char* room(std::size_t n) {
    const std::size_t need = size_ + n + simdjson::SIMDJSON_PADDING;
    if (need > capacity_) {
      const std::size_t capacity = std::max(need, capacity_ + capacity_ / 2);
      std::unique_ptr<char[]> grown(new char[capacity]);
      if (size_) std::memcpy(grown.get(), data_.get(), size_);
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    return data_.get() + size_;
  }
  void grew(std::size_t n) { size_ += n; }
  // A large answer's room goes with it; a loop's small one is kept for the next.
  void clear() {
    size_ = 0;
    if (capacity_ > (4u << 20)) {
      data_.reset();
      capacity_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0, capacity_ = 0;
};

// At most this much is read at once however long the message says it is.
constexpr std::size_t kMaxRead = 64u << 20;

class Worker {
 public:
  static std::unique_ptr<Worker> start(std::string& error) {
    std::unique_ptr<Worker> w(new Worker);
    // Where Python's own tempfile would look: TMPDIR, then /tmp and /var/tmp. Without any (a
    // full disk) the code still runs; only a spawned child cannot get the code's definitions.
    std::vector<fs::path> places;
    std::error_code ec;
    if (auto tmp = fs::temp_directory_path(ec); !ec) places.push_back(tmp);
    places.emplace_back("/tmp");
    places.emplace_back("/var/tmp");
    std::string folder;
    const std::string name = std::string(kFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX";
    for (const auto& place : places) {
      // Another studio's sweep may take a folder between its making and its lock (as left by a
      // killed studio): then another is made. A few times at most; a place that cannot hold
      // one is passed.
      for (int attempt = 0; attempt < 8 && folder.empty(); ++attempt) {
        std::string making = (place / name).string();
        if (!::mkdtemp(making.data())) break;
        const int lock = lock_folder(making);
        if (lock < 0) {
          // Swept meanwhile (then gone already, or going), or no lock could be made in it (a
          // full disk): a sweep could not take that one either, so it goes now.
          std::error_code ignored;
          fs::remove_all(making, ignored);
          continue;
        }
        if (!holds_lock_of(making, lock)) {
          ::close(lock);
          continue;
        }
        w->lock_ = lock;
        folder = std::move(making);
      }
      if (folder.empty()) continue;
      remove_folders_of_ended_studios(place, folder);
      break;
    }
    w->folder_ = folder;
    int pair[2], out[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      error = "cannot start Python: " + std::string(::strerror(errno));
      return nullptr;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error = "cannot start Python: " + std::string(::strerror(errno));
      ::close(pair[0]);
      ::close(pair[1]);
      return nullptr;
    }
    w->sock_ = pair[0];
    w->out_ = out[0];
    const std::string address = w->listen_for_new_line();
    process::Options options;
    // Its stdout speaks UTF-8 whatever the studio's locale, as the node's lines are read.
    options.env["PYTHONIOENCODING"] = "utf-8";
    std::vector<std::string> args{"-P", "-c", std::string(kWorkerSource), folder, address};
    std::vector<int> fds{pair[1]};
    // Without a ring (no memory for one) every answer comes on the socket, as the process does
    // when it is not told of one.
    const int ring = w->make_ring();
    if (ring >= 0) {
      fds.push_back(ring);
      args.emplace_back("4");
    }
    w->proc_ = process::Companion::start(kPython, args, options, fds, out[1], error);
    ::close(pair[1]);
    ::close(out[1]);
    if (ring >= 0) ::close(ring);
    if (!w->proc_) return nullptr;
    w->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (int fd : {w->sock_, w->out_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return w;
  }

  // It ends when its input does; the run does not wait for that: the process library's reaper
  // ends it and what it left running. Its folder goes at once: a studio that ends right after a
  // run does not wait for the reaper.
  ~Worker() {
    for (int fd : {sock_, out_, wake_, listen_})
      if (fd >= 0) ::close(fd);
    if (ring_) ::munmap(ring_, kRingHeader + kRingRoom);
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
    if (lock_ >= 0) ::close(lock_);
    process::finish_later(std::move(proc_), kEndWait);
  }

  // Ended (Stop, or by itself since its last node: a thread of the code ended it, the system
  // killed it): the next node gets a new process and is not told of this one's end.
  bool gone() { return gone_ || (proc_ && proc_->exited()); }

  // A cancel wakes the wait on the socket at once (the hook lives as long as `hook`).
  void wake_on_cancel(std::optional<CancelCallback>& hook, CancelToken* cancel) const {
    if (!cancel) return;
    const int wake = wake_;
    hook.emplace(cancel, [wake] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    });
  }

  // Sends `request` and serves the process until it answers "done": its output to `print` as
  // lines, its fetches to `fetch`. A cancel ends the process (and everything it started).
  RunOutcome call(const Json& request, CancelToken* cancel, const PrintFn& print, const FetchFn* fetch,
                  Json& values) {
    RunOutcome outcome;
    NodeOutput output(print);
    bool line_closed = false;
    if (cancel && cancel->cancelled()) return stopped();
    std::string pending = encode(request);
    std::size_t sent = 0;
    // Most often the whole request fits at once: the wait below is then for the answer alone.
    send_some(pending, sent);
    std::optional<CancelCallback> hook;
    wake_on_cancel(hook, cancel);
    const auto spin_until = std::chrono::steady_clock::now() + kSpin;
    const bool looked = look_.worth();
    bool spinning = looked;
    unsigned looks = 0;
    bool end_read = false;  // the process has ended and what it sent before was read
    while (true) {
      if (cancel && cancel->cancelled()) {
        end(output);
        return stopped();
      }
      // A line the code closed is watched no more: the process takes a new one, or ends.
      pollfd p[6] = {{line_closed ? -1 : sock_, static_cast<short>(POLLIN | (sent < pending.size() ? POLLOUT : 0)), 0},
                     {out_, POLLIN, 0},
                     {wake_, POLLIN, 0},
                     {proc_->wake_fd(), POLLIN, 0},
                     {proc_->exit_fd(), POLLIN, 0},
                     {listen_, POLLIN, 0}};
      spinning = spinning && std::chrono::steady_clock::now() < spin_until;
      // While looking, the socket and the output alone: a cancel is seen at the loop's top, the
      // process's end, a new line and the studio's end once the look is over.
      const int timeout = spinning ? 0 : proc_->exit_fd() < 0 ? 20 : -1;
      const int ready = ::poll(p, spinning ? 2 : 6, timeout);
      if (ready < 0 && errno != EINTR) {
        end(output);
        return died("cannot watch Python: " + std::string(::strerror(errno)));
      }
      if (ready == 0 && spinning) {
        // Now and then the CPU goes to whoever shares it (the run's Python on a busy machine).
        if (++looks % 16 == 0) ::sched_yield();
        continue;
      }
      if (p[1].revents) drain_output(output);
      if (p[2].revents) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_, &v, sizeof v);
      }
      if (p[3].revents) {  // the studio's end
        end(output);
        return stopped();
      }
      if (p[0].revents & POLLOUT) send_some(pending, sent);
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) line_closed = !read_socket();
      if (p[5].revents & POLLIN) read_lines(line_closed, pending, sent);
      // Output written before a message was readable in the same poll as the message: it went to
      // the lines above, before the message.
      while (auto message = next_message()) {
        const std::string op = message->value("op", "");
        if (op == "done") {
          output.finish();
          if (looked) look_.tell(spinning);
          if (const Json* notes = jf::member(*message, "notes"); notes && notes->is_array())
            for (const auto& note : *notes)
              if (note.is_string()) outcome.notes.push_back(note.get<std::string>());
          if (message->value("ok", false)) {
            auto v = message->find("values");
            values = v == message->end() ? Json::object() : std::move(*v);
            return outcome;
          }
          outcome.ok = false;
          outcome.error_type = message->value("type", "");
          outcome.error = message->value("error", "");
          outcome.trace = message->value("trace", "");
          return outcome;
        }
        if (op == "again") {  // its line closed between two nodes, before the request came
          pending = encode(request);
          sent = 0;
          send_some(pending, sent);
          continue;
        }
        if (op == "fetch") {
          Json answer;
          try {
            if (!fetch) throw Error::invalid_input("fetch is not available here");
            answer["value"] = (*fetch)(message->value("url", ""), message->value("method", "GET"),
                                       (*message)["headers"], (*message)["data"], (*message)["json_data"]);
          } catch (const std::exception& e) {
            answer = Json::object();
            answer["error"] = e.what();
          }
          pending.erase(0, sent);
          sent = 0;
          pending += encode(std::move(answer));
          send_some(pending, sent);
        }
      }
      if (proc_->exit_fd() >= 0 ? p[4].revents != 0 : proc_->exited()) {
        // What it sent before its end, on this line or on lines it took since, may have come
        // after the line was looked at: it is read, and handled once more before the end is.
        if (!end_read) {
          end_read = true;
          read_lines(line_closed, pending, sent);
          if (in_.size() > in_at_) continue;
        }
        drain_output(output);
        const int status = proc_->finish(milliseconds(200), milliseconds(0));
        // What it wrote just before its end (the pipe is read without waiting).
        drain_output(output);
        output.finish();
        gone_ = true;
        if (cancel && cancel->cancelled()) return stopped();
        return died(status >= 0 ? "Python ended with exit code " + std::to_string(status)
                                : "Python ended by signal " + signal_name(-status));
      }
    }
  }

  // Sends an `items` request of `n` items and serves it to its end (see python_worker.h): how many
  // items got their `done`; `refused` when the process could not read the request.
  std::size_t call_items(const Json& request, std::size_t n, CancelToken* cancel, const PrintFn& print,
                         const ItemBeginFn& begin, const ItemDoneFn& done, bool& refused) {
    refused = false;
    std::size_t at = 0;  // the item in progress, as far as the studio has heard
    bool begun = false;
    auto begin_item = [&] {
      if (!begun && at < n) {
        begun = true;
        begin(at);
      }
    };
    bool over = false;  // `done` said no more: lines of items after are no one's
    PrintFn item_print = [&](std::string_view line) {
      if (over) return;
      begin_item();
      if (print) print(line);
    };
    NodeOutput output(item_print);
    // Hands the item in progress `outcome` and moves on; false when no item is left to serve.
    // `goes_on`: the request goes on after it (no process's end, no Stop).
    auto finish_item = [&](RunOutcome outcome, Json values, bool goes_on = false) {
      output.finish();
      begin_item();
      const bool more = done(at, std::move(outcome), std::move(values)) && at + 1 < n;
      ++at;
      begun = false;
      // The next item's records come as soon as this one's, as when each is called alone.
      if (more && goes_on) begin_item();
      return more;
    };
    begin_item();
    if (cancel && cancel->cancelled()) {
      finish_item(stopped(), Json::object());
      return at;
    }
    bool line_closed = false;
    bool waiting_go = false;  // the last item was held: the process waits for `go`
    std::string pending = encode(request);
    std::size_t sent = 0;
    send_some(pending, sent);
    std::optional<CancelCallback> hook;
    wake_on_cancel(hook, cancel);
    std::chrono::microseconds gather = kGather;
    auto send_go = [&] {
      pending.erase(0, sent);
      sent = 0;
      pending += encode(Json{{"op", "go"}});
      send_some(pending, sent);
    };
    // The messages read so far. False when the request is over (every item answered, `done`
    // said no more, or it was refused); `drained`: a held item's lines were read to the pipe's end.
    auto handle = [&](bool& drained) {
      while (auto message = next_answer(at)) {
        const std::string op = message->value("op", "");
        if (op == "again") {  // its line closed before what was sent since came
          if (waiting_go) {
            send_go();
          } else if (at == 0) {
            pending = encode(request);
            sent = 0;
            send_some(pending, sent);
          }
          continue;
        }
        if (op != "done") continue;
        const Json* index = jf::member(*message, "index");
        if (!index || !index->is_number_unsigned() || index->get<std::size_t>() != at) {
          // Only a request that could not be read is answered without its item.
          refused = at == 0;
          if (!refused) {
            // What it answers after this could not be told apart: it goes, the next item gets
            // a new one.
            finish_item(died("unreadable answer from Python"), Json::object());
            over = true;
            end(output);
          }
          return false;
        }
        waiting_go = false;
        const bool held = message->value("held", false);
        if (held) {
          drain_output(output);
          drained = true;
        }
        Json values;
        RunOutcome outcome = outcome_of(*message, values);
        if (!finish_item(std::move(outcome), std::move(values), true)) {
          if (at < n) {  // `done` said no more: what runs ahead goes
            over = true;
            end(output);
          }
          return false;
        }
        if (held) {
          waiting_go = true;
          send_go();
        }
      }
      return true;
    };
    while (true) {
      if (cancel && cancel->cancelled()) {
        // The process answers no more: each answer it sent before is an item that ran to its
        // end and counts, as one run alone would; the item in progress is stopped.
        ::shutdown(sock_, SHUT_RDWR);
        bool drained = false;
        // Lines it took that were not taken yet hold later answers.
        read_lines(line_closed, pending, sent, true);
        if (!handle(drained)) return at;
        end(output);
        finish_item(stopped(), Json::object());
        return at;
      }
      pollfd p[6] = {{line_closed ? -1 : sock_, static_cast<short>(POLLIN | (sent < pending.size() ? POLLOUT : 0)), 0},
                     {out_, POLLIN, 0},
                     {wake_, POLLIN, 0},
                     {proc_->wake_fd(), POLLIN, 0},
                     {proc_->exit_fd(), POLLIN, 0},
                     {listen_, POLLIN, 0}};
      // With a ring, answers come without a wakeup (after a `go` too): the studio looks every
      // `gather`.
      const auto wait = ring_ ? std::optional(gather)
                        : proc_->exit_fd() < 0 ? std::optional<std::chrono::microseconds>(milliseconds(20))
                                               : std::nullopt;
      timespec ts{};
      if (wait) {
        ts.tv_sec = static_cast<time_t>(wait->count() / 1000000);
        ts.tv_nsec = static_cast<long>(wait->count() % 1000000) * 1000;
      }
      const int ready = ::ppoll(p, 6, wait ? &ts : nullptr, nullptr);
      if (ready < 0 && errno != EINTR) {
        end(output);
        finish_item(died("cannot watch Python: " + std::string(::strerror(errno))), Json::object());
        return at;
      }
      // The lines there now are the item in progress's once the messages sent before them are
      // handled: as many bytes as are there now, read after those.
      int unread = 0;
      if (p[1].revents && ::ioctl(out_, FIONREAD, &unread) != 0) unread = 64 * 1024;
      if (p[2].revents) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wake_, &v, sizeof v);
      }
      if (p[3].revents) {  // the studio's end
        end(output);
        finish_item(stopped(), Json::object());
        return at;
      }
      if (p[0].revents & POLLOUT) send_some(pending, sent);
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) line_closed = !read_socket();
      // What the new lines hold may have been sent before the lines counted above (an item's
      // end, then the next item's lines): read before them, as the old line's.
      if (p[5].revents & POLLIN) read_lines(line_closed, pending, sent);
      bool drained = false;
      const std::size_t was_at = at;
      if (!handle(drained)) return at;
      if (unread > 0 && !drained) read_output(output, static_cast<std::size_t>(unread));
      // Answers came and the process goes on without us: let a few more gather before looking
      // again, so neither side is woken for each.
      if (at > was_at) {
        gather = kGather;
        if (!ring_ && !waiting_go) std::this_thread::sleep_for(kGather);
      } else if (ready == 0) {
        gather = std::min(gather * 2, kGatherAtMost);
      }
      if (proc_->exit_fd() >= 0 ? p[4].revents != 0 : proc_->exited()) {
        // Each item that closed its line before the end answered on a line of its own.
        read_lines(line_closed, pending, sent);
        if (!handle(drained)) return at;
        drain_output(output);
        const int status = proc_->finish(milliseconds(200), milliseconds(0));
        drain_output(output);
        gone_ = true;
        if (cancel && cancel->cancelled()) {
          finish_item(stopped(), Json::object());
          return at;
        }
        finish_item(died(status >= 0 ? "Python ended with exit code " + std::to_string(status)
                                     : "Python ended by signal " + signal_name(-status)),
                    Json::object());
        return at;
      }
    }
  }

 private:
  Worker() = default;

  // A done message as an outcome; `values` gets its values.
  static RunOutcome outcome_of(Json& message, Json& values) {
    RunOutcome outcome;
    if (const Json* notes = jf::member(message, "notes"); notes && notes->is_array())
      for (const auto& note : *notes)
        if (note.is_string()) outcome.notes.push_back(note.get<std::string>());
    if (message.value("ok", false)) {
      auto v = message.find("values");
      values = v == message.end() ? Json::object() : std::move(*v);
      return outcome;
    }
    values = Json::object();
    outcome.ok = false;
    outcome.error_type = message.value("type", "");
    outcome.error = message.value("error", "");
    outcome.trace = message.value("trace", "");
    return outcome;
  }

  // At most `limit` bytes of the lines, as many as are there.
  void read_output(NodeOutput& output, std::size_t limit) {
    char buf[64 * 1024];
    while (limit > 0) {
      ssize_t got = ::read(out_, buf, std::min(limit, sizeof buf));
      if (got > 0) {
        output.write(std::string_view(buf, static_cast<std::size_t>(got)));
        limit -= static_cast<std::size_t>(got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      return;
    }
  }

  static RunOutcome stopped() {
    RunOutcome out;
    out.ok = false;
    out.cancelled = true;
    out.error = "stopped by user";
    return out;
  }
  static RunOutcome died(std::string why) {
    RunOutcome out;
    out.ok = false;
    out.error = std::move(why);
    return out;
  }

  // Stop: the process's whole group, SIGTERM then SIGKILL. The line closes first, so code whose
  // SIGTERM handler ends it (sys.exit) ends the process too, not just the node: it cannot
  // answer, and goes as soon as its handler has run.
  void end(NodeOutput& output) {
    ::shutdown(sock_, SHUT_RDWR);
    proc_->end(kStopGrace);
    drain_output(output);
    output.finish();
    gone_ = true;
  }

  void drain_output(NodeOutput& output) {
    char buf[64 * 1024];
    while (true) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n > 0) {
        output.write(std::string_view(buf, static_cast<std::size_t>(n)));
        if (static_cast<std::size_t>(n) < sizeof buf) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  }

  void send_some(const std::string& pending, std::size_t& sent) {
    if (sent >= pending.size()) return;
    ssize_t n;
    do {
      n = ::send(sock_, pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n > 0) sent += static_cast<std::size_t>(n);
  }

  // An abstract socket (no file to remove or to be seen by another user) where the process
  // asks for a new line when the code closed the first one; its name, empty without one.
  std::string listen_for_new_line() {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_ < 0) return {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len = sizeof(sa_family_t);  // the kernel picks a free name
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 4) != 0 ||
        (len = sizeof addr, ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len)) != 0 ||
        len <= sizeof(sa_family_t) + 1 || addr.sun_path[0] != '\0') {
      ::close(listen_);
      listen_ = -1;
      return {};
    }
    return std::string(addr.sun_path + 1, len - sizeof(sa_family_t) - 1);
  }

  // A new line, taken only from the process itself (not a child of the code, nor anyone else
  // who found the name: theirs are closed, and do not hide the process's behind them); -1 when
  // there is none.
  int accept_new_line() {
    while (true) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return -1;
      }
      ucred peer{};
      socklen_t len = sizeof peer;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid == proc_->pid()) return fd;
      ::close(fd);
    }
  }

  // Reads what the line holds, then takes each new line the process asked for since, in the
  // order it asked (what an old line held was sent before the next was asked for), reading
  // each. A message cut short on an old line cannot be finished on a new one: `pending` goes.
  // `shut`: the process is answered no more, each new line is shut as it is taken.
  void read_lines(bool& line_closed, std::string& pending, std::size_t& sent, bool shut = false) {
    if (!line_closed) line_closed = !read_socket();
    for (int line; (line = accept_new_line()) >= 0;) {
      ::close(sock_);
      sock_ = line;
      if (shut) ::shutdown(sock_, SHUT_RDWR);
      pending.clear();
      sent = 0;
      line_closed = !read_socket();
    }
  }

  // False once the process's end has closed. A short read is all there is for now.
  bool read_socket() {
    while (true) {
      // Straight into the buffer, with room for the rest of a message whose length came: a
      // large answer is read in few calls, neither copied on the way nor moved as it grows.
      std::size_t want = 64 * 1024;
      if (const std::size_t have = in_.size() - in_at_; have >= 8) {
        const std::size_t whole = 8 + std::size_t{frame_length(in_at_)} + frame_length(in_at_ + 4);
        if (whole > have) want = std::clamp(whole - have, want, kMaxRead);
      }
      char* into = in_.room(want);
      ssize_t n = ::recv(sock_, into, want, 0);
      if (n > 0) {
        in_.grew(static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < want) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  // The answers ring, shared with the process: its descriptor (for the process), -1 without one.
  int make_ring() {
    const int fd = ::memfd_create("calderix-python-answers", MFD_CLOEXEC);
    if (fd < 0) return -1;
    void* at = MAP_FAILED;
    if (::ftruncate(fd, static_cast<off_t>(kRingHeader + kRingRoom)) == 0)
      at = ::mmap(nullptr, kRingHeader + kRingRoom, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) {
      ::close(fd);
      return -1;
    }
    ring_ = static_cast<char*>(at);
    return fd;
  }

  // The next answer of a loop's items in their order, from the ring or the socket: the ring's
  // when it is item `at`'s (the socket's then come after it), else the socket's next message.
  std::optional<Json> next_answer(std::size_t at) {
    if (!ring_next_) ring_next_ = ring_message();
    if (ring_next_) {
      const Json* index = jf::member(*ring_next_, "index");
      if (index && index->is_number_unsigned() && index->get<std::size_t>() == at) {
        std::optional<Json> m = std::move(ring_next_);
        ring_next_.reset();
        return m;
      }
    }
    if (auto m = next_message()) return m;
    // An entry that is no item's next, with nothing on the socket before it: unreadable.
    if (ring_next_ && !jf::member(*ring_next_, "index")) {
      std::optional<Json> m = std::move(ring_next_);
      ring_next_.reset();
      return m;
    }
    return std::nullopt;
  }

  // The ring's next entry, if the process has written one.
  std::optional<Json> ring_message() {
    if (!ring_) return std::nullopt;
    auto* positions = reinterpret_cast<std::uint64_t*>(ring_);
    while (true) {
      const std::uint64_t written = __atomic_load_n(&positions[1], __ATOMIC_ACQUIRE);
      if (written <= ring_read_) return std::nullopt;
      const std::size_t offset = static_cast<std::size_t>(ring_read_ % kRingRoom);
      const char* entry = ring_ + kRingHeader + offset;
      std::uint32_t n = 0;
      std::memcpy(&n, entry, 4);  // little-endian, as the process writes it
      if (n == kRingPad) {
        ring_read_ += kRingRoom - offset;
        __atomic_store_n(&positions[0], ring_read_, __ATOMIC_RELEASE);
        continue;
      }
      const std::size_t need = (static_cast<std::size_t>(n) + 11) & ~std::size_t{7};
      if (offset + need > kRingRoom || ring_read_ + need > written) {
        ring_read_ = written;  // not what the process writes: nothing after it can be told apart
        return Json{{"op", "done"}, {"ok", false}, {"error", "unreadable answer from Python"}};
      }
      ring_body_.assign(entry + 4, n);
      ring_body_.reserve(n + simdjson::SIMDJSON_PADDING);
      ring_read_ += need;
      __atomic_store_n(&positions[0], ring_read_, __ATOMIC_RELEASE);
      return read_message(ring_body_, {});  // an entry has no parts
    }
  }

  // The length that the four bytes at `at` give.
  std::uint32_t frame_length(std::size_t at) const {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(in_.data()[at + static_cast<std::size_t>(i)])) << (8 * i);
    return n;
  }

  std::optional<Json> next_message() {
    if (in_.size() - in_at_ < 8) return std::nullopt;
    const std::size_t n = frame_length(in_at_), m = frame_length(in_at_ + 4);
    if (in_.size() - in_at_ - 8 < n + m) return std::nullopt;
    // Read in place: the buffer's room past its end pads it (what follows the JSON reads as
    // padding too).
    const std::string_view whole(in_.data(), in_.size());
    Json message = read_message(whole.substr(in_at_ + 8, n), whole.substr(in_at_ + 8 + n, m));
    in_at_ += 8 + n + m;
    if (in_at_ == in_.size()) {
      in_.clear();
      in_at_ = 0;
    }
    return message;
  }

  // A message from its JSON (followed by at least simdjson::SIMDJSON_PADDING readable bytes) and
  // the bytes of its parts; the socket's and the ring's alike.
  Json read_message(std::string_view json, std::string_view part_bytes) {
    Json message = parse_message(parser_, json);
    std::vector<Json> parts;
    if (message.is_object()) {
      const auto described = message.find("parts");
      if (described != message.end() ? !read_parts(*described, part_bytes, parts) : !part_bytes.empty())
        message = Json(Json::value_t::discarded);
      else if (described != message.end())
        message.erase(described);
    }
    if (message.is_discarded()) message = Json{{"op", "done"}, {"ok", false}, {"error", "unreadable answer from Python"}};
    if (message.value("special", false)) from_special(message, parts);
    return message;
  }

  std::unique_ptr<process::Companion> proc_;
  int sock_ = -1, out_ = -1, wake_ = -1, listen_ = -1;
  int lock_ = -1;  // the folder's lock, held while the process lives
  fs::path folder_;
  Inbox in_;
  std::size_t in_at_ = 0;
  simdjson::dom::parser parser_;
  char* ring_ = nullptr;     // the answers ring, mapped
  std::uint64_t ring_read_ = 0;
  std::optional<Json> ring_next_;  // an entry read ahead, not the next item's yet
  std::string ring_body_;
  Look look_;
  bool gone_ = false;
};

}  // namespace

// The process of the run on this thread (a RunScope); outside a run, one kept for the calling
// thread.
struct Session {
  std::unique_ptr<Worker> worker;
};

namespace {

thread_local Session* t_run = nullptr;
thread_local Session t_loose;

RunOutcome call_worker(const Json& request, CancelToken* cancel, const PrintFn& print, const FetchFn* fetch,
                       Json& values) {
  Session& session = t_run ? *t_run : t_loose;
  if (!session.worker || session.worker->gone()) {
    session.worker.reset();
    if (cancel && cancel->cancelled()) {
      RunOutcome out;
      out.ok = false;
      out.cancelled = true;
      out.error = "stopped by user";
      return out;
    }
    std::string error;
    session.worker = Worker::start(error);
    if (!session.worker) {
      RunOutcome out;
      out.ok = false;
      out.error = error;
      return out;
    }
  }
  return session.worker->call(request, cancel, print, fetch, values);
}

}  // namespace

std::size_t run_code_items(const std::string& code, std::vector<Json> names, const std::vector<std::string>& read_back,
                           CancelToken* cancel, const PrintFn& print, const ItemBeginFn& begin, const ItemDoneFn& done) {
  const std::size_t n = names.size();
  if (n == 0) return 0;
  Session& session = t_run ? *t_run : t_loose;
  if (!session.worker || session.worker->gone()) {
    session.worker.reset();
    std::string error;
    const bool cancelled = cancel && cancel->cancelled();
    if (!cancelled) session.worker = Worker::start(error);
    if (!session.worker) {
      // What run_code answers then, for the first item.
      RunOutcome out;
      out.ok = false;
      out.cancelled = cancelled;
      out.error = cancelled ? "stopped by user" : error;
      begin(0);
      done(0, std::move(out), Json::object());
      return 1;
    }
  }
  Json request = Json::object();
  request["op"] = "items";
  request["code"] = code;
  request["items"] = Json(std::move(names));
  request["read_back"] = read_back;
  bool refused = false;
  const std::size_t answered = session.worker->call_items(request, n, cancel, print, begin, done, refused);
  drop_value(request);
  return refused ? 0 : answered;
}

void ensure_started() {
  Json values;
  call_worker(Json{{"op", "code"}, {"code", ""}}, nullptr, {}, nullptr, values);
}

RunScope::RunScope() : outer_(t_run), own_(std::make_unique<Session>()) { t_run = own_.get(); }

RunScope::~RunScope() { t_run = outer_; }

RunOutcome run_code(const std::string& code, Json names, const std::vector<std::string>& read_back, Json& values,
                    CancelToken* cancel, const PrintFn& print) {
  values = Json::object();
  Json request = Json::object();
  request["op"] = "code";
  request["code"] = code;
  request["names"] = std::move(names);
  request["read_back"] = read_back;
  Json got;
  RunOutcome out = call_worker(request, cancel, print, nullptr, got);
  if (out.ok && got.is_object()) values = std::move(got);
  drop_value(request);
  return out;
}

RunOutcome run_custom_body(const std::string& body, const Json& inputs, const Json& config, const PrintFn& print,
                           const FetchFn& fetch, const std::vector<std::string>& wanted, Json& locals_out,
                           CancelToken* cancel) {
  locals_out = Json::object();
  Json request = Json::object();
  request["op"] = "custom";
  request["body"] = body;
  request["inputs"] = inputs;
  request["config"] = config;
  request["wanted"] = wanted;
  Json got;
  RunOutcome out = call_worker(request, cancel, print, fetch ? &fetch : nullptr, got);
  if (out.ok && got.is_object()) locals_out = std::move(got);
  drop_value(request);
  return out;
}

}  // namespace calderix::workflow::python
