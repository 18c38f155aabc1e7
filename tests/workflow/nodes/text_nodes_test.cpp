// Manual input, file reader, folder selector, template, find string, regex and JSON parser.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/util/log.h"
#include "fakes/test_support.h"
#include "workflow/nodes/text_nodes.h"
#include "workflow/values.h"

namespace calderix::workflow {
namespace {

namespace fs = std::filesystem;
using calderix::testing::TempDir;
using calderix::testing::write_file;

// Fixture that builds a node by its type name and calls execute() on it directly, with no engine
// in between, then compares the output Json. The nodes report failures inside that output rather
// than by throwing, so tests read an error text next to the usual fields. Each test gets its own
// temporary folder in `dir`, and files written there are the input of the file and folder nodes.
class TextNodes : public ::testing::Test {
 protected:
  // Keeps the nodes' log lines out of the test output. The setting outlives the fixture, so
  // TearDown() has to switch it on again for the tests that follow.
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override { log::set_default_output(true); }

  // Makes a new node and context per call, so nothing carries over between two runs in one test.
  // Only the keys present in `config` are set; leaving one out is how a test reaches the node's
  // default.
  static Json run(const std::string& type, const Json& config, const Json& inputs = Json::object()) {
    auto node = node_types()->create(type);
    for (const auto& [k, v] : config.items()) node->config.set(k, v);
    NodeContext ctx;
    return node->execute(inputs, ctx);
  }
  TempDir dir;
};

TEST_F(TextNodes, ManualInput) {
  // "\r\n" is a single line break. The middle line holds only two spaces and is dropped by
  // default, which leaves a count of 2, while `content` keeps the text exactly as typed.
  EXPECT_EQ(run("manual_input", {{"text", "one\n  \r\nthree"}}),
            (Json{{"content", "one\n  \r\nthree"}, {"lines", {"one", "three"}}, {"count", "2"}}));
  // A lone "\r" ends a line too, and with skip_empty off the line of two spaces is kept untrimmed.
  EXPECT_EQ(run("manual_input", {{"text", "one\n  \rthree"}, {"skip_empty", false}})["lines"],
            (Json{"one", "  ", "three"}));
  // The closing newline ends " a " and does not start another, empty line.
  EXPECT_EQ(run("manual_input", {{"text", " a \n"}, {"skip_empty", false}})["lines"], Json{" a "});
  EXPECT_EQ(run("manual_input", Json::object()), (Json{{"content", ""}, {"lines", Json::array()}, {"count", "0"}}));
}

TEST_F(TextNodes, FileReaderModesAndFailures) {
  write_file(dir / "a.txt", "x\r\n\r\ny\rz\n");
  write_file(dir / "clip.MP3", std::string(1234, '\0'));
  write_file(dir / "v.webm", "abc");
  // The length 6 is needed because the text holds NUL bytes: built from the pointer alone, the
  // string would end after "h". The first two bytes are a little-endian byte order mark, which
  // must not show up in the content.
  write_file(dir / "u16.txt", std::string("\xFF\xFEh\0i\0", 6));
  write_file(dir / "latin.txt", "caf\xE9");
  auto path = [&](const char* n) { return (dir / n).string(); };

  Json text = run("file_reader", {{"file_path", path("a.txt")}});
  // Every kind of line break becomes "\n" in `content`, and the blank line stays there. `lines`
  // leaves it out, so the count is 3; with skip_empty "no" below, x, the blank line, y and z make
  // 4.
  EXPECT_EQ(text, (Json{{"content", "x\n\ny\nz\n"}, {"lines", {"x", "y", "z"}}, {"file_path", path("a.txt")},
                        {"count", "3"}}));
  EXPECT_EQ(run("file_reader", {{"file_path", path("a.txt")}, {"skip_empty", "no"}})["count"], "4");
  // For media files `count` carries the kind and the size in bytes instead of a number of lines.
  // The upper-case extension shows that its case does not matter here.
  EXPECT_EQ(run("file_reader", {{"file_path", path("clip.MP3")}})["count"], "audio: 1234 bytes");
  EXPECT_EQ(run("file_reader", {{"file_path", path("v.webm")}})["count"], "video: 3 bytes");
  EXPECT_EQ(run("file_reader", {{"file_path", path("u16.txt")}, {"encoding", "utf-16"}})["content"], "hi");
  EXPECT_EQ(run("file_reader", {{"file_path", path("latin.txt")}, {"encoding", "latin-1"}})["content"], "café");

  struct Failure {
    Json config;
    std::string failure;
  };
  // The first two cases reuse files that read well above and fail only because of the encoding:
  // UTF-8 is the default and cannot start with 0xff, and 0xe9 at offset 3 is outside ASCII.
  // Messages are compared whole, in Python's wording.
  const Failure failures[] = {
      {{{"file_path", path("u16.txt")}},
       "Error: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
      {{{"file_path", path("latin.txt")}, {"encoding", "ascii"}},
       "Error: 'ascii' codec can't decode byte 0xe9 in position 3: ordinal not in range(128)"},
      {{{"file_path", path("missing.txt")}}, "Error: File not found: " + path("missing.txt")},
      {Json::object(), "Error: File not found: "},
      {{{"file_path", dir.path().string()}}, "Error: [Errno 21] Is a directory: '" + dir.path().string() + "'"},
  };
  for (const auto& f : failures) {
    Json out = run("file_reader", f.config);
    EXPECT_EQ(failure_of(out), f.failure);
    EXPECT_EQ(out["content"], "");  // the failure is no content
    EXPECT_EQ(out["lines"], Json::array());
    EXPECT_EQ(out["count"], "0");
  }
}

TEST_F(TextNodes, FolderSelector) {
  // The files hold 0 to 6 bytes, each a different size, so sorting by size has exactly one right
  // order.
  write_file(dir / "b.mp4", "bb");
  write_file(dir / "A.mp4", "a");
  write_file(dir / "c.txt", "ccc");
  write_file(dir / ".hidden.mp4", "");  // hidden names end in .mp4 too: listed
  write_file(dir / "E.MP4", "eeeee");  // the extension matches as the file system compares names
  fs::create_directories(dir / "sub");
  write_file(dir / "sub" / "d.mp4", "dddd");
  fs::create_directories(dir / ".cache");
  write_file(dir / ".cache" / "f.mp4", "ffffff");
  fs::create_directories(dir / "folder.mp4");  // a folder is never listed
  auto abs = [&](const fs::path& p) { return fs::absolute(p).lexically_normal().string(); };
  auto root = dir.path().string();
#ifdef _WIN32
  // E.MP4 is expected under the default extension filter on Windows only. Elsewhere `upper` is
  // empty and the loops over it add nothing.
  const Json upper = Json::array({abs(dir / "E.MP4")});
#else
  const Json upper = Json::array();
#endif

  Json by_name = {abs(dir / ".hidden.mp4"), abs(dir / "A.mp4"), abs(dir / "b.mp4")};
  for (const auto& e : upper) by_name.push_back(e);
  EXPECT_EQ(run("folder_selector", {{"folder_path", root}}),
            (Json{{"files", by_name}, {"count", std::to_string(by_name.size())}}));
  // Largest first, 6 bytes down to 0. The recursive walk also enters the hidden folder .cache.
  Json by_size = {abs(dir / ".cache" / "f.mp4")};
  for (const auto& e : upper) by_size.push_back(e);
  for (const char* p : {"sub/d.mp4", "b.mp4", "A.mp4", ".hidden.mp4"}) by_size.push_back(abs(dir / p));
  EXPECT_EQ(run("folder_selector", {{"folder_path", root}, {"recursive", "yes"}, {"sort_by", "size"}})["files"], by_size);
  // Not recursive, so the five are .hidden.mp4, A.mp4, b.mp4, c.txt and E.MP4; the three folders
  // do not count.
  EXPECT_EQ(run("folder_selector", {{"folder_path", root}, {"extension", "all"}})["count"], "5");

  // Times are set an hour apart because files written one after another may share a timestamp,
  // which would leave the order open. Newest comes first.
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir / "b.mp4", now - std::chrono::hours(1));
  fs::last_write_time(dir / ".hidden.mp4", now - std::chrono::hours(2));
  fs::last_write_time(dir / "A.mp4", now);
  fs::last_write_time(dir / "E.MP4", now - std::chrono::hours(3));
  Json by_date = {abs(dir / "A.mp4"), abs(dir / "b.mp4"), abs(dir / ".hidden.mp4")};
  for (const auto& e : upper) by_date.push_back(e);
  EXPECT_EQ(run("folder_selector", {{"folder_path", root}, {"sort_by", "date_modified"}})["files"], by_date);

  EXPECT_EQ(failure_of(run("folder_selector", Json::object())), "Error: No folder path specified");
  EXPECT_EQ(failure_of(run("folder_selector", {{"folder_path", root + "/nope"}})), "Error: Folder not found: " + root + "/nope");
  Json not_folder = run("folder_selector", {{"folder_path", (dir / "c.txt").string()}});
  EXPECT_EQ(not_folder, (Json{{"files", Json::array()}, {"count", "0"},
                              {"error", "Error: Not a folder: " + (dir / "c.txt").string()}}));
}

TEST_F(TextNodes, TextTemplate) {
  struct Case {
    Json config;
    Json inputs;
    const char* result;
  };
  // Single and double braces both work, and an unset var3 becomes empty while an unknown name
  // stays as written. In the fourth case var1's value "{var2}" is itself filled in and ends as
  // "z". An empty template_override falls back to the configured template, and lists print in
  // Python's style.
  const Case cases[] = {
      {{{"template", "Hi {{var1}} and {var2}"}}, {{"var1", "x"}, {"var2", "y"}}, "Hi x and y"},
      {{{"template", "[{{var3}}]"}}, Json::object(), "[]"},
      {Json::object(), {{"var1", "Đức"}}, "Hello Đức!"},
      {{{"template", "{{var1}} {{other}}"}}, {{"var1", "{var2}"}, {"var2", "z"}}, "z {{other}}"},
      {{{"template", "a"}}, {{"template_override", "b {var1}"}, {"var1", 3}}, "b 3"},
      {{{"template", "a {var1}"}}, {{"template_override", ""}, {"var1", Json::array({"l1", "l2"})}}, "a ['l1', 'l2']"},
      {{{"template", "{var1}"}}, {{"var1", nullptr}}, ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(run("text_template", tc.config, tc.inputs)["result"], tc.result);
}

TEST_F(TextNodes, FindString) {
  struct Case {
    Json config;
    Json inputs;
    const char* found;
  };
  // The search text may come from the input or the config and is trimmed first: " ĐỨC " could not
  // match at the end of "anh đức" otherwise. A search of blanks only therefore counts as none;
  // nullptr marks that case.
  const Case cases[] = {
      {Json::object(), {{"text", "xabcx"}, {"search", "ABC"}}, "true"},
      {{{"case_sensitive", "yes"}}, {{"text", "xabcx"}, {"search", "ABC"}}, "false"},
      {{{"search", " ĐỨC "}}, {{"text", "anh đức"}}, "true"},  // Vietnamese capitals fold too
      {{{"search", "a"}}, {{"text", nullptr}}, "false"},
      {Json::object(), {{"text", "abc"}, {"search", "  "}}, nullptr},
  };
  // Must exist before the loop, since the log checks at the end look for lines written by these
  // runs. The lines quote the search text in its own case.
  log::Capture capture;
  for (const auto& tc : cases) {
    Json out = run("find_string", tc.config, tc.inputs);
    // Handled first because `found` is null here and must not reach the comparison below.
    if (!tc.found) {
      EXPECT_EQ(out, (Json{{"found", "false"}, {"output", "No search string provided"}}));
      continue;
    }
    EXPECT_EQ(out["found"], tc.found) << tc.inputs.dump();
    EXPECT_EQ(out["text"], tc.inputs["text"].is_null() ? Json("") : tc.inputs["text"]);
  }
  EXPECT_TRUE(capture.contains("[FindStringNode] 'ABC' found in text"));
  EXPECT_TRUE(capture.contains("[FindStringNode] 'ABC' not found in text"));
}

TEST_F(TextNodes, RegexShapes) {
  struct Case {
    const char* mode;
    const char* pattern;
    const char* text;
    Json matches;
  };
  // Without a group a match is its whole text, with one group that group's text, with several a
  // list of them. A group that took no part is null in "groups" mode but "" in "all". "a*" on
  // "baaa" matches three times: empty before the b, "aaa", and empty at the end. Json::array is
  // spelled out for pairs of strings, as plain braces would build an object.
  const Case cases[] = {
      {"all", R"((\d+)-(\d+))", "1-2 3-4", Json::array({{"1", "2"}, {"3", "4"}})},
      {"groups", R"((\d+)-(\d+))", "1-2 3-4", {"1", "2"}},
      {"groups", R"(\d+)", "1-2", Json::array()},
      {"groups", R"((a)|(b))", "b", Json::array({nullptr, "b"})},
      {"all", R"((a)|(b))", "ab", Json::array({{"a", ""}, {"", "b"}})},
      {"first", R"(\d+)", "x 12 34", {"12"}},
      {"first", R"(\d+)", "none", Json::array()},
      {"all", R"(\w+)", "Tiếng Việt", {"Tiếng", "Việt"}},
      {"all", "việt", "VIỆT nam Việt", {"VIỆT", "Việt"}},
      {"all", "a*", "baaa", {"", "aaa", ""}},
      {"all", R"(x(\d)?)", "x1 x", {"1", ""}},
      {"all", "(?<=a)b", "abab", {"b", "b"}},
      {"all", "a.*?c", "abcabc", {"abc", "abc"}},
  };
  for (const auto& tc : cases) {
    Json out = run("regex", {{"mode", tc.mode}}, {{"text", tc.text}, {"pattern", tc.pattern}});
    EXPECT_EQ(out["matches"], tc.matches) << tc.mode << " " << tc.pattern << " on " << tc.text;
    EXPECT_EQ(out["count"], std::to_string(tc.matches.size()));
    EXPECT_EQ(out["output"], "Found " + std::to_string(tc.matches.size()) + " match(es)");
  }
  Json cs = run("regex", {{"case_sensitive", "yes"}}, {{"text", "Abc abc"}, {"pattern", "abc"}});
  EXPECT_EQ(cs["matches"], Json{"abc"});
}

TEST_F(TextNodes, RegexFailuresStayInBand) {
  Json none = run("regex", Json::object(), {{"text", "abc"}});
  EXPECT_EQ(none, (Json{{"matches", Json::array()}, {"count", "0"}, {"output", "No pattern provided"}}));
  Json bad = run("regex", Json::object(), {{"text", "abc"}, {"pattern", "(ab"}});
  EXPECT_EQ(bad["count"], "0");
  // rfind with position 0 tests for a prefix, so the regex library's own wording after it is left
  // open.
  EXPECT_EQ(bad["output"].get<std::string>().rfind("Invalid regex pattern: ", 0), 0u);
  // Catastrophic backtracking from upstream data stops at the match limit.
  std::string subject(40, 'a');
  // The "!" makes "$" fail after the 40 a's, so the nested repeats try the ways to split them,
  // 2^39 from the first position alone.
  subject += "!";
  Json slow = run("regex", Json::object(), {{"text", subject}, {"pattern", "(a+)+$"}});
  EXPECT_EQ(slow["matches"], Json::array());
  EXPECT_EQ(slow["output"].get<std::string>().rfind("Regex matching stopped: ", 0), 0u) << slow["output"];
  // Matches found before the stop are not handed on as if they were all.
  Json part = run("regex", Json::object(), {{"text", "b b " + subject}, {"pattern", "b|(a+)+$"}});
  EXPECT_EQ(part["matches"], Json::array());
  EXPECT_EQ(part["count"], "0");
  EXPECT_EQ(part["output"].get<std::string>().rfind("Regex matching stopped: ", 0), 0u) << part["output"];
  // Invalid UTF-8 in the text does not break matching.
  Json odd = run("regex", Json::object(), {{"text", std::string("a\xFFz")}, {"pattern", "z"}});
  EXPECT_EQ(odd["matches"], Json{"z"});
}

TEST_F(TextNodes, JsonPathLanguage) {
  Json doc = Json::parse(R"({"title": "T", "content": [
      {"segmentId": 1, "voiceover": {"text": "first"}},
      {"segmentId": 2, "voiceover": {"text": "second"}},
      "odd"], "meta": {"a": 1, "b": 2}})");
  struct Case {
    const char* path;
    Json expected;
  };
  // A path that leads nowhere gives null, not an error: a missing key, an index past the end, an
  // index into a string. A key applied to a list keeps one entry per element, so "odd" yields null
  // in its place.
  const Case cases[] = {
      {"", doc},
      {"$", doc},
      {"$.title", "T"},
      {"title", "T"},
      {"$.content[0].voiceover.text", "first"},
      {"$.content.segmentId", {1, 2, nullptr}},
      {"$.content.voiceover.text", {"first", "second", nullptr}},  // keys map over lists
      {"$.content[7]", nullptr},
      {"$.content[*].title", doc["content"]},
      {"$.meta[*]", {1, 2}},
      {"$.*.title", "T"},
      {"$['meta']['b']", 2},
      {"$.missing.deeper", nullptr},
      {"$.title[0]", nullptr},
  };
  for (const auto& tc : cases) EXPECT_EQ(extract_json_path(doc, tc.path), tc.expected) << tc.path;
}

TEST_F(TextNodes, JsonParser) {
  std::string script = R"({"title": "Chuyện", "content": [{"id": 1}, {"id": 2}]})";
  Json out = run("json_parser", Json::object(), {{"json_input", script}});
  // With no path configured the node returns the list under "content". A list result is also
  // `items`; a single value, like the title below, is wrapped in a list of one.
  EXPECT_EQ(out["result"], Json::parse(R"([{"id": 1}, {"id": 2}])"));
  EXPECT_EQ(out["items"], out["result"]);
  EXPECT_EQ(out["count"], "2");

  Json title = run("json_parser", {{"output_as_string", true}}, {{"json_input", script}, {"path_override", "$.title"}});
  EXPECT_EQ(title, (Json{{"result", "Chuyện"}, {"items", {"Chuyện"}}, {"count", "1"}}));
  Json as_text = run("json_parser", {{"output_as_string", true}}, {{"json_input", Json::parse(script)}});
  // Input that is already parsed is accepted like text. The string form has a space after each
  // colon and comma, so compact output would fail here.
  EXPECT_EQ(as_text["result"], "[{\"id\": 1}, {\"id\": 2}]");

  struct Empty {
    Json input;
    Json result;
  };
  // Empty or false-like inputs give "" without being parsed. The texts "0" and "{}" are not empty,
  // so they are parsed and keep their value as the result, yet they still count as no items.
  const Empty empties[] = {{"", ""}, {Json::array(), ""}, {Json::object(), ""}, {0, ""}, {false, ""}, {nullptr, ""},
                           {"0", 0}, {"{}", Json::object()}};
  for (const auto& e : empties) {
    Json r = run("json_parser", {{"extract_path", "$"}}, {{"json_input", e.input}});
    EXPECT_EQ(r["result"], e.result) << e.input.dump();
    EXPECT_EQ(r["items"], Json::array());
    EXPECT_EQ(r["count"], "0");
  }
  Json bad = run("json_parser", Json::object(), {{"json_input", "{oops"}});
  EXPECT_EQ(failure_of(bad).rfind("Error: Invalid JSON - ", 0), 0u);
  EXPECT_EQ(bad["result"], "");
  EXPECT_EQ(bad["count"], "0");
}

}  // namespace
}  // namespace calderix::workflow
