// The four dialogs behind the Script Generator's tonal buttons. The first three edit the
// generation options and save them on Save; the fourth hosts the character library and
// hands its selection to the screen.
#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

#include "core/util/json_fields.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/script/character_manager_view.h"
#include "ui/script/script_editor_view.h"
#include "ui/script/script_generator_view.h"
#include "ui/script/script_kit.h"

namespace calderix::ui::script {

namespace {

// Builds modal dialogs over the generation options held in options_ and over the character
// library. Each options dialog rereads the settings, fills its controls from options_, and returns
// while it is still open. Nothing is written while the user edits: the Save handler gathers the
// controls into a fresh JSON object, passes it to set_options and then accepts the dialog.
// Cancelling or closing therefore leaves the options alone. The character dialog has no Save step
// and passes selections on through a callback.
const QStringList kVisualStyles = {"Default",
                                   "Studio Ghibli Animation",
                                   "Disney Pixar 3D Animation",
                                   "Hyper-realistic sci-fi",
                                   "90s Anime Style",
                                   "Cyberpunk Neon",
                                   "Pixel Art",
                                   "Watercolor Painting",
                                   "Cartoonish",
                                   "Soft Pastel Colors",
                                   "Lean and Simple 2D",
                                   "Minimalist Japan 2D",
                                   "Simple 2D stick figure animation, doodle style, thick black lines",
                                   "Minimalist black and white hand-drawn sketch",
                                   "Donghua",
                                   "Disaster Movie Cinematic",
                                   "Hollywood Blockbuster",
                                   "Gothic Animation",
                                   "Dynamic ink wash painting"};
// In these lists the visible text is also the stored value, since take() saves currentText().
// Rewording an entry changes what is saved, and an option saved under the old wording no longer
// equals any entry. The chunk sizes are the exception, because they are saved as numbers.
const QStringList kCharacterStyles = {"Default", "Realistic", "Hyper-realistic", "Semi-realistic", "Anthropomorphic",
                                      "Anime", "Manga", "Donghua", "Chibi", "Stick Figure", "2D", "3D", "Cartoon",
                                      "Big Head", "Cute", "Anime-influenced Gothic", "Dark Fantasy Illustration"};
const QStringList kShotTypes = {"Default", "Dynamic Sequence Shots", "Cinematic Wide Shots", "Intimate Close-ups",
                                "First-Person POV", "Sweeping Drone Shots", "Documentary Style", "Handheld/Shaky Cam"};
const QStringList kDimensions = {"Default", "2D", "3D"};
const QStringList kChunkSizes = {"5", "10", "20", "30", "50"};
const QStringList kLanguages = {"None", "English", "Vietnamese", "Japanese", "Spanish", "French",
                                "German", "Chinese (Simplified)", "Chinese (Traditional)", "Korean", "Russian", "Portuguese",
                                "Italian", "Hindi", "Indonesian", "Arabic", "Thai"};
const QStringList kVoices = {"Auto-detect", "Male", "Female"};

// Title row, content column at a fixed width, Cancel and Save. Gives the content layout.
QVBoxLayout* settings_frame(QDialog* d, const QString& icon_name, const QString& icon_color, const QString& title,
                            int width, QPushButton** save) {
  auto* outer = new QVBoxLayout(d);
  outer->setSpacing(14);
  auto* head = new QHBoxLayout;
  head->addWidget(icon_label(icon_name, 20, QColor(icon_color)));
  head->addWidget(heading(title, 16));
  head->addStretch();
  auto* close = icon_button(QStringLiteral("close"), color_hex("text_secondary"), 18, QStringLiteral("Close"));
  close->setObjectName(QStringLiteral("close"));
  // The cross takes the reject path, so the Save handler does not run and the edits are dropped.
  QObject::connect(close, &QPushButton::clicked, d, &QDialog::reject);
  head->addWidget(close);
  outer->addLayout(head);
  auto* content = new QWidget;
  content->setFixedWidth(width);
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);
  outer->addWidget(content);
  outer->addLayout(dialog_actions(d, save));
  return col;
}

// Fills the combo and then selects the entry for the stored option. The key must be the same one
// later given to take(), or the dialog would show one option and save another.
QComboBox* option_combo(const QStringList& items, const json& options, const char* key, const char* name) {
  auto* c = combo(items);
  c->setObjectName(QString::fromLatin1(name));
  set_combo_value(c, qstr(jf::scalar_text(options, key)));
  return c;
}

// The dropdown's value, or the stored one while nothing is selected.
void take(json& out, const json& options, const char* key, const QComboBox* c) {
  if (c->currentIndex() >= 0)
    out[key] = to_std(c->currentText());
  else if (options.contains(key))
    out[key] = options.at(key);
}

// Equal stretch factors share the row's width between the two widgets. The layout starts without a
// parent; adding it to the content column gives both it and its widgets their owner.
QHBoxLayout* pair(QWidget* a, QWidget* b) {
  auto* h = new QHBoxLayout;
  h->setSpacing(10);
  h->addWidget(a, 1);
  h->addWidget(b, 1);
  return h;
}

}  // namespace

// Turns free text into a usable scene count. Text that is not an integer gives 5, and numbers are
// held to 1 through 200: "abc" gives 5, "0" gives 1, "500" gives 200. Clamping happens in long
// long, before the cast, so a huge number cannot wrap around when narrowed to int.
int parse_min_scenes(const std::string& typed) {
  auto n = py::py_int(text::strip(typed));
  if (!n) return 5;
  return static_cast<int>(std::clamp<long long>(*n, 1, 200));
}

QDialog* ScriptGeneratorView::open_visual_style_dialog() {
  // This has to come before the combos are built, because they copy their selection from options_
  // once and do not follow later changes.
  reread_settings();  // a file changed since shows in the dialog as it holds it
  auto* d = make_dialog(this, QStringLiteral("Visual Style Settings"));
  d->setObjectName(QStringLiteral("visualStyleDialog"));
  QPushButton* save = nullptr;
  auto* col = settings_frame(d, QStringLiteral("palette"), QStringLiteral("#7c3aed"), QStringLiteral("Visual Style Settings"),
                             480, &save);
  auto* visual = option_combo(kVisualStyles, options_, "visual_style", "visualStyle");
  auto* shot = option_combo(kShotTypes, options_, "shot_type", "shotType");
  auto* dimension = option_combo(kDimensions, options_, "dimension", "dimension");
  auto* character = option_combo(kCharacterStyles, options_, "character_style", "characterStyle");
  col->addLayout(pair(labeled(QStringLiteral("Visual Style"), visual), labeled(QStringLiteral("Shot Type"), shot)));
  col->addLayout(pair(labeled(QStringLiteral("Dimension"), dimension), labeled(QStringLiteral("Character Style"), character)));
  // The handler runs long after this function has returned, so it copies the widget pointers
  // instead of referring to locals. The widgets belong to the dialog, as does the Save button that
  // triggers it, so they are there whenever it can be clicked.
  connect(save, &QPushButton::clicked, this, [=, this] {
    json values = json::object();
    take(values, options_, "visual_style", visual);
    take(values, options_, "shot_type", shot);
    take(values, options_, "dimension", dimension);
    take(values, options_, "character_style", character);
    set_options(values);
    d->accept();
  });
  // open() shows the dialog and returns at once, so the caller receives a dialog that is still
  // being edited, not a result.
  d->open();
  return d;
}

QDialog* ScriptGeneratorView::open_scene_settings_dialog() {
  reread_settings();  // a file changed since shows in the dialog as it holds it
  auto* d = make_dialog(this, QStringLiteral("Scene Settings"));
  d->setObjectName(QStringLiteral("sceneSettingsDialog"));
  QPushButton* save = nullptr;
  auto* col = settings_frame(d, QStringLiteral("movie"), QStringLiteral("#3b82f6"), QStringLiteral("Scene Settings"), 500, &save);
  auto* mode = new QComboBox;
  mode->setObjectName(QStringLiteral("sceneCountMode"));
  // Each item carries its stored value as item data, apart from the label. The labels can be
  // reworded without touching saved options, but the data strings must stay as they are.
  mode->addItem(QStringLiteral("Auto (AI Decides)"), QStringLiteral("auto"));
  mode->addItem(QStringLiteral("Calculated (~8s/scene)"), QStringLiteral("calculated"));
  mode->addItem(QStringLiteral("Minimum Scenes"), QStringLiteral("min"));
  // findData gives -1 for a stored mode that is not listed, which leaves the combo with no
  // selection; the Save handler allows for that.
  mode->setCurrentIndex(mode->findData(qstr(jf::scalar_text(options_, "scene_count_mode"))));
  auto* ratio = option_combo(aspect_ratios(), options_, "aspect_ratio", "aspectRatio");
  col->addLayout(pair(labeled(QStringLiteral("Scene Count Mode"), mode), labeled(QStringLiteral("Aspect Ratio"), ratio)));

  auto* chunk = option_combo(kChunkSizes, options_, "max_scenes_per_chunk", "maxScenesPerChunk");
  auto* min_edit = new QLineEdit(qstr(jf::scalar_text(options_, "min_scenes")));
  min_edit->setObjectName(QStringLiteral("minScenes"));
  min_edit->setPlaceholderText(QStringLiteral("5-200"));
  // This is only a hint to on-screen keyboards and does not restrict typing, so parse_min_scenes
  // still has to cope with any text.
  min_edit->setInputMethodHints(Qt::ImhDigitsOnly);
  // The field and its suffix share one widget so that they take a single label and are hidden
  // together.
  auto* min_box = new QWidget;
  auto* mb = new QHBoxLayout(min_box);
  mb->setContentsMargins(0, 0, 0, 0);
  mb->addWidget(min_edit, 1);
  mb->addWidget(muted(QStringLiteral("scenes"), 12));
  auto* min_labeled = labeled(QStringLiteral("Min Scenes"), min_box);
  auto* chunk_row = new QHBoxLayout;
  chunk_row->setSpacing(10);
  chunk_row->addWidget(labeled(QStringLiteral("Max Scenes/Chunk"), chunk), 1);
  chunk_row->addWidget(min_labeled, 1);
  col->addLayout(chunk_row);
  auto* presets = new QWidget;
  presets->setObjectName(QStringLiteral("presets"));
  auto* pr = new QHBoxLayout(presets);
  pr->setContentsMargins(0, 0, 0, 0);
  auto* presets_label = new QLabel(QStringLiteral("Presets:"));
  presets_label->setStyleSheet(QStringLiteral("font-size:11px;color:#94a3b8;"));
  pr->addWidget(presets_label);
  // The buttons only fill in the field, so a preset goes through the same parsing on Save as typed
  // text. The handler may keep the pointer n after the loop because it points to a string literal.
  for (const char* n : {"5", "10", "20", "50", "100"}) {
    auto* b = flat_button(QString::fromLatin1(n), color_hex("accent_purple"));
    b->setObjectName(QStringLiteral("preset_%1").arg(QString::fromLatin1(n)));
    connect(b, &QPushButton::clicked, min_edit, [min_edit, n] { min_edit->setText(QString::fromLatin1(n)); });
    pr->addWidget(b);
  }
  pr->addStretch();
  col->addWidget(presets);
  // Shows the minimum field and its presets only in "min" mode. With nothing selected the item
  // data is empty, so both stay hidden.
  auto show_mode = [mode, min_labeled, presets] {
    const bool min = mode->currentData().toString() == QStringLiteral("min");
    min_labeled->setVisible(min);
    presets->setVisible(min);
  };
  // The initial selection was made before the signal is connected, so the first state has to be
  // applied by hand.
  show_mode();
  connect(mode, &QComboBox::currentIndexChanged, d, show_mode);
  auto* context = new QPlainTextEdit(qstr(jf::scalar_text(options_, "overall_context")));
  context->setObjectName(QStringLiteral("overallContext"));
  context->setFixedHeight(76);
  col->addWidget(labeled(QStringLiteral("Overall Context / World Setting"), context));

  connect(save, &QPushButton::clicked, this, [=, this] {
    json values = json::object();
    if (mode->currentIndex() >= 0) values["scene_count_mode"] = to_std(mode->currentData().toString());
    take(values, options_, "aspect_ratio", ratio);
    // Saved as an integer, which is why take() is not used here: it would store the text "20"
    // instead of the number 20.
    if (chunk->currentIndex() >= 0) values["max_scenes_per_chunk"] = chunk->currentText().toInt();
    // The mode in effect is the selected one, or the stored one when nothing is selected. The
    // minimum is saved only when that mode is "min": typing 80 and then switching to Auto leaves
    // min_scenes out of the saved values.
    const std::string chosen = values.contains("scene_count_mode") ? values["scene_count_mode"].get<std::string>()
                                                                    : jf::scalar_text(options_, "scene_count_mode");
    if (chosen == "min") values["min_scenes"] = parse_min_scenes(to_std(min_edit->text()));
    // Written even when empty, so clearing the box clears the stored context.
    values["overall_context"] = to_std(context->toPlainText());
    set_options(values);
    d->accept();
  });
  d->open();
  return d;
}

QDialog* ScriptGeneratorView::open_audio_settings_dialog() {
  reread_settings();  // a file changed since shows in the dialog as it holds it
  auto* d = make_dialog(this, QStringLiteral("Audio Settings"));
  d->setObjectName(QStringLiteral("audioSettingsDialog"));
  QPushButton* save = nullptr;
  auto* col = settings_frame(d, QStringLiteral("volume_up"), QStringLiteral("#06b6d4"), QStringLiteral("Audio Settings"), 450, &save);
  auto* box = new QFrame;
  box->setObjectName(QStringLiteral("audioModeBox"));
  // The selector names the box because QLabel is itself a QFrame: a plain QFrame rule would draw
  // the border and background around the caption too.
  box->setStyleSheet(QStringLiteral("QFrame#audioModeBox{background:#1f2544;border:1px solid %1;border-radius:6px;}")
                         .arg(color_hex("bg_hover")));
  auto* bl = new QVBoxLayout(box);
  bl->setContentsMargins(10, 10, 10, 10);
  auto* cap = new QLabel(QStringLiteral("Audio Mode"));
  cap->setStyleSheet(QStringLiteral("font-size:11px;font-weight:500;background:transparent;"));
  bl->addWidget(cap);
  auto* radios = new QHBoxLayout;
  radios->setSpacing(20);
  auto* narrator = new QRadioButton(QStringLiteral("Narrator (Voiceover)"));
  narrator->setObjectName(QStringLiteral("narrator"));
  auto* dialogue = new QRadioButton(QStringLiteral("Dialogue Only"));
  dialogue->setObjectName(QStringLiteral("dialogue"));
  auto* group = new QButtonGroup(d);
  group->addButton(narrator);
  group->addButton(dialogue);
  const std::string mode = jf::scalar_text(options_, "audio_mode");
  // A stored mode that is neither of the two leaves both buttons unchecked. Save then leaves
  // audio_mode out of the values unless the user picks one.
  narrator->setChecked(mode == "narrator");
  dialogue->setChecked(mode == "dialogue");
  radios->addWidget(narrator);
  radios->addWidget(dialogue);
  radios->addStretch();
  bl->addLayout(radios);
  col->addWidget(box);
  // The option keys differ from the captions: "Output Language" is stored as subtitle_language and
  // "Narrator Voice" as voiceover_gender.
  auto* language = option_combo(kLanguages, options_, "subtitle_language", "outputLanguage");
  auto* voice = option_combo(kVoices, options_, "voiceover_gender", "narratorVoice");
  col->addLayout(pair(labeled(QStringLiteral("Output Language"), language), labeled(QStringLiteral("Narrator Voice"), voice)));
  connect(save, &QPushButton::clicked, this, [=, this] {
    json values = json::object();
    if (narrator->isChecked()) values["audio_mode"] = "narrator";
    if (dialogue->isChecked()) values["audio_mode"] = "dialogue";
    take(values, options_, "subtitle_language", language);
    take(values, options_, "voiceover_gender", voice);
    set_options(values);
    d->accept();
  });
  d->open();
  return d;
}

// Unlike the other dialogs, this one neither rereads the settings nor collects values at the end.
// The view gets the API key and character options when it is built, and each list it passes to the
// callback goes straight to set_selected_characters. Close only dismisses the dialog.
QDialog* ScriptGeneratorView::open_characters_dialog() {
  auto* d = make_dialog(this, QStringLiteral("👥 Character Manager"));
  d->setObjectName(QStringLiteral("charactersDialog"));
  auto* outer = new QVBoxLayout(d);
  outer->addWidget(heading(QStringLiteral("👥 Character Manager"), 18));
  // The callback holds a guarded pointer, which turns null when the screen is destroyed, so a late
  // call does nothing instead of reaching a deleted object.
  QPointer<ScriptGeneratorView> self(this);
  auto* view = new CharacterManagerView(
      d,
      [self](const json& list) {
        if (self) self->set_selected_characters(list);
      },
      api_key_, options_cfg_.characters);
  view->setFixedSize(900, 600);
  outer->addWidget(view);
  auto* actions = new QHBoxLayout;
  actions->addStretch();
  auto* close = filled_button(QStringLiteral("Close"));
  close->setObjectName(QStringLiteral("close"));
  connect(close, &QPushButton::clicked, d, &QDialog::accept);
  actions->addWidget(close);
  outer->addLayout(actions);
  d->open();
  return d;
}

}  // namespace calderix::ui::script
