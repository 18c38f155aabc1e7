#include "core/api/port_file.h"

#include "core/config.h"
#include "core/util/json_store.h"

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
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

namespace {

int read_api_port(const std::filesystem::path& file) {
  // Read-only: a broken file is left where it is (nothing replaces it here).
  auto r = json_store::read(file, nullptr, /*keep_corrupt=*/false);
  if (r.status != json_store::ReadStatus::Ok || !r.value.is_object()) return DEFAULT_API_PORT;
  auto it = r.value.find("port");
  if (it == r.value.end()) return DEFAULT_API_PORT;
  return to_port(*it).value_or(DEFAULT_API_PORT);
}

// The health route asks on every call: the file is parsed again only when a stat says it
// changed (a rewrite renames a new file over it, so its inode changes too).
struct PortCache {
  std::mutex mutex;
  std::string path;
  bool exists = false;
  struct timespec mtime{};
  off_t size = 0;
  ino_t inode = 0;
  int port = DEFAULT_API_PORT;
  bool valid = false;
};

}  // namespace

int get_api_port() {
  static PortCache cache;
  const auto file = api_port_file();
  struct stat st{};
  const bool exists = ::stat(file.c_str(), &st) == 0;
  std::lock_guard lock(cache.mutex);
  if (cache.valid && cache.path == file.native() && cache.exists == exists &&
      (!exists || (cache.inode == st.st_ino && cache.size == st.st_size &&
                   cache.mtime.tv_sec == st.st_mtim.tv_sec && cache.mtime.tv_nsec == st.st_mtim.tv_nsec)))
    return cache.port;
  cache.port = exists ? read_api_port(file) : DEFAULT_API_PORT;
  cache.path = file.native();
  cache.exists = exists;
  cache.inode = exists ? st.st_ino : 0;
  cache.size = exists ? st.st_size : 0;
  cache.mtime = exists ? st.st_mtim : timespec{};
  cache.valid = true;
  return cache.port;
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
