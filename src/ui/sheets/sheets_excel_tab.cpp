// The "Excel Files (Local)" tab of the Sheets Manager: the workbooks tracked in the registry.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/util/log.h"
#include "core/util/text.h"
#include "ui/components/async_call.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/sheets/sheet_content_dialog.h"
#include "ui/sheets/sheets_common.h"
#include "ui/sheets/sheets_manager_view.h"

namespace calderix::ui {

using namespace sheets_ui;
using sheets::ExcelManager;
using sheets::ExcelRecord;

void SheetsManagerView::load_excel_data() {
  run_in_background(
      this, [mgr = excel_manager_]() mutable { return mgr.get_files(); },
      [this](const std::vector<ExcelRecord>& files) {
        excel_files_ = files;
        refresh_ui();
        ++excel_reads_;
        emit excel_read_done();
      },
      [this](const std::string& what) {
        log::console("[SheetsManager] Error reading the workbook registry: " + what);
        ++excel_reads_;
        emit excel_read_done();
      });
}

void SheetsManagerView::registry_then_reload(std::function<bool(ExcelManager&)> work, std::function<void(bool)> then) {
  run_in_background(
      this, [mgr = excel_manager_, work]() mutable { return work(mgr); },
      [this, then](bool ok) {
        load_excel_data();
        if (then) then(ok);
      },
      [this, then](const std::string& what) {
        log::console("[SheetsManager] Registry change failed: " + what);
        load_excel_data();
        if (then) then(false);
      });
}

QWidget* SheetsManagerView::build_excel_tab_body() {
  auto* body = new QWidget();
  body->setObjectName("excelTabBody");
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);

  auto* top = new QHBoxLayout();
  top->addStretch(1);
  auto* create = filled_button(tr_sm("createExcelFromJson", "Create Excel from JSON"), "CODE", "accent_purple", body);
  create->setObjectName("createExcelButton");
  connect(create, &QPushButton::clicked, this, [this] { show_create_from_json_dialog(true); });
  top->addWidget(create);
  auto* add = filled_button(tr_sm("addExcelFile", "Add Excel File"), "UPLOAD_FILE", "#2e7d32", body);
  add->setObjectName("addExcelButton");
  connect(add, &QPushButton::clicked, this, [this] { pick_excel_file(); });
  top->addWidget(add);
  col->addLayout(top);

  auto* sel = new QHBoxLayout();
  sel->addWidget(build_selection_row(body));
  sel->addStretch(1);
  col->addLayout(sel);

  if (excel_files_.empty()) {
    auto* empty = new QWidget(body);
    empty->setObjectName("excelEmptyState");
    auto* ec = new QVBoxLayout(empty);
    ec->setAlignment(Qt::AlignCenter);
    ec->addWidget(icon_label("FILE_UPLOAD_OFF", 48, color("text_muted"), empty), 0, Qt::AlignHCenter);
    ec->addWidget(text_label(tr_sm("noExcelFiles", "No Excel files tracked"), 14, "text_secondary", empty), 0,
                  Qt::AlignHCenter);
    ec->addWidget(text_label(tr_sm("noExcelFilesDesc", "Click 'Add Excel File' to track local files"), 12,
                             "text_muted", empty),
                  0, Qt::AlignHCenter);
    col->addWidget(empty, 1);
    return body;
  }
  auto* scroll = new QScrollArea(body);
  scroll->setObjectName("excelScroll");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet("QScrollArea { background: transparent; border: none; }");
  auto* list = new QWidget(scroll);
  list->setObjectName("excelList");
  list->setStyleSheet("QWidget#excelList { background: transparent; }");
  auto* cards = new QVBoxLayout(list);
  cards->setContentsMargins(0, 0, 8, 0);
  cards->setSpacing(10);
  for (const auto& r : excel_files_) cards->addWidget(build_excel_card(r));
  cards->addStretch(1);
  scroll->setWidget(list);
  col->addWidget(scroll, 1);
  return body;
}

QWidget* SheetsManagerView::build_excel_card(const ExcelRecord& r) {
  const bool selected = selected_.count(r.id) > 0;
  auto* card = new QFrame();
  card->setObjectName("excelCard");
  card->setProperty("recordId", qstr(r.id));
  card->setStyleSheet(QStringLiteral("QFrame#excelCard { background: %1; border: %2; border-radius: 10px; }")
                          .arg(selected ? QStringLiteral("#23335f") : color_hex("bg_card"),
                               selected ? QStringLiteral("2px solid %1").arg(color_hex("accent_blue"))
                                        : QStringLiteral("1px solid #2f3a63")));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(10, 0, 0, 0);
  auto* box = new QCheckBox(card);
  box->setObjectName("selectBox");
  box->setChecked(selected);
  const std::string id = r.id;
  connect(box, &QCheckBox::toggled, this, [this, id](bool on) { toggle_selection(id, on); });
  row->addWidget(box);

  auto* inner = new QWidget(card);
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(15, 15, 15, 15);
  col->setSpacing(8);
  auto* top = new QHBoxLayout();
  auto* titles = new QVBoxLayout();
  titles->setSpacing(2);
  auto* title = text_label(qstr(r.title), 16, "text_primary", inner, true);
  title->setObjectName("cardTitle");
  title->setTextInteractionFlags(Qt::TextSelectableByMouse);
  titles->addWidget(title);
  auto* path = text_label(qstr(r.path), 11, "text_secondary", inner);
  path->setObjectName("cardPath");
  path->setTextInteractionFlags(Qt::TextSelectableByMouse);
  titles->addWidget(path);
  top->addLayout(titles, 1);

  const auto& option = sheets::status_option(r.status);
  auto* status_box = new QFrame(inner);
  status_box->setObjectName("statusBox");
  status_box->setStyleSheet(QStringLiteral("QFrame#statusBox { background: %1; border-radius: 5px; }").arg(qstr(option.colour)));
  auto* sb = new QHBoxLayout(status_box);
  sb->setContentsMargins(0, 0, 0, 0);
  auto* status = new QComboBox(status_box);
  status->setObjectName("statusCombo");
  status->setFixedWidth(130);
  status->setStyleSheet("QComboBox { background: transparent; color: #ffffff; border: none; padding: 4px 8px;"
                        " font-size: 12px; } QComboBox::drop-down { border: none; width: 0; }"
                        "QComboBox QAbstractItemView { background: #1a1a2e; color: #ffffff; }");
  for (const auto& s : sheets::STATUS_OPTIONS) status->addItem(tr_text(s.label_key, s.english), qstr(s.value));
  status->setCurrentIndex(status->findData(qstr(r.status.empty() ? "pending" : r.status)));
  connect(status, &QComboBox::activated, this, [this, id, status](int) {
    handle_excel_status_change(id, to_std(status->currentData().toString()));
  });
  sb->addWidget(status);
  top->addWidget(status_box, 0, Qt::AlignTop);
  col->addLayout(top);
  if (auto* tags = build_hashtags(r.hashtags, inner)) col->addWidget(tags);

  auto* bottom = new QHBoxLayout();
  bottom->setSpacing(10);
  auto* chip = new QPushButton(category_name(r.categoryId, QStringLiteral("N/A")), inner);
  chip->setObjectName("categoryChip");
  chip->setCursor(Qt::PointingHandCursor);
  chip->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #ffffff; border: none; border-radius: 10px;"
                                     " padding: 3px 10px; font-size: 11px; }")
                          .arg(r.categoryId.empty() ? QStringLiteral("#616161") : color_hex("accent_blue")));
  connect(chip, &QPushButton::clicked, this, [this, id] {
    if (auto* rec = find_excel(id)) show_excel_category_picker(*rec);
  });
  bottom->addWidget(chip);
  auto* modified = text_label(tr_sm("modified", "📅 Modified: %1")
                                  .arg(r.last_modified.empty() ? tr_sm("unknown", "Unknown") : qstr(r.last_modified)),
                              11, "text_secondary", inner);
  modified->setObjectName("modifiedLabel");
  modified->setTextInteractionFlags(Qt::TextSelectableByMouse);
  bottom->addWidget(modified);
  bottom->addStretch(1);

  struct Action {
    const char* name;
    const char* icon;
    QString tip;
    QColor colour;
    bool enabled;
    std::function<void()> act;
  } actions[] = {
      {"openButton", "OPEN_IN_NEW", tr_sm("openInExcel", "Open in Excel"), color("success"), r.exists,
       [this, path = r.path] {
         // Only a workbook of ours goes to the default application, never another file type.
         if (is_local_workbook(qstr(path))) open_external(QUrl::fromLocalFile(qstr(path)));
       }},
      {"viewButton", "TABLE_VIEW", tr_sm("viewContent", "View Content"), color("accent_purple"), r.exists,
       [this, id] {
         if (auto* rec = find_excel(id)) open_excel_content(*rec);
       }},
      {"editButton", "EDIT", tr_sm("editTitle", "Edit Title"), color("text_primary"), true,
       [this, id] {
         if (auto* rec = find_excel(id)) show_edit_excel_title_dialog(*rec);
       }},
      {"removeButton", "DELETE", tr_sm("removeFromList", "Remove from List"), color("error"), true,
       [this, id] { remove_excel_file(id); }},
  };
  for (auto& a : actions) {
    auto* b = round_icon_button(a.icon, a.tip, a.colour, 20, inner);
    b->setObjectName(a.name);
    b->setEnabled(a.enabled);
    connect(b, &QPushButton::clicked, this, a.act);
    bottom->addWidget(b);
  }
  col->addLayout(bottom);
  row->addWidget(inner, 1);
  return card;
}

void SheetsManagerView::pick_excel_file() {
  const QString path = services_.pick_workbook(this);
  if (path.isEmpty()) return;
  const std::string p = to_std(path);
  registry_then_reload([p](ExcelManager& m) { return m.add_file(p).has_value(); },
                       [this](bool ok) {
                         if (!ok) show_error_snack(this, tr_sm("addExcelRefused", "Only existing .xlsx and .xlsm files can be added"));
                       });
}

void SheetsManagerView::remove_excel_file(const std::string& file_id) {
  registry_then_reload([file_id](ExcelManager& m) {
    m.remove_file(file_id);
    return true;
  });
}

void SheetsManagerView::handle_excel_status_change(const std::string& file_id, const std::string& status) {
  run_in_background(
      this, [mgr = excel_manager_, file_id, status]() mutable {
        return mgr.update_metadata(file_id, status, std::nullopt, std::nullopt);
      },
      [this, status](bool ok) {
        if (!ok) return;  // the registry no longer holds it
        load_excel_data();
        show_snack(this, tr_sm("statusUpdated", "Status updated to %1").arg(qstr(status)));
      },
      [](const std::string& what) { log::console("[SheetsManager] Status change failed: " + what); });
}

void SheetsManagerView::show_excel_category_picker(const ExcelRecord& record) {
  auto frame = make_dialog(this, "categoryPicker", tr_sm("selectCategory", "Select Category"));
  auto* list = new QListWidget(frame.dialog);
  list->setObjectName("categoryList");
  list->setFixedSize(300, 200);
  list->setStyleSheet(QStringLiteral("QListWidget { background: %1; color: #ffffff; border: none; font-size: 12px; }"
                                     "QListWidget::item { padding: 8px; }"
                                     "QListWidget::item:selected { background: %2; }")
                          .arg(color_hex("bg_primary"), color_hex("bg_hover")));
  auto add_item = [&](const QString& label, const std::string& value) {
    auto* item = new QListWidgetItem(label, list);
    item->setData(Qt::UserRole, qstr(value));
    if (value == record.categoryId) item->setSelected(true);
  };
  add_item(tr_sm("noCategory", "No Category"), "");
  for (const auto& c : categories_) add_item(qstr(c.name), c.id);
  frame.body->addWidget(list);
  QPointer<QDialog> dialog = frame.dialog;
  const std::string id = record.id;
  connect(list, &QListWidget::itemClicked, this, [this, dialog, id](QListWidgetItem* item) {
    const std::string value = to_std(item->data(Qt::UserRole).toString());
    run_in_background(
        this, [mgr = excel_manager_, id, value]() mutable {
          return mgr.update_metadata(id, std::nullopt, value, std::nullopt);
        },
        [this, dialog, value](bool ok) {
          if (!ok) return;  // unknown id: the picker stays open
          load_excel_data();
          if (dialog) dialog->close();
          show_snack(this, tr_sm("categoryChanged", "Category changed to %1").arg(category_name(value, "None")));
        },
        [](const std::string& what) { log::console("[SheetsManager] Category change failed: " + what); });
  });
  frame.dialog->show();
}

void SheetsManagerView::show_edit_excel_title_dialog(const ExcelRecord& record) {
  auto frame = make_dialog(this, "editExcelTitleDialog", tr_sm("editExcelTitle", "Edit Excel Title"));
  auto* field = make_text_field(tr_sm("titleField", "Title"), frame.dialog);
  field->setObjectName("titleField");
  field->setFixedWidth(400);
  field->setText(qstr(record.title));
  frame.body->addWidget(field);
  auto* actions = add_actions_row(frame);
  auto* cancel = make_text_button(tr_sm("cancel", "Cancel"), "text_secondary", frame.dialog);
  cancel->setObjectName("cancelButton");
  connect(cancel, &QPushButton::clicked, frame.dialog, &QDialog::reject);
  actions->addWidget(cancel);
  auto* save = filled_button(tr_sm("save", "Save"), "SAVE", "accent_purple", frame.dialog);
  save->setObjectName("saveButton");
  const std::string id = record.id;
  QDialog* dialog = frame.dialog;
  connect(save, &QPushButton::clicked, this, [this, dialog, field, id] {
    const std::string title = text::strip(to_std(field->text()));
    if (!title.empty())
      registry_then_reload([id, title](ExcelManager& m) { return m.set_title(id, title); });
    dialog->accept();
  });
  actions->addWidget(save);
  frame.dialog->show();
}

void SheetsManagerView::open_excel_content(const ExcelRecord& record) {
  auto* dialog = new SheetContentDialog(this, SheetContentSource::excel(record.id, excel_manager_), qstr(record.title));
  dialog->show_and_load();
}

}  // namespace calderix::ui
