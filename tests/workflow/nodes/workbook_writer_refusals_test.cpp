// excel_writer in append mode refuses a workbook it cannot read: replacing it would lose
// what it holds.
#include <filesystem>

#include "core/sheets/xlsx.h"
#include "core/util/json_limits.h"
#include "nodes_support.h"
#include "workflow/values.h"

namespace calderix::workflow::testing {
namespace {

namespace fs = std::filesystem;
using calderix::testing::read_file;
using calderix::testing::write_file;

// A workbook of two sheets with a comment, a number format and its texts in a shared
// strings part (openpyxl writes them inline; Excel shares them), stored uncompressed, so a
// byte changed in the file afterwards is a CRC error and nothing else.
void good_workbook(const fs::path& path) {
  openpyxl("import re, zipfile\n"
           "from openpyxl.comments import Comment\n"
           "wb = openpyxl.Workbook()\nws = wb.active\nws.title = 'Sheet1'\n"
           "ws.append(['name', 'amount'])\nws.append(['zebra', 1.5])\nws['A2'].comment = Comment('kept', 'me')\n"
           "ws['B2'].number_format = '0.00%'\n"
           "wb.create_sheet('Data').append(['beta', 2])\nwb.save(path)\n"
           "with zipfile.ZipFile(path) as z:\n"
           "    parts = [(i, z.read(i.filename)) for i in z.infolist()]\n"
           "shared = []\n"
           "def share(m):\n"
           "    shared.append(m.group(2))\n"
           "    return '<c r=\"%s\" t=\"s\"><v>%d</v></c>' % (m.group(1), len(shared) - 1)\n"
           "MAIN = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'\n"
           "with zipfile.ZipFile(path, 'w', zipfile.ZIP_STORED) as o:\n"
           "    for info, data in parts:\n"
           "        text = data.decode()\n"
           "        if info.filename == 'xl/worksheets/sheet1.xml':\n"
           "            text = re.sub(r'<c r=\"(\\w+)\" t=\"inlineStr\"><is><t>([^<]*)</t></is></c>', share, text)\n"
           "        if info.filename == 'xl/_rels/workbook.xml.rels':\n"
           "            text = text.replace('</Relationships>', '<Relationship Type=\"http://schemas.openxmlformats.org/'\n"
           "                'officeDocument/2006/relationships/sharedStrings\" Target=\"sharedStrings.xml\" Id=\"rIdS\"/></Relationships>')\n"
           "        if info.filename == '[Content_Types].xml':\n"
           "            text = text.replace('</Types>', '<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"'\n"
           "                'application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/></Types>')\n"
           "        info.compress_type = zipfile.ZIP_STORED\n"
           "        o.writestr(info, text)\n"
           "    o.writestr('xl/sharedStrings.xml', '<sst xmlns=\"%s\">%s</sst>' % (MAIN, ''.join('<si><t>%s</t></si>' % t for t in shared)))\n",
           path);
}

// A copy of `good` through `change`, which gets each part's name and bytes and gives them
// back changed, or None to leave the part out.
void damaged_copy(const fs::path& good, const fs::path& out, const std::string& change) {
  openpyxl("import zipfile\n"
           "def change(name, data):\n" + change + "\n"
           "out = " + Json(out.string()).dump() + "\n"
           "with zipfile.ZipFile(path) as z, zipfile.ZipFile(out, 'w', zipfile.ZIP_STORED) as o:\n"
           "    for info in z.infolist():\n"
           "        data = change(info.filename, z.read(info.filename))\n"
           "        if data is not None:\n"
           "            o.writestr(info, data)\n",
           good);
}

// The cause the workbook reader gives for `path`; empty when it reads it.
std::string reader_cause(const fs::path& path) {
  try {
    sheets::xlsx::sheet_names(path);
    sheets::xlsx::for_each_row(path, "Sheet1", [](const sheets::xlsx::SheetRow&) {});
    return {};
  } catch (const std::exception& e) {
    return json_limits::clean_message(e);
  }
}

TEST(ExcelWriterRefuses, AnUnreadableWorkbookInAppendModeStaysAsItIs) {
  struct Case {
    const char* what;
    std::string change;  // body of change(name, data)
    bool bad_crc = false;
    bool encrypted = false;
  };
  const Case cases[] = {
      {"a part whose bytes do not match its CRC", "    return data", true},
      {"a truncated styles.xml", "    return data[:len(data) // 2] if name == 'xl/styles.xml' else data"},
      {"no workbook.xml.rels", "    return None if name == 'xl/_rels/workbook.xml.rels' else data"},
      {"no sharedStrings part", "    return None if name == 'xl/sharedStrings.xml' else data"},
      {"a password-protected (encrypted) workbook", "    return data", false, true},
  };
  TempDir made;
  const fs::path good = made / "good.xlsx";
  good_workbook(good);
  {
    // The good one takes the rows, below its own.
    fs::path copy = made / "copy.xlsx";
    fs::copy_file(good, copy);
    FakeNodeServices services;
    Json out = run_node(services, "excel_writer", {{"file_path", copy.string()}, {"mode", "append"}},
                        {{"data", Json::array({{{"name", "new"}, {"amount", 3}}})}});
    EXPECT_EQ(out["status"], "Success");
    EXPECT_EQ(Json::parse(openpyxl("wb = openpyxl.load_workbook(path)\n"
                                   "print(json.dumps([list(r) for r in wb['Sheet1'].iter_rows(values_only=True)]))",
                                   copy)),
              Json::array({Json::array({"name", "amount"}), Json::array({"zebra", 1.5}), Json::array({"new", 3})}));
  }
  for (const auto& c : cases) {
    TempDir dir;
    fs::path book = dir / "book.xlsx";
    damaged_copy(good, book, c.change);
    std::string bytes = read_file(book);
    if (c.bad_crc) {
      // One letter of a shared string changed in place: same length, same XML, wrong CRC.
      auto at = bytes.find("<t>zebra</t>");
      ASSERT_NE(at, std::string::npos);
      bytes[at + 4] = 'f';
    }
    if (c.encrypted) {
      // An encrypted workbook is an OLE compound file holding the encrypted package, not a zip.
      bytes = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0') + bytes;
    }
    write_file(book, bytes);
    std::string cause = reader_cause(book);
    EXPECT_FALSE(cause.empty()) << c.what << ": the reader reads it";

    FakeNodeServices services;
    Json out = run_node(services, "excel_writer", {{"file_path", book.string()}, {"mode", "append"}},
                        {{"data", Json::array({{{"name", "new"}, {"amount", 3}}})}});
    EXPECT_EQ(out, failed_result({{"file_path", ""}, {"status", "Error: " + cause}}, cause)) << c.what;
    EXPECT_EQ(read_file(book), bytes) << c.what;
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"book.xlsx"}) << c.what << ": a temporary file was left";
  }
}

}  // namespace
}  // namespace calderix::workflow::testing
