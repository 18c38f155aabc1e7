#pragma once
// The TTS Generator's settings file tts_generator_settings.json in the cache folder: the merge
// strategy and values and the default voices. Every key is declared here with its default.
//
// Reading is member by member: a missing member or one of the wrong type leaves only itself
// at its default, and the reader names it, so the screen can say what it skipped.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings_json.h"
#include "core/tts/segment_merge.h"

namespace calderix::settings {

namespace tts_key {
inline constexpr std::string_view merge_strategy = "merge_strategy";
inline constexpr std::string_view merge_config = "merge_config";
inline constexpr std::string_view min_text_length = "min_text_length";
inline constexpr std::string_view max_text_length = "max_text_length";
inline constexpr std::string_view max_gap_seconds = "max_gap_seconds";
inline constexpr std::string_view respect_gender = "respect_gender";
inline constexpr std::string_view default_male_voice = "default_male_voice";
inline constexpr std::string_view default_female_voice = "default_female_voice";
// Where earlier versions kept the keys, a list of texts; they belong in the credential store.
inline constexpr std::string_view legacy_api_keys = "api_keys";
}  // namespace tts_key

inline constexpr std::string_view tts_generator_file_name = "tts_generator_settings.json";

struct TtsGeneratorSettings {
  tts::MergeStrategy merge_strategy = tts::MergeStrategy::SMART;
  tts::MergeConfig merge_config;  // its defaults are the merger's own
  std::string default_male_voice = "Charon";
  std::string default_female_voice = "Kore";
};

struct TtsGeneratorRead {
  TtsGeneratorSettings settings;
  // The file's legacy key list, non-blank entries trimmed, when it holds one (a member of
  // another type gives an empty list: there is nothing in it to keep).
  std::optional<std::vector<std::string>> legacy_api_keys;
  // Why members present in the file were not taken ("merge_strategy: 'fast' is not a merge
  // strategy", "max_gap_seconds: -3 is outside 0.5-5").
  std::vector<std::string> problems;
  // The file does not parse: a copy is kept beside it, the file stays as it is, and nothing is
  // written into it until it is fixed or started from the defaults.
  std::optional<Unreadable> unreadable;
};

// The ranges the screen's controls offer: a value outside them falls back to its default.
inline constexpr int kMinTextLengthRange[2] = {10, 50};
inline constexpr int kMaxTextLengthRange[2] = {100, 300};
inline constexpr double kMaxGapRange[2] = {0.5, 5.0};

// The settings as the file holds them, member by member.
json tts_generator_json(const TtsGeneratorSettings& settings);

// A missing file gives the defaults and no problem.
TtsGeneratorRead read_tts_generator(const std::filesystem::path& file);

// The whole object, written over the file (a legacy key list it holds is kept). False with `error` when the write failed (the
// store has said so on the console).
bool write_tts_generator(const std::filesystem::path& file, const TtsGeneratorSettings& settings,
                         std::string* error = nullptr);

// What the screen changed since it read `read`, written over the file as it holds it now under
// its lock (settings::save_changed): another writer's change of another member stays. Refused
// while the file does not parse.
bool save_tts_generator(const std::filesystem::path& file, const TtsGeneratorSettings& shown,
                        const TtsGeneratorSettings& read, std::string* error = nullptr);

// Takes the legacy key list out of the file, every other member kept as it is.
bool drop_tts_generator_legacy_keys(const std::filesystem::path& file, std::string* error = nullptr);

}  // namespace calderix::settings
