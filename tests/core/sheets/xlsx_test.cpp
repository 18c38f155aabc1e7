#include "core/sheets/xlsx.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/sheets/openpyxl_helper.h"
#include "core/util/error.h"
#include "fakes/test_support.h"

namespace calderix::sheets::xlsx {
namespace {

namespace fs = std::filesystem;
using calderix::testing::run_openpyxl;
using calderix::testing::source_path;
using calderix::testing::TempDir;
using calderix::testing::trimmed;
using json = nlohmann::ordered_json;

fs::path make_rich(const TempDir& dir) {
  fs::path p = dir / "rich.xlsx";
  auto r = process::run("/usr/bin/python3",
                        {source_path("tests/fixtures/xlsx/rich_workbook.py").string(), p.string()});
  EXPECT_TRUE(r.ok()) << r.err;
  return p;
}

json entries(const fs::path& p) { return run_openpyxl("print(json.dumps(entries(sys.argv[1])))", {p.string()}); }

ColumnPicker column(std::uint32_t c) {
  return [c](const std::vector<std::string>&) { return c; };
}

TEST(Xlsx, ReadsTheActiveSheetAsOpenpyxlReadsStoredResults) {
  TempDir dir;
  auto path = make_rich(dir);
  auto table = read_active_sheet(path);
  EXPECT_EQ(table.name, "Data");
  auto theirs = run_openpyxl(
      "wb = openpyxl.load_workbook(sys.argv[1], data_only=True)\nprint(json.dumps(rows_of(wb.active)))",
      {path.string()});
  EXPECT_EQ(trimmed(table.rows), theirs);
  // The cases that matter, spelt out.
  ASSERT_EQ(table.rows.size(), 7u);
  EXPECT_EQ(table.rows[0], (std::vector<std::string>{"Name", "Value", "", "Name", "When", "Calc"}));
  EXPECT_EQ(table.rows[1], (std::vector<std::string>{"Bold tail", "1.5", "inline", "dup",
                                                     "2024-01-31T12:00:00", "3"}));
  EXPECT_EQ(table.rows[2][4], "2023-03-15T00:00:00");  // custom format yyyy-mm-dd
  EXPECT_EQ(table.rows[3][4], "18:00:00");             // custom time format, below one day
  EXPECT_EQ(table.rows[4], (std::vector<std::string>{"xy", "3.0000000000000004", "True", "ab", "#DIV/0!"}));
  EXPECT_TRUE(table.rows[5].empty());
  EXPECT_EQ(table.rows[6].back(), "beyond");
  EXPECT_EQ(sheet_names(path), (std::vector<std::string>{"Other", "Data"}));
}

TEST(Xlsx, ReadsWhatOpenpyxlWrites) {
  TempDir dir;
  fs::path path = dir / "theirs.xlsx";
  run_openpyxl(R"PY(
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "First"
ws.append(["Name", "Qty", None, "When", "Ok"])
ws.append(["é漢字 text", 3, 0.1, datetime.datetime(2025, 1, 31, 15, 45, 0, 250000), False])
ws.append([" padded ", 12345678.9, 1e-7, datetime.date(1900, 2, 1), True])
ws["F3"] = "=SUM(B2:B3)"
ws["D4"] = 61
ws["D4"].number_format = "d-mmm-yy"
ws2 = wb.create_sheet("Second")
ws2["A1"] = "other sheet"
wb.active = 1
wb.save(sys.argv[1])
print("{}")
)PY",
               {path.string()});
  auto table = read_active_sheet(path);
  EXPECT_EQ(table.name, "Second");
  run_openpyxl("wb = openpyxl.load_workbook(sys.argv[1]); wb.active = 0; wb.save(sys.argv[1]); print('{}')",
               {path.string()});
  table = read_active_sheet(path);
  EXPECT_EQ(table.name, "First");
  auto theirs = run_openpyxl(
      "wb = openpyxl.load_workbook(sys.argv[1], data_only=True)\nprint(json.dumps(rows_of(wb.active)))",
      {path.string()});
  EXPECT_EQ(trimmed(table.rows), theirs);
  EXPECT_EQ(table.rows[1][3], "2025-01-31T15:45:00.250000");
  EXPECT_EQ(table.rows[2][0], " padded ");
  EXPECT_EQ(table.rows[2][1], "12345678.9");
  EXPECT_EQ(table.rows[2][2], "1e-07");
  EXPECT_EQ(table.rows[3][3], "1900-03-01T00:00:00");
}

TEST(Xlsx, CellWriteChangesOnlyTheSheetAndKeepsEveryOtherEntryByteForByte) {
  TempDir dir;
  auto path = make_rich(dir);
  auto before = entries(path);

  write_cell(path, 2, column(1), "new");  // B2: styled bold, two decimals
  auto after = entries(path);
  ASSERT_EQ(after.size(), before.size());
  for (auto& [name, hash] : before.items()) {
    bool changed = name == "xl/worksheets/sheet2.xml" || name == "xl/workbook.xml";
    EXPECT_EQ(after[name] != hash, changed) << name;
  }

  write_cell(path, 2, column(5), "=1+1");  // F2: a formula that calcChain names
  auto third = entries(path);
  EXPECT_FALSE(third.contains("xl/calcChain.xml"));
  for (const char* same : {"xl/media/image1.png", "xl/drawings/drawing1.xml", "xl/worksheets/sheet1.xml",
                           "xl/styles.xml", "xl/sharedStrings.xml", "xl/workbook.xml",
                           "xl/drawings/_rels/drawing1.xml.rels", "xl/worksheets/_rels/sheet1.xml.rels"})
    EXPECT_EQ(third[same], after[same]) << same;

  write_cell(path, 3, column(5), "master gone");  // F3: master of the shared formula F3:F4
  write_cell(path, 9, column(7), std::string("\x01 ctl\x02 ", 7) + "\xEF\xBF\xBE");  // H9: a new row and cell

  auto seen = run_openpyxl(R"PY(
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb["Data"]
print(json.dumps({
  "active": wb.active.title,
  "B2": ws["B2"].value, "B2_bold": ws["B2"].font.b, "B2_format": ws["B2"].number_format,
  "B2_type": ws["B2"].data_type,
  "F2": ws["F2"].value, "F2_type": ws["F2"].data_type,
  "F3": ws["F3"].value, "F4": ws["F4"].value,
  "H9": ws["H9"].value,
  "full_calc": bool(wb.calculation.fullCalcOnLoad),
  "other": wb["Other"]["A1"].value, "images": len(wb["Other"]._images),
}))
)PY",
                           {path.string()});
  EXPECT_EQ(seen["active"], "Data");
  EXPECT_EQ(seen["B2"], "new");
  EXPECT_EQ(seen["B2_bold"], true);
  EXPECT_EQ(seen["B2_format"], "0.00");
  EXPECT_EQ(seen["B2_type"], "s");
  EXPECT_EQ(seen["F2"], "=1+1");
  EXPECT_EQ(seen["F2_type"], "s");  // text, never a formula
  EXPECT_EQ(seen["F3"], "master gone");
  EXPECT_EQ(seen["F4"], "=B4*2");  // the shared formula lives on in the rest of its group
  EXPECT_EQ(seen["H9"], " ctl ");
  EXPECT_EQ(seen["full_calc"], true);
  EXPECT_EQ(seen["other"], "dup");
  EXPECT_EQ(seen["images"], 1);

  auto table = read_active_sheet(path);
  ASSERT_EQ(table.rows.size(), 9u);
  EXPECT_EQ(table.rows[8][7], " ctl ");
  EXPECT_EQ(table.rows[3][5], "10");  // cached result of the group's other cell kept
  // No temporary file is left beside the workbook.
  int files = 0;
  for (auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// Writing over the master of a shared formula hands the formula to the next cell of the
// group, moved as openpyxl (and Excel) move it.
TEST(Xlsx, SharedFormulaMasterHandsOverToTheNextCellOfItsGroup) {
  TempDir dir;
  fs::path path = dir / "shared.xlsx";
  run_openpyxl(R"PY(
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
f = 'SUM($B1:B1)&"B1"&\'My Sheet\'!C1&LOG10(A1)&$A$1&Table1[Col]&B$1'
rows = "".join(f'<row r="{r}"><c r="A{r}"><v>{r}</v></c><c r="D{r}"><f t="shared" si="3"' +
               (f' ref="D1:D3">{f.replace("&", "&amp;")}</f>' if r == 1 else '/>') + '<v>0</v></c></row>'
               for r in (1, 2, 3))
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("[Content_Types].xml", '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
               '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
               '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
               '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>')
    z.writestr("_rels/.rels", f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
    z.writestr("xl/workbook.xml", f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets><extLst/></workbook>')
    z.writestr("xl/_rels/workbook.xml.rels", f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
    z.writestr("xl/worksheets/sheet1.xml", f'<worksheet xmlns="{MAIN}"><sheetData>{rows}</sheetData></worksheet>')
print("{}")
)PY",
               {path.string()});
  auto before = run_openpyxl("ws = openpyxl.load_workbook(sys.argv[1]).active\nprint(json.dumps([ws['D2'].value, ws['D3'].value]))",
                             {path.string()});
  write_cell(path, 1, column(3), "plain");
  auto after = run_openpyxl(
      "wb = openpyxl.load_workbook(sys.argv[1])\nws = wb.active\n"
      "print(json.dumps([ws['D1'].value, ws['D2'].value, ws['D3'].value, bool(wb.calculation.fullCalcOnLoad)]))",
      {path.string()});
  EXPECT_EQ(after[0], "plain");
  EXPECT_EQ(after[1], before[0]);
  EXPECT_EQ(after[2], before[1]);
  EXPECT_EQ(after[1], "=SUM($B2:B2)&\"B1\"&'My Sheet'!C2&LOG10(A2)&$A$1&Table1[Col]&B$1");
  EXPECT_EQ(after[3], true);  // calcPr placed before extLst, where the schema wants it
}

TEST(Xlsx, CreatedWorkbookOpensInOpenpyxlWithTextNeverAFormula) {
  TempDir dir;
  fs::path path = dir / "sub" / "made.xlsx";
  create_workbook(path, "Sheet1",
                  {{std::string("a"), std::string("b"), std::string("c"), std::string("d")},
                   {std::string("=SUM(A1)"), 42LL, 1.5, true},
                   {std::monostate{}, std::string("ctl\x01x"), std::string(" é漢 <&> "), -0.25}});
  auto seen = run_openpyxl(R"PY(
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.active
print(json.dumps({"title": ws.title, "A2": ws["A2"].value, "A2_type": ws["A2"].data_type,
                  "rows": [[c.value for c in r] for r in ws.iter_rows()]}))
)PY",
                           {path.string()});
  EXPECT_EQ(seen["title"], "Sheet1");
  EXPECT_EQ(seen["A2_type"], "s");
  EXPECT_EQ(seen["rows"], json::parse(R"J([["a","b","c","d"],["=SUM(A1)",42,1.5,true],[null,"ctlx"," é漢 <&> ",-0.25]])J"));
  auto table = read_active_sheet(path);
  EXPECT_EQ(table.rows[1], (std::vector<std::string>{"=SUM(A1)", "42", "1.5", "True"}));
}

TEST(Xlsx, ReadOnlyWorkbookIsRefusedAndLeftUntouched) {
  TempDir dir;
  auto path = make_rich(dir);
  std::string bytes = calderix::testing::read_file(path);
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_THROW(write_cell(path, 2, column(0), "x"), calderix::Error);
  fs::permissions(path, fs::perms::owner_all);
  EXPECT_EQ(calderix::testing::read_file(path), bytes);
  // A picker that refuses leaves the file untouched as well.
  EXPECT_THROW(write_cell(path, 2,
                          [](const std::vector<std::string>&) -> std::uint32_t {
                            throw calderix::Error::not_found("Column 'Nope' not found");
                          },
                          "x"),
               calderix::Error);
  EXPECT_EQ(calderix::testing::read_file(path), bytes);
}

TEST(Xlsx, PickerSeesTheFirstRowAsTheReaderGivesIt) {
  TempDir dir;
  auto path = make_rich(dir);
  std::vector<std::string> seen;
  write_cell(path, 2, [&](const std::vector<std::string>& first) {
    seen = first;
    return 0u;
  }, "x");
  EXPECT_EQ(seen, (std::vector<std::string>{"Name", "Value", "", "Name", "When", "Calc"}));
}

TEST(Xlsx, CellLimitRefusesTheRead) {
  TempDir dir;
  auto path = make_rich(dir);
  Limits small;
  small.max_cells = 5;
  try {
    read_active_sheet(path, small);
    FAIL() << "read a sheet over the cell limit";
  } catch (const calderix::Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_NE(std::string(e.what()).find("more than 5 cells"), std::string::npos);
  }
}

// Every hostile or odd workbook of the fixtures folder reads as its .expected.json says
// (member "xlsx": the rows, or {"error": start of the error text}); an expected reading
// without its workbook fails too.
TEST(Xlsx, FixturesReadAsExpected) {
  int seen = 0;
  for (auto& e : fs::directory_iterator(source_path("tests/fixtures/xlsx"))) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".xlsx.expected.json")) {
      EXPECT_TRUE(fs::exists(e.path().parent_path() / name.substr(0, name.size() - 14))) << name;
      continue;
    }
    if (e.path().extension() != ".xlsx") continue;
    ++seen;
    SCOPED_TRACE(name);
    auto expected = json::parse(calderix::testing::read_file(e.path().string() + ".expected.json"), nullptr, false);
    ASSERT_TRUE(expected.is_object() && expected.contains("xlsx"));
    const json& want = expected["xlsx"];
    if (want.is_object()) {
      try {
        read_active_sheet(e.path());
        ADD_FAILURE() << "read without error";
      } catch (const calderix::Error& err) {
        EXPECT_EQ(std::string(err.what()).rfind(want["error"].get<std::string>(), 0), 0u) << err.what();
      }
    } else {
      EXPECT_EQ(trimmed(read_active_sheet(e.path()).rows), want);
    }
  }
  EXPECT_GE(seen, 11);
}

TEST(Xlsx, NumberTextIsShortestRoundTrip) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{3, "3"}, {1.5, "1.5"}, {0.1, "0.1"}, {-0.25, "-0.25"}, {1e-7, "1e-07"},
               {3.0000000000000004, "3.0000000000000004"}, {123456789012, "123456789012"},
               {1e16, "1e+16"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (auto& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.value;
}

TEST(Xlsx, ColumnLettersAndXmlSafeText) {
  EXPECT_EQ(column_letters(0), "A");
  EXPECT_EQ(column_letters(25), "Z");
  EXPECT_EQ(column_letters(26), "AA");
  EXPECT_EQ(column_letters(16383), "XFD");
  EXPECT_EQ(xml_safe_text(std::string("a\x00" "b\x1f" "\tc\n", 7)), "ab\tc\n");
  EXPECT_EQ(xml_safe_text("x\xEF\xBF\xBFy"), "xy");
}

}  // namespace
}  // namespace calderix::sheets::xlsx
