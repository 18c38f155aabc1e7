// The loading routine: the document variants it tolerates, placeholders for types this
// machine lacks, connection references by id, name or kind, and documents it refuses
// before anything was built.
#include <gtest/gtest.h>

#include "core/util/error.h"
#include "workflow/files/workflow_loading.h"

namespace calderix::workflow {
namespace {

// The tests pass JSON documents through the loader and examine what it staged: nodes, connections,
// missing types and notes about records. Records made here have empty port lists, which is enough
// for tests about positions, settings and types. Tests about connections need port ids, so they
// write ports by hand or serialise nodes created by the registry. The two lookups below then find
// a staged node by id and a port by name, so expectations need not depend on the order of nodes or
// ports.
Json node(const std::string& id, const std::string& type, double x = 100, double y = 50, Json config = Json::object()) {
  return {{"id", id}, {"type", type}, {"x", x}, {"y", y}, {"label", ""}, {"config", std::move(config)},
          {"inputs", Json::array()}, {"outputs", Json::array()}};
}

// Returns a pointer into the staged workflow, valid only while that lives, or null when no node
// has the id.
const BaseNode* find(const StagedWorkflow& s, const std::string& id) {
  for (const auto& n : s.loaded.nodes)
    if (n->id == id) return n.get();
  return nullptr;
}

// Inputs are searched first, so a name used on both sides gives the input port.
const Port* port(const BaseNode& n, const std::string& name) {
  for (const auto* list : {&n.inputs, &n.outputs})
    for (const auto& p : *list)
      if (p.name == name) return &p;
  return nullptr;
}

TEST(StageWorkflow, PositionsConfigAndAliases) {
  Json doc = {{"nodes", Json::array({node("a", "manual_input", 100, 50), node("b", "manual_input", 12000, 300),
                                     node("c", "text_template", 5, 5, Json::array()), node("d", "youtube_download")})},
              {"connections", Json::array()}};
  auto staged = stage_workflow(doc, *node_types());
  ASSERT_EQ(staged.loaded.nodes.size(), 4u);
  // Small coordinates are moved by 25000 on both axes: (100, 50) becomes (25100, 25050). Node b at
  // (12000, 300) keeps both numbers, so a small y beside a large x is not moved.
  EXPECT_EQ(find(staged, "a")->x, 25100);
  EXPECT_EQ(find(staged, "a")->y, 25050);
  EXPECT_EQ(find(staged, "b")->x, 12000);
  EXPECT_EQ(find(staged, "b")->y, 300);
  // Settings written as an empty list load as no settings instead of failing.
  EXPECT_TRUE(find(staged, "c")->config.values().empty());
  // The old type name is replaced by the current one, which is also what a save will write. It
  // counts as a known type, so nothing is reported missing.
  EXPECT_EQ(find(staged, "d")->to_dict()["type"], "video_download");
  EXPECT_TRUE(staged.missing_types.empty());
}

TEST(StageWorkflow, UnknownTypesBecomePlaceholdersThatSaveBackUnchanged) {
  // The settings mix text, a number and a nested list, and one port is wired while the other holds
  // null, so the whole-record comparison below would reveal a value lost or converted.
  Json sender = {{"id", "tg1"}, {"type", "telegram_sender"}, {"x", 25300.0}, {"y", 25040.0}, {"label", "Tell the team"},
                 {"config", {{"chat", "@team"}, {"retries", 3}, {"nested", {{"a", Json::array({1, 2})}}}}},
                 {"inputs", Json::array({Json{{"id", "port_in000001"}, {"name", "message"}, {"connected_to", "port_res00001"}}})},
                 {"outputs", Json::array({Json{{"id", "port_out00001"}, {"name", "sent"}, {"connected_to", nullptr}}})}};
  Json second = sender;
  second["id"] = "tg2";
  Json tmpl = {{"id", "t1"}, {"type", "text_template"}, {"x", 25000.0}, {"y", 25000.0}, {"label", ""},
               {"config", {{"template", "Hi"}}}, {"inputs", Json::array()},
               {"outputs", Json::array({Json{{"id", "port_res00001"}, {"name", "result"}, {"connected_to", nullptr}}})}};
  Json doc = {{"nodes", Json::array({tmpl, sender, second})},
              {"connections", Json::array({Json{{"from_node_id", "t1"}, {"from_port_id", "port_res00001"},
                                                {"to_node_id", "tg1"}, {"to_port_id", "port_in000001"}}})}};
  auto staged = stage_workflow(doc, *node_types());

  ASSERT_EQ(staged.loaded.nodes.size(), 3u);
  // Two nodes have this type, yet it is listed once.
  EXPECT_EQ(staged.missing_types, std::vector<std::string>{"telegram_sender"});
  const BaseNode* p = find(staged, "tg1");
  ASSERT_TRUE(p);
  EXPECT_TRUE(is_placeholder(*p));
  EXPECT_FALSE(is_placeholder(*find(staged, "t1")));
  EXPECT_EQ(node_record(*p), sender);  // what the canvas writes back is the record as it came
  ASSERT_EQ(staged.loaded.connections.size(), 1u);
  // The template's output came in with a null connected_to; staging fills it from the connection
  // list, even though the other end is a placeholder.
  EXPECT_EQ(find(staged, "t1")->outputs[0].connected_to, "port_in000001");

  NodeContext ctx;
  // The lookup returns a const pointer, but execute is not a const method.
  auto* mutable_node = const_cast<BaseNode*>(p);
  try {
    mutable_node->execute(Json::object(), ctx);
    FAIL() << "a placeholder ran";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    EXPECT_NE(std::string(e.what()).find("telegram_sender"), std::string::npos);
  }
}

TEST(StageWorkflow, ConnectionReferencesResolveByIdNameOrKind) {
  auto types = node_types();
  // Nodes from the registry carry generated ids and their full set of ports, which the name and
  // kind lookups need.
  auto reader = types->create("file_reader");
  auto loop = types->create("loop");
  auto tmpl = types->create("text_template");
  Json doc = {{"nodes", Json::array({reader->to_dict(), loop->to_dict(), tmpl->to_dict()})},
              {"connections",
               Json::array({
                   // by port name, as the assistant writes them
                   Json{{"from_node_id", reader->id}, {"from_port_id", "lines"}, {"to_node_id", loop->id},
                        {"to_port_id", "items"}},
                   // by the target port's kind
                   Json{{"from_node_id", reader->id}, {"from_port_id", "content"}, {"to_node_id", tmpl->id},
                        {"to_port_id", "text"}},
                   // a node that is not in the document: dropped
                   Json{{"from_node_id", "node_gone"}, {"from_port_id", "x"}, {"to_node_id", tmpl->id},
                        {"to_port_id", "var2"}},
                   // an unresolvable reference stays as it was
                   Json{{"from_node_id", reader->id}, {"from_port_id", "nonsense"}, {"to_node_id", tmpl->id},
                        {"to_port_id", "var3"}},
               })}};
  auto staged = stage_workflow(doc, *types);
  const auto& c = staged.loaded.connections;
  // Four connections went in and the one to the unknown node was dropped, so the "nonsense" one
  // moves up to index 2.
  ASSERT_EQ(c.size(), 3u);
  const BaseNode& r = *find(staged, reader->id);
  const BaseNode& l = *find(staged, loop->id);
  const BaseNode& t = *find(staged, tmpl->id);
  EXPECT_EQ(c[0]["from_port_id"], port(r, "lines")->id);
  EXPECT_EQ(c[0]["to_port_id"], port(l, "items")->id);
  // An input's connected_to holds the id of the output port feeding it, not the id of the node.
  EXPECT_EQ(port(l, "items")->connected_to, port(r, "lines")->id);
  EXPECT_EQ(c[1]["to_port_id"], port(t, "var1")->id);  // the first text input
  // The two ends are resolved separately: "nonsense" stays as written while "var3" on the same
  // connection still becomes a port id.
  EXPECT_EQ(c[2]["from_port_id"], "nonsense");
  EXPECT_EQ(c[2]["to_port_id"], port(t, "var3")->id);
}

TEST(StageWorkflow, RefusesWhatIsNoWorkflow) {
  struct Case {
    const char* text;
    const char* message_part;
  };
  std::string deep(1200, '[');
  std::vector<Case> cases = {
      {"{\"nodes\": [", "unexpected end"},
      {"[1, 2]", "expected an object"},
      {"{\"connections\": []}", "\"nodes\" is missing"},
      {"{\"nodes\": [], \"connections\": 5}", "\"connections\" is not a list"},
      // One node per id (an unknown type's placeholder too).
      {R"({"nodes": [{"id": "n1", "type": "manual_input"}, {"id": "n2", "type": "manual_input"},
                     {"id": "n1", "type": "not_a_type"}]})",
       "Two nodes have the id \"n1\": each node needs an id of its own"},
  };
  // Kind and message are both checked, hence the try block instead of EXPECT_THROW. The message is
  // matched by part, so wording around it may change. FAIL leaves the whole test, so an accepted
  // document also ends the cases after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      stage_workflow_text(c.text, *node_types());
      FAIL() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(stage_workflow_text("{\"nodes\": " + deep, *node_types()), Error);
}

// Every record that does not reach the canvas as written is noted; a record without a
// type is not counted among the placeholders (it is not one).
TEST(StageWorkflow, RecordsLeftOutOrChangedAreNoted) {
  using Kind = RecordNote::Kind;
  // The label differs from the id to show which of them a note uses: this record is reported as
  // "Ask", while the unlabelled p is reported by its id.
  Json labelled = node("b", "manual_input");
  labelled["label"] = "Ask";
  labelled["config"] = "oops";
  Json no_type = node("t", "manual_input");
  no_type.erase("type");
  Json list_config = node("c", "manual_input", 100, 50, Json::array());
  // The document has no "connections" key at all, which loads as an empty list; only a value of
  // the wrong type is refused. The positions here matter, because each note carries the record's
  // index in this array, counting the ones left out: 42 is 2 and p is 6.
  Json doc = {{"nodes", Json::array({Json{{"id", "x"}}, node("a", "manual_input"), 42, labelled, no_type, list_config,
                                     node("p", "telegram_sender", 100, 50, 7)})}};
  auto staged = stage_workflow(doc, *node_types());
  std::vector<std::string> ids;
  for (const auto& n : staged.loaded.nodes) ids.push_back(n->id);
  // Records without a type, or that are not objects, are left out. Those with unusable settings
  // stay and merely lose the settings.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "p"}));
  EXPECT_EQ(staged.missing_types, std::vector<std::string>{"telegram_sender"});
  // A list is the old files' way of writing "no settings": no news for the user.
  const std::vector<RecordNote> expected = {
      {Kind::NoType, 0, "x", ""},          {Kind::NotARecord, 2, "", ""}, {Kind::SettingsDropped, 3, "Ask", ""},
      {Kind::NoType, 4, "t", ""},          {Kind::SettingsDropped, 6, "p", ""},
  };
  // Notes are compared in order, so they have to follow the order of the records in the document.
  EXPECT_EQ(staged.record_notes, expected);
  EXPECT_TRUE(find(staged, "b")->config.values().empty());
  EXPECT_TRUE(staged.loaded.connections.empty());
}

}  // namespace
}  // namespace calderix::workflow
