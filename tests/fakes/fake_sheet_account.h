#pragma once
// The sheet creator's account side for tests: a fixed session token and file, sheet
// creation answered by a function, a database address and key, and the Firebase records
// kept in memory (or refused, when `save_fails`).
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "workflow/node_services.h"

namespace calderix::testing {

class FakeSheetAccount : public workflow::SheetAccount {
 public:
  std::string token = "session-token";
  std::filesystem::path file;  // empty: no session file
  std::function<nlohmann::ordered_json(const std::string& token, const nlohmann::ordered_json& doc)> respond;
  std::string url, key;
  bool save_fails = false;

  struct Created {
    std::string token;
    nlohmann::ordered_json document;
  };
  std::vector<Created> created;
  std::map<std::string, nlohmann::ordered_json> records;  // "<username>/<sheet id>" -> record

  std::string session_token() override { return token; }
  std::filesystem::path session_file() override { return file.empty() ? std::filesystem::path("/nonexistent/user_session.json") : file; }
  // The cancel token of the latest create_sheet call, for a `respond` that calls out.
  const CancelToken* cancel = nullptr;
  nlohmann::ordered_json create_sheet(const std::string& t, const nlohmann::ordered_json& doc,
                                      const CancelToken* cancel) override;
  std::string database_url() override { return url; }
  std::string database_key() override { return key; }
  std::optional<std::string> save_sheet_record(const std::string& username, const nlohmann::ordered_json& record,
                                               const std::string& sheet_id) override;

 private:
  std::mutex mutex_;
};

}  // namespace calderix::testing
