// Loop, range, wait, if, math, compare and sleep nodes, case tables from their edge cases.
#include <gtest/gtest.h>

#include "core/util/log.h"
#include "core/util/pyfmt.h"
#include "workflow/nodes/control_nodes.h"
#include "workflow/values.h"

namespace calderix::workflow {
namespace {

// Fixture that runs a single node without the workflow engine: a test names the node type, passes
// config and inputs as JSON objects and gets the output object back. The clock and sleeper are
// shared by all runs within one test, so pauses add up in one list and can be checked in order.
class NodeCase : public ::testing::Test {
 protected:
  // The switch belongs to the log module, not to the fixture, so TearDown has to turn it back on
  // for the tests that follow.
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override { log::set_default_output(true); }

  // Each call creates a new node, so config from one case cannot leak into the next, and keys left
  // out keep the node's own defaults. An exception from execute passes straight through to the
  // test, which the wait and sleep cases rely on.
  Json run(const std::string& type, const Json& config, const Json& inputs) {
    auto node = node_types()->create(type);
    for (const auto& [k, v] : config.items()) node->config.set(k, v);
    NodeContext ctx;
    ctx.clock = &clock;
    ctx.sleeper = &sleeper;
    return node->execute(inputs, ctx);
  }
  // The loop's execute reports just the first item, so the full list is read through the
  // ItemSource interface. Casting to a reference throws std::bad_cast if the loop node stops
  // implementing it.
  Json items(const Json& config, const Json& inputs) {
    auto node = node_types()->create("loop");
    for (const auto& [k, v] : config.items()) node->config.set(k, v);
    return dynamic_cast<const ItemSource&>(*node).get_all_items(inputs);
  }

  FakeClock clock;
  // Holds a pointer to clock, so clock must stay declared above it: members are destroyed in
  // reverse order and the clock then outlives the sleeper.
  FakeSleeper sleeper{&clock};
};

// A list passes through unchanged whatever the mode, while text is split, trimmed and rid of blank
// pieces: "a, b, , c" gives three items. Auto reads JSON and line breaks but not commas, and text
// that fails to parse, such as "[1, 2", stays one whole item.
TEST_F(NodeCase, LoopItemsBySplitMode) {
  struct Case {
    Json items;
    const char* mode;
    Json expected;
  };
  // A braced list of pairs that start with a string reads as an object, so lists of objects are
  // spelled out with Json::array.
  const Case cases[] = {
      {Json::array({{{"a", 1}}, {{"b", 2}}, {{"c", 3}}}), "Split by Comma", Json::array({{{"a", 1}}, {{"b", 2}}, {{"c", 3}}})},
      {"a, b, , c", "Split by Comma", {"a", "b", "c"}},
      {"a, b, , c", "Auto", {"a, b, , c"}},
      {"[1, 2]", "Auto", {1, 2}},
      {"[1, 2", "Auto", {"[1, 2"}},
      {"  x\r\n\n y \rz ", "Auto", {"x", "y", "z"}},
      {"one line\n", "Auto", {"one line"}},
      {"x\r\n\n y \rz", "Split by Newline", {"x", "y", "z"}},
      {"[1, 2]", "Single Item", {"[1, 2]"}},
      {"{\"k\": 1}", "Parse JSON", Json::array({{{"k", 1}}})},
      {"[3]", "Parse JSON", {3}},
      {"not json", "Parse JSON", {"not json"}},
      {"anything", "Unknown Mode", {"anything"}},
      {"   ", "Auto", Json::array()},
      {nullptr, "Auto", Json::array()},
      {42, "Auto", {"42"}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(items({{"split_mode", tc.mode}}, {{"items", tc.items}}), tc.expected) << tc.items.dump() << " " << tc.mode;
  }
  // With no mode and no input the result is an empty list, not a list of one blank item.
  EXPECT_EQ(items(Json::object(), Json::object()), Json::array());
}

// Outputs are text in Python's style: null becomes "None", 2.0 keeps its ".0", and an object is
// dumped with a space after the colon and its non-ASCII letters unescaped.
TEST_F(NodeCase, LoopExecuteYieldsTheFirstItemOnly) {
  EXPECT_EQ(run("loop", Json::object(), {{"items", Json::array({{{"t", "Việt"}}, 2})}}),
            (Json{{"current_item", "{\"t\": \"Việt\"}"}, {"index", "0"}, {"total", "2"}}));
  // An empty list still answers with index "0", so total is what tells it from a list whose first
  // item is blank.
  EXPECT_EQ(run("loop", Json::object(), Json::object()), (Json{{"current_item", ""}, {"index", "0"}, {"total", "0"}}));
  EXPECT_EQ(run("loop", Json::object(), {{"items", Json::array({nullptr, 1})}})["current_item"], "None");
  EXPECT_EQ(run("loop", Json::object(), {{"items", Json::array({2.0})}})["current_item"], "2.0");
}

// The end is exclusive in both directions: 5 to 0 by -2 gives 5, 3, 1 and stops before -1. A step
// of 0 counts as 1, and a fractional number is cut, so 2.9 starts at 2. Bad or oversized bounds
// give an empty list instead of an exception.
TEST_F(NodeCase, Range) {
  struct Case {
    Json config;
    Json list;
  };
  const Case cases[] = {
      {{{"start", 0}, {"end", 10}, {"step", 3}}, {0, 3, 6, 9}},
      {{{"start", 5}, {"end", 0}, {"step", -2}}, {5, 3, 1}},
      {{{"start", 0}, {"end", 10}, {"step", 0}}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {Json::object(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {{{"start", 2.9}, {"end", "5"}, {"step", 1}}, {2, 3, 4}},
      {{{"start", 5}, {"end", 0}, {"step", 1}}, Json::array()},
      {{{"end", "5.0"}}, Json::array()},    // a text must spell a whole number
      {{{"end", "ten"}}, Json::array()},
      {{{"end", nullptr}}, Json::array()},
      {{{"end", 1e300}}, Json::array()},
      {{{"start", 0}, {"end", 2000000000000LL}}, Json::array()},  // capped: fails rather than filling memory
  };
  for (const auto& tc : cases) {
    Json out = run("range", tc.config, Json::object());
    EXPECT_EQ(out["range_list"], tc.list) << tc.config.dump();
    EXPECT_EQ(out["count"], std::to_string(tc.list.size())) << tc.config.dump();
  }
  // The cap is inclusive: exactly kMaxRangeItems numbers are still produced.
  Json big = run("range", {{"end", static_cast<long long>(kMaxRangeItems)}}, Json::object());
  EXPECT_EQ(big["count"], std::to_string(kMaxRangeItems));
}

// Text must match as a whole, in upper or lower case but without trimming, so " true" and "1.0" do
// not hold although the number 1 does. The data falls back to data_value when it is null; 0 is a
// real value and stays.
TEST_F(NodeCase, IfCondition) {
  struct Case {
    Json inputs;
    Json config;
    bool holds;
    Json data;
  };
  const Case cases[] = {
      {{{"condition", "True"}, {"data", "d"}}, Json::object(), true, "d"},
      {{{"condition", "yes"}, {"data", "d"}}, Json::object(), true, "d"},
      {{{"condition", 1}, {"data", "d"}}, Json::object(), true, "d"},
      {{{"condition", true}, {"data", "d"}}, Json::object(), true, "d"},
      {{{"condition", "ON"}, {"data", "d"}}, Json::object(), true, "d"},
      {{{"condition", "1.0"}, {"data", "d"}}, Json::object(), false, "d"},
      {{{"condition", " true"}, {"data", "d"}}, Json::object(), false, "d"},
      {{{"data", "d"}}, Json::object(), false, "d"},
      {{{"condition", "true"}}, Json::object(), true, ""},
      {{{"condition", "true"}, {"data", nullptr}}, {{"data_value", "fallback"}}, true, "fallback"},
      {{{"condition", "true"}, {"data", 0}}, {{"data_value", "fallback"}}, true, 0},
  };
  for (const auto& tc : cases) {
    Json out = run("if_condition", tc.config, tc.inputs);
    SCOPED_TRACE(tc.inputs.dump());
    // Checked before the lookups below, because indexing a missing key yields null and an absent
    // path would pass for the one not taken.
    ASSERT_TRUE(out.contains("true_path") && out.contains("false_path"));
    EXPECT_EQ(out[tc.holds ? "true_path" : "false_path"], tc.data);
    EXPECT_TRUE(out[tc.holds ? "false_path" : "true_path"].is_null());
  }
}

// Modulo takes the sign of the divisor, as in Python: -7 modulo 3 is -7 + 9 = 2, where C's fmod
// gives -1. Dividing by zero and an unknown operation both give a plain 0 without a failure.
TEST_F(NodeCase, MathResultsAndTheirTextForms) {
  struct Case {
    const char* op;
    Json a, b;
    const char* text;
  };
  const Case cases[] = {
      {"Add", 5, 3, "8.0"},
      {"Add", "5", "3.5", "8.5"},
      {"Subtract", 1, 3, "-2.0"},
      {"Multiply", "2", 4, "8.0"},
      {"Divide", 1, 4, "0.25"},
      {"Divide", 1, 0, "0"},
      {"Modulo", -7, 3, "2.0"},
      {"Modulo", 7, -3, "-2.0"},
      {"Modulo", 5, 0, "0"},
      {"Power", 2, 10, "1024.0"},
      {"Power", 10, 400, "Error: (34, 'Numerical result out of range')"},
      {"Power", -8, 0.5, "Error: negative number cannot be raised to a fractional power"},
      {"Power", 0, -1, "Error: 0.0 cannot be raised to a negative power"},
      {"Power", 0, "-inf", "inf"},
      {"Modulo", 5.5, -2, "-0.5"},
      {"Modulo", -5, "inf", "inf"},
      {"Add", "abc", 1, "Error: Expected a number, got \"abc\""},
      {"Add", Json::array(), 1, "Error: Expected a number, got a list"},
      {"Add", Json::object(), 1, "Error: Expected a number, got a map"},
      {"Sqrt", 1, 1, "0"},
  };
  for (const auto& tc : cases) {
    Json out = run("math_operation", {{"operation", tc.op}}, {{"a", tc.a}, {"b", tc.b}});
    // A failure is no result: it is the node's failure, its result empty.
    std::string failure = failure_of(out);
    // The text column serves both outcomes: it is the failure message if there is one, otherwise
    // the text of the result.
    EXPECT_EQ(failure.empty() ? text_of(out["result"]) : failure, tc.text)
        << tc.op << " " << tc.a.dump() << " " << tc.b.dump();
    if (!failure.empty()) { EXPECT_EQ(out["result"], ""); }
  }
  // Absent a reads as 0; absent or valueless b falls back to b_value.
  EXPECT_EQ(text_of(run("math_operation", {{"b_value", 4}}, Json::object())["result"]), "4.0");
  EXPECT_EQ(text_of(run("math_operation", {{"b_value", "2"}}, {{"a", 1}, {"b", nullptr}})["result"]), "3.0");
  // Pins the type as well as the text: the 0 for a division by zero is an integer, not 0.0.
  EXPECT_TRUE(run("math_operation", {{"operation", "Divide"}}, {{"a", 1}, {"b", 0}})["result"].is_number_integer());
}

// When both sides read as numbers they are compared as numbers, so "10" is greater than "9" and
// "1" equals "1.0", but the text operators are then False. Between two texts it is the other way
// round: "b" > "a" is False. An unknown operator is False even for equal sides.
TEST_F(NodeCase, Compare) {
  struct Case {
    const char* op;
    Json a, b;
    const char* result;
  };
  const Case cases[] = {
      {"Contains", "123", "2", "False"},  // both are numbers
      {"Contains", "abc", "b", "True"},
      {"Contains", "abc", "B", "False"},
      {"Greater (>)", "b", "a", "False"},
      {"Greater (>)", "10", "9", "True"},
      {"Less/Equal (<=)", 3, "3.0", "True"},
      {"Equal (==)", "1", "1.0", "True"},
      {"Equal (==)", "a", "a", "True"},
      {"Not Equal (!=)", "a", "b", "True"},
      {"Starts With", "Đức Anh", "Đức", "True"},
      {"Ends With", "hello", "llo", "True"},
      {"Ends With", "10", "0", "False"},
      {"Equal (==)", true, "1", "True"},
      {"Whatever", "a", "a", "False"},
  };
  for (const auto& tc : cases) {
    Json out = run("compare", {{"operator", tc.op}}, {{"a", tc.a}, {"b", tc.b}});
    EXPECT_EQ(out["result"], tc.result) << tc.op << " " << tc.a.dump() << " " << tc.b.dump();
  }
  EXPECT_EQ(run("compare", {{"b_value", ""}}, Json::object())["result"], "True");  // "" == ""
  // A null b counts as absent, so b_value takes its place.
  EXPECT_EQ(run("compare", {{"b_value", "x"}}, {{"a", "x"}, {"b", nullptr}})["result"], "True");
}

TEST_F(NodeCase, WaitAndSleepPassTheirInputThroughAfterTheirPause) {
  log::Capture capture;
  EXPECT_EQ(run("wait", {{"duration", "0.5"}}, {{"input", {1, 2}}}), (Json{{"output", {1, 2}}}));
  EXPECT_TRUE(run("wait", Json::object(), Json::object())["output"].is_null());
  EXPECT_EQ(run("sleep", {{"message", "Chờ"}}, Json::object()), (Json{{"output", ""}}));
  // The three pauses in call order: the 0.5 s given as text, then the defaults of wait (5 s) and
  // sleep (1 s).
  EXPECT_EQ(sleeper.sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(500),
                                                                      std::chrono::seconds(5), std::chrono::seconds(1)}));
  EXPECT_TRUE(capture.contains("[WaitNode] Sleeping for 0.5 seconds..."));
  EXPECT_TRUE(capture.contains("[Sleep] Chờ (1.0s)"));
  EXPECT_TRUE(capture.contains("[Sleep] Done waiting"));

  EXPECT_THROW(run("wait", {{"duration", "soon"}}, Json::object()), std::runtime_error);
  EXPECT_THROW(run("sleep", {{"delay_seconds", nullptr}}, Json::object()), std::runtime_error);
  run("wait", {{"duration", -3}}, Json::object());
  run("wait", {{"duration", "inf"}}, Json::object());  // held to a bound, no overflow
  // Three pauses from above plus the one for "inf": the two calls that threw and the negative
  // duration never reached the sleeper.
  EXPECT_EQ(sleeper.sleeps().size(), 4u);
  EXPECT_GT(sleeper.sleeps().back(), std::chrono::hours(24 * 365));
}

}  // namespace
}  // namespace calderix::workflow
