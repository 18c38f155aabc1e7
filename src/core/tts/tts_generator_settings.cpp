/*
 * Turns the settings file into checked values and those values back into JSON for the file.
 * Reading starts from the defaults and replaces a member only if it has the right kind, then puts
 * back the default of a number out of range or a voice not in the list. Each such fallback adds a
 * line to the problems, so a damaged member costs only itself. The writers all build their JSON
 * through one function, which leaves out the legacy key list; a whole rewrite therefore has to
 * carry that list over itself.
 */
#include "core/tts/tts_generator_settings.h"

#include <fmt/format.h>

#include <type_traits>

#include "core/settings_json.h"
#include "core/tts/gemini_tts.h"
#include "core/util/json_fields.h"
#include "core/util/json_store.h"
#include "core/util/text.h"

namespace calderix::settings {

namespace {

const char* const kFailure = "Error saving settings: ";

}  // namespace

TtsGeneratorRead read_tts_generator(const std::filesystem::path& file) {
  TtsGeneratorRead out;
  auto& s = out.settings;
  // A file that does not parse stays where the user can fix it; a copy of it is kept.
  auto r = read_document(file, json::object(), out.unreadable);
  // A missing or unparsable file ends here with the defaults. With another failed status the error
  // is noted and reading goes on with the value that came back.
  if (r.status == json_store::ReadStatus::Missing || out.unreadable) return out;
  if (r.status != json_store::ReadStatus::Ok) out.problems.push_back(r.error);
  const json& j = r.value;
  auto skipped = [&](std::string_view key, std::string_view why) {
    out.problems.push_back(fmt::format("{}: {}", key, why));
  };

  if (const json* keys = jf::member(j, tts_key::legacy_api_keys)) {
    // Entries that are not text are passed over without a problem line; order and duplicates stay.
    // For example ["a ", 5, "", "a"] gives "a" and "a".
    std::vector<std::string> list;
    if (keys->is_array())
      for (const auto& k : *keys)
        if (k.is_string() && !text::strip(k.get<std::string>()).empty()) list.push_back(text::strip(k.get<std::string>()));
    out.legacy_api_keys = std::move(list);
  }

  if (const json* v = jf::member(j, tts_key::merge_strategy)) {
    // A member that is not text becomes nullopt here, so it shares the message for an unknown
    // name.
    auto strategy = v->is_string() ? tts::merge_strategy_from_string(v->get<std::string>()) : std::nullopt;
    if (strategy) s.merge_strategy = *strategy;
    else
      skipped(tts_key::merge_strategy,
              fmt::format("Merge strategy must be one of none, simple, sentence, smart, got {}", v->dump()));
  }

  // Each member is taken when it has its default's kind; otherwise only it keeps its default.
  auto take = [&](const json& obj, std::string_view key, auto& target) {
    // An absent member is no problem. The target still holds its default at this point, which is
    // why it can serve as the sample of the expected kind.
    if (!jf::member(obj, key)) return;
    if (auto v = typed_member(obj, key, json(target))) target = v->get<std::decay_t<decltype(target)>>();
    else if (auto why = wrong_kind(obj, key, json(target))) out.problems.push_back(*why);
  };
  const json& m = jf::object_or_empty(j, tts_key::merge_config);
  // Reported once for the whole group, since its four members then keep their defaults.
  if (jf::member(j, tts_key::merge_config) && !jf::member(j, tts_key::merge_config)->is_object())
    skipped(tts_key::merge_config, "not an object");
  auto& c = s.merge_config;
  take(m, tts_key::min_text_length, c.min_text_length);
  take(m, tts_key::max_text_length, c.max_text_length);
  take(m, tts_key::max_gap_seconds, c.max_gap_seconds);
  take(m, tts_key::respect_gender, c.respect_gender);
  take(j, tts_key::default_male_voice, s.default_male_voice);
  take(j, tts_key::default_female_voice, s.default_female_voice);

  // A value no control can show falls back too, named with what the file held.
  const TtsGeneratorSettings defaults;
  // Both bounds are allowed. With 5 for min_text_length, 5 is below 10, so the problem reads
  // "min_text_length: 5 is outside 10-50" and the default returns. The held value is looked up in
  // merge_config, so this serves only that object's members.
  auto outside = [&](std::string_view key, auto& target, auto def, auto lo, auto hi) {
    if (target >= lo && target <= hi) return;
    const json* held = jf::member(m, key);
    out.problems.push_back(fmt::format("{}: {} is outside {}-{}", key, held ? held->dump() : json(target).dump(), lo, hi));
    target = def;
  };
  // Two lengths that pass these checks cannot cross: the largest minimum is 50, the smallest
  // maximum 100.
  outside(tts_key::min_text_length, c.min_text_length, defaults.merge_config.min_text_length, kMinTextLengthRange[0],
          kMinTextLengthRange[1]);
  outside(tts_key::max_text_length, c.max_text_length, defaults.merge_config.max_text_length, kMaxTextLengthRange[0],
          kMaxTextLengthRange[1]);
  outside(tts_key::max_gap_seconds, c.max_gap_seconds, defaults.merge_config.max_gap_seconds, kMaxGapRange[0],
          kMaxGapRange[1]);
  // The match is exact, including case, and runs against the voices of one gender only.
  auto known_voice = [&](std::string_view key, std::string_view gender, std::string& target, const std::string& def) {
    for (const auto& v : tts::gemini_voices_for(gender))
      if (v.value == target) return;
    out.problems.push_back(fmt::format("{}: {} is not a {} voice", key, json(target).dump(), gender));
    target = def;
  };
  known_voice(tts_key::default_male_voice, "male", s.default_male_voice, defaults.default_male_voice);
  known_voice(tts_key::default_female_voice, "female", s.default_female_voice, defaults.default_female_voice);
  return out;
}

json tts_generator_json(const TtsGeneratorSettings& s) {
  const auto& c = s.merge_config;
  json j = json::object();
  j[std::string(tts_key::merge_strategy)] = std::string(tts::to_string(s.merge_strategy));
  j[std::string(tts_key::merge_config)] = {{std::string(tts_key::min_text_length), c.min_text_length},
                                           {std::string(tts_key::max_text_length), c.max_text_length},
                                           {std::string(tts_key::max_gap_seconds), c.max_gap_seconds},
                                           {std::string(tts_key::respect_gender), c.respect_gender}};
  j[std::string(tts_key::default_male_voice)] = s.default_male_voice;
  j[std::string(tts_key::default_female_voice)] = s.default_female_voice;
  return j;
}

// Both sides come from the same function, so the legacy key list is in neither and cannot count as
// a change.
bool save_tts_generator(const std::filesystem::path& file, const TtsGeneratorSettings& shown,
                        const TtsGeneratorSettings& read, std::string* error) {
  return save_changed(tts_generator_json(shown), tts_generator_json(read), error, file, write_options(kFailure));
}

bool write_tts_generator(const std::filesystem::path& file, const TtsGeneratorSettings& s, std::string* error) {
  const json j = tts_generator_json(s);
  // Keys an earlier version left here stay until the credential store holds them: a setting
  // saved while the store has not answered must not take them away. Like every writer of the
  // file, refused while it does not parse (settings::update).
  return settings::update(
      [&j](json& obj) {
        json out = j;
        // Copied before obj is replaced below, because the pointer leads into obj. Other members
        // unknown to tts_generator_json are not carried over.
        if (const json* legacy = jf::member(obj, tts_key::legacy_api_keys)) out[std::string(tts_key::legacy_api_keys)] = *legacy;
        obj = std::move(out);
        return true;
      },
      error, file, write_options(kFailure));
}

bool drop_tts_generator_legacy_keys(const std::filesystem::path& file, std::string* error) {
  // Erasing by key gives the number removed, so the callback returns false when the list was
  // already gone.
  return settings::update([](json& obj) { return obj.erase(std::string(tts_key::legacy_api_keys)) > 0; }, error, file,
                          write_options(kFailure));
}

}  // namespace calderix::settings
