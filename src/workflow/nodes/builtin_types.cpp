// The 37 built-in node types in registry order; the palette's groups follow from it.
#include <stdexcept>

#include "workflow/nodes/node_family.h"

namespace calderix::workflow {

namespace {

// Gathers the node types from every listed family function, rearranges them to follow this table
// of ids, and keeps the result for later calls. The first request does the building, and a
// mismatch between table and families throws std::logic_error instead of giving a partial list.
constexpr const char* kOrder[] = {
    "video_list",     "youtube_search", "file_reader",     "excel_reader",    "excel_writer",    "manual_input",
    "folder_selector", "video_download", "transcript",     "script_generator", "loop",           "range",
    "wait",           "if_condition",   "math_operation",  "compare",         "sleep",           "tts",
    "gemini_tts",     "json_parser",    "api_request",     "browser_control", "browser_action",  "browser_extract",
    "text_template",  "find_string",    "regex",           "batch_process",   "script_to_excel", "ffmpeg_command",
    "run_command",    "ffmpeg_merge",   "save_folder",     "write_text",      "sheet_creator",   "python_code",
    "output",
};

NodeTypeList build() {
  NodeTypeList all;
  // The family order here does not affect the result, since the table alone decides it.
  for (auto family : {control_node_types, text_node_types, code_node_types, api_request_node_types, file_node_types, ffmpeg_node_types, workbook_node_types, media_api_node_types, video_source_node_types, browser_node_types, ai_node_types, sheet_node_types})
    for (auto& t : family()) all.push_back(std::move(t));
  NodeTypeList ordered;
  for (const char* id : kOrder) {
    NodeTypePtr found;
    for (const auto& t : all)
      if (t->type_id == id) found = t;
    if (!found) throw std::logic_error(std::string("built-in node type missing: ") + id);
    ordered.push_back(found);
  }
  // Each id adds exactly one entry, so 37 ids against 38 gathered types means a repeated type_id
  // or one absent from the table.
  if (ordered.size() != all.size()) throw std::logic_error("built-in node type declared twice or out of the order");
  return ordered;
}

}  // namespace

NodeTypeList builtin_node_types() {
  // Built once, even with concurrent first callers; if build() throws, the next call tries again.
  static const NodeTypeList list = build();
  return list;
}

}  // namespace calderix::workflow
