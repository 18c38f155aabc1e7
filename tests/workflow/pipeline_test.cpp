// A document of built-in nodes loaded through the registry and run end to end: manual
// input -> loop -> template -> find string, with a JSON parser feeding the template.
#include <gtest/gtest.h>

#include "core/util/log.h"
#include "workflow/workflow_document.h"
#include "workflow/workflow_engine.h"

namespace calderix::workflow {
namespace {

Json port_of(const Json& node_record, const char* side, const char* name) {
  for (const auto& p : node_record[side])
    if (p["name"] == name) return p["id"];
  throw std::logic_error(name);
}

TEST(Pipeline, BuiltInNodesRunFromADocument) {
  log::set_default_output(false);
  auto types = node_types();
  auto make = [&](const char* type, Json config) {
    auto n = types->create(type);
    for (const auto& [k, v] : config.items()) n->config.set(k, v);
    return Json(n->to_dict());
  };
  Json input = make("manual_input", {{"text", "Anh\n\nBình\nChâu"}});
  Json loop = make("loop", {{"delay_ms", 0}});
  Json script = make("manual_input", {{"text", R"({"title": "Ngày mới"})"}});
  Json parser = make("json_parser", {{"extract_path", "$.title"}});
  Json tmpl = make("text_template", {{"template", "{{var1}} - {{var2}}"}});
  Json find = make("find_string", {{"search", "bình"}});
  auto wire = [](const Json& from, const char* out, const Json& to, const char* in) {
    return Json{{"from_node_id", from["id"]}, {"from_port_id", port_of(from, "outputs", out)},
                {"to_node_id", to["id"]}, {"to_port_id", port_of(to, "inputs", in)}};
  };
  // The script nodes come first in the document so the parser runs before the loop (node
  // order breaks ties); listed after it, the parser would run after the loop's passes.
  Json doc = {{"nodes", {script, input, parser, loop, tmpl, find}},
              {"connections",
               {wire(input, "lines", loop, "items"), wire(loop, "current_item", tmpl, "var1"),
                wire(script, "content", parser, "json_input"), wire(parser, "result", tmpl, "var2"),
                wire(tmpl, "result", find, "text")}}};

  auto loaded = load_workflow(Json::parse(doc.dump()), *types);
  ASSERT_EQ(loaded.nodes.size(), 6u);
  FakeSleeper sleeper;
  std::vector<std::string> found;
  WorkflowEngine engine(loaded.nodes, loaded.connections, {},
                        [&](const ExecutionLog& l) {
                          if (l.node_name == "Find String" && l.status == LogStatus::Completed) found.push_back(l.message);
                        },
                        {&real_clock(), &sleeper, false});
  auto r = engine.run();
  EXPECT_EQ(r.status, RunStatus::Completed);
  // The template runs once per kept line, each time with the parser's title.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_NE(found[0].find("'found': 'false'"), std::string::npos);
  EXPECT_NE(found[1].find("'text': 'Bình - Ngày mới'"), std::string::npos);
  EXPECT_NE(found[1].find("'found': 'true'"), std::string::npos);
  EXPECT_EQ(r.outputs[find["id"].get<std::string>()]["text"], "Châu - Ngày mới");
  EXPECT_EQ(workflow_document(loaded.nodes, loaded.connections), doc);
  log::set_default_output(true);
}

}  // namespace
}  // namespace calderix::workflow
