#pragma once
// The TTS Generator's segment table as a model and a view: one small row record per
// segment (no audio, no widgets), painted by one delegate; the voice dropdown and the text
// field exist only for the cell being edited, and a status change repaints its own row.
#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <QTableView>

#include <functional>
#include <vector>

#include "core/tts/segments.h"

namespace calderix::ui {

using SegmentState = tts::SegmentStatus;

// What the table shows of one segment.
struct SegmentRow {
  int id = 0;
  double seconds = 0;
  bool female = false;
  QString text;
  QString style;  // first 15 characters
  int original_count = 1;
  SegmentState state = SegmentState::Idle;
  QString error;
  bool has_error = false;
  bool has_audio = false;

  static SegmentRow of(const tts::Subtitle& s);
};

class SegmentTableModel : public QAbstractTableModel {
 public:
  enum Column { Id, Time, Voice, Content, Play, Status, ColumnCount };
  enum Role { StateRole = Qt::UserRole + 1, FemaleRole, BadgesRole, HasAudioRole };

  // The user's edits: the voice ("male"/"female") and the text of a row.
  std::function<void(int row, const QString& gender)> on_gender;
  std::function<void(int row, const QString& text)> on_text;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

  void set_rows(std::vector<SegmentRow> rows);
  void set_row(int row, SegmentRow value);
  const SegmentRow& row(int r) const { return rows_[static_cast<std::size_t>(r)]; }
  const std::vector<SegmentRow>& rows() const { return rows_; }

 private:
  std::vector<SegmentRow> rows_;
};

class SegmentDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  std::function<void(int row)> on_play;
  std::function<void(int row)> on_retry;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 protected:
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
};

// The table view with the screen's column widths, 60-pixel rows and the delegate.
QTableView* make_segment_table(SegmentTableModel* model, SegmentDelegate* delegate, QWidget* parent);

}  // namespace calderix::ui
