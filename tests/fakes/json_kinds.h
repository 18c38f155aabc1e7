#pragma once
// Values of every JSON kind but one, for tests of readers that take each member only of its kind.
#include <nlohmann/json.hpp>

#include <vector>

namespace calderix::testing {

// Values of another kind than `good`.
inline std::vector<nlohmann::ordered_json> wrong_kinds_for(const nlohmann::ordered_json& good) {
  std::vector<nlohmann::ordered_json> out = {nullptr};
  if (!good.is_array()) out.push_back(nlohmann::ordered_json::array({1}));
  if (!good.is_object()) out.push_back(nlohmann::ordered_json::object({{"x", 1}}));
  if (!good.is_number()) out.push_back(7);
  if (!good.is_string()) out.push_back("7");
  if (good.is_number_integer()) out.push_back(1.5);
  if (!good.is_boolean()) out.push_back(true);
  return out;
}

}  // namespace calderix::testing
