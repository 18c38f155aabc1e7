// Dialogs in the studio's language: Qt's own file dialog (Qt ships no Vietnamese for it, so
// its texts come from the studio's locale files) and the AI Workflow Assistant, in Vietnamese
// and back in English after a switch.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLocale>
#include <QFileDialog>
#include <QStyle>
#include <QHeaderView>
#include <QTreeView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QPushButton>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/i18n.h"
#include "ui/components/retranslate.h"
#include "ui/english_left.h"
#include "ui/shell_fixture.h"
#include "ui/workflow/ai_assistant/ai_workflow_dialog.h"

namespace calderix::ui {
namespace {

using namespace testing_support;

class DialogTextsTest : public ShellTest {
 protected:
  void TearDown() override {
    i18n::set_language("en");
    retranslate_application();
    ShellTest::TearDown();
  }
};

QString label_text(QWidget* root, const char* name) {
  auto* l = root->findChild<QLabel*>(QString::fromLatin1(name));
  return l ? l->text() : QStringLiteral("<no %1>").arg(QString::fromLatin1(name));
}

TEST_F(DialogTextsTest, QtsFileDialogSpeaksTheStudiosLanguage) {
  i18n::set_language("vi");
  retranslate_application();
  QFileDialog dialog(nullptr, QString(), QString::fromStdString(dir_.path().string()));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.show();
  settle();
  EXPECT_EQ(label_text(&dialog, "lookInLabel"), "Tìm trong:");
  EXPECT_EQ(label_text(&dialog, "fileNameLabel"), "&Tên tệp:");
  auto* buttons = dialog.findChild<QDialogButtonBox*>();
  ASSERT_TRUE(buttons);
  EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), "Hủy");
  EXPECT_EQ(buttons->button(QDialogButtonBox::Open)->text(), "&Mở");
  EXPECT_EQ(english_left(&dialog), "");

  i18n::set_language("en");
  retranslate_application();
  settle();
  EXPECT_EQ(label_text(&dialog, "lookInLabel"), "Look in:");
  EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), "Cancel");
}

// The file dialog's list in Vietnamese: a folder's type is no English "Folder", and at the
// studio's smallest window each heading fits its column.
TEST_F(DialogTextsTest, TheFileDialogsListSpeaksVietnameseAndItsHeadingsFit) {
  std::filesystem::create_directories(dir_.path() / "clips");
  calderix::testing::write_file(dir_.path() / "cues.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  i18n::set_language("vi");
  retranslate_application();
  QFileDialog dialog(nullptr, QString(), QString::fromStdString(dir_.path().string()));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setViewMode(QFileDialog::Detail);
  dialog.resize(1000, 700);
  dialog.show();
  auto* tree = dialog.findChild<QTreeView*>("treeView");
  ASSERT_NE(tree, nullptr);
  auto* model = tree->model();
  QModelIndex folder;
  WAIT_UNTIL((folder = [&] {
                for (int r = 0; r < model->rowCount(tree->rootIndex()); ++r) {
                  const QModelIndex i = model->index(r, 0, tree->rootIndex());
                  if (i.data().toString() == "clips") return i;
                }
                return QModelIndex();
              }()).isValid());
  const QString type = model->index(folder.row(), 2, folder.parent()).data().toString();
  EXPECT_EQ(type, "Thư mục");
  QHeaderView* header = tree->header();
  const QFontMetrics fm(header->font());
  for (int c = 0; c < model->columnCount(tree->rootIndex()); ++c) {
    const QString heading = model->headerData(c, Qt::Horizontal).toString();
    SCOPED_TRACE(heading.toStdString());
    EXPECT_GE(header->sectionSize(c), fm.horizontalAdvance(heading) + 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin))
        << "cut at " << header->sectionSize(c);
  }
  if (const QByteArray shots = qgetenv("CALDERIX_SCREENSHOT_DIR"); !shots.isEmpty())
    dialog.grab().save(QString::fromUtf8(shots) + QStringLiteral("/file_dialog_1000_vi.png"));
}

// The cells of the file dialog's list in Vietnamese, as the studio opens it (Qt's own
// function): a file's size, type and date are said the Vietnamese way, as a folder's type is,
// and at the studio's smallest window every cell and heading fits its column.
TEST_F(DialogTextsTest, TheFileDialogsCellsSpeakVietnameseAndFitTheirColumns) {
  calderix::testing::write_file(dir_.path() / "cues.srt", std::string(1536, 'x'));
  calderix::testing::write_file(dir_.path() / "notes.zzq", "x");
  i18n::set_language("vi");
  retranslate_application();
  const QLocale vi(QLocale::Vietnamese, QLocale::Vietnam);
  const QFileInfo cues(QString::fromStdString((dir_.path() / "cues.srt").string()));
  struct Seen {
    QStringList name, size, type, date;
    std::vector<std::pair<int, int>> fits;  // per column: the room needed, the room given
    bool found = false;
  } seen;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    dialog->resize(1000, 700);
    auto* tree = dialog->findChild<QTreeView*>("treeView");
    (void)QTest::qWaitFor([&] {
      if (!tree) return false;
      auto* model = tree->model();
      for (int r = 0; r < model->rowCount(tree->rootIndex()); ++r) {
        const QModelIndex i = model->index(r, 0, tree->rootIndex());
        const QString name = i.data().toString();
        if (name != "cues.srt" && name != "notes.zzq") continue;
        seen.name << name;
        seen.size << model->index(r, 1, tree->rootIndex()).data().toString();
        seen.type << model->index(r, 2, tree->rootIndex()).data().toString();
        seen.date << model->index(r, 3, tree->rootIndex()).data().toString();
      }
      if (seen.size.size() < 2) {
        seen.name.clear(), seen.size.clear(), seen.type.clear(), seen.date.clear();
        return false;
      }
      return true;
    }, 10000);
    if (tree) {
      QHeaderView* header = tree->header();
      const int margin = 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin);
      const auto measure = [&] {
        seen.fits.clear();
        bool all = true;
        for (int c = 1; c < tree->model()->columnCount(tree->rootIndex()); ++c) {
          int need = QFontMetrics(header->font()).horizontalAdvance(tree->model()->headerData(c, Qt::Horizontal).toString()) + margin;
          for (int r = 0; r < tree->model()->rowCount(tree->rootIndex()); ++r)
            need = std::max(need, tree->sizeHintForIndex(tree->model()->index(r, c, tree->rootIndex())).width());
          seen.fits.emplace_back(need, header->sectionSize(c));
          all = all && header->sectionSize(c) >= need;
        }
        return all;
      };
      // The columns are sized once the folder's rows are in.
      (void)QTest::qWaitFor(measure, 3000);
    }
    seen.found = true;
    if (const QByteArray shots = qgetenv("CALDERIX_SCREENSHOT_DIR"); !shots.isEmpty())
      dialog->grab().save(QString::fromUtf8(shots) + QStringLiteral("/file_dialog_cells_1000_vi.png"));
    dialog->reject();
  });
  QFileDialog::getOpenFileName(nullptr, QString(), QString::fromStdString(dir_.path().string()), QString(), nullptr,
                               QFileDialog::DontUseNativeDialog);
  ASSERT_TRUE(seen.found);
  ASSERT_EQ(seen.size.size(), 2);
  const int at = seen.name.indexOf("cues.srt");
  ASSERT_GE(at, 0);
  SCOPED_TRACE((seen.size + seen.type + seen.date).join(" | ").toStdString());
  EXPECT_EQ(seen.size.at(at), vi.formattedDataSize(1536));
  EXPECT_EQ(seen.date.at(at), vi.toString(cues.lastModified(), QLocale::ShortFormat));
  for (const QString& type : seen.type) {
    SCOPED_TRACE(type.toStdString());
    for (const char* english : {"File", "document", "subtitles", "Unknown"})
      EXPECT_FALSE(type.contains(QLatin1String(english))) << "English left in the type cell";
  }
  for (std::size_t c = 0; c < seen.fits.size(); ++c)
    EXPECT_GE(seen.fits[c].second, seen.fits[c].first) << "column " << c + 1 << " cut";
}

// A file the studio names before the dialog shows (the last one used, a name to save under)
// is still selected in the list once it shows, in either language, as Qt's own list has it.
TEST_F(DialogTextsTest, TheFileDialogKeepsTheFileSelectedBeforeItShows) {
  const auto folder = dir_.path() / "picked";
  std::filesystem::create_directories(folder);
  for (const char* n : {"a.srt", "b.srt", "c.txt"}) calderix::testing::write_file(folder / n, "x");
  const QString path = QString::fromStdString(folder.string());
  const struct {
    const char* name;
    std::function<void(QFileDialog&)> setup;
    QString selected;
  } cases[] = {
      {"open, a full path", [&](QFileDialog& d) { d.setFileMode(QFileDialog::ExistingFile); d.selectFile(path + "/b.srt"); }, "b.srt"},
      {"open many, under a filter",
       [](QFileDialog& d) {
         d.setFileMode(QFileDialog::ExistingFiles);
         d.setNameFilters({"Subtitles (*.srt)", "All (*)"});
         d.selectFile("a.srt");
       },
       "a.srt"},
      {"save over a file", [](QFileDialog& d) { d.setAcceptMode(QFileDialog::AcceptSave); d.selectFile("c.txt"); }, "c.txt"},
  };
  for (const char* lang : {"en", "vi"}) {
    i18n::set_language(lang);
    retranslate_application();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(lang) + ": " + c.name);
      QFileDialog dialog(nullptr, QString(), path);
      dialog.setOption(QFileDialog::DontUseNativeDialog);
      c.setup(dialog);
      dialog.show();
      auto* tree = dialog.findChild<QTreeView*>("treeView");
      ASSERT_NE(tree, nullptr);
      const auto selected = [&] {
        QStringList names;
        for (const QModelIndex& i : tree->selectionModel()->selectedRows()) names << i.data().toString();
        return names;
      };
      EXPECT_TRUE(QTest::qWaitFor([&] { return selected() == QStringList{c.selected}; }, 5000)) << selected().join(", ").toStdString();
      EXPECT_EQ(dialog.findChild<QLineEdit*>("fileNameEdit")->text(), c.selected);
      dialog.reject();
    }
  }
}

// A column the user widened keeps its width: neither a file that appears in the folder nor a
// sort fits it to its cells again (the columns the user left alone still are).
TEST_F(DialogTextsTest, AFileDialogColumnTheUserSizedKeepsItsWidth) {
  const auto folder = dir_.path() / "sized";
  std::filesystem::create_directories(folder);
  for (const char* n : {"a.srt", "b.srt", "c.txt"}) calderix::testing::write_file(folder / n, "x");
  for (const char* lang : {"en", "vi"}) {
    SCOPED_TRACE(lang);
    i18n::set_language(lang);
    retranslate_application();
    QFileDialog dialog(nullptr, QString(), QString::fromStdString(folder.string()));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setViewMode(QFileDialog::Detail);
    dialog.resize(1000, 700);
    dialog.show();
    auto* tree = dialog.findChild<QTreeView*>("treeView");
    ASSERT_NE(tree, nullptr);
    const int rows = tree->model()->rowCount(tree->rootIndex());
    ASSERT_TRUE(QTest::qWaitFor([&] { return tree->model()->rowCount(tree->rootIndex()) >= 3; }, 5000));
    settle();
    tree->header()->resizeSection(2, 300);  // as the user's drag of its edge does
    const std::string added = std::string("new-") + lang + ".mp4";
    calderix::testing::write_file(folder / added, std::string(100000, 'x'));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tree->model()->rowCount(tree->rootIndex()) > std::max(rows, 3); }, 10000));
    settle();
    EXPECT_EQ(tree->header()->sectionSize(2), 300) << "after a file appeared";
    tree->sortByColumn(1, Qt::AscendingOrder);
    settle();
    EXPECT_EQ(tree->header()->sectionSize(2), 300) << "after a sort";
    dialog.reject();
  }
}

// Sorting the file dialog's list under Vietnamese: by Type in the order of the type the list
// shows, by size and date in the order of the real values (folders first, as Qt sorts them),
// not of their texts.
TEST_F(DialogTextsTest, TheFileDialogSortsByWhatItShowsAndByRealSizesAndDates) {
  namespace fs = std::filesystem;
  const auto folder = dir_.path() / "sorted";
  fs::create_directories(folder / "sub");
  const auto day = [](int y, unsigned m, unsigned d) {
    const std::chrono::sys_seconds noon = std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(12);
    return std::chrono::time_point_cast<fs::file_time_type::duration>(fs::file_time_type::clock::from_sys(noon));
  };
  const struct {
    const char* name;
    std::size_t size;
    fs::file_time_type modified;
  } files[] = {
      // As texts "2,93 KiB" < "900 byte" and "05/01/2026" < "20/12/2025".
      {"x.mp4", 3000, day(2025, 12, 20)},
      {"x.txt", 900, day(2026, 1, 5)},
      {"x.srt", 20000, day(2025, 11, 30)},
      {"x.zip", 1500, day(2026, 2, 14)},
  };
  for (const auto& f : files) {
    calderix::testing::write_file(folder / f.name, std::string(f.size, 'x'));
    fs::last_write_time(folder / f.name, f.modified);
  }
  fs::last_write_time(folder / "sub", day(2026, 3, 1));
  i18n::set_language("vi");
  retranslate_application();
  QFileDialog dialog(nullptr, QString(), QString::fromStdString(folder.string()));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setViewMode(QFileDialog::Detail);
  dialog.resize(1000, 700);
  dialog.show();
  auto* tree = dialog.findChild<QTreeView*>("treeView");
  ASSERT_NE(tree, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return tree->model()->rowCount(tree->rootIndex()) >= 5; }, 5000));
  settle();
  const auto column = [&](int c) {
    QStringList out;
    for (int r = 0; r < tree->model()->rowCount(tree->rootIndex()); ++r)
      out << tree->model()->index(r, c, tree->rootIndex()).data().toString();
    return out.join(QStringLiteral(", ")).toStdString();
  };
  const struct {
    int column;
    Qt::SortOrder order;
    const char* names;
  } cases[] = {
      {2, Qt::AscendingOrder, "x.mp4, x.srt, x.txt, x.zip, sub"},  // Tệp MP4 … Tệp ZIP, Thư mục
      {2, Qt::DescendingOrder, "sub, x.zip, x.txt, x.srt, x.mp4"},
      {1, Qt::AscendingOrder, "sub, x.txt, x.zip, x.mp4, x.srt"},
      {3, Qt::AscendingOrder, "x.srt, x.mp4, x.txt, x.zip, sub"},
      {0, Qt::AscendingOrder, "sub, x.mp4, x.srt, x.txt, x.zip"},
      {2, Qt::AscendingOrder, "x.mp4, x.srt, x.txt, x.zip, sub"},  // again, after another column
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "column " << c.column << (c.order == Qt::AscendingOrder ? " up" : " down"));
    tree->sortByColumn(c.column, c.order);
    settle();
    EXPECT_EQ(column(0), c.names) << column(c.column);
  }
  // A file appearing while sorted by Type takes its place by its shown type.
  tree->sortByColumn(2, Qt::AscendingOrder);
  calderix::testing::write_file(folder / "y.pdf", "x");
  ASSERT_TRUE(QTest::qWaitFor([&] { return tree->model()->rowCount(tree->rootIndex()) >= 6; }, 10000));
  settle();
  EXPECT_EQ(column(0), "x.mp4, y.pdf, x.srt, x.txt, x.zip, sub") << column(2);
  dialog.reject();
}

// With CALDERIX_SCREENSHOT_DIR set: the file dialog as the studio opens it, in both languages
// at the studio's usual and smallest sizes.
TEST_F(DialogTextsTest, FileDialogScreenshots) {
  const QByteArray shots = qgetenv("CALDERIX_SCREENSHOT_DIR");
  if (shots.isEmpty()) GTEST_SKIP() << "no screenshot folder";
  std::filesystem::create_directories(dir_.path() / "clips");
  calderix::testing::write_file(dir_.path() / "cues.srt", std::string(1536, 'x'));
  for (const char* lang : {"en", "vi"}) {
    i18n::set_language(lang);
    retranslate_application();
    for (const QSize size : {QSize(1280, 800), QSize(1000, 700)}) {
      QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        dialog->resize(size);
        auto* tree = dialog->findChild<QTreeView*>("treeView");
        (void)QTest::qWaitFor([&] { return tree && tree->model()->rowCount(tree->rootIndex()) >= 3; }, 5000);
        QTest::qWait(100);  // the picture only: the columns are fitted once the rows are in
        dialog->grab().save(QString::fromUtf8(shots) + QStringLiteral("/file_dialog_%1_%2.png").arg(size.width()).arg(lang));
        dialog->reject();
      });
      QFileDialog::getOpenFileName(nullptr, QString(), QString::fromStdString(dir_.path().string()), QString(), nullptr,
                                   QFileDialog::DontUseNativeDialog);
    }
  }
}

TEST_F(DialogTextsTest, TheAssistantDialogIsInVietnamese) {
  i18n::set_language("vi");
  AIWorkflowDialog dialog(nullptr, nullptr, [](market::Json) {});
  dialog.show();
  settle();
  EXPECT_EQ(english_left(&dialog), "");
  EXPECT_EQ(dialog.windowTitle(), "✨ Trợ lý quy trình AI");
  QPushButton* generate = dialog.findChild<QPushButton*>("generateButton");
  ASSERT_TRUE(generate);
  EXPECT_EQ(generate->text(), "Tạo");
}

// Qt's own texts in what the studio shows besides the file dialog's labels: the standard
// buttons of its message boxes (the unexpected-error box's OK, the node designer's Yes / No),
// the question a save over an existing file asks, and the menu a right click opens in every
// text field. Each text Qt shows in English is another one in Vietnamese.
TEST_F(DialogTextsTest, QtsButtonsQuestionsAndMenusSpeakTheStudiosLanguage) {
  calderix::testing::write_file(dir_.path() / "cues.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  const QString folder = QString::fromStdString(dir_.path().string());
  const auto menu_texts = [](QMenu* menu) {
    QStringList out;
    for (auto* a : menu->actions())
      if (!a->isSeparator()) out << a->text();
    delete menu;
    return out;
  };
  struct Case {
    const char* where;
    std::function<QStringList()> texts;
  };
  const Case cases[] = {
      {"a message box's standard buttons",
       [] {
         QMessageBox box(QMessageBox::Question, "t", "x",
                         QMessageBox::Ok | QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel | QMessageBox::Close);
         QStringList out;
         for (auto* b : box.buttons()) out << b->text();
         return out;
       }},
      {"a line edit's right-click menu", [&] { QLineEdit e; return menu_texts(e.createStandardContextMenu()); }},
      {"a text box's right-click menu", [&] { QPlainTextEdit e; return menu_texts(e.createStandardContextMenu()); }},
      {"a save over an existing file",
       [&] {
         QFileDialog dialog(nullptr, QString(), folder, QStringLiteral("SRT (*.srt)"));
         dialog.setOption(QFileDialog::DontUseNativeDialog);
         dialog.setAcceptMode(QFileDialog::AcceptSave);
         dialog.show();
         settle();
         auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
         EXPECT_TRUE(name);
         if (name) QTest::keyClicks(name, "cues.srt");  // the name of a file that is there
         QStringList out{dialog.windowTitle()};
         QTimer answer;
         QObject::connect(&answer, &QTimer::timeout, [&] {
           auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
           if (!box) return;
           answer.stop();
           out << box->text();
           for (auto* b : box->buttons()) out << b->text();
           box->button(QMessageBox::No)->click();
         });
         answer.start(10);
         auto* buttons = dialog.findChild<QDialogButtonBox*>();
         EXPECT_TRUE(buttons && buttons->button(QDialogButtonBox::Save));
         if (buttons && buttons->button(QDialogButtonBox::Save)) {
           out << buttons->button(QDialogButtonBox::Save)->text();
           buttons->button(QDialogButtonBox::Save)->click();  // asks first, inside
         }
         EXPECT_GT(out.size(), 2) << "no question came";
         return out;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    i18n::set_language("en");
    retranslate_application();
    const QStringList english = c.texts();
    i18n::set_language("vi");
    retranslate_application();
    const QStringList vietnamese = c.texts();
    ASSERT_EQ(vietnamese.size(), english.size());
    for (qsizetype i = 0; i < english.size(); ++i)
      EXPECT_NE(vietnamese[i].toStdString(), english[i].toStdString()) << "left in English";
  }
}

}  // namespace
}  // namespace calderix::ui
