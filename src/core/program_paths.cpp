// Where the media programs are: read from settings.json on every call, so a changed setting
// holds at once. Apart from config.cpp, whose folders settings.json access stands on.
#include <cstdlib>

#include "core/config.h"
#include "core/settings_json.h"
#include "core/util/json_fields.h"

namespace calderix {

std::string settings::program_path(std::string_view name) {
  if (const char* v = std::getenv(program_env_name(name).c_str()); v && *v) return v;
  const json obj = read();
  std::string configured = jf::string_or(jf::object_or_empty(obj, key::program_paths), name);
  return configured.empty() ? std::string(name) : configured;
}

std::string config::program_path(std::string_view name) { return settings::program_path(name); }

}  // namespace calderix
