/*
 * Shows the character library as a searchable grid of cards, lets the user pick characters for the
 * script and edits the library file behind them. The view keeps the last loaded library in
 * library_ and the picked records in selected_; rebuild() throws away the area below the search
 * box and builds it again from that state. Saves, deletes and imports go to the file through
 * models::CharacterLibrary first, and the library returned by a successful write replaces library_
 * before the next rebuild. The edit dialog works on the view's members directly and can fill its
 * fields from an image through a background AI call. Changes to the selection are passed to the
 * owner's callback.
 */
#include "ui/script/character_manager_view.h"

#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <fstream>
#include <sstream>

#include "core/ai/character_generator.h"
#include "core/config.h"
#include "core/util/error.h"
#include "core/util/json_fields.h"
#include "core/util/json_store.h"
#include "core/util/text.h"
#include "core/models/character_library.h"
#include "ui/components/async_call.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/script/character_library.h"
#include "ui/components/flow_layout.h"
#include "ui/script/script_kit.h"

namespace calderix::ui::script {

namespace {

// Used twice, and the two uses must agree: as the maximum width of a card and, together with the
// gap, as the step by which grid_columns() divides the available width.
constexpr int kTileWidth = 300;
constexpr int kTileGap = 10;

// Labels and input fields both read records through this, so a missing value turns into the given
// fallback, an empty text unless the caller names another one.
QString field_text(const json& r, const char* key, const char* fallback = "") {
  return qstr(jf::scalar_text(r, key, fallback));
}


// Opened in binary mode because images pass through here as well as JSON, and text mode may
// translate line ends. A file that cannot be opened throws with the bare file name in the message,
// not the whole path; import_library() catches that and shows it. An empty file gives an empty
// string.
std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error::not_found("cannot open " + path.filename().string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// ---- create / edit dialog ----------------------------------------------------------------

class CharacterEditDialog : public QDialog {
 public:
  // Without a record the dialog creates a character, with one it edits a private copy, so nothing
  // the user types reaches the view before save() succeeds.
  CharacterEditDialog(CharacterManagerView* view, std::optional<json> record)
      : QDialog(view), view_(view), record_(std::move(record)) {
    setObjectName(QStringLiteral("characterEditDialog"));
    setModal(true);
    // The dialog deletes itself once closed, so the pointer handed out by open_editor() must not
    // be used after that.
    setAttribute(Qt::WA_DeleteOnClose);
    const QString title = record_ ? QStringLiteral("Edit Character") : QStringLiteral("Create Character");
    setWindowTitle(title);
    setStyleSheet(QStringLiteral("QDialog{background:%1;}").arg(color_hex("bg_card")));
    auto* outer = new QVBoxLayout(this);
    auto* title_row = new QHBoxLayout;
    title_row->addWidget(heading(title, 18));
    title_row->addStretch();
    auto* close = icon_button(QStringLiteral("close"), color_hex("text_secondary"), 18, QStringLiteral("Close"));
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    title_row->addWidget(close);
    outer->addLayout(title_row);

    auto* col = scrolling_column(outer, 550, 450, 12);

    // AI box
    auto* ai = new QFrame;
    ai->setObjectName(QStringLiteral("aiBox"));
    ai->setStyleSheet(QStringLiteral("QFrame#aiBox{background:#1f2544;border:1px solid %1;border-radius:8px;}")
                          .arg(color_hex("bg_hover")));
    auto* ail = new QHBoxLayout(ai);
    ail->setContentsMargins(12, 12, 12, 12);
    preview_ = new QLabel;
    preview_->setFixedSize(80, 80);
    preview_->setAlignment(Qt::AlignCenter);
    preview_->setStyleSheet(QStringLiteral("QLabel{background:#161b36;border-radius:8px;}"));
    preview_->setPixmap(ui::icon(QStringLiteral("image"), 36, QColor("#64748b")).pixmap(36, 36));
    ail->addWidget(preview_);
    auto* aic = new QVBoxLayout;
    auto* ai_head = new QHBoxLayout;
    ai_head->addWidget(heading(QStringLiteral("🤖 AI Generate from Image"), 13));
    ring_ = new QProgressBar;
    // Equal minimum and maximum put a QProgressBar into its busy state, which suits a request
    // whose progress is unknown.
    ring_->setRange(0, 0);
    ring_->setFixedSize(60, 6);
    ring_->hide();
    ai_head->addWidget(ring_);
    ai_head->addStretch();
    aic->addLayout(ai_head);
    status_ = muted(QString(), 12);
    status_->setObjectName(QStringLiteral("aiStatus"));
    status_->setWordWrap(true);
    aic->addWidget(status_);
    auto* ai_buttons = new QHBoxLayout;
    auto* pick = outlined_button(QStringLiteral("📷 Select Image"));
    pick->setObjectName(QStringLiteral("selectImage"));
    connect(pick, &QPushButton::clicked, this, [this] { choose_image(); });
    ai_buttons->addWidget(pick);
    auto* gen = tonal_button(QStringLiteral("✨ Generate with AI"));
    gen->setObjectName(QStringLiteral("generateAi"));
    connect(gen, &QPushButton::clicked, this, [this] { generate_with_ai(); });
    ai_buttons->addWidget(gen);
    ai_buttons->addStretch();
    aic->addLayout(ai_buttons);
    ail->addLayout(aic, 1);
    col->addWidget(ai);
    col->addWidget(divider());

    // A new character starts from an empty object, so the code below fills the fields the same way
    // in both modes and the fallbacks supply the initial values.
    const json r = record_.value_or(json::object());
    auto line = [&](const char* name, const QString& value) {
      auto* e = new QLineEdit(value);
      e->setObjectName(QString::fromLatin1(name));
      return e;
    };
    // Places one or two widgets side by side at equal stretch; a null second widget leaves the
    // whole row to the first, as for the description and the height.
    auto row = [&](QWidget* a, QWidget* b) {
      auto* h = new QHBoxLayout;
      h->setSpacing(12);
      h->addWidget(a, 1);
      if (b) h->addWidget(b, 1);
      col->addLayout(h);
    };
    const json& details = jf::object_or_empty(r, "details");
    name_ = line("name", field_text(r, "name"));
    type_ = combo({"Realistic", "Anime", "3D", "Cartoon", "Stick Figure"});
    type_->setObjectName(QStringLiteral("type"));
    set_combo_value(type_, field_text(r, "type", "Realistic"));
    // The error label goes into the layout of the labelled box itself, so it appears right under
    // the name field and not below the whole row. It stays hidden until save() finds the name
    // blank.
    auto* name_box = labeled(QStringLiteral("Name *"), name_);
    name_error_ = new QLabel;
    name_error_->setObjectName(QStringLiteral("nameError"));
    name_error_->setStyleSheet(QStringLiteral("color:%1;font-size:11px;").arg(color_hex("error")));
    name_error_->hide();
    name_box->layout()->addWidget(name_error_);
    row(name_box, labeled(QStringLiteral("Type"), type_));
    gender_ = combo({"Male", "Female", "Non-binary", "Robot", "Creature"});
    gender_->setObjectName(QStringLiteral("gender"));
    set_combo_value(gender_, field_text(r, "gender"));
    age_ = line("age", field_text(r, "age"));
    row(labeled(QStringLiteral("Gender"), gender_), labeled(QStringLiteral("Age"), age_));
    occupation_ = line("occupation", field_text(r, "occupation"));
    personality_ = line("personality", field_text(r, "personality"));
    row(labeled(QStringLiteral("Occupation"), occupation_), labeled(QStringLiteral("Personality"), personality_));
    description_ = new QPlainTextEdit(field_text(r, "description"));
    description_->setObjectName(QStringLiteral("description"));
    description_->setFixedHeight(64);
    row(labeled(QStringLiteral("Description"), description_), nullptr);
    col->addWidget(heading(QStringLiteral("Appearance"), 13));
    const json& hair = jf::object_or_empty(details, "hair");
    hair_style_ = line("hair_style", field_text(hair, "style"));
    hair_color_ = line("hair_color", field_text(hair, "color"));
    row(labeled(QStringLiteral("Hair Style"), hair_style_), labeled(QStringLiteral("Hair Color"), hair_color_));
    eye_color_ = line("eye_color", field_text(jf::object_or_empty(details, "eyes"), "color"));
    skin_color_ = line("skin_color", field_text(r, "skin.color"));
    row(labeled(QStringLiteral("Eye Color"), eye_color_), labeled(QStringLiteral("Skin Color"), skin_color_));
    height_ = line("height", field_text(r, "height"));
    row(labeled(QStringLiteral("Height"), height_), nullptr);
    col->addStretch();

    // Sits in the outer layout, outside the scrolling column, so a failed save is visible wherever
    // the fields are scrolled to.
    save_error_ = new QLabel;
    save_error_->setObjectName(QStringLiteral("saveError"));
    save_error_->setWordWrap(true);
    save_error_->setStyleSheet(QStringLiteral("color:%1;").arg(color_hex("error")));
    save_error_->hide();
    outer->addWidget(save_error_);
    // dialog_actions() hands the button back through this pointer, so the connect below has to
    // come after that call.
    QPushButton* save_btn = nullptr;
    outer->addLayout(dialog_actions(this, &save_btn));
    connect(save_btn, &QPushButton::clicked, this, [this] { save(); });
    name_->setFocus();
  }

  // The picker from the options, when set, replaces the system file dialog. Only the path is
  // stored here; the bytes are read when generation starts, so the file must still exist then.
  void choose_image() {
    const QString file = view_->options_.pick_image_file
                             ? view_->options_.pick_image_file(this)
                             : QFileDialog::getOpenFileName(this, QStringLiteral("Select Image"), QString(),
                                                            QStringLiteral("Images (*.png *.jpg *.jpeg *.webp)"));
    // A cancelled file dialog returns an empty name, and the image chosen before stays in place.
    if (file.isEmpty()) return;
    image_ = file;
    QPixmap pm(file);
    // An image Qt cannot decode leaves the old preview on show, but its path is already in image_
    // and will be used for generation.
    if (!pm.isNull()) {
      // Expanding scales the shorter side to 80 and lets the longer one run over, then copy() cuts
      // it off. A 400x200 image becomes 160x80, of which the left 80 columns are kept, so the
      // preview is filled without distortion.
      pm = pm.scaled(80, 80, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation).copy(0, 0, 80, 80);
      QPixmap rounded(80, 80);
      // A new QPixmap has undefined content, so without this fill the corners outside the rounded
      // clip could show rubbish.
      rounded.fill(Qt::transparent);
      QPainter p(&rounded);
      p.setRenderHint(QPainter::Antialiasing);
      QPainterPath clip;
      clip.addRoundedRect(0, 0, 80, 80, 8, 8);
      p.setClipPath(clip);
      p.drawPixmap(0, 0, pm);
      // Ends painting before the pixmap is handed over, since a pixmap should not be shared while
      // a painter is still active on it.
      p.end();
      preview_->setPixmap(rounded);
    }
  }

  // Sets text and colour together, as the style sheet is replaced as a whole and must repeat the
  // font size and background each time.
  void set_status(const QString& text, const QString& color) {
    status_->setText(text);
    status_->setStyleSheet(QStringLiteral("font-size:12px;color:%1;background:transparent;").arg(color));
  }

  // Checks for an image first and for the key second, each with its own message, and starts no
  // request if either is missing. A successful result only fills the input fields; the library
  // stays unchanged until the user saves.
  void generate_with_ai() {
    if (image_.isEmpty()) return set_status(QStringLiteral("⚠️ Please select an image first"), QStringLiteral("orange"));
    if (view_->api_key_.empty())
      return set_status(QStringLiteral("⚠️ API Key not set. Enter in main form first."), color_hex("error"));
    ring_->show();
    set_status(QStringLiteral("🔄 Analyzing image with Gemini AI..."), QStringLiteral("#7c3aed"));
    // Path, key and address are copied here, on the UI thread, so the background job works on its
    // own values and never touches the dialog or the view.
    const std::filesystem::path path = image_.toStdString();
    const std::string key = view_->api_key_;
    const std::string url = view_->options_.gemini_url;
    run_in_background(
        this, [path, key, url] { return ai::generate_character(read_file_bytes(path), "image", key, url); },
        [this](const json& c) {
          ring_->hide();
          fill_from(c);
          set_status(QStringLiteral("✅ Character generated successfully!"), color_hex("success"));
        },
        [this](const std::string& error) {
          ring_->hide();
          // The status line shows just the beginning of the error, cut at 50 by text::left,
          // because it shares a small box with the preview and the buttons.
          set_status(QStringLiteral("❌ Error: ") + qstr(text::left(error, 50)), color_hex("error"));
        });
  }

  // Overwrites the whole form: a value the result lacks empties its field, and a missing type
  // becomes "Realistic". What the user typed before is not kept.
  void fill_from(const json& c) {
    name_->setText(field_text(c, "name"));
    set_combo_value(type_, field_text(c, "type", "Realistic"));
    set_combo_value(gender_, field_text(c, "gender"));
    age_->setText(field_text(c, "age"));
    occupation_->setText(field_text(c, "occupation"));
    personality_->setText(field_text(c, "personality"));
    description_->setPlainText(field_text(c, "description"));
    height_->setText(field_text(c, "height"));
    const json& details = jf::object_or_empty(c, "details");
    hair_style_->setText(field_text(jf::object_or_empty(details, "hair"), "style"));
    hair_color_->setText(field_text(jf::object_or_empty(details, "hair"), "color"));
    eye_color_->setText(field_text(jf::object_or_empty(details, "eyes"), "color"));
    // The skin colour is accepted in two places: under "skin.color" in the result itself and, if
    // that gives nothing, as the colour of the "skin" object in the details.
    QString skin = field_text(c, "skin.color");
    if (skin.isEmpty()) skin = field_text(jf::object_or_empty(details, "skin"), "color");
    skin_color_->setText(skin);
  }

  // Collects the form as one flat object, the shape that both new_record_from_fields() and
  // edit_patch_from_fields() take. Hair and eye values are flat keys here, although the dialog
  // reads them from nested objects in the details. The text goes in as typed, without trimming.
  json fields() const {
    return json{{"name", to_std(name_->text())},
                {"type", to_std(combo_value(type_, QString()))},
                {"gender", to_std(combo_value(gender_, QString()))},
                {"age", to_std(age_->text())},
                {"occupation", to_std(occupation_->text())},
                {"personality", to_std(personality_->text())},
                {"description", to_std(description_->toPlainText())},
                {"height", to_std(height_->text())},
                {"hair_style", to_std(hair_style_->text())},
                {"hair_color", to_std(hair_color_->text())},
                {"eye_color", to_std(eye_color_->text())},
                {"skin_color", to_std(skin_color_->text())}};
  }

  // Validates, writes to the file and only then updates the view and closes. If the name is blank
  // or the write fails, the dialog stays open with its input intact and shows the reason.
  void save() {
    // The name is stripped for this test only, so a name of nothing but spaces is refused while
    // spaces around a real name still reach fields().
    if (text::strip(to_std(name_->text())).empty()) {
      name_error_->setText(QStringLiteral("Name is required"));
      name_error_->show();
      return;
    }
    name_error_->hide();
    const json f = fields();
    // The id decides between the two writes: it is empty for a new character, which is added,
    // while an existing id has the patch merged into its record.
    const std::string id = record_ ? jf::string_or(*record_, "id") : std::string();
    const models::CharacterLibrary library(view_->path_);
    const models::LibraryWrite w =
        id.empty() ? library.add(new_record_from_fields(f)) : library.merge(id, edit_patch_from_fields(f));
    if (!w.ok) {
      save_error_->setText(QStringLiteral("❌ Save failed: ") + qstr(w.error));
      save_error_->show();
      return;
    }
    // The write returns the library as it now stands, which saves loading the file again. The
    // error of an earlier load is dropped with it, as the file has just been written.
    view_->library_ = std::move(w.library);
    view_->unreadable_.reset();
    SnackBar::show_message(view_->window(), Tr::plain(QStringLiteral("✅ Character saved")));
    // The rebuild replaces the cards behind the dialog but not the dialog itself, whose parent is
    // the view and not content_. accept() comes last because closing also schedules the dialog for
    // deletion.
    view_->rebuild();
    accept();
  }

 private:
  // Not owned. The view is also the Qt parent, so it outlives the dialog.
  CharacterManagerView* view_;
  // Holds no value while a new character is being created; save() reads only the id from it.
  std::optional<json> record_;
  // Path of the image picked last, empty until one is picked; generate_with_ai() refuses to run
  // while it is empty.
  QString image_;
  QLabel* preview_ = nullptr;
  QProgressBar* ring_ = nullptr;
  QLabel* status_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLabel* name_error_ = nullptr;
  QLabel* save_error_ = nullptr;
  QComboBox* type_ = nullptr;
  QComboBox* gender_ = nullptr;
  QLineEdit* age_ = nullptr;
  QLineEdit* occupation_ = nullptr;
  QLineEdit* personality_ = nullptr;
  QPlainTextEdit* description_ = nullptr;
  QLineEdit* hair_style_ = nullptr;
  QLineEdit* hair_color_ = nullptr;
  QLineEdit* eye_color_ = nullptr;
  QLineEdit* skin_color_ = nullptr;
  QLineEdit* height_ = nullptr;
};

// ---- the view ------------------------------------------------------------------------------

CharacterManagerView::CharacterManagerView(QWidget* parent, SelectionCallback on_characters_changed,
                                           std::string api_key, Options options)
    : QWidget(parent),
      on_changed_(std::move(on_characters_changed)),
      api_key_(std::move(api_key)),
      options_(std::move(options)) {
  setObjectName(QStringLiteral("characterManager"));
  // Fixed for the life of the view: loading, saving, deleting and importing all open this same
  // path.
  path_ = options_.library_path.empty() ? models::character_library_file() : options_.library_path;
  {
    // library_ and unreadable_ come from the same load and belong together, the second holding the
    // reason when the file could not be read.
    models::LibraryRead read = models::CharacterLibrary(path_).load();
    library_ = std::move(read.library);
    unreadable_ = std::move(read.unreadable);
  }

  auto* col = scrolling_page(this, 10, 15);

  auto* header = new QHBoxLayout;
  header->addWidget(heading(QStringLiteral("Character Manager"), 24));
  header->addStretch();
  // One table entry for each header button. A null run stands for "Add New": open_editor() takes
  // an argument and returns a dialog, so it does not fit this pointer type and is called
  // separately below.
  struct HeaderAction {
    const char* text;
    const char* name;
    void (CharacterManagerView::*run)();
  };
  const HeaderAction actions[] = {{"➕ Add New", "addNew", nullptr},
                                  {"📥 Import", "import", &CharacterManagerView::import_library},
                                  {"📤 Export JSON", "exportJson", &CharacterManagerView::export_json},
                                  {"📊 Export Excel", "exportExcel", &CharacterManagerView::export_excel}};
  for (const auto& a : actions) {
    auto* b = a.run ? outlined_button(QString::fromUtf8(a.text)) : filled_button(QString::fromUtf8(a.text));
    b->setObjectName(QString::fromLatin1(a.name));
    // Copied out because the lambda outlives the local table that `a` refers to.
    const auto run = a.run;
    connect(b, &QPushButton::clicked, this, [this, run] {
      if (run)
        (this->*run)();
      else
        open_editor();
    });
    header->addWidget(b);
  }
  col->addLayout(header);
  col->addWidget(divider());

  search_ = new QLineEdit;
  search_->setObjectName(QStringLiteral("search"));
  search_->setPlaceholderText(QStringLiteral("Search by name, type, or description"));
  search_->addAction(ui::icon(QStringLiteral("search"), 18, color("text_secondary")), QLineEdit::LeadingPosition);
  // textChanged also fires when the text is set by code, so typing and set_search() end up on the
  // same path.
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& t) { set_search(t); });
  col->addWidget(labeled(QStringLiteral("🔍 Search Characters..."), search_));

  // Stays for good while rebuild() swaps the content inside it. The search box lies outside, so it
  // keeps its focus and cursor while the results change with each keystroke.
  body_ = new QVBoxLayout;
  body_->setSpacing(15);
  col->addLayout(body_);
  col->addStretch();
  rebuild();
}

// Works for callers as well as for typing. If the box shows other text, setText() fires
// textChanged and comes back in here once; that inner call finds the texts equal, which ends the
// recursion.
void CharacterManagerView::set_search(const QString& query) {
  query_ = to_std(query);
  if (search_->text() != query) search_->setText(query);
  rebuild();
}

// Compares ids and not whole records, so a character still counts as selected after its other
// fields were edited.
bool CharacterManagerView::is_selected(const json& record) const {
  const std::string id = jf::scalar_text(record, "id");
  for (const auto& s : selected_)
    if (jf::scalar_text(s, "id") == id) return true;
  return false;
}

// The callback is optional. It gets the whole current selection, not just the record that changed.
void CharacterManagerView::notify() {
  if (on_changed_) on_changed_(selected_);
}

// Adding appends a copy of the record, so the selection keeps the order in which characters were
// picked. Removal is left to remove_from_selection(), which notifies and rebuilds itself; hence
// the early return, without which both would happen twice.
void CharacterManagerView::toggle_selection(const json& record) {
  if (is_selected(record)) {
    remove_from_selection(jf::scalar_text(record, "id"));
    return;
  }
  selected_.push_back(record);
  notify();
  rebuild();
}

// Builds a new array without the id, so an id that is not in the selection changes nothing, though
// the callback and the rebuild still run.
void CharacterManagerView::remove_from_selection(const std::string& id) {
  json kept = json::array();
  for (const auto& s : selected_)
    if (jf::scalar_text(s, "id") != id) kept.push_back(s);
  selected_ = std::move(kept);
  notify();
  rebuild();
}

int CharacterManagerView::grid_columns() const {
  // As many columns as keep every tile at most kTileWidth wide.
  const int avail = std::max(width() - 40, kTileWidth);
  // Division rounded up by the tile step of 310. A view 1000 wide leaves 960, and (960 + 309) /
  // 310 gives 4 columns; one that is 340 wide or less leaves 300 and gets a single column.
  return std::max(1, (avail + kTileWidth + kTileGap - 1) / (kTileWidth + kTileGap));
}

// Loads the file again each time the view appears, as it may have been changed elsewhere in the
// meantime, for example through the local API. If neither the records nor the read error differ,
// the existing widgets are kept.
void CharacterManagerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  models::LibraryRead now = models::CharacterLibrary(path_).load();
  if (now.library == library_ && now.unreadable == unreadable_) return;
  library_ = std::move(now.library);
  unreadable_ = std::move(now.unreadable);
  rebuild();
}

void CharacterManagerView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Cards stretch by themselves, so only a different column count needs a rebuild. The zero timer
  // puts it off until the event loop runs again, so that widgets are not replaced in the middle of
  // the resize.
  if (grid_columns() != built_columns_) QTimer::singleShot(0, this, [this] { rebuild(); });
}

// The one place that turns the state into widgets. Code that changes the library, the query or the
// selection has to call it afterwards, as the cards do not follow the data on their own.
void CharacterManagerView::rebuild() {
  // Must not be a plain delete: rebuild() often runs inside a click on a button or card within
  // content_. The widget that sent the signal, and the lambda whose captured record or id is still
  // in use, have to survive until that call has returned.
  if (content_) content_->deleteLater();
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("characterContent"));
  auto* col = new QVBoxLayout(content_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(15);
  const json shown = filter_library(library_, query_);
  // Remembered for resizeEvent(), which compares it with the count for the new width.
  built_columns_ = grid_columns();
  // Reached for an empty library and also when the query matches nothing. A read error takes over
  // both lines, with its reason in the second.
  if (shown.empty()) {
    auto* empty = new QWidget;
    empty->setObjectName(QStringLiteral("emptyLibrary"));
    empty->setFixedHeight(150);
    auto* el = new QVBoxLayout(empty);
    el->setAlignment(Qt::AlignCenter);
    auto* icon = icon_label(QStringLiteral("person_off"), 40, color("text_muted"));
    el->addWidget(icon, 0, Qt::AlignHCenter);
    auto* t1 = muted(unreadable_ ? QStringLiteral("⚠️ The character library could not be read")
                                 : QStringLiteral("No characters in library"),
                     14);
    t1->setObjectName(QStringLiteral("emptyText"));
    el->addWidget(t1, 0, Qt::AlignHCenter);
    auto* t2 = muted(unreadable_ ? qstr(*unreadable_) : QStringLiteral("Click 'Add New' to create one"), 12);
    t2->setObjectName(QStringLiteral("emptyHint"));
    t2->setWordWrap(true);
    el->addWidget(t2, 0, Qt::AlignHCenter);
    col->addWidget(empty);
  } else {
    // Counts the records that match the search, not the whole library.
    auto* count = heading(QStringLiteral("📚 Library (%1 characters)").arg(shown.size()), 14);
    count->setObjectName(QStringLiteral("libraryCount"));
    col->addWidget(count);
    auto* grid_box = new QWidget;
    grid_box->setObjectName(QStringLiteral("characterGrid"));
    auto* grid = new QGridLayout(grid_box);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(kTileGap);
    int i = 0;
    for (const auto& r : shown) {
      // Fills the grid row by row: with 3 columns, the card with index 4 goes to row 1, column 1.
      grid->addWidget(build_card(r), i / built_columns_, i % built_columns_);
      ++i;
    }
    // Columns without a card get a stretch too, so two cards in a four-column grid keep a quarter
    // of the width each and do not spread over the row.
    for (int c = 0; c < built_columns_; ++c) grid->setColumnStretch(c, 1);
    col->addWidget(grid_box);
  }
  // Depends on the selection alone, so picked characters stay visible and removable while the
  // search hides their cards.
  if (!selected_.empty()) col->addWidget(build_selection_panel());
  body_->addWidget(content_);
}

// Selection is drawn once, at build time, which is why toggling has to rebuild. The border and the
// bottom bar exist in both states and are merely transparent when unselected, so selecting a card
// does not shift its content.
QWidget* CharacterManagerView::build_card(const json& record) {
  const bool selected = is_selected(record);
  auto* card = new ClickableFrame;
  card->setObjectName(QStringLiteral("characterCard"));
  card->setProperty("characterId", field_text(record, "id"));
  card->setProperty("selected", selected);
  card->setCursor(Qt::PointingHandCursor);
  card->setMaximumWidth(kTileWidth);
  card->setFixedHeight(200);
  card->setStyleSheet(QStringLiteral("QFrame#characterCard{background:%1;border:2px solid %2;border-radius:12px;}")
                          .arg(selected ? QStringLiteral("rgba(124,58,237,0.28)") : color_hex("bg_hover"),
                               selected ? color_hex("accent_purple") : QStringLiteral("transparent")));
  auto* l = new QVBoxLayout(card);
  l->setContentsMargins(15, 15, 15, 0);
  l->setSpacing(8);
  auto* top = new QHBoxLayout;
  top->addWidget(letter_avatar(qstr(avatar_letter(record)), 20, color_hex("accent_purple"), 16));
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  auto* name = new ElidedLabel(field_text(record, "name", "Unknown"));
  name->setStyleSheet(QStringLiteral("font-weight:bold;font-size:14px;background:transparent;"));
  names->addWidget(name);
  auto* kind = muted(field_text(record, "type", "Realistic") + QStringLiteral(" • ") + field_text(record, "gender", "N/A"), 11);
  names->addWidget(kind);
  top->addLayout(names, 1);
  auto* edit = icon_button(QStringLiteral("edit"), color_hex("accent_blue"), 18, QStringLiteral("Edit"));
  edit->setObjectName(QStringLiteral("editCharacter"));
  // The record is captured by value, here and in the handlers below, because the reference points
  // into a list local to rebuild() that is gone by the time of a click.
  connect(edit, &QPushButton::clicked, this, [this, record] { open_editor(record); });
  top->addWidget(edit);
  auto* del = icon_button(QStringLiteral("delete"), color_hex("error"), 18, QStringLiteral("Delete"));
  del->setObjectName(QStringLiteral("deleteCharacter"));
  connect(del, &QPushButton::clicked, this, [this, record] { ask_delete(record); });
  top->addWidget(del);
  l->addLayout(top);
  auto* desc = muted(qstr(card_description(record)), 12);
  desc->setObjectName(QStringLiteral("cardDescription"));
  desc->setWordWrap(true);
  desc->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  l->addWidget(desc, 1);
  auto* chips = new QHBoxLayout;
  chips->setSpacing(6);
  // An absent or empty value gets no chip, so a card without age and occupation keeps just the
  // stretch in this row.
  for (const char* key : {"age", "occupation"}) {
    const QString v = field_text(record, key);
    if (!v.isEmpty()) chips->addWidget(chip(v, color_hex("bg_card"), 10));
  }
  chips->addStretch();
  l->addLayout(chips);
  auto* bar = new QFrame;
  bar->setFixedHeight(4);
  bar->setStyleSheet(QStringLiteral("background:%1;border:none;border-radius:2px;")
                         .arg(selected ? color_hex("accent_purple") : QStringLiteral("transparent")));
  l->addWidget(bar);
  // A click anywhere on the card toggles it, except on the edit and delete buttons, which take
  // their own mouse events and do not pass them on.
  connect(card, &ClickableFrame::clicked, this, [this, record] { toggle_selection(record); });
  return card;
}

QWidget* CharacterManagerView::build_selection_panel() {
  auto* panel = new QFrame;
  panel->setObjectName(QStringLiteral("selectionPanel"));
  panel->setStyleSheet(QStringLiteral("QFrame#selectionPanel{background:rgba(124,58,237,0.18);border-radius:12px;}"));
  auto* l = new QVBoxLayout(panel);
  l->setContentsMargins(15, 15, 15, 15);
  auto* head = heading(QStringLiteral("✅ Selected for Script (%1)").arg(selected_.size()), 14);
  head->setObjectName(QStringLiteral("selectionCount"));
  l->addWidget(head);
  auto* chips_box = new QWidget;
  auto* flow = new FlowLayout(chips_box, 8);
  // Chips are drawn from the copies in selected_, in picking order, and not looked up in the
  // library again.
  for (const auto& s : selected_) {
    auto* c = new QFrame;
    c->setObjectName(QStringLiteral("selectionChip"));
    c->setStyleSheet(QStringLiteral("QFrame#selectionChip{background:%1;border-radius:14px;}").arg(color_hex("bg_card")));
    auto* cl = new QHBoxLayout(c);
    cl->setContentsMargins(4, 3, 4, 3);
    cl->setSpacing(6);
    cl->addWidget(letter_avatar(qstr(avatar_letter(s)), 11, color_hex("accent_purple"), 11));
    auto* name = new QLabel(field_text(s, "name", "Unknown"));
    name->setStyleSheet(QStringLiteral("background:transparent;"));
    cl->addWidget(name);
    auto* x = icon_button(QStringLiteral("cancel"), color_hex("text_secondary"), 14, QStringLiteral("Remove"));
    x->setObjectName(QStringLiteral("removeSelection"));
    // Only the id is copied for the handler, as that is all remove_from_selection() needs to find
    // the entry.
    const std::string id = jf::scalar_text(s, "id");
    connect(x, &QPushButton::clicked, this, [this, id] { remove_from_selection(id); });
    cl->addWidget(x);
    flow->addWidget(c);
  }
  l->addWidget(chips_box);
  return panel;
}

// open() returns at once, so the caller gets the dialog while it is still on screen; the result
// reaches the view through the dialog's save().
QDialog* CharacterManagerView::open_editor(const std::optional<json>& record) {
  auto* d = new CharacterEditDialog(this, record);
  d->open();
  return d;
}

// Nothing is deleted here: the dialog is only opened, and the record captured by its Delete button
// is removed when the user confirms.
QDialog* CharacterManagerView::ask_delete(const json& record) {
  auto* d = make_dialog(this, QStringLiteral("Delete Character?"));
  d->setObjectName(QStringLiteral("deleteDialog"));
  auto* l = new QVBoxLayout(d);
  l->addWidget(heading(QStringLiteral("Delete Character?"), 16));
  l->addWidget(new QLabel(QStringLiteral("Are you sure you want to delete \"%1\"?").arg(field_text(record, "name"))));
  auto* actions = new QHBoxLayout;
  actions->addStretch();
  auto* cancel = flat_button(QStringLiteral("Cancel"), color_hex("text_secondary"));
  connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  actions->addWidget(cancel);
  auto* del = new QPushButton(QStringLiteral("Delete"));
  del->setObjectName(QStringLiteral("confirmDelete"));
  del->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:white;border:none;border-radius:6px;padding:7px 14px;}")
                         .arg(color_hex("error")));
  connect(del, &QPushButton::clicked, this, [this, d, record] {
    // Runs before accept(), and the dialog closes whether or not the delete worked; a failure is
    // reported in the snack bar of the window.
    delete_record(record);
    d->accept();
  });
  actions->addWidget(del);
  l->addLayout(actions);
  d->open();
  return d;
}

// The file comes first: if the write fails, library_ and the selection stay as they were and the
// card remains.
void CharacterManagerView::delete_record(const json& record) {
  const std::string id = jf::scalar_text(record, "id");
  models::LibraryWrite w = models::CharacterLibrary(path_).remove(id);
  if (!w.ok) {
    SnackBar::show_message(window(), Tr::plain(QStringLiteral("Delete failed: ") + qstr(w.error)));
    return;
  }
  library_ = std::move(w.library);
  // A deleted character must not stay picked for the script, so it leaves the selection too. The
  // callback runs even if it was not selected.
  json kept = json::array();
  for (const auto& s : selected_)
    if (jf::scalar_text(s, "id") != id) kept.push_back(s);
  selected_ = std::move(kept);
  notify();
  rebuild();
}

// Adds the records of a JSON array to the library rather than replacing it. Reading, parsing and
// writing can each fail, and each reports its own reason through the same helper before library_
// is touched.
void CharacterManagerView::import_library() {
  const QString file = options_.pick_import_file
                           ? options_.pick_import_file(this)
                           : QFileDialog::getOpenFileName(this, QStringLiteral("Import"), QString(),
                                                          QStringLiteral("JSON (*.json)"));
  if (file.isEmpty()) return;
  auto failed = [this](const std::string& why) { SnackBar::show_message(window(), Tr::plain(QStringLiteral("Import failed: ") + qstr(why))); };
  std::string text;
  // Only the reading is guarded by the catch; parsing reports its failure through an empty result
  // and the error text.
  try {
    text = read_file_bytes(file.toStdString());
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  std::string error;
  auto parsed = json_store::parse(text, &error);
  if (!parsed) return failed(error);
  if (!parsed->is_array()) return;
  models::LibraryWrite r = models::CharacterLibrary(path_).add_objects(*parsed);
  if (!r.ok) return failed(r.error);
  library_ = std::move(r.library);
  // Skipped entries are mentioned only if there are any: a count of 3 with 2 skipped reads
  // "Imported 3 characters (2 skipped: not a character object)".
  QString msg = QStringLiteral("Imported %1 characters").arg(r.count);
  if (r.skipped > 0) msg += QStringLiteral(" (%1 skipped: not a character object)").arg(r.skipped);
  SnackBar::show_message(window(), Tr::plain(msg));
  rebuild();
}

// This and the Excel export differ only in file name and writer; folder, messages and error
// handling are shared in export_to().
void CharacterManagerView::export_json() { export_to("character_library.json", export_library_json); }

void CharacterManagerView::export_excel() { export_to("character_library.xlsx", export_library_xlsx); }

// Writes library_ as it is held in memory, in full even while a search narrows the grid. The
// folder comes from the options or else is the work directory, and the name is fixed, so repeated
// exports go to the same path.
void CharacterManagerView::export_to(const char* name, ExportWriter writer) {
  const auto dir = options_.export_dir.empty() ? config::work_dir() : options_.export_dir;
  try {
    const auto path = dir / name;
    writer(library_, path);
    SnackBar::show_file(window(), Tr::plain(QStringLiteral("Exported to ")), qstr(path.string()), options_.open_folder);
  } catch (const std::exception& e) {
    SnackBar::show_message(window(), Tr::plain(QStringLiteral("Export failed: ") + qstr(e.what())));
  }
}

}  // namespace calderix::ui::script
