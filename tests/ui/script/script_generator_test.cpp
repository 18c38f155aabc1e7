// The Script Generator screen as the user drives it against a fake Gemini: the input checks,
// a chunked run shown live and then the editor, a refused request, cancel in the middle, an
// empty answer, the options in the shared settings file and the key in the credential store,
// and the four dialogs whose choices reach the prompt word for word.
#include <QCheckBox>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QStackedWidget>

#include "core/ai/script_settings.h"
#include "core/i18n.h"
#include "core/settings_json.h"
#include "script_fixture.h"
#include "ui/english_left.h"
#include "ui/leave_answer.h"
#include "ui/script/character_manager_view.h"
#include "ui/script/script_editor_view.h"
#include "ui/script/script_generator_view.h"
#include "ui/script/script_kit.h"

namespace calderix::ui::script {
namespace {

using namespace testing;

// About 1,000 characters of story: one sentence repeated.
std::string story() {
  std::string s;
  for (int i = 0; i < 20; ++i) s += "Mira walks through the rainy market at night. ";
  return s;
}

class ScriptGeneratorTest : public ShellTest {
 protected:
  void TearDown() override {
    gate.release();
    view.reset();
    ShellTest::TearDown();
  }

  fs::path settings_file() const { return dir_.path() / ".cache" / "settings.json"; }

  ScriptGeneratorView& make_view() {
    ScriptGeneratorView::Options o;
    o.services.gemini_url = server_.base_url();
    o.services.deepseek_url = server_.base_url();
    o.characters.gemini_url = server_.base_url();
    o.export_dir = dir_.path();
    view = std::make_unique<ScriptGeneratorView>(nullptr, o);
    view->resize(1000, 700);
    view->show();
    return *view;
  }

  void enter(const std::string& key, const std::string& text) {
    type_into(view.get(), "apiKey", QString::fromStdString(key));
    auto* edit = child<QPlainTextEdit>(view.get(), "storyText");
    edit->setPlainText(QString::fromStdString(text));
  }

  bool editor_shown() const {
    return view->findChild<QStackedWidget*>()->currentIndex() == 1 && view->editor() != nullptr;
  }

  std::string prompt_of(size_t i) const {
    return server_.requests().at(i).json()["contents"][0]["parts"][0]["text"].get<std::string>();
  }

  Gate gate;
  std::unique_ptr<ScriptGeneratorView> view;
};

TEST_F(ScriptGeneratorTest, InputChecksComeInOrder) {
  struct Case {
    const char* name;
    std::string key, type, text;
    bool file;
    QString expected;
  } cases[] = {
      {"no key comes first", "", "text", "", false, "Please enter your API key"},
      {"no key, even with a text", "", "text", "A story", false, "Please enter your API key"},
      {"blanks and line breaks only", "k", "text", "  \n\t \n", false, "Please enter script content"},
      {"video without a file", "k", "video", "A story", false, "Please select a video file"},
  };
  for (const auto& c : cases) {
    make_view();
    enter(c.key, c.text);
    view->set_input_type(c.type);
    click(view.get(), "generate");
    EXPECT_EQ(view->error_message(), c.expected) << c.name;
    EXPECT_TRUE(child<QWidget>(view.get(), "errorAlert")->isVisible()) << c.name;
    EXPECT_FALSE(view->is_loading()) << c.name;
    EXPECT_EQ(server_.request_count(), 0u) << c.name;
  }
  click(view.get(), "clearError");
  EXPECT_TRUE(view->error_message().isEmpty());
  EXPECT_FALSE(child<QWidget>(view.get(), "errorAlert")->isVisible());
  EXPECT_FALSE(fs::exists(settings_file())) << "a refused click saves nothing";
}

// Under Vietnamese a run in chunks says its chunk in Vietnamese, at both window sizes.
TEST_F(ScriptGeneratorTest, ChunkStagesShowInTheInterfaceLanguage) {
  std::filesystem::create_directories(settings_file().parent_path());
  calderix::testing::write_file(settings_file(), R"({"scene_count_mode": "min", "min_scenes": 25})");
  ASSERT_TRUE(i18n::set_language("vi"));
  for (const QSize size : {QSize(1000, 700), QSize(1280, 800)}) {
    SCOPED_TRACE(size.width());
    Gate held;
    server_.on("POST", kGenPath, held.hold([](const RecordedRequest&) {
      return gemini_text(R"({"title": "Chợ mưa", "content": [{"segmentId": "seg_1", "content": "Mưa."}]})");
    }));
    make_view();
    view->resize(size);
    enter("k-123", story());
    click(view.get(), "generate");
    WAIT_UNTIL(view->progress_stage().startsWith("Chunk 1/"));
    const QString stage = child<QLabel>(view.get(), "progressStage")->text();
    EXPECT_TRUE(stage.startsWith(QString::fromUtf8("Phần 1/")) && stage.endsWith("...")) << stage.toStdString();
    EXPECT_EQ(english_left(view.get()), "");
    held.release();
    WAIT_UNTIL(!view->is_loading());
    EXPECT_EQ(child<QLabel>(view.get(), "progressStage")->text(), QString::fromUtf8("Hoàn tất!"));
  }
  ASSERT_TRUE(i18n::set_language("en"));
}

TEST_F(ScriptGeneratorTest, ChunkedRunShowsProgressThenTheEditor) {
  // 25 minimum scenes against 10 a chunk: a run in chunks, one request each.
  std::filesystem::create_directories(settings_file().parent_path());
  calderix::testing::write_file(settings_file(), R"({"scene_count_mode": "min", "min_scenes": 25})");
  int n = 0;
  server_.on("POST", kGenPath, gate.hold([&n](const RecordedRequest&) {
    ++n;
    return gemini_text(json{{"title", n == 1 ? "Rain Market" : "ignored"},
                            {"content", json::array({json{{"segmentId", "seg_" + std::to_string(n)},
                                                          {"content", "Part " + std::to_string(n)}}})}}
                           .dump());
  }));
  make_view();
  enter("k-123", story());
  click(view.get(), "generate");
  EXPECT_TRUE(view->is_loading());
  WAIT_UNTIL(server_.request_count() >= 1);
  // "Initializing..." comes first, at 5 %; the chunk's step may still be on its way to the
  // screen when its request has arrived.
  WAIT_UNTIL(view->progress_stage().startsWith("Chunk 1/"));
  // Mid-run: busy box instead of the button, fields locked, a determinate bar and its text.
  EXPECT_FALSE(child<QWidget>(view.get(), "generate")->isVisible());
  EXPECT_TRUE(child<QWidget>(view.get(), "busyBox")->isVisible());
  EXPECT_FALSE(child<QPlainTextEdit>(view.get(), "storyText")->isEnabled());
  EXPECT_FALSE(child<QLineEdit>(view.get(), "apiKey")->isEnabled());
  EXPECT_TRUE(child<QWidget>(view.get(), "progressBox")->isVisible());
  EXPECT_EQ(child<QLabel>(view.get(), "progressStage")->text(), view->progress_stage());
  EXPECT_TRUE(view->progress_stage().startsWith("Chunk 1/")) << view->progress_stage().toStdString();
  EXPECT_EQ(child<QLabel>(view.get(), "progressPercent")->text(), QString::number(view->progress()) + "%");
  EXPECT_EQ(child<QProgressBar>(view.get(), "progressBar")->maximum(), 100);
  EXPECT_FALSE(editor_shown());

  gate.release();
  WAIT_UNTIL(!view->is_loading());
  const size_t requests = server_.request_count();
  EXPECT_GE(requests, 3u) << "one request per chunk";
  EXPECT_TRUE(prompt_of(0).starts_with("Convert this text chunk into scenes"));
  ASSERT_TRUE(editor_shown());
  EXPECT_EQ(view->progress(), 100);
  EXPECT_EQ(view->progress_stage(), "Complete!");
  EXPECT_EQ(child<QLabel>(view.get(), "scriptTitle")->text(), "Script: Rain Market");
  EXPECT_EQ(view->editor()->get_script(), view->generated_script()) << "the editor edits the screen's document";
  EXPECT_EQ((*view->generated_script())["content"].size(), requests);
  EXPECT_EQ(child<QLabel>(view->editor(), "sceneCount")->text(), QString("%1 scenes").arg(requests));

  // Back to the form keeps the inputs and options; the script, on no file, is asked about first.
  {
    LeaveAnswer cancel("replaceConfirmCancel", "replaceConfirmDialog");
    click(view.get(), "backToGenerator");
    EXPECT_EQ(cancel.asked, 1);
    EXPECT_TRUE(editor_shown());
  }
  LeaveAnswer go("replaceConfirmGo", "replaceConfirmDialog");
  click(view.get(), "backToGenerator");
  EXPECT_EQ(go.asked, 1);
  EXPECT_FALSE(editor_shown());
  EXPECT_EQ(view->generated_script(), nullptr);
  EXPECT_EQ(child<QPlainTextEdit>(view.get(), "storyText")->toPlainText().toStdString(), story());
  EXPECT_EQ(view->option_values()["min_scenes"], 25);
}

TEST_F(ScriptGeneratorTest, RefusedRequestShowsItsMessageAndKeepsTheForm) {
  server_.on("POST", kGenPath, Answer::with_status(429, "slow down"));
  make_view();
  enter("k-123", "Tom walks home.");
  click(view.get(), "generate");
  WAIT_UNTIL(!view->is_loading());
  EXPECT_EQ(view->error_message(), "Error: Rate limit exceeded (429)");
  EXPECT_EQ(child<QLabel>(view.get(), "errorText")->text(), view->error_message());
  EXPECT_FALSE(editor_shown());
  EXPECT_EQ(view->generated_script(), nullptr);
  EXPECT_FALSE(child<QWidget>(view.get(), "progressBox")->isVisible());
  EXPECT_TRUE(child<QWidget>(view.get(), "generate")->isVisible());
  EXPECT_TRUE(child<QPlainTextEdit>(view.get(), "storyText")->isEnabled());
  EXPECT_EQ(child<QPlainTextEdit>(view.get(), "storyText")->toPlainText(), "Tom walks home.");
}

TEST_F(ScriptGeneratorTest, VideoInputGoesToGeminiWhateverTheModel) {
  // No upload route is scripted, so the file store refuses the upload.
  const fs::path clip = dir_.path() / "clip.mp4";
  calderix::testing::write_file(clip, "not a real video");
  make_view();
  type_into(view.get(), "apiKey", "k-123");
  auto* model = child<QComboBox>(view.get(), "model");
  model->setCurrentIndex(model->findData("deepseek-chat"));
  view->set_input_type("video");
  EXPECT_TRUE(child<QWidget>(view.get(), "videoDrop")->isVisible());
  view->set_video_file(clip);
  EXPECT_EQ(child<QLabel>(view.get(), "videoName")->text(), "clip.mp4");
  click(view.get(), "generate");
  WAIT_UNTIL(!view->is_loading());
  EXPECT_TRUE(view->error_message().startsWith("Error: Video analysis failed: ")) << view->error_message().toStdString();
  ASSERT_GE(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].param("key"), "k-123");
  EXPECT_FALSE(editor_shown());
  // Removing the file brings back the picker.
  click(view.get(), "clearVideo");
  EXPECT_TRUE(child<QWidget>(view.get(), "videoDrop")->isVisible());
  EXPECT_FALSE(child<QWidget>(view.get(), "videoChosen")->isVisible());
}

TEST_F(ScriptGeneratorTest, AnEmptyAnswerIsAnErrorNotAnEmptyEditor) {
  server_.on("POST", kGenPath, gemini_text("{}"));
  make_view();
  enter("k-123", "Tom walks home.");
  click(view.get(), "generate");
  WAIT_UNTIL(!view->is_loading());
  EXPECT_FALSE(editor_shown());
  EXPECT_EQ(view->generated_script(), nullptr);
  EXPECT_TRUE(view->error_message().startsWith("Error: ")) << view->error_message().toStdString();
  EXPECT_TRUE(view->error_message().contains("empty")) << view->error_message().toStdString();
}

TEST_F(ScriptGeneratorTest, CancelInTheMiddleLeavesNoHalfState) {
  std::filesystem::create_directories(settings_file().parent_path());
  calderix::testing::write_file(settings_file(), R"({"scene_count_mode": "min", "min_scenes": 25})");
  server_.on("POST", kGenPath, gate.hold([](const RecordedRequest&) {
    return gemini_text(R"({"title": "Late", "content": [{"segmentId": "seg_1"}]})");
  }));
  make_view();
  enter("k-123", story());
  click(view.get(), "generate");
  WAIT_UNTIL(server_.request_count() >= 1);
  click(view.get(), "cancelGeneration");
  EXPECT_FALSE(view->is_loading());
  EXPECT_EQ(view->progress(), 0);
  EXPECT_TRUE(view->error_message().isEmpty());
  EXPECT_FALSE(child<QWidget>(view.get(), "progressBox")->isVisible());
  EXPECT_TRUE(child<QWidget>(view.get(), "generate")->isVisible());
  EXPECT_TRUE(child<QPlainTextEdit>(view.get(), "storyText")->isEnabled());

  // The held answer arrives after the cancel: the run stops there and nothing reaches the screen.
  gate.release();
  settle();
  QTest::qWait(50);
  settle();
  EXPECT_EQ(server_.request_count(), 1u) << "no further chunk is asked for";
  EXPECT_EQ(view->generated_script(), nullptr);
  EXPECT_FALSE(editor_shown());
  EXPECT_TRUE(view->error_message().isEmpty());

  // A new run starts cleanly from the same inputs.
  server_.on("POST", kGenPath, gemini_text(R"({"title": "Again", "content": [{"segmentId": "seg_1"}]})"));
  click(view.get(), "generate");
  WAIT_UNTIL(!view->is_loading());
  EXPECT_TRUE(editor_shown());
}

TEST_F(ScriptGeneratorTest, OptionsGoThroughTheSharedSettingsFileAndKeepForeignKeys) {
  std::filesystem::create_directories(settings_file().parent_path());
  calderix::testing::write_file(settings_file(), R"({"language": "vi", "program_paths": {"ffmpeg": "/x"}})");
  make_view();
  EXPECT_EQ(view->option_values(), ai::script_options(json::object(), ai::ScriptDefaults::Screen));
  // Another writer (the local API) changes a key while the screen is open.
  ASSERT_TRUE(settings::set("overall_context", "from the API", nullptr, settings_file()));
  auto* box = child<QCheckBox>(view.get(), "noTextInVideo");
  box->click();
  json file = read_json(settings_file());
  EXPECT_EQ(file["language"], "vi");
  EXPECT_EQ(file["program_paths"]["ffmpeg"], "/x");
  EXPECT_EQ(file["no_text_in_video"], true);
  for (const auto& k : ai::script_option_keys()) EXPECT_TRUE(file.contains(std::string(k.name))) << k.name;
  EXPECT_FALSE(file.contains("api_key"));

  // The model dropdown saves at once.
  auto* model = child<QComboBox>(view.get(), "model");
  model->setCurrentIndex(2);
  emit model->activated(2);
  EXPECT_EQ(read_json(settings_file())["model"], "deepseek-chat");

  // Switching the input sets the ratio (saved with the next save), and back.
  view->set_input_type("video");
  EXPECT_EQ(view->option_values()["aspect_ratio"], "Auto");
  view->set_input_type("text");
  EXPECT_EQ(view->option_values()["aspect_ratio"], "9:16");
}

// A settings file whose members have the wrong type still opens the screen and its dialogs;
// each such member reads as its default.
TEST_F(ScriptGeneratorTest, WrongTypedSettingsStillOpenTheScreenAndItsDialogs) {
  std::filesystem::create_directories(settings_file().parent_path());
  calderix::testing::write_file(settings_file(), R"({"model": null, "visual_style": 5, "aspect_ratio": [1],
    "scene_count_mode": {"x": 1}, "min_scenes": "many", "max_scenes_per_chunk": null, "audio_mode": 3,
    "subtitle_language": false, "voiceover_gender": null, "no_text_in_video": "yes", "overall_context": 7,
    "api_key": 12})");
  ASSERT_NO_THROW(make_view());
  for (auto open : {&ScriptGeneratorView::open_visual_style_dialog, &ScriptGeneratorView::open_scene_settings_dialog,
                    &ScriptGeneratorView::open_audio_settings_dialog, &ScriptGeneratorView::open_characters_dialog}) {
    QDialog* d = nullptr;
    ASSERT_NO_THROW(d = (view.get()->*open)());
    ASSERT_NE(d, nullptr);
    d->reject();
  }
  enter("AIza-key", "A story.");
  EXPECT_EQ(child<QLineEdit>(view.get(), "apiKey")->text(), "AIza-key");
}

// Each option in turn of the wrong kind (null, a number or a text, a list, an object): the
// screen opens, that option reads as its default and every other one as saved; the form
// shows the model and the switch, and the next save writes the defaults back in their place.
TEST_F(ScriptGeneratorTest, EachWrongTypedOptionLeavesTheOthersAsSaved) {
  const json saved = {{"model", "gemini-2.5-pro"},  {"visual_style", "Anime"},     {"character_style", "Chibi"},
                      {"shot_type", "Close-up"},     {"dimension", "2D"},          {"aspect_ratio", "16:9"},
                      {"scene_count_mode", "min"},   {"min_scenes", 12},           {"max_scenes_per_chunk", 20},
                      {"audio_mode", "dialogue"},    {"subtitle_language", "Vietnamese"},
                      {"voiceover_gender", "Male"},  {"no_text_in_video", true},   {"overall_context", "A port town."}};
  const json defaults = ai::script_options(json::object(), ai::ScriptDefaults::Screen);
  std::filesystem::create_directories(settings_file().parent_path());
  for (const auto& k : ai::script_option_keys()) {
    const std::string name(k.name);
    for (json bad : {json(nullptr), json(7), json::array({1}), json::object({{"x", 1}})}) {
      if (bad.is_number() && saved[name].is_number()) bad = "7";
      SCOPED_TRACE(name + " = " + bad.dump());
      json file = saved;
      file[name] = bad;
      file["language"] = "en";
      calderix::testing::write_file(settings_file(), file.dump(2));
      json expected = saved;
      expected[name] = defaults[name];
      ASSERT_NO_THROW(make_view());
      EXPECT_EQ(view->option_values(), expected);
      // The user is told which file and which setting fell back, not only the console.
      auto* notice = child<QLabel>(view.get(), "scriptSettingsNotice");
      ASSERT_NE(notice, nullptr);
      EXPECT_FALSE(notice->isHidden());
      EXPECT_TRUE(notice->text().contains(QString::fromStdString(settings_file().string()))) << notice->text().toStdString();
      EXPECT_TRUE(notice->text().contains(QString::fromStdString(name + ": "))) << notice->text().toStdString();
      EXPECT_EQ(child<QComboBox>(view.get(), "model")->currentData().toString().toStdString(), expected["model"]);
      EXPECT_EQ(child<QCheckBox>(view.get(), "noTextInVideo")->isChecked(), expected["no_text_in_video"].get<bool>());
      view->set_options(json::object());  // what a dialog's Save does
      json written = read_json(settings_file());
      EXPECT_EQ(written["language"], "en");
      written.erase("language");
      EXPECT_EQ(written, expected);
      view.reset();
    }
  }
  // A file that reads whole says nothing.
  calderix::testing::write_file(settings_file(), saved.dump(2));
  ASSERT_NO_THROW(make_view());
  ASSERT_NE(child<QLabel>(view.get(), "scriptSettingsNotice"), nullptr);
  EXPECT_TRUE(child<QLabel>(view.get(), "scriptSettingsNotice")->isHidden());
}

TEST_F(ScriptGeneratorTest, KeyLivesInTheCredentialStoreAndMovesOutOfAnOldFile) {
  std::filesystem::create_directories(settings_file().parent_path());
  calderix::testing::write_file(settings_file(), R"({"language": "en", "api_key": "old-key"})");

  // The store refuses: the old copy stays in the file, and the screen still uses it.
  store_->set_fail_writes(true);
  make_view();
  settle();  // the key is read (and its move tried) on the I/O pool
  EXPECT_EQ(view->api_key(), "old-key");
  EXPECT_EQ(read_json(settings_file())["api_key"], "old-key");
  view.reset();

  store_->set_fail_writes(false);
  make_view();
  settle();
  EXPECT_EQ(store_->get(kScriptKeyEntry), "old-key");
  json file = read_json(settings_file());
  EXPECT_FALSE(file.contains("api_key"));
  EXPECT_EQ(file["language"], "en");
  EXPECT_EQ(child<QLineEdit>(view.get(), "apiKey")->text(), "old-key");
  EXPECT_EQ(child<QLineEdit>(view.get(), "apiKey")->echoMode(), QLineEdit::Password);

  // Typing a new key reaches the store (not the file).
  type_into(view.get(), "apiKey", "new-key");
  WAIT_UNTIL(store_->get(kScriptKeyEntry) == std::optional<std::string>("new-key"));
  EXPECT_FALSE(read_json(settings_file()).contains("api_key"));
}

TEST_F(ScriptGeneratorTest, DialogsWriteTheirOptionsAndThePromptCarriesThem) {
  make_view();
  // Visual style: a value written by the local API that no list holds shows as no selection.
  ASSERT_TRUE(settings::set("visual_style", "Cinematic", nullptr, settings_file()));
  view.reset();
  make_view();
  click(view.get(), "visualStyleButton");
  auto* vd = find_dialog("visualStyleDialog");
  ASSERT_NE(vd, nullptr);
  EXPECT_EQ(child<QComboBox>(vd, "visualStyle")->currentIndex(), -1);
  EXPECT_EQ(child<QComboBox>(vd, "visualStyle")->count(), 19);
  set_combo_value(child<QComboBox>(vd, "shotType"), "Intimate Close-ups");
  set_combo_value(child<QComboBox>(vd, "characterStyle"), "Chibi");
  click(vd, "save");
  json file = read_json(settings_file());
  EXPECT_EQ(file["visual_style"], "Cinematic") << "untouched dropdown keeps the stored value";
  EXPECT_EQ(file["shot_type"], "Intimate Close-ups");
  EXPECT_EQ(file["character_style"], "Chibi");

  // Scene settings: Min Scenes readings, and presets that stay unsaved on Cancel.
  struct MinCase {
    const char* typed;
    int saved;
  } mins[] = {{"0", 1}, {"250", 200}, {"abc", 5}, {"", 5}, {"  12  ", 12}};
  for (const auto& m : mins) {
    click(view.get(), "sceneSettingsButton");
    auto* sd = find_dialog("sceneSettingsDialog");
    ASSERT_NE(sd, nullptr);
    auto* mode = child<QComboBox>(sd, "sceneCountMode");
    mode->setCurrentIndex(mode->findData("min"));
    EXPECT_TRUE(child<QWidget>(sd, "minScenes")->isVisible());
    child<QLineEdit>(sd, "minScenes")->setText(m.typed);
    click(sd, "save");
    EXPECT_EQ(read_json(settings_file())["min_scenes"], m.saved) << "typed '" << m.typed << "'";
  }
  click(view.get(), "sceneSettingsButton");
  auto* sd = find_dialog("sceneSettingsDialog");
  click(sd, "preset_50");
  EXPECT_EQ(child<QLineEdit>(sd, "minScenes")->text(), "50");
  click(sd, "cancel");
  EXPECT_EQ(read_json(settings_file())["min_scenes"], 12);
  // In "auto" mode the hidden Min Scenes field is not read.
  click(view.get(), "sceneSettingsButton");
  sd = find_dialog("sceneSettingsDialog");
  auto* mode = child<QComboBox>(sd, "sceneCountMode");
  mode->setCurrentIndex(mode->findData("auto"));
  EXPECT_FALSE(child<QWidget>(sd, "minScenes")->isVisible());
  child<QLineEdit>(sd, "minScenes")->setText("99");
  set_combo_value(child<QComboBox>(sd, "maxScenesPerChunk"), "50");
  child<QPlainTextEdit>(sd, "overallContext")->setPlainText("A floating city above the clouds");
  click(sd, "save");
  file = read_json(settings_file());
  EXPECT_EQ(file["min_scenes"], 12);
  EXPECT_EQ(file["scene_count_mode"], "auto");
  EXPECT_EQ(file["max_scenes_per_chunk"], 50);

  // Audio: dialogue mode and Japanese.
  click(view.get(), "audioSettingsButton");
  auto* ad = find_dialog("audioSettingsDialog");
  ASSERT_NE(ad, nullptr);
  child<QRadioButton>(ad, "dialogue")->setChecked(true);
  set_combo_value(child<QComboBox>(ad, "outputLanguage"), "Japanese");
  set_combo_value(child<QComboBox>(ad, "narratorVoice"), "Female");
  click(ad, "save");
  file = read_json(settings_file());
  EXPECT_EQ(file["audio_mode"], "dialogue");
  EXPECT_EQ(file["subtitle_language"], "Japanese");

  // The close button leaves everything as it was.
  click(view.get(), "visualStyleButton");
  vd = find_dialog("visualStyleDialog");
  set_combo_value(child<QComboBox>(vd, "shotType"), "First-Person POV");
  click(vd, "close");
  EXPECT_EQ(read_json(settings_file())["shot_type"], "Intimate Close-ups");

  server_.on("POST", kGenPath, gemini_text(R"({"title": "T", "content": [{"segmentId": "seg_1"}]})"));
  enter("k-123", "Tom walks home.");
  click(view.get(), "generate");
  WAIT_UNTIL(!view->is_loading());
  ASSERT_EQ(server_.request_count(), 1u);
  const std::string prompt = prompt_of(0);
  for (const char* word : {"Cinematic", "Intimate Close-ups", "A floating city above the clouds", "Japanese"})
    EXPECT_NE(prompt.find(word), std::string::npos) << word << " missing from:\n" << prompt;
}

TEST_F(ScriptGeneratorTest, CharactersDialogHandsItsSelectionOver) {
  std::filesystem::create_directories(dir_.path() / ".cache");
  calderix::testing::write_file(dir_.path() / ".cache" / "character_library.json",
                                R"([{"id": "c1", "name": "Ana"}, {"id": "c2", "name": "Bo"}])");
  make_view();
  click(view.get(), "charactersButton");
  auto* d = find_dialog("charactersDialog");
  ASSERT_NE(d, nullptr);
  auto* lib = d->findChild<CharacterManagerView*>();
  ASSERT_NE(lib, nullptr);
  lib->toggle_selection(lib->library()[0]);
  lib->toggle_selection(lib->library()[1]);
  lib->remove_from_selection("c1");
  ASSERT_EQ(view->selected_characters().size(), 1u);
  EXPECT_EQ(view->selected_characters()[0]["name"], "Bo");
  click(d, "close");
  settle();

  // A new opening starts with nothing chosen; closing it untouched keeps the earlier choice.
  click(view.get(), "charactersButton");
  d = find_dialog("charactersDialog");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->findChild<CharacterManagerView*>()->get_selected_characters().empty());
  click(d, "close");
  EXPECT_EQ(view->selected_characters().size(), 1u);

  // The chosen characters go to the generator with the run.
  server_.on("POST", kGenPath, gemini_text(R"({"title": "T", "content": [{"segmentId": "seg_1"}]})"));
  enter("k-123", "Tom walks home.");
  click(view.get(), "generate");
  WAIT_UNTIL(!view->is_loading());
  ASSERT_GE(server_.request_count(), 1u);
  EXPECT_NE(prompt_of(0).find("Bo"), std::string::npos);
}

// The user's five values, in a file the user broke with a stray comma and then fixed by hand
// while the studio runs: the screen shows what the file holds once it is shown again, and a
// save that changed nothing writes none of the defaults over them.
TEST_F(ScriptGeneratorTest, AFileFixedByHandIsWhatTheScreenShowsAndSaves) {
  const std::string fixed = R"({"language": "en", "model": "gemini-2.5-pro", "visual_style": "Anime",
    "overall_context": "My world of foxes", "max_scenes_per_chunk": 7, "audio_mode": "dialogue"})";
  std::string broken = fixed;
  broken.insert(broken.rfind('}'), ",");
  std::filesystem::create_directories(settings_file().parent_path());
  calderix::testing::write_file(settings_file(), broken);
  make_view();
  auto* notice = child<QLabel>(view.get(), "scriptSettingsNotice");
  ASSERT_NE(notice, nullptr);
  EXPECT_FALSE(notice->isHidden());

  calderix::testing::write_file(settings_file(), fixed);
  view->hide();  // Dashboard, then Script again
  view->show();
  EXPECT_TRUE(notice->isHidden());
  EXPECT_EQ(view->option_values()["model"], "gemini-2.5-pro");
  EXPECT_EQ(view->option_values()["visual_style"], "Anime");
  EXPECT_EQ(child<QComboBox>(view.get(), "model")->currentData().toString(), "gemini-2.5-pro");

  click(view.get(), "sceneSettingsButton");
  auto* sd = find_dialog("sceneSettingsDialog");
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(child<QPlainTextEdit>(sd, "overallContext")->toPlainText(), "My world of foxes");
  click(sd, "save");
  const json file = read_json(settings_file());
  EXPECT_EQ(file["model"], "gemini-2.5-pro");
  EXPECT_EQ(file["visual_style"], "Anime");
  EXPECT_EQ(file["overall_context"], "My world of foxes");
  EXPECT_EQ(file["max_scenes_per_chunk"], 7);
  EXPECT_EQ(file["audio_mode"], "dialogue");
}

// Another writer (a second studio, an editor, the local API) sets two options while the screen
// is open; saves that touch neither keep them, and the member the user changed is written.
TEST_F(ScriptGeneratorTest, ASaveKeepsWhatAnotherWriterChangedSince) {
  std::filesystem::create_directories(settings_file().parent_path());
  calderix::testing::write_file(settings_file(), R"({"language": "en", "model": "gemini-2.5-flash", "visual_style": "Default"})");
  make_view();
  ASSERT_TRUE(settings::merge({{"visual_style", "Anime"}, {"model", "gemini-2.5-pro"}}, nullptr, settings_file()));

  child<QCheckBox>(view.get(), "noTextInVideo")->click();
  json file = read_json(settings_file());
  EXPECT_EQ(file["visual_style"], "Anime");
  EXPECT_EQ(file["model"], "gemini-2.5-pro");
  EXPECT_EQ(file["no_text_in_video"], true);

  click(view.get(), "sceneSettingsButton");
  auto* sd = find_dialog("sceneSettingsDialog");
  ASSERT_NE(sd, nullptr);
  set_combo_value(child<QComboBox>(sd, "maxScenesPerChunk"), "50");
  click(sd, "save");
  file = read_json(settings_file());
  EXPECT_EQ(file["visual_style"], "Anime");
  EXPECT_EQ(file["model"], "gemini-2.5-pro");
  EXPECT_EQ(file["max_scenes_per_chunk"], 50);
  EXPECT_EQ(file["no_text_in_video"], true);

  // The same writer again, the screen not hidden meanwhile: a Visual Style save that changed
  // only the shot keeps its style.
  ASSERT_TRUE(settings::set("visual_style", "Watercolor", nullptr, settings_file()));
  click(view.get(), "visualStyleButton");
  auto* vd = find_dialog("visualStyleDialog");
  ASSERT_NE(vd, nullptr);
  set_combo_value(child<QComboBox>(vd, "shotType"), "Intimate Close-ups");
  click(vd, "save");
  file = read_json(settings_file());
  EXPECT_EQ(file["visual_style"], "Watercolor");
  EXPECT_EQ(file["shot_type"], "Intimate Close-ups");
  EXPECT_EQ(file["model"], "gemini-2.5-pro");
}

// A user who cannot read JSON has a way out of a broken settings.json on the screen: while the
// file does not parse a save is refused in the screen's language and says so, the language
// picked is said to be unsaved; starting from the defaults keeps the file as it was in the copy
// the notice names, keeps the language in use, and the notice and the red bar go.
TEST_F(ScriptGeneratorTest, ABrokenSettingsFileHasAWayOutOnTheScreen) {
  const std::string broken = R"({"language": "en", "model": "gemini-2.5-pro",})";
  std::filesystem::create_directories(settings_file().parent_path());
  calderix::testing::write_file(settings_file(), broken);
  ASSERT_TRUE(i18n::set_language("vi"));  // refused by the file: used, not saved
  make_view();
  auto* notice = child<QLabel>(view.get(), "scriptSettingsNotice");
  auto* way_out = child<QWidget>(view.get(), "scriptSettingsWayOut");
  ASSERT_TRUE(notice && way_out);
  EXPECT_TRUE(notice->isVisible());
  EXPECT_TRUE(way_out->isVisible());
  EXPECT_TRUE(notice->text().contains(QString::fromStdString(i18n::t("common.languageUnsaved", "")))) << notice->text().toStdString();
  fs::path copy;
  for (const auto& e : fs::directory_iterator(settings_file().parent_path()))
    if (e.path().filename().string().starts_with("settings.json.corrupt-")) copy = e.path();
  ASSERT_FALSE(copy.empty());
  EXPECT_TRUE(notice->text().contains(QString::fromStdString(copy.filename().string()))) << notice->text().toStdString();

  // A save is refused, its reason in the screen's language, and the file stays as it was.
  child<QCheckBox>(view.get(), "noTextInVideo")->click();
  EXPECT_TRUE(child<QWidget>(view.get(), "errorAlert")->isVisible());
  const QString refused = child<QLabel>(view.get(), "errorText")->text();
  const QString reason = QString::fromStdString(i18n::t("common.settingsNotWritten", "")).replace("{file}", "settings.json");
  EXPECT_TRUE(refused.contains(reason)) << refused.toStdString();
  EXPECT_FALSE(refused.contains("could not be read")) << refused.toStdString();
  EXPECT_EQ(calderix::testing::read_file(settings_file()), broken);

  click(way_out, "startFromDefaults");
  EXPECT_TRUE(notice->isHidden());
  EXPECT_TRUE(way_out->isHidden());
  EXPECT_EQ(calderix::testing::read_file(copy), broken);
  EXPECT_EQ(read_json(settings_file())["language"], "vi");
  // The next save goes through, and the red bar with it.
  child<QCheckBox>(view.get(), "noTextInVideo")->click();
  EXPECT_FALSE(child<QWidget>(view.get(), "errorAlert")->isVisible());
  const json file = read_json(settings_file());
  EXPECT_EQ(file["language"], "vi");
  EXPECT_EQ(file["no_text_in_video"], view->option_values()["no_text_in_video"]);
  ASSERT_TRUE(i18n::set_language("en"));
}

}  // namespace
}  // namespace calderix::ui::script
