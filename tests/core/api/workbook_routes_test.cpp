// Workbook routes against the running server; workbooks checked with openpyxl.
#include "api_test_support.h"
#include "core/config.h"
#include "core/sheets/excel_manager.h"
#include "core/sheets/openpyxl_helper.h"

#include <fstream>
#include <iterator>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

namespace calderix::api::testing {
namespace {

struct LargeReadCase;

class WorkbookRoutesTest : public ApiServerTest {
 protected:
  void read_large(const std::vector<LargeReadCase>& cases);
  void SetUp() override {
    ApiServerTest::SetUp();
    port = start_server();
  }
  int port = 0;
};

TEST_F(WorkbookRoutesTest, CreateListReadEditDelete) {
  const json rows = json::array({json{{"name", "Ann"}, {"age", "30"}}, json{{"name", "Bé"}, {"age", "7"}}});
  Reply got = call(port, "POST", "/api/v1/excel/create",
                   json{{"title", "Cast"}, {"content", rows}, {"status", "draft"}, {"category_id", "c1"},
                        {"hashtags", "#a"}}.dump());
  ASSERT_EQ(got.status, 200) << got.body;
  const std::string id = got.json_body()["file_id"];
  const std::string path = got.json_body()["path"];
  EXPECT_EQ(got.json_body()["title"], "Cast");
  EXPECT_NE(path.find("user_data/generated_excel"), std::string::npos);

  // openpyxl reads what the route wrote.
  const json seen = calderix::testing::run_openpyxl(
      "wb = openpyxl.load_workbook(sys.argv[1])\nprint(json.dumps(rows_of(wb.active)))", {path});
  EXPECT_EQ(seen, json::parse(R"([["name","age"],["Ann","30"],["Bé","7"]])"));

  const std::filesystem::path elsewhere = tmp_.path() / "elsewhere";
  got = call(port, "POST", "/api/v1/excel/create",
             json{{"title", "Other"}, {"content", rows}, {"output_path", elsewhere.string()}}.dump());
  ASSERT_EQ(got.status, 200) << got.body;
  const std::string other_id = got.json_body()["file_id"];
  EXPECT_EQ(std::filesystem::path(got.json_body()["path"].get<std::string>()).parent_path(), elsewhere);

  got = call(port, "GET", "/api/v1/excel/list");
  ASSERT_EQ(got.json_body()["count"], 2);
  const json first = got.json_body()["files"][0];
  EXPECT_EQ(first["id"], id);
  EXPECT_EQ(first["status"], "draft");
  EXPECT_EQ(first["categoryId"], "c1");
  EXPECT_EQ(first["hashtags"], "#a");

  // A file beside the registered one that a request names must never be removed.
  const std::filesystem::path bystander = tmp_.path() / "keep.xlsx";
  std::ofstream(bystander) << "x";

  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {"read", "GET", "/api/v1/excel/" + id, "", 200, ""},
      {"cell", "PUT", "/api/v1/excel/" + id + "/cell", R"({"header": "age", "row_index": 1, "value": "8"})", 200, ""},
      {"negative row", "PUT", "/api/v1/excel/" + id + "/cell", R"({"header": "age", "row_index": -1, "value": "8"})", 400,
       "row_index must be 0 or more"},
      {"missing header", "PUT", "/api/v1/excel/" + id + "/cell", R"({"row_index": 0, "value": "8"})", 422, ""},
      // The cause, in the words the batch route uses for the same failure.
      {"unknown column", "PUT", "/api/v1/excel/" + id + "/cell", R"({"header": "nope", "row_index": 0, "value": "8"})", 500,
       "Failed to update Excel file: Column 'nope' not found"},
      {"unknown workbook cell", "PUT", "/api/v1/excel/nope/cell", R"({"header": "age", "row_index": 0, "value": "8"})", 500,
       "File not found"},
      {"batch", "PUT", "/api/v1/excel/" + id + "/batch",
       R"({"updates": [{"header": "name", "row_index": 0, "value": "Anna"}, {"header": "age", "row_index": 0, "value": "31"}]})", 200, ""},
      {"batch with a negative row writes nothing", "PUT", "/api/v1/excel/" + id + "/batch",
       R"({"updates": [{"header": "name", "row_index": 0, "value": "Zed"}, {"header": "age", "row_index": -2, "value": "1"}]})", 400,
       "row_index must be 0 or more"},
      {"batch stops at its first failure", "PUT", "/api/v1/excel/" + id + "/batch",
       R"({"updates": [{"header": "name", "row_index": 1, "value": "Bea"}, {"header": "nope", "row_index": 0, "value": "1"}]})", 500,
       "*"},
      {"updates not a list", "PUT", "/api/v1/excel/" + id + "/batch", R"({"updates": 3})", 422, ""},
      {"empty content", "POST", "/api/v1/excel/create", R"({"title": "Empty", "content": []})", 400, "*"},
      {"a path in the id matches no route", "DELETE", "/api/v1/excel/..%2Fkeep.xlsx", "", 404, ""},
      {"a file name is not a registered id", "DELETE", "/api/v1/excel/keep.xlsx", "", 404, "Excel file not found"},
      {"delete", "DELETE", "/api/v1/excel/" + other_id, "", 200, ""},
      {"read a deleted one", "GET", "/api/v1/excel/" + other_id, "", 404, "Excel file not found or cannot be read"},
      {"delete again", "DELETE", "/api/v1/excel/" + other_id, "", 404, "Excel file not found"},
  };
  for (const auto& c : cases) {
    got = call(port, c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    if (!c.detail.empty() && c.detail != "*") { EXPECT_EQ(got.json_body()["detail"], c.detail) << c.name; }
    if (c.detail == "*") { EXPECT_FALSE(got.json_body()["detail"].get<std::string>().empty()) << c.name; }
  }
  EXPECT_TRUE(std::filesystem::exists(bystander));
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "Other.xlsx"));
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "user_data/generated_excel/Empty.xlsx"));

  got = call(port, "GET", "/api/v1/excel/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json_body()["sheet_name"], "Cast");
  EXPECT_EQ(got.json_body()["headers"], json::parse(R"(["name","age"])"));
  EXPECT_EQ(got.json_body()["row_count"], 2);
  EXPECT_EQ(got.json_body()["rows"], json::parse(R"([{"name":"Anna","age":"31"},{"name":"Bea","age":"8"}])"));
  const json after = calderix::testing::run_openpyxl(
      "wb = openpyxl.load_workbook(sys.argv[1])\nprint(json.dumps(rows_of(wb.active)))", {path});
  EXPECT_EQ(after, json::parse(R"([["name","age"],["Anna","31"],["Bea","8"]])"));
  EXPECT_EQ(call(port, "GET", "/api/v1/excel/list").json_body()["count"], 1);
}

// Reads go through the one cell reader: data right of row 1 keeps its column, and a file
// that exists but cannot be read keeps its 404 and text and tells why in "cause".
TEST_F(WorkbookRoutesTest, ReadKeepsEveryColumnAndTellsWhyAWorkbookCannotBeRead) {
  sheets::ExcelManager registry;
  const auto fixtures = calderix::testing::source_dir() / "tests/fixtures/xlsx";
  struct Case {
    const char* file;
    int status;
    json body;  // members expected in the reply
  } cases[] = {
      // Columns without a cell (B, D) between those holding one are columns at their places.
      {"wide_data.xlsx", 200,
       {{"headers", {"Title", "Column_1", "Column_2", "Column_3", "Column_4"}},
        {"rows", json::array({{{"Title", "1"}, {"Column_1", ""}, {"Column_2", "3"}, {"Column_3", ""}, {"Column_4", "e"}}})}}},
      {"first_row_empty.xlsx", 200,
       {{"headers", {"Column_0", "Column_1"}},
        {"rows", json::array({{{"Column_0", ""}, {"Column_1", ""}}, {{"Column_0", ""}, {"Column_1", "h"}},
                              {{"Column_0", "1"}, {"Column_1", "2"}}})}}},
      {"empty_shared_strings.xlsx", 200, {{"headers", {"Column_0", "Column_1", "Column_2", "Column_3", "x"}}}},
      // Row 3 holds only an empty text but lies inside the dimension: a row of the table.
      {"trailing_empty_strings.xlsx", 200,
       {{"row_count", 2}, {"rows", json::array({{{"a", "1"}, {"b", "2"}}, {{"a", ""}, {"b", ""}}})}}},
      {"inline_string_with_value.xlsx", 200, {{"headers", {"1.", "b"}}, {"row_count", 0}}},
      {"missing_shared_strings.xlsx", 404,
       {{"detail", "Excel file not found or cannot be read"},
        {"cause", "Failed to read Excel file: shared string index '0' out of range: the workbook has no shared strings part"}}},
      {"crc_error.xlsx", 404,
       {{"detail", "Excel file not found or cannot be read"},
        {"cause", "Failed to read Excel file: xl/worksheets/sheet1.xml: CRC error"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto copy = tmp_.path() / c.file;
    std::filesystem::copy_file(fixtures / c.file, copy);
    auto rec = registry.add_file(copy.string());
    ASSERT_TRUE(rec);
    Reply got = call(port, "GET", "/api/v1/excel/" + rec->id);
    EXPECT_EQ(got.status, c.status) << got.body;
    for (const auto& [key, value] : c.body.items()) EXPECT_EQ(got.json_body()[key], value) << key;
  }
  Reply unknown = call(port, "GET", "/api/v1/excel/nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json_body()["cause"], "File not found in registry");
}

// A read past the memory budget is refused at once (413, never 404) saying what the user can
// do and which bound it passed: A1 + XFD1048576 (a table whose text alone is past its bound,
// its cells a few bytes), 2,000 cells in column XFD (their rows past the memory budget).
// Dense tables are answered: over five million cells, and exports of the shapes other readers
// read (1,048,576 x 5, 450,001 x 12). Each large shape is a test of its own, so they run side
// by side.
struct LargeReadCase {
  const char* kind;
  std::vector<std::string> args;
  int status;
  std::string head, tail;  // of the answer's text; head: of the refusal
};

const std::string kEmptyCellsBound =
    "This sheet is too large to read whole: its table would have more than 30,000,000 cells that hold nothing";

void WorkbookRoutesTest::read_large(const std::vector<LargeReadCase>& cases) {
  sheets::ExcelManager registry;
  const auto dir = tmp_.path();
  for (const auto& c : cases) {
    const std::string name = std::string(c.kind) + (c.args.empty() ? "" : "_" + c.args[0] + "x" + c.args[1]);
    SCOPED_TRACE(name);
    const std::filesystem::path file = dir / (name + ".xlsx");
    std::vector<std::string> argv{(calderix::testing::source_dir() / "tests/fixtures/xlsx/large_sheets.py").string(), c.kind,
                                  file.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto made = process::run("/usr/bin/python3", argv);
    ASSERT_TRUE(made.ok()) << made.err;
    auto rec = registry.add_file(file.string());
    ASSERT_TRUE(rec);
    Reply got = call(port, "GET", "/api/v1/excel/" + rec->id, "", {}, 600);
    ASSERT_EQ(got.status, c.status) << got.body.substr(0, 300);
    if (c.status == 200) {
      // Checked as text: a tree of millions of values would cost the test far more than the answer.
      EXPECT_TRUE(got.body.starts_with(R"({"status":"success","sheet_name":")" + name + ".xlsx\"," + c.head))
          << got.body.substr(0, 300);
      EXPECT_TRUE(got.body.ends_with(c.tail)) << got.body.substr(got.body.size() - 200);
      EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
      if (std::string(c.kind) == "texts") {
        // Every row {"t0":"<90 characters>",...}, none lost or cut.
        const auto rows = got.body.find(R"("rows":[)") + 7, end = got.body.rfind(R"(],"row_count")") + 1;
        EXPECT_EQ(end - rows, 270000u * (1 + 10 * 97 + 9 + 1 + 1) - 1 + 2);  // with the commas between rows
      }
      continue;
    }
    const std::string detail = got.json_body()["detail"];
    EXPECT_TRUE(detail.starts_with(c.head + " (it passed that at row ")) << detail;
    EXPECT_NE(detail.find("Read one column at a time with the Excel Reader node"), std::string::npos) << detail;
  }
}

TEST_F(WorkbookRoutesTest, AReadPastTheMemoryBudgetIsRefusedAndADenseTableAnswered) {
  read_large({
                        {"corners", {}, 413, kEmptyCellsBound, ""},
                        {"xfd", {}, 413, kEmptyCellsBound, ""},
                        {"dense", {"1000", "5001"}, 200, R"("headers":["h0","h1",)",
                         R"("h998":"5002","h999":"5002"}],"row_count":5001})"},
                    });
}

// Exports as tools write them: texts, whole numbers, fractions and dates.
TEST_F(WorkbookRoutesTest, AMillionRowExportIsAnswered) {
  read_large({{"export", {"5", "1048575"}, 200,
                      R"("headers":["col0","col1","col2","col3","col4"],"rows":[{"col0":"text 0-0","col1":"0",)",
                      R"({"col0":"text 1048574-0","col1":"1048574","col2":"149798.2857142857","col3":"2143-08-15 14:00:00","col4":"text 1048574-4"}],"row_count":1048575})"}});
}

TEST_F(WorkbookRoutesTest, AWideExportIsAnswered) {
  read_large({{"export", {"12", "450000"}, 200,
                      R"("headers":["col0","col1","col2","col3","col4","col5","col6","col7","col8","col9","col10","col11"],)",
                      R"("col8":"text 449999-8","col9":"4049991","col10":"64295.57142857143","col11":"2075-05-02 23:00:00"}],"row_count":450000})"}});
}

// 270,000 x 10 texts of 90 characters: a 17 MB workbook, a 265 MB answer that is sent, never
// held.
TEST_F(WorkbookRoutesTest, ADenseWorkbookOfLongTextsIsAnswered) {
  read_large({{"texts", {"10", "270000", "90"}, 200,
                      R"("headers":["t0","t1","t2","t3","t4","t5","t6","t7","t8","t9"],"rows":[{"t0":"2-0 ccc)",
                      R"("t9":"270001-9 )" + std::string(81, 'a') + R"("}],"row_count":270000})"}});
}

// A read's answer counts the table it answers: a note far right of an 8-column table adds its
// one column (not the empty ones before it), and a report LibreOffice
// saved with a "Total" in A1048576 is answered as the million-row table it is, with short
// headers and with long ones (1.1 GB of text); sparse cells that stretch the table both
// ways are refused, and the refusal names the bound passed (the table as text when that alone
// passed it: never "memory" for a read that kept a few kilobytes) and the one cell that made
// the table that long (or that wide: one header in XFD1).
TEST_F(WorkbookRoutesTest, CellsFarFromTheTableCostNothingAndARefusalNamesWhatMadeItLarge) {
  sheets::ExcelManager registry;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string headers;  // the answer's headers, or a text of the refusal
    std::uint32_t rows;
  } cases[] = {
      {{"far_note", "5000", "XFD3"}, 200, R"(["h0","h1","h2","h3","h4","h5","h6","h7","Column_16383"])", 5000},
      {{"far_note", "100000", "ZZ3"}, 200, R"(["h0","h1","h2","h3","h4","h5","h6","h7","Column_701"])", 100000},
      {{"far_note", "200", "XFD3"}, 200, R"(["h0","h1","h2","h3","h4","h5","h6","h7","Column_16383"])", 200},
      {{"far_total", "0"}, 200, R"(["Order ID","Customer","Region",)", 1048575},
      {{"far_total", "35"}, 200, R"(["Order ID xxxxxxxxxxxxxxxxxxxxxxxxxx","Customer xxxxxxxxxxxxxxxxxxxxxxxxxx",)", 1048575},
      {{"corners"}, 413,
       "its table would have more than 30,000,000 cells that hold nothing (it passed that at row 1,048,576 of a table "
       "16,384 columns wide; the one cell XFD1048576 makes it that long)",
       0},
      {{"xfd"}, 413, "of a table 16,384 columns wide; the one header XFD1 makes it that wide)", 0},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + "_";
    SCOPED_TRACE(name);
    const std::filesystem::path file = tmp_.path() / (name + ".xlsx");
    std::vector<std::string> argv{(calderix::testing::source_dir() / "tests/fixtures/xlsx/large_sheets.py").string(), c.args[0],
                                  file.string()};
    argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
    auto made = process::run("/usr/bin/python3", argv);
    ASSERT_TRUE(made.ok()) << made.err;
    auto rec = registry.add_file(file.string());
    ASSERT_TRUE(rec);
    Reply got = call(port, "GET", "/api/v1/excel/" + rec->id, "", {}, 600);
    EXPECT_EQ(got.status, c.status) << got.body.substr(0, 300);
    if (got.status != 200) {
      const std::string detail = got.json_body()["detail"];
      EXPECT_NE(detail.find(c.headers), std::string::npos) << detail;
      continue;
    }
    EXPECT_NE(got.body.find(R"(,"headers":)" + c.headers), std::string::npos) << got.body.substr(0, 300);
    EXPECT_TRUE(got.body.ends_with(R"(}],"row_count":)" + std::to_string(c.rows) + "}")) << got.body.substr(got.body.size() - 200);
    EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
    if (c.args[0] == "far_total") {
      // The last row as openpyxl reads it: the total alone, under the first header.
      const json last = calderix::testing::run_openpyxl(
          "wb = openpyxl.load_workbook(sys.argv[1], read_only=True)\n"
          "rows = list(wb.active.iter_rows(min_row=1048576, values_only=True))\n"
          "print(json.dumps([wb.active.max_row, rows[0][0]]))",
          {file.string()});
      EXPECT_EQ(last, json::array({1048576, "Total"}));
      const std::string first = c.headers.substr(2, c.headers.find('"', 2) - 2);
      EXPECT_NE(got.body.find(R"(,{")" + first + R"(":"Total",)", got.body.size() - 4096), std::string::npos)
          << got.body.substr(got.body.size() - 300);
    }
    if (c.args[0] == "far_note") {
      // The note under its own column, in its row; the rows around it have that column empty.
      const std::string note = c.args[2] == "XFD3" ? "Column_16383" : "Column_701";
      EXPECT_NE(got.body.find(R"("h7":"31",")" + note + R"(":"checked by Anna"})"), std::string::npos);
      EXPECT_NE(got.body.find(R"("h7":"23",")" + note + R"(":""})"), std::string::npos);
    }
  }
}

// What a few far cells make of a tiny file is bounded by the cells it does not hold, one bound
// whatever the headers' length: the report with its "Total" in A1048576 is answered under
// short, 35- and 80-character headers alike (2.3 GB of text for the last: its length is
// asked with HEAD), and 16,384 headers over one value in A5000 are refused under each,
// saying that bound.
TEST_F(WorkbookRoutesTest, OneBoundWhateverTheHeadersLength) {
  sheets::ExcelManager registry;
  auto track = [&](const std::vector<std::string>& args) {
    std::string name = args[0];
    for (std::size_t i = 1; i < args.size(); ++i) name += "_" + args[i];
    const std::filesystem::path file = tmp_.path() / (name + ".xlsx");
    std::vector<std::string> argv{(calderix::testing::source_dir() / "tests/fixtures/xlsx/large_sheets.py").string(),
                                  args[0], file.string()};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    auto made = process::run("/usr/bin/python3", argv);
    EXPECT_TRUE(made.ok()) << made.err;
    auto rec = registry.add_file(file.string());
    EXPECT_TRUE(rec);
    return rec ? "/api/v1/excel/" + rec->id : std::string();
  };
  for (const char* length : {"0", "35", "80"}) {
    SCOPED_TRACE(std::string("headers of ") + length);
    // Its rows in order, and two of them the other way round in the file (a hand edit).
    for (const std::string order : {"", "swapped"}) {
      SCOPED_TRACE(order);
      const std::string report = track(order.empty() ? std::vector<std::string>{"far_total", length}
                                                     : std::vector<std::string>{"far_total", length, order});
      const std::string head =
          raw_reply(port, "HEAD " + report + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 300);
      EXPECT_EQ(status_of(head), 200) << head.substr(0, 300);
      const auto at = head.find("Content-Length: ");
      ASSERT_NE(at, std::string::npos) << head.substr(0, 300);
      EXPECT_GT(std::stoull(head.substr(at + 16)), 300ull << 20);
    }

    const std::string wide = track({"wide_head", length, "5000"});
    Reply got = call(port, "GET", wide, "", {}, 300);
    EXPECT_EQ(got.status, 413) << got.body.substr(0, 300);
    if (got.status != 413) continue;
    const std::string detail = got.json_body()["detail"];
    EXPECT_TRUE(detail.starts_with("This sheet is too large to read whole: its table would have more than 30,000,000 "
                                   "cells that hold nothing (it passed that at row 5,000 of a table 16,384 columns "
                                   "wide; the one cell A5000 makes it that long). Read one column at a time"))
        << detail;
  }
}

// Header i is column i as openpyxl counts it, on the shapes real files have, every column
// holding a value included (a title line over the table, notes under no header, a header row
// shorter than the data); every value is under its column's header; a write by a header
// reaches the column the read shows (the right-hand one of equal names, "Column_<i>" the
// column i) and says which cell it wrote.
TEST_F(WorkbookRoutesTest, HeadersMatchTheSheetsColumnsByPositionAndWritesReachTheCellShown) {
  sheets::ExcelManager registry;
  for (const std::string kind : {"spacers", "merged", "table", "several", "duplicates", "raw", "title", "title_merged", "notes", "short_head", "blank_last"}) {
    SCOPED_TRACE(kind);
    const auto file = tmp_.path() / (kind + ".xlsx");
    auto made = process::run("/usr/bin/python3", {(calderix::testing::source_dir() / "tests/fixtures/xlsx/real_shapes.py").string(),
                                                  kind, file.string()});
    ASSERT_TRUE(made.ok()) << made.err;
    auto rec = registry.add_file(file.string());
    const json theirs = calderix::testing::run_openpyxl(
        "wb = openpyxl.load_workbook(sys.argv[1], read_only=True, data_only=True)\n"
        "print(json.dumps([[text(v) for v in r] for r in wb.active.iter_rows(values_only=True)]))",
        {file.string()});
    Reply got = call(port, "GET", "/api/v1/excel/" + rec->id);
    ASSERT_EQ(got.status, 200) << got.body;
    const json headers = got.json_body()["headers"];
    // To the last column holding a value in any row.
    std::size_t width = 0;
    for (const auto& row : theirs)
      for (std::size_t i = 0; i < row.size(); ++i)
        if (row[i] != "") width = std::max(width, i + 1);
    ASSERT_EQ(headers.size(), width);
    for (std::size_t i = 0; i < headers.size(); ++i) {
      const std::string t = theirs[0][i];
      EXPECT_EQ(headers[i], t.empty() ? "Column_" + std::to_string(i) : t) << i;
    }
    const json rows = got.json_body()["rows"];
    ASSERT_EQ(rows.size() + 1, theirs.size());
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (std::size_t i = 0; i < headers.size(); ++i) {
        if (std::find(headers.begin() + static_cast<std::ptrdiff_t>(i) + 1, headers.end(), headers[i]) == headers.end()) {
          EXPECT_EQ(rows[r][headers[i].get<std::string>()], theirs[r + 1][i]) << r << " " << i;
        }
      }
    // A column with no header is written by its name.
    bool wrote = false;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      const std::string h = headers[i];
      if (!h.starts_with("Column_")) continue;
      Reply put = call(port, "PUT", "/api/v1/excel/" + rec->id + "/cell",
                       json{{"header", h}, {"row_index", 0}, {"value", "w" + std::to_string(i)}}.dump());
      ASSERT_EQ(put.status, 200) << put.body;
      EXPECT_EQ(put.json_body()["cell"], sheets::xlsx::column_letters(static_cast<std::uint32_t>(i)) + "2");
      wrote = true;
    }
    if (wrote) {
      const json after = calderix::testing::run_openpyxl(
          "wb = openpyxl.load_workbook(sys.argv[1])\nprint(json.dumps(rows_of(wb.active)))", {file.string()});
      for (std::size_t i = 0; i < headers.size(); ++i) {
        if (headers[i].get<std::string>().starts_with("Column_")) {
          EXPECT_EQ(after[1][i], "w" + std::to_string(i)) << i;
        }
      }
    }
  }
  auto dup = registry.add_file((tmp_.path() / "duplicates.xlsx").string());
  Reply put = call(port, "PUT", "/api/v1/excel/" + dup->id + "/cell", R"({"header": "Title", "row_index": 0, "value": "EDITED"})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json_body(), json::parse(R"({"status": "success", "cell": "C2"})"));
  Reply read = call(port, "GET", "/api/v1/excel/" + dup->id);
  EXPECT_EQ(read.json_body()["rows"][0], json::parse(R"({"Title": "EDITED", "Price": "1"})"));
  const json after = calderix::testing::run_openpyxl(
      "wb = openpyxl.load_workbook(sys.argv[1])\nprint(json.dumps(rows_of(wb.active)))", {(tmp_.path() / "duplicates.xlsx").string()});
  EXPECT_EQ(after[1], json::parse(R"(["left1", "1", "EDITED"])"));
}

// An output folder is read as the studio reads typed paths: "~" and "~/" are the home folder
// (a trailing slash is still that folder), anything else is a name as written ("$HOME" is no
// variable, "~nobody" no user), and the answer names where the workbook really went.
TEST_F(WorkbookRoutesTest, CreateReadsItsFolderAsTypedAndSaysWhereItWrote) {
  const std::filesystem::path home = tmp_.path() / "home";
  std::filesystem::create_directories(home);
  config::set_home_dir_for_testing(home);
  struct Case {
    const char* typed;
    std::filesystem::path folder;
  } cases[] = {{"~", home},
               {"~/newdir/", home / "newdir"},
               {"$HOME/x", tmp_.path() / "$HOME" / "x"},
               {"~nobody/x", tmp_.path() / "~nobody" / "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Reply got = call(port, "POST", "/api/v1/excel/create",
                     json{{"title", "T"}, {"content", json::array({{{"a", 1}}})}, {"output_path", c.typed}}.dump());
    ASSERT_EQ(got.status, 200) << got.body;
    const std::filesystem::path written = got.json_body()["path"].get<std::string>();
    EXPECT_EQ(written.parent_path(), c.folder);
    EXPECT_TRUE(std::filesystem::exists(written));
  }
}

// Keys only later rows have are columns too, after the first row's, in the order first met.
// The workbook list that cannot be read is named by the list route and by a create, which
// leaves no workbook behind and the list's file as it was.
TEST_F(WorkbookRoutesTest, AListThatCannotBeReadIsNamedAndKept) {
  const std::filesystem::path file = tmp_.path() / "user_data" / "excel_sheets.json";
  const std::string text = R"([{"id": "a", "path": "/x/a.xlsx", "title": "Mine"},])";
  calderix::testing::write_file(file, text);
  Reply got = call(port, "GET", "/api/v1/excel/list");
  EXPECT_EQ(got.status, 500) << got.body;
  EXPECT_EQ(got.json_body().value("detail", "").rfind("excel_sheets.json could not be read (", 0), 0u) << got.body;
  got = call(port, "POST", "/api/v1/excel/create",
             json{{"title", "Cast"}, {"content", json::array({json{{"name", "Ann"}}})}}.dump());
  EXPECT_EQ(got.status, 500) << got.body;
  EXPECT_NE(got.json_body().value("detail", "").find("excel_sheets.json could not be read"), std::string::npos)
      << got.body;
  EXPECT_EQ(calderix::testing::read_file(file), text);
  std::size_t workbooks = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path() / "user_data" / "generated_excel"))
    workbooks += e.is_regular_file();
  EXPECT_EQ(workbooks, 0u);
  // Fixed by hand while the studio runs: the list and a create take it up at once, and what
  // it held stays.
  calderix::testing::write_file(file, R"([{"id": "a", "path": "/x/a.xlsx", "title": "Mine"}])");
  got = call(port, "GET", "/api/v1/excel/list");
  EXPECT_EQ(got.status, 200) << got.body;
  got = call(port, "POST", "/api/v1/excel/create",
             json{{"title", "Cast"}, {"content", json::array({json{{"name", "Ann"}}})}}.dump());
  EXPECT_EQ(got.status, 200) << got.body;
  const json list = json::parse(calderix::testing::read_file(file));
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["id"], "a");
}

TEST_F(WorkbookRoutesTest, CreateKeepsKeysMetLater) {
  Reply got = call(port, "POST", "/api/v1/excel/create",
                   R"({"title": "Keys", "content": [{"a": "1", "b": "2"}, {"a": "3", "c": "4"}]})");
  ASSERT_EQ(got.status, 200) << got.body;
  const json seen = calderix::testing::run_openpyxl("wb = openpyxl.load_workbook(sys.argv[1])\nprint(json.dumps(rows_of(wb.active)))",
                                                    {got.json_body()["path"].get<std::string>()});
  EXPECT_EQ(seen, json::parse(R"([["a", "b", "c"], ["1", "2"], ["3", "", "4"]])"));
}

// The rows are read from the body's text while the rest of the body is checked as before:
// every refusal keeps its status and its place, and what is written is what the body says.
TEST_F(WorkbookRoutesTest, ACreateReadFromTheBodyTextAnswersAsTheParsedBodyDid) {
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  // One row more than a sheet holds under its header row.
  std::string too_long = R"({"title": "T", "content": [)";
  for (int i = 0; i < 1'048'576; ++i) too_long += i ? R"(,{"a":1})" : R"({"a":1})";
  too_long += "]}";
  struct Case {
    const char* name;
    std::string body;
    int status;
    json detail;  // the text, or the first problem's place
    json headers, rows;  // what a read of a created workbook shows
  } cases[] = {
      {"a row that is not an object", R"({"title": "T", "content": [{"a": "1"}, 1]})", 422, json::array({"body", "content", 1})},
      {"content not a list", R"({"title": "T", "content": {"a": "1"}})", 422, json::array({"body", "content"})},
      {"no title", R"({"content": [{"a": "1"}]})", 422, json::array({"body", "title"})},
      {"cut short", R"({"title": "T", "content": [{"a": "1"})", 422, json::array({"body"})},
      {"nested too deeply in a row", R"({"title": "T", "content": [{"a": )" + deep + "}]}", 422, "JSON nested too deeply"},
      {"no rows", R"({"title": "T", "content": []})", 400, "JSON content must have 'content' array"},
      {"a value no cell holds", R"({"title": "T", "content": [{"a": "1"}, {"a": {"b": [1]}}]})", 400,
       "Cannot convert {'b': [1]} to Excel"},
      // Refused, not dropped: the workbook would hold another text.
      {"a control character in a text", R"({"title": "T", "content": [{"a": "1"}, {"a": "x\u0001y"}]})", 400,
       "Cannot convert 'x\\x01y' to Excel: a workbook cannot hold the character U+0001"},
      {"more rows than a sheet holds", too_long, 400,
       "too many rows: a sheet holds 1,048,576 rows, the header row and at most 1,048,575 rows of content (this content "
       "has 1,048,576 rows)"},
      {"a byte order mark", "\xEF\xBB\xBF" R"({"title": "T", "content": [{"a": "1"}]})", 200, nullptr,
       json::array({"a"}), json::parse(R"([{"a": "1"}])")},
      {"bad UTF-8 in a value and a key", "{\"title\": \"T\", \"content\": [{\"k\xff\": \"v\xfe\", \"b\": 2}]}", 200, nullptr,
       json::array({"k\xEF\xBF\xBD", "b"}), json::parse("[{\"k\xEF\xBF\xBD\": \"v\xEF\xBF\xBD\", \"b\": \"2\"}]")},
      {"content given twice: the last", R"({"title": "T", "content": [{"a": "1"}], "content": [{"b": "2"}, {"c": true}]})",
       200, nullptr, json::array({"b", "c"}), json::parse(R"([{"b": "2", "c": ""}, {"b": "", "c": "True"}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply got = call(port, "POST", "/api/v1/excel/create", c.body);
    ASSERT_EQ(got.status, c.status) << got.body;
    const json reply = got.json_body();
    if (c.status == 422 && c.detail.is_array()) {
      EXPECT_EQ(reply["detail"][0]["loc"], c.detail) << got.body;
    } else if (!c.detail.is_null()) {
      EXPECT_EQ(reply["detail"], c.detail) << got.body;
    }
    if (c.status != 200) continue;
    Reply read = call(port, "GET", "/api/v1/excel/" + reply["file_id"].get<std::string>());
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.json_body()["headers"], c.headers);
    EXPECT_EQ(read.json_body()["rows"], c.rows);
  }
}

// The answer's bytes are those JSON writes of {status, sheet_name, headers, rows, row_count},
// whether it fits one piece of the writing or spans many: duplicate headers (the right-hand
// value at the first one's place), quotes, line breaks, backslashes and non-ASCII texts, an
// empty row between; a sheet without rows, one of headers only; thousands of rows whose
// texts cross every piece's end.
TEST_F(WorkbookRoutesTest, ReadAnswerIsTheJsonOfTheTableByteForByte) {
  struct Case {
    const char* name;
    const char* script;  // writes sys.argv[1] with openpyxl
  } cases[] = {
      {"odd", R"PY(
ws.append(["Name", 'say "hi"', None, "Name", "tab\there", "é漢字"])
ws.append(["left", "back\\slash", "c\rd", "right", "line\nbreak", "ünï"])
ws.append([])
ws.append([None, None, "x", None, None, None, "far"])
)PY"},
      {"empty", ""},
      {"headers_only", R"PY(
ws.append(["a", "b", None, "d"])
)PY"},
      {"many_pieces", R"PY(
ws.append(["id", "text", "note \u00e9", "n"])
for r in range(20000):
    ws.append([f"r{r}", "t\"" * (r % 37), None if r % 5 else "\u00fc" * (r % 11), r * 7])
    if r % 1000 == 999:
        ws.append([])
)PY"},
  };
  sheets::ExcelManager registry;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = tmp_.path() / (std::string(c.name) + ".xlsx");
    calderix::testing::run_openpyxl(std::string("wb = openpyxl.Workbook()\nws = wb.active\n") + c.script +
                                        "\nwb.save(sys.argv[1])\nprint('{}')\n",
                                    {file.string()});
    auto rec = registry.add_file(file.string());
    ASSERT_TRUE(rec);
    Reply got = call(port, "GET", "/api/v1/excel/" + rec->id);
    ASSERT_EQ(got.status, 200) << got.body.substr(0, 300);
    json want = json::object();
    want["status"] = "success";
    want["sheet_name"] = file.filename().string();
    auto content = registry.get_sheet_content(rec->id);
    want["headers"] = content.headers;
    want["rows"] = content.rows();
    want["row_count"] = content.row_count();
    EXPECT_EQ(got.body, want.dump(-1, ' ', false, json::error_handler_t::replace));
    EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
    if (std::string(c.name) == "odd") {
      EXPECT_EQ(want["headers"], json::parse(R"(["Name","say \"hi\"","Column_2","Name","tab\there","é漢字","Column_6"])"));
      EXPECT_EQ(want["rows"][0].dump(),
                R"({"Name":"right","say \"hi\"":"back\\slash","Column_2":"c\rd","tab\there":"line\nbreak","é漢字":"ünï","Column_6":""})");
      EXPECT_EQ(want["rows"].size(), 3u);
    }
    if (std::string(c.name) == "many_pieces") {
      EXPECT_EQ(want["rows"].size(), 20019u);
      EXPECT_GT(got.body.size(), 1u << 20);
    }
  }
}

// A client that reads at a limited rate takes its answer in bursts with pauses between
// them (curl --limit-rate drains the socket buffers, then sleeps for its average). A pause
// longer than one piece used to be given is no reason to cut it: only taking nothing for
// the stated write deadline is.
TEST_F(WorkbookRoutesTest, AReaderThatPausesGetsTheWholeAnswer) {
  json rows = json::array();
  for (int i = 0; i < 40000; ++i)
    rows.push_back(json{{"name", "row " + std::to_string(i)}, {"text", std::string(120, 'a' + i % 26)}});
  Reply made = call(port, "POST", "/api/v1/excel/create", json{{"title", "Paused"}, {"content", rows}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string target = "/api/v1/excel/" + made.json_body()["file_id"].get<std::string>();

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;  // so the answer waits in the server, not in this socket
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval limit{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[16384];
  auto take = [&](std::size_t until) {
    while (got.size() < until) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  };
  take(64 * 1024);
  std::this_thread::sleep_for(std::chrono::seconds(35));  // longer than a piece was given
  take(SIZE_MAX);
  ::close(fd);
  ASSERT_EQ(status_of(got), 200);
  const auto at = got.find("Content-Length: ");
  ASSERT_NE(at, std::string::npos);
  const std::size_t length = std::stoull(got.substr(at + 16, got.find("\r\n", at) - at - 16));
  EXPECT_GT(length, 5u << 20);
  const std::size_t body = got.size() - (got.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, length) << "the answer was cut";
}

// A reader that stops taking its answer holds the piece being written, not its table: 16
// readers of one long answer that take 64 KB and stop hold a few pieces' worth together,
// and each of them, once it reads on, gets every byte a whole read gets.
// Readers of one workbook with shared strings (as Excel and LibreOffice save) hold its table
// of them once between them.
TEST_F(WorkbookRoutesTest, StalledReadersHoldTheirPieceNotTheirTable) {
  json rows = json::array();
  for (int i = 0; i < 40000; ++i)
    rows.push_back(json{{"name", "row " + std::to_string(i)}, {"text", std::string(100 + i % 40, 'a' + i % 26)}});
  Reply made = call(port, "POST", "/api/v1/excel/create", json{{"title", "Stalled"}, {"content", rows}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const auto shared = tmp_.path() / "shared.xlsx";
  auto wrote = process::run("/usr/bin/python3", {(calderix::testing::source_dir() / "tests/fixtures/xlsx/large_sheets.py").string(),
                                                 "shared_texts", shared.string(), "40000", "140"});
  ASSERT_TRUE(wrote.ok()) << wrote.err;
  sheets::ExcelManager registry;
  auto rec = registry.add_file(shared.string());
  ASSERT_TRUE(rec);
  for (const std::string& target : {"/api/v1/excel/" + made.json_body()["file_id"].get<std::string>(),
                                   "/api/v1/excel/" + rec->id}) {
    SCOPED_TRACE(target);
    const Reply whole = call(port, "GET", target, "", {}, 120);
    ASSERT_EQ(whole.status, 200);
    ASSERT_GT(whole.body.size(), 5u << 20);
    // That answer's share is given back once the server has closed its connection.
    while (sheets::streamed_reads().readers != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    constexpr int kReaders = 16;
    std::vector<int> fds;
    std::vector<std::string> got(kReaders);
    char buf[16384];
    std::uint64_t one = 0;  // what the first reader holds, stalled, alone
    for (int i = 0; i < kReaders; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      const int small = 4096;  // so the answer waits in the server, not in this socket
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      timeval limit{120, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      while (got[i].size() < 64 * 1024) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got[i].append(buf, static_cast<size_t>(n));
      }
      fds.push_back(fd);
      if (i == 0) one = sheets::streamed_reads().bytes;
    }
    // Every reader has its answer under way (each took 64 KB of it) and now takes nothing.
    const auto held = sheets::streamed_reads();
    EXPECT_EQ(held.readers, static_cast<std::size_t>(kReaders));
    // A piece of 256 KB and the reading's buffers each, where the table alone is megabytes;
    // the shared strings once.
    EXPECT_LT(held.bytes, one + (kReaders - 1) * (2ull << 20)) << held.bytes / kReaders << " bytes a reader";
    for (int i = 0; i < kReaders; ++i) {
      for (;;) {
        const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
        if (n <= 0) break;
        got[i].append(buf, static_cast<size_t>(n));
      }
      ::close(fds[i]);
      ASSERT_EQ(status_of(got[i]), 200);
      EXPECT_TRUE(got[i].substr(got[i].find("\r\n\r\n") + 4) == whole.body) << "reader " << i;
    }
    while (sheets::streamed_reads().readers != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A reader stalled in a table of 16,384 long headers is counted for what its answer holds: a
// row of it is longer than a piece, so the piece the connection holds is as long as the row
// (the first one the head and a row), beside the headers.
TEST_F(WorkbookRoutesTest, AStalledReaderOfAWideTableIsCountedForThePieceItHolds) {
  const auto file = tmp_.path() / "wide_head.xlsx";
  auto made = process::run("/usr/bin/python3", {(calderix::testing::source_dir() / "tests/fixtures/xlsx/large_sheets.py").string(),
                                                "wide_head", file.string(), "200", "12"});
  ASSERT_TRUE(made.ok()) << made.err;
  sheets::ExcelManager registry;
  auto rec = registry.add_file(file.string());
  ASSERT_TRUE(rec);
  const std::string target = "/api/v1/excel/" + rec->id;
  const Reply whole = call(port, "GET", target, "", {}, 120);
  ASSERT_EQ(whole.status, 200);
  const json answer = json::parse(whole.body);
  std::uint64_t headers = 0;
  for (const auto& h : answer["headers"]) headers += h.get<std::string>().size();
  const std::size_t head = whole.body.find(R"("rows":[)") + 8;
  const std::size_t first_piece = head + answer["rows"][0].dump(-1, ' ', false, json::error_handler_t::replace).size();
  ASSERT_GT(first_piece, 6u << 20);
  while (sheets::streamed_reads().readers != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;  // so the answer waits in the server, not in this socket
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval limit{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[16384];
  while (got.size() < 64 * 1024) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  // The first piece is made and being written: the answer holds it, and the headers twice (the
  // header row read and the answer's headers), at least.
  const auto held = sheets::streamed_reads();
  EXPECT_EQ(held.readers, 1u);
  EXPECT_GE(held.bytes, 2 * headers + first_piece) << "counted " << held.bytes;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(got.substr(got.find("\r\n\r\n") + 4) == whole.body);
}

// A workbook saved over in place (a script writing to the same path, not by a rename) while a
// reader is part way through its answer: the reader gets the table its head announced, or an
// answer cut short, never a complete answer of rows no version of the file holds.
TEST_F(WorkbookRoutesTest, AWorkbookSavedInPlaceMidAnswerNeverGivesAnotherTable) {
  const auto file = tmp_.path() / "rewritten.xlsx";
  auto made = process::run("/usr/bin/python3", {(calderix::testing::source_dir() / "tests/fixtures/xlsx/large_sheets.py").string(),
                                                "rewritten", file.string()});
  ASSERT_TRUE(made.ok()) << made.err;
  sheets::ExcelManager registry;
  auto rec = registry.add_file(file.string());
  ASSERT_TRUE(rec);
  const std::string target = "/api/v1/excel/" + rec->id;
  const Reply whole = call(port, "GET", target, "", {}, 120);
  ASSERT_EQ(whole.status, 200);
  ASSERT_GT(whole.body.size(), 10u << 20);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;  // so the answer waits in the server, not in this socket
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval limit{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[16384];
  while (got.size() < 64 * 1024) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  {
    std::ifstream in(file.string() + ".next", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::ofstream over(file, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    over.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  ASSERT_EQ(status_of(got), 200);
  const std::string body = got.substr(got.find("\r\n\r\n") + 4);
  if (body.size() == whole.body.size()) EXPECT_TRUE(body == whole.body) << "a complete answer of another table";
  else EXPECT_LT(body.size(), whole.body.size());
}

// A client that goes away in the middle of a long answer ends it: the server goes on answering
// (a HEAD gives the whole length and no body) and stops with nothing left writing.
TEST_F(WorkbookRoutesTest, AClientLeavingMidAnswerEndsIt) {
  const auto file = tmp_.path() / "far_total.xlsx";
  auto made = process::run("/usr/bin/python3", {(calderix::testing::source_dir() / "tests/fixtures/xlsx/large_sheets.py").string(),
                                                "far_total", file.string(), "0"});
  ASSERT_TRUE(made.ok()) << made.err;
  sheets::ExcelManager registry;
  auto rec = registry.add_file(file.string());
  ASSERT_TRUE(rec);
  const std::string target = "/api/v1/excel/" + rec->id;
  std::string length;
  for (int round = 0; round < 3; ++round) {
    int fd = calderix::testing::connect_to(port);
    ASSERT_GE(fd, 0);
    timeval limit{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[65536];
    while (got.size() < (1u << 20)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    ASSERT_EQ(status_of(got), 200);
    const auto at = got.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos);
    length = got.substr(at + 16, got.find("\r\n", at) - at - 16);
  }
  const std::string head = raw_reply(port, "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 120);
  EXPECT_EQ(status_of(head), 200);
  EXPECT_NE(head.find("Content-Length: " + length + "\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head.substr(head.size() - 100);
  EXPECT_GT(std::stoull(length), 300ull << 20);
  EXPECT_EQ(call(port, "GET", "/api/v1/excel/list").status, 200);
  api_server_manager().shutdown();
  EXPECT_FALSE(api_server_manager().is_running());
}

}  // namespace
}  // namespace calderix::api::testing
