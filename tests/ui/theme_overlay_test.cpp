#include <QApplication>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

#include "ui/components/loading_overlay.h"
#include "ui/components/theme.h"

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
  LoadingOverlay other(&parent, QStringLiteral("Đang tải bot..."));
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

}  // namespace
}  // namespace calderix::ui
