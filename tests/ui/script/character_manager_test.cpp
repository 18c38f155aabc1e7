// The character library as the user drives it: search, cards, selection, add / edit / delete
// through the dialogs, AI fill from a picture against a fake Gemini, import and the two
// exports read back, and the file shared with the local API (locked read-merge-write).
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPointer>

#include "core/util/json_store.h"
#include "core/models/character.h"
#include "core/models/character_library.h"
#include "script_fixture.h"
#include "ui/script/character_library.h"
#include "ui/script/character_manager_view.h"

namespace calderix::ui::script {
namespace {

using namespace testing;

// Drives the character library screen the way a user does and checks each action in the widgets,
// in the JSON file on disk and in the selections handed to the owner's callback. A test normally
// writes the file with seed(), builds the screen with make_view(), then finds dialogs and fields
// by object name, fills them and clicks. The screen keeps its own copy of the records while the
// file can change underneath it, so several tests write to the file directly and check that the
// two come together again. Pickers and the Gemini address are replaced through the view's options,
// so no system dialog or outside service is involved.
class CharacterManagerTest : public ShellTest {
 protected:
  // The view goes before the base fixture is torn down, because its callbacks capture this fixture
  // and it works on dir_ and server_. Left to the destructor, it would outlive the base
  // TearDown().
  void TearDown() override {
    view.reset();
    ShellTest::TearDown();
  }
  // Where the view looks when make_view() is given no path. It lies under .cache, apart from the
  // export folder, so an exported character_library.json does not land on the library itself.
  fs::path library() const { return dir_.path() / ".cache" / "character_library.json"; }
  // Takes raw text rather than a json value, so a test can also write a library that does not
  // parse. The folder is created first because a new temporary directory has no .cache yet.
  void seed(const char* records) {
    fs::create_directories(library().parent_path());
    calderix::testing::write_file(library(), records);
  }
  // Replaces any earlier view. The assignment builds the new view before it destroys the old one,
  // so a test that needs the old one gone first calls view.reset() itself.
  CharacterManagerView& make_view(std::string key = "", fs::path path = {}) {
    CharacterManagerView::Options o;
    o.library_path = path;
    o.export_dir = dir_.path();
    o.gemini_url = server_.base_url();
    // The pickers read the member paths when they are called, not when the view is built, so a
    // test may set import_path or image_path after make_view().
    o.pick_import_file = [this](QWidget*) { return QString::fromStdString(import_path.string()); };
    o.pick_image_file = [this](QWidget*) { return QString::fromStdString(image_path.string()); };
    view = std::make_unique<CharacterManagerView>(
        nullptr, [this](const json& s) { reported.push_back(s); }, key, o);
    view->resize(900, 600);
    view->show();
    return *view;
  }
  // Returns null when no editor is open; the tests use that both to check that a save closed the
  // dialog and that a failed save left it open.
  QDialog* editor() { return find_dialog("characterEditDialog"); }

  std::unique_ptr<CharacterManagerView> view;
  // One entry for each call of the owner's callback, each holding the whole selection at that
  // moment, so back() is the latest one. It is not cleared when a test builds a second view.
  std::vector<json> reported;
  fs::path import_path, image_path;
};

// Records the local API's routes write while the screen exists (the same file, the same
// store) show the next time the screen is shown; a show with the file unchanged builds
// nothing again.
TEST_F(CharacterManagerTest, RecordsWrittenMeanwhileShowWhenTheScreenIsShownAgain) {
  // Starts from a valid empty list, so the cards counted later can only come from the write made
  // while the screen is hidden.
  seed("[]");
  make_view();
  EXPECT_TRUE(view->findChildren<QFrame*>("characterCard").empty());
  view->hide();
  json records = json::array();
  for (int i = 0; i < 300; ++i) records.push_back({{"id", "c" + std::to_string(i)}, {"name", "Hero " + std::to_string(i)}});
  // Writes through a separate library object on the same path, so the view gets no direct notice
  // and has to find the change when it is shown.
  ASSERT_TRUE(models::CharacterLibrary(library()).add_objects(records).ok);
  view->show();
  settle();
  EXPECT_EQ(view->library().size(), 300u);
  EXPECT_EQ(view->findChildren<QFrame*>("characterCard").size(), 300);
  // A QPointer turns null when its widget is deleted. If the second show rebuilt the cards, this
  // first card would be gone and the check below would fail, even with 300 equal new cards in its
  // place.
  QPointer<QFrame> card = view->findChildren<QFrame*>("characterCard").front();
  view->hide();
  view->show();
  settle();
  EXPECT_FALSE(card.isNull()) << "an unchanged file rebuilt the cards";
}

// Records whose members have the wrong type open the library with the rest readable.
TEST_F(CharacterManagerTest, WrongTypedMembersDoNotStopTheLibrary) {
  // Two of the four entries are objects with members of the wrong type; the other two are a string
  // and a number. Only the objects must give cards, hence the lower bound of 2 below.
  seed(R"([{"id": 5, "name": null, "type": 3, "description": ["x"], "details": "long hair", "skin": 4},
           {"id": "2", "name": "Rex", "age": 30, "details": {"hair": 7, "eyes": null}},
           "loose text", 12])");
  ASSERT_NO_THROW(make_view());
  EXPECT_GE(view->findChildren<QFrame*>("characterCard").size(), 2);
  // Declared outside the macro, because ASSERT_NO_THROW runs its statement in a block of its own
  // and the pointer is needed afterwards. The record passed in is not the seeded one: here skin is
  // an object instead of a number.
  QDialog* d = nullptr;
  ASSERT_NO_THROW(d = view->open_editor(json::parse(R"({"id": 5, "name": null, "age": 30, "details": "long hair",
                                                         "skin": {"race": 1}})")));
  ASSERT_NE(d, nullptr);
  d->reject();
}

// Each query is checked twice over: the matching names come from calling filter_library()
// directly, while the view itself is checked through its count and its empty text.
TEST_F(CharacterManagerTest, SearchFiltersByNameTypeAndDescription) {
  seed(R"([{"id": "1", "name": "Nova", "type": "Anime", "description": "A pilot"},
           {"id": "2", "name": "Rex"},
           {"id": "3", "name": "Ivy", "type": "Realistic", "description": "Grows ROSES"}])");
  make_view();
  // The queries differ in case from the stored text on purpose of matching: "ANIME" finds the type
  // "Anime" and "roses" finds "Grows ROSES". An empty query keeps all three records, and Rex, who
  // has no type or description, must not break the search.
  struct Case {
    const char* query;
    std::vector<std::string> names;
  } cases[] = {
      {"", {"Nova", "Rex", "Ivy"}},
      {"ANIME", {"Nova"}},
      {"rex", {"Rex"}},
      {"roses", {"Ivy"}},
      {"zzz", {}},
  };
  for (const auto& c : cases) {
    view->set_search(c.query);
    settle();
    json shown = filter_library(view->library(), c.query);
    std::vector<std::string> names;
    for (const auto& r : shown) names.push_back(r["name"]);
    EXPECT_EQ(names, c.names) << c.query;
    // findChild() also returns hidden widgets, so for a query with matches the empty text must be
    // gone from the widget tree and not just hidden.
    auto* empty = view->findChild<QLabel*>("emptyText");
    EXPECT_EQ(empty != nullptr, c.names.empty()) << c.query;
    if (!c.names.empty()) {
      // The number is that of the matches, not of the whole library: "rex" gives "(1 characters)"
      // with three records stored.
      EXPECT_EQ(view->findChild<QLabel*>("libraryCount")->text(),
                QString("📚 Library (%1 characters)").arg(c.names.size()));
    }
  }
}

TEST_F(CharacterManagerTest, CardTexts) {
  // Exactly at the limit of 80, so it is shown whole. With one more letter the text is cut back to
  // 80 and gets "...".
  const std::string eighty(80, 'x');
  struct Case {
    json record;
    // The letter is taken and upper-cased as a character, not as a byte: "é" takes two bytes in
    // UTF-8 and must come out as "É". An empty name and a missing one both give "?".
    std::string description, letter;
  } cases[] = {
      {{{"name", "nova"}, {"description", eighty}}, eighty, "N"},
      {{{"name", "élan"}, {"description", eighty + "y"}}, eighty + "...", "É"},
      {{{"name", ""}}, "", "?"},
      {json::object(), "", "?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(card_description(c.record), c.description) << c.record.dump();
    EXPECT_EQ(avatar_letter(c.record), c.letter) << c.record.dump();
  }
}

// Ids are not unique in this library, and both selection and deletion go by id. The two twins
// therefore act as one, which the counts below follow step by step.
TEST_F(CharacterManagerTest, SelectionMatchesByIdAndDeleteConfirms) {
  seed(R"([{"id": "a", "name": "Twin 1"}, {"id": "a", "name": "Twin 2"}, {"id": "b", "name": "Solo"}])");
  make_view();
  // Selects the first twin and Solo, one record for each id, which makes 2.
  view->toggle_selection(view->library()[0]);
  view->toggle_selection(view->library()[2]);
  ASSERT_EQ(view->get_selected_characters().size(), 2u);
  settle();
  EXPECT_EQ(view->findChild<QLabel*>("selectionCount")->text(), "✅ Selected for Script (2)");
  // The twin shares the id, so it counts as selected and a toggle drops it.
  view->toggle_selection(view->library()[1]);
  EXPECT_EQ(view->get_selected_characters().size(), 1u);
  // Selects id "a" again after the toggle above dropped it, so the owner is told of 2 records: one
  // twin and Solo.
  view->toggle_selection(view->library()[0]);
  ASSERT_EQ(reported.back().size(), 2u);

  // Cancel keeps everything; Delete removes both twins from file and selection.
  QDialog* d = view->ask_delete(view->library()[0]);
  EXPECT_NE(d->findChild<QLabel*>() , nullptr);
  // Deleting by id "a" takes both twins out of the file, 3 records to 1, and the selection falls
  // from 2 to 1.
  click(d, "confirmDelete");
  settle();
  json file = read_json(library());
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0]["name"], "Solo");
  ASSERT_EQ(view->get_selected_characters().size(), 1u);
  EXPECT_EQ(reported.back().size(), 1u) << "the owner hears of the shorter selection";
  EXPECT_EQ(reported.back()[0]["name"], "Solo");
  // Index 0 is now Solo, the only record left.
  d = view->ask_delete(view->library()[0]);
  auto buttons = d->findChildren<QPushButton*>();
  // The button is found by its English caption, so this step depends on the interface being in
  // English.
  for (auto* b : buttons)
    if (b->text() == "Cancel") QTest::mouseClick(b, Qt::LeftButton);
  settle();
  EXPECT_EQ(read_json(library()).size(), 1u);
}

// Goes through a refused save, an added record and an edited one on the same file, so the record
// counts build on each other: 1, then 2, then 3.
TEST_F(CharacterManagerTest, AddAndEditMergeIntoTheSharedFile) {
  seed(R"([{"id": "c1", "name": "Old", "type": "Anime", "clothing": {"top": "coat"}, "weight": "60kg",
            "voice": {"tone": "warm"}, "details": {"hair": {"style": "bob", "length": "short"}, "face": {"features": "freckles"}}}])");
  make_view();
  // Blank name is refused without a write.
  click(view.get(), "addNew");
  QDialog* d = editor();
  ASSERT_NE(d, nullptr);
  click(d, "save");
  EXPECT_TRUE(child<QLabel>(d, "nameError")->isVisible());
  EXPECT_EQ(child<QLabel>(d, "nameError")->text(), "Name is required");
  EXPECT_EQ(read_json(library()).size(), 1u);
  // The spaces around the name are trimmed before it is stored, as the check for "Mira" shows.
  type_into(d, "name", "  Mira  ");
  type_into(d, "hair_color", "black");
  type_into(d, "skin_color", "tan");
  click(d, "save");
  settle();
  EXPECT_EQ(editor(), nullptr);
  json file = read_json(library());
  ASSERT_EQ(file.size(), 2u);
  // New records go to the end of the list. This is a reference into file, so it must not be used
  // after file is read again further down.
  const json& added = file[1];
  EXPECT_EQ(added["name"], "Mira");
  // The type field was not touched, so this is the value a new character starts with.
  EXPECT_EQ(added["type"], "Realistic");
  EXPECT_TRUE(added["id"].get<std::string>().starts_with("char_"));
  // The key is literally "skin.color" with a dot in it, not a path. The dialog stores the colour
  // there and also nested under details.skin, and both must agree.
  EXPECT_EQ(added["skin.color"], "tan");
  // Fields left blank are stored as empty strings, so the hair object has all three of its keys.
  EXPECT_EQ(added["details"]["hair"], json({{"style", ""}, {"color", "black"}, {"length", ""}}));
  EXPECT_EQ(added["details"]["skin"]["color"], "tan");

  // The local API adds a record while the library is open.
  ASSERT_TRUE(json_store::update(library(), json::array(), [](json& l) {
    l.push_back({{"id", "api_1"}, {"name", "From API"}});
    return true;
  }));
  // Taken from the view's memory, where index 0 is still the seeded c1.
  view->open_editor(view->library()[0]);
  d = editor();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(child<QLineEdit>(d, "name")->text(), "Old");
  EXPECT_EQ(child<QComboBox>(d, "type")->currentText(), "Anime");
  EXPECT_EQ(child<QLineEdit>(d, "hair_style")->text(), "bob");
  type_into(d, "name", "New");
  click(d, "save");
  settle();
  file = read_json(library());
  ASSERT_EQ(file.size(), 3u) << "the API's record stays";
  // An edited record keeps its place in the list, so c1 is still first, with Mira second and the
  // API's record third.
  const json& edited = file[0];
  EXPECT_EQ(edited["name"], "New");
  EXPECT_EQ(edited["clothing"], json({{"top", "coat"}})) << "keys the dialog does not show are kept";
  EXPECT_EQ(edited["weight"], "60kg");
  EXPECT_EQ(edited["voice"]["tone"], "warm");
  EXPECT_EQ(edited["details"]["hair"]["length"], "short");
  EXPECT_EQ(edited["details"]["face"]["features"], "freckles");
  EXPECT_EQ(file[2]["name"], "From API");
  EXPECT_EQ(view->snack_text(), "✅ Character saved");
}

// A library that does not parse is named where the list would be and kept as it is, as the
// local API's routes keep it: a copy of it lies beside it, and a save says why it is not
// written over it rather than start a new list of one character.
TEST_F(CharacterManagerTest, AnUnreadableLibraryIsNamedAndNeverWrittenOver) {
  // Cut off after the comma, so the array never closes. It is kept as a string to compare the
  // files with it byte for byte later.
  const std::string broken = R"([{"id": "c1", "name": "Ana"},)";
  seed(broken.c_str());
  make_view();
  EXPECT_TRUE(view->library().empty());
  EXPECT_EQ(child<QLabel>(view.get(), "emptyText")->text(), "⚠️ The character library could not be read");
  EXPECT_TRUE(child<QLabel>(view.get(), "emptyHint")->text().startsWith("character_library.json could not be read ("))
      << child<QLabel>(view.get(), "emptyHint")->text().toStdString();
  // The copy's name continues after ".corrupt-" with a part the test does not fix, so the folder
  // is searched by prefix; rfind() from position 0 is such a prefix test.
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(library().parent_path()))
    if (e.path().filename().string().rfind("character_library.json.corrupt-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(calderix::testing::read_file(aside[0]), broken);
  click(view.get(), "addNew");
  QDialog* d = editor();
  ASSERT_NE(d, nullptr);
  type_into(d, "name", "Mira");
  click(d, "save");
  settle();
  ASSERT_EQ(editor(), d) << "the dialog stays open";
  EXPECT_TRUE(child<QLabel>(d, "saveError")->text().startsWith("❌ Save failed: character_library.json could not be read ("))
      << child<QLabel>(d, "saveError")->text().toStdString();
  // Neither the failed save nor the dialog may touch the original or its copy, so both are
  // compared again with the text first written.
  EXPECT_EQ(calderix::testing::read_file(library()), broken);
  EXPECT_EQ(calderix::testing::read_file(aside[0]), broken);
  d->reject();
  settle();
  // Fixed by hand: shown again when the screen is shown.
  seed(R"([{"id": "c1", "name": "Ana"}])");
  view->hide();
  view->show();
  settle();
  EXPECT_EQ(view->library().size(), 1u);
}

TEST_F(CharacterManagerTest, FailedWriteShowsAnErrorAndKeepsTheDialogOpen) {
  // The library's folder is a file, so no write can succeed.
  calderix::testing::write_file(dir_.path() / "blocker", "x");
  // A regular file stands where the folder would have to be, so creating the folder fails for
  // every user, which taking away write permission would not ensure.
  make_view("", dir_.path() / "blocker" / "character_library.json");
  click(view.get(), "addNew");
  QDialog* d = editor();
  ASSERT_NE(d, nullptr);
  type_into(d, "name", "Mira");
  click(d, "save");
  settle();
  ASSERT_EQ(editor(), d) << "the dialog stays open";
  EXPECT_TRUE(child<QLabel>(d, "saveError")->isVisible());
  EXPECT_TRUE(child<QLabel>(d, "saveError")->text().startsWith("❌ Save failed: "));
  // A character that could not be written must not stay in memory either, or the screen would list
  // a record that the file does not have.
  EXPECT_TRUE(view->library().empty());
  EXPECT_NE(view->snack_text(), "✅ Character saved");
  d->reject();
}

// The cases run in order on one library, so library_after is a running total: 1 kept plus 2
// imported makes 3, and the two later cases must leave it at 3.
TEST_F(CharacterManagerTest, ImportAppendsObjectsAndSaysWhatItSkipped) {
  seed(R"([{"id": "c1", "name": "Kept"}])");
  make_view();
  struct Case {
    const char* name;
    const char* content;
    size_t library_after;
    QString snack;
  } cases[] = {
      {"array with strays", R"([{"id": "x", "name": "One", "extra": 1}, 3, "text", null, {"name": "Two"}])", 3,
       "Imported 2 characters (3 skipped: not a character object)"},
      {"a single object changes nothing", R"({"id": "y", "name": "Alone"})", 3, ""},
      {"not JSON", "[{broken", 3, "Import failed: "},
  };
  for (const auto& c : cases) {
    import_path = dir_.path() / (std::string(c.name) + ".json");
    calderix::testing::write_file(import_path, c.content);
    // A case with an empty snack expects no new note, so the text from before the import is
    // remembered and compared.
    const QString before = view->snack_text();
    view->import_library();
    EXPECT_EQ(read_json(library()).size(), c.library_after) << c.name;
    EXPECT_EQ(view->library().size(), c.library_after) << c.name;
    if (c.snack.isEmpty())
      EXPECT_EQ(view->snack_text(), before) << c.name;
    else
      EXPECT_TRUE(view->snack_text().startsWith(c.snack)) << c.name << ": " << view->snack_text().toStdString();
  }
  // Index 1 is the first imported record, right after the seeded "Kept".
  EXPECT_EQ(read_json(library())[1]["extra"], 1) << "imported records keep their keys";
}

TEST_F(CharacterManagerTest, ExportsRoundTrip) {
  seed(R"([{"id": "c1", "name": "Ngọc", "age": "20", "skin.color": "tan", "skin.race": "Asian", "weight": "50kg",
            "details": {"hair": {"style": "long", "color": "black", "length": "waist"}, "eyes": {"color": "brown", "shape": "almond"}}},
           {"id": "c2", "name": "Bo"}])");
  make_view();
  click(view.get(), "exportJson");
  EXPECT_EQ(view->snack_text(), "Exported to " + QString::fromStdString((dir_.path() / "character_library.json").string()));
  EXPECT_EQ(read_json(dir_.path() / "character_library.json"), read_json(library()));
  const std::string raw = calderix::testing::read_file(dir_.path() / "character_library.json");
  EXPECT_NE(raw.find("Ngọc"), std::string::npos) << "non-ASCII text is kept";

  click(view.get(), "exportExcel");
  EXPECT_EQ(view->snack_text(), "Exported to " + QString::fromStdString((dir_.path() / "character_library.xlsx").string()));
  json sheets = openpyxl_sheets(dir_.path() / "character_library.xlsx");
  ASSERT_TRUE(sheets.contains("Characters")) << sheets.dump();
  const json& rows = sheets["Characters"];
  // One heading row and one row for each of the two characters.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], json({"ID", "Name", "Type", "Gender", "Age", "Occupation", "Personality", "Description", "Height",
                           "Weight", "Skin Race", "Skin Color", "Hair Style", "Hair Color", "Hair Length", "Eye Color",
                           "Eye Shape"}));
  // A member the record lacks becomes an empty cell. Skin values come from the flat "skin.race"
  // and "skin.color" keys, while hair and eyes come from the nested details object.
  EXPECT_EQ(rows[1], json({"c1", "Ngọc", "", "", "20", "", "", "", "", "50kg", "Asian",
                           "tan", "long", "black", "waist", "brown", "almond"}));
  EXPECT_EQ(rows[2][1], "Bo");

  // Round trip: the exported file imported into an empty library gives the same records.
  fs::remove(library());
  // With the file removed, a newly built view starts empty, so the records found after the import
  // can only come from the exported file.
  view.reset();
  make_view();
  import_path = dir_.path() / "character_library.json";
  view->import_library();
  // No part about skipped entries is added when all of them were objects.
  EXPECT_EQ(view->snack_text(), "Imported 2 characters");
  EXPECT_EQ(read_json(library())[0]["details"]["eyes"]["shape"], "almond");
}

TEST_F(CharacterManagerTest, AiFillFromAPicture) {
  image_path = dir_.path() / "face.png";
  // The content is no valid picture, so the fill must not depend on decoding it.
  calderix::testing::write_file(image_path, "not really a png");
  // Without a key: a warning and no request.
  make_view("");
  click(view.get(), "addNew");
  QDialog* d = editor();
  // Both the picture and the key are missing here, and the picture is asked for first. The key's
  // message appears only once a picture is chosen.
  click(d, "generateAi");
  EXPECT_EQ(child<QLabel>(d, "aiStatus")->text(), "⚠️ Please select an image first");
  click(d, "selectImage");
  click(d, "generateAi");
  EXPECT_EQ(child<QLabel>(d, "aiStatus")->text(), "⚠️ API Key not set. Enter in main form first.");
  EXPECT_EQ(server_.request_count(), 0u);
  d->reject();
  settle();

  server_.on("POST", kGenPath,
             gemini_text(R"({"id": "char_1", "name": "Kai", "type": "Anime", "gender": "Male", "age": "30",
                             "details": {"hair": {"style": "spiky", "color": "red"}, "eyes": {"color": "gold"},
                                         "skin": {"color": "pale"}}, "clothing": {"top": "armor"}})"));
  // The key is handed over when the view is built, so trying with one takes a new view.
  view.reset();
  make_view("key-1");
  click(view.get(), "addNew");
  d = editor();
  click(d, "selectImage");
  click(d, "generateAi");
  // The answer arrives asynchronously; the form fields may be read only after this status appears.
  WAIT_UNTIL(child<QLabel>(d, "aiStatus")->text() == "✅ Character generated successfully!");
  EXPECT_EQ(child<QLineEdit>(d, "name")->text(), "Kai");
  EXPECT_EQ(child<QComboBox>(d, "type")->currentText(), "Anime");
  EXPECT_EQ(child<QLineEdit>(d, "hair_style")->text(), "spiky");
  EXPECT_EQ(child<QLineEdit>(d, "eye_color")->text(), "gold");
  EXPECT_EQ(child<QLineEdit>(d, "skin_color")->text(), "pale") << "details.skin.color when skin.color is empty";
  // Counts from the start of the test, so it also shows that the presses without a key sent
  // nothing.
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].param("key"), "key-1");

  // A refused request shows the start of the error.
  server_.on("POST", kGenPath, Answer::with_status(500, "boom"));
  // The picture chosen before is still set in the open dialog, so the second request needs no new
  // selection.
  click(d, "generateAi");
  WAIT_UNTIL(child<QLabel>(d, "aiStatus")->text().startsWith("❌ Error: "));
  // At most 50 characters of the error follow the prefix, so a long server answer cannot flood the
  // dialog.
  EXPECT_LE(child<QLabel>(d, "aiStatus")->text().size(), QString("❌ Error: ").size() + 50);
  d->reject();
}

}  // namespace
}  // namespace calderix::ui::script
