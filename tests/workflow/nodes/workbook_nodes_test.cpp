// excel_reader and excel_writer run by the engine, checked against openpyxl.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/util/log.h"
#include "core/util/process.h"
#include "fakes/test_support.h"
#include "workflow/flow.h"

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
  // The header row spans the sheet's width: "beyond" (F6) keeps its column as "Col_6".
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
  EXPECT_EQ(read({{"file_path", (dir / "none.xlsx").string()}}), (Json{{"data", Json::array()}, {"count", "0"}, {"headers", Json::array()}}));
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
    std::vector<std::size_t> columns;  // from 0: A to the last where a row has a value or an empty text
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

// The shapes real workbooks have: header i names column i as openpyxl counts them, and each
// row's member under a header holds openpyxl's value of that column (the right-hand one of
// equal names; an empty cell an empty text).
TEST_F(WorkbookNodes, ReaderKeepsEveryColumnAtItsTruePosition) {
  for (const std::string kind : {"spacers", "merged", "table", "several", "duplicates", "raw"}) {
    SCOPED_TRACE(kind);
    const fs::path p = shape(dir.path(), kind);
    // A row whose cells are all empty is not a row of the node's answer.
    Json theirs = Json::array();
    for (const auto& r : openpyxl_rows(p))
      if (std::any_of(r.begin(), r.end(), [](const Json& v) { return !v.is_null() && v != ""; })) theirs.push_back(r);
    Json got = read({{"file_path", p.string()}});
    ASSERT_FALSE(got.contains("error")) << got;
    const Json& headers = got.at("headers");
    ASSERT_EQ(headers.size(), theirs[0].size());
    for (std::size_t i = 0; i < headers.size(); ++i) {
      const Json& t = theirs[0][i];
      EXPECT_EQ(headers[i], t.is_null() || t == "" ? Json("Col_" + std::to_string(i + 1)) : t) << i;
    }
    ASSERT_EQ(got.at("data").size(), theirs.size() - 1);
    for (std::size_t row = 0; row + 1 < theirs.size(); ++row)
      for (std::size_t i = 0; i < headers.size(); ++i) {
        std::size_t col = i;
        for (std::size_t j = i; j < headers.size(); ++j)
          if (headers[j] == headers[i]) col = j;
        const Json& t = theirs[row + 1][col];
        EXPECT_EQ(got.at("data")[row].at(headers[i].get<std::string>()), t.is_null() ? Json("") : t) << row << " " << i;
      }
  }
}

// Rows holding few of the keys (kept short until the table is known to fit) come out like
// full ones: every key in header order, a repeated header's right-hand value, and a column a
// later row brings (here "Col_10", which also names B) empty in the rows before it.
TEST_F(WorkbookNodes, ReaderFillsOutSparseRowsInHeaderOrder) {
  fs::path book = dir / "sparse.xlsx";
  openpyxl(
      "wb = openpyxl.Workbook()\nws = wb.active\n"
      "ws.append(['Title', 'Col_10', 'Price', 'Title', 'Notes'])\n"
      "ws.append(['a', None, 1])\n"
      "ws.append(['x', 'b', 2, 'right', 'n', 1, 2, 3])\n"
      "ws['E4'] = 'note4'\nws['J4'] = 'far'\n"
      "wb.save(path)\n",
      book);
  Json got = read({{"file_path", book.string()}});
  ASSERT_FALSE(got.contains("error")) << got;
  EXPECT_EQ(got.at("headers"), (Json{"Title", "Col_10", "Price", "Title", "Notes", "Col_6", "Col_7", "Col_8", "Col_9", "Col_10"}));
  auto row = [](Json title, Json col10, Json price, Json notes, Json c6, Json c7, Json c8) {
    Json r = Json::object();
    for (auto& [k, v] : std::vector<std::pair<std::string, Json>>{{"Title", title}, {"Col_10", col10}, {"Price", price},
                                                                  {"Notes", notes}, {"Col_6", c6}, {"Col_7", c7},
                                                                  {"Col_8", c8}, {"Col_9", ""}})
      r[k] = v;
    return r;
  };
  const Json want = Json::array({row("", "", 1, "", "", "", ""), row("right", "", 2, "n", 1, 2, 3),
                                 row("", "far", "", "note4", "", "", "")});
  // Compared as text: member order counts.
  EXPECT_EQ(got.at("data").dump(), want.dump());
  EXPECT_EQ(got.at("count"), "3");
}

// Read the rows and append them back through the nodes: every value lands under its own
// header, the spacer columns stay empty.
TEST_F(WorkbookNodes, ReadThenAppendPutsEveryValueUnderItsOwnHeader) {
  // (Equal headers are one member of a map: not a round trip a map can make.)
  for (const std::string kind : {"spacers", "merged", "table"}) {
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

// A table past the bound is refused with its size: 16,384 headers and a value at A2000,
// A1 + XFD1048576 and 2,000 cells in column XFD; one column of them is still answered.
TEST_F(WorkbookNodes, ReaderRefusesATableTooLargeToAnswer) {
  for (const char* kind : {"corners", "xfd"}) {
    auto made = process::run("/usr/bin/python3", {(calderix::testing::source_dir() / "tests/fixtures/xlsx/large_sheets.py").string(),
                                                  kind, (dir / (std::string(kind) + ".xlsx")).string()});
    ASSERT_TRUE(made.ok()) << made.err;
  }
  struct Case {
    fs::path file;
    std::string size;
  } cases[] = {{shape(dir.path(), "wide_head"), "33 million cells (2,000 rows × 16,384 columns)"},
               {dir / "corners.xlsx", "17 billion cells (1,048,576 rows × 16,384 columns)"},
               {dir / "xfd.xlsx", "33 million cells (2,000 rows × 16,384 columns)"}};
  for (const auto& c : cases) {
    Json got = read({{"file_path", c.file.string()}});
    EXPECT_EQ(got.value("error", ""), "This sheet's table would hold " + c.size +
                                          "; the most a table can hold is 5 million. Clear the cells that stretch it far "
                                          "right or far down, or split it across sheets.")
        << c.file;
    EXPECT_EQ(got.at("count"), "0");
  }
  EXPECT_EQ(read({{"file_path", (dir / "corners.xlsx").string()}, {"read_mode", "specific_column"}, {"column_name", "XFD"}})
                .at("data"),
            Json{"last"});
  EXPECT_EQ(read({{"file_path", (dir / "xfd.xlsx").string()}, {"read_mode", "specific_column"}, {"column_name", "V1"}})
                .at("data")
                .size(),
            1999u);
  // Just inside the bound: answered whole.
  fs::path inside = dir / "inside";
  fs::create_directory(inside);
  Json near = read({{"file_path", shape(inside, "wide_head", {"305"}).string()}});
  EXPECT_EQ(near.at("headers").size(), 16384u);
  EXPECT_EQ(near.at("count"), "1");
}

TEST_F(WorkbookNodes, WriterShapesAndModes) {
  std::string p = (dir / "out" / "w.xlsx").string();
  EXPECT_EQ(write({{"file_path", p}, {"mode", "append"}}, "{\"items\": [{\"a\": 1, \"b\": \"x\"}, {\"a\": 2}]}"),
            (Json{{"file_path", p}, {"status", "Success"}}));
  write({{"file_path", p}, {"mode", "append"}}, Json{{"result", {{"data", Json{{{"a", 3}, {"b", "y"}, {"c", "z"}}}}}}});
  // Columns follow the first item of each run; a missing key is an empty text.
  EXPECT_EQ(sheets_of(p), (Json{{"Sheet1", {{"a", "b", nullptr}, {1, "x", nullptr}, {2, "", nullptr}, {3, "y", "z"}}}}));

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
