#include "ui/components/qt_texts.h"

#include <mutex>
#include <string>

#include "core/i18n.h"

namespace calderix::ui {

QString LocaleQtTranslator::translate(const char* context, const char* source_text, const char*, int) const {
  if (!context || !source_text) return {};
  // The section is read again only when the language changed: Qt asks for every text it
  // shows.
  static std::mutex mutex;
  static std::string language;
  static nlohmann::ordered_json texts;
  std::lock_guard lock(mutex);
  const std::string now = i18n::get_current_language();
  if (now != language || texts.is_null()) {
    language = now;
    texts = i18n::section("qt");
    if (!texts.is_object()) texts = nlohmann::ordered_json::object();
  }
  const auto ctx = texts.find(context);
  if (ctx == texts.end() || !ctx->is_object()) return {};
  const auto it = ctx->find(source_text);
  if (it == ctx->end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace calderix::ui
