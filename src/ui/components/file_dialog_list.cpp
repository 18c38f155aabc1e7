#include "ui/components/file_dialog_list.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QItemSelectionModel>
#include <QPointer>
#include <QTimer>
#include <QTreeView>

#include <memory>
#include <set>

#include "core/i18n.h"

namespace calderix::ui {

namespace {

enum Column { Name = 0, Size = 1, Type = 2, Date = 3 };

class StudioFileList : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || index.column() == Name) return QIdentityProxyModel::data(index, role);
    const std::string language = i18n::get_current_language();
    auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
    // English is what Qt says already.
    if (!files || language == "en") return QIdentityProxyModel::data(index, role);
    const QFileInfo info = files->fileInfo(mapToSource(index));
    const QLocale locale(QString::fromStdString(language));
    switch (index.column()) {
      case Size:
        return info.isDir() ? QIdentityProxyModel::data(index, role) : QVariant(locale.formattedDataSize(info.size()));
      case Type: {
        // A folder's and a drive's type come translated already; a file is named by its
        // extension, as Qt names one the system has no description for.
        if (!info.isFile()) return QIdentityProxyModel::data(index, role);
        const QString suffix = info.suffix();
        return suffix.isEmpty() ? QCoreApplication::translate("QAbstractFileIconProvider", "File")
                                : QCoreApplication::translate("QAbstractFileIconProvider", "%1 File").arg(suffix.toUpper());
      }
      case Date:
        return locale.toString(info.lastModified(), QLocale::ShortFormat);
      default:
        return QIdentityProxyModel::data(index, role);
    }
  }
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
