#pragma once
// What a screen still shows in English after a switch to Vietnamese: every shown text (label,
// button, placeholder, tooltip, combo item, tab, table heading, window title) that is the
// English translation of some key whose Vietnamese text differs.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTabBar>
#include <QWidget>
#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "fakes/test_support.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"

namespace calderix::ui::testing_support {

inline void flatten_locale(const nlohmann::json& j, const std::string& prefix, std::map<std::string, std::string>& out) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it->is_object())
      flatten_locale(*it, key, out);
    else if (it->is_string())
      out[key] = it->get<std::string>();
  }
}

// English texts whose Vietnamese differs, from the translation files of the source tree.
inline const std::set<QString>& english_only_texts() {
  static const std::set<QString> texts = [] {
    std::map<std::string, std::string> en, vi;
    const auto dir = calderix::testing::source_dir() / "locales";
    flatten_locale(nlohmann::json::parse(calderix::testing::read_file(dir / "en.json")), "", en);
    flatten_locale(nlohmann::json::parse(calderix::testing::read_file(dir / "vi.json")), "", vi);
    std::set<QString> vi_values;
    for (const auto& [k, v] : vi) vi_values.insert(QString::fromStdString(v));
    std::set<QString> out;
    for (const auto& [k, v] : en) {
      if (k == "langName" || k == "flag") continue;
      auto it = vi.find(k);
      const QString text = QString::fromStdString(v);
      // A text that is also a Vietnamese one ("Proxy", "ID") says nothing.
      if (it != vi.end() && it->second != v && !vi_values.count(text) && text.size() > 1) out.insert(text);
    }
    return out;
  }();
  return texts;
}

// The English texts `root` shows (its visible widgets only), one a line; empty when none.
// `fixed_in_english`: texts that stay English in every language.
inline std::string english_left(QWidget* root, const QStringList& fixed_in_english = {}) {
  const auto& english = english_only_texts();
  QStringList found;
  auto check = [&](const QString& text, QWidget* w) {
    QString plain = text;
    plain.replace(QStringLiteral("&&"), QStringLiteral("&"));
    if (!english.count(plain) && !english.count(plain.trimmed())) return;
    if (fixed_in_english.contains(plain)) return;
    // Where it is: the widget and its nearest named ancestors.
    QStringList path;
    for (QWidget* p = w; p && p != root && path.size() < 3; p = p->parentWidget())
      if (!p->objectName().isEmpty() || p == w)
        path << QString::fromLatin1(p->metaObject()->className()) + QStringLiteral("#") + p->objectName();
    found << QStringLiteral("\"%1\" in %2").arg(plain, path.join(QStringLiteral(" < ")));
  };
  const QString icon_family = icon_font(16).family();
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for (QWidget* w : widgets) {
    if (!w->isVisibleTo(root) && w != root) continue;
    if (w->font().family() == icon_family) continue;  // an icon by its name
    if (auto* elided = qobject_cast<ElidedLabel*>(w)) check(elided->full_text(), w);
    else if (auto* label = qobject_cast<QLabel*>(w)) check(label->text(), w);
    if (auto* button = qobject_cast<QAbstractButton*>(w)) check(button->text(), w);
    if (auto* line = qobject_cast<QLineEdit*>(w)) check(line->placeholderText(), w);
    if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) check(plain->placeholderText(), w);
    if (auto* combo = qobject_cast<QComboBox*>(w))
      for (int i = 0; i < combo->count(); ++i) check(combo->itemText(i), w);
    if (auto* group = qobject_cast<QGroupBox*>(w)) check(group->title(), w);
    if (auto* tabs = qobject_cast<QTabBar*>(w))
      for (int i = 0; i < tabs->count(); ++i) check(tabs->tabText(i), w);
    if (auto* view = qobject_cast<QAbstractItemView*>(w); view && view->model() && !qobject_cast<QHeaderView*>(w)) {
      for (int c = 0; c < view->model()->columnCount(); ++c)
        check(view->model()->headerData(c, Qt::Horizontal).toString(), w);
      // The first rows' cells as shown.
      for (int r = 0; r < std::min(view->model()->rowCount(), 5); ++r)
        for (int c = 0; c < view->model()->columnCount(); ++c)
          check(view->model()->index(r, c).data().toString(), w);
    }
    check(w->toolTip(), w);
    if (w->isWindow()) check(w->windowTitle(), w);
    const QVariant full = w->property("fullText");
    if (full.typeId() == QMetaType::QString) check(full.toString(), w);
  }
  return found.join(QStringLiteral("\n")).toStdString();
}

}  // namespace calderix::ui::testing_support
