#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTest>
#include <gtest/gtest.h>

#include "core/config.h"
#include "fakes/test_support.h"
#include "ui/components/loading_overlay.h"
#include "ui/components/theme.h"
#include "ui/components/widgets.h"

namespace calderix::ui {
namespace {

TEST(LoadingOverlay, DefaultMessageAndCoversItsParent) {
  QWidget parent;
  parent.resize(400, 300);
  LoadingOverlay overlay(&parent);
  EXPECT_EQ(overlay.message(), "Loading...");
  parent.show();
  overlay.show();
  EXPECT_EQ(overlay.geometry(), parent.rect());
  parent.resize(640, 480);
  QApplication::processEvents();
  EXPECT_EQ(overlay.geometry(), parent.rect());
  LoadingOverlay other(&parent, Tr::plain(QStringLiteral("Đang tải bot...")));
  EXPECT_EQ(other.message(), "Đang tải bot...");
}

TEST(Theme, ColoursByKeyAndAlphaFirstHex) {
  EXPECT_EQ(color("accent_purple"), QColor("#7c3aed"));
  QColor translucent = color("#cc000000");
  EXPECT_EQ(translucent.alpha(), 0xcc);
  EXPECT_EQ(translucent.red(), 0);
  EXPECT_FALSE(color("no_such_key").isValid());
  EXPECT_EQ(icon_ligature("CLOSED_CAPTION"), "closed_caption");
  EXPECT_TRUE(icon_font_loaded());
}

// The pictures style sheets name (the check box's tick, the switch) are drawn without a
// writable folder: with the cache folder unusable (a file in its place) they still load, and
// a checked box shows its white tick.
TEST(Theme, ChecksAndSwitchesAreDrawnWithoutAWritableFolder) {
  calderix::testing::TempDir dir;
  calderix::testing::write_file(dir.path() / ".cache", "not a folder");
  config::set_base_dir_for_testing(dir.path());
  struct Case {
    QString name;
    int size;
  } cases[] = {{icon_file("check", 14, QColor("#ffffff")), 14}, {icon_file("check", 12, QColor("#ffffff")), 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    QPixmap pm(c.name);
    ASSERT_FALSE(pm.isNull());
    EXPECT_EQ(pm.width(), c.size);
  }
  EXPECT_FALSE(std::filesystem::is_directory(dir.path() / ".cache"));
  apply_dark_theme(*qApp);
  // Each checked box drawn as the theme draws it and again without its picture: they differ
  // only when the picture was found.
  auto shot = [](bool as_switch, bool without_picture) {
    QCheckBox box;
    if (as_switch) box.setProperty("switch", true);
    if (without_picture) box.setStyleSheet(QStringLiteral("QCheckBox::indicator:checked { image: none; }"));
    box.setChecked(true);
    box.resize(60, 30);
    box.show();
    QApplication::processEvents();
    return box.grab().toImage();
  };
  for (bool as_switch : {false, true}) {
    SCOPED_TRACE(as_switch ? "switch" : "check box");
    EXPECT_TRUE(shot(as_switch, false) != shot(as_switch, true)) << "no tick or knob was drawn";
  }
  qApp->setStyleSheet(QString());
  config::reset_dirs_for_testing();
}

// A combo box given the theme's arrow shows that one arrow: no native one beside it, whether
// its own style sheet hides the native one or only the window's style sheet styles it (the
// subtitle screen's model and language lists showed two).
TEST(Theme, ACombosThemedArrowIsItsOnlyArrow) {
  apply_dark_theme(*qApp);
  for (bool own_sheet : {false, true}) {
    SCOPED_TRACE(own_sheet ? "with a style sheet of its own" : "styled by the window only");
    QComboBox combo;
    combo.addItems({QStringLiteral("gemini-2.5-flash"), QStringLiteral("gemini-2.0-flash")});
    if (own_sheet) combo.setStyleSheet(QStringLiteral("QComboBox { padding: 0 28px 0 10px; }"));
    add_dropdown_arrow(&combo);
    combo.resize(240, 36);
    combo.show();
    QApplication::processEvents();
    QStyleOptionComboBox option;
    option.initFrom(&combo);
    option.subControls = QStyle::SC_All;
    const QRect native = combo.style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, &combo);
    EXPECT_LE(native.width(), 0) << "a native arrow is drawn beside the theme's";
    EXPECT_EQ(combo.styleSheet().contains(QStringLiteral("padding: 0 28px 0 10px")), own_sheet) << "its own rules were lost";
  }
  qApp->setStyleSheet(QString());
}

}  // namespace
}  // namespace calderix::ui
