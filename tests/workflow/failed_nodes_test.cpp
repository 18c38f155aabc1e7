// Failed nodes in a run: a failing node hands on empty data and its cause only in its
// status and log record, the nodes it feeds do not run (so nothing is written from a
// failure), and the run result counts the failed nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/config.h"
#include "core/i18n.h"
#include "core/util/log.h"
#include "fakes/test_support.h"
#include "flow.h"

namespace calderix::workflow::testing {
namespace {

namespace fs = std::filesystem;

// The status is the caller's choice, so the same helper gives both a refusal (404 with a detail)
// and a 200 answer whose body speaks of an error.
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
  // The key must match the output port declared in failing_type(), because the tests wire that
  // port by name. The last test looks for the cause text in this node's log record.
  Json execute(const Json&, NodeContext&) override { return failed_result({{"value", ""}}, "upstream broke"); }
};

// Built once, on the first call, and shared from then on, so each flow that adds it refers to the
// same type object. It goes straight to Flow::add_type instead of being looked up by its id.
NodeTypePtr failing_type() {
  static NodeTypePtr t = [] {
    NodeTypeInfo i;
    i.type_id = "test_failing";
    i.display_name = "Failing";
    // One output and no inputs: the node needs nothing upstream and fails as soon as it runs. The
    // Any type lets "value" be wired into ports of differing types.
    i.outputs = {PortSpec{"value", PortType::Any, "", true}};
    i.factory = node_factory<FailingNode>();
    return std::make_shared<const NodeTypeInfo>(std::move(i));
  }();
  return t;
}

// Every text anywhere in a value.
void texts_in(const Json& v, std::vector<std::string>& out) {
  // Strings are collected and containers walked in depth; numbers, booleans and null add nothing.
  // Walking an object visits its values, not its keys, so {"a": ["x", 1]} gives just "x".
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_array() || v.is_object())
    for (const auto& e : v) texts_in(e, out);
}

// The folder must exist, since the iterator throws on a missing one. Folders are not listed, so an
// empty subfolder still counts as nothing written.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().string());
  return out;
}

// gtest builds a new fixture object for each test, so a test never sees files another one left in
// tmp. Within one test the folder is shared by all table rows, which therefore need separate file
// names or a removal between rows.
class FailedNodes : public ::testing::Test {
 protected:
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override { log::set_default_output(true); }
  calderix::testing::TempDir tmp;
};

TEST_F(FailedNodes, AFailingNodeHandsOnEmptyDataAndItsWriterWritesNothing) {
  // Never created, so the rows that read a file or list a folder from here fail on a path that is
  // certain to be absent.
  const fs::path missing = tmp.path() / "missing";
  struct Case {
    std::string type;
    Json config;
    Json input;            // fed to the first input port when not null
    std::string output;    // the data output wired into write_text
    Json empty;            // what that output holds
    // Checked in two ways: it may stand anywhere in the log message, but the failure held in the
    // node's output must begin with it.
    std::string cause;     // part of the failure
    // Left empty for rows that set up no HTTP answer; the loop tests it before installing it.
    std::function<http::Response(const http::Request&)> server;
  };
  auto refuses = [](int status, const std::string& detail) {
    // Captured by copy, because the returned handler is called long after refuses() and its
    // arguments are gone.
    return [=](const http::Request&) { return json_reply({{"detail", detail}}, status); };
  };
  // The empty value follows the output: an empty list for transcript, video_path and files, an
  // empty text for the others. The causes come from different places: a server's refusal, a
  // missing path, bad input, a raised Python exception or a missing setting. The power row sets
  // just b_value to -1, and its cause shows the unset base taken as 0.0.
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
    // A row with a null input leaves the node unconnected, so its failure comes from its settings
    // alone. Otherwise the value goes to the first declared input, and at(0) throws if the type
    // has none.
    if (!c.input.is_null()) f.connect(f.emit(c.input), "value", node, node.inputs.at(0).name);
    // Named after the type, so a file written in one row cannot be mistaken for the output of
    // another.
    const fs::path written = tmp.path() / (c.type + ".txt");
    auto& writer = f.add("write_text", {{"full_path", written.string()}});
    f.connect(node, c.output, writer, "content");
    RunResult r = f.run();

    // A failed node does not fail the run: the status is still Completed and the failure shows in
    // the count. The writer behind it is skipped, which adds nothing to that count, so it stays at
    // 1.
    EXPECT_EQ(r.status, RunStatus::Completed);
    EXPECT_EQ(r.failed_nodes, 1u);
    auto rec = Flow::last_log(r, node);
    EXPECT_EQ(rec.status, LogStatus::Error);
    EXPECT_NE(rec.message.find(c.cause), std::string::npos) << rec.message;
    const Json& out = Flow::out(r, node);
    EXPECT_EQ(out.at(c.output), c.empty);
    // rfind with position 0 can match at the very start or not at all, so this demands that the
    // failure begins with the cause.
    EXPECT_EQ(failure_of(out).rfind(c.cause, 0), 0u) << out.dump();
    // Looks at all declared outputs, not just the wired one, so the cause cannot slip into a
    // neighbouring port as data. A port missing from the output reads as null and yields no texts.
    for (const auto& port : node.outputs) {
      std::vector<std::string> texts;
      texts_in(out.value(port.name, Json()), texts);
      for (const auto& t : texts) EXPECT_EQ(t.find("Error:"), std::string::npos) << port.name << ": " << t;
    }
    auto skipped = Flow::last_log(r, writer);
    EXPECT_EQ(skipped.status, LogStatus::Skipped);
    // The skip record names the failed node by its display name, which is what tells a reader
    // where to look for the cause.
    EXPECT_EQ(skipped.message, "Skipped: input from failed node " + node.display_name());
    EXPECT_FALSE(fs::exists(written));
  }
}

// Settings that name files or folders point into `dir`, so a node that ran anyway would
// leave its files there.
void point_files_into(BaseNode& node, const fs::path& dir) {
  // Folder settings get the folder itself, file settings a file inside it. The folder test comes
  // first, so a field that meets both conditions gets the folder. The caller then needs to search
  // just one place for stray files.
  for (const auto& field : node.get_config_fields()) {
    if (field.type == FieldKind::FolderPicker || field.name == "output_dir" || field.name == "working_dir" ||
        field.name == "cwd")
      node.config.set(field.name, dir.string());
    else if (field.type == FieldKind::FilePicker || field.name == "full_path")
      node.config.set(field.name, (dir / "out.txt").string());
  }
}

// Goes through the registered types instead of a fixed list, so a newly registered type with
// inputs is covered without a change here.
TEST_F(FailedNodes, EveryNodeTypeFedByAFailedNodeWritesNothingAndReportsNoSuccess) {
  const fs::path dir = tmp.path() / "work";
  // Must exist before the run, both as a target for the nodes' settings and for files_under() to
  // open.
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
    // All inputs are fed from the failed node, so the result does not depend on which of them the
    // type requires.
    for (const auto& port : node.inputs) f.connect(failing, "value", node, port.name);
    // Behind it, a writer that would write whatever reached it.
    auto& writer = f.add("write_text", {{"full_path", (dir / "behind.txt").string()}, {"static_content", "x"}});
    if (!node.outputs.empty()) f.connect(node, node.outputs[0].name, writer, "content");
    RunResult r = f.run();

    EXPECT_EQ(r.status, RunStatus::Completed);
    EXPECT_EQ(r.failed_nodes, 1u);
    // Unlike the loop test below, Started records are not exempt: a node that began and then
    // stopped would fail here too.
    for (const auto& l : r.logs) {
      if (l.node_id != node.id) continue;
      EXPECT_EQ(l.status, LogStatus::Skipped) << l.message;
    }
    // A skipped node has no entry in the outputs at all, while a failed node keeps one with its
    // empty data.
    EXPECT_FALSE(r.outputs.contains(node.id));
    // The skip travels on: the writer is two steps from the failure and is skipped because its own
    // source was. The failed count above is still 1.
    if (!node.outputs.empty()) { EXPECT_EQ(Flow::last_log(r, writer).status, LogStatus::Skipped); }
    EXPECT_TRUE(files_under(dir).empty());
  }
  // Guards against an empty pass: with few or no types in the registry the loop would check next
  // to nothing and still succeed.
  EXPECT_GE(fed, 30);
}

// The parser and the writer sit behind the loop's current_item, so both are reached once per item,
// and a failure must not carry over from one pass to the next.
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
  // Three passes with one bad item give one failure; the writer's skip in that pass is not
  // counted.
  EXPECT_EQ(r.failed_nodes, 1u);
  std::vector<LogStatus> writer_records;
  // A pass in which the writer runs also leaves a Started record. Dropping those leaves one
  // outcome per pass, in item order.
  for (const auto& l : r.logs)
    if (l.node_id == writer.id && l.status != LogStatus::Started) writer_records.push_back(l.status);
  // "1" is written, "bad" fails in the parser so the writer is skipped, and "3" is written again:
  // the failure neither ends the loop nor marks the later pass.
  EXPECT_EQ(writer_records, (std::vector<LogStatus>{LogStatus::Completed, LogStatus::Skipped, LogStatus::Completed}));
  EXPECT_EQ(r.to_json()["failed_nodes"], 1);
}

}  // namespace
}  // namespace calderix::workflow::testing

namespace calderix::workflow::testing {
namespace {

// A yt-dlp stand-in that prints a channel listing.
fs::path listing_program(const fs::path& dir, const Json& listing) {
  // The listing goes to a file that the script prints, so its quotes and colons never pass through
  // shell quoting. The script ignores its arguments. The folder must exist already.
  calderix::testing::write_file(dir / "listing.json", listing.dump());
  fs::path script = dir / "yt-dlp";
  calderix::testing::write_file(script, "#!/bin/sh\ncat \"" + (dir / "listing.json").string() + "\"\n");
  // The script is started as a program, so it needs the execute bit, which a freshly written file
  // normally lacks.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// A node fails when it says so, never because of what its texts contain: data that holds
// "Error:" runs on, and a failure whose text holds "success" is still a failure.
TEST_F(FailedNodes, FailureIsWhatTheNodeSaysNotWhatItsTextHolds) {
  const fs::path log_file = tmp.path() / "app.log";
  calderix::testing::write_file(log_file, "12:00 start\nError: disk slow\n12:05 done\n");
  const fs::path out = tmp.path() / "out.txt";
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  // The titles hold "Error:" in the middle, not at all, and at the very start, so a check on
  // either a substring or a prefix would be caught.
  Json listing{{"_type", "playlist"},
               {"entries", Json::array({Json{{"id", "v1"}, {"title", "How to fix Error: 0x80070005"}},
                                        Json{{"id", "v2"}, {"title", "Plain tips"}},
                                        Json{{"id", "v3"}, {"title", "Error: in title start"}}})}};
  const std::string ytdlp = listing_program(bin, listing).string();
  const fs::path error_first = tmp.path() / "error_first.log";
  calderix::testing::write_file(error_first, "Error: disk slow\n12:05 done\n");
  const fs::path lines_file = tmp.path() / "lines.log";
  calderix::testing::write_file(lines_file, "ok line\nError: bad line\nlast line\n");

  struct Ordinary {
    std::string name;
    // Runs after the writer was added and before the run starts; besides adding nodes it may also
    // set the flow's services.
    std::function<void(Flow&, BaseNode& writer)> build;  // wires its source into the writer
    std::vector<std::string> written;                     // parts of what the writer wrote
  };
  // In each row the text "Error:" is plain data, and the run must end without a failed or skipped
  // node. Lambdas that capture by reference use the paths above, which live until the test ends.
  const std::vector<Ordinary> ordinary = {
      {"a log read by file_reader",
       [&](Flow& f, BaseNode& w) {
         f.connect(f.add("file_reader", {{"file_path", log_file.string()}}), "content", w, "content");
       },
       {"Error: disk slow", "12:05 done"}},
      {"a manual text",
       [](Flow& f, BaseNode& w) {
         f.connect(f.add("manual_input", {{"text", "Common Error: forgetting the lid"}}), "content", w, "content");
       },
       {"Common Error: forgetting the lid"}},
      {"a video list through json_parser and a loop",
       [&](Flow& f, BaseNode& w) {
         f.services.programs["yt-dlp"] = ytdlp;
         auto& list = f.add("video_list", {{"identifier", "@fixes"}});
         auto& parse = f.add("json_parser", {{"extract_path", "title"}});
         auto& loop = f.add("loop", {{"delay_ms", 0}});
         // The parser takes the title out of each listed video and the loop hands them on one by
         // one, so the writer runs three times for the three videos.
         f.connect(list, "videos", parse, "json_input");
         f.connect(parse, "items", loop, "items");
         f.connect(loop, "current_item", w, "content");
       },
       {"How to fix Error: 0x80070005", "Plain tips", "Error: in title start"}},
      {"text_template of the user's own message",
       [](Flow& f, BaseNode& w) {
         auto& t = f.add("text_template", {{"template", "Error: upload of {{var1}} failed"}});
         f.connect(f.add("manual_input", {{"text", "clip.mp4"}}), "content", t, "var1");
         f.connect(t, "result", w, "content");
       },
       {"Error: upload of clip.mp4 failed"}},
      {"file_reader of a log beginning with an error line",
       [&](Flow& f, BaseNode& w) {
         f.connect(f.add("file_reader", {{"file_path", error_first.string()}}), "content", w, "content");
       },
       {"Error: disk slow\n12:05 done"}},
      {"manual_input text",
       [](Flow& f, BaseNode& w) {
         f.connect(f.add("manual_input", {{"text", "Error: remember the lid"}}), "content", w, "content");
       },
       {"Error: remember the lid"}},
      {"find_string over an input beginning with Error",
       [](Flow& f, BaseNode& w) {
         auto& find = f.add("find_string", {{"search", "quota"}});
         f.connect(f.add("manual_input", {{"text", "Error: quota exceeded"}}), "content", find, "text");
         // Its output "text" (an input has that name too).
         for (const auto& port : find.outputs)
           if (port.name == "text")
             f.connections.push_back({{"from_node_id", find.id}, {"from_port_id", port.id}, {"to_node_id", w.id},
                                      {"to_port_id", port_named(w, "content").id}});
       },
       {"Error: quota exceeded"}},
      {"json_parser value out of a 200 answer",
       [](Flow& f, BaseNode& w) {
         // The request itself succeeds with status 200; the error wording is just a field of the
         // body, so neither the request nor the parser may count as failed.
         f.services.respond = [](const http::Request&) { return json_reply({{"status", "Error: quota exceeded"}}, 200); };
         auto& api = f.add("api_request", {{"method", "GET"}});
         f.connect(f.emit("https://api.test/status"), "value", api, "url");
         auto& parse = f.add("json_parser", {{"extract_path", "status"}});
         f.connect(api, "response", parse, "json_input");
         f.connect(parse, "result", w, "content");
       },
       {"Error: quota exceeded"}},
      {"a loop over log lines",
       [&](Flow& f, BaseNode& w) {
         auto& read = f.add("file_reader", {{"file_path", lines_file.string()}});
         auto& loop = f.add("loop", {{"delay_ms", 0}});
         f.connect(read, "lines", loop, "items");
         f.connect(loop, "current_item", w, "content");
       },
       {"ok line", "Error: bad line", "last line"}},
  };
  for (const auto& c : ordinary) {
    SCOPED_TRACE(c.name);
    // The rows share one output file and the writer appends, so text left by an earlier row could
    // satisfy this row's check. Removing a file that is not there is no error.
    fs::remove(out);
    Flow f;
    // Appending keeps the text of all loop passes: the log-line row expects all three lines in the
    // file at the end.
    auto& writer = f.add("write_text", {{"full_path", out.string()}, {"append", "append"}});
    c.build(f, writer);
    RunResult r = f.run();
    EXPECT_EQ(r.status, RunStatus::Completed);
    EXPECT_EQ(r.failed_nodes, 0u);
    for (const auto& l : r.logs) {
      EXPECT_NE(l.status, LogStatus::Error) << l.node_name << ": " << l.message;
      EXPECT_NE(l.status, LogStatus::Skipped) << l.node_name << ": " << l.message;
    }
    EXPECT_EQ(r.logs.back().message, "Workflow finished successfully");
    // Reports the missing file and moves on, so the read below is not tried and the remaining rows
    // still run.
    if (!fs::exists(out)) {
      ADD_FAILURE() << "nothing written";
      continue;
    }
    const std::string text = calderix::testing::read_file(out);
    for (const auto& part : c.written) EXPECT_NE(text.find(part), std::string::npos) << text;
  }

  // A regular file where a folder would have to be: nothing can be created below it.
  const fs::path blocker = tmp.path() / "blocker";
  // A path that goes through a regular file cannot be created whatever the user's rights, so the
  // write fails even when the tests run as root.
  calderix::testing::write_file(blocker, "x");
  struct Failure {
    std::string type;
    Json config;
    std::string output;  // wired into the writer behind it
    // The default lets rows that need no HTTP answer leave this out.
    std::function<http::Response(const http::Request&)> server = {};
  };
  // Most rows put "success" into a path, a query or a result, which must not turn the failure into
  // a success. The python_code script raises nothing; it sets a result beginning with "Error:",
  // and the row expects that to count as the node's failure. The search row answers with status
  // 200 and reports its error in the body.
  const std::vector<Failure> failures = {
      {"write_text", {{"full_path", (blocker / "success_stories" / "report.txt").string()}, {"static_content", "x"}},
       "file_path"},
      {"write_text", {{"full_path", "/proc/success_stories/report.txt"}, {"static_content", "x"}}, "file_path"},
      {"file_reader", {{"file_path", (tmp.path() / "success_stories" / "log.txt").string()}}, "content"},
      {"python_code", {{"code", "result = 'Error: success rate below 10%'"}}, "result"},
      // A status text that does not begin with "Error: " ("API Error: ...").
      {"youtube_search", {{"query", "success stories"}}, "videos",
       [](const http::Request&) { return json_reply({{"status", "error"}, {"error", "quota"}}, 200); }},
  };
  for (const auto& c : failures) {
    // The settings are part of the trace because write_text appears in two rows and the type alone
    // would not tell them apart.
    SCOPED_TRACE(c.type + " " + c.config.dump());
    // The last row of the table above leaves this file behind, and the check at the end of this
    // loop needs it absent.
    fs::remove(out);
    Flow f;
    if (c.server) f.services.respond = c.server;
    auto& node = f.add(c.type, c.config);
    auto& writer = f.add("write_text", {{"full_path", out.string()}});
    f.connect(node, c.output, writer, "content");
    RunResult r = f.run();
    EXPECT_EQ(r.status, RunStatus::Completed);
    EXPECT_EQ(r.failed_nodes, 1u);
    EXPECT_EQ(Flow::last_log(r, node).status, LogStatus::Error) << Flow::last_log(r, node).message;
    EXPECT_EQ(Flow::last_log(r, writer).status, LogStatus::Skipped);
    EXPECT_EQ(r.to_json()["failed_nodes"], 1);
    EXPECT_EQ(r.logs.back().message, "Workflow completed with 1 failed node(s)");
    EXPECT_FALSE(fs::exists(out));
  }
}

// What a user reads of a run's records: the engine's own wording in the interface language,
// holding the values of the English record as written (a value that looks like a hole or
// holds the wording's separators included); a node's own text as it is. The records stay English.
TEST(RunRecordsShown, TheEnginesWordingInTheInterfaceLanguageAndANodesOwnTextAsItIs) {
  calderix::testing::TempDir dir;
  // The test works on a copy of the locales, and both folders are pointed at it before i18n is
  // reset and started, so that start already sees the temporary folder.
  std::filesystem::copy(calderix::testing::source_dir() / "locales", dir.path() / "locales",
                        std::filesystem::copy_options::recursive);
  config::set_base_dir_for_testing(dir.path());
  config::set_work_dir_for_testing(dir.path());
  i18n::reset_for_testing();
  i18n::init();
  // The folders and the language go back as they were, whatever fails below.
  struct Restore {
    // Runs on any way out, including the early return of a failed ASSERT. Being declared after dir
    // it is destroyed first, so the settings stop pointing at the temporary folder before that
    // folder goes.
    ~Restore() {
      i18n::reset_for_testing();
      config::reset_dirs_for_testing();
    }
  } restore;
  ASSERT_TRUE(i18n::set_language("vi"));
  Flow f;
  // Passed unchanged through the template into a log record. If the shown text were filled in by
  // repeated replacement, "{result}" or "{node}" inside the value would be replaced as well.
  auto& emit = f.emit("{result} 1/2: {node}");
  auto& tmpl = f.add("text_template", {{"template", "{{var1}}"}});
  f.connect(emit, "value", tmpl, "var1");
  auto& failing = f.add_type(failing_type());
  auto& writer = f.add("write_text", {{"full_path", "/nonexistent/never.txt"}});
  f.connect(failing, "value", writer, "content");
  RunResult r = f.run();
  struct Case {
    const char* what;
    std::function<bool(const ExecutionLog&)> pick;
    // An empty English text marks the row for a node's own message, which takes the separate
    // branch in the loop below.
    std::string english, shown;
  };
  // The four nodes added above give the "4 nodes" of the first row. The last row compares
  // addresses to find the final record, which works because the predicate receives the elements of
  // r.logs by reference, not copies.
  const Case cases[] = {
      {"the run's start", [](const ExecutionLog& l) { return l.status == LogStatus::Started && l.node_id == "engine"; },
       "Starting workflow with 4 nodes", "Bắt đầu quy trình với 4 nút"},
      {"a node's start", [&](const ExecutionLog& l) { return l.node_id == tmpl.id && l.status == LogStatus::Started; },
       "Executing node", "Đang chạy nút"},
      {"a node's output that looks like holes",
       [&](const ExecutionLog& l) { return l.node_id == tmpl.id && l.status == LogStatus::Completed; },
       "Output: {'result': '{result} 1/2: {node}'}", "Kết quả: {'result': '{result} 1/2: {node}'}"},
      {"a failed node's own cause, as it is",
       [&](const ExecutionLog& l) { return l.node_id == failing.id && l.status == LogStatus::Error; }, "", ""},
      {"a skipped node", [&](const ExecutionLog& l) { return l.node_id == writer.id; },
       "Skipped: input from failed node Failing", "Bỏ qua: đầu vào từ nút bị lỗi Failing"},
      {"the run's end", [&](const ExecutionLog& l) { return &l == &r.logs.back() && l.node_id == "engine"; },
       "Workflow completed with 1 failed node(s)", "Quy trình hoàn tất với 1 nút bị lỗi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto it = std::find_if(r.logs.begin(), r.logs.end(), c.pick);
    // Stops the test when no record matches, since the lines below read through the iterator.
    ASSERT_NE(it, r.logs.end());
    if (c.english.empty()) {
      EXPECT_NE(it->message.find("upstream broke"), std::string::npos) << it->message;
      EXPECT_EQ(shown_message(*it), it->message);
      continue;
    }
    // Checked while the interface language is Vietnamese: the stored message stays English and
    // just the shown one is translated.
    EXPECT_EQ(it->message, c.english);
    EXPECT_EQ(shown_message(*it), c.shown);
  }
  // A completed run's end that tells of a failed node bears the failure's mark.
  EXPECT_EQ(r.logs.back().status, LogStatus::Error);
  EXPECT_EQ(shown_node_name(r.logs.front()), "Bộ máy quy trình");
  // The same record now reads in English, so the translation is made when the message is shown and
  // not fixed when the run took place.
  i18n::set_language("en");
  EXPECT_EQ(shown_message(r.logs.back()), "Workflow completed with 1 failed node(s)");
}

}  // namespace
}  // namespace calderix::workflow::testing
