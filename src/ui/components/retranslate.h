#pragma once
// A change of interface language translates every open window where it stands: screens keep
// their state (a paused run, edited cues, fetched results) and only their texts change.
//
// Every text a screen takes through tr_text is noted with the key it came from, so a text
// shown in the old language can be looked up and shown in the new one; a template with
// %1.. placeholders is matched too, its filled-in values carried over (and translated when
// they are known texts themselves). What a screen composes in other ways it renders again
// on the QEvent::LanguageChange each widget receives afterwards (changeEvent).
#include <QString>

#include <optional>
#include <string_view>

class QWidget;

namespace calderix::ui {

// Called by tr_text: `result` is what `key` gave in the language of the moment.
void note_translated(std::string_view key, std::optional<std::string_view> english_default, const QString& result);

// A text shown in an earlier language, in the current one; nothing when it is not known.
std::optional<QString> retranslated(const QString& shown);

// The text of `shown` in the current language, or `shown` itself when it is not known.
QString retranslated_or_same(const QString& shown);

// Translates the texts of every widget of the application (labels, buttons, tooltips,
// placeholders, combo items, tab and header texts, window titles, menu actions), then sends
// each widget QEvent::LanguageChange. Run after i18n::set_language.
void retranslate_application();

// The same for one widget and its children.
void retranslate_tree(QWidget* root);

// Forgets every noted text, as in a studio just started.
void forget_translations_for_testing();

}  // namespace calderix::ui
