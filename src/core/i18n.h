#pragma once
// Translation lookup by dotted key ("sidebar.dashboard"): the current language's file, then
// English, then the caller's default text, then the key itself. Files are
// locales/<code>.json beside the executable; the choice is kept in settings.json "language".
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calderix::i18n {

struct Language {
  std::string code;
  std::string name;  // langName, else the code in capitals
  std::string flag;  // flag, else "🌐"
};

// Scans locales/, picks the saved language (else "en", else the first found), loads it.
void init();

// The text for a key. A key naming a section or a non-text value yields the default / key.
std::string t(std::string_view key, std::optional<std::string_view> default_text = std::nullopt);

// The value at a key whatever its kind (a section's object); null when missing.
nlohmann::ordered_json section(std::string_view key);

bool set_language(const std::string& code);

// Why the language saved in settings.json was not taken at init ("language: 5 is not a
// text"); none when it was, was missing, or a language has been chosen since.
std::optional<std::string> saved_language_problem();
std::string get_current_language();
std::vector<Language> get_available_languages();
void reload();

// Back to the state before init (for tests).
void reset_for_testing();

}  // namespace calderix::i18n
