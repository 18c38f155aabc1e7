/*
 * Shows and edits one JSON script document that the widget shares with its caller through a
 * shared_ptr. load_script takes a document, fills the title, hashtag and summary fields, and has
 * refresh_ui build the cast and scene cards from it. Typing in those fields writes straight into
 * the document, while the card dialogs write only when saved and then rebuild the cards. The copy
 * actions and the Excel export read the document as it stands at that moment. Three pieces of
 * state steer this: filling_ mutes the field handlers during a load, scenes_linked_ makes cast
 * edits reach the scenes, and exported_doc_ remembers what was last exported.
 */
#include "ui/script/script_editor_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include "core/ai/scene_render.h"
#include "core/config.h"
#include "core/util/json_fields.h"
#include "core/util/text.h"
#include "core/models/video_script.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/components/flow_layout.h"
#include "ui/script/script_export.h"
#include "ui/script/script_kit.h"

namespace calderix::ui::script {

namespace {

// Cards take these by position and wrap round, so the seventh cast member (index 6, 6 % 6 = 0) has
// the first colour again. The 6 in build_character_card must change with the length of this list.
const char* const kAvatarColors[] = {"#7c3aed", "#3b82f6", "#22c55e", "#f59e0b", "#ec4899", "#14b8a6"};

QString text_at(const json& obj, const char* key, const char* fallback = "") {
  return qstr(jf::scalar_text(obj, key, fallback));
}

// Gives a writable object under the key, creating it when needed. operator[] adds a missing key as
// null, and anything that is not an object is then replaced, so {"subtitle": "Hi"} becomes
// {"subtitle": {}} and the old string is gone. Adding a key can move the other members of an
// ordered_json, so a reference into obj taken earlier must not be used afterwards.
json& object_member(json& obj, const char* key) {
  json& v = obj[key];
  if (!v.is_object()) v = json::object();
  return v;
}

// The height is fixed from the number of lines wanted, at 22 pixels each plus 18 for the surround:
// 2 lines give 62 pixels and 3 give 84. Longer text scrolls inside the box.
QPlainTextEdit* multi_line(const QString& text, int lines, const char* name) {
  auto* e = new QPlainTextEdit(text);
  e->setObjectName(QString::fromLatin1(name));
  e->setFixedHeight(22 * lines + 18);
  return e;
}

QLineEdit* line_edit(const QString& text, const char* name) {
  auto* e = new QLineEdit(text);
  e->setObjectName(QString::fromLatin1(name));
  return e;
}

// The frame is really a ClickableFrame behind a QFrame pointer. Both card builders cast it back
// with static_cast to connect its click, so this must go on creating that type.
QFrame* card_frame(const char* name, const QString& background) {
  auto* f = new ClickableFrame;
  f->setObjectName(QString::fromLatin1(name));
  f->setCursor(Qt::PointingHandCursor);
  // The #name selector keeps the border and background on this frame alone. A bare QFrame rule
  // would also style the labels inside the card, since QLabel is a QFrame.
  f->setStyleSheet(QStringLiteral("QFrame#%1{background:%2;border:1px solid %3;border-radius:10px;}")
                       .arg(QString::fromLatin1(name), background, color_hex("bg_hover")));
  return f;
}


// The starting shape for a document with nothing in it. The cast and the scenes are present as
// empty arrays, and the keys keep this order in the copied JSON because the type is ordered_json.
json empty_document() {
  return json{{"title", ""}, {"summary", ""}, {"hashtags", ""}, {"characters", json::array()}, {"content", json::array()}};
}

}  // namespace

// Both limits are applied to the text that models::scene_preview_text picks for the scene. A text
// of 120 characters gives its first 80 followed by "...", and one of 30 is shown as it is.
std::string scene_card_preview(const json& scene) {
  const std::string text = models::scene_preview_text(scene);
  return text::left(text, 80) + (text::length(text) > 50 ? "..." : "");
}

// Builds the fixed parts of the page once and leaves two empty layouts for the cast and the
// scenes. The document is loaded last, because loading writes into the widgets and the layouts
// created here.
ScriptEditorView::ScriptEditorView(QWidget* parent, std::shared_ptr<json> script, Options options)
    : QWidget(parent), options_(std::move(options)) {
  setObjectName(QStringLiteral("scriptEditor"));
  auto* col = scrolling_page(this, 20, 15);

  // The titles above the actions: in one row they were wider than a 1000-pixel window's page.
  col->addWidget(heading(QStringLiteral("Script Editor"), 24, color_hex("accent_purple")));
  col->addWidget(muted(QStringLiteral("Editor with Character Management & TOON"), 12));
  auto* header = new QHBoxLayout;
  auto* excel = filled_button(QStringLiteral("📊 Export Excel"));
  excel->setObjectName(QStringLiteral("exportExcel"));
  connect(excel, &QPushButton::clicked, this, [this] { show_excel_dialog(); });
  header->addWidget(excel);
  auto add_copy = [&](const char* name, const QString& text, void (ScriptEditorView::*slot)()) {
    auto* b = outlined_button(text);
    b->setObjectName(QString::fromLatin1(name));
    // The member pointer is captured by value: add_copy and its arguments are gone by the time the
    // button is clicked.
    connect(b, &QPushButton::clicked, this, [this, slot] { (this->*slot)(); });
    header->addWidget(b);
  };
  add_copy("copyJson", QStringLiteral("📋 Copy JSON"), &ScriptEditorView::copy_json);
  add_copy("copyToon", QStringLiteral("📝 Copy All TOON"), &ScriptEditorView::copy_all_toon);
  add_copy("copyPrompts", QStringLiteral("🎯 Copy Prompts"), &ScriptEditorView::copy_all_prompts);
  header->addStretch();
  col->addLayout(header);
  col->addWidget(divider());

  title_ = line_edit(QString(), "scriptTitle");
  hashtags_ = line_edit(QString(), "hashtags");
  auto* meta_row = new QHBoxLayout;
  meta_row->setSpacing(12);
  meta_row->addWidget(labeled(QStringLiteral("Script Title"), title_), 3);
  meta_row->addWidget(labeled(QStringLiteral("Hashtags"), hashtags_), 1);
  col->addLayout(meta_row);
  summary_ = multi_line(QString(), 2, "summary");
  col->addWidget(labeled(QStringLiteral("Summary"), summary_));
  connect(title_, &QLineEdit::textChanged, this, [this](const QString& t) {
    // setText fires textChanged too, so without this check a load would write the field back into
    // the document and announce a title edit the user never made.
    if (filling_) return;
    (*script_)["title"] = to_std(t);
    emit title_edited(t);
  });
  connect(hashtags_, &QLineEdit::textChanged, this, [this](const QString& t) {
    if (!filling_) (*script_)["hashtags"] = to_std(t);
  });
  // This signal carries no text, unlike the one of QLineEdit, so the handler reads the box itself.
  connect(summary_, &QPlainTextEdit::textChanged, this, [this] {
    if (!filling_) (*script_)["summary"] = to_std(summary_->toPlainText());
  });
  auto* ratio_row = new QHBoxLayout;
  ratio_ = combo(aspect_ratios());
  ratio_->setObjectName(QStringLiteral("globalRatio"));
  ratio_->setFixedWidth(200);
  // activated fires only when the user picks an entry, not when code sets the box. That lets
  // load_script and refresh_ui show a ratio without overwriting the ratio of every scene.
  connect(ratio_, &QComboBox::activated, this, [this](int i) { apply_ratio_to_all(ratio_->itemText(i)); });
  ratio_row->addWidget(labeled(QStringLiteral("Global Screen Ratio"), ratio_));
  voiceover_box_ = new QCheckBox(QStringLiteral("Include Voiceover in TOON"));
  voiceover_box_->setObjectName(QStringLiteral("includeVoiceover"));
  voiceover_box_->setChecked(true);
  // The choice lives in the view and not in the document, so it survives load_script. It affects
  // the TOON copy, the TOON tab of scene dialogs opened afterwards, and the export.
  connect(voiceover_box_, &QCheckBox::toggled, this, [this](bool on) { include_voiceover_ = on; });
  ratio_row->addSpacing(16);
  ratio_row->addWidget(voiceover_box_, 0, Qt::AlignBottom);
  ratio_row->addStretch();
  col->addLayout(ratio_row);
  col->addWidget(divider());
  // This layout and the one for the scenes stay for the life of the page. refresh_ui replaces only
  // the widget inside each, so the sections keep their places between the dividers.
  cast_slot_ = new QVBoxLayout;
  col->addLayout(cast_slot_);
  col->addWidget(divider());
  scenes_slot_ = new QVBoxLayout;
  col->addLayout(scenes_slot_);
  col->addStretch();

  // A null script becomes an empty document that the view owns until get_script hands it out.
  load_script(script ? script : std::make_shared<json>());
}

// Switches the view to another document and drops what was remembered about the previous one: its
// export snapshot and its cast link. The caller's object is kept and not copied, so later edits
// are visible through the caller's pointer.
void ScriptEditorView::load_script(std::shared_ptr<json> script) {
  script_ = script ? std::move(script) : std::make_shared<json>();
  exported_doc_.reset();
  // The template is written into the shared object itself, so a caller that passed an empty
  // document sees the starting keys in it as well.
  if (!script_->is_object() || script_->empty()) *script_ = empty_document();
  scenes_linked_ = false;
  const json& scenes = models::scenes_of(*script_);
  // The first scene decides what the global box shows. With scenes at 16:9 and 1:1 the box reads
  // 16:9 and the second scene keeps 1:1, as nothing is written until the user picks a ratio.
  global_ratio_ = scenes.empty() ? QStringLiteral("9:16") : text_at(scenes[0], "aspectRatio", "9:16");
  fill_metadata();
  refresh_ui();
}

void ScriptEditorView::fill_metadata() {
  // The flag has to cover every set call below, since each one fires its change signal before it
  // returns. The title handler would otherwise emit title_edited during a load.
  filling_ = true;
  title_->setText(text_at(*script_, "title"));
  hashtags_->setText(text_at(*script_, "hashtags"));
  summary_->setPlainText(text_at(*script_, "summary"));
  set_combo_value(ratio_, global_ratio_);
  filling_ = false;
}

// Rebuilds both card sections from the document instead of patching single cards. Run it after any
// change a card shows, such as a name, a scene title or a ratio. The text fields at the top are
// not touched, so the cursor in them stays put.
void ScriptEditorView::refresh_ui() {
  set_combo_value(ratio_, global_ratio_);
  // Both pointers are null on the first run. deleteLater leaves the old section alive until
  // control is back in the event loop, so for a moment the old and the new one exist together. The
  // QPointer members then take the new widgets.
  if (cast_) cast_->deleteLater();
  if (scenes_) scenes_->deleteLater();

  const json& cast = jf::array_or_empty(*script_, "characters");
  auto* box = new QFrame;
  box->setObjectName(QStringLiteral("castSection"));
  box->setStyleSheet(QStringLiteral("QFrame#castSection{background:rgba(6,182,212,0.10);border-radius:12px;}"));
  auto* bl = new QVBoxLayout(box);
  bl->setContentsMargins(15, 15, 15, 15);
  auto* head = new QHBoxLayout;
  head->addWidget(icon_label(QStringLiteral("people"), 22, color("accent_cyan")));
  head->addWidget(heading(QStringLiteral("Character Editor"), 16));
  auto* count = chip(QString::number(cast.size()), color_hex("accent_purple"));
  count->setObjectName(QStringLiteral("castCount"));
  head->addWidget(count);
  head->addStretch();
  auto* update = tonal_button(QStringLiteral("🔄 Update All Scenes"));
  update->setObjectName(QStringLiteral("updateAllScenes"));
  connect(update, &QPushButton::clicked, this, [this] { update_all_scenes_with_characters(); });
  head->addWidget(update);
  bl->addLayout(head);
  if (cast.empty()) {
    bl->addWidget(muted(QStringLiteral("No characters"), 13));
  } else {
    auto* cards = new QWidget;
    auto* flow = new FlowLayout(cards, 10);
    int i = 0;
    // The position in the array is the card's only link to its record. Skipping or sorting entries
    // here would make a click open the wrong one.
    for (const auto& c : cast) flow->addWidget(build_character_card(i++, c));
    bl->addWidget(cards);
  }
  cast_ = box;
  cast_slot_->addWidget(box);

  const json& scenes = models::scenes_of(*script_);
  auto* sbox = new QWidget;
  sbox->setObjectName(QStringLiteral("sceneSection"));
  auto* sl = new QVBoxLayout(sbox);
  sl->setContentsMargins(0, 0, 0, 0);
  sl->setSpacing(10);
  auto* shead = new QHBoxLayout;
  shead->addWidget(icon_label(QStringLiteral("movie"), 22, color("accent_blue")));
  shead->addWidget(heading(QStringLiteral("Scene Editor"), 18));
  auto* scount = chip(QStringLiteral("%1 scenes").arg(scenes.size()), color_hex("accent_purple"));
  scount->setObjectName(QStringLiteral("sceneCount"));
  shead->addWidget(scount);
  shead->addStretch();
  sl->addLayout(shead);
  if (scenes.empty()) {
    sl->addWidget(muted(QStringLiteral("No scenes generated yet"), 13));
  } else {
    int i = 0;
    for (const auto& s : scenes) sl->addWidget(build_scene_card(i++, s));
  }
  scenes_ = sbox;
  scenes_slot_->addWidget(sbox);
}

// The record is read only while the card is built. The click handler keeps the index and looks the
// record up again, because a reference into the document could go stale after an edit or a load.
QWidget* ScriptEditorView::build_character_card(int index, const json& record) {
  auto* card = card_frame("castCard", color_hex("bg_primary"));
  card->setFixedWidth(180);
  auto* l = new QVBoxLayout(card);
  l->setContentsMargins(12, 12, 12, 12);
  l->setSpacing(6);
  const std::string name = jf::scalar_text(record, "name");
  // The avatar takes the first character in upper case, so "mia" gives "M". An empty name gives
  // "?".
  const QString letter = name.empty() ? QStringLiteral("?") : qstr(text::upper(text::left(name, 1)));
  auto* av = letter_avatar(letter, 25, QString::fromLatin1(kAvatarColors[index % 6]), 16);
  av->setObjectName(QStringLiteral("castAvatar"));
  l->addWidget(av, 0, Qt::AlignHCenter);
  auto* n = new QLabel(text_at(record, "name", "Unnamed"));
  n->setObjectName(QStringLiteral("castName"));
  n->setAlignment(Qt::AlignCenter);
  n->setStyleSheet(QStringLiteral("font-weight:bold;font-size:14px;background:transparent;"));
  l->addWidget(n);
  auto* kind = muted(text_at(record, "type", "N/A") + QStringLiteral(" • ") + text_at(record, "gender", "N/A"), 11);
  kind->setAlignment(Qt::AlignCenter);
  l->addWidget(kind);
  l->addWidget(icon_label(QStringLiteral("edit"), 14, color("text_secondary")), 0, Qt::AlignHCenter);
  connect(static_cast<ClickableFrame*>(card), &ClickableFrame::clicked, this, [this, index] { open_character_dialog(index); });
  return card;
}

QWidget* ScriptEditorView::build_scene_card(int index, const json& scene) {
  auto* card = card_frame("sceneCard", color_hex("bg_hover"));
  auto* l = new QHBoxLayout(card);
  l->setContentsMargins(15, 15, 15, 15);
  l->setSpacing(12);
  // Scenes are numbered from 1 for the user, while the click handler below passes the index from
  // 0.
  l->addWidget(letter_avatar(QString::number(index + 1), 20, color_hex("accent_purple"), 14));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  auto* title = new ElidedLabel(qstr(scene_title(scene, index + 1)));
  title->setObjectName(QStringLiteral("sceneTitle"));
  title->setStyleSheet(QStringLiteral("font-weight:bold;font-size:14px;background:transparent;"));
  texts->addWidget(title);
  auto* preview = new ElidedLabel(qstr(scene_card_preview(scene)));
  preview->setObjectName(QStringLiteral("scenePreview"));
  preview->setStyleSheet(QStringLiteral("font-size:12px;color:%1;background:transparent;").arg(color_hex("text_secondary")));
  texts->addWidget(preview);
  l->addLayout(texts, 1);
  auto* ratio = chip(text_at(scene, "aspectRatio", "9:16"), color_hex("bg_card"));
  ratio->setObjectName(QStringLiteral("sceneRatio"));
  l->addWidget(ratio);
  l->addWidget(icon_label(QStringLiteral("edit"), 16, color("text_secondary")));
  connect(static_cast<ClickableFrame*>(card), &ClickableFrame::clicked, this, [this, index] { open_scene_dialog(index); });
  return card;
}

// Overwrites the ratio of every scene object, including ones set individually in a scene dialog,
// then rebuilds the cards so their ratio chips agree. Entries that are not objects are left alone.
void ScriptEditorView::apply_ratio_to_all(const QString& ratio) {
  global_ratio_ = ratio;
  if (script_->contains("content") && (*script_)["content"].is_array())
    for (auto& s : (*script_)["content"])
      if (s.is_object()) s["aspectRatio"] = to_std(ratio);
  SnackBar::show_message(window(), Tr::plain(QStringLiteral("Applied %1 to all scenes").arg(ratio)));
  refresh_ui();
}

// Replaces each character entry in the scenes with the full cast record of the same id. Entries
// without an id, or whose id is not in the cast, stay as they are.
void ScriptEditorView::update_all_scenes_with_characters() {
  const json& cast = jf::array_or_empty(*script_, "characters");
  // Ids are compared as JSON values, so the number 1 and the string "1" do not match. The first
  // cast record with the id wins, and contains is checked first because reading a missing key
  // through a const reference is not allowed.
  auto find = [&](const json& id) -> const json* {
    for (const auto& c : cast)
      if (c.is_object() && c.contains("id") && c["id"] == id) return &c;
    return nullptr;
  };
  if (script_->contains("content") && (*script_)["content"].is_array()) {
    for (auto& scene : (*script_)["content"]) {
      if (!scene.is_object() || !scene.contains("prompt_video") || !scene["prompt_video"].is_object()) continue;
      json& pv = scene["prompt_video"];
      if (!pv.contains("characters") || !pv["characters"].is_array()) continue;
      for (auto& entry : pv["characters"]) {
        if (!entry.is_object() || !entry.contains("id")) continue;
        // The whole entry is replaced, not merged, so a field that only the scene's entry had is
        // lost.
        if (const json* c = find(entry["id"])) entry = *c;
      }
    }
  }
  // From here on, saving a character dialog also runs relink_scene_characters, until another
  // document is loaded.
  scenes_linked_ = true;
  SnackBar::show_message(window(), Tr::plain(QStringLiteral("All scenes updated with character data")));
}

// Does for one character what Update All Scenes does for the whole cast. The character dialog
// calls it after storing the edited fields.
void ScriptEditorView::relink_scene_characters(const std::string& id) {
  // The scenes hold the cast record itself after Update All Scenes; a copy stands in for
  // that, so a later edit of the record is written into every scene entry with its id.
  const json& cast = jf::array_or_empty(*script_, "characters");
  const json* record = nullptr;
  for (const auto& c : cast)
    if (c.is_object() && jf::scalar_text(c, "id") == id) {
      record = &c;
      break;
    }
  // contains is tested before operator[], which would otherwise add a "content" key. In an
  // ordered_json that insertion could move the members and leave the record pointer dangling.
  if (!record || !script_->contains("content") || !(*script_)["content"].is_array()) return;
  for (auto& scene : (*script_)["content"]) {
    if (!scene.is_object() || !scene.contains("prompt_video") || !scene["prompt_video"].is_object()) continue;
    json& pv = scene["prompt_video"];
    if (!pv.contains("characters") || !pv["characters"].is_array()) continue;
    for (auto& entry : pv["characters"])
      if (entry.is_object() && jf::scalar_text(entry, "id") == id) entry = *record;
  }
}

void ScriptEditorView::copy_json() {
  // Indented by 2, with non-ASCII text kept readable instead of escaped. The replace handler puts
  // a substitute character in place of invalid UTF-8, where the default handler would throw.
  QApplication::clipboard()->setText(qstr(script_->dump(2, ' ', false, json::error_handler_t::replace)));
  SnackBar::show_message(window(), Tr::plain(QStringLiteral("JSON copied!")));
}

void ScriptEditorView::copy_all_toon() {
  QApplication::clipboard()->setText(qstr(ai::all_toon(*script_, include_voiceover_)));
  SnackBar::show_message(window(), Tr::plain(QStringLiteral("All TOON copied!")));
}

void ScriptEditorView::copy_all_prompts() {
  QApplication::clipboard()->setText(qstr(ai::all_prompt_lines(*script_)));
  SnackBar::show_message(window(), Tr::plain(QStringLiteral("All prompts copied!")));
}

// Opens the dialog for one cast member and returns it at once, or nullptr when the index is out of
// range or there is no cast array. The document changes only in the save handler, so cancelling
// leaves it as it was.
QDialog* ScriptEditorView::open_character_dialog(int index) {
  json& cast = (*script_)["characters"];
  if (!cast.is_array() || index < 0 || index >= static_cast<int>(cast.size())) return nullptr;
  // A copy, so filling the form does not depend on a reference into the document.
  const json record = cast[index];
  auto* d = make_dialog(this, QStringLiteral("✏️ Edit Character: ") + text_at(record, "name", "Unnamed"));
  d->setObjectName(QStringLiteral("castDialog"));
  auto* outer = new QVBoxLayout(d);
  outer->addWidget(heading(d->windowTitle(), 16));
  auto* col = scrolling_column(outer, 500, 400, 10);
  auto row = [&](std::initializer_list<QWidget*> ws) {
    auto* h = new QHBoxLayout;
    h->setSpacing(10);
    for (auto* w : ws) h->addWidget(w, 1);
    col->addLayout(h);
  };
  col->addWidget(heading(QStringLiteral("Basic Info"), 13, color_hex("accent_purple")));
  auto* name = line_edit(text_at(record, "name"), "name");
  auto* type = combo({"Realistic", "Anime", "3D", "Cartoon", "Stick Figure"});
  type->setObjectName(QStringLiteral("type"));
  set_combo_value(type, text_at(record, "type", "Realistic"));
  row({labeled(QStringLiteral("Name"), name), labeled(QStringLiteral("Type"), type)});
  auto* desc = multi_line(text_at(record, "description"), 2, "description");
  col->addWidget(labeled(QStringLiteral("Description"), desc));
  col->addWidget(divider());
  col->addWidget(heading(QStringLiteral("Demographics"), 13, color_hex("accent_purple")));
  auto* age = line_edit(text_at(record, "age"), "age");
  auto* gender = combo({"Male", "Female", "Non-binary", "Robot"});
  gender->setObjectName(QStringLiteral("gender"));
  set_combo_value(gender, text_at(record, "gender"));
  row({labeled(QStringLiteral("Age"), age), labeled(QStringLiteral("Gender"), gender)});
  auto* occupation = line_edit(text_at(record, "occupation"), "occupation");
  auto* personality = line_edit(text_at(record, "personality"), "personality");
  row({labeled(QStringLiteral("Occupation"), occupation), labeled(QStringLiteral("Personality"), personality)});
  col->addWidget(divider());
  col->addWidget(heading(QStringLiteral("Physical"), 13, color_hex("accent_purple")));
  auto* height = line_edit(text_at(record, "height"), "height");
  auto* weight = line_edit(text_at(record, "weight"), "weight");
  auto* skin = line_edit(text_at(record, "skin.color"), "skin_color");
  row({labeled(QStringLiteral("Height"), height), labeled(QStringLiteral("Weight"), weight),
       labeled(QStringLiteral("Skin Color"), skin)});
  col->addStretch();
  QPushButton* save = nullptr;
  auto* actions = dialog_actions(d, &save);
  // Runs after this function has returned, so the widget pointers and the index are captured by
  // value.
  connect(save, &QPushButton::clicked, this, [=, this] {
    json& list = (*script_)["characters"];
    // The list is fetched and the index tested again, because the document may have been replaced
    // or shortened while the dialog was open. In that case the dialog closes without writing.
    if (!list.is_array() || index >= static_cast<int>(list.size())) return d->reject();
    json& r = list[index];
    r["name"] = to_std(name->text());
    // A stored type or gender outside the lists stays unless another entry was picked.
    if (type->currentIndex() >= 0) r["type"] = to_std(type->currentText());
    r["description"] = to_std(desc->toPlainText());
    r["age"] = to_std(age->text());
    if (gender->currentIndex() >= 0) r["gender"] = to_std(gender->currentText());
    r["occupation"] = to_std(occupation->text());
    r["personality"] = to_std(personality->text());
    r["height"] = to_std(height->text());
    r["weight"] = to_std(weight->text());
    // The dot is part of one flat key. operator[] does not read it as a path, so no "skin" object
    // is created.
    r["skin.color"] = to_std(skin->text());
    // Has to follow the writes above, since it copies the finished record into the scenes.
    if (scenes_linked_) relink_scene_characters(jf::scalar_text(r, "id"));
    d->accept();
    refresh_ui();
  });
  outer->addLayout(actions);
  name->setFocus();
  // open shows the dialog as window-modal and returns immediately, unlike exec, so the caller gets
  // a live dialog.
  d->open();
  return d;
}

// Works like the character dialog: a copy fills the form and only saving writes back. Beside the
// editable Details tab there are three read-only tabs with text generated from the scene.
QDialog* ScriptEditorView::open_scene_dialog(int index) {
  json& scenes = (*script_)["content"];
  if (!scenes.is_array() || index < 0 || index >= static_cast<int>(scenes.size())) return nullptr;
  const json scene = scenes[index];
  auto* d = make_dialog(this, QStringLiteral("✏️ Edit Scene %1: %2").arg(index + 1).arg(text_at(scene, "segment")));
  d->setObjectName(QStringLiteral("sceneDialog"));
  auto* outer = new QVBoxLayout(d);
  outer->addWidget(heading(d->windowTitle(), 16));
  auto* tabs = new QTabWidget;
  tabs->setObjectName(QStringLiteral("sceneTabs"));
  tabs->setFixedSize(800, 550);
  outer->addWidget(tabs);

  auto* details = new QWidget;
  auto* dl = new QVBoxLayout(details);
  dl->setContentsMargins(15, 15, 15, 15);
  dl->setSpacing(10);
  auto* details_scroll = scroll_area(details);
  auto* segment = line_edit(text_at(scene, "segment"), "segment");
  auto* ratio = combo(aspect_ratios());
  ratio->setObjectName(QStringLiteral("aspectRatio"));
  set_combo_value(ratio, text_at(scene, "aspectRatio", "9:16"));
  auto* r1 = new QHBoxLayout;
  r1->addWidget(labeled(QStringLiteral("Segment Name"), segment), 2);
  r1->addWidget(labeled(QStringLiteral("Aspect Ratio"), ratio), 1);
  dl->addLayout(r1);
  auto* content = multi_line(text_at(scene, "content"), 3, "content");
  dl->addWidget(labeled(QStringLiteral("Content"), content));
  dl->addWidget(divider());
  auto* subtitle = multi_line(text_at(jf::object_or_empty(scene, "subtitle"), "text"), 2, "subtitle");
  dl->addWidget(labeled(QStringLiteral("Subtitle"), subtitle));
  auto* voiceover = multi_line(qstr(models::scene_voiceover_text(scene)), 2, "voiceover");
  dl->addWidget(labeled(QStringLiteral("🎙️ Voiceover"), voiceover));
  dl->addWidget(divider());
  const json& sc = jf::object_at(scene, {"prompt_video", "scene"});
  auto* description = multi_line(text_at(sc, "description"), 3, "sceneDescription");
  auto* action = multi_line(text_at(sc, "action"), 3, "action");
  auto* r2 = new QHBoxLayout;
  r2->addWidget(labeled(QStringLiteral("Scene Description"), description));
  r2->addWidget(labeled(QStringLiteral("Action"), action));
  dl->addLayout(r2);
  dl->addStretch();
  tabs->addTab(details_scroll, QStringLiteral("📝 Details"));

  // Builds one read-only tab with a Copy button. The text is generated once when the dialog opens,
  // so typing in the Details tab does not alter it. The button's handler holds its own copy of
  // that text.
  auto add_text_tab = [&](const QString& title, const QString& text, const char* name, bool mono) {
    auto* page = new QWidget;
    auto* pl = new QVBoxLayout(page);
    pl->setContentsMargins(15, 15, 15, 15);
    auto* copy = tonal_button(QStringLiteral("Copy"));
    copy->setIcon(ui::icon(QStringLiteral("content_copy"), 16, QColor("#ffffff")));
    copy->setObjectName(QStringLiteral("copy_%1").arg(QString::fromLatin1(name)));
    pl->addWidget(copy, 0, Qt::AlignLeft);
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    label->setStyleSheet(mono ? QStringLiteral("font-family:monospace;font-size:11px;background:transparent;")
                              : QStringLiteral("font-size:12px;background:transparent;"));
    pl->addWidget(scroll_area(label), 1);
    connect(copy, &QPushButton::clicked, this, [this, text] {
      QApplication::clipboard()->setText(text);
      SnackBar::show_message(window(), Tr::plain(QStringLiteral("Copied!")));
    });
    tabs->addTab(page, title);
  };
  const json* pv = jf::member(scene, "prompt_video");
  add_text_tab(QStringLiteral("📄 Prompt Line"), qstr(ai::scene_prompt_line(scene)), "promptLine", false);
  add_text_tab(QStringLiteral("🎬 TOON"), qstr(ai::scene_toon(scene, include_voiceover_)), "toon", true);
  // A scene without a prompt_video object shows {} here. Otherwise the dump uses the same settings
  // as Copy JSON.
  add_text_tab(QStringLiteral("🔧 JSON"),
               pv && pv->is_object() ? qstr(pv->dump(2, ' ', false, json::error_handler_t::replace)) : QStringLiteral("{}"),
               "promptJson", true);

  QPushButton* save = nullptr;
  auto* actions = dialog_actions(d, &save);
  connect(save, &QPushButton::clicked, this, [=, this] {
    json& list = (*script_)["content"];
    if (!list.is_array() || index >= static_cast<int>(list.size())) return d->reject();
    json& s = list[index];
    s["segment"] = to_std(segment->text());
    // The stored ratio is passed as the fallback value, with 9:16 behind it for a scene that has
    // none.
    s["aspectRatio"] = to_std(combo_value(ratio, qstr(jf::scalar_text(s, "aspectRatio", "9:16"))));
    s["content"] = to_std(content->toPlainText());
    // Subtitle and voiceover are written only when their box has text. A scene without them
    // therefore does not gain empty objects just by being saved.
    if (const QString t = subtitle->toPlainText(); !t.isEmpty()) object_member(s, "subtitle")["text"] = to_std(t);
    if (const QString t = voiceover->toPlainText(); !t.isEmpty()) object_member(s, "voiceover")["text"] = to_std(t);
    // This reference is taken last on purpose: the lines above may add keys to the scene, which
    // can move its members. The two writes below add keys only inside scene_obj itself.
    json& scene_obj = object_member(object_member(s, "prompt_video"), "scene");
    scene_obj["description"] = to_std(description->toPlainText());
    scene_obj["action"] = to_std(action->toPlainText());
    d->accept();
    refresh_ui();
  });
  outer->addLayout(actions);
  segment->setFocus();
  d->open();
  return d;
}

// Lets the user choose the sheet name, file name, columns and headers. The rows come from
// export_columns, so a column added there appears here with its default tick and header.
QDialog* ScriptEditorView::show_excel_dialog() {
  auto* d = make_dialog(this, QStringLiteral("📊 Excel Export Settings"));
  d->setObjectName(QStringLiteral("excelDialog"));
  auto* outer = new QVBoxLayout(d);
  outer->addWidget(heading(d->windowTitle(), 16));
  auto* col = scrolling_column(outer, 600, 450, 10);
  auto* sheet = line_edit(QStringLiteral("Production Script"), "sheetName");
  auto* file = line_edit(qstr(default_export_name(*script_)), "fileName");
  auto* r = new QHBoxLayout;
  r->addWidget(labeled(QStringLiteral("Sheet Name"), sheet));
  r->addWidget(labeled(QStringLiteral("File Name (without .xlsx)"), file));
  col->addLayout(r);
  col->addWidget(divider());
  col->addWidget(heading(QStringLiteral("Select Columns & Customize Headers"), 13));
  struct Row {
    std::string id;
    std::string header;
    QCheckBox* box;
    QLineEdit* edit;
  };
  // The rows are shared with the export handler, which runs long after this function has ended.
  // The widgets in them belong to the dialog.
  auto rows = std::make_shared<std::vector<Row>>();
  for (const auto& c : export_columns()) {
    auto* h = new QHBoxLayout;
    auto* box = new QCheckBox(QString::fromUtf8(c.header));
    box->setObjectName(QStringLiteral("col_%1").arg(QString::fromLatin1(c.id)));
    box->setChecked(c.ticked);
    h->addWidget(box);
    h->addWidget(muted(QStringLiteral("(%1)").arg(QString::fromUtf8(c.description)), 10));
    h->addStretch();
    auto* edit = line_edit(QString::fromUtf8(c.header), "");
    edit->setObjectName(QStringLiteral("header_%1").arg(QString::fromLatin1(c.id)));
    edit->setPlaceholderText(QStringLiteral("Header"));
    edit->setFixedWidth(150);
    edit->setEnabled(c.ticked);
    // An unticked column has its header box disabled but keeps the text, so ticking it again
    // brings back the custom header.
    connect(box, &QCheckBox::toggled, edit, &QLineEdit::setEnabled);
    h->addWidget(edit);
    col->addLayout(h);
    rows->push_back({c.id, c.header, box, edit});
  }
  col->addStretch();
  QPushButton* go = nullptr;
  auto* actions = dialog_actions(d, &go, QStringLiteral("Export"));
  go->setObjectName(QStringLiteral("export"));
  connect(go, &QPushButton::clicked, this, [this, d, rows, sheet, file] {
    std::vector<std::string> ids, headers;
    // ids and headers grow together and must stay the same length, as they are matched by
    // position. With the second of three columns unticked, both hold two entries, for the first
    // and the third. A blank header falls back to the column's default one.
    for (const auto& row : *rows) {
      if (!row.box->isChecked()) continue;
      ids.push_back(row.id);
      const std::string h = to_std(row.edit->text());
      headers.push_back(h.empty() ? row.header : h);
    }
    // The result is not needed here: export_to_excel reports success or failure in the snack bar,
    // and the dialog closes in both cases.
    export_to_excel(to_std(sheet->text()), to_std(file->text()), ids, headers);
    d->accept();
  });
  outer->addLayout(actions);
  d->open();
  return d;
}

// Compares the whole document with the snapshot, so no edit has to set a changed flag. After an
// export, turning the title "A" into "AB" gives false and turning it back gives true. Before the
// first export it is false.
bool ScriptEditorView::exported() const { return exported_doc_ && *exported_doc_ == *script_; }

// Writes the workbook and reports the outcome in the snack bar. Exceptions derived from
// std::exception are caught here and become an empty result, so callers need no try block for
// them.
std::optional<std::filesystem::path> ScriptEditorView::export_to_excel(const std::string& sheet_name,
                                                                       const std::string& file_name,
                                                                       const std::vector<std::string>& columns,
                                                                       const std::vector<std::string>& headers) {
  const auto dir = options_.export_dir.empty() ? config::work_dir() : options_.export_dir;
  try {
    auto path = export_workbook(dir, sheet_name, file_name, *script_, columns, headers, include_voiceover_);
    // Reached only when export_workbook has returned, so a failed export keeps the earlier
    // snapshot. It is a full copy, since the live document goes on changing.
    exported_doc_ = *script_;
    SnackBar::show_file(window(), Tr::plain(QStringLiteral("Exported to ")), qstr(path.string()), options_.open_folder);
    return path;
  } catch (const std::exception& e) {
    SnackBar::show_message(window(), Tr::plain(QStringLiteral("Export failed: ") + qstr(e.what())));
    return std::nullopt;
  }
}

}  // namespace calderix::ui::script
