// The XLSX engine's typed sheet reads and sheet row writes on workbooks openpyxl made, read
// back with openpyxl.
#include <filesystem>

#include "core/sheets/xlsx.h"
#include "nodes_support.h"

namespace calderix::workflow::testing {
namespace {

namespace fs = std::filesystem;
namespace xlsx = sheets::xlsx;

// The active sheet is the second one, so a read that falls back to the active sheet cannot pass by
// taking the first. The two appends fill rows 1 and 2 of 'Data', and writing A5 directly leaves
// rows 3 and 4 without cells.
fs::path openpyxl_book(const TempDir& tmp) {
  fs::path p = tmp / "book.xlsx";
  openpyxl(
      "import datetime\n"
      "wb = openpyxl.Workbook()\n"
      "ws = wb.active\nws.title = 'First'\nws['A1'] = 'keep me'\n"
      "d = wb.create_sheet('Data')\n"
      "d.append(['name', 'n', 'x', 'ok', None, 'when'])\n"
      "d.append(['Lan', 3, 2.5, True, None, datetime.datetime(2024, 5, 6, 7, 8, 9)])\n"
      "d['A5'] = 'after a gap'\n"
      "wb.active = 1\n"
      "wb.save(path)\n",
      p);
  return p;
}

TEST(XlsxSheetValues, TypedCellsOfANamedOrTheActiveSheet) {
  TempDir tmp;
  fs::path p = openpyxl_book(tmp);
  auto data = xlsx::read_sheet(p, "Data");
  EXPECT_EQ(data.name, "Data");
  // last_row() is a row number while rows holds just the rows that have cells: here rows 1, 2 and
  // 5, so 5 against 3.
  ASSERT_EQ(data.last_row(), 5u);
  ASSERT_EQ(data.rows.size(), 3u);  // rows 3 and 4 hold nothing
  const auto& r = *data.row(2);
  ASSERT_EQ(r.size(), 5u);  // E2 is empty
  // value() counts the cells present and find() takes a zero-based column. With E2 empty, find(4)
  // misses, while value(4) is the fifth cell present, F2, whose date is read as text.
  EXPECT_EQ(std::get<std::string>(r.value(0)), "Lan");
  EXPECT_EQ(std::get<long long>(r.value(1)), 3);
  EXPECT_EQ(std::get<double>(r.value(2)), 2.5);
  EXPECT_EQ(std::get<bool>(r.value(3)), true);
  EXPECT_FALSE(r.find(4));
  EXPECT_EQ(std::get<std::string>(r.value(4)), "2024-05-06 07:08:09");
  EXPECT_EQ(data.row(3), nullptr);
  EXPECT_EQ(std::get<std::string>(data.row(5)->value(0)), "after a gap");
  EXPECT_EQ(xlsx::read_sheet(p, "").name, "Data");         // the active sheet
  EXPECT_EQ(xlsx::read_sheet(p, "Missing").name, "Data");  // no such sheet: the active one
  calderix::testing::write_file(tmp / "not.xlsx", "plain text");
  EXPECT_THROW(xlsx::read_sheet(tmp / "not.xlsx", ""), Error);
}

TEST(XlsxSheetRows, AppendReplaceAndAddLeaveOtherSheetsAlone) {
  TempDir tmp;
  fs::path p = openpyxl_book(tmp);
  // The last argument chooses between adding below the existing rows (false) and replacing them
  // (true). 'Data' ends at row 5, so this row becomes row 6.
  xlsx::write_sheet_rows(p, "Data", {{std::string("Minh"), 4LL, 1.25, false}}, false);
  xlsx::write_sheet_rows(p, "New sheet", {{std::string("h")}, {std::string(" spaced "), std::monostate{}, 7LL}}, false);
  xlsx::write_sheet_rows(p, "First", {{std::string("only")}}, true);
  Json got = Json::parse(openpyxl(
      "wb = openpyxl.load_workbook(path)\n"
      "print(json.dumps({ws.title: [list(r) for r in ws.iter_rows(values_only=True)] for ws in wb.worksheets}, default=str))",
      p));
  EXPECT_EQ(got["First"], Json::parse(R"([["only"]])"));
  // openpyxl also yields the empty rows 3 and 4, so index 5 is row 6. Rows are padded to the
  // sheet's six columns, hence the two trailing nulls after four written values.
  ASSERT_EQ(got["Data"].size(), 6u);
  EXPECT_EQ(got["Data"][5], Json::parse(R"(["Minh", 4, 1.25, false, null, null])"));
  EXPECT_EQ(got["Data"][4][0], "after a gap");
  EXPECT_EQ(got["New sheet"], Json::parse(R"([["h", null, null], [" spaced ", null, 7]])"));
}

}  // namespace
}  // namespace calderix::workflow::testing
