#pragma once
// A Firebase Realtime Database of ours on 127.0.0.1: JSON kept in memory, answering
// GET/PUT/PATCH/POST/DELETE on <path>.json as the REST interface does (null for a missing
// path, {"name": <push key>} for a POST, 401 {"error": "Permission denied"} when the rules
// refuse). Built on FakeServer, so every request is recorded.
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>

#include "fakes/fake_server.h"

namespace calderix::testing {

class FakeFirebase {
 public:
  FakeFirebase();

  std::string base_url() const { return server_.base_url(); }
  FakeServer& server() { return server_; }

  // The value at a path ("" for the root, "a/b" below it); null when missing.
  nlohmann::ordered_json get(const std::string& path) const;
  void set(const std::string& path, const nlohmann::ordered_json& value);

  // Every later request answers 401 {"error": "Permission denied"} while set.
  void deny(bool on);
  // The next `n` requests get their connection closed without an answer.
  void drop_next(int n);

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeServer server_;
};

}  // namespace calderix::testing
