// Screenshots of the Sheets Manager for a look by eye: written only when CALDERIX_SHOTS
// names a folder (run under Xvfb with the studio's dark theme).
#include <QApplication>
#include <QDir>

#include <cerrno>

#include "../../core/sheets/openpyxl_helper.h"
#include "core/i18n.h"
#include "core/sheets/excel_manager.h"
#include "core/util/process.h"
#include "core/util/whole_file.h"
#include "ui/components/theme.h"
#include "ui/sheets/sheet_content_dialog.h"
#include "ui/sheets/sheets_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;

// Fills the fixture with sample sheets and workbooks, drives the view through its tabs and
// dialogs, and grabs each state to a PNG. A test seeds its data first, then builds the view, opens
// a screen and passes the widget to save(). The table dialog loads in the background, so
// shown_content_dialog() waits for it before the grab. Few expectations are made: they guard the
// steps a picture depends on, not how it looks.
class SheetsShots : public SheetsTest {
 protected:
  void SetUp() override {
    SheetsTest::SetUp();
    folder_ = qEnvironmentVariable("CALDERIX_SHOTS");
    // The skip returns from here, so without a folder no directory is made, no theme is applied
    // and the test body does not run.
    if (folder_.isEmpty()) GTEST_SKIP() << "CALDERIX_SHOTS not set";
    QDir().mkpath(folder_);
    apply_dark_theme(*qobject_cast<QApplication*>(QCoreApplication::instance()));
  }
  void save(QWidget* w, const char* name) {
    // The wait keeps the event loop running, so pending layout and paint events are handled before
    // the grab.
    QTest::qWait(200);
    w->grab().save(folder_ + "/" + name + ".png");
  }
  // The workbook's table dialog once its first load is done (null after 10 s).
  static SheetContentDialog* shown_content_dialog(QWidget& view) {
    SheetContentDialog* d = nullptr;
    (void)QTest::qWaitFor([&] {
      // Searched afresh on each poll, as the dialog may not exist yet. It must be visible with
      // exactly one load done; a timeout leaves d null, which callers assert on.
      for (auto* c : view.findChildren<SheetContentDialog*>())
        if (c->isVisible() && c->loads_done() == 1) d = c;
      return d != nullptr;
    }, 10000);
    return d;
  }
  QString folder_;
};

TEST_F(SheetsShots, Screens) {
  db_.set("users/ana/categories", {{"c1", {{"name", "News"}}}, {"c2", {{"name", "Tech"}}}});
  const char* statuses[] = {"pending", "completed", "processing", "approved", "draft", "upload_to_youtube", "published"};
  json all = json::object();
  for (int i = 1; i <= 12; ++i) {
    // Every third record has no category and the statuses wrap round: i = 7 gives "pending" with
    // c1, i = 12 gives "upload_to_youtube" with none.
    json r = record("Video script " + std::to_string(i), kMe, "", i % 3 ? "c1" : "", statuses[i % 7]);
    r["title_translation"] = "Kịch bản video " + std::to_string(i);
    r["hashtags"] = i % 2 ? "shorts travel" : "";
    all["r" + std::to_string(100 + i)] = r;
  }
  db_.set("spreadsheets/ana", all);
  json rows = json::array();
  for (int i = 0; i < 7; ++i)
    rows.push_back({{"prompt_video", "A slow pan over a misty valley at sunrise, scene " + std::to_string(i)},
                    {"content", "Narration for scene " + std::to_string(i)},
                    {"subtitle", "Subtitle " + std::to_string(i)},
                    {"video", i % 2 ? "/videos/a.mp4\n/videos/b.mp4" : ""}});
  make_workbook("Travel shorts", rows);
  make_workbook("Cooking week", rows);
  make_workbook("Product demos", rows);

  auto& view = make_view();
  save(&view, "local_tab");
  open_google_tab();
  view.toggle_selection("r112", true);
  view.toggle_selection("r110", true);
  save(&view, "google_tab_bulk");

  view.open_excel_content(view.excel_files().at(0));
  SheetContentDialog* d = shown_content_dialog(view);
  ASSERT_TRUE(d);
  save(d, "content_dialog");
  d->close();

  view.show_settings_dialog();
  save(dialog("firebaseSettingsDialog"), "settings_dialog");
  dialog("firebaseSettingsDialog")->close();
  view.show_categories_dialog();
  save(dialog("categoriesDialog"), "categories_dialog");
  dialog("categoriesDialog")->close();
  view.show_create_from_json_dialog(false);
  save(dialog("createFromJsonDialog"), "create_dialog");
  dialog("createFromJsonDialog")->close();

  i18n::set_language("vi");
  // The language is set before the new view is built, so its texts are created in Vietnamese.
  view_.reset();
  auto& vi = make_view();
  vi.resize(1000, 700);
  // A status change the disk would not keep, as the user is told it.
  whole_file::set_sync_for_testing([](int, bool) {
    errno = ENOSPC;
    return -1;
  });
  choose(card_of(vi.excel_files().at(0).id, "excelCard")->findChild<QComboBox*>("statusCombo"), "draft");
  // EXPECT rather than ASSERT: a timeout must still reach the line that takes the hook out.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !snack().isEmpty(); }, 10000));
  whole_file::set_sync_for_testing({});
  save(&vi, "local_tab_not_saved_vi_1000x700");
  open_google_tab();
  save(&vi, "google_tab_vi_1000x700");
}

// The content dialog's refusal of a sheet too large to open, in Vietnamese at 1000 x 700: a
// report with a "Total" in A1048576 under 80-character headers.
TEST_F(SheetsShots, TooLargeDialogVi) {
  const std::filesystem::path file = dir_.path() / "books" / "far_total.xlsx";
  std::filesystem::create_directories(file.parent_path());
  auto made = process::run("/usr/bin/python3", {calderix::testing::source_path("tests/fixtures/xlsx/large_sheets.py").string(),
                                                "far_total", file.string(), "80"});
  ASSERT_TRUE(made.ok()) << made.err;
  // Registered before the view is built, so that its file list has an entry to open at index 0.
  ASSERT_TRUE(sheets::ExcelManager().add_file(file.string()));
  i18n::set_language("vi");
  auto& view = make_view();
  view.open_excel_content(view.excel_files().at(0));
  SheetContentDialog* d = shown_content_dialog(view);
  ASSERT_TRUE(d);
  d->resize(1000, 700);
  save(d, "content_dialog_too_large_vi_1000x700");
  d->close();
  i18n::set_language("en");
}

}  // namespace
}  // namespace calderix::ui
