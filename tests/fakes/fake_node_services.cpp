/*
 * Stands in for the services a workflow node calls, and records the calls for the test to check.
 * The built services mostly point back into the fake, so answers and settings changed later take
 * effect at the next call. One mutex guards the recorded requests and log lines.
 */
#include "fakes/fake_node_services.h"

#include <algorithm>

namespace calderix::testing {

// The call is recorded even when the path is already known; the existing record is then returned
// and no second one is made.
nlohmann::ordered_json FakeWorkbookRegistry::add_file(const std::string& path) {
  added.push_back(path);
  for (const auto& [id, rec] : records)
    if (rec.value("path", "") == path) return rec;
  // Ids count up from the records held: the first file gets "wb_1", the next "wb_2".
  std::string id = "wb_" + std::to_string(records.size() + 1);
  nlohmann::ordered_json rec = {{"id", id}, {"path", path}, {"status", ""}, {"category_id", ""}};
  records[id] = rec;
  return rec;
}

bool FakeWorkbookRegistry::update_metadata(const std::string& file_id, const std::string& status,
                                           const std::string& category_id) {
  auto it = records.find(file_id);
  // An unknown id is refused without creating a record.
  if (it == records.end()) return false;
  it->second["status"] = status;
  it->second["category_id"] = category_id;
  return true;
}

FakeNodeServices::FakeNodeServices() {
  respond = [](const http::Request&) {
    http::Response r;
    r.status = 200;
    return r;
  };
}

std::shared_ptr<const workflow::NodeServices> FakeNodeServices::build() {
  auto s = std::make_shared<workflow::NodeServices>();
  s->http = [this](const http::Request& r) {
    {
      // Only the recording is locked. The answer function runs after the lock is released, so it
      // may call requests() or logged() itself.
      std::lock_guard lock(mutex_);
      requests_.push_back(r);
    }
    return respond(r);
  };
  s->api_base = [this] { return api_base; };
  s->program_path = [this](std::string_view name) {
    auto it = programs.find(std::string(name));
    return it == programs.end() ? std::string(name) : it->second;
  };
  // These three are taken at build time, so putting another object in the member later does not
  // reach services already built.
  s->secrets = secrets;
  s->workbooks = workbooks;
  s->sheets = sheets;
  s->browser_stopped = [this](const std::string& token) { return browser_stopped && browser_stopped(token); };
  s->log = [this](std::string_view line) {
    std::lock_guard lock(mutex_);
    log_lines_.emplace_back(line);
  };
  s->translate = [this](std::string_view key, std::string_view fallback) {
    auto it = translations.find(std::string(key));
    return it == translations.end() ? std::string(fallback) : it->second;
  };
  return s;
}

std::vector<http::Request> FakeNodeServices::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeNodeServices::log_lines() const {
  std::lock_guard lock(mutex_);
  return log_lines_;
}

bool FakeNodeServices::logged(const std::string& line) const {
  std::lock_guard lock(mutex_);
  // The whole line must be equal; a part of it does not count.
  return std::find(log_lines_.begin(), log_lines_.end(), line) != log_lines_.end();
}

}  // namespace calderix::testing
