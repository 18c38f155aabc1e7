// The workflow editor inside the studio: its document outlives a visit to another screen
// and a language change (not a sign-out), a bot handed over by My Bots asks before it
// replaces unsaved work and is fitted into view, and the screen is whole at 1000 x 700.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include "ui/components/theme.h"
#include "ui/api_manager/api_manager_view.h"
#include "ui/components/widgets.h"
#include "ui/login/login_view.h"
#include "ui/shell_fixture.h"
#include "ui/workflow/node_palette.h"
#include "ui/workflow/property_editor.h"
#include "ui/workflow/workflow_canvas.h"
#include "ui/workflow/workflow_view.h"

namespace calderix::ui {
namespace {

using namespace testing_support;

class WorkflowShellTest : public ShellTest {
 protected:
  void TearDown() override {
    app_.reset();
    i18n::set_language("en");
    ShellTest::TearDown();
  }
  void go(const QString& key) { click_sidebar(*app_, key); }
  WorkflowView* editor() const { return qobject_cast<WorkflowView*>(app_->current_screen()); }
  void tap_palette(const char* type_id) {
    for (auto* e : editor()->palette()->findChildren<ClickableFrame*>(QStringLiteral("paletteEntry")))
      if (e->property("type_id").toString() == QLatin1String(type_id)) {
        QTest::mouseClick(e, Qt::LeftButton, {}, e->rect().center());
        return;
      }
    FAIL() << "no palette entry " << type_id;
  }
  std::vector<std::string> node_ids() const {
    std::vector<std::string> out;
    for (const auto& n : editor()->nodes()) out.push_back(n->id);
    return out;
  }
  void change_language(const char* code) {
    auto* picker = app_->findChild<QComboBox*>("sidebarLanguage");
    ASSERT_TRUE(picker);
    const int i = picker->findData(code);
    picker->setCurrentIndex(i);
    emit picker->activated(i);
    settle();
  }
  // Answers the replace question with `button` whenever it comes; counts how often it did.
  void answer_replace(const char* button) {
    answer_ = QString::fromLatin1(button);
    if (timer_) return;
    timer_ = new QTimer(app_.get());
    timer_->setInterval(10);
    QObject::connect(timer_, &QTimer::timeout, [this] {
      QWidget* w = QApplication::activeModalWidget();
      if (!w || w->objectName() != QLatin1String("replaceConfirmDialog")) return;
      if (auto* b = w->findChild<QAbstractButton*>(answer_)) {
        ++asked_;
        b->click();
      }
    });
    timer_->start();
  }
  std::unique_ptr<MosswickApp> app_;
  QTimer* timer_ = nullptr;
  QString answer_;
  int asked_ = 0;
};

TEST_F(WorkflowShellTest, TheDocumentOutlivesOtherScreensAndLanguageChangesButNotASignOut) {
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_));
  go("workflow");
  ASSERT_TRUE(editor());
  tap_palette("manual_input");
  tap_palette("text_template");
  const auto ids = node_ids();
  ASSERT_EQ(ids.size(), 2u);
  QPointer<WorkflowView> first = editor();

  go("my_bots");
  go("workflow");
  ASSERT_TRUE(editor());
  EXPECT_NE(editor(), first.data());
  EXPECT_EQ(node_ids(), ids);
  EXPECT_TRUE(editor()->has_unsaved_changes());
  EXPECT_EQ(editor()->canvas()->cards().size(), 2u);

  change_language("vi");
  ASSERT_TRUE(editor());
  EXPECT_EQ(node_ids(), ids);
  EXPECT_EQ(editor()->status_text(), QStringLiteral("⏸️ Sẵn sàng"));
  QStringList labels;
  for (auto* l : editor()->property_editor()->findChildren<QLabel*>()) labels << l->text();
  EXPECT_TRUE(labels.contains(QStringLiteral("⚙️ Thuộc tính"))) << labels.join(" | ").toStdString();
  change_language("en");
  EXPECT_EQ(node_ids(), ids);

  // Another account never sees it (the sign-out asks first: the work is discarded).
  QTimer discard;
  discard.setInterval(10);
  QObject::connect(&discard, &QTimer::timeout, [] {
    QWidget* w = QApplication::activeModalWidget();
    if (w && w->objectName() == QLatin1String("leaveConfirmDialog"))
      if (auto* b = w->findChild<QAbstractButton*>("leaveConfirmDiscard")) b->click();
  });
  discard.start();
  QTest::mouseClick(app_->findChild<QWidget*>("logoutRow"), Qt::LeftButton);
  discard.stop();
  settle();
  LoginView* login = app_->login_view();
  ASSERT_TRUE(login);
  QTest::keyClicks(login->findChild<QLineEdit*>("emailField"), "bea@example.com");
  QTest::keyClicks(login->findChild<QLineEdit*>("passwordField"), "pw-123456");
  QTest::mouseClick(login->findChild<QPushButton*>("loginButton"), Qt::LeftButton);
  WAIT_UNTIL(app_->signed_in());
  settle();
  go("workflow");
  ASSERT_TRUE(editor());
  EXPECT_TRUE(editor()->nodes().empty());
}

TEST_F(WorkflowShellTest, ABotFromMyBotsAsksBeforeReplacingUnsavedWorkAndIsFitted) {
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_));
  go("workflow");
  tap_palette("manual_input");
  const auto mine = node_ids();
  // A bot whose nodes lie far from where the view starts.
  auto far = workflow::node_types()->create("loop", 41000, 39000);
  workflow::Json doc = {{"nodes", workflow::Json::array({far->to_dict()})}, {"connections", workflow::Json::array()}};
  Navigator& nav = *app_;
  auto hand_over = [&] {
    nav.session_set("load_bot_id", "bot-7");
    nav.session_set("load_bot_workflow_json", QString::fromStdString(doc.dump()));
    go("my_bots");
    go("workflow");
    settle();
  };

  answer_replace("replaceConfirmNo");
  hand_over();
  WAIT_UNTIL(asked_ == 1);
  settle();
  EXPECT_EQ(node_ids(), mine);
  EXPECT_FALSE(nav.session_get("load_bot_id").isValid());  // not asked again at the next visit
  go("my_bots");
  go("workflow");
  settle();
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(node_ids(), mine);

  answer_replace("replaceConfirmYes");
  hand_over();
  WAIT_UNTIL(asked_ == 2 && editor() && editor()->nodes().size() == 1 && editor()->nodes()[0]->id == far->id);
  settle();
  EXPECT_EQ(editor()->current_bot_id(), std::optional<std::string>("bot-7"));
  const QRect area = editor()->canvas()->rect();
  const QPointF at = editor()->canvas()->to_screen({far->x, far->y});
  EXPECT_TRUE(area.contains(at.toPoint())) << at.x() << "," << at.y();
  EXPECT_FALSE(editor()->has_unsaved_changes());
}

// Every toolbar button in view without scrolling, and a canvas that is more than a strip.
TEST_F(WorkflowShellTest, ToolbarAndCanvasFitTheSmallestWindowInBothLanguages) {
  for (const char* lang : {"en", "vi"}) {
    SCOPED_TRACE(lang);
    i18n::set_language(lang);
    app_.reset();
    timer_ = nullptr;
    std::filesystem::remove(session_file());  // signed in through the form each time
    ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_, QSize(1000, 700)));
    go("workflow");
    // The dashboard shown first may have widened the window: back to the smallest size.
    app_->resize(1000, 700);
    settle();
    ASSERT_EQ(app_->width(), 1000);
    WorkflowView* v = editor();
    ASSERT_TRUE(v);
    auto* scroll = v->findChild<QScrollArea*>("toolbarScroll");
    ASSERT_TRUE(scroll);
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
    for (const char* name : {"aiAssistButton", "runButton", "stopButton", "importButton", "exportButton",
                             "saveAsBotButton", "quickSaveButton", "quickLoadButton", "clearButton",
                             "customNodeButton"}) {
      auto* b = v->findChild<QPushButton*>(name);
      ASSERT_TRUE(b) << name;
      EXPECT_TRUE(b->isVisibleTo(v)) << name;
      const QRect r(b->mapTo(v, QPoint(0, 0)), b->size());
      EXPECT_TRUE(v->rect().contains(r)) << name;
      EXPECT_GE(b->width(), b->sizeHint().width()) << name;
    }
    EXPECT_GE(v->canvas()->width(), 320);
    // The narrower palette's entries stay inside it (their texts elide).
    NodePalette* palette = v->palette();
    for (auto* e : palette->findChildren<ClickableFrame*>(QStringLiteral("paletteEntry"))) {
      const int right = e->mapTo(palette, QPoint(e->width(), 0)).x();
      EXPECT_LE(right, palette->width()) << e->property("type_id").toString().toStdString();
    }
  }
}

}  // namespace
}  // namespace calderix::ui

namespace calderix::ui {
namespace {

// Under Xvfb with CALDERIX_SCREENSHOT_DIR set: the editor, My Bots, the marketplace, the API
// Manager (with its port dialog) and the Sheets Manager in the studio, at 1280 x 800 and
// 1000 x 700, in English and Vietnamese.
TEST_F(WorkflowShellTest, Screenshots) {
  const QString dir = qEnvironmentVariable("CALDERIX_SCREENSHOT_DIR");
  if (dir.isEmpty()) GTEST_SKIP() << "no screenshot folder";
  apply_dark_theme(*qApp);  // as the studio's main does; without it filled buttons lose their padding
  for (const char* lang : {"en", "vi"})
    for (QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
      i18n::set_language(lang);
      app_.reset();
      timer_ = nullptr;
      std::filesystem::remove(session_file());
      ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app_, size));
      const QString tag = QStringLiteral("%1_%2x%3").arg(lang).arg(size.width()).arg(size.height());
      auto shoot = [&](const QString& name, QWidget* w = nullptr) {
        if (!w) app_->resize(size);
        settle();
        (w ? w : app_.get())->grab().save(dir + "/studio_" + name + "_" + tag + ".png");
      };
      go("workflow");
      tap_palette("manual_input");
      tap_palette("text_template");
      tap_palette("write_text");
      editor()->select_node(editor()->nodes()[1]);
      shoot("workflow");
      for (int i = 0; i < 8; ++i) editor()->zoom_out();
      shoot("workflow_far");
      go("my_bots");
      shoot("my_bots");
      go("market");
      shoot("market");
      go("api_manager");
      settle();
      shoot("api_manager");
      if (auto* v = qobject_cast<ApiManagerView*>(app_->current_screen())) {
        v->open_port_dialog();
        QApplication::processEvents();
        if (auto* d = v->findChild<QDialog*>("portDialog")) {
          shoot("port_dialog", d);
          d->close();
        }
      }
      go("sheets");
      settle();
      shoot("sheets");
    }
}

}  // namespace
}  // namespace calderix::ui
