/*
 * Pairs each input of one fixture folder with what a given reader should make of it. An input is
 * returned only when the JSON beside it has a member for that reader. A mismatch is recorded as a
 * test failure and skipped, so the remaining cases still come back.
 */
#include "fakes/fixture_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "fakes/test_support.h"

namespace calderix::testing {

std::vector<FixtureCase> fixture_cases(const std::string& kind, const std::string& reader,
                                       const std::string& extension) {
  namespace fs = std::filesystem;
  constexpr std::string_view kExpected = ".expected.json";
  const fs::path folder = source_dir() / "tests" / "fixtures" / kind;
  std::vector<FixtureCase> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    // Tested before the extension: with ".json" an expected file would otherwise pass as an input.
    if (name.ends_with(kExpected)) {
      if (!fs::exists(folder / name.substr(0, name.size() - kExpected.size())))
        ADD_FAILURE() << name << " expects a reading of a file that is not there";
      continue;
    }
    if (!name.ends_with(extension)) continue;
    const fs::path expected_file = folder / (name + std::string(kExpected));
    // Bad JSON parses to a discarded value instead of throwing, and a missing file gives null;
    // neither is an object, so the check below reports both.
    const auto expected = fs::exists(expected_file)
                              ? nlohmann::ordered_json::parse(read_file(expected_file), nullptr, false)
                              : nlohmann::ordered_json();
    if (!expected.is_object() || !expected.contains(reader)) {
      ADD_FAILURE() << name << " has no \"" << reader << "\" reading beside it";
      continue;
    }
    out.push_back({e.path(), expected[reader]});
  }
  std::sort(out.begin(), out.end(), [](const FixtureCase& a, const FixtureCase& b) { return a.file < b.file; });
  return out;
}

}  // namespace calderix::testing
