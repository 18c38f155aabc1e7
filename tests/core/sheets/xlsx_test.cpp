#include "core/sheets/xlsx.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/sheets/openpyxl_helper.h"
#include "core/util/cancel.h"
#include "core/util/error.h"
#include "core/util/process.h"
#include "fakes/fixture_cases.h"
#include "fakes/test_support.h"

namespace calderix::sheets::xlsx {
namespace {

namespace fs = std::filesystem;
using calderix::testing::dense;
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
  auto sheet = read_active_sheet(path);
  EXPECT_EQ(sheet.name, "Data");
  EXPECT_EQ(sheet.width, 7u);
  auto theirs = run_openpyxl(
      "wb = openpyxl.load_workbook(sys.argv[1], data_only=True)\nprint(json.dumps(rows_of(wb.active)))",
      {path.string()});
  EXPECT_EQ(trimmed(sheet), theirs);
  // The cases that matter, spelt out.
  auto table = dense(sheet);
  ASSERT_EQ(table.size(), 7u);
  EXPECT_EQ(table[0], (std::vector<std::string>{"Name", "Value", "", "Name", "When", "Calc"}));
  EXPECT_EQ(table[1], (std::vector<std::string>{"Bold tail", "1.5", "inline", "dup",
                                                "2024-01-31 12:00:00", "3"}));
  EXPECT_EQ(table[2][4], "2023-03-15 00:00:00");  // custom format yyyy-mm-dd
  EXPECT_EQ(table[3][4], "18:00:00");             // custom time format, below one day
  EXPECT_EQ(table[4], (std::vector<std::string>{"xy", "3.0000000000000004", "True", "ab", "#DIV/0!"}));
  EXPECT_TRUE(table[5].empty());
  EXPECT_EQ(table[6].back(), "beyond");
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
  EXPECT_EQ(read_active_sheet(path).name, "Second");
  run_openpyxl("wb = openpyxl.load_workbook(sys.argv[1]); wb.active = 0; wb.save(sys.argv[1]); print('{}')",
               {path.string()});
  auto sheet = read_active_sheet(path);
  EXPECT_EQ(sheet.name, "First");
  auto theirs = run_openpyxl(
      "wb = openpyxl.load_workbook(sys.argv[1], data_only=True)\nprint(json.dumps(rows_of(wb.active)))",
      {path.string()});
  EXPECT_EQ(trimmed(sheet), theirs);
  auto table = dense(sheet);
  EXPECT_EQ(table[1][3], "2025-01-31 15:45:00.250000");
  EXPECT_EQ(table[2][0], " padded ");
  EXPECT_EQ(table[2][1], "12345678.9");
  EXPECT_EQ(table[2][2], "1e-07");
  EXPECT_EQ(table[3][3], "1900-03-01 00:00:00");
}

// Rows pulled one at a time read the file that was opened, pass after pass, whatever is
// renamed over its path meanwhile; a read opened after the rename reads the new file's own
// shared strings, not the table the first read still holds.
TEST(Xlsx, PulledRowsReadTheFileOpenedAndSharedStringsFollowTheirFile) {
  TempDir dir;
  auto make = [&](const std::string& name, const char* rows) {
    const fs::path out = dir.path() / name;
    auto r = process::run("/usr/bin/python3", {(calderix::testing::source_dir() / "tests/fixtures/xlsx/large_sheets.py").string(),
                                               "shared_texts", out.string(), rows, "60"});
    EXPECT_TRUE(r.ok()) << r.err;
    return out;
  };
  const fs::path path = make("book.xlsx", "50"), other = make("other.xlsx", "70");
  auto texts = [](RowPuller& pull) {
    std::vector<std::string> out;
    while (const SheetRow* row = pull.next()) out.push_back(std::string(row->text_at(1)));
    return out;
  };
  auto sheet_texts = [](const fs::path& file) {
    std::vector<std::string> out;
    for (const auto& row : read_active_sheet(file).rows) out.push_back(std::string(row.text_at(1)));
    return out;
  };
  const auto first = sheet_texts(path), second = sheet_texts(other);
  ASSERT_EQ(first.size(), 51u);
  ASSERT_EQ(second.size(), 71u);
  RowPuller pull(path);
  EXPECT_EQ(texts(pull), first);
  EXPECT_EQ(pull.summary().last_row, 51u);
  fs::copy_file(other, dir.path() / "next.xlsx");
  fs::rename(dir.path() / "next.xlsx", path);
  pull.restart();
  EXPECT_EQ(texts(pull), first);
  RowPuller fresh(path);
  EXPECT_EQ(texts(fresh), second);
  EXPECT_NE(fresh.shared_strings(), pull.shared_strings());
  // Two reads of one file at once hold one table.
  RowPuller again(path);
  EXPECT_EQ(again.shared_strings(), fresh.shared_strings());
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

  auto table = dense(read_active_sheet(path));
  ASSERT_EQ(table.size(), 9u);
  EXPECT_EQ(table[8][7], " ctl ");
  EXPECT_EQ(table[3][5], "10");  // cached result of the group's other cell kept
  // No temporary file is left beside the workbook.
  int files = 0;
  for (auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// A write killed mid-way leaves its temporary file; the next write removes it (its lock is
// free). libzip writes into that file itself, so it leaves none of its own beside it.
TEST(Xlsx, WriteRemovesTemporaryFilesOfKilledWrites) {
  TempDir dir;
  auto path = make_rich(dir);
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::vector<std::string> stale = {fmt::format(".rich.xlsx.tmp-{}-0a1b2c3d4e5f", gone)};
  const std::string live = fmt::format(".rich.xlsx.tmp-{}-1", ::getpid());
  for (const auto& name : stale) calderix::testing::write_file(dir / name, "partial");
  calderix::testing::write_file(dir / live, "partial");
  calderix::testing::write_file(dir / ".notes", "mine");
  write_cell(path, 2, column(0), "after");
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(dir / live));
  EXPECT_TRUE(fs::exists(dir / ".notes"));
  EXPECT_EQ(read_active_sheet(path).row(2)->text_at(0), "after");
}

// A save swept by pid alone: one cell write deleted a user's ".report.xlsx.tmp-99999-backup",
// "…tmp-424242-old.xlsx" and "…tmp-99998-", and a save in another pid namespace swept the
// other's live file (whose pid it cannot see), failing it. A save holds the lock on its own
// file from its first byte to its rename, and a sweep removes only files of exactly our names
// whose lock is free.
TEST(Xlsx, ASaveSweepsOnlyItsOwnFreeFilesAndSavesInTwoPidNamespacesBothSucceed) {
  TempDir dir;
  auto path = make_rich(dir);
  const std::vector<std::string> users = {".rich.xlsx.tmp-99999-backup", ".rich.xlsx.tmp-424242-old.xlsx",
                                          ".rich.xlsx.tmp-99998-", ".rich.xlsx.tmp-99997-notes.txt"};
  for (const auto& name : users) calderix::testing::write_file(dir / name, "the user's");
  // A live save of a process this one cannot see (another namespace): its file is held.
  const fs::path live = dir / ".rich.xlsx.tmp-999999-0123456789ab";
  calderix::testing::write_file(live, "partial");
  const int lock = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  write_cell(path, 2, column(0), "after");
  for (const auto& name : users) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(live));
  ::close(lock);
  EXPECT_EQ(read_active_sheet(path).row(2)->text_at(0), "after");

  // Two studios saving the one workbook, one inside another pid namespace.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a pid namespace";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t outer = ::fork();
  if (outer == 0) {
    ::close(out[0]);
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(3);
    const pid_t inner = ::fork();  // the namespace's first process
    if (inner == 0) {
      std::string failures;
      for (int i = 0; i < 30; ++i) {
        try {
          write_cell(path, 3, column(0), fmt::format("inner {}", i));
        } catch (const std::exception& e) {
          failures += std::string(e.what()) + "\n";
        }
      }
      [[maybe_unused]] auto n = ::write(out[1], failures.data(), failures.size());
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(inner, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
  }
  ::close(out[1]);
  std::string failures;
  for (int i = 0; i < 30; ++i) {
    try {
      write_cell(path, 4, column(0), fmt::format("outer {}", i));
    } catch (const std::exception& e) {
      failures += std::string(e.what()) + "\n";
    }
  }
  std::string inner_failures;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) inner_failures.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(outer, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot make a pid namespace here";
  EXPECT_EQ(failures, "");
  EXPECT_EQ(inner_failures, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The saves are whole (which of two saves at once wins is not this test's matter).
  EXPECT_NO_THROW(read_active_sheet(path));
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".rich.xlsx.tmp-")) {
      EXPECT_TRUE(std::find(users.begin(), users.end(), name) != users.end() || e.path() == live) << name;
    }
  }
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
  EXPECT_EQ(read_active_sheet(path).row(2)->texts(), (std::vector<std::string>{"=SUM(A1)", "42", "1.5", "True"}));
}

// A date cell is written as a serial under a date style of its shape, in a new workbook and in
// every existing one (1900 and 1904 date systems, styles of its own kept): openpyxl reads the
// datetime or time our reader read it as. A workbook without styles gets the date's text.
// What is no date or time as the reader gives one (a duration, a date before 1900, another
// form) is no date cell.
TEST(Xlsx, DateCellsShowTheDateTheyWereReadAsInEveryWorkbook) {
  const char* texts[] = {"2024-01-31 00:00:00", "2024-01-31 18:30:05.250000", "2024-02-29", "18:00:00",
                         "1900-01-15 00:00:00", "1900-03-01 00:00:00"};
  std::vector<CellValue> row = {std::string("id")};
  for (const char* t : texts) {
    auto d = date_cell(t);
    ASSERT_TRUE(d) << t;
    row.emplace_back(*d);
  }
  for (const char* t : {"5:00:00", "10 days, 15:10:10", "1899-12-31 00:00:00", "2023-02-29", "2024-01-31T00:00:00",
                        "2024-01-31 00:00:00.5", "24:00:00", "2024-01-31 ", "Jan 31"})
    EXPECT_FALSE(date_cell(t)) << t;
  // Each cell of sheet "S" with the kind openpyxl gives it.
  auto typed = [](const fs::path& p) {
    return run_openpyxl("wb = openpyxl.load_workbook(sys.argv[1])\n"
                        "print(json.dumps([[type(v).__name__, str(v)] for v in next(wb['S'].iter_rows(values_only=True))]))",
                        {p.string()});
  };
  json want = json::array({{"str", "id"}});
  for (const char* t : {"2024-01-31 00:00:00", "2024-01-31 18:30:05.250000", "2024-02-29 00:00:00"})
    want.push_back({"datetime", t});
  want.push_back({"time", "18:00:00"});
  want.push_back({"datetime", "1900-01-15 00:00:00"});
  want.push_back({"datetime", "1900-03-01 00:00:00"});
  TempDir dir;
  struct Case {
    const char* name;
    const char* made;  // Python making the workbook at sys.argv[1]; none for a new one
    bool replace;
    bool date1904;  // dates before 1904 it cannot hold: their texts
  } cases[] = {
      {"new", nullptr, false, false},
      {"openpyxl, a sheet added", "wb = openpyxl.Workbook()\nwb.active.append(['kept'])\n", false, false},
      {"openpyxl, its sheet replaced, its own date style kept",
       "wb = openpyxl.Workbook()\nws = wb.create_sheet('S')\nws.append([datetime.date(2020, 5, 6)])\n"
       "wb['Sheet']['A1'] = datetime.datetime(2021, 1, 2, 3, 4)\n",
       true, false},
      {"1904 date system", "wb = openpyxl.Workbook()\nwb.epoch = openpyxl.utils.datetime.CALENDAR_MAC_1904\n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / (std::to_string(&c - cases) + ".xlsx");
    if (!c.made) {
      create_workbook(p, "S", {row});
    } else {
      run_openpyxl(std::string(c.made) + "wb.save(sys.argv[1])\nprint('{}')\n", {p.string()});
      write_sheet_rows(p, "S", {row}, c.replace);
    }
    json shown = want;
    if (c.date1904) shown[5][0] = shown[6][0] = "str";
    EXPECT_EQ(typed(p), shown);
    std::vector<std::string> ours = {"id"};
    for (const auto& w : want) if (w[1] != "id") ours.push_back(w[1]);
    EXPECT_EQ(read_sheet(p, "S").row(1)->texts(), ours);
  }
  EXPECT_EQ(run_openpyxl("wb = openpyxl.load_workbook(sys.argv[1])\nprint(json.dumps(str(wb['Sheet']['A1'].value)))",
                         {(dir / "2.xlsx").string()}),
            "2021-01-02 03:04:00");
  // No styles part: no style to show a date with, so its text.
  const fs::path bare = dir / "bare.xlsx";
  run_openpyxl(R"PY(
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("[Content_Types].xml", '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
        '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>')
    z.writestr("_rels/.rels", '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="' + REL + '/officeDocument" Target="xl/workbook.xml"/></Relationships>')
    z.writestr("xl/workbook.xml", f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>')
    z.writestr("xl/_rels/workbook.xml.rels", '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="' + REL + '/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
    z.writestr("xl/worksheets/sheet1.xml", f'<worksheet xmlns="{MAIN}"><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>old</t></is></c></row></sheetData></worksheet>')
print('{}')
)PY",
               {bare.string()});
  write_sheet_rows(bare, "S", {row}, true);
  json texts_only = json::array();
  for (const auto& w : want) texts_only.push_back({"str", w[1]});
  EXPECT_EQ(typed(bare), texts_only);
}

// Each copy of date cells into the same workbook shows them with the cell styles an earlier
// copy added, so the workbook's styles do not grow by three at each write of a loop, and
// every other cell keeps its number format.
TEST(Xlsx, DateCellsWrittenAgainReuseTheirCellStyles) {
  std::vector<CellValue> row = {std::string("id")};
  for (const char* t : {"2024-01-31 00:00:00", "2024-02-29", "18:00:00"}) row.emplace_back(*date_cell(t));
  TempDir dir;
  const fs::path p = dir / "loop.xlsx";
  run_openpyxl("wb = openpyxl.Workbook()\nws = wb.active\nws['A1'] = datetime.date(2020, 5, 6)\n"
               "ws['B1'] = 1.5\nws['B1'].number_format = '0.00%'\nws['C1'] = 'x'\nwb.save(sys.argv[1])\nprint('{}')\n",
               {p.string()});
  auto styles = [&] {
    return run_openpyxl("wb = openpyxl.load_workbook(sys.argv[1])\nws = wb['Sheet']\n"
                        "print(json.dumps([len(wb._cell_styles)] + [ws[c].number_format for c in ('A1', 'B1', 'C1')]))",
                        {p.string()});
  };
  const json before = styles();
  write_sheet_rows(p, "S", {row}, true);
  const json once = styles();
  for (int i = 0; i < 3; ++i) write_sheet_rows(p, "S", {row}, true);
  EXPECT_EQ(styles(), once);
  EXPECT_EQ(once[0], before[0].get<int>() + 3);
  for (int k = 1; k < 4; ++k) EXPECT_EQ(once[k], before[k]);
}

// Date cells added to workbooks whose styles part is written as other tools write it: each
// other cell keeps its format and font, the differential styles stay, the dates are dates.
TEST(Xlsx, DateCellsAddedToStylesOfOtherToolsLeaveTheirCellsAsTheyWere) {
  std::vector<CellValue> row = {std::string("id")};
  for (const char* t : {"2024-01-31 00:00:00", "2024-02-29", "18:00:00"}) row.emplace_back(*date_cell(t));
  const std::string make = R"PY(
p, variant = sys.argv[1], sys.argv[2]
wb = openpyxl.Workbook(); ws = wb.active
ws['A1'] = datetime.date(2020, 5, 6); ws['B1'] = 1.5; ws['B1'].number_format = '0.00%'
ws['C1'] = 2.0; ws['C1'].number_format = '#,##0.000'; ws['D1'] = 3.0; ws['D1'].number_format = 'yyyy-mm-dd'
ws['E1'] = 'x'; ws['E1'].font = openpyxl.styles.Font(bold=True)
wb.save(p)
with zipfile.ZipFile(p) as z: parts = {n: z.read(n) for n in z.namelist()}
s = parts['xl/styles.xml'].decode()
if variant == 'prefix':
    s = re.sub(r'<(/?)(?!\?)([A-Za-z]+)', r'<\1x:\2', s).replace('xmlns=', 'xmlns:x=')
elif variant == 'bom':
    s = '\ufeff<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n' + re.sub(r'^<\?xml[^>]*\?>', '', s)
elif variant == 'counts':
    s = re.sub(r'(<cellXfs) count="\d+"', r'\1 count="1"', s); s = re.sub(r'(<numFmts) count="\d+"', r'\1', s)
elif variant == 'extras':
    s = s.replace('</styleSheet>', '<dxfs count="1"><dxf><font><b/></font></dxf></dxfs><extLst><ext uri="{EB79DEF2-80B8-43e5-95BD-54CBDDF4FC8E}" xmlns:x14="http://schemas.microsoft.com/office/spreadsheetml/2009/9/main"><x14:slicerStyles defaultSlicerStyle="SlicerStyleLight1"/></ext></extLst></styleSheet>')
parts['xl/styles.xml'] = s.encode()
with zipfile.ZipFile(p, 'w') as z:
    for n, b in parts.items(): z.writestr(n, b)
print('{}')
)PY";
  const std::string shown = R"PY(
import re
wb = openpyxl.load_workbook(sys.argv[1]); ws = wb['Sheet']
print(json.dumps({'cells': [[ws[c].number_format, bool(ws[c].font.b)] for c in ('A1', 'B1', 'C1', 'D1', 'E1')],
                  'dxfs': len(wb._differential_styles.styles),
                  'S': [type(v).__name__ for v in next(wb['S'].iter_rows(values_only=True))] if 'S' in wb else []}))
)PY";
  TempDir dir;
  for (const char* variant : {"plain", "prefix", "bom", "counts", "extras"}) {
    SCOPED_TRACE(variant);
    const fs::path p = dir / (std::string(variant) + ".xlsx");
    run_openpyxl("import re\n" + make, {p.string(), variant});
    json before = run_openpyxl(shown, {p.string()});
    write_sheet_rows(p, "S", {row}, false);
    json after = run_openpyxl(shown, {p.string()});
    EXPECT_EQ(after["cells"], before["cells"]);
    EXPECT_EQ(after["dxfs"], before["dxfs"]);
    EXPECT_EQ(after["S"], json::array({"str", "datetime", "datetime", "time"}));
  }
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
  // To row 1's last value, as a read names the headers ("beyond" in G7 is not part of the table).
  EXPECT_EQ(seen, (std::vector<std::string>{"Name", "Value", "", "Name", "When", "Calc"}));
}

// Sizes that once failed: more than a million cells, a sparse column XFD, and a sheet that
// declares every one of its 1,048,576 rows styled but empty.
TEST(Xlsx, ReadsLargeAndSparseSheetsByTheCellsPresent) {
  TempDir dir;
  for (auto [kind, name] : {std::pair{"cells", "big.xlsx"}, {"xfd", "xfd.xlsx"}, {"empty_rows", "empty_rows.xlsx"}}) {
    auto r = process::run("/usr/bin/python3",
                          {source_path("tests/fixtures/xlsx/large_sheets.py").string(), kind, (dir / name).string()});
    ASSERT_TRUE(r.ok()) << r.err;
  }
  auto big = read_active_sheet(dir / "big.xlsx");
  ASSERT_EQ(big.rows.size(), 100'001u);
  EXPECT_EQ(big.width, 10u);
  EXPECT_EQ(big.rows.back().text_at(9), "100001");

  // A read given up stops within a piece of the sheet, long before its last row.
  CancelToken token;
  Limits limits;
  limits.cancel = &token;
  std::size_t seen_rows = 0;
  try {
    for_each_row(dir / "big.xlsx", "", [&](const SheetRow&) {
      if (++seen_rows == 10) token.cancel();
    }, limits);
    ADD_FAILURE() << "read on";
  } catch (const calderix::Error& e) {
    EXPECT_EQ(e.kind(), calderix::ErrorKind::Cancelled);
  }
  EXPECT_LT(seen_rows, 20'000u);

  auto xfd = read_active_sheet(dir / "xfd.xlsx");
  ASSERT_EQ(xfd.rows.size(), 2000u);
  EXPECT_EQ(xfd.width, MAX_COLUMNS);
  EXPECT_EQ(xfd.row(2000)->size(), 1u);
  EXPECT_EQ(xfd.row(2000)->text_at(MAX_COLUMNS - 1), "v2000");

  auto empty_rows = read_active_sheet(dir / "empty_rows.xlsx");
  ASSERT_EQ(empty_rows.rows.size(), 1u);  // trailing empty rows are not returned
  EXPECT_EQ(empty_rows.last_row(), 1u);
  // Appending lands right below the last value, not after the styled empty rows.
  write_sheet_rows(dir / "empty_rows.xlsx", "S", {{std::string("next")}}, false);
  EXPECT_EQ(read_active_sheet(dir / "empty_rows.xlsx").row(2)->text_at(0), "next");
  auto seen = run_openpyxl("ws = openpyxl.load_workbook(sys.argv[1], read_only=True).active\n"
                           "print(json.dumps([r[0] if r else None for r in ws.iter_rows(max_row=3, values_only=True)]))",
                           {(dir / "empty_rows.xlsx").string()});
  EXPECT_EQ(seen, json::parse(R"([1, "next", null])"));
}

// Every hostile or odd workbook of the fixtures folder reads as its .expected.json says
// (member "xlsx": the rows, or {"error": start of the error text}); an expected reading
// without its workbook fails too. A workbook that reads, reads as openpyxl reads it; one
// that does not is refused by both writes, which leave the file as it was.
TEST(Xlsx, FixturesReadAsExpected) {
  TempDir dir;
  int seen = 0;
  for (const auto& [file, want] : calderix::testing::fixture_cases("xlsx", "xlsx", ".xlsx")) {
    const std::string name = file.filename().string();
    ++seen;
    SCOPED_TRACE(name);
    if (want.is_object()) {
      try {
        read_active_sheet(file);
        ADD_FAILURE() << "read without error";
      } catch (const calderix::Error& err) {
        EXPECT_EQ(std::string(err.what()).rfind(want["error"].get<std::string>(), 0), 0u) << err.what();
      }
      fs::path copy = dir / name;
      fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
      const std::string bytes = calderix::testing::read_file(copy);
      EXPECT_THROW(write_cell(copy, 2, column(0), "x"), calderix::Error);
      EXPECT_THROW(write_sheet_rows(copy, "S", {{std::string("x")}}, false), calderix::Error);
      EXPECT_THROW(write_sheet_rows(copy, "New", {{std::string("x")}}, true), calderix::Error);
      EXPECT_EQ(calderix::testing::read_file(copy), bytes);
    } else {
      EXPECT_EQ(trimmed(read_active_sheet(file)), want);
      EXPECT_EQ(run_openpyxl("wb = openpyxl.load_workbook(sys.argv[1], data_only=True)\nprint(json.dumps(rows_of(wb.active)))",
                             {file.string()}),
                want);
    }
  }
  EXPECT_GE(seen, 20);
  // No temporary file of a refused write is left behind.
  for (auto& f : fs::directory_iterator(dir.path())) EXPECT_EQ(f.path().filename().string()[0] != '.', true) << f.path();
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

// A workbook whose folder's path leaves no room for the longer temporary name (the workbook's
// own path fits PATH_MAX, "<folder>/.<name>.tmp-<pid>-<12 hex>" does not) could be read but
// not saved: "File name too long", where a direct write of the file goes through.
TEST(Xlsx, AWorkbookInAFolderNearPathMaxIsSaved) {
  TempDir dir;
  const fs::path rich = make_rich(dir);
  fs::path deep = dir.path();
  while (deep.string().size() < 4080) {
    const std::size_t left = 4080 - deep.string().size() - 1;
    deep /= std::string(std::min<std::size_t>(left < 1 ? 1 : left, 200), 'd');
  }
  fs::create_directories(deep);
  const fs::path path = deep / "rich.xlsx";
  ASSERT_LT(path.string().size(), 4096u);
  fs::copy_file(rich, path);
  std::string error;
  try {
    write_cell(path, 2, column(0), "after");
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "");
  EXPECT_EQ(read_active_sheet(path).row(2)->text_at(0), "after");
}

}  // namespace
}  // namespace calderix::sheets::xlsx
