#pragma once
// Every text a window holds (shown or hidden: label, button, tooltip, placeholder, accessible
// name, combo item, tab, group title, item and heading of a view, action, window title) that
// is an interface text of a language other than the current one: a key's text in that language
// (its %N and {name} holes standing for anything), a text that begins with such a text (a
// prefix a value was appended to), and, when the current language is English, any Vietnamese
// letter. The user's own data is never counted: each of `user_data`, as a whole word, stands
// for anything.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QStringList>
#include <QTabBar>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QWidget>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <vector>

#include "core/i18n.h"
#include "fakes/test_support.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"

namespace calderix::ui::testing_support {

struct ShownText {
  QString where;  // class#name of the widget and its named ancestors, and the slot
  QString text;
  bool visible = false;
};

// Each text `root` and its children hold, with where it is.
inline std::vector<ShownText> all_texts(QWidget* root) {
  std::vector<ShownText> out;
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  const QString icon_family = icon_font(16).family();
  for (QWidget* w : widgets) {
    QStringList path;
    for (QWidget* p = w; p && path.size() < 4; p = p->parentWidget())
      if (!p->objectName().isEmpty() || p == w)
        path << QString::fromLatin1(p->metaObject()->className()) + QStringLiteral("#") + p->objectName();
    const QString at = path.join(QStringLiteral(" < "));
    const bool visible = w == root || w->isVisibleTo(root);
    auto add = [&](const char* slot, const QString& text) {
      if (!text.trimmed().isEmpty()) out.push_back({at + QStringLiteral(" [") + QLatin1String(slot) + QStringLiteral("]"), text, visible});
    };
    if (w->font().family() == icon_family) {  // an icon by its name; only its tooltip is text
      add("toolTip", w->toolTip());
      continue;
    }
    if (auto* elided = qobject_cast<ElidedLabel*>(w)) add("fullText", elided->full_text());
    else if (auto* label = qobject_cast<QLabel*>(w)) add("text", label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(w)) add("text", button->text());
    if (auto* line = qobject_cast<QLineEdit*>(w)) add("placeholder", line->placeholderText());
    if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) add("placeholder", plain->placeholderText());
    if (auto* rich = qobject_cast<QTextEdit*>(w)) add("placeholder", rich->placeholderText());
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
      add("placeholder", combo->placeholderText());
      for (int i = 0; i < combo->count(); ++i) add("item", combo->itemText(i));
    }
    if (auto* group = qobject_cast<QGroupBox*>(w)) add("title", group->title());
    if (auto* tabs = qobject_cast<QTabBar*>(w))
      for (int i = 0; i < tabs->count(); ++i) {
        add("tab", tabs->tabText(i));
        add("tabToolTip", tabs->tabToolTip(i));
      }
    if (auto* view = qobject_cast<QAbstractItemView*>(w); view && view->model() && !qobject_cast<QHeaderView*>(w)) {
      const auto* m = view->model();
      for (int c = 0; c < m->columnCount(); ++c) add("heading", m->headerData(c, Qt::Horizontal).toString());
      for (int r = 0; r < std::min(m->rowCount(), 60); ++r)
        for (int c = 0; c < m->columnCount(); ++c) {
          add("cell", m->index(r, c).data().toString());
          add("cellToolTip", m->index(r, c).data(Qt::ToolTipRole).toString());
        }
    }
    for (QAction* a : w->actions()) {
      add("action", a->text());
      add("actionToolTip", a->toolTip());
    }
    add("toolTip", w->toolTip());
    add("accessibleName", w->accessibleName());
    if (w->isWindow()) add("windowTitle", w->windowTitle());
    const QVariant full = w->property("fullText");
    if (full.typeId() == QMetaType::QString && !qobject_cast<ElidedLabel*>(w)) add("fullText", full.toString());
  }
  return out;
}

namespace detail {

inline void flatten(const nlohmann::json& j, const std::string& prefix, std::map<std::string, std::string>& out) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it->is_object()) flatten(*it, key, out);
    else if (it->is_string()) out[key] = it->get<std::string>();
  }
}

inline std::map<std::string, std::string> locale(const char* code) {
  std::map<std::string, std::string> out;
  flatten(nlohmann::json::parse(calderix::testing::read_file(calderix::testing::source_dir() / "locales" / (std::string(code) + ".json"))), "",
          out);
  return out;
}

struct Matchers {
  std::vector<QRegularExpression> whole;  // a text of the other language, holes filled
  std::vector<QString> prefixes;          // a text ending in ": " or " " a value was appended to
  std::vector<QString> suffixes;          // a text beginning with " " put after a value
};

// The texts of `other` a text in `current` could be taken for.
inline Matchers matchers(const char* current, const char* other) {
  const auto cur = locale(current), oth = locale(other);
  std::set<QString> cur_values;
  for (const auto& [k, v] : cur) cur_values.insert(QString::fromStdString(v).trimmed());
  const QRegularExpression hole(QStringLiteral(R"(%\d|\{[A-Za-z_]+\})"));
  Matchers m;
  for (const auto& [k, v] : oth) {
    if (k == "langName" || k == "flag") continue;
    const QString text = QString::fromStdString(v).trimmed();
    auto it = cur.find(k);
    if (it != cur.end() && QString::fromStdString(it->second).trimmed() == text) continue;
    if (cur_values.count(text) || text.size() < 2) continue;
    const QStringList pieces = text.split(hole);
    QString letters;
    for (const QString& p : pieces) letters += p;
    // A short word beside a hole ("%1 key") would stand for too much.
    if (letters.count(QRegularExpression(QStringLiteral(R"(\p{L})"))) < (pieces.size() > 1 ? 5 : 3)) continue;
    QStringList escaped;
    for (const QString& p : pieces) escaped << QRegularExpression::escape(p);
    m.whole.emplace_back(QStringLiteral("^") + escaped.join(QStringLiteral(".*")) + QStringLiteral("$"),
                         QRegularExpression::DotMatchesEverythingOption);
    const QString raw = QString::fromStdString(v);
    if (pieces.size() == 1 && text.size() >= 4 && (raw.endsWith(QLatin1Char(' ')) || raw.endsWith(QLatin1Char(':'))))
      m.prefixes.push_back(raw.trimmed());
    if (pieces.size() == 1 && text.size() >= 4 && raw.startsWith(QLatin1Char(' '))) m.suffixes.push_back(raw.trimmed());
  }
  return m;
}

inline QString plain_of(QString text) {
  if (Qt::mightBeRichText(text)) text = QTextDocumentFragment::fromHtml(text).toPlainText();
  text.replace(QStringLiteral("&&"), QStringLiteral("&"));
  return text.trimmed();
}

}  // namespace detail

// The texts of `root` in a language other than the current one, one a line; empty when none.
// `fixed`: texts the studio shows as they are in every language.
inline std::string language_left(QWidget* root, const QStringList& user_data, const QStringList& fixed = {}, bool hidden_too = true) {
  const bool english = i18n::get_current_language() == "en";
  static std::map<bool, detail::Matchers> cache;
  auto found = cache.find(english);
  if (found == cache.end()) found = cache.emplace(english, english ? detail::matchers("en", "vi") : detail::matchers("vi", "en")).first;
  const detail::Matchers& m = found->second;
  static const QRegularExpression vietnamese(
      QStringLiteral("[ăâđêôơưĂÂĐÊÔƠƯạảấầẩẫậắằẳẵặẹẻẽếềểễệỉịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹ]"));
  std::vector<QRegularExpression> mine;
  for (const QString& u : user_data)
    mine.emplace_back(QStringLiteral(R"((?<!\p{L}))") + QRegularExpression::escape(u) + QStringLiteral(R"((?!\p{L}))"));
  const QString language_name = QString::fromStdString(i18n::t("langName"));
  QStringList out;
  for (const ShownText& s : all_texts(root)) {
    if (!s.visible && !hidden_too) continue;
    QString text = detail::plain_of(s.text);
    if (fixed.contains(text)) continue;
    for (const auto& re : mine) text.replace(re, QStringLiteral("\x01"));
    QString bare = text;
    bare.remove(QRegularExpression(QStringLiteral(R"(^[^\p{L}\p{N}]+)")));
    bool left = false;
    for (const auto& re : m.whole)
      if (re.match(text).hasMatch() || re.match(bare).hasMatch()) {
        left = true;
        break;
      }
    for (const QString& p : m.prefixes)
      if (!left && (text.startsWith(p) || bare.startsWith(p))) left = true;
    for (const QString& p : m.suffixes)
      if (!left && text.endsWith(p)) left = true;
    if (!left && english) {
      QString rest = text;
      for (const auto& l : i18n::get_available_languages()) rest.remove(QString::fromStdString(l.name));
      rest.remove(language_name);
      left = rest.contains(vietnamese);
    }
    if (left) out << QStringLiteral("%1 \"%2\"%3").arg(s.where, s.text, s.visible ? QString() : QStringLiteral(" (hidden)"));
  }
  return out.join(QStringLiteral("\n")).toStdString();
}

}  // namespace calderix::ui::testing_support
