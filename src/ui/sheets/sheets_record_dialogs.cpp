// The Sheets Manager's bulk actions over the selection and the dialogs of one sheet record.
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "core/sheets/firebase_client.h"
#include "core/util/log.h"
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
using sheets::SpreadsheetRecord;

namespace {

// Runs `then` once every task that took a ticket has given it back, telling whether every
// one of them succeeded. The launcher holds one ticket until all tasks are started, so a
// task finishing early cannot end the wait.
struct Join {
  // Counts the tickets still out, starting with the launcher's own. With two tasks it goes 1, 2,
  // 3, then release() makes it 2, and the two answers bring it to 0, which runs `then`.
  int left = 1;
  // Turns false on the first failed ticket and is not set back, so one failure among many
  // successes is enough to report false.
  bool all_ok = true;
  std::function<void(bool all_ok)> then;
  void done() {
    // The count is a plain int, so tickets must be given back on one thread. The callback is moved
    // out and cleared before it runs, so it cannot run twice, and whatever it captured is released
    // once it returns.
    if (--left == 0 && then) {
      auto t = std::move(then);
      then = nullptr;
      t(all_ok);
    }
  }
  // Gives back the launcher's own ticket, so it must come after the last ticket_of() call. If no
  // task took a ticket, the count goes from 1 to 0 here and `then` runs at once with all_ok still
  // true.
  void release() { done(); }
};

// Shared ownership lets the join outlive the function that started the tasks: the tickets still
// out keep it alive.
std::shared_ptr<Join> make_join(std::function<void(bool all_ok)> then) {
  auto j = std::make_shared<Join>();
  j->then = std::move(then);
  return j;
}

// Takes the ticket at the moment of this call, not when the task begins to run. The returned
// function must be called exactly once, whatever the outcome: a missed call leaves the join
// waiting for good, and a second one ends the wait too early.
std::function<void(bool)> ticket_of(const std::shared_ptr<Join>& j) {
  ++j->left;
  return [j](bool ok) {
    if (!ok) j->all_ok = false;
    j->done();
  };
}

// An entry shows a category's name and carries its id as data. The entry for no category comes
// first, at index 0, with empty data. Callers rely on both: empty data is what gets stored to
// remove a category, and index 0 is the edit dialog's fallback.
QComboBox* category_combo(const std::vector<sheets::Category>& categories, const QString& none_label,
                          QWidget* parent, int width) {
  auto* c = make_dark_combo(width, parent);
  c->addItem(none_label, QString());
  for (const auto& cat : categories) c->addItem(qstr(cat.name), qstr(cat.id));
  return c;
}

// What both bulk dialogs show under their title: the chooser, then Cancel and Update.
QPushButton* add_chooser_and_actions(const DialogFrame& frame, QComboBox* chooser) {
  frame.body->addWidget(chooser);
  auto* actions = add_actions_row(frame);
  actions->addWidget(cancel_button(frame.dialog));
  auto* update = filled_button(tr_key("sheetsManager.update", "Update"), nullptr, "accent_purple", frame.dialog);
  update->setObjectName("updateButton");
  actions->addWidget(update);
  // Handed back without an action; the two bulk dialogs connect their own update to it.
  return update;
}

}  // namespace

// --- bulk actions -----------------------------------------------------------------------

void SheetsManagerView::show_bulk_status_dialog() {
  // Applies one chosen status to the selection: workbooks through the workbook manager, sheet
  // records through on_status_change(), all started together and awaited by one Join. The count in
  // the title is fixed when the dialog opens, while the update works on the selection as it stands
  // when Update is clicked.
  auto frame = make_dialog(this, "bulkStatusDialog",
                           tr_text("sheetsManager.bulkStatusTitle", "Update Status for %1 items").arg(selected_.size()), false);
  auto* combo = make_dark_combo(300, frame.dialog);
  combo->setObjectName("statusSelect");
  set_placeholder(combo, tr_key("sheetsManager.selectStatus", "Select Status"));
  // The shown text is translated, the entry's data is not; the click handler reads the data, so
  // what gets stored does not depend on the interface language.
  for (const auto& s : sheets::STATUS_OPTIONS) add_item(combo, tr_key(s.label_key, s.english), qstr(s.value));
  // A combo box may select its first entry by itself while it is being filled. Going back to -1
  // keeps "nothing chosen" distinct from the first status, which the click handler tests for.
  combo->setCurrentIndex(-1);
  auto* update = add_chooser_and_actions(frame, combo);
  QDialog* dialog = frame.dialog;
  connect(update, &QPushButton::clicked, this, [this, dialog, combo] {
    if (combo->currentIndex() < 0) return;  // nothing chosen: stays open
    const std::string status = to_std(combo->currentData().toString());
    dialog->close();
    SnackBar::show_message(this, tr_key("sheetsManager.updatingItems", "Updating %1 items...").arg(selected_.size()));
    // Set before the first task starts and cleared in the join's callback, so it covers the whole
    // run.
    bulk_running_ = true;
    // Runs when the last answer is in. The flag is cleared before bulk_done is emitted, so a slot
    // called directly by the signal already finds the run ended.
    auto join = make_join([this](bool all_ok) {
      load_excel_data();
      // After a failure the selection stays, for another try.
      if (all_ok) clear_selection();
      bulk_running_ = false;
      emit bulk_done();
    });
    // Iterates over a copy, so the loop does not depend on selected_ staying unchanged while the
    // updates are being started.
    const std::vector<std::string> ids(selected_.begin(), selected_.end());
    for (const auto& id : ids) {
      if (find_excel(id)) {
        // One ticket serves both callbacks, since a task ends in one or the other. The success
        // side passes the returned bool on, so an answer of false counts as a failure too; an
        // exception is reported first and then counted as false.
        auto ticket = ticket_of(join);
        run_in_background(
            this, [mgr = excel_manager_, id, status]() mutable {
              return mgr.update_metadata(id, status, std::nullopt, std::nullopt);
            },
            ticket, [this, ticket](const std::string& what) {
              say_registry_failure(what);
              ticket(false);
            });
      } else if (const auto* r = find_sheet(id); r && r->user_role == "editor") {
        // Records the user has no editor role for, and ids found in neither list, take no ticket
        // and so do not count as failures.
        on_status_change(id, status, ticket_of(join));
      }
    }
    join->release();
  });
  frame.dialog->show();
}

// Works in two stages: one background job updates the workbooks in turn, and its success callback
// then starts the record updates together under a Join. The flag and bulk_done are handled at the
// end of either path, through the join or through the job's failure callback.
void SheetsManagerView::show_bulk_category_dialog() {
  auto frame = make_dialog(this, "bulkCategoryDialog",
                           tr_text("sheetsManager.bulkCategoryTitle", "Update Category for %1 items").arg(selected_.size()), false);
  auto* combo = category_combo(categories_, tr_text("sheetsManager.noCategory", "No Category"), frame.dialog, 300);
  combo->setObjectName("categorySelect");
  set_placeholder(combo, tr_key("sheetsManager.selectCategory", "Select Category"));
  // Starts with no choice, so the placeholder shows. Here that is a valid answer with the same
  // effect as picking "No Category".
  combo->setCurrentIndex(-1);
  auto* update = add_chooser_and_actions(frame, combo);
  QDialog* dialog = frame.dialog;
  connect(update, &QPushButton::clicked, this, [this, dialog, combo] {
    // Update without a choice removes the category.
    const std::string value = combo->currentIndex() < 0 ? "" : to_std(combo->currentData().toString());
    dialog->close();
    SnackBar::show_message(this, tr_key("sheetsManager.updatingItems", "Updating %1 items...").arg(selected_.size()));
    bulk_running_ = true;
    // Split here on the UI thread, because find_excel() and find_sheet() look into the view's
    // loaded data, which the background job should not read.
    std::vector<std::string> workbooks, records;
    for (const auto& id : selected_) {
      if (find_excel(id))
        workbooks.push_back(id);
      else if (const auto* r = find_sheet(id); r && r->user_role == "editor")
        records.push_back(id);
    }
    // Workbooks first, one after another, then the records at the same time.
    run_in_background(
        this,
        [mgr = excel_manager_, workbooks, value]() mutable {
          // An exception ends the loop at that workbook. The failure callback then runs instead of
          // the next stage, so no record is changed, while workbooks already done keep the new
          // category.
          for (const auto& id : workbooks) mgr.update_metadata(id, std::nullopt, value, std::nullopt);
          return true;
        },
        [this, records, value](bool) {
          // Made only after the workbooks are done. With no editable record in the selection,
          // release() below runs this callback at once, so the run still ends properly.
          auto join = make_join([this](bool) {
            load_excel_data();
            clear_selection();
            bulk_running_ = false;
            emit bulk_done();
          });
          for (const auto& id : records) on_category_change(id, value, ticket_of(join));
          join->release();
        },
        [this](const std::string& what) {
          say_registry_failure(what);
          load_excel_data();  // the selection stays, for another try
          // The join that would otherwise end the run does not exist on this path, so the flag and
          // the signal are dealt with here.
          bulk_running_ = false;
          emit bulk_done();
        });
  });
  frame.dialog->show();
}

void SheetsManagerView::show_bulk_delete_confirmation() {
  auto frame = make_dialog(this, "bulkDeleteDialog", tr_text("sheetsManager.bulkDelete", "Bulk Delete"), false);
  auto* text = text_label(tr_key("sheetsManager.bulkDeleteConfirm", "Are you sure you want to delete %1 items? This cannot be undone.")
                              .arg(selected_.size()),
                          13, QFont::Normal, QStringLiteral("text_primary"), frame.dialog);
  text->setWordWrap(true);
  frame.body->addWidget(text);
  auto* actions = add_actions_row(frame);
  actions->addWidget(cancel_button(frame.dialog));
  auto* del = make_text_button(tr_key("sheetsManager.deleteAll", "Delete All"), "error", frame.dialog);
  del->setObjectName("deleteAllButton");
  QDialog* dialog = frame.dialog;
  connect(del, &QPushButton::clicked, this, [this, dialog] {
    dialog->close();
    SnackBar::show_message(this, tr_key("sheetsManager.deletingItems", "Deleting %1 items...").arg(selected_.size()));
    // The ids are copied at the click, so the run keeps its own list even after the selection is
    // cleared.
    run_bulk_delete(std::vector<std::string>(selected_.begin(), selected_.end()));
  });
  actions->addWidget(del);
  frame.dialog->show();
}

// Strictly one after another; every failure is counted and named at the end.
void SheetsManagerView::run_bulk_delete(std::vector<std::string> ids) {
  bulk_running_ = true;
  // State shared by the steps. It lives on the heap because the steps go on in callbacks after
  // run_bulk_delete() has returned.
  struct Run {
    std::vector<std::string> ids;
    // Index of the id to take next. Whenever a step begins, it equals deleted + skipped +
    // failed.size(), because an id ends up in exactly one of the three.
    size_t next = 0;
    int deleted = 0;
    int skipped = 0;
    std::vector<QString> failed;
  };
  auto run = std::make_shared<Run>();
  run->ids = std::move(ids);
  // Each step holds the next only through the pending answer, so the chain frees itself.
  auto step = std::make_shared<std::function<void()>>();
  // The function captures itself weakly; a strong capture would make it own itself and never be
  // freed.
  std::weak_ptr<std::function<void()>> weak_step = step;
  *step = [this, run, weak_step] {
    // All ids are done. An empty list lands here on the first step and reports 0 of 0.
    if (run->next >= run->ids.size()) {
      const int total = static_cast<int>(run->ids.size());
      load_excel_data();
      clear_selection();
      Tr summary;
      if (!run->failed.empty()) {
        // With 5 ids, of which 3 were deleted, 1 was skipped and "Budget" failed, the text reads
        // "Deleted 3 of 5 items; failed: Budget (1 skipped: not yours to delete)".
        QStringList names;
        for (const auto& n : run->failed) names << n;
        summary = tr_key("sheetsManager.bulkDeleteFailed", "Deleted %1 of %2 items; failed: %3")
                      .arg(run->deleted)
                      .arg(total)
                      .arg(names.join(", "));
      } else {
        summary = tr_key("sheetsManager.bulkDeleteDone", "Deleted %1 of %2 items").arg(run->deleted).arg(total);
      }
      if (run->skipped > 0)
        summary = summary + " " + tr_key("sheetsManager.bulkDeleteSkipped", "(%1 skipped: not yours to delete)").arg(run->skipped);
      if (run->failed.empty())
        SnackBar::show_message(this, summary);
      else
        SnackBar::show_message(this, summary, kFailureSnack);
      bulk_running_ = false;
      emit bulk_done();
      return;
    }
    // The index moves on before the deletion starts, so a failed id is not tried again.
    const std::string id = run->ids[run->next++];
    // Locking succeeds here because whoever is running this step holds a strong reference. The
    // copy kept in the pending callback is what carries the chain to the next step.
    auto next = [strong = weak_step.lock()] {
      if (strong) (*strong)();
    };
    if (const auto* wb = find_excel(id)) {
      // The title is copied now, since `wb` points into loaded data that may have changed by the
      // time the answer arrives.
      const QString title = qstr(wb->title);
      run_in_background(
          this,
          [mgr = excel_manager_, id]() mutable {
            // Reaching the next line counts as deleted; an exception goes to the failure callback
            // and counts as failed.
            mgr.remove_file(id);
            return true;
          },
          [run, next](bool) {
            ++run->deleted;
            next();
          },
          [run, next, title](const std::string&) {
            run->failed.push_back(title);
            next();
          });
      return;
    }
    const auto* r = find_sheet(id);
    // Deleting takes more than the bulk updates do: the user must be the record's creator, not
    // just an editor.
    if (!r || r->creator_email != user_email_) {
      ++run->skipped;  // rights come from the loaded record; unknown ids are skipped
      // No answer is pending for a skipped id, so the step has to move the chain on itself.
      next();
      return;
    }
    // An untitled record is named by its id, so the list of failures has no blank entries.
    const QString title = r->title.empty() ? qstr(id) : qstr(r->title);
    // The chain continues only from this callback; until it is called, the remaining ids wait.
    delete_sheet_confirmed(id, [run, next, title](bool ok) {
      if (ok)
        ++run->deleted;
      else
        run->failed.push_back(title);
      next();
    });
  };
  (*step)();
}

// --- one record -------------------------------------------------------------------------

void SheetsManagerView::show_category_picker(const SpreadsheetRecord& record) {
  auto frame = make_dialog(this, "categoryPicker", tr_text("sheetsManager.selectCategory", "Select Category"));
  auto* list = build_category_list(record.categoryId, frame.dialog);
  frame.body->addWidget(list);
  QDialog* dialog = frame.dialog;
  // Copied because the click comes after this function has returned, when the `record` reference
  // may no longer be valid.
  const std::string id = record.id;
  connect(list, &QListWidget::itemClicked, this, [this, dialog, id](QListWidgetItem* item) {
    const std::string value = to_std(item->data(Qt::UserRole).toString());
    dialog->close();
    on_category_change(id, value);
  });
  frame.dialog->show();
}

void SheetsManagerView::show_edit_dialog(const SpreadsheetRecord& record) {
  auto frame = make_dialog(this, "editSheetDialog", tr_text("sheetsManager.editSheet", "Edit Sheet"));
  // Adds a caption and a text field below it and returns the field, so the save handler can read
  // it. The reference captures are fine because the lambda is used only while this function runs.
  auto field = [&](const char* name, const QString& label, const std::string& value) {
    frame.body->addWidget(text_label(label, 12, QFont::Normal, QStringLiteral("text_secondary"), frame.dialog));
    auto* f = make_text_field(label, frame.dialog);
    f->setObjectName(name);
    f->setFixedWidth(400);
    f->setText(qstr(value));
    frame.body->addWidget(f);
    return f;
  };
  auto* title = field("titleField", tr_text("sheetsManager.titleField", "Title"), record.title);
  auto* translation = field("translationField", tr_text("sheetsManager.titleTranslation", "Title Translation"), record.title_translation);
  auto* link = field("linkField", tr_text("sheetsManager.sheetLink", "Google Sheets Link"), record.link);
  auto* tags = field("hashtagsField", tr_text("sheetsManager.hashtags", "Hashtags"), record.hashtags);
  frame.body->addWidget(text_label(tr_key("sheetsManager.categoryField", "Category"), 12, QFont::Normal, QStringLiteral("text_secondary"), frame.dialog));
  auto* category = category_combo(categories_, tr_text("sheetsManager.none", "None"), frame.dialog, 400);
  category->setObjectName("categoryCombo");
  // findData() gives -1 for an id that is no longer among the categories, and max() turns that
  // into 0, the "None" entry. With categories A and B, a record in B gets index 2. Saving after
  // the fallback stores an empty category.
  category->setCurrentIndex(std::max(0, category->findData(qstr(record.categoryId))));
  frame.body->addWidget(category);
  title->setFocus();
  auto* actions = add_actions_row(frame);
  actions->addWidget(cancel_button(frame.dialog));
  auto* save = filled_button(tr_key("sheetsManager.save", "Save"), "SAVE", "accent_purple", frame.dialog);
  save->setObjectName("saveButton");
  QDialog* dialog = frame.dialog;
  const std::string id = record.id, user = username_;
  connect(save, &QPushButton::clicked, this, [=, this] {
    // Texts exactly as typed: the user may want blanks kept.
    sheets::json update = {{"title", to_std(title->text())},
                           {"title_translation", to_std(translation->text())},
                           {"link", to_std(link->text())},
                           {"hashtags", to_std(tags->text())},
                           {"categoryId", to_std(category->currentData().toString())}};
    // Comes after the texts were read into `update`, so nothing later depends on the dialog's
    // widgets.
    dialog->close();
    run_in_background(
        this, [user, id, update] { return sheets::firebase_client().update_spreadsheet(user, id, update); },
        [this, id, update](bool ok) {
          if (!ok) {
            SnackBar::show_message(this, tr_key("sheetsManager.saveFailed", "Failed to save"), kFailureSnack);
            return;
          }
          // The loaded copy is changed only once the database has accepted the update. The record
          // is looked up again by id, because the list may have been reloaded in the meantime.
          for (auto& r : sheets_)
            if (r.id == id) {
              // `update` is const inside this lambda, so reading a key does not create it: the
              // keys here must be ones set above, and their values strings.
              r.title = update["title"];
              r.title_translation = update["title_translation"];
              r.link = update["link"];
              r.hashtags = update["hashtags"];
              r.categoryId = update["categoryId"];
            }
          refresh_ui();
          SnackBar::show_message(this, tr_key("sheetsManager.sheetSaved", "Sheet saved successfully"));
        },
        [this](const std::string&) { SnackBar::show_message(this, tr_key("sheetsManager.saveFailed", "Failed to save"), kFailureSnack); });
  });
  actions->addWidget(save);
  frame.dialog->show();
}

void SheetsManagerView::show_delete_confirmation(const SpreadsheetRecord& record) {
  auto frame = make_dialog(this, "deleteConfirmDialog", tr_text("sheetsManager.confirmDelete", "Confirm Delete"), true, "WARNING",
                           color("error"));
  frame.body->addWidget(
      text_label(tr_key("sheetsManager.confirmDeleteText", "Are you sure you want to delete this sheet?"), 13, QFont::Normal, QStringLiteral("text_primary"), frame.dialog));
  auto* box = new QFrame(frame.dialog);
  box->setStyleSheet("QFrame { background: #3a3a3a; border-radius: 5px; }");
  auto* bl = new QVBoxLayout(box);
  bl->setContentsMargins(10, 10, 10, 10);
  bl->addWidget(text_label(qstr(record.title), 13, QFont::Bold, QStringLiteral("text_primary"), box));
  frame.body->addWidget(box);
  frame.body->addWidget(text_label(tr_key("sheetsManager.cannotUndo", "⚠️ This action cannot be undone!"), 12, QFont::Normal, QStringLiteral("#ff9800"), frame.dialog));
  auto* actions = add_actions_row(frame);
  actions->addWidget(cancel_button(frame.dialog));
  auto* del = filled_button(tr_key("sheetsManager.delete", "Delete"), "DELETE", "#d32f2f", frame.dialog);
  del->setObjectName("deleteButton");
  QDialog* dialog = frame.dialog;
  // The id is copied for the later click; the record itself may be gone by then.
  const std::string id = record.id;
  connect(del, &QPushButton::clicked, this, [this, dialog, id] {
    dialog->close();
    delete_sheet_confirmed(id);
  });
  actions->addWidget(del);
  frame.dialog->show();
}

// Opens the sheet's content in its own dialog, with the sheet id worked out from the record's link
// and id. A record without a title gets a general one.
void SheetsManagerView::open_content_dialog(const SpreadsheetRecord& record) {
  const std::string sheet_id = sheet_id_from_link(record.link, record.id);
  const QString title = record.title.empty() ? tr_text("sheetContent.title", "Sheet Content") : qstr(record.title);
  auto* dialog = new SheetContentDialog(this, SheetContentSource::google(sheet_id), title);
  dialog->show_and_load();
}

}  // namespace calderix::ui
