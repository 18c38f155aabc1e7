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
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QStandardItemModel>
#include <QTabBar>
#include <QTableWidget>
#include <QTextEdit>
#include <QTreeWidget>

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/i18n.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"

namespace calderix::ui {
namespace {

struct Source {
  std::string key;
  std::optional<std::string> english_default;
  QString now() const {
    return qstr(i18n::t(key, english_default ? std::optional<std::string_view>(*english_default) : std::nullopt));
  }
};

struct Template {
  Source source;
  QRegularExpression pattern;  // the shown text with each %N as a named group
  QString longest_literal;     // a text a match must hold (a quick first test)
};

struct Notes {
  std::mutex mutex;
  std::unordered_map<QString, Source> exact;
  std::unordered_map<QString, std::size_t> template_of;  // by the template's text
  std::vector<Template> templates;
};

// Never destroyed: a worker may still look a text up while the program's statics go.
Notes& notes() {
  static Notes* n = new Notes;
  return *n;
}

int letters_in(const QString& s) {
  int n = 0;
  for (QChar c : s) n += c.isLetter();
  return n;
}

// "%1" of QString::arg, or "{name}" that a screen replaces itself.
const QRegularExpression& placeholder() {
  static const QRegularExpression re(QStringLiteral("%(\\d{1,2})|\\{([A-Za-z_]\\w{0,30})\\}"));
  return re;
}

QString group_of(const QRegularExpressionMatch& m) {
  return m.captured(1).isEmpty() ? QStringLiteral("n") + m.captured(2) : QStringLiteral("p") + m.captured(1);
}

// A template's pattern, or nothing when its literal parts say too little to be recognised.
std::optional<Template> template_for(const QString& text, Source source) {
  QString pattern = QStringLiteral("^");
  QString literal, longest;
  std::vector<QString> seen;
  qsizetype at = 0;
  int literal_letters = 0;
  auto flush = [&] {
    pattern += QRegularExpression::escape(literal);
    literal_letters += letters_in(literal);
    if (literal.size() > longest.size()) longest = literal;
    literal.clear();
  };
  for (auto it = placeholder().globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    literal += text.mid(at, m.capturedStart() - at);
    flush();
    const QString name = group_of(m);
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      pattern += QStringLiteral("\\k<%1>").arg(name);
    } else {
      seen.push_back(name);
      pattern += QStringLiteral("(?<%1>.*?)").arg(name);
    }
    at = m.capturedEnd();
  }
  literal += text.mid(at);
  flush();
  if (seen.empty() || literal_letters < 3) return std::nullopt;
  pattern += QStringLiteral("$");
  Template t{std::move(source), QRegularExpression(pattern, QRegularExpression::DotMatchesEverythingOption), longest};
  if (!t.pattern.isValid()) return std::nullopt;
  return t;
}

// `templ` in the current language with each %N filled as it was in the shown text.
QString fill(QString templ, const QRegularExpressionMatch& m, const std::unordered_map<QString, Source>& exact) {
  QString out;
  qsizetype at = 0;
  for (auto it = placeholder().globalMatch(templ); it.hasNext();) {
    const auto p = it.next();
    out += templ.mid(at, p.capturedStart() - at);
    const QString value = m.captured(group_of(p));
    const auto known = exact.find(value);
    out += known != exact.end() && letters_in(value) >= 2 ? known->second.now() : value;
    at = p.capturedEnd();
  }
  out += templ.mid(at);
  return out;
}

// A noted text (exact) or, with `templates`, a filled-in template.
std::optional<QString> lookup_in_notes(const QString& shown, bool templates) {
  if (shown.isEmpty() || letters_in(shown) < 2) return std::nullopt;
  // Held throughout: the translations are read with i18n::t, which notes nothing.
  auto& n = notes();
  std::lock_guard lock(n.mutex);
  // What a switch shows is noted as tr_text notes its results: a switch back finds it.
  if (!templates) {
    const auto it = n.exact.find(shown);
    if (it == n.exact.end()) return std::nullopt;
    Source source = it->second;
    QString now = source.now();
    n.exact.try_emplace(now, std::move(source));
    return now;
  }
  for (const auto& t : n.templates) {
    if (!shown.contains(t.longest_literal)) continue;
    const auto m = t.pattern.match(shown);
    if (!m.hasMatch()) continue;
    Source source = t.source;
    const QString templ = source.now();
    QString now = fill(templ, m, n.exact);
    if (!n.template_of.count(templ))
      if (auto known = template_for(templ, std::move(source))) {
        n.template_of.emplace(templ, n.templates.size());
        n.templates.push_back(std::move(*known));  // `t` is not used after this
      }
    return now;
  }
  return std::nullopt;
}

// The whole text, else its words between what a screen put around them ("✨ " + a text,
// a count + " " + a text, a text + ":"); a noted text before a template.
std::optional<QString> lookup(const QString& shown) {
  qsizetype begin = 0, end = shown.size();
  while (begin < end && !shown.at(begin).isLetter()) ++begin;
  while (end > begin && !shown.at(end - 1).isLetter() && shown.at(end - 1) != QLatin1Char('.') &&
         shown.at(end - 1) != QLatin1Char('!') && shown.at(end - 1) != QLatin1Char('?'))
    --end;
  const bool framed = begin > 0 || end < shown.size();
  const QString core = shown.mid(begin, end - begin);
  for (const bool templates : {false, true}) {
    if (auto whole = lookup_in_notes(shown, templates)) return whole;
    if (!framed) continue;
    if (auto inner = lookup_in_notes(core, templates)) return shown.left(begin) + *inner + shown.mid(end);
  }
  return std::nullopt;
}

// A button's or action's text, whose "&" are doubled to show as themselves.
std::optional<QString> lookup_mnemonic(const QString& shown) {
  if (auto direct = lookup(shown)) return direct;
  if (!shown.contains(QStringLiteral("&&"))) return std::nullopt;
  QString plain = shown;
  plain.replace(QStringLiteral("&&"), QStringLiteral("&"));
  if (auto found = lookup(plain)) return button_text(*found);
  return std::nullopt;
}

template <typename Get, typename Set>
void apply(Get get, Set set, bool mnemonic = false) {
  const QString shown = get();
  if (shown.isEmpty()) return;
  const auto now = mnemonic ? lookup_mnemonic(shown) : lookup(shown);
  if (now && *now != shown) set(*now);
}

void retranslate_actions(QWidget* w) {
  for (QAction* a : w->actions()) {
    apply([a] { return a->text(); }, [a](const QString& s) { a->setText(s); }, true);
    apply([a] { return a->toolTip(); }, [a](const QString& s) { a->setToolTip(s); });
  }
}

void retranslate_item_view(QAbstractItemView* view) {
  QAbstractItemModel* model = view->model();
  if (!model) return;
  if (auto* table = qobject_cast<QTableWidget*>(view)) {
    for (int c = 0; c < table->columnCount(); ++c)
      if (auto* item = table->horizontalHeaderItem(c))
        apply([item] { return item->text(); }, [item](const QString& s) { item->setText(s); });
    // Cells too ("No bots yet", a status), up to a size a screen fills with texts of its own.
    if (static_cast<long long>(table->rowCount()) * table->columnCount() <= 5000)
      for (int r = 0; r < table->rowCount(); ++r)
        for (int c = 0; c < table->columnCount(); ++c)
          if (auto* item = table->item(r, c))
            apply([item] { return item->text(); }, [item](const QString& s) { item->setText(s); });
  } else if (auto* tree = qobject_cast<QTreeWidget*>(view)) {
    if (auto* item = tree->headerItem())
      for (int c = 0; c < item->columnCount(); ++c)
        apply([item, c] { return item->text(c); }, [item, c](const QString& s) { item->setText(c, s); });
  } else if (auto* list = qobject_cast<QListWidget*>(view)) {
    for (int r = 0; r < list->count(); ++r)
      if (auto* item = list->item(r))
        apply([item] { return item->text(); }, [item](const QString& s) { item->setText(s); });
  } else if (auto* standard = qobject_cast<QStandardItemModel*>(model)) {
    for (int c = 0; c < standard->columnCount(); ++c)
      if (auto* item = standard->horizontalHeaderItem(c))
        apply([item] { return item->text(); }, [item](const QString& s) { item->setText(s); });
  } else if (!qobject_cast<QHeaderView*>(view)) {
    // A model of our own reads its texts when asked: asked again.
    const int rows = model->rowCount(), cols = model->columnCount();
    if (cols > 0) emit model->headerDataChanged(Qt::Horizontal, 0, cols - 1);
    if (rows > 0 && cols > 0) emit model->dataChanged(model->index(0, 0), model->index(rows - 1, cols - 1));
  }
}

// An icon drawn from the icon font by its name ("subtitles"): a name, not a text.
bool draws_icon(const QWidget* w) {
  static const QString family = icon_font(16).family();
  return w->font().family() == family;
}

void retranslate_widget(QWidget* w) {
  if (draws_icon(w)) {
    // only its tooltip below
  } else if (auto* label = qobject_cast<QLabel*>(w)) {
    apply([label] { return label->text(); }, [label](const QString& s) { label->setText(s); });
  } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    apply([button] { return button->text(); }, [button](const QString& s) { button->setText(s); }, true);
  } else if (auto* line = qobject_cast<QLineEdit*>(w)) {
    apply([line] { return line->placeholderText(); }, [line](const QString& s) { line->setPlaceholderText(s); });
  } else if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
    apply([plain] { return plain->placeholderText(); }, [plain](const QString& s) { plain->setPlaceholderText(s); });
  } else if (auto* rich = qobject_cast<QTextEdit*>(w)) {
    apply([rich] { return rich->placeholderText(); }, [rich](const QString& s) { rich->setPlaceholderText(s); });
  } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
    for (int i = 0; i < combo->count(); ++i)
      apply([combo, i] { return combo->itemText(i); }, [combo, i](const QString& s) { combo->setItemText(i, s); });
  } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
    apply([group] { return group->title(); }, [group](const QString& s) { group->setTitle(s); });
  } else if (auto* tabs = qobject_cast<QTabBar*>(w)) {
    for (int i = 0; i < tabs->count(); ++i) {
      apply([tabs, i] { return tabs->tabText(i); }, [tabs, i](const QString& s) { tabs->setTabText(i, s); }, true);
      apply([tabs, i] { return tabs->tabToolTip(i); }, [tabs, i](const QString& s) { tabs->setTabToolTip(i, s); });
    }
  } else if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
    retranslate_item_view(view);
  }
  apply([w] { return w->toolTip(); }, [w](const QString& s) { w->setToolTip(s); });
  if (w->isWindow()) apply([w] { return w->windowTitle(); }, [w](const QString& s) { w->setWindowTitle(s); });
  // Labels that cut their text keep the whole of it here (the sidebar's entries).
  const QVariant full = w->property("fullText");
  if (full.typeId() == QMetaType::QString)
    apply([&full] { return full.toString(); }, [w](const QString& s) { w->setProperty("fullText", s); });
  retranslate_actions(w);
}

void send_language_change(const QList<QPointer<QWidget>>& widgets) {
  for (const auto& w : widgets) {
    if (!w) continue;
    QEvent event(QEvent::LanguageChange);
    QCoreApplication::sendEvent(w, &event);
  }
}

}  // namespace

void note_translated(std::string_view key, std::optional<std::string_view> english_default, const QString& result) {
  if (result.isEmpty() || letters_in(result) < 2) return;
  auto& n = notes();
  std::lock_guard lock(n.mutex);
  Source source{std::string(key), english_default ? std::optional<std::string>(std::string(*english_default)) : std::nullopt};
  if (result.contains(QLatin1Char('%')) || result.contains(QLatin1Char('{'))) {
    if (n.template_of.count(result)) return;
    if (auto t = template_for(result, source)) {
      n.template_of.emplace(result, n.templates.size());
      n.templates.push_back(std::move(*t));
      return;
    }
  }
  n.exact.try_emplace(result, std::move(source));
}

std::optional<QString> retranslated(const QString& shown) { return lookup(shown); }

QString retranslated_or_same(const QString& shown) { return lookup(shown).value_or(shown); }

void retranslate_tree(QWidget* root) {
  if (!root) return;
  QList<QPointer<QWidget>> widgets{root};
  for (auto* w : root->findChildren<QWidget*>()) widgets.push_back(w);
  for (const auto& w : widgets)
    if (w) retranslate_widget(w);
  send_language_change(widgets);
}

void forget_translations_for_testing() {
  auto& n = notes();
  std::lock_guard lock(n.mutex);
  n.exact.clear();
  n.template_of.clear();
  n.templates.clear();
}

void retranslate_application() {
  QList<QPointer<QWidget>> widgets;
  for (auto* w : QApplication::allWidgets()) widgets.push_back(w);
  for (const auto& w : widgets)
    if (w) retranslate_widget(w);
  send_language_change(widgets);
}

}  // namespace calderix::ui
