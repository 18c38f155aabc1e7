#include "core/settings/ai_apis.h"

#include <algorithm>
#include <set>

#include "core/settings_json.h"
#include "core/util/http_client.h"
#include "core/util/json_fields.h"
#include "core/util/json_store.h"

namespace calderix::settings {

namespace {

// Written with non-ASCII text as escapes, as earlier versions wrote it.
json_store::WriteOptions custom_write_options() { return write_options("Error saving custom APIs: ", true); }

std::optional<std::string> text_member(const json& entry, std::string_view key, std::vector<std::string>& problems) {
  if (auto why = wrong_kind(entry, key, json(""))) problems.push_back(*why);
  const json* v = jf::member(entry, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The members a Save compares and writes, as the file keeps them (no key: it is in the store).
json stored_members(const CustomAiApiEntry& e) {
  json out = json::object();
  if (e.name) out["name"] = *e.name;
  out["endpoint"] = e.endpoint;
  out["description"] = e.description;
  return out;
}

json stored_entry(const CustomAiApiEntry& e) {
  return {{"id", e.id}, {"name", e.name.value_or("")}, {"api_key", e.api_key}, {"endpoint", e.endpoint},
          {"description", e.description}};
}

std::string id_of(const json& e) {
  const json* id = e.is_object() ? jf::member(e, "id") : nullptr;
  return id && id->is_string() ? id->get<std::string>() : std::string();
}

bool any_text_left(const json& obj) {
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (it.value().is_string() && !it.value().get<std::string>().empty()) return true;
  return false;
}

}  // namespace

CustomAiApisRead read_custom_ai_apis(const std::filesystem::path& file) {
  CustomAiApisRead out;
  std::optional<Unreadable> unreadable;
  auto r = read_document(file, json::array(), unreadable);
  if (r.status == json_store::ReadStatus::Missing) return out;
  out.exists = true;
  if (unreadable) {
    out.unparsed = true;
    out.kept_copy = unreadable->copy;
  }
  if (r.status != json_store::ReadStatus::Ok) {
    out.error = r.status == json_store::ReadStatus::WrongType ? "not a list" : r.error;
    return out;
  }
  for (const auto& e : r.value) {
    if (!e.is_object()) continue;
    CustomAiApiEntry entry;
    std::vector<std::string> p;
    entry.name = text_member(e, "name", p);
    entry.id = text_member(e, "id", p).value_or("");
    entry.endpoint = text_member(e, "endpoint", p).value_or("");
    entry.description = text_member(e, "description", p).value_or("");
    entry.api_key = text_member(e, "api_key", p).value_or("");
    for (auto& why : p) out.problems.push_back({out.entries.size(), std::move(why)});
    out.entries.push_back(std::move(entry));
  }
  return out;
}

std::filesystem::path custom_ai_apis_file(const std::filesystem::path& cache_dir, const std::string& account) {
  if (account.empty()) return cache_dir / custom_ai_apis_file_name;
  // Encoded, so an account name is always one plain folder name ("." and ".." included).
  std::string folder = http::url_encode(account);
  if (folder.find_first_not_of('.') == std::string::npos) folder = "%2E" + folder.substr(1);
  return cache_dir / "accounts" / folder / custom_ai_apis_file_name;
}

bool write_custom_ai_apis(const std::filesystem::path& file, const std::vector<CustomAiApiEntry>& entries,
                          std::string* error) {
  json list = json::array();
  for (const auto& e : entries)
    list.push_back({{"id", e.id},
                    {"name", e.name.value_or("")},
                    {"api_key", e.api_key},
                    {"endpoint", e.endpoint},
                    {"description", e.description}});
  if (auto why = not_writable(file, json::array())) {
    if (error) *error = *why;
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  return json_store::write(file, list, custom_write_options(), error);
}

bool save_custom_ai_apis(const std::filesystem::path& file, const std::vector<CustomAiApiEntry>& shown,
                         const std::vector<CustomAiApiEntry>& read, std::string* error,
                         const std::set<std::string>& keys_changed, std::vector<std::string>* left_removed) {
  if (left_removed) left_removed->clear();
  if (auto why = not_writable(file, json::array())) {
    if (error) *error = *why;
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const auto read_entry = [&](const std::string& id) -> const CustomAiApiEntry* {
    for (const auto& e : read)
      if (e.id == id) return &e;
    return nullptr;
  };
  bool refused = false;
  // A file broken since the look above is left where it is (a copy kept), not set aside.
  json_store::WriteOptions options = custom_write_options();
  options.keep_unreadable = true;
  const bool ok = json_store::update_read(
      file, json::array(),
      [&](json& list, const json_store::ReadResult& now) {
        if (unparsed(now.status) || !list.is_array()) return !(refused = true);
        bool changed = false;
        const auto at = [&](const std::string& id) -> std::ptrdiff_t {
          for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].is_object() && id_of(list[i]) == id) return static_cast<std::ptrdiff_t>(i);
          return -1;
        };
        // The entries of an earlier version the dialog read and gave ids (it holds them by
        // those ids, which the file lacks): each is known by its members. One without an id
        // the dialog never read (added by hand or by an earlier version since) stays.
        std::set<std::string> replaced;
        const auto legacy_read = [&](const json& entry) -> const CustomAiApiEntry* {
          std::vector<std::string> ignored;
          const auto name = text_member(entry, "name", ignored);
          const auto endpoint = text_member(entry, "endpoint", ignored).value_or("");
          const auto description = text_member(entry, "description", ignored).value_or("");
          for (const auto& r : read)
            if (!r.id.empty() && !replaced.count(r.id) && at(r.id) < 0 && r.name == name && r.endpoint == endpoint &&
                r.description == description)
              return &r;
          return nullptr;
        };
        std::vector<std::size_t> gone;
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (!list[i].is_object()) continue;
          const std::string id = id_of(list[i]);
          if (id.empty()) {
            if (const CustomAiApiEntry* r = legacy_read(list[i])) {
              replaced.insert(r->id);
              gone.push_back(i);
            }
            continue;
          }
          // Removed here.
          if (read_entry(id) && std::none_of(shown.begin(), shown.end(), [&](const auto& e) { return e.id == id; }))
            gone.push_back(i);
        }
        for (auto i = gone.rbegin(); i != gone.rend(); ++i) list.erase(*i);
        changed = changed || !gone.empty();
        for (const auto& e : shown) {
          const CustomAiApiEntry* was = read_entry(e.id);
          const std::ptrdiff_t i = at(e.id);
          if (i < 0) {
            // One another writer removed stays removed, unless this dialog changed it: what the
            // user typed is not dropped for a removal they did not see. A new one goes at the end,
            // as the dialog adds it.
            if (was && !replaced.count(e.id) && stored_members(e) == stored_members(*was) && !keys_changed.count(e.id)) {
              if (left_removed) left_removed->push_back(e.id);
              continue;
            }
            list.push_back(stored_entry(e));
            changed = true;
            continue;
          }
          const json mine = stored_members(e);
          const json before = was ? stored_members(*was) : json::object();
          for (auto m = mine.begin(); m != mine.end(); ++m) {
            const json* old = jf::member(before, m.key());
            if (old && *old == *m) continue;  // left alone here: the file's value stays
            if (const json* cur = jf::member(list[i], m.key()); cur && *cur == *m) continue;
            list[i][m.key()] = *m;
            changed = true;
          }
        }
        return changed;
      },
      options, error);
  if (refused && error) *error = not_writable(file, json::array()).value_or("the list changed while it was saved");
  return ok && !refused;
}

bool clear_custom_ai_api_keys(const std::filesystem::path& file, const std::vector<std::size_t>& indexes) {
  if (indexes.empty()) return true;
  return json_store::update(
      file, json::array(),
      [&](json& list) {
        // The entries are counted as the reader counts them: objects only.
        bool changed = false;
        std::size_t index = 0;
        for (auto& e : list) {
          if (!e.is_object()) continue;
          if (std::find(indexes.begin(), indexes.end(), index++) == indexes.end()) continue;
          e["api_key"] = "";
          changed = true;
        }
        return changed;
      },
      custom_write_options());
}

std::optional<std::map<std::string, std::string>> read_legacy_api_keys(const std::filesystem::path& file) {
  auto r = json_store::read_object(file);
  if (r.status == json_store::ReadStatus::Missing) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto it = r.value.begin(); it != r.value.end(); ++it)
    if (it.value().is_string() && !it.value().get<std::string>().empty()) out[it.key()] = it.value().get<std::string>();
  return out;
}

void remove_legacy_api_keys(const std::filesystem::path& file, const std::vector<std::string>& names) {
  // Only the settings dialog reads this file, once per opening: no lock needed.
  auto r = json_store::read_object(file);
  if (r.status != json_store::ReadStatus::Ok) return;
  bool changed = false;
  for (const auto& n : names) changed = r.value.erase(n) > 0 || changed;
  std::error_code ec;
  if (!any_text_left(r.value)) std::filesystem::remove(file, ec);
  else if (changed) json_store::write(file, r.value);
}

}  // namespace calderix::settings
