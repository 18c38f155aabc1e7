/*
 * Serves the theme's colours and sizes by key and adapts sizes to the page width. Each table is
 * built on the first call to its accessor and then shared by const reference. The key lookups all
 * go through one linear search, while the width functions read no table and work on the base value
 * passed in.
 */
#include "core/theme.h"

#include <algorithm>

namespace calderix::theme {

const Table<std::string_view>& COLORS() {
  // Keys and values view string literals, so a returned colour stays valid for the whole run.
  static const Table<std::string_view> t = {
      {"bg_dark", "#0f0f1a"},       {"bg_primary", "#1a1a2e"},     {"bg_secondary", "#16213e"},
      {"bg_card", "#1f2544"},       {"bg_hover", "#2a2f55"},       {"accent_purple", "#7c3aed"},
      {"accent_blue", "#3b82f6"},   {"accent_cyan", "#06b6d4"},    {"text_primary", "#ffffff"},
      {"text_secondary", "#94a3b8"}, {"text_muted", "#64748b"},    {"success", "#22c55e"},
      {"warning", "#f59e0b"},       {"error", "#ef4444"},          {"sidebar_bg", "#0f0f1a"},
      {"sidebar_active", "#7c3aed"}, {"sidebar_hover", "#2a2f55"},
  };
  return t;
}

const Table<int>& FONT_SIZES() {
  static const Table<int> t = {{"xs", 11}, {"sm", 12}, {"md", 14}, {"lg", 16},
                               {"xl", 20}, {"2xl", 24}, {"3xl", 28}};
  return t;
}

const Table<int>& SPACING() {
  static const Table<int> t = {{"xs", 4}, {"sm", 8}, {"md", 12}, {"lg", 16}, {"xl", 20}, {"2xl", 24}};
  return t;
}

const Table<int>& RADIUS() {
  static const Table<int> t = {{"xs", 4}, {"sm", 6}, {"md", 10}, {"lg", 14}, {"xl", 20}};
  return t;
}

namespace {
template <typename V>
V find(const Table<V>& t, std::string_view key, V fallback) {
  auto it = std::find_if(t.begin(), t.end(), [&](const auto& p) { return p.first == key; });
  return it == t.end() ? fallback : it->second;
}

// Widths from 1200 to 1600 inclusive keep the base. The floor applies only to narrow pages, where
// it also raises a base already below it.
int responsive(int base, int width, int step, int floor) {
  if (width < 1200) return std::max(base - step, floor);
  if (width > 1600) return base + step;
  return base;
}
}  // namespace

// The explicit type is needed: "" would deduce as a char pointer and conflict with the table's
// value type.
std::string_view color(std::string_view key) { return find<std::string_view>(COLORS(), key, ""); }
int font_size(std::string_view key) { return find(FONT_SIZES(), key, 0); }
int spacing(std::string_view key) { return find(SPACING(), key, 0); }
int radius(std::string_view key) { return find(RADIUS(), key, 0); }

// Base 14 gives 12 at width 1000 and 16 at 1700; base 11 stops at 10 when narrow.
int get_responsive_font_size(int base_size, int page_width) {
  return responsive(base_size, page_width, 2, 10);
}

// Base 4 stays 4 on a narrow page, since 0 is lifted to the floor.
int get_responsive_spacing(int base_spacing, int page_width) {
  return responsive(base_spacing, page_width, 4, 4);
}

}  // namespace calderix::theme
