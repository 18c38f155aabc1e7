#include "ui/script/character_library.h"

#include "core/config.h"
#include "core/sheets/xlsx.h"
#include "core/util/error.h"
#include "core/util/json_fields.h"
#include "core/util/json_store.h"
#include "core/util/text.h"

namespace calderix::ui::script {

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

LibraryWrite change_library(const std::filesystem::path& path, const std::function<bool(json&)>& change) {
  LibraryWrite out;
  json written = json::array();
  out.ok = json_store::update(
      path, json::array(),
      [&](json& list) {
        if (!list.is_array()) list = json::array();
        const bool write = change(list);
        written = list;
        return write;
      },
      {}, &out.error);
  if (out.ok) out.library = std::move(written);
  return out;
}

std::string field(const json& fields, const char* key) { return jf::string_or(fields, key); }

}  // namespace

std::filesystem::path library_file() { return config::work_cache_dir() / "character_library.json"; }

json read_library(const std::filesystem::path& path) {
  auto r = json_store::read(path, json::array(), /*keep_corrupt=*/false);
  return r.value.is_array() ? r.value : json::array();
}

LibraryWrite append_record(const std::filesystem::path& path, const json& record) {
  return change_library(path, [&](json& list) {
    list.push_back(record);
    return true;
  });
}

LibraryWrite merge_record(const std::filesystem::path& path, const std::string& id, const json& fields) {
  return change_library(path, [&](json& list) {
    for (auto& r : list)
      if (r.is_object() && has_id(r, id)) {
        deep_merge(r, fields);
        return true;
      }
    json record = fields;
    record["id"] = id;
    list.push_back(std::move(record));
    return true;
  });
}

LibraryWrite remove_records(const std::filesystem::path& path, const std::string& id) {
  return change_library(path, [&](json& list) {
    json kept = json::array();
    for (auto& r : list)
      if (!has_id(r, id)) kept.push_back(std::move(r));
    list = std::move(kept);
    return true;
  });
}

ImportResult import_records(const std::filesystem::path& path, const json& elements) {
  ImportResult out;
  json objects = json::array();
  for (const auto& e : elements) {
    if (e.is_object())
      objects.push_back(e);
    else
      ++out.skipped;
  }
  out.imported = static_cast<int>(objects.size());
  out.write = change_library(path, [&](json& list) {
    for (auto& o : objects) list.push_back(o);
    return true;
  });
  return out;
}

json filter_library(const json& library, const std::string& query) {
  if (query.empty()) return library;
  json out = json::array();
  for (const auto& r : library) {
    for (const char* key : {"name", "type", "description"})
      if (text::contains_ci(jf::scalar_text(r, key), query)) {
        out.push_back(r);
        break;
      }
  }
  return out;
}

std::string card_description(const json& record) {
  const std::string d = jf::scalar_text(record, "description");
  return text::length(d) <= 80 ? d : text::left(d, 80) + "...";
}

std::string avatar_letter(const json& record) {
  const std::string name = jf::scalar_text(record, "name");
  return name.empty() ? std::string("?") : text::upper(text::left(name, 1));
}

json new_record_from_fields(const json& fields, const std::string& id) {
  json r = json::object();
  r["id"] = id;
  r["name"] = text::strip(field(fields, "name"));
  for (const char* k : {"type", "gender", "age", "occupation", "personality", "description", "height"})
    r[k] = field(fields, k);
  r["skin.color"] = field(fields, "skin_color");
  r["details"] = {{"hair", {{"style", field(fields, "hair_style")}, {"color", field(fields, "hair_color")}, {"length", ""}}},
                  {"eyes", {{"color", field(fields, "eye_color")}, {"shape", ""}}},
                  {"skin", {{"tone", ""}, {"color", field(fields, "skin_color")}, {"details", ""}}}};
  return r;
}

json edit_patch_from_fields(const json& fields) {
  json r = new_record_from_fields(fields, "");
  r.erase("id");
  r["details"] = {{"hair", {{"style", field(fields, "hair_style")}, {"color", field(fields, "hair_color")}}},
                  {"eyes", {{"color", field(fields, "eye_color")}}},
                  {"skin", {{"color", field(fields, "skin_color")}}}};
  return r;
}

void export_library_json(const json& library, const std::filesystem::path& path) {
  std::string error;
  if (!json_store::write(path, library, {}, &error)) throw Error::internal(error);
}

std::vector<std::vector<std::string>> library_sheet_rows(const json& library) {
  struct Column {
    const char* header;
    std::initializer_list<std::string_view> path;
  };
  static const Column columns[] = {
      {"ID", {"id"}},
      {"Name", {"name"}},
      {"Type", {"type"}},
      {"Gender", {"gender"}},
      {"Age", {"age"}},
      {"Occupation", {"occupation"}},
      {"Personality", {"personality"}},
      {"Description", {"description"}},
      {"Height", {"height"}},
      {"Weight", {"weight"}},
      {"Skin Race", {"skin.race"}},
      {"Skin Color", {"skin.color"}},
      {"Hair Style", {"details", "hair", "style"}},
      {"Hair Color", {"details", "hair", "color"}},
      {"Hair Length", {"details", "hair", "length"}},
      {"Eye Color", {"details", "eyes", "color"}},
      {"Eye Shape", {"details", "eyes", "shape"}},
  };
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> header;
  for (const auto& c : columns) header.emplace_back(c.header);
  rows.push_back(std::move(header));
  for (const auto& r : library) {
    std::vector<std::string> row;
    for (const auto& c : columns) {
      const json* at = &r;
      auto it = c.path.begin();
      for (std::size_t i = 0; i + 1 < c.path.size(); ++i, ++it) at = &jf::object_or_empty(*at, *it);
      row.push_back(jf::scalar_text(*at, *it));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void export_library_xlsx(const json& library, const std::filesystem::path& path) {
  const auto table = library_sheet_rows(library);
  std::vector<std::vector<sheets::xlsx::CellValue>> rows;
  for (const auto& r : table) rows.emplace_back(r.begin(), r.end());
  sheets::xlsx::create_workbook(path, "Characters", rows);
}

}  // namespace calderix::ui::script
