// Failed nodes in a run: a failing node hands on empty data and its cause only in its
// status and log record, the nodes it feeds do not run (so nothing is written from a
// failure), and the run result counts the failed nodes.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/util/log.h"
#include "fakes/test_support.h"
#include "flow.h"

namespace calderix::workflow::testing {
namespace {

namespace fs = std::filesystem;

http::Response json_reply(const Json& body, int status) {
  http::Response r;
  r.status = status;
  r.body = body.dump();
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// A node that always fails in-band with empty data.
class FailingNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json&, NodeContext&) override { return failed_result({{"value", ""}}, "upstream broke"); }
};

NodeTypePtr failing_type() {
  static NodeTypePtr t = [] {
    NodeTypeInfo i;
    i.type_id = "test_failing";
    i.display_name = "Failing";
    i.outputs = {PortSpec{"value", PortType::Any, "", true}};
    i.factory = node_factory<FailingNode>();
    return std::make_shared<const NodeTypeInfo>(std::move(i));
  }();
  return t;
}

// Every text anywhere in a value.
void texts_in(const Json& v, std::vector<std::string>& out) {
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_array() || v.is_object())
    for (const auto& e : v) texts_in(e, out);
}

std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().string());
  return out;
}

class FailedNodes : public ::testing::Test {
 protected:
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override { log::set_default_output(true); }
  calderix::testing::TempDir tmp;
};

TEST_F(FailedNodes, AFailingNodeHandsOnEmptyDataAndItsWriterWritesNothing) {
  const fs::path missing = tmp.path() / "missing";
  struct Case {
    std::string type;
    Json config;
    Json input;            // fed to the first input port when not null
    std::string output;    // the data output wired into write_text
    Json empty;            // what that output holds
    std::string cause;     // part of the failure
    std::function<http::Response(const http::Request&)> server;
  };
  auto refuses = [](int status, const std::string& detail) {
    return [=](const http::Request&) { return json_reply({{"detail", detail}}, status); };
  };
  std::vector<Case> cases = {
      {"transcript", Json::object(), "zz", "transcript", Json::array(), "Error: No transcript found: No transcript found",
       refuses(404, "No transcript found")},
      {"tts", Json::object(), "hi", "audio_path", "", "Error: Invalid voice", refuses(400, "Invalid voice")},
      {"ffmpeg_merge", Json::object(), Json::array({"a.mp4"}), "output_path", "", "Error: merge failed",
       refuses(500, "merge failed")},
      {"video_download", Json::object(), "https://a.test/1", "video_path", Json::array(), "Error: Download failed",
       refuses(500, "yt-dlp failed")},
      {"file_reader", {{"file_path", missing.string()}}, nullptr, "content", "", "Error: File not found: ", {}},
      {"folder_selector", {{"folder_path", missing.string()}}, nullptr, "files", Json::array(), "Error: Folder not found",
       {}},
      {"json_parser", Json::object(), "{not json", "result", "", "Error: Invalid JSON - ", {}},
      {"python_code", {{"code", "raise ValueError('boom')"}}, nullptr, "result", "", "Error: boom", {}},
      {"script_generator", Json::object(), "a story", "script_json", "", "Error: No API key provided", {}},
      {"gemini_tts", {{"api_key", "k"}}, nullptr, "audio_path", "", "Error: No text provided", {}},
      {"math_operation", {{"operation", "Power"}, {"b_value", -1}}, nullptr, "result", "",
       "Error: 0.0 cannot be raised to a negative power", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Flow f;
    if (c.server) f.services.respond = c.server;
    auto& node = f.add(c.type, c.config);
    if (!c.input.is_null()) f.connect(f.emit(c.input), "value", node, node.inputs.at(0).name);
    const fs::path written = tmp.path() / (c.type + ".txt");
    auto& writer = f.add("write_text", {{"full_path", written.string()}});
    f.connect(node, c.output, writer, "content");
    RunResult r = f.run();

    EXPECT_EQ(r.status, RunStatus::Completed);
    EXPECT_EQ(r.failed_nodes, 1u);
    auto rec = Flow::last_log(r, node);
    EXPECT_EQ(rec.status, LogStatus::Error);
    EXPECT_NE(rec.message.find(c.cause), std::string::npos) << rec.message;
    const Json& out = Flow::out(r, node);
    EXPECT_EQ(out.at(c.output), c.empty);
    EXPECT_EQ(failure_of(out).rfind(c.cause, 0), 0u) << out.dump();
    for (const auto& port : node.outputs) {
      std::vector<std::string> texts;
      texts_in(out.value(port.name, Json()), texts);
      for (const auto& t : texts) EXPECT_EQ(t.find("Error:"), std::string::npos) << port.name << ": " << t;
    }
    auto skipped = Flow::last_log(r, writer);
    EXPECT_EQ(skipped.status, LogStatus::Skipped);
    EXPECT_EQ(skipped.message, "Skipped: input from failed node " + node.display_name());
    EXPECT_FALSE(fs::exists(written));
  }
}

// Settings that name files or folders point into `dir`, so a node that ran anyway would
// leave its files there.
void point_files_into(BaseNode& node, const fs::path& dir) {
  for (const auto& field : node.get_config_fields()) {
    if (field.type == FieldKind::FolderPicker || field.name == "output_dir" || field.name == "working_dir" ||
        field.name == "cwd")
      node.config.set(field.name, dir.string());
    else if (field.type == FieldKind::FilePicker || field.name == "full_path")
      node.config.set(field.name, (dir / "out.txt").string());
  }
}

TEST_F(FailedNodes, EveryNodeTypeFedByAFailedNodeWritesNothingAndReportsNoSuccess) {
  const fs::path dir = tmp.path() / "work";
  fs::create_directories(dir);
  int fed = 0;
  for (const auto& type : node_types()->types()) {
    Flow f;
    auto& failing = f.add_type(failing_type());
    auto& node = f.add_type(type);
    if (node.inputs.empty()) continue;  // nothing can feed it
    SCOPED_TRACE(type->type_id);
    ++fed;
    point_files_into(node, dir);
    for (const auto& port : node.inputs) f.connect(failing, "value", node, port.name);
    // Behind it, a writer that would write whatever reached it.
    auto& writer = f.add("write_text", {{"full_path", (dir / "behind.txt").string()}, {"static_content", "x"}});
    if (!node.outputs.empty()) f.connect(node, node.outputs[0].name, writer, "content");
    RunResult r = f.run();

    EXPECT_EQ(r.status, RunStatus::Completed);
    EXPECT_EQ(r.failed_nodes, 1u);
    for (const auto& l : r.logs) {
      if (l.node_id != node.id) continue;
      EXPECT_EQ(l.status, LogStatus::Skipped) << l.message;
    }
    EXPECT_FALSE(r.outputs.contains(node.id));
    if (!node.outputs.empty()) { EXPECT_EQ(Flow::last_log(r, writer).status, LogStatus::Skipped); }
    EXPECT_TRUE(files_under(dir).empty());
  }
  EXPECT_GE(fed, 30);
}

TEST_F(FailedNodes, AFailureInALoopPassSkipsItsConsumersForThatItemOnly) {
  Flow f;
  // Items that are JSON texts: "1" and "3" parse, "bad" does not.
  auto& items = f.emit(Json::array({"1", "bad", "3"}));
  auto& loop = f.add("loop", {{"delay_ms", 0}});
  // The parser fails on the item that is not JSON and passes the others on.
  auto& parse = f.add("json_parser", {{"extract_path", "$"}});
  auto& writer = f.add("write_text", {{"full_path", (tmp.path() / "item_*.txt").string()}});
  f.connect(items, "value", loop, "items");
  f.connect(loop, "current_item", parse, "json_input");
  f.connect(parse, "result", writer, "content");
  RunResult r = f.run();
  EXPECT_EQ(r.status, RunStatus::Completed);
  EXPECT_EQ(r.failed_nodes, 1u);
  std::vector<LogStatus> writer_records;
  for (const auto& l : r.logs)
    if (l.node_id == writer.id && l.status != LogStatus::Started) writer_records.push_back(l.status);
  EXPECT_EQ(writer_records, (std::vector<LogStatus>{LogStatus::Completed, LogStatus::Skipped, LogStatus::Completed}));
  EXPECT_EQ(r.to_json()["failed_nodes"], 1);
}

}  // namespace
}  // namespace calderix::workflow::testing
