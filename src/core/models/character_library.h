#pragma once
// The character library file .cache/character_library.json: a JSON array of character
// records that the Script Generator screen and the local API's character routes share whole.
// Both read and change it only here. Every change is one locked read-merge-write of the file
// as it is now, so a record the other side added meanwhile and every key a record carries
// stay. A file that is not a list of character records (it does not parse, is not a list, or
// holds its records one level deeper) is left as it is and never written over: a copy is kept
// once beside it, and every read and change gives the reason instead.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace calderix::models {

using json = nlohmann::ordered_json;

// ".cache/character_library.json" in the working folder.
std::filesystem::path character_library_file();

struct LibraryWrite {
  bool ok = false;
  std::string error;
  json library = json::array();  // the file's list after the change (when ok)
  json record;                   // add(): the record as written, with its id
  std::size_t count = 0;         // add_objects(): records added; remove(): records removed
  std::size_t skipped = 0;       // add_objects(): elements that were not objects
};

struct LibraryRead {
  json library = json::array();         // the records; empty when the file cannot be read
  std::optional<std::string> unreadable;  // why the file cannot be read, when it cannot
};

class CharacterLibrary {
 public:
  explicit CharacterLibrary(std::filesystem::path path = character_library_file());

  const std::filesystem::path& path() const { return path_; }

  // The records in the file; a missing or unreadable file reads as empty.
  json read() const;
  // The records, or why the file cannot be read.
  LibraryRead load() const;

  // Appends `record`; one without a text id gets a new one, unique among the file's ids.
  LibraryWrite add(json record) const;
  // Appends the objects of `elements` (an array) as they are, counting what was not one.
  LibraryWrite add_objects(const json& elements) const;
  // Sets `fields` on the first record with `id` (nested objects merged key by key, so keys a
  // caller does not know are kept); appends `fields` when no record has that id any more.
  LibraryWrite merge(const std::string& id, const json& fields) const;
  // Every record with that id leaves the file; without one the file is left alone.
  LibraryWrite remove(const std::string& id) const;

 private:
  std::filesystem::path path_;
};

}  // namespace calderix::models
