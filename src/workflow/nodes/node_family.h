#pragma once
// Helpers for the files that declare node type families: each family file returns its
// types' descriptions (with their factories) for the registry to put in order.
#include <memory>
#include <string>
#include <utility>

#include "workflow/node_registry.h"

namespace calderix::workflow {

// Makes the description shared and gives it a factory for NodeClass.
template <typename NodeClass>
NodeTypePtr describe(NodeTypeInfo info) {
  info.factory = node_factory<NodeClass>();
  return std::make_shared<const NodeTypeInfo>(std::move(info));
}

// The fixed part of a type's description.
inline NodeTypeInfo type_info(std::string type, std::string cls, std::string name, std::string desc, std::string icon,
                              std::string category, std::string i18n_key) {
  NodeTypeInfo i;
  i.type_id = std::move(type);
  i.class_name = std::move(cls);
  i.display_name = std::move(name);
  i.description = std::move(desc);
  i.icon = std::move(icon);
  i.category = std::move(category);
  i.i18n_key = std::move(i18n_key);
  return i;
}

inline PortSpec in_port(std::string name, PortType type, std::string description, bool required = true) {
  return PortSpec{std::move(name), type, std::move(description), required};
}
inline PortSpec out_port(std::string name, PortType type, std::string description) {
  return PortSpec{std::move(name), type, std::move(description), true};
}

// An input's value; null when the port is unconnected or its source has not run.
inline Json input_value(const Json& inputs, const char* name) {
  auto it = inputs.find(name);
  return it == inputs.end() ? Json() : *it;
}

// A JSON text with every non-ASCII code point written as \uXXXX (pairs above U+FFFF), as
// json.dumps does with ensure_ascii; outside strings a JSON text is ASCII already.
std::string ascii_escaped(const std::string& json);

// Families of the built-in types.
NodeTypeList control_node_types();   // loop, range, wait, if_condition, math_operation, compare, sleep
NodeTypeList text_node_types();      // manual_input, file_reader, folder_selector, text_template, find_string, regex, json_parser
NodeTypeList code_node_types();      // python_code, run_command, batch_process
NodeTypeList api_request_node_types();  // api_request
NodeTypeList file_node_types();     // save_folder, write_text, output
// The File Output writes this run holds back (overwrites of a file within 200 ms of each
// other) go to disk now: a node of the run reads files.
void flush_held_writes(RunMemo* memo);
NodeTypeList ffmpeg_node_types();   // ffmpeg_command
NodeTypeList workbook_node_types(); // excel_reader, excel_writer
NodeTypeList video_source_node_types();  // video_list, youtube_search
NodeTypeList browser_node_types();  // browser_control, browser_action, browser_extract
NodeTypeList ai_node_types();  // script_generator, gemini_tts
NodeTypeList sheet_node_types();  // script_to_excel, sheet_creator
NodeTypeList media_api_node_types();  // video_download, transcript, tts, ffmpeg_merge

// The download node's address reading, for its tests: tracking and empty query parameters
// dropped, trailing punctuation removed; and the addresses a text or list input names.
std::string clean_video_address(const std::string& address);
Json video_addresses(const Json& input);
// The script generator's on-screen renderings of one scene.
std::string scene_prompt_line(const Json& scene);
std::string scene_toon_text(const Json& scene);
// The file stem of a script workbook named by a document id (empty: none usable; throws for
// a Windows device name), and the sheet creator's category choices.
std::string script_file_stem(const std::string& id);
std::vector<FieldOption> sheet_categories(const NodeServices& services);

}  // namespace calderix::workflow
