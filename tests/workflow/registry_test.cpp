// The registry, the node model and the workflow document.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/util/error.h"
#include "workflow/nodes/node_family.h"
#include "workflow/workflow_document.h"
#include "workflow/workflow_engine.h"

namespace calderix::workflow {
namespace {

// What the registry should report for one built-in type. An empty key means the type has no
// translation entry.
struct Expected {
  const char* id;
  const char* cls;
  const char* name;
  const char* category;
  const char* key;
};

// Row order is part of the expectation: the test below compares by index. Adding a built-in type
// means inserting its row at its registered position and raising the counts of 37, 36 and 39 used
// in this file as they apply.
const Expected kTable[] = {
    {"video_list", "VideoListNode", "Get User Videos", "Input", "videoList"},
    {"youtube_search", "YouTubeSearchNode", "Video Search (API)", "Input", "videoSearch"},
    {"file_reader", "FileReaderNode", "File Reader", "Input", "fileReader"},
    {"excel_reader", "ExcelReaderNode", "Excel Reader", "Input", "excelReader"},
    {"excel_writer", "ExcelWriterNode", "Save Excel", "Output", "excelWriter"},
    {"manual_input", "TextInputNode", "Manual Input", "Input", "manualInput"},
    {"folder_selector", "FolderSelectorNode", "Folder Selector", "Input", "folderSelector"},
    {"video_download", "VideoDownloadNode", "Video Download", "Input", "videoDownload"},
    {"transcript", "TranscriptNode", "Transcript", "Input", "transcript"},
    {"script_generator", "ScriptGeneratorNode", "Script Generator", "AI", "scriptGenerator"},
    {"loop", "LoopNode", "Loop / Batch", "Processing", "loop"},
    {"range", "RangeNode", "Range (For Loop)", "Control Flow", "range"},
    {"wait", "WaitNode", "Wait / Sleep", "Control Flow", "wait"},
    {"if_condition", "IfNode", "If Condition", "Control Flow", "ifCondition"},
    {"math_operation", "MathNode", "Math Operation", "Logic", "mathOperation"},
    {"compare", "CompareNode", "Compare", "Logic", "compare"},
    {"sleep", "SleepNode", "Sleep / Delay", "Processing", "sleep"},
    {"tts", "TTSNode", "TTS Generator", "Output", "tts"},
    {"gemini_tts", "GeminiTTSNode", "Gemini TTS", "Processing", "geminiTts"},
    {"json_parser", "JsonParserNode", "JSON Parser", "Processing", "jsonParser"},
    {"api_request", "ApiRequestNode", "API Request", "Processing", "apiRequest"},
    {"browser_control", "BrowserControlNode", "Browser Control", "Automation", "browserControl"},
    {"browser_action", "BrowserActionNode", "Browser Action", "Automation", "browserAction"},
    {"browser_extract", "BrowserExtractNode", "Browser List Extract", "Automation", "browserExtract"},
    {"text_template", "TextTemplateNode", "Text Template", "Processing", "textTemplate"},
    {"find_string", "FindStringNode", "Find String", "Processing", "findString"},
    {"regex", "RegexNode", "Regex Extract", "Processing", "regex"},
    {"batch_process", "BatchProcessNode", "Batch Process", "Processing", "batchProcess"},
    {"script_to_excel", "ScriptToExcelNode", "Script to Excel", "Output", "scriptToExcel"},
    {"ffmpeg_command", "FFmpegCommandNode", "FFmpeg Command", "Processing", "ffmpegCommand"},
    {"run_command", "RunCommandNode", "Run Command", "Processing", "runCommand"},
    {"ffmpeg_merge", "FFmpegMergeNode", "FFmpeg Merge", "Output", "ffmpegMerge"},
    {"save_folder", "SaveFolderNode", "Save to Folder", "Output", "saveFolder"},
    {"write_text", "WriteTextNode", "Write Text to File", "Output", "writeText"},
    {"sheet_creator", "SheetCreatorNode", "Sheet Creator", "Output", "sheetCreator"},
    {"python_code", "PythonCodeNode", "Python Code", "Logic", ""},
    {"output", "OutputNode", "File Output", "Output", "output"},
};

TEST(Registry, ListsThe37BuiltInTypesInOrderWithTheirKeysAndCategories) {
  auto types = node_types();
  // Fatal on a mismatch, because the loop indexes both the registry and kTable up to 37.
  ASSERT_EQ(types->size(), 37u);
  for (std::size_t i = 0; i < 37; ++i) {
    const auto& t = *types->types()[i];
    SCOPED_TRACE(t.type_id);
    EXPECT_EQ(t.type_id, kTable[i].id);
    EXPECT_EQ(t.class_name, kTable[i].cls);
    EXPECT_EQ(t.display_name, kTable[i].name);
    EXPECT_EQ(t.category, kTable[i].category);
    EXPECT_EQ(t.i18n_key, kTable[i].key);
    EXPECT_FALSE(t.is_custom());
  }
  // Categories are listed in the order they first occur among the types: in kTable "Output" comes
  // second because excel_writer precedes script_generator, the first "AI" type.
  EXPECT_EQ(types->categories(),
            (std::vector<std::string>{"Input", "Output", "AI", "Processing", "Control Flow", "Logic", "Automation"}));
  // One fewer than the types: python_code has an empty key and is left out of the map, not stored
  // with an empty value.
  EXPECT_EQ(node_i18n_map().size(), 36u);
  EXPECT_EQ(node_i18n_map().at("gemini_tts"), "geminiTts");
  EXPECT_EQ(node_i18n_map().at("write_text"), "writeText");
  EXPECT_EQ(node_i18n_map().count("python_code"), 0u);
}

TEST(Registry, TranslationKeys) {
  auto loop = node_types()->find("loop");
  // The name and description keys are built from the type's i18n key, the category key from the
  // category's text.
  EXPECT_EQ(loop->name_key(), "workflow.nodeTypes.loop.name");
  EXPECT_EQ(loop->desc_key(), "workflow.nodeTypes.loop.desc");
  EXPECT_EQ(loop->category_key(), "workflow.category.processing");
  // Category keys are just lower-cased; the space stays, so locale entries need "control flow"
  // with the space.
  EXPECT_EQ(category_key("Control Flow"), "workflow.category.control flow");
  EXPECT_EQ(category_key("AI"), "workflow.category.ai");
  // A type without an i18n key gives an empty string, not a key with a hole in the middle.
  EXPECT_EQ(node_types()->find("python_code")->name_key(), "");
  // Without a locale loaded the English texts stand.
  EXPECT_EQ(translated_name(*node_types()->find("write_text")), "Write Text to File");
  EXPECT_EQ(translated_category("Control Flow"), "Control Flow");
}

// Runs over the registered types themselves, so a new one is covered without editing this test. It
// checks the description first, then that a node created from it mirrors its ports.
TEST(Registry, EveryDescriptionIsCompleteAndBuildsItsPorts) {
  auto types = node_types();
  for (const auto& t : types->types()) {
    SCOPED_TRACE(t->type_id);
    EXPECT_FALSE(t->icon.empty());
    EXPECT_FALSE(t->description.empty());
    EXPECT_FALSE(t->outputs.empty());
    // insert() reports false for a name already there. Inputs, outputs and fields have a set each,
    // so a name may be shared between them but not repeated within one. Saved ports are matched by
    // name, so a repeated port name would make that match ambiguous.
    std::set<std::string> ins, outs, fields;
    for (const auto& p : t->inputs) EXPECT_TRUE(ins.insert(p.name).second) << p.name;
    for (const auto& p : t->outputs) EXPECT_TRUE(outs.insert(p.name).second) << p.name;
    for (const auto& f : t->fields) EXPECT_TRUE(fields.insert(f.name).second) << f.name;
    auto node = types->create(t->type_id, 3, 4);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->node_type(), t->type_id);
    EXPECT_EQ(node->x, 3);
    // Sizes are asserted before the loop because it walks both input lists with one index.
    ASSERT_EQ(node->inputs.size(), t->inputs.size());
    ASSERT_EQ(node->outputs.size(), t->outputs.size());
    for (std::size_t i = 0; i < t->inputs.size(); ++i) {
      EXPECT_EQ(node->inputs[i].name, t->inputs[i].name);
      EXPECT_EQ(node->inputs[i].required, t->inputs[i].required);
      EXPECT_TRUE(node->inputs[i].is_input);
    }
    // Ids are a prefix and eight lower-case hex digits; regex_match needs the whole string to fit,
    // so a longer id fails too.
    EXPECT_TRUE(std::regex_match(node->id, std::regex("node_[0-9a-f]{8}")));
    EXPECT_TRUE(std::regex_match(node->outputs[0].id, std::regex("port_[0-9a-f]{8}")));
  }
}

// Gathers the types that have secret settings and compares the whole map, so a setting that stops
// being secret fails here, and so does a newly secret one until it is added to the list.
TEST(Registry, PasswordFieldsAreTheSecretSettings) {
  auto types = node_types();
  std::map<std::string, std::vector<std::string>> secrets;
  for (const auto& t : types->types())
    if (auto s = t->secret_field_names(); !s.empty()) secrets[t->type_id] = s;
  EXPECT_EQ(secrets, (std::map<std::string, std::vector<std::string>>{{"api_request", {"auth_header"}},
                                                                         {"gemini_tts", {"api_key"}},
                                                                         {"script_generator", {"api_key"}},
                                                                         {"tts", {"api_key"}}}));
  // An older type id and an unknown one both give an empty list; neither throws.
  EXPECT_EQ(types->secret_field_names("youtube_download"), std::vector<std::string>{});
  EXPECT_EQ(types->secret_field_names("nope"), std::vector<std::string>{});
  EXPECT_TRUE(types->find("tts")->field("api_key")->is_secret());
}

TEST(Registry, CustomTypesFollowAndLaterIdsWinWhileOldSnapshotsStay) {
  NodeRegistry registry(builtin_node_types());
  // Taken before the change and kept, so the checks at the end can show that set_custom_types
  // leaves a snapshot already handed out as it was.
  auto before = registry.snapshot();
  NodeTypeInfo custom;
  custom.type_id = "loop";  // a custom type may reuse an id
  custom.display_name = "My Loop";
  custom.category = "Custom";
  custom.definition = Json{{"node_type", "loop"}};
  // A copy of the first custom type; only the id and category differ.
  NodeTypeInfo other = custom;
  other.type_id = "my_node";
  other.category = "Tools";
  registry.set_custom_types({std::make_shared<const NodeTypeInfo>(custom), std::make_shared<const NodeTypeInfo>(other)});
  auto after = registry.snapshot();
  // 37 built-in types plus 2 custom ones. The custom "loop" does not remove the built-in one from
  // the list; it only wins the lookup by id.
  EXPECT_EQ(after->size(), 39u);
  EXPECT_EQ(after->find("loop")->display_name, "My Loop");
  EXPECT_TRUE(after->find("loop")->is_custom());
  // A category that only custom types use is listed after the built-in ones.
  EXPECT_EQ(after->categories().back(), "Tools");
  EXPECT_EQ(before->size(), 37u);
  EXPECT_EQ(before->find("loop")->display_name, "Loop / Batch");
  // Each call replaces the whole custom list, so an empty one brings back just the built-in types.
  registry.set_custom_types({});
  EXPECT_EQ(registry.snapshot()->size(), 37u);
}

TEST(Registry, ConfigFieldRecords) {
  auto fields = node_types()->find("ffmpeg_command")->fields;
  Json preset = fields[1].to_json();
  EXPECT_EQ(preset["name"], "preset");
  EXPECT_EQ(preset["type"], "dropdown");
  EXPECT_EQ(preset["options"].size(), 23u);
  // An option with a caption is written as a [value, caption] pair; the regex mode options further
  // down, which have none, are plain strings.
  EXPECT_EQ(preset["options"][13], Json::array({"speed_0.5x", "Speed 0.5X"}));
  EXPECT_EQ(fields[1].options[13].caption_key, "workflow.ffmpeg.speed_0.5x");
  Json code = node_types()->find("python_code")->fields[0].to_json();
  EXPECT_EQ(code["height"], 300);
  // find() returning 0 means the default starts with this text; the rest of it is left unchecked.
  EXPECT_EQ(code["default"].get<std::string>().find("# Available variables:\n"), 0u);
  Json cat = node_types()->find("sheet_creator")->fields[0].to_json();
  EXPECT_EQ(cat["options_source"], "get_categories");
  Json mode = node_types()->find("regex")->fields[0].to_json();
  // Comparing the whole object also shows that unset extras such as "height" or "options_source"
  // are left out of the record, not written as null.
  EXPECT_EQ(mode, (Json{{"name", "mode"}, {"type", "dropdown"}, {"label", "Extract Mode"}, {"default", "all"},
                        {"options", {"all", "first", "groups"}}}));
  Json described = node_types()->find("find_string")->to_json();
  EXPECT_EQ(described["inputs"][1], (Json{{"name", "search"}, {"type", "text"}, {"description", "Substring to find"},
                                          {"required", false}}));
}

// ---- node model ------------------------------------------------------------------------

TEST(NodeModel, PortColoursAndKinds) {
  EXPECT_EQ(port_color("text"), "#06B6D4");
  EXPECT_EQ(port_color("video"), "#3B82F6");
  EXPECT_EQ(port_color("audio"), "#22C55E");
  EXPECT_EQ(port_color("json"), "#EAB308");
  EXPECT_EQ(port_color("file"), "#A855F7");
  EXPECT_EQ(port_color("any"), "#9CA3AF");
  // An unknown type name gets the colour of "text".
  EXPECT_EQ(port_color("weird"), "#06B6D4");
  // Lookup goes by the lower-case value and is case-sensitive. The upper-case member name is
  // output only, so "JSON" finds nothing below.
  EXPECT_EQ(port_type_from_value("json"), PortType::Json);
  EXPECT_EQ(port_type_member_name(PortType::Json), "JSON");
  EXPECT_EQ(port_type_member_name(PortType::Any), "ANY");
  EXPECT_FALSE(port_type_from_value("JSON").has_value());
  EXPECT_EQ(field_kind_from_value("folder_picker"), FieldKind::FolderPicker);
}

// Three cases matter: a key that is absent, a key stored as null, and a key the type does not
// declare.
TEST(NodeModel, SettingsFallBackToTheFieldDefaultAndKeepNullApartFromAbsent) {
  auto node = node_types()->create("text_template");
  EXPECT_EQ(node->setting("template"), "Hello {{var1}}!");
  // Reading a default does not store it, so the node still counts as unset and would follow a
  // later change of the default.
  EXPECT_FALSE(node->config.has("template"));
  // A stored null is a value: it hides the default "Hello {{var1}}!" and is written out by
  // to_dict, as the last check shows.
  node->config.set("template", nullptr);
  EXPECT_TRUE(node->setting("template").is_null());
  // With neither a stored value nor a declared field, the caller's fallback is returned.
  EXPECT_EQ(node->setting("undeclared", 7), 7);
  EXPECT_EQ(node->to_dict()["config"], (Json{{"template", nullptr}}));
}

TEST(NodeModel, RoundTripKeepsIdsAndPeersAndDropsUnknownPorts) {
  auto types = node_types();
  auto node = types->create("find_string", 10.5, -3);
  node->label = "Look";
  node->config.set("case_sensitive", "yes");
  // One input gets a peer and the other stays unconnected, so the record covers both forms: an id
  // and an explicit null.
  node->inputs[0].connected_to = "port_aaaaaaaa";
  Json rec = node->to_dict();
  EXPECT_EQ(rec["type"], "find_string");
  EXPECT_TRUE(rec["inputs"][1]["connected_to"].is_null());

  auto back = node_from_dict(types->find("find_string"), rec);
  // Equality of the whole records covers ids, peers, label, settings and the fractional and
  // negative positions at once.
  EXPECT_EQ(back->to_dict(), rec);

  // A saved port the type no longer has is dropped; the type's port keeps a fresh id.
  Json old = rec;
  // Renaming the saved port leaves the type's first input without a record. Its old id and its
  // peer port_aaaaaaaa go with the dropped record, as the next checks show.
  old["inputs"][0]["name"] = "haystack";
  // The record already holds a "search" port, so this is a second one of that name, placed after
  // it.
  old["inputs"].push_back({{"id", "port_bbbbbbbb"}, {"name", "search"}});  // no peer key: no peer
  auto rebuilt = node_from_dict(types->find("find_string"), old);
  EXPECT_NE(rebuilt->inputs[0].id, rec["inputs"][0]["id"]);
  EXPECT_FALSE(rebuilt->inputs[0].connected_to.has_value());
  // Saved records apply in order, so a later record of the same name has the last word.
  EXPECT_EQ(rebuilt->inputs[1].id, "port_bbbbbbbb");
  EXPECT_FALSE(rebuilt->inputs[1].connected_to.has_value());
  // The outputs were not touched, so the saved id still finds its port; an id no port has gives
  // null instead of throwing.
  EXPECT_EQ(rebuilt->get_port_by_id(rec["outputs"][2]["id"].get<std::string>())->name, "output");
  EXPECT_EQ(rebuilt->get_port_by_id("port_nothing"), nullptr);

  // A bare record: position 0, fresh id, empty settings.
  auto bare = node_from_dict(types->find("loop"), Json{{"type", "loop"}});
  EXPECT_EQ(bare->x, 0);
  EXPECT_TRUE(bare->config.values().empty());
  EXPECT_EQ(bare->label, "");
}

// Both the kind and the exact text are checked, since callers can see either. The last handler
// catches what is not a calderix::Error, so a JSON library exception escaping is reported with its
// record instead of ending the test.
TEST(NodeModel, RefusedRecordsAreInvalidInput) {
  auto types = node_types();
  const std::pair<Json, std::string> cases[] = {
      {Json::array({1}), "node record is not an object"},
      {Json("loop"), "node record is not an object"},
  };
  for (const auto& [record, message] : cases) {
    try {
      (void)node_from_dict(types->find("loop"), record);
      ADD_FAILURE() << record.dump() << ": built";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput) << record.dump();
      EXPECT_EQ(std::string(e.what()), message);
    } catch (...) {
      ADD_FAILURE() << record.dump() << ": not a calderix::Error";
    }
  }
}

TEST(NodeModel, WorkflowDocumentRoundTrip) {
  // The first node is a complete record, the second uses an older type id and has no ports or
  // label, and the third has a type the registry does not know.
  auto types = node_types();
  Json doc = {
      {"nodes",
       {{{"id", "node_00000001"}, {"type", "manual_input"}, {"x", 1}, {"y", 2}, {"label", ""},
         {"config", {{"text", "a\nb"}}},
         {"inputs", {{{"id", "port_00000001"}, {"name", "trigger"}, {"connected_to", nullptr}}}},
         {"outputs", {{{"id", "port_00000002"}, {"name", "content"}, {"connected_to", nullptr}},
                      {{"id", "port_00000003"}, {"name", "lines"}, {"connected_to", "port_00000004"}},
                      {{"id", "port_00000005"}, {"name", "count"}, {"connected_to", nullptr}}}}},
        {{"id", "node_00000002"}, {"type", "youtube_download"}, {"x", 0}, {"y", 0}},
        {{"id", "node_00000003"}, {"type", "no_such_type"}}}},
      {"connections",
       {{{"from_node_id", "node_00000001"}, {"from_port_id", "port_00000003"}, {"to_node_id", "node_00000002"},
         {"to_port_id", "port_00000004"}}}},
      {"version", "1.0"}};
  auto loaded = load_workflow(doc, *types);
  // An unknown type does not fail the load: its node is skipped and the type id reported in
  // unknown_types, leaving 2 of the 3 nodes.
  ASSERT_EQ(loaded.nodes.size(), 2u);
  // The older id youtube_download is resolved to the current type, so saving would write the new
  // id.
  EXPECT_EQ(loaded.nodes[1]->node_type(), "video_download");
  EXPECT_EQ(loaded.unknown_types, std::vector<std::string>{"no_such_type"});
  Json saved = workflow_document(loaded.nodes, loaded.connections);
  EXPECT_FALSE(saved.contains("version"));
  // Only the first node is compared, because the second gains a label, ports and its current type
  // id on loading and would not match its sparse record.
  EXPECT_EQ(saved["nodes"][0], doc["nodes"][0]);
  // Connections come back as written, even though the second node's record lists no port
  // port_00000004.
  EXPECT_EQ(saved["connections"], doc["connections"]);
  EXPECT_EQ(workflow_document(loaded.nodes, loaded.connections, true)["version"], "1.0");
  // An empty workflow is still a workflow.
  EXPECT_TRUE(load_workflow(Json{{"nodes", Json::array()}}, *types).nodes.empty());
}

// What is no workflow document at all is an error for the caller, never a run that
// "finished successfully" with nothing in it.
TEST(WorkflowDocument, RejectsWhatIsNoWorkflow) {
  auto types = node_types();
  // Built by moves only: copying a value this deep is what overflowed the stack.
  Json deep_config = Json::array();
  // Each pass wraps the value so far in one more array, which puts it 60,000 levels deep, far
  // beyond the limit of 1000.
  for (int i = 0; i < 60'000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep_config));
    deep_config = std::move(outer);
  }
  Json deep_doc = {{"nodes", Json::array({{{"id", "n"}, {"type", "manual_input"}, {"config", Json::object()}}})}};
  // Moved into place once the document around it exists, so the deep value is never copied.
  deep_doc["nodes"][0]["config"]["text"] = std::move(deep_config);
  struct Case {
    const char* name;
    Json doc;
    std::string message;
  } cases[] = {
      {"array", Json::array({1}), "Not a workflow document: expected an object with a node list"},
      {"empty object", Json::object(), "Not a workflow document: \"nodes\" is missing or not a list"},
      {"nodes not a list", Json{{"nodes", {{"a", 1}}}}, "Not a workflow document: \"nodes\" is missing or not a list"},
      {"connections not a list", Json{{"nodes", Json::array()}, {"connections", 3}},
       "Not a workflow document: \"connections\" is not a list"},
      {"setting nested 60,000 deep", std::move(deep_doc), "Workflow document nested too deeply (more than 1000 levels)"},
  };
  // By reference for the same reason: a loop variable by value would copy the deep document.
  for (auto& c : cases) {
    try {
      (void)load_workflow(c.doc, *types);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const Error& e) {
      // The case name is added to each check because one loop serves all the cases.
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput) << c.name;
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

TEST(WorkflowDocument, LoadsFromTextWithTheNestingBound) {
  auto types = node_types();
  // The same depth as text: 60,000 opening brackets and as many closing ones. The JSON is well
  // formed, so only its nesting can be the reason for refusing it.
  std::string deep = R"({"nodes": [{"id": "n", "type": "manual_input", "config": {"text": )" +
                     std::string(60'000, '[') + std::string(60'000, ']') + "}}]}";
  try {
    (void)load_workflow_text(deep, *types);
    ADD_FAILURE() << "loaded";
  } catch (const Error& e) {
    // The wording differs from that for an already built value, which tells the bound on parsing
    // from the check on the document.
    EXPECT_EQ(std::string(e.what()), "Not a workflow document: JSON nested too deeply (more than 1000 levels)");
  }
  try {
    (void)load_workflow_text("{\"nodes\": [", *types);
    ADD_FAILURE() << "loaded";
  } catch (const Error& e) {
    // Only the start is compared; what follows is the parser's own wording, shown if the check
    // fails.
    EXPECT_TRUE(std::string(e.what()).starts_with("Not a workflow document: parse error at line 1")) << e.what();
  }
  // The counterpart to the refusals: a short text with an id, a type and one setting is enough,
  // with no ports, position or connections.
  auto ok = load_workflow_text(R"({"nodes": [{"id": "n1", "type": "manual_input", "config": {"text": "a"}}]})", *types);
  ASSERT_EQ(ok.nodes.size(), 1u);
  EXPECT_EQ(ok.nodes[0]->config.get("text"), "a");
}

}  // namespace
}  // namespace calderix::workflow
