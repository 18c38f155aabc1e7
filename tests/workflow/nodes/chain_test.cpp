// Whole workflows run by the engine: a channel listing from a fake yt-dlp through a loop,
// transcripts, the script generator (fake Gemini) and script-to-Excel into the studio's
// workbook registry; the video list's filters; the search node; and every node type of
// this folder run once by the engine without being reported unavailable.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core/api/port_file.h"
#include "core/sheets/excel_manager.h"
#include "fakes/fake_server.h"
#include "nodes_support.h"
#include "core/util/text.h"
#include "workflow/values.h"
#include "workflow/workflow_document.h"

namespace calderix::workflow::testing {
namespace {

namespace fs = std::filesystem;
using calderix::testing::Answer;
using calderix::testing::FakeServer;
using calderix::testing::RecordedRequest;

// Gives the local date some days back as eight digits, the form of upload_date. Working from the
// current time keeps filters such as "today" meaningful whenever the tests run; 0 is today and 1
// is yesterday.
std::string day_text(int days_ago) {
  std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days_ago) * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// A yt-dlp stand-in: writes its arguments to args.txt and prints `listing`.
fs::path fake_ytdlp(const fs::path& dir, const Json& listing, int exit_code = 0) {
  // The listing goes through a file that the script prints with cat, so its quotes and special
  // characters need no escaping for the shell.
  calderix::testing::write_file(dir / "listing.json", listing.dump());
  fs::path script = dir / "yt-dlp";
  // Writes one argument per line and overwrites args.txt each time, so the file describes the
  // latest call only. The ERROR line goes to stderr even when the exit code is 0, so a node that
  // took any stderr output for a failure would fail the ordinary cases.
  calderix::testing::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                            (dir / "args.txt").string() + "\"\ncat \"" + (dir / "listing.json").string() +
                                            "\"\necho 'ERROR: channel gone' >&2\nexit " + std::to_string(exit_code) + "\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

// Each entry serves one rule. v1 has no url, so its address must be built from the id, while v2
// brings its own. The empty object has to be skipped, v3 is 40 days old, v4 has no date, and v5
// lacks the word pasta in its title.
Json channel() {
  return {{"_type", "playlist"},
          {"entries", Json::array({
                          Json{{"id", "v1"}, {"title", "Cooking PASTA today"}, {"duration", 61}, {"view_count", 5},
                               {"upload_date", day_text(0)}},
                          Json{{"id", "v2"}, {"title", "pasta again"}, {"url", "https://www.youtube.com/shorts/v2"},
                               {"upload_date", day_text(1)}},
                          Json::object(),
                          Json{{"id", "v3"}, {"title", "Old pasta"}, {"upload_date", day_text(40)}},
                          Json{{"id", "v4"}, {"title", "Pasta, no date"}},
                          Json{{"id", "v5"}, {"title", "Something else"}, {"upload_date", day_text(0)}},
                      })}};
}

// Moves the work folder into a temporary directory, so the workbook registry a test fills is its
// own. TearDown undoes this and clears the service address, both of which would otherwise reach
// into later tests.
class Chains : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_default_output(false);
    config::set_work_dir_for_testing(tmp_.path());
  }
  void TearDown() override {
    ::unsetenv("CALDERIX_GEMINI_URL");
    config::reset_dirs_for_testing();
    log::set_default_output(true);
  }
  // The model's address for the run: a script of one scene for every prompt.
  static void answer_one_scene(FakeServer& gemini) {
    // The script carries no id, and the reply is the same for every prompt, so tests using it
    // judge the request that was sent and not the script that came back. The server passed in has
    // to outlive the run.
    const Json doc{{"title", "T"}, {"content", Json::array({Json{{"segmentId", 1}, {"content", "Scene"}}})}};
    gemini.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent",
              Answer::json({{"candidates", Json::array({{{"content", {{"parts", Json::array({{{"text", doc.dump()}}})}}}}})}}));
    ::setenv("CALDERIX_GEMINI_URL", gemini.base_url().c_str(), 1);
  }
  TempDir tmp_;
};

TEST_F(Chains, ChannelToTranscriptsToScriptsToWorkbooks) {
  FakeServer gemini;
  gemini.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent", [](const RecordedRequest& r) {
    // The script's id is chosen by the transcript words found in the prompt. The workbook names
    // checked at the end therefore show that each transcript travelled to its own script request.
    std::string id = r.body.find("words of v1") != std::string::npos ? "v1" : "v2";
    Json doc{{"title", "Script " + id},
             {"id", id},
             {"content", Json::array({Json{{"segmentId", 1}, {"content", "Scene of " + id},
                                           {"prompt_video", {{"scene", {{"description", "d"}}}}}}})}};
    return Answer::json({{"candidates", Json::array({{{"content", {{"parts", Json::array({{{"text", doc.dump()}}})}}}}})}});
  });
  ::setenv("CALDERIX_GEMINI_URL", gemini.base_url().c_str(), 1);

  Flow f;
  f.services.programs["yt-dlp"] = fake_ytdlp(tmp_.path(), channel()).string();
  f.services.respond = [](const http::Request& r) -> http::Response {
    // The prefix is 19 characters long, so the id starts at offset 19 behind the match and ends
    // before the question mark. Without a query the length comes out huge and substr simply runs
    // to the end of the address.
    auto at = r.url.find("/api/v1/transcript/");
    if (at == std::string::npos) return json_reply({{"detail", "Not Found"}}, 404);
    std::string id = r.url.substr(at + 19, r.url.find('?') - at - 19);
    return json_reply({{"video_id", id}, {"content", "words of " + id}});
  };
  FakeSleeper sleeper;
  auto& list = f.add("video_list", {{"identifier", "@cook"}, {"keyword", "pasta"}, {"limit", 2}});
  auto& loop = f.add("loop", {{"delay_ms", 0}});
  auto& transcript = f.add("transcript");
  auto& gen = f.add("script_generator", {{"api_key", "AIzaTEST"}});
  auto& excel = f.add("script_to_excel", {{"output_folder", (tmp_ / "scripts").string()}, {"status", "completed"}});
  f.connect(list, "videos", loop, "items");
  // Everything behind current_item runs once per video: two videos lead to two transcripts, two
  // scripts and two workbooks.
  f.connect(loop, "current_item", transcript, "video_id");
  f.connect(transcript, "transcript", gen, "text");
  f.connect(gen, "script_json", excel, "json_content");
  // Copies the fake services so that a single member, the workbook registry, can be exchanged for
  // the real one while programs and network stay faked.
  auto services = std::make_shared<NodeServices>(*f.services.build());
  services->workbooks = default_node_services().workbooks;  // the studio's registry, in the temporary folder
  EngineOptions o;
  o.debug_lines = false;
  o.services = services;
  // Gives the engine a sleeper from the fakes in place of its own; it is declared before the
  // engine and so outlives it.
  o.sleeper = &sleeper;
  WorkflowEngine engine(f.nodes, f.connections, ProgressCallback{}, LogCallback{}, o);
  auto r = engine.run();
  ASSERT_EQ(r.status, RunStatus::Completed);
  // A Completed run is not enough, since a node's failure can stand in the log alone; each entry
  // is therefore checked as well.
  for (const auto& l : r.logs) EXPECT_NE(l.status, LogStatus::Error) << l.node_id << " " << l.message;

  auto args = text::splitlines(calderix::testing::read_file(tmp_ / "args.txt"));
  // Four entries are requested although the limit is 2, which leaves room for entries that the
  // keyword removes. The "--" ends the options, so an identifier can never be read as one.
  EXPECT_EQ(args, (std::vector<std::string>{"--flat-playlist", "--dump-single-json", "--playlist-end", "4", "--",
                                            "https://www.youtube.com/@cook/videos"}));
  EXPECT_EQ(Flow::out(r, list)["count"], 2);
  EXPECT_EQ(Flow::out(r, list)["videos"][0]["url"], "https://www.youtube.com/watch?v=v1");
  EXPECT_EQ(Flow::out(r, list)["videos"][1]["url"], "https://www.youtube.com/shorts/v2");

  std::vector<std::string> names;
  for (const auto& rec : sheets::ExcelManager().get_files()) names.push_back(fs::path(rec.to_json()["path"].get<std::string>()).filename().string());
  // Sorted because the test does not depend on the order in which the registry lists its files.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"v1.xlsx", "v2.xlsx"}));
  // Reads the workbook back with openpyxl in Python, so the file is judged by a reader other than
  // the code that wrote it.
  Json rows = Json::parse(openpyxl(
      "ws = openpyxl.load_workbook(path)['Script']\nprint(json.dumps([list(r) for r in ws.iter_rows(values_only=True)]))",
      tmp_ / "scripts" / "v2.xlsx"));
  // One header row and one scene; the scene's text stands in the second column.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][1], "Scene of v2");
  EXPECT_EQ(sheets::ExcelManager().get_files()[0].to_json()["status"], "completed");
}

// A run from typed ids through the transcript node (the local API a fake server) into the
// script generator (a fake model): the prompt holds the transcripts' text as fetched.
TEST_F(Chains, TranscriptsReachTheScriptModelAsTheirText) {
  FakeServer gemini;
  answer_one_scene(gemini);
  FakeServer local;
  local.on_pattern("GET", "/api/v1/transcript/(.*)", [](const RecordedRequest& r) {
    // The newline, apostrophe and double quotes are characters that a Python or JSON rendering of
    // the map would escape or requote, so finding them unchanged shows that the plain text was
    // passed on.
    const std::string words = r.matches.at(1) == "v1" ? "Good morning\nit's \"early\"" : "second video";
    return Answer::json({{"video_id", r.matches.at(1)}, {"content", words}});
  });
  struct Case {
    const char* name;
    const char* ids;  // typed, one a line
    std::string prompt_holds;
  } cases[] = {
      {"one video", "v1", "Good morning\nit's \"early\""},
      {"two videos", "v1\nv2", "Good morning\nit's \"early\"\nsecond video"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    f.services.api_base = local.base_url();
    f.services.respond = [](const http::Request& r) { return http::send(r); };
    auto& typed = f.add("manual_input", {{"text", c.ids}});
    auto& transcript = f.add("transcript");
    auto& gen = f.add("script_generator", {{"api_key", "AIzaTEST"}});
    // The "lines" output delivers the typed ids as a list, so "v1\nv2" makes the transcript node
    // fetch two videos in one run.
    f.connect(typed, "lines", transcript, "video_id");
    f.connect(transcript, "transcript", gen, "text");
    // The model's server is shared by the cases, so each one measures its own requests against
    // this count.
    const std::size_t before = gemini.requests().size();
    auto r = f.run();
    ASSERT_EQ(r.status, RunStatus::Completed);
    for (const auto& l : r.logs) EXPECT_NE(l.status, LogStatus::Error) << l.node_id << " " << l.message;
    // Exactly one request even for two videos: their transcripts are joined into one prompt and
    // not sent one by one.
    ASSERT_EQ(gemini.requests().size(), before + 1);
    // Taken from the parsed body, so newlines and quotes are the real characters and can be
    // compared with the text as fetched.
    const std::string prompt = gemini.requests().back().json()["contents"][0]["parts"][0]["text"];
    EXPECT_NE(prompt.find(c.prompt_holds), std::string::npos) << prompt;
    // Traces a rendered map would leave behind: its key names, or the opening of a Python
    // dictionary.
    for (const char* rendering : {"video_id", "{'", "'transcript'", "\"transcript\""})
      EXPECT_EQ(prompt.find(rendering), std::string::npos) << rendering << " in " << prompt;
  }
}

// The same through a saved document as the editor writes it: the typed address's `content`
// into the transcript's `video_id`, its `transcript` into the generator's `text`, with the
// engine's debug lines on as in the studio.
TEST_F(Chains, ASavedWorkflowsTranscriptReachesTheScriptModelAsItsText) {
  FakeServer gemini;
  answer_one_scene(gemini);
  FakeServer local;
  local.on_pattern("GET", "/api/v1/transcript/(.*)", [](const RecordedRequest& r) {
    return Answer::json({{"video_id", r.matches.at(1)}, {"content", "Hello\nit's \"me\" again"}});
  });
  // Connections in a saved document name port ids such as p_url_content, not port names, so the
  // loader has to map them through each node's inputs and outputs before the engine can carry
  // values.
  const Json document = Json::parse(R"({"version": "1.0", "nodes": [
    {"id": "n_url", "type": "manual_input", "x": 40, "y": 40, "label": "URL",
     "config": {"text": "https://www.youtube.com/watch?v=dQw4w9WgXcQ", "skip_empty": true},
     "inputs": [{"id": "p_url_trig", "name": "trigger"}],
     "outputs": [{"id": "p_url_content", "name": "content"}, {"id": "p_url_lines", "name": "lines"},
                 {"id": "p_url_count", "name": "count"}]},
    {"id": "n_tr", "type": "transcript", "x": 300, "y": 40, "label": "Transcript",
     "config": {"format": "txt", "language": "en"},
     "inputs": [{"id": "p_tr_in", "name": "video_id"}], "outputs": [{"id": "p_tr_out", "name": "transcript"}]},
    {"id": "n_sc", "type": "script_generator", "x": 560, "y": 40, "label": "Script",
     "config": {"model": "gemini-2.5-flash", "api_key": "AIzaTEST"},
     "inputs": [{"id": "p_sc_text", "name": "text"}, {"id": "p_sc_video", "name": "video_path"},
                {"id": "p_sc_chars", "name": "characters"}],
     "outputs": [{"id": "p_sc_json", "name": "script_json"}, {"id": "p_sc_title", "name": "title"},
                 {"id": "p_sc_count", "name": "scene_count"}]}],
   "connections": [
    {"from_node_id": "n_url", "from_port_id": "p_url_content", "to_node_id": "n_tr", "to_port_id": "p_tr_in"},
    {"from_node_id": "n_tr", "from_port_id": "p_tr_out", "to_node_id": "n_sc", "to_port_id": "p_sc_text"}]})");
  LoadedWorkflow loaded = load_workflow(document, *node_types());
  // Makes sure that no node was dropped while loading, which would otherwise show up only as a
  // missing request further down.
  ASSERT_EQ(loaded.nodes.size(), 3u);
  calderix::testing::FakeNodeServices s;
  s.api_base = local.base_url();
  s.respond = [](const http::Request& r) { return http::send(r); };
  EngineOptions o;
  o.debug_lines = true;
  o.services = s.build();
  // Runs the loaded nodes and connections as they are, without the Flow helper, so the wiring
  // tested is the document's own.
  auto r = WorkflowEngine(loaded.nodes, loaded.connections, ProgressCallback{}, LogCallback{}, o).run();
  ASSERT_EQ(r.status, RunStatus::Completed);
  for (const auto& l : r.logs) EXPECT_NE(l.status, LogStatus::Error) << l.node_id << " " << l.message;
  ASSERT_EQ(gemini.requests().size(), 1u);
  const std::string prompt = gemini.requests().back().json()["contents"][0]["parts"][0]["text"];
  EXPECT_NE(prompt.find("Hello\nit's \"me\" again"), std::string::npos) << prompt;
  // Two additions to the list above: the video's id, which must not leak from the address into the
  // prompt, and a literal backslash with n, which in this parsed text would mean that the
  // transcript had been escaped once too often.
  for (const char* rendering : {"video_id", "dQw4w9WgXcQ", "{'", "'transcript'", "\"transcript\"", "\\n"})
    EXPECT_EQ(prompt.find(rendering), std::string::npos) << rendering << " in " << prompt;
}

// An entry without a date passes every time filter, which is why v4 appears under "today". Three
// days add v2 from yesterday, and sixty days add v3 from 40 days ago. The keyword ignores case and
// removes only v5, and a limit of 2.9 is cut to 2. The empty entry never shows up.
TEST_F(Chains, VideoListFilters) {
  struct Case {
    std::string name;
    Json config;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"today", {{"time_filter", "today"}}, {"v1", "v4", "v5"}},
      {"3 days", {{"time_filter", "3_days"}}, {"v1", "v2", "v4", "v5"}},
      {"custom 60", {{"time_filter", "custom"}, {"custom_days", 60}}, {"v1", "v2", "v3", "v4", "v5"}},
      {"keyword any case", {{"keyword", "PASTA"}, {"limit", 10}}, {"v1", "v2", "v3", "v4"}},
      {"limit", {{"limit", 2.9}}, {"v1", "v2"}},
  };
  fs::path ytdlp = fake_ytdlp(tmp_.path(), channel());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNodeServices s;
    s.programs["yt-dlp"] = ytdlp.string();
    // The table is const, so each case works on a copy to which the shared identifier is added.
    Json config = c.config;
    config["identifier"] = "cook";
    Json out = run_node(s, "video_list", config);
    std::vector<std::string> ids;
    for (const auto& v : out["videos"]) ids.push_back(v["id"]);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(out["output"], fmt::format("Found {} videos from cook", ids.size()));
  }
}

TEST_F(Chains, VideoListAddressesAndFailures) {
  struct Case {
    std::string platform, identifier, address;
  };
  // A bare name gains its "@" and a doubled one is reduced to one. Trailing slashes go before
  // "/videos" is appended, and an address that already contains that part is left alone, query
  // included. TikTok addresses get no such suffix.
  const Case cases[] = {
      {"youtube", "@chan", "https://www.youtube.com/@chan/videos"},
      {"youtube", "chan", "https://www.youtube.com/@chan/videos"},
      {"youtube", "https://www.youtube.com/c/chan//", "https://www.youtube.com/c/chan/videos"},
      {"youtube", "https://www.youtube.com/@chan/videos?x=1", "https://www.youtube.com/@chan/videos?x=1"},
      {"tiktok", "@@acct", "https://www.tiktok.com/@acct"},
  };
  // The listing is empty, so each run ends in an error, but the script has recorded its arguments
  // by then and the address can still be checked.
  fs::path ytdlp = fake_ytdlp(tmp_.path(), {{"entries", Json::array()}});
  for (const auto& c : cases) {
    FakeNodeServices s;
    s.programs["yt-dlp"] = ytdlp.string();
    Json out = run_node(s, "video_list", {{"platform", c.platform}, {"identifier", c.identifier}});
    // The address is the last argument, behind the "--".
    EXPECT_EQ(text::splitlines(calderix::testing::read_file(tmp_ / "args.txt")).back(), c.address);
    // An empty listing says so as an error.
    std::string shown = out["output"];
    EXPECT_TRUE(shown.starts_with("Error: Failed to extract video list from " + c.address + ". ")) << shown;
    EXPECT_EQ(out["count"], 0);
  }
  FakeNodeServices s;
  s.programs["yt-dlp"] = fake_ytdlp(tmp_.path(), Json(), 1).string();
  // Has to come after fake_ytdlp, which writes this file. With it gone, cat prints nothing to
  // stdout and adds a complaint of its own to stderr, yet the node is expected to show only the
  // ERROR line.
  fs::remove(tmp_ / "listing.json");
  EXPECT_EQ(run_node(s, "video_list", {{"identifier", "x"}})["output"], "Error: Could not fetch videos: ERROR: channel gone");
  // Mistakes in the configuration are thrown: a missing identifier, an unknown platform, a limit
  // that is not a number. A failed fetch, as above, is instead told in the output text.
  EXPECT_THROW(run_node(s, "video_list", Json::object()), std::runtime_error);
  EXPECT_THROW(run_node(s, "video_list", {{"identifier", "x"}, {"platform", "vimeo"}}), std::runtime_error);
  EXPECT_THROW(run_node(s, "video_list", {{"identifier", "x"}, {"limit", "ten"}}), std::runtime_error);
}

TEST(YouTubeSearchNode, Answers) {
  struct Case {
    std::string name;
    http::Response reply;
    std::string output, count;
  };
  // Builds replies with a reason phrase or a body that is not JSON.
  auto raw = [](int status, std::string body, std::string reason = "") {
    http::Response r;
    r.status = status;
    r.reason = std::move(reason);
    r.body = std::move(body);
    return r;
  };
  // Three layers can fail, each with its own wording: the HTTP status, the parsing of the body,
  // and the status field inside a well-formed reply. For the 500 the node shows status and reason,
  // not the detail in the body.
  const Case cases[] = {
      {"found", json_reply({{"status", "success"}, {"results", Json::array({Json{{"id", "a"}}, Json{{"id", "b"}}})}}),
       "Found 2 videos for 'cats' on tiktok", "2"},
      {"api error", json_reply({{"status", "error"}, {"error", "quota"}}), "API Error: quota", "0"},
      {"api error without text", json_reply({{"status", "failed"}}), "API Error: Unknown error", "0"},
      {"status", raw(500, R"({"detail": "Search failed"})", "Internal Server Error"),
       "Error: Search API call failed: 500 Internal Server Error", "0"},
      {"not json", raw(200, "<html>"), "Error: Search API call failed: the reply is not JSON", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNodeServices s;
    s.respond = [&](const http::Request&) { return c.reply; };
    Json out = run_node(s, "youtube_search", {{"platform", "tiktok"}, {"query", "  cats "}, {"limit", 5.0}});
    EXPECT_EQ(out["output"], c.output);
    EXPECT_EQ(out["count"], c.count);
    auto req = s.requests().at(0);
    EXPECT_EQ(req.url, "http://127.0.0.1:5295/api/v1/search/list");
    // The blanks around "cats" are removed before sending, and the output text uses the trimmed
    // query too.
    EXPECT_EQ(Json::parse(req.body), (Json{{"platform", "tiktok"}, {"query", "cats"}, {"limit", 5}}));
    EXPECT_GT(req.timeout, std::chrono::seconds(120));  // outlasts the route's own limit
  }
  FakeNodeServices s;
  // A query of blanks counts as missing and is refused before any request is made.
  EXPECT_EQ(run_node(s, "youtube_search", {{"query", "  "}})["output"], "Error: Query is required");
  EXPECT_TRUE(s.requests().empty());
}

TEST_F(Chains, TheStudiosServicesFollowThePortFile) {
  ASSERT_TRUE(api::set_api_port(6111));
  // Created once and then asked twice: api_base has to look the port up on each call, since a
  // value kept from the start would still say 6111 after the change.
  auto services = default_node_services();
  EXPECT_EQ(services.api_base(), "http://127.0.0.1:6111");
  ASSERT_TRUE(api::set_api_port(6222));
  EXPECT_EQ(services.api_base(), "http://127.0.0.1:6222");
}

// Every type runs with its default configuration and nothing connected, so many cannot do useful
// work. The test therefore does not ask for success: the run must complete, the node's last log
// entry must be past Started, and the message must not call the type unavailable.
TEST(FormerlyPendingTypes, EachRunsInAWorkflow) {
  for (const char* type : {"video_list", "youtube_search", "video_download", "transcript", "script_generator", "tts",
                           "gemini_tts", "browser_control", "browser_action", "browser_extract", "script_to_excel",
                           "ffmpeg_merge", "sheet_creator"}) {
    SCOPED_TRACE(type);
    Flow f;
    auto& n = f.add(type);
    auto r = f.run();
    EXPECT_EQ(r.status, RunStatus::Completed);
    auto log = Flow::last_log(r, n);
    EXPECT_NE(log.status, LogStatus::Started);
    EXPECT_EQ(log.message.find("not available"), std::string::npos) << log.message;
  }
}

}  // namespace
}  // namespace calderix::workflow::testing
