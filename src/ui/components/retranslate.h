#pragma once
// A change of interface language translates every open window where it stands: screens keep
// their state (a paused run, edited cues, fetched results) and only their texts change.
//
// A widget keeps the key (and arguments and pieces, as a Tr) its interface text was set from:
// the setters below set the text and keep its Tr with the widget (with the item, for combo,
// list and table items). A switch renders each kept Tr again in the new language, as long as
// the widget still shows what the Tr gave (a text set otherwise since is the screen's own and
// is left alone). A text with no Tr is never touched: the user's data stays as it is.
// What a screen composes from its state it composes again on the QEvent::LanguageChange each
// widget receives afterwards (changeEvent); custom item models are asked for their texts again.
#include <QMetaType>
#include <QString>
#include <QVariant>

#include <utility>
#include <vector>

#include "ui/components/tr.h"

class QAbstractButton;
class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QIcon;
class QLineEdit;
class QListWidget;
class QMessageBox;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;
class QStandardItem;
class QTabBar;
class QTabWidget;
class QTableWidget;
class QTableWidgetItem;
class QTextEdit;
class QTreeWidgetItem;
class QWidget;

namespace calderix::ui {
class ElidedLabel;
}

namespace calderix::ui {

// What an item keeps in kTextSourceRole: the Tr and the text it gave.
struct KeptText {
  Tr source;
  QString shown;
};
inline constexpr int kTextSourceRole = Qt::UserRole + 0x5e1;

void set_text(QLabel* label, const Tr& text);
void set_text(QAbstractButton* button, const Tr& text);  // "&" shown as itself
void set_text(QAction* action, const Tr& text);          // "&" shown as itself
void set_text(QGroupBox* group, const Tr& text);         // its title
void set_text(QMessageBox* box, const Tr& text);
void set_text(QTableWidgetItem* item, const Tr& text);
void set_text(QListWidgetItem* item, const Tr& text);
void set_text(QStandardItem* item, const Tr& text);
// A field's content is the user's once shown: set once, never rendered again.
void set_text(QLineEdit* field, const Tr& text);
// A text that is the screen's own (a name, a count, a path): set as it is, and what was kept
// for it forgotten, so a change of language never touches it.
void set_text(QLabel* label, const QString& text);
void set_text(QAbstractButton* button, const QString& text);
void set_tooltip(QWidget* widget, const QString& text);
void set_placeholder(QLineEdit* field, const QString& text);
void set_placeholder(QPlainTextEdit* field, const QString& text);
void set_window_title(QWidget* window, const QString& text);
void add_item(QComboBox* combo, const QString& text, const QVariant& data = {});
void set_plain_text(QLabel* label, const QString& text);
void set_plain_text(QAbstractButton* button, const QString& text);
void set_tooltip(QWidget* widget, const Tr& text);
void set_tooltip(QAction* action, const Tr& text);
void set_placeholder(QLineEdit* field, const Tr& text);
void set_placeholder(QPlainTextEdit* field, const Tr& text);
void set_placeholder(QTextEdit* field, const Tr& text);
void set_placeholder(QComboBox* combo, const Tr& text);
void set_window_title(QWidget* window, const Tr& text);
void set_title(QGroupBox* group, const Tr& text);
void set_accessible_name(QWidget* widget, const Tr& text);
// A text property a widget reads itself ("fullText" of a label that cuts its text).
void set_text_property(QObject* object, const char* name, const Tr& text);

void add_item(QComboBox* combo, const Tr& text, const QVariant& data = {});
void add_item(QComboBox* combo, const QIcon& icon, const Tr& text, const QVariant& data = {});
void add_item(QListWidget* list, const Tr& text);
void set_item_text(QComboBox* combo, int index, const Tr& text);
int add_tab(QTabWidget* tabs, QWidget* page, const Tr& text);
int add_tab(QTabWidget* tabs, QWidget* page, const QIcon& icon, const Tr& text);
void set_tab_text(QTabWidget* tabs, int index, const Tr& text);
void set_tab_text(QTabBar* tabs, int index, const Tr& text);
void set_item_text(QTableWidgetItem* item, const Tr& text);
// The column headings of a table widget, each kept with its item.
void set_header_labels(QTableWidget* table, const std::vector<Tr>& labels);
void set_item_text(QListWidgetItem* item, const Tr& text);
void set_item_text(QStandardItem* item, const Tr& text);
void set_item_text(QTreeWidgetItem* item, int column, const Tr& text);

// The shared builders of ui/components/widgets.h, given an interface text.
QLabel* text_label(const Tr& text, int pixel_size, int weight = 400, const QString& color = {}, QWidget* parent = nullptr);
QPushButton* make_primary_button(const Tr& text, QWidget* parent = nullptr);
QPushButton* make_text_button(const Tr& text, const QString& color_key, QWidget* parent = nullptr);
QLineEdit* make_text_field(const Tr& label, QWidget* parent = nullptr);
QLineEdit* make_password_field(const Tr& label, QWidget* parent = nullptr);

// A widget made with `args` and given `text` (as set_text does).
template <typename W, typename... A>
W* keyed(const Tr& text, A&&... args) {
  auto* w = new W(std::forward<A>(args)...);
  set_text(w, text);
  return w;
}
// The same with a text that is the screen's own: shown as it is, nothing kept.
template <typename W, typename... A>
W* keyed(const QString& text, A&&... args) {
  auto* w = new W(std::forward<A>(args)...);
  w->setText(text);
  return w;
}

// The Tr kept for `slot` of `owner` (a widget that renders a kept text itself, on its
// LanguageChange); nothing when none is kept.
void keep_source(QObject* owner, const char* slot, const Tr& text);
std::optional<Tr> kept_source(QObject* owner, const char* slot);

// An ElidedLabel showing `text`, rendered again at a change of language.
ElidedLabel* elided_label(const Tr& text, QWidget* parent = nullptr);

// How many texts are kept now (every widget and item): for tests and benchmarks.
int kept_text_count();

// Renders every kept text of the application in the current language, then sends each
// widget QEvent::LanguageChange and asks custom item models for their texts again. Run after
// i18n::set_language.
void retranslate_application();

// The same for one widget and its children.
void retranslate_tree(QWidget* root);

}  // namespace calderix::ui

Q_DECLARE_METATYPE(calderix::ui::KeptText)
