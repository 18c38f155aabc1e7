#pragma once
// Node services for tests: HTTP answers from a function (or a fake server's address), a
// fixed local API address, program paths from a map, an in-memory secret store, a workbook
// registry that records what it was asked, a fake sheet account, captured log lines and a
// translation map.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_sheet_account.h"
#include "workflow/node_services.h"

namespace calderix::testing {

class FakeWorkbookRegistry : public workflow::WorkbookRegistry {
 public:
  nlohmann::ordered_json add_file(const std::string& path) override;
  bool update_metadata(const std::string& file_id, const std::string& status, const std::string& category_id) override;

  std::vector<std::string> added;                     // paths, in call order
  std::map<std::string, nlohmann::ordered_json> records;  // by file id
};

class FakeNodeServices {
 public:
  FakeNodeServices();

  // Answers every request; the default answers 200 with an empty body.
  std::function<http::Response(const http::Request&)> respond;
  std::string api_base = "http://127.0.0.1:5295";
  std::map<std::string, std::string> programs;      // name -> path; others: the bare name
  std::map<std::string, std::string> translations;  // key -> text; others: the fallback
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  std::shared_ptr<FakeWorkbookRegistry> workbooks = std::make_shared<FakeWorkbookRegistry>();
  std::shared_ptr<FakeSheetAccount> sheets = std::make_shared<FakeSheetAccount>();
  // The browser bridge's stop flag; none set by default.
  std::function<bool(const std::string& token)> browser_stopped = [](const std::string&) { return false; };

  // The services for an engine or a node context; they refer back to this object, which
  // must outlive them.
  std::shared_ptr<const workflow::NodeServices> build();

  std::vector<http::Request> requests() const;
  std::vector<std::string> log_lines() const;
  bool logged(const std::string& line) const;

 private:
  mutable std::mutex mutex_;
  std::vector<http::Request> requests_;
  std::vector<std::string> log_lines_;
};

}  // namespace calderix::testing
