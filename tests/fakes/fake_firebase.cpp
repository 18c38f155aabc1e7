/*
 * Keeps one JSON tree in memory and answers REST calls on it from a single catch-all route. Each
 * request passes the drop count first, then the denied flag, and only then reads or writes the
 * tree. The tests' direct get and set work on the same tree under the same mutex, but skip both of
 * those checks.
 */
#include "fakes/fake_firebase.h"

#include <fmt/format.h>

#include <vector>

namespace calderix::testing {

using json = nlohmann::ordered_json;

struct FakeFirebase::State {
  std::mutex mutex;
  json root = nullptr;
  bool denied = false;
  int drops = 0;
  long long pushes = 0;

  // Empty parts are skipped, so "/a//b/" gives {"a", "b"} and "" gives no parts, which callers
  // treat as the root.
  static std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (!part.empty()) parts.push_back(part);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return parts;
  }

  json get(const std::string& path) const {
    const json* node = &root;
    for (const auto& p : split(path)) {
      // A scalar or array on the way down counts as missing, since only objects are walked into.
      if (!node->is_object() || !node->contains(p)) return nullptr;
      node = &(*node)[p];
    }
    return *node;
  }

  // Null removes; empty objects vanish, as in the real database.
  void set(const std::string& path, const json& value) {
    auto parts = split(path);
    if (parts.empty()) {
      root = value;
      prune(root);
      return;
    }
    if (!root.is_object()) root = json::object();
    std::vector<json*> chain{&root};
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      json& next = (*chain.back())[parts[i]];
      // A scalar or array in the way is replaced by an object, so writing "a/b" over {"a": 5}
      // gives {"a": {"b": ...}}.
      if (!next.is_object()) next = json::object();
      chain.push_back(&next);
    }
    json& parent = *chain.back();
    if (value.is_null()) parent.erase(parts.back());
    else parent[parts.back()] = value;
    prune(root);
  }

  // Children are pruned before the node itself is judged, so removing "a/b" from {"a": {"b": 1}}
  // takes "a" away too. Array elements are not visited.
  static bool prune(json& node) {  // true when the node became empty
    if (!node.is_object()) return node.is_null();
    for (auto it = node.begin(); it != node.end();) {
      if (prune(it.value())) it = node.erase(it);
      else ++it;
    }
    return node.empty();
  }

  // Time-ordered keys in the shape of the database's push ids ("-O..." sorts by age).
  std::string push_key() { return fmt::format("-Opush{:014d}", ++pushes); }
};

FakeFirebase::FakeFirebase() : state_(std::make_shared<State>()) {
  auto st = state_;
  // The first group is the path without ".json": "/a/b.json" gives "a/b", and "/.json" gives "",
  // the root.
  server_.on_pattern("*", "/(.*)\\.json", [st](const RecordedRequest& req) -> Answer {
    std::lock_guard lock(st->mutex);
    if (st->drops > 0) {
      --st->drops;
      return Answer::drop();
    }
    if (st->denied) return Answer::json({{"error", "Permission denied"}}, 401);
    std::string path = req.matches.size() > 1 ? req.matches[1] : "";
    auto body = [&]() -> std::optional<json> {
      auto j = json::parse(req.body, nullptr, false);
      if (j.is_discarded()) return std::nullopt;
      return j;
    };
    auto invalid = Answer::json({{"error", "Invalid data; couldn't parse JSON object, array, or value."}}, 400);
    if (req.method == "GET") return Answer::json(st->get(path));
    if (req.method == "DELETE") {
      st->set(path, nullptr);
      return Answer::json(nullptr);
    }
    // GET and DELETE have been answered by now, so a body is demanded only of the writing methods;
    // an empty one fails to parse and gets 400.
    auto data = body();
    if (!data) return invalid;
    if (req.method == "PUT") {
      st->set(path, *data);
      return Answer::json(*data);
    }
    if (req.method == "PATCH") {
      if (!data->is_object()) return invalid;
      // Each key is set by itself, so siblings not named stay and a null value removes just that
      // child.
      for (auto& [k, v] : data->items()) st->set(path + "/" + k, v);
      return Answer::json(*data);
    }
    if (req.method == "POST") {
      std::string key = st->push_key();
      st->set(path + "/" + key, *data);
      return Answer::json({{"name", key}});
    }
    return Answer::json({{"error", "Method not allowed"}}, 405);
  });
}

json FakeFirebase::get(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  return state_->get(path);
}

void FakeFirebase::set(const std::string& path, const json& value) {
  std::lock_guard lock(state_->mutex);
  state_->set(path, value);
}

void FakeFirebase::deny(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->denied = on;
}

void FakeFirebase::drop_next(int n) {
  std::lock_guard lock(state_->mutex);
  // Replaces the count still pending instead of adding to it.
  state_->drops = n;
}

}  // namespace calderix::testing
