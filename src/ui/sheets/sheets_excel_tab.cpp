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
#include "core/util/time_util.h"
#include "ui/components/async_call.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/sheets/sheet_content_dialog.h"
#include "ui/sheets/sheets_common.h"
#include "ui/sheets/sheets_manager_view.h"
#include "ui/components/retranslate.h"

namespace calderix::ui {

using namespace sheets_ui;
using sheets::ExcelManager;
using sheets::ExcelRecord;

namespace {

// The stored ISO time as the user's local date and time ("2026-12-16 08:42").
QString local_time_text(const std::string& iso) {
  // An empty stamp becomes the word "Unknown", and a stamp parse_iso cannot read is shown as it
  // was stored, so a damaged entry still gets a label on its card instead of a blank.
  if (iso.empty()) return tr_text("sheetsManager.unknown", "Unknown");
  auto when = parse_iso(iso);
  return when ? qstr(format_local(*when, "%Y-%m-%d %H:%M")) : qstr(iso);
}

}  // namespace

// Reads the registry in the background on a copy of excel_manager_ and swaps the result into
// excel_files_. The swap replaces the vector, so pointers from find_excel and references to its
// records end here; callbacks that outlive a load must keep the id instead.
void SheetsManagerView::load_excel_data() {
  run_in_background(
      this, [mgr = excel_manager_]() mutable { return mgr.get_files(); },
      [this](const std::vector<ExcelRecord>& files) {
        excel_files_ = files;
        refresh_ui();
        // The counter goes up before the signal, so a slot of excel_read_done already sees the new
        // value. The failure branch does the same: a waiting listener is released either way,
        // while excel_files_ keeps the last list that was read.
        ++excel_reads_;
        emit excel_read_done();
      },
      [this](const std::string& what) {
        log::console("[SheetsManager] Error reading the workbook registry: " + what);
        ++excel_reads_;
        emit excel_read_done();
      });
}

// Runs one registry change in the background, then reloads the list whether the change worked, was
// refused or threw. `then` gets the result of `work` and is skipped when `work` throws, because
// say_registry_failure has reported that case already. `work` runs off the UI thread, so it must
// capture values and leave the view's members alone.
void SheetsManagerView::registry_then_reload(std::function<bool(ExcelManager&)> work, std::function<void(bool)> then) {
  run_in_background(
      this, [mgr = excel_manager_, work]() mutable { return work(mgr); },
      [this, then](bool ok) {
        // The reload is only started here and delivers its list through its own callback. `then`
        // must not count on excel_files_ holding the change yet.
        load_excel_data();
        if (then) then(ok);
      },
      [this](const std::string& what) {
        say_registry_failure(what);
        load_excel_data();
      });
}

void SheetsManagerView::say_registry_failure(const std::string& what) {
  log::console("[SheetsManager] Registry change failed: " + what);
  SnackBar::show_message(this, tr_key("sheetsManager.changeNotSaved", "The change was not saved: %1").arg(qstr(what)),
                         kFailureSnack);
}

// Builds the whole tab from excel_files_ and selected_ for refresh_ui, and keeps no state in the
// widgets. The body has no parent until replace_body puts it into the tab's layout.
QWidget* SheetsManagerView::build_excel_tab_body() {
  auto* body = new QWidget();
  body->setObjectName("excelTabBody");
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);

  auto* top = new QHBoxLayout();
  top->addStretch(1);
  auto* create = filled_button(tr_key("sheetsManager.createExcelFromJson", "Create Excel from JSON"), "CODE", "accent_purple", body);
  create->setObjectName("createExcelButton");
  // The flag picks the target of the shared dialog: true here for a workbook, false from the
  // Google toolbar.
  connect(create, &QPushButton::clicked, this, [this] { show_create_from_json_dialog(true); });
  top->addWidget(create);
  auto* add = filled_button(tr_key("sheetsManager.addExcelFile", "Add Excel File"), "UPLOAD_FILE", "#2e7d32", body);
  add->setObjectName("addExcelButton");
  connect(add, &QPushButton::clicked, this, [this] { pick_excel_file(); });
  top->addWidget(add);
  col->addLayout(top);

  auto* sel = new QHBoxLayout();
  sel->addWidget(build_selection_row(body));
  sel->addStretch(1);
  col->addLayout(sel);

  // With no records the body ends here, with the hint in place of the scroll area. The buttons and
  // the selection row are already in, so a first workbook can be added from this state.
  if (excel_files_.empty()) {
    auto* empty = new QWidget(body);
    empty->setObjectName("excelEmptyState");
    auto* ec = new QVBoxLayout(empty);
    ec->setAlignment(Qt::AlignCenter);
    ec->addWidget(icon_label("FILE_UPLOAD_OFF", 48, color("text_muted"), empty), 0, Qt::AlignHCenter);
    ec->addWidget(text_label(tr_key("sheetsManager.noExcelFiles", "No Excel files tracked"), 14, QFont::Normal, QStringLiteral("text_secondary"), empty), 0,
                  Qt::AlignHCenter);
    ec->addWidget(text_label(tr_key("sheetsManager.noExcelFilesDesc", "Click 'Add Excel File' to track local files"), 12, QFont::Normal,
                             QStringLiteral("text_muted"), empty),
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
  // One card per tracked workbook, with no filter and no paging; the search and page size belong
  // to the Google list.
  for (const auto& r : excel_files_) cards->addWidget(build_excel_card(r));
  cards->addStretch(1);
  scroll->setWidget(list);
  col->addWidget(scroll, 1);
  return body;
}

// Translates a workbook record into the CardParts that build_card draws for both tabs. The
// callbacks hold the id and look the record up when clicked: `r` lives in excel_files_, which a
// reload may replace while the card is still on screen.
QWidget* SheetsManagerView::build_excel_card(const ExcelRecord& r) {
  const std::string id = r.id;
  CardParts p;
  p.name = "excelCard";
  p.id = r.id;
  p.title = Tr::plain(qstr(r.title));
  p.subtitle = qstr(r.path);
  p.subtitle_name = "cardPath";
  p.subtitle_size = 11;
  // A record without a status is shown as "pending". Without this, the colour lookup and the combo
  // in build_card would be handed an empty value.
  p.status = r.status.empty() ? "pending" : r.status;
  p.editable = true;  // workbooks carry no rights
  p.on_status = [this, id](const std::string& status) { handle_excel_status_change(id, status); };
  p.hashtags = r.hashtags;
  p.category_id = r.categoryId;
  p.on_chip = [this, id] {
    if (auto* rec = find_excel(id)) show_excel_category_picker(*rec);
  };
  p.info = tr_key("sheetsManager.modified", "📅 Modified: %1").arg(local_time_text(r.last_modified));
  p.info_name = "modifiedLabel";
  // Opening and viewing need the file, so a record whose `exists` is false gets those two buttons
  // disabled. Edit Title and Remove stay enabled, as both work on the registry entry, which lets a
  // missing workbook still be renamed or dropped.
  p.actions = {
      {"openButton", "OPEN_IN_NEW", tr_key("sheetsManager.openInExcel", "Open in Excel"), color("success"), r.exists,
       [this, path = r.path] {
         // Only a workbook goes to the default application, never another file type.
         if (is_local_workbook(qstr(path))) open_external(QUrl::fromLocalFile(qstr(path)));
       }},
      {"viewButton", "TABLE_VIEW", tr_key("sheetsManager.viewContent", "View Content"), color("accent_purple"), r.exists,
       [this, id] {
         if (auto* rec = find_excel(id)) open_excel_content(*rec);
       }},
      {"editButton", "EDIT", tr_key("sheetsManager.editTitle", "Edit Title"), color("text_primary"), true,
       [this, id] {
         if (auto* rec = find_excel(id)) show_edit_excel_title_dialog(*rec);
       }},
      {"removeButton", "DELETE", tr_key("sheetsManager.removeFromList", "Remove from List"), color("error"), true,
       [this, id] { remove_excel_file(id); }},
  };
  return build_card(p);
}

// An empty path means the picker was cancelled, and nothing is touched. Otherwise there are three
// outcomes: add_file yields a record and the list reloads, it yields nothing and the refusal is
// shown, or it throws and say_registry_failure speaks.
void SheetsManagerView::pick_excel_file() {
  const QString path = services_.pick_workbook(this);
  if (path.isEmpty()) return;
  const std::string p = to_std(path);
  registry_then_reload([p](ExcelManager& m) { return m.add_file(p).has_value(); },
                       [this](bool ok) {
                         if (!ok) SnackBar::show_message(this, tr_key("sheetsManager.addExcelRefused", "Only existing .xlsx and .xlsm files can be added"), kFailureSnack);
                       });
}

void SheetsManagerView::remove_excel_file(const std::string& file_id) {
  registry_then_reload([file_id](ExcelManager& m) {
    m.remove_file(file_id);
    return true;
  });
}

// Passes the new status alone; the nullopt arguments stand for the fields this change does not
// set. It does not go through registry_then_reload because a false result ends without a reload or
// a message.
void SheetsManagerView::handle_excel_status_change(const std::string& file_id, const std::string& status) {
  run_in_background(
      this, [mgr = excel_manager_, file_id, status]() mutable {
        return mgr.update_metadata(file_id, status, std::nullopt, std::nullopt);
      },
      [this, status](bool ok) {
        if (!ok) return;  // the registry no longer holds it
        load_excel_data();
        SnackBar::show_message(this, tr_key("sheetsManager.statusUpdated", "Status updated to %1").arg(qstr(status)));
      },
      [this](const std::string& what) {
        say_registry_failure(what);
        load_excel_data();  // the card goes back to the saved status
      });
}

void SheetsManagerView::show_excel_category_picker(const ExcelRecord& record) {
  auto frame = make_dialog(this, "categoryPicker", tr_text("sheetsManager.selectCategory", "Select Category"));
  auto* list = build_category_list(record.categoryId, frame.dialog);
  frame.body->addWidget(list);
  // The dialog deletes itself when closed, and the user may close it while the update still runs.
  // The QPointer turns null then, so the result callback can test it before closing; a raw pointer
  // would dangle.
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
          // "No Category" carries an empty value, which matches no named category, so the message
          // falls back to "None".
          SnackBar::show_message(this, tr_key("sheetsManager.categoryChanged", "Category changed to %1").arg(category_name(value, "None")));
        },
        [this](const std::string& what) { say_registry_failure(what); });  // the picker stays open
  });
  frame.dialog->show();
}

void SheetsManagerView::show_edit_excel_title_dialog(const ExcelRecord& record) {
  auto frame = make_dialog(this, "editExcelTitleDialog", tr_text("sheetsManager.editExcelTitle", "Edit Excel Title"));
  auto* field = make_text_field(tr_key("sheetsManager.titleField", "Title"), frame.dialog);
  field->setObjectName("titleField");
  field->setFixedWidth(400);
  field->setText(qstr(record.title));
  frame.body->addWidget(field);
  auto* actions = add_actions_row(frame);
  actions->addWidget(cancel_button(frame.dialog));
  auto* save = filled_button(tr_key("sheetsManager.save", "Save"), "SAVE", "accent_purple", frame.dialog);
  save->setObjectName("saveButton");
  const std::string id = record.id;
  QDialog* dialog = frame.dialog;
  connect(save, &QPushButton::clicked, this, [this, dialog, field, id] {
    // The title is stripped before the test: "  Plan  " is saved as "Plan", while three spaces
    // write nothing and leave the old title. The dialog closes in both cases without waiting for
    // the write; an exception from it shows up later as a snack bar.
    const std::string title = text::strip(to_std(field->text()));
    if (!title.empty())
      registry_then_reload([id, title](ExcelManager& m) { return m.set_title(id, title); });
    dialog->accept();
  });
  actions->addWidget(save);
  frame.dialog->show();
}

// Hands over the id and the manager, so the dialog reads the workbook through its source and does
// not depend on `record`, which the next reload may destroy.
void SheetsManagerView::open_excel_content(const ExcelRecord& record) {
  auto* dialog = new SheetContentDialog(this, SheetContentSource::excel(record.id, excel_manager_), qstr(record.title));
  dialog->show_and_load();
}

}  // namespace calderix::ui
