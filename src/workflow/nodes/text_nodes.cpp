/*
 * Runs the text-handling steps of a workflow: typed-in text, file and folder reading, placeholder
 * filling, substring and regex search, and value extraction from JSON. An execute method takes its
 * settings and wired inputs, mostly as text, and returns a JSON object whose keys are the node's
 * output ports; counts travel as strings. Expected problems such as a missing file or a bad
 * pattern come back as results with an explanation, not as exceptions. File bytes pass through
 * decode_text, then newline conversion, then line splitting, and that order matters. The list
 * built at the end ties port and field names to the keys the execute methods use, so the two must
 * change together.
 */
#include "workflow/nodes/text_nodes.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/util/error.h"
#include "core/util/json_limits.h"
#include "core/util/pyfmt.h"
#include "core/util/regex.h"
#include "core/util/text.h"
#include "workflow/values.h"

namespace calderix::workflow {

namespace fs = std::filesystem;

namespace {

using P = PortType;

// The input as text: empty when absent or without value.
std::string input_text(const Json& inputs, const char* name) {
  auto it = inputs.find(name);
  return it == inputs.end() ? std::string() : text_of(*it);
}

// Turns both "\r\n" and a lone "\r" into "\n", so "a\r\nb\rc" becomes "a\nb\nc". The lookahead
// skips the "\n" of a pair; without it a Windows line end would give two breaks.
std::string to_lf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// With skip_empty, a line of only whitespace counts as empty too. Stripping serves just the test:
// a line that is kept goes in with its own leading and trailing spaces.
Json lines_of(const std::string& text, bool skip_empty) {
  Json lines = Json::array();
  for (auto& line : split_line_breaks(text))
    if (!skip_empty || !text::strip(line).empty()) lines.push_back(std::move(line));
  return lines;
}

// Follows the wording of Python's decode errors, with pos as a zero-based byte offset: 0xff at the
// start gives "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte".
std::string byte_error(std::string_view codec, unsigned char byte, std::size_t pos, std::string_view reason) {
  return fmt::format("'{}' codec can't decode byte 0x{:02x} in position {}: {}", codec, byte, pos, reason);
}

// Checks the bytes without changing them: valid input is returned as it came, a leading byte order
// mark included. The first bad sequence throws with the offset where that sequence starts.
std::string decode_utf8(std::string_view b) {
  std::size_t i = 0;
  while (i < b.size()) {
    std::size_t len = 0;
    switch (text::utf8_sequence_at(b, i, len)) {
      // The continue belongs to the while loop, not the switch. Progress rests on len, which
      // utf8_sequence_at fills in with the length of the sequence just checked.
      case text::Utf8Fault::None: i += len; continue;
      case text::Utf8Fault::InvalidStart:
        throw Error::invalid_input(byte_error("utf-8", static_cast<unsigned char>(b[i]), i, "invalid start byte"));
      case text::Utf8Fault::UnexpectedEnd:
        throw Error::invalid_input(byte_error("utf-8", static_cast<unsigned char>(b[i]), i, "unexpected end of data"));
      case text::Utf8Fault::InvalidContinuation:
        throw Error::invalid_input(byte_error("utf-8", static_cast<unsigned char>(b[i]), i, "invalid continuation byte"));
    }
  }
  return std::string(b);
}

// A byte order mark picks the byte order and is dropped from the output. Without one the data is
// read as little-endian, whatever the platform.
std::string decode_utf16(std::string_view b) {
  const auto* s = reinterpret_cast<const unsigned char*>(b.data());
  std::size_t n = b.size(), i = 0;
  bool big = false;
  if (n >= 2 && s[0] == 0xFF && s[1] == 0xFE) {
    i = 2;
  } else if (n >= 2 && s[0] == 0xFE && s[1] == 0xFF) {
    big = true;
    i = 2;
  }
  // Reads two bytes, so the caller must first have checked that at + 1 is inside the data. Working
  // on unsigned bytes keeps values from 0x80 up from being sign-extended into the result.
  auto unit = [&](std::size_t at) -> char32_t {
    return big ? (char32_t(s[at]) << 8 | s[at + 1]) : (char32_t(s[at + 1]) << 8 | s[at]);
  };
  std::string out;
  while (i < n) {
    // Catches an odd byte left at the end before unit() would read past it.
    if (i + 1 >= n) throw Error::invalid_input(byte_error("utf-16", s[i], i, "truncated data"));
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs its partner, four bytes in all, so the bound is checked again
      // before the second unit is read.
      if (i + 3 >= n) throw Error::invalid_input(byte_error("utf-16", s[i], i, "unexpected end of data"));
      char32_t u2 = unit(i + 2);
      if (u2 < 0xDC00 || u2 > 0xDFFF) throw Error::invalid_input(byte_error("utf-16", s[i], i, "illegal UTF-16 surrogate"));
      // Each half carries ten bits above 0x10000. For D83D DE00 that is 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600, one code point written as four UTF-8 bytes.
      text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00));
      i += 4;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A low surrogate is consumed together with its high one above, so meeting one here means it
      // stands alone and has no code point.
      throw Error::invalid_input(byte_error("utf-16", s[i], i, "illegal encoding"));
    } else {
      text::append_utf8(out, u);
      i += 2;
    }
  }
  return out;
}

}  // namespace

// Returns UTF-8 whatever the source encoding. Names are compared in lower case with underscores as
// hyphens, so "UTF_8" and "ISO_8859_1" are both accepted; an unknown name throws and is quoted as
// the caller wrote it.
std::string decode_text(std::string_view bytes, std::string_view encoding) {
  std::string enc = text::lower(encoding);
  std::replace(enc.begin(), enc.end(), '_', '-');
  if (enc == "utf-8" || enc == "utf8") return decode_utf8(bytes);
  if (enc == "utf-16" || enc == "utf16") return decode_utf16(bytes);
  if (enc == "ascii") {
    // Bytes below 0x80 mean the same in ASCII and UTF-8, so after this check the input can be
    // returned as it is.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      auto c = static_cast<unsigned char>(bytes[i]);
      if (c >= 0x80) throw Error::invalid_input(byte_error("ascii", c, i, "ordinal not in range(128)"));
    }
    return std::string(bytes);
  }
  if (enc == "latin-1" || enc == "latin1" || enc == "iso-8859-1") {
    std::string out;
    // A Latin-1 byte is its own code point: 0xE9 becomes the two bytes C3 A9. The loop variable
    // must be unsigned, or bytes from 0x80 up could turn negative and widen to huge code points.
    for (unsigned char c : bytes) text::append_utf8(out, c);
    return out;
  }
  throw Error::invalid_input("unknown encoding: " + std::string(encoding));
}

// ---- manual input --------------------------------------------------------------------------

Json TextInputNode::execute(const Json&, NodeContext&) {
  // The content output keeps the text as entered; skip_empty affects only lines and count.
  std::string text = text_of(setting("text"));
  Json lines = lines_of(text, py::py_truthy(setting("skip_empty")));
  // Taken before lines is moved into the result, after which its size could no longer be relied
  // on.
  std::string count = std::to_string(lines.size());
  return {{"content", text}, {"lines", std::move(lines)}, {"count", count}};
}

// ---- file reader ---------------------------------------------------------------------------

Json FileReaderNode::execute(const Json&, NodeContext& ctx) {
  std::string path = text_of(setting("file_path"));
  // Has to stay ahead of the existence test and the read: a write still being held could leave the
  // file missing or out of date here.
  flush_held_writes(ctx.memo.get());
  // Keeps the same four keys as a successful read, with empty values, so nodes wired to these
  // ports find them after a failure as well.
  auto failed = [&](const std::string& cause) {
    return failed_result({{"content", ""}, {"lines", Json::array()}, {"file_path", path}, {"count", "0"}}, cause);
  };
  std::error_code ec;
  // This test stands outside the try block, so it uses the error_code form of exists. A path whose
  // status can't be determined is then reported as not found.
  if (path.empty() || !fs::exists(fs::path(path), ec)) return failed("Error: File not found: " + path);
  try {
    fs::path p = fs::path(path);
    // Only the last extension counts, dot included and in lower case: "talk.final.MP3" gives
    // ".mp3", which is why the lists below are written that way.
    std::string ext = text::lower(p.extension().string());
    static const char* kAudio[] = {".mp3", ".wav", ".m4a", ".aac", ".flac", ".ogg"};
    static const char* kVideo[] = {".mp4", ".avi", ".mkv", ".mov", ".wmv", ".flv", ".webm"};
    auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), ext) != std::end(list); };
    // Media files are not read or decoded. Content and lines stay empty, and count carries a note
    // such as "audio: 1024 bytes" in place of a line count.
    if (in(kAudio) || in(kVideo)) {
      auto size = fs::file_size(p);
      return {{"content", ""},
              {"lines", Json::array()},
              {"file_path", path},
              {"count", fmt::format("{}: {} bytes", in(kAudio) ? "audio" : "video", size)}};
    }
    // Needed before opening: on Linux a directory can be opened for reading, so the stream check
    // below would let it through.
    if (fs::is_directory(p)) return failed(fmt::format("Error: [Errno 21] Is a directory: {}", py::py_repr_str(path)));
    // Binary mode hands the decoder the exact bytes. Text mode on Windows would translate line
    // ends first, which can break UTF-16 units and shift the positions given in error messages.
    std::ifstream f(p, std::ios::binary);
    if (!f) return failed(fmt::format("Error: [Errno 13] Permission denied: {}", py::py_repr_str(path)));
    std::ostringstream buf;
    // For an empty file this sets the fail bit on buf because nothing was copied. The bit is not
    // tested, and buf.str() then gives an empty string, so an empty file reads as empty content.
    buf << f.rdbuf();
    // Newlines are converted only after decoding. In raw UTF-16 a line end is spread over two-byte
    // units, so a bytewise pass would corrupt the data.
    std::string content = to_lf(decode_text(buf.str(), text_of(setting("encoding"))));
    // Here skip_empty is a "yes"/"no" dropdown and is compared as text; a truthiness test, as the
    // manual input uses for its boolean, would take "no" as true.
    Json lines = lines_of(content, text_of(setting("skip_empty")) == "yes");
    std::string count = std::to_string(lines.size());
    return {{"content", content}, {"lines", std::move(lines)}, {"file_path", path}, {"count", count}};
  } catch (const std::exception& e) {
    return failed(std::string("Error: ") + e.what());
  }
}

// ---- folder selector -----------------------------------------------------------------------

Json FolderSelectorNode::execute(const Json&, NodeContext&) {
  std::string folder = text_of(setting("folder_path"));
  auto failed = [](const std::string& cause) { return failed_result({{"files", Json::array()}, {"count", "0"}}, cause); };
  if (folder.empty()) return failed("Error: No folder path specified");
  fs::path root = fs::path(folder);
  std::error_code ec;
  if (!fs::exists(root, ec)) return failed("Error: Folder not found: " + folder);
  // An existing path may still be a plain file, which the directory iterators below can't open, so
  // it gets a message of its own.
  if (!fs::is_directory(root, ec)) return failed("Error: Not a folder: " + folder);
  try {
    std::string ext = text_of(setting("extension"));
    bool all = ext == "all";
    // The setting holds the extension without a dot. Adding it keeps "mp4" from matching a name
    // like "clipmp4".
    std::string suffix = "." + ext;
#ifdef _WIN32
    // Names match as the file system compares them: without case on Windows.
    auto has_suffix = [&](const std::string& name) { return text::lower(name).ends_with(text::lower(suffix)); };
#else
    // Case matters here, so "mp4" does not pick up "A.MP4".
    auto has_suffix = [&](const std::string& name) { return name.ends_with(suffix); };
#endif
    bool recursive = text_of(setting("recursive")) == "yes";
    // The lower-case name is worked out once per file, so sorting by name needn't build it again
    // for every comparison.
    struct Entry {
      fs::path path;
      std::string name_key;
    };
    std::vector<Entry> found;
    // The name is tested first, so files that don't match cost no status lookup. An entry whose
    // type can't be read is passed over without failing the listing, and a link to a regular file
    // counts as one.
    auto consider = [&](const fs::directory_entry& e) {
      std::string name = e.path().filename().string();
      if (!all && !has_suffix(name)) return;
      std::error_code fe;
      if (!e.is_regular_file(fe)) return;
      // Paths come out absolute, with "." and ".." removed textually; symbolic links are not
      // resolved.
      found.push_back({fs::absolute(e.path()).lexically_normal(), text::lower(name)});
    };
    if (recursive) {
      // Subfolders that deny access are skipped instead of ending the walk, and links to
      // directories are not followed by default, which avoids cycles. Other errors while stepping
      // throw and reach the catch below.
      fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied), end;
      for (; it != end; ++it) consider(*it);
    } else {
      for (const auto& e : fs::directory_iterator(root)) consider(e);
    }
    std::string sort_by = text_of(setting("sort_by"));
    // Directory iteration has no defined order, so these branches give the list its order. Stable
    // sorting keeps files with equal keys, such as the same name in two subfolders, in the order
    // they were found.
    if (sort_by == "name") {
      std::stable_sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.name_key < b.name_key; });
    } else if (sort_by == "date_modified") {
      // Times are read once before sorting, so a file modified meanwhile can't make the
      // comparisons contradict each other. If a file has vanished since it was listed, the lookup
      // throws and the whole listing fails.
      std::vector<std::pair<fs::file_time_type, Entry>> keyed;
      // Reading e.path beside std::move(e) is fine: the move is only a cast, and the entry is
      // emptied inside emplace_back, after both arguments are evaluated.
      for (auto& e : found) keyed.emplace_back(fs::last_write_time(e.path), std::move(e));
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      found.clear();
      for (auto& k : keyed) found.push_back(std::move(k.second));
    } else if (sort_by == "size") {
      // Same scheme as for dates, with the largest file first.
      std::vector<std::pair<std::uintmax_t, Entry>> keyed;
      for (auto& e : found) keyed.emplace_back(fs::file_size(e.path), std::move(e));
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      found.clear();
      for (auto& k : keyed) found.push_back(std::move(k.second));
    }
    Json files = Json::array();
    for (const auto& e : found) files.push_back(e.path.string());
    std::string count = std::to_string(files.size());
    return {{"files", std::move(files)}, {"count", count}};
  } catch (const std::exception& e) {
    return failed(std::string("Error: ") + e.what());
  }
}

// ---- template ------------------------------------------------------------------------------

namespace {

// Counts occurrences that don't overlap: "aa" is found once in "aaa". The needle must not be
// empty, or the search would never move forward and the loop would not end.
std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

// Fills the variables one after another over the growing text, so a var1 value containing
// "{{var2}}" has that placeholder filled in turn. An absent variable is replaced by empty text. A
// non-empty override wins over the stored template.
Json TextTemplateNode::execute(const Json& inputs, NodeContext& ctx) {
  std::string tmpl = input_text(inputs, "template_override");
  if (tmpl.empty()) tmpl = text_of(setting("template"));
  for (const char* var : {"var1", "var2", "var3"}) {
    std::string value = input_text(inputs, var);
    // The formats yield "{{var1}}" and then "{var1}". The longer form must go first because it
    // contains the shorter one; the other way round, "{{var1}}" with the value X would end up as
    // "{X}".
    for (const auto& placeholder : {fmt::format("{{{{{}}}}}", var), fmt::format("{{{}}}", var)}) {
      // The size is known before the text is built: a template that doubles its input on
      // every pass must stop at the cap, not after filling memory.
      std::size_t n = count_of(tmpl, placeholder);
      if (n == 0) continue;
      // Compares growth per placeholder with the room left, dividing instead of multiplying so
      // nothing overflows; min() stops the subtraction from wrapping when the template is already
      // over the cap. With a cap of 100, a 40-byte template and a 28-byte value for the 8-byte
      // "{{var1}}", each use adds 20: three uses pass (60 / 3 = 20), four are refused (60 / 4 =
      // 15).
      if (value.size() > placeholder.size() &&
          (value.size() - placeholder.size()) > (ctx.max_value_bytes - std::min(tmpl.size(), ctx.max_value_bytes)) / n)
        return failed_result({{"result", kValueTooLarge}}, kValueTooLarge);
      tmpl = text::replace_all(tmpl, placeholder, value);
    }
  }
  return {{"result", tmpl}};
}

// ---- find string ---------------------------------------------------------------------------

Json FindStringNode::execute(const Json& inputs, NodeContext& ctx) {
  std::string hay = input_text(inputs, "text");
  // Both sources are stripped, so an input of only spaces falls back to the setting. Spaces around
  // the search text can't be searched for, while the text being searched is left alone.
  std::string search = text::strip(input_text(inputs, "search"));
  if (search.empty()) search = text::strip(text_of(setting("search")));
  if (search.empty()) return {{"found", "false"}, {"output", "No search string provided"}};
  // Only "yes" asks for an exact match; any other value takes the search that ignores case.
  bool found = text_of(setting("case_sensitive")) == "yes" ? hay.find(search) != std::string::npos
                                                           : text::contains_ci(hay, search);
  std::string message = "'" + search + "' " + (found ? "found" : "not found") + " in text";
  ctx.log("[FindStringNode] " + message);
  return {{"found", found ? "true" : "false"}, {"text", hay}, {"output", message}};
}

// ---- regex ---------------------------------------------------------------------------------

Json RegexNode::execute(const Json& inputs, NodeContext& ctx) {
  std::string subject = input_text(inputs, "text");
  std::string pattern = input_text(inputs, "pattern");
  // Bad patterns and stopped matches also go through this helper: they give an empty list, a count
  // of "0" and the reason in output, not a failed result.
  auto result = [](Json matches, std::string output) {
    std::string count = std::to_string(matches.size());
    // Room for every member first: the members' list cannot move its entries (their keys
    // are const), so each regrowth would copy the whole match list.
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(3);
    out["matches"] = std::move(matches);
    out["count"] = std::move(count);
    out["output"] = std::move(output);
    return out;
  };
  // An empty pattern would match at every position, so it is answered before compiling.
  if (pattern.empty()) return result(Json::array(), "No pattern provided");

  auto compiled = regex::Regex::compile(pattern, {.caseless = text_of(setting("case_sensitive")) != "yes"});
  if (!compiled.regex) {
    ctx.log("[RegexNode] Error: " + compiled.error);
    return result(Json::array(), "Invalid regex pattern: " + compiled.error);
  }
  const regex::Regex& re = *compiled.regex;
  // The step budget grows with the subject, so long texts get proportionally more work while a
  // pattern that backtracks heavily is still cut off. Passing ctx.cancel hands the matcher the
  // run's cancel signal.
  const regex::Limits limits{kRegexMatchLimit, kRegexDepthLimit, kRegexHeapLimitKiB,
                             kRegexStepBudget + kRegexStepsPerByte * subject.size(), ctx.cancel};
  const std::size_t groups = re.group_count();
  // Keeps a group that took no part in the match (null) apart from one that matched empty text
  // (""). Used by the first and groups modes.
  auto group = [&](const regex::Match& m, std::size_t g) -> Json {
    return m[g].matched() ? Json(std::string(m[g].text(subject))) : Json(nullptr);
  };

  std::string mode = text_of(setting("mode"));
  const bool first = mode == "first", groups_mode = mode == "groups";
  Json matches = Json::array();
  // Refers to the array inside matches, so matches must not be moved or reassigned while add can
  // still be called.
  auto& list = matches.get_ref<Json::array_t&>();
  // Each match goes straight into the list as it is found (no list of spans in between).
  auto add = [&](const regex::Match& m) {
    // For "(a)(b)" on "abab", first gives ["ab"], groups gives ["a","b"] from the first match
    // alone, and the remaining mode gives [["a","b"],["a","b"]].
    if (first) {
      list.push_back(group(m, 0));
    } else if (groups_mode) {
      for (std::size_t g = 1; g <= groups; ++g) list.push_back(group(m, g));
    } else if (groups == 0) {
      // Python findall shapes: the whole match, the one group, or a tuple of all groups.
      list.emplace_back(m[0].text(subject));
    } else if (groups == 1) {
      list.emplace_back(m[1].text(subject));
    } else {
      Json tuple = Json::array();
      for (std::size_t g = 1; g <= groups; ++g) tuple.push_back(std::string(m[g].text(subject)));
      list.push_back(std::move(tuple));
    }
    return true;
  };
  regex::Matches found;
  // Both modes need a single match, so one search is enough; the other mode walks the whole
  // subject and fills the list through add as it goes.
  if (first || groups_mode) {
    found = re.search(subject, limits);
    if (found.error.empty())
      for (const auto& m : found.matches) add(m);
  } else {
    found = re.for_each_match(subject, limits, add);
  }
  // When a limit ends the walk, the list may already hold some matches. An empty list is returned
  // instead, so a partial set can't pass for a complete one.
  if (!found.error.empty()) {
    ctx.log("[RegexNode] Error: " + found.error);
    return result(Json::array(), "Regex matching stopped: " + found.error);
  }
  std::string output = fmt::format("Found {} match(es)", matches.size());
  // Caps the log line at three matches, however long the list is.
  Json first3 = Json::array();
  for (std::size_t i = 0; i < matches.size() && i < 3; ++i) first3.push_back(matches[i]);
  ctx.log("[RegexNode] " + output + ": " + py::py_str(first3) + "...");
  return result(std::move(matches), output);
}

// ---- JSON parser -----------------------------------------------------------------------------

Json extract_json_path(const Json& value, std::string_view path) {
  // The path is first cut into parts, then the parts are applied to the value in turn. "$.a", "$a"
  // and "a" mean the same, and a path without parts returns the whole value.
  // "$.content[0].voiceover.text" becomes key content, index 0, key voiceover, key text.
  std::string_view rest = path;
  if (rest.starts_with("$.")) rest.remove_prefix(2);
  else if (rest.starts_with("$")) rest.remove_prefix(1);
  // Only the field that belongs to the kind is meaningful: key for Key, index for Index, neither
  // for Wildcard.
  struct Part {
    enum Kind { Key, Index, Wildcard } kind;
    std::string key;
    std::size_t index = 0;
  };
  std::vector<Part> parts;
  // Scanning code points instead of bytes lets keys with non-ASCII letters stay in one piece.
  auto cps = text::to_code_points(rest);
  auto is_word = [](char32_t c) { return c == U'_' || text::is_alnum(c); };
  for (std::size_t i = 0; i < cps.size();) {
    if (cps[i] == U'[') {
      std::size_t j = i + 1;
      if (j < cps.size() && cps[j] == U'*' && j + 1 < cps.size() && cps[j + 1] == U']') {
        parts.push_back({Part::Wildcard, "", 0});
        i = j + 2;
        continue;
      }
      while (j < cps.size() && cps[j] >= U'0' && cps[j] <= U'9') ++j;
      if (j > i + 1 && j < cps.size() && cps[j] == U']') {
        std::size_t idx = 0;
        bool overflow = false;
        for (std::size_t k = i + 1; k < j; ++k) {
          // Checked before the multiplication, since idx * 10 + 9 must still fit. A number too
          // large becomes SIZE_MAX, which the bounds test below rejects, so the path yields null
          // instead of wrapping round to some valid element.
          if (idx > (SIZE_MAX - 9) / 10) overflow = true;
          idx = idx * 10 + static_cast<std::size_t>(cps[k] - U'0');
        }
        parts.push_back({Part::Index, "", overflow ? SIZE_MAX : idx});
        i = j + 1;
        continue;
      }
      // Brackets that are neither "[*]" nor "[digits]" lose only the "[" here, and what follows is
      // scanned as usual: "[name]" reads as key name.
      ++i;
      continue;
    }
    if (is_word(cps[i])) {
      std::size_t j = i;
      while (j < cps.size() && is_word(cps[j])) ++j;
      parts.push_back({Part::Key, text::from_code_points(std::span(cps).subspan(i, j - i)), 0});
      i = j;
      continue;
    }
    // Other characters, the dots among them, merely separate parts.
    ++i;
  }

  Json cur = value;
  for (const auto& part : parts) {
    // A key that was missing leaves null behind, and the rest of the path can't change that.
    if (cur.is_null()) return nullptr;
    switch (part.kind) {
      case Part::Index:
        if (!cur.is_array() || part.index >= cur.size()) return nullptr;
        // The element lives inside cur, so it is copied out before cur is overwritten and its old
        // tree released.
        cur = Json(cur[part.index]);
        break;
      case Part::Wildcard:
        // A wildcard ends the walk: the list itself, or the values of an object, is the answer,
        // and later parts are not applied.
        if (cur.is_array()) return cur;
        if (cur.is_object()) {
          Json vals = Json::array();
          for (const auto& [k, v] : cur.items()) vals.push_back(v);
          return vals;
        }
        return nullptr;
      case Part::Key:
        if (cur.is_object()) {
          auto it = cur.find(part.key);
          cur = it == cur.end() ? Json(nullptr) : Json(*it);
        } else if (cur.is_array()) {
          // A key applied to a list is looked up in each element, and the result keeps the list's
          // length: key a on [{"a":1},{"b":2},3] gives [1,null,null]. The new list replaces cur
          // only after the loop, which still reads from it.
          Json list = Json::array();
          for (const auto& e : cur) {
            auto it = e.is_object() ? e.find(part.key) : e.end();
            list.push_back(e.is_object() && it != e.end() ? *it : Json(nullptr));
          }
          cur = std::move(list);
        } else {
          return nullptr;
        }
        break;
    }
  }
  return cur;
}

// Accepts JSON text or an already structured value, applies the path, and offers the outcome both
// as a single result and as a list of items. A non-empty path input wins over the setting.
Json JsonParserNode::execute(const Json& inputs, NodeContext& ctx) {
  std::string path = input_text(inputs, "path_override");
  if (path.empty()) path = text_of(setting("extract_path"));
  auto failed = [](const std::string& cause) {
    return failed_result({{"result", ""}, {"items", Json::array()}, {"count", "0"}}, cause);
  };
  auto in = inputs.find("json_input");
  // A missing or falsy input, such as an empty string or list, is an ordinary empty outcome here,
  // not a failure.
  if (in == inputs.end() || !py::py_truthy(*in)) return {{"result", ""}, {"items", Json::array()}, {"count", "0"}};
  try {
    Json data;
    if (in->is_string()) {
      // Whole numbers beyond 64 bits keep their digits (as text), as Python's int does.
      auto parsed = json_limits::parse(in->get_ref<const std::string&>(), json_limits::MAX_DEPTH,
                                       json_limits::BigIntegers::Text);
      if (!parsed.value) return failed("Error: Invalid JSON - " + parsed.message);
      data = std::move(*parsed.value);
    } else {
      data = *in;
    }
    std::string_view whole = path;
    if (whole.starts_with("$")) whole.remove_prefix(1);
    // For "$" or an empty path the document is moved, which spares the copy that extract_json_path
    // makes of its argument.
    Json result = whole.empty() ? std::move(data) : extract_json_path(data, path);
    // Lets go of the source document before the outputs are built, so a large input isn't held in
    // memory beside them.
    data = Json();
    // Text stays as it is; turning it into JSON text again would wrap it in quotes and escapes.
    const bool as_string = py::py_truthy(setting("output_as_string")) && !result.is_string();
    const bool result_read = ctx.output_wired("result"), items_read = ctx.output_wired("items");
    // Room made first: an ordered map that grows copies its values (its keys are const).
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(3);
    std::size_t n = 0;
    if (result.is_array() && !as_string && result_read != items_read) {
      // A list read through one of result and items only is held once, under that one: a
      // long list would otherwise be held twice.
      n = result.size();
      out[result_read ? "result" : "items"] = std::move(result);
    } else {
      // Items must be filled before result is turned into text, because they take the structured
      // value. A list is used as it is, a single truthy value becomes a list of one, and null, 0,
      // false or "" gives no items and a count of "0".
      Json items = Json::array();
      if (result.is_array())
        items = result;
      else if (py::py_truthy(result))
        items.push_back(result);
      if (as_string) result = json_text(result);
      n = items.size();
      out["result"] = std::move(result);
      out["items"] = std::move(items);
    }
    std::string count = std::to_string(n);
    ctx.log("[JsonParser] Extracted " + count + " items from path: " + path);
    out["count"] = std::move(count);
    return out;
  } catch (const std::exception& e) {
    return failed("Error: " + json_limits::clean_message(e));
  }
}

// ---- descriptions ------------------------------------------------------------------------------

NodeTypeList text_node_types() {
  // Port names here must equal the keys that execute returns or looks up in inputs, and field
  // names those passed to setting(). A rename on one side only would leave a port empty or a
  // setting unread.
  NodeTypeList out;

  auto manual = type_info("manual_input", "TextInputNode", "Manual Input", "Enter text or list of items manually", "📝",
                          "Input", "manualInput");
  manual.inputs = {in_port("trigger", P::Any, "Trigger (Optional)", false)};
  manual.outputs = {out_port("content", P::Text, "Full Content"), out_port("lines", P::Json, "List (Lines)"),
                    out_port("count", P::Text, "Line Count")};
  auto text = textarea_field("text", "Text Content");
  text.height = 200;
  manual.fields = {text, boolean_field("skip_empty", "Skip Empty Lines", true)};
  // Set for the nodes whose execute touches no files; the file reader and folder selector leave it
  // unset.
  manual.leaves_files_alone = true;
  out.push_back(describe<TextInputNode>(std::move(manual)));

  auto reader = type_info("file_reader", "FileReaderNode", "File Reader", "Read text/audio/video files", "📁", "Input",
                          "fileReader");
  reader.outputs = {out_port("content", P::Text, "File content (text mode)"),
                    out_port("lines", P::Json, "Lines array (line-by-line mode)"),
                    out_port("file_path", P::File, "File path (path mode)"),
                    out_port("count", P::Text, "Line count or file info")};
  reader.fields = {
      file_field("file_path", "File Path"),
      dropdown_field("skip_empty", "Skip Empty Lines (text only)", "yes", {"yes", "no"}),
      dropdown_field("encoding", "Text Encoding", "utf-8", {"utf-8", "utf-16", "ascii", "latin-1"}),
  };
  out.push_back(describe<FileReaderNode>(std::move(reader)));

  auto folder = type_info("folder_selector", "FolderSelectorNode", "Folder Selector",
                          "Select folder and filter files by extension", "📂", "Input", "folderSelector");
  folder.outputs = {out_port("files", P::Json, "List of file paths"), out_port("count", P::Text, "Number of files found")};
  // Apart from "all", which turns the filter off, the extensions are listed without a dot because
  // execute adds it. The sort names must match the strings compared there; an unknown one leaves
  // the files unsorted.
  folder.fields = {
      folder_field("folder_path", "Folder Path"),
      dropdown_field("extension", "File Extension", "mp4",
                     {"mp4", "mp3", "wav", "avi", "mkv", "mov", "jpg", "png", "gif", "txt", "json", "all"}),
      dropdown_field("recursive", "Include Subfolders", "no", {"yes", "no"}),
      dropdown_field("sort_by", "Sort By", "name", {"name", "date_modified", "size"}),
  };
  out.push_back(describe<FolderSelectorNode>(std::move(folder)));

  auto tmpl = type_info("text_template", "TextTemplateNode", "Text Template", "Replace placeholders {{var}} in text", "📝",
                        "Processing", "textTemplate");
  tmpl.inputs = {in_port("var1", P::Text, "Variable 1 ({{var1}})", false),
                 in_port("var2", P::Text, "Variable 2 ({{var2}})", false),
                 in_port("var3", P::Text, "Variable 3 ({{var3}})", false),
                 in_port("template_override", P::Text, "Template Override", false)};
  tmpl.outputs = {out_port("result", P::Text, "Formatted Text")};
  // These are plain literals, not format strings, so the double braces are what the user sees and
  // what execute looks for: with var1 set to "you", the default gives "Hello you!".
  tmpl.fields = {with_hint(textarea_field("template", "Template Text", "Hello {{var1}}!"),
                           "Use {{var1}}, {{var2}}, {{var3}} as placeholders")};
  tmpl.leaves_files_alone = true;
  out.push_back(describe<TextTemplateNode>(std::move(tmpl)));

  auto find = type_info("find_string", "FindStringNode", "Find String", "Search for substring in text", "🔍", "Processing",
                        "findString");
  find.inputs = {in_port("text", P::Text, "Text to search in"), in_port("search", P::Text, "Substring to find", false)};
  find.outputs = {out_port("found", P::Text, "true or false"), out_port("text", P::Text, "Original text (pass-through)"),
                  out_port("output", P::Text, "Result message")};
  find.fields = {text_field("search", "Search String (if not from input)"),
                 dropdown_field("case_sensitive", "Case Sensitive", "no", {"no", "yes"})};
  find.leaves_files_alone = true;
  out.push_back(describe<FindStringNode>(std::move(find)));

  auto regex = type_info("regex", "RegexNode", "Regex Extract", "Extract text patterns using regex", "🔤", "Processing",
                         "regex");
  regex.inputs = {in_port("text", P::Text, "Text to search"), in_port("pattern", P::Text, "Regex pattern")};
  regex.outputs = {out_port("matches", P::Json, "List of matches"), out_port("count", P::Text, "Number of matches"),
                   out_port("output", P::Text, "Result message")};
  // Execute tests for "first" and "groups" by name, and "all" is whatever remains, so a mode added
  // here without a branch there would behave like "all".
  regex.fields = {dropdown_field("mode", "Extract Mode", "all", {"all", "first", "groups"}),
                  dropdown_field("case_sensitive", "Case Sensitive", "no", {"no", "yes"})};
  regex.leaves_files_alone = true;
  out.push_back(describe<RegexNode>(std::move(regex)));

  auto parser = type_info("json_parser", "JsonParserNode", "JSON Parser", "Parse JSON and extract values", "📋",
                          "Processing", "jsonParser");
  parser.inputs = {in_port("json_input", P::Json, "JSON string to parse"),
                   in_port("path_override", P::Text, "Path override (optional)", false)};
  parser.outputs = {out_port("result", P::Any, "Extracted value"), out_port("items", P::Any, "Array items (for Loop node)"),
                    out_port("count", P::Text, "Item count")};
  parser.fields = {with_hint(text_field("extract_path", "Extract Path", "$.content"),
                             "JSONPath: $.title, $.content, $.content[0].voiceover.text"),
                   checkbox_field("output_as_string", "Output as String", false)};
  parser.leaves_files_alone = true;
  out.push_back(describe<JsonParserNode>(std::move(parser)));

  return out;
}

}  // namespace calderix::workflow
