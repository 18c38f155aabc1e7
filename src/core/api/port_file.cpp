#include "core/api/port_file.h"

#include "core/config.h"
#include "core/util/json_store.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace calderix::api {

namespace {

std::optional<int> to_port(const json_store::json& v) {
  constexpr double lo = std::numeric_limits<int>::min();
  constexpr double hi = std::numeric_limits<int>::max();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    auto n = v.get<long long>();
    if (n < lo || n > hi) return std::nullopt;
    return static_cast<int>(n);
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < lo || d > hi) return std::nullopt;
    return static_cast<int>(d);
  }
  if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      neg = s.front() == '-';
      s.remove_prefix(1);
    }
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) return std::nullopt;
    int n = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return neg ? -n : n;
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path api_port_file() { return config::work_dir() / ".cache" / "api_port.json"; }

int get_api_port() {
  // Read-only: a broken file is left where it is (nothing replaces it here).
  auto r = json_store::read(api_port_file(), nullptr, /*keep_corrupt=*/false);
  if (r.status != json_store::ReadStatus::Ok || !r.value.is_object()) return DEFAULT_API_PORT;
  auto it = r.value.find("port");
  if (it == r.value.end()) return DEFAULT_API_PORT;
  return to_port(*it).value_or(DEFAULT_API_PORT);
}

bool set_api_port(int port) {
  try {
    auto dir = config::work_cache_dir();
    std::string text = "{\"port\": " + std::to_string(port) + "}";
    return json_store::write_text(dir / "api_port.json", text);
  } catch (...) {
    return false;
  }
}

}  // namespace calderix::api
