#include "core/models/character_library.h"

#include <functional>

#include "core/config.h"
#include "core/models/character.h"
#include "core/util/json_fields.h"
#include "core/util/json_store.h"
#include "core/util/log.h"

namespace calderix::models {

namespace {

bool has_id(const json& record, const std::string& id) {
  const json* v = jf::member(record, "id");
  return v && v->is_string() && v->get<std::string>() == id;
}

void deep_merge(json& target, const json& patch) {
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    json& slot = target[it.key()];
    if (slot.is_object() && it.value().is_object())
      deep_merge(slot, it.value());
    else
      slot = it.value();
  }
}

// A list whose records sit one level deeper (a list of lists, as an export wrapped once more
// gives) is not a library this code can change without losing what the user meant: a record
// added beside them would be the only one read. Loose values among records are not that: they
// are kept and read past. Why, or none.
std::optional<std::string> not_records(const json& list) {
  bool nested = false;
  for (const auto& e : list) {
    if (e.is_object()) return std::nullopt;
    nested = nested || e.is_array();
  }
  if (!nested) return std::nullopt;
  return "its records are one level deeper, in a list inside the list";
}

// `change` edits the list under the store's lock; false leaves the file as it is.
LibraryWrite change_library(const std::filesystem::path& path, const std::function<bool(json&, LibraryWrite&)>& change) {
  LibraryWrite out;
  json written = json::array();
  std::optional<std::string> refused;
  json_store::WriteOptions options;
  options.keep_unreadable = true;
  out.ok = json_store::update(
      path, json::array(),
      [&](json& list) {
        if (auto why = not_records(list)) {
          refused = json_store::unreadable_text(path, *why, json_store::keep_aside(path, /*copy=*/true));
          return false;
        }
        const bool write = change(list, out);
        written = list;
        return write;
      },
      options, &out.error);
  if (refused) {
    log::console("Error saving " + path.string() + ": " + *refused);
    out.ok = false;
    out.error = std::move(*refused);
    out.count = 0;
  }
  if (out.ok) out.library = std::move(written);
  return out;
}

}  // namespace

std::filesystem::path character_library_file() { return config::work_cache_dir() / "character_library.json"; }

CharacterLibrary::CharacterLibrary(std::filesystem::path path) : path_(std::move(path)) {}

json CharacterLibrary::read() const { return load().library; }

LibraryRead CharacterLibrary::load() const {
  LibraryRead out;
  auto r = json_store::read(path_, json::array(), /*keep_corrupt=*/false);
  if (r.status == json_store::ReadStatus::Ok && !r.value.is_array()) {
    r.status = json_store::ReadStatus::WrongType;
    r.error = "top level is not a list";
  }
  if (r.status == json_store::ReadStatus::Ok)
    if (auto why = not_records(r.value)) {
      r.status = json_store::ReadStatus::WrongType;
      r.error = *why;
    }
  out.unreadable = json_store::unreadable_store(path_, r);
  if (!out.unreadable && r.status == json_store::ReadStatus::Ok) out.library = std::move(r.value);
  return out;
}

LibraryWrite CharacterLibrary::add(json record) const {
  return change_library(path_, [&](json& list, LibraryWrite& out) {
    const json* id = jf::member(record, "id");
    if (!id || !id->is_string() || id->get<std::string>().empty())
      record["id"] = new_character_id("", character_ids(list));
    list.push_back(record);
    out.record = record;
    out.count = 1;
    return true;
  });
}

LibraryWrite CharacterLibrary::add_objects(const json& elements) const {
  json objects = json::array();
  std::size_t skipped = 0;
  for (const auto& e : elements) {
    if (e.is_object())
      objects.push_back(e);
    else
      ++skipped;
  }
  return change_library(path_, [&](json& list, LibraryWrite& out) {
    for (auto& o : objects) list.push_back(o);
    out.count = objects.size();
    out.skipped = skipped;
    return true;
  });
}

LibraryWrite CharacterLibrary::merge(const std::string& id, const json& fields) const {
  return change_library(path_, [&](json& list, LibraryWrite& out) {
    out.count = 1;
    for (auto& r : list)
      if (r.is_object() && has_id(r, id)) {
        deep_merge(r, fields);
        out.record = r;
        return true;
      }
    json record = fields;
    record["id"] = id;
    list.push_back(record);
    out.record = std::move(record);
    return true;
  });
}

LibraryWrite CharacterLibrary::remove(const std::string& id) const {
  return change_library(path_, [&](json& list, LibraryWrite& out) {
    for (const auto& r : list) out.count += has_id(r, id) ? 1 : 0;
    if (out.count == 0) return false;
    json kept = json::array();
    for (auto& r : list)
      if (!has_id(r, id)) kept.push_back(std::move(r));
    list = std::move(kept);
    return true;
  });
}

}  // namespace calderix::models
