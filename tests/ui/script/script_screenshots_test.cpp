// With CALDERIX_SCREENSHOT_DIR set (under Xvfb), saves the script screens as a user sees
// them: the form at 1280x800 and 1000x700 in English and Vietnamese, the four dialogs, the
// character library with three characters, the editor with three scenes and a scene dialog.
#include <QCheckBox>
#include <QPlainTextEdit>

#include "core/i18n.h"
#include "script_fixture.h"
#include "ui/components/theme.h"
#include "ui/script/script_editor_view.h"
#include "ui/script/script_generator_view.h"

namespace calderix::ui::script {
namespace {

using namespace testing;

// Drives the script screens through fixed states and grabs each one to a PNG, checking nothing in
// the pictures themselves: they are there to be looked at. Both tests go the same way: skip
// without a target folder, put their data in the fixture's .cache, set the language, build and
// size a widget, then hand it to shoot. Theme and language apply to the whole process, so each
// test puts the language back to English before it ends.
class ScriptScreenshots : public ShellTest {};

// Layout and painting after a show or resize happen in the event loop, so it runs for 30 ms before
// the grab. The grab renders only w and its children, so a dialog comes out without the window
// behind it. A repeated name overwrites the earlier picture.
void shoot(QWidget* w, const QString& dir, const QString& name) {
  QTest::qWait(30);
  QCoreApplication::processEvents();
  w->grab().save(dir + "/" + name + ".png");
}

TEST_F(ScriptScreenshots, Screens) {
  const QString dir = QString::fromUtf8(qgetenv("CALDERIX_SCREENSHOT_DIR"));
  // An unset variable and an empty one both end here, before the theme, language or disk is
  // touched.
  if (dir.isEmpty()) GTEST_SKIP() << "no screenshot folder";
  apply_dark_theme(*qApp);
  fs::create_directories(dir_.path() / ".cache");
  calderix::testing::write_file(
      dir_.path() / ".cache" / "character_library.json",
      R"([{"id": "c1", "name": "Mira Vale", "type": "Anime", "gender": "Female", "age": "24", "occupation": "Courier",
           "description": "A quick-witted courier who knows every alley of the floating market and never misses a delivery."},
          {"id": "c2", "name": "Old Tomas", "type": "Realistic", "gender": "Male", "age": "70", "occupation": "Fisherman",
           "description": "Weathered and kind."},
          {"id": "c3", "name": "Bolt", "type": "3D", "gender": "Robot", "description": "A small helper drone."}])");
  ScriptGeneratorView::Options o;
  o.services.gemini_url = server_.base_url();
  o.export_dir = dir_.path();
  for (const char* lang : {"en", "vi"}) {
    i18n::set_language(lang);
    auto view = std::make_unique<ScriptGeneratorView>(nullptr, o);
    view->findChild<QPlainTextEdit*>("storyText")->setPlainText("Scene 1: Mira runs through the rain with a parcel.");
    view->resize(1280, 800);
    view->show();
    shoot(view.get(), dir, QStringLiteral("form_1280_%1").arg(lang));
    view->resize(1000, 700);
    shoot(view.get(), dir, QStringLiteral("form_1000_%1").arg(lang));
    // The dialog pictures carry no language in their names, so a second pass in Vietnamese would
    // overwrite the English ones. The view is at 1000x700 by now and goes back to the large size
    // first.
    if (std::string(lang) == "en") {
      view->resize(1280, 800);
      // Pairs each opener, as a pointer to member, with its file name. An opener returns while its
      // dialog is still up, which leaves time to grab it and then reject it before the next one
      // opens.
      struct Dlg {
        QDialog* (ScriptGeneratorView::*open)();
        const char* name;
      } dialogs[] = {{&ScriptGeneratorView::open_visual_style_dialog, "dialog_visual_style"},
                     {&ScriptGeneratorView::open_scene_settings_dialog, "dialog_scene_settings"},
                     {&ScriptGeneratorView::open_audio_settings_dialog, "dialog_audio_settings"},
                     {&ScriptGeneratorView::open_characters_dialog, "dialog_characters"}};
      for (const auto& dl : dialogs) {
        QDialog* d = ((*view).*dl.open)();
        if (std::string(dl.name) == "dialog_characters") {
          auto* lib = d->findChild<CharacterManagerView*>();
          // Indexes 0 and 2 need the three characters written to the library file above; one stays
          // unselected, so the picture shows both states.
          lib->toggle_selection(lib->library()[0]);
          lib->toggle_selection(lib->library()[2]);
        }
        shoot(d, dir, dl.name);
        d->reject();
        settle();
      }
    }
    // The view is destroyed before the next round changes the language and builds a new one.
    view.reset();
    settle();
  }
  // The loop ends in Vietnamese; the editor pictures below are taken in English.
  i18n::set_language("en");

  // The three scenes are filled to different degrees: seg_1 has a voiceover and a video prompt,
  // seg_2 a subtitle, seg_3 only its content. Both editors below share this one document.
  auto doc = std::make_shared<json>(json::parse(R"({
    "title": "Rain Market", "summary": "A courier races a storm across the floating market.", "hashtags": "#rain #market",
    "characters": [{"id": "c1", "name": "Mira Vale", "type": "Anime", "gender": "Female"},
                   {"id": "c2", "name": "Old Tomas", "type": "Realistic", "gender": "Male"},
                   {"id": "c3", "name": "Bolt", "type": "3D", "gender": "Robot"}],
    "content": [
      {"segmentId": "seg_1", "segment": "Opening", "aspectRatio": "9:16", "content": "Mira takes the parcel.",
       "voiceover": {"text": "The storm was an hour away, and the parcel could not wait for it."},
       "prompt_video": {"scene": {"visualStyle": "Anime", "timeOfDay": "Dusk", "spaceType": "Outdoor",
                                  "description": "A crowded floating market", "action": "Mira grabs the parcel"},
                        "characters": [{"id": "c1", "name": "Mira Vale", "age": "24", "gender": "Female",
                                        "details": {"hair": {"style": "short", "color": "black"}, "eyes": {"color": "amber"}}}]}},
      {"segmentId": "seg_2", "aspectRatio": "9:16", "content": "Chase over the bridges.",
       "subtitle": {"language": "English", "text": "Faster, Bolt!"}},
      {"segmentId": "seg_3", "aspectRatio": "9:16", "content": "Delivery at the lighthouse as the rain begins."}]})"));
  for (int w : {1280, 1000}) {
    ScriptEditorView editor(nullptr, doc, {dir_.path()});
    editor.resize(w, w == 1280 ? 800 : 700);
    editor.show();
    shoot(&editor, dir, QStringLiteral("editor_%1").arg(w));
    // Dialog names carry no width, so they are taken once, at 1280x800.
    if (w == 1280) {
      QDialog* d = editor.open_scene_dialog(0);
      shoot(d, dir, "dialog_scene");
      d->reject();
      d = editor.open_character_dialog(0);
      shoot(d, dir, "dialog_cast");
      d->reject();
      d = editor.show_excel_dialog();
      shoot(d, dir, "dialog_excel");
      d->reject();
      settle();
    }
  }
}

// A settings.json broken by hand: the notice with its way out, the language said to be unsaved
// and a refused save's red bar, at both sizes in both languages.
TEST_F(ScriptScreenshots, ABrokenSettingsFile) {
  const QString dir = QString::fromUtf8(qgetenv("CALDERIX_SCREENSHOT_DIR"));
  if (dir.isEmpty()) GTEST_SKIP() << "no screenshot folder";
  apply_dark_theme(*qApp);
  const fs::path file = dir_.path() / ".cache" / "settings.json";
  fs::create_directories(file.parent_path());
  ScriptGeneratorView::Options o;
  o.services.gemini_url = server_.base_url();
  for (const char* lang : {"en", "vi"}) {
    // The comma before the closing brace makes this invalid JSON. It is written anew each round,
    // before the language is set and the view built, so both languages start from the same broken
    // file.
    calderix::testing::write_file(file, R"({"language": "en", "model": "gemini-2.5-pro",})");
    i18n::set_language(lang);
    auto view = std::make_unique<ScriptGeneratorView>(nullptr, o);
    view->show();
    view->findChild<QCheckBox*>("noTextInVideo")->click();  // refused while the file is broken
    // One click serves both sizes, as the view is only resized from here on. Names combine width
    // and language, as in broken_settings_1000_vi.
    for (const QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
      view->resize(size);
      shoot(view.get(), dir, QStringLiteral("broken_settings_%1_%2").arg(size.width()).arg(lang));
    }
    view.reset();
    settle();
    // Clears the set-aside copies so that none carries over into the next round; settings.json
    // itself lacks the longer prefix and stays.
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      if (e.path().filename().string().starts_with("settings.json.corrupt-")) fs::remove(e.path());
  }
  i18n::set_language("en");
}

}  // namespace
}  // namespace calderix::ui::script
