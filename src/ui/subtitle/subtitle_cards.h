#pragma once
// The Subtitle Studio's cue list as a model and a view: the model reads the screen's own
// records (no copy), one delegate paints every card, and the card being edited is the only
// one with real fields. A split, delete or add changes its own rows.
#include <QAbstractListModel>
#include <QFrame>
#include <QListView>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QStyledItemDelegate>

#include <functional>

#include "core/media/subtitle_record.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QLabel;

namespace calderix::ui {

class SubtitleCardModel : public QAbstractListModel {
 public:
  explicit SubtitleCardModel(media::SubtitleList& list, QObject* parent = nullptr) : QAbstractListModel(parent), list_(list) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  const media::RecordPtr& record(int row) const { return list_[static_cast<std::size_t>(row)]; }

  // Every change of the list goes through these, so the view hears of exactly the rows
  // that changed.
  void reset(media::SubtitleList list);
  void reset_in_place();  // the list was changed as a whole where it lives
  void insert(int row, media::RecordPtr rec);
  void replace(int row, media::RecordPtr rec);
  void remove(int row);
  void changed(int row);

 private:
  media::SubtitleList& list_;
};

// Where each part of a card sits inside its rectangle; the painted card and its editor
// share it, so opening the editor does not move anything.
struct CardGeometry {
  QRect card, start, arrow, end, split, remove, text, gender, style;
  static CardGeometry of(const QRect& item, const QString& gender_text, const QString& style_text, const QFont& font);
};

// The fields of the one card being edited; they write into the record as the user types.
class SubtitleCardEditor : public QFrame {
 public:
  SubtitleCardEditor(SubtitleCardModel* model, const QModelIndex& index, QWidget* parent);
  void load();  // shows the record (fields the user is typing in keep their text)
  QPersistentModelIndex index() const { return index_; }

  std::function<void(int row)> on_split, on_remove, on_gender;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  SubtitleCardModel* model_;
  QPersistentModelIndex index_;
  QLineEdit* start_;
  QLineEdit* end_;
  QPushButton* split_;
  QPushButton* remove_;
  QPlainTextEdit* text_;
  QPushButton* gender_;
  QLabel* style_;
};

class SubtitleCardDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  static constexpr int kItemHeight = 146;

  std::function<void(int row)> on_split, on_remove, on_gender;
  std::function<void(const QModelIndex& index, const QPoint& at)> on_open;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 protected:
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
};

// The list of cards; a click on a card opens its editor (closing the one open before), a
// click on a card's split, delete or gender control acts at once.
class SubtitleCardList : public QListView {
 public:
  SubtitleCardList(SubtitleCardModel* model, QWidget* parent = nullptr);
  SubtitleCardDelegate* card_delegate() const { return delegate_; }
  // Opens the card's editor and gives focus to the field at `at` (viewport coordinates).
  SubtitleCardEditor* open_card(const QModelIndex& index, const QPoint& at = {});
  SubtitleCardEditor* open_editor() const { return editor_; }

 private:
  SubtitleCardDelegate* delegate_;
  QPersistentModelIndex open_;
  QPointer<SubtitleCardEditor> editor_;
};

}  // namespace calderix::ui
