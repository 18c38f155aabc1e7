// The risky-node scanner and the secret scrubber over documents with each risky type.
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "fakes/shipped_locales.h"
#include "workflow/custom_nodes/custom_node.h"
#include "workflow/review/risky_nodes.h"
#include "workflow/review/secret_scrubber.h"
#include "workflow/workflow_document.h"
#include "workflow/wiring.h"

namespace calderix::workflow {
namespace {

using testing::wire;

// Gives the saved form of a fresh node of the given type, the shape the scanner and the scrubber
// read. An unknown type throws, so a misspelt name stops the test here instead of leading to a
// null node.
Json record(const std::string& type, Json config, const std::string& label = "") {
  auto node = node_types()->create(type);
  if (!node) throw std::logic_error("no type " + type);
  // The caller's settings take the place of the whole config. One left out is expected to read as
  // the type's default, as the empty python_code case below checks.
  node->config.replace(std::move(config));
  node->label = label;
  return node->to_dict();
}

// Keeps the nodes in the order given. Tests that index several findings rely on this, since they
// expect findings in document order.
Json document(std::vector<Json> nodes, Json connections = Json::array()) {
  return {{"nodes", nodes}, {"connections", connections}};
}

TEST(RiskyNodes, EachRiskyTypeWithTheExactTextItRuns) {
  // A row of the table: the saved node, a piece of the reason, and either the whole detail or a
  // piece of it. Each row fills one of the two detail fields and leaves the other empty.
  struct Case {
    Json node;
    std::string reason_has;
    std::string detail;  // exact; "" with detail_has below
    std::string detail_has;
  };
  // The exact rows also fix what stands in for a missing value and what is left out: an
  // api_request without a url reads "DELETE -", and the browser_control token does not appear
  // beside its commands.
  const Case cases[] = {
      {record("python_code", {{"code", "import os\nos.remove('x')"}}), "Python", "import os\nos.remove('x')", ""},
      // An unset setting reads as the type's default: the code that would run.
      {record("python_code", Json::object()), "Python", "", "result = 'output'"},
      {record("run_command", {{"command", "rm -rf ~/data"}, {"cwd", "/tmp"}}), "command", "rm -rf ~/data\n(cwd: /tmp)", ""},
      {record("batch_process", {{"working_dir", "C:/bat"}}), "batch", "", "batch_file: -"},
      {record("ffmpeg_command", {{"preset", "custom"}, {"command", "-i {input} -f null -"}}), "ffmpeg",
       "ffmpeg -i {input} -f null -\n(preset: custom)", ""},
      // A preset runs the preset's command, whatever the stored command says.
      {record("ffmpeg_command", {{"preset", "extract_audio"}, {"command", "stale"}}), "ffmpeg", "", "-vn"},
      {record("api_request", {{"method", "DELETE"}}), "HTTP", "DELETE -", ""},
      {record("browser_control", {{"commands", "[{\"action\":\"open\"}]"}, {"token", "t0k"}}), "browser",
       "[{\"action\":\"open\"}]", ""},
      {record("browser_action", {{"action", "type"}, {"selector", "#q"}, {"value", "hello"}}), "browser",
       "type #q\nvalue: hello", ""},
      {record("browser_extract", {{"selector", "a.item"}}), "browser", "extract a.item (text, href)", ""},
      {record("write_text", {{"full_path", "/etc/passwd"}}), "files", "/etc/passwd", ""},
      {record("save_folder", {{"action", "move"}, {"output_folder", "/srv"}}), "files", "move -> /srv", ""},
      {record("output", Json::object()), "files", ".cache/workflow_output/output.json", ""},
      {record("excel_writer", {{"file_path", "/x.xlsx"}}), "files", "/x.xlsx", ""},
  };
  for (const auto& c : cases) {
    // The manual_input in front is the control: one finding means that it was passed over and the
    // node under test was not.
    auto found = scan_risky_nodes(document({record("manual_input", Json::object()), c.node}));
    // An ASSERT, because found[0] below would read past the end of an empty result. It leaves the
    // test, so the rows after a failing one are not tried.
    ASSERT_EQ(found.size(), 1u) << c.node["type"];
    const RiskyNode& r = found[0];
    EXPECT_EQ(r.node_id, c.node["id"]);
    EXPECT_EQ(r.type, c.node["type"]);
    EXPECT_NE(r.reason.find(c.reason_has), std::string::npos) << r.reason;
    // Without this guard a row that only fills detail_has would be compared with an empty detail
    // and fail.
    if (!c.detail.empty()) { EXPECT_EQ(r.detail, c.detail) << c.node["type"]; }
    if (!c.detail_has.empty()) { EXPECT_NE(r.detail.find(c.detail_has), std::string::npos) << r.detail; }
  }
}

// Neither risky node stores the text it would run: the url and the batch file arrive over
// connections, so the scanner has to go back to the source node's config to find them.
TEST(RiskyNodes, UrlsAndBatchFilesAreTracedToTheTextFeedingThem) {
  auto types = node_types();
  auto manual = types->create("manual_input");
  manual->config.set("text", "https://api.example.test/v1/delete");
  auto api = types->create("api_request");
  auto batch = types->create("batch_process");
  auto tmpl = types->create("text_template");
  // Nothing has run when the scan is made, so the placeholder is expected to show up unfilled in
  // the detail.
  tmpl->config.set("template", "C:/jobs/{{var1}}.bat");
  // Wired by port ids as the editor saves them, and by port names as a listing or the
  // assistant may write them (a run resolves those as the editor's loader does).
  auto by_name = [](const BaseNode& a, const char* out, const BaseNode& b, const char* in) {
    // Puts port names where wire() puts port ids; the record is otherwise the same.
    return Json{{"from_node_id", a.id}, {"from_port_id", out}, {"to_node_id", b.id}, {"to_port_id", in}};
  };
  // The same two links written both ways. One set of expectations serves both, so the spelling of
  // a port must not change the finding.
  const Json wirings[] = {
      Json::array({wire(*manual, "content", *api, "url"), wire(*tmpl, "result", *batch, "batch_file")}),
      Json::array({by_name(*manual, "content", *api, "url"), by_name(*tmpl, "result", *batch, "batch_file")}),
  };
  for (const Json& conns : wirings) {
    SCOPED_TRACE(conns.dump());
    auto found = scan_risky_nodes(
        document({manual->to_dict(), tmpl->to_dict(), api->to_dict(), batch->to_dict()}, conns));
    // The manual input and the template only feed the others and are not counted. The api node
    // comes before the batch node in the document, hence found[0] and found[1]. GET is the default
    // method, as none is set.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].detail, "GET https://api.example.test/v1/delete");
    EXPECT_EQ(found[1].detail, "batch_file: C:/jobs/{{var1}}.bat");
  }
}

// The review shows what the run runs: a connection reaches the port the loader resolves it to,
// also by the port's kind ("text": the first text input, as the editor reads it), and one into
// a node the document does not hold (which the loader drops) does not hide the one after it.
TEST(RiskyNodes, ReviewFollowsConnectionsAsTheLoaderResolvesThem) {
  auto types = node_types();
  auto batch = types->create("batch_process");
  auto tmpl = types->create("text_template");
  tmpl->config.set("template", "C:/jobs/run.bat");
  // Takes the source as a bare id rather than a node, so that a case can name one the document
  // does not hold.
  auto ref = [](const std::string& from, const char* out, const BaseNode& b, const char* in) {
    return Json{{"from_node_id", from}, {"from_port_id", out}, {"to_node_id", b.id}, {"to_port_id", in}};
  };
  const struct {
    const char* what;
    Json conns;
  } cases[] = {
      {"by the port's kind", Json::array({ref(tmpl->id, "result", *batch, "text")})},
      {"after one from a node not in the document",
       Json::array({ref("gone", "result", *batch, "batch_file"), ref(tmpl->id, "result", *batch, "batch_file")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json doc = document({tmpl->to_dict(), batch->to_dict()}, c.conns);
    auto found = scan_risky_nodes(doc);
    ASSERT_EQ(found.size(), 1u);
    // In the second case both connections aim at batch_file. If the one from "gone" claimed the
    // port, the path from the template would be missing here.
    EXPECT_EQ(found[0].detail, "batch_file: C:/jobs/run.bat");
  }
}

// The words around the node's own values are said in the screen's language, a source node
// named as its card shows it; the values (paths, commands, preset names) are kept as stored.
TEST(RiskyNodes, TheDetailIsSaidInTheScreensLanguage) {
  auto types = node_types();
  // Its text is left unset, so there is no value to trace and the detail has to name the source
  // node instead.
  auto empty_text = types->create("manual_input");
  const Json named = record("manual_input", {{"text", ""}}, "Địa chỉ");
  auto batch = types->create("batch_process");
  batch->config.set("working_dir", "/jobs");
  auto api = types->create("api_request");
  // The output is given as "text", the port's kind; its name is "content", as the wiring test
  // above uses it. These cases therefore depend on the source port being resolved by kind too.
  auto to = [](const BaseNode& a, const BaseNode& b, const char* in) {
    return Json{{"from_node_id", a.id}, {"from_port_id", "text"}, {"to_node_id", b.id}, {"to_port_id", in}};
  };
  // One document with its detail in both languages. The documents are built once, before a
  // language is chosen, so the wording has to be picked during the scan.
  const struct {
    Json doc;
    std::string english, vietnamese;
  } cases[] = {
      {document({empty_text->to_dict(), batch->to_dict()},
                Json::array({to(*empty_text, *batch, "batch_file"), to(*empty_text, *batch, "arguments")})),
       "batch_file: (from the node Manual Input)\narguments: (from the node Manual Input)\n(cwd: /jobs)",
       "tệp batch: (từ nút Nhập thủ công)\nđối số: (từ nút Nhập thủ công)\n(thư mục làm việc: /jobs)"},
      {document({empty_text->to_dict(), api->to_dict()}, Json::array({to(*empty_text, *api, "url")})),
       "GET (from the node Manual Input)", "GET (từ nút Nhập thủ công)"},
      // A labelled source is named by its label, as its card shows it.
      {document({named, api->to_dict()}, Json::array({Json{{"from_node_id", named["id"]}, {"from_port_id", "text"},
                                                             {"to_node_id", api->id}, {"to_port_id", "url"}}})),
       "GET (from the node Địa chỉ)", "GET (từ nút Địa chỉ)"},
      {document({record("run_command", {{"command", "ls"}, {"cwd", "/tmp"}})}), "ls\n(cwd: /tmp)",
       "ls\n(thư mục làm việc: /tmp)"},
      {document({record("ffmpeg_command", {{"preset", "custom"}, {"command", "-i in.mp4"}})}),
       "ffmpeg -i in.mp4\n(preset: custom)", "ffmpeg -i in.mp4\n(cài sẵn: custom)"},
      {document({record("browser_action", {{"action", "type"}, {"selector", "#q"}, {"value", "hello"}})}),
       "type #q\nvalue: hello", "type #q\ngiá trị: hello"},
  };
  calderix::testing::ShippedLocales locales;
  for (const auto& c : cases) {
    for (const auto& [language, said] : {std::pair{"vi", c.vietnamese}, std::pair{"en", c.english}}) {
      // If the language could not be set, the scan would speak another one and the comparison
      // below would mislead, so the test stops here.
      ASSERT_TRUE(i18n::set_language(language));
      auto found = scan_risky_nodes(c.doc);
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].detail, said) << language;
    }
  }
}

// A custom type is risky through the code in its definition, and a type the registry does not know
// is reported as well, since nothing tells what it would run.
TEST(RiskyNodes, CustomAndUnknownTypesCountWithTheirCode) {
  NodeRegistry registry(builtin_node_types());
  Json def = {{"id", "shout"},
              {"name", "Shout"},
              {"inputs", Json::array()},
              {"outputs", Json::array({{{"name", "out"}, {"type", "text"}}})},
              {"execution", {{"type", "python"}, {"code", "outputs['out'] = 'HI'"}}}};
  registry.set_custom_types({custom_node_type(def)});
  // The snapshot is taken after the custom type is registered. It both creates the node and is
  // handed to the scan, so the two agree on what "shout" is.
  auto snap = registry.snapshot();
  auto custom = snap->create("shout");
  // Written by hand because record() throws for a type that is not registered.
  Json unknown = {{"id", "node_00000001"}, {"type", "teleport"}, {"config", Json::object()}};
  Json safe = record("text_template", Json::object(), "Greeting");
  auto found = scan_risky_nodes(document({safe, custom->to_dict(), unknown}), snap.get());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].type, "shout");
  EXPECT_EQ(found[0].detail, "outputs['out'] = 'HI'");
  EXPECT_EQ(found[1].type, "teleport");
  // With no label and no registered type to name it, the title falls back to the type string.
  EXPECT_EQ(found[1].title, "teleport");
  // Labels name the node in the review.
  auto labelled = scan_risky_nodes(document({record("run_command", Json::object(), "Cleanup")}));
  ASSERT_EQ(labelled.size(), 1u);
  EXPECT_EQ(labelled[0].title, "Cleanup");
  EXPECT_TRUE(scan_risky_nodes(document({safe})).empty());
  // An array instead of a document object gives no findings rather than an error.
  EXPECT_TRUE(scan_risky_nodes(Json::array()).empty());
}

// Each node hides its secret in a different place: a setting of its own, JSON held in a string, a
// header line in plain text, and an object nested in the config.
TEST(SecretScrubber, BlanksPasswordFieldsTokensAndAuthorizationHeaders) {
  Json doc = document({
      record("api_request", {{"auth_header", "Bearer s3cr3t"}, {"method", "POST"}}),
      record("gemini_tts", {{"api_key", "AIza-123"}, {"voice", "Kore"}}),
      record("browser_action", {{"token", "ext-token"}, {"selector", "#go"}}),
      record("manual_input", {{"text", "{\"Authorization\": \"Bearer abc\", \"Accept\": \"json\"}"}}),
      record("text_template", {{"template", "GET /x\nauthorization: Basic dXNlcg==\nHost: h"}}),
      record("python_code", {{"code", "headers = {'X': 1}"}, {"headers", {{"Authorization", "Bearer z"}}}}),
  });
  Json original = doc;
  Json out = scrub_secrets(doc);
  EXPECT_EQ(doc, original);  // a copy
  const Json& n = out["nodes"];
  // A scrubbed setting keeps its key with an empty value, and the settings beside it stay as they
  // were.
  EXPECT_EQ(n[0]["config"]["auth_header"], "");
  EXPECT_EQ(n[0]["config"]["method"], "POST");
  EXPECT_EQ(n[1]["config"]["api_key"], "");
  EXPECT_EQ(n[1]["config"]["voice"], "Kore");
  EXPECT_EQ(n[2]["config"]["token"], "");
  EXPECT_EQ(n[2]["config"]["selector"], "#go");
  // Parsed again on purpose: the scrubbed string must still be valid JSON, with only the one
  // header emptied.
  Json headers = Json::parse(n[3]["config"]["text"].get<std::string>());
  EXPECT_EQ(headers["Authorization"], "");
  EXPECT_EQ(headers["Accept"], "json");
  // The header is found in lower case as well. Its value goes together with the space after the
  // colon, while the lines before and after are kept.
  EXPECT_EQ(n[4]["config"]["template"], "GET /x\nauthorization:\nHost: h");
  EXPECT_EQ(n[5]["config"]["headers"]["Authorization"], "");
  EXPECT_EQ(n[5]["config"]["code"], "headers = {'X': 1}");
  EXPECT_EQ(out["connections"], original["connections"]);
}

// No type called "mystery" is registered here, so only the setting names can hint at a secret. By
// default that hint is not used and the config comes back unchanged.
TEST(SecretScrubber, KeyLikeNamesOnlyWhenAsked) {
  Json unknown = {{"id", "node_1"},
                  {"type", "mystery"},
                  {"config",
                   {{"apiKey", "k1"}, {"access_token", "t1"}, {"client-secret", "s1"}, {"password", "p"},
                    {"keyword", "cats"}, {"monkey", "George"}, {"token_count", 3}}}};
  Json doc = document({unknown});
  EXPECT_EQ(scrub_secrets(doc)["nodes"][0]["config"], unknown["config"]);
  Json cfg = scrub_secrets(doc, ScrubOptions{true})["nodes"][0]["config"];
  EXPECT_EQ(cfg["apiKey"], "");
  EXPECT_EQ(cfg["access_token"], "");
  EXPECT_EQ(cfg["client-secret"], "");
  EXPECT_EQ(cfg["password"], "");
  // Looking for "key" anywhere in the name would blank this one and "monkey" too. The word has to
  // stand by itself, as it does in apiKey through the capital letter.
  EXPECT_EQ(cfg["keyword"], "cats");
  EXPECT_EQ(cfg["monkey"], "George");
  // The stored value was the number 3, so blanking also turns a number into an empty string.
  EXPECT_EQ(cfg["token_count"], "");  // a name with "token" in it is blanked to be safe
  struct Case {
    const char* name;
    bool key_like;
  };
  // The near misses mark the limits: "tokenizer" begins with token and "author" begins like
  // Authorization, yet neither counts, while "secretValue" does because secret is a whole word in
  // it.
  for (const Case& c : {Case{"api_key", true}, Case{"secretValue", true}, Case{"Authorization", true},
                        Case{"keyword", false}, Case{"tokenizer", false}, Case{"author", false}})
    EXPECT_EQ(key_like_setting_name(c.name), c.key_like) << c.name;
  // Not a document: copied as it is.
  EXPECT_EQ(scrub_secrets(Json("text")), Json("text"));
}

}  // namespace
}  // namespace calderix::workflow
