/*
 * Checks a workflow before a run and puts its nodes into words for the user. validate_workflow
 * collects errors and warnings from the node list and the connection records, using
 * nodes_left_out_by_cycles to find the nodes that the engine's ordering would never reach. The
 * second half shortens paths, sums up settings and builds the phrases that
 * natural_language_description joins. Texts shown to the user go through the translation lookup
 * with an English text beside the key, and nothing here changes the nodes or connections.
 */
#include "workflow/canvas/graph_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/i18n.h"
#include "core/util/json_fields.h"
#include "core/util/text.h"
#include "workflow/canvas/placeholder_node.h"
#include "workflow/node_registry.h"
#include "workflow/values.h"

namespace calderix::workflow::canvas {

// The types that may stand alone: validate_workflow does not warn when one of these has no
// connection. is_input_node builds on this set and is wider, as it also accepts the whole Input
// category.
bool is_source_type(std::string_view t) { return t == "file_reader" || t == "folder_selector" || t == "video_download"; }

bool is_input_node(const BaseNode& node) {
  // The palette's Input group: the nodes that bring a run its data (typed, read, listed, fetched).
  return is_source_type(node.node_type()) || node.info().category == "Input";
}

// Returns the ids of nodes on a cycle and of those downstream of one. With A to B, B to C, C to B
// and C to D, only A starts at in-degree 0; it lowers B from 2 to 1, which is never 0, so B, C and
// D are returned.
std::vector<std::string> nodes_left_out_by_cycles(const std::vector<std::shared_ptr<BaseNode>>& nodes,
                                                  const Json& connections) {
  // Kahn's algorithm as the engine orders nodes; whatever never reaches in-degree 0 is left out.
  std::unordered_map<std::string, std::size_t> index;
  // If two nodes share an id, emplace keeps the first one's index.
  for (std::size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i]->id, i);
  std::vector<int> indegree(nodes.size(), 0);
  std::vector<std::vector<std::size_t>> next(nodes.size());
  if (connections.is_array())
    for (const auto& c : connections) {
      auto f = index.find(jf::string_or(c, "from_node_id"));
      auto t = index.find(jf::string_or(c, "to_node_id"));
      // A record naming an unknown node must not count, or its target would wait for a node that
      // never comes.
      if (f == index.end() || t == index.end()) continue;
      // Two connections between the same pair are entered twice here and counted twice in the
      // in-degree, so the count still comes down to 0.
      next[f->second].push_back(t->second);
      ++indegree[t->second];
    }
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (indegree[i] == 0) queue.push_back(i);
  std::vector<bool> ordered(nodes.size(), false);
  while (!queue.empty()) {
    std::size_t n = queue.front();
    queue.pop_front();
    ordered[n] = true;
    for (std::size_t s : next[n])
      if (--indegree[s] == 0) queue.push_back(s);
  }
  std::vector<std::string> out;
  // Reported in the order of the node list, whatever order the queue took.
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (!ordered[i]) out.push_back(nodes[i]->id);
  return out;
}

namespace {

// A check's text in the interface language, its holes filled as written.
std::string check_text(std::string_view key, std::string_view english,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  // The hole names are passed with their braces, as in "{name}", and have to match the text
  // exactly.
  return text::fill_holes(i18n::t(std::string("workflow.checks.") + std::string(key), english), values);
}

}  // namespace

// Errors are problems such as a missing required input, an empty path or a placeholder node;
// warnings cover the lack of an input node, unconnected nodes and cycles. An empty workflow
// returns at once with its single error, since the other checks would have nothing to say about
// it.
Validation validate_workflow(const std::vector<std::shared_ptr<BaseNode>>& nodes, const Json& connections) {
  Validation v;
  if (nodes.empty()) {
    v.errors.push_back(check_text("noNodes", "No nodes in workflow", {}));
    return v;
  }
  // Anything but an array counts as no connections. The reference keeps the temporary alive until
  // the function ends.
  const Json& conns = connections.is_array() ? connections : Json::array();
  // Ports and nodes mentioned by a record, gathered once so that the loops below need only a
  // lookup per port or node.
  std::set<std::string> fed_ports, linked_nodes;
  for (const auto& c : conns) {
    fed_ports.insert(jf::string_or(c, "to_port_id"));
    linked_nodes.insert(jf::string_or(c, "from_node_id"));
    linked_nodes.insert(jf::string_or(c, "to_node_id"));
  }
  if (std::none_of(nodes.begin(), nodes.end(), [](const auto& n) { return is_input_node(*n); }))
    v.warnings.push_back(i18n::t("workflow.noInputNode",
                                 "No node from the Input group (Manual Input, File Reader, Folder Selector, etc.) found"));
  // A node is named as its card is: the user's label, else its type's name in the interface language.
  auto name_of = [](const BaseNode& n) { return n.label.empty() ? translated_name(n.info()) : n.label; };
  for (const auto& n : nodes) {
    const std::string name = name_of(*n);
    // A placeholder cannot run: the run would only log its failure and go on.
    if (is_placeholder(*n))
      v.errors.push_back(
          check_text("typeNotAvailable", "{type}: Node type not available in this build", {{"{type}", n->node_type()}}));
    // An input counts as fed through either its own connected_to or a record that ends on it; it
    // is reported only when both are missing.
    for (const auto& p : n->inputs)
      if (p.required && !p.connected_to && !fed_ports.count(p.id))
        v.errors.push_back(check_text("missingInput", "{name}: Missing required input '{port}'",
                                      {{"{name}", name}, {"{port}", p.name}}));
    std::vector<ConfigField> fields;
    try {
      // A node type that fails to list its fields loses only the empty-field check; the node's
      // other checks and the remaining nodes still go on.
      fields = n->get_config_fields();
    } catch (const std::exception&) {
    }
    for (const auto& f : fields) {
      // Only these three names are treated as mandatory; other empty fields pass without a
      // message.
      if (f.name != "folder_path" && f.name != "file_path" && f.name != "api_key") continue;
      // A null default is replaced by an empty string, so a field with neither a value nor a
      // default is reported as empty.
      Json value = n->config.get(f.name, f.default_value.is_null() ? Json("") : f.default_value);
      if (text_of(value).empty())
        v.errors.push_back(check_text("fieldEmpty", "{name}: '{label}' is empty", {{"{name}", name}, {"{label}", translated_caption(n->info(), f)}}));
    }
  }
  // An Input-category node outside is_source_type is still warned about here when no record names
  // it.
  for (const auto& n : nodes)
    if (!is_source_type(n->node_type()) && !linked_nodes.count(n->id))
      v.warnings.push_back(
          check_text("notConnected", "{name}: Node is not connected to anything", {{"{name}", name_of(*n)}}));
  auto left_out = nodes_left_out_by_cycles(nodes, conns);
  for (const auto& n : nodes)
    if (std::find(left_out.begin(), left_out.end(), n->id) != left_out.end())
      v.warnings.push_back(check_text("onCycle", "{name}: Node is on a cycle of connections (or fed by one) and will not run",
                                      {{"{name}", name_of(*n)}}));
  return v;
}

std::string shortened_path(const std::string& path) {
  if (path.empty()) return i18n::t("workflow.notSelected", "Not selected");
  // Three dots and the last 32 characters make 35 again, so a shortened path is no longer than the
  // longest one shown whole. The end is kept because it holds the file name.
  if (text::length(path) > 35) return "..." + text::slice(path, -32);
  return path;
}

// Lists the values that are set, without their names, in the fixed order of the keys below. With a
// preset "custom" and a delay of 5 the result is "custom, 5".
std::string settings_summary(const BaseNode& node) {
  std::vector<std::string> parts;
  for (const char* key : {"folder_path", "file_path", "output_folder", "preset", "url", "delay_seconds", "extension"}) {
    std::string v = text_of(node.config.get(key, nullptr));
    if (v.empty()) continue;
    // The same scheme as shortened_path with a limit of 30: three dots plus the last 27
    // characters.
    if (text::length(v) > 30) v = "..." + text::slice(v, -27);
    parts.push_back(v);
  }
  if (parts.empty()) return i18n::t("workflow.default", "Default");
  return text::join(parts, ", ");
}

namespace {

// Maps a node type to the middle part of its translation key, so "write_text" leads to
// "workflow.nodeTypes.writeText.name". A type missing here is named by review_name through its
// registry info instead.
const std::map<std::string, std::string>& review_keys() {
  static const std::map<std::string, std::string> m = {
      {"file_reader", "fileReader"}, {"folder_selector", "folderSelector"}, {"video_download", "videoDownload"},
      {"transcript", "transcript"},  {"write_text", "writeText"},           {"loop", "loop"},
      {"tts", "tts"},                {"gemini_tts", "geminiTts"},           {"ffmpeg_command", "ffmpegCommand"},
      {"ffmpeg_merge", "ffmpegMerge"}, {"save_folder", "saveFolder"},       {"output", "output"},
      {"sleep", "sleep"}};
  return m;
}

bool is_named_preset(std::string_view p) {
  // The transparent std::less<> lets the string_view be looked up without building a string.
  static const std::set<std::string, std::less<>> presets = {
      "custom",      "extract_audio", "extract_video_no_audio", "compress_h264",  "compress_h265",   "resize_720p",
      "resize_1080p", "resize_480p",  "convert_mp4",            "convert_webm",   "convert_gif",     "add_audio",
      "speed_2x",    "speed_0.5x",    "rotate_90",              "rotate_180",     "flip_horizontal", "flip_vertical",
      "trim_first_10s", "remove_first_10s", "fade_in_out"};
  return presets.count(p) > 0;
}

std::string setting_text(const BaseNode& node, const char* key, const std::string& when_absent) {
  // Only an absent key gets the fallback; a key that is present but empty stays empty.
  if (!node.config.has(key)) return when_absent;
  return text_of(node.config.get(key));
}

// One phrase for a node, chosen by its type. A type without a branch gives an empty string, which
// natural_language_description skips, so a new type needs a branch here to appear in the
// description.
std::string phrase_of(const BaseNode& node, bool whole_paths) {
  const std::string& t = node.node_type();
  // A text without the placeholder comes back unchanged, so a translation may leave the value out.
  auto with = [](std::string text, std::string_view placeholder, const std::string& value) {
    return text::replace_all(text, placeholder, value);
  };
  // Shortened for the screen; a stored description keeps the whole path.
  auto shown = [whole_paths](const std::string& p) { return whole_paths && !p.empty() ? p : shortened_path(p); };
  // An empty path reads as "Not selected" even when whole paths are asked for.
  auto path = [&](const char* key) { return shown(text_of(node.config.get(key, ""))); };
  if (t == "file_reader") return with(i18n::t("workflow.desc.fileReader", "Read file"), "{path}", path("file_path"));
  if (t == "folder_selector") {
    std::string s = i18n::t("workflow.desc.folderSelector", "Select folder");
    // The path goes in last, so a folder name that happens to contain "{ext}" is left as it is.
    s = with(s, "{ext}", setting_text(node, "extension", "all"));
    return with(s, "{path}", path("folder_path"));
  }
  if (t == "video_download") {
    // An absent folder reads as "cache", while one that is present but empty reads as "Not
    // selected".
    std::string folder = node.config.has("output_folder") ? path("output_folder") : std::string("cache");
    return with(i18n::t("workflow.desc.videoDownload", "Download video to '{path}'"), "{path}", folder);
  }
  if (t == "loop") return i18n::t("workflow.desc.loop", "Loop through items");
  if (t == "sleep")
    return with(i18n::t("workflow.desc.sleep", "Sleep"), "{seconds}", setting_text(node, "delay_seconds", "1"));
  if (t == "tts") return i18n::t("workflow.desc.tts", "Text to Speech");
  if (t == "gemini_tts") return i18n::t("workflow.desc.geminiTts", "Gemini TTS");
  if (t == "ffmpeg_command") {
    std::string preset = setting_text(node, "preset", "custom");
    // A preset outside the known set uses the "custom" key, so arbitrary config text never becomes
    // part of a translation key.
    std::string key = is_named_preset(preset) ? camel_preset_key(preset) : "custom";
    return i18n::t("workflow.ffmpeg." + key, i18n::t("workflow.desc.ffmpegCommand", "Process media with FFmpeg"));
  }
  if (t == "ffmpeg_merge") return with(i18n::t("workflow.desc.ffmpegMerge", "Merge media"), "{path}", path("output_folder"));
  if (t == "transcript") return i18n::t("workflow.desc.transcript", "Get transcript");
  if (t == "write_text") {
    // Where the node writes: the full path when set, else the folder and its file name.
    std::string full = text::strip(text_of(node.config.get("full_path", "")));
    std::string folder = text_of(node.config.get("output_folder", ""));
    std::string p;
    if (!full.empty()) {
      p = shown(full);
    } else if (!folder.empty()) {
      // Folder "out" with no file name reads "out/output.txt". The joined path is shortened as a
      // whole, so the file name at its end stays visible.
      std::string name = text_of(node.config.get("filename", ""));
      p = shown(folder + "/" + (name.empty() ? std::string("output.txt") : name));
    } else {
      p = shortened_path("");
    }
    return with(i18n::t("workflow.desc.writeText", "Write text to '{path}'"), "{path}", p);
  }
  if (t == "save_folder") return with(i18n::t("workflow.desc.saveFolder", "Save to folder"), "{path}", path("output_folder"));
  if (t == "output") return i18n::t("workflow.desc.output", "Output result");
  return {};
}

}  // namespace

// Turns a preset name into its translation key: underscores go and raise the next letter, dots are
// dropped. "extract_video_no_audio" becomes "extractVideoNoAudio" and "speed_0.5x" becomes
// "speed05x"; a digit after an underscore stays as it is and uses up the capital.
std::string camel_preset_key(std::string_view preset) {
  std::string out;
  bool upper = false;
  for (char c : preset) {
    if (c == '_') {
      upper = true;
      continue;
    }
    if (c == '.') continue;
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

std::string review_name(const BaseNode& node) {
  auto it = review_keys().find(node.node_type());
  if (it == review_keys().end()) return translated_name(node.info());
  // The node's own display name is the text given beside the key.
  return i18n::t("workflow.nodeTypes." + it->second + ".name", node.display_name());
}

// Phrases follow the order of the node list, not that of the connections. When no node has a
// phrase the result is empty, without a stray arrow.
std::string natural_language_description(const std::vector<std::shared_ptr<BaseNode>>& nodes, bool whole_paths) {
  std::vector<std::string> phrases;
  for (const auto& n : nodes) {
    std::string p = phrase_of(*n, whole_paths);
    if (!p.empty()) phrases.push_back(p);
  }
  return text::join(phrases, " → ");
}

}  // namespace calderix::workflow::canvas
