#include "core/sheets/excel_manager.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include "core/config.h"
#include "core/sheets/excel_api.h"
#include "core/sheets/openpyxl_helper.h"
#include "core/sheets/xlsx.h"
#include "core/util/error.h"
#include "core/util/json_store.h"
#include "core/util/time_util.h"
#include "core/util/whole_file.h"
#include "core/util/log.h"
#include "core/util/process.h"
#include "fakes/test_support.h"

namespace calderix::sheets {
namespace {

namespace fs = std::filesystem;
using calderix::testing::read_file;
using calderix::testing::run_openpyxl;
using calderix::testing::source_path;
using calderix::testing::TempDir;
using calderix::testing::write_file;

class ExcelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::set_work_dir_for_testing(tmp_.path());
    log::set_default_output(false);
  }
  void TearDown() override {
    whole_file::set_sync_for_testing({});
    log::set_default_output(true);
    config::reset_dirs_for_testing();
  }
  fs::path rich(const std::string& name = "rich.xlsx") {
    fs::path p = tmp_ / name;
    auto r = process::run("/usr/bin/python3", {source_path("tests/fixtures/xlsx/rich_workbook.py").string(), p.string()});
    EXPECT_TRUE(r.ok()) << r.err;
    return p;
  }
  std::string error_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Error& e) {
      return e.what();
    }
    return "(no error)";
  }
  TempDir tmp_;
};

TEST_F(ExcelTest, TrackingTheSameFileTwiceGivesTheFirstRecord) {
  ExcelManager m;
  auto path = rich();
  write_file(tmp_ / "CAPS.XLSX", read_file(path));
  write_file(tmp_ / "notes.txt", "x");
  fs::create_directories(tmp_ / "sub");
  auto first = m.add_file(path.string());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title, "rich.xlsx");
  EXPECT_EQ(first->status, "pending");
  struct Case {
    std::string path;
    bool tracked;
    bool same_as_first;
  } cases[] = {
      {(tmp_.path() / "." / "rich.xlsx").string(), true, true},
      {(tmp_.path() / "sub" / ".." / "rich.xlsx").string(), true, true},
      {tmp_.path().string() + "//rich.xlsx", true, true},
      {(tmp_ / "CAPS.XLSX").string(), true, false},
      {(tmp_ / "notes.txt").string(), false, false},
      {(tmp_ / "missing.xlsx").string(), false, false},
  };
  for (auto& c : cases) {
    auto r = m.add_file(c.path);
    EXPECT_EQ(r.has_value(), c.tracked) << c.path;
    if (r) {
      EXPECT_EQ(r->id == first->id, c.same_as_first) << c.path;
    }
  }
  EXPECT_EQ(m.get_files().size(), 2u);
  auto stored = json_store::read(tmp_ / "user_data" / "excel_sheets.json", json::array()).value;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["path"], path.string());  // as given
  EXPECT_EQ(stored[0]["id"].get<std::string>().size(), 36u);
}

TEST_F(ExcelTest, RegistryIsOneListForEveryHolderAndThreads) {
  ExcelManager a;
  ExcelManager b("user_data");
  std::vector<fs::path> files;
  for (int i = 0; i < 8; ++i) files.push_back(rich("w" + std::to_string(i) + ".xlsx"));
  std::thread t1([&] { for (int i = 0; i < 8; i += 2) a.add_file(files[i].string()); });
  std::thread t2([&] { for (int i = 1; i < 8; i += 2) b.add_file(files[i].string()); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.get_files().size(), 8u);
  EXPECT_EQ(ExcelApiClient().list_excel_files().size(), 8u);
  EXPECT_EQ(json_store::read(a.registry_file(), json::array()).value.size(), 8u);
}

TEST_F(ExcelTest, CorruptRegistryIsKeptAsideBeforeTheEmptyListTakesOver) {
  fs::create_directories(tmp_ / "user_data");
  write_file(tmp_ / "user_data" / "excel_sheets.json", "[{\"id\": broken");
  log::Capture cap;
  ExcelManager m;
  EXPECT_TRUE(m.get_files().empty());
  EXPECT_TRUE(cap.contains("[ExcelManager] Error loading registry: "));
  int kept = 0;
  for (auto& e : fs::directory_iterator(tmp_ / "user_data"))
    kept += e.path().filename().string().rfind("excel_sheets.json.corrupt-", 0) == 0;
  EXPECT_EQ(kept, 1);
}

// A list that cannot be read (a cut-off write, a hand edit's trailing comma, something else
// than a list) stays as it is: no change writes a list of only itself over the user's
// workbooks, and each change says why.
TEST_F(ExcelTest, AListThatCannotBeReadIsNeverWrittenOver) {
  const fs::path file = tmp_ / "user_data" / "excel_sheets.json";
  const std::string broken[] = {R"([{"id": "a", "path": "/x/a.xlsx"},])", R"([{"id": "a", "path": "/x/a.xl)",
                                R"({"files": [{"id": "a"}]})"};
  const fs::path workbook = rich();
  for (const std::string& text : broken) {
    fs::remove_all(tmp_ / "user_data");
    fs::create_directories(tmp_ / "user_data");
    write_file(file, text);
    ExcelManager m;
    EXPECT_TRUE(m.get_files().empty()) << text;
    const std::string why = error_of([&] { m.add_file(workbook.string()); });
    EXPECT_NE(why.find("Could not save the workbook list: excel_sheets.json could not be read ("), std::string::npos) << why;
    EXPECT_NE(why.find("not written over"), std::string::npos) << why;
    EXPECT_EQ(read_file(file), text);
    // Fixed by hand: taken up at the next listing.
    write_file(file, "[]");
    EXPECT_TRUE(m.get_files().empty());
    EXPECT_TRUE(m.add_file(workbook.string()));
    EXPECT_EQ(json_store::read(file, json::array()).value.size(), 1u);
  }
}

TEST_F(ExcelTest, DeletedFileIsListedMissingAndFailsToRead) {
  ExcelManager m;
  auto path = rich();
  auto r = m.add_file(path.string());
  std::string modified = m.get_files()[0].last_modified;
  fs::remove(path);
  auto files = m.get_files();
  EXPECT_FALSE(files[0].exists);
  EXPECT_EQ(files[0].last_modified, modified);
  EXPECT_EQ(error_of([&] { m.get_sheet_content(r->id); }), "File not found on disk: " + path.string());
  EXPECT_EQ(error_of([&] { m.get_sheet_content("nope"); }), "File not found in registry");
  write_file(path, "not a workbook");
  EXPECT_EQ(error_of([&] { m.get_sheet_content(r->id); }).rfind("Failed to read Excel file: ", 0), 0u);
}

// A named pipe (or any file that is no regular file) under a workbook's name is refused
// before it is opened: opening one for read would wait for a writer that never comes.
TEST_F(ExcelTest, AFileThatIsNoRegularFileIsRefusedBeforeItIsOpened) {
  ExcelManager m;
  ExcelApiClient api;
  // The dialog's read, the route's and a cell write; each with a pipe of its own (one a read
  // opened is drained).
  struct Case {
    const char* said;
    std::function<std::string(const std::string& id)> run;
  } cases[] = {
      {"Failed to read Excel file: ", [&](const std::string& id) { return error_of([&] { m.get_sheet_content(id); }); }},
      {"Failed to read Excel file: ",
       [&](const std::string& id) {
         std::string cause;
         EXPECT_FALSE(api.read_excel_content(id, 2, &cause));
         return cause;
       }},
      {"Failed to update Excel file: ", [&](const std::string& id) { return error_of([&] { m.update_cell(id, 0, "a", "x"); }); }},
  };
  for (const auto& c : cases) {
    const fs::path pipe = tmp_ / ("pipe_" + std::to_string(&c - cases) + ".xlsx");
    calderix::testing::FedFifo fed(pipe, "not a workbook");
    auto r = m.add_file(pipe.string());
    ASSERT_TRUE(r);
    EXPECT_EQ(c.run(r->id), c.said + pipe.string() + " is not a regular file");
  }
}

// What is no regular file of any other kind (a socket, a folder, a device by a link, a link
// to a socket) is refused with the same words by the dialog's read and a cell write.
TEST_F(ExcelTest, ASocketAFolderOrADeviceIsRefusedAsNoRegularFile) {
  const fs::path socket_path = tmp_ / "socket.xlsx", folder = tmp_ / "folder.xlsx", link = tmp_ / "link_to_socket.xlsx",
                 device = tmp_ / "null.xlsx";
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  fs::create_directory(folder);
  fs::create_symlink(socket_path, link);
  fs::create_symlink("/dev/null", device);
  ExcelManager m;
  for (const fs::path& p : {socket_path, folder, device, link}) {
    SCOPED_TRACE(p.string());
    auto r = m.add_file(p.string());
    ASSERT_TRUE(r);
    EXPECT_EQ(error_of([&] { m.get_sheet_content(r->id); }), "Failed to read Excel file: " + p.string() + " is not a regular file");
    EXPECT_EQ(error_of([&] { m.update_cell(r->id, 0, "a", "x"); }), "Failed to update Excel file: " + p.string() + " is not a regular file");
  }
  ::close(s);
}

// A column of formulas no program has computed holds cells: the dialog and the route read it
// (empty texts, as openpyxl's data-only read gives them) and a write finds it by its name.
TEST_F(ExcelTest, AColumnOfFormulasWithoutValuesIsAColumnOfTheTable) {
  const fs::path p = tmp_ / "formulas.xlsx";
  run_openpyxl("wb = openpyxl.Workbook()\nws = wb.active\nws.append(['Name', 'Qty'])\n"
                           "for i in range(2, 5): ws.append([f'item {i}', i, f'=B{i}*2'])\n"
                           "ws['C6'] = '=SUM(C2:C4)'\nwb.save(sys.argv[1])\nprint(1)\n",
                           {p.string()});
  ExcelManager m;
  auto r = m.add_file(p.string());
  ASSERT_TRUE(r);
  auto content = m.get_sheet_content(r->id);
  EXPECT_EQ(content.headers, (std::vector<std::string>{"Name", "Qty", "Column_2"}));
  ASSERT_EQ(content.row_count(), 5u);
  EXPECT_EQ(content.row(0), json::parse(R"({"Name": "item 2", "Qty": "2", "Column_2": ""})"));
  EXPECT_EQ(content.row(4), json::parse(R"({"Name": "", "Qty": "", "Column_2": ""})"));
}

TEST_F(ExcelTest, ContentNamesEmptyHeadersAndKeepsTheRightHandDuplicate) {
  ExcelManager m;
  auto r = m.add_file(rich().string());
  auto c = m.get_sheet_content(r->id);
  // "beyond" in G7, right of row 1's last value, keeps its column under "Column_6".
  EXPECT_EQ(c.headers, (std::vector<std::string>{"Name", "Value", "Column_2", "Name", "When", "Calc", "Column_6"}));
  ASSERT_EQ(c.row_count(), 6u);
  EXPECT_EQ(c.row(0).dump(),
            R"({"Name":"dup","Value":"1.5","Column_2":"inline","When":"2024-01-31 12:00:00","Calc":"3","Column_6":""})");
  EXPECT_EQ(c.row(4)["Name"], "");  // an empty row keeps every header
  EXPECT_EQ(c.row(5)["Column_6"], "beyond");
}

// Rows end at the last row holding a value, or at a later row of only empty texts that
// lies inside the sheet's dimension (openpyxl's read-only rows end there too).
TEST_F(ExcelTest, ContentKeepsARowOfEmptyTextsInsideTheDimension) {
  ExcelManager m;
  const fs::path file = source_path("tests/fixtures/xlsx/trailing_empty_strings.xlsx");
  auto r = m.add_file(file.string());
  ASSERT_TRUE(r);
  auto c = m.get_sheet_content(r->id);
  EXPECT_EQ(c.headers, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(c.row_count(), 2u);
  EXPECT_EQ(c.row(0).dump(), R"({"a":"1","b":"2"})");
  EXPECT_EQ(c.row(1).dump(), R"({"a":"","b":""})");
  auto theirs = run_openpyxl("wb = openpyxl.load_workbook(sys.argv[1], read_only=True, data_only=True)\n"
                             "print(json.dumps(len(list(wb.active.iter_rows(values_only=True)))))",
                             {file.string()});
  EXPECT_EQ(theirs, json(c.row_count() + 1));
}

// A read its caller gave up stops with Cancelled, not as a workbook that cannot be read.
TEST_F(ExcelTest, CancelledReadStops) {
  ExcelManager m;
  auto r = m.add_file(rich().string());
  CancelToken token;
  token.cancel();
  try {
    m.get_sheet_content(r->id, &token);
    ADD_FAILURE() << "read on";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Cancelled) << e.what();
  }
  EXPECT_EQ(m.get_sheet_content(r->id).row_count(), 6u);
}

// The columns of a table: the header row's span whole (spacers included), right of it each
// column holding a value with the empty ones between them, unless more than 26 empty ones
// stand together (a note far right adds its own column only); columns are only added.
TEST(TableColumnsTest, EmptyColumnsBetweenValuesStayUnlessFarApart) {
  struct Case {
    const char* name;
    std::uint32_t span;
    std::vector<std::uint32_t> held;
    std::vector<std::uint32_t> columns;
  } cases[] = {
      {"spacers in the header row", 5, {0, 2, 4}, {0, 1, 2, 3, 4}},
      {"notes right of the header", 2, {2}, {0, 1, 2}},
      {"a title line over a table", 1, {1, 2, 3}, {0, 1, 2, 3}},
      {"a gap of 26 empty columns", 2, {28}, [] {
         std::vector<std::uint32_t> v;
         for (std::uint32_t c = 0; c <= 28; ++c) v.push_back(c);
         return v;
       }()},
      {"a gap of 27", 2, {29}, {0, 1, 29}},
      {"a note in XFD3 beside 9 columns", 9, {3, 16383}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 16383}},
      {"a far note, then values that close the gap", 2, {40, 20, 30}, [] {
         std::vector<std::uint32_t> v;
         for (std::uint32_t c = 0; c <= 40; ++c) v.push_back(c);
         return v;
       }()},
      {"no header row, values far right", 0, {30, 31}, {30, 31}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableColumns t;
    t.span(c.span);
    std::vector<std::uint32_t> added;
    for (const std::uint32_t col : c.held) t.hold(col, &added);
    EXPECT_EQ(t.list(), c.columns);
    EXPECT_EQ(t.count(), c.columns.size());
    std::sort(added.begin(), added.end());
    std::vector<std::uint32_t> beyond;
    for (const std::uint32_t col : c.columns)
      if (col >= c.span) beyond.push_back(col);
    EXPECT_EQ(added, beyond);
  }
}

// Two processes (two studios on one folder) writing cells of one workbook at once, and a
// thread of this one beside them: every write answered is in the file, whoever saved last.
TEST_F(ExcelTest, CellWritesOfTwoProcessesAtOnceAreAllKept) {
  // Big enough that a write's read and save overlap another's.
  const fs::path p = tmp_ / "shared.xlsx";
  std::vector<std::vector<xlsx::CellValue>> rows{{std::string("Name"), std::string("A"), std::string("B"), std::string("C")}};
  for (long long i = 0; i < 20000; ++i) rows.push_back({fmt::format("row {}", i), i, std::string("x"), std::string("y")});
  xlsx::create_workbook(p, "Sheet1", rows);
  ExcelManager m;
  const auto r = m.add_file(p.string());
  ASSERT_TRUE(r);
  constexpr int kWrites = 6;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c = 0;
      if (::read(go[0], &c, 1) != 1) ::_exit(3);
      try {
        ExcelManager mine;
        for (int i = 0; i < kWrites; ++i) mine.update_cell(r->id, k * 100 + i, k ? "B" : "A", fmt::format("p{}-{}", k, i));
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ASSERT_EQ(::write(go[1], "go", 2), 2);
  ::close(go[1]);
  for (int i = 0; i < kWrites; ++i) m.update_cell(r->id, 200 + i, "C", fmt::format("p2-{}", i));
  for (const pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const json got = run_openpyxl(
      "wb = openpyxl.load_workbook(sys.argv[1])\nws = wb.active\n"
      "print(json.dumps([[text(ws.cell(row=k * 100 + i + 2, column=k + 2).value) for i in range(6)] for k in range(3)]))",
      {p.string()});
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < kWrites; ++i) EXPECT_EQ(got[k][i], fmt::format("p{}-{}", k, i)) << k << " " << i;
}

// A header that reads "Column_5" in A and a value in F under no header are two columns the
// read names alike: it shows F's value, the right-hand one, so a write by that name goes to F;
// with F holding nothing, the read shows A and the write goes there.
TEST_F(ExcelTest, AWriteByAMadeUpNameAHeaderAlsoHasGoesWhereTheReadShowsIt) {
  struct Case {
    const char* far_note;  // F2, or none
    const char* cell;
  } cases[] = {{"note", "F2"}, {nullptr, "A2"}};
  for (const auto& t : cases) {
    ExcelManager m;
    const fs::path p = tmp_ / fmt::format("named_{}.xlsx", t.cell);
    run_openpyxl(std::string("wb = openpyxl.Workbook()\nws = wb.active\nws.append(['Column_5', 'Qty'])\nws.append(['a', 1])\n") +
                     (t.far_note ? "ws['F2'] = 'note'\n" : "") + "wb.save(sys.argv[1])\nprint('{}')\n",
                 {p.string()});
    auto r = m.add_file(p.string());
    EXPECT_EQ(m.update_cell(r->id, 0, "Column_5", "edited"), t.cell);
    EXPECT_EQ(m.get_sheet_content(r->id).row(0)["Column_5"], "edited") << t.cell;
  }
}

TEST_F(ExcelTest, CellWritesFindTheirColumnAndRefuseWhatWouldHarmTheSheet) {
  ExcelManager m;
  auto path = rich();
  auto r = m.add_file(path.string());
  m.update_cell(r->id, 0, "Column_2", "third");
  // Of the two "Name" columns, the right-hand one (D): the one the read shows.
  EXPECT_EQ(m.update_cell(r->id, 1, "Name", "right column"), "D3");
  auto c = m.get_sheet_content(r->id);
  EXPECT_EQ(c.row(0)["Column_2"], "third");
  EXPECT_EQ(c.row(1)["Name"], "right column");
  auto table = xlsx::read_active_sheet(path);
  EXPECT_EQ(table.row(3)->text_at(3), "right column");
  EXPECT_EQ(table.row(1)->text_at(0), "Name");

  std::string bytes = read_file(path);
  struct Case {
    std::string id;
    long long row;
    std::string column;
    std::string error;
  } cases[] = {
      {r->id, 0, "Nope", "Failed to update Excel file: Column 'Nope' not found"},
      {r->id, -1, "Name", "Failed to update Excel file: row_index -1 is below 0 (row 1 holds the headers)"},
      {"unknown", 0, "Name", "File not found"},
  };
  for (auto& k : cases) EXPECT_EQ(error_of([&] { m.update_cell(k.id, k.row, k.column, "x"); }), k.error);
  EXPECT_EQ(read_file(path), bytes);
  EXPECT_EQ(xlsx::read_active_sheet(path).row(1)->text_at(0), "Name");
}

// A refusal that needs only the header row answers from it: a missing column of a sheet
// whose later rows could not even be read is "not found", the file untouched (a template
// of a million styled rows is refused at once).
TEST_F(ExcelTest, ACellWriteRefusedByTheHeaderRowAnswersBeforeReadingOn) {
  const fs::path file = tmp_ / "template.xlsx";
  auto made = process::run("/usr/bin/python3", {source_path("tests/fixtures/xlsx/large_sheets.py").string(), "far_note",
                                                file.string(), "20", "C3"});
  ASSERT_TRUE(made.ok()) << made.err;
  // Row 5 made unreadable past row 1: the reader refuses its cell reference.
  auto patched = process::run("/usr/bin/python3", {"-c", R"PY(
import sys, zipfile, shutil
src = sys.argv[1]
with zipfile.ZipFile(src) as z:
    parts = {n: z.read(n) for n in z.namelist()}
parts["xl/worksheets/sheet1.xml"] = parts["xl/worksheets/sheet1.xml"].replace(b'r="A5"', b'r="5A"')
with zipfile.ZipFile(src, "w") as z:
    for n, b in parts.items():
        z.writestr(n, b)
)PY", file.string()});
  ASSERT_TRUE(patched.ok()) << patched.err;
  ExcelManager m;
  auto r = m.add_file(file.string());
  ASSERT_TRUE(r);
  const std::string bytes = read_file(file);
  EXPECT_EQ(error_of([&] { m.update_cell(r->id, 0, "Nope", "x"); }), "Failed to update Excel file: Column 'Nope' not found");
  EXPECT_NE(error_of([&] { m.update_cell(r->id, 0, "h1", "x"); }).find("invalid cell reference '5A'"), std::string::npos);
  EXPECT_EQ(read_file(file), bytes);
}

TEST_F(ExcelTest, CreateFromJsonNamesFilesByTitleAndNeverOverwrites) {
  ExcelApiClient api;
  json doc = json::parse(R"({"title": "Doc title", "header": {"a": "Caption A"},
      "content": [{"a": "one", "b": 2}, {"b": 3.5, "c": "later"}, {"a": true}]})");
  auto made = api.create_excel_from_json(doc, std::string("Mein Titel: ü!"), "draft", "cat1", "#x");
  EXPECT_EQ(made.title, "Mein Titel: ü!");
  std::string name = fs::path(made.path).filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(Mein Titel ü_\d{8}_\d{6}\.xlsx)"))) << name;
  EXPECT_EQ(fs::path(made.path).parent_path(), tmp_.path() / "user_data" / "generated_excel");
  auto rec = api.manager().get_file(made.file_id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->title, "Mein Titel: ü!");
  EXPECT_EQ(rec->status, "draft");
  EXPECT_EQ(rec->categoryId, "cat1");
  EXPECT_EQ(rec->hashtags, "#x");
  auto seen = run_openpyxl(
      "ws = openpyxl.load_workbook(sys.argv[1]).active\n"
      "print(json.dumps([ws.title] + [[c.value for c in r] for r in ws.iter_rows()]))",
      {made.path});
  // A key only a later row has is a column too, after the first row's.
  EXPECT_EQ(seen, json::parse(R"(["Sheet1", ["Caption A", "b", "c"], ["one", 2, null], [null, 3.5, "later"], [true, null, null]])"));

  // Same title in the same second: distinct names, all readable.
  std::set<std::string> paths;
  for (int i = 0; i < 3; ++i) paths.insert(api.create_excel_from_json(doc, std::string("!!")).path);
  EXPECT_EQ(paths.size(), 3u);
  for (auto& p : paths) {
    EXPECT_EQ(fs::path(p).filename().string().rfind("_", 0), 0u) << p;
    EXPECT_NO_THROW(xlsx::read_active_sheet(p));
  }
  auto other = api.create_excel_from_json(doc, std::nullopt, "pending", "", "", (tmp_ / "out" / "deep").string());
  EXPECT_EQ(fs::path(other.path).parent_path(), tmp_.path() / "out" / "deep");
  EXPECT_EQ(other.title, "Doc title");
}

TEST_F(ExcelTest, CreateFromJsonNeverOverwritesAWorkbookOfTheSameName) {
  ExcelApiClient api;
  // Whatever second the creation lands in, its plain name is already taken.
  auto now = std::chrono::system_clock::now();
  std::vector<fs::path> taken;
  for (int s = 0; s < 5; ++s) {
    auto p = api.output_dir() / ("Same_" + format_local(now + std::chrono::seconds(s), "%Y%m%d_%H%M%S") + ".xlsx");
    write_file(p, "keep me");
    taken.push_back(p);
  }
  auto made = api.create_excel_from_json(json::parse(R"({"content": [{"a": 1}]})"), std::string("Same"));
  EXPECT_TRUE(std::regex_match(fs::path(made.path).filename().string(), std::regex(R"(Same_\d{8}_\d{6}_2\.xlsx)")))
      << made.path;
  for (auto& p : taken) EXPECT_EQ(read_file(p), "keep me");
}

TEST_F(ExcelTest, CreateFromJsonRefusesBadDocumentsBeforeWriting) {
  ExcelApiClient api;
  auto count = [&] { return std::distance(fs::directory_iterator(api.output_dir()), fs::directory_iterator()); };
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {R"({"title": "t"})", "JSON content must have 'content' array"},
      {R"({"content": []})", "JSON content must have 'content' array"},
      {R"({"content": [{"a": {"deep": 1}}]})", "Cannot convert {'deep': 1} to Excel"},
      {R"({"content": [{"a": 1}, {"a": [1, 2]}]})", "Cannot convert [1, 2] to Excel"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(error_of([&] { api.create_excel_from_json(json::parse(c.doc)); }), c.error) << c.doc;
  }
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(api.list_excel_files().empty());
}

TEST_F(ExcelTest, BatchStopsAtTheFirstFailureKeepingEarlierCells) {
  ExcelApiClient api;
  auto made = api.create_excel_from_json(json::parse(R"({"content": [{"a": "1", "b": "2"}, {"a": "3", "b": "4"}]})"));
  log::Capture cap;
  auto out = api.write_excel_batch(made.file_id, json::parse(R"([
      {"header": "b", "row_index": 1, "value": 42},
      {"header": "Nope", "row_index": 0, "value": "x"},
      {"header": "a", "row_index": 0, "value": "never"}])"));
  EXPECT_EQ(out["status"], "error");
  EXPECT_EQ(out["message"], "Failed to update Excel file: Column 'Nope' not found");
  EXPECT_TRUE(cap.contains("[ExcelAPI] Error in batch write: Failed to update Excel file: Column 'Nope' not found"));
  auto data = api.read_excel_content(made.file_id);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->sheet_name, "Untitled");
  EXPECT_EQ(data->row_count, 2);
  EXPECT_EQ(data->rows[1]["b"], "42");
  EXPECT_EQ(data->rows[0]["a"], "1");

  out = api.write_excel_batch(made.file_id, json::parse(R"([{"header": "a", "row_index": 0, "value": "=2*3"},
                                                            {"header": "a", "value": "x"}])"));
  EXPECT_EQ(out["message"], "Missing key 'row_index'");
  EXPECT_EQ(api.read_excel_content(made.file_id)->rows[0]["a"], "=2*3");
  EXPECT_EQ(api.write_excel_batch(made.file_id, json::parse(R"([{"header": "a", "row_index": 1, "value": "y"}])")),
            json::parse(R"({"status": "success", "updated_count": 1})"));

  EXPECT_TRUE(api.write_excel_cell(made.file_id, "ignored", "b", 0, "z"));
  EXPECT_FALSE(api.write_excel_cell(made.file_id, "Sheet1", "b", -1, "z"));
  EXPECT_FALSE(api.read_excel_content("unknown"));
}

// Only the workbook list's own file fails to flush (as on a disk that fills up between two
// writes); every other file, the workbooks included, is written.
void fail_registry_flush(bool fail) {
  if (!fail) {
    whole_file::set_sync_for_testing({});
    return;
  }
  whole_file::set_sync_for_testing([](int fd, bool folder) {
    char target[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (!folder && n > 0 && std::string(target, static_cast<std::size_t>(n)).find("excel_sheets.json") != std::string::npos) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  });
}

// A change the list cannot save is refused with its cause: the file and the records stay
// what was saved, and no workbook is left behind that the list does not name.
TEST_F(ExcelTest, AChangeTheListCannotSaveIsRefusedAndNothingMoves) {
  ExcelApiClient api;
  auto kept = api.create_excel_from_json(json::parse(R"({"content": [{"a": 1}]})"), "Kept");
  auto other = rich();
  ExcelManager m;
  const fs::path list = m.registry_file();
  const std::string before = read_file(list);
  auto workbooks = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(kept.path).parent_path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto workbooks_before = workbooks();
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"add", [&] { m.add_file(other.string()); }},
      {"remove", [&] { m.remove_file(kept.file_id); }},
      {"status", [&] { m.update_metadata(kept.file_id, "done", "cat", "#tag"); }},
      {"title", [&] { m.set_title(kept.file_id, "Renamed"); }},
      {"create", [&] { api.create_excel_from_json(json::parse(R"({"content": [{"b": 2}]})"), "New"); }},
      {"delete", [&] { api.delete_excel(kept.file_id); }},
  };
  fail_registry_flush(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(error_of(c.change).find(std::strerror(EIO)), std::string::npos);
    EXPECT_EQ(read_file(list), before);
    auto record = m.get_file(kept.file_id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->title, "Kept");
    EXPECT_EQ(record->status, "pending");
    EXPECT_TRUE(fs::exists(kept.path));
    EXPECT_EQ(workbooks(), workbooks_before);
  }
  // Listing still answers: what it learns of the files is saved another time.
  fs::last_write_time(kept.path, fs::last_write_time(kept.path) + std::chrono::hours(1));
  EXPECT_EQ(m.get_files().size(), 1u);

  fail_registry_flush(false);
  EXPECT_TRUE(m.set_title(kept.file_id, "Renamed"));
  EXPECT_EQ(ExcelRecord::from_json(json_store::read(list, json::array()).value.at(0)).title, "Renamed");
  EXPECT_TRUE(api.delete_excel(kept.file_id));
  EXPECT_FALSE(fs::exists(kept.path));
}

TEST_F(ExcelTest, DeleteRemovesFileAndRecord) {
  ExcelApiClient api;
  auto made = api.create_excel_from_json(json::parse(R"({"content": [{"a": 1}]})"));
  EXPECT_TRUE(api.delete_excel(made.file_id));
  EXPECT_FALSE(fs::exists(made.path));
  EXPECT_TRUE(api.list_excel_files().empty());
  EXPECT_FALSE(api.delete_excel(made.file_id));
}


// A workbook of tests/fixtures/xlsx/real_shapes.py.
fs::path shape(const fs::path& dir, const std::string& kind, const std::vector<std::string>& args = {}) {
  std::string name = kind;
  for (const auto& a : args) name += "_" + a;
  fs::path p = dir / (name + ".xlsx");
  std::vector<std::string> argv = {source_path("tests/fixtures/xlsx/real_shapes.py").string(), kind, p.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = process::run("/usr/bin/python3", argv);
  EXPECT_TRUE(r.ok()) << r.err;
  return p;
}

// openpyxl's read-only rows of the active sheet, every row across the sheet's width.
json openpyxl_rows(const fs::path& p) {
  return run_openpyxl("wb = openpyxl.load_workbook(sys.argv[1], read_only=True, data_only=True)\n"
                      "print(json.dumps([[text(v) for v in r] for r in wb.active.iter_rows(values_only=True)]))",
                      {p.string()});
}

// The shapes real workbooks have, through the content read and the cell write: header i
// names column i (as openpyxl counts them, every column holding a value included: a title
// line over the table, notes under no header, a header row shorter than the data, a blank
// last header), each row's text under a header is openpyxl's
// value in the column of that name (the right-hand one of equal names), and a write to
// each header lands where openpyxl then reads it.
TEST_F(ExcelTest, EveryColumnKeepsItsTruePositionThroughReadAndWrite) {
  for (const std::string kind : {"spacers", "merged", "table", "several", "duplicates", "raw", "title", "title_merged", "notes", "short_head", "blank_last"}) {
    SCOPED_TRACE(kind);
    const fs::path p = shape(tmp_.path(), kind);
    ExcelManager m;
    auto r = m.add_file(p.string());
    ASSERT_TRUE(r);
    const json theirs = openpyxl_rows(p);
    auto c = m.get_sheet_content(r->id);
    std::size_t width = 0;
    for (const auto& row : theirs)
      for (std::size_t i = 0; i < row.size(); ++i)
        if (row[i] != "") width = std::max(width, i + 1);
    ASSERT_EQ(c.headers.size(), width);
    ASSERT_EQ(c.row_count() + 1, theirs.size());
    auto column_of = [&](const std::string& h) {
      return static_cast<std::size_t>(std::find(c.headers.rbegin(), c.headers.rend(), h).base() - c.headers.begin() - 1);
    };
    for (std::size_t i = 0; i < c.headers.size(); ++i) {
      const std::string t = theirs[0][i];
      EXPECT_EQ(c.headers[i], t.empty() ? "Column_" + std::to_string(i) : t) << i;
      for (std::size_t row = 0; row < c.row_count(); ++row)
        EXPECT_EQ(c.text(row, c.headers[i]), theirs[row + 1][column_of(c.headers[i])].get<std::string>()) << i << " " << row;
    }
    for (std::size_t i = 0; i < c.headers.size(); ++i)
      EXPECT_EQ(m.update_cell(r->id, 0, c.headers[i], "w" + std::to_string(i)),
                xlsx::column_letters(static_cast<std::uint32_t>(column_of(c.headers[i]))) + "2");
    const json after = openpyxl_rows(p);
    for (std::size_t i = 0; i < c.headers.size(); ++i)
      EXPECT_EQ(after[1][column_of(c.headers[i])], "w" + std::to_string(column_of(c.headers[i]))) << i;
    EXPECT_EQ(m.get_sheet_content(r->id).headers, c.headers);
  }
}

// Empty shared strings, empty inline strings and empty formula texts are one kind: each
// keeps its column inside the table (and a row of them inside the dimension stays a row).
TEST_F(ExcelTest, EveryEmptyTextKeepsItsColumn) {
  ExcelManager m;
  auto r = m.add_file(shape(tmp_.path(), "raw").string());
  auto c = m.get_sheet_content(r->id);
  EXPECT_EQ(c.headers, (std::vector<std::string>{"Head", "Rich", "Sum"}));
  ASSERT_EQ(c.row_count(), 3u);
  EXPECT_EQ(c.row(0).dump(), R"({"Head":"inline","Rich":"2","Sum":"4"})");
  EXPECT_EQ(c.row(2).dump(), R"({"Head":"","Rich":"","Sum":""})");
  // The column the read names is a column the write finds.
  EXPECT_EQ(m.update_cell(r->id, 1, "Sum", "far"), "C3");
  EXPECT_EQ(m.get_sheet_content(r->id).row(1)["Sum"], "far");
}

// A chart sheet left active: the first worksheet is read and written, and the log says so.
TEST_F(ExcelTest, AnActiveChartSheetGivesTheFirstWorksheet) {
  ExcelManager m;
  auto r = m.add_file(shape(tmp_.path(), "chart").string());
  log::Capture cap;
  auto c = m.get_sheet_content(r->id);
  EXPECT_EQ(c.headers, std::vector<std::string>{"Views"});
  EXPECT_EQ(c.row(0)["Views"], "42");
  EXPECT_TRUE(cap.contains("The active sheet 'Chart1' is not a worksheet: reading 'Numbers'")) << cap.text();
  EXPECT_EQ(m.update_cell(r->id, 0, "Views", "43"), "A2");
  EXPECT_EQ(m.get_sheet_content(r->id).row(0)["Views"], "43");
}

// Writes a workbook of tests/fixtures/xlsx/large_sheets.py (too big to keep in the repository).
fs::path large(const fs::path& dir, const std::string& kind, const std::vector<std::string>& args = {}) {
  std::string name = kind;
  for (const auto& a : args) name += "_" + a;
  fs::path p = dir / (name + ".xlsx");
  std::vector<std::string> argv{source_path("tests/fixtures/xlsx/large_sheets.py").string(), kind, p.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = process::run("/usr/bin/python3", argv);
  EXPECT_TRUE(r.ok()) << r.err;
  return p;
}

// What a read builds is bounded by its memory, not by a count of cells: a dense table of
// over five million cells is answered, and so is a table of many narrow rows within a few
// times its answer's size (the cells kept cost a few bytes each beside their text, not a
// row's worth of blocks); the same read under a small budget, and a workbook
// whose cells all show one 32,000-character shared string, stop at the row that passes
// the budget (413, saying what the user can do); tables that stretch to the last row or
// column are refused at once under the real one, each saying the bound it passed (A1 + XFD1
// over XFD1048576 keeps a few cells: its text alone passes its bound).
TEST_F(ExcelTest, AReadIsBoundedByWhatItBuildsInMemory) {
  const fs::path dense = large(tmp_.path(), "dense", {"1000", "5001"});  // 5,001,000 cells
  const fs::path bomb = large(tmp_.path(), "shared_bomb", {"2000", "32000"});
  const fs::path corners = large(tmp_.path(), "corners"), xfd = large(tmp_.path(), "xfd");
  const fs::path narrow = large(tmp_.path(), "dense", {"5", "60000"});  // an answer of about 4 MB
  struct Case {
    fs::path file;
    std::uint64_t budget;
    std::uint32_t answered_rows;  // 0: refused
    std::uint32_t stopped_by;     // refused: the row the read passed the budget at is at most this
    bool as_text = false;         // refused for the table's length as text alone (under the real budget)
  } cases[] = {
      {dense, xlsx::READ_BUDGET_BYTES, 5001, 0},
      {dense, 4u << 20, 0, 400},
      {narrow, 16u << 20, 60000, 0},
      {bomb, xlsx::READ_BUDGET_BYTES, 2000, 0},
      {bomb, 16u << 20, 0, 300},
      {corners, xlsx::READ_BUDGET_BYTES, 0, 1'048'576, true},
      {xfd, xlsx::READ_BUDGET_BYTES, 0, 2000},
  };
  const std::regex where(R"(it passed that at row ([0-9,]+) of a table ([0-9,]+) columns wide)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string() + " " + std::to_string(c.budget));
    ExcelManager m("user_data", c.budget);
    auto rec = m.add_file(c.file.string());
    ASSERT_TRUE(rec);
    if (c.answered_rows) {
      auto content = m.get_sheet_content(rec->id);
      EXPECT_EQ(content.row_count(), c.answered_rows);
      continue;
    }
    try {
      m.get_sheet_content(rec->id);
      ADD_FAILURE() << "answered";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(e.http_status(), 413);
      const std::string what = e.what();
      EXPECT_TRUE(what.starts_with(
          c.as_text ? std::string("This sheet is too large to read whole: its table as text would be more than 2,048 MB")
                    : fmt::format("This sheet is too large to read whole: it would take more than {} MB of memory",
                                  c.budget >> 20)))
          << what;
      EXPECT_TRUE(what.ends_with(". Read one column at a time with the Excel Reader node (Read Mode \"specific_column\"), "
                                 "or split the table across sheets or files."))
          << what;
      std::smatch m_where;
      ASSERT_TRUE(std::regex_search(what, m_where, where)) << what;
      std::string row = m_where[1];
      row.erase(std::remove(row.begin(), row.end(), ','), row.end());
      EXPECT_LE(std::stoul(row), c.stopped_by) << what;
    }
  }
}

// A sheet part larger than any part read whole is streamed like any other; a part that
// declares more than its compressed bytes could hold is still refused at its head.
TEST_F(ExcelTest, SheetPartsAreStreamedWhateverTheirSize) {
  const fs::path dense = large(tmp_.path(), "dense", {"20", "2000"});  // a sheet part of about 600 KB
  xlsx::Limits small;
  small.max_entry_bytes = 64u << 10;
  const auto sheet = xlsx::read_active_sheet(dense, small);
  EXPECT_EQ(sheet.last_row(), 2001u);
  EXPECT_EQ(sheet.row(2001)->text_at(19), "2001");
  small.max_ratio = 10;  // the sheet part compresses far better than that: an impossible size
  small.ratio_floor_bytes = 0;
  EXPECT_EQ(error_of([&] { xlsx::read_active_sheet(dense, small); }), "xl/worksheets/sheet1.xml: compression ratio too high");
}

// One cause text for a failed cell write, whatever the path: the cell call, the batch and
// a new workbook on a disk that will not keep the file say the same cause.
TEST_F(ExcelTest, AFailedCellWriteSaysWhyOnEveryPath) {
  ExcelApiClient api;
  auto made = api.create_excel_from_json(json::parse(R"({"content": [{"a": "1"}]})"), "Book");
  std::string cause;
  EXPECT_FALSE(api.write_excel_cell(made.file_id, "Sheet1", "nope", 0, "x", &cause));
  EXPECT_EQ(cause, "Failed to update Excel file: Column 'nope' not found");
  EXPECT_EQ(api.write_excel_batch(made.file_id, json::parse(R"([{"header": "nope", "row_index": 0, "value": "x"}])"))["message"],
            cause);
  whole_file::set_sync_for_testing([](int, bool) {
    errno = ENOSPC;
    return -1;
  });
  EXPECT_FALSE(api.write_excel_cell(made.file_id, "Sheet1", "a", 0, "x", &cause));
  EXPECT_EQ(cause.rfind("Failed to update Excel file: " + fs::path(made.path).filename().string() + ": ", 0), 0u) << cause;
  EXPECT_NE(cause.find(std::strerror(ENOSPC)), std::string::npos) << cause;
  EXPECT_EQ(api.write_excel_batch(made.file_id, json::parse(R"([{"header": "a", "row_index": 0, "value": "x"}])"))["message"],
            cause);
  const std::string create_error = error_of([&] { api.create_excel_from_json(json::parse(R"({"content": [{"a": 1}]})"), "Book"); });
  EXPECT_NE(create_error.find(std::strerror(ENOSPC)), std::string::npos) << create_error;
  whole_file::set_sync_for_testing({});
}

// Keys that only later rows have follow the first row's keys, in the order first met: no
// value is dropped.
TEST_F(ExcelTest, CreateFromJsonKeepsKeysMetLater) {
  ExcelApiClient api;
  auto made = api.create_excel_from_json(
      json::parse(R"({"content": [{"a": "1", "b": "2"}, {"a": "3", "c": "4"}, {"d": 5, "c": "6"}]})"));
  auto data = api.read_excel_content(made.file_id);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->headers, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(json(data->rows).dump(),
            R"([{"a":"1","b":"2","c":"","d":""},{"a":"3","b":"","c":"4","d":""},{"a":"","b":"","c":"6","d":"5"}])");
}

}  // namespace
}  // namespace calderix::sheets
