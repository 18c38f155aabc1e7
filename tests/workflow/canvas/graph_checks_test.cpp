// What the editor says before a run: validation errors and warnings (cycles included),
// the workflow in words, the node summaries of the review.
#include <gtest/gtest.h>

#include "workflow/canvas/graph_checks.h"
#include "workflow/canvas/placeholder_node.h"
#include "workflow/node_registry.h"
#include "workflow/wiring.h"

namespace calderix::workflow::canvas {
namespace {

using testing::port_named;
using testing::wire;

// The registry's create can return null for a type it does not know. Throwing here fails the test
// with the type's name, instead of letting a later dereference of the null pointer crash the whole
// run.
std::shared_ptr<BaseNode> make(const char* type) {
  auto n = node_types()->create(type);
  if (!n) throw std::logic_error(std::string("no type ") + type);
  return n;
}

using Nodes = std::vector<std::shared_ptr<BaseNode>>;

TEST(Validation, EmptyCanvasHasOnlyTheOneError) {
  // An empty canvas stops at this error: the warning about having no input node, which a lone
  // writer does get, is not added.
  auto v = validate_workflow({}, Json::array());
  EXPECT_EQ(v.errors, std::vector<std::string>{"No nodes in workflow"});
  EXPECT_TRUE(v.warnings.empty());
}

TEST(Validation, ErrorsAndWarningsInTheOrderFound) {
  // The cases below hold shared pointers to these nodes, so a setting changed for one case would
  // show up in each other case that uses the node.
  auto reader = make("file_reader");
  auto folder = make("folder_selector");
  auto writer = make("write_text");
  auto manual = make("manual_input");
  auto tmpl = make("text_template");
  struct Case {
    const char* name;
    Nodes nodes;
    Json connections;
    std::vector<std::string> errors, warnings;
  };
  auto fed = Json::array({wire(*manual, "content", *writer, "content")});
  // Built from a record, not with make, which throws when the registry has no such type. Its
  // messages use the raw type string because there is no display name to show.
  std::shared_ptr<BaseNode> missing =
      make_placeholder_node(Json{{"id", "node_00000001"}, {"type", "telegram_sender"}, {"config", Json::object()}});
  const std::string no_input = "No node from the Input group (Manual Input, File Reader, Folder Selector, etc.) found";
  auto search = make("youtube_search");
  // Despite its name this is a write_text node. Its required content input is fed by the search
  // node's videos output.
  auto reader_fed = make("write_text");
  // A lone file reader or folder selector with an empty path gets its error and no "not connected"
  // warning, while a lone writer or template does get that warning.
  const Case cases[] = {
      {"source with an empty path", {reader}, Json::array(), {"File Reader: 'File Path' is empty"}, {}},
      {"a folder selector counts as an input", {folder}, Json::array(), {"Folder Selector: 'Folder Path' is empty"}, {}},
      {"missing input, no input node, unconnected",
       {writer},
       Json::array(),
       {"Write Text to File: Missing required input 'content'"},
       {no_input, "Write Text to File: Node is not connected to anything"}},
      {"a manual input gives the run its data, through the list even with connected_to empty",
       {manual, writer},
       fed,
       {},
       {}},
      {"a search node gives the run its data",
       {search, reader_fed},
       Json::array({wire(*search, "videos", *reader_fed, "content")}),
       {},
       {}},
      {"a node type this build lacks blocks the run",
       {manual, missing},
       Json::array(),
       {"telegram_sender: Node type not available in this build"},
       {"Manual Input: Node is not connected to anything", "telegram_sender: Node is not connected to anything"}},
      {"optional inputs need nothing",
       {tmpl},
       Json::array(),
       {},
       {no_input, "Text Template: Node is not connected to anything"}},
  };
  for (const auto& c : cases) {
    // Whole vectors are compared, so an extra message, a changed wording or a different order
    // fails the case.
    auto v = validate_workflow(c.nodes, c.connections);
    EXPECT_EQ(v.errors, c.errors) << c.name;
    EXPECT_EQ(v.warnings, c.warnings) << c.name;
  }
}

TEST(Validation, FilePathWithADefaultOrASettingIsNotEmpty) {
  auto reader = make("file_reader");
  // The test does not create this file: a filled setting is enough to be valid.
  reader->config.set("file_path", "/tmp/in.txt");
  EXPECT_TRUE(validate_workflow({reader}, Json::array()).valid());
}

TEST(Validation, WarnsAboutNodesACycleKeepsFromRunning) {
  // manual -> A -> B -> A, B -> C: A and B sit on the cycle and C is fed by it.
  auto manual = make("manual_input");
  auto a = make("text_template");
  auto b = make("text_template");
  auto c = make("write_text");
  Nodes nodes = {manual, a, b, c};
  // The wire from B back to A sits at index 2 and is erased by that index below, so keep the order
  // of this list. It enters at var2 because var1 already has the manual input's wire.
  Json conns = Json::array({wire(*manual, "content", *a, "var1"), wire(*a, "result", *b, "var1"),
                            wire(*b, "result", *a, "var2"), wire(*b, "result", *c, "content")});
  // The result follows the node list. C is on no cycle, but it waits for B, which never gets to
  // run; the manual input waits for nothing and is not listed.
  EXPECT_EQ(nodes_left_out_by_cycles(nodes, conns), (std::vector<std::string>{a->id, b->id, c->id}));
  auto v = validate_workflow(nodes, conns);
  // A cycle only warns, so the workflow still counts as valid.
  EXPECT_TRUE(v.valid());
  const std::string tail = ": Node is on a cycle of connections (or fed by one) and will not run";
  // The manual input feeds the run: the three warnings are the left-out nodes'.
  ASSERT_EQ(v.warnings.size(), 3u);
  EXPECT_EQ(v.warnings[0], "Text Template" + tail);
  EXPECT_EQ(v.warnings[2], "Write Text to File" + tail);
  // Without the back edge nothing is left out.
  conns.erase(2);
  // What remains is the chain manual, A, B, C, where each node's inputs can be ready in turn.
  EXPECT_TRUE(nodes_left_out_by_cycles(nodes, conns).empty());
}

TEST(ReviewTexts, ShortenedPathsAndSummaries) {
  EXPECT_EQ(shortened_path(""), "Not selected");
  // The limit is 35 characters, and a path of exactly that length is left whole.
  EXPECT_EQ(shortened_path(std::string(35, 'a')), std::string(35, 'a'));
  std::string forty = "/home/user/videos/" + std::string(22, 'b');
  ASSERT_EQ(forty.size(), 40u);
  // The first 8 of 40 characters go; the 32 kept and the three dots make 35 again.
  EXPECT_EQ(shortened_path(forty), "..." + forty.substr(8));
  // Code points, not bytes.
  EXPECT_EQ(shortened_path("/thư mục/đây là một đường dẫn rất dài.txt"), "...đây là một đường dẫn rất dài.txt");
  // This path has 26 characters but 37 bytes in UTF-8, so counting bytes would wrongly shorten it.
  EXPECT_EQ(shortened_path("/thư mục/đường dẫn/tệp.txt"), "/thư mục/đường dẫn/tệp.txt");

  auto folder = make("folder_selector");
  EXPECT_EQ(settings_summary(*folder), "Default");
  folder->config.set("extension", "mp3");
  folder->config.set("folder_path", "/media/" + std::string(40, 'x'));
  // The summary has a tighter limit of 30: three dots and the last 27 characters. The folder comes
  // before the extension although it was set after it.
  EXPECT_EQ(settings_summary(*folder), "..." + std::string(27, 'x') + ", mp3");
  EXPECT_EQ(review_name(*folder), "Folder Selector");
  EXPECT_EQ(review_name(*make("python_code")), "Python Code");
}

TEST(ReviewTexts, DescriptionJoinsThePhrasesOfTheNodesThatHaveOne) {
  auto reader = make("file_reader");
  auto tmpl = make("text_template");
  auto writer = make("write_text");
  writer->config.set("output_folder", "/out");
  auto ff = make("ffmpeg_command");
  ff->config.set("preset", "speed_0.5x");
  auto sleep = make("sleep");
  // The file the node writes: its folder and default name, or the full path when one is set.
  EXPECT_EQ(natural_language_description({reader, tmpl, writer, sleep}),
            "Read file → Write text to '/out/output.txt' → Sleep");
  // The full path wins over the output folder, which is still set to /out here.
  writer->config.set("full_path", "/home/lan/notes.txt");
  EXPECT_EQ(natural_language_description({writer}), "Write text to '/home/lan/notes.txt'");
  writer->config.set("full_path", "");
  writer->config.set("output_folder", "");
  // With no folder either, the default file name is not shown on its own.
  EXPECT_EQ(natural_language_description({writer}), "Write text to 'Not selected'");
  // A node without a phrase adds nothing, so the longer chain above has no empty step or doubled
  // arrow where the template stands.
  EXPECT_EQ(natural_language_description({tmpl}), "");
  // Preset keys are camel case without the point; unknown presets use "custom".
  EXPECT_EQ(camel_preset_key("speed_0.5x"), "speed05x");
  // Each underscore is dropped and the letter after it raised; a digit after one, as in the next
  // key, stays as it is.
  EXPECT_EQ(camel_preset_key("extract_video_no_audio"), "extractVideoNoAudio");
  EXPECT_EQ(camel_preset_key("trim_first_10s"), "trimFirst10s");
  EXPECT_FALSE(natural_language_description({ff}).empty());
}

// The screen shortens a long path; the whole-path form (a stored description) never does,
// and a path short enough reads the same in both.
TEST(ReviewTexts, WholePathsAreKeptWhereTheDescriptionIsStored) {
  // 53 characters long, so the shortened form drops the first 21 and keeps the last 32 behind the
  // dots.
  const std::string deep = "/home/lan/scratch/projects/2026/december/hand_out.txt";
  struct Case {
    const char* type;
    const char* key;
    std::string path;
    std::string shown, whole;
  } cases[] = {
      {"write_text", "full_path", deep, "Write text to '..." + deep.substr(deep.size() - 32) + "'", "Write text to '" + deep + "'"},
      {"write_text", "full_path", "/tmp/a.txt", "Write text to '/tmp/a.txt'", "Write text to '/tmp/a.txt'"},
      {"write_text", "full_path", "", "Write text to 'Not selected'", "Write text to 'Not selected'"},
      {"video_download", "output_folder", deep, "Download video to '..." + deep.substr(deep.size() - 32) + "'",
       "Download video to '" + deep + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.path);
    auto node = make(c.type);
    node->config.set(c.key, c.path);
    // Both forms are read from the same node, so only the flag can make them differ; the stored
    // setting keeps the full path.
    EXPECT_EQ(natural_language_description({node}), c.shown);
    EXPECT_EQ(natural_language_description({node}, /*whole_paths=*/true), c.whole);
  }
}

}  // namespace
}  // namespace calderix::workflow::canvas
