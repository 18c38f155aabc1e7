#pragma once
// Set-up of the Sheets Manager tests: the shell's temporary folders and in-memory credential
// store, our fake Realtime Database as the configured connection, the fake account server
// as the sheet creator and content server, and helpers to find what the screen shows.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/sheets/excel_api.h"
#include "core/sheets/firebase_config.h"
#include "core/util/log.h"
#include "fakes/fake_firebase.h"
#include "ui/components/widgets.h"
#include "ui/sheets/sheets_common.h"
#include "ui/sheets/sheets_manager_view.h"
#include "ui/shell_fixture.h"

namespace calderix::ui::testing_support {

using calderix::testing::FakeFirebase;

inline const std::string kMe = "ana@example.com";

class SheetsTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // The content dialog's previews are Qt Multimedia players; the GStreamer backend
    // crashes in the test container.
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    log::set_default_output(false);
    sheets::reset_firebase_config_for_testing();
    sheets::set_firebase_config("test-api-key", db_.base_url());
    qputenv("CALDERIX_ACCOUNT_URL", QByteArray::fromStdString(server_.base_url()));
  }
  void TearDown() override {
    view_.reset();
    ShellTest::TearDown();
    sheets::reset_firebase_config_for_testing();
    qunsetenv("CALDERIX_ACCOUNT_URL");
    log::set_default_output(true);
  }

  // A record of `creator` that also lists `me_role` for the signed-in user when given.
  static json record(const std::string& title, const std::string& creator = kMe, const std::string& me_role = "",
                     const std::string& category = "", const std::string& status = "pending") {
    json permissions = json::array({{{"email", creator}, {"role", "editor"}}});
    if (!me_role.empty()) permissions.push_back({{"email", kMe}, {"role", me_role}});
    return {{"title", title},     {"title_translation", ""}, {"link", ""},
            {"status", status},   {"categoryId", category},  {"creator_email", creator},
            {"permissions", permissions}, {"hashtags", ""}};
  }

  SheetsManagerView& make_view(SheetsManagerServices services = {}) {
    if (!services.open_url) services.open_url = [this](const QUrl& u) { opened_.push_back(u); };
    if (!services.pick_workbook) services.pick_workbook = [this](QWidget*) { return next_pick_; };
    if (!services.pick_folder) services.pick_folder = [this](QWidget*) { return next_folder_; };
    view_ = std::make_unique<SheetsManagerView>(nullptr, kMe, "", "tok-1", services);
    view_->resize(1280, 800);
    view_->show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return view_->excel_reads() >= 1; }, 10000));
    return *view_;
  }

  // Switches to the Google Sheets tab and waits for its first load.
  void open_google_tab() {
    const int before = view_->loads_finished();
    view_->tabs()->setCurrentIndex(1);
    WAIT_UNTIL(view_->loads_finished() > before);
  }

  template <typename T = QWidget>
  std::vector<T*> shown(const char* name) const {
    std::vector<T*> out;
    for (auto* w : view_->findChildren<T*>(name))
      if (w->isVisibleTo(view_.get()) || w->isWindow()) out.push_back(w);
    return out;
  }
  template <typename T = QWidget>
  T* one(const char* name, QObject* in = nullptr) const {
    QObject* root = in ? in : view_.get();
    for (auto* w : root->findChildren<T*>(name))
      if (w->isVisible()) return w;
    ADD_FAILURE() << "nothing visible named " << name;
    return nullptr;
  }
  // The open dialog of that name (a child window of the screen).
  QDialog* dialog(const char* name) const {
    for (auto* d : view_->findChildren<QDialog*>(name))
      if (d->isVisible()) return d;
    return nullptr;
  }
  std::vector<QWidget*> cards(const char* name = "sheetCard") const { return shown<QWidget>(name); }
  QWidget* card_of(const std::string& id, const char* name = "sheetCard") const {
    for (auto* c : cards(name))
      if (c->property("recordId").toString().toStdString() == id) return c;
    return nullptr;
  }
  static void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->isEnabled());
    QTest::mouseClick(w, Qt::LeftButton);
  }
  // Picks an option of a combo box by its data, as the user does.
  static void choose(QComboBox* combo, const QString& value) {
    ASSERT_NE(combo, nullptr);
    const int i = combo->findData(value);
    ASSERT_GE(i, 0) << value.toStdString();
    combo->setCurrentIndex(i);
    emit combo->activated(i);
  }
  QString snack() const {
    auto* bar = view_->findChild<SnackBar*>(QString(), Qt::FindDirectChildrenOnly);
    return bar && bar->isVisible() ? bar->text() : QString();
  }
  bool snack_is_failure() const {
    auto* bar = view_->findChild<SnackBar*>(QString(), Qt::FindDirectChildrenOnly);
    return bar && bar->kind() == sheets_ui::kFailureSnack;
  }
  QString label_text(const char* name, QObject* in = nullptr) const {
    auto* l = one<QLabel>(name, in);
    return l ? l->text() : QString();
  }

  // A workbook of `rows` rows made by the workbook client (and so tracked in the registry).
  sheets::ExcelCreateResult make_workbook(const std::string& title, const json& rows) {
    sheets::ExcelApiClient client(dir_.path() / "books");
    return client.create_excel_from_json({{"title", title}, {"content", rows}});
  }

  FakeFirebase db_;
  std::unique_ptr<SheetsManagerView> view_;
  std::vector<QUrl> opened_;
  QString next_pick_, next_folder_;
};

}  // namespace calderix::ui::testing_support
