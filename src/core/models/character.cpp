#include "core/models/character.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_set>

namespace calderix::models {

const std::string CHARACTER_SCHEMA = R"SCHEMA({
    "id": "generated_id",
    "name": "Name (Creative if unknown)",
    "type": "Visual Style (Anime, Realistic, 3D, Cartoon, etc.)",
    "description": "Comprehensive visual description including pose and mood.",
    "age": "Estimated Age (e.g. '25', 'Teen', 'Child', 'Elderly')",
    "gender": "Gender (Male, Female, Non-binary, Robot, Creature)",
    "personality": "Inferred Personality (e.g. Cheerful, Mysterious, Aggressive)",
    "occupation": "Inferred Occupation (e.g. Warrior, Student, Office Worker) or 'Unknown'",
    "skin.race": "Race/Species (e.g. Human, Elf, Cyborg, Animal)",
    "skin.color": "Specific Skin Color (e.g. Pale Ivory, Dark Brown, Green)",
    "height": "Estimated Height (e.g. '165cm', 'Tall', 'Short')",
    "weight": "Estimated Weight/Build (e.g. '60kg', 'Slim', 'Muscular')",
    "clothing": {
        "headwear": "Detailed headwear description or 'None'",
        "top": "Detailed top description",
        "bottom": "Detailed bottom description",
        "footwear": "Detailed footwear description"
    },
    "details": {
        "hair": {
            "style": "Specific style",
            "length": "Short/Medium/Long",
            "color": "Specific color"
        },
        "eyes": {
            "color": "Specific color",
            "shape": "Shape description"
        },
        "skin": {
            "tone": "General tone",
            "color": "Specific color name",
            "details": "Marks, scars, texture"
        },
        "face": {
            "features": "Distinguishing facial features"
        }
    }
})SCHEMA";

namespace {
std::mutex g_ids_mutex;
std::unordered_set<std::string> g_issued;  // ids handed out by this process
}  // namespace

std::string character_id_at(std::int64_t seconds, std::string_view suffix,
                            const std::vector<std::string>& taken) {
  const std::string base = fmt::format("char_{}{}", seconds, suffix);
  std::lock_guard lock(g_ids_mutex);
  auto used = [&](const std::string& id) {
    return g_issued.count(id) > 0 || std::find(taken.begin(), taken.end(), id) != taken.end();
  };
  std::string id = base;
  for (int n = 2; used(id); ++n) id = fmt::format("{}_{}", base, n);
  g_issued.insert(id);
  return id;
}

std::string new_character_id(std::string_view suffix, const std::vector<std::string>& taken) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return character_id_at(now, suffix, taken);
}

std::vector<std::string> character_ids(const json& records) {
  std::vector<std::string> ids;
  if (!records.is_array()) return ids;
  for (const auto& r : records) {
    if (!r.is_object()) continue;
    auto it = r.find("id");
    if (it != r.end() && it->is_string()) ids.push_back(it->get<std::string>());
  }
  return ids;
}

}  // namespace calderix::models
