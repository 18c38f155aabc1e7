#pragma once
// Theme tables of the dark purple and blue look. Screens look keys up by name, so the keys
// are part of the interface; the Qt side turns them into palettes and style sheets.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace calderix::theme {

template <typename V>
using Table = std::vector<std::pair<std::string_view, V>>;

// Six-digit hexadecimal RGB texts.
const Table<std::string_view>& COLORS();
const Table<int>& FONT_SIZES();
const Table<int>& SPACING();
const Table<int>& RADIUS();
inline constexpr int SIDEBAR_WIDTH = 200;
inline constexpr int SIDEBAR_COLLAPSED_WIDTH = 60;

// Lookups by key; an unknown key is a programming error and yields "" / 0.
std::string_view color(std::string_view key);
int font_size(std::string_view key);
int spacing(std::string_view key);
int radius(std::string_view key);

int get_responsive_font_size(int base_size, int page_width);
int get_responsive_spacing(int base_spacing, int page_width);

}  // namespace calderix::theme
