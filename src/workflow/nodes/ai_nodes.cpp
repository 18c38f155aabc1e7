// script_generator and gemini_tts: the two nodes that call Gemini themselves, through the
// script generator and the Gemini speech engine. The API key entered in the node never
// reaches an output or a console line: failure texts are scrubbed of it.
#include <fmt/format.h>

#include <cmath>
#include <filesystem>

#include "core/ai/script_generator.h"
#include "core/ai/script_settings.h"
#include "core/tts/gemini_tts.h"
#include "core/util/error.h"
#include "core/util/ids.h"
#include "core/util/json_limits.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"
#include "core/util/whole_file.h"
#include "workflow/nodes/local_api.h"
#include "workflow/nodes/node_family.h"
#include "workflow/values.h"

namespace calderix::workflow {

namespace {

namespace fs = std::filesystem;
using P = PortType;

// A list input as the text forms of its items joined by `sep`; anything else as its text.
// Records (the transcript node's maps) give their text, never a rendering of the map.
std::string joined_text(const Json& v, const char* sep) {
  // A value that is not a list never meets the separator: a single text comes back just as
  // record_text gives it.
  if (!v.is_array()) return record_text(v);
  std::vector<std::string> parts;
  for (const auto& item : v) parts.push_back(record_text(item));
  return text::join(parts, sep);
}

// Looks up `key` without throwing: a value that is not a map, or a missing key, yields one shared
// static null. This is what lets callers chain lookups such as member(member(details, "eyes"),
// "color") over partial data. Otherwise the reference points into `obj`, so it must not be kept
// after `obj` is gone.
const Json& member(const Json& obj, const char* key) {
  static const Json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

// A clothing member: a text unchanged, or a map's values that are neither empty nor "None".
std::string clothing_text(const Json& clothing) {
  if (clothing.is_object()) {
    std::vector<std::string> parts;
    for (const auto& [k, v] : clothing.items()) {
      // Empty values are dropped before the text form is taken and the text "None" after it, so
      // {top: "red shirt", hat: "None", shoes: ""} gives "red shirt".
      if (!py::py_truthy(v)) continue;
      std::string t = text_of(v);
      if (t != "None") parts.push_back(t);
    }
    return text::join(parts, ", ");
  }
  return py::py_truthy(clothing) ? text_of(clothing) : std::string();
}

// Joins two members of `group` with a space and leaves out an empty one, so style "short" and
// color "black" give "short black", and a lone color gives "black" without a stray space.
std::string joined_pair(const Json& group, const char* a, const char* b) {
  std::vector<std::string> parts;
  for (const char* k : {a, b})
    if (py::py_truthy(member(group, k))) parts.push_back(text_of(member(group, k)));
  return text::join(parts, " ");
}

// Builds one comma-separated phrase for a character in a fixed order, absent parts leaving no gap.
// Name "Mai", age 20, hair style "long" and hair color "black" give "Mai, 20, long black hair".
std::string character_description(const Json& c) {
  std::vector<std::string> parts;
  // The emptiness test comes before the prefix and suffix are attached; otherwise a missing action
  // would leave a bare "doing: " in the phrase.
  auto add = [&](const Json& v, const std::string& prefix = "", const std::string& suffix = "") {
    if (py::py_truthy(v)) parts.push_back(prefix + text_of(v) + suffix);
  };
  add(member(c, "name"));
  add(member(c, "age"));
  add(member(c, "gender"));
  const Json& details = member(c, "details");
  // `details` may be the shared null here; joined_pair then returns an empty text and no lone "
  // hair" is added.
  std::string hair = joined_pair(member(details, "hair"), "style", "color");
  if (!hair.empty()) parts.push_back(hair + " hair");
  add(member(member(details, "eyes"), "color"), "", " eyes");
  if (auto cl = clothing_text(member(c, "clothing")); !cl.empty()) parts.push_back(cl);
  add(member(c, "action"), "doing: ");
  add(member(c, "facialExpression"), "expression: ");
  return text::join(parts, ", ");
}

}  // namespace

// Renders a scene as one line of labelled parts joined by ". ". It only reads the scene;
// ScriptGeneratorNode writes the line back into the scene's description.
std::string scene_prompt_line(const Json& scene) {
  const Json& pv = member(scene, "prompt_video");
  const Json& p = member(pv, "scene");
  const Json& chars = member(pv, "characters");
  const Json& content = member(scene, "content");
  // Without a usable prompt_video.scene, the scene's plain `content` stands in, and a fixed text
  // when that is empty too.
  if (!py::py_truthy(p)) return py::py_truthy(content) ? text_of(content) : "No description";
  std::vector<std::string> parts;
  auto add = [&](const char* prefix, const Json& v) {
    if (py::py_truthy(v)) parts.push_back(prefix + text_of(v));
  };
  add("Style: ", member(p, "visualStyle"));
  add("Time: ", member(p, "timeOfDay"));
  add("Space: ", member(p, "spaceType"));
  add("Scene: ", member(p, "description"));
  if (chars.is_array() && !chars.empty()) {
    std::vector<std::string> descs;
    for (const auto& c : chars) descs.push_back(character_description(c));
    parts.push_back("Characters: " + text::join(descs, ", "));
  }
  add("Action: ", member(p, "action"));
  // The ratio sits on the scene itself, beside prompt_video and not inside it. It is added last so
  // that the flag ends the line.
  add("--ar ", member(scene, "aspectRatio"));
  // Reached when the scene map has members but none of those rendered above. Empty content gives
  // an empty text here, not the "No description" used earlier.
  if (parts.empty()) return py::py_truthy(content) ? text_of(content) : std::string();
  return text::join(parts, ". ");
}

namespace {

// Quotes a value only when it holds a comma or a line break, the characters that would split a
// row, and then doubles the quotes inside it: red, "big" becomes "red, ""big""". Other values pass
// unchanged.
std::string toon_quoted(const std::string& v) {
  if (v.find_first_of(",\n\r") == std::string::npos) return v;
  return "\"" + text::replace_all(v, "\"", "\"\"") + "\"";
}

// A null becomes an empty text, which scene_toon_text shows as "-" in character rows. A list or
// map is written as JSON text so that it stays within one column; a comma in it makes toon_quoted
// wrap it.
std::string toon_member(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_array() || v.is_object()) return ascii_escaped(json_text(v));
  return text_of(v);
}

// Joins two members of one details group. The strip removes the space left over when one of the
// two is missing, and a missing group gives an empty text.
std::string toon_group(const Json& details, const char* group, const char* a, const char* b) {
  const Json& g = member(details, group);
  if (!py::py_truthy(g)) return {};
  return text::strip(toon_member(member(g, a)) + " " + toon_member(member(g, b)));
}

}  // namespace

// Renders a scene as a small table: a header naming the columns, a row of values, then character
// rows, voiceover and ratio where present. Values carry no names of their own, so their order must
// match the header's. A scene without prompt_video gives an empty text.
std::string scene_toon_text(const Json& scene) {
  const Json& q = member(scene, "prompt_video");
  if (!py::py_truthy(q)) return {};
  const Json& s = member(q, "scene");
  std::string ar = text_of(member(scene, "aspectRatio"));
  // The ratio comes from the scene, the other five columns from prompt_video.scene. An absent
  // member still adds its entry, so the row keeps six columns.
  std::vector<std::string> values{toon_quoted(ar)};
  for (const char* k : {"visualStyle", "timeOfDay", "spaceType", "description", "action"})
    values.push_back(toon_quoted(text_of(member(s, k))));
  std::string out = "scene{aspectRatio, visualStyle, timeOfDay, spaceType, description, action}:\n" +
                    text::join(values, ", ") + "\n\n";
  const Json& chars = member(q, "characters");
  if (chars.is_array() && !chars.empty()) {
    // Doubled braces are fmt's escape for literal ones: with two characters the line starts
    // "characters[2]{name, gender".
    out += fmt::format("characters[{}]{{name, gender, age, hair, eyes, skin, clothing, action, facialExpression}}:\n",
                       chars.size());
    for (const auto& c : chars) {
      const Json& details = member(c, "details");
      // These nine entries follow the nine header names one for one; a new column has to be added
      // to both.
      std::vector<std::string> row{toon_member(member(c, "name")),
                                   toon_member(member(c, "gender")),
                                   toon_member(member(c, "age")),
                                   toon_group(details, "hair", "style", "color"),
                                   toon_group(details, "eyes", "color", "shape"),
                                   toon_group(details, "skin", "tone", "color"),
                                   member(c, "clothing").is_object() ? clothing_text(member(c, "clothing"))
                                                                     : toon_member(member(c, "clothing")),
                                   toon_member(member(c, "action")),
                                   toon_member(member(c, "facialExpression"))};
      // The order matters: stripping first lets a cell of blanks become "-", and quoting last
      // wraps the final text.
      for (auto& v : row) {
        v = text::strip(v);
        if (v.empty()) v = "-";
        v = toon_quoted(v);
      }
      out += text::join(row, ", ") + "\n";
    }
  }
  std::string voice = text_of(member(member(scene, "voiceover"), "text"));
  if (!voice.empty()) out += "\nvoiceover:\n" + voice + "\n";
  // "Auto" names no ratio, so no flag is written for it. `ar` is the unquoted value here, as this
  // line is not part of the table.
  if (!ar.empty() && ar != "Auto") out += "\n--ar " + ar;
  return out;
}

namespace {

// The id a source names: a JSON object text's `id`, else the video file name up to its
// first "_" ("None" counting as no id).
std::string source_video_id(const Json& text_input, const std::string& video_path) {
  // The text goes first, and only one that parses as a JSON object with a non-empty id counts;
  // ordinary prose fails to parse and falls through to the file name. A list input is no string
  // and is skipped, even if its records hold ids.
  if (text_input.is_string()) {
    auto parsed = json_limits::parse(text_input.get<std::string>(), json_limits::MAX_DEPTH);
    if (parsed.value && parsed.value->is_object()) {
      const Json& id = member(*parsed.value, "id");
      if (py::py_truthy(id)) return text_of(id);
    }
  }
  if (!video_path.empty()) {
    // Either kind of slash ends the folder part. "clips/abc123_720p.mp4" gives "abc123"; a name
    // without "_" is kept whole, extension included, as substr takes npos to mean the rest.
    std::string name = video_path.substr(video_path.find_last_of("/\\") == std::string::npos
                                             ? 0
                                             : video_path.find_last_of("/\\") + 1);
    std::string id = name.substr(0, name.find('_'));
    if (id != "None") return id;
  }
  return {};
}

// Turns text or a video into a script document and hands it on as JSON text with its title and
// scene count. Once the input checks are passed, an exception becomes a failed result and does not
// leave the node.
class ScriptGeneratorNode : public BaseNode {
 public:
  using BaseNode::BaseNode;

  Json execute(const Json& inputs, NodeContext& ctx) override {
    // One scrubbed text serves both the console and the result. Using `message` directly in either
    // place would let through an error text that quotes the key.
    auto fail = [&](const std::string& message, const std::string& key) {
      std::string shown = local_api::scrub(message, key);
      local_api::warn(ctx, "[ScriptGenerator] ❌ " + shown);
      return failed_result({{"script_json", ""}, {"title", ""}, {"scene_count", "0"}}, shown);
    };
    Json text_in = input_value(inputs, "text");
    std::string text = joined_text(text_in, "\n");
    Json video_in = input_value(inputs, "video_path");
    // A list of videos is reduced to its first; an empty list becomes null, since it has no first
    // element to read.
    if (video_in.is_array()) video_in = video_in.empty() ? Json() : video_in[0];
    std::string video = text_of(video_in);
    Json characters = input_value(inputs, "characters");
    if (!characters.is_array()) characters = Json::array();

    std::string key = text_of(setting("api_key", ""));
    const Json empty{{"script_json", ""}, {"title", ""}, {"scene_count", "0"}};
    // Both checks come before the generator is built, so nothing is sent without a key or without
    // a source.
    if (key.empty()) return failed_result(empty, "No API key provided");
    if (text.empty() && video.empty()) return failed_result(empty, "No text or video input provided");

    try {
      // The fields as the settings file keeps them; what they leave out is ScriptOptions' own.
      namespace k = ai::script_key;
      Json chosen = Json::object();
      // min_scenes is not among these: the others are passed on as text, while it is read below as
      // a number.
      for (auto name : {k::model, k::visual_style, k::character_style, k::aspect_ratio, k::audio_mode,
                        k::scene_count_mode, k::subtitle_language})
        chosen[std::string(name)] = text_of(setting(name));
      ai::ScriptOptions o = ai::script_run_options(chosen);
      // A value that is not finite must be refused before the cast, as converting it to int is
      // undefined. The fraction is cut toward zero, so 4.9 gives 4.
      double min = require_number(setting(k::min_scenes));
      if (!std::isfinite(min)) throw Error::invalid_input("Expected a whole number, got " + shown_value(setting(k::min_scenes)));
      o.min_scenes = static_cast<int>(std::trunc(min));
      o.character_list = characters;

      ctx.log("[ScriptGenerator] Generating with " + o.model + (video.empty() ? " from text" : " from video " + video));
      ai::ScriptGenerator generator(key, o.model);
      // A video takes precedence: with both inputs present the text is not given to the generator,
      // though source_video_id still looks in it for an id.
      Json doc = video.empty() ? generator.generate(text, o, ctx.cancel)
                               : generator.generate_from_video(fs::path(video), o, ctx.cancel);
      // The steps below index `doc` as a map, so any other kind of JSON is turned into a failure
      // here.
      if (!doc.is_object()) throw Error::upstream(0, "the generator gave no document");

      std::string format = text_of(setting("output_format", "Prompt Line"));
      // Both formats overwrite the scene's own description inside the document; any other setting
      // leaves the document as generated.
      if ((format == "Prompt Line" || format == "TOON Format") && doc.contains("content") && doc["content"].is_array()) {
        for (auto& scene : doc["content"]) {
          // Scenes lacking a prompt_video.scene map are passed over, because operator[] on them
          // would insert the missing keys or throw.
          if (!scene.is_object() || !scene.contains("prompt_video") || !scene["prompt_video"].is_object() ||
              !scene["prompt_video"].contains("scene") || !scene["prompt_video"]["scene"].is_object())
            continue;
          std::string rendered = format == "Prompt Line" ? scene_prompt_line(scene) : scene_toon_text(scene);
          scene["prompt_video"]["scene"]["description"] = rendered;
        }
      }
      std::string title = doc.contains("title") && !doc["title"].is_null() ? text_of(doc["title"]) : "Untitled";
      std::size_t scenes = doc.contains("content") && doc["content"].is_array() ? doc["content"].size() : 0;
      // An id found in the source replaces the generator's own; with none found, that one stays.
      // This has to happen before the document is turned into text below.
      if (auto id = source_video_id(text_in, video); !id.empty()) doc["id"] = id;
      ctx.log(fmt::format("[ScriptGenerator] ✅ {} ({} scenes)", title, scenes));
      return {{"script_json", json_text(doc)}, {"title", title}, {"scene_count", std::to_string(scenes)}};
    } catch (const std::exception& e) {
      return fail(json_limits::clean_message(e), key);
    }
  }
};

// Speaks the text and gives the path of the WAV file it wrote. List items are joined by a space
// here, not by line breaks as in the script node.
class GeminiTTSNode : public BaseNode {
 public:
  using BaseNode::BaseNode;

  Json execute(const Json& inputs, NodeContext& ctx) override {
    std::string text = joined_text(input_value(inputs, "text"), " ");
    std::string key = text_of(setting("api_key", ""));
    std::string voice = text_of(setting("voice", "Kore"));
    fs::path dir = text_of(setting("output_dir", ".cache/workflow_audio"));
    // Checked before the folder is created, so a run without text or key leaves nothing on disk.
    if (text.empty()) return failed_result({{"audio_path", ""}}, "No text provided");
    if (key.empty()) return failed_result({{"audio_path", ""}}, "No API key provided");
    fs::create_directories(dir);
    fs::path path = dir / ("gemini_tts_" + random_hex(4) + ".wav");
    ctx.log("[Gemini TTS Debug] Voice: " + voice + ", output: " + path.string());
    // Declared outside the try so that the handler can close it as well as the normal way out.
    tts::GeminiTTSEngine engine;
    try {
      std::string wav = engine.synthesize(text, voice, key, ctx.cancel);
      // Stop came as the answer did: nothing is written after it.
      if (ctx.cancel && ctx.cancel->cancelled()) throw Error::cancelled("Stopped by user");
      // write reports trouble by returning false and filling `cause`. Raising it here sends it
      // through the same scrubbing and warning as a failure of the engine.
      if (std::string cause; !whole_file::write(path, wav, &cause))
        throw Error::internal("Could not write " + path.string() + ": " + cause);
      ctx.log(fmt::format("[Gemini TTS Debug] Received {} bytes of audio", wav.size()));
      engine.close();
      return {{"audio_path", path.string()}};
    } catch (const std::exception& e) {
      engine.close();
      std::string message = local_api::scrub(json_limits::clean_message(e), key);
      if (message.empty()) message = "Unknown error";
      local_api::warn(ctx, "[Gemini TTS Debug] ❌ " + message);
      return failed_result({{"audio_path", ""}}, message);
    }
  }
};

}  // namespace

// Describes both nodes: ports, fields and defaults. The names are the strings that execute looks
// up, in part through the ai::script_key constants, so a rename has to be made on both sides.
NodeTypeList ai_node_types() {
  NodeTypeList out;
  auto i = type_info("script_generator", "ScriptGeneratorNode", "Script Generator",
                     "Generate video scripts from text or video", "🎬", "AI", "scriptGenerator");
  i.inputs = {in_port("text", P::Text, "Text content for script", false),
              in_port("video_path", P::Any, "Video file to analyze", false),
              in_port("characters", P::Json, "List of characters (optional)", false)};
  i.outputs = {out_port("script_json", P::Json, "Generated script as JSON"), out_port("title", P::Text, "Script title"),
               out_port("scene_count", P::Text, "Number of scenes")};
  i.fields = {
      password_field("api_key", "API Key (Gemini/DeepSeek)"),
      dropdown_field("model", "AI Model", ai::screen_default(ai::script_key::model),
                     {"gemini-2.5-flash", "gemini-2.0-flash", "gemini-1.5-pro", "deepseek-chat", "deepseek-reasoner"}),
      dropdown_field("visual_style", "Visual Style", ai::screen_default(ai::script_key::visual_style),
                     {"Default", "Studio Ghibli Animation", "Disney Pixar 3D Animation", "Hyper-realistic sci-fi",
                      "90s Anime Style", "Cyberpunk Neon", "Pixel Art", "Watercolor Painting", "Cartoonish",
                      "Cinematic", "Donghua", "Gothic Animation", "Minimalist"}),
      dropdown_field("character_style", "Character Style", ai::screen_default(ai::script_key::character_style),
                     {"Default", "Realistic", "Anime", "Chibi", "Cartoon", "Stick Figure", "3D Model", "Pixel Art"}),
      dropdown_field("aspect_ratio", "Aspect Ratio", ai::screen_default(ai::script_key::aspect_ratio), {"9:16", "16:9", "1:1", "4:5", "Auto"}),
      dropdown_field("audio_mode", "Audio Mode", ai::screen_default(ai::script_key::audio_mode), {"narrator", "dialogue"}),
      dropdown_field("scene_count_mode", "Scene Count", ai::screen_default(ai::script_key::scene_count_mode), {"auto", "calculated", "min"}),
      number_field("min_scenes", "Min Scenes", ai::screen_default(ai::script_key::min_scenes)),
      dropdown_field("subtitle_language", "Language (None = Silent)", ai::screen_default(ai::script_key::subtitle_language),
                     {"None", "English", "Vietnamese", "Japanese", "Korean", "Chinese", "Spanish", "French"}),
      dropdown_field("output_format", "Screen Output Format", "Prompt Line",
                     {"Prompt Line", "TOON Format", "JSON Object"}),
  };
  out.push_back(describe<ScriptGeneratorNode>(std::move(i)));

  auto g = type_info("gemini_tts", "GeminiTTSNode", "Gemini TTS", "Text-to-Speech using Gemini 2.5 Flash", "🎙️",
                     "Processing", "geminiTts");
  g.inputs = {in_port("text", P::Text, "Text to convert to speech")};
  g.outputs = {out_port("audio_path", P::Audio, "Generated WAV file path")};
  // The defaults for voice and folder are repeated in execute's setting calls; change them
  // together.
  g.fields = {
      password_field("api_key", "Gemini API Key"),
      dropdown_field("voice", "Voice", "Kore", {"Puck", "Charon", "Fenrir", "Zephyr", "Kore", "Aoede"}),
      text_field("output_dir", "Output Directory", ".cache/workflow_audio"),
  };
  out.push_back(describe<GeminiTTSNode>(std::move(g)));
  return out;
}

}  // namespace calderix::workflow
