// excel_reader and excel_writer run by the engine, checked against openpyxl.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/config.h"
#include "core/util/log.h"
#include "core/util/process.h"
#include "fakes/test_support.h"
#include "core/util/error.h"
#include "workflow/flow.h"
#include "workflow/nodes/workbook_nodes.h"

namespace calderix::workflow {
namespace {

namespace fs = std::filesystem;
using calderix::testing::TempDir;
using testing::Flow;

// Runs a piece of Python with openpyxl imported and `path` bound; gives what it printed.
std::string openpyxl(const std::string& code, const fs::path& path) {
  std::string script = "import json, datetime, openpyxl\npath = " + Json(path.string()).dump() + "\n" + code;
  auto r = process::run("/usr/bin/python3", {"-c", script});
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

// Every sheet of a workbook as openpyxl reads it: {name: [[values]]}.
Json sheets_of(const fs::path& path) {
  return Json::parse(openpyxl(
      "wb = openpyxl.load_workbook(path)\n"
      "print(json.dumps({ws.title: [list(r) for r in ws.iter_rows(values_only=True)] for ws in wb.worksheets}, default=str))",
      path));
}

class WorkbookNodes : public ::testing::Test {
 protected:
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override { log::set_default_output(true); }

  Json read(const Json& config) {
    Flow f;
    auto& n = f.add("excel_reader", config);
    return Flow::out(f.run(), n);
  }
  Json write(const Json& config, const Json& data) {
    Flow f;
    auto& src = f.emit(data);
    auto& n = f.add("excel_writer", config);
    f.connect(src, "value", n, "data");
    return Flow::out(f.run(), n);
  }
  TempDir dir;
};

TEST_F(WorkbookNodes, ReaderModesOnAnOpenpyxlWorkbook) {
  fs::path book = dir / "book.xlsx";
  openpyxl(
      "wb = openpyxl.Workbook()\n"
      "ws = wb.active\nws.title = 'First'\nws.append(['skip me'])\n"
      "d = wb.create_sheet('Data')\n"
      "d.append(['note', 'above'])\n"
      "d.append(['', '', '', '', ''])\n"
      "d.append([' Name ', 'Age', 'title', None, 'When'])\n"
      "d.append(['Ann', 31, 'Dr', 'x', datetime.datetime(2024, 1, 2, 3, 4, 5)])\n"
      "d.append([None, None, None, None, None])\n"
      "d.append(['Bö', 2.5, None, True, None, 'beyond'])\n"
      "wb.active = 1\n"
      "wb.save(path)\n",
      book);
  std::string p = book.string();
  Json all = read({{"file_path", p}, {"header_row", 3}});
  // "beyond" (F6), right of the header row's last value, keeps its column as "Col_6".
  EXPECT_EQ(all.at("headers"), (Json{"Name", "Age", "title", "Col_4", "When", "Col_6"}));
  EXPECT_EQ(all.at("count"), "2");
  EXPECT_EQ(all.at("data"), (Json{{{"Name", "Ann"}, {"Age", 31}, {"title", "Dr"}, {"Col_4", "x"}, {"When", "2024-01-02 03:04:05"}, {"Col_6", ""}},
                                  {{"Name", "Bö"}, {"Age", 2.5}, {"title", ""}, {"Col_4", true}, {"When", ""}, {"Col_6", "beyond"}}}));
  EXPECT_FALSE(all.contains("error"));
  struct Case {
    std::string column;
    Json data;
  } cases[] = {{"b", Json{"31", "2.5"}}, {"TITLE", Json{"Dr"}}, {"d", Json{"x", "True"}}, {"nope", Json::array()}};
  for (const auto& c : cases)
    EXPECT_EQ(read({{"file_path", p}, {"header_row", 3.0}, {"read_mode", "specific_column"}, {"column_name", c.column}}).at("data"),
              c.data)
        << c.column;
  EXPECT_EQ(read({{"file_path", p}, {"sheet_name", "First"}}).at("headers"), Json{"skip me"});
  EXPECT_EQ(read({{"file_path", p}, {"sheet_name", "Missing"}, {"header_row", 3}}).at("count"), "2");
  EXPECT_EQ(read({{"file_path", p}, {"header_row", 40}}), (Json{{"data", Json::array()}, {"count", "0"}, {"headers", Json::array()}}));
  EXPECT_EQ(read({{"file_path", (dir / "none.xlsx").string()}}),
            (Json{{"data", Json::array()}, {"count", "0"}, {"headers", Json::array()},
                  {"error", "File not found: " + (dir / "none.xlsx").string()}, {"success", false}}));
  calderix::testing::write_file(dir / "fake.xlsx", "not a zip");
  Json broken = read({{"file_path", (dir / "fake.xlsx").string()}});
  EXPECT_EQ(broken.at("count"), "0");
  EXPECT_TRUE(broken.contains("error"));
}

// The node reads through the one cell reader: the fixture workbooks read as their expected
// readings say (row 1 as headers, row 2 as data, texts as the reader gives them) in the
// columns holding a cell, and a workbook the reader refuses gives the reader's cause.
TEST_F(WorkbookNodes, ReaderAgreesWithTheFixtureReadings) {
  struct Case {
    const char* file;
    std::vector<std::size_t> columns;  // from 0: A to the last column holding a value
    const char* error;                 // start of the error, or nullptr
  } cases[] = {{"dates.xlsx", {0, 1, 2, 3, 4, 5, 6, 7, 8}, nullptr},
               {"wide_data.xlsx", {0, 1, 2, 3, 4}, nullptr},
               {"empty_shared_strings.xlsx", {0, 1, 2, 3, 4}, nullptr},
               {"missing_shared_strings.xlsx", {}, "shared string index '0' out of range: the workbook has no shared strings part"},
               {"no_workbook_rels.xlsx", {}, "missing part xl/_rels/workbook.xml.rels"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::path file = calderix::testing::source_dir() / "tests/fixtures/xlsx" / c.file;
    Json got = read({{"file_path", file.string()}});
    if (c.error) {
      EXPECT_EQ(got.value("error", "").rfind(c.error, 0), 0u) << got.dump();
      EXPECT_EQ(got.at("count"), "0");
      continue;
    }
    Json want = Json::parse(calderix::testing::read_file(file.string() + ".expected.json"))["xlsx"];
    auto text = [&](std::size_t row, std::size_t col) {
      return row < want.size() && col < want[row].size() ? want[row][col].get<std::string>() : std::string();
    };
    Json headers = Json::array();
    for (std::size_t col : c.columns)
      headers.push_back(!text(0, col).empty() ? text(0, col) : "Col_" + std::to_string(col + 1));
    EXPECT_EQ(got.at("headers"), headers);
    if (want.size() < 2) continue;
    ASSERT_EQ(got.at("data").size(), 1u);
    std::size_t i = 0;
    for (const auto& [key, value] : got.at("data")[0].items()) {
      EXPECT_EQ(value.is_string() ? value.get<std::string>() : value.dump(), text(1, c.columns.at(i))) << key;
      ++i;
    }
  }
}

// A workbook of tests/fixtures/xlsx/real_shapes.py.
fs::path shape(const fs::path& dir, const std::string& kind, const std::vector<std::string>& args = {}) {
  fs::path p = dir / (kind + ".xlsx");
  std::vector<std::string> argv = {(calderix::testing::source_dir() / "tests/fixtures/xlsx/real_shapes.py").string(), kind,
                                   p.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = process::run("/usr/bin/python3", argv);
  EXPECT_TRUE(r.ok()) << r.err;
  return p;
}

// openpyxl's read-only rows of the active sheet across its width, empty cells as null.
Json openpyxl_rows(const fs::path& p) {
  return Json::parse(openpyxl("import warnings\nwarnings.simplefilter('ignore')\n"
                              "wb = openpyxl.load_workbook(path, read_only=True, data_only=True)\n"
                              "print(json.dumps([list(r) for r in wb.active.iter_rows(values_only=True)], default=str))",
                              p));
}

// The shapes real workbooks have: header i names column i as openpyxl counts them (every
// column holding a value: a title line over the table, notes under no header, a header row
// shorter than the data, a blank last header), and each row's member i holds openpyxl's
// value of column i (an empty cell an empty text), equal headers included.
TEST_F(WorkbookNodes, ReaderKeepsEveryColumnAtItsTruePosition) {
  for (const std::string kind : {"spacers", "merged", "table", "several", "duplicates", "raw", "title", "title_merged", "notes", "short_head", "blank_last"}) {
    SCOPED_TRACE(kind);
    const fs::path p = shape(dir.path(), kind);
    // A row whose cells are all empty is not a row of the node's answer.
    Json theirs = Json::array();
    for (const auto& r : openpyxl_rows(p))
      if (std::any_of(r.begin(), r.end(), [](const Json& v) { return !v.is_null() && v != ""; })) theirs.push_back(r);
    Json got = read({{"file_path", p.string()}});
    ASSERT_FALSE(got.contains("error")) << got;
    const Json& headers = got.at("headers");
    std::size_t width = 0;
    for (const auto& row : theirs)
      for (std::size_t i = 0; i < row.size(); ++i)
        if (!row[i].is_null() && row[i] != "") width = std::max(width, i + 1);
    ASSERT_EQ(headers.size(), width);
    // Headers are the rows' keys: a header's own text, a repeated one told apart (" (2)").
    for (std::size_t i = 0; i < headers.size(); ++i) {
      const Json& t = theirs[0][i];
      const std::string h = headers[i];
      if (t.is_null() || t == "") EXPECT_EQ(h, "Col_" + std::to_string(i + 1)) << i;
      else EXPECT_TRUE(h == t || h.starts_with(t.get<std::string>() + " (")) << h;
    }
    ASSERT_EQ(got.at("data").size(), theirs.size() - 1);
    // One member per column, in column order (a repeated header's too).
    for (std::size_t row = 0; row + 1 < theirs.size(); ++row) {
      const auto& members = got.at("data")[row].get_ref<const Json::object_t&>();
      ASSERT_EQ(members.size(), headers.size()) << row;
      for (std::size_t i = 0; i < headers.size(); ++i) {
        EXPECT_EQ((members.begin() + static_cast<std::ptrdiff_t>(i))->first, headers[i]);
        const Json& t = theirs[row + 1][i];
        EXPECT_EQ((members.begin() + static_cast<std::ptrdiff_t>(i))->second, t.is_null() ? Json("") : t) << row << " " << i;
      }
    }
  }
}

// Rows holding few of the keys (kept short while the rows stream by) come out like full
// ones: every key in column order, a repeated header told apart by position ("Title (2)"),
// an empty header's made-up name giving way to a header's own text ("Col_2" in J); a cell
// right of the last header (K4) is a column of its own.
TEST_F(WorkbookNodes, ReaderFillsOutSparseRowsInHeaderOrder) {
  fs::path book = dir / "sparse.xlsx";
  openpyxl(
      "wb = openpyxl.Workbook()\nws = wb.active\n"
      "ws.append(['Title', None, 'Price', 'Title', 'Notes'])\nws['J1'] = 'Col_2'\n"
      "ws.append(['a', None, 1])\n"
      "ws.append(['x', 'b', 2, 'right', 'n', 1, 2, 3])\n"
      "ws['E4'] = 'note4'\nws['J4'] = 'far'\nws['K4'] = 'beyond'\n"
      "wb.save(path)\n",
      book);
  Json got = read({{"file_path", book.string()}});
  ASSERT_FALSE(got.contains("error")) << got;
  EXPECT_EQ(got.at("headers"),
            (Json{"Title", "Col_2 (2)", "Price", "Title (2)", "Notes", "Col_6", "Col_7", "Col_8", "Col_9", "Col_2", "Col_11"}));
  auto row = [](std::vector<Json> values) {
    const char* keys[] = {"Title", "Col_2 (2)", "Price", "Title (2)", "Notes", "Col_6", "Col_7", "Col_8", "Col_9", "Col_2", "Col_11"};
    Json r = Json::object();
    for (std::size_t i = 0; i < 11; ++i) r[keys[i]] = values[i];
    return r;
  };
  const Json want = Json::array({row({"a", "", 1, "", "", "", "", "", "", "", ""}),
                                 row({"x", "b", 2, "right", "n", 1, 2, 3, "", "", ""}),
                                 row({"", "", "", "", "note4", "", "", "", "", "far", "beyond"})});
  // Compared as text: member order counts.
  EXPECT_EQ(got.at("data").dump(), want.dump());
  EXPECT_EQ(got.at("count"), "3");
}

// Repeated headers through read -> append: every value goes back under the header it came
// from (two, three, an empty one among them, one repeated far right), and a run that names
// only some columns leaves the others empty.
TEST_F(WorkbookNodes, RepeatedHeadersKeepTheirValuesThroughReadAndAppend) {
  struct Case {
    const char* name;
    const char* header;  // a Python list
    const char* row;
  } cases[] = {
      {"two", "['prompt', 'prompt_video', 'video', 'prompt_video']", "['p', 'pv1', '/v.mp4', 'pv2']"},
      {"three", "['a', 'a', 'b', 'a']", "['a1', 'a2', 'b1', 'a3']"},
      {"empty among them", "['a', None, 'a', 'a (2)', None, 'end']", "['x', 'y', 'z', 'w', 'q', 'e']"},
      {"far right", "['id', 'name'] + [None] * 30 + ['id']", "[1, 'n'] + [None] * 30 + [2]"},
      // A number for a header stays a number in the copy.
      {"a number among them", "['id', 2024, 'id', 2.5]", "[1, 'x', 2, 'y']"},
      {"spaced", "['Price', 'Price ', None, 't', 't', 'a', 'a', 'a (2)']", "[1, 2, 3, 4, 5, 6, 7, 8]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / (std::string("dupes_") + std::to_string(&c - cases) + ".xlsx");
    openpyxl(std::string("wb = openpyxl.Workbook()\nws = wb.active\n") + "ws.append(" + c.header + ")\nws.append(" + c.row +
                 ")\nwb.save(path)\n",
             p);
    const Json before = openpyxl_rows(p);
    Flow f;
    auto& reader = f.add("excel_reader", {{"file_path", p.string()}});
    auto& writer = f.add("excel_writer", {{"file_path", p.string()}, {"sheet_name", "Sheet"}, {"mode", "append"}});
    f.connect(reader, "data", writer, "data");
    auto run = f.run();
    ASSERT_EQ(Flow::out(run, writer).at("status"), "Success");
    EXPECT_EQ(Flow::out(run, reader).at("data")[0].size(), before[0].size());
    const Json after = openpyxl_rows(p);
    ASSERT_EQ(after.size(), 3u);
    // Empty cells as empty texts, a row's end as empty cells: openpyxl pads rows by the
    // sheet's recorded size, which an append need not change.
    auto at = [](const Json& row, std::size_t col) {
      return col < row.size() && !row[col].is_null() ? row[col] : Json("");
    };
    for (std::size_t col = 0; col < before[1].size(); ++col) {
      EXPECT_EQ(at(after[0], col), at(before[0], col)) << col;
      EXPECT_EQ(at(after[2], col), at(before[1], col)) << col;
    }
    // Read -> write to a new workbook: each column's header as the source has it (a key the
    // reader made up for a blank or repeated header stands for that header), each value in
    // its column; `headers` are the rows' keys.
    const fs::path copy = dir / (std::string("copy_") + std::to_string(&c - cases) + ".xlsx");
    Flow g;
    auto& read_again = g.add("excel_reader", {{"file_path", p.string()}});
    auto& fresh = g.add("excel_writer", {{"file_path", copy.string()}});
    g.connect(read_again, "data", fresh, "data");
    auto again = g.run();
    ASSERT_EQ(Flow::out(again, fresh).at("status"), "Success");
    const Json keys = Flow::out(again, read_again).at("data")[0];
    Json names = Json::array();
    for (const auto& [key, value] : keys.items()) names.push_back(key);
    EXPECT_EQ(Flow::out(again, read_again).at("headers"), names);
    const Json written = openpyxl_rows(copy);
    ASSERT_EQ(written.size(), 3u);
    std::size_t col = 0;
    for (const auto& [key, value] : keys.items()) {
      EXPECT_EQ(at(written[0], col), at(before[0], col)) << key;
      EXPECT_EQ(at(written[2], col), at(before[1], col)) << key;
      ++col;
    }
  }
  // Keys the header row names go to their columns; a key it lacks follows its last column.
  const fs::path p = dir / "named.xlsx";
  openpyxl("wb = openpyxl.Workbook()\nws = wb.active\nws.append(['prompt', 'prompt_video', 'video', 'prompt_video'])\n"
           "wb.save(path)\n",
           p);
  EXPECT_EQ(write({{"file_path", p.string()}, {"sheet_name", "Sheet"}, {"mode", "append"}},
                  Json::array({{{"video", "/v.mp4"}, {"prompt_video (2)", "second"}, {"extra", "e"}}}))
                .at("status"),
            "Success");
  EXPECT_EQ(openpyxl_rows(p)[1], (Json{nullptr, nullptr, "/v.mp4", "second", "e"}));
}

// A copy made in a later studio than the read: the rows come from a read another process
// made (handed on as a file, as a workflow saves them), and the copy still writes each
// column's header as the source has it where the read made up its key; a header that is
// literally such a name stays as it is.
TEST_F(WorkbookNodes, ACopyInALaterStudioWritesTheSourcesHeadersNotTheKeysTheReadMadeUp) {
  struct Case {
    const char* name;
    const char* header;  // a Python list
    const char* row;
  } cases[] = {
      {"blank", "['Name', None, 'Qty']", "['a', 'b', 3]"},
      {"repeated", "['Price', 'Price', 'Qty']", "[1, 2, 3]"},
      {"a literal Col_2 beside a blank", "['Col_2', None, 'Col_3']", "['x', 'y', 'z']"},
      {"a literal Col_2 where its blank would be", "['Name', 'Col_2', None]", "['x', 'y', 'z']"},
      {"a number", "['id', 2024, 'id']", "[1, 'x', 2]"},
  };
  config::set_base_dir_for_testing(dir.path());
  // The studio's own services: what they keep outlives the process.
  auto run_in_studio = [](Flow& f) {
    EngineOptions o;
    o.debug_lines = false;
    WorkflowEngine engine(f.nodes, f.connections, ProgressCallback{}, LogCallback{}, o);
    return engine.run();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(&c - cases);
    const fs::path source = dir / ("source_" + n + ".xlsx"), rows = dir / ("rows_" + n + ".json"),
                   copy = dir / ("copy_" + n + ".xlsx");
    openpyxl(std::string("wb = openpyxl.Workbook()\nws = wb.active\nws.append(") + c.header + ")\nws.append(" + c.row +
                 ")\nwb.save(path)\n",
             source);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 1;
      try {
        Flow f;
        auto& reader = f.add("excel_reader", {{"file_path", source.string()}});
        const Json data = Flow::out(run_in_studio(f), reader).at("data");
        calderix::testing::write_file(rows, data.dump());
        code = 0;
      } catch (...) {
      }
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Flow g;
    auto& src = g.emit(Json::parse(calderix::testing::read_file(rows)));
    auto& writer = g.add("excel_writer", {{"file_path", copy.string()}});
    g.connect(src, "value", writer, "data");
    ASSERT_EQ(Flow::out(run_in_studio(g), writer).at("status"), "Success");
    EXPECT_EQ(openpyxl_rows(copy), openpyxl_rows(source));
  }
  config::reset_dirs_for_testing();
}

// A sheet whose headers are literally the names another sheet's read made up ("Col_2" where
// the other's column 2 is blank, "Price (2)" beside "Price", a text "2024" where the other has
// the number): the copy of the later read writes its own headers, whichever studio read
// which. Each step is a studio of its own, or this one.
TEST_F(WorkbookNodes, ACopyOfASheetWhoseHeadersAreAnotherReadsMadeUpKeysWritesItsOwnHeaders) {
  struct Case {
    const char* name;
    const char* made_up;  // a Python list: the header row of the sheet whose read makes up keys
    const char* literal;  // the header row that holds those keys as its own texts
    bool made_up_here, literal_here;
  } cases[] = {
      {"blank, both here", "['Name', None, 'Qty']", "['Name', 'Col_2', 'Qty']", true, true},
      {"blank read in another studio", "['Title', None, 'Qty']", "['Title', 'Col_2', 'Qty']", false, true},
      {"literal read in another studio", "['Who', None, 'Qty']", "['Who', 'Col_2', 'Qty']", true, false},
      {"repeated read in another studio", "['Price', 'Price']", "['Price', 'Price (2)']", false, true},
      {"a number, both here", "['id', 2024]", "['id', '2024']", true, true},
  };
  config::set_base_dir_for_testing(dir.path());
  auto run_in_studio = [](Flow& f) {
    EngineOptions o;
    o.debug_lines = false;
    WorkflowEngine engine(f.nodes, f.connections, ProgressCallback{}, LogCallback{}, o);
    return engine.run();
  };
  // The rows a read gave, written to `rows`, in this studio or in a studio of its own.
  auto read_into = [&](const fs::path& source, const fs::path& rows, bool here) {
    auto read_rows = [&] {
      Flow f;
      auto& reader = f.add("excel_reader", {{"file_path", source.string()}});
      calderix::testing::write_file(rows, Flow::out(run_in_studio(f), reader).at("data").dump());
    };
    if (here) return read_rows();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 1;
      try {
        read_rows();
        code = 0;
      } catch (...) {
      }
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(&c - cases);
    const fs::path made_up = dir / ("made_up_" + n + ".xlsx"), literal = dir / ("literal_" + n + ".xlsx"),
                   rows = dir / ("literal_rows_" + n + ".json"), copy = dir / ("literal_copy_" + n + ".xlsx");
    for (const auto& [path, header] : {std::pair{made_up, c.made_up}, std::pair{literal, c.literal}})
      openpyxl(std::string("wb = openpyxl.Workbook()\nws = wb.active\nws.append(") + header + ")\nws.append([1, 2, 3][:len(" +
                   header + ")])\nwb.save(path)\n",
               path);
    read_into(made_up, dir / ("made_up_rows_" + n + ".json"), c.made_up_here);
    read_into(literal, rows, c.literal_here);
    Flow g;
    auto& src = g.emit(Json::parse(calderix::testing::read_file(rows)));
    auto& writer = g.add("excel_writer", {{"file_path", copy.string()}});
    g.connect(src, "value", writer, "data");
    ASSERT_EQ(Flow::out(run_in_studio(g), writer).at("status"), "Success");
    EXPECT_EQ(openpyxl_rows(copy), openpyxl_rows(literal));
  }
  config::reset_dirs_for_testing();
}

// Reads in a loop over two sheets whose keys are made up note them once: the next rounds
// write nothing to the cache.
TEST_F(WorkbookNodes, ReadsOfTwoSheetsInALoopNoteTheirMadeUpKeysOnce) {
  config::set_base_dir_for_testing(dir.path());
  const fs::path a = dir / "loop_a.xlsx", b = dir / "loop_b.xlsx", file = dir / ".cache" / "workbook_keys.json";
  openpyxl("wb = openpyxl.Workbook()\nws = wb.active\nws.append(['Loop', None])\nws.append([1, 2])\nwb.save(path)\n", a);
  openpyxl("wb = openpyxl.Workbook()\nws = wb.active\nws.append(['Twice', 'Twice'])\nws.append([1, 2])\nwb.save(path)\n", b);
  auto read_in_studio = [](const fs::path& p) {
    Flow f;
    auto& reader = f.add("excel_reader", {{"file_path", p.string()}});
    EngineOptions o;
    o.debug_lines = false;
    WorkflowEngine engine(f.nodes, f.connections, ProgressCallback{}, LogCallback{}, o);
    return Flow::out(engine.run(), reader).at("count");
  };
  auto written = [&] {
    struct stat st{};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return std::pair(st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  };
  ASSERT_EQ(read_in_studio(a), "1");
  ASSERT_EQ(read_in_studio(b), "1");
  const auto first = written();
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(read_in_studio(a), "1");
    ASSERT_EQ(read_in_studio(b), "1");
  }
  EXPECT_EQ(written(), first);
  config::reset_dirs_for_testing();
}

// A keys file that cannot be written (its folder is a file): a loop of reads says so once
// and tries no more, and a copy in this studio still writes the source's headers.
TEST_F(WorkbookNodes, AKeysFileThatCannotBeWrittenIsTriedOnceByALoopOfReads) {
  config::set_base_dir_for_testing(dir.path());
  calderix::testing::write_file(dir / ".cache", "a file where the cache folder would be");
  const fs::path source = dir / "unsaved.xlsx", copy = dir / "unsaved_copy.xlsx";
  openpyxl("wb = openpyxl.Workbook()\nws = wb.active\nws.append(['Unsaved', None])\nws.append([1, 2])\nwb.save(path)\n", source);
  auto run_in_studio = [](Flow& f) {
    EngineOptions o;
    o.debug_lines = false;
    WorkflowEngine engine(f.nodes, f.connections, ProgressCallback{}, LogCallback{}, o);
    return engine.run();
  };
  log::Capture capture;
  Json data;
  for (int round = 0; round < 3; ++round) {
    Flow f;
    auto& reader = f.add("excel_reader", {{"file_path", source.string()}});
    data = Flow::out(run_in_studio(f), reader).at("data");
  }
  const std::string said = capture.text();
  std::size_t times = 0;
  for (auto at = said.find("[ExcelReader] Error saving the keys of a read: "); at != std::string::npos;
       at = said.find("[ExcelReader] Error saving the keys of a read: ", at + 1))
    ++times;
  EXPECT_EQ(times, 1u) << said;
  Flow g;
  auto& src = g.emit(data);
  auto& writer = g.add("excel_writer", {{"file_path", copy.string()}});
  g.connect(src, "value", writer, "data");
  ASSERT_EQ(Flow::out(run_in_studio(g), writer).at("status"), "Success");
  EXPECT_EQ(openpyxl_rows(copy), openpyxl_rows(source));
  config::reset_dirs_for_testing();
}

// A header cell holding a date (a number under a date style, as Excel, LibreOffice and
// openpyxl write it) reads as its text and is written back by a copy as a date cell showing
// the same date, whether the copy is a new workbook, a sheet of an existing one, or made in
// a later studio; a text header that looks like a date stays a text, a number a number.
TEST_F(WorkbookNodes, ACopyWritesADateHeaderBackAsADate) {
  const fs::path source = dir / "dated.xlsx";
  openpyxl("wb = openpyxl.Workbook()\nws = wb.active\n"
           "ws.append(['Name', datetime.datetime(2024, 1, 31), datetime.datetime(2024, 1, 31, 18, 30, 5, 250000),\n"
           "           datetime.date(2024, 2, 29), datetime.time(18, 0), datetime.datetime(1900, 1, 15), '2024-01-31', 2024])\n"
           "ws.append(['a', 1, 2, 3, 4, 5, 6, 7])\n"
           "wb.save(path)\n",
           source);
  // Each cell of the sheet "Sheet" with the kind openpyxl gives it.
  auto typed = [](const fs::path& p) {
    return Json::parse(openpyxl("wb = openpyxl.load_workbook(path)\n"
                                "print(json.dumps([[[type(v).__name__, str(v)] for v in r] for r in wb['Sheet'].iter_rows(values_only=True)]))",
                                p));
  };
  const Json want = typed(source);
  ASSERT_EQ(want[0][1], (Json{"datetime", "2024-01-31 00:00:00"}));
  config::set_base_dir_for_testing(dir.path());
  auto run_in_studio = [](Flow& f) {
    EngineOptions o;
    o.debug_lines = false;
    WorkflowEngine engine(f.nodes, f.connections, ProgressCallback{}, LogCallback{}, o);
    return engine.run();
  };
  // The existing workbook keeps its other sheet; its new "Sheet" is the copy.
  const fs::path existing = dir / "existing.xlsx";
  openpyxl("wb = openpyxl.Workbook()\nwb.active.title = 'Other'\nwb.active.append(['kept'])\nwb.save(path)\n", existing);
  struct Case {
    const char* name;
    fs::path copy;
    bool later_studio;  // the rows come from a read another process made
  } cases[] = {{"new workbook", dir / "copy.xlsx", false},
               {"sheet of an existing workbook", existing, false},
               {"later studio", dir / "later.xlsx", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow g;
    Json read_headers;
    if (c.later_studio) {
      const fs::path rows = dir / "rows.json";
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int code = 1;
        try {
          Flow f;
          auto& reader = f.add("excel_reader", {{"file_path", source.string()}});
          calderix::testing::write_file(rows, Flow::out(run_in_studio(f), reader).at("data").dump());
          code = 0;
        } catch (...) {
        }
        ::_exit(code);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      auto& src = g.emit(Json::parse(calderix::testing::read_file(rows)));
      auto& writer = g.add("excel_writer", {{"file_path", c.copy.string()}, {"sheet_name", "Sheet"}});
      g.connect(src, "value", writer, "data");
      ASSERT_EQ(Flow::out(run_in_studio(g), writer).at("status"), "Success");
    } else {
      auto& reader = g.add("excel_reader", {{"file_path", source.string()}});
      auto& writer = g.add("excel_writer", {{"file_path", c.copy.string()}, {"sheet_name", "Sheet"}});
      g.connect(reader, "data", writer, "data");
      auto run = run_in_studio(g);
      ASSERT_EQ(Flow::out(run, writer).at("status"), "Success");
      EXPECT_EQ(Flow::out(run, reader).at("headers"),
                (Json{"Name", "2024-01-31 00:00:00", "2024-01-31 18:30:05.250000", "2024-02-29 00:00:00", "18:00:00",
                      "1900-01-15 00:00:00", "2024-01-31", "2024"}));
    }
    EXPECT_EQ(typed(c.copy), want);
    // Our own reader reads the copy's header row as it read the source's.
    Flow h;
    auto& again = h.add("excel_reader", {{"file_path", c.copy.string()}, {"sheet_name", "Sheet"}});
    Flow s;
    auto& first = s.add("excel_reader", {{"file_path", source.string()}});
    EXPECT_EQ(Flow::out(h.run(), again).at("headers"), Flow::out(s.run(), first).at("headers"));
  }
  EXPECT_EQ(sheets_of(existing).at("Other"), (Json{{"kept"}}));
  config::reset_dirs_for_testing();
}

// Read the rows and append them back through the nodes: every value lands under its own
// header, the spacer columns stay empty.
TEST_F(WorkbookNodes, ReadThenAppendPutsEveryValueUnderItsOwnHeader) {
  for (const std::string kind : {"spacers", "merged", "table", "duplicates", "title", "notes", "short_head", "blank_last"}) {
    SCOPED_TRACE(kind);
    const fs::path p = shape(dir.path(), kind);
    const Json before = openpyxl_rows(p);
    Flow f;
    auto& reader = f.add("excel_reader", {{"file_path", p.string()}});
    auto& writer = f.add("excel_writer", {{"file_path", p.string()}, {"sheet_name", "Sheet"}, {"mode", "append"}});
    f.connect(reader, "data", writer, "data");
    EXPECT_EQ(Flow::out(f.run(), writer).at("status"), "Success");
    const Json after = openpyxl_rows(p);
    ASSERT_EQ(after.size(), 2 * before.size() - 1);
    for (std::size_t row = 1; row < before.size(); ++row)
      for (std::size_t c = 0; c < before[0].size(); ++c) {
        const Json& was = before[row][c];
        const Json& now = after[before.size() - 1 + row][c];
        EXPECT_EQ(now.is_null() ? Json("") : now, was.is_null() ? Json("") : was) << row << " " << c;
      }
  }
}

// A chart sheet left active reads the first worksheet, and the log says so.
TEST_F(WorkbookNodes, ReaderReadsTheFirstWorksheetBehindAnActiveChartSheet) {
  Flow f;
  auto& n = f.add("excel_reader", {{"file_path", shape(dir.path(), "chart").string()}});
  Json got = Flow::out(f.run(), n);
  EXPECT_EQ(got.at("headers"), Json{"Views"});
  EXPECT_EQ(got.at("data"), (Json{{{"Views", 42}}}));
  bool said = false;
  for (const auto& line : f.services.log_lines())
    said = said || line.find("The active sheet 'Chart1' is not a worksheet: reading 'Numbers'") != std::string::npos;
  EXPECT_TRUE(said);
}

// What the reader builds is bounded by its memory, not by a count of cells: 16,384 headers
// over one row of values are one small row; exports of the shapes other readers read
// (1,048,576 x 5, 450,001 x 12) are answered whole. 2,000 cells in column XFD under a header
// there would build 2,000 rows of 16,384 members: refused at once (413) saying what the user
// can do. Headers in A1 and XFD1 over one value in XFD1048576 are one row here (the node
// skips the empty rows the route cannot). One column of either is answered. Under a small
// budget a dense table stops at the row that passes it, and one column of it is still
// answered.
TEST_F(WorkbookNodes, ReaderIsBoundedByWhatItBuilds) {
  for (const auto& args : {std::vector<std::string>{"corners"}, {"xfd"}, {"dense", "40", "3000"}, {"export", "5", "1048575"},
                           {"export", "12", "450000"}}) {
    const std::string name = args[0] + (args.size() > 1 ? "_" + args[1] : "");
    std::vector<std::string> argv{(calderix::testing::source_dir() / "tests/fixtures/xlsx/large_sheets.py").string(), args[0],
                                  (dir / (name + ".xlsx")).string()};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    auto made = process::run("/usr/bin/python3", argv);
    ASSERT_TRUE(made.ok()) << made.err;
  }
  const std::string refusal = "This sheet is too large to read whole: it would take more than 768 MB of memory";
  const std::string advice = ". Read one column at a time with the Excel Reader node (Read Mode \"specific_column\"), "
                             "or split the table across sheets or files.";
  struct Case {
    fs::path file;
    Json extra;
    std::string count;  // empty: refused
  } cases[] = {
      {shape(dir.path(), "wide_head"), Json::object(), "1"},
      {dir / "corners.xlsx", Json::object(), "1"},
      {dir / "xfd.xlsx", Json::object(), ""},
      {dir / "corners.xlsx", {{"read_mode", "specific_column"}, {"column_name", "XFD"}}, "1"},
      {dir / "xfd.xlsx", {{"read_mode", "specific_column"}, {"column_name", "V1"}}, "1999"},
      {dir / "dense_40.xlsx", Json::object(), "3000"},
      {dir / "export_5.xlsx", Json::object(), "1048575"},
      {dir / "export_12.xlsx", Json::object(), "450000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string() + c.extra.dump());
    Json config = {{"file_path", c.file.string()}};
    config.update(c.extra);
    Json got = read(config);
    if (c.count.empty()) {
      const std::string error = got.value("error", "");
      EXPECT_TRUE(error.starts_with(refusal) && error.ends_with(advice)) << error;
      EXPECT_EQ(got.at("count"), "0");
      continue;
    }
    EXPECT_FALSE(got.contains("error")) << got.value("error", "");
    EXPECT_EQ(got.at("count"), c.count);
  }
  NodeContext ctx;
  const std::string dense = (dir / "dense_40.xlsx").string();
  try {
    excel_read_table(dense, "", 1, 256u << 10, ctx);
    ADD_FAILURE() << "answered";
  } catch (const Error& e) {
    EXPECT_EQ(e.http_status(), 413);
    const std::string what = e.what();
    EXPECT_TRUE(what.starts_with("This sheet is too large to read whole: it would take more than 256 KB of memory "
                                 "(it passed that at row "))
        << what;
    // Stopped where it passed the budget, long before the last row.
    const auto at = what.find("at row ") + 7;
    EXPECT_LT(std::stoul(what.substr(at, what.find(' ', at) - at)), 500u) << what;
  }
  Json column = excel_read_column(dense, "", 1, "h39", 256u << 10, ctx);
  EXPECT_EQ(column.at("count"), "3000");
  EXPECT_EQ(column.at("data")[2999], "3001");
}

// A key the sheet's headers do not name (a column renamed between read and append) gets a
// column right of the table whose header cell holds the key, so every value lands under a
// header the user can read; a spacer among the headers stays empty, a note right of the
// table stays where it is.
TEST_F(WorkbookNodes, AppendingAKeyTheHeadersLackWritesItsHeader) {
  const fs::path p = dir / "renamed.xlsx";
  openpyxl("wb = openpyxl.Workbook()\nws = wb.active\nws.title = 'Data'\n"
           "ws.append(['Title', None, 'Views'])\nws.append(['a', None, 1])\nws['H2'] = 'note'\nwb.save(path)\n",
           p);
  Json got = write({{"file_path", p.string()}, {"sheet_name", "Data"}, {"mode", "append"}},
                   Json::parse(R"([{"Title": "b", "Plays": 2, "Views": 3, "Owner": "me"}, {"Title": "c", "Plays": 4}])"));
  ASSERT_EQ(got.at("status"), "Success") << got.dump();
  const Json rows = sheets_of(p).at("Data");
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  EXPECT_EQ(rows[0], Json::parse(R"(["Title", null, "Views", "Plays", "Owner", null, null, null])"));
  EXPECT_EQ(rows[1], Json::parse(R"(["a", null, 1, null, null, null, null, "note"])"));
  EXPECT_EQ(rows[2], Json::parse(R"(["b", null, 3, 2, "me", null, null, null])"));
  EXPECT_EQ(rows[3], Json::parse(R"(["c", null, "", 4, "", null, null, null])"));
  // Read again, each value is under its own header.
  Json back = read({{"file_path", p.string()}, {"sheet_name", "Data"}});
  EXPECT_EQ(back.at("data")[1].at("Plays"), 2);
  EXPECT_EQ(back.at("data")[2].at("Plays"), 4);
}

// A column of formulas no program has computed (openpyxl writes them so) holds cells: the
// read has the column, empty under its key as openpyxl's own read gives it, and a new key
// never lands on it (the formulas stay); a row of such formulas alone is still skipped.
TEST_F(WorkbookNodes, AColumnOfFormulasWithoutValuesIsAColumnThatHoldsCells) {
  const fs::path p = dir / "formulas.xlsx";
  openpyxl("wb = openpyxl.Workbook()\nws = wb.active\nws.append(['Name', 'Qty'])\n"
           "for i in range(2, 5): ws.append([f'item {i}', i, f'=B{i}*2'])\n"
           "ws['C6'] = '=SUM(C2:C4)'\nwb.save(path)\n",
           p);
  Json got = read({{"file_path", p.string()}});
  EXPECT_EQ(got.at("headers"), (Json{"Name", "Qty", "Col_3"}));
  ASSERT_EQ(got.at("count"), "3") << got.dump();
  EXPECT_EQ(got.at("data")[0], (Json{{"Name", "item 2"}, {"Qty", 2}, {"Col_3", ""}}));
  EXPECT_EQ(read({{"file_path", p.string()}, {"read_mode", "specific_column"}, {"column_name", "Col_3"}}).at("headers"),
            got.at("headers"));
  Json data = got.at("data");
  for (auto& row : data) row["Status"] = "done";
  ASSERT_EQ(write({{"file_path", p.string()}, {"sheet_name", "Sheet"}, {"mode", "append"}}, data).at("status"), "Success");
  const Json rows = sheets_of(p).at("Sheet");
  ASSERT_EQ(rows.size(), 9u) << rows.dump();
  EXPECT_EQ(rows[0], Json::parse(R"(["Name", "Qty", null, "Status"])"));
  EXPECT_EQ(rows[1], Json::parse(R"(["item 2", 2, "=B2*2", null])"));
  EXPECT_EQ(rows[5], Json::parse(R"j([null, null, "=SUM(C2:C4)", null])j"));
  // Appended below the last formula, never over it.
  EXPECT_EQ(rows[6], Json::parse(R"(["item 2", 2, "", "done"])"));
}

// A key the header row lacks never lands on a column holding the user's notes: it takes the
// first column right of the header row that holds nothing, in every row.
TEST_F(WorkbookNodes, AppendingANewKeyBesideANotesColumnLeavesTheNotesAlone) {
  const fs::path p = shape(dir.path(), "notes");
  Json data = read({{"file_path", p.string()}}).at("data");
  for (auto& row : data) row["Status"] = "done";
  Json got = write({{"file_path", p.string()}, {"sheet_name", "Sheet"}, {"mode", "append"}}, data);
  ASSERT_EQ(got.at("status"), "Success") << got.dump();
  const Json rows = openpyxl_rows(p);
  ASSERT_EQ(rows.size(), 7u) << rows.dump();
  EXPECT_EQ(rows[0], Json::parse(R"(["Name", "Qty", null, "Status"])"));
  EXPECT_EQ(rows[1], Json::parse(R"(["pen", 3, "note a"])"));
  EXPECT_EQ(rows[4], Json::parse(R"(["pen", 3, "note a", "done"])"));
  EXPECT_EQ(rows[5][3], "done");
  EXPECT_EQ(rows[6], Json::parse(R"(["cap", 1, "note c", "done"])"));
  // Read back, the notes are still notes and Status its own column.
  Json back = read({{"file_path", p.string()}});
  EXPECT_EQ(back.at("headers"), Json::parse(R"(["Name", "Qty", "Col_3", "Status"])"));
  EXPECT_EQ(back.at("data")[0].at("Col_3"), "note a");
  EXPECT_EQ(back.at("data")[0].at("Status"), "");
}

// A cell that holds no value yet is the user's (a formula computed to an empty text, as Excel
// and LibreOffice save =IF(...,""), an empty inline string, a formula with an empty value):
// a new key never lands on its column. A styled cell holding nothing is free, as before.
TEST_F(WorkbookNodes, ANewKeyNeverLandsOnAColumnOfCellsHoldingAnEmptyText) {
  struct Case {
    const char* name;
    const char* cell;  // C<r>'s XML, {r} its row
    const char* headers;  // the read's
    const char* status_column;
  };
  const Case cases[] = {
      {"formula computed to an empty text", R"(<c r="C{r}" t="str"><f>IF(B{r}&gt;9,"big","")</f><v></v></c>)", R"(["Name", "Qty"])", "D"},
      {"empty inline string", R"(<c r="C{r}" t="inlineStr"><is><t></t></is></c>)", R"(["Name", "Qty"])", "D"},
      {"formula with an empty value", R"(<c r="C{r}"><f>B{r}*2</f><v/></c>)", R"(["Name", "Qty", "Col_3"])", "D"},
      {"styled cell holding nothing", R"(<c r="C{r}" s="1"/>)", R"(["Name", "Qty"])", "C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / "empty_text.xlsx";
    // openpyxl writes the table with a marker in C2:C4 (and a style for s="1"); the markers
    // are then replaced by the case's cells.
    openpyxl("import re, zipfile\nwb = openpyxl.Workbook()\nws = wb.active\nws.title = 'Sheet'\n"
             "ws.append(['Name', 'Qty'])\nws['A1'].font = openpyxl.styles.Font(bold=True)\n"
             "for i in range(2, 5): ws.append([f'item {i}', i, 777])\nwb.save(path)\n"
             "cell = " + Json(c.cell).dump() + "\n"
             "with zipfile.ZipFile(path) as z: parts = {n: z.read(n) for n in z.namelist()}\n"
             "sheet = parts['xl/worksheets/sheet1.xml'].decode()\n"
             "sheet, n = re.subn(r'<c r=\"C(\\d)\"[^>]*><v>777</v></c>', lambda m: cell.replace('{r}', m.group(1)), sheet)\n"
             "assert n == 3, sheet\n"
             "parts['xl/worksheets/sheet1.xml'] = sheet.encode()\n"
             "with zipfile.ZipFile(path, 'w') as z:\n"
             "    for k, v in parts.items(): z.writestr(k, v)\n",
             p);
    const Json before = sheets_of(p).at("Sheet");
    Json got = read({{"file_path", p.string()}});
    ASSERT_EQ(got.at("headers"), Json::parse(c.headers)) << got.dump();
    Json data = got.at("data");
    ASSERT_EQ(data.size(), 3u) << got.dump();
    for (auto& row : data) row["Status"] = "done";
    ASSERT_EQ(write({{"file_path", p.string()}, {"sheet_name", "Sheet"}, {"mode", "append"}}, data).at("status"), "Success");
    const Json rows = sheets_of(p).at("Sheet");
    ASSERT_EQ(rows.size(), 7u) << rows.dump();
    const std::size_t status = c.status_column[0] == 'D' ? 3 : 2;
    EXPECT_EQ(rows[0][status], "Status") << rows.dump();
    for (std::size_t r = 1; r < 4; ++r) {
      // The user's cells in C are as they were.
      EXPECT_EQ(rows[r][2], before[r][2]) << rows.dump();
      EXPECT_EQ(rows[r].size() > status ? rows[r][status] : Json(), Json()) << rows.dump();
    }
    for (std::size_t r = 4; r < 7; ++r) {
      EXPECT_EQ(rows[r][0], data[r - 4].at("Name"));
      EXPECT_EQ(rows[r][status], "done") << rows.dump();
    }
    fs::remove(p);
  }
}

// An append plans its columns on the workbook it saves: one that waits for the lock while
// another writer adds notes in C under no header reads them once it holds the lock, and its
// new key takes D, never C above the notes.
TEST_F(WorkbookNodes, AnAppendWaitingForTheLockPlansOnTheWorkbookItSaves) {
  const fs::path p = dir / "shared.xlsx";
  openpyxl("wb = openpyxl.Workbook()\nws = wb.active\nws.title = 'Sheet'\n"
           "ws.append(['Name', 'Qty'])\nws.append(['pen', 3])\nwb.save(path)\n",
           p);
  const int held = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  struct stat st{};
  ASSERT_EQ(::fstat(held, &st), 0);
  std::atomic<bool> done{false};
  Json got;
  std::thread writer([&] {
    got = write({{"file_path", p.string()}, {"sheet_name", "Sheet"}, {"mode", "append"}},
                Json::parse(R"([{"Name": "cap", "Qty": 1, "Status": "done"}])"));
    done = true;
  });
  // The kernel lists a writer waiting for a lock on the file with "->".
  auto waiting = [&] {
    std::ifstream locks("/proc/locks");
    const std::string ino = ":" + std::to_string(st.st_ino) + " ";
    for (std::string line; std::getline(locks, line);)
      if (line.find("->") != std::string::npos && line.find(ino) != std::string::npos) return true;
    return false;
  };
  while (!done && !waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(done) << "the append did not wait for the lock";
  const fs::path edited = dir / "edited.xlsx";
  openpyxl("wb = openpyxl.Workbook()\nws = wb.active\nws.title = 'Sheet'\n"
           "ws.append(['Name', 'Qty'])\nws.append(['pen', 3, 'note a'])\nwb.save(path)\n",
           edited);
  fs::rename(edited, p);
  ::close(held);
  writer.join();
  ASSERT_EQ(got.at("status"), "Success") << got.dump();
  const Json rows = openpyxl_rows(p);
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0], Json::parse(R"(["Name", "Qty", null, "Status"])"));
  EXPECT_EQ(rows[1], Json::parse(R"(["pen", 3, "note a"])"));
  EXPECT_EQ(rows[2], Json::parse(R"(["cap", 1, null, "done"])"));
}

// Paths as the user types them in a shell: a leading "~/" is the home folder, for the reader
// and the writer alike; a folder given as the file says so.
TEST_F(WorkbookNodes, PathsMeanWhatAShellMakesOfThem) {
  const fs::path home = dir / "home";
  fs::create_directories(home / "folder.xlsx");
  const char* was = std::getenv("HOME");
  const std::string saved = was ? was : "";
  setenv("HOME", home.c_str(), 1);
  // A "~" taken as a folder's name would land here.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  Json wrote = write({{"file_path", "~/new.xlsx"}}, Json::parse(R"([{"a": 1}])"));
  EXPECT_EQ(wrote.at("status"), "Success") << wrote.dump();
  EXPECT_EQ(wrote.at("file_path"), (home / "new.xlsx").string());
  EXPECT_TRUE(fs::exists(home / "new.xlsx"));
  EXPECT_FALSE(fs::exists(dir / "~"));
  Json got = read({{"file_path", "~/new.xlsx"}});
  EXPECT_EQ(got.at("count"), "1") << got.dump();
  // A doubled slash after "~" is still under the home folder, not the root's.
  Json twice = write({{"file_path", "~//twice.xlsx"}}, Json::parse(R"([{"a": 1}])"));
  EXPECT_EQ(twice.at("file_path"), (home / "twice.xlsx").string()) << twice.dump();
  const std::string folder = (home / "folder.xlsx").string();
  EXPECT_EQ(read({{"file_path", folder}}).value("error", ""), folder + " is a folder");
  EXPECT_EQ(write({{"file_path", "~/folder.xlsx"}}, Json::parse(R"([{"a": 1}])")).at("status"), "Error: " + folder + " is a folder");
  // A path ending in a slash names no file: said before any folder is made. Other texts are
  // names as written ("$HOME" is no variable here), and the answer names where it wrote.
  const std::string slash = (home / "newdir").string() + "/";
  EXPECT_EQ(write({{"file_path", "~/newdir/"}}, Json::parse(R"([{"a": 1}])")).at("status"),
            "Error: " + slash + " ends in a slash: give the workbook's file name after its folder");
  EXPECT_FALSE(fs::exists(home / "newdir"));
  Json literal = write({{"file_path", "$HOME/x.xlsx"}}, Json::parse(R"([{"a": 1}])"));
  EXPECT_EQ(literal.at("status"), "Success") << literal.dump();
  EXPECT_EQ(literal.at("file_path"), "$HOME/x.xlsx");
  EXPECT_TRUE(fs::exists(dir / "$HOME" / "x.xlsx"));
  fs::current_path(cwd);
  if (was) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
}

// A read counts what it builds: a row the node skips costs nothing. A report LibreOffice
// saved with a "Total" in A1048576 is its 101 rows whatever its headers' length; a note far
// right of an 8-column table adds its one column (not the hundreds or thousands of empty
// ones before it), under the name of its own column.
TEST_F(WorkbookNodes, CellsFarFromTheTableCostNothing) {
  struct Case {
    std::vector<std::string> args;
    std::size_t count, width;
    const char* note_key = nullptr;  // where the note is read
  } cases[] = {{{"far_total", "0"}, 101, 26},
               {{"far_total", "35"}, 101, 26},
               {{"far_note", "5000", "XFD3"}, 5000, 9, "Col_16384"},
               {{"far_note", "100000", "ZZ3"}, 100000, 9, "Col_702"},
               {{"far_note", "200", "XFD3"}, 200, 9, "Col_16384"}};
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + "_";
    SCOPED_TRACE(name);
    const fs::path file = dir / (name + ".xlsx");
    std::vector<std::string> argv{(calderix::testing::source_dir() / "tests/fixtures/xlsx/large_sheets.py").string(), c.args[0],
                                  file.string()};
    argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
    auto made = process::run("/usr/bin/python3", argv);
    ASSERT_TRUE(made.ok()) << made.err;
    Json got = read({{"file_path", file.string()}});
    EXPECT_FALSE(got.contains("error")) << got.value("error", "");
    EXPECT_EQ(got.at("count"), std::to_string(c.count));
    EXPECT_EQ(got.at("headers").size(), c.width);
    if (got.at("data").size() != c.count) continue;
    EXPECT_EQ(got.at("data")[1].size(), c.width) << got.at("data")[1].dump();  // sheet row 3
    if (c.note_key) {
      EXPECT_EQ(got.at("headers").back(), c.note_key);
      EXPECT_EQ(got.at("data")[1].value(c.note_key, Json()), "checked by Anna");
      EXPECT_EQ(got.at("data")[0].value(c.note_key, Json()), "");
    }
    const Json& last = got.at("data").back();
    EXPECT_EQ(last.size(), c.width);
    if (c.args[0] == "far_total") {
      EXPECT_EQ(last.at(got.at("headers")[0].get<std::string>()), "Total");
    }
  }
}

// The engine caps every output's size (64 MiB by default), a guard against a runaway node;
// the reader counts its rows against its own memory budget, so a table that budget allows
// is handed on whole past the cap (a 450,001 x 12 export measures about 117 MB), while any
// other node's output of that size is still capped.
TEST_F(WorkbookNodes, ATableTheReadersBudgetAllowsPassesTheEnginesOutputCap) {
  const fs::path dense = dir / "dense.xlsx";
  auto made = process::run("/usr/bin/python3", {(calderix::testing::source_dir() / "tests/fixtures/xlsx/large_sheets.py").string(),
                                                "dense", dense.string(), "40", "3000"});
  ASSERT_TRUE(made.ok()) << made.err;
  std::shared_ptr<BaseNode> reader = node_types()->create("excel_reader");
  reader->config.set("file_path", dense.string());
  Json rows = Json::array();
  for (int r = 0; r < 3000; ++r) rows.push_back(Json{{"h0", std::to_string(r)}, {"h1", "a value"}});
  std::shared_ptr<BaseNode> emitter = create_node(testing::emit_type());
  emitter->config.set("value", rows);
  EngineOptions o;
  o.debug_lines = false;
  o.max_value_bytes = 64u << 10;  // far below either table
  WorkflowEngine engine({reader, emitter}, Json::array(), ProgressCallback{}, LogCallback{}, o);
  auto run = engine.run();
  const Json& read = run.outputs.at(reader->id);
  EXPECT_FALSE(read.contains("error")) << read.dump().substr(0, 300);
  ASSERT_TRUE(read.at("data").is_array()) << read.at("data").dump().substr(0, 300);
  EXPECT_EQ(read.at("data").size(), 3000u);
  EXPECT_EQ(read.at("count"), "3000");
  EXPECT_EQ(run.outputs.at(emitter->id).at("value"), kValueTooLarge);
  EXPECT_EQ(run.failed_nodes, 1u);
}

// A read that fails (not a workbook, refused for its size, no file at the path) still hands its outputs on
// (the node after it runs on "0"), yet its line is an error and the run counts it failed.
// A named pipe under a workbook's name is refused before it is opened, by the reader (both
// modes) and by an append, which reads the workbook first.
TEST_F(WorkbookNodes, AFileThatIsNoRegularFileIsRefusedBeforeItIsOpened) {
  // Each with a pipe of its own: one a read opened is drained.
  const std::function<std::string(const std::string&)> cases[] = {
      [&](const std::string& p) { return read({{"file_path", p}}).value("error", ""); },
      [&](const std::string& p) {
        return read({{"file_path", p}, {"read_mode", "specific_column"}, {"column_name", "A"}}).value("error", "");
      },
      [&](const std::string& p) {
        return write({{"file_path", p}, {"mode", "append"}}, Json::array({{{"a", 1}}})).at("status").get<std::string>();
      },
  };
  for (const auto& run : cases) {
    const fs::path pipe = dir / ("pipe_" + std::to_string(&run - cases) + ".xlsx");
    calderix::testing::FedFifo fed(pipe, "not a workbook");
    const std::string said = run(pipe.string());
    EXPECT_NE(said.find(pipe.string() + " is not a regular file"), std::string::npos) << said;
  }
}

// An overwrite where a named pipe, a socket or a link to a pipe has the workbook's name
// refuses it as the reads do, and leaves it as it was: no workbook is renamed over it.
TEST_F(WorkbookNodes, AnOverwriteOfWhatIsNoRegularFileRefusesItAndLeavesIt) {
  const fs::path pipe = dir / "over_pipe.xlsx", socket_path = dir / "over_socket.xlsx", link = dir / "over_link.xlsx";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink(pipe, link);
  for (const fs::path& p : {pipe, socket_path, link}) {
    SCOPED_TRACE(p.string());
    const auto before = fs::symlink_status(p).type();
    EXPECT_EQ(write({{"file_path", p.string()}}, Json::array({{{"a", 1}}})).at("status"),
              "Error: " + p.string() + " is not a regular file");
    EXPECT_EQ(fs::symlink_status(p).type(), before);
  }
  ::close(s);
}

TEST_F(WorkbookNodes, AFailedReadFlowsOnAndCountsAsFailed) {
  calderix::testing::write_file(dir / "not_a_workbook.xlsx", "plain text");
  auto made = process::run("/usr/bin/python3", {(calderix::testing::source_dir() / "tests/fixtures/xlsx/large_sheets.py").string(),
                                                "xfd", (dir / "xfd.xlsx").string()});
  ASSERT_TRUE(made.ok()) << made.err;
  for (const char* file : {"not_a_workbook.xlsx", "xfd.xlsx", "not_there.xlsx"}) {
    SCOPED_TRACE(file);
    Flow f;
    auto& reader = f.add("excel_reader", {{"file_path", (dir / file).string()}});
    const std::string out = (dir / (std::string(file) + ".count.xlsx")).string();
    auto& writer = f.add("excel_writer", {{"file_path", out}});
    f.connect(reader, "count", writer, "data");
    auto run = f.run();
    EXPECT_EQ(run.failed_nodes, 1u);
    EXPECT_EQ(Flow::last_log(run, reader).status, LogStatus::Error);
    EXPECT_FALSE(Flow::out(run, reader).value("error", "").empty());
    EXPECT_EQ(Flow::out(run, writer).at("status"), "Success");
    EXPECT_EQ(sheets_of(out), (Json{{"Sheet1", {{0}}}}));
  }
}

TEST_F(WorkbookNodes, WriterShapesAndModes) {
  std::string p = (dir / "out" / "w.xlsx").string();
  EXPECT_EQ(write({{"file_path", p}, {"mode", "append"}}, "{\"items\": [{\"a\": 1, \"b\": \"x\"}, {\"a\": 2}]}"),
            (Json{{"file_path", p}, {"status", "Success"}}));
  write({{"file_path", p}, {"mode", "append"}}, Json{{"result", {{"data", Json{{{"a", 3}, {"b", "y"}, {"c", "z"}}}}}}});
  // Columns follow the first item of each run; a missing key is an empty text; a key the
  // headers lack gets its header.
  EXPECT_EQ(sheets_of(p), (Json{{"Sheet1", {{"a", "b", "c"}, {1, "x", nullptr}, {2, "", nullptr}, {3, "y", "z"}}}}));

  std::string q = (dir / "q.xlsx").string();
  write({{"file_path", q}, {"sheet_name", "S"}}, "hello");
  EXPECT_EQ(sheets_of(q), (Json{{"S", {{"hello"}}}}));
  write({{"file_path", q}, {"sheet_name", "S"}}, Json{Json{1, true, "é"}, Json{2.5}});
  EXPECT_EQ(sheets_of(q), (Json{{"S", {{1, true, "é"}, {2.5, nullptr, nullptr}}}}));
  write({{"file_path", q}, {"sheet_name", "S"}}, Json{"a", 2});
  EXPECT_EQ(sheets_of(q), (Json{{"S", {{"a"}, {2}}}}));

  Json bad = write({{"file_path", q}, {"sheet_name", "S"}}, Json{Json{{"k", Json{1, 2}}}});
  EXPECT_TRUE(bad.at("status").get<std::string>().starts_with("Error: ")) << bad;
  EXPECT_EQ(bad.at("file_path"), "");
  EXPECT_EQ(sheets_of(q), (Json{{"S", {{"a"}, {2}}}}));
  EXPECT_EQ(write({}, "x").at("status"), "Error: No output file path specified");
}

TEST_F(WorkbookNodes, WriterKeepsTheWorkbooksOtherSheets) {
  fs::path book = dir / "keep.xlsx";
  openpyxl(
      "wb = openpyxl.Workbook()\nwb.active.append(['kept', 1])\n"
      "d = wb.create_sheet('Data')\nd.append(['=SUM(1,2)', 'data'])\nd['A1'] = '=SUM(1,2)'\n"
      "r = wb.create_sheet('Report')\nr.append(['old', 'rows'])\nr.append(['more'])\n"
      "wb.save(path)\n",
      book);
  std::string p = book.string();
  // Overwrite replaces only the named sheet.
  write({{"file_path", p}, {"sheet_name", "Report"}}, Json{{{"k", "v"}}});
  Json after = sheets_of(book);
  EXPECT_EQ(after.at("Sheet"), Json::array({Json{"kept", 1}}));
  EXPECT_EQ(after.at("Data"), Json::array({Json{"=SUM(1,2)", "data"}}));
  EXPECT_EQ(after.at("Report"), (Json{{"k"}, {"v"}}));
  // Append to a sheet that has rows adds no header; a new sheet goes at the end.
  write({{"file_path", p}, {"sheet_name", "Report"}, {"mode", "append"}}, Json{{{"k", "w"}}});
  write({{"file_path", p}, {"sheet_name", "New"}, {"mode", "append"}}, Json{{{"n", 1}}});
  after = sheets_of(book);
  EXPECT_EQ(after.at("Report"), (Json{{"k"}, {"v"}, {"w"}}));
  EXPECT_EQ(after.at("New"), (Json{{"n"}, {1}}));
  std::vector<std::string> order;
  for (const auto& [name, rows] : after.items()) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"Sheet", "Data", "Report", "New"}));
  EXPECT_EQ(Json::parse(openpyxl("print(json.dumps(openpyxl.load_workbook(path)['Data']['A1'].value))", book)), "=SUM(1,2)");
}

TEST_F(WorkbookNodes, DefaultServicesTrackWorkbooksInTheSharedRegistry) {
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  write({{"file_path", "tracked.xlsx"}}, "x");
  auto services = default_node_services();
  Json rec = services.workbooks->add_file((dir / "tracked.xlsx").string());
  EXPECT_TRUE(services.workbooks->unavailable_reason().empty());
  ASSERT_TRUE(rec.is_object()) << rec;
  EXPECT_TRUE(services.workbooks->update_metadata(rec.at("id").get<std::string>(), "completed", "cat1"));
  EXPECT_TRUE(fs::exists(dir / "user_data" / "excel_sheets.json"));
  EXPECT_TRUE(services.workbooks->add_file((dir / "missing.xlsx").string()).is_null());
  fs::current_path(old);
}

}  // namespace
}  // namespace calderix::workflow
