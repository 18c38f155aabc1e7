#pragma once
// An interface text a widget keeps across a change of language: its key, its arguments and
// the pieces it is composed of, rendered again in the new language by
// ui/components/retranslate.h. What is not a Tr (the user's names, log lines, cue texts) is
// never translated.
#include <QString>

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/components/texts.h"

namespace calderix::ui {

class Tr {
 public:
  Tr() = default;
  explicit Tr(std::string_view key, std::optional<std::string_view> english_default = std::nullopt);
  // A piece that is shown as it is in every language (a name, a number, a symbol). Only said
  // so: a QString is never taken for a Tr, since a tr_text() text taken so would stay in the
  // language it was rendered in.
  static Tr plain(QString text);

  // As QString::arg: the lowest %N takes the value; a Tr argument is rendered in the language.
  Tr arg(const Tr& value) const;
  Tr arg(const QString& value) const { return arg(plain(value)); }
  Tr arg(QChar value) const { return arg(plain(QString(value))); }
  Tr arg(const char* value) const { return arg(plain(QString::fromUtf8(value))); }
  Tr arg(std::integral auto value) const { return arg(plain(QString::number(value))); }
  Tr arg(double value, int width = 0, char format = 'g', int precision = -1) const {
    return arg(plain(QString::number(value, format, precision).rightJustified(width, QLatin1Char(' '))));
  }
  template <typename A, typename B, typename... Rest>
  Tr arg(const A& a, const B& b, const Rest&... rest) const {
    return arg(a).arg(b, rest...);
  }
  // A named placeholder ("{email}") filled with `value`.
  Tr replaced(const QString& placeholder, const Tr& value) const;
  Tr replaced(const QString& placeholder, const QString& value) const { return replaced(placeholder, plain(value)); }
  // As QString::replace of a placeholder.
  Tr replace(const QString& placeholder, const Tr& value) const { return replaced(placeholder, value); }
  Tr replace(const QString& placeholder, const QString& value) const { return replaced(placeholder, value); }
  // Shown with every "&" doubled (button and action texts).
  Tr mnemonic_safe() const;

  // The text in the current language.
  QString text() const;
  operator QString() const { return text(); }
  bool is_null() const { return !node_; }
  // As QString's, so a screen's state can hold a Tr where it held a QString.
  bool isEmpty() const { return text().isEmpty(); }
  void clear() { node_.reset(); }

  friend Tr operator+(const Tr& a, const Tr& b);
  friend Tr operator+(const Tr& a, const QString& b) { return a + plain(b); }
  friend Tr operator+(const QString& a, const Tr& b) { return plain(a) + b; }
  friend Tr operator+(const Tr& a, const char* b) { return a + plain(QString::fromUtf8(b)); }
  friend Tr operator+(const char* a, const Tr& b) { return plain(QString::fromUtf8(a)) + b; }
  friend Tr operator+(const Tr& a, QChar b) { return a + plain(QString(b)); }
  friend Tr operator+(QChar a, const Tr& b) { return plain(QString(a)) + b; }

  struct Node;

 private:
  explicit Tr(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The key's text as a Tr: what a widget is given so a change of language reaches it.
inline Tr tr_key(std::string_view key, std::optional<std::string_view> english_default = std::nullopt) {
  return Tr(key, english_default);
}

// A completed run whose nodes failed, as the editor and My Bots say it.
inline Tr completed_with_failures_text(std::size_t failed_nodes) {
  return tr_key("workflow.completedWithFailures", "Completed with %1 failed node(s)").arg(failed_nodes);
}

}  // namespace calderix::ui
