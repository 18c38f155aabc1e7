#include "core/models/character_library.h"

#include <functional>

#include "core/config.h"
#include "core/models/character.h"
#include "core/util/json_fields.h"
#include "core/util/json_store.h"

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

// `change` edits the list under the store's lock; false leaves the file as it is.
LibraryWrite change_library(const std::filesystem::path& path, const std::function<bool(json&, LibraryWrite&)>& change) {
  LibraryWrite out;
  json written = json::array();
  out.ok = json_store::update(
      path, json::array(),
      [&](json& list) {
        if (!list.is_array()) list = json::array();
        const bool write = change(list, out);
        written = list;
        return write;
      },
      {}, &out.error);
  if (out.ok) out.library = std::move(written);
  return out;
}

}  // namespace

std::filesystem::path character_library_file() { return config::work_cache_dir() / "character_library.json"; }

CharacterLibrary::CharacterLibrary(std::filesystem::path path) : path_(std::move(path)) {}

json CharacterLibrary::read() const {
  auto r = json_store::read(path_, json::array());
  return r.value.is_array() ? r.value : json::array();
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
