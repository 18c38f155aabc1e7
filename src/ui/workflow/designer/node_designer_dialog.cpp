/*
 * Edits one custom node definition as a form and converts it to and from JSON. The constructor
 * prepares the folder, builds the form in sections and fills the template list; choosing an entry
 * runs load_entry, which reads a file into the fields. save_node checks the fields, builds a
 * definition and hands it to on_save_, writing no file itself, while delete_node removes the
 * loaded file directly. loaded_path_ links the two halves: it is set only for an existing
 * definition, and deletion works on it. Failed saves and deletions are reported in the error row
 * and leave the dialog open.
 */
#include "ui/workflow/designer/node_designer_dialog.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/config.h"
#include "core/util/error.h"
#include "core/util/json_limits.h"
#include "core/util/log.h"
#include "ui/components/widgets.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/retranslate.h"
#include "workflow/node_registry.h"

namespace calderix::ui {

namespace fs = std::filesystem;
using workflow::Json;

namespace {

// The starting choices only: load_entry appends a category that a definition names and this list
// lacks.
const char* const kCategories[] = {"Custom", "Input", "Processing", "AI", "Output"};

// Shown in the code field of a new node. Loading a definition replaces it, with empty text if the
// definition has no code.
const char* kExampleCode =
    "# Read inputs from `inputs`, settings from `config`\n"
    "# (config.get('name', default)); set outputs by assigning variables.\n"
    "text = inputs.get('text', '')\n"
    "result = text.upper()\n"
    "print(f\"Processed: {text} -> {result}\")\n";

QLabel* section(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600;"));
  return l;
}

// Builds the label through the plain overload, then passes the Tr itself to set_text instead of
// just its current string.
QLabel* section(const Tr& text, QWidget* parent) {
  auto* w = section(text.text(), parent);
  set_text(w, text);
  return w;
}

// The text can be selected with the mouse, so a format sample can be copied into a field.
QLabel* hint(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setStyleSheet(QStringLiteral("font-size: 11px; color: #64748B;"));
  l->setWordWrap(true);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return l;
}

QLabel* field_label(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(color_hex("text_secondary")));
  return l;
}

QLabel* field_label(const Tr& text, QWidget* parent) {
  auto* w = field_label(text.text(), parent);
  set_text(w, text);
  return w;
}

QFrame* divider(QWidget* parent) {
  auto* d = new QFrame(parent);
  d->setObjectName(QStringLiteral("divider"));
  return d;
}

// The height is fixed from the font, and longer text scrolls. At a line spacing of 16 pixels, four
// lines give 4 * 16 + 18 = 82 pixels.
QPlainTextEdit* multi_line(QWidget* parent, int lines, const QString& text = {}) {
  auto* e = new QPlainTextEdit(text, parent);
  const int line = e->fontMetrics().lineSpacing();
  e->setFixedHeight(line * lines + 18);
  return e;
}

// Returns file names without the extension: "my_node.json" gives "my_node". The comparison is
// case-sensitive, so "a.JSON" is skipped, and so are subfolders. A folder that is missing or
// cannot be opened gives an empty list.
std::vector<std::string> json_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file(ec) && e.path().extension() == ".json") out.push_back(e.path().stem().string());
  // Directory iteration has no defined order, so the names are sorted to keep the picker stable.
  std::sort(out.begin(), out.end());
  return out;
}

// A field whose text is not JSON; shown as "Invalid JSON: ...".
struct InvalidJson : Error {
  // A type of its own lets save_node tell a field that does not parse from other failures. Its
  // handler has to stand before the std::exception one, because handlers are tried in order.
  explicit InvalidJson(const std::string& message) : Error(ErrorKind::InvalidInput, message) {}
};

// A JSON list field: empty text counts as an empty list.
Json parse_list(const QPlainTextEdit* field) {
  const std::string text = field->toPlainText().trimmed().toStdString();
  if (text.empty()) return Json::array();
  // A parse failure arrives as an empty value with a message; it becomes an exception here so that
  // save_node can read three fields in a row without checking each.
  auto parsed = json_limits::parse(text);
  if (!parsed.value) throw InvalidJson(parsed.message);
  return *parsed.value;
}

}  // namespace

// Compares against plain ASCII ranges, so the result does not depend on the locale, and bytes of
// accented letters fail. "my_node2" and "2" pass; "My-Node", "a.b" and the empty string do not.
// With no dots or slashes allowed, the id cannot name a path outside its folder.
bool valid_custom_type_id(const std::string& id) {
  return !id.empty() &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

NodeDesignerDialog::NodeDesignerDialog(QWidget* parent, std::function<void(const Json&)> on_save,
                                       std::optional<std::string> initial_node_id, Options options)
    : QDialog(parent), on_save_(std::move(on_save)), options_(std::move(options)) {
  // An empty option selects .calderix/custom_nodes under the home directory.
  folder_ = options_.folder.empty() ? config::home_dir() / ".calderix" / "custom_nodes" : fs::path(options_.folder);
  std::error_code ec;
  // An error is not reported here: the dialog still opens, and the picker is simply empty if the
  // folder does not exist.
  fs::create_directories(folder_, ec);
  // delete_node calls confirm_delete without testing it, so a default is installed when the caller
  // gave none. No is the preselected button, and closing the box counts as a refusal.
  if (!options_.confirm_delete)
    options_.confirm_delete = [](QWidget* p, const QString& id) {
      return QMessageBox::question(p, tr_text("workflow.designer.deleteTitle", "Delete custom node"),
                                   tr_text("workflow.designer.deleteAsk", "Delete the custom node \"{id}\"? Its definition file is removed.")
                                       .replace(QStringLiteral("{id}"), id),
                                   QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
    };

  setObjectName(QStringLiteral("NodeDesignerDialog"));
  set_window_title(this, tr_key("workflow.designer.title", "Custom Node Designer"));
  setModal(true);
  style_dialog(this);
  resize(840, 680);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 12);
  // The three calls add to the same layout, so their order is the order on screen: form, error
  // line, buttons.
  build_form(outer);
  add_error_row(outer);
  add_actions(outer);

  // load_entry writes to the form widgets, so the form has to be built before anything can be
  // loaded.
  fill_templates();
  // activated is emitted for a choice by the user and not for setCurrentIndex, which is why the
  // initial node below is loaded by an explicit call and is not loaded twice.
  connect(templates_, &QComboBox::activated, this, [this](int index) { load_entry(templates_->itemData(index).toString()); });
  if (initial_node_id) {
    // Has to match the item data set in fill_templates, for example "existing:my_node".
    const QString key = QStringLiteral("existing:") + qstr(*initial_node_id);
    int i = templates_->findData(key);
    if (i >= 0) templates_->setCurrentIndex(i);
    // Runs even if the list has no such entry; with no matching file load_entry changes nothing
    // and the form stays as for a new node.
    load_entry(key);
  }
}

// The scrolled form: title, template picker and the definition's sections.
void NodeDesignerDialog::build_form(QVBoxLayout* outer) {
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  body->setObjectName(QStringLiteral("designerBody"));
  // The selector names this one widget, so the transparent background is not inherited by the
  // fields inside it.
  body->setStyleSheet(QStringLiteral("#designerBody { background: transparent; }"));
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(20, 20, 20, 10);
  col->setSpacing(10);
  scroll->setWidget(body);
  // The stretch of 1 gives spare height to the form, while the error line and the buttons keep
  // their own height below it.
  outer->addWidget(scroll, 1);

  auto* title = keyed<QLabel>(QStringLiteral("🎨 ") + tr_key("workflow.designer.title", "Custom Node Designer"), body);
  title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700;"));
  col->addWidget(title);
  col->addWidget(divider(body));
  add_template_row(col, body);
  col->addWidget(divider(body));
  add_basic_section(col, body);
  col->addWidget(divider(body));
  add_io_section(col, body);
  col->addWidget(divider(body));
  add_config_section(col, body);
  col->addWidget(divider(body));
  add_code_section(col, body);
}

// Creates the picker empty; the constructor calls fill_templates once the whole form exists.
void NodeDesignerDialog::add_template_row(QVBoxLayout* col, QWidget* body) {
  auto* tpl_row = new QHBoxLayout();
  tpl_row->addWidget(icon_label(QStringLiteral("folder"), 20, QColor("#64748B"), body));
  templates_ = new QComboBox(body);
  templates_->setObjectName(QStringLiteral("templates"));
  set_placeholder(templates_, tr_key("workflow.designer.selectTemplate", "Select a template to start with..."));
  set_tooltip(templates_, tr_key("workflow.designer.loadTemplate", "Load Template / Existing Node"));
  tpl_row->addWidget(templates_, 1);
  col->addLayout(tpl_row);
}

// Id, display name, description, icon and category.
void NodeDesignerDialog::add_basic_section(QVBoxLayout* col, QWidget* body) {
  col->addWidget(section(tr_key("workflow.designer.basic", "Basic Information"), body));
  col->addWidget(field_label(tr_key("workflow.designer.id", "Node ID (unique identifier)"), body));
  id_ = new QLineEdit(body);
  id_->setObjectName(QStringLiteral("nodeId"));
  id_->setPlaceholderText(QStringLiteral("e.g., my_custom_node"));
  col->addWidget(id_);
  col->addWidget(field_label(tr_key("workflow.designer.displayName", "Display Name"), body));
  name_ = new QLineEdit(body);
  name_->setObjectName(QStringLiteral("displayName"));
  name_->setPlaceholderText(QStringLiteral("e.g., My Custom Node"));
  col->addWidget(name_);
  col->addWidget(field_label(tr_key("workflow.designer.description", "Description"), body));
  description_ = multi_line(body, 2);
  description_->setObjectName(QStringLiteral("description"));
  col->addWidget(description_);
  auto* icon_row = new QHBoxLayout();
  auto* icon_col = new QVBoxLayout();
  icon_col->addWidget(field_label(tr_key("workflow.designer.icon", "Icon (emoji)"), body));
  icon_ = new QLineEdit(QStringLiteral("🔧"), body);
  icon_->setObjectName(QStringLiteral("icon"));
  icon_->setFixedWidth(100);
  icon_col->addWidget(icon_);
  auto* cat_col = new QVBoxLayout();
  cat_col->addWidget(field_label(tr_key("workflow.designer.category", "Category"), body));
  category_ = new QComboBox(body);
  category_->setObjectName(QStringLiteral("category"));
  // The name is stored as item data as well as text, because load_entry searches by data and
  // save_node reads the data back.
  for (const char* c : kCategories) category_->addItem(qstr(c), qstr(c));
  cat_col->addWidget(category_);
  icon_row->addLayout(icon_col);
  icon_row->addLayout(cat_col, 1);
  col->addLayout(icon_row);
}

// Both fields hold raw JSON text that is parsed only on saving, so a half-typed list raises no
// error while editing. They start as "[]", a valid empty list.
void NodeDesignerDialog::add_io_section(QVBoxLayout* col, QWidget* body) {
  col->addWidget(section(tr_key("workflow.designer.io", "Inputs/Outputs"), body));
  col->addWidget(hint(QStringLiteral("Format: [{\"name\": \"input_name\", \"type\": \"text\", \"label\": \"Label\", \"required\": true}]"), body));
  col->addWidget(field_label(tr_key("workflow.designer.inputs", "Inputs (JSON array)"), body));
  inputs_ = multi_line(body, 4, QStringLiteral("[]"));
  inputs_->setObjectName(QStringLiteral("inputs"));
  col->addWidget(inputs_);
  col->addWidget(field_label(tr_key("workflow.designer.outputs", "Outputs (JSON array)"), body));
  outputs_ = multi_line(body, 4, QStringLiteral("[]"));
  outputs_->setObjectName(QStringLiteral("outputs"));
  col->addWidget(outputs_);
}

// Saved under "config_fields" in the definition, and loaded from the same key.
void NodeDesignerDialog::add_config_section(QVBoxLayout* col, QWidget* body) {
  col->addWidget(section(tr_key("workflow.designer.configSection", "Configuration Fields"), body));
  col->addWidget(hint(QStringLiteral("Format: [{\"name\": \"field_name\", \"type\": \"text\", \"label\": \"Label\", \"default\": \"\"}]"), body));
  col->addWidget(field_label(tr_key("workflow.designer.config", "Config Fields (JSON array)"), body));
  config_ = multi_line(body, 4, QStringLiteral("[]"));
  config_->setObjectName(QStringLiteral("configFields"));
  col->addWidget(config_);
}

void NodeDesignerDialog::add_code_section(QVBoxLayout* col, QWidget* body) {
  col->addWidget(section(tr_key("workflow.designer.code", "Python Code"), body));
  col->addWidget(hint(QStringLiteral("Available: inputs, config, print, fetch(url), json, re, math, datetime, random"), body));
  code_ = multi_line(body, 14, qstr(kExampleCode));
  code_->setObjectName(QStringLiteral("code"));
  QFont mono(QStringLiteral("Consolas"));
  // The style hint lets Qt pick another fixed-width font where Consolas is not installed, so
  // Python indentation still lines up.
  mono.setStyleHint(QFont::Monospace);
  code_->setFont(mono);
  col->addWidget(code_);
}

// The error line under the form, outside the scroll so it is seen without scrolling.
void NodeDesignerDialog::add_error_row(QVBoxLayout* outer) {
  error_ = new QLabel(this);
  error_->setObjectName(QStringLiteral("designerError"));
  error_->setWordWrap(true);
  error_->setStyleSheet(QStringLiteral("background: #EF4444; color: #ffffff; border-radius: 6px; padding: 8px 12px;"));
  // Hidden until show_error has something to say; save_node hides it again at the start of each
  // attempt.
  error_->hide();
  auto* err_row = new QHBoxLayout();
  err_row->setContentsMargins(20, 0, 20, 0);
  err_row->addWidget(error_);
  outer->addLayout(err_row);
}

// Delete (shown for an existing definition), cancel and save.
void NodeDesignerDialog::add_actions(QVBoxLayout* outer) {
  auto* actions = new QHBoxLayout();
  actions->setContentsMargins(20, 0, 20, 0);
  actions->addStretch(1);
  delete_ = new QPushButton(this);
  delete_->setObjectName(QStringLiteral("deleteNode"));
  delete_->setIcon(icon(QStringLiteral("delete"), 20, QColor("#EF4444")));
  set_tooltip(delete_, tr_key("workflow.designer.deleteTip", "Delete this node"));
  delete_->setFlat(true);
  // load_entry makes it visible for an existing definition and hides it for a template, so a new
  // node offers no deletion.
  delete_->hide();
  cancel_ = keyed<QPushButton>(tr_key("workflow.designer.cancel", "Cancel"), this);
  cancel_->setFlat(true);
  cancel_->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 8px 14px; }")
                             .arg(color_hex("text_secondary")));
  save_ = keyed<QPushButton>(QStringLiteral("💾 ") + tr_key("workflow.designer.save", "Save Node"), this);
  save_->setObjectName(QStringLiteral("saveNode"));
  save_->setStyleSheet(raised_button_style(QStringLiteral("#22C55E")));
  actions->addWidget(delete_);
  actions->addWidget(cancel_);
  actions->addWidget(save_);
  outer->addLayout(actions);

  // Cancelling closes the dialog without calling on_save_, so edits in the form are dropped.
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(save_, &QPushButton::clicked, this, &NodeDesignerDialog::save_node);
  connect(delete_, &QPushButton::clicked, this, &NodeDesignerDialog::delete_node);
}

// Creates the folder on each call if it is missing. It lies inside folder_, but json_names accepts
// only regular files, so it does not show up among the existing nodes.
fs::path NodeDesignerDialog::templates_dir() const {
  fs::path t = folder_ / "templates";
  std::error_code ec;
  fs::create_directories(t, ec);
  return t;
}

// Item data carries a prefix that tells load_entry which folder to read, so a template and an
// existing node of the same name stay apart: "template:foo" and "existing:foo".
void NodeDesignerDialog::fill_templates() {
  // The list is rebuilt from disk, so a second call, as after a deletion, does not leave
  // duplicates.
  templates_->clear();
  for (const auto& name : json_names(templates_dir()))
    templates_->addItem(QStringLiteral("Template: ") + qstr(name), QStringLiteral("template:") + qstr(name));
  for (const auto& name : json_names(folder_))
    templates_->addItem(QStringLiteral("Existing: ") + qstr(name), QStringLiteral("existing:") + qstr(name));
  // A combo box selects the first item added to it when it was empty; index -1 undoes that and
  // lets the placeholder show.
  templates_->setCurrentIndex(-1);
}

// Accepts "template:id", "existing:id" or a bare id. A bare id, or one with another prefix, is
// looked up among the templates first and then among the existing nodes.
void NodeDesignerDialog::load_entry(const QString& key) {
  if (key.isEmpty()) return;
  // For "existing:my_node" the colon is at index 8, so the prefix is "existing" and the id
  // "my_node". Without a colon the whole key is the id.
  const int colon = key.indexOf(QLatin1Char(':'));
  const QString prefix = colon < 0 ? QString() : key.left(colon);
  const std::string id = (colon < 0 ? key : key.mid(colon + 1)).toStdString();
  std::vector<std::pair<fs::path, bool>> candidates;  // (path, is template)
  if (prefix == QLatin1String("template")) candidates = {{templates_dir() / (id + ".json"), true}};
  else if (prefix == QLatin1String("existing")) candidates = {{folder_ / (id + ".json"), false}};
  else candidates = {{templates_dir() / (id + ".json"), true}, {folder_ / (id + ".json"), false}};
  for (const auto& [path, is_template] : candidates) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    log::consolef("[NodeDesigner] Selected: {}, Is Template: {}", path.string(), is_template ? "True" : "False");
    try {
      // Binary mode keeps the bytes as they are, with no line-end conversion before parsing.
      std::ifstream in(path, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      auto parsed = json_limits::parse(ss.str());
      // Valid JSON that is not an object, such as a list, is refused too. This happens before the
      // first field is written, so the form keeps its previous content; the failure goes to the
      // log only.
      if (!parsed.value || !parsed.value->is_object())
        throw Error::invalid_input(parsed.value ? "not a definition" : parsed.message);
      const Json& d = *parsed.value;
      // A missing key and a value of the wrong type both give the fallback, so a definition with
      // gaps still loads.
      auto text = [&](const char* k, const char* fallback) {
        auto it = d.find(k);
        return it != d.end() && it->is_string() ? qstr(it->get<std::string>()) : QString::fromUtf8(fallback);
      };
      auto list = [&](const char* k) {
        auto it = d.find(k);
        Json v = it != d.end() ? *it : Json::array();
        return qstr(v.dump(2, ' ', true, Json::error_handler_t::replace));
      };
      id_->setText(text("id", ""));
      name_->setText(text("display_name", ""));
      description_->setPlainText(text("description", ""));
      icon_->setText(text("icon", "🔧"));
      const QString cat = text("category", "Custom");
      int ci = category_->findData(cat);
      // A category outside the list is added and not swapped for a default, so loading and saving
      // a node keeps it. With the five starting entries, the first such category gets index 5.
      if (ci < 0) {
        category_->addItem(cat, cat);
        ci = category_->count() - 1;
      }
      category_->setCurrentIndex(ci);
      inputs_->setPlainText(list("inputs"));
      outputs_->setPlainText(list("outputs"));
      config_->setPlainText(list("config_fields"));
      QString code;
      // The code sits one level down, in execution.code. If either level is missing or has another
      // type, the field is emptied, so code from an earlier entry does not remain.
      if (auto ex = d.find("execution"); ex != d.end() && ex->is_object()) {
        auto c = ex->find("code");
        if (c != ex->end() && c->is_string()) code = qstr(c->get<std::string>());
      }
      code_->setPlainText(code);
      // A template clears the path, so a deletion can hit neither the template nor the definition
      // that was loaded before it.
      if (is_template) loaded_path_.reset();
      else loaded_path_ = path;
      delete_->setVisible(!is_template);
    } catch (const std::exception& e) {
      log::consolef("Error loading template: {}", e.what());
    }
    // Only the first file that exists is tried. If it cannot be read as a definition, the search
    // does not go on to the second folder.
    return;
  }
}

void NodeDesignerDialog::show_error(const Tr& message) {
  set_text(error_, QStringLiteral("❌ ") + message);
  error_->show();
}

// isVisible is also false while the dialog itself is not on screen, so the text is empty then even
// after show_error.
QString NodeDesignerDialog::error_text() const { return error_->isVisible() ? error_->text() : QString(); }

// Checks run from the lists to the id and the name, and the first failure is shown and ends the
// attempt. The dialog closes only after on_save_ has returned.
void NodeDesignerDialog::save_node() {
  error_->hide();
  try {
    // The lists are parsed before the id is looked at, so with both a broken list and an empty id
    // the user sees the JSON error first.
    const Json inputs = parse_list(inputs_);
    const Json outputs = parse_list(outputs_);
    const Json config = parse_list(config_);
    const std::string id = id_->text().toStdString();
    if (id.empty()) return show_error(tr_key("workflow.designer.idRequired", "Node ID is required"));
    if (name_->text().isEmpty())
      return show_error(tr_key("workflow.designer.nameRequired", "Display Name is required"));
    // The id is not trimmed, so a trailing space is reported here as a character that is not
    // allowed.
    if (!valid_custom_type_id(id))
      return show_error(tr_key("workflow.designer.idChars",
                                "Node ID may hold only lower-case letters a-z, digits and _ (it becomes a file name)"));
    // A custom node must not share its type id with a built-in one, so the id is compared with
    // each registered built-in type.
    for (const auto& t : workflow::NodeRegistry::instance().builtin_types())
      if (t->type_id == id)
        return show_error(tr_key("workflow.designer.idBuiltin", "\"{id}\" is a built-in node type; choose another ID")
                              .replace(QStringLiteral("{id}"), qstr(id)));
    Json def = Json::object();
    // load_entry reads these same keys, so a key renamed here has to be renamed there too.
    def["id"] = id;
    def["display_name"] = name_->text().toStdString();
    def["description"] = description_->toPlainText().toStdString();
    def["icon"] = icon_->text().toStdString();
    def["category"] = category_->currentData().toString().toStdString();
    def["inputs"] = inputs;
    def["outputs"] = outputs;
    def["config_fields"] = config;
    def["execution"] = Json{{"type", "python"}, {"code", code_->toPlainText().toStdString()}};
    // Called before accept: if it throws, the handlers below show the message and the dialog stays
    // open with the user's input.
    on_save_(def);
    accept();
  } catch (const InvalidJson& e) {
    show_error(Tr::plain(QStringLiteral("Invalid JSON: ") + qstr(e.what())));
  } catch (const std::exception& e) {
    show_error(Tr::plain(QStringLiteral("Error: ") + qstr(e.what())));
  }
}

// Acts on the loaded file and ignores unsaved edits in the form. Each early return leaves the
// dialog open and loaded_path_ unchanged.
void NodeDesignerDialog::delete_node() {
  std::error_code ec;
  // The file may have been removed by something else since it was loaded, so its existence is
  // checked again before asking the user.
  if (!loaded_path_ || !fs::exists(*loaded_path_, ec)) {
    log::console("[NodeDesigner] Error: path invalid or not exists");
    show_error(Tr::plain(QStringLiteral("Error: Invalid node path")));
    return;
  }
  // Taken from the file name and not from the id field, which the user may have edited. It is a
  // copy, so it is still valid after loaded_path_ is reset below.
  const std::string id = loaded_path_->stem().string();
  if (!options_.confirm_delete(this, qstr(id))) return;
  // remove returns false without an error code if the file was already gone, so both results are
  // tested and that case gets a text of its own.
  if (!fs::remove(*loaded_path_, ec) || ec) {
    log::consolef("Error deleting node: {}", ec.message());
    show_error(Tr::plain(QStringLiteral("Delete failed: ") + qstr(ec ? ec.message() : std::string("file not removed"))));
    return;
  }
  log::consolef("[NodeDesigner] ✅ Deleted: {}", loaded_path_->string());
  // Shown on the parent, because this dialog is about to close.
  if (parentWidget())
    SnackBar::show_message(parentWidget(), Tr::plain(QStringLiteral("🗑️ Deleted node: ") + qstr(id)), SnackKind::Success);
  // The path is dropped first, then the picker is read again, and only then is the optional
  // callback told, so it runs when the file and its list entry are already gone.
  loaded_path_.reset();
  fill_templates();
  if (on_delete_callback) on_delete_callback(id);
  accept();
}

}  // namespace calderix::ui
