#include "ui/components/file_dialog_list.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QCollator>
#include <QHash>
#include <QLocale>
#include <QItemSelectionModel>
#include <QPointer>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <QTreeView>

#include <memory>
#include <set>

#include "core/i18n.h"

namespace calderix::ui {

namespace {

enum Column { Name = 0, Size = 1, Type = 2, Date = 3 };

// The type a file is shown with in a language other than English; empty: Qt's own.
QString shown_type(const QFileInfo& info) {
  // A folder's and a drive's type come translated already; a file is named by its
  // extension, as Qt names one the system has no description for.
  if (!info.isFile()) return {};
  const QString suffix = info.suffix();
  return suffix.isEmpty() ? QCoreApplication::translate("QAbstractFileIconProvider", "File")
                          : QCoreApplication::translate("QAbstractFileIconProvider", "%1 File").arg(suffix.toUpper());
}

// Rows in the file model's own order (it sorts names, sizes and dates by their real values,
// folders first), except by Type outside English: the types shown are not Qt's, so the rows
// are sorted here by what they show, as Qt sorts its own types.
class StudioFileList : public QSortFilterProxyModel {
 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;

  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || index.column() == Name) return QSortFilterProxyModel::data(index, role);
    const std::string language = i18n::get_current_language();
    auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
    // English is what Qt says already.
    if (!files || language == "en") return QSortFilterProxyModel::data(index, role);
    const QFileInfo info = files->fileInfo(mapToSource(index));
    const QLocale locale(QString::fromStdString(language));
    switch (index.column()) {
      case Size:
        return info.isDir() ? QSortFilterProxyModel::data(index, role) : QVariant(locale.formattedDataSize(info.size()));
      case Type: {
        const QString type = shown_type(info);
        return type.isEmpty() ? QSortFilterProxyModel::data(index, role) : QVariant(type);
      }
      case Date:
        return locale.toString(info.lastModified(), QLocale::ShortFormat);
      default:
        return QSortFilterProxyModel::data(index, role);
    }
  }

  void sort(int column, Qt::SortOrder order) override {
    const std::string language = i18n::get_current_language();
    if (column == Type && language != "en" && sourceModel()) {
      collator_ = QCollator(QLocale(QString::fromStdString(language)));
      collator_.setNumericMode(true);
      collator_.setCaseSensitivity(Qt::CaseInsensitive);
      keys_.clear();
      QSortFilterProxyModel::sort(column, order);
      return;
    }
    // Back to the file model's order, then the file model sorts.
    QSortFilterProxyModel::sort(-1, order);
    if (sourceModel()) sourceModel()->sort(column, order);
  }

 protected:
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override {
    auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
    if (!files) return QSortFilterProxyModel::lessThan(left, right);
    // Each row's keys once per sort (a row's type follows from its name), not at every compare.
    const auto keys = [&](const QModelIndex& i) -> const Keys& {
      const QString name = files->fileName(i);
      auto it = keys_.constFind(name);
      if (it != keys_.constEnd()) return *it;
      QString type = shown_type(files->fileInfo(i));
      if (type.isEmpty()) type = files->data(i, Qt::DisplayRole).toString();
      return *keys_.insert(name, Keys{collator_.sortKey(type), collator_.sortKey(name)});
    };
    const Keys& a = keys(left);
    const Keys& b = keys(right);
    const int by_type = a.type.compare(b.type);
    return by_type != 0 ? by_type < 0 : a.name.compare(b.name) < 0;
  }

 private:
  struct Keys {
    QCollatorSortKey type, name;
  };
  QCollator collator_;
  mutable QHash<QString, Keys> keys_;
};

// The size, type and date columns as wide as their widest cell or heading; the name column
// keeps the rest, and a column the user sized keeps the user's width.
struct Fitting {
  bool now = false;       // the resizes seen are ours
  std::set<int> by_user;  // columns the user sized
};

void fit_columns(QFileDialog* dialog, Fitting& fit) {
  auto* tree = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
  if (!tree || !tree->model()) return;
  fit.now = true;
  for (int c : {Size, Type, Date})
    if (!fit.by_user.count(c)) tree->resizeColumnToContents(c);
  fit.now = false;
}

void give_list(QFileDialog* dialog) {
  // Once; a native dialog (no list of Qt's) says what the system says.
  if (dialog->proxyModel() || !dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) return;
  auto* view = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"));
  auto* files = qobject_cast<QFileSystemModel*>(view ? view->model() : nullptr);
  // The model comes with a selection of its own: what the dialog selected before it showed
  // (a file named with selectFile) is selected again in it.
  QStringList selected;
  if (files && view->selectionModel())
    for (const QModelIndex& i : view->selectionModel()->selectedRows()) selected << files->filePath(i);
  auto* list = new StudioFileList(dialog);
  dialog->setProxyModel(list);
  if (files && view->selectionModel())
    for (const QString& path : selected)
      if (const QModelIndex i = list->mapFromSource(files->index(path)); i.isValid())
        view->selectionModel()->select(i, QItemSelectionModel::Select | QItemSelectionModel::Rows);
  QPointer<QFileDialog> guard(dialog);
  auto fit = std::make_shared<Fitting>();
  if (auto* tree = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
    QHeaderView* header = tree->header();
    QObject::connect(header, &QHeaderView::sectionResized, dialog, [fit, header](int c, int, int) {
      // The last column stretches with the window: that is no width of the user's.
      if (fit->now || (header->stretchLastSection() && c == header->count() - 1)) return;
      fit->by_user.insert(c);
    });
  }
  const auto refit = [guard, fit] {
    // After the rows' own layout: their cells are measured as shown.
    QTimer::singleShot(0, guard, [guard, fit] {
      if (guard) fit_columns(guard, *fit);
    });
  };
  QObject::connect(list, &QAbstractItemModel::rowsInserted, dialog, refit);
  QObject::connect(list, &QAbstractItemModel::layoutChanged, dialog, refit);
  QObject::connect(list, &QAbstractItemModel::dataChanged, dialog, refit);
  QObject::connect(list, &QAbstractItemModel::modelReset, dialog, refit);
  refit();
}

}  // namespace

void speak_in_file_dialog(QObject* receiver, QEvent* event) {
  if (event->type() != QEvent::Show || !receiver->isWidgetType()) return;
  if (auto* dialog = qobject_cast<QFileDialog*>(receiver)) give_list(dialog);
}

}  // namespace calderix::ui
