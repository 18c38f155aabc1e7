// A wheel that passes over a value control (a combo box, a spin box, a slider) the user has
// not focused scrolls the page and never changes the value: on a small window the forms
// scroll, and a passing wheel changed saved settings (a voice, a merge length).
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <functional>
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "fakes/test_support.h"
#include "ui/app/mosswick_app.h"
#include "ui/shell_fixture.h"

namespace calderix::ui {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

void wheel_over(QWidget* w, int steps) {
  const QPointF local(w->width() / 2.0, w->height() / 2.0);
  for (int i = 0; i < std::abs(steps); ++i) {
    QWheelEvent e(local, w->mapToGlobal(local), QPoint(), QPoint(0, steps < 0 ? -120 : 120), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
  }
}

bool is_value_control(QWidget* w) {
  if (qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w)) return true;
  return qobject_cast<QAbstractSlider*>(w) && !qobject_cast<QScrollBar*>(w);
}

QString value_of(QWidget* w) {
  if (auto* c = qobject_cast<QComboBox*>(w)) return QString::number(c->currentIndex());
  if (auto* s = qobject_cast<QAbstractSpinBox*>(w)) return s->text();
  return QString::number(qobject_cast<QAbstractSlider*>(w)->value());
}

QAbstractScrollArea* area_around(QWidget* w) {
  for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
    if (auto* a = qobject_cast<QAbstractScrollArea*>(p)) return a;
  return nullptr;
}

class WheelTest : public ShellTest {
 protected:
  void TearDown() override {
    i18n::set_language("en");
    ShellTest::TearDown();
  }
};

// Every screen at the smallest window: six steps each way over each value control it shows
// leave every value as it was.
TEST_F(WheelTest, APassingWheelChangesNoValueOnAnyScreen) {
  std::unique_ptr<MosswickApp> app;
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app, QSize(1000, 700)));
  int tried = 0;
  for (const auto& e : MosswickApp::navigation_table()) {
    SCOPED_TRACE(e.key);
    click_sidebar(*app, QString::fromLatin1(e.key));
    settle();
    QWidget* screen = app->current_screen();
    ASSERT_TRUE(screen);
    for (QWidget* w : screen->findChildren<QWidget*>()) {
      if (!is_value_control(w) || !w->isVisibleTo(screen) || !w->isEnabled() || w->hasFocus()) continue;
      SCOPED_TRACE(w->objectName().toStdString() + " " + w->metaObject()->className());
      const QString before = value_of(w);
      wheel_over(w, -6);
      wheel_over(w, 6);
      wheel_over(w, -3);
      EXPECT_EQ(value_of(w), before);
      ++tried;
    }
  }
  EXPECT_GT(tried, 5) << "the screens show value controls";
}

// The TTS form at 1000 x 700: a wheel over "Default Male Voice" and over Min Length scrolls
// the form and writes nothing; once the user has focused the voice box, the wheel picks.
TEST_F(WheelTest, TheWheelScrollsTheSpeechFormAndLeavesItsSettingsFile) {
  std::unique_ptr<MosswickApp> app;
  ASSERT_NO_FATAL_FAILURE(open_signed_in_studio(app, QSize(1000, 700)));
  click_sidebar(*app, "tts");
  settle();
  QWidget* screen = app->current_screen();
  ASSERT_TRUE(screen);
  QComboBox* male = nullptr;
  QAbstractSlider* min_length = nullptr;
  for (auto* c : screen->findChildren<QComboBox*>())
    if (c->findData(QStringLiteral("Charon")) >= 0 && !male) male = c;
  for (auto* s : screen->findChildren<QAbstractSlider*>())
    if (!qobject_cast<QScrollBar*>(s) && s->minimum() == 10 && s->maximum() == 50 && !min_length) min_length = s;
  ASSERT_TRUE(male && min_length);
  const fs::path settings = dir_.path() / ".cache" / "tts_generator_settings.json";
  const std::string file_before = fs::exists(settings) ? calderix::testing::read_file(settings) : std::string();
  const int voice = male->currentIndex();
  const int length = min_length->value();
  QAbstractScrollArea* area = area_around(male);
  ASSERT_TRUE(area);
  area->verticalScrollBar()->setValue(0);
  const bool scrolls = area->verticalScrollBar()->maximum() > 0;

  wheel_over(male, -6);
  wheel_over(min_length, -1);
  settle();
  EXPECT_EQ(male->currentIndex(), voice);
  EXPECT_EQ(min_length->value(), length);
  if (scrolls) {
    EXPECT_GT(area->verticalScrollBar()->value(), 0) << "the form scrolled instead";
  }
  EXPECT_EQ(fs::exists(settings) ? calderix::testing::read_file(settings) : std::string(), file_before);

  male->setFocus(Qt::OtherFocusReason);
  ASSERT_TRUE(male->hasFocus());
  wheel_over(male, -1);
  EXPECT_NE(male->currentIndex(), voice) << "a focused box still takes the wheel";
}

// Scroll areas inside a scrolled page (the Subtitle screen's left sections inside its page):
// a passing wheel over a control of the inner area that has nothing left to scroll that way
// scrolls the page, as the same wheel does over the inner area's labels.
TEST(WheelNestedTest, AWheelTheInnerAreaCannotTakeScrollsThePageAroundIt) {
  struct Case {
    const char* name;
    bool inner_fits;  // the inner area's content fits: it has nothing to scroll at all
    std::function<QWidget*(QWidget*)> make;
  };
  const Case cases[] = {
      {"combo, inner fits", true, [](QWidget* p) { auto* c = new QComboBox(p); c->addItems({"a", "b", "c"}); return c; }},
      {"combo, inner at its end", false,
       [](QWidget* p) { auto* c = new QComboBox(p); c->addItems({"a", "b", "c"}); return c; }},
      {"spin box, inner at its end", false, [](QWidget* p) { return new QSpinBox(p); }},
      {"slider, inner fits", true, [](QWidget* p) { auto* s = new QSlider(Qt::Horizontal, p); s->setRange(0, 50); s->setValue(25); return s; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QScrollArea page;
    page.resize(300, 200);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    auto* inner = new QScrollArea;
    inner->setWidgetResizable(true);
    inner->setFixedHeight(120);
    auto* inner_content = new QWidget;
    auto* inner_column = new QVBoxLayout(inner_content);
    if (!c.inner_fits) inner_column->addSpacing(400);  // the control shows at the inner area's end
    QWidget* control = c.make(inner_content);
    inner_column->addWidget(control);
    inner->setWidget(inner_content);
    column->addWidget(inner);
    column->addSpacing(800);
    page.setWidget(content);
    page.setWidgetResizable(true);
    page.show();
    QApplication::processEvents();
    inner->verticalScrollBar()->setValue(inner->verticalScrollBar()->maximum());
    if (!c.inner_fits) {
      ASSERT_GT(inner->verticalScrollBar()->maximum(), 0);
    }
    ASSERT_GT(page.verticalScrollBar()->maximum(), 0);
    ASSERT_EQ(page.verticalScrollBar()->value(), 0);
    ASSERT_FALSE(control->hasFocus());
    const QString before = value_of(control);
    wheel_over(control, -1);  // down
    EXPECT_EQ(value_of(control), before);
    EXPECT_GT(page.verticalScrollBar()->value(), 0) << "the page stood still under a wheel nothing else took";
  }
}

}  // namespace
}  // namespace calderix::ui
