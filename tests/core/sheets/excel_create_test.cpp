// Workbooks made from a request body's text: the rows are written as they are read, and what
// the create builds is bounded.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/config.h"
#include "core/sheets/excel_api.h"
#include "core/sheets/openpyxl_helper.h"
#include "core/util/error.h"
#include "core/util/json_limits.h"
#include "core/util/log.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"
#include "core/util/time_util.h"
#include "fakes/test_support.h"

namespace calderix::sheets {
namespace {

namespace fs = std::filesystem;
using calderix::testing::read_file;
using calderix::testing::run_openpyxl;
using calderix::testing::write_file;
using calderix::testing::TempDir;

class ExcelCreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::set_work_dir_for_testing(tmp_.path());
    log::set_default_output(false);
  }
  void TearDown() override {
    log::set_default_output(true);
    config::reset_dirs_for_testing();
  }
  // Each cell's value as openpyxl holds it (its repr: 5 and 5.0 differ), row by row.
  static json openpyxl_values(const std::string& path) {
    return run_openpyxl("wb = openpyxl.load_workbook(sys.argv[1])\n"
                        "print(json.dumps([[repr(c.value) for c in r] for r in wb.active.iter_rows()]))",
                        {path});
  }
  TempDir tmp_;
};

// The body's text and the rows parsed from it make the same workbook: the same cells through
// our reader and through openpyxl, value by value; a value no cell can hold fails both with
// the same text.
TEST_F(ExcelCreateTest, ACreateFromTheBodyTextReadsBackAsFromItsParsedRows) {
  struct Case {
    const char* name;
    std::string body;
    const char* values;  // openpyxl's reprs, or the failure's text
  } cases[] = {
      {"mixed types", R"x({"content": [{"n": 5, "neg": -3, "f": 2.5, "big": 18446744073709551615, "huge": 1e300,
         "t": true, "no": false, "nil": null, "s": "x", "e": ""}]})x",
       R"x([["'n'","'neg'","'f'","'big'","'huge'","'t'","'no'","'nil'","'s'","'e'"],)x"
       R"x(["5.0","-3","2.5","1.8446744073709552e+19","1e+300","True","False","None","'x'","None"]])x"},
      {"keys missing in some rows, met later", R"x({"content": [{"a": "1"}, {"b": "2", "a": "3"}, {}, {"c": "4"}]})x",
       R"x([["'a'","'b'","'c'"],["'1'","None","None"],["'3'","'2'","None"],["None","None","None"],["None","None","'4'"]])x"},
      {"repeated and odd keys", R"x({"content": [{"k": "first", "": "blank", "a<&>\"b": "odd", "k": "last",
         "content": "not a list", "=SUM(A1)": "=1+1"}]})x",
       R"x([["'k'","''","'a<&>\"b'","'content'","'=SUM(A1)'"],["'last'","'blank'","'odd'","'not a list'","'=1+1'"]])x"},
      {"non-ASCII and spaces", R"x({"content": [{"tên": "Bé Ánh 🎬", "日本": " lead and trail ", "tab": "a\tb\nc"}]})x",
       R"x([["'tên'","'日本'","'tab'"],["'Bé Ánh 🎬'","' lead and trail '","'a\\tb\\nc'"]])x"},
      {"the last content list is the one", R"x({"content": [{"old": "1"}], "title": "x", "content": [{"new": "2"}]})x",
       R"x([["'new'"],["'2'"]])x"},
      {"a nested value that a later one of the same key replaces", R"x({"content": [{"a": {"x": 1}, "a": "ok"}]})x",
       R"x([["'a'"],["'ok'"]])x"},
      {"a nested value", R"x({"content": [{"a": "1"}, {"a": "2", "b": [1, {"c": null}]}, {"a": {"d": 1}}]})x",
       "Cannot convert [1, {'c': None}] to Excel"},
      {"of two nested values in a row, the first column", R"x({"content": [{"b": "x", "a": "y"}, {"a": {"k": true}, "b": [2]}]})x",
       "Cannot convert [2] to Excel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExcelApiClient api("out");
    const std::size_t tracked = api.list_excel_files().size();  // one registry per process
    std::string text = c.body;
    auto parsed = json_limits::parse(text);
    ASSERT_TRUE(parsed.value) << parsed.message;
    const json& content = parsed.value->at("content");
    std::string tree_error, text_error;
    std::optional<ExcelCreateResult> from_tree, from_text;
    try {
      from_tree = api.create_excel_from_rows(content, "Tree", "pending", "", "", std::nullopt);
    } catch (const Error& e) {
      tree_error = e.what();
    }
    try {
      from_text = api.create_excel_from_body(text, "content", content.size(), "Text", "pending", "", "", std::nullopt);
    } catch (const Error& e) {
      text_error = e.what();
    }
    if (!from_tree) {
      EXPECT_EQ(tree_error, c.values);
      EXPECT_EQ(text_error, c.values);
      EXPECT_FALSE(from_text);
      EXPECT_EQ(api.list_excel_files().size(), tracked);
      continue;
    }
    ASSERT_TRUE(from_text) << text_error;
    const auto tree_read = api.manager().get_sheet_content(from_tree->file_id);
    const auto text_read = api.manager().get_sheet_content(from_text->file_id);
    EXPECT_EQ(text_read.headers, tree_read.headers);
    EXPECT_EQ(json(text_read.rows()), json(tree_read.rows()));
    const json seen = openpyxl_values(from_text->path);
    EXPECT_EQ(seen, openpyxl_values(from_tree->path));
    EXPECT_EQ(seen, json::parse(c.values));
  }
}

// A create past its budget stops at the row that passes it (413, saying what passed it and
// what to do) and leaves no file and no record; under a budget that holds it, it is written.
TEST_F(ExcelCreateTest, ACreateIsBoundedByWhatItBuilds) {
  // Rows of texts that compress poorly: the compressed sheet grows with every row.
  json rows = json::array();
  std::uint64_t x = 88172645463325252ull;
  for (int r = 0; r < 40000; ++r) {
    json row = json::object();
    for (int c = 0; c < 4; ++c) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      row[fmt::format("c{}", c)] = fmt::format("{:016x}", x);
    }
    rows.push_back(row);
  }
  // One row of 8,000 long keys: 2.4 MB of header before a row is written.
  json wide = json::object();
  for (int k = 0; k < 8000; ++k) wide[fmt::format("{:0>300}", k)] = "v";
  const std::string many = json{{"content", rows}}.dump(), keys = json{{"content", json::array({wide})}}.dump();
  struct Case {
    const char* name;
    const std::string& body;
    std::uint64_t budget;
    std::uint64_t stopped_by;  // 0: written
  } cases[] = {
      {"many rows, small budget", many, 2u << 20, 39000},
      {"many rows, enough", many, 64u << 20, 0},
      {"many keys, small budget", keys, 2u << 20, 2},
  };
  const std::regex where(R"(it passed that at row ([0-9,]+) of a table ([0-9,]+) columns wide)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = tmp_.path() / fmt::format("out-{}", c.budget);
    fs::remove_all(out);
    ExcelApiClient api(out, c.budget);
    const std::size_t tracked = api.list_excel_files().size();  // one registry per process
    const std::size_t n = json::parse(c.body).at("content").size();
    if (!c.stopped_by) {
      auto made = api.create_excel_from_body(c.body, "content", n, "Big", "pending", "", "", std::nullopt);
      EXPECT_EQ(api.manager().get_sheet_content(made.file_id).row_count(), n);
      continue;
    }
    try {
      api.create_excel_from_body(c.body, "content", n, "Big", "pending", "", "", std::nullopt);
      ADD_FAILURE() << "written";
    } catch (const Error& e) {
      EXPECT_EQ(e.http_status(), 413);
      const std::string what = e.what();
      EXPECT_TRUE(what.starts_with(fmt::format(
          "This workbook is too large to create: writing it would take more than {} MB of memory", c.budget >> 20)))
          << what;
      EXPECT_TRUE(what.ends_with("Split the rows across several workbooks.")) << what;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(what, m, where)) << what;
      std::string row = m[1];
      row.erase(std::remove(row.begin(), row.end(), ','), row.end());
      EXPECT_LE(std::stoull(row), c.stopped_by) << what;
    }
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_EQ(api.list_excel_files().size(), tracked);
  }
}


// The folder a create is told to write into is read as a shell reads it: a leading "~/" (or
// "~" alone) is the home folder, anything else is under the studio's folder unless absolute;
// a folder that does not exist yet is made.
TEST_F(ExcelCreateTest, AnOutputFolderStartingWithTildeIsInTheHomeFolder) {
  const fs::path home = tmp_.path() / "home", work = tmp_.path();
  fs::create_directories(home);
  config::set_home_dir_for_testing(home);
  struct Case {
    const char* output_path;
    fs::path folder;
  } cases[] = {
      {"~/made", home / "made"},
      {"~/made/deeper/still", home / "made" / "deeper" / "still"},
      {"~", home},
      {"~/", home},
      {"~//twice", home / "twice"},
      {"sub/~/x", work / "sub" / "~" / "x"},
      {"~x", work / "~x"},
      {"plain/new", work / "plain" / "new"},
  };
  const std::string body = R"({"content": [{"a": "1"}]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output_path);
    ExcelApiClient api("out");
    for (bool from_body : {true, false}) {
      const auto made =
          from_body ? api.create_excel_from_body(body, "content", 1, "Tilde", "pending", "", "", c.output_path)
                    : api.create_excel_from_rows(json::parse(body).at("content"), "Tilde", "pending", "", "",
                                                 c.output_path);
      EXPECT_EQ(fs::weakly_canonical(fs::path(made.path).parent_path()), fs::weakly_canonical(c.folder));
      EXPECT_TRUE(fs::is_regular_file(made.path));
      EXPECT_EQ(api.manager().get_sheet_content(made.file_id).row_count(), 1u);
    }
  }
  EXPECT_FALSE(fs::exists(work / "~")) << "a folder named ~ in the studio's folder";
}


// A value no cell can hold is refused with a text that shows its start, however large it is:
// a list of millions of numbers in one cell answers a line, not megabytes; the rows and the
// body's text answer alike, and nothing is left behind.
TEST_F(ExcelCreateTest, ARefusedNestedValueIsShownShortWhateverItsSize) {
  auto repeated = [](const std::string& item, int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) (i ? out += ", " : out) += item;
    return out + "]";
  };
  std::string many_keys = "{";
  for (int i = 0; i < 20000; ++i) many_keys += fmt::format("{}\"k{}\": null", i ? ", " : "", i);
  many_keys += "}";
  struct Case {
    const char* name;
    std::string value;  // the cell's value, as JSON text
  } cases[] = {
      {"a short list", R"([1, {"c": null}])"},
      {"two million numbers", repeated("0", 2'000'000)},
      {"lists in lists", repeated(repeated("1.5", 1000), 2000)},
      {"an object of many keys", many_keys},
      {"long texts", repeated("\"" + std::string(5000, 'x') + "\"", 400)},
      {"one long text in a list", "[\"" + std::string(3'000'000, 'y') + "\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = R"({"content": [{"a": "fine"}, {"a": )" + c.value + "}]}";
    const std::string whole = py::py_repr(json::parse(c.value));
    const fs::path out = tmp_.path() / "refused";
    ExcelApiClient api(out);
    const std::size_t tracked = api.list_excel_files().size();  // one registry per process
    std::string from_text, from_tree;
    try {
      api.create_excel_from_body(body, "content", 2, "Nested", "pending", "", "", std::nullopt);
    } catch (const Error& e) {
      from_text = e.what();
    }
    try {
      api.create_excel_from_rows(json::parse(body).at("content"), "Nested", "pending", "", "", std::nullopt);
    } catch (const Error& e) {
      from_tree = e.what();
    }
    EXPECT_EQ(from_text, from_tree);
    EXPECT_LE(from_text.size(), 1000u) << from_text.substr(0, 300);
    const std::string start = text::left(whole, 100);
    EXPECT_TRUE(from_text.starts_with("Cannot convert " + start)) << from_text.substr(0, 300);
    EXPECT_TRUE(from_text.ends_with(" to Excel")) << from_text.substr(std::max<std::size_t>(from_text.size(), 300) - 300);
    if (whole.size() < 200) {
      EXPECT_EQ(from_text, "Cannot convert " + whole + " to Excel");
    }
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_EQ(api.list_excel_files().size(), tracked);
  }
}


// The list of workbooks is written by every studio the user runs on this folder: a create in
// one keeps the workbooks another one added to the list since, whether that one is still
// running or not.
TEST_F(ExcelCreateTest, ACreateKeepsTheWorkbooksAnotherStudioListed) {
  ExcelApiClient api("out");
  const std::string body = R"({"content": [{"a": "1"}]})";
  const auto first = api.create_excel_from_body(body, "content", 1, "Here", "pending", "", "", std::nullopt);
  const fs::path registry = api.manager().registry_file();
  // The other studio's workbook and its record, as it writes them.
  const fs::path theirs = tmp_.path() / "theirs.xlsx";
  fs::copy_file(first.path, theirs);
  json list = json::parse(read_file(registry));
  ASSERT_TRUE(list.is_array());
  json record = list.back();
  record["id"] = "from-another-studio";
  record["path"] = theirs.string();
  record["title"] = "Theirs";
  list.push_back(record);
  write_file(registry, list.dump(2));

  const auto second = api.create_excel_from_body(body, "content", 1, "Again", "pending", "", "", std::nullopt);
  std::vector<std::string> ids;
  for (const auto& r : json::parse(read_file(registry))) ids.push_back(r.at("id").get<std::string>());
  for (const auto& id : {first.file_id, std::string("from-another-studio"), second.file_id})
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id << " is not in the list";
}

// A create killed part way (kill -9) leaves the name it reserved (an empty file) and its
// half-written temporary file; the next start sweeps both, and only those: a reservation a
// live create holds, a workbook of the same name form, an empty workbook in the list and
// the user's own files stay.
TEST_F(ExcelCreateTest, WhatAKilledCreateLeftIsSweptAtTheNextStart) {
  const fs::path out = tmp_.path() / "user_data" / "generated_excel";
  fs::create_directories(out);
  const std::regex reserved_form(R"(^Killed_\d{8}_\d{6}(_\d+)?\.xlsx$)");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    json rows = json::array();
    for (int i = 0; i < 600000; ++i)
      rows.push_back(json{{"a", "row " + std::to_string(i)}, {"b", std::string(40, 'b')}, {"c", i}});
    try {
      ExcelApiClient().create_excel_from_json(json{{"content", rows}}, std::string("Killed"));
    } catch (...) {
    }
    ::_exit(0);
  }
  // Killed once the create is writing: its reserved name and its temporary file are there.
  bool writing = false;
  for (int i = 0; i < 120000 && !writing; ++i) {
    bool name = false, temp = false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec)) {
      const std::string n = e.path().filename().string();
      name = name || std::regex_match(n, reserved_form);
      temp = temp || (n.rfind(".Killed_", 0) == 0 && n.find(".tmp-") != std::string::npos);
    }
    writing = name && temp;
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(writing);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the create ended before it was killed";

  // Beside it: what must stay.
  write_file(out / "Mine_20250131_154500.xlsx", "a workbook's bytes");
  write_file(out / "empty.xlsx", "");
  write_file(out / "Tracked_20250131_154500.xlsx", "");
  write_file(out / ".Kept.xlsx.tmp-1-0123456789ab", "held");
  write_file(out / "Live_20250131_154500.xlsx", "");
  const int live = ::open((out / "Live_20250131_154500.xlsx").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  const int held = ::open((out / ".Kept.xlsx.tmp-1-0123456789ab").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The list names the empty workbook (it is the user's, whatever it holds).
  write_file(tmp_.path() / "user_data" / "excel_sheets.json",
             json::array({json{{"id", "t"}, {"path", (out / "Tracked_20250131_154500.xlsx").string()}}}).dump());

  ExcelApiClient next;  // the next start
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(out)) left.insert(e.path().filename().string());
  ::close(live);
  ::close(held);
  EXPECT_EQ(left, (std::set<std::string>{"Mine_20250131_154500.xlsx", "empty.xlsx", "Tracked_20250131_154500.xlsx",
                                         ".Kept.xlsx.tmp-1-0123456789ab", "Live_20250131_154500.xlsx"}));
  // And the next create takes the name again.
  const auto made = next.create_excel_from_json(json{{"content", json::array({json{{"a", "1"}}})}}, std::string("Killed"));
  EXPECT_TRUE(fs::file_size(made.path) > 0);
}

// Empty files the user made under names of a create's form are the user's: a placeholder
// made now for an old name, a copy another tool has only begun (empty until it writes), a
// name of today stamped hours before the file was made. Only a name whose file was made at
// the moment its name says, as a create's reservation is, can be one a create left.
TEST_F(ExcelCreateTest, TheUsersEmptyFilesOfACreatesNameFormStay) {
  const fs::path out = tmp_.path() / "user_data" / "generated_excel";
  fs::create_directories(out);
  const auto earlier = [](std::chrono::hours h) { return format_local(real_clock().now() - h, "%Y%m%d_%H%M%S"); };
  const std::vector<std::string> names = {
      "Plan_20250131_154500.xlsx",
      "Plan_20250131_154500_2.xlsx",
      "Copy_" + earlier(std::chrono::hours(3)) + ".xlsx",
      "Copy_" + earlier(std::chrono::hours(30)) + "_7.xlsx",
  };
  for (const auto& n : names) write_file(out / n, "");
  ExcelApiClient next;  // a start sweeps the folder
  for (const auto& n : names) EXPECT_TRUE(fs::exists(out / n)) << n << " was removed";
}

}  // namespace
}  // namespace calderix::sheets
