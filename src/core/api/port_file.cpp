#include "core/api/port_file.h"

#include "core/config.h"
#include "core/settings_json.h"
#include "core/util/json_store.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace calderix::api {

namespace {

// What the port dialog takes: a whole number (6000.0 counts) from kMinPort to kMaxPort.
// Anything else is named and gives the default.
std::optional<int> to_port(const json_store::json& v, std::string* problem) {
  std::optional<double> n;
  if (v.is_number_integer()) n = v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>())
                                                        : static_cast<double>(v.get<std::int64_t>());
  else if (v.is_number_float() && std::isfinite(v.get<double>()) && std::trunc(v.get<double>()) == v.get<double>())
    n = v.get<double>();
  if (!n) {
    *problem = settings::not_taken("port", v, "a port number");
    return std::nullopt;
  }
  if (*n < kMinPort || *n > kMaxPort) {
    *problem = settings::not_taken("port", v, fmt::format("between {} and {}", kMinPort, kMaxPort));
    return std::nullopt;
  }
  return static_cast<int>(*n);
}

}  // namespace

std::filesystem::path api_port_file() { return config::work_dir() / ".cache" / "api_port.json"; }

namespace {

struct PortSetting {
  int port = DEFAULT_API_PORT;
  std::vector<std::string> problems;
};

PortSetting read_api_port(const std::filesystem::path& file) {
  // Read-only: a broken file is left where it is (nothing replaces it here).
  PortSetting out;
  auto r = json_store::read(file, nullptr, /*keep_corrupt=*/false);
  if (r.status == json_store::ReadStatus::Missing) return out;
  if (r.status != json_store::ReadStatus::Ok || !r.value.is_object()) {
    out.problems.push_back(r.status == json_store::ReadStatus::Ok ? "top level is not an object" : r.error);
    return out;
  }
  auto it = r.value.find("port");
  if (it == r.value.end()) return out;
  std::string problem;
  if (auto port = to_port(*it, &problem)) out.port = *port;
  else out.problems.push_back(std::move(problem));
  return out;
}

// The health route asks on every call: the file is parsed again only when a stat says it
// changed (a rewrite renames a new file over it, so its inode changes too; one in place
// changes its status time even when a copy that keeps times set its mtime back).
struct PortCache {
  std::mutex mutex;
  std::string path;
  bool exists = false;
  struct timespec mtime{};
  struct timespec ctime{};  // a copy that keeps times sets mtime back, never this
  off_t size = 0;
  ino_t inode = 0;
  PortSetting setting;
  bool valid = false;
};

PortCache& port_cache() {
  static PortCache cache;
  return cache;
}

// The cache brought up to the file as it is now; called with its mutex held.
const PortSetting& current_locked(PortCache& cache) {
  const auto file = api_port_file();
  struct stat st{};
  const bool exists = ::stat(file.c_str(), &st) == 0;
  if (cache.valid && cache.path == file.native() && cache.exists == exists &&
      (!exists || (cache.inode == st.st_ino && cache.size == st.st_size &&
                   cache.mtime.tv_sec == st.st_mtim.tv_sec && cache.mtime.tv_nsec == st.st_mtim.tv_nsec &&
                   cache.ctime.tv_sec == st.st_ctim.tv_sec && cache.ctime.tv_nsec == st.st_ctim.tv_nsec)))
    return cache.setting;
  cache.setting = exists ? read_api_port(file) : PortSetting{};
  cache.path = file.native();
  cache.exists = exists;
  cache.inode = exists ? st.st_ino : 0;
  cache.size = exists ? st.st_size : 0;
  cache.mtime = exists ? st.st_mtim : timespec{};
  cache.ctime = exists ? st.st_ctim : timespec{};
  cache.valid = true;
  return cache.setting;
}

}  // namespace

int get_api_port() {
  auto& cache = port_cache();
  std::lock_guard lock(cache.mutex);
  return current_locked(cache).port;
}

std::vector<std::string> api_port_problems() {
  auto& cache = port_cache();
  std::lock_guard lock(cache.mutex);
  return current_locked(cache).problems;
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
