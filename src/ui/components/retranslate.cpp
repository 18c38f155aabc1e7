/*
 * Turns interface texts into small trees of keys and values that can be rendered in whatever
 * language is current, and keeps those trees beside the text they gave. Setters that keep a text
 * render its Tr, show it and store both: for widgets and actions in a KeptTexts child object
 * listed in one process-wide set, for items in their own data under kTextSourceRole. A language
 * switch gathers the widgets, renders the kept texts, then the items, and last sends
 * LanguageChange, so screens compose the rest over texts already translated. A kept text is
 * replaced only while the stored shown text still matches.
 */
#include "ui/components/retranslate.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStandardItemModel>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QTreeWidget>

#include <functional>

#include "ui/components/widgets.h"
#include <map>
#include <unordered_set>

namespace calderix::ui {

// ---- Tr ---------------------------------------------------------------------------------

struct Tr::Node {
  // Decides which fields below count: key uses `key` and `english_default`, plain uses `plain`,
  // concat joins `a` and `b`, arg and replace put `b` into `a`, and mnemonic has only `a`.
  enum class Kind { key, plain, concat, arg, replace, mnemonic };
  Kind kind = Kind::plain;
  std::string key;
  std::optional<std::string> english_default;
  QString plain;  // the text (plain) or the placeholder (replace)
  // Children are const and shared: a longer Tr reuses the tree of the one it was built from, and
  // building it cannot change a Tr that a widget already keeps.
  std::shared_ptr<const Node> a, b;
};

namespace {

// A value put into a hole stands as one private-use character until the whole text is
// composed, so no later hole is looked for inside it (a file named "take %2.srt", a path
// holding "{settings}"): each value is shown as it is, as QString::arg(a, b) does.
constexpr char16_t kFirstValue = 0xE000;

QString render(const Tr::Node* n);

// Renders the value completely with a value list of its own, so its inner markers are resolved
// before it becomes one entry here. The marker carries the entry's index: the first value stands
// as U+E000, the second as U+E001.
QString hole(const Tr::Node* value, QStringList& values) {
  values << render(value);
  return QString(QChar(static_cast<char16_t>(kFirstValue + values.size() - 1)));
}

// Gives the text with markers still in it; `values` is one list for the whole tree, so indexes
// stay unique across its pieces. A null node, as in an empty Tr, gives an empty text.
QString compose(const Tr::Node* n, QStringList& values) {
  if (!n) return {};
  using K = Tr::Node::Kind;
  switch (n->kind) {
    case K::key:
      // Looked up at each render and not when the Tr was made, which is what lets a kept Tr follow
      // the language.
      return qstr(i18n::t(n->key, n->english_default ? std::optional<std::string_view>(*n->english_default) : std::nullopt));
    case K::plain:
      return n->plain;
    case K::concat: {
      QString a = compose(n->a.get(), values);
      return a + compose(n->b.get(), values);
    }
    case K::arg: {
      QString a = compose(n->a.get(), values);
      // QString::arg fills the lowest-numbered %N left, so the innermost arg takes the first hole.
      // "%1 of %2" given 3 and then 10 becomes U+E000 " of %2", then U+E000 " of " U+E001, and
      // render makes it "3 of 10".
      return a.arg(hole(n->b.get(), values));
    }
    case K::replace: {
      QString a = compose(n->a.get(), values);
      // Each occurrence of the placeholder gets the same marker, so the value is rendered once and
      // shown at all of them.
      return a.replace(n->plain, hole(n->b.get(), values));
    }
    case K::mnemonic: {
      // button_text sees only markers where values belong, so the values added inside this subtree
      // go through it separately. Starting at `from` spares those of earlier pieces: in x.arg(v) +
      // y.arg(w).mnemonic_safe(), v has index 0 and is left as it is, while w at index 1 is
      // treated.
      const qsizetype from = values.size();
      QString a = button_text(compose(n->a.get(), values));
      for (qsizetype i = from; i < values.size(); ++i) values[i] = button_text(values[i]);
      return a;
    }
  }
  return {};
}

QString render(const Tr::Node* n) {
  QStringList values;
  const QString composed = compose(n, values);
  if (values.isEmpty()) return composed;
  QString out;
  out.reserve(composed.size());
  for (QChar c : composed) {
    // Characters below U+E000 give a negative index, hence the first half of the test. A
    // private-use character past the last value is ordinary text and is copied, such as U+E005
    // when there are two values.
    const qsizetype i = c.unicode() - kFirstValue;
    if (c.unicode() >= kFirstValue && i < values.size())
      out += values[i];
    else
      out += c;
  }
  return out;
}

}  // namespace

// Key and default are copied, since the views may point at text that is gone by the time a kept Tr
// is rendered again. No default stays distinct from an empty one.
Tr::Tr(std::string_view key, std::optional<std::string_view> english_default) {
  auto n = std::make_shared<Node>();
  n->kind = Node::Kind::key;
  n->key = std::string(key);
  if (english_default) n->english_default = std::string(*english_default);
  node_ = std::move(n);
}

Tr Tr::plain(QString text) {
  auto n = std::make_shared<Node>();
  n->plain = std::move(text);
  return Tr(std::shared_ptr<const Node>(std::move(n)));
}

// Wraps this tree in a new node and leaves this Tr as it was, so one Tr can be given different
// values in several places.
Tr Tr::arg(const Tr& value) const {
  auto n = std::make_shared<Node>();
  n->kind = Node::Kind::arg;
  n->a = node_;
  n->b = value.node_;
  return Tr(std::shared_ptr<const Node>(std::move(n)));
}

Tr Tr::replaced(const QString& placeholder, const Tr& value) const {
  auto n = std::make_shared<Node>();
  n->kind = Node::Kind::replace;
  n->plain = placeholder;
  n->a = node_;
  n->b = value.node_;
  return Tr(std::shared_ptr<const Node>(std::move(n)));
}

Tr Tr::mnemonic_safe() const {
  auto n = std::make_shared<Node>();
  n->kind = Node::Kind::mnemonic;
  n->a = node_;
  return Tr(std::shared_ptr<const Node>(std::move(n)));
}

QString Tr::text() const { return render(node_.get()); }

// An empty Tr adds nothing, so the other side is returned without a new node. This lets a text be
// built up piece by piece from a default Tr.
Tr operator+(const Tr& a, const Tr& b) {
  if (!a.node_) return b;
  if (!b.node_) return a;
  auto n = std::make_shared<Tr::Node>();
  n->kind = Tr::Node::Kind::concat;
  n->a = a.node_;
  n->b = b.node_;
  return Tr(std::shared_ptr<const Tr::Node>(std::move(n)));
}

// ---- texts kept with their widgets ------------------------------------------------------

namespace {

// The kept texts of one object (a widget or an action), by what they are shown as.
class KeptTexts : public QObject {
 public:
  // `get` and `set` hide which property of which object is meant, so render_again treats labels,
  // tooltips and tabs alike. They may hold a bare pointer to the owner, because the entry dies
  // with it.
  struct Entry {
    Tr source;
    QString shown;
    std::function<QString()> get;
    std::function<void(const QString&)> set;
  };

  // Being a child of its owner, the object is deleted by Qt together with it; no setter has to
  // clean up. The object name is what `of` searches for.
  explicit KeptTexts(QObject* owner) : QObject(owner) {
    setObjectName(QStringLiteral("calderixKeptTexts"));
    all().insert(this);
  }
  // The set holds bare pointers, so leaving it here is what keeps render_widgets from reaching a
  // deleted object.
  ~KeptTexts() override { all().erase(this); }

  static std::unordered_set<KeptTexts*>& all() {
    static std::unordered_set<KeptTexts*> a;
    return a;
  }
  // At most one such child is made per owner, as an existing one is found first. The cheap name
  // test comes before dynamic_cast, which is used because the class has no Q_OBJECT for
  // qobject_cast. With `make` false, an owner without kept texts stays without the child.
  static KeptTexts* of(QObject* owner, bool make) {
    if (!owner) return nullptr;
    for (QObject* c : owner->children())
      if (c->objectName() == QLatin1String("calderixKeptTexts"))
        if (auto* k = dynamic_cast<KeptTexts*>(c)) return k;
    return make ? new KeptTexts(owner) : nullptr;
  }

  // One entry per slot: setting the same property again replaces the earlier Tr.
  void keep(const std::string& slot, Entry e) { entries_[slot] = std::move(e); }
  const Entry* find(const std::string& slot) const {
    auto it = entries_.find(slot);
    return it == entries_.end() ? nullptr : &it->second;
  }
  void forget(const std::string& slot) { entries_.erase(slot); }
  int count() const { return static_cast<int>(entries_.size()); }

  // Each text in the current language; a text set otherwise since is no longer kept.
  void render_again() {
    // The iterator moves on in one place per path: erase returns the next entry, and the increment
    // at the end serves entries that stay.
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& e = it->second;
      if (e.get() != e.shown) {
        it = entries_.erase(it);
        continue;
      }
      const QString now = e.source.text();
      if (now != e.shown) {
        e.set(now);
        // Read back instead of storing `now`, because the getter may answer something else than
        // was set, as it does for a tab index out of range. Storing `now` would make the next
        // switch take the entry for a text set elsewhere and drop it.
        e.shown = e.get();
      }
      ++it;
    }
  }

 private:
  std::map<std::string, Entry> entries_;
};

void keep(QObject* owner, const std::string& slot, const Tr& source, std::function<QString()> get,
          std::function<void(const QString&)> set) {
  const QString text = source.text();
  set(text);
  // The braces matter: their elements are evaluated left to right, so `get()` is called before
  // `get` is moved from. Function arguments in parentheses would not guarantee that order.
  KeptTexts::of(owner, true)->keep(slot, {source, get(), std::move(get), std::move(set)});
}

void forget(QObject* owner, const std::string& slot) {
  if (auto* k = KeptTexts::of(owner, false)) k->forget(slot);
}

// Items are not QObjects and cannot own a KeptTexts, so the source travels in the item's data and
// goes away with the item.
QVariant kept(const Tr& source, const QString& shown) { return QVariant::fromValue(KeptText{source, shown}); }

// An item's text again from its kept Tr, when it still shows what the Tr gave.
template <typename Get, typename Set, typename GetData, typename SetData>
void render_item(Get get, Set set, GetData get_data, SetData set_data) {
  // An item that never had a Tr holds no KeptText here and is left untouched; this is how user
  // data in a table passes through a switch.
  const QVariant v = get_data();
  if (!v.canConvert<KeptText>()) return;
  KeptText k = v.value<KeptText>();
  // The item was given another text since, so its source is cleared; otherwise a later text that
  // happened to equal `shown` would be translated.
  if (get() != k.shown) {
    set_data(QVariant());
    return;
  }
  const QString now = k.source.text();
  if (now == k.shown) return;
  set(now);
  k.shown = now;
  set_data(QVariant::fromValue(k));
}

// Each column keeps its own source, and the recursion reaches the children at every depth,
// collapsed ones too.
void render_tree_item(QTreeWidgetItem* item) {
  for (int c = 0; c < item->columnCount(); ++c)
    render_item([&] { return item->text(c); }, [&](const QString& s) { item->setText(c, s); },
                [&] { return item->data(c, kTextSourceRole); }, [&](const QVariant& d) { item->setData(c, kTextSourceRole, d); });
  for (int i = 0; i < item->childCount(); ++i) render_tree_item(item->child(i));
}

// Cells of a standard model may have no item, so null is accepted here and the callers need no
// check.
void render_standard_item(QStandardItem* item) {
  if (!item) return;
  render_item([&] { return item->text(); }, [&](const QString& s) { item->setText(s); },
              [&] { return item->data(kTextSourceRole); }, [&](const QVariant& d) { item->setData(d, kTextSourceRole); });
  for (int r = 0; r < item->rowCount(); ++r)
    for (int c = 0; c < item->columnCount(); ++c) render_standard_item(item->child(r, c));
}

// The items of a widget that carry their kept texts; custom models asked again.
void render_items(QWidget* w) {
  if (auto* combo = qobject_cast<QComboBox*>(w)) {
    for (int i = 0; i < combo->count(); ++i)
      render_item([&] { return combo->itemText(i); }, [&](const QString& s) { combo->setItemText(i, s); },
                  [&] { return combo->itemData(i, kTextSourceRole); },
                  [&](const QVariant& d) { combo->setItemData(i, d, kTextSourceRole); });
    return;
  }
  auto* view = qobject_cast<QAbstractItemView*>(w);
  // A header view is itself an item view on its table's or tree's model. Its headings are handled
  // with that view, so going on here would visit the same model again.
  if (!view || !view->model() || qobject_cast<QHeaderView*>(view)) return;
  if (auto* table = qobject_cast<QTableWidget*>(view)) {
    for (int c = 0; c < table->columnCount(); ++c)
      if (auto* item = table->horizontalHeaderItem(c))
        render_item([&] { return item->text(); }, [&](const QString& s) { item->setText(s); },
                    [&] { return item->data(kTextSourceRole); }, [&](const QVariant& d) { item->setData(kTextSourceRole, d); });
    for (int r = 0; r < table->rowCount(); ++r)
      for (int c = 0; c < table->columnCount(); ++c)
        if (auto* item = table->item(r, c))
          render_item([&] { return item->text(); }, [&](const QString& s) { item->setText(s); },
                      [&] { return item->data(kTextSourceRole); }, [&](const QVariant& d) { item->setData(kTextSourceRole, d); });
  } else if (auto* tree = qobject_cast<QTreeWidget*>(view)) {
    if (auto* header = tree->headerItem()) render_tree_item(header);
    for (int i = 0; i < tree->topLevelItemCount(); ++i) render_tree_item(tree->topLevelItem(i));
  } else if (auto* list = qobject_cast<QListWidget*>(view)) {
    for (int r = 0; r < list->count(); ++r)
      if (auto* item = list->item(r))
        render_item([&] { return item->text(); }, [&](const QString& s) { item->setText(s); },
                    [&] { return item->data(kTextSourceRole); }, [&](const QVariant& d) { item->setData(kTextSourceRole, d); });
  } else if (auto* standard = qobject_cast<QStandardItemModel*>(view->model())) {
    for (int c = 0; c < standard->columnCount(); ++c) render_standard_item(standard->horizontalHeaderItem(c));
    // The invisible root holds the top-level rows as children, so one recursive call covers the
    // whole model; the root itself carries no source.
    render_standard_item(standard->invisibleRootItem());
  } else {
    // A model of our own reads its texts from their keys when asked: asked again.
    QAbstractItemModel* model = view->model();
    // Both checks keep the ranges valid: with no rows or columns, `rows - 1` or `cols - 1` would
    // be -1 and the signal would carry invalid indexes.
    const int rows = model->rowCount(), cols = model->columnCount();
    if (cols > 0) emit model->headerDataChanged(Qt::Horizontal, 0, cols - 1);
    if (rows > 0 && cols > 0) emit model->dataChanged(model->index(0, 0), model->index(rows - 1, cols - 1));
  }
}

void render_widgets(const QList<QPointer<QWidget>>& widgets) {
  // Kept texts first (widgets and their actions), then items, then each screen's own.
  std::vector<QPointer<KeptTexts>> kept_now;
  // Actions are not widgets, so they are reached through the widgets they were added to. An action
  // on several widgets enters the set once and is rendered once.
  std::unordered_set<QObject*> owners;
  for (const auto& w : widgets) {
    if (!w) continue;
    owners.insert(w);
    for (QAction* a : w->actions()) owners.insert(a);
  }
  // Copied out before anything is rendered: setting a text can run handlers that create or delete
  // widgets, and that would change the set during the loop. The QPointers turn null for those
  // deleted meanwhile.
  for (KeptTexts* k : KeptTexts::all())
    if (owners.count(k->parent())) kept_now.emplace_back(k);
  for (const auto& k : kept_now)
    if (k) k->render_again();
  for (const auto& w : widgets)
    if (w) render_items(w);
  // Null is tested again because an earlier widget's handler may have deleted this one. sendEvent
  // delivers before it returns, so the event can live on the stack, and a screen's changeEvent
  // finds the labels and items already translated.
  for (const auto& w : widgets) {
    if (!w) continue;
    QEvent event(QEvent::LanguageChange);
    QCoreApplication::sendEvent(w, &event);
  }
}

}  // namespace

void set_text(QLabel* label, const Tr& text) {
  keep(label, "text", text, [label] { return label->text(); }, [label](const QString& s) { label->setText(s); });
}
void set_text(QAbstractButton* button, const Tr& text) {
  // The mnemonic step is part of the kept Tr, so a "&" in a later language or in a value is
  // treated again at each switch.
  keep(button, "text", text.mnemonic_safe(), [button] { return button->text(); },
       [button](const QString& s) { button->setText(s); });
}
void set_text(QAction* action, const Tr& text) {
  keep(action, "text", text.mnemonic_safe(), [action] { return action->text(); },
       [action](const QString& s) { action->setText(s); });
}
void set_text(QGroupBox* group, const Tr& text) { set_title(group, text); }
void set_text(QMessageBox* box, const Tr& text) {
  keep(box, "text", text, [box] { return box->text(); }, [box](const QString& s) { box->setText(s); });
}
void set_text(QTableWidgetItem* item, const Tr& text) { set_item_text(item, text); }
void set_text(QListWidgetItem* item, const Tr& text) { set_item_text(item, text); }
void set_text(QStandardItem* item, const Tr& text) { set_item_text(item, text); }
void set_text(QLineEdit* field, const Tr& text) { field->setText(text.text()); }
void set_text(QLabel* label, const QString& text) { set_plain_text(label, text); }
void set_text(QAbstractButton* button, const QString& text) { set_plain_text(button, text); }
void set_tooltip(QWidget* widget, const QString& text) {
  forget(widget, "toolTip");
  widget->setToolTip(text);
}
void set_placeholder(QLineEdit* field, const QString& text) {
  forget(field, "placeholder");
  field->setPlaceholderText(text);
}
void set_placeholder(QPlainTextEdit* field, const QString& text) {
  forget(field, "placeholder");
  field->setPlaceholderText(text);
}
void set_window_title(QWidget* window, const QString& text) {
  forget(window, "windowTitle");
  window->setWindowTitle(text);
}
void add_item(QComboBox* combo, const QString& text, const QVariant& data) { combo->addItem(text, data); }
// Forgetting matters even though render_again compares texts: if a label kept "Home" and is now
// given a user's own name "Home", the two match and the name would be translated.
void set_plain_text(QLabel* label, const QString& text) {
  forget(label, "text");
  label->setText(text);
}
void set_plain_text(QAbstractButton* button, const QString& text) {
  forget(button, "text");
  button->setText(text);
}
void set_tooltip(QWidget* widget, const Tr& text) {
  keep(widget, "toolTip", text, [widget] { return widget->toolTip(); }, [widget](const QString& s) { widget->setToolTip(s); });
}
void set_tooltip(QAction* action, const Tr& text) {
  keep(action, "toolTip", text, [action] { return action->toolTip(); }, [action](const QString& s) { action->setToolTip(s); });
}
void set_placeholder(QLineEdit* field, const Tr& text) {
  keep(field, "placeholder", text, [field] { return field->placeholderText(); },
       [field](const QString& s) { field->setPlaceholderText(s); });
}
void set_placeholder(QPlainTextEdit* field, const Tr& text) {
  keep(field, "placeholder", text, [field] { return field->placeholderText(); },
       [field](const QString& s) { field->setPlaceholderText(s); });
}
void set_placeholder(QTextEdit* field, const Tr& text) {
  keep(field, "placeholder", text, [field] { return field->placeholderText(); },
       [field](const QString& s) { field->setPlaceholderText(s); });
}
void set_placeholder(QComboBox* combo, const Tr& text) {
  keep(combo, "placeholder", text, [combo] { return combo->placeholderText(); },
       [combo](const QString& s) { combo->setPlaceholderText(s); });
}
void set_window_title(QWidget* window, const Tr& text) {
  keep(window, "windowTitle", text, [window] { return window->windowTitle(); },
       [window](const QString& s) { window->setWindowTitle(s); });
}
void set_title(QGroupBox* group, const Tr& text) {
  keep(group, "title", text, [group] { return group->title(); }, [group](const QString& s) { group->setTitle(s); });
}
void set_accessible_name(QWidget* widget, const Tr& text) {
  keep(widget, "accessibleName", text, [widget] { return widget->accessibleName(); },
       [widget](const QString& s) { widget->setAccessibleName(s); });
}

// The name is copied into a QByteArray because the two functions outlive the caller's pointer. It
// is also part of the slot, so several properties of one object are kept side by side.
void set_text_property(QObject* object, const char* name, const Tr& text) {
  const QByteArray property(name);
  keep(object, "property:" + property.toStdString(), text, [object, property] { return object->property(property).toString(); },
       [object, property](const QString& s) { object->setProperty(property, s); });
}

// The caller's `data` goes to Qt::UserRole and the Tr to kTextSourceRole, so currentData() still
// gives what the caller passed.
void add_item(QComboBox* combo, const Tr& text, const QVariant& data) {
  const QString shown = text.text();
  combo->addItem(shown, data);
  combo->setItemData(combo->count() - 1, kept(text, shown), kTextSourceRole);
}
void add_item(QComboBox* combo, const QIcon& icon, const Tr& text, const QVariant& data) {
  const QString shown = text.text();
  combo->addItem(icon, shown, data);
  combo->setItemData(combo->count() - 1, kept(text, shown), kTextSourceRole);
}
// Constructing the item with the list appends it and makes the list its owner.
void add_item(QListWidget* list, const Tr& text) {
  auto* item = new QListWidgetItem(list);
  set_item_text(item, text);
}
void set_item_text(QComboBox* combo, int index, const Tr& text) {
  const QString shown = text.text();
  combo->setItemText(index, shown);
  combo->setItemData(index, kept(text, shown), kTextSourceRole);
}
// The text is set twice: addTab needs one to create the tab, and set_tab_text then puts the
// mnemonic-safe form in its place and keeps it.
int add_tab(QTabWidget* tabs, QWidget* page, const Tr& text) {
  const int index = tabs->addTab(page, text.text());
  set_tab_text(tabs, index, text);
  return index;
}
int add_tab(QTabWidget* tabs, QWidget* page, const QIcon& icon, const Tr& text) {
  const int index = tabs->addTab(page, icon, text.text());
  set_tab_text(tabs, index, text);
  return index;
}
// Kept on the tab bar, not on the tab widget, so both overloads share the same slots. Only this
// one applies mnemonic_safe; a caller of the QTabBar overload passes the Tr as it should be shown.
void set_tab_text(QTabWidget* tabs, int index, const Tr& text) { set_tab_text(tabs->tabBar(), index, text.mnemonic_safe()); }
// The slot names a position, not a page, so tabs should have their final order before they get
// their texts. If a tab is put in front of "A" and "B", position 0 no longer shows "A" and that
// entry is dropped at the next switch.
void set_tab_text(QTabBar* tabs, int index, const Tr& text) {
  QPointer<QTabBar> bar(tabs);
  keep(tabs, "tab:" + std::to_string(index), text, [bar, index] { return bar && index < bar->count() ? bar->tabText(index) : QString(); },
       [bar, index](const QString& s) {
         if (bar && index < bar->count()) bar->setTabText(index, s);
       });
}
void set_item_text(QTableWidgetItem* item, const Tr& text) {
  const QString shown = text.text();
  item->setText(shown);
  item->setData(kTextSourceRole, kept(text, shown));
}
// Columns are added but never removed: three labels on a table of five columns set the first three
// and leave the others. An existing heading item is reused, so its alignment or icon stays.
void set_header_labels(QTableWidget* table, const std::vector<Tr>& labels) {
  if (table->columnCount() < static_cast<int>(labels.size())) table->setColumnCount(static_cast<int>(labels.size()));
  for (int c = 0; c < static_cast<int>(labels.size()); ++c) {
    auto* item = table->horizontalHeaderItem(c);
    if (!item) {
      item = new QTableWidgetItem;
      table->setHorizontalHeaderItem(c, item);
    }
    set_item_text(item, labels[static_cast<std::size_t>(c)]);
  }
}

void set_item_text(QListWidgetItem* item, const Tr& text) {
  const QString shown = text.text();
  item->setText(shown);
  item->setData(kTextSourceRole, kept(text, shown));
}
// QStandardItem takes the value before the role, the reverse of the table and list items above.
void set_item_text(QStandardItem* item, const Tr& text) {
  const QString shown = text.text();
  item->setText(shown);
  item->setData(kept(text, shown), kTextSourceRole);
}
void set_item_text(QTreeWidgetItem* item, int column, const Tr& text) {
  const QString shown = text.text();
  item->setText(column, shown);
  item->setData(column, kTextSourceRole, kept(text, shown));
}

// The getter's constant empty text equals the stored `shown`, so render_again never drops the
// entry and its call to the setter does nothing. The owner fetches the Tr through kept_source when
// LanguageChange arrives.
void keep_source(QObject* owner, const char* slot, const Tr& text) {
  // Rendered by its owner: nothing to compare or set here.
  KeptTexts::of(owner, true)->keep(slot, {text, QString(), [] { return QString(); }, [](const QString&) {}});
}

// Hands out a copy that shares the kept tree, so it stays valid if the slot is later replaced or
// forgotten. Asking does not create a KeptTexts.
std::optional<Tr> kept_source(QObject* owner, const char* slot) {
  if (auto* k = KeptTexts::of(owner, false))
    if (const auto* e = k->find(slot)) return e->source;
  return std::nullopt;
}

// Passing a QString picks the plain builder, which does the styling; set_text then keeps the Tr.
// The button builders below work the same way.
QLabel* text_label(const Tr& text, int pixel_size, int weight, const QString& color, QWidget* parent) {
  auto* l = text_label(text.text(), pixel_size, weight, color, parent);
  set_text(l, text);
  return l;
}
QPushButton* make_primary_button(const Tr& text, QWidget* parent) {
  auto* b = make_primary_button(text.text(), parent);
  set_text(b, text);
  return b;
}
QPushButton* make_text_button(const Tr& text, const QString& color_key, QWidget* parent) {
  auto* b = make_text_button(text.text(), color_key, parent);
  set_text(b, text);
  return b;
}
// Placeholder and accessible name have separate slots, so if a screen changes one of them, the
// other is still translated.
QLineEdit* make_text_field(const Tr& label, QWidget* parent) {
  auto* f = make_text_field(label.text(), parent);
  set_placeholder(f, label);
  set_accessible_name(f, label);
  return f;
}
QLineEdit* make_password_field(const Tr& label, QWidget* parent) {
  auto* f = make_password_field(label.text(), parent);
  set_placeholder(f, label);
  set_accessible_name(f, label);
  return f;
}

int kept_text_count() {
  int n = 0;
  for (KeptTexts* k : KeptTexts::all()) n += k->count();
  return n;
}

// findChildren goes through all depths but leaves out the root, so the root is put in first.
void retranslate_tree(QWidget* root) {
  if (!root) return;
  QList<QPointer<QWidget>> widgets{root};
  for (auto* w : root->findChildren<QWidget*>()) widgets.push_back(w);
  render_widgets(widgets);
}

// allWidgets also lists hidden widgets and windows without a parent, so a dialog that is closed
// but not deleted is translated before it opens again.
void retranslate_application() {
  QList<QPointer<QWidget>> widgets;
  for (auto* w : QApplication::allWidgets()) widgets.push_back(w);
  render_widgets(widgets);
}

}  // namespace calderix::ui
