// The script editor on a small document: metadata typed into the shared document, the global
// ratio, the cast and scene dialogs, Update All Scenes, the three copies, and the spreadsheet
// export read back with openpyxl (safe file names, repeated headers, refused sheet names).
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QTabWidget>

#include "core/ai/scene_render.h"
#include "script_fixture.h"
#include "ui/script/script_editor_view.h"
#include "ui/script/script_export.h"
#include "ui/script/script_kit.h"
#include "ui/components/widgets.h"
#include "ui/components/retranslate.h"
#include "ui/language_left.h"
#include "core/i18n.h"

namespace calderix::ui::script {
namespace {

using namespace testing;

// Checks the script editor on one small document that test and view share through a shared_ptr: an
// edit made in a widget or dialog is read straight from doc, and a change made to doc shows in the
// next copy or export. Each test starts from a fresh parse and a shown view, opens dialogs by
// index and finds fields by object name. The three scenes differ in shape: the first has a ratio,
// a subtitle and cast entries, the second has no prompt_video, and the third has a voice-over only
// inside prompt_video. The expected texts below rest on these differences.
const char* kDocument = R"({
  "title": "Rain Market",
  "summary": "s", "hashtags": "#rain",
  "narrator": {"voice": "Auto-detect"},
  "characters": [
    {"id": "c1", "name": "Mira", "type": "Anime", "gender": "Female", "clothing": {"top": "coat"}},
    {"name": "Nameless"}],
  "content": [
    {"segmentId": "seg_1", "aspectRatio": "16:9", "content": "Mira enters.",
     "subtitle": {"language": "English", "text": "She arrives."},
     "prompt_video": {"scene": {"description": "A market", "action": "Walks", "visualStyle": "Anime"},
                      "characters": [{"id": "c1", "name": "old Mira", "facialExpression": "calm"}, "Crowd", {"name": "No id"}]}},
    {"segmentId": "seg_2", "content": "Rain falls.", "voiceover": {"text": "It rains."}},
    {"segmentId": "seg_3", "content": "Mira leaves.", "prompt_video": {"scene": {"action": "Runs."}, "voiceover": {"text": "inner"}}}]})";

// Holds the shared document and the view on it. Tests may change doc directly, but references
// taken into it stay valid only as long as the arrays they point into are not rebuilt.
class ScriptEditorTest : public ShellTest {
 protected:
  // The base set-up comes first, because the view exports into dir_, which belongs to the base
  // fixture.
  void SetUp() override {
    ShellTest::SetUp();
    doc = std::make_shared<json>(json::parse(kDocument));
    view = std::make_unique<ScriptEditorView>(nullptr, doc, ScriptEditorView::Options{dir_.path()});
    view->resize(1000, 700);
    view->show();
  }
  // Destroys the view while the base fixture still stands, since it was built on the fixture's
  // temporary folder.
  void TearDown() override {
    view.reset();
    ShellTest::TearDown();
  }
  // The clipboard is shared by the whole application and keeps the last copy, so it has to be read
  // after the click under test and before the next one.
  QString clipboard() const { return QApplication::clipboard()->text(); }

  std::shared_ptr<json> doc;
  std::unique_ptr<ScriptEditorView> view;
};

TEST_F(ScriptEditorTest, EditsReachTheCallersDocument) {
  // Compares the pointers, so a view that worked on an equal copy of the document would fail here.
  EXPECT_EQ(view->get_script(), doc);
  EXPECT_EQ(view->global_aspect_ratio(), "16:9") << "the first scene's ratio";
  type_into(view.get(), "scriptTitle", "New title");
  // There is no save step for the title and summary: typing writes to the document at once.
  EXPECT_EQ((*doc)["title"], "New title");
  child<QPlainTextEdit>(view.get(), "summary")->setPlainText("Longer summary");
  EXPECT_EQ((*doc)["summary"], "Longer summary");

  // Scenes 2 and 3 have no aspectRatio of their own, so this must add the key there as well as
  // replace the "16:9" of scene 1.
  view->apply_ratio_to_all("Auto");
  for (const auto& s : (*doc)["content"]) EXPECT_EQ(s["aspectRatio"], "Auto");
  EXPECT_EQ(view->snack_text(), "Applied Auto to all scenes");
  EXPECT_EQ(child<QComboBox>(view.get(), "globalRatio")->currentText(), "Auto");

  // An empty or missing document starts an empty one.
  auto empty = std::make_shared<json>(json::object());
  view->load_script(empty);
  // Loading fills the missing members into the caller's own object, which is why *empty is
  // compared and not something the view returns.
  EXPECT_EQ(*empty, json::parse(R"({"title": "", "summary": "", "hashtags": "", "characters": [], "content": []})"));
  // With no scene to take a ratio from, the editor falls back to this one.
  EXPECT_EQ(view->global_aspect_ratio(), "9:16");
}

// The text is picked in the order voiceover, subtitle, content; a voice-over inside prompt_video
// does not count.
TEST_F(ScriptEditorTest, ScenePreviews) {
  // The dots start above 50 characters but the cut is at 80. So 50 letters are shown as they are,
  // 51 are shown whole with "..." after them, and 81 are cut to 80 plus "...".
  const std::string fifty(50, 'a'), eighty_one(81, 'b');
  struct Case {
    json scene;
    std::string preview;
  } cases[] = {
      {{{"content", fifty}}, fifty},
      {{{"content", fifty + "c"}}, fifty + "c..."},
      {{{"content", eighty_one}}, std::string(80, 'b') + "..."},
      {{{"content", "c"}, {"subtitle", {{"text", "sub"}}}}, "sub"},
      {{{"content", "c"}, {"subtitle", {{"text", "sub"}}}, {"voiceover", {{"text", "vo"}}}}, "vo"},
      {{{"content", "c"}, {"prompt_video", {{"voiceover", {{"text", "inner"}}}}}}, "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(scene_card_preview(c.scene), c.preview) << c.scene.dump();
}

TEST_F(ScriptEditorTest, SceneDialogShowsRenderingsAndSavesInPlace) {
  QDialog* d = view->open_scene_dialog(0);
  ASSERT_NE(d, nullptr);
  // Nothing follows the colon because scene 1 has no "segment" name; its segmentId is not used
  // instead.
  EXPECT_EQ(d->windowTitle(), "✏️ Edit Scene 1: ");
  // A copy, not a reference, so the renderings are compared with the scene as it was when the
  // dialog opened.
  const json scene0 = (*doc)["content"][0];
  // The dialog must show just what the rendering functions give, so both sides are computed from
  // the same scene and no text is repeated here.
  EXPECT_EQ(child<QLabel>(d, "promptLine")->text().toStdString(), ai::scene_prompt_line(scene0));
  EXPECT_EQ(child<QLabel>(d, "toon")->text().toStdString(), ai::scene_toon(scene0, true));
  EXPECT_EQ(child<QLabel>(d, "promptJson")->text().toStdString(), scene0["prompt_video"].dump(2));
  click(d, "copy_toon");
  EXPECT_EQ(clipboard(), child<QLabel>(d, "toon")->text());
  EXPECT_EQ(view->snack_text(), "Copied!");
  // Cleared subtitle keeps the old text; the segment name never touches segmentId.
  type_into(d, "segment", "Opening");
  child<QPlainTextEdit>(d, "subtitle")->clear();
  // Scene 1 has no voiceover at first, so saving has to create the object and put the text in it.
  child<QPlainTextEdit>(d, "voiceover")->setPlainText("Typed voice");
  click(d, "save");
  settle();
  const json& s0 = (*doc)["content"][0];
  EXPECT_EQ(s0["segment"], "Opening");
  EXPECT_EQ(s0["segmentId"], "seg_1");
  // The empty field leaves the whole subtitle object as it was, with its language.
  EXPECT_EQ(s0["subtitle"], json({{"language", "English"}, {"text", "She arrives."}}));
  EXPECT_EQ(s0["voiceover"]["text"], "Typed voice");
  EXPECT_EQ(s0["prompt_video"]["scene"]["visualStyle"], "Anime") << "other scene keys pass through";

  // A scene without prompt_video gets prompt_video.scene, so its TOON is no longer empty.
  EXPECT_EQ(ai::scene_toon((*doc)["content"][1], true), "");
  d = view->open_scene_dialog(1);
  EXPECT_EQ(child<QLabel>(d, "promptJson")->text(), "{}");
  child<QPlainTextEdit>(d, "subtitle")->setPlainText("New sub");
  click(d, "save");
  settle();
  const json& s1 = (*doc)["content"][1];
  // Description and action are written even when nothing was typed, so saving this scene always
  // creates prompt_video.scene with two empty strings.
  EXPECT_EQ(s1["prompt_video"], json::parse(R"({"scene": {"description": "", "action": ""}})"));
  EXPECT_EQ(s1["subtitle"], json({{"text", "New sub"}})) << "no language is added";
  EXPECT_TRUE(ai::scene_toon(s1, true).starts_with("scene{"));

  // Cancel changes nothing.
  const json before = *doc;
  d = view->open_scene_dialog(2);
  type_into(d, "segment", "Gone");
  // Typed values stay in the dialog's fields until Save, so rejecting it has nothing to undo.
  d->reject();
  EXPECT_EQ(*doc, before);
  // The narrator voice-over inside prompt_video is not shown.
  d = view->open_scene_dialog(2);
  EXPECT_TRUE(child<QPlainTextEdit>(d, "voiceover")->toPlainText().isEmpty());
  d->reject();
}

// A scene saved with its name emptied keeps "Scene N" as its title, on its card and in the
// workbook alike.
TEST_F(ScriptEditorTest, AnEmptiedSceneNameFallsBackToTheSceneNumber) {
  // Covers both an empty name and one of spaces only; the fallback has to treat them alike.
  for (const char* typed : {"", "   "}) {
    QDialog* d = view->open_scene_dialog(1);
    ASSERT_NE(d, nullptr);
    child<QLineEdit>(d, "segment")->setText(typed);
    click(d, "save");
    settle();
    // The name is stored exactly as typed. "Scene 2" is made up only when a title is shown or
    // exported and never gets into the document.
    EXPECT_EQ((*doc)["content"][1]["segment"], typed);
    std::vector<QString> titles;
    // full_text() gives the whole title even where the label has shortened it to fit the card.
    for (auto* t : view->findChildren<ElidedLabel*>("sceneTitle")) titles.push_back(t->full_text());
    ASSERT_EQ(titles.size(), 3u);
    EXPECT_EQ(titles[1], "Scene 2") << "typed '" << typed << "'";
    // The second argument is the scene's number counted from 1, while the document index is 1 for
    // the same scene. The ratio shows as "9:16", since the document gives this scene none.
    EXPECT_EQ(export_cell((*doc)["content"][1], 2, "screen_segment", true), "9:16 | Scene 2");
  }
  (*doc)["content"][1]["segment"] = "Storm";
  EXPECT_EQ(export_cell((*doc)["content"][1], 2, "screen_segment", true), "9:16 | Storm");
}

TEST_F(ScriptEditorTest, CastDialogAndUpdateAllScenes) {
  QDialog* d = view->open_character_dialog(0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->windowTitle(), "✏️ Edit Character: Mira");
  type_into(d, "age", "31");
  type_into(d, "skin_color", "olive");
  click(d, "save");
  settle();
  // Refers into the shared document, so it follows the cast record through the later steps. That
  // works while the characters array is not rebuilt.
  const json& c0 = (*doc)["characters"][0];
  EXPECT_EQ(c0["age"], "31");
  EXPECT_EQ(c0["skin.color"], "olive");
  EXPECT_EQ(c0["weight"], "") << "all ten values are written";
  EXPECT_EQ(c0["clothing"], json({{"top", "coat"}})) << "other keys are left alone";
  EXPECT_EQ((*doc)["content"][0]["prompt_video"]["characters"][0]["name"], "old Mira")
      << "scenes keep their copy until Update All Scenes";

  view->update_all_scenes_with_characters();
  EXPECT_EQ(view->snack_text(), "All scenes updated with character data");
  const json& entries = (*doc)["content"][0]["prompt_video"]["characters"];
  // The scene entry is matched by its id "c1", not by its name, which was still "old Mira". The
  // string "Crowd" and the entry without an id match no cast record and stay as they are.
  EXPECT_EQ(entries[0], c0) << "replaced by the cast record, facialExpression dropped";
  EXPECT_EQ(entries[1], "Crowd");
  EXPECT_EQ(entries[2], json({{"name", "No id"}}));

  // After the update, a cast edit shows in the scenes too.
  d = view->open_character_dialog(0);
  // Before the update, saving Mira left the scene's entry alone. Once the update has put the cast
  // record there, the same kind of save must reach it.
  type_into(d, "name", "Mira Vale");
  click(d, "save");
  settle();
  EXPECT_EQ((*doc)["content"][0]["prompt_video"]["characters"][0]["name"], "Mira Vale");

  // A name saved empty shows "?".
  d = view->open_character_dialog(1);
  type_into(d, "name", "");
  // Makes sure the field is empty, whatever typing an empty string into it does.
  child<QLineEdit>(d, "name")->clear();
  click(d, "save");
  settle();
  QStringList avatars;
  // findChildren() also returns labels that are hidden, so only those not hidden are counted as
  // shown.
  for (auto* l : view->findChildren<QLabel*>("castAvatar"))
    if (!l->isHidden()) avatars << l->text();
  EXPECT_TRUE(avatars.contains("?")) << avatars.join(",").toStdString();
}

TEST_F(ScriptEditorTest, CopiesReflectTheDocumentAndTheFlag) {
  click(view.get(), "copyJson");
  // Both sides are compared as parsed values, so the layout of the copied text does not matter.
  EXPECT_EQ(json::parse(clipboard().toStdString()), *doc);
  EXPECT_EQ(view->snack_text(), "JSON copied!");

  click(view.get(), "copyPrompts");
  // Scene 1 lists its cast by name, with the plain string "Crowd" as it is. Scene 2 has no
  // prompt_video and falls back to its content. Scene 3 ends in two full stops because the action
  // "Runs." already has one and the rendering adds another.
  EXPECT_EQ(clipboard(),
            "Scene 1: Style: Anime. Scene: A market. Characters: old Mira | Crowd | No id. Action: Walks.\n\n"
            "Scene 2: Rain falls.\n\n"
            "Scene 3: Action: Runs..");
  EXPECT_EQ(view->snack_text(), "All prompts copied!");

  click(view.get(), "copyToon");
  const QString with_voice = clipboard();
  EXPECT_TRUE(with_voice.startsWith("# Scene 1\nscene{"));
  EXPECT_TRUE(with_voice.contains("# Scene 2\n\n---\n")) << "a scene without prompt_video";
  // The flag goes off before the voice-over is added to the document, so the next copy has a
  // voice-over that it must leave out.
  child<QCheckBox>(view.get(), "includeVoiceover")->setChecked(false);
  (*doc)["content"][0]["voiceover"] = {{"text", "Spoken"}};
  click(view.get(), "copyToon");
  EXPECT_FALSE(clipboard().contains("voiceover:"));
  child<QCheckBox>(view.get(), "includeVoiceover")->setChecked(true);
  // Neither the flag nor the text was followed by a reload: the copy is put together from the
  // document and the check box at the moment of the click.
  click(view.get(), "copyToon");
  EXPECT_TRUE(clipboard().contains("voiceover:\nSpoken\n"));
  EXPECT_EQ(view->snack_text(), "All TOON copied!");
}

TEST_F(ScriptEditorTest, FileNamesAndHeaders) {
  // Only the part after the last slash or backslash is kept, then characters unfit for a file name
  // become "_": a\b:c*? loses "a" and gives "b_c__". Dots and spaces at the ends are dropped, and
  // a name with nothing left becomes "script". Letters such as those in "Mưa_đêm" are kept.
  struct NameCase {
    std::string typed, safe;
  } names[] = {
      {"Rain_Market", "Rain_Market"}, {"", "script"},       {"   ", "script"},        {"../../etc/passwd", "passwd"},
      {"a\\b:c*?", "b_c__"},          {"...hidden. ", "hidden"}, {"Mưa_đêm", "Mưa_đêm"}, {"..", "script"},
  };
  for (const auto& n : names) EXPECT_EQ(safe_base_name(n.typed), n.safe) << n.typed;
  // Spaces in the title become underscores in the suggested name.
  EXPECT_EQ(default_export_name(json::parse(R"({"title": "My rain story"})")), "My_rain_story");
  EXPECT_EQ(default_export_name(json::object()), "script");

  // A repeated heading gets the next free number. In the last case the second plain "A" cannot
  // become "A (2)", because that heading is already there, so it becomes "A (3)".
  struct HeaderCase {
    std::vector<std::string> in, out;
  } headers[] = {
      {{"A", "B"}, {"A", "B"}},
      {{"A", "A"}, {"A", "A (2)"}},
      {{"A", "A", "A"}, {"A", "A (2)", "A (3)"}},
      {{"A", "A (2)", "A"}, {"A", "A (2)", "A (3)"}},
  };
  for (const auto& h : headers) EXPECT_EQ(distinct_headers(h.in), h.out);
}

TEST_F(ScriptEditorTest, ExportThroughTheDialogReadsBackInOpenpyxl) {
  (*doc)["title"] = "Rain: Market/Night";
  QDialog* d = view->show_excel_dialog();
  ASSERT_NE(d, nullptr);
  // The suggestion only replaces the spaces; the colon and the slash are still there. They are
  // dealt with on export, where the part after the slash is kept and gives Night.xlsx.
  EXPECT_EQ(child<QLineEdit>(d, "fileName")->text(), "Rain:_Market/Night");
  // The heading of a column can be edited only while the column is ticked, and Prompt JSON is not
  // ticked at first.
  EXPECT_FALSE(child<QLineEdit>(d, "header_prompt_json")->isEnabled());
  child<QCheckBox>(d, "col_prompt_json")->setChecked(true);
  EXPECT_TRUE(child<QLineEdit>(d, "header_prompt_json")->isEnabled());
  child<QCheckBox>(d, "col_prompt_line")->setChecked(false);
  type_into(d, "header_subtitle", "Content");   // the same header as the Content column
  child<QLineEdit>(d, "header_voiceover")->clear();  // falls back to its default
  click(d, "export");
  settle();
  const fs::path file = dir_.path() / "Night.xlsx";
  // On failure the note holds the cause, so it is printed with the assertion.
  ASSERT_TRUE(fs::exists(file)) << view->snack_text().toStdString();
  // The whole path, and a click on the note opens its folder.
  EXPECT_EQ(view->snack_text(), "Exported to " + QString::fromStdString(file.string()));
  // Searched from the window rather than from the view, since the note need not be a child of the
  // view.
  auto* bar = view->window()->findChild<SnackBar*>();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->text(), view->snack_text());
  EXPECT_EQ(bar->folder(), QString::fromStdString(dir_.path().string()));
  json sheets = openpyxl_sheets(file);
  ASSERT_TRUE(sheets.contains("Production Script")) << sheets.dump();
  const json& rows = sheets["Production Script"];
  // One heading row and three scenes.
  ASSERT_EQ(rows.size(), 4u);
  // Prompt line was unticked and Prompt JSON ticked, which makes five columns. The subtitle column
  // was renamed to "Content" and gets "(2)"; the emptied voice-over heading is back to its
  // default.
  EXPECT_EQ(rows[0], json({"Screen/Segment", "Content", "Content (2)", "Voiceover", "Prompt JSON"}));
  EXPECT_EQ(rows[1][0], "16:9 | Scene 1");
  EXPECT_EQ(rows[1][1], "Mira enters.");
  EXPECT_EQ(rows[1][2], "She arrives.");
  EXPECT_EQ(rows[1][3], "");
  // The first 30 characters fix the style of the cell: a space after each colon, no line break,
  // and "scene" ahead of "characters" as in the document.
  EXPECT_EQ(rows[1][4].get<std::string>().substr(0, 30), R"({"scene": {"description": "A m)");
  EXPECT_EQ(rows[2][0], "9:16 | Scene 2");
  EXPECT_EQ(rows[2][3], "It rains.");
  EXPECT_EQ(rows[2][4], "{}");
  EXPECT_EQ(rows[3][3], "") << "a voice-over inside prompt_video is not exported";

  // Empty title: script.xlsx; TOON with the flag's state.
  (*doc)["title"] = "";
  (*doc)["content"][0]["voiceover"] = {{"text", "Spoken"}};
  // The arguments are the sheet name, the file's base name, the column keys and their headings,
  // the last two matched by position. An empty base name falls back to the title, which is empty
  // too, and so to "script".
  auto path = view->export_to_excel("S", "", {"prompt_toon"}, {"Prompt TOON"});
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "script.xlsx");
  // Row 0 holds the heading, so row 1 is the first scene.
  EXPECT_NE(openpyxl_sheets(*path)["S"][1][0].get<std::string>().find("voiceover:\nSpoken"), std::string::npos);
  child<QCheckBox>(view.get(), "includeVoiceover")->setChecked(false);
  // Exports under the same name again, so the file read next must be the new one, without the
  // voice-over.
  path = view->export_to_excel("S", "", {"prompt_toon"}, {"Prompt TOON"});
  ASSERT_TRUE(path);
  EXPECT_EQ(openpyxl_sheets(*path)["S"][1][0].get<std::string>().find("voiceover"), std::string::npos);

  // No columns or no scenes: a sheet with no rows at all.
  path = view->export_to_excel("S", "none", {}, {});
  ASSERT_TRUE(path);
  // Without columns not even a heading row is written, so the sheet reads back as an empty list.
  EXPECT_EQ(openpyxl_sheets(*path)["S"], json::array());

  // A sheet name spreadsheet programs refuse fails with the cause.
  for (const char* bad : {"", "a/b", "[x]", "this sheet name is far too long for it"}) {
    EXPECT_FALSE(view->export_to_excel(bad, "bad", {"content"}, {"Content"})) << bad;
    EXPECT_TRUE(view->snack_text().startsWith("Export failed: ")) << bad;
  }
  // A refused sheet name must not leave a half-made workbook behind.
  EXPECT_FALSE(fs::exists(dir_.path() / "bad.xlsx"));
}

// The user's texts in a scene card, its voice-over, a character's gender and the title, equal
// to interface texts of both languages, through a switch each way: shown as written, and the
// document (what the editor exports and saves) as it was, a scene saved after the switch too.
TEST_F(ScriptEditorTest, TheUsersTextsStayAsWrittenThroughASwitchEachWay) {
  const QStringList mine = {"Cancel", "Delete", "Start", "Completed", "Run", "Stop", "Settings", "Male", "Xóa", "Hủy"};
  (*doc)["title"] = "Settings";
  (*doc)["characters"][0]["gender"] = "Male";
  (*doc)["characters"][0]["name"] = "Hủy";
  (*doc)["content"][0]["subtitle"]["text"] = "Delete";
  (*doc)["content"][1]["content"] = "Xóa";
  (*doc)["content"][1]["voiceover"] = {{"text", "Stop"}};
  (*doc)["content"][2]["segment"] = "Cancel";
  // Built again on the changed document, so the cards and fields are made from these texts and not
  // from the ones SetUp() loaded.
  view = std::make_unique<ScriptEditorView>(nullptr, doc, ScriptEditorView::Options{dir_.path()});
  view->resize(1000, 700);
  view->show();
  settle();
  json before = *doc;
  // Gathers label texts and the contents of the edit fields, as the title and the summary are held
  // in fields. It reads the current view on each call.
  auto shown = [&] {
    QStringList out;
    for (const auto& t : testing_support::all_texts(view.get())) out << t.text;
    for (auto* e : view->findChildren<QPlainTextEdit*>()) out << e->toPlainText();
    for (auto* e : view->findChildren<QLineEdit*>()) out << e->text();
    return out.join(QStringLiteral("\n"));
  };
  QString at_first = shown();
  // Without this, the comparisons below could pass although the user's texts were not among those
  // gathered.
  for (const char* v : {"Settings", "Delete", "Stop"}) ASSERT_TRUE(at_first.contains(QString::fromUtf8(v))) << v;
  // Goes to Vietnamese, back and over again, so a text equal to an interface text in either
  // language has the chance to be replaced.
  for (const char* code : {"vi", "en", "vi"}) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(i18n::set_language(code));
    // Setting the language alone does not change widgets that already exist; this call brings them
    // up to date.
    retranslate_application();
    settle();
    EXPECT_EQ(shown(), at_first) << "a text of the editor changed";
    EXPECT_EQ(*doc, before);
    QDialog* d = view->open_scene_dialog(1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(child<QPlainTextEdit>(d, "voiceover")->toPlainText(), "Stop");
    // Saved without any typing, so a user's text that came translated into the dialog would be
    // written into the document here.
    click(d, "save");
    settle();
    EXPECT_EQ((*doc)["content"][1]["voiceover"]["text"], "Stop");
    EXPECT_EQ((*doc)["content"][1]["content"], "Xóa");
    EXPECT_EQ((*doc)["characters"][0]["gender"], "Male");
    // The save fills the scene's missing members: what the next switch must keep.
    before = *doc;
    // The save may also change what the editor shows, so the texts to compare with are taken anew
    // along with the document.
    at_first = shown();
  }
  // The language is a setting of the whole process, so it is put back for the tests that follow.
  i18n::set_language("en");
}

}  // namespace
}  // namespace calderix::ui::script
