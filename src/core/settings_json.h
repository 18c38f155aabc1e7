#pragma once
// The studio's settings file .cache/settings.json: one JSON object that several writers share
// (the interface language, the script generator's options from its screen and from the local
// API, the media program paths). The keys every area shares are declared here once, with their
// defaults; an area's own keys are declared beside its code (core/ai/script_settings.h).
//
// Nothing keeps a copy of the object: a read takes the file as it is now, and a write is one
// locked read-merge-write of the whole object (json_store::update_object), so a key that
// another writer, thread or process, set in the meantime stays in the file.
//
// Header only, in core_base beside the configuration and translation modules that use it.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/util/json_fields.h"
#include "core/util/json_store.h"
#include "core/util/json_store_merge.h"
#include "core/util/log.h"

namespace calderix::settings {

using json = nlohmann::ordered_json;

// ---- keys ---------------------------------------------------------------------------------
namespace key {
// The interface language code (owned by the translation module).
inline constexpr std::string_view language = "language";
// Media programs: {"ffmpeg": "/opt/ffmpeg/bin/ffmpeg", "yt-dlp": ...}; a missing or empty
// entry means the bare name on PATH.
inline constexpr std::string_view program_paths = "program_paths";
// Where older versions kept the script generator's key. It belongs in the credential store:
// the screen moves it there, and the local API never answers it.
inline constexpr std::string_view legacy_api_key = "api_key";

}  // namespace key

inline constexpr std::string_view default_language = "en";

// The member when it is of its default's kind (a text, a whole number, a number, true or
// false); none when it is missing or of another kind.
inline std::optional<json> typed_member(const json& obj, std::string_view key, const json& def) {
  const json* v = jf::member(obj, key);
  if (!v) return std::nullopt;
  if (def.is_string() && v->is_string()) return *v;
  if (def.is_boolean() && v->is_boolean()) return *v;
  if (def.is_number_float() && v->is_number()) return v->get<double>();
  // Two fallbacks tell a whole number (5.0 counts) from a member that gives its fallback.
  if (def.is_number_integer() && jf::int_or(obj, key, 0) == jf::int_or(obj, key, 1)) return jf::int_or(obj, key, 0);
  return std::nullopt;
}

// Why a member the object holds is not taken ("min_scenes: \"five\" is not a whole number"),
// for the screens to name to the user; none when it is missing or of its default's kind. A
// long value is cut.
// "key: value is not kind", the value cut when long: how a member that was not taken is named.
inline std::string not_taken(std::string_view key, const json& value, std::string_view kind) {
  std::string shown = value.dump(-1, ' ', /*ensure_ascii=*/true, json::error_handler_t::replace);
  if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
  return std::string(key) + ": " + shown + " is not " + std::string(kind);
}

inline std::optional<std::string> wrong_kind(const json& obj, std::string_view key, const json& def) {
  const json* v = jf::member(obj, key);
  if (!v || typed_member(obj, key, def)) return std::nullopt;
  const char* kind = def.is_string()           ? "a text"
                     : def.is_boolean()        ? "true or false"
                     : def.is_number_integer() ? "a whole number"
                                               : "a number";
  return not_taken(key, *v, kind);
}

// How the settings files are written: indented by two, and a failed write reported by the
// store as `failure_line` followed by its cause.
inline json_store::WriteOptions write_options(std::string failure_line, bool ensure_ascii = false) {
  json_store::WriteOptions o;
  o.indent = 2;
  o.ensure_ascii = ensure_ascii;
  o.failure_line = std::move(failure_line);
  return o;
}

// ---- the file -----------------------------------------------------------------------------
// CACHE_DIR/settings.json beside the executable (the studio's working folder): the language,
// the program paths and the script options live here.
inline std::filesystem::path file() { return config::settings_file(); }

// The whole object. A missing, unreadable or non-object file reads as the empty object and is
// left where it is (the next write keeps a broken one aside before replacing it).
inline json read(const std::filesystem::path& path = file()) {
  return json_store::read_object(path, json::object(), /*keep_corrupt=*/false).value;
}

// A settings file that does not parse (a hand edit's trailing comma), or whose top level is
// not what it should be: a copy of it is kept once beside it ("<name>.corrupt-<time>"; empty
// when that failed) and the file itself stays as it is until it is fixed or replaced.
struct Unreadable {
  std::filesystem::path copy;
  std::string error;
};

// Nothing in it but JSON's white space (an empty file too), after a byte order mark.
inline bool blank_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return false;
  if (size == 0) return true;
  if (size > 4096) return false;
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t from = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  return in.good() || in.eof() ? text.find_first_not_of(" \t\r\n", from) == std::string::npos : false;
}

inline bool unparsed(json_store::ReadStatus s) {
  return s == json_store::ReadStatus::Corrupt || s == json_store::ReadStatus::WrongType;
}

// The file read as json_store::read reads it, with a file that does not parse kept as above.
inline json_store::ReadResult read_document(const std::filesystem::path& path, const json& defaults,
                                            std::optional<Unreadable>& unreadable) {
  auto r = defaults.is_object() ? json_store::read_object(path, defaults, /*keep_corrupt=*/false)
                                : json_store::read(path, defaults, /*keep_corrupt=*/false);
  if (defaults.is_array() && r.status == json_store::ReadStatus::Ok && !r.value.is_array()) {
    r.status = json_store::ReadStatus::WrongType;
    r.error = "top level is not a list";
    r.value = defaults;
  }
  unreadable.reset();
  // A blank file (a full disk, a `touch`, an editor that saved a line end) holds nothing to lose.
  if (r.status == json_store::ReadStatus::Corrupt && blank_file(path)) {
    r.status = json_store::ReadStatus::Missing;
    return r;
  }
  if (unparsed(r.status)) unreadable = Unreadable{json_store::keep_aside(path, /*copy=*/true), r.error};
  return r;
}

struct Checked {
  json value;  // the object, or the empty object
  std::optional<Unreadable> unreadable;
};

inline Checked read_checked(const std::filesystem::path& path = file()) {
  Checked out;
  out.value = read_document(path, json::object(), out.unreadable).value;
  return out;
}

// Why a save must not write over the file now: it does not parse, and what it holds would
// be lost. None when it can be written.
inline std::optional<std::string> not_writable(const std::filesystem::path& path, const json& defaults) {
  std::optional<Unreadable> unreadable;
  read_document(path, defaults, unreadable);
  if (!unreadable) return std::nullopt;
  return path.filename().string() + " could not be read (" + unreadable->error +
         "), so it is not written over until it is fixed";
}

// The locked read-merge-write: `change` edits the object as it is in the file now; returning
// false skips the write. False with `error` set when the write failed, or when the file does
// not parse (it is left as it is: a write would drop every setting it holds).
inline bool update(const std::function<bool(json&)>& change, std::string* error = nullptr,
                   const std::filesystem::path& path = file(), const json_store::WriteOptions& options = {}) {
  if (auto why = not_writable(path, json::object())) {
    log::console("Error saving " + path.string() + ": " + *why);
    if (error) *error = *why;
    return false;
  }
  return json_store::update_read(
      path, json::object(),
      [&](json& obj, const json_store::ReadResult& read) {
        // A blank file the store set aside held nothing: no empty copy is left of it.
        if (!read.kept_aside.empty() && blank_file(read.kept_aside)) {
          std::error_code ec;
          std::filesystem::remove(read.kept_aside, ec);
        }
        return change(obj);
      },
      options, error);
}

// Puts what a screen shows over the object its file holds now. A member the user changed since
// the screen read the file (it differs from `read`, what the screen took from the file) takes
// the shown value; so does one the file lacks or holds of another kind, since the screen shows
// its default there; every other member stays as the file holds it, whoever wrote it. Objects
// are walked member by member. True when the object changed.
inline bool merge_changed(json& now, const json& shown, const json& read) {
  bool changed = false;
  for (auto it = shown.begin(); it != shown.end(); ++it) {
    const std::string& name = it.key();
    const json* was = read.is_object() ? jf::member(read, name) : nullptr;
    if (it->is_object()) {
      if (!now.contains(name) || !now[name].is_object()) {
        now[name] = json::object();
        changed = true;
      }
      static const json empty = json::object();
      changed = merge_changed(now[name], *it, was && was->is_object() ? *was : empty) || changed;
      continue;
    }
    const bool user_changed = !was || *was != *it;
    const bool file_lacks = !typed_member(now, name, *it);
    if (!(user_changed || file_lacks)) continue;
    if (const json* current = jf::member(now, name); current && *current == *it) continue;
    now[name] = *it;
    changed = true;
  }
  return changed;
}

// One locked read-merge-write of merge_changed; a save that changes nothing writes nothing.
// Refused like update while the file does not parse.
inline bool save_changed(const json& shown, const json& read, std::string* error = nullptr,
                         const std::filesystem::path& path = file(), const json_store::WriteOptions& options = {}) {
  return update([&](json& obj) { return merge_changed(obj, shown, read); }, error, path, options);
}

// Sets the members of `values` (an object), every other key kept, in one write.
inline bool merge(const json& values, std::string* error = nullptr,
                  const std::filesystem::path& path = file()) {
  return update(
      [&](json& obj) {
        if (values.is_object())
          for (auto it = values.begin(); it != values.end(); ++it) obj[it.key()] = *it;
        return true;
      },
      error, path);
}

inline bool set(std::string_view name, const json& value, std::string* error = nullptr,
                const std::filesystem::path& path = file()) {
  return update(
      [&](json& obj) {
        obj[std::string(name)] = value;
        return true;
      },
      error, path);
}

// The way out of a settings file that does not parse: the file as it is stays in its copy
// (made now when there is none yet), and `start` (the defaults: an empty object, or what must
// not be lost, such as the language in use) replaces it, under the file's lock. A file that
// reads by then (pressed twice, fixed by hand or by another studio meanwhile) is left as it
// is: empty, with no `error`. The copy's path; empty with `error` set when no copy could be
// made or the write failed (the file then stays as it is).
inline std::filesystem::path start_from_defaults(const std::filesystem::path& path, const json& start = json::object(),
                                                 std::string* error = nullptr) {
  return json_store::replace_unreadable(path, json::object(), start,
                                        write_options("Error saving " + path.string() + ": "), error)
      .copy;
}

// ---- typed keys ---------------------------------------------------------------------------
// The saved interface language; "en" when the key is missing or not text.
inline std::string language() { return jf::string_or(read(), key::language, default_language); }

inline bool set_language(std::string_view code, std::string* error = nullptr) {
  return set(key::language, std::string(code), error);
}

// The environment variable that overrides a program's path: CALDERIX_<NAME>, upper case,
// '-' and '.' as '_' ("yt-dlp" -> CALDERIX_YT_DLP).
inline std::string program_env_name(std::string_view name) {
  std::string env = "CALDERIX_";
  for (char c : name)
    env += (c == '-' || c == '.') ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return env;
}

// The program to run for a media tool ("ffmpeg", "ffprobe", "yt-dlp"): the environment's
// override, else program_paths.<name> when it is non-empty text, else the bare name (looked up
// on PATH by the process runner). Read on every call, so a changed setting holds at once.
std::string program_path(std::string_view name);

}  // namespace calderix::settings
