#pragma once
// What nodes use from outside the workflow, handed to them by the engine through the node
// context: no node reaches for a process-wide singleton, so tests give each run fakes
// (tests/fakes/fake_node_services.h) and several runs never share hidden state.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/http_client.h"
#include "core/util/secrets.h"

namespace calderix::workflow {

// The registry of tracked local workbooks (the script-to-Excel node tracks what it writes).
// The studio's default is the shared registry of the sheets area (ExcelManager).
class WorkbookRegistry {
 public:
  virtual ~WorkbookRegistry() = default;
  // The registry record of the workbook at `path` (new, or the one already tracking that
  // path); null when it could not be tracked.
  virtual nlohmann::ordered_json add_file(const std::string& path) = 0;
  // Sets a tracked workbook's status and category; false when it could not.
  virtual bool update_metadata(const std::string& file_id, const std::string& status,
                               const std::string& category_id) = 0;
  // Empty when the registry can be used; else why not, for the node's "Error: " text.
  virtual std::string unavailable_reason() const { return {}; }
};

// A registry that cannot be used: every call fails with its reason.
class UnavailableWorkbookRegistry : public WorkbookRegistry {
 public:
  nlohmann::ordered_json add_file(const std::string&) override { return nullptr; }
  bool update_metadata(const std::string&, const std::string&, const std::string&) override { return false; }
  std::string unavailable_reason() const override { return "The workbook registry is not available"; }
};

struct NodeServices {
  // Sends one request (blocking; throws http::Error as http::send does).
  std::function<http::Response(const http::Request&)> http;
  // The local API's base address, "http://127.0.0.1:<port>"; asked on every use, as the
  // port file may change while the studio runs.
  std::function<std::string()> api_base;
  // The program to run for a media tool ("ffmpeg", "ffprobe", "yt-dlp").
  std::function<std::string(std::string_view name)> program_path;
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<WorkbookRegistry> workbooks;
  // A node's console line ("[RegexNode] Found 2 match(es): ...").
  std::function<void(std::string_view line)> log;
  // Interface-language text of a key, `fallback` when it has none.
  std::function<std::string(std::string_view key, std::string_view fallback)> translate;
};

// The studio's own services: the project's HTTP client, the program path settings, the
// credential store, the workbook registry, the console and the translations. The local API port is read through
// `api_port` on every use (the studio passes api::get_api_port; this area does not link the
// API server); without it the default port is used.
NodeServices default_node_services(std::function<int()> api_port = {});

}  // namespace calderix::workflow
