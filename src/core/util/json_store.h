#pragma once
// The one JSON file store. Files are read whole and written whole: a temporary file beside
// the target is flushed to disk and renamed over it, and the folder flushed, so a crash never
// leaves half a file and a save that succeeded is on disk (a failed flush is a failed save,
// the old file stays). A file that fails to
// parse is kept aside as "<name>.corrupt-<time>" before the caller's defaults take over, so
// nothing the user had is silently erased.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace calderix::json_store {

using json = nlohmann::ordered_json;

struct WriteOptions {
  int indent = 2;
  bool ensure_ascii = false;  // true: non-ASCII written as \uXXXX escapes
  bool os_line_ends = true;   // CRLF on Windows, LF elsewhere
  // A failed write is reported once, here in the store, never again by its caller: the
  // console line `failure_line` followed by the cause ("[BotManager] Error saving bots: ");
  // empty gives "Error saving <path>: ". With `failure_logger` set, an error record of that
  // logger with the same text instead.
  std::string failure_line;
  std::string failure_logger;
  // A locked read-merge-write over a file that does not parse, or whose top level is of
  // another kind, leaves it as it is: a copy is kept once beside it, nothing is written, and
  // the write fails with unreadable_text(). False: the file is kept aside and the defaults
  // take its place (stores whose owner writes back what it knows, such as the bots).
  bool keep_unreadable = false;
  // False: that refusal is not reported here; the caller says it (once, not at every write).
  bool report_unreadable = true;
};

enum class ReadStatus { Ok, Missing, Unreadable, Corrupt, WrongType };

struct ReadResult {
  json value;               // the parsed document, or the defaults
  ReadStatus status = ReadStatus::Ok;
  std::string error;        // why it was not Ok
  std::filesystem::path kept_aside;  // where a corrupt file went, when it did
  // Invalid UTF-8 in the file was replaced in `value`. The file itself is untouched; the
  // first write to it keeps a copy of it aside ("<name>.corrupt-<time>") first.
  bool repaired = false;
};

// Moves a file to "<name>.corrupt-<time>" beside it (with `copy`, copies it and leaves it
// in place, or gives a copy kept earlier with the same bytes); the new path, or empty when
// the file is missing or that failed.
std::filesystem::path keep_aside(const std::filesystem::path& path, bool copy = false);

// Why a store is not written: "<name> could not be read (<cause>), so it is not written over
// until it is fixed", and where its copy is, when one was kept.
std::string unreadable_text(const std::filesystem::path& path, const std::string& cause,
                            const std::filesystem::path& copy = {});

// A file that cannot be read as the store it is, left where it is: a copy kept once beside
// it (see keep_aside) and the reason for the caller. An empty file (a `touch`, a full disk),
// or one of only blanks (an editor's empty save: a BOM, line ends), holds nothing to lose and
// reads as missing. None when the file reads (or is missing).
std::optional<std::string> unreadable_store(const std::filesystem::path& path, const ReadResult& read);

// Parses text leniently: invalid UTF-8 is replaced rather than rejected. Text nested deeper
// than json_limits::MAX_DEPTH does not parse (kept aside like any corrupt file).
std::optional<json> parse(const std::string& text, std::string* error = nullptr);

// Reads a JSON document of any type. Missing or unreadable file: nullopt with status. A link
// to a file that is not there is unreadable, not missing, and no write replaces it.
// A file that does not parse is kept aside (see above) when keep_corrupt is true.
ReadResult read(const std::filesystem::path& path, const json& defaults, bool keep_corrupt = true);

// Reads a JSON object: a missing, unreadable, corrupt or non-object file gives `defaults`.
// A non-object top level is also kept aside, since replacing it would lose it.
ReadResult read_object(const std::filesystem::path& path, const json& defaults = json::object(),
                       bool keep_corrupt = true);

// Convenience: just the value of read_object.
json load_object(const std::filesystem::path& path, const json& defaults = json::object());

// Serialises as the store writes it (indent, ASCII escaping, line ends).
std::string dump(const json& value, const WriteOptions& options = {});

// Writes whole and atomically; creates missing parent folders. Returns false with `error`
// set on failure (the old file is then untouched, unless only the folder could not be
// flushed after the rename); the failure is reported as the options say.
bool write(const std::filesystem::path& path, const json& value, const WriteOptions& options = {},
           std::string* error = nullptr);

// Writes raw bytes atomically (same temp + rename); for text exports that are not JSON.
bool write_text(const std::filesystem::path& path, const std::string& bytes,
                std::string* error = nullptr, const WriteOptions& options = {});

// Locked read-merge-write for files that several writers share whole (settings.json,
// character_library.json, ...): under one per-file lock (threads of this process and other
// processes through an advisory lock file), reads the current object, lets `change` edit it,
// and writes it back. Returns false when the write failed; `change` returning false skips
// the write.
bool update_object(const std::filesystem::path& path, const std::function<bool(json&)>& change,
                   const WriteOptions& options = {}, std::string* error = nullptr);

// Under the same lock, replaces a file that does not parse (or whose top level is of another
// kind) by `doc`, a copy of it kept first (keep_aside with `copy`). A file that reads now, or
// is missing, is left as it is: its copy is empty and `replaced` false. Empty with `error` set
// when no copy could be made or the write failed.
struct Replaced {
  std::filesystem::path copy;
  bool replaced = false;
};
Replaced replace_unreadable(const std::filesystem::path& path, const json& defaults, const json& doc,
                            const WriteOptions& options = {}, std::string* error = nullptr);

// Same for a document of any type (a list store such as bots history).
bool update(const std::filesystem::path& path, const json& defaults,
            const std::function<bool(json&)>& change, const WriteOptions& options = {},
            std::string* error = nullptr);

}  // namespace calderix::json_store
