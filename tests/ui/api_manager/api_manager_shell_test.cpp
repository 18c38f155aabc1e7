// The API Manager as the studio shows it: opened from the sidebar it probes the server at
// once, and the sidebar's dot follows Stop Server; the port dialog's Enter means Save; the
// route list fits a small window without sideways scrolling.
#include <QComboBox>
#include <QPointer>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

#include <map>

#include "core/api/api_server.h"
#include "core/api/port_file.h"
#include "core/i18n.h"
#include "ui/api_manager/api_manager_view.h"
#include "ui/components/widgets.h"
#include "ui/shell_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;

class ApiManagerShellTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    ASSERT_TRUE(api::set_api_port(closed_port()));
  }
  void TearDown() override {
    app_.reset();
    api::api_server_manager().shutdown();
    i18n::set_language("en");
    ShellTest::TearDown();
  }
  void go(const QString& key) { click_sidebar(*app_, key); }
  ApiManagerView* screen() const { return qobject_cast<ApiManagerView*>(app_->current_screen()); }
  QString dot_tip() const { return app_->findChild<QLabel*>("apiStatusDot")->toolTip(); }
  std::unique_ptr<MosswickApp> app_;
};

TEST_F(ApiManagerShellTest, FromTheSidebarTheStatusIsProbedAndStopTurnsTheDotOff) {
  ASSERT_TRUE(api::api_server_manager().start());
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_));
  go("api_manager");
  ApiManagerView* view = screen();
  ASSERT_TRUE(view);
  WAIT_UNTIL(view->findChild<QLabel*>("statusValue")->text() == "Running");
  EXPECT_EQ(view->findChild<QPushButton*>("serverButton")->text(), "Stop Server");
  EXPECT_EQ(dot_tip(), "API Server: Running");

  QTest::mouseClick(view->findChild<QPushButton*>("serverButton"), Qt::LeftButton);
  WAIT_UNTIL(!view->is_loading() && view->findChild<QLabel*>("statusValue")->text() == "Stopped");
  EXPECT_FALSE(api::api_server_manager().is_running());
  WAIT_UNTIL(dot_tip() == "API Server: Stopped");
  EXPECT_FALSE(app_->findChild<QLabel*>("apiStatusDot")->property("running").toBool());

  // A language change translates the screen where it stands; its next check finds the
  // server started meanwhile and says so in the new language.
  ASSERT_TRUE(api::api_server_manager().start());
  QPointer<ApiManagerView> same = screen();
  auto* picker = app_->findChild<QComboBox*>("sidebarLanguage");
  ASSERT_TRUE(picker);
  const int vi = picker->findData("vi");
  picker->setCurrentIndex(vi);
  emit picker->activated(vi);
  settle();
  ASSERT_FALSE(same.isNull());
  EXPECT_EQ(screen(), same.data());
  screen()->check_server_status();
  WAIT_UNTIL(screen()->is_server_running());
  EXPECT_EQ(screen()->findChild<QLabel*>("statusValue")->text(), "Đang chạy");
}

TEST_F(ApiManagerShellTest, EnterInThePortFieldMeansSaveWithItsChecks) {
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_));
  go("api_manager");
  ApiManagerView* view = screen();
  ASSERT_TRUE(view);
  const int before = api::get_api_port();
  view->open_port_dialog();
  auto* dialog = view->findChild<QDialog*>("portDialog");
  ASSERT_TRUE(dialog);
  auto* field = dialog->findChild<QLineEdit*>("portField");
  field->setText("80");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->findChild<QLabel*>("portError")->text(), "Port must be between 1024 and 65535");
  EXPECT_EQ(api::get_api_port(), before);  // never "Reset to Default"
  const int free_port = closed_port();
  field->setText(QString::number(free_port));
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(api::get_api_port(), free_port);
}

TEST_F(ApiManagerShellTest, RouteListFitsTheSmallestWindowInBothLanguages) {
  for (const char* lang : {"en", "vi"}) {
    SCOPED_TRACE(lang);
    i18n::set_language(lang);
    app_.reset();
    std::filesystem::remove(session_file());  // signed in through the form each time
    ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_, QSize(1000, 700)));
    go("api_manager");
    app_->resize(1000, 700);  // the dashboard shown first may have widened it
    settle();
    ASSERT_EQ(app_->width(), 1000);
    ApiManagerView* view = screen();
    ASSERT_TRUE(view);
    auto* scroll = view->findChild<QScrollArea*>("endpointsScroll");
    ASSERT_TRUE(scroll);
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
    const int right = scroll->viewport()->width();
    for (auto* note : view->findChildren<ElidedLabel*>("panelNote")) {
      const QPoint end = note->mapTo(scroll->viewport(), QPoint(note->width(), 0));
      EXPECT_LE(end.x(), right) << note->full_text().toStdString();
      EXPECT_GE(note->width(), 60);
    }
    // Paths that differ still look different where they give way, and hovering shows them whole.
    std::map<QString, QString> full_of_shown;
    for (auto* path : view->findChildren<ElidedLabel*>("panelPath")) {
      EXPECT_EQ(path->toolTip(), path->full_text());
      auto [it, fresh] = full_of_shown.emplace(path->shown_text(), path->full_text());
      EXPECT_TRUE(fresh || it->second == path->full_text())
          << path->full_text().toStdString() << " and " << it->second.toStdString() << " both show as "
          << path->shown_text().toStdString();
    }
    EXPECT_GE(full_of_shown.size(), 20u);
  }
}

}  // namespace
}  // namespace calderix::ui
