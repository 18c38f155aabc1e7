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

// The text a node type prints while its own implementation is missing from this build.
inline constexpr const char* kNotAvailable = "Error: not available in this build";

// Stands in for node types whose implementation is not in this build: the description is
// complete, so documents holding them load, save and validate; running one yields
// "Error: not available in this build" on its first output that is not `success` (so the
// engine logs it as an error).
class UnavailableNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override;
};

// Families of the built-in types.
NodeTypeList control_node_types();   // loop, range, wait, if_condition, math_operation, compare, sleep
NodeTypeList text_node_types();      // manual_input, file_reader, folder_selector, text_template, find_string, regex, json_parser
NodeTypeList code_node_types();      // python_code, run_command, batch_process
NodeTypeList api_request_node_types();  // api_request
NodeTypeList file_node_types();     // save_folder, write_text, output
NodeTypeList ffmpeg_node_types();   // ffmpeg_command
NodeTypeList workbook_node_types(); // excel_reader, excel_writer
NodeTypeList pending_node_types();   // every other built-in type, until its own implementation lands

}  // namespace calderix::workflow
