// The local workbooks tab and the sheet content dialog: workbooks tracked, removed, renamed
// and opened; cells edited in a workbook (read back with openpyxl) and in a Google sheet
// served by our fake account server; workbooks made from pasted JSON.
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>

#include "../../core/sheets/openpyxl_helper.h"
#include "core/i18n.h"
#include "core/sheets/excel_manager.h"
#include "core/sheets/xlsx.h"
#include "core/util/process.h"
#include "core/util/whole_file.h"
#include "ui/components/io_pool.h"
#include "ui/components/theme.h"
#include "ui/sheets/sheet_content_dialog.h"
#include "ui/sheets/sheets_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;
using calderix::testing::run_openpyxl;
namespace fs = std::filesystem;

class SheetsLocalTest : public SheetsTest {
 protected:
  // Row i of the data is worksheet row i + 2, since the header takes row 1 and counting starts at
  // 1. The card "Row 5" therefore shows "content 3".
  static json script_rows(int n) {
    json rows = json::array();
    for (int i = 0; i < n; ++i)
      rows.push_back({{"prompt_video", "prompt " + std::to_string(i)},
                      {"content", "content " + std::to_string(i)},
                      {"subtitle", "sub " + std::to_string(i)},
                      {"video", ""}});
    return rows;
  }
  // Dialogs are children of the view and one that was closed may still be among them, so only a
  // visible one counts.
  SheetContentDialog* content_dialog() const {
    for (auto* d : view_->findChildren<SheetContentDialog*>())
      if (d->isVisible()) return d;
    return nullptr;
  }
  // The content dialog of the tracked workbook `title`, opened in a new view and loaded once;
  // nullptr when the workbook is not listed or the load never ends.
  SheetContentDialog* open_content(const std::string& title) {
    // A new view reads the registry again, so workbooks added to it just before are found.
    make_view();
    const auto& files = view_->excel_files();
    auto rec = std::find_if(files.begin(), files.end(), [&](const auto& r) { return r.title == title; });
    if (rec == files.end()) return nullptr;
    view_->open_excel_content(*rec);
    SheetContentDialog* d = nullptr;
    // Waits up to ten seconds for the dialog to appear and finish its first load. A load that
    // ended in an error counts as well, so callers check error_text() themselves.
    const bool loaded = QTest::qWaitFor([&] { return (d = content_dialog()) && d->loads_done() == 1; }, 10000);
    return loaded ? d : nullptr;
  }
  // Cards that are hidden, such as those of another page or an earlier redraw, are left out, so
  // the size is the number of rows the user sees.
  std::vector<QWidget*> row_cards(QWidget* in) const {
    std::vector<QWidget*> out;
    for (auto* w : in->findChildren<QWidget*>("rowCard"))
      if (w->isVisible()) out.push_back(w);
    return out;
  }
  // Finds a card only on the page now showing; for a row on another page the result is nullptr.
  QWidget* row_card(QWidget* in, const QString& label) const {
    for (auto* c : row_cards(in))
      if (c->findChild<QLabel*>("rowLabel")->text() == label) return c;
    return nullptr;
  }
  void reload_excel() {
    const int before = view_->excel_reads();
    view_->load_excel_data();
    WAIT_UNTIL(view_->excel_reads() > before);
  }
};

TEST_F(SheetsLocalTest, TrackedWorkbooksAreListedAddedRemovedAndRenamed) {
  auto a = make_workbook("Alpha", script_rows(1));
  auto b = make_workbook("Beta", script_rows(1));
  auto& view = make_view();
  EXPECT_EQ(cards("excelCard").size(), 2u);

  // Add through the picker: a new workbook, the same one again, a file of another type.
  auto c = sheets::ExcelApiClient(dir_.path() / "other").create_excel_from_json({{"title", "Gamma"}, {"content", script_rows(1)}});
  sheets::ExcelManager(dir_.path() / "user_data").remove_file(c.file_id);  // on disk, not tracked
  // next_pick_ is what the file picker will answer, so no system dialog opens during the test.
  next_pick_ = QString::fromStdString(c.path);
  click(one<QPushButton>("addExcelButton"));
  WAIT_UNTIL(view.excel_files().size() == 3u && cards("excelCard").size() == 3u);
  const auto added = view.excel_files().back();
  // A workbook added through the picker takes its file name as title, not the "Gamma" it was
  // created with.
  EXPECT_EQ(added.title, fs::path(c.path).filename().string());
  EXPECT_EQ(added.status, "pending");
  EXPECT_EQ(card_of(added.id, "excelCard")->findChild<QPushButton*>("categoryChip")->text(), "N/A");
  // The same file written with a "/./" in the path. Comparing the bare path texts would list it
  // twice.
  next_pick_ = QString::fromStdString((fs::path(c.path).parent_path() / "." / fs::path(c.path).filename()).string());
  // The number of workbooks must stay at 3, so it cannot tell when the second add is over; the
  // count of registry reads can.
  int reads = view.excel_reads();
  click(one<QPushButton>("addExcelButton"));
  WAIT_UNTIL(view.excel_reads() > reads);
  EXPECT_EQ(view.excel_files().size(), 3u);
  // A type that is not a workbook is refused with a failure message, and the list is left as it
  // was.
  calderix::testing::write_file(dir_.path() / "notes.txt", "x");
  next_pick_ = QString::fromStdString((dir_.path() / "notes.txt").string());
  reads = view.excel_reads();
  click(one<QPushButton>("addExcelButton"));
  WAIT_UNTIL(view.excel_reads() > reads);
  EXPECT_EQ(view.excel_files().size(), 3u);
  EXPECT_TRUE(snack_is_failure());
  next_pick_.clear();  // a cancelled pick changes nothing
  click(one<QPushButton>("addExcelButton"));

  // Rename: a blank title changes nothing, a new one only the registry title.
  click(card_of(a.file_id, "excelCard")->findChild<QPushButton*>("editButton"));
  QDialog* d = dialog("editExcelTitleDialog");
  ASSERT_NE(d, nullptr);
  // A blank title closes the dialog like any other save but must leave the old title, which the
  // next steps start from.
  one<QLineEdit>("titleField", d)->setText("   ");
  click(one<QPushButton>("saveButton", d));
  EXPECT_EQ(dialog("editExcelTitleDialog"), nullptr);
  click(card_of(a.file_id, "excelCard")->findChild<QPushButton*>("editButton"));
  d = dialog("editExcelTitleDialog");
  // The blanks around the title are trimmed before it is stored.
  one<QLineEdit>("titleField", d)->setText("  Alpha renamed ");
  reads = view.excel_reads();
  click(one<QPushButton>("saveButton", d));
  WAIT_UNTIL(view.excel_reads() > reads);
  EXPECT_EQ(card_of(a.file_id, "excelCard")->findChild<QLabel*>("cardTitle")->text(), "Alpha renamed");
  // Renaming touches the registry only, so the file must still be at its old path.
  EXPECT_TRUE(fs::exists(a.path));

  // Status on a card; remove leaves the file on disk.
  choose(card_of(b.file_id, "excelCard")->findChild<QComboBox*>("statusCombo"), "draft");
  WAIT_UNTIL(snack() == "Status updated to draft");
  // The message can come before the list has been read again, so the new status is waited for on
  // its own. Index 1 is Beta, the second workbook tracked.
  WAIT_UNTIL(view.excel_files()[1].status == "draft");
  reads = view.excel_reads();
  click(card_of(b.file_id, "excelCard")->findChild<QPushButton*>("removeButton"));
  WAIT_UNTIL(view.excel_reads() > reads);
  EXPECT_EQ(card_of(b.file_id, "excelCard"), nullptr);
  EXPECT_TRUE(fs::exists(b.path));

  // Tracked elsewhere (the local API, a workflow): shown after the next refresh; a file
  // deleted outside shows with its open buttons disabled.
  auto d2 = make_workbook("Delta", script_rows(1));
  // Deleted behind the view's back; the entry stays in the registry, and only the refresh finds
  // out that the file is gone.
  fs::remove(a.path);
  reads = view.excel_reads();
  click(one<QPushButton>("refreshButton"));
  WAIT_UNTIL(view.excel_reads() > reads);
  ASSERT_NE(card_of(d2.file_id, "excelCard"), nullptr);
  auto* gone = card_of(a.file_id, "excelCard");
  EXPECT_FALSE(gone->findChild<QPushButton*>("openButton")->isEnabled());
  EXPECT_FALSE(gone->findChild<QPushButton*>("viewButton")->isEnabled());
  // The title lives in the registry, so it can still be changed without the file.
  EXPECT_TRUE(gone->findChild<QPushButton*>("editButton")->isEnabled());
  click(card_of(d2.file_id, "excelCard")->findChild<QPushButton*>("openButton"));
  ASSERT_EQ(opened_.size(), 1u);
  // Only the file names are compared, as the opened address may spell the folder in another way.
  EXPECT_EQ(fs::path(opened_[0].toLocalFile().toStdString()).filename(), fs::path(d2.path).filename());
}

TEST_F(SheetsLocalTest, SelectionAndBulkActionsOnWorkbooks) {
  // A category with nothing but a name is enough for the picker and the chip.
  db_.set("users/ana/categories", {{"c1", {{"name", "News"}}}});
  auto a = make_workbook("Alpha", script_rows(1));
  auto b = make_workbook("Beta", script_rows(1));
  auto& view = make_view();
  view.select_all();
  EXPECT_EQ(label_text("bulkCount"), "2 SELECTED");
  // Switching tabs empties the selection.
  view.tabs()->setCurrentIndex(1);
  // This load also brings in the categories, which the bulk category dialog below needs.
  WAIT_UNTIL(view.loads_finished() == 1);
  EXPECT_TRUE(view.selected_ids().empty());
  EXPECT_TRUE(shown("bulkBar").empty());
  view.tabs()->setCurrentIndex(0);

  click(card_of(a.file_id, "excelCard")->findChild<QCheckBox*>("selectBox"));
  click(card_of(b.file_id, "excelCard")->findChild<QCheckBox*>("selectBox"));
  click(one<QPushButton>("bulkCategoryButton"));
  QDialog* d = dialog("bulkCategoryDialog");
  ASSERT_NE(d, nullptr);
  auto* combo = one<QComboBox>("categorySelect", d);
  // Chosen by the category's id, which is also what the registry must end up holding.
  combo->setCurrentIndex(combo->findData("c1"));
  click(one<QPushButton>("updateButton", d));
  WAIT_UNTIL(!view.bulk_running());
  // The end of the bulk run and the new reading of the registry are two events, so both are waited
  // for before the chip is checked.
  WAIT_UNTIL(view.excel_files().size() == 2u && view.excel_files()[0].categoryId == "c1" &&
             view.excel_files()[1].categoryId == "c1");
  EXPECT_EQ(card_of(a.file_id, "excelCard")->findChild<QPushButton*>("categoryChip")->text(), "News");

  // Bulk delete untracks both and keeps the files.
  view.select_all();
  click(one<QPushButton>("bulkDeleteButton"));
  click(dialog("bulkDeleteDialog")->findChild<QPushButton*>("deleteAllButton"));
  WAIT_UNTIL(!view.bulk_running());
  WAIT_UNTIL(view.excel_files().empty());
  // For a local workbook a delete only ends the tracking; the file belongs to the user and stays.
  EXPECT_TRUE(fs::exists(a.path));
  EXPECT_TRUE(fs::exists(b.path));
  EXPECT_EQ(snack(), "Deleted 2 of 2 items");
}

// A disk that will not keep the workbook list: each change says so with the cause, and the
// cards show what is saved (a change used to vanish with a line on the console only, and
// a failed add was called a file of the wrong type).
TEST_F(SheetsLocalTest, AChangeTheDiskWillNotKeepIsSaidAndTheCardsShowWhatIsSaved) {
  db_.set("users/ana/categories", {{"c1", {{"name", "News"}}}});
  auto a = make_workbook("Alpha", script_rows(1));
  auto extra = sheets::ExcelApiClient(dir_.path() / "other").create_excel_from_json({{"title", "Gamma"}, {"content", script_rows(1)}});
  // The workbook was tracked when it was created. It is taken out while the disk still works, so
  // that the add below is a real one.
  sheets::ExcelManager(dir_.path() / "user_data").remove_file(extra.file_id);
  auto& view = make_view();
  view.tabs()->setCurrentIndex(1);  // the categories come with the sheets
  WAIT_UNTIL(view.loads_finished() == 1);
  view.tabs()->setCurrentIndex(0);
  // Makes each sync to disk fail with an I/O error for as long as the object lives. The destructor
  // takes the hook off, so a failed assertion that leaves the test early cannot break the tests
  // after it.
  struct FailingDisk {
    FailingDisk() {
      whole_file::set_sync_for_testing([](int, bool) {
        errno = EIO;
        return -1;
      });
    }
    ~FailingDisk() { whole_file::set_sync_for_testing({}); }
  } failing;
  // The system's own text for the error. Looking for it in the message proves that the cause is
  // passed on and not replaced by a general phrase.
  const QString cause = QString::fromUtf8(std::strerror(EIO));
  // Each failure below carries the same cause, so the old message has to go first; otherwise the
  // next wait would be met by the one before.
  auto hide_snack = [&] {
    if (auto* bar = view_->findChild<SnackBar*>(QString(), Qt::FindDirectChildrenOnly)) bar->hide();
  };
  auto said_failure = [&] {
    WAIT_UNTIL(snack().contains(cause));
    EXPECT_TRUE(snack_is_failure());
  };
  // Looked up again at each use, because a redraw may put a new card in place of the old one.
  auto card = [&] { return card_of(a.file_id, "excelCard"); };

  hide_snack();
  next_pick_ = QString::fromStdString(extra.path);
  click(one<QPushButton>("addExcelButton"));
  said_failure();
  // The add failed, so only Alpha may be listed, although the picked file itself is fine.
  EXPECT_EQ(cards("excelCard").size(), 1u);

  hide_snack();
  click(card()->findChild<QPushButton*>("editButton"));
  one<QLineEdit>("titleField", dialog("editExcelTitleDialog"))->setText("Renamed");
  click(one<QPushButton>("saveButton", dialog("editExcelTitleDialog")));
  said_failure();
  // The card has to go back to the saved title and must not keep the one that was typed.
  WAIT_UNTIL(card() && card()->findChild<QLabel*>("cardTitle")->text() == "Alpha");

  hide_snack();
  int reads = view.excel_reads();
  choose(card()->findChild<QComboBox*>("statusCombo"), "draft");
  said_failure();
  WAIT_UNTIL(view.excel_reads() > reads);
  // The combo box changed as soon as the user chose "draft". After the failed save it must be back
  // at what the registry holds.
  EXPECT_EQ(card()->findChild<QComboBox*>("statusCombo")->currentData().toString(), "pending");

  hide_snack();
  click(card()->findChild<QPushButton*>("categoryChip"));
  QDialog* picker = dialog("categoryPicker");
  ASSERT_NE(picker, nullptr);
  auto* list = one<QListWidget>("categoryList", picker);
  QListWidgetItem* news = nullptr;
  // The entry is found by the category id it carries, not by its text or place.
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->data(Qt::UserRole).toString() == "c1") news = list->item(i);
  ASSERT_NE(news, nullptr);
  // A list takes its mouse events on the viewport, and visualItemRect is given in viewport
  // coordinates, so the click is sent there.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(news).center());
  said_failure();
  picker->close();
  EXPECT_EQ(view.excel_files()[0].categoryId, "");

  hide_snack();
  view.select_all();
  click(one<QPushButton>("bulkCategoryButton"));
  auto* combo = one<QComboBox>("categorySelect", dialog("bulkCategoryDialog"));
  combo->setCurrentIndex(combo->findData("c1"));
  click(one<QPushButton>("updateButton", dialog("bulkCategoryDialog")));
  WAIT_UNTIL(!view.bulk_running());
  said_failure();
  // One workbook was selected and its change failed, so the one id must still be there.
  EXPECT_EQ(view.selected_ids().size(), 1u);  // kept for another try

  hide_snack();
  click(card()->findChild<QPushButton*>("removeButton"));
  said_failure();
  // The removal was not saved, so the card has to stay, or the workbook would come back at the
  // next start.
  WAIT_UNTIL(cards("excelCard").size() == 1u);

  // The disk keeps it again: the same change saves.
  whole_file::set_sync_for_testing({});
  // The same change as the one refused above, now with the real sync, to show that the earlier
  // failure left nothing stuck.
  choose(card()->findChild<QComboBox*>("statusCombo"), "draft");
  WAIT_UNTIL(snack() == "Status updated to draft");
  // A second manager on the same folder gives the answer, so this checks what was stored and not
  // what the view remembers.
  EXPECT_EQ(sheets::ExcelManager(dir_.path() / "user_data").get_files().at(0).status, "draft");
}

TEST_F(SheetsLocalTest, ContentDialogEditsAWorkbookCell) {
  json rows = script_rows(10);
  // Longer than the 100 characters a card shows, so the card and the edit dialog must differ.
  // rows[3] is the card "Row 5".
  rows[3]["content"] = std::string(300, 'w');
  // Two paths with a blank line between them and blanks around the second; only the two paths may
  // count as versions.
  rows[0]["video"] = "/nonexistent/a.mp4\n\n  /nonexistent/b.mp4  ";
  auto book = make_workbook("Script", rows);
  apply_dark_theme(*qApp);  // the studio's shared button padding, which small buttons must undo
  make_view();
  click(card_of(book.file_id, "excelCard")->findChild<QPushButton*>("viewButton"));
  SheetContentDialog* d = nullptr;
  // loads_done() going to 1 means the read is over, whether it worked or not; the next line tells
  // the two apart.
  WAIT_UNTIL((d = content_dialog()) && d->loads_done() == 1);
  ASSERT_TRUE(d->error_text().isEmpty()) << d->error_text().toStdString();
  // A page holds nine rows, so the ten rows need two pages.
  EXPECT_EQ(row_cards(d).size(), 9u);
  EXPECT_EQ(one<QLabel>("pageLabel", d)->text(), "Page 1 / 2 (10 items)");

  // Two versions from a three-line cell; picking the second changes that card only.
  auto* first = row_card(d, "Row 2");
  ASSERT_NE(first, nullptr);
  auto versions = first->findChildren<QPushButton*>("versionButton");
  ASSERT_EQ(versions.size(), 2);
  // Kept to compare after the click: if choosing a version redrew the whole page, Row 3 would have
  // another preview box.
  QWidget* other_preview = row_card(d, "Row 3")->findChild<QWidget*>("previewBox");
  click(versions[1]);
  // Data rows and versions both count from 0, so this is card "Row 2" with its second path chosen.
  EXPECT_EQ(d->chosen_version(0), 1);
  EXPECT_TRUE(versions[1]->property("chosen").toBool());
  EXPECT_FALSE(versions[0]->property("chosen").toBool());
  for (auto* b : versions)  // "v1" fits its small button, chosen (bold) or not
    EXPECT_LE(b->sizeHint().width(), b->width()) << b->text().toStdString();
  EXPECT_EQ(row_card(d, "Row 3")->findChild<QWidget*>("previewBox"), other_preview);  // not rebuilt
  // Only the first row has a video; a row with an empty cell shows a placeholder.
  EXPECT_NE(row_card(d, "Row 3")->findChild<QLabel*>("noMedia"), nullptr);

  // The card shows 100 characters; the edit dialog the whole cell.
  click(one<QPushButton>("tab_content", d));
  auto* card = row_card(d, "Row 5");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(one<QPlainTextEdit>("cellPreview", card)->toPlainText(), QString(100, 'w') + "...");
  click(one<QPushButton>("editCellButton", card));
  QDialog* edit = nullptr;
  // The edit dialog is a child of the content dialog. Only the visible one is wanted, as in
  // content_dialog().
  for (auto* e : d->findChildren<QDialog*>("cellEditDialog"))
    if (e->isVisible()) edit = e;
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->findChild<QLabel*>("dialogTitle")->text(), "Edit content (Row 5)");
  auto* text = edit->findChild<QPlainTextEdit*>("cellText");
  // The full 300 characters. Editing the shortened preview text instead would cut the cell to 100
  // characters on saving.
  EXPECT_EQ(text->toPlainText().size(), 300);
  text->setPlainText("new content, ünïcode");
  click(edit->findChild<QPushButton*>("saveButton"));
  WAIT_UNTIL(d->saves_done() == 1);
  // The card shows the new text without the workbook being opened again.
  EXPECT_EQ(row_card(d, "Row 5")->findChild<QPlainTextEdit*>("cellPreview")->toPlainText(), "new content, ünïcode");

  // The file is read back by openpyxl and not by our own reader, so a mistake shared by our reader
  // and writer cannot hide. The cell above is checked too: worksheet row 4 is rows[2], "content
  // 2".
  auto cells = run_openpyxl(R"PY(
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.active
heads = [c.value for c in ws[1]]
print(json.dumps({"cell": text(ws.cell(row=5, column=heads.index("content") + 1).value),
                  "neighbour": text(ws.cell(row=4, column=heads.index("content") + 1).value)}))
)PY",
                            {book.path});
  EXPECT_EQ(cells["cell"], "new content, ünïcode");
  EXPECT_EQ(cells["neighbour"], "content 2");

  // Select all reaches the other page too; page 2 has one card and two empty slots.
  click(one<QCheckBox>("selectAllBox", d));
  // All ten rows are selected although only nine are on this page.
  EXPECT_EQ(one<QLabel>("selectCount", d)->text(), "Select all (10/10)");
  click(one<QPushButton>("nextPage", d));
  EXPECT_EQ(row_cards(d).size(), 1u);
  // Cards stand three to a line. The single card of page 2 is followed by two empty slots, so it
  // keeps its normal width.
  int empty = 0;
  for (auto* w : d->findChildren<QWidget*>("emptySlot")) empty += w->isVisible();
  EXPECT_EQ(empty, 2);
  // Clearing one row on page 2 must also untick the box for all rows, since not every row is
  // selected any more.
  click(row_cards(d)[0]->findChild<QCheckBox*>("rowSelect"));
  EXPECT_FALSE(one<QCheckBox>("selectAllBox", d)->isChecked());
}

TEST_F(SheetsLocalTest, ContentDialogOfAMissingWorkbookOffersRetry) {
  auto book = make_workbook("Script", script_rows(2));
  make_view();
  // Removed after the view has read its list, so the dialog is opened on an entry that is out of
  // date.
  fs::remove(book.path);  // the list still says it exists
  view_->open_excel_content(view_->excel_files().at(0));
  SheetContentDialog* d = nullptr;
  WAIT_UNTIL((d = content_dialog()) && d->loads_done() == 1);
  EXPECT_EQ(d->error_text().toStdString(), "Error: File not found on disk: " + book.path);
  // Retry makes sense here because the file may come back, unlike a sheet that is too large.
  EXPECT_NE(one<QPushButton>("retryButton", d), nullptr);
}

TEST_F(SheetsLocalTest, ContentDialogReadsAndWritesAGoogleSheet) {
  // The server sends the table by column: each header maps to an array with one entry per row, so
  // "p3" and "c3" belong to the same row.
  json data = {{"prompt_image", json::array({"p0", "p1", "p2", "p3"})},
               {"content", json::array({"c0", "c1", "c2", "c3"})},
               {"video", json::array({"", "", "", ""})}};
  server_.on("POST", "/api/flow/read_sheet2.php",
             Answer::json({{"status", "success"},
                           {"sheets", json::array({{{"name", "Tab A"},
                                                    {"headers", {"prompt_image", "content", "video"}},
                                                    {"data", data},
                                                    {"rowCount", 4}}})}}));
  server_.on("POST", "/api/flow/write-to-sheet-single.php", Answer::json({{"status", "success"}}));
  json r = record("Script sheet");
  // The dialog has to cut the id out of this link, leaving out "/edit" and the "#gid=0" after it.
  r["link"] = "https://docs.google.com/spreadsheets/d/1AbC_x-9/edit#gid=0";
  db_.set("spreadsheets/ana", {{"rec1", r}});
  make_view();
  open_google_tab();
  click(card_of("rec1")->findChild<QPushButton*>("viewButton"));
  SheetContentDialog* d = nullptr;
  WAIT_UNTIL((d = content_dialog()) && d->loads_done() == 1);
  ASSERT_EQ(row_cards(d).size(), 4u);
  // The first request is the read, and it must carry the id from the link and not the record's id,
  // "rec1".
  EXPECT_EQ(server_.requests().at(0).json()["sheetId"], "1AbC_x-9");
  // Prompt falls back to the first header naming a prompt.
  EXPECT_EQ(row_card(d, "Row 5")->findChild<QPlainTextEdit*>("cellPreview")->toPlainText(), "p3");
  click(one<QPushButton>("tab_subtitle", d));  // no such column: edit disabled
  EXPECT_FALSE(row_card(d, "Row 5")->findChild<QPushButton*>("editCellButton")->isEnabled());
  click(one<QPushButton>("tab_content", d));
  click(row_card(d, "Row 5")->findChild<QPushButton*>("editCellButton"));
  QDialog* edit = nullptr;
  for (auto* e : d->findChildren<QDialog*>("cellEditDialog"))
    if (e->isVisible()) edit = e;
  ASSERT_NE(edit, nullptr);
  edit->findChild<QPlainTextEdit*>("cellText")->setPlainText("c3 edited");
  click(edit->findChild<QPushButton*>("saveButton"));
  WAIT_UNTIL(d->saves_done() == 1);
  auto seen = server_.requests();
  // One read and one write. Switching tabs and opening the edit dialog must not send anything.
  ASSERT_EQ(seen.size(), 2u);
  auto body = seen[1].json();
  EXPECT_EQ(body["sheetId"], "1AbC_x-9");
  EXPECT_EQ(body["sheetName"], "Tab A");
  EXPECT_EQ(body["header"], "content");
  // The worksheet row and not the data index: index 3, plus the header row, plus 1 because rows
  // count from 1, gives 5.
  EXPECT_EQ(body["rowValue"], 5);
  EXPECT_EQ(body["values"], "c3 edited");

  // A failed write keeps the text in the card and says so.
  server_.on("POST", "/api/flow/write-to-sheet-single.php", Answer::json({{"status", "error"}, {"message", "no"}}));
  // Calls the save directly, without the edit dialog. Row 0 is the card "Row 2".
  d->save_cell(0, "content", "c0 edited");
  // A save that failed is counted too, so the wait ends in either case.
  WAIT_UNTIL(d->saves_done() == 2);
  EXPECT_EQ(row_card(d, "Row 2")->findChild<QPlainTextEdit*>("cellPreview")->toPlainText(), "c0 edited");
  auto* bar = d->findChild<SnackBar*>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->text(), "Failed to save");
}

TEST_F(SheetsLocalTest, WorkbookFromPastedJson) {
  auto& view = make_view();
  click(one<QPushButton>("createExcelButton"));
  QDialog* d = dialog("createFromJsonDialog");
  ASSERT_NE(d, nullptr);
  auto* field = one<QPlainTextEdit>("jsonField", d);
  auto* create = one<QPushButton>("createButton", d);
  // Texts the dialog refuses by itself: it stays open and shows the reason in its error line.
  struct Case {
    const char* text;
    const char* error;
  } refused[] = {
      {"   \n ", "Please enter JSON content"},
      {"{\"title\": ", "Invalid JSON: "},
      {"[1, 2]", "The JSON must be one object"},
  };
  for (const auto& c : refused) {
    field->setPlainText(c.text);
    click(create);
    // Only the start is compared, because the parser's own explanation follows after "Invalid
    // JSON: ".
    EXPECT_TRUE(one<QLabel>("errorLine", d)->text().startsWith(c.error)) << c.text;
    // After a refusal the button must be usable again with its normal label, so the user can
    // correct the text and go on.
    EXPECT_TRUE(create->isEnabled());
    EXPECT_EQ(create->text(), "Create");
  }

  // Default folder.
  field->setPlainText(R"({"title": "Made Here", "content": [{"name": "John", "age": "30"}]})");
  click(create);
  QDialog* ok = nullptr;
  WAIT_UNTIL((ok = dialog("excelSuccessDialog")));
  const fs::path saved = ok->findChild<QLabel*>("savedPath")->text().toStdString();
  // Both sides have to be in resolved form, as the temporary folder may be reached through a
  // symbolic link.
  EXPECT_EQ(saved.parent_path(), fs::weakly_canonical(dir_.path() / "user_data" / "generated_excel"));
  EXPECT_TRUE(fs::exists(saved));
  EXPECT_EQ(dialog("createFromJsonDialog"), nullptr);
  WAIT_UNTIL(view.excel_files().size() == 1u);
  EXPECT_EQ(view.excel_files()[0].title, "Made Here");
  click(ok->findChild<QPushButton*>("openFolderButton"));
  ASSERT_EQ(opened_.size(), 1u);
  // The button opens the folder that holds the workbook, not the workbook itself.
  EXPECT_EQ(fs::path(opened_[0].toLocalFile().toStdString()), saved.parent_path());
  ok->close();

  // A chosen folder and category.
  db_.set("users/ana/categories", {{"c9", {{"name", "Nine"}}}});
  view.tabs()->setCurrentIndex(1);
  // The categories come with the Google tab's load. They must be there before the dialog is
  // opened, or its list would not offer "c9".
  WAIT_UNTIL(view.categories().size() == 1u);
  view.tabs()->setCurrentIndex(0);
  // The answer the folder picker will give. This test does not create the folder, so saving into
  // it has to make it.
  next_folder_ = QString::fromStdString((dir_.path() / "chosen").string());
  click(one<QPushButton>("createExcelButton"));
  d = dialog("createFromJsonDialog");
  click(one<QPushButton>("browseFolderButton", d));
  EXPECT_EQ(one<QLineEdit>("outputFolderField", d)->text(), next_folder_);
  auto* cat = one<QComboBox>("categorySelect", d);
  cat->setCurrentIndex(cat->findData("c9"));
  one<QPlainTextEdit>("jsonField", d)->setPlainText(R"({"title": "There", "content": [{"a": "1"}]})");
  click(one<QPushButton>("createButton", d));
  WAIT_UNTIL((ok = dialog("excelSuccessDialog")));
  EXPECT_EQ(fs::path(ok->findChild<QLabel*>("savedPath")->text().toStdString()).parent_path(),
            fs::weakly_canonical(dir_.path() / "chosen"));
  WAIT_UNTIL(view.excel_files().size() == 2u);
  // The second workbook comes after the first in the list, and the chosen category is stored
  // together with it.
  EXPECT_EQ(view.excel_files()[1].categoryId, "c9");
  ok->close();

  // The workbook client's refusal closes the dialog with a red snack bar.
  click(one<QPushButton>("createExcelButton"));
  d = dialog("createFromJsonDialog");
  // One valid JSON object, so it gets past the dialog's own checks; the missing "content" is found
  // only by the workbook client.
  one<QPlainTextEdit>("jsonField", d)->setPlainText(R"({"title": "No rows"})");
  click(one<QPushButton>("createButton", d));
  WAIT_UNTIL(dialog("createFromJsonDialog") == nullptr);
  WAIT_UNTIL(snack() == "❌ Error: JSON content must have 'content' array");
  EXPECT_TRUE(snack_is_failure());
}

// A sheet too large to read (A1 + XFD1 over XFD1048576, 2,000 cells in column XFD, a report
// with a "Total" in A1048576 under 80-character headers) is refused in the dialog in the
// studio's language, with no Retry that could only fail again; the text says which bound the
// table passed (its text alone, for the sheets whose cells are a few kilobytes), where, and
// the one cell that made it that long or wide, in each language, all of it in view in a
// dialog of 1000 x 700.
TEST_F(SheetsLocalTest, ContentDialogSaysASheetIsTooLargeInTheStudiosLanguage) {
  const fs::path books = dir_.path() / "books";
  fs::create_directories(books);
  // The registry the view reads as well, so files added here can be opened by title through
  // open_content().
  sheets::ExcelManager registry;
  // The first word names the kind of sheet and the file; what follows is handed to the script
  // after the output path.
  const std::vector<std::vector<std::string>> made_as = {{"corners"}, {"xfd"}, {"far_total", "80"}};
  for (const auto& args : made_as) {
    const fs::path file = books / (args[0] + ".xlsx");
    std::vector<std::string> argv{calderix::testing::source_path("tests/fixtures/xlsx/large_sheets.py").string(), args[0],
                                  file.string()};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    auto made = process::run("/usr/bin/python3", argv);
    ASSERT_TRUE(made.ok()) << made.err;
    ASSERT_TRUE(registry.add_file(file.string()));
  }
  // The advice is the same whichever bound was passed, so it is joined to each expected text.
  const char* en_rest =
      ". Read one column at a time with the Excel Reader node (Read Mode \"specific_column\"), or split the table across "
      "sheets or files.";
  const char* vi_rest =
      ". Hãy đọc từng cột một bằng nút Excel Reader (Chế độ đọc \"specific_column\"), hoặc chia bảng ra nhiều trang tính "
      "hay nhiều tệp.";
  // The whole sentence is compared in both languages, down to the digit grouping: 1,048,576 in
  // English and 1.048.576 in Vietnamese.
  struct Case {
    const char* lang;
    const char* title;
    std::string text;
  } cases[] = {
      {"en", "corners.xlsx",
       std::string("This sheet is too large to open here: its table as text would be more than 2,048 MB (it passed that "
                   "at row 1,048,576 of a table 16,384 columns wide; the one cell XFD1048576 makes it that long)") + en_rest},
      {"vi", "corners.xlsx",
       std::string("Trang tính này quá lớn để mở ở đây: bảng của nó dưới dạng văn bản sẽ dài hơn 2.048 MB (vượt mức đó ở "
                   "hàng 1.048.576 của một bảng rộng 16.384 cột; chính ô XFD1048576 làm bảng dài đến thế)") + vi_rest},
      {"en", "far_total.xlsx",
       std::string("This sheet is too large to open here: its table as text would be more than 2,048 MB (it passed that "
                   "at row 1,048,576 of a table 26 columns wide; the one cell A1048576 makes it that long)") + en_rest},
      {"vi", "far_total.xlsx",
       std::string("Trang tính này quá lớn để mở ở đây: bảng của nó dưới dạng văn bản sẽ dài hơn 2.048 MB (vượt mức đó ở "
                   "hàng 1.048.576 của một bảng rộng 26 cột; chính ô A1048576 làm bảng dài đến thế)") + vi_rest},
      {"en", "xfd.xlsx",
       std::string("This sheet is too large to open here: it would take more than 512 MB of memory (it passed that at "
                   "row 1,893 of a table 16,384 columns wide; the one header XFD1 makes it that wide)") + en_rest},
      {"vi", "xfd.xlsx",
       std::string("Trang tính này quá lớn để mở ở đây: cần hơn 512 MB bộ nhớ (vượt mức đó ở hàng 1.893 của một bảng "
                   "rộng 16.384 cột; chính tiêu đề XFD1 làm bảng rộng đến thế)") + vi_rest}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.title);
    i18n::set_language(c.lang);
    // The language is set before this call, because open_content() builds a new view and the
    // dialog takes its texts from there.
    SheetContentDialog* d = open_content(c.title);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->error_text().toStdString(), c.text);
    auto* view = d->findChild<QWidget*>("tooLargeView");
    ASSERT_TRUE(view);
    auto* text = view->findChild<QLabel*>("stateText");
    EXPECT_EQ(text->text(), d->error_text());
    EXPECT_EQ(d->findChild<QPushButton*>("retryButton"), nullptr);
    // Every line of it in view: the label as tall as its text at its width, inside the dialog.
    d->resize(1000, 700);
    // A resize may take effect only after some events have been handled; measuring at once could
    // give the old layout.
    WAIT_UNTIL(d->width() == 1000 && d->height() == 700 && text->isVisible());
    QCoreApplication::processEvents();
    // heightForWidth() is the height the wrapped text needs at the label's present width. A lower
    // label would hide its last lines.
    EXPECT_GE(text->height(), text->heightForWidth(text->width())) << text->width() << " x " << text->height();
    // The label's place is turned into the dialog's coordinates, as it sits inside nested widgets
    // and its own position is relative to its parent.
    const QRect shown(text->mapTo(d, QPoint(0, 0)), text->size());
    EXPECT_TRUE(d->rect().contains(shown)) << shown.x() << "," << shown.y() << " " << shown.width() << " x " << shown.height();
    click(one<QPushButton>("closeButton", d));
    // The next round looks for a visible content dialog, so this one must be gone first.
    WAIT_UNTIL(!content_dialog());
  }
  i18n::set_language("en");
}

// A note far right of an 8-column table leaves it the table it is: the dialog opens it, its
// pages those of its rows; a report with its "Total" in A1048576 opens at its million rows,
// with short headers and with long ones.
TEST_F(SheetsLocalTest, ContentDialogOpensATableWithAFarNote) {
  const fs::path books = dir_.path() / "books";
  fs::create_directories(books);
  sheets::ExcelManager registry;
  // A page holds nine rows: 5,000 / 9 rounds up to 556, and 1,048,575 / 9 to 116,509. The row
  // count is the sheet's 1,048,576 rows less the header.
  struct Case {
    std::vector<std::string> args;
    const char* title;
    long long rows;  // 0: too large
    int pages;
  } cases[] = {{{"far_note", "5000", "XFD3"}, "far_note.xlsx", 5000, 556},
               {{"far_total", "0"}, "far_total.xlsx", 1048575, 116509},
               {{"far_total", "35"}, "far_total_long.xlsx", 1048575, 116509}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The file is named after the title and not after the kind, since two cases are of the kind
    // "far_total" and would overwrite each other.
    const fs::path file = books / c.title;
    std::vector<std::string> argv{calderix::testing::source_path("tests/fixtures/xlsx/large_sheets.py").string(), c.args[0],
                                  file.string()};
    argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
    auto made = process::run("/usr/bin/python3", argv);
    ASSERT_TRUE(made.ok()) << made.err;
    ASSERT_TRUE(registry.add_file(file.string()));
    SheetContentDialog* d = open_content(c.title);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->error_text().isEmpty()) << d->error_text().toStdString();
    // The far note in XFD3 must not add to the rows, while the "Total" in the last row has to be
    // reached.
    EXPECT_EQ(d->row_total(), c.rows);
    EXPECT_EQ(d->pages(), c.pages);
    EXPECT_EQ(one<QLabel>("pageLabel", d)->text(), QString("Page 1 / %1 (%2 items)").arg(c.pages).arg(c.rows));
    click(one<QPushButton>("closeButton", d));
    WAIT_UNTIL(!content_dialog());
  }
}

// With a header repeated, the dialog shows the right-hand column and its edit writes there;
// a spacer column keeps the others in their places.
TEST_F(SheetsLocalTest, ContentDialogEditsTheColumnItShows) {
  const fs::path file = dir_.path() / "dupes.xlsx";
  using V = sheets::xlsx::CellValue;
  // "content" is in columns C and E with the values "left" and "right", and column B is empty. An
  // edit that counted only the named columns, or took the first match, would land in the wrong
  // cell.
  sheets::xlsx::create_workbook(file, "Sheet1",
                                {{V("prompt"), V(), V("content"), V("subtitle"), V("content")},
                                 {V("p1"), V(), V("left"), V("s1"), V("right")}});
  sheets::ExcelManager registry;
  ASSERT_TRUE(registry.add_file(file.string()));
  make_view();
  view_->open_excel_content(view_->excel_files().at(0));
  SheetContentDialog* d = nullptr;
  WAIT_UNTIL((d = content_dialog()) && d->loads_done() == 1);
  ASSERT_TRUE(d->error_text().isEmpty()) << d->error_text().toStdString();
  click(one<QPushButton>("tab_content", d));
  auto* card = row_card(d, "Row 2");
  ASSERT_NE(card, nullptr);
  // The right-hand one of two equal headers is the one shown.
  EXPECT_EQ(one<QPlainTextEdit>("cellPreview", card)->toPlainText(), "right");
  click(one<QPushButton>("editCellButton", card));
  QDialog* edit = nullptr;
  for (auto* e : d->findChildren<QDialog*>("cellEditDialog"))
    if (e->isVisible()) edit = e;
  ASSERT_NE(edit, nullptr);
  edit->findChild<QPlainTextEdit*>("cellText")->setPlainText("EDITED");
  click(edit->findChild<QPushButton*>("saveButton"));
  WAIT_UNTIL(d->saves_done() == 1);
  EXPECT_EQ(row_card(d, "Row 2")->findChild<QPlainTextEdit*>("cellPreview")->toPlainText(), "EDITED");
  auto cells = run_openpyxl("wb = openpyxl.load_workbook(sys.argv[1])\nprint(json.dumps(rows_of(wb.active)))", {file.string()});
  // Row 2 of the sheet, as index 0 is the header row. Only the last value may have changed; "left"
  // and the empty cell stay.
  EXPECT_EQ(cells[1], json::parse(R"(["p1", "", "left", "s1", "EDITED"])"));
}

// Sheets whose columns reach past the header row's last value (a title line over the table,
// notes under no header, a header row shorter than the data) open with every column, and a
// column with no header is edited by its name.
TEST_F(SheetsLocalTest, ContentDialogShowsAndWritesEveryColumnHoldingAValue) {
  const fs::path books = dir_.path() / "books";
  fs::create_directories(books);
  sheets::ExcelManager registry;
  // A column with no header is named after its index from 0: the third one is "Column_2". In the
  // "title" sheet only the first column has a header, so the other three get such names.
  struct Case {
    const char* kind;
    std::vector<std::string> headers;
    const char* column;  // edited in data row 0
    int col;             // its column, from 0
  } cases[] = {{"title", {"Monthly sales report", "Column_1", "Column_2", "Column_3"}, "Column_2", 2},
               {"notes", {"Name", "Qty", "Column_2"}, "Column_2", 2},
               {"short_head", {"Name", "Qty", "Column_2", "Column_3"}, "Column_3", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const fs::path file = books / (std::string(c.kind) + ".xlsx");
    auto made = process::run("/usr/bin/python3",
                             {calderix::testing::source_path("tests/fixtures/xlsx/real_shapes.py").string(), c.kind, file.string()});
    ASSERT_TRUE(made.ok()) << made.err;
    ASSERT_TRUE(registry.add_file(file.string()));
    SheetContentDialog* d = open_content(file.filename().string());
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->error_text().isEmpty()) << d->error_text().toStdString();
    ASSERT_TRUE(d->table());
    EXPECT_EQ(d->table()->headers, c.headers);
    // The made-up name must lead back to the real column, where there is no header text to search
    // for.
    d->save_cell(0, c.column, "EDITED");
    WAIT_UNTIL(d->saves_done() == 1);
    auto cells = run_openpyxl("wb = openpyxl.load_workbook(sys.argv[1])\nprint(json.dumps(rows_of(wb.active)))", {file.string()});
    // Data row 0 is right under the header, so it is index 1 here.
    EXPECT_EQ(cells[1][c.col], "EDITED") << cells.dump();
    click(one<QPushButton>("closeButton", d));
    WAIT_UNTIL(!content_dialog());
  }
}

// Close stops the dialog's read: the pool is idle long before a whole read would end.
TEST_F(SheetsLocalTest, ContentDialogCloseStopsItsRead) {
  const fs::path file = dir_.path() / "books" / "cells.xlsx";
  fs::create_directories(file.parent_path());
  auto made = process::run("/usr/bin/python3",
                           {calderix::testing::source_path("tests/fixtures/xlsx/large_sheets.py").string(), "cells", file.string()});
  ASSERT_TRUE(made.ok()) << made.err;
  sheets::ExcelManager registry;
  auto rec = registry.add_file(file.string());
  ASSERT_TRUE(rec);
  // The reader alone, without the table built from it: less than the dialog's whole read.
  auto t0 = std::chrono::steady_clock::now();
  // A header and 100,000 rows, enough for the time of a whole read to stand clear of the time it
  // takes to close the dialog.
  ASSERT_EQ(sheets::xlsx::read_active_sheet(file).rows.size(), 100'001u);
  const auto whole = std::chrono::steady_clock::now() - t0;

  make_view();
  view_->open_excel_content(view_->excel_files().at(0));
  // No waiting here: the dialog has to be closed while its read is still running, which the check
  // of loading() confirms.
  SheetContentDialog* d = content_dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->loading());
  t0 = std::chrono::steady_clock::now();
  click(one<QPushButton>("closeButton", d));
  // The read runs on this pool, so the pool is idle only when the read has ended. The result is
  // false if that takes more than a minute.
  ASSERT_TRUE(io_pool().waitForDone(60000));
  const auto closed = std::chrono::steady_clock::now() - t0;
  // Measured against this machine's own speed, not a fixed time: if a whole read takes 800 ms,
  // Close has to end it in under 200 ms.
  EXPECT_LT(closed * 4, whole) << "the read ran on after Close";
  WAIT_UNTIL(!content_dialog());
}

TEST(SheetContentRules, ColumnsAndVersions) {
  using V = std::vector<std::string>;
  // "prompt_video" wins even when another prompt column comes first. Without it the first header
  // containing "prompt" in any case is taken, and with none the result is empty, which disables
  // editing.
  EXPECT_EQ(tab_column({"content", "prompt_image", "prompt_video"}, "prompt"), "prompt_video");
  EXPECT_EQ(tab_column({"content", "Image_Prompt", "prompt_image"}, "prompt"), "Image_Prompt");
  EXPECT_EQ(tab_column({"content", "text"}, "prompt"), "");
  EXPECT_EQ(tab_column({"content"}, "subtitle"), "");
  EXPECT_EQ(tab_column({"subtitle"}, "subtitle"), "subtitle");
  // "media" and "video" are both preferred to an "image" column that stands before them.
  EXPECT_EQ(media_column({"image", "media"}), "media");
  EXPECT_EQ(media_column({"image", "video"}), "video");
  EXPECT_EQ(media_column({"thumb"}), "");
  // Versions are the lines of the cell, trimmed, with blank ones dropped; a Windows line end
  // leaves no trace in "b".
  EXPECT_EQ(video_versions("a\n\n  b  \r\n"), (V{"a", "b"}));
  EXPECT_EQ(video_versions("  \n "), V{});
}

}  // namespace
}  // namespace calderix::ui
