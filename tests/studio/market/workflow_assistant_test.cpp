/*
 * Follows an assistant request from the node types it describes, through the server's reply, to a
 * workflow whose connections and positions are settled. The free functions are tested alone first:
 * building the request, parsing the reply, then process_generated_workflow, which rewrites the
 * JSON in place. The fixture tests run generate_workflow, which joins these steps over HTTP,
 * against a fake account server or one that echoes the request. Log lines go to a sink the fixture
 * owns, so the token can be searched for in the log as well as in the errors.
 */
#include <gtest/gtest.h>

#include <thread>

#include "studio/market/workflow_assistant.h"
#include "core/util/cancel.h"
#include "core/util/error.h"
#include "fakes/fake_account_market.h"
#include "workflow/custom_nodes/custom_node.h"

namespace calderix::market {
namespace {

using testing::Answer;

// Built on first use and shared by the tests. The reference is const, so no test can alter the
// registry for another.
const workflow::NodeTypeSnapshot& builtin() {
  static const workflow::NodeTypeSnapshot s(workflow::builtin_node_types());
  return s;
}

// The chat input has no type on purpose: the description has to fill in "any" for it.
Json telegram_definition() {
  return Json{{"id", "telegram_sender"},
              {"display_name", "Telegram"},
              {"inputs", Json::array({Json{{"name", "message"}, {"type", "text"}}, Json{{"name", "chat"}}})},
              {"outputs", Json::array({Json{{"name", "sent"}, {"type", "text"}}})},
              {"code", "outputs = {}"}};
}

// Carries no port records, as processing adds those, and a fixed position that later checks can
// recognise.
Json node(const std::string& id, const std::string& type) { return Json{{"id", id}, {"type", type}, {"x", 10}, {"y", 20}}; }

// Port ids are generated during processing, so an expected connection can only be built
// afterwards, by looking the id up under the port's name. An unknown name gives "", which matches
// no generated id.
std::string port_id(const Json& rec, const char* list, const std::string& name) {
  for (const auto& p : rec[list])
    if (p["name"] == name) return p["id"];
  return "";
}

TEST(AssistantRequest, DescribesTypesBeyondTheStandardSetAndKeepsKeyOrder) {
  const Json described = describe_node_types(builtin(), {});
  // The count is pinned: a further built-in type that gets described means changing this number
  // and the 23 below.
  EXPECT_EQ(described.size(), 22u);
  for (const auto& d : described) {
    const std::string category = d["category"];
    EXPECT_TRUE(category == "Input" || category == "Output" || category == "Logic" || category == "Automation") << category;
    for (const auto& p : d["inputs"]) EXPECT_TRUE(p["type"].get<std::string>().starts_with("PortType.")) << p;
  }
  // A custom type loaded from the folder is described from its definition, types as given.
  const auto custom = workflow::custom_node_type(telegram_definition());
  const Json with_custom = describe_node_types(builtin(), {custom});
  ASSERT_EQ(with_custom.size(), 23u);
  // The custom type comes last and keeps its plain "text", where built-in inputs carry the
  // PortType. prefix.
  EXPECT_EQ(with_custom.back(), Json::parse(R"({"type":"telegram_sender","name":"Telegram","category":"Custom",
      "inputs":[{"name":"message","type":"text"},{"name":"chat","type":"any"}],"outputs":[{"name":"sent","type":"text"}]})"));

  const Json body = generation_request("ana", std::nullopt, "Do it", Json::array(), {});
  // Comparing the dumped text pins the key order too, and shows that a missing token is sent as
  // null, not left out.
  EXPECT_EQ(body.dump(), R"({"username":"ana","token":null,"prompt":"Do it","custom_nodes":[],"modules":[]})");
  EXPECT_EQ(generation_path({}), GENERATE_PATH);
  EXPECT_EQ(generation_path({"browser", "ffmpeg"}), GENERATE_MINIMAL_PATH);
}

// The reply may have chatter before and after the JSON object, on the same line or on others; the
// object is still found and its workflow returned.
TEST(AssistantReply, StatusBodyAndRefusalRules) {
  const std::string ok = R"({"status":"success","workflow":{"nodes":[],"connections":[]}})";
  EXPECT_EQ(parse_generation_reply(200, ok)["nodes"], Json::array());
  EXPECT_EQ(parse_generation_reply(200, "Here you go:\n" + ok + "\nEnjoy!")["connections"], Json::array());
  EXPECT_EQ(parse_generation_reply(200, "Sure! " + ok + " Hope that helps.")["nodes"], Json::array());
  struct Case {
    int status;
    std::string body, error;
  };
  const std::string prose(300, 'x');
  // The rows show which check comes first: a 401 fails even with a good body, and braces in the
  // wrong order count as no JSON, while braces around unreadable text give the Invalid JSON
  // message. The quoted reply stops at 200 characters, counted from its start: in the oops row the
  // 16 characters in front leave room for 184 of the x's. An error status without a message
  // becomes "Unknown error".
  const std::vector<Case> cases = {
      {401, ok, "Server Error: 401"},
      {500, "", "Server Error: 500"},
      {200, prose, "Server returned non-JSON: " + prose.substr(0, 200)},
      {200, "} backwards {", "Server returned non-JSON: } backwards {"},
      {200, "oops {not json} " + prose, "Invalid JSON from server. Raw: " + ("oops {not json} " + prose).substr(0, 200)},
      {200, R"({"status":"error","error":"Quota used up"})", "Quota used up"},
      {200, R"({"status":"fail"})", "Unknown error"},
      {200, R"({"status":"success","workflow":[1]})", "The reply holds no workflow"},
  };
  for (const auto& c : cases) {
    try {
      parse_generation_reply(c.status, c.body);
      ADD_FAILURE() << c.body;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// The first connection names real ports and comes back with their generated ids. The second names
// "nope", which is no output of the loop node, so it is dropped and one of two remains.
TEST(AssistantWorkflow, ConnectionsByPortNameBecomePortIds) {
  Json wf = {{"nodes", Json::array({node("a", "video_list"), node("b", "loop"), node("c", "video_download")})},
             {"connections", Json::array({Json{{"from_node_id", "a"}, {"from_port_id", "videos"}, {"to_node_id", "b"}, {"to_port_id", "items"}},
                                          Json{{"from_node_id", "b"}, {"from_port_id", "nope"}, {"to_node_id", "c"}, {"to_port_id", "url"}}})},
             {"name", "kept"}};
  process_generated_workflow(wf, builtin(), {});
  ASSERT_EQ(wf["connections"].size(), 1u);
  const Json& c = wf["connections"][0];
  EXPECT_EQ(c, (Json{{"from_node_id", "a"}, {"from_port_id", port_id(wf["nodes"][0], "outputs", "videos")},
                     {"to_node_id", "b"}, {"to_port_id", port_id(wf["nodes"][1], "inputs", "items")}}));
  EXPECT_TRUE(c["from_port_id"].get<std::string>().starts_with("port_"));
  // Processing rewrites only what it has to: a member it has no use for and a usable position come
  // through unchanged.
  EXPECT_EQ(wf["name"], "kept");
  EXPECT_EQ(wf["nodes"][1]["inputs"][0]["connected_to"], nullptr);
  EXPECT_EQ(wf["nodes"][2]["x"], 10);
}

// Positions that are not finite numbers the canvas reaches go beside the others; ordinary
// positions (negative, zero, far but reachable, a number sent as text) stay where they are.
TEST(AssistantWorkflow, UnusablePositionsArePlacedBesideTheOthers) {
  // Takes Json values instead of numbers so that a coordinate can also be a text such as "NaN".
  auto at = [](const char* id, Json x, Json y) {
    Json n = node(id, "loop");
    n["x"] = std::move(x);
    n["y"] = std::move(y);
    return n;
  };
  // Only x is erased. A node with half a position is treated like one with none, and its y is
  // replaced too.
  Json missing = node("m", "loop");
  missing.erase("x");
  // The first four positions are usable, the last four are not: two hold texts that name no finite
  // number, one has a y of 1e308, which is finite but out of reach, and one lacks x.
  Json wf = {{"nodes", Json::array({at("a", 100, 200), at("b", -50, 0), at("c", 40000, 300), at("d", "120", " 80 "),
                                    at("nan", "NaN", 100), at("far", 10, 1e308), at("inf", "-inf", 5), missing})}};
  process_generated_workflow(wf, builtin(), {});
  const Json& nodes = wf["nodes"];
  struct Expect {
    // The fourth entry was sent as "120" and " 80 ", so numbers in text are read with the blanks
    // around them ignored.
    std::size_t index;
    double x, y;
  } kept[] = {{0, 100, 200}, {1, -50, 0}, {2, 40000, 300}, {3, 120, 80}};
  for (const auto& e : kept) {
    SCOPED_TRACE(nodes[e.index]["id"].get<std::string>());
    EXPECT_EQ(nodes[e.index]["x"].get<double>(), e.x);
    EXPECT_EQ(nodes[e.index]["y"].get<double>(), e.y);
  }
  EXPECT_TRUE(nodes[0]["x"].is_number_integer()) << "a number sent stays as sent";
  // The row starts 300 to the right of the rightmost usable node, c at 40000, and grows by 300
  // each time: 40300, 40600, 40900, 41200. All four take the smallest usable y, which is 0 from
  // node b; the unusable nodes have no say in either value.
  double next = 40000 + 300;
  for (std::size_t i = 4; i < nodes.size(); ++i) {
    SCOPED_TRACE(nodes[i]["id"].get<std::string>());
    EXPECT_EQ(nodes[i]["x"].get<double>(), next);
    EXPECT_EQ(nodes[i]["y"].get<double>(), 0.0) << "the top of the others";
    next += 300;
  }
}

// Neither x nor y names a port here, so nothing resolves and the list is kept whole. Chaining must
// not step in, although these two types do get linked when no connections were sent.
TEST(AssistantWorkflow, UnresolvableConnectionsStayAsSentWithoutAutoConnect) {
  const Json sent = Json::array({Json{{"from_node_id", "a"}, {"from_port_id", "x"}, {"to_node_id", "b"}, {"to_port_id", "y"}}});
  Json wf = {{"nodes", Json::array({node("a", "video_list"), node("b", "loop")})}, {"connections", sent}};
  process_generated_workflow(wf, builtin(), {});
  EXPECT_EQ(wf["connections"], sent);
}

TEST(AssistantWorkflow, ChainsNodesWhenNoConnectionCame) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> nodes;  // id, type
    // from index, port name, to index, port name; by_name: names instead of ids
    struct Link {
      int from;
      std::string out;
      int to;
      std::string in;
      bool by_name = false;
    };
    std::vector<Link> links;
  };
  // Each row gives the nodes and the links expected between them, as indexes into the node list.
  // Links join neighbours only: with mystery in between, video_list is not joined to loop, though
  // the first row links the two when adjacent. One pair may get several links, as find_string and
  // if_condition do, and the one marked true keeps port names in place of ids. In the last row
  // only message is linked and chat stays open.
  const std::vector<Case> cases = {
      {{{"a", "video_list"}, {"b", "loop"}, {"c", "video_download"}}, {{0, "videos", 1, "items"}, {1, "current_item", 2, "url"}}},
      {{{"f", "find_string"}, {"i", "if_condition"}}, {{0, "text", 1, "data", true}, {0, "found", 1, "condition"}}},
      // A type outside the registry has no port records, so nothing connects to it.
      {{{"a", "video_list"}, {"m", "mystery"}, {"b", "loop"}}, {}},
      {{{"a", "file_reader"}, {"b", "telegram_sender"}}, {{0, "lines", 1, "message"}}},
  };
  // The same definition feeds this map and the registry below, so both views of the custom node
  // agree on its ports.
  const CustomDefinitions custom = {{"telegram_sender", telegram_definition()}};
  workflow::NodeTypeList types = workflow::builtin_node_types();
  types.push_back(workflow::custom_node_type(telegram_definition()));
  const workflow::NodeTypeSnapshot with_custom(types);
  for (const auto& c : cases) {
    Json wf = {{"nodes", Json::array()}};
    for (const auto& [id, type] : c.nodes) wf["nodes"].push_back(node(id, type));
    process_generated_workflow(wf, with_custom, custom);
    const Json& nodes = wf["nodes"];
    Json expected = Json::array();
    for (const auto& l : c.links) {
      const std::string a = nodes[l.from]["id"], b = nodes[l.to]["id"];
      if (l.by_name)
        expected.push_back(Json{{"from_node_id", a}, {"to_node_id", b}, {"from_port_id", l.out}, {"to_port_id", l.in}});
      else
        expected.push_back(Json{{"from_node_id", a}, {"from_port_id", port_id(nodes[l.from], "outputs", l.out)},
                                {"to_node_id", b}, {"to_port_id", port_id(nodes[l.to], "inputs", l.in)}});
    }
    EXPECT_EQ(wf["connections"], expected) << nodes.dump();
    if (c.nodes[1].second == "mystery") {
      // The record has to be absent, not an empty list: an unknown type gets no ports at all.
      EXPECT_FALSE(nodes[1].contains("inputs"));
    }
  }

  // A lone node has no neighbour, so the connections member is not even created, whereas the
  // mystery row above ends with an empty list.
  Json single = {{"nodes", Json::array({node("a", "loop")})}};
  process_generated_workflow(single, builtin(), {});
  EXPECT_FALSE(single.contains("connections"));
}

class AssistantClientTest : public ::testing::Test {
 protected:
  testing::FakeAccountMarket server;
  std::vector<std::string> lines;
  // Copies each line, as a string_view need not outlive the call, and captures this, so the sink
  // is tied to the fixture's lifetime.
  LineSink sink = [this](std::string_view l) { lines.emplace_back(l); };

  // Gives a complete request; a test then overrides just the field it is about, such as base_url
  // or timeout.
  GenerationInput input(std::vector<std::string> modules = {}) {
    GenerationInput in;
    in.base_url = server.base_url();
    in.username = "ana";
    in.token = "tok-secret-123";
    in.prompt = "Download and flip";
    in.modules = std::move(modules);
    return in;
  }
};

TEST_F(AssistantClientTest, SendsTheTokenOnlyInTheBodyAndNeverPrintsIt) {
  server.answer_generation(Answer::json(
      {{"status", "success"}, {"workflow", {{"nodes", Json::array({node("a", "video_list"), node("b", "loop")})}}}}));
  const Json wf = generate_workflow(input({"browser", "ffmpeg"}), builtin(), {}, nullptr, sink);
  // The reply held two nodes and no connections, so the one link shows that generate_workflow also
  // processes what it has parsed.
  EXPECT_EQ(wf["connections"].size(), 1u);
  const auto reqs = server.server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, GENERATE_MINIMAL_PATH);
  EXPECT_FALSE(reqs[0].has_header("Authorization"));
  EXPECT_EQ(reqs[0].json()["token"], "tok-secret-123");
  EXPECT_EQ(reqs[0].json()["modules"], Json::array({"browser", "ffmpeg"}));
  // With no lines the loop below would pass without checking anything.
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l.find("tok-secret-123"), std::string::npos) << l;
}

// A refusal that quotes the request body (the token travels in it) reaches neither the error
// the dialog shows nor the log.
TEST_F(AssistantClientTest, ARefusalEchoingTheBodyNeverShowsTheToken) {
  struct Case {
    const char* what;
    std::function<Answer(const std::string& body)> answer;
  };
  // Each row sends the request back by a different road to failure. In the page row the text
  // between the tags is the request's own JSON object, which has no status member.
  const std::vector<Case> cases = {
      {"error member", [](const std::string& b) { return Answer::json({{"status", "error"}, {"error", "Bad request " + b}}); }},
      {"error page", [](const std::string& b) { return Answer::text("<pre>" + b + "</pre>", 200); }},
      {"broken JSON", [](const std::string& b) { return Answer::text("{oops} " + b, 200); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeServer echo;
    // The handler refers to c, which holds because echo is created and destroyed within this pass
    // of the loop.
    echo.on("POST", std::string(GENERATE_PATH), [&](const testing::RecordedRequest& r) { return c.answer(r.body); });
    auto in = input();
    in.base_url = echo.base_url();
    lines.clear();
    try {
      generate_workflow(in, builtin(), {}, nullptr, sink);
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).find("tok-secret-123"), std::string::npos) << e.what();
    }
    for (const auto& l : lines) EXPECT_EQ(l.find("tok-secret-123"), std::string::npos) << l;
  }
}

// A long reply quoting the token where a shown part of it ends (the error's 200 characters,
// the log's 1,000): no piece of the token is kept, the cut coming after the mask.
TEST_F(AssistantClientTest, AReplyQuotingTheTokenAtACutKeepsNoPieceOfIt) {
  for (const std::size_t cut : {std::size_t{200}, std::size_t{1000}}) {
    SCOPED_TRACE(cut);
    testing::FakeServer echo;
    echo.on("POST", std::string(GENERATE_PATH), [&](const testing::RecordedRequest& r) {
      // Places the limit inside the token: for 200 there are 193 dots, so the last seven
      // characters shown would be "tok-sec" and the rest falls beyond. Cutting first would leave a
      // stump that a search for the whole token no longer finds to mask.
      return Answer::text(std::string(cut - 7, '.') + r.json()["token"].get<std::string>() + " refused", 200);
    });
    auto in = input();
    in.base_url = echo.base_url();
    lines.clear();
    try {
      generate_workflow(in, builtin(), {}, nullptr, sink);
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      // Searches for the seven-character stump, since a search for the whole token would pass even
      // if the cut had left a piece of it.
      EXPECT_EQ(std::string(e.what()).find("tok-sec"), std::string::npos) << e.what();
    }
    ASSERT_FALSE(lines.empty());
    for (const auto& l : lines) EXPECT_EQ(l.find("tok-sec"), std::string::npos) << l;
  }
}

// The times are spread apart on purpose: the answer is held for 30 seconds, the client gives up
// after 20, and the cancel comes as soon as the request has arrived, so it should end the call
// long before the timeout could.
TEST_F(AssistantClientTest, CancelAbortsARequestTheServerHoldsBack) {
  server.answer_generation(Answer::json({{"status", "success"}, {"workflow", {{"nodes", Json::array()}}}})
                               .after(std::chrono::seconds(30)));
  auto in = input();
  in.timeout = std::chrono::seconds(20);
  CancelToken cancel;
  std::thread stopper([&] {
    // Waiting for the request makes sure the cancel hits a call in progress and not one that has
    // yet to start.
    server.server().wait_for_requests(1, std::chrono::seconds(10));
    cancel.cancel();
  });
  try {
    generate_workflow(in, builtin(), {}, &cancel, sink);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Cancelled) << e.what();
  }
  // The thread uses cancel and the server by reference, and destroying a thread that was not
  // joined ends the program, so it is joined before they go out of scope.
  stopper.join();
}

// The assistant reports a refused address by throwing, so a caller has to be ready for an Error
// even when no server was contacted.
TEST_F(AssistantClientTest, PlainHttpAccountAddressIsRefusedBeforeSending) {
  auto in = input();
  in.base_url = "http://account.calderix.invalid";
  EXPECT_THROW(generate_workflow(in, builtin(), {}, nullptr, sink), Error);
}

}  // namespace
}  // namespace calderix::market
