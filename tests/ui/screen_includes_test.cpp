// Screens stay apart: a screen's folder under src/ui includes its own folder, the shared
// components and the layers below (core, studio, workflow), never another screen's folder.
// What two screens share lives in ui/components; only the shell (ui/app) puts screens together.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "fakes/test_support.h"

namespace calderix::ui {
namespace {

namespace fs = std::filesystem;

struct Rule {
  std::string folder;                // a folder directly under src/ui
  std::vector<std::string> allowed;  // the ui/<folder> it may include besides its own; "*": any
};

// Every other folder is a screen: its own folder and components.
const std::vector<Rule> kRules = {
    {"app", {"*"}},
    {"components", {}},
};
const std::vector<std::string> kSharedUi = {"components"};
const std::vector<std::string> kLowerLayers = {"core/", "studio/", "workflow/"};

bool is_source(const fs::path& p) {
  const auto ext = p.extension();
  return ext == ".h" || ext == ".cpp";
}

// "file:line: #include ..." for every include of `ui_root`'s files that its folder may not
// make: every quoted one, and those in angle brackets that name a file under src (a public
// include folder, so `<ui/home/home_cards.h>` builds as well as the quoted spelling).
std::vector<std::string> include_breaks(const fs::path& ui_root) {
  static const std::regex include_re(R"(^\s*#\s*include\s*(["<])([^">]+)[">])");
  const fs::path src = ui_root.parent_path();
  std::vector<std::string> breaks;
  for (const auto& entry : fs::recursive_directory_iterator(ui_root)) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    const fs::path rel = fs::relative(entry.path(), ui_root);
    if (std::distance(rel.begin(), rel.end()) < 2) continue;  // not inside a folder
    const std::string folder = rel.begin()->string();
    std::vector<std::string> allowed{folder};
    bool any = false;
    bool ruled = false;
    for (const auto& rule : kRules) {
      if (rule.folder != folder) continue;
      ruled = true;
      for (const auto& a : rule.allowed) any = any || a == "*";
      allowed.insert(allowed.end(), rule.allowed.begin(), rule.allowed.end());
    }
    if (!ruled) allowed.insert(allowed.end(), kSharedUi.begin(), kSharedUi.end());

    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, include_re)) continue;
      const std::string target = m[2];
      if (m[1] == "<" && !fs::exists(src / target)) continue;  // a library's header
      bool ok = false;
      if (target.rfind("ui/", 0) == 0) {
        const auto slash = target.find('/', 3);
        const std::string target_folder = slash == std::string::npos ? "" : target.substr(3, slash - 3);
        ok = any;
        for (const auto& a : allowed) ok = ok || a == target_folder;
      } else {
        for (const auto& layer : kLowerLayers) ok = ok || target.rfind(layer, 0) == 0;
      }
      if (!ok) breaks.push_back(rel.generic_string() + ":" + std::to_string(number) + ": " + line);
    }
  }
  return breaks;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(ScreenIncludes, NoScreenIncludesAnotherScreensFolder) {
  const fs::path root = testing::source_dir() / "src" / "ui";
  ASSERT_TRUE(fs::is_directory(root / "components")) << root;
  const auto breaks = include_breaks(root);
  EXPECT_TRUE(breaks.empty()) << "move what screens share into ui/components:\n" << joined(breaks);
}

// The walker itself, on a small tree: what each folder may and may not include.
TEST(ScreenIncludes, WalkerFindsEachKindOfBreak) {
  testing::TempDir dir;
  const fs::path root = dir / "ui";
  auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  struct Case {
    std::string file;
    std::string include;
    bool breaks;
  };
  const std::vector<Case> cases = {
      {"bots/a.cpp", "ui/bots/a.h", false},
      {"bots/b.cpp", "ui/components/widgets.h", false},
      {"bots/c.cpp", "studio/bots/bot_manager.h", false},
      {"bots/d.cpp", "workflow/document.h", false},
      {"bots/deep/e.cpp", "core/i18n.h", false},
      {"bots/f.cpp", "ui/workflow/risky_review_dialog.h", true},
      {"workflow/designer/g.cpp", "ui/bots/bot_ui_kit.h", true},
      {"market/h.h", "ui/home/home_cards.h", true},
      {"bots/i.cpp", "local.h", true},
      {"components/j.cpp", "ui/home/home_cards.h", true},
      {"components/k.cpp", "ui/components/theme.h", false},
      {"app/l.cpp", "ui/bots/my_bots_view.h", false},
      {"app/m.cpp", "ui/workflow/workflow_view.h", false},
      // In angle brackets: ours when the file is under src.
      {"bots/n.cpp", "<ui/home/home_cards.h>", true},
      {"components/o.cpp", "<ui/bots/bot_ui_kit.h>", true},
      {"bots/p.cpp", "<ui/components/widgets.h>", false},
      {"bots/q.cpp", "<studio/bots/bot_manager.h>", false},
      {"bots/r.cpp", "<fmt/format.h>", false},  // no such file under src: a library's
  };
  for (const char* f : {"ui/home/home_cards.h", "ui/bots/bot_ui_kit.h", "ui/components/widgets.h",
                        "studio/bots/bot_manager.h"})
    write("../" + std::string(f), "#pragma once\n");
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    const std::string include = c.include[0] == '<' ? c.include : "\"" + c.include + "\"";
    write(c.file, "#pragma once\n#include <QString>\n#include " + include + "\n");
    if (c.breaks) expected.push_back(c.file + ":3: #include " + include);
  }
  auto found = include_breaks(root);
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace calderix::ui
