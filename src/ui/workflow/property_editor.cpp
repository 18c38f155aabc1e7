/*
 * Shows one node's settings as a form and writes accepted edits straight into the node's config.
 * set_node() and clear() change node_ and call rebuild(), which fills a new content widget with
 * either a hint or, through build_node() and build_field(), one box per setting. The editors
 * report to on_field_change(), which stores the value, lets the node's validate_config() answer
 * with changes to other settings, and then informs the owner. Such an answer also queues one
 * rebuild for after the running signal, tracked by rebuild_pending_, so that the other controls
 * show their new values.
 */
#include "ui/workflow/property_editor.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/i18n.h"
#include "ui/components/async_call.h"
#include "ui/components/last_folder.h"
#include "core/util/json_limits.h"
#include "core/util/log.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/components/retranslate.h"
#include "workflow/node_registry.h"
#include "workflow/values.h"

namespace calderix::ui {

using workflow::ConfigField;
using workflow::FieldKind;

namespace {

// The order of the rules matters: the invalid border and the focus border are equally specific, so
// the later one, the red, wins while a wrong text is being typed. The combo box's own arrow gets
// no size here because add_dropdown() adds another.
const char* kFieldStyle =
    "QLineEdit, QPlainTextEdit { background: #1E293B; color: #E2E8F0; border: 1px solid #334155;"
    " border-radius: 6px; padding: 4px 8px; font-size: 12px; }"
    "QLineEdit:focus, QPlainTextEdit:focus { border: 1px solid #3B82F6; }"
    "QLineEdit[invalid=\"true\"], QPlainTextEdit[invalid=\"true\"] { border: 1px solid #EF4444; }"
    "QComboBox { background: #1E293B; color: #E2E8F0; border: 1px solid #334155; border-radius: 6px;"
    " padding: 4px 8px; font-size: 12px; }"
    "QComboBox:focus { border: 1px solid #3B82F6; }"
    "QComboBox::drop-down { border: none; width: 24px; } QComboBox::down-arrow { image: none; width: 0; height: 0; }"
    "QComboBox QAbstractItemView { background: #1E293B; color: #E2E8F0; selection-background-color: #3B82F6; }";

QLabel* caption_label(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("font-size: 12px; color: #94A3B8; background: transparent;"));
  return l;
}

// A setting's caption, put back in the new language at a switch (a built-in type's).
Tr setting_caption(const workflow::NodeTypeInfo& info, const ConfigField& f) {
  // An empty key means the caption has no translation to look up, so it stays as plain text;
  // otherwise the field's caption goes along as the default.
  const std::string key = workflow::caption_key(info, f);
  return key.empty() ? Tr::plain(qstr(f.caption())) : tr_key(key, f.caption());
}

QFrame* divider(QWidget* parent) {
  auto* d = new QFrame(parent);
  d->setFixedHeight(1);
  d->setStyleSheet(QStringLiteral("background: #334155;"));
  return d;
}

// Qt does not match property selectors again when a property changes, so the style is taken off
// and put on by hand. The early return spares that work on keystrokes that leave the state as it
// was; a property not yet set reads as false.
void mark_invalid(QWidget* w, bool invalid) {
  if (w->property("invalid").toBool() == invalid) return;
  w->setProperty("invalid", invalid);
  w->style()->unpolish(w);
  w->style()->polish(w);
}


}  // namespace

// Empty or blank text counts as 0, so clearing a number field stores 0 and does not mark it.
// Anything else must be a number from start to end.
std::optional<double> PropertyEditor::parse_number(const QString& text) {
  std::string s = text::strip(to_std(text));
  if (s.empty()) return 0.0;
  // strtod() reports overflow through errno but does not reset it on success, so an old value
  // would make a good number look out of range.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The first test catches text with no number at its start, the second anything left over:
  // "12abc" stops at the "a" and is refused.
  if (end == s.c_str() || *end != '\0') return std::nullopt;
  // strtod() also accepts "inf" and "nan", which are refused here, as is "1e999", which overflows.
  if (!std::isfinite(v) || errno == ERANGE) return std::nullopt;
  return v;
}

PropertyEditor::PropertyEditor(NodeCallback on_config_change, NodeCallback on_label_change, QWidget* parent)
    : QFrame(parent), on_config_change_(std::move(on_config_change)), on_label_change_(std::move(on_label_change)) {
  setObjectName(QStringLiteral("propertyEditor"));
  setFixedWidth(280);
  setStyleSheet(QStringLiteral("#propertyEditor { background: #0F172A; border: none; border-left: 1px solid #334155; }") +
                QString::fromLatin1(kFieldStyle));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll_);
  // Needs scroll_, so it comes last; with no node set yet it shows the hint.
  rebuild();
}

// A null node gives the same empty panel as clear(). The form is rebuilt even when the node is the
// one already shown, which reads its values again.
void PropertyEditor::set_node(std::shared_ptr<workflow::BaseNode> node) {
  node_ = std::move(node);
  rebuild();
}

void PropertyEditor::clear() {
  node_.reset();
  rebuild();
}

// Relies on the "field_" names given in build_field(). Looking below content_ alone keeps the
// replaced controls, which bear the same names until they are deleted, out of the result. Null
// when the setting has no control.
QWidget* PropertyEditor::field_widget(const std::string& name) const {
  if (!content_) return nullptr;
  return content_->findChild<QWidget*>(QStringLiteral("field_") + qstr(name));
}

void PropertyEditor::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  if (event->type() != QEvent::LanguageChange || !node_) return;
  // The panel's own texts are kept with their widgets; only the type's name and
  // description are read from the node type again.
  if (type_name_) type_name_->setText(qstr(workflow::translated_name(node_->info())));
  if (type_description_) type_description_->setText(qstr(workflow::translated_description(node_->info())));
}

void PropertyEditor::rebuild() {
  // Cleared first, so that a rebuild still queued by on_field_change() finds nothing left to do
  // when set_node() or clear() got here before it.
  rebuild_pending_ = false;
  // The old controls go later: the signal of one of them may be what asked for this.
  if (QWidget* old = scroll_->takeWidget()) {
    old->hide();
    old->deleteLater();
  }
  content_ = new QWidget();
  content_->setObjectName(QStringLiteral("propertyContent"));
  content_->setStyleSheet(QStringLiteral("#propertyContent { background: #0F172A; }"));
  column_ = new QVBoxLayout(content_);
  column_->setContentsMargins(15, 15, 15, 15);
  column_->setSpacing(10);
  // These point into the content just taken out. build_empty() does not set them, so without the
  // reset changeEvent() would write to deleted labels.
  type_name_ = type_description_ = nullptr;
  ++builds_;
  if (node_)
    build_node();
  else
    build_empty();
  scroll_->setWidget(content_);
}

void PropertyEditor::build_empty() {
  auto* title = keyed<QLabel>(QStringLiteral("⚙️ ") + tr_key("workflow.properties", "Properties"), content_);
  title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold; color: white;"));
  column_->addWidget(title);
  column_->addWidget(divider(content_));
  auto* hint = keyed<QLabel>(tr_key("workflow.selectNodeHint", "Select a node to edit properties"), content_);
  hint->setObjectName(QStringLiteral("propertyEmptyHint"));
  hint->setAlignment(Qt::AlignCenter);
  hint->setWordWrap(true);
  hint->setContentsMargins(20, 20, 20, 20);
  hint->setStyleSheet(QStringLiteral("font-size: 12px; color: #64748B;"));
  column_->addWidget(hint);
  column_->addStretch(1);
}

void PropertyEditor::build_node() {
  std::vector<ConfigField> fields;
  try {
    // Asked before any widget is added, so that on failure build_empty() starts with an empty
    // column.
    fields = node_->get_config_fields();
  } catch (const std::exception& e) {
    log::consolef("[PropertyEditor] config fields failed: {}", e.what());
    build_empty();
    return;
  }
  auto* title = keyed<QLabel>(QStringLiteral("⚙️ ") + tr_key("workflow.properties", "Properties"), content_);
  title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold; color: white;"));
  column_->addWidget(title);
  column_->addWidget(divider(content_));
  auto* head = new QHBoxLayout();
  head->setSpacing(10);
  auto* icon_text = new QLabel(qstr(node_->info().icon), content_);
  icon_text->setStyleSheet(QStringLiteral("font-size: 20px;"));
  auto* name = new QLabel(qstr(workflow::translated_name(node_->info())), content_);
  name->setObjectName(QStringLiteral("propertyNodeName"));
  type_name_ = name;
  name->setWordWrap(true);
  name->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold; color: white;"));
  head->addWidget(icon_text);
  head->addWidget(name, 1);
  column_->addLayout(head);
  auto* desc = new QLabel(qstr(workflow::translated_description(node_->info())), content_);
  desc->setWordWrap(true);
  desc->setStyleSheet(QStringLiteral("font-size: 11px; color: #64748B;"));
  type_description_ = desc;
  column_->addWidget(desc);
  column_->addWidget(divider(content_));

  // Created empty and filled by set_text(), which keeps the key with the widget so that the text
  // follows a change of language.
  auto* label_caption = caption_label(QString(), content_);
  set_text(label_caption, tr_key("workflow.property.nodeLabel", "Node Label (Optional)"));
  column_->addWidget(label_caption);
  auto* label = new QLineEdit(qstr(node_->label), content_);
  label->setObjectName(QStringLiteral("nodeLabel"));
  set_placeholder(label, tr_key("workflow.property.nodeLabelHint", "e.g., Login Step, Process Data"));
  connect(label, &QLineEdit::textEdited, this, &PropertyEditor::on_label_change);
  column_->addWidget(label);
  column_->addWidget(divider(content_));

  for (const auto& f : fields) {
    // Each setting has its own try block: one that throws is logged and left out, and the others
    // still appear.
    try {
      if (QWidget* w = build_field(f, content_)) column_->addWidget(w);
    } catch (const std::exception& e) {
      log::consolef("[PropertyEditor] field {} skipped: {}", f.name, e.what());
    }
  }
  column_->addStretch(1);
}

// One setting's box under construction: its caption is in, its control goes below.
struct PropertyEditor::FieldBox {
  // Refers to an element of the local list in build_node(), so it is valid only while the form is
  // being built. Handlers that run later must capture copies, as the editors below do.
  const ConfigField& field;
  std::string name;
  QString caption;
  Json current;
  QString shown;  // the current value as text (not for JSON settings)
  QString object_name;
  QWidget* box;
  QVBoxLayout* col;
};

// Returns a box holding caption and control, or null for the two on/off kinds, which get no
// control here; build_node() then adds nothing.
QWidget* PropertyEditor::build_field(const ConfigField& f, QWidget* parent) {
  if (f.type == FieldKind::Checkbox || f.type == FieldKind::Boolean) return nullptr;
  const std::string name = f.name;
  const Tr caption_text = setting_caption(node_->info(), f);
  const QString caption = caption_text.text();
  // A setting with neither a stored value nor a default starts as an empty string, so its control
  // is empty instead of showing a null.
  const Json def = f.default_value.is_null() ? Json("") : f.default_value;
  const Json current = node_->config.get(name, def);
  const QString object_name = QStringLiteral("field_") + qstr(name);

  auto* box = new QWidget(parent);
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(5);
  auto* caption_line = caption_label(QString(), box);
  set_text(caption_line, caption_text);
  col->addWidget(caption_line);
  FieldBox b{f, name, caption, current, QString(), object_name, box, col};

  // Settings that hold a map or a list are edited as JSON text and stored only when valid.
  if ((current.is_object() || current.is_array()) && f.type != FieldKind::Dropdown) {
    // The shape of the value decides before the field's kind: a Text setting that holds a list is
    // edited as JSON too. A dropdown is exempt, since it has to offer its choices.
    add_json_editor(b);
    return box;
  }

  b.shown = qstr(workflow::text_of(current));
  switch (f.type) {
    case FieldKind::Text:
    case FieldKind::Password:
      add_line_editor(b);
      return box;
    case FieldKind::Textarea:
      add_textarea(b);
      return box;
    case FieldKind::Number:
      add_number_editor(b);
      return box;
    case FieldKind::Dropdown:
      add_dropdown(b);
      return box;
    case FieldKind::FilePicker:
    case FieldKind::FolderPicker:
      add_path_picker(b);
      return box;
    case FieldKind::Checkbox:
    case FieldKind::Boolean:
      break;
  }
  // The box is already a child of the panel, so it has to be deleted here or it would stay there,
  // outside the layout.
  delete box;
  return nullptr;
}

// The JSON text of a map or list, with the parse error below it while the text is not JSON.
void PropertyEditor::add_json_editor(const FieldBox& b) {
  const std::string name = b.name;
  // Indents by 2 and leaves non-ASCII characters readable. With the replace handler, invalid UTF-8
  // in a value becomes a replacement character, where the default handler would throw.
  auto* edit = new QPlainTextEdit(qstr(b.current.dump(2, ' ', false, Json::error_handler_t::replace)), b.box);
  edit->setObjectName(b.object_name);
  edit->setProperty("json", true);
  edit->setFixedHeight(QFontMetrics(edit->font()).lineSpacing() * 6 + 14);
  auto* error = new QLabel(b.box);
  error->setObjectName(b.object_name + QStringLiteral("_error"));
  error->setWordWrap(true);
  error->setStyleSheet(QStringLiteral("font-size: 10px; color: #FCA5A5;"));
  error->hide();
  // Connected after the initial text is in, so filling the editor does not count as an edit. While
  // the text does not parse, the handler returns before on_field_change() and the config keeps the
  // last valid value: {"a": 1 shows the error, and the closing brace stores the object.
  connect(edit, &QPlainTextEdit::textChanged, this, [this, edit, error, name] {
    auto parsed = json_limits::parse(to_std(edit->toPlainText()));
    mark_invalid(edit, !parsed.value);
    if (!parsed.value) {
      set_text(error, tr_key("workflow.invalidJson", "Invalid JSON: ") + qstr(parsed.message));
      error->show();
      return;
    }
    error->hide();
    on_field_change(name, *parsed.value);
  });
  b.col->addWidget(edit);
  b.col->addWidget(error);
}

// A one-line text; a password's is masked, with a show/hide action at its end.
void PropertyEditor::add_line_editor(const FieldBox& b) {
  const std::string name = b.name;
  const QString object_name = b.object_name;
  auto* edit = new QLineEdit(b.shown, b.box);
  edit->setObjectName(object_name);
  edit->setPlaceholderText(qstr(b.field.placeholder));
  if (b.field.type == FieldKind::Password) {
    edit->setEchoMode(QLineEdit::Password);
    auto* reveal = edit->addAction(icon(QStringLiteral("visibility"), 16, QColor(QStringLiteral("#94A3B8"))),
                                   QLineEdit::TrailingPosition);
    reveal->setObjectName(object_name + QStringLiteral("_reveal"));
    set_tooltip(reveal, tr_key("common.show", "Show"));
    connect(reveal, &QAction::triggered, edit, [edit, reveal] {
      // Read before the switch, so "hidden" is the state the click ends: a masked password becomes
      // readable and the icon turns to visibility_off.
      const bool hidden = edit->echoMode() == QLineEdit::Password;
      edit->setEchoMode(hidden ? QLineEdit::Normal : QLineEdit::Password);
      reveal->setIcon(icon(hidden ? QStringLiteral("visibility_off") : QStringLiteral("visibility"), 16,
                           QColor(QStringLiteral("#94A3B8"))));
    });
  }
  // textEdited comes from the user's typing, not from setText(), so text set by code does not
  // write to the config.
  connect(edit, &QLineEdit::textEdited, this, [this, name](const QString& t) { on_field_change(name, to_std(t)); });
  b.col->addWidget(edit);
}

// A text of 3 to 6 lines high, as many as it holds, with the placeholder repeated below as a hint.
void PropertyEditor::add_textarea(const FieldBox& b) {
  const std::string name = b.name;
  const ConfigField& f = b.field;
  auto* edit = new QPlainTextEdit(b.shown, b.box);
  edit->setObjectName(b.object_name);
  edit->setPlaceholderText(qstr(f.placeholder));
  const int line = QFontMetrics(edit->font()).lineSpacing();
  // Counts line breaks, not wrapped lines: no break gives 1, raised to 3; four breaks give 5; nine
  // give 10, lowered to 6. The height is set once and does not follow the typing.
  const int lines = std::clamp(static_cast<int>(b.shown.count(QLatin1Char('\n'))) + 1, 3, 6);
  edit->setFixedHeight(line * lines + 14);
  connect(edit, &QPlainTextEdit::textChanged, this,
          [this, edit, name] { on_field_change(name, to_std(edit->toPlainText())); });
  b.col->addWidget(edit);
  if (!f.placeholder.empty()) {
    auto* hint = new QLabel(qstr(f.placeholder), b.box);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("font-size: 9px; color: #64748B;"));
    b.col->addWidget(hint);
  }
}

// A number: text that is no number is marked and not stored.
void PropertyEditor::add_number_editor(const FieldBox& b) {
  const std::string name = b.name;
  auto* edit = new QLineEdit(b.shown, b.box);
  edit->setObjectName(b.object_name);
  edit->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  // The value is stored as a double, not as the typed text. Half-typed input such as "-" or "1e"
  // is marked, and the config keeps the last number until the text parses again.
  connect(edit, &QLineEdit::textEdited, this, [this, edit, name](const QString& t) {
    auto v = parse_number(t);
    mark_invalid(edit, !v.has_value());
    if (v) on_field_change(name, *v);
  });
  b.col->addWidget(edit);
}

// The field's own choices, replaced by the node's when it has a source for them.
void PropertyEditor::add_dropdown(const FieldBox& b) {
  const std::string name = b.name;
  const ConfigField& f = b.field;
  auto* combo = new QComboBox(b.box);
  combo->setObjectName(b.object_name);
  // Holds its own copies of the value and its text, because it may run a second time when the
  // node's choices arrive, long after the FieldBox is gone.
  auto fill = [combo, current = b.current, shown = b.shown](const std::vector<workflow::FieldOption>& options) {
    combo->clear();
    for (const auto& o : options) {
      // An option without a caption shows its key. The key is also the item's data, which the
      // selection and the stored value go by.
      const std::string caption_text = o.caption.empty() ? o.key : o.caption;
      add_item(combo, o.caption_key.empty() ? Tr::plain(qstr(caption_text)) : tr_key(o.caption_key, caption_text), qstr(o.key));
    }
    // An empty value selects nothing, even if an option has an empty key. findData() gives -1 for
    // a value that is not among the options, which leaves the box without a selection as well.
    combo->setCurrentIndex(!py::py_truthy(current) ? -1 : combo->findData(shown));
  };
  // Filled at once, so the box is usable while the node's choices are fetched; an empty answer or
  // a failure leaves these in place.
  fill(f.options);
  if (!f.options_source.empty()) {
    // The choices may come from a server (the sheet creator's categories): asked on
    // the I/O pool, so a slow answer never holds the panel.
    std::shared_ptr<workflow::BaseNode> node = node_;
    // The work owns the node through a shared_ptr and a copy of the field, since the panel may
    // have moved on to another node before the answer comes.
    run_in_background(
        combo, [node, f] { return node->field_options(f); },
        [fill](const std::vector<workflow::FieldOption>& dynamic) {
          if (!dynamic.empty()) fill(dynamic);
        },
        [name = f.name](const std::string& what) {
          log::consolef("[PropertyEditor] options of {} failed: {}", name, what);
        });
  }
  add_dropdown_arrow(combo);
  // activated is sent for a choice by the user only, so the index set in fill() does not write
  // back to the config.
  connect(combo, QOverload<int>::of(&QComboBox::activated), this, [this, combo, name](int index) {
    if (index >= 0) on_field_change(name, to_std(combo->itemData(index).toString()));
  });
  b.col->addWidget(combo);
}

// A file or folder path: typed, or chosen with the browse button below it.
void PropertyEditor::add_path_picker(const FieldBox& b) {
  const std::string name = b.name;
  const QString caption = b.caption;
  const bool folder = b.field.type == FieldKind::FolderPicker;
  auto* edit = new QLineEdit(b.shown, b.box);
  edit->setObjectName(b.object_name);
  set_placeholder(edit, folder ? tr_key("workflow.property.browseFolderHint", "Click browse to select folder...")
                               : tr_key("workflow.property.browseFileHint", "Click browse to select file..."));
  connect(edit, &QLineEdit::textEdited, this, [this, name](const QString& t) { on_field_change(name, to_std(t)); });
  auto* browse = new QPushButton(b.box);
  set_text(browse, QStringLiteral("📁 ") + tr_key("workflow.property.browse", "Browse"));
  browse->setObjectName(b.object_name + QStringLiteral("_browse"));
  browse->setStyleSheet(QStringLiteral("QPushButton { background: #1E293B; color: white; border: 1px solid #334155;"
                                       " border-radius: 6px; padding: 6px 12px; }"
                                       "QPushButton:hover { background: #334155; }"));
  std::vector<std::string> exts = b.field.file_extensions;
  connect(browse, &QPushButton::clicked, this, [this, edit, name, caption, folder, exts] {
    QString chosen;
    if (folder) {
      chosen = QFileDialog::getExistingDirectory(this, caption, last_folder(QStringLiteral("node_folder")));
      remember_folder(QStringLiteral("node_folder"), chosen, /*chosen_is_folder=*/true);
    } else {
      QStringList patterns;
      // Dots are removed from the extension, so ".csv" and "csv" both give "*.csv". With the
      // caption "Table" and the extensions csv and txt the filter reads "Table (*.csv *.txt)";
      // without extensions it is empty and does not restrict the choice.
      for (const auto& e : exts) patterns << QStringLiteral("*.") + qstr(e).remove(QLatin1Char('.'));
      QString filter = patterns.isEmpty() ? QString() : caption + QStringLiteral(" (") + patterns.join(' ') + ")";
      chosen = QFileDialog::getOpenFileName(this, caption, last_folder(QStringLiteral("node_file")), filter);
      remember_folder(QStringLiteral("node_file"), chosen);
    }
    // A cancelled dialog returns an empty string, and the setting keeps its value.
    if (chosen.isEmpty()) return;
    edit->setText(chosen);
    // setText() does not send textEdited, so the chosen path has to be stored explicitly.
    on_field_change(name, to_std(chosen));
  });
  b.col->addWidget(edit);
  b.col->addWidget(browse);
}

void PropertyEditor::on_field_change(const std::string& name, const Json& value) {
  if (!node_) return;
  // A reference of its own keeps the node alive to the end, even if a callback makes the panel
  // drop or change node_.
  auto node = node_;
  node->config.set(name, value);
  Json dependent = node->validate_config(name, value);
  if (dependent.is_object() && !dependent.empty()) {
    // Written straight to the config and not through on_field_change(), so a dependent value does
    // not start a validation round of its own.
    for (auto it = dependent.begin(); it != dependent.end(); ++it) node->config.set(it.key(), it.value());
    // One queued rebuild is enough for several edits, as it reads the values from the config when
    // it runs.
    if (!rebuild_pending_) {
      rebuild_pending_ = true;
      // After the edit's signal returns; the control that was edited gets the focus back.
      QPointer<PropertyEditor> self(this);
      QTimer::singleShot(0, this, [self, name] {
        // A cleared flag means another rebuild has already taken place since this one was queued.
        if (!self || !self->rebuild_pending_) return;
        // Focus and cursor are read before rebuild(), which replaces the control they belong to.
        // The cursor stays -1 when the focus is not in a one-line field, and is then not restored.
        QWidget* focused = QApplication::focusWidget();
        const bool had_focus = focused && self->isAncestorOf(focused);
        int cursor = -1;
        if (auto* line = qobject_cast<QLineEdit*>(focused)) cursor = line->cursorPosition();
        self->rebuild();
        if (!had_focus) return;
        if (QWidget* w = self->field_widget(name)) {
          w->setFocus(Qt::OtherFocusReason);
          if (auto* line = qobject_cast<QLineEdit*>(w); line && cursor >= 0) line->setCursorPosition(cursor);
        }
      });
    }
  }
  // Called last, so the owner sees the config with the dependent values already in it.
  if (on_config_change_) on_config_change_(*node);
}

void PropertyEditor::on_label_change(const QString& text) {
  if (!node_) return;
  // The node gets the text without surrounding blanks while the field keeps what was typed: "
  // Login " is stored as "Login". The label does not go through validate_config(), but the owner
  // is told of a config change as well.
  node_->label = text::strip(to_std(text));
  if (on_label_change_) on_label_change_(*node_);
  if (on_config_change_) on_config_change_(*node_);
}

}  // namespace calderix::ui
