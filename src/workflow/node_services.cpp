#include "workflow/node_services.h"

#include "core/api/port_file.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/util/log.h"

namespace calderix::workflow {

NodeServices default_node_services(std::function<int()> api_port) {
  NodeServices s;
  s.http = [](const http::Request& r) { return http::send(r); };
  s.api_base = [api_port = std::move(api_port)] {
    int port = api_port ? api_port() : api::DEFAULT_API_PORT;
    return "http://127.0.0.1:" + std::to_string(port);
  };
  s.program_path = [](std::string_view name) { return config::program_path(name); };
  s.secrets = secret_store();
  s.workbooks = std::make_shared<UnavailableWorkbookRegistry>();
  s.log = [](std::string_view line) { log::console(line); };
  s.translate = [](std::string_view key, std::string_view fallback) { return i18n::t(key, fallback); };
  return s;
}

}  // namespace calderix::workflow
