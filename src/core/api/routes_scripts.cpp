// Script settings, the character library and script generation. The settings file and the
// character library are shared whole with the Script Generator screen: every write is one
// locked read-merge-write, so a change the screen made meanwhile stays.
#include "core/api/content_routes.h"

#include "core/ai/script_settings.h"
#include "core/settings_json.h"
#include "core/util/text.h"
#include "core/models/character_library.h"

#include <fmt/format.h>

namespace calderix::api {

namespace {

// Only these keys survive into a character record: character_record copies them by name, so any
// other key in a request body or a library entry is dropped.
const char* const CHARACTER_FIELDS[] = {"id", "name", "type", "gender", "age", "occupation", "description",
                                        "personality"};

// The record of the 8 fields, in order, from a validated Character body.
json character_record(const json& body) {
  json record = json::object();
  // A missing field becomes an empty string, so a record has every key. A field that is present is
  // copied as it is, whatever its type, null included.
  for (const char* f : CHARACTER_FIELDS) record[f] = body.contains(f) ? body.at(f) : json("");
  return record;
}

// Null and other non-string values become nullopt. An empty string is still a string, so it comes
// back as a present but empty value.
std::optional<std::string> optional_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// The config must already hold every key read here: at() throws on a missing key and get() on a
// wrong type. generate_script therefore fills the gaps first and calls this inside its try block,
// where such a throw becomes a 500.
ai::ScriptOptions options_from(const json& config, const json& characters) {
  ai::ScriptOptions o;
  o.model = config.at("model").get<std::string>();
  o.visual_style = optional_text(config.at("visual_style"));
  o.character_style = optional_text(config.at("character_style"));
  o.shot_type = config.at("shot_type").get<std::string>();
  o.dimension = config.at("dimension").get<std::string>();
  o.aspect_ratio = config.at("aspect_ratio").get<std::string>();
  o.scene_count_mode = config.at("scene_count_mode").get<std::string>();
  o.min_scenes = config.at("min_scenes").get<int>();
  o.max_scenes_per_chunk = config.at("max_scenes_per_chunk").get<int>();
  o.audio_mode = config.at("audio_mode").get<std::string>();
  o.subtitle_language = optional_text(config.at("subtitle_language"));
  o.voiceover_gender = optional_text(config.at("voiceover_gender"));
  o.no_text_in_video = config.at("no_text_in_video").get<bool>();
  o.overall_context = config.at("overall_context").get<std::string>();
  o.character_list = json::array();
  // Each character is cut down to the known fields again, since these come straight from the
  // request and not from the library.
  for (const auto& c : characters) o.character_list.push_back(character_record(c));
  return o;
}

}  // namespace

void register_script_routes(Router& router) {
  router.require_handler("get_script_config", [](const Request&) {
    const json stored = settings::read(settings::file());
    return Response::json_body(
        json{{"status", "success"}, {"config", ai::script_options(stored, ai::ScriptDefaults::Api)}});
  });

  router.require_handler("update_script_config", [](const Request& r) {
    json written;
    std::string error;
    const bool ok = settings::update(
        [&](json& obj) {
          // An absent option is reset to its API default, while an explicit null leaves the stored
          // value alone. With a body of just {"model": null}, the stored model stays and the other
          // options go back to their non-null defaults. Keys of the settings object that are no
          // script option are not touched.
          for (const auto& k : ai::script_option_keys()) {
            const std::string name(k.name);
            const json& v = r.body.contains(name) ? r.body.at(name) : k.api_default;
            if (!v.is_null()) obj[name] = v;
          }
          // The merged object is copied out here so that the answer can show it without a second
          // read of the file.
          written = obj;
          return true;
        },
        &error, settings::file());
    if (!ok) return Response::error(500, error);
    // Only the answer loses this entry: written is a copy, and the settings have been updated by
    // now.
    written.erase(std::string(settings::key::legacy_api_key));
    return Response::json_body(json{{"status", "success"}, {"message", "Configuration updated"}, {"config", written}});
  });

  router.require_handler("get_characters", [](const Request&) {
    const models::LibraryRead read = models::CharacterLibrary().load();
    // A library that can't be read answers 500 instead of passing for an empty one with count 0.
    if (read.unreadable) return Response::error(500, *read.unreadable);
    const json& list = read.library;
    return Response::json_body(json{{"status", "success"}, {"count", list.size()}, {"characters", list}});
  });

  router.require_handler("add_character", [](const Request& r) {
    // character_record makes sure the "name" key exists before the add. The answer below is built
    // from w.record, the record the library hands back, not from the request body.
    const models::LibraryWrite w = models::CharacterLibrary().add(character_record(r.body));
    if (!w.ok) return Response::error(500, w.error);
    return Response::json_body(json{{"status", "success"},
                                    {"message", fmt::format("Character '{}' added", w.record["name"].get<std::string>())},
                                    {"character", w.record}});
  });

  router.require_handler("delete_character", [](const Request& r) {
    const std::string id = r.path_params.at("character_id").get<std::string>();
    const models::LibraryWrite w = models::CharacterLibrary().remove(id);
    // A successful write that removed nothing means an unknown id, hence 404. The w.ok test keeps
    // a failed write with a zero count from being reported as not found.
    if (w.ok && w.count == 0) return Response::error(404, fmt::format("Character {} not found", id));
    if (!w.ok) return Response::error(500, w.error);
    return Response::json_body(json{{"status", "success"}, {"message", fmt::format("Character {} deleted", id)}});
  });

  router.require_handler("generate_script", [](const Request& r) {
    const std::string api_key = r.body.at("api_key").get<std::string>();
    const std::string story = r.body.at("text").get<std::string>();
    if (api_key.empty()) return Response::error(400, "API key is required");
    // The length is taken after stripping, so five letters padded with ten spaces count as 5 and
    // are refused. The generator still receives the text unstripped.
    if (text::length(text::strip(story)) < 10) return Response::error(400, "Text must be at least 10 characters");
    try {
      json config = r.body.at("config");
      // A config that is no object, such as null, is replaced by the API defaults built from an
      // empty object, so the saved settings play no part in a generation.
      if (!config.is_object()) config = ai::script_options(json::object(), ai::ScriptDefaults::Api);
      // Only absent keys are filled. A null that the caller sent stays null: fine for
      // visual_style, which becomes nullopt, but for model it makes options_from throw and the
      // answer a 500.
      for (const auto& k : ai::script_option_keys())
        if (!config.contains(std::string(k.name))) config[std::string(k.name)] = k.api_default;
      const ai::ScriptOptions options = options_from(config, r.body.at("characters"));
      ai::ScriptGenerator generator(api_key, options.model, content_route_services().script);
      json script = generator.generate(story, options);
      return Response::json_body(json{{"status", "success"}, {"script", std::move(script)}});
    } catch (const std::exception& e) {
      return Response::error(500, std::string("Generation failed: ") + e.what());
    }
  });
}

}  // namespace calderix::api
