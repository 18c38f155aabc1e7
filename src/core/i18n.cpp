/*
 * Answers text lookups from two JSON maps, the chosen language's and the English one, held with
 * the language list in one mutex-guarded state. init fills that state; set_language and reload
 * read the files without the lock, then swap the new maps in under it. Lookups copy the map
 * pointers under the lock and search after releasing it, so they do not wait for file reading.
 * Until init has run both maps are empty, and t gives the default text or the key.
 */
#include "core/i18n.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/config.h"
#include "core/settings_json.h"
#include "core/util/json_store.h"
#include "core/util/log.h"

namespace calderix::i18n {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Maps are replaced whole, never changed in place, so a reader on another thread holds
// either the old map or the new one.
struct State {
  std::mutex mutex;
  std::string current = "en";
  // Starts as an empty object, not a null pointer, because lookup dereferences it unchecked.
  std::shared_ptr<const json> translations = std::make_shared<json>(json::object());
  std::shared_ptr<const json> english = std::make_shared<json>(json::object());
  std::vector<Language> languages;
  std::optional<std::string> saved_problem;
};

State& state() {
  static State s;
  return s;
}

std::string upper_ascii(std::string s) {
  // toupper is undefined for negative values other than EOF, which a plain char holding a
  // non-ASCII byte can have, hence the cast.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Files that do not parse to an object are skipped, so a broken one is not offered as a choice.
// The order is the directory's, which is unspecified.
std::vector<Language> scan() {
  std::vector<Language> out;
  auto dir = config::locales_dir();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    auto r = json_store::read(entry.path(), nullptr, /*keep_corrupt=*/false);
    if (r.status != json_store::ReadStatus::Ok || !r.value.is_object()) continue;
    Language lang;
    lang.code = entry.path().stem().string();
    auto name = r.value.find("langName");
    lang.name = (name != r.value.end() && name->is_string()) ? name->get<std::string>() : upper_ascii(lang.code);
    auto flag = r.value.find("flag");
    lang.flag = (flag != r.value.end() && flag->is_string()) ? flag->get<std::string>() : "🌐";
    out.push_back(std::move(lang));
  }
  return out;
}

// A missing file is an empty map; a broken one says so on the console.
std::shared_ptr<const json> load_file(const std::string& code) {
  auto path = config::locales_dir() / (code + ".json");
  auto r = json_store::read(path, nullptr, /*keep_corrupt=*/false);
  if (r.status == json_store::ReadStatus::Missing) return std::make_shared<json>(json::object());
  if (r.status != json_store::ReadStatus::Ok || !r.value.is_object()) {
    log::consolef("[i18n] Failed to load language '{}': {}", code,
                  r.error.empty() ? std::string("not a JSON object") : r.error);
    return std::make_shared<json>(json::object());
  }
  return std::make_shared<json>(std::move(r.value));
}

// Follows the key one dotted part at a time: "sidebar.dashboard" finds "sidebar" in the root, then
// "dashboard" inside it. A missing part, a step into a non-object or a null at the end gives
// nullptr. The result points into `root`, so the caller must keep that map alive.
const json* walk(const json& root, std::string_view key) {
  const json* cur = &root;
  size_t start = 0;
  while (true) {
    auto dot = key.find('.', start);
    auto part = key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(std::string(part));
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return cur->is_null() ? nullptr : cur;
}

bool has_code(const std::vector<Language>& langs, const std::string& code) {
  return std::any_of(langs.begin(), langs.end(), [&](const Language& l) { return l.code == code; });
}

json lookup(std::string_view key) {
  auto& s = state();
  std::shared_ptr<const json> tr, en;
  bool english_current;
  {
    std::lock_guard lock(s.mutex);
    tr = s.translations;
    en = s.english;
    english_current = s.current == "en";
  }
  // `tr` and `en` keep the maps alive if another thread swaps them now; the value is copied out
  // before they go.
  if (const json* v = walk(*tr, key)) return *v;
  if (!english_current)
    if (const json* v = walk(*en, key)) return *v;
  return nullptr;
}

}  // namespace

void init() {
  auto langs = scan();
  const json stored = settings::read();
  const std::string saved = jf::string_or(stored, settings::key::language, settings::default_language);
  auto problem = settings::wrong_kind(stored, settings::key::language, json(settings::default_language));
  if (problem) log::console("Error loading settings: " + *problem);
  std::string current = "en";
  // With "fr" saved but only de.json and en.json present, "en" is taken. With no files at all it
  // stays "en" and load_file gives an empty map.
  if (has_code(langs, saved)) current = saved;
  else if (has_code(langs, "en")) current = "en";
  else if (!langs.empty()) current = langs.front().code;

  auto translations = load_file(current);
  auto english = current == "en" ? translations : load_file("en");
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.languages = std::move(langs);
    s.current = current;
    s.translations = translations;
    s.english = english;
    s.saved_problem = std::move(problem);
  }
  log::consolef("[i18n] Loaded language: {}", current);
}

std::string t(std::string_view key, std::optional<std::string_view> default_text) {
  auto v = lookup(key);
  // A section or number in the current language does not fall through to English: lookup has
  // already returned it, so the default or the key is used.
  if (v.is_string()) return v.get<std::string>();
  if (default_text) return std::string(*default_text);
  return std::string(key);
}

json section(std::string_view key) { return lookup(key); }

bool set_language(const std::string& code) {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    // The list comes from init's scan, so before init every code is refused.
    if (!has_code(s.languages, code)) {
      log::consolef("[i18n] Language '{}' is not available", code);
      return false;
    }
  }
  auto translations = load_file(code);
  // load_file gives an empty map for a missing, a broken and an empty file alike; in each case the
  // language in use stays.
  if (translations->empty()) {
    log::consolef("[i18n] Failed to load language '{}'", code);
    return false;
  }
  auto english = code == "en" ? translations : load_file("en");
  {
    // The three change under one lock, so lookup cannot pair one language's map with another's
    // code.
    std::lock_guard lock(s.mutex);
    s.translations = translations;
    s.english = english;
    s.current = code;
  }
  // A failed write is reported by the store; the saved language reads again once written.
  if (settings::set_language(code)) {
    std::lock_guard lock(s.mutex);
    s.saved_problem.reset();
  }
  log::consolef("[i18n] Language changed to: {}", code);
  return true;
}

std::optional<std::string> saved_language_problem() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.saved_problem;
}

std::string get_current_language() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.current;
}

std::vector<Language> get_available_languages() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.languages;
}

// Rereads the map files only; the language list and the choice stay. Unlike set_language it
// accepts an empty map, so a file that has gone missing leaves no texts for that language.
void reload() {
  auto code = get_current_language();
  auto translations = load_file(code);
  auto english = code == "en" ? translations : load_file("en");
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.translations = translations;
  s.english = english;
}

void reset_for_testing() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.current = "en";
  s.translations = std::make_shared<json>(json::object());
  s.english = std::make_shared<json>(json::object());
  s.languages.clear();
  s.saved_problem.reset();
}

}  // namespace calderix::i18n
