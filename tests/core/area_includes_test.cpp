// The libraries below the screens stay in their floors. DEPS decides only what links, so an
// include that reaches an area outside its closure still builds; this walk catches it, and any
// Qt header in code that must build without Qt.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fakes/test_support.h"

namespace calderix {
namespace {

namespace fs = std::filesystem;

const std::string kBase = "core_base";

bool is_source(const fs::path& p) {
  const auto ext = p.extension();
  return ext == ".h" || ext == ".cpp";
}

// The areas as the build makes them: every folder under core/ and studio/ (but util, which is
// part of the base) and workflow/; the files right in core/ and under core/util form the base.
class Areas {
 public:
  explicit Areas(const fs::path& src) : src_(src) {
    for (const char* top : {"core", "studio"}) {
      if (!fs::is_directory(src / top)) continue;
      for (const auto& e : fs::directory_iterator(src / top)) {
        if (e.is_directory() && e.path().filename() != "util")
          folders_[std::string(top) + "_" + e.path().filename().string()] =
              std::string(top) + "/" + e.path().filename().string();
      }
    }
    if (fs::is_directory(src / "workflow")) folders_["workflow"] = "workflow";
    for (const auto& [area, folder] : folders_) deps_[area] = read_deps(src / folder / "DEPS");
  }

  // The area a path under src/ belongs to: "" for one outside every library (ui/, app/).
  std::string area_of(const std::string& rel) const {
    for (const auto& [area, folder] : folders_)
      if (rel.rfind(folder + "/", 0) == 0) return area;
    if (rel.rfind("core/", 0) == 0) return kBase;  // core/*.h and core/util/
    return "";
  }

  std::set<std::string> closure(const std::string& area) const {
    std::set<std::string> seen{area, kBase};
    std::vector<std::string> todo{area};
    while (!todo.empty()) {
      const auto a = todo.back();
      todo.pop_back();
      const auto it = deps_.find(a);
      if (it == deps_.end()) continue;
      for (const auto& d : it->second)
        if (seen.insert(d).second) todo.push_back(d);
    }
    return seen;
  }

  const std::map<std::string, std::string>& folders() const { return folders_; }

 private:
  static std::vector<std::string> read_deps(const fs::path& file) {
    std::vector<std::string> deps;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      const auto b = line.find_first_not_of(" \t\r");
      if (b == std::string::npos || line[b] == '#') continue;
      const auto e = line.find_last_not_of(" \t\r");
      deps.push_back(line.substr(b, e - b + 1));
    }
    return deps;
  }

  fs::path src_;
  std::map<std::string, std::string> folders_;
  std::map<std::string, std::vector<std::string>> deps_;
};

// Qt's include folder as the build found it; empty when the build gave none.
fs::path qt_include_dir() {
#ifdef CALDERIX_QT_INCLUDE_DIR
  return CALDERIX_QT_INCLUDE_DIR;
#else
  return {};
#endif
}

// Whether `<name>` is a Qt header: found in Qt's include folder, right in it (`QtCore/QObject`)
// or in one of its module folders (`qglobal.h`, `QString`), or spelt as Qt's class headers are
// when no folder is known.
bool is_qt_header(const std::string& name, const fs::path& qt_dir) {
  static const std::regex spelt(R"(^(Q[A-Za-z]+|Qt[A-Za-z]+/.*)$)");
  if (std::regex_match(name, spelt)) return true;
  if (qt_dir.empty() || !fs::is_directory(qt_dir)) return false;
  std::error_code ec;
  if (fs::exists(qt_dir / name, ec)) return true;
  for (const auto& module : fs::directory_iterator(qt_dir, ec))
    if (module.is_directory() && fs::exists(module.path() / name, ec)) return true;
  return false;
}

// "file:line: #include ..." for each include that leaves its area's closure or names Qt. An
// include is ours when it names a file under `src`, whichever brackets it uses: `src` is a
// public include folder, so `<core/sheets/xlsx.h>` builds as well as the quoted spelling.
std::vector<std::string> include_breaks(const fs::path& src, const fs::path& qt_dir = qt_include_dir()) {
  static const std::regex include(R"(^\s*#\s*include\s*(["<])([^">]+)[">])");
  const Areas areas(src);
  std::vector<std::string> breaks;
  std::vector<fs::path> roots;
  for (const char* top : {"core", "studio", "workflow"})
    if (fs::is_directory(src / top)) roots.push_back(src / top);
  for (const auto& root : roots) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file() || !is_source(entry.path())) continue;
      const std::string rel = fs::relative(entry.path(), src).generic_string();
      const std::string area = areas.area_of(rel);
      const auto allowed = areas.closure(area);
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        std::smatch m;
        if (!std::regex_search(line, m, include)) continue;
        const bool angle = m[1] == "<";  // angle brackets never name the including folder
        const std::string target = m[2];
        std::string target_rel;
        if (!angle && fs::exists(entry.path().parent_path() / target))
          target_rel = fs::relative(entry.path().parent_path() / target, src).lexically_normal().generic_string();
        else if (fs::exists(src / target))
          target_rel = fs::path(target).lexically_normal().generic_string();
        bool bad;
        if (!target_rel.empty())
          bad = !allowed.count(areas.area_of(target_rel));
        else
          bad = is_qt_header(target, qt_dir);  // else not ours (a library's header)
        if (bad) breaks.push_back(rel + ":" + std::to_string(number) + ": " + line);
      }
    }
  }
  return breaks;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(AreaIncludes, EveryAreaIncludesOnlyWhatItsDepsReach) {
  const fs::path src = testing::source_dir() / "src";
  ASSERT_TRUE(fs::is_directory(src / "core" / "util")) << src;
  const Areas areas(src);
  ASSERT_TRUE(areas.folders().count("workflow"));
  ASSERT_TRUE(areas.folders().count("studio_bots"));
  ASSERT_TRUE(fs::is_directory(qt_include_dir() / "QtCore")) << "Qt's headers: " << qt_include_dir();
  const auto breaks = include_breaks(src);
  EXPECT_TRUE(breaks.empty()) << "name the area in DEPS, or move the code down a floor:\n" << joined(breaks);
}

// The walker on a small tree: what each floor may and may not include.
TEST(AreaIncludes, WalkerFindsEachKindOfBreak) {
  struct Case {
    std::string file;
    std::string include;
    bool breaks;
  };
  const std::vector<Case> cases = {
      {"core/util/a.cpp", "\"core/util/b.h\"", false},
      {"core/c.cpp", "\"core/util/b.h\"", false},
      {"core/tts/d.cpp", "\"core/ai/x.h\"", false},       // named in DEPS
      {"core/tts/e.cpp", "\"core/models/m.h\"", false},   // through ai's DEPS
      {"core/tts/f.cpp", "\"x2.h\"", false},              // its own folder
      {"core/tts/g.cpp", "\"core/sheets/s.h\"", true},    // not in its closure
      {"core/h.cpp", "\"core/ai/x.h\"", true},            // the base includes an area
      {"core/util/i.cpp", "\"workflow/w.h\"", true},
      {"core/ai/j.cpp", "\"ui/app/shell.h\"", true},      // a screen
      {"workflow/k.cpp", "\"core/tts/t.h\"", false},
      {"workflow/l.cpp", "\"studio/bots/b.h\"", true},    // up a floor
      {"studio/bots/n.cpp", "\"workflow/w.h\"", false},
      {"core/ai/o.cpp", "<QString>", true},               // Qt in the core
      {"workflow/p.cpp", "<QtCore/QObject>", true},
      {"studio/bots/q.cpp", "<queue>", false},
      {"core/ai/r.cpp", "\"nlohmann/json.hpp\"", false},  // not ours
      // Ours in angle brackets: src is a public include folder, so these build.
      {"core/tts/s.cpp", "<core/sheets/s.h>", true},
      {"core/u.cpp", "<core/ai/x.h>", true},
      {"workflow/v.cpp", "<studio/bots/b.h>", true},
      {"core/tts/w.cpp", "<core/ai/x.h>", false},
      {"studio/bots/x.cpp", "<workflow/w.h>", false},
      // Every spelling of a Qt header.
      {"core/ai/y.cpp", "<qglobal.h>", true},
      {"core/util/z.cpp", "<qstring.h>", true},
      {"workflow/a1.cpp", "<QtCore/qobject.h>", true},
      {"core/tts/b1.cpp", "<QtGlobal>", true},
      {"studio/bots/c1.cpp", "<qstringlist.h>", true},
      {"core/ai/d1.cpp", "  #  include <qmath.h>", true},
      // Headers that only look like Qt's.
      {"core/ai/e1.cpp", "<quadmath.h>", false},
      {"core/ai/f1.cpp", "<queue>", false},
      {"core/ai/g1.cpp", "<sys/queue.h>", false},
      {"core/ai/h1.cpp", "<curl/curl.h>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " includes " + c.include);
    testing::TempDir dir;
    const fs::path src = dir / "src";
    auto write = [&](const std::string& rel, const std::string& text) {
      fs::create_directories((src / rel).parent_path());
      std::ofstream(src / rel) << text;
    };
    for (const char* f : {"core/util/b.h", "core/ai/x.h", "core/models/m.h", "core/tts/x2.h",
                          "core/sheets/s.h", "core/tts/t.h", "workflow/w.h", "studio/bots/b.h",
                          "ui/app/shell.h"})
      write(f, "");
    write("core/tts/DEPS", "core_ai\n");
    write("core/ai/DEPS", "# the script formats\ncore_models\n");
    write("workflow/DEPS", "core_tts\n");
    write("studio/bots/DEPS", "workflow\n");
    const bool spelt = c.include.find("include") != std::string::npos;
    write(c.file, "// a unit\n" + (spelt ? c.include : "#include " + c.include) + "\n");
    const auto breaks = include_breaks(src);
    EXPECT_EQ(!breaks.empty(), c.breaks) << joined(breaks);
  }
}

}  // namespace
}  // namespace calderix
