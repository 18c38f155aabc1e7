#pragma once
// What nodes use from outside the workflow, handed to them by the engine through the node
// context: no node reaches for a process-wide singleton, so tests give each run fakes
// (tests/fakes/fake_node_services.h) and several runs never share hidden state.
#include <nlohmann/json.hpp>

#include <filesystem>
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

// The account side of the sheet creator node: the signed-in session, the account server's
// sheet creation and the Firebase database. The studio's default is the account service,
// the sheets client and the Firebase client of the sheets area.
class SheetAccount {
 public:
  virtual ~SheetAccount() = default;
  // The signed-in user's session token; empty when nobody is signed in.
  virtual std::string session_token() = 0;
  // The session file (user_session.json in the cache folder).
  virtual std::filesystem::path session_file() = 0;
  // The account server's answer map, or {status: "error", message}; never throws. `cancel`
  // (the run's Stop, may be null) ends the call.
  virtual nlohmann::ordered_json create_sheet(const std::string& token, const nlohmann::ordered_json& document,
                                              const CancelToken* cancel) = 0;
  // Database address and API key; either empty when not configured.
  virtual std::string database_url() = 0;
  virtual std::string database_key() = 0;
  // PUT of the record at spreadsheets/<username>/<sheet_id>; the id on success.
  virtual std::optional<std::string> save_sheet_record(const std::string& username, const nlohmann::ordered_json& record,
                                                       const std::string& sheet_id) = 0;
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
  std::shared_ptr<SheetAccount> sheets;
  // True once the browser extension of `token` unregistered (the bridge's stop flag).
  std::function<bool(const std::string& token)> browser_stopped;
  // A node's console line ("[RegexNode] Found 2 match(es): ...").
  std::function<void(std::string_view line)> log;
  // Interface-language text of a key, `fallback` when it has none.
  std::function<std::string(std::string_view key, std::string_view fallback)> translate;
  // Where the workbook reader notes the header cells behind the keys it made up (a blank
  // header's "Col_<n>", a repeated one's " (2)"), so a copy written in a later run, or a later
  // studio, writes the source's headers; empty: noted for this process alone.
  std::filesystem::path workbook_keys_file;
};

// The studio's own services: the project's HTTP client, the program path settings, the
// credential store, the workbook registry, the sheet account, the console and the
// translations. The local API port is read through `api_port` on every use; without it
// from the port file (api::get_api_port), so a port saved meanwhile is followed.
NodeServices default_node_services(std::function<int()> api_port = {});

}  // namespace calderix::workflow
