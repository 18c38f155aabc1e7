#pragma once
// The account server's marketplace and workflow-generation routes on 127.0.0.1: listings
// kept in memory and answered as list.php / upload.php / buy.php / delete.php do, and the
// two generation routes answering what the test scripts. Built on FakeServer, so every
// request (headers and body) is recorded for the test to inspect.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace calderix::testing {

struct FakeListing {
  std::string id;         // the server's own id; filled in when empty
  std::string public_id;  // ten letters and digits; filled in when empty
  std::string title;
  std::string description;
  double price = 0;
  long long downloads = 0;
  std::string owner = "ana";
  std::string visibility = "PUBLIC";
  nlohmann::ordered_json workflow = nlohmann::ordered_json::object();
};

class FakeAccountMarket {
 public:
  // Requests carrying "Bearer <token>" act as `username`; anything else gets 401.
  explicit FakeAccountMarket(std::string token = "tok-market", std::string username = "ana");

  std::string base_url() const { return server_.base_url(); }
  std::string market_base() const { return server_.base_url() + "/api/market"; }
  FakeServer& server() { return server_; }

  // Returns the listing's public id.
  std::string add(FakeListing listing);
  std::vector<FakeListing> listings() const;
  // Upload bodies as received, in order.
  std::vector<nlohmann::ordered_json> uploads() const;

  // Both generation routes answer this from now on.
  void answer_generation(Answer answer);

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeServer server_;
};

}  // namespace calderix::testing
