// Workflow files from the editor: quick save and load (secrets in the credential store,
// placeholders saved back unchanged), a corrupt import that leaves the canvas alone, Save
// as Bot remembering its bot, a bot handed over by My Bots, and the node designer with the
// palette rebuilt after a save or a delete.
#include <QPointer>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <set>

#include "bots_ui_fixture.h"
#include "core/i18n.h"
#include "studio/bots/bot_manager.h"
#include "ui/shell_fixture.h"
#include "ui/components/save_bot_dialog.h"
#include "ui/components/navigator.h"
#include "ui/components/theme.h"
#include "ui/workflow/designer/node_designer_dialog.h"
#include "ui/workflow/file_actions.h"
#include "ui/workflow/workflow_canvas.h"
#include "ui/workflow/workflow_view.h"
#include "workflow/canvas/graph_checks.h"
#include "workflow/canvas/placeholder_node.h"
#include "workflow/custom_nodes/custom_node.h"
#include "workflow/files/workflow_files.h"

namespace calderix::ui {
namespace {

using namespace bots_testing;
using testing_support::ShellTest;

// Stands in for the shell's navigator. The session map is public, so a test can seed hand-over
// keys before the view opens and look afterwards at what was taken out.
class SessionNavigator : public Navigator {
 public:
  void switch_view(const QString&) override {}
  void drop_cached_view(const QString&) override {}
  void session_set(const QString& key, const QVariant& value) override { session[key] = value; }
  QVariant session_get(const QString& key) const override { return session.value(key); }
  void session_remove(const QString& key) override { session.remove(key); }
  QVariantMap session;
};

// Holds one editor at a time in `view`. References returned by open_view point into it, so they
// end when open_view runs again, on view.reset() and in TearDown.
class WorkflowFilesTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    workflow::reload_custom_node_types();  // the custom folder of this test's home
  }
  void TearDown() override {
    // The order matters: the view goes before the types it uses are reloaded, and the reload
    // follows the folder's removal so that this test's types drop out of the registry. The base
    // comes last because custom_folder() is built on its dir_.
    view.reset();
    std::error_code ec;
    // The error_code overload keeps a folder that cannot be removed from throwing out of TearDown.
    std::filesystem::remove_all(custom_folder(), ec);
    workflow::reload_custom_node_types();
    ShellTest::TearDown();
  }

  // Builds the new view before the assignment destroys the former one. Tests that must not have
  // two editors alive at once, such as those that change the language, reset `view` first.
  WorkflowView& open_view(SessionNavigator* nav = nullptr) {
    view = std::make_unique<WorkflowView>(nullptr, nullptr);
    FileActionOptions o;
    // Secrets go to the fixture's store, which outlives a single view, so a value saved through
    // one view can be read back on a later load.
    o.secrets = store_;
    // Both pickers answer from the fixture's fields when they are called, not when they are
    // attached. A test can therefore set a path after opening the view, and change it between two
    // emits, without a file dialog coming up.
    o.pick_export_path = [this](QWidget*) { return export_path; };
    o.pick_import_path = [this](QWidget*) { return import_path; };
    attach_workflow_file_actions(view.get(), nav, o);
    view->resize(1280, 800);
    view->show();
    return *view;
  }

  std::filesystem::path custom_folder() const { return dir_.path() / "home" / ".calderix" / "custom_nodes"; }
  QString snack() const { return snack_text(view.get()); }

  // The editor with the custom type "greet" (`definition`), two nodes of it and a manual input.
  WorkflowView& open_with_greet_nodes(const Json& definition) {
    std::filesystem::create_directories(custom_folder());
    // The definition has to be on disk before reload_node_types, because the add_node calls below
    // look the type up by its id.
    calderix::testing::write_file(custom_folder() / "greet.json", definition.dump(2));
    auto& v = open_view();
    v.reload_node_types();
    v.add_node("greet");
    v.add_node("greet");
    v.add_node("manual_input");
    return v;
  }

  std::unique_ptr<WorkflowView> view;
  QString export_path, import_path;
};

// A record whose type is not registered here, so loading it gives a placeholder. It carries a
// nested config, a boolean and a null link on purpose: tests compare the whole object, and a field
// dropped or rewritten on the way would show.
Json telegram_record() {
  return {{"id", "node_tg000001"}, {"type", "telegram_sender"}, {"x", 25300.0}, {"y", 25100.0}, {"label", "Tell"},
          {"config", {{"chat", "@team"}, {"silent", true}}},
          {"inputs", Json::array({Json{{"id", "port_tgin0001"}, {"name", "message"}, {"connected_to", nullptr}}})},
          {"outputs", Json::array()}};
}

TEST_F(WorkflowFilesTest, QuickSaveAndLoadRoundTripWithSecretsAndAPlaceholder) {
  // A document with a missing custom type, imported first.
  auto types = workflow::node_types();
  // The three settings cover different paths: a plain value, a secret that must stay out of the
  // file, and text with a character beyond ASCII.
  auto tts = types->create("tts", 100, 100);
  tts->config.set("provider", "openai");
  tts->config.set("api_key", "sk-QUICK-777");
  tts->config.set("text", "Xin chào");
  Json doc = {{"nodes", Json::array({tts->to_dict(), telegram_record()})}, {"connections", Json::array()}};
  import_path = qstr((dir_.path() / "in.json").string());
  calderix::testing::write_file(dir_.path() / "in.json", doc.dump());
  auto& v = open_view();
  emit v.importRequested();
  // Asserted rather than expected, since the next line indexes the second node. Nodes keep the
  // order of the file, so index 1 is the placeholder here and in the saved file.
  ASSERT_EQ(v.nodes().size(), 2u);
  EXPECT_TRUE(workflow::is_placeholder(*v.nodes()[1]));
  // Both said: where it came from, and what is only a placeholder.
  EXPECT_EQ(snack(), "📥 Imported from in.json\n⚠️ Missing node types kept as placeholders: telegram_sender");

  emit v.quickSaveRequested();
  EXPECT_EQ(snack(), "💾 Saved to .cache/workflows/workflow.json");
  // The raw text is searched before it is parsed, so the key would be found in whatever field it
  // had ended up in.
  const std::string file = slurp(workflow::quick_save_path());
  EXPECT_EQ(file.find("sk-QUICK-777"), std::string::npos);
  EXPECT_NE(file.find("\\u00e0o"), std::string::npos);  // plain ASCII, escapes for the rest
  Json saved = Json::parse(file);
  EXPECT_EQ(saved["nodes"][1], telegram_record());  // the placeholder goes back as it came

  // Emptying the canvas first means that the nodes counted below can only have come from the file.
  v.clear_canvas();
  emit v.quickLoadRequested();
  ASSERT_EQ(v.nodes().size(), 2u);
  EXPECT_EQ(snack(), "📂 Loaded 2 nodes\n⚠️ Missing node types kept as placeholders: telegram_sender");
  // The file was shown above not to hold the key, so this value proves that the load filled it in
  // again.
  EXPECT_EQ(v.nodes()[0]->config.get("api_key"), "sk-QUICK-777");  // back from the credential store
  EXPECT_EQ(v.nodes()[0]->config.get("text"), "Xin chào");
  EXPECT_EQ(v.document()["nodes"][1], telegram_record());
}

TEST_F(WorkflowFilesTest, QuickLoadWithoutAFileAndFailedWritesAreReported) {
  auto& v = open_view();
  v.add_node("manual_input");
  // The added node is unsaved work and nothing here would answer a replace question, so a missing
  // file has to be reported before that question is put.
  emit v.quickLoadRequested();
  EXPECT_EQ(snack(), "❌ No saved workflow found");
  EXPECT_EQ(v.nodes().size(), 1u);

  // The save folder cannot be made: a file stands where it should be.
  std::filesystem::create_directories(workflow::quick_save_path().parent_path().parent_path());
  // With a save path of .cache/workflows/workflow.json, going up two levels gives .cache, which is
  // made as a folder. One level up gives workflows, which becomes a plain file, so no folder can
  // be created there.
  calderix::testing::write_file(workflow::quick_save_path().parent_path(), "not a folder");
  emit v.quickSaveRequested();
  EXPECT_TRUE(snack().startsWith("❌ Save failed: ")) << snack().toStdString();

  calderix::testing::write_file(dir_.path() / "plain.txt", "x");
  // The path runs through plain.txt as though it were a folder, which makes opening the export
  // file fail on the way down.
  export_path = qstr((dir_.path() / "plain.txt" / "x.json").string());
  emit v.exportRequested();
  EXPECT_TRUE(snack().startsWith("❌ Export failed: ")) << snack().toStdString();
}

TEST_F(WorkflowFilesTest, ExportBlanksSecretsAndACorruptImportLeavesTheCanvas) {
  auto& v = open_view();
  auto node = v.add_node("api_request");
  node->config.set("auth_header", "Bearer SECRET-TOKEN");
  export_path = qstr((dir_.path() / "out.json").string());
  emit v.exportRequested();
  EXPECT_EQ(snack(), "📤 Exported to " + export_path);
  Json exported = Json::parse(slurp(dir_.path() / "out.json"));
  // Checks the position of the key and not just its presence: if keys were sorted by name, nodes
  // would come ahead of version.
  EXPECT_EQ(exported.begin().key(), "version");
  EXPECT_EQ(exported["version"], "1.0");
  // Looks through the whole text instead of one field, so the token may not turn up anywhere in
  // the export.
  EXPECT_EQ(slurp(dir_.path() / "out.json").find("SECRET-TOKEN"), std::string::npos);

  // A snapshot of the whole document, so that even a partly applied import would show as a
  // difference below.
  const Json before = v.document();
  struct Case {
    const char* content;
  };
  // Three stages of failure: text that breaks off and does not parse, valid JSON that is not an
  // object, and an object whose nodes entry is a number instead of a list.
  for (const char* content : {"{\"nodes\": [", "[1, 2, 3]", "{\"nodes\": 7}"}) {
    SCOPED_TRACE(content);
    calderix::testing::write_file(dir_.path() / "bad.json", content);
    import_path = qstr((dir_.path() / "bad.json").string());
    emit v.importRequested();
    EXPECT_TRUE(snack().startsWith("❌ Import failed: ")) << snack().toStdString();
    EXPECT_EQ(v.document(), before);
  }
  // Beside the sidebar of the smallest window the message goes onto more lines, whole.
  v.resize(1000 - 220, 700);
  calderix::testing::write_file(dir_.path() / "bad.json", "{\"nodes\": [");
  emit v.importRequested();
  // Lets pending resize and layout events run, since the sizes read below would otherwise be those
  // from before the new width.
  QApplication::processEvents();
  auto* bar = SnackBar::of(&v);
  ASSERT_TRUE(bar);
  auto* label = bar->findChild<QLabel*>();
  ASSERT_TRUE(label);
  EXPECT_LE(bar->geometry().right(), v.width());
  // Asks how much room the text takes when wrapped at the label's own width; 10000 is just a
  // height it will not reach. More width than the label has would mean a word that cannot be
  // broken, more height would mean lines cut off at the bottom.
  const QRect needed = label->fontMetrics().boundingRect(QRect(0, 0, label->width(), 10000),
                                                          Qt::TextWordWrap, label->text());
  EXPECT_LE(needed.width(), label->width()) << label->text().toStdString();
  EXPECT_LE(needed.height(), label->height()) << label->text().toStdString();
}

// A bot created from the canvas does not become the canvas's bot: the next Save as Bot
// creates another one and never overwrites it.
TEST_F(WorkflowFilesTest, SaveAsBotTwiceCreatesTwoBots) {
  auto& v = open_view();
  v.add_node("manual_input");
  auto& store = bots::bot_manager();
  // The store may already hold bots, so the test counts the difference and not the total.
  const auto before = store.get_all_bots().size();
  for (int i = 0; i < 2; ++i) {
    emit v.saveAsBotRequested();
    // The QPointer turns null once the dialog is destroyed, which lets the wait below test it
    // without touching freed memory.
    QPointer<SaveBotDialog> dialog = open_dialog<SaveBotDialog>(&v, "SaveBotDialog");
    ASSERT_TRUE(dialog);
    // The second round is the one that counts: the first save must not have turned the dialog into
    // an editor of the new bot.
    EXPECT_FALSE(dialog->edit_mode());
    dialog->name_field()->setText(QStringLiteral("From the editor %1").arg(i));
    QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
    WAIT_UNTIL(!dialog || !dialog->isVisible());  // it deletes itself on close
    settle();
  }
  EXPECT_FALSE(v.current_bot_id());
  EXPECT_FALSE(v.has_unsaved_changes());
  // A copy of the list, so deleting bots while walking through it does not disturb the loop.
  const auto all = store.get_all_bots();
  EXPECT_EQ(all.size(), before + 2);
  for (const auto& b : all)
    if (b.name.starts_with("From the editor")) store.delete_bot(b.id);
}

// Save as Bot offers, and the bot keeps, a description naming the file the writer writes:
// its Output File Path when set, whole (the screen's own description shortens it).
TEST_F(WorkflowFilesTest, SaveAsBotDescribesTheFileTheWriterWrites) {
  auto& v = open_view();
  v.add_node("manual_input");
  v.add_node("write_text");
  // Long enough to be shortened on screen. If it were short, both descriptions would be the same
  // text and the test could not tell them apart.
  const std::string out = (dir_.path() / "scratch" / "a folder deep enough" / "hand_out.txt").string();
  ASSERT_GT(out.size(), 35u) << "the path must be one the screen shortens";
  // back() is the write_text node, as it was added last.
  v.nodes().back()->config.set("full_path", out);
  EXPECT_EQ(v.natural_language_description(), qstr("Write text to '" + workflow::canvas::shortened_path(out) + "'"));
  const QString expected = qstr("Write text to '" + out + "'");
  emit v.saveAsBotRequested();
  QPointer<SaveBotDialog> dialog = open_dialog<SaveBotDialog>(&v, "SaveBotDialog");
  ASSERT_TRUE(dialog);
  // The proposal is left as it is before saving, so the description found on the stored bot is the
  // one offered here.
  EXPECT_EQ(dialog->description_field()->toPlainText(), expected);
  dialog->name_field()->setText(QStringLiteral("Note writer"));
  QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
  WAIT_UNTIL(!dialog || !dialog->isVisible());  // it deletes itself on close
  auto& store = bots::bot_manager();
  for (const auto& b : store.get_all_bots())
    if (b.name == "Note writer") {
      EXPECT_EQ(qstr(b.description), expected);
      store.delete_bot(b.id);
    }
}

TEST_F(WorkflowFilesTest, ABotHandedOverByMyBotsOpensForEditing) {
  SessionNavigator nav;
  Json doc = {{"nodes", Json::array({telegram_record()})}, {"connections", Json::array()}};
  // Both keys are set before the view opens, because the hand-over is read while opening and its
  // result is checked right after open_view returns.
  nav.session["load_bot_id"] = "bot-42";
  nav.session["load_bot_workflow_json"] = qstr(doc.dump());
  auto& v = open_view(&nav);
  EXPECT_EQ(v.current_bot_id(), std::optional<std::string>("bot-42"));
  EXPECT_EQ(v.nodes().size(), 1u);
  // The hand-over is used up: if the keys stayed, opening the editor again would load the same bot
  // once more.
  EXPECT_TRUE(nav.session.isEmpty());

  // Text that does not parse stays in the session and opens nothing.
  SessionNavigator broken;
  broken.session["load_bot_id"] = "bot-43";
  broken.session["load_bot_workflow_json"] = "{oops";
  // This call destroys the view behind `v`, so from here on the test goes through `w`.
  auto& w = open_view(&broken);
  EXPECT_FALSE(w.current_bot_id());
  EXPECT_TRUE(w.nodes().empty());
  // Still both the id and the text, so a failed hand-over does not consume its input.
  EXPECT_EQ(broken.session.size(), 2);
}

// ---- the node designer --------------------------------------------------------------------

NodeDesignerDialog* designer(QWidget* host) { return open_dialog<NodeDesignerDialog>(host, "NodeDesignerDialog"); }

TEST_F(WorkflowFilesTest, DesignerSaveRebuildsThePaletteAndRefusesBadIds) {
  auto& v = open_view();
  emit v.designerRequested();
  auto* d = designer(&v);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->icon_field()->text(), "🔧");
  EXPECT_EQ(d->category_box()->currentText(), "Custom");
  EXPECT_EQ(d->inputs_field()->toPlainText(), "[]");
  EXPECT_TRUE(d->code_field()->toPlainText().contains("Processed: "));
  // isVisibleTo asks whether the button would show inside the dialog, whatever the state of the
  // windows around it. A new type has nothing to delete, so the button is hidden.
  EXPECT_FALSE(d->delete_button()->isVisibleTo(d));

  struct Case {
    const char* id;
    const char* name;
    const char* inputs;
    const char* error_part;
  };
  // Each case has one fault and is otherwise acceptable, so the message tells which check refused
  // it. For instance, ok_id with an empty name gets past the id check and stops at the name, while
  // loop is well formed but taken by a built-in type.
  for (const Case& c : {Case{"", "X", "[]", "Node ID is required"}, Case{"ok_id", "", "[]", "Display Name is required"},
                        Case{"../evil", "X", "[]", "only lower-case"}, Case{"Shout", "X", "[]", "only lower-case"},
                        Case{"loop", "X", "[]", "built-in"}, Case{"ok_id", "X", "[", "Invalid JSON: "}}) {
    SCOPED_TRACE(c.id);
    // One dialog serves all the cases, so every round sets all three fields and leaves nothing
    // over from the round before.
    d->id_field()->setText(c.id);
    d->name_field()->setText(c.name);
    d->inputs_field()->setPlainText(c.inputs);
    QTest::mouseClick(d->save_button(), Qt::LeftButton);
    EXPECT_TRUE(d->isVisible());
    EXPECT_TRUE(d->error_text().contains(c.error_part)) << d->error_text().toStdString();
  }
  EXPECT_TRUE(std::filesystem::is_empty(custom_folder()) ||
              !std::filesystem::exists(custom_folder() / "ok_id.json"));

  d->id_field()->setText("shout");
  d->name_field()->setText("Shout");
  d->inputs_field()->setPlainText("[{\"name\": \"text\", \"type\": \"text\"}]");
  // Blank text is accepted for the outputs and saved as an empty list, which the parsed file
  // confirms below.
  d->outputs_field()->setPlainText("");
  QTest::mouseClick(d->save_button(), Qt::LeftButton);
  WAIT_UNTIL(!d->isVisible());
  Json def = Json::parse(slurp(custom_folder() / "shout.json"));
  EXPECT_EQ(def["outputs"], Json::array());
  // The code field was left at its default, so this also checks that an untouched form gives a
  // complete definition.
  EXPECT_EQ(def["execution"]["type"], "python");
  EXPECT_TRUE(v.node_types()->find("shout"));
  EXPECT_EQ(snack(), "✅ Custom node saved and palette updated");
}

TEST_F(WorkflowFilesTest, AFailedDesignerSaveKeepsTheDialogOpen) {
  auto& v = open_view();
  emit v.designerRequested();
  auto* d = designer(&v);
  // The definition file cannot be written: a folder has its name.
  std::filesystem::create_directories(custom_folder() / "blocked.json" / "x");
  // The id and name are both valid, so the form's own checks pass and the save gets as far as
  // writing. The x inside the folder keeps it from being empty, so replacing it by a rename would
  // fail as well.
  d->id_field()->setText("blocked");
  d->name_field()->setText("Blocked");
  QTest::mouseClick(d->save_button(), Qt::LeftButton);
  EXPECT_TRUE(d->isVisible());
  EXPECT_TRUE(d->error_text().startsWith("❌ Error: ")) << d->error_text().toStdString();
  EXPECT_NE(snack(), "✅ Custom node saved and palette updated");
}

TEST_F(WorkflowFilesTest, DesignerDeleteAsksThenRemovesTypeAndItsNodes) {
  auto& v = open_with_greet_nodes({{"id", "greet"},
                                   {"display_name", "Greet"},
                                   {"outputs", Json::array({Json{{"name", "result"}}})},
                                   {"execution", {{"type", "python"}, {"code", "result = 'hi'"}}}});

  // Captured by reference in the scripted question below, so the test can switch from no to yes
  // while using the same dialog.
  bool answer = false;
  int asked = 0;
  emit v.editNodeTypeRequested("greet");
  auto* d = designer(&v);
  ASSERT_TRUE(d);
  // The dialog opened from the palette's edit button shows the definition and Delete.
  EXPECT_EQ(d->id_field()->text(), "greet");
  EXPECT_TRUE(d->delete_button()->isVisibleTo(d));
  // This dialog belongs to the editor and would ask with the real question box, so it is closed
  // before the scripted one takes over.
  d->close();

  // A designer with a scripted answer to the question.
  NodeDesignerDialog::Options o;
  o.confirm_delete = [&](QWidget*, const QString&) {
    ++asked;
    return answer;
  };
  std::string deleted;
  // Built directly and not through the editor, with a save callback that does nothing. That is why
  // this test checks the file and the delete callback and leaves the canvas alone.
  NodeDesignerDialog dialog(&v, [](const Json&) {}, std::string("greet"), o);
  dialog.on_delete_callback = [&](const std::string& id) { deleted = id; };
  // The first click is answered with no: the question was asked once and the definition is still
  // on disk.
  QTest::mouseClick(dialog.delete_button(), Qt::LeftButton);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(std::filesystem::exists(custom_folder() / "greet.json"));
  answer = true;
  QTest::mouseClick(dialog.delete_button(), Qt::LeftButton);
  EXPECT_FALSE(std::filesystem::exists(custom_folder() / "greet.json"));
  // The callback receives the id of the deleted type, which is what a host needs to find the nodes
  // to remove.
  EXPECT_EQ(deleted, "greet");
}

TEST_F(WorkflowFilesTest, DeletingATypeInTheEditorRemovesItsNodes) {
  auto& v = open_with_greet_nodes(
      {{"id", "greet"}, {"display_name", "Greet"}, {"execution", {{"type", "python"}, {"code", ""}}}});
  emit v.editNodeTypeRequested("greet");
  auto* d = designer(&v);
  ASSERT_TRUE(d);
  // The question box is the default here; answer it as the user would.
  QTimer::singleShot(0, [] {
    // Runs in the event loop of the open question box. If no dialog is active, nothing is clicked.
    if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
      for (auto* b : box->findChildren<QPushButton*>())
        if (b->text().contains("Yes")) b->click();
  });
  // The click does not return until the modal question has closed, so the timer that answers it
  // has to be queued beforehand.
  QTest::mouseClick(d->delete_button(), Qt::LeftButton);
  // Three nodes were added, two of them of the deleted type, so the manual input is what remains.
  WAIT_UNTIL(v.nodes().size() == 1);
  EXPECT_FALSE(v.node_types()->find("greet"));
  EXPECT_EQ(snack(), "🗑️ Removed 2 instances from canvas");
  EXPECT_EQ(v.undo_depth(), 2u);
}

TEST_F(WorkflowFilesTest, Screenshots) {
  const QString shots = qEnvironmentVariable("CALDERIX_SCREENSHOT_DIR");
  // Runs on request: without the environment variable the test is skipped before it changes the
  // theme or opens a view.
  if (shots.isEmpty()) GTEST_SKIP() << "no screenshot folder";
  apply_dark_theme(*qApp);
  std::filesystem::create_directories(shots.toStdString());
  auto& v = open_view();
  emit v.designerRequested();
  auto* d = designer(&v);
  d->resize(840, 760);
  d->id_field()->setText("shout");
  d->name_field()->setText("Shout");
  d->description_field()->setPlainText("Upper-cases the text it gets");
  d->inputs_field()->setPlainText("[\n  {\"name\": \"text\", \"type\": \"text\", \"label\": \"Text\"}\n]");
  d->outputs_field()->setPlainText("[\n  {\"name\": \"result\", \"type\": \"text\"}\n]");
  QTest::qWait(200);
  d->grab().save(shots + "/node_designer.png");
  d->close();

  // An import with records left out and a placeholder: the whole message over the canvas.
  Json no_type = workflow::node_types()->create("text_template", 100, 100)->to_dict();
  // Of the five records below, one is good, this one lacks its type, one is a bare string, one has
  // text where its settings should be and one becomes a placeholder.
  no_type.erase("type");
  Json oops = workflow::node_types()->create("loop", 400, 100)->to_dict();
  oops["config"] = "oops";
  Json doc = {{"nodes", Json::array({workflow::node_types()->create("manual_input", 100, 300)->to_dict(), no_type,
                                     "x", oops, telegram_record()})},
              {"connections", Json::array()}};
  calderix::testing::write_file(dir_.path() / "five.json", doc.dump());
  import_path = qstr((dir_.path() / "five.json").string());
  for (const char* lang : {"en", "vi"})
    for (QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
      i18n::set_language(lang);
      // The language is set first and the view built afterwards, so its texts are made in the new
      // language. Dropping the old view here also means that two editors never overlap.
      view.reset();
      auto& w = open_view();
      w.resize(size);
      emit w.importRequested();
      QTest::qWait(100);
      // The name carries language and size, for example editor_import_en_1280x800.png, so the four
      // pictures do not overwrite one another.
      w.grab().save(shots + QStringLiteral("/editor_import_%1_%2x%3.png").arg(lang).arg(size.width()).arg(size.height()));
    }
  // The language belongs to the whole process, and later tests compare English messages.
  i18n::set_language("en");
}

}  // namespace
}  // namespace calderix::ui

namespace calderix::ui {
namespace {

using namespace bots_testing;

// Clicks `button` of the replace (or another) question once it is open; counts the questions asked.
struct ReplaceAnswer {
  // Stays 0 when no dialog with the expected name came up, which lets a test prove that nothing
  // was asked.
  int asked = 0;
  QString button;
  QString dialog;
  QTimer timer;
  explicit ReplaceAnswer(QString b, QString d = QStringLiteral("replaceConfirmDialog"))
      : button(std::move(b)), dialog(std::move(d)) {
    // The question blocks the code that triggered it, so the answer has to come from a timer
    // firing inside the dialog's own event loop. It polls because the moment of opening is not
    // known.
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      QWidget* w = QApplication::activeModalWidget();
      // A modal window with another name is left alone and not counted.
      if (!w || w->objectName() != dialog) return;
      if (auto* b = w->findChild<QAbstractButton*>(button)) {
        ++asked;
        b->click();
      }
    });
    // The timer is a member, so answering stops when the object goes out of scope. The tests use a
    // block for each answer to keep two of them from competing for the same dialog.
    timer.start();
  }
};

// Two unavailable cards of an import differ only by their type: that is what their titles
// keep when they are cut, in both languages and at the smallest window.
TEST_F(WorkflowFilesTest, UnavailableCardsKeepTheirTypeNamesWhenCut) {
  // Builds records alike in everything but id, type and x, so the type is all that can tell the
  // two titles apart.
  auto record = [](const char* id, const char* type, double x) {
    return Json{{"id", id}, {"type", type}, {"x", x}, {"y", 25100.0}, {"config", Json::object()},
                {"inputs", Json::array()}, {"outputs", Json::array()}};
  };
  const std::vector<QString> types{"telegram_sender", "queue_poster"};
  Json doc = {{"nodes", Json::array({record("node_un000001", "telegram_sender", 25100.0),
                                     record("node_un000002", "queue_poster", 25400.0)})},
              {"connections", Json::array()}};
  calderix::testing::write_file(dir_.path() / "two.json", doc.dump());
  import_path = qstr((dir_.path() / "two.json").string());
  for (const char* language : {"en", "vi"}) {
    SCOPED_TRACE(language);
    i18n::set_language(language);
    auto& v = open_view();
    // 780 pixels, the width left for the editor beside a 220-pixel sidebar in a 1000-pixel window.
    v.resize(1000 - 220, 700);
    emit v.importRequested();
    ASSERT_EQ(v.canvas()->cards().size(), 2u);
    QApplication::processEvents();
    // Full size, the zoom the view has after the import, and a small one where titles have little
    // room.
    for (double zoom : {1.0, v.canvas()->viewport().zoom, 0.3}) {
      std::set<QString> shown;
      for (std::size_t i = 0; i < 2; ++i) {
        const auto& card = v.canvas()->cards()[i];
        const QString type = qstr(card->node()->node_type());
        const QString t = card->shown_title(zoom);
        // A title may hold the whole type, or be cut in the middle and keep both ends:
        // telegram_sender has to start with te and end with er. queue_poster also ends with er, so
        // it is the start that separates the two.
        EXPECT_TRUE(t.contains(type) || (t.startsWith(type.left(2)) && t.endsWith(type.right(2))))
            << t.toStdString() << " zoom " << zoom;
        // Equal titles would fall together in the set, so a size of 2 proves that they differ at
        // this zoom.
        shown.insert(t);
      }
      EXPECT_EQ(shown.size(), 2u) << "zoom " << zoom;
    }
    // Whole at full size: the type and the start of what is said of it.
    EXPECT_TRUE(v.canvas()->cards()[0]->shown_title(1.0).startsWith(types[0]));
    view.reset();
  }
  i18n::set_language("en");
}

TEST_F(WorkflowFilesTest, LoadAndImportAskBeforeReplacingUnsavedWork) {
  auto& v = open_view();
  v.add_node("manual_input");
  emit v.quickSaveRequested();  // saved: nothing to lose
  EXPECT_FALSE(v.has_unsaved_changes());
  {
    // No question is expected here, but the answer stands ready: if one did open, it would be
    // closed and counted instead of blocking the test.
    ReplaceAnswer answer("replaceConfirmNo");
    emit v.quickLoadRequested();
    EXPECT_EQ(answer.asked, 0);
    EXPECT_EQ(v.nodes().size(), 1u);
  }
  v.add_node("text_template");
  ASSERT_TRUE(v.has_unsaved_changes());
  {
    ReplaceAnswer answer("replaceConfirmNo");
    emit v.quickLoadRequested();
    // Asked exactly once, and with no as the answer the unsaved second node stays.
    EXPECT_EQ(answer.asked, 1);
    EXPECT_EQ(v.nodes().size(), 2u);  // kept
  }
  {
    ReplaceAnswer answer("replaceConfirmYes");
    emit v.quickLoadRequested();
    EXPECT_EQ(answer.asked, 1);
    // The saved file holds just the manual input, so the count drops from two to one.
    EXPECT_EQ(v.nodes().size(), 1u);
    EXPECT_EQ(snack(), "📂 Loaded 1 nodes");
  }

  // Import: a file that is no workflow asks nothing; a good one asks while work is unsaved.
  v.add_node("loop");
  Json doc = {{"nodes", Json::array({telegram_record()})}, {"connections", Json::array()}};
  calderix::testing::write_file(dir_.path() / "in.json", doc.dump());
  calderix::testing::write_file(dir_.path() / "bad.json", "{oops");
  {
    ReplaceAnswer answer("replaceConfirmNo");
    import_path = qstr((dir_.path() / "bad.json").string());
    emit v.importRequested();
    // The file is parsed before the question is put: the user is not asked to give up work for
    // something that cannot be loaded.
    EXPECT_EQ(answer.asked, 0);
    import_path = qstr((dir_.path() / "in.json").string());
    emit v.importRequested();
    EXPECT_EQ(answer.asked, 1);
    // The manual input from the quick load and the loop added since, both still there after the
    // refusal.
    EXPECT_EQ(v.nodes().size(), 2u);
  }
  {
    ReplaceAnswer answer("replaceConfirmYes");
    // import_path still names the good file, so this repeats the import refused above with the
    // other answer.
    emit v.importRequested();
    EXPECT_EQ(answer.asked, 1);
    EXPECT_EQ(v.nodes().size(), 1u);
    EXPECT_FALSE(v.has_unsaved_changes());  // as it is in the file
  }
}

// A bot opened from My Bots is edited by Save as Bot only until something replaces the
// canvas: after an import, a quick load, an assistant result or a clear the dialog creates
// a new bot and the opened bot keeps its workflow.
TEST_F(WorkflowFilesTest, ReplacingTheCanvasEndsTheBotItWasOpenedFrom) {
  auto& store = bots::bot_manager();
  Json other = {{"nodes", Json::array({telegram_record()})}, {"connections", Json::array()}};
  calderix::testing::write_file(dir_.path() / "other.json", other.dump());
  // The quick-save file is written by hand: going through the editor would save its own canvas and
  // not this other document.
  std::filesystem::create_directories(workflow::quick_save_path().parent_path());
  calderix::testing::write_file(workflow::quick_save_path(), other.dump());
  struct Case {
    const char* name;
    // Performs one way of replacing the canvas. Everything before and after it is the same for
    // each case.
    std::function<void(WorkflowView&)> replace;
  };
  const std::vector<Case> cases = {
      {"import",
       [this](WorkflowView& v) {
         import_path = qstr((dir_.path() / "other.json").string());
         emit v.importRequested();
       }},
      {"quick load", [](WorkflowView& v) { emit v.quickLoadRequested(); }},
      // What the assistant's "Load workflow" does with its result.
      {"assistant result", [&other](WorkflowView& v) { load_workflow_into_view(&v, other); }},
      {"clear",
       [](WorkflowView& v) {
         // Clearing has its own dialog and button names, so the defaults of ReplaceAnswer would
         // not match.
         ReplaceAnswer yes("clearConfirmYes", "clearConfirmDialog");
         QTest::mouseClick(v.findChild<QPushButton*>("clearButton"), Qt::LeftButton);
         EXPECT_EQ(yes.asked, 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The node comes from to_dict, so the stored workflow has the writer's own form and can be
    // compared as a whole at the end.
    auto manual = workflow::node_types()->create("manual_input", 25100, 25100);
    const Json mine = {{"nodes", Json::array({manual->to_dict()})}, {"connections", Json::array()}};
    const auto a = store.create_bot("Bot A", mine);
    SessionNavigator nav;
    nav.session["load_bot_id"] = qstr(a.id);
    nav.session["load_bot_workflow_json"] = qstr(mine.dump());
    auto& v = open_view(&nav);
    ASSERT_EQ(v.current_bot_id(), std::optional<std::string>(a.id));
    emit v.saveAsBotRequested();
    auto* edit = open_dialog<SaveBotDialog>(&v, "SaveBotDialog");
    ASSERT_TRUE(edit);
    EXPECT_TRUE(edit->edit_mode());  // opened from the bot: edits it
    // Cancelled, so looking at edit mode changes nothing in the bot.
    QTest::mouseClick(edit->cancel_button(), Qt::LeftButton);
    settle();

    c.replace(v);
    settle();
    EXPECT_FALSE(v.current_bot_id());
    emit v.saveAsBotRequested();
    QPointer<SaveBotDialog> dialog = open_dialog<SaveBotDialog>(&v, "SaveBotDialog");
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->edit_mode());
    EXPECT_EQ(dialog->windowTitle(), "Save as Bot");
    EXPECT_TRUE(dialog->name_field()->text().isEmpty());
    dialog->name_field()->setText("Bot B");
    QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
    WAIT_UNTIL(!dialog || !dialog->isVisible());  // it deletes itself on close
    settle();
    // Read again from the store, because `a` is the value from creation and would not show a later
    // overwrite.
    const auto kept = store.get_bot(a.id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->name, "Bot A");
    EXPECT_EQ(kept->workflow_data, mine);
    int named_b = 0;
    // Each comparison adds 0 or 1. Exactly one Bot B means that the save created a bot, and Bot A
    // above shows that it did not rename the opened one.
    for (const auto& b : store.get_all_bots()) named_b += b.name == "Bot B";
    EXPECT_EQ(named_b, 1);
    // Every case uses the same two names, so bots left over would make the next round count two of
    // Bot B.
    for (const auto& b : store.get_all_bots())
      if (b.name == "Bot A" || b.name == "Bot B") store.delete_bot(b.id);
    view.reset();
  }
}

// Import names every record that did not reach the canvas as written, in the bar the user
// sees beside "Imported from", and the view is fitted to what came in.
TEST_F(WorkflowFilesTest, ImportNamesEveryRecordLeftOutOrChangedAndFitsTheView) {
  auto types = workflow::node_types();
  // Placed far from the other records of these tests, so a view that was not moved to the file's
  // nodes would be likely to miss them.
  Json ok = types->create("manual_input", 41000, 39000)->to_dict();
  ok["label"] = "Ask";
  Json no_type = types->create("text_template", 41200, 39000)->to_dict();
  no_type.erase("type");
  no_type["label"] = "Untyped";
  Json oops = types->create("loop", 41400, 39100)->to_dict();
  oops["config"] = "oops";
  oops["label"] = "Spin";
  Json placeholder = telegram_record();
  placeholder["x"] = 41300.0;
  placeholder["y"] = 39200.0;
  struct Case {
    const char* name;
    Json nodes;
    // Can be smaller than the number of records: those without a type or that are not objects are
    // left out, while unreadable settings and unknown types still give a node.
    std::size_t on_canvas;
    QStringList lines;  // the bar's lines, in order
  };
  // Record numbers count from 1 by position in the file, so the untyped one at index 1 is Record
  // 2. In the last case six records are left out, 2 to 7; the bar names four of them and sums up
  // the other 6 - 4 = 2.
  const std::vector<Case> cases = {
      {"clean", Json::array({ok}), 1, {"📥 Imported from in.json"}},
      {"five records",
       Json::array({ok, no_type, "not a node", oops, placeholder}),
       3,
       {"📥 Imported from in.json", "⚠️ Missing node types kept as placeholders: telegram_sender",
        "⚠️ Record 2 (Untyped) has no node type and was left out",
        "⚠️ Record 3 is not a node record and was left out",
        "⚠️ Record 4 (Spin): its settings could not be read and were left empty"}},
      {"many", Json::array({ok, 1, 2, 3, 4, 5, 6}), 1,
       {"📥 Imported from in.json", "⚠️ Record 2 is not a node record and was left out",
        "⚠️ Record 3 is not a node record and was left out", "⚠️ Record 4 is not a node record and was left out",
        "⚠️ Record 5 is not a node record and was left out", "⚠️ … and 2 more (see the log)"}},
  };
  auto& v = open_view();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Panned and zoomed away from where the file's nodes lie.
    for (int i = 0; i < 3; ++i) v.canvas()->zoom_in();
    auto* canvas = v.canvas();
    // Drags from near the top right corner 260 pixels to the left and 260 down, away from the
    // canvas edge.
    QTest::mousePress(canvas, Qt::LeftButton, {}, QPoint(canvas->width() - 40, 40));
    QTest::mouseMove(canvas, QPoint(canvas->width() - 300, 300));
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(canvas->width() - 300, 300));
    // The log is emptied each round, so a line found below belongs to this import and not to an
    // earlier case.
    v.clear_logs();
    Json doc = {{"nodes", c.nodes}, {"connections", Json::array()}};
    calderix::testing::write_file(dir_.path() / "in.json", doc.dump());
    import_path = qstr((dir_.path() / "in.json").string());
    // Here just to keep the import from blocking if the question comes up; whether it was asked is
    // not checked.
    ReplaceAnswer yes("replaceConfirmYes");
    emit v.importRequested();
    settle();
    ASSERT_EQ(v.nodes().size(), c.on_canvas);
    // Compared as a list, so the order and the number of lines count as well as their wording.
    EXPECT_EQ(snack().split('\n'), c.lines);
    // The log names them all.
    for (const auto& line : c.lines.mid(1)) {
      // The summing-up line is for the bar, where space is short, and is not looked for in the
      // log.
      if (line.contains("more")) continue;
      // mid(3) drops the warning sign, which takes two UTF-16 units, and the space after it,
      // leaving the bare sentence.
      EXPECT_TRUE(v.log_text().contains(line.mid(3))) << line.toStdString();
    }
    const QRect area = v.canvas()->rect();
    for (const auto& n : v.nodes()) {
      // Tests the node's own position, translated by the current pan and zoom; the extent of the
      // card is not looked at.
      const QPointF at = v.canvas()->to_screen({n->x, n->y});
      EXPECT_TRUE(area.contains(at.toPoint())) << n->id << " at " << at.x() << "," << at.y();
    }
  }
  // The log still holds the last case. Record 7 is one of the two that the bar merely counted, so
  // this shows that the log goes on where the bar stops.
  EXPECT_TRUE(v.log_text().contains("Record 7 is not a node record and was left out"));
}

}  // namespace
}  // namespace calderix::ui
