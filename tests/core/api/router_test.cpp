// The route table and the router's matching and validation, with probe handlers that
// echo which handler answered and what it was given.
#include "core/api/api_server.h"
#include "core/api/error_status.h"
#include "core/api/openapi.h"
#include "core/api/route_table.h"
#include "core/api/router.h"
#include "core/util/http_client.h"
#include "core/util/log.h"

#include <gtest/gtest.h>

#include <set>

namespace calderix::api {
namespace {

// Gives a test the full route table with a probe behind each handler id. A probe's JSON answer
// repeats the path parameters, query and body it was handed, so a test can check what a handler
// would receive after the router's matching, defaults and conversions.
class RouteTableTest : public ::testing::Test {
 protected:
  // The routes are declared first because the ids come from the table, and register_handler
  // refuses an id that no route carries. The set folds an id shared by several routes, such as
  // get_transcript, into one registration.
  void SetUp() override {
    declare_api_routes(router_);
    std::set<std::string> ids;
    for (const auto& r : router_.routes()) ids.insert(r.spec.handler);
    // The id is captured by value: the set is local to SetUp, while the probes run later, during
    // the test body.
    for (const auto& id : ids)
      router_.register_handler(id, [id](const Request& r) {
        return Response::json_body(
            json{{"handler", id}, {"path", r.path_params}, {"query", r.query}, {"body", r.body}});
      });
  }
  // Dispatches in process, with no socket or URL parsing: the path goes in as given and the query
  // is separate. The query is a list of pairs, not a map, so a repeated name reaches the router
  // with both of its values.
  Response send(const std::string& method, const std::string& path,
                std::vector<std::pair<std::string, std::string>> query = {}, std::string body = {}) {
    RequestInput in;
    in.method = method;
    in.path = path;
    in.query = std::move(query);
    in.body = std::move(body);
    return router_.dispatch(std::move(in));
  }
  Router router_;
};

// Matching follows table order, so the order is pinned at both ends and at two points between. A
// route added anywhere changes the count, and one inserted ahead of index 24 also moves the
// sheets/create check. The size is asserted first because the lines after it index into the list.
TEST_F(RouteTableTest, FortyFiveRoutesInTableOrder) {
  ASSERT_EQ(router_.routes().size(), 45u);
  EXPECT_EQ(router_.routes().front().spec.path, "/api/v1/health");
  EXPECT_EQ(router_.routes()[1].spec.path, "/setup");
  EXPECT_EQ(router_.routes()[24].spec.path, "/api/v1/sheets/create");
  EXPECT_EQ(router_.routes().back().spec.path, "/api/v1/search/list");
}

// One request and the answer it should get. The expected parameters are JSON so that converted
// types are compared too: row_index must come back as the number 3, not the text "3".
struct MatchCase {
  const char* method;
  const char* path;
  const char* handler;  // expected handler, or "" for an error status
  int status;
  // Compared only when a handler is expected; the error cases leave it null.
  json path_params;
};

// A literal route listed earlier beats a parameter that would also fit: GET sheets/ids goes to
// list_sheet_ids, not to a sheet called "ids". A path that fits under another method does not end
// the search: sheets/create is literal for POST only, so GET goes on to get_sheet_content with
// sheet_id "create". The answer is 405 when the path is known under other methods only, and 404
// when no route fits. The transcript parameter takes an empty rest and slashes, which a sheet id
// does not.
TEST_F(RouteTableTest, MatchesInTableOrder) {
  const MatchCase cases[] = {
      {"GET", "/api/v1/sheets/ids", "list_sheet_ids", 200, json::object()},
      {"GET", "/api/v1/sheets/abc", "get_sheet_content", 200, {{"sheet_id", "abc"}}},
      {"POST", "/api/v1/sheets/create", "create_sheet", 200, json::object()},
      {"GET", "/api/v1/sheets/create", "get_sheet_content", 200, {{"sheet_id", "create"}}},
      {"GET", "/api/v1/sheets/info/s1", "get_sheet_info", 200, {{"sheet_id", "s1"}}},
      {"PUT", "/api/v1/sheets/status/s1", "update_sheet_status_by_id", 200, {{"sheet_id", "s1"}}},
      {"PUT", "/api/v1/sheets/s1/status", "update_sheet_status", 200, {{"sheet_id", "s1"}}},
      {"GET", "/api/v1/sheets/s1/row/3", "get_sheet_row", 200, {{"sheet_id", "s1"}, {"row_index", 3}}},
      {"GET", "/api/v1/excel/list", "list_excel_files", 200, json::object()},
      {"GET", "/api/v1/excel/f1", "read_excel_content", 200, {{"file_id", "f1"}}},
      {"DELETE", "/api/v1/excel/f1", "delete_excel_file", 200, {{"file_id", "f1"}}},
      {"GET", "/api/v1/transcript", "get_transcript", 200, json::object()},
      {"GET", "/api/v1/transcript/", "get_transcript", 200, {{"idYtb", ""}}},
      {"GET", "/api/v1/transcript/dQw4w9WgXcQ", "get_transcript", 200, {{"idYtb", "dQw4w9WgXcQ"}}},
      {"GET", "/api/v1/transcript/https://www.youtube.com/watch", "get_transcript", 200,
       {{"idYtb", "https://www.youtube.com/watch"}}},
      {"POST", "/api/v1/prompt/sanitize/batch", "sanitize_prompts_batch_endpoint", 200, json::object()},
      {"GET", "/api/v1/browser/commands/tok", "get_pending_commands", 200, {{"token", "tok"}}},
      {"HEAD", "/api/v1/health", "health_check", 200, json::object()},
      // errors
      {"POST", "/api/v1/health", "", 405, nullptr},
      {"GET", "/api/v1/nothing", "", 404, nullptr},
      {"GET", "/api/v1/health/", "", 404, nullptr},
      {"GET", "/api/v1/sheets/", "", 404, nullptr},  // an empty segment is no sheet id
      {"GET", "/api/v1/sheets/s1/row/x", "", 422, nullptr},
      {"PATCH", "/api/v1/script/config", "", 405, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    std::vector<std::pair<std::string, std::string>> q;
    // These routes require a username; without one the answer would be 422 and say nothing about
    // which route matched.
    if (std::string(c.handler) == "list_sheet_ids" || std::string(c.handler) == "get_sheet_info" ||
        std::string(c.handler) == "update_sheet_status_by_id")
      q.emplace_back("username", "u");
    // The smallest bodies that pass validation on the routes that need one, for the same reason as
    // the query above. Other routes get an empty body.
    std::string body;
    if (std::string(c.handler) == "create_sheet")
      body = R"({"title": "t", "data": [], "username": "u"})";
    if (std::string(c.handler) == "update_sheet_status") body = R"({"status": "draft"})";
    if (std::string(c.handler) == "sanitize_prompts_batch_endpoint")
      body = R"({"prompts": ["a"], "api_keys": "k1,k2"})";
    auto r = send(c.method, c.path, q, body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Error answers are parsed as well, so a body that is not JSON fails the test even where only
    // the status is compared.
    auto j = json::parse(r.body);
    // Looks at the first character: the empty string of an error case is false, and such an answer
    // has no probe output to compare.
    if (*c.handler) {
      EXPECT_EQ(j["handler"], c.handler);
      EXPECT_EQ(j["path"], c.path_params);
    }
  }
}

// Both bodies and headers are part of the contract: the 404 text is compared byte for byte, and a
// 405 carries exactly one header, naming the methods the table has for that path.
TEST_F(RouteTableTest, NotFoundAndMethodNotAllowedBodies) {
  auto r404 = send("GET", "/nope");
  EXPECT_EQ(r404.body, R"({"detail":"Not Found"})");
  auto r405 = send("DELETE", "/api/v1/script/config");
  EXPECT_EQ(r405.status, 405);
  // Must stop the test on failure, since the next two lines read the first header.
  ASSERT_EQ(r405.headers.size(), 1u);
  EXPECT_EQ(r405.headers[0].first, "Allow");
  EXPECT_EQ(r405.headers[0].second, "GET, PUT");
}

// Query values arrive as text and reach the handler in the declared type, with defaults filled in
// by the router, so a handler need not parse or test for absence.
TEST_F(RouteTableTest, QueryDefaultsAndConversion) {
  auto r = send("GET", "/api/v1/sheets/s1", {{"start_index", "5"}});
  auto j = json::parse(r.body);
  // A number here, not "5": a JSON text and a JSON number never compare equal.
  EXPECT_EQ(j["query"]["start_index"], 5);
  EXPECT_TRUE(j["query"]["row_list"].is_null());

  j = json::parse(send("GET", "/api/v1/sheets/s1").body);
  // The same route without the parameter: the declared default of 2 takes its place.
  EXPECT_EQ(j["query"]["start_index"], 2);

  // The last of repeated values counts.
  j = json::parse(send("GET", "/api/v1/browser/result/c1", {{"timeout", "1"}, {"timeout", "7"}}).body);
  EXPECT_EQ(j["query"]["timeout"], 7);
}

// A handler sees the validated model, not the JSON that was sent: undeclared members are gone and
// absent ones hold their defaults.
TEST_F(RouteTableTest, BodyDefaultsFilledAndExtraKeysDropped) {
  auto r = send("POST", "/api/v1/tts/generate", {}, R"({"text": "hello", "extra": 1})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json::parse(r.body)["body"];
  // The whole object is compared, so a surviving "extra" or one missing default is enough to fail.
  // An optional field with no other default, such as api_key, shows up as null.
  EXPECT_EQ(body, json::parse(R"({"text": "hello", "voice": "en-US-AriaNeural", "provider": "edge",
                                  "format": "mp3", "api_key": null})"));
  // Nested models validate too.
  r = send("POST", "/api/v1/script/generate", {},
           R"({"api_key": "k", "text": "a long story", "characters": [{"name": "A"}],
               "config": {"min_scenes": "7"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  body = json::parse(r.body)["body"];
  // Defaults and conversions reach inside list elements and nested objects: the character sent
  // with only a name gains a type, "7" becomes 7, and the rest of config is filled in around it.
  EXPECT_EQ(body["characters"][0]["type"], "Realistic");
  EXPECT_EQ(body["config"]["min_scenes"], 7);
  EXPECT_EQ(body["config"]["aspect_ratio"], "9:16");
}

// A request that must be refused. Each location is a path into the request: the source first
// ("body" or "query"), then member names and zero-based list positions, so ["body", 1, "header"]
// is the header of the second list item.
struct InvalidCase {
  const char* method;
  const char* path;
  std::vector<std::pair<std::string, std::string>> query;
  const char* body;
  std::vector<json> locs;  // every problem expected, in order
};

// Validation goes on after the first problem and reports in field order. An empty, unparsable or
// wrongly shaped body is one problem at ["body"], while "{}" has the right shape and gets one
// entry per missing required member. In a list only the unfit items are named: for [{}, 3] the
// commands list reports position 1 alone, because {} is an acceptable command.
TEST_F(RouteTableTest, UnfitRequestsAnswer422ListingEveryProblem) {
  const InvalidCase cases[] = {
      {"POST", "/api/v1/browser/register", {}, "{}", {json::array({"body", "token"})}},
      {"POST", "/api/v1/browser/register", {}, "", {json::array({"body"})}},
      {"POST", "/api/v1/browser/register", {}, "{not json", {json::array({"body"})}},
      {"POST", "/api/v1/browser/register", {}, "[1]", {json::array({"body"})}},
      {"POST", "/api/v1/browser/result", {}, R"({"token": "t", "commandId": "c", "success": "maybe"})",
       {json::array({"body", "success"})}},
      {"POST", "/api/v1/browser/result", {}, R"({"success": true})",
       {json::array({"body", "token"}), json::array({"body", "commandId"})}},
      {"POST", "/api/v1/browser/command/batch", {}, R"({"token": "t", "commands": "x"})",
       {json::array({"body", "commands"})}},
      {"POST", "/api/v1/browser/command/batch", {}, R"({"token": "t", "commands": [{}, 3]})",
       {json::array({"body", "commands", 1})}},
      {"GET", "/api/v1/browser/result/c1", {{"timeout", "abc"}}, "", {json::array({"query", "timeout"})}},
      {"GET", "/api/v1/browser/result/c1", {{"timeout", "1.5"}}, "", {json::array({"query", "timeout"})}},
      {"GET", "/setup", {}, "", {json::array({"query", "token"})}},
      {"GET", "/api/v1/sheets/info/s1", {}, "", {json::array({"query", "username"})}},
      {"PUT", "/api/v1/excel/f/cell", {}, R"({"header": "h", "row_index": 1.5, "value": 3})",
       {json::array({"body", "row_index"}), json::array({"body", "value"})}},
      {"POST", "/api/v1/sheets/s/batch-update", {}, R"([{"header": "h", "rowValue": 2, "values": "v"}, {}])",
       {json::array({"body", 1, "header"}), json::array({"body", 1, "rowValue"}),
        json::array({"body", 1, "values"})}},
      {"POST", "/api/v1/script/generate", {}, R"({"api_key": "k", "text": "t", "characters": [{"type": "x"}]})",
       {json::array({"body", "characters", 0, "name"})}},
      {"POST", "/api/v1/prompt/sanitize/batch", {}, R"({"prompts": ["p"], "api_keys": 5})",
       {json::array({"body", "api_keys"})}},
      // null fits only nullable fields and optional ones without a default of their own
      {"POST", "/api/v1/tts/generate", {}, R"({"text": "hi", "voice": null, "format": null})",
       {json::array({"body", "voice"}), json::array({"body", "format"})}},
      {"PUT", "/api/v1/script/config", {}, R"({"model": null, "min_scenes": null})",
       {json::array({"body", "model"}), json::array({"body", "min_scenes"})}},
      {"POST", "/api/v1/prompt/sanitize/batch", {}, R"({"prompts": ["p"], "api_keys": null})",
       {json::array({"body", "api_keys"})}},
      {"POST", "/api/v1/browser/result", {}, R"({"token": "t", "commandId": "c", "success": null})",
       {json::array({"body", "success"})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    auto r = send(c.method, c.path, c.query, c.body);
    ASSERT_EQ(r.status, 422) << r.body;
    auto detail = json::parse(r.body)["detail"];
    ASSERT_TRUE(detail.is_array());
    // An exact count, so an unexpected extra problem fails as well; it also keeps the indexing
    // below within the array.
    ASSERT_EQ(detail.size(), c.locs.size()) << r.body;
    for (size_t i = 0; i < c.locs.size(); ++i) {
      EXPECT_EQ(detail[i]["loc"], c.locs[i]);
      // The wording and type names stay free here; they only have to be texts.
      EXPECT_TRUE(detail[i]["msg"].is_string());
      EXPECT_TRUE(detail[i]["type"].is_string());
    }
  }
}

// The accepting side of the refused cases above: "true" passes as a truth value where "maybe" does
// not, and 5.0 passes as a whole number where 1.5 does not.
TEST_F(RouteTableTest, LaxConversionsAccepted) {
  // Truth values as texts, whole numbers as floats or digit texts.
  auto r = send("POST", "/api/v1/browser/result", {},
                R"({"token": "t", "commandId": "c", "success": "true", "result": [1]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["body"]["success"], true);
  r = send("POST", "/api/v1/browser/register", {}, R"({"token": "t", "timestamp": 5.0})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["body"]["timestamp"], 5);
}

// Null and absent are different things. An explicit null is kept where the field allows it, even
// if the field has a default; an absent member gets the default; and an explicit null for a field
// that is not nullable, such as model, is a 422.
TEST_F(RouteTableTest, NullWhereTheModelAllowsIt) {
  // Declared nullable (kept as null, so the settings update leaves the stored value alone).
  auto r = send("PUT", "/api/v1/script/config", {},
                R"({"subtitle_language": null, "voiceover_gender": null})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json::parse(r.body)["body"];
  EXPECT_TRUE(body["subtitle_language"].is_null());
  EXPECT_TRUE(body["voiceover_gender"].is_null());
  // Not sent in this request, so the default is filled in beside the two nulls that were kept.
  EXPECT_EQ(body["model"], "gemini-2.5-flash");
  // Optional without a default of its own, and a command's selector type (text or null).
  r = send("POST", "/api/v1/browser/command", {},
           R"({"token": "t", "action": "click", "selectorType": null, "selector": null, "params": null})");
  ASSERT_EQ(r.status, 200) << r.body;
  body = json::parse(r.body)["body"];
  // Left out, selectorType would become "css"; the explicit null is not replaced by that default.
  EXPECT_TRUE(body["selectorType"].is_null());
  EXPECT_TRUE(body["params"].is_null());
  r = send("POST", "/api/v1/browser/result", {},
           R"({"token": "t", "commandId": "c", "success": false, "result": null, "error": null})");
  EXPECT_EQ(r.status, 200) << r.body;
  // The document says the same.
  auto doc = build_openapi(router_, {"t", "d", "v"});
  auto& cfg = doc["components"]["schemas"]["ScriptConfig"]["properties"];
  EXPECT_EQ(cfg["model"]["type"], "string");
  // A nullable field is described as a choice of two schemas, its own type at index 0 and null at
  // index 1. A field that takes no null, like model above, has a plain type instead.
  EXPECT_EQ(cfg["subtitle_language"]["anyOf"][1]["type"], "null");
  auto& reg = doc["components"]["schemas"]["BrowserRegisterRequest"]["properties"];
  EXPECT_EQ(reg["userAgent"]["anyOf"][1]["type"], "null");
  EXPECT_FALSE(reg["token"].contains("anyOf"));
}

// The text sent is deliberately not JSON, as the inner quotes end the prompt string early. A
// validated route would answer 422 at ["body"]; here the handler is still called, and its parsed
// body is null because nothing was parsed for it.
TEST_F(RouteTableTest, RawBodyRouteSkipsValidation) {
  // The single sanitize route reads its body itself (it salvages broken JSON).
  auto r = send("POST", "/api/v1/prompt/sanitize", {}, R"({"prompt": "{"a": 1}"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(json::parse(r.body)["body"].is_null());
}

// Follows one route through three stages: declared but without a handler (501), then given a
// handler, then that handler throwing a plain exception, which becomes a 500 with the exception's
// text as detail instead of leaving dispatch.
TEST(RouterTest, DeclaredRouteWithoutHandlerAnswers501) {
  Router r;
  r.add_route(RouteSpec{"GET", "/a/{x}", "get_a", "", "", {}, {}, {}, "", false, "", {}});
  RequestInput in{"GET", "/a/1", {}, {}, {}, {}};
  auto res = r.dispatch(in);
  EXPECT_EQ(res.status, 501);
  EXPECT_EQ(res.body, R"({"detail":"Not implemented yet"})");
  EXPECT_FALSE(r.register_handler("unknown_id", [](const Request&) { return Response{}; }));
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void. Registering after the first dispatch still takes effect on the next one.
  EXPECT_TRUE(r.register_handler("get_a", [](const Request&) -> Response {
    throw std::runtime_error("boom");
  }));
  res = r.dispatch(in);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"detail":"boom"})");
}

// The document is built from the router's own table, so its count of operations has to equal the
// 45 routes, and fields must show the same defaults and required members that validation applies.
TEST_F(RouteTableTest, OpenApiListsEveryRouteWithItsFields) {
  auto doc = build_openapi(router_, {"Calderix Local API", "REST API for sheet operations", "1.0.0"});
  EXPECT_EQ(doc["info"]["title"], "Calderix Local API");
  size_t ops = 0;
  std::set<std::string> op_ids;
  for (auto& [path, item] : doc["paths"].items())
    for (auto& [method, op] : item.items()) {
      ++ops;
      op_ids.insert(op["operationId"].get<std::string>());
    }
  EXPECT_EQ(ops, 45u);
  EXPECT_EQ(op_ids.size(), 45u);  // unique, though two routes share get_transcript
  EXPECT_TRUE(doc["paths"].contains("/api/v1/transcript/{idYtb}"));

  auto& result_get = doc["paths"]["/api/v1/browser/result/{command_id}"]["get"];
  // Path parameters come before query parameters, which is what the indexes below rely on.
  ASSERT_EQ(result_get["parameters"].size(), 2u);
  EXPECT_EQ(result_get["parameters"][0]["in"], "path");
  EXPECT_EQ(result_get["parameters"][1]["name"], "timeout");
  EXPECT_EQ(result_get["parameters"][1]["schema"]["default"], 30);
  EXPECT_EQ(result_get["parameters"][1]["schema"]["type"], "integer");

  auto& batch = doc["paths"]["/api/v1/sheets/{sheet_id}/batch-update"]["post"]["requestBody"];
  // This route's body is a list at the top level, so its schema is an array and not an object.
  EXPECT_EQ(batch["content"]["application/json"]["schema"]["type"], "array");

  auto& cmd = doc["components"]["schemas"]["BrowserCommandRequest"];
  // A field with a default, such as selectorType, is not listed as required.
  EXPECT_EQ(cmd["required"], json::array({"token", "action"}));
  EXPECT_EQ(cmd["properties"]["selectorType"]["default"], "css");

  // Every $ref points at a declared schema.
  std::function<void(const json&)> check = [&](const json& j) {
    if (j.is_object()) {
      if (auto it = j.find("$ref"); it != j.end()) {
        auto name = it->get<std::string>().substr(std::string("#/components/schemas/").size());
        EXPECT_TRUE(doc["components"]["schemas"].contains(name)) << name;
      }
      for (auto& [k, v] : j.items()) check(v);
    } else if (j.is_array()) {
      for (auto& v : j) check(v);
    }
  };
  check(doc);
}

// The first option is the status for invalid input. The second, when not 0, replaces 502 for
// upstream failures: an upstream 500 with 503 set answers 503. The third passes the upstream
// status on, but only if it is an error: 404 stays 404, while 200 still answers 502.
TEST(ErrorStatusTest, OneTableFromKindsToStatuses) {
  struct Case {
    Error error;
    ErrorStatusOptions options;
    int status;
  } cases[] = {
      {Error::invalid_input("x"), {}, 400},
      {Error::invalid_input("x"), {422, 0, false, false}, 422},
      {Error::not_found("x"), {}, 404},
      {Error::unauthorized("x"), {}, 401},
      {Error::timeout("x"), {}, 504},
      {Error::cancelled("x"), {}, 503},
      {Error::cancelled("x"), {400, 0, false, true}, 503},
      {Error::upstream(404, "x"), {}, 502},
      {Error::upstream(404, "x"), {400, 0, true, false}, 404},
      {Error::upstream(200, "x"), {400, 0, true, false}, 502},
      {Error::upstream(500, "x"), {400, 503, false, false}, 503},
      {Error::internal("x"), {}, 500},
      // A status the thrower fixed wins over its kind's.
      {Error::invalid_input("x").with_http_status(500), {422, 0, false, false}, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(error_kind_name(c.error.kind()));
    EXPECT_EQ(http_status_for(c.error, c.options), c.status);
  }
}

// One handler serves all cases: it captures the error by reference, and the loop assigns a new one
// before each dispatch. The default log output is off while the capture collects the lines, and is
// switched on again at the end.
TEST(RouterTest, HandlerErrorsAnswerTheirKindsStatusAndAreLogged) {
  log::set_default_output(false);
  log::Capture cap;
  Router r;
  RouteSpec spec{"GET", "/a", "get_a", "", "", {}, {}, {}, "", false, "", {}};
  // Set for this route alone, which is why "bad row" answers 422 below and not the usual 400. An
  // upstream failure keeps the default 502, since this route does not pass upstream statuses on.
  spec.errors.invalid_input = 422;
  r.add_route(spec);
  Error thrown = Error::not_found("no such sheet");
  r.require_handler("get_a", [&thrown](const Request&) -> Response { throw thrown; });
  const std::pair<Error, int> cases[] = {{Error::not_found("no such sheet"), 404},
                                         {Error::invalid_input("bad row"), 422},
                                         {Error::upstream(503, "sheet service down"), 502},
                                         {Error::internal("state"), 500}};
  for (const auto& [e, status] : cases) {
    thrown = e;
    auto res = r.dispatch(RequestInput{"GET", "/a", {}, {}, {}, {}});
    EXPECT_EQ(res.status, status) << e.what();
    EXPECT_EQ(json::parse(res.body)["detail"], e.what());
  }
  // The capture holds the lines of all four dispatches, so it can be searched after the loop. A
  // line names the method, the path, the error's kind and its text.
  EXPECT_NE(cap.text().find("GET /a failed (internal): state"), std::string::npos) << cap.text();
  EXPECT_NE(cap.text().find("GET /a failed (not found): no such sheet"), std::string::npos) << cap.text();
  log::set_default_output(true);
}

// A transport failure a handler lets through is its own fault, whatever the outside service
// did: 500 with the client's text, as for any unexpected exception.
TEST(RouterTest, TransportErrorsAHandlerLetsThroughAnswer500WithTheirText) {
  log::set_default_output(false);
  log::Capture cap;
  Router r;
  RouteSpec spec{"GET", "/a", "get_a", "", "", {}, {}, {}, "", false, "", {}};
  // Switched on to show that it has no effect here: it applies to the application's own upstream
  // errors, so a client error carrying HTTP 429 still answers 500.
  spec.errors.pass_upstream = true;
  r.add_route(spec);
  // Empty until the loop fills it; the handler dereferences it, so it has to be set before each
  // dispatch.
  std::shared_ptr<http::Error> thrown;
  r.require_handler("get_a", [&thrown](const Request&) -> Response { throw *thrown; });
  auto answer = [](int status) {
    auto a = std::make_shared<http::Response>();
    a->status = status;
    return a;
  };
  using K = http::ErrorKind;
  const http::Error cases[] = {
      {K::Status, "GET https://api.example.com/v1/items: HTTP 429", answer(429)},
      {K::Status, "GET https://api.example.com/v1/items: HTTP 500", answer(500)},
      {K::Timeout, "GET https://api.example.com/v1/items: timeout after 200 ms"},
      {K::ConnectTimeout, "GET https://api.example.com/v1/items: connect timeout after 200 ms"},
      {K::InvalidUrl, "GET ftp://example.com/x: not an http(s) URL"},
  };
  for (const auto& e : cases) {
    thrown = std::make_shared<http::Error>(e);
    auto res = r.dispatch(RequestInput{"GET", "/a", {}, {}, {}, {}});
    EXPECT_EQ(res.status, 500) << e.what();
    EXPECT_EQ(json::parse(res.body)["detail"], e.what());
    // No kind in brackets, unlike the lines logged for the application's own errors.
    EXPECT_NE(cap.text().find(std::string("GET /a failed: ") + e.what()), std::string::npos) << cap.text();
  }
  log::set_default_output(true);
}

// Two ways to attach a handler differ in how they treat an id that no route has: register_handler
// logs it and returns false, require_handler throws std::logic_error.
TEST(RouterTest, UnknownHandlerIdsAreLoud) {
  log::set_default_output(false);
  log::Capture cap;
  Router r;
  r.add_route(RouteSpec{"GET", "/a", "get_a", "", "", {}, {}, {}, "", false, "", {}});
  EXPECT_FALSE(r.register_handler("get_b", [](const Request&) { return Response{}; }));
  EXPECT_NE(cap.text().find("No route has handler id \"get_b\""), std::string::npos);
  EXPECT_THROW(r.require_handler("get_b", [](const Request&) { return Response{}; }), std::logic_error);
  log::set_default_output(true);
}

// Depth is bounded before validation, so it also holds where a field accepts free-form JSON
// (result, params) and on the route that skips validation. The detail is a single text here, not
// the list of problems a failed validation gives.
TEST_F(RouteTableTest, BodiesNestedBeyondTheLimitAnswer422BeforeValidation) {
  // 100000 lists inside one another, well formed, so that only the depth can be the reason for the
  // refusal.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::pair<const char*, std::string> cases[] = {
      {"/api/v1/browser/result", R"({"token":"t","commandId":"c","success":true,"result":)" + deep + "}"},
      {"/api/v1/browser/command", R"({"token":"t","action":"x","params":{"p":)" + deep + "}}"},
      {"/api/v1/prompt/sanitize", deep},  // read raw by its handler: bounded all the same
      {"/api/v1/sheets/s/batch-update", deep},
  };
  for (const auto& [path, body] : cases) {
    SCOPED_TRACE(path);
    auto r = send("POST", path, {}, body);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(json::parse(r.body)["detail"], "JSON nested too deeply");
  }
  // 64 levels still validate.
  const std::string ok = R"({"token":"t","commandId":"c","success":true,"result":)" +
                         std::string(60, '[') + std::string(60, ']') + "}";
  // The outer object adds one level to the 60 lists inside it.
  EXPECT_EQ(send("POST", "/api/v1/browser/result", {}, ok).status, 200);
}

// The cap is inclusive: one character more is refused as string_too_long, exactly the maximum
// passes. The filler is a one-byte character, so the length is the same counted in bytes or in
// characters.
TEST_F(RouteTableTest, TextCapsAnswer422) {
  auto r = send("POST", "/api/v1/browser/register", {},
                json{{"token", "t"}, {"userAgent", std::string(USER_AGENT_MAX_LENGTH + 1, 'u')}}.dump());
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("string_too_long"), std::string::npos);
  EXPECT_EQ(send("POST", "/api/v1/browser/register", {},
                 json{{"token", "t"}, {"userAgent", std::string(USER_AGENT_MAX_LENGTH, 'u')}}.dump())
                .status,
            200);
}

// Uses the application's own router with its real handlers; the fixture's would prove nothing, as
// it has a probe for every id. Routes whose tag is not among the built families are passed over.
TEST(BuiltFamiliesTest, NoRouteOfABuiltFamilyAnswers501) {
  auto& router = api_app().router();
  size_t checked = 0;
  for (const auto& e : router.routes()) {
    const auto& families = built_route_families();
    if (std::find(families.begin(), families.end(), e.spec.tag) == families.end()) continue;
    EXPECT_TRUE(router.has_handler(e.spec.handler)) << e.spec.method << " " << e.spec.path;
    ++checked;
  }
  // Keeps the loop from passing on nothing: with an empty family list or tags that no longer
  // match, no route would have been checked.
  EXPECT_GE(checked, 10u);  // health, /setup and the eight bridge routes
}

// The limits a client has to know are stated in the operation descriptions, and these phrases are
// searched for literally, so rewording a description or changing a limit means changing this test
// too.
TEST_F(RouteTableTest, BridgeLimitsAreDocumented) {
  auto doc = build_openapi(router_, {"t", "d", "1"});
  const auto& paths = doc["paths"];
  auto text = [&](const char* path, const char* method) {
    // A missing description reads as an empty text, so the search fails as an ordinary expectation
    // and does not throw.
    return paths[path][method].value("description", std::string());
  };
  EXPECT_NE(text("/api/v1/browser/result", "post").find("after 1 hour"), std::string::npos);
  EXPECT_NE(text("/api/v1/browser/extensions/{token}", "delete").find("4096 stop flags"), std::string::npos);
  EXPECT_NE(text("/api/v1/browser/result/{command_id}", "get").find("600 s"), std::string::npos);
  EXPECT_NE(text("/api/v1/browser/register", "post").find("10 minutes"), std::string::npos);
  auto reg = doc["components"]["schemas"]["BrowserRegisterRequest"]["properties"];
  EXPECT_EQ(reg["token"]["maxLength"], 128);
  // Compared with the shared constant and not a copy of it, so the document has to follow when the
  // pattern changes.
  EXPECT_EQ(reg["token"]["pattern"], TOKEN_PATTERN);
}

}  // namespace
}  // namespace calderix::api
