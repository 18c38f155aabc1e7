// The Sheets Manager's connection settings, the configuration copied for outside tools, the
// categories dialog and the creation of a sheet or workbook from a pasted JSON document.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>
#include <tuple>

#include "core/api/port_file.h"
#include "core/sheets/excel_api.h"
#include "core/sheets/firebase_client.h"
#include "core/sheets/firebase_config.h"
#include "core/sheets/sheets_api.h"
#include "core/util/json_fields.h"
#include "core/util/json_limits.h"
#include "core/util/log.h"
#include "core/util/regex.h"
#include "core/util/text.h"
#include "ui/components/stored_secret.h"
#include "ui/components/async_call.h"
#include "ui/components/client_storage.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/sheets/sheets_common.h"
#include "ui/sheets/sheets_manager_view.h"
#include "ui/components/retranslate.h"

namespace calderix::ui {

using namespace sheets_ui;
using sheets::json;

namespace {

constexpr const char* kTutorialUrl = "https://calderix.app/tutorials/firebase-setup";

// `name`, an optional quote, ":", then a quoted value without quotes inside.
std::optional<std::string> config_value(const std::string& text, const char* name) {
  // `name` goes into the pattern unescaped, so it must hold no regex characters. For apiKey, both
  // apiKey: "abc" and "apiKey": 'abc' give abc. The value needs at least one character, so an
  // empty pair of quotes does not match.
  auto compiled = regex::Regex::compile(std::string(name) + R"(["']?\s*:\s*["']([^"']+)["'])");
  if (!compiled.regex) return std::nullopt;
  auto found = compiled.regex->search(text);
  // The first match counts, and its group 1 is the value without the quotes. It is copied into a
  // string of its own, so the result does not depend on `text`.
  if (found.matches.empty()) return std::nullopt;
  return std::string(found.matches[0][1].text(text));
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFixedHeight(1);
  line->setStyleSheet("background: #3a3a3a;");
  return line;
}

QLabel* field_label(const QString& text, QWidget* parent) { return text_label(text, 12, QFont::Normal, QStringLiteral("text_secondary"), parent); }

// Builds the label from the current text, then hands it the Tr itself, so the label is tied to the
// translation key and not just to one rendering of it.
QLabel* field_label(const Tr& text, QWidget* parent) {
  auto* w = field_label(text.text(), parent);
  set_text(w, text);
  return w;
}

}  // namespace

// --- connection settings ----------------------------------------------------------------

void SheetsManagerView::show_settings_dialog() {
  // Builds the form first and shows it at once, while a background job reads the stored URL and
  // key. Save stays disabled until that job has answered. The key and the URL take separate ways
  // on saving: the key to the credential store, the URL to the client storage.
  log::console("[SheetsManager] Opening settings dialog...");
  auto frame = make_dialog(this, "firebaseSettingsDialog", tr_text("sheetsManager.settingsTitle", "Firebase Settings"));
  QDialog* dialog = frame.dialog;
  auto* body = new QWidget(dialog);
  body->setFixedWidth(450);
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);
  col->addWidget(text_label(tr_key("sheetsManager.settingsIntro", "Enter your Firebase configuration to connect to your database."),
                            12, QFont::Normal, QStringLiteral("text_secondary"), body));
  col->addSpacing(5);
  auto* tutorial = make_text_button(tr_key("sheetsManager.watchTutorial", "Watch the setup tutorial"), "accent_blue", body);
  tutorial->setIcon(icon("VIDEO_LIBRARY", 18, color("accent_blue")));
  tutorial->setObjectName("tutorialButton");
  connect(tutorial, &QPushButton::clicked, this, [this] { open_external(QUrl(kTutorialUrl)); });
  col->addWidget(tutorial, 0, Qt::AlignLeft);
  col->addSpacing(10);

  col->addWidget(field_label(tr_key("sheetsManager.apiKeyLabel", "Firebase API Key (required)"), body));
  auto* key = make_password_field(tr_key("sheetsManager.apiKeyLabel", "Firebase API Key (required)"), body);
  key->setObjectName("apiKeyField");
  set_placeholder(key, tr_key("sheetsManager.apiKeyHint", "AIzaSy... or paste full config"));
  col->addWidget(key);
  col->addSpacing(6);
  col->addWidget(field_label(tr_key("sheetsManager.databaseUrlLabel", "Firebase Database URL"), body));
  auto* url = make_text_field(tr_key("sheetsManager.databaseUrlLabel", "Firebase Database URL"), body);
  url->setObjectName("databaseUrlField");
  url->setPlaceholderText("https://your-project-default-rtdb.firebaseio.com");
  col->addWidget(url);
  // Lets the user paste a whole Firebase config into the key field. The text counts as a config
  // when it names apiKey and also databaseURL or authDomain; a bare key falls through untouched.
  // From apiKey: "abc", authDomain: "x" the key becomes abc and the URL field stays as it is,
  // because no databaseURL was found.
  connect(key, &QLineEdit::textChanged, this, [this, key, url](const QString& text) {
    const std::string t = to_std(text);
    if (t.find("apiKey") == std::string::npos ||
        (t.find("databaseURL") == std::string::npos && t.find("authDomain") == std::string::npos))
      return;
    auto api = config_value(t, "apiKey");
    // Without a readable key value the pasted text is left as it is, which also covers a config
    // that is still being typed.
    if (!api) return;
    auto db = config_value(t, "databaseURL");
    // Replacing the text would emit textChanged and run this handler again from within itself.
    QSignalBlocker block(key);
    key->setText(qstr(*api));
    if (db) url->setText(qstr(*db));
    SnackBar::show_message(this, tr_key("sheetsManager.configParsed", "Firebase config detected and parsed!"));
  });

  col->addSpacing(10);
  // Taken once while the dialog is built; typing in the fields does not change the status line.
  const bool configured = sheets::is_firebase_configured();
  auto* status = text_label(configured ? tr_key("sheetsManager.statusConfigured", "Status: ✅ Configured")
                                       : tr_key("sheetsManager.statusNotConfigured", "Status: ❌ Not configured"),
                            12, QFont::Normal, configured ? "success" : "error", body);
  status->setObjectName("configStatus");
  col->addWidget(status);
  col->addSpacing(15);
  col->addWidget(divider(body));
  col->addSpacing(10);
  col->addWidget(text_label(tr_key("sheetsManager.externalConfig", "Configuration for external apps:"), 12, QFont::Bold, QStringLiteral("text_primary"), body));
  auto* warning = text_label(tr_key("sheetsManager.copyWarning",
                                   "The copied text holds your session token and the database API key. "
                                   "Paste it only into tools you trust."),
                             11, QFont::Normal, QStringLiteral("warning"), body);
  warning->setObjectName("copyWarning");
  warning->setWordWrap(true);
  col->addWidget(warning);
  col->addSpacing(5);
  auto* copy = keyed<QPushButton>(tr_key("sheetsManager.copyConfig", "📋 Copy Configuration"), body);
  copy->setObjectName("copyConfigButton");
  copy->setCursor(Qt::PointingHandCursor);
  copy->setMinimumHeight(34);
  copy->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %1;"
                                     " border-radius: 6px; padding: 0 14px; font-size: 13px; }")
                          .arg(color_hex("accent_purple")));
  connect(copy, &QPushButton::clicked, this, [this] { copy_config_to_clipboard(); });
  col->addWidget(copy, 0, Qt::AlignLeft);
  frame.body->addWidget(body);

  auto* actions = add_actions_row(frame);
  auto* reset = make_text_button(tr_key("sheetsManager.resetDefaults", "Reset to Defaults"), "text_secondary", dialog);
  reset->setObjectName("resetButton");
  // Empties the two fields and stores nothing. The change takes effect with Save, where an empty
  // key removes the stored one, provided it had been read, and empty values reach the running
  // configuration as unset.
  connect(reset, &QPushButton::clicked, dialog, [key, url] {
    key->clear();
    url->clear();
  });
  actions->addWidget(reset);
  actions->addWidget(cancel_button(dialog));
  auto* save = filled_button(tr_key("sheetsManager.save", "Save"), nullptr, "accent_purple", dialog);
  save->setObjectName("saveButton");
  save->setEnabled(false);  // until the stored values are in the fields
  actions->addWidget(save);

  // One store object serves both the reading below and the write on Save; the lambdas hold their
  // own copies of it.
  auto store = secrets();
  // The key as the store holds it once read; none: not read (yet, or the store did not
  // answer), and then the key is not written.
  auto stored_key = std::make_shared<std::optional<std::string>>();
  connect(save, &QPushButton::clicked, this, [this, dialog, key, url, store, stored_key] {
    // Blanks around pasted values are dropped before the key is compared with the stored one. With
    // "abc" stored, " abc " writes nothing, "abd" is written, and an empty field removes the
    // entry.
    const std::string api_key = text::strip(to_std(key->text()));
    const std::string database_url = text::strip(to_std(url->text()));
    try {
      // The text stored here is made from the URL alone, so the key does not end up in the client
      // storage. An exception is logged, and the rest of the save goes on.
      client_storage()->setValue("firebase_settings", qstr(settings::stored_firebase_text(database_url)));
    } catch (const std::exception& e) {
      log::console(std::string("Error saving settings: ") + e.what());
    }
    // The key goes only to the credential store (an empty one removes it there), off the UI
    // thread, and only when it was read and changed; the running configuration takes the
    // new values at once.
    if (*stored_key && **stored_key != api_key) run_in_background(
        this,
        [store, api_key] { return api_key.empty() ? store->remove("firebase_api_key") : store->set("firebase_api_key", api_key); },
        [](const SecretResult& r) {
          // Touches no widget, because the dialog has normally closed before the store answers.
          if (!r) log::console("Error saving settings: " + r.error);
        },
        [](const std::string& what) { log::console("Error saving settings: " + what); });
    // Empty fields are passed as nullopt, so the configuration sees "not set" and not an empty
    // string.
    sheets::set_firebase_config(api_key.empty() ? std::nullopt : std::optional(api_key),
                                database_url.empty() ? std::nullopt : std::optional(database_url));
    // The key write was started with the view as its owner, not the dialog that closes here.
    dialog->accept();
    SnackBar::show_message(this, tr_key("sheetsManager.settingsSaved", "Settings saved! Click Refresh to reload data."));
  });

  // The store may answer after the user has closed the dialog. A QPointer turns null when its
  // widget is destroyed, so the callbacks can test for that.
  QPointer<QLineEdit> key_guard = key, url_guard = url;
  QPointer<QPushButton> save_guard = save;
  // Kept because the loading text is about to replace the hint; it is put back once the key has
  // been read.
  const QString key_hint = key->placeholderText();
  // Locked until the store answers, so typed text cannot be mistaken for the stored key. The URL
  // field stays open, which is why the callback checks it for typed text.
  key->setEnabled(false);
  set_placeholder(key, keyring_loading_text());
  run_in_background(
      dialog,
      [store] {
        // Reading runs off the UI thread because a credential store can take long to answer. A
        // failure to read the key arrives in key_error, separately from the URL, so the URL can
        // still be used.
        std::string key_error;
        auto saved = stored_connection_settings(store, &key_error);
        return std::tuple{saved.first, saved.second, key_error};
      },
      [key_guard, url_guard, save_guard, stored_key, key_hint](const std::tuple<std::string, std::string, std::string>& s) {
        // The order follows the tuple built in the job: URL, key, error. All three are strings, so
        // the compiler would not notice a swap.
        const auto& [database_url, api_key, key_error] = s;
        // Fills the field only while it is empty, so a URL typed during the wait is kept.
        if (url_guard && url_guard->text().isEmpty()) url_guard->setText(qstr(database_url));
        // An empty key without an error still counts as read, so a first key can be saved. With an
        // error the optional stays unset, and Save then leaves the store's key alone.
        if (key_error.empty()) *stored_key = api_key;
        if (key_guard) {
          // If the key could not be read, the field stays locked and the placeholder says why;
          // saving the URL remains possible.
          key_guard->setEnabled(key_error.empty());
          set_placeholder(key_guard.data(), key_error.empty() ? Tr::plain(key_hint) : keyring_no_answer_text());
          // Filling in the stored key must not set off the config detection connected to
          // textChanged.
          QSignalBlocker block(key_guard.data());
          if (key_guard->text().isEmpty()) key_guard->setText(key_error.empty() ? qstr(api_key) : QString());
        }
        if (save_guard) save_guard->setEnabled(true);
      },
      [save_guard, key_guard](const std::string& what) {
        log::console("[SheetsManager] Error loading saved settings: " + what);
        // Reached when the job itself threw. The key field stays locked and stored_key unset, so
        // Save writes the URL but not the key.
        if (key_guard) set_placeholder(key_guard.data(), keyring_no_answer_text());
        if (save_guard) save_guard->setEnabled(true);
      });
  dialog->show();
}

// Collects the session values on the UI thread, reads the stored settings and builds the JSON text
// in the background, then puts it on the clipboard in the callback, since the clipboard belongs to
// the UI thread.
void SheetsManagerView::copy_config_to_clipboard() {
  const std::string email = user_email_, user = username_, token = user_token();
  // "all" is the view's filter value for no particular category; the copied configuration
  // expresses that as an empty catId.
  const std::string cat = selected_category_ == "all" ? "" : selected_category_;
  auto store = secrets();
  run_in_background(
      this,
      [store, email, user, token, cat] {
        // Both stay empty if reading the settings throws. The configuration is then still copied
        // with the session values, and the cause goes to the log.
        std::string url, key;
        try {
          std::tie(url, key) = stored_connection_settings(store);
        } catch (const std::exception& e) {
          log::console(std::string("[SheetsManager] Error loading Firebase settings for copy: ") + e.what());
        }
        // Outside tools read these key names, so renaming one breaks them. The server address is
        // the loopback address with the current port, so it works on this computer only and for as
        // long as that port is in use.
        json config = {{"apiServer", "http://127.0.0.1:" + std::to_string(api::get_api_port())},
                       {"email", email},
                       {"username", user},
                       {"token", token},
                       {"catId", cat},
                       {"firebaseApiKey", key},
                       {"firebaseDatabaseUrl", url}};
        return config.dump(2, ' ', true);
      },
      [this](const std::string& text) {
        auto* mime = new QMimeData();
        mime->setText(qstr(text));
        // Clipboard managers that honour these keep the copy out of their history.
        mime->setData("x-kde-passwordManagerHint", "secret");
        mime->setData("application/x-nspasteboard-concealed-type", "secret");
        mime->setData("ExcludeClipboardContentFromMonitorProcessing", QByteArray(4, '\0'));
        // The clipboard takes ownership of `mime`, so it must not be deleted or used afterwards.
        QApplication::clipboard()->setMimeData(mime);
        SnackBar::show_message(this, tr_key("sheetsManager.configCopied", "Configuration copied to clipboard!"));
      },
      [this](const std::string& what) { SnackBar::show_message(this, Tr::plain(qstr(what)), kFailureSnack); });
}

// --- categories -------------------------------------------------------------------------

void SheetsManagerView::show_categories_dialog() {
  // Shows the loaded categories with a field for adding one. Adding, renaming and deleting change
  // the database first, then categories_, and then call the shared `rebuild` function, which draws
  // the rows anew from categories_.
  log::console("[SheetsManager] Opening categories dialog...");
  auto frame = make_dialog(this, "categoriesDialog", tr_text("sheetsManager.manageCategoriesTitle", "Manage Categories"));
  QDialog* dialog = frame.dialog;
  auto* body = new QWidget(dialog);
  body->setFixedWidth(400);
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  auto* add_row = new QHBoxLayout();
  auto* name = make_text_field(tr_key("sheetsManager.newCategoryName", "New Category Name"), body);
  name->setObjectName("newCategoryField");
  add_row->addWidget(name, 1);
  auto* add = round_icon_button("ADD", tr_key("sheetsManager.addCategory", "Add Category"), color("accent_purple"), 22, body);
  add->setObjectName("addCategoryButton");
  add_row->addWidget(add);
  col->addLayout(add_row);
  col->addSpacing(10);
  col->addWidget(text_label(tr_key("sheetsManager.categoriesCount", "Categories (%1)").arg(categories_.size()), 13, QFont::Bold, QStringLiteral("text_primary"),
                            body));
  col->addWidget(divider(body));
  auto* scroll = new QScrollArea(body);
  scroll->setFixedHeight(300);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet("QScrollArea { background: transparent; border: none; }");
  auto* list_host = new QWidget(scroll);
  list_host->setObjectName("categoryRows");
  list_host->setStyleSheet("QWidget#categoryRows { background: transparent; }");
  auto* list = new QVBoxLayout(list_host);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(5);
  scroll->setWidget(list_host);
  col->addWidget(scroll);
  frame.body->addWidget(body);
  auto* actions = add_actions_row(frame);
  auto* close = make_text_button(tr_key("sheetsManager.close", "Close"), "text_secondary", dialog);
  close->setObjectName("closeButton");
  connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
  actions->addWidget(close);
  // Filters and cards show the changed names.
  connect(dialog, &QDialog::finished, this, [this] { refresh_ui(); });

  // Created empty first, because the function assigned below needs a weak pointer to itself to
  // pass on to the rows.
  auto rebuild = std::make_shared<std::function<void()>>();
  QPointer<QWidget> host_guard = list_host;
  const std::string user = username_;
  *rebuild = [this, list, host_guard, rebuild_weak = std::weak_ptr<std::function<void()>>(rebuild), user, dialog] {
    // An answer from the database may arrive after the dialog is gone. `list` belongs to the host
    // widget, so this test must come before any use of it.
    if (!host_guard) return;
    // takeAt() removes the layout item but not its widget, and returns null once the layout is
    // empty. The closing stretch is an item too, one without a widget, hence the test inside the
    // loop.
    while (auto* item = list->takeAt(0)) {
      if (auto* w = item->widget()) {
        // deleteLater() waits for the event loop, so the old row is hidden now; otherwise it could
        // stay visible beside the new ones for a moment.
        w->hide();
        w->deleteLater();
      }
      // takeAt() hands the item over to the caller, so it has to be freed here.
      delete item;
    }
    if (categories_.empty()) {
      auto* none = text_label(tr_key("sheetsManager.noCategoriesYet", "No categories yet"), 13, QFont::Normal, QStringLiteral("text_muted"), host_guard);
      none->setObjectName("noCategories");
      none->setStyleSheet(none->styleSheet() + " font-style: italic;");
      list->addWidget(none);
      // Shown explicitly, since later rebuilds add widgets to a host that is already on screen.
      none->show();
    }
    for (const auto& c : categories_) {
      // The row gets the weak pointer: a strong one in its buttons would let `rebuild` be kept
      // alive by the widgets it creates.
      QWidget* row = build_category_row(c, host_guard, user, rebuild_weak, dialog);
      list->addWidget(row);
      row->show();
    }
    // Takes up the free height, so a few rows stay at the top and do not spread over the whole
    // list.
    list->addStretch(1);
  };
  // The add actions own the rebuild; the row buttons hold it weakly.
  connect(dialog, &QObject::destroyed, [rebuild] { *rebuild = nullptr; });

  // Shared by the button and the Enter key. The two connections hold copies of it and with them
  // the strong references that keep `rebuild` alive after this function returns.
  auto do_add = [this, name, user, rebuild] { add_category(name, user, rebuild); };
  connect(add, &QPushButton::clicked, this, do_add);
  connect(name, &QLineEdit::returnPressed, this, do_add);
  (*rebuild)();
  dialog->show();
}

// One category with its edit and delete buttons; `rebuild_weak` redraws the dialog's list.
QWidget* SheetsManagerView::build_category_row(const sheets::Category& c, QWidget* host, const std::string& user,
                                               std::weak_ptr<std::function<void()>> rebuild_weak, QDialog* dialog) {
  auto* row = new QFrame(host);
  row->setObjectName("categoryRow");
  row->setProperty("categoryId", qstr(c.id));
  // The selector names the row itself, so the background and rounded corners are not inherited by
  // the label and the buttons inside.
  row->setStyleSheet("QFrame#categoryRow { background: #333333; border-radius: 5px; }");
  auto* r = new QHBoxLayout(row);
  r->setContentsMargins(10, 5, 10, 5);
  r->setSpacing(0);
  auto* label = text_label(qstr(c.name), 14, QFont::Normal, QStringLiteral("text_primary"), row);
  label->setObjectName("categoryName");
  r->addWidget(label, 1);
  auto* edit = round_icon_button("EDIT", tr_key("sheetsManager.edit", "Edit"), color("text_primary"), 18, row);
  edit->setObjectName("editCategoryButton");
  auto* del = round_icon_button("DELETE", tr_key("sheetsManager.delete", "Delete"), color("error"), 18, row);
  del->setObjectName("deleteCategoryButton");
  r->addWidget(edit);
  r->addWidget(del);
  // Copied because `c` refers to an element of categories_, which a later delete or reload can
  // move or destroy while the buttons still exist.
  const std::string id = c.id, current = c.name;
  connect(del, &QPushButton::clicked, this, [this, id, current, user, rebuild_weak] {
    run_in_background(
        this, [user, id] { return sheets::firebase_client().delete_category(user, id); },
        [this, id, current, rebuild_weak](bool ok) {
          // A refusal leaves the loaded list and the row as they are.
          if (!ok) return;
          // The loaded list is changed before the redraw, as the redraw takes its rows from it.
          // Matching is by id, so another category with the same name is not affected.
          std::erase_if(categories_, [&](const sheets::Category& c) { return c.id == id; });
          if (auto rb = rebuild_weak.lock()) (*rb)();
          SnackBar::show_message(this, tr_key("sheetsManager.categoryDeleted", "Category '%1' deleted").arg(qstr(current)));
        },
        [](const std::string&) {});
  });
  connect(edit, &QPushButton::clicked, this, [this, id, current, user, rebuild_weak, dialog] {
    show_rename_category_dialog(dialog, id, current, user, rebuild_weak);
  });
  return row;
}

// "Edit Category": the name field; an unchanged or empty name changes nothing.
void SheetsManagerView::show_rename_category_dialog(QDialog* parent, const std::string& id, const std::string& current,
                                                    const std::string& user,
                                                    const std::weak_ptr<std::function<void()>>& rebuild_weak) {
  // The categories dialog is the parent, so this one opens on top of it.
  auto rename = make_dialog(parent, "renameCategoryDialog", tr_text("sheetsManager.editCategory", "Edit Category"));
  auto* field = make_text_field(tr_key("sheetsManager.categoryName", "Category Name"), rename.dialog);
  field->setObjectName("categoryNameField");
  field->setText(qstr(current));
  field->setMinimumWidth(320);
  rename.body->addWidget(field);
  field->setFocus();
  auto* acts = add_actions_row(rename);
  auto* cancel = make_text_button(tr_key("sheetsManager.cancel", "Cancel"), "text_secondary", rename.dialog);
  connect(cancel, &QPushButton::clicked, rename.dialog, &QDialog::reject);
  acts->addWidget(cancel);
  auto* save = filled_button(tr_key("sheetsManager.save", "Save"), nullptr, "accent_purple", rename.dialog);
  save->setObjectName("saveButton");
  QDialog* rd = rename.dialog;
  connect(save, &QPushButton::clicked, this, [this, rd, field, id, current, user, rebuild_weak] {
    // Read before accept(), while the field is sure to exist. Blanks at the ends are dropped, so
    // "Work " for a category named "Work" counts as unchanged and sends no request.
    const std::string next = text::strip(to_std(field->text()));
    rd->accept();
    if (next.empty() || next == current) return;
    run_in_background(
        this, [user, id, next] { return sheets::firebase_client().update_category(user, id, next); },
        [this, id, next, rebuild_weak](bool ok) {
          if (!ok) return;
          // The new name goes into the loaded list once the database has accepted it. If the
          // category has since been removed from the list, nothing matches and nothing is renamed.
          for (auto& c : categories_)
            if (c.id == id) c.name = next;
          if (auto rb = rebuild_weak.lock()) (*rb)();
        },
        [](const std::string&) {});
  });
  acts->addWidget(save);
  rename.dialog->show();
}

// Creates the category typed in `name`, then reads the list back and redraws the dialog's list.
void SheetsManagerView::add_category(QLineEdit* name, const std::string& user,
                                     const std::weak_ptr<std::function<void()>>& rebuild) {
  // A name made of blanks only becomes empty here and is ignored without a message.
  const std::string n = text::strip(to_std(name->text()));
  if (n.empty()) return;
  // The field may be gone when the answer comes, because the dialog can be closed during the
  // request.
  QPointer<QLineEdit> field = name;
  // Held weakly, so a pending request does not keep the redraw function alive after the dialog.
  std::weak_ptr<std::function<void()>> rb = rebuild;
  run_in_background(
      this,
      [user, n]() -> std::optional<std::vector<sheets::Category>> {
        // Creating and reading back run in one job, in this order, so the list returned already
        // reflects the new category. nullopt stands for a refused creation and differs from an
        // empty list, which is a valid answer.
        auto& client = sheets::firebase_client();
        if (!client.create_category(user, n)) return std::nullopt;
        return client.get_categories(user);
      },
      [this, field, rb, n](const std::optional<std::vector<sheets::Category>>& list) {
        if (!list) return;  // refused: nothing changes
        // Replaces the whole loaded list, even when the dialog has been closed, so the view has
        // the new category either way.
        categories_ = *list;
        // Cleared on success only; after a refusal the typed name stays for another try.
        if (field) field->clear();
        // Two tests are needed: the pointer may have expired, or it may still be held while the
        // function was already emptied when the dialog was destroyed.
        if (auto f = rb.lock(); f && *f) (*f)();
        SnackBar::show_message(this, tr_key("sheetsManager.categoryCreated", "Category '%1' created").arg(qstr(n)));
      },
      [](const std::string&) {});
}

// --- create from JSON -------------------------------------------------------------------

namespace {

// Result of creating a Google sheet together with its database record. The two steps can fail
// separately, so the caller must look at the status in `answer` first and at `record_written`
// second.
struct SheetCreation {
  // The sheet creator's reply; the code reads status, message, url, sheetId and title_translation
  // from it.
  json answer;
  // Also false when the sheet itself failed, so it says something about the record only after a
  // successful status.
  bool record_written = false;
  // Filled in after the sheet was created; empty if that failed.
  std::string title;
};

// The EX delimiter is needed because the text contains "Age (Years)", whose closing parenthesis
// and quote would end a plain raw string.
const char* kExample = R"EX({
  "title": "Sample Data",
  "header": {
    "name": "Full Name",
    "age": "Age (Years)",
    "city": "City/Location"
  },
  "content": [
    {"name": "John", "age": "30", "city": "NYC"},
    {"name": "Jane", "age": "25", "city": "LA"}
  ]
}

Note: "header" is optional for custom column titles.
If omitted, uses keys from content (e.g., "name", "age").)EX";

// Defined at the end of this file.
QPlainTextEdit* add_json_field(QVBoxLayout* col, QWidget* body);
void add_json_example(QVBoxLayout* col, QWidget* body);
SheetCreation create_sheet_and_record(const json& doc, const std::string& cat, const std::string& token,
                                      const std::string& email, const std::string& user);

}  // namespace

// One dialog for two targets: excel_mode creates a local workbook, otherwise a Google sheet is
// created. Both share the category choice, the JSON field and the checks on Create. They part
// afterwards: a failed workbook closes the dialog, while a failed sheet keeps it open with the
// message in the error line.
void SheetsManagerView::show_create_from_json_dialog(bool excel_mode) {
  auto frame = make_dialog(this, "createFromJsonDialog", tr_text("sheetsManager.createFromJson", "Create from JSON"));
  QDialog* dialog = frame.dialog;
  auto* body = new QWidget(dialog);
  body->setFixedWidth(600);
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);
  col->addSpacing(10);
  QComboBox* category = add_category_select(col, body);
  col->addSpacing(10);
  // Null for a Google sheet, which has no output folder; the click handler tests for that.
  QLineEdit* folder = excel_mode ? add_output_folder_row(col, body) : nullptr;
  QPlainTextEdit* text = add_json_field(col, body);
  auto* error = text_label(QString(), 12, QFont::Normal, QStringLiteral("error"), body);
  error->setObjectName("errorLine");
  error->setWordWrap(true);
  error->setTextInteractionFlags(Qt::TextSelectableByMouse);
  col->addWidget(error);
  col->addSpacing(5);
  add_json_example(col, body);
  frame.body->addWidget(body);

  auto* actions = add_actions_row(frame);
  auto* ring = new ProgressRing(dialog, 20);
  ring->setObjectName("createRing");
  ring->hide();
  actions->addWidget(ring);
  actions->addWidget(cancel_button(dialog));
  auto* create = filled_button(tr_key("sheetsManager.create", "Create"), "ADD", "accent_purple", dialog);
  create->setObjectName("createButton");
  actions->addWidget(create);

  // Creation goes on in the background while the dialog can be cancelled, so the callbacks reach
  // its widgets through guards that turn null with them.
  QPointer<QDialog> guard = dialog;
  QPointer<QPushButton> create_guard = create;
  QPointer<QLabel> error_guard = error;
  QPointer<ProgressRing> ring_guard = ring;
  // Undoes what a click on Create does to the form: hides the ring, enables the button and
  // restores its caption. Each widget is tested, as the dialog may be gone.
  auto idle = [create_guard, ring_guard] {
    if (ring_guard) ring_guard->hide();
    if (create_guard) {
      create_guard->setEnabled(true);
      set_text(create_guard, tr_key("sheetsManager.create", "Create"));
    }
  };
  // The way out for a failed attempt, used both by the checks in the click handler and by the
  // later answer from the sheet creation. It has to call idle(), or Create would stay disabled and
  // no other try would be possible.
  auto fail_line = [error_guard, idle](const QString& message) {
    if (error_guard) error_guard->setText(message);
    idle();
  };

  connect(create, &QPushButton::clicked, this, [=, this] {
    if (!create->isEnabled()) return;
    // Disabled before the checks, so a second click cannot start a second creation. Every return
    // through fail_line enables it again.
    create->setEnabled(false);
    set_text(create, tr_key("sheetsManager.creating", "Creating..."));
    ring->show();
    // Removes the message of the previous attempt, so an old error does not stand beside a running
    // one.
    error->clear();
    const std::string pasted = text::strip(to_std(text->toPlainText()));
    // The checks run from cheap to specific and stop at the first failure: empty text, invalid
    // JSON, JSON that is not an object, and for a Google sheet a missing token. None of them
    // starts a background job.
    if (pasted.empty()) return fail_line(tr_text("sheetsManager.enterJson", "Please enter JSON content"));
    auto parsed = json_limits::parse(pasted);
    if (!parsed.value) return fail_line(tr_text("sheetsManager.invalidJson", "Invalid JSON: ") + qstr(parsed.message));
    // Valid JSON of another kind, such as [1, 2], passes the parser and is turned away here,
    // because the code that follows reads named fields.
    if (!parsed.value->is_object())
      return fail_line(tr_text("sheetsManager.jsonNotObject", "The JSON must be one object, such as {\"title\": ..., \"content\": [...]}"));
    const json doc = *parsed.value;
    // No choice and "No Category" both become an empty id.
    const std::string cat = category->currentIndex() < 0 ? "" : to_std(category->currentData().toString());

    if (excel_mode) {
      const std::string out_folder = folder ? text::strip(to_std(folder->text())) : "";
      // Gets the guard but not fail_line, because this path reports its errors after closing the
      // dialog. It also returns before the token check, which concerns Google sheets only.
      return create_workbook_from_json(doc, cat, out_folder, guard);
    }
    if (user_token().empty())
      return fail_line(tr_text("sheetsManager.noToken", "User token not found. Please log in again."));
    create_sheet_from_json(doc, cat, guard, fail_line);
  });
  dialog->show();
}

// "Category (Optional)": no choice, "No Category" or one of the user's categories.
QComboBox* SheetsManagerView::add_category_select(QVBoxLayout* col, QWidget* body) {
  col->addWidget(field_label(tr_key("sheetsManager.categoryOptional", "Category (Optional)"), body));
  auto* category = make_dark_combo(300, body);
  category->setObjectName("categorySelect");
  set_placeholder(category, tr_key("sheetsManager.categoryOptional", "Category (Optional)"));
  // Carries empty data, so picking it stores the same as making no choice. It lets the user take
  // back a category chosen earlier.
  add_item(category, tr_key("sheetsManager.noCategory", "No Category"), QString());
  for (const auto& c : categories_) category->addItem(qstr(c.name), qstr(c.id));
  // Back to no choice after filling, so the placeholder is shown.
  category->setCurrentIndex(-1);
  col->addWidget(category);
  return category;
}

// A workbook's output folder: chosen with the browse button only; empty means the default.
QLineEdit* SheetsManagerView::add_output_folder_row(QVBoxLayout* col, QWidget* body) {
  col->addWidget(field_label(tr_key("sheetsManager.outputFolder", "Output Folder (optional)"), body));
  auto* row = new QHBoxLayout();
  auto* folder = make_text_field(tr_key("sheetsManager.outputFolderHint", "Leave empty to use default location"), body);
  folder->setObjectName("outputFolderField");
  // Typing is blocked, so the field holds either nothing or a folder that came from the picker.
  folder->setReadOnly(true);
  folder->setMinimumHeight(36);
  row->addWidget(folder, 1);
  auto* browse = round_icon_button("FOLDER_OPEN", tr_key("sheetsManager.browseFolder", "Browse Folder"), color("text_primary"), 20, body);
  browse->setObjectName("browseFolderButton");
  connect(browse, &QPushButton::clicked, this, [this, folder] {
    const QString chosen = services_.pick_folder(this);
    // The picker gives an empty string when nothing was chosen; the folder picked before then
    // stays.
    if (!chosen.isEmpty()) folder->setText(chosen);
  });
  row->addWidget(browse);
  col->addLayout(row);
  col->addSpacing(10);
  return folder;
}

// Writes the workbook off the UI thread; done, the dialog closes and says where it went.
void SheetsManagerView::create_workbook_from_json(const json& doc, const std::string& cat, const std::string& out_folder,
                                                  QPointer<QDialog> guard) {
  // Copied on the UI thread, so the job does not reach into the view's services.
  const std::filesystem::path default_dir = services_.excel_output_dir;
  run_in_background(
      this,
      [doc, cat, out_folder, default_dir] {
        // The client is created inside the job and used by it alone, so nothing is shared between
        // threads.
        sheets::ExcelApiClient client(default_dir);
        auto result = client.create_excel_from_json(doc, std::nullopt, "pending", cat, "",
                                                    out_folder.empty() ? std::nullopt : std::optional(out_folder));
        // Made absolute, because the path is shown to the user and its parent folder is opened
        // later. A relative out/data.xlsx would mean little in either place.
        return std::filesystem::absolute(result.path).string();
      },
      [this, guard](const std::string& path) {
        // The dialog may already have been cancelled. The workbook exists all the same, so the
        // reload and the success dialog below do not depend on the guard.
        if (guard) guard->accept();
        load_excel_data();
        show_workbook_created(path);
      },
      [this, guard](const std::string& what) {
        log::console("[SheetsManager] Error creating Excel: " + what);
        // This path closes the dialog on failure, so the error is shown as a snack message on the
        // view.
        if (guard) guard->reject();
        SnackBar::show_message(this, tr_key("sheetsManager.excelError", "❌ Error: %1").arg(qstr(what)), kFailureSnack);
      });
}

// "Success": the new workbook's path, with a button that opens its folder.
void SheetsManagerView::show_workbook_created(const std::string& path) {
  auto ok = make_dialog(this, "excelSuccessDialog", tr_text("sheetsManager.success", "Success"), true, "CHECK_CIRCLE",
                        color("success"));
  ok.body->addWidget(text_label(tr_key("sheetsManager.excelCreated", "Excel file created successfully!"), 16, QFont::Normal, QStringLiteral("text_primary"), ok.dialog));
  ok.body->addSpacing(10);
  ok.body->addWidget(text_label(tr_key("sheetsManager.savedTo", "Saved to:"), 12, QFont::Normal, QStringLiteral("text_secondary"), ok.dialog));
  // A plain label with the untranslated path; the text can be selected, so the user can copy it.
  auto* where = new QLabel(qstr(path), ok.dialog);
  where->setObjectName("savedPath");
  where->setTextInteractionFlags(Qt::TextSelectableByMouse);
  where->setMinimumWidth(600);
  where->setWordWrap(true);
  where->setStyleSheet("QLabel { background: #1a1a2e; padding: 10px; border-radius: 5px; color: #ffffff;"
                       " font-family: 'Courier New', monospace; font-size: 12px; }");
  ok.body->addWidget(where);
  auto* acts = add_actions_row(ok);
  auto* open = filled_button(tr_key("sheetsManager.openFolder", "Open Folder"), "FOLDER_OPEN", "accent_blue", ok.dialog);
  open->setObjectName("openFolderButton");
  connect(open, &QPushButton::clicked, this, [this, path] {
    // Opens the folder and not the workbook: for /home/u/out/data.xlsx that is /home/u/out.
    // fromLocalFile() builds a proper file URL even when the path holds blanks or other special
    // characters.
    open_external(QUrl::fromLocalFile(qstr(std::filesystem::path(path).parent_path().string())));
  });
  acts->addWidget(open);
  auto* close = make_text_button(tr_key("sheetsManager.close", "Close"), "text_secondary", ok.dialog);
  connect(close, &QPushButton::clicked, ok.dialog, &QDialog::accept);
  acts->addWidget(close);
  ok.dialog->show();
}

// Creates the Google sheet and its record off the UI thread; a failure stays in the dialog's
// error line.
void SheetsManagerView::create_sheet_from_json(const json& doc, const std::string& cat, QPointer<QDialog> guard,
                                               std::function<void(const QString&)> fail_line) {
  // Session values are copied on the UI thread; the job works with these copies even if the view's
  // values change meanwhile.
  const std::string token = user_token(), email = user_email_, user = username_;
  run_in_background(
      this, [doc, cat, token, email, user] { return create_sheet_and_record(doc, cat, token, email, user); },
      [this, guard, fail_line](const SheetCreation& r) {
        // Anything but "success", a missing status included, is treated as failure. The dialog
        // stays open with the pasted text, so the user can correct it and try again.
        if (jf::string_or(r.answer, "status") != "success") {
          // Falls back to a general text when the answer carries no message, so the error line is
          // not left with a bare prefix.
          const std::string message = jf::string_or(r.answer, "message");
          return fail_line(tr_text("sheetsManager.errorPrefix", "Error: ") + (message.empty() ? tr_text("sheetsManager.unknownError", "Unknown error") : qstr(message)));
        }
        if (!r.record_written) {
          // The Google sheet exists: say where, so it is not lost.
          const std::string url = jf::string_or(r.answer, "url");
          QString line = tr_text("sheetsManager.recordFailed", "Sheet created but failed to save to Firebase");
          if (!url.empty()) line += "\n" + tr_text("sheetsManager.sheetIsAt", "The sheet exists at %1").arg(qstr(url));
          return fail_line(line);
        }
        // Reached when both the sheet and its record exist. The message and the reload follow even
        // if the dialog was closed during the wait.
        if (guard) guard->accept();
        SnackBar::show_message(this, tr_key("sheetsManager.sheetCreated", "✅ Sheet created: %1").arg(qstr(r.title)));
        load_data();
      },
      [fail_line](const std::string& what) { fail_line(tr_text("sheetsManager.errorPrefix", "Error: ") + qstr(what)); });
}

// --- form parts ------------------------------------------------------------------------

namespace {

// "JSON Content:" and the text the document is pasted into, 10 to 15 lines high.
QPlainTextEdit* add_json_field(QVBoxLayout* col, QWidget* body) {
  col->addWidget(text_label(tr_key("sheetsManager.jsonContent", "JSON Content:"), 13, QFont::Bold, QStringLiteral("text_primary"), body));
  col->addSpacing(5);
  auto* text = new QPlainTextEdit(body);
  text->setObjectName("jsonField");
  set_accessible_name(text, tr_key("sheetsManager.pasteJson", "Paste your JSON here"));
  text->setPlaceholderText(R"({"title": "My Data", "content": [{...}, {...}]})");
  text->setStyleSheet(multiline_style());
  // The height limits follow the font: with a line spacing of 17 pixels the field is between 17 *
  // 10 + 16 = 186 and 17 * 15 + 16 = 271 pixels high.
  const int line = text->fontMetrics().lineSpacing();
  text->setMinimumHeight(line * 10 + 16);
  text->setMaximumHeight(line * 15 + 16);
  col->addWidget(text);
  col->addSpacing(5);
  return text;
}

// The folded "JSON Format Example".
void add_json_example(QVBoxLayout* col, QWidget* body) {
  auto* toggle = new QToolButton(body);
  toggle->setObjectName("exampleToggle");
  set_text(toggle, tr_key("sheetsManager.jsonExample", "JSON Format Example"));
  toggle->setCheckable(true);
  toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toggle->setArrowType(Qt::RightArrow);
  toggle->setStyleSheet("QToolButton { background: transparent; color: #ffffff; border: none; font-size: 12px; }");
  col->addWidget(toggle, 0, Qt::AlignLeft);
  auto* example = new QLabel(qstr(kExample), body);
  example->setObjectName("exampleBox");
  example->setTextInteractionFlags(Qt::TextSelectableByMouse);
  example->setStyleSheet("QLabel { background: #1a1a2e; padding: 10px; border-radius: 5px; color: #e0e0e0;"
                         " font-family: 'Courier New', monospace; font-size: 11px; }");
  // Hidden to match the toggle's initial unchecked state and its right-pointing arrow.
  example->setVisible(false);
  // The label is the connection's context object, so the handler is disconnected when the label is
  // destroyed.
  QObject::connect(toggle, &QToolButton::toggled, example, [toggle, example](bool on) {
    example->setVisible(on);
    toggle->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
  });
  col->addWidget(example);
}

// The sheet through the sheet creator, then its record in the database (runs on the I/O pool).
SheetCreation create_sheet_and_record(const json& doc, const std::string& cat, const std::string& token,
                                      const std::string& email, const std::string& user) {
  // Starts out as a failure, with an empty title and record_written false, so the early return
  // below needs no further settings.
  SheetCreation out;
  std::vector<std::string> editors;
  // Gives the user's own account editor rights on the new sheet. Without a known email the list
  // stays empty, since a blank address names no one.
  if (!email.empty()) editors.push_back(email);
  out.answer = sheets::create_sheets_api(token).create_sheet_from_json(doc, editors, "public");
  // No record is written for a sheet that does not exist; the caller finds the reason in `answer`.
  if (jf::string_or(out.answer, "status") != "success") return out;
  // The title is taken from the pasted document, not from the answer; a missing or empty one
  // becomes "Untitled" both in the record and in the success message.
  out.title = jf::string_or(doc, "title");
  if (out.title.empty()) out.title = "Untitled";
  // The record starts as pending, with the user as creator and as its one editor. The nested
  // braces in permissions make an array holding a single object with an email and a role.
  json record = {{"title", out.title},
                 {"title_translation", jf::string_or(out.answer, "title_translation")},
                 {"link", jf::string_or(out.answer, "url")},
                 {"hashtags", ""},
                 {"status", "pending"},
                 {"categoryId", cat},
                 {"creator_email", email},
                 {"creator_username", user},
                 {"permissions", json::array({{{"email", email}, {"role", "editor"}}})}};
  // An empty id is passed on as nullopt, so the record is not created under an empty key.
  const std::string sheet_id = jf::string_or(out.answer, "sheetId");
  // An empty result means the record was not stored. It does not undo the sheet, which is why the
  // caller then shows the sheet's address.
  out.record_written = sheets::firebase_client()
                           .create_spreadsheet(user, record, sheet_id.empty() ? std::nullopt : std::optional(sheet_id))
                           .has_value();
  return out;
}

}  // namespace

}  // namespace calderix::ui
