/*
 * Builds a scrolling column with one section per category and a clickable row for the types in it.
 * build() makes the widgets from types_ and notes in shown_ which label stands for which category
 * or type; changeEvent() walks that list and rewrites the texts in place, so the widgets and the
 * scroll position survive a change of language. set_types() swaps the snapshot and builds the
 * column anew. Clicks leave through the two callbacks with the type's id.
 */
#include "ui/workflow/node_palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QEvent>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <map>

#include "core/util/text.h"
#include "ui/components/texts.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"
#include "ui/components/retranslate.h"

namespace calderix::ui {

// A Shown record is either a heading (info is null) or a type's row (heading is null), so the loop
// skips whichever half does not apply. The test of scroll_ covers an event that comes before the
// constructor has made the list.
void NodePalette::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  if (event->type() != QEvent::LanguageChange || !scroll_) return;
  for (const Shown& s : shown_) {
    if (s.heading) s.heading->setText(qstr(workflow::translated_category(s.category)));
    if (!s.info) continue;
    if (s.name) s.name->set_full_text(qstr(workflow::translated_name(*s.info)));
    if (s.description) {
      const QString desc = qstr(workflow::translated_description(*s.info));
      // The cut is made afresh from the new language's text; the tooltip keeps the whole
      // description.
      s.description->set_full_text(short_description(desc));
      s.description->setToolTip(desc);
    }
  }
}

NodePalette::NodePalette(workflow::NodeTypeSnapshotPtr types, AddNode on_add_node, EditNode on_edit_node,
                         QWidget* parent)
    : QFrame(parent), types_(std::move(types)), on_add_node_(std::move(on_add_node)),
      on_edit_node_(std::move(on_edit_node)) {
  setObjectName(QStringLiteral("nodePalette"));
  setFixedWidth(250);
  setStyleSheet(QStringLiteral("#nodePalette { background: #0F172A; border: none; border-right: 1px solid #334155; }"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  outer->addWidget(scroll_);
  // Comes last because build() puts its result into scroll_. It also reads types_ at once, so the
  // snapshot must not be null.
  build();
}

void NodePalette::set_types(workflow::NodeTypeSnapshotPtr types) {
  types_ = std::move(types);
  build();
}

// A text of exactly 30 characters, as text::length counts them, comes back unchanged; one of 31
// becomes its first 30 plus three dots.
QString NodePalette::short_description(const QString& description) {
  std::string d = to_std(description);
  if (text::length(d) > 30) return qstr(text::left(d, 30) + "...");
  return description;
}

void NodePalette::build() {
  // The old content goes later: an edit button's click may be what led here.
  if (QWidget* old = scroll_->takeWidget()) old->deleteLater();
  // The old labels live on until the event loop deletes them, so their records are dropped now;
  // otherwise a change of language would still write into them.
  shown_.clear();
  // Has no parent yet: the scroll area takes ownership in setWidget() at the end, and gives it up
  // again through takeWidget() at the next build.
  content_ = new QWidget();
  content_->setObjectName(QStringLiteral("paletteContent"));
  content_->setStyleSheet(QStringLiteral("#paletteContent { background: #0F172A; }"));
  column_ = new QVBoxLayout(content_);
  column_->setContentsMargins(10, 10, 10, 10);
  column_->setSpacing(15);
  auto* heading = keyed<QLabel>(QStringLiteral("📦 ") + tr_key("workflow.nodeList", "Nodes"), content_);
  heading->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold; color: white;"));
  column_->addWidget(heading);
  auto* divider = new QFrame(content_);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: #334155;"));
  column_->addWidget(divider);

  // Each category goes through the full list of types, so rows keep the order of types() within
  // their section. A category without types still gets its heading, and a type whose category is
  // not in categories() gets no row.
  for (const auto& category : types_->categories()) {
    auto* section = new QWidget(content_);
    section->setObjectName(QStringLiteral("paletteSection"));
    auto* col = new QVBoxLayout(section);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(5);
    auto* title = new QLabel(qstr(workflow::translated_category(category)), section);
    title->setObjectName(QStringLiteral("paletteSectionTitle"));
    shown_.push_back({title, category, nullptr, nullptr, nullptr});
    title->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: bold; color: #64748B;"));
    col->addWidget(title);
    for (const auto& info : types_->types()) {
      if (info->category != category) continue;
      auto* entry = new ClickableFrame(section);
      entry->setObjectName(QStringLiteral("paletteEntry"));
      entry->setProperty("type_id", qstr(info->type_id));
      entry->setStyleSheet(QStringLiteral("#paletteEntry { background: #1E293B; border-radius: 8px; }"
                                          "#paletteEntry:hover { background: #27354B; }"));
      auto* row = new QHBoxLayout(entry);
      row->setContentsMargins(10, 8, 6, 8);
      row->setSpacing(10);
      auto* icon_text = new QLabel(qstr(info->icon), entry);
      icon_text->setStyleSheet(QStringLiteral("font-size: 16px; background: transparent;"));
      row->addWidget(icon_text);
      auto* texts = new QVBoxLayout();
      texts->setSpacing(0);
      auto* name = new ElidedLabel(qstr(workflow::translated_name(*info)), entry);
      name->setObjectName(QStringLiteral("paletteEntryName"));
      name->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: 500; color: white; background: transparent;"));
      const QString desc = qstr(workflow::translated_description(*info));
      // Elided too: in the narrower palette of a small window the short text may not fit.
      auto* d = new ElidedLabel(short_description(desc), entry);
      d->setObjectName(QStringLiteral("paletteEntryDesc"));
      d->setToolTip(desc);
      d->setStyleSheet(QStringLiteral("font-size: 9px; color: #64748B; background: transparent;"));
      texts->addWidget(name);
      texts->addWidget(d);
      // Holding info by shared_ptr keeps the type's data alive for changeEvent(), whatever happens
      // to the snapshot.
      shown_.push_back({nullptr, {}, name, d, info});
      row->addLayout(texts, 1);
      // The edit callback is tested here, while building, so without one there is no button; the
      // add callback is tested at the click instead.
      if (info->is_custom() && on_edit_node_) {
        auto* edit = new QToolButton(entry);
        edit->setObjectName(QStringLiteral("paletteEdit"));
        edit->setIcon(icon(QStringLiteral("edit"), 14, QColor(QStringLiteral("#94A3B8"))));
        set_tooltip(edit, tr_key("workflow.editCustomNode", "Edit Custom Node"));
        edit->setAutoRaise(true);
        edit->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
        // The handlers capture a copy of the id, so they do not depend on the snapshot still being
        // there when a click arrives.
        std::string type_id = info->type_id;
        connect(edit, &QToolButton::clicked, this, [this, type_id] { on_edit_node_(type_id); });
        row->addWidget(edit);
      }
      std::string type_id = info->type_id;
      connect(entry, &ClickableFrame::clicked, this, [this, type_id] {
        if (on_add_node_) on_add_node_(type_id);
      });
      col->addWidget(entry);
    }
    column_->addWidget(section);
  }
  column_->addStretch(1);
  scroll_->setWidget(content_);
}

// Searches below content_, so a replaced column that still waits for its deletion is not counted
// in. The same holds for entry_count().
QStringList NodePalette::section_titles() const {
  QStringList out;
  for (auto* l : content_->findChildren<QLabel*>(QStringLiteral("paletteSectionTitle"))) out << l->text();
  return out;
}

int NodePalette::entry_count() const {
  return static_cast<int>(content_->findChildren<QWidget*>(QStringLiteral("paletteEntry")).size());
}

}  // namespace calderix::ui
