#pragma once
// The one walker of the hostile input folders (tests/fixtures/<kind>/).
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace calderix::testing {

// One input of tests/fixtures/<kind>/ and its expected reading by one reader: the member
// named after the reader in the `<file>.expected.json` beside it.
struct FixtureCase {
  std::filesystem::path file;
  nlohmann::ordered_json want;
};

// Every input file of tests/fixtures/<kind> (only names ending in `extension` when given),
// sorted, with its reading by `reader`. An expected reading without its input file, or an
// input without a reading by `reader`, fails the calling test.
std::vector<FixtureCase> fixture_cases(const std::string& kind, const std::string& reader,
                                       const std::string& extension = "");

}  // namespace calderix::testing
