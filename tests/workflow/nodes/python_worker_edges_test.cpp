// Ordinary values and settings at the edges of the run's Python process: texts that look like
// what the process uses to carry NaN, an exception that cannot say what it is, a TMPDIR that is
// not there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "core/util/log.h"
#include "fakes/test_support.h"
#include "workflow/flow.h"
#include "workflow/python/python_worker.h"

// A folder made by mkdtemp while a test armed this: its hook runs right after, as another studio
// starting just then would.
static std::atomic<void (*)(const char*)> mkdtemp_hook{nullptr};

extern "C" char* mkdtemp(char* name) {
  static auto* real = reinterpret_cast<char* (*)(char*)>(::dlsym(RTLD_NEXT, "mkdtemp"));
  char* made = real(name);
  if (auto* hook = mkdtemp_hook.exchange(nullptr); hook && made) hook(made);
  return made;
}

namespace calderix::workflow {
namespace {

namespace fs = std::filesystem;
using calderix::testing::TempDir;
using testing::Flow;

class PythonWorkerEdges : public ::testing::Test {
 protected:
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override { log::set_default_output(true); }
  TempDir dir;
};

struct Ran {
  Json out;
  std::vector<std::string> lines;  // the node's printed lines
};

Ran run_python(const std::string& code, const Json& value, const char* port = "json_input") {
  Flow f;
  auto& src = f.emit(value);
  auto& py = f.add("python_code", {{"code", code}});
  f.connect(src, "value", py, port);
  RunResult r = f.run();
  Ran ran;
  if (r.outputs.contains(py.id)) ran.out = Flow::out(r, py);
  for (const auto& l : r.logs)
    if (l.node_id == py.id) ran.lines.push_back(l.message);
  return ran;
}

// Runs `f`; code that breaks the studio's line to its Python would hold the run (a node waiting
// for an answer that cannot come): it is stopped after 20 s then, and fails as cancelled.
RunResult run_guarded(Flow& f) {
  std::atomic<bool> ended{false};
  std::thread guard([&] {
    for (int i = 0; i < 4000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!ended && f.engine) f.engine->cancel();
  });
  RunResult r = f.run();
  ended = true;
  guard.join();
  return r;
}

// A text that begins with a NUL and reads "nan" (a binary file's bytes, a C string read whole)
// stays a text both ways, whether or not a real NaN travels beside it.
TEST_F(PythonWorkerEdges, TextsThatLookLikeTheNanMarkerStayTexts) {
  const std::string nan_text("\0nan", 4), inf_text("\0inf", 4), neg_text("\0-inf", 5), nul_text("\0\0nan", 5);
  struct Case {
    const char* what;
    std::string code;
    Json in;
    Json expected;
  } cases[] = {
      {"into Python beside a NaN", "result = [type(x).__name__ for x in json_input]",
       Json::array({std::nan(""), nan_text, inf_text, neg_text, nul_text}), Json{"float", "str", "str", "str", "str"}},
      {"into Python beside a NaN, as read", "result = [repr(x) for x in json_input[1:]]",
       Json::array({std::nan(""), nan_text, nul_text}), Json{"'\\x00nan'", "'\\x00\\x00nan'"}},
      {"out of Python beside a NaN", "result = ['\\0nan', '\\0inf', '\\0-inf', '\\0\\0nan', float('nan')]", nullptr,
       Json{nan_text, inf_text, neg_text, nul_text}},
      {"out of Python beside an infinity, in a map", "result = {'y': '\\0-inf', 'x': float('inf')}", nullptr,
       Json{{"y", neg_text}}},
      {"through Python beside a NaN", "result = json_input[1:]", Json::array({std::nan(""), nan_text, nul_text}),
       Json{nan_text, nul_text}},
  };
  for (const auto& c : cases) {
    Json got = run_python(c.code, c.in).out.at("result");
    // What Python gave beside the texts (the NaN, the infinity) is not compared here.
    if (got.is_array() && got.size() > c.expected.size()) got.erase(got.size() - 1);
    if (got.is_object()) got.erase("x");
    EXPECT_EQ(got, c.expected) << c.what;
  }
  // The markers themselves still carry what they stand for.
  Json special = run_python("result = [float('nan'), float('inf'), -float('inf')]", nullptr).out.at("result");
  ASSERT_EQ(special.size(), 3u);
  EXPECT_TRUE(special[0].is_null() || std::isnan(special[0].get<double>())) << special.dump();
  EXPECT_EQ(special[1], HUGE_VAL);
  EXPECT_EQ(special[2], -HUGE_VAL);
}

// Texts as users' files hold them (quotes and backslashes of paths and code, control characters
// of a terminal capture, Vietnamese, an emoji, bytes that are not UTF-8) reach Python as the
// same characters, as keys and as values, and come back as they went.
TEST_F(PythonWorkerEdges, TextsCrossBothWaysAsTheyAre) {
  std::string controls;
  for (char c = 1; c < 0x20; ++c) controls += c;
  controls += '\x7f';
  const std::string long_plain = std::string(290, 'x') + "\"end\\";
  struct Case {
    const char* what;
    std::string text;
    std::size_t characters;  // as Python counts them
    std::string back;        // what comes back (the text itself unless it is not UTF-8)
  } cases[] = {
      {"a Windows path in quotes", "\"C:\\Users\\an\\clip.mp4\"", 22, ""},
      {"every control character", controls, 32, ""},
      {"a NUL inside", std::string("a\0b", 3), 3, ""},
      {"Vietnamese", "Tiếng Việt có dấu", 17, ""},
      {"an emoji after a quote", "\"\xF0\x9F\x8E\xAC", 2, ""},
      {"a long plain text ending in escapes", long_plain, 295, ""},
      {"bytes that are not UTF-8", "a\xff" "b", 3, "a\xEF\xBF\xBD" "b"},
      {"an empty text", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string back = c.back.empty() ? c.text : c.back;
    Ran value = run_python("result = [len(json_input[0]), json_input[0]]", Json::array({c.text}));
    EXPECT_EQ(value.out.value("result", Json()), Json::array({c.characters, back})) << value.out.dump();
    Ran key = run_python("result = {k: len(k) for k in json_input}", Json{{c.text, 1}});
    EXPECT_EQ(key.out.value("result", Json()), (Json{{back, c.characters}})) << key.out.dump();
    Ran text = run_python("result = text_input", c.text, "text_input");
    EXPECT_EQ(text.out.value("result", Json()), back);
  }
}

// What the code leaves in `result` arrives as the value Python had: numbers at the ends of
// 64 bits and past them, floats that need every digit, texts with escapes and characters of
// every width, empty and nested containers.
TEST_F(PythonWorkerEdges, ResultsArriveAsPythonHadThem) {
  Json nested = "leaf";
  for (int i = 0; i < 250; ++i) nested = Json::array({std::move(nested)});
  struct Case {
    const char* what;
    std::string expression;
    Json expected;
  } cases[] = {
      {"integers at the ends of 64 bits", "[0, -0, 7, -7, 2**63 - 1, -2**63, 2**64 - 1]",
       Json::array({0, 0, 7, -7, INT64_MAX, INT64_MIN, UINT64_MAX})},
      {"an integer past 64 bits", "2**64", "18446744073709551616"},
      {"floats that need every digit", "[0.1, -0.0, 1e300, 5e-324, 1.5, -2.5e-8]",
       Json::array({0.1, -0.0, 1e300, 5e-324, 1.5, -2.5e-8})},
      {"words and nesting", "{'a': {'b': [True, False, None]}, 'c': [], 'd': {}, 'e': ''}",
       Json{{"a", {{"b", Json::array({true, false, nullptr})}}}, {"c", Json::array()}, {"d", Json::object()}, {"e", ""}}},
      {"escapes", R"('q"b\\s/t\tn\nc\x01\x1f\x7f')", "q\"b\\s/t\tn\nc\x01\x1f\x7f"},
      {"characters of every width", "'\\u00e9 \\u1ec7 \\U0001f3ac'", "\xC3\xA9 \xE1\xBB\x87 \xF0\x9F\x8E\xAC"},
      {"a lone surrogate", "'a\\ud800b'", "a?b"},
      {"keys with escapes and accents", R"({'k"\\': 1, 'Việt': 2})", Json{{"k\"\\", 1}, {"Vi\xE1\xBB\x87t", 2}}},
      {"nested deeper than most", "json_input", nested},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ran ran = run_python("result = " + c.expression, nested);
    const Json got = ran.out.value("result", Json());
    EXPECT_EQ(got, c.expected) << got.dump();
    if (c.expected.is_array() && c.expected.size() > 1 && c.expected[1].is_number_float()) {
      EXPECT_TRUE(std::signbit(got.at(1).get<double>()));  // -0.0 keeps its sign
    }
  }
}

// Numbers the studio holds reach Python as the same numbers, alone and in long lists, and a long
// list comes back as it went.
TEST_F(PythonWorkerEdges, NumbersReachPythonAsTheStudioHoldsThem) {
  struct Case {
    const char* what;
    Json value;
    std::string repr;  // what Python makes of it
  } cases[] = {
      {"zero", 0, "0"},
      {"the ends of 64 bits", Json::array({INT64_MIN, INT64_MAX, UINT64_MAX}),
       "[-9223372036854775808, 9223372036854775807, 18446744073709551615]"},
      {"floats that need every digit", Json::array({0.1, -0.0, 1e300, 5e-324, 1.5e-7, 2.5}),
       "[0.1, -0.0, 1e+300, 5e-324, 1.5e-07, 2.5]"},
      {"whole floats", Json::array({100.0, 1e16, -3.0}), "[100.0, 1e+16, -3.0]"},
      {"words", Json::array({true, false, nullptr}), "[True, False, None]"},
  };
  for (const auto& c : cases) {
    Ran ran = run_python("result = repr(json_input)", c.value);
    EXPECT_EQ(ran.out.value("result", Json()), c.repr) << c.what;
  }
  Json long_list = Json::array();
  for (int i = 0; i < 300; ++i) long_list.push_back(i % 3 == 0 ? Json(i * 1000003) : i % 3 == 1 ? Json(-i) : Json(i / 7.0));
  long_list.push_back(UINT64_MAX);
  long_list.push_back(true);
  long_list.push_back(nullptr);
  EXPECT_EQ(run_python("result = json_input", long_list).out.value("result", Json()), long_list);
  // Past 64 bits and not finite in a long list: as the item alone would be.
  Ran past = run_python("result = list(range(100)) + [2**64, -2**63 - 1, float('inf')]", nullptr);
  const Json got = past.out.value("result", Json());
  ASSERT_EQ(got.size(), 103u) << got.dump();
  EXPECT_EQ(got[100], "18446744073709551616");
  EXPECT_EQ(got[101], "-9223372036854775809");
  EXPECT_EQ(got[102], HUGE_VAL);
}

// Large values (long texts, long lists of numbers) reach Python as the same values and come
// back as they went, at and around the sizes where they cross differently; what JSON would
// change (a text that is not UTF-8, a lone surrogate) changes as it does there.
TEST_F(PythonWorkerEdges, LargeValuesCrossBothWaysUnchanged) {
  python::RunScope run;  // its Python goes with the test
  auto ints = [](Json head, int n) {
    for (int i = 0; i < n; ++i) head.push_back(i);
    return head;
  };
  Json floats = Json::array();
  for (int i = 0; i < 2000; ++i) floats.push_back(i / 4.0);
  floats.push_back(std::nan(""));
  floats.push_back(HUGE_VAL);
  floats.push_back(-0.0);
  const std::string nul(1, '\0');
  struct Case {
    const char* what;
    Json value;
    std::string python;            // the same value made in Python
    std::optional<Json> back = {};  // what comes back, where not the value
  } cases[] = {
      {"a text just short of the bound", std::string(65535, 'a'), "'a' * 65535"},
      {"a text at the bound", std::string(65536, 'a'), "'a' * 65536"},
      {"a text of two-byte characters", [] {
         std::string s;
         for (int i = 0; i < 40000; ++i) s += "\xc3\xa9";
         return Json(s);
       }(), "'\\u00e9' * 40000"},
      {"a long text beginning with NUL", nul + std::string(70000, 'x'), "'\\0' + 'x' * 70000"},
      {"a long text beginning with a NaN's mark", nul + "nan" + std::string(70000, 'x'), "'\\0nan' + 'x' * 70000"},
      {"a short text beginning with NUL", nul + "nan", "'\\0nan'"},
      {"a text beginning with NUL that its escape brings to the bound", nul + std::string(65534, 'x'),
       "'\\0' + 'x' * 65534"},
      {"a long text that is not UTF-8", "\xff" + std::string(70000, 'a'), "'\\ufffd' + 'a' * 70000",
       Json("\xef\xbf\xbd" + std::string(70000, 'a'))},
      {"ints at the ends of int64", ints(Json::array({INT64_MIN, INT64_MAX}), 2000),
       "[-2**63, 2**63 - 1] + list(range(2000))"},
      {"an int past int64", ints(Json::array({UINT64_MAX}), 2000), "[2**64 - 1] + list(range(2000))"},
      {"a bool among ints", ints(Json::array({true}), 2000), "[True] + list(range(2000))"},
      {"floats with NaN, the infinities and a negative zero", floats,
       "[i / 4 for i in range(2000)] + [float('nan'), float('inf'), -0.0]"},
      {"an int among floats", [&] {
         Json f = floats;
         f.push_back(1);
         return f;
       }(), "[i / 4 for i in range(2000)] + [float('nan'), float('inf'), -0.0, 1]"},
      {"one short of a long list", ints(Json::array(), 1023), "list(range(1023))"},
      {"lists and texts inside lists", Json::array({ints(Json::array(), 2000), std::string(70000, 'y'), Json::array()}),
       "[list(range(2000)), 'y' * 70000, []]"},
      {"an empty list", Json::array(), "[]"},
      {"a long text under a name beginning with NUL, beside a NaN",
       Json{{nul + "nan", std::string(70000, 'z')}, {"f", std::nan("")}}, "{'\\0nan': 'z' * 70000, 'f': float('nan')}"},
      {"a long text beginning with NUL beside a NaN", Json::array({std::nan(""), nul + "nan" + std::string(70000, 'x')}),
       "[float('nan'), '\\0nan' + 'x' * 70000]"},
  };
  for (const auto& c : cases) {
    Json names = {{"json_input", c.value}};
    Json values;
    python::RunOutcome ran = python::run_code(
        "result = json_input\nsame = repr(json_input) == repr(" + c.python + ")", names, {"result", "same"}, values, nullptr);
    ASSERT_TRUE(ran.ok) << c.what << ": " << ran.message();
    EXPECT_EQ(values.value("same", false), true) << c.what;
    // NaN is no value's equal: compared as texts (where it is null), and looked at alone.
    const Json& back = c.back ? *c.back : c.value;
    EXPECT_EQ(values["result"].dump(-1, ' ', false, Json::error_handler_t::replace),
              back.dump(-1, ' ', false, Json::error_handler_t::replace)) << c.what;
    EXPECT_EQ(values["result"].is_array() && values["result"].size() > 2000 && values["result"][2000].is_number_float() &&
                  std::isnan(values["result"][2000].get<double>()),
              c.value.is_array() && c.value.size() > 2000 && c.value[2000].is_number_float()) << c.what;
  }
  // Made in Python: a lone surrogate crosses as "?", in a long text as in a short one.
  struct Made {
    std::string code;
    Json want;
  } made[] = {
      {"'\\ud800' + 'a' * 70000", "?" + std::string(70000, 'a')},
      {"'\\udcff'", "?"},
      {"['a' * 70000, '\\ud800']", Json::array({std::string(70000, 'a'), "?"})},
      {"tuple(range(2000))", ints(Json::array(), 2000)},
      {"[2 ** 64] + list(range(2000))", ints(Json::array({"18446744073709551616"}), 2000)},
  };
  for (const auto& m : made) {
    Json values;
    python::RunOutcome ran = python::run_code("result = " + m.code, Json::object(), {"result"}, values, nullptr);
    ASSERT_TRUE(ran.ok) << m.code << ": " << ran.message();
    EXPECT_EQ(values["result"], m.want) << m.code;
  }
}

// A NaN of any sign or payload arrives as the one NaN, in a long list as in a short one and
// either way; and member names that are not UTF-8, which JSON makes the same name, keep the
// later member as JSON does, whatever its size.
TEST_F(PythonWorkerEdges, LargeValuesArriveAsTheirJsonWouldHaveThem) {
  python::RunScope run;
  auto bits = [](double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
  };
  double payload;
  const std::uint64_t payload_bits = 0x7ff8000000000001;
  std::memcpy(&payload, &payload_bits, 8);
  auto floats = [](std::size_t n, Json odd) {
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(i == n / 2 ? odd : Json(0.5));
    return list;
  };
  struct Case {
    const char* what;
    std::size_t n;
    double nan;
  } cases[] = {
      {"a short list, a negative NaN", 10, -std::nan("")},
      {"a long list, a negative NaN", 2000, -std::nan("")},
      {"a long list, a NaN with a payload", 2000, payload},
  };
  for (const auto& c : cases) {
    Json names = {{"json_input", floats(c.n, c.nan)}};
    Json values;
    python::RunOutcome ran = python::run_code(
        "import struct\nseen = [struct.pack('<d', x).hex() for x in json_input if x != x]\n"
        "odd = struct.unpack('<d', struct.pack('<Q', " + std::to_string(bits(c.nan)) + "))[0]\n"
        "result = [x if x == x else odd for x in json_input]",
        names, {"result", "seen"}, values, nullptr);
    ASSERT_TRUE(ran.ok) << c.what << ": " << ran.message();
    EXPECT_EQ(values["seen"], Json::array({"000000000000f87f"})) << c.what;
    const Json& back = values["result"];
    ASSERT_EQ(back.size(), c.n) << c.what;
    ASSERT_TRUE(back[c.n / 2].is_number_float()) << c.what;
    EXPECT_EQ(bits(back[c.n / 2].get<double>()), bits(std::nan(""))) << c.what;
  }
  // Names "\xff" and "\xfe" both become U+FFFD: the later member is the one kept.
  struct Names {
    const char* what;
    Json first, second;
  } names_cases[] = {
      {"a short text after a long one", std::string(70000, 'l'), "short"},
      {"a long text after a short one", "short", std::string(70000, 'l')},
      {"a short list after a long one", floats(2000, 0.25), Json::array({1})},
  };
  for (const auto& c : names_cases) {
    Json value = Json::object();
    value["\xff"] = c.first;
    value["\xfe"] = c.second;
    Json values;
    python::RunOutcome ran =
        python::run_code("result = json_input", Json{{"json_input", value}}, {"result"}, values, nullptr);
    ASSERT_TRUE(ran.ok) << c.what << ": " << ran.message();
    EXPECT_EQ(values["result"], Json({{"\xef\xbf\xbd", c.second}})) << c.what;
  }
}

// A value as deeply nested as a run hands on crosses to Python and back, and a deeper one
// fails the node in band, as the engine words it.
TEST_F(PythonWorkerEdges, ValuesAsDeepAsARunHoldsCrossBothWays) {
  const std::string depth_of = "d = 0\nx = json_input\nwhile isinstance(x, list):\n    x = x[0]\n    d += 1\n";
  for (int depth : {10, 300, 600, 995}) {
    SCOPED_TRACE(depth);
    Json v = "leaf";
    for (int i = 0; i < depth; ++i) v = Json::array({std::move(v)});
    Ran in = run_python(depth_of + "result = d", v);
    EXPECT_EQ(in.out.value("result", Json()), depth) << in.out.dump();
    for (const auto& line : in.lines) EXPECT_EQ(line.find("Traceback"), std::string::npos) << line;
    Ran out = run_python("v = 'leaf'\nfor i in range(" + std::to_string(depth) + "):\n    v = [v]\nresult = v", nullptr);
    EXPECT_EQ(out.out.value("result", Json()), v);
    Ran through = run_python("result = json_input", v);
    EXPECT_EQ(through.out.value("result", Json()), v);
  }
  Ran deeper = run_python("v = 'leaf'\nfor i in range(5000):\n    v = [v]\nresult = v", nullptr);
  EXPECT_EQ(failure_of(deeper.out), "Error: value nested too deeply");
}

// An object of the code's own that JSON has no form for (a clip, a row of a parsed tree) is
// turned into its text once, however deep the result beside it: its __str__ may print, count
// or cost, and the node's lines show what it did as often as it did it.
TEST_F(PythonWorkerEdges, AnObjectInAResultIsTurnedIntoTextOnceHoweverDeepTheRest) {
  const std::string clip =
      "class Clip:\n"
      "    def __str__(self):\n"
      "        print('str of a clip')\n"
      "        return 'clip'\n"
      "tree = 'leaf'\n"
      "for _ in range(int(text_input)):\n"
      "    tree = [tree]\n";
  struct Case {
    const char* what;
    std::string result;  // what the code binds to `result`
    const char* depth;   // of the list beside the object
    Json first;          // the result's first member, as it arrives
  } cases[] = {
      {"beside a shallow list", "[Clip(), tree]", "3", "clip"},
      {"beside a list 400 deep", "[Clip(), tree]", "400", "clip"},
      {"beside a list 900 deep", "[Clip(), tree]", "900", "clip"},
      {"as a key, beside a list 600 deep", "[{Clip(): 1}, tree]", "600", Json{{"clip", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ran ran = run_python(clip + "result = " + c.result, c.depth, "text_input");
    const Json got = ran.out.value("result", Json());
    ASSERT_TRUE(got.is_array()) << ran.out.dump().substr(0, 300);
    EXPECT_EQ(got.at(0), c.first);
    EXPECT_EQ(std::count(ran.lines.begin(), ran.lines.end(), "str of a clip"), 1);
  }
}

// Python reads a file name that is not UTF-8 (a camera's or an old archive's Latin-1 name) with
// its bad bytes as lone surrogates, which cross as "?": two names that become the same text are
// one key of the result, holding the later value, as any JSON reader makes of them.
TEST_F(PythonWorkerEdges, FileNamesThatCrossAsTheSameTextAreOneKey) {
  for (const char* name : {"take\xe8.mp4", "take\xe9.mp4"}) {
    std::ofstream(dir / name) << (name[4] == '\xe8' ? "1" : "22");
  }
  struct Case {
    const char* what;
    std::string code;
    Json expected;
  } cases[] = {
      {"two names of bad bytes", "import os\nresult = {os.fsdecode(b'a\\xe8'): 1, os.fsdecode(b'a\\xe9'): 2}",
       Json{{"a?", 2}}},
      {"a name of bad bytes and one with a question mark", "import os\nresult = {os.fsdecode(b'a\\xff'): 1, 'a?': 2, 'b': 3}",
       Json{{"a?", 2}, {"b", 3}}},
      {"in a list", "result = [{'\\udce8': 1, '\\udce9': 2}, 'x']", Json::array({Json{{"?", 2}}, "x"})},
      {"a folder's listing", "import os\nfolder = " + Json(dir.path().string()).dump() +
                                 "\nresult = {n: os.path.getsize(os.path.join(folder, n)) for n in sorted(os.listdir(folder))}",
       Json{{"take?.mp4", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ran ran = run_python(c.code, nullptr);
    const Json got = ran.out.value("result", Json());
    EXPECT_EQ(got.dump(), c.expected.dump());
  }
}

// Code read from a file an editor saved with a byte order mark runs as Python runs that file.
TEST_F(PythonWorkerEdges, CodeWithAByteOrderMarkRunsAsItsFileWould) {
  struct Case {
    std::string code;
    Json expected;
  } cases[] = {
      {"\xEF\xBB\xBFresult = json_input + 1", 6},
      {"\xEF\xBB\xBFreturn json_input * 2", 10},
      {"\xEF\xBB\xBF# -*- coding: utf-8 -*-\r\nx = json_input\r\nreturn x - 1\r\n", 4},
  };
  for (const auto& c : cases) {
    Ran ran = run_python(c.code, 5);
    EXPECT_EQ(ran.out.value("result", Json()), c.expected) << c.code << ": " << ran.out.dump();
  }
}

// Values whose class cannot be a dict key (a metaclass that defines __eq__ alone, as some
// ORMs and enum-like helpers do) are kept and given back as any others.
TEST_F(PythonWorkerEdges, ValuesOfAClassThatCannotBeHashedAreKeptAsAnyOthers) {
  const std::string meta =
      "class Meta(type):\n"
      "    def __eq__(cls, other):\n"
      "        return cls is other\n"
      "class Row(metaclass=Meta):\n"
      "    pass\n";
  struct Case {
    std::string code;
    Json expected;
  } cases[] = {
      {meta + "row = Row()\nresult = json_input + 1", 6},
      {meta + "def double(x):\n    return x * 2\nrow = Row()\nresult = double(json_input)", 10},
      // Made elsewhere (a library's module): the code's own names hold no class of it.
      {"made = {}\nexec(" + Json(meta + "row = Row()").dump() + ", made)\nrow = made.pop('row')\ndel made\n"
       "result = json_input + 1",
       6},
  };
  for (const auto& c : cases) {
    Ran ran = run_python(c.code, 5);
    EXPECT_EQ(ran.out.value("result", Json()), c.expected) << c.code << ": " << ran.out.dump();
  }
}

// An exception whose str() itself fails is reported as Python reports it, in band: the node
// fails with that exception, and nothing of the process's own code reaches its lines.
TEST_F(PythonWorkerEdges, AnExceptionThatCannotBeTurnedIntoTextFailsTheNodeInBand) {
  Ran ran = run_python(
      "class Broken(Exception):\n"
      "    def __str__(self):\n"
      "        raise Broken()\n"
      "raise Broken()\n",
      nullptr);
  const std::string failure = failure_of(ran.out);
  EXPECT_EQ(failure, "Error: <exception str() failed>");
  for (const auto& line : ran.lines) {
    EXPECT_EQ(line.find("_serve"), std::string::npos) << line;
    EXPECT_EQ(line.find("_answer"), std::string::npos) << line;
  }
}

// Python runs whatever TMPDIR says: a folder that has gone (a session's, cleaned) or a file.
TEST_F(PythonWorkerEdges, PythonRunsWhenTmpdirIsUnusable) {
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
  {
    std::ofstream(dir / "a-file") << "x";
  }
  for (const std::string& tmpdir : {(dir / "gone").string(), (dir / "a-file").string()}) {
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    Ran ran = run_python("result = json_input * 2", 21);
    EXPECT_EQ(ran.out.is_object() ? ran.out.value("result", Json()) : Json(), 42) << tmpdir << ": " << ran.out.dump();
  }
  if (kept) ::setenv("TMPDIR", kept->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// An error whose message is empty (a failing bare assert, `raise ValueError()`, a MemoryError at
// the process's limit) is named by its kind; one with a message keeps its message alone.
TEST_F(PythonWorkerEdges, AnErrorWithAnEmptyMessageIsNamedByItsKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"assert json_input == 2", "Error: AssertionError"},
      {"raise ValueError()", "Error: ValueError"},
      {"raise MemoryError", "Error: MemoryError"},
      {"raise KeyError('')", "Error: ''"},
      {"raise ValueError('bad value')", "Error: bad value"},
  };
  for (const auto& [code, failure] : cases) {
    Ran ran = run_python(code, 1);
    EXPECT_EQ(failure_of(ran.out), failure) << code;
  }
}

// A line that a carriage return redraws (a progress bar's `print(f'\rprogress {i}', end='')`)
// does not begin the node's lines with an empty one; an empty line the code prints is kept.
TEST_F(PythonWorkerEdges, AProgressLineDrawnWithACarriageReturnFirstMakesNoEmptyLine) {
  const struct {
    const char* code;
    std::vector<std::string> lines;
  } cases[] = {
      {"for i in range(3):\n    print(f'\\rprogress {i}', end='')\nprint()", {"progress 0", "progress 1", "progress 2"}},
      {"import sys\nfor i in range(2):\n    sys.stdout.write('\\r'); sys.stdout.flush()\n    sys.stdout.write(f'{i}%'); sys.stdout.flush()\nprint()", {"0%", "1%"}},
      {"print()\nprint('x')", {"", "x"}},
      {"print('\\r')\nprint('y')", {"", "y"}},
  };
  for (const auto& c : cases) {
    Flow f;
    auto& py = f.add("python_code", {{"code", c.code}});
    RunResult r = f.run();
    std::vector<std::string> printed;
    for (const auto& l : r.logs)
      if (l.node_id == py.id && l.status == LogStatus::Info) printed.push_back(l.message);
    EXPECT_EQ(printed, c.lines) << c.code;
  }
}

// A run's Python folder is swept only when no studio holds its lock, whatever its name's pid says
// (a studio in another pid namespace, sharing TMPDIR, names a pid this one cannot see); the folder
// of a studio that is gone, its lock free, is swept.
TEST_F(PythonWorkerEdges, APythonFolderIsSweptOnlyWhenItsLockIsFree) {
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  // 2^22 + 1 is above the kernel's highest pid: no process of this namespace has it.
  const fs::path live = dir / "calderix-python-4194305-live01";
  const fs::path gone = dir / "calderix-python-4194305-gone01";
  for (const auto& folder : {live, gone}) {
    fs::create_directories(folder);
    std::ofstream(folder / "node_0.py") << "x = 1\n";
    std::ofstream(folder / ".lock");
  }
  const int held = ::open((live / ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  Ran ran = run_python("result = json_input * 2", 21);
  EXPECT_EQ(ran.out.value("result", Json()), 42);
  EXPECT_TRUE(fs::exists(live / "node_0.py"));
  EXPECT_FALSE(fs::exists(gone));
  ::close(held);
  if (kept) ::setenv("TMPDIR", kept->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// Another studio sharing TMPDIR that starts its Python while this one makes its folder leaves
// that folder whole: a folder is never seen by a sweep before its lock is held.
TEST_F(PythonWorkerEdges, AnotherStudiosSweepRightAfterAPythonFolderIsMadeLeavesIt) {
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  // The other studio: a run on a thread of its own starts a Python of its own, sweeping first.
  mkdtemp_hook = [](const char*) {
    std::thread([] { EXPECT_EQ(run_python("result = json_input", 1).out.value("result", Json()), 1); }).join();
  };
  // The code's definitions file goes in its folder (what a spawned child reads).
  Ran ran = run_python("import __main__, os\nresult = os.path.exists(__main__.__file__)", 0);
  mkdtemp_hook = nullptr;
  EXPECT_EQ(ran.out.value("result", Json()), true) << (ran.lines.empty() ? "" : ran.lines.back());
  if (kept) ::setenv("TMPDIR", kept->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// A studio killed right after it made its Python's folder, before it did anything else, leaves
// that folder as mkdtemp made it: the next start of a Python (here one that starts just then)
// sweeps it, its lock being free.
TEST_F(PythonWorkerEdges, AFolderLeftByAStudioKilledAsItMadeItIsSwept) {
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  static std::string left;
  // The killed studio's folder: one more made the same way, that nothing comes back to.
  mkdtemp_hook = [](const char* made) {
    std::string name = made;
    name.replace(name.size() - 6, 6, "XXXXXX");
    if (::mkdtemp(name.data())) left = name;
  };
  EXPECT_EQ(run_python("result = json_input", 7).out.value("result", Json()), 7);
  mkdtemp_hook = nullptr;
  ASSERT_FALSE(left.empty());
  EXPECT_FALSE(fs::exists(left)) << left;
  if (kept) ::setenv("TMPDIR", kept->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// A folder whose lock cannot be made (a TMPDIR out of room for one more file: here a .lock that
// is a folder stands for it) is not left there: the Python gets another, and the one that could
// not be locked goes, as no sweep can lock it either.
TEST_F(PythonWorkerEdges, AFolderWhoseLockCannotBeMadeIsNotLeft) {
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  static std::string unlockable;
  mkdtemp_hook = [](const char* made) {
    unlockable = made;
    fs::create_directory(fs::path(made) / ".lock");
  };
  EXPECT_EQ(run_python("result = json_input", 7).out.value("result", Json()), 7);
  mkdtemp_hook = nullptr;
  ASSERT_FALSE(unlockable.empty());
  EXPECT_FALSE(fs::exists(unlockable)) << unlockable;
  if (kept) ::setenv("TMPDIR", kept->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// The descriptors of the code are Python's: 3 and up are free as in a script, whatever the
// code does with them (closes them all as a daemon does, puts a file there, writes to it, from
// a child it forked too) and the node still gets its result.
TEST_F(PythonWorkerEdges, TheCodesDescriptorsFromThreeUpAreItsOwn) {
  struct Case {
    const char* what;
    const char* code;
    Json expected;
  } cases[] = {
      {"closes them all", "import os\nos.closerange(3, 256)\nresult = 1", 1},
      {"puts a file at 3", "import os\nfd = os.open('/dev/null', os.O_WRONLY)\nos.dup2(fd, 3)\nresult = 1", 1},
      {"an open file gets 3", "import os\nwith open('/dev/null') as f:\n    result = f.fileno()", 3},
      {"writes to 3",
       "import os\ntry:\n    os.write(3, b'hello world')\n    result = 'written'\nexcept OSError as e:\n    result = e.errno", 9},
      {"a forked child writes to 3",
       "import os\npid = os.fork()\nif pid == 0:\n    try:\n        os.write(3, b'hello world')\n        os._exit(0)\n"
       "    except OSError as e:\n        os._exit(e.errno)\n_, status = os.waitpid(pid, 0)\nresult = os.waitstatus_to_exitcode(status)", 9},
      {"a forked child writes to every descriptor",
       "import os\npid = os.fork()\nif pid == 0:\n    for fd in range(3, 1024):\n        try:\n            os.write(fd, b'\\xff\\xff\\xff\\x7f')\n"
       "        except OSError:\n            pass\n    os._exit(0)\nos.waitpid(pid, 0)\nresult = 'after'", "after"},
      {"a forked child forks again (a daemon's double fork)",
       "import os\npid = os.fork()\nif pid == 0:\n    again = os.fork()\n    if again == 0:\n        os._exit(0)\n"
       "    os.waitpid(again, 0)\n    os._exit(0)\nos.waitpid(pid, 0)\nresult = 'twice'", "twice"},
      // Numbers just above the process's own copies (which sit from 512 up).
      {"a forked child writes to the code's files on high numbers",
       "import os\nr, w = os.pipe()\nfor fd in range(514, 521):\n    os.dup2(w, fd)\npid = os.fork()\nif pid == 0:\n"
       "    for fd in range(514, 521):\n        try:\n            os.write(fd, b'x')\n        except OSError:\n            pass\n"
       "    os._exit(0)\nos.waitpid(pid, 0)\nfor fd in range(514, 521):\n    os.close(fd)\nos.close(w)\nresult = len(os.read(r, 100))", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Flow f;
    auto& py = f.add("python_code", {{"code", c.code}});
    auto& next = f.add("python_code", {{"code", "result = json_input"}});
    f.connect(py, "result", next, "json_input");
    RunResult r = run_guarded(f);
    EXPECT_EQ(r.status, RunStatus::Completed);
    EXPECT_EQ(r.outputs.contains(next.id) ? Flow::out(r, next).value("result", Json()) : Json(), c.expected);
    // Nothing of the process's own (a fork hook's complaint) among the code's lines.
    for (const auto& l : r.logs)
      if (l.node_id == py.id) {
        EXPECT_EQ(l.message.find("Exception ignored"), std::string::npos) << l.message;
      }
  }
}

// A carriage return ends a line as in a terminal's log (a progress bar's `end='\r'`), and
// "\r\n" is one end, also when the two come in separate writes; lines of threads and children
// keep their order among the others.
TEST_F(PythonWorkerEdges, ACarriageReturnEndsALineAsInATerminalsLog) {
  struct Case {
    const char* what;
    const char* code;
    std::vector<std::string> lines;
  } cases[] = {
      {"a progress bar", "for i in (0, 50, 100):\n    print(f'{i}%', end='\\r')\nprint('done')", {"0%", "50%", "100%", "done"}},
      {"a last line ended by a carriage return", "print('50%', end='\\r')", {"50%"}},
      {"CR LF", "print('a\\r\\nb\\r')\nprint('c')", {"a", "b", "c"}},
      {"CR and LF in separate writes",
       "import sys\nsys.stdout.write('a\\r')\nsys.stdout.flush()\nsys.stdout.write('\\nb\\n')", {"a", "b"}},
      {"two carriage returns", "print('a\\r\\rb')", {"a", "", "b"}},
      {"stderr among stdout", "import sys\nprint('out', end='\\r')\nsys.stdout.flush()\nsys.stderr.write('err\\r')\nsys.stderr.flush()\nprint('end')",
       {"out", "err", "end"}},
      {"a thread, then the code",
       "import threading\nt = threading.Thread(target=print, args=('thread',), kwargs={'end': '\\r', 'flush': True})\nt.start()\nt.join()\nprint('code')",
       {"thread", "code"}},
      {"a child program", "import subprocess\nprint('before', flush=True)\nsubprocess.run(['printf', 'x\\\\ry\\\\r\\\\nz'])\nprint('after')",
       {"before", "x", "y", "zafter"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ran ran = run_python(std::string(c.code) + "\nresult = 1", nullptr);
    ASSERT_GE(ran.lines.size(), 2u);
    // The node's first and last records are the engine's own (its start, its result).
    std::vector<std::string> printed(ran.lines.begin() + 1, ran.lines.end() - 1);
    EXPECT_EQ(printed, c.lines) << Json(ran.lines).dump();
  }
}

// Python lines, indented by `indent`, that close every socket of the process by its number.
std::string close_sockets(const std::string& indent) {
  std::string out;
  for (const char* line : {"for name in os.listdir('/proc/self/fd'):", "    try:",
                           "        if int(name) > 2 and stat.S_ISSOCK(os.fstat(int(name)).st_mode):",
                           "            os.close(int(name))", "    except OSError:", "        pass"})
    out += indent + line + "\n";
  return out;
}

// Code that closes every descriptor from 3 up to the system's limit (daemon-style code, old
// scripts), or the line to the studio by its number, still ends with its result; the run's next
// nodes run, and nothing of the run is left running after it.
TEST_F(PythonWorkerEdges, CodeThatClosesTheLineToTheStudioEndsWithItsResult) {
  const std::string sockets_by_number = "import os, stat\n" + close_sockets("");
  struct Case {
    const char* what;
    std::string code;
  } cases[] = {
      {"closerange to SC_OPEN_MAX", "import os\nos.closerange(3, os.sysconf('SC_OPEN_MAX'))\n"},
      {"closes the sockets by number", sockets_by_number},
      {"closes them all, then files take their numbers",
       "import os\nos.closerange(3, os.sysconf('SC_OPEN_MAX'))\nkept = [os.open('/dev/null', os.O_RDONLY) for _ in range(700)]\n"},
      {"a thread closes them all",
       "import os, threading\nt = threading.Thread(target=os.closerange, args=(3, os.sysconf('SC_OPEN_MAX')))\nt.start()\nt.join()\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Flow f;
    auto& first = f.add("python_code", {{"code", c.code + "print('closed')\nresult = 'kept'"}});
    auto& second = f.add("python_code", {{"code", c.code + "result = json_input + ' twice'"}});
    auto& third = f.add("python_code", {{"code", "import os\nresult = [json_input, os.getpid() > 0]"}});
    f.connect(first, "result", second, "json_input");
    f.connect(second, "result", third, "json_input");
    RunResult r = run_guarded(f);
    std::vector<std::string> lines;
    for (const auto& l : r.logs)
      if (l.node_id == first.id) lines.push_back(l.message);
    EXPECT_EQ(r.status, RunStatus::Completed);
    EXPECT_EQ(r.outputs.contains(first.id) ? Flow::out(r, first).value("result", Json()) : Json(), "kept")
        << Json(lines).dump();
    EXPECT_EQ(r.outputs.contains(third.id) ? Flow::out(r, third).value("result", Json()) : Json(),
              Json({"kept twice", true}));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "closed"), lines.end());
    // The run's Python goes once the run has ended.
    std::vector<int> left = calderix::testing::child_processes();
    for (int i = 0; i < 2000 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      left = calderix::testing::child_processes();
    }
    EXPECT_EQ(left, std::vector<int>{});
  }
}

// Code that closes the line to the studio and ends its process right after its answer went on
// the new line, while the studio is still busy with the node's printed line: the answer was
// sent, the node completes with it (the studio is held in the line until the process has ended).
TEST_F(PythonWorkerEdges, AnAnswerOnANewLineBeforeTheProcesssEndIsRead) {
  const fs::path pid_file = dir / "pid";
  Flow f;
  auto& py = f.add("python_code",
                   {{"code", "import array, fcntl, os, stat, termios, threading, time\n"
                             "open(" + Json(pid_file.string()).dump() + ", 'w').write(str(os.getpid()))\n"
                             "print('closing')\n"
                             "os.closerange(3, os.sysconf('SC_OPEN_MAX'))\n"
                             // Ends once something waits unread on the line: the answer.
                             "def end_once_answered():\n"
                             "    while True:\n"
                             "        for name in os.listdir('/proc/self/fd'):\n"
                             "            try:\n"
                             "                if stat.S_ISSOCK(os.fstat(int(name)).st_mode):\n"
                             "                    queued = array.array('i', [0])\n"
                             "                    fcntl.ioctl(int(name), termios.TIOCOUTQ, queued)\n"
                             "                    if queued[0] > 0:\n"
                             "                        os._exit(0)\n"
                             "            except OSError:\n"
                             "                pass\n"
                             "        time.sleep(0.002)\n"
                             "threading.Thread(target=end_once_answered, daemon=True).start()\n"
                             "result = 'answered'"}});
  auto ended = [&] {
    std::ifstream in(pid_file);
    std::string pid;
    if (!(in >> pid)) return false;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;  // reaped
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  bool held = false;
  EngineOptions o;
  o.services = f.services.build();
  f.engine = std::make_unique<WorkflowEngine>(f.nodes, f.connections, ProgressCallback{}, [&](const ExecutionLog& l) {
    if (l.node_id != py.id || l.message != "closing") return;
    held = true;
    while (!ended()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }, o);
  RunResult r = f.engine->run();
  ASSERT_TRUE(held);
  EXPECT_EQ(r.outputs.contains(py.id) ? Flow::out(r, py).value("result", Json()) : Json(), "answered")
      << Flow::last_log(r, py).message;
}

// A thread a node's code left running closes the line to the studio between two nodes (it
// waits for the node after to let it go): the next Python node still gets its answer.
TEST_F(PythonWorkerEdges, ALeftThreadThatClosesTheLineBetweenNodesIsNotTheNextNodesFailure) {
  const fs::path go = dir / "go", closed = dir / "closed";
  Flow f;
  auto& first = f.add("python_code",
                      {{"code", "import os, stat, threading, time\n"
                                "def close_later():\n"
                                "    while not os.path.exists(" + Json(go.string()).dump() + "):\n"
                                "        time.sleep(0.005)\n" +
                                close_sockets("    ") +
                                "    open(" + Json(closed.string()).dump() + ", 'w').close()\n"
                                "threading.Thread(target=close_later).start()\n"
                                "result = str(os.getpid())"}});
  // Lets the thread go, then waits until it has closed the sockets (not for a moment the
  // process holds none: when it was between two reads it takes a new line at once).
  auto& between = f.add("run_command",
                        {{"command", "pid={{input_data}}; touch " + go.string() + "; while [ ! -e " + closed.string() +
                                         " ]; do sleep 0.005; done; echo closed"},
                         {"wait_ms", -1}});
  auto& next = f.add("python_code", {{"code", "result = text_input.strip() + ' and answered'"}});
  f.connect(first, "result", between, "input_data");
  f.connect(between, "stdout", next, "text_input");
  RunResult r = run_guarded(f);
  EXPECT_EQ(r.outputs.contains(between.id) ? Flow::out(r, between).value("stdout", "") : "", "closed\n");
  EXPECT_EQ(r.outputs.contains(next.id) ? Flow::out(r, next).value("result", Json()) : Json(), "closed and answered")
      << Flow::last_log(r, next).message;
}

// The run's Python ends between two nodes (a thread of the first ends it, the system's OOM
// killer ends it): the next node is not to blame, it runs in a new process.
TEST_F(PythonWorkerEdges, APythonThatEndedBetweenNodesIsNotTheNextNodesFailure) {
  for (const std::string next_code : {"result = 5", "return 5"}) {
    SCOPED_TRACE(next_code);
    const fs::path go = dir / "go";
    fs::remove(go);
    Flow f;
    auto& first = f.add("python_code",
                        {{"code", "import os, threading, time\n"
                                  "def end_later():\n"
                                  "    while not os.path.exists(" + Json(go.string()).dump() + "):\n"
                                  "        time.sleep(0.005)\n"
                                  "    os._exit(3)\n"
                                  "threading.Thread(target=end_later).start()\n"
                                  "result = str(os.getpid())"}});
    // Lets the thread go, then waits until the process has ended: gone, or a zombie of the studio's
    // with no thread left but its first.
    auto& between = f.add("run_command",
                          {{"command", "pid={{input_data}}; touch " + go.string() +
                                           "; while [ -e /proc/$pid ] && { [ \"$(cut -d' ' -f3 /proc/$pid/stat)\" != Z ] || [ \"$(ls /proc/$pid/task | wc -l)\" != 1 ]; };"
                                           " do sleep 0.005; done; echo ended"},
                           {"wait_ms", -1}});
    auto& next = f.add("python_code", {{"code", next_code}});
    f.connect(first, "result", between, "input_data");
    f.connect(between, "stdout", next, "text_input");
    RunResult r = f.run();
    ASSERT_TRUE(r.outputs.contains(between.id));
    EXPECT_EQ(Flow::out(r, between).value("stdout", ""), "ended\n");
    EXPECT_EQ(r.outputs.contains(next.id) ? Flow::out(r, next).value("result", Json()) : Json(), 5)
        << (r.outputs.contains(next.id) ? Flow::out(r, next).dump() : "");
  }
}

// The studio's part of the test below: a run whose code keeps a spawn pool (its definitions
// file in the folder of the run's Python) until the studio is killed.
TEST_F(PythonWorkerEdges, DISABLED_StudioKilledWhileItsPythonRuns) {
  const char* marker = std::getenv("CALDERIX_TEST_MARKER");
  if (!marker) GTEST_SKIP();
  Flow f;
  f.add("python_code", {{"code", "import multiprocessing as mp, time\n"
                                 "def square(x):\n    return x * x\n"
                                 "pool = mp.get_context('spawn').Pool(1)\n"
                                 "assert pool.map(square, [3]) == [9]\n"
                                 "open(" + Json(std::string(marker)).dump() + ", 'w').close()\n"
                                 "time.sleep(120)\n"}});
  f.run();
}

// A studio killed outright (kill -9, a crash, the machine's OOM killer) removes nothing; the
// folder its run's Python had is gone once a studio runs Python again, and a run that ends
// leaves no folder either. None is left to pile up in the temporary folder.
TEST_F(PythonWorkerEdges, NoFolderOfAKilledStudiosPythonIsLeftBehind) {
  const fs::path tmp = dir / "tmp", marker = dir / "pool-runs";
  fs::create_directories(tmp);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const pid_t studio = ::fork();
  if (studio == 0) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("CALDERIX_TEST_MARKER", marker.c_str(), 1);
    ::execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=PythonWorkerEdges.DISABLED_StudioKilledWhileItsPythonRuns", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(studio, 0);
  for (int i = 0; i < 6000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool ran = fs::exists(marker);
  ::kill(studio, SIGKILL);
  int status = 0;
  ::waitpid(studio, &status, 0);
  ASSERT_TRUE(ran) << "the killed studio's code never got going";
  ASSERT_FALSE(fs::is_empty(tmp)) << "the killed studio's Python had no folder to leave";

  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  Ran next = run_python("import __main__\nresult = [json_input, bool(__main__.__file__)]", 1);
  if (kept) ::setenv("TMPDIR", kept->c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_EQ(next.out.value("result", Json()), Json({1, true}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("calderix-python")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace calderix::workflow
