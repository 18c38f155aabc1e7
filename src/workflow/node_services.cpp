/*
 * Assembles the default services a node works with by tying each slot to the studio's own HTTP,
 * configuration, workbook, sheet, log and translation code. Most slots are lambdas or adapter
 * objects that ask the core module at the moment of the call, so a changed port or signed-in user
 * is picked up without rebuilding the services. The secret store and the key file path are instead
 * obtained while the services are built.
 */
#include "workflow/node_services.h"

#include <mutex>

#include "core/api/browser_bridge.h"
#include "core/api/port_file.h"
#include "core/auth/auth_service.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/sheets/excel_manager.h"
#include "core/sheets/firebase_client.h"
#include "core/sheets/firebase_config.h"
#include "core/sheets/sheets_api.h"
#include "core/util/log.h"

namespace calderix::workflow {

namespace {

// The studio's workbook registry (user_data/excel_sheets.json), shared with the screens and
// the local API; opened on first use so merely building services touches no folder.
class ExcelWorkbookRegistry : public WorkbookRegistry {
 public:
  nlohmann::ordered_json add_file(const std::string& path) override {
    auto rec = manager().add_file(path);
    // When the manager returns no record the caller gets a JSON null, not an empty object.
    return rec ? rec->to_json() : nlohmann::ordered_json();
  }
  bool update_metadata(const std::string& file_id, const std::string& status, const std::string& category_id) override {
    return manager().update_metadata(file_id, status, category_id, std::nullopt);
  }

 private:
  // The lock covers only the creation, so two first calls cannot make two managers; the work on
  // the manager runs after it is released. The returned reference stays valid as long as this
  // registry, because manager_ is never reset.
  sheets::ExcelManager& manager() {
    std::lock_guard lock(mutex_);
    if (!manager_) manager_ = std::make_unique<sheets::ExcelManager>();
    return *manager_;
  }
  std::mutex mutex_;
  std::unique_ptr<sheets::ExcelManager> manager_;
};

class StudioSheetAccount : public SheetAccount {
 public:
  std::string session_token() override {
    auto user = auth::AuthService::instance().user();
    // Both the user and the token may be absent; either case yields an empty string, so callers
    // test for empty.
    return user && user->token ? *user->token : std::string();
  }
  std::filesystem::path session_file() override { return config::cache_dir() / "user_session.json"; }
  nlohmann::ordered_json create_sheet(const std::string& token, const nlohmann::ordered_json& document,
                                      const CancelToken* cancel) override {
    // The sheet is created with the token passed in, not with session_token(), so the caller
    // decides whose session is used.
    return sheets::create_sheets_api(token).create_sheet_from_json(document, {}, "public", cancel);
  }
  std::string database_url() override { return sheets::get_firebase_config().database_url; }
  std::string database_key() override { return sheets::get_firebase_config().api_key; }
  std::optional<std::string> save_sheet_record(const std::string& username, const nlohmann::ordered_json& record,
                                               const std::string& sheet_id) override {
    return sheets::firebase_client().create_spreadsheet(username, record, sheet_id);
  }
};

}  // namespace

// Each call makes its own workbook registry, and with it a separate manager on first use. An empty
// api_port is allowed and selects the studio's own port lookup.
NodeServices default_node_services(std::function<int()> api_port) {
  NodeServices s;
  s.http = [](const http::Request& r) { return http::send(r); };
  // The port is asked for on every call, not stored, so an address fetched after the port changes
  // is the current one; a port of 8123 makes it end in ":8123".
  s.api_base = [api_port = std::move(api_port)] {
    int port = api_port ? api_port() : api::get_api_port();
    return "http://127.0.0.1:" + std::to_string(port);
  };
  s.program_path = [](std::string_view name) { return config::program_path(name); };
  s.secrets = secret_store();
  s.workbooks = std::make_shared<ExcelWorkbookRegistry>();
  s.sheets = std::make_shared<StudioSheetAccount>();
  s.browser_stopped = [](const std::string& token) { return api::browser_bridge().has_stop_signal(token); };
  s.log = [](std::string_view line) { log::console(line); };
  s.translate = [](std::string_view key, std::string_view fallback) { return i18n::t(key, fallback); };
  // Named, not made: the folder comes with the first save into it.
  s.workbook_keys_file = config::base_dir() / ".cache" / "workbook_keys.json";
  return s;
}

}  // namespace calderix::workflow
