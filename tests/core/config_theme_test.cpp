/*
 * Pins down where the program keeps its files, how it finds external programs, and the theme's
 * sizes and named values. The Config tests share one process-wide base directory: each points it
 * at a temporary directory first and resets it afterwards. The Theme tests need no setup.
 */
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/theme.h"
#include "fakes/test_support.h"

namespace calderix {
namespace {

TEST(Config, CacheDirIsCreatedBesideTheExecutableOnFirstUse) {
  calderix::testing::TempDir dir;
  config::set_base_dir_for_testing(dir.path());
  // Must come before cache_dir(), since that call creates the directory.
  EXPECT_FALSE(std::filesystem::exists(dir / ".cache"));
  EXPECT_EQ(config::cache_dir(), dir / ".cache");
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".cache"));
  EXPECT_EQ(config::settings_file(), dir / ".cache" / "settings.json");
  EXPECT_EQ(config::assets_dir(), dir / "assets");
  config::reset_dirs_for_testing();
  EXPECT_STREQ(config::APP_VERSION, "26.01.10");
}

TEST(Theme, ResponsiveSizes) {
  struct Case {
    int base, width, font, spacing;
  };
  // Widths 1200 and 1600 both leave base 14 unchanged, while 1199 shrinks it to font 12, spacing
  // 10. Base 6 at 800 shows the lower limits: the font rises to 10.
  const Case cases[] = {
      {11, 1000, 10, 7}, {14, 1700, 16, 18}, {14, 1200, 14, 14},
      {14, 1600, 14, 14}, {14, 1199, 12, 10}, {6, 800, 10, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.base << "@" << c.width);
    EXPECT_EQ(theme::get_responsive_font_size(c.base, c.width), c.font);
    EXPECT_EQ(theme::get_responsive_spacing(c.base, c.width), c.spacing);
  }
}

TEST(Theme, TablesHoldTheNamedKeys) {
  EXPECT_EQ(theme::COLORS().size(), 17u);
  EXPECT_EQ(theme::color("sidebar_active"), theme::color("accent_purple"));
  EXPECT_EQ(theme::color("sidebar_bg"), "#0f0f1a");
  EXPECT_EQ(theme::font_size("3xl"), 28);
  EXPECT_EQ(theme::spacing("2xl"), 24);
  EXPECT_EQ(theme::radius("xl"), 20);
  EXPECT_EQ(theme::SIDEBAR_WIDTH, 200);
}

}  // namespace
}  // namespace calderix

namespace calderix {
namespace {

TEST(Config, ProgramPathFromEnvironmentThenSettingsThenName) {
  calderix::testing::TempDir dir;
  config::set_base_dir_for_testing(dir.path());
  ::unsetenv("CALDERIX_YT_DLP");
  EXPECT_EQ(config::program_path("yt-dlp"), "yt-dlp");
  calderix::testing::write_file(dir / ".cache/settings.json",
                                R"({"program_paths": {"yt-dlp": "/opt/yt-dlp/yt-dlp", "ffmpeg": ""}})");
  // The file was written after the first lookup, so an earlier fallback result must not stick.
  EXPECT_EQ(config::program_path("yt-dlp"), "/opt/yt-dlp/yt-dlp");
  // An empty path counts as unset and falls back to the name.
  EXPECT_EQ(config::program_path("ffmpeg"), "ffmpeg");
  ::setenv("CALDERIX_YT_DLP", "/usr/local/bin/yt-dlp", 1);
  EXPECT_EQ(config::program_path("yt-dlp"), "/usr/local/bin/yt-dlp");
  ::unsetenv("CALDERIX_YT_DLP");
  config::reset_dirs_for_testing();
}

}  // namespace
}  // namespace calderix
