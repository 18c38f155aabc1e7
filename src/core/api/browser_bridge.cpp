#include "core/api/browser_bridge.h"

#include "core/api/html.h"
#include "core/util/ids.h"
#include "core/util/json_fields.h"
#include "core/util/log.h"
#include "core/util/pyfmt.h"

#include <fmt/format.h>

#include <algorithm>

namespace calderix::api {

namespace {

log::Logger logger() { return log::get_logger("APIServer"); }

std::string command_id() { return "cmd_" + random_hex(4); }

using jf::value_or;
using py::py_str;

BrowserBridge::Outcome not_found(const std::string& token) {
  return {404, json{{"detail", "Extension " + token + " not found"}}};
}

// A 422 in the router's problem layout.
BrowserBridge::Outcome unfit(json loc, const char* type, const std::string& msg) {
  return {422, json{{"detail", json::array({json{{"type", type}, {"loc", std::move(loc)}, {"msg", msg}}})}}};
}

BrowserBridge::Outcome bad_token(const char* where) {
  return unfit(json::array({where, "token"}), "string_pattern_mismatch",
               fmt::format("Token should match {}", TOKEN_PATTERN));
}

// The size of v.dump() (bad UTF-8 replaced), counted as it is written rather than built: a
// result refused for its size may be tens of MB.
class CountedOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++bytes; }
  void write_characters(const char*, std::size_t n) override { bytes += n; }
  size_t bytes = 0;
};

size_t json_bytes(const json& v) {
  auto out = std::make_shared<CountedOutput>();
  nlohmann::detail::serializer<json>(out, ' ', json::error_handler_t::replace).dump(v, false, false, 0);
  return out->bytes;
}

// A result's size as the extension had it: each text (and key) by its own bytes, not by its
// JSON form, where a newline or a quote takes two; numbers, true/false and null as written,
// and the brackets, commas and colons between them; a result or error that is null (none)
// nothing. A 7.9 MiB page text is 7.9 MiB here, whatever it holds; two million nulls in a
// list are their 10 MB of JSON, not nothing.
size_t sent_bytes(const json& v) {
  if (v.is_null()) return 0;
  size_t bytes = 0;
  std::vector<const json*> left{&v};
  while (!left.empty()) {
    const json* at = left.back();
    left.pop_back();
    if (at->is_string()) {
      bytes += at->get_ref<const std::string&>().size();
    } else if (at->is_object()) {
      bytes += 2 + (at->empty() ? 0 : at->size() - 1);  // {} and the commas
      for (auto it = at->begin(); it != at->end(); ++it) {
        bytes += it.key().size() + 1;  // the key and its colon
        left.push_back(&it.value());
      }
    } else if (at->is_array()) {
      bytes += 2 + (at->empty() ? 0 : at->size() - 1);  // [] and the commas
      for (const auto& item : *at) left.push_back(&item);
    } else {
      bytes += json_bytes(*at);
    }
  }
  return bytes;
}

BrowserBridge::Outcome command_too_large(json loc) {
  return unfit(std::move(loc), "too_large", fmt::format("Command should have at most {} bytes", COMMAND_MAX_BYTES));
}

std::string too_large_text(size_t bytes, size_t bound) {
  return fmt::format("Result too large: {} bytes, at most {}", bytes, bound);
}

BrowserBridge::Outcome queue_full() { return {429, json{{"detail", "Command queue is full"}}}; }

}  // namespace

namespace {

// Reads the members of the top-level object as far as the text goes; stops at the id.
class CommandIdScan : public nlohmann::json_sax<json> {
 public:
  std::optional<std::string> id;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& v) override {
    if (depth_ == 1 && at_id_) {
      if (v.size() <= COMMAND_ID_MAX_LENGTH) id = std::move(v);
      return false;  // found (or not to be had): nothing more to read
    }
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& k) override {
    at_id_ = depth_ == 1 && k == "commandId";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return depth_ > 0 && open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar() {
    if (depth_ == 1 && at_id_) return false;  // an id that is not a text
    at_id_ = false;
    return depth_ > 0;
  }
  bool open() {
    if (depth_ == 1 && at_id_) return false;
    at_id_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return depth_ > 0;
  }
  int depth_ = 0;
  bool at_id_ = false;
};

}  // namespace

std::optional<std::string> command_id_from_start(std::string_view body_start) {
  CommandIdScan scan;
  json::sax_parse(body_start.begin(), body_start.end(), &scan, json::input_format_t::json, false);
  return scan.id;
}

bool valid_token(std::string_view token) {
  if (token.empty() || token.size() > TOKEN_MAX_LENGTH) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '~' || c == '-';
  });
}

BrowserBridge::BrowserBridge(BridgeLimits limits, const Clock& clock) : limits_(limits), clock_(clock) {}

int64_t BrowserBridge::now() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
}

bool BrowserBridge::is_extension_active(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = extensions_.find(token);
  return it != extensions_.end() && now() - it->second.last_poll <= ACTIVITY_WINDOW_MS;
}

bool BrowserBridge::is_registered(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return extensions_.count(token) > 0;
}

std::optional<ExtensionEntry> BrowserBridge::extension(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = extensions_.find(token);
  if (it == extensions_.end()) return std::nullopt;
  return it->second;
}

bool BrowserBridge::has_stop_signal(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = stop_signals_.find(token);
  return it != stop_signals_.end() && it->second;
}

BrowserBridge::Outcome BrowserBridge::register_extension(const std::string& token,
                                                         const json& user_agent,
                                                         const json& timestamp) {
  if (!valid_token(token)) return bad_token("body");
  if (user_agent.is_string() && user_agent.get_ref<const std::string&>().size() > USER_AGENT_MAX_LENGTH)
    return unfit(json::array({"body", "userAgent"}), "string_too_long",
                 fmt::format("String should have at most {} bytes", USER_AGENT_MAX_LENGTH));
  bool cleared = false;
  {
    std::lock_guard lock(mutex_);
    const int64_t t = now();
    auto it = extensions_.find(token);
    if (it == extensions_.end()) {
      if (extensions_.size() >= limits_.max_registrations) evict_inactive_locked(t);
      if (extensions_.size() >= limits_.max_registrations)
        return {429, json{{"detail", "Too many registered extensions"}}};
      order_.push_back(token);
      it = extensions_.emplace(token, ExtensionEntry{}).first;
    }
    int64_t sent = timestamp.is_number_integer() ? timestamp.get<int64_t>() : 0;
    it->second = ExtensionEntry{user_agent.is_string() ? user_agent : json(nullptr),
                                sent != 0 ? sent : t, t};
    queues_.try_emplace(token);
    if (stop_signals_.erase(token) > 0) {
      cleared = true;
      stop_order_.erase(std::remove(stop_order_.begin(), stop_order_.end(), token), stop_order_.end());
    }
  }
  if (cleared) logger().info("[Browser] Cleared stop signal");
  logger().info("[Browser] Extension registered");
  return {200, json{{"status", "success"},
                    {"message", "Extension " + token + " registered"},
                    {"token", token},
                    {"token_refreshed", true}}};
}

BrowserBridge::Outcome BrowserBridge::list_extensions() const {
  json list = json::array();
  {
    std::lock_guard lock(mutex_);
    const int64_t t = now();
    for (const auto& token : order_) {
      const auto& e = extensions_.at(token);
      json preview = json::array();
      size_t size = 0;
      if (auto q = queues_.find(token); q != queues_.end()) {
        size = q->second.size();
        for (size_t i = 0; i < q->second.size() && i < 10; ++i) {
          const json& cmd = q->second[i].command;
          json description = cmd.contains("description") ? cmd["description"]
                             : (cmd.contains("action") && !cmd["action"].is_null()) ? cmd["action"]
                                                                                     : json("unknown");
          preview.push_back(json{{"id", cmd["id"]}, {"action", cmd.value("action", json(nullptr))},
                                 {"description", description}});
        }
      }
      list.push_back(json{{"token", token},
                          {"userAgent", e.user_agent},
                          {"isActive", t - e.last_poll < ACTIVITY_WINDOW_MS},
                          {"lastPoll", e.last_poll},
                          {"queueSize", size},
                          {"queuePreview", std::move(preview)}});
    }
  }
  return {200, json{{"status", "success"}, {"count", list.size()}, {"extensions", std::move(list)}}};
}

void BrowserBridge::drop_queue_locked(const std::string& token) {
  auto q = queues_.find(token);
  if (q == queues_.end()) return;
  for (const auto& c : q->second) queued_bytes_ -= c.bytes;
  queues_.erase(q);
}

void BrowserBridge::evict_inactive_locked(int64_t t) {
  std::vector<std::string> stale;
  for (const auto& token : order_)
    if (t - extensions_.at(token).last_poll >= limits_.evict_inactive_after_ms) stale.push_back(token);
  if (stale.empty()) return;
  for (const auto& token : stale) {
    extensions_.erase(token);
    drop_queue_locked(token);
  }
  std::erase_if(order_, [this](const std::string& token) { return !extensions_.count(token); });
  logger().info(fmt::format("[Browser] Evicted {} inactive registrations", stale.size()));
}

BrowserBridge::Outcome BrowserBridge::unregister_extension(const std::string& token) {
  if (!valid_token(token)) return bad_token("path");
  {
    std::lock_guard lock(mutex_);
    if (extensions_.erase(token) > 0)
      order_.erase(std::remove(order_.begin(), order_.end(), token), order_.end());
    drop_queue_locked(token);
    if (!stop_signals_.count(token)) {
      stop_order_.push_back(token);
      while (stop_order_.size() > limits_.max_stop_signals) {
        stop_signals_.erase(stop_order_.front());
        stop_order_.pop_front();
      }
    }
    stop_signals_[token] = true;
  }
  logger().info("[Browser] Set stop signal");
  logger().info("[Browser] Extension unregistered");
  return {200, json{{"status", "success"}, {"message", "Extension " + token + " unregistered"}}};
}

BrowserBridge::Outcome BrowserBridge::queue_command(const json& req) {
  const std::string token = req.at("token").get<std::string>();
  json cmd;
  {
    std::lock_guard lock(mutex_);
    if (!extensions_.count(token)) return not_found(token);
    auto& q = queues_[token];
    if (q.size() >= limits_.max_queue) return queue_full();
    json params = req.value("params", json(nullptr));
    cmd = json{{"id", command_id()},
               {"action", req.at("action")},
               {"selectorType", req.value("selectorType", json(nullptr))},
               {"selector", req.value("selector", json(nullptr))},
               {"params", params.is_null() ? json::object() : params},
               {"timestamp", now()}};
    const size_t bytes = json_bytes(cmd);
    if (bytes > COMMAND_MAX_BYTES) return command_too_large(json::array({"body"}));
    if (queued_bytes_ + bytes > limits_.max_queued_bytes) return queue_full();
    q.push_back(Queued{cmd, bytes});
    queued_bytes_ += bytes;
  }
  logger().info(fmt::format("[Browser] Command queued: {} -> {}", cmd["id"].get<std::string>(),
                            py_str(cmd["action"])));
  return {200, json{{"status", "success"}, {"commandId", cmd["id"]}, {"message", "Command queued"}}};
}

BrowserBridge::Outcome BrowserBridge::queue_batch(const json& req) {
  const std::string token = req.at("token").get<std::string>();
  const json& commands = req.at("commands");
  json ids = json::array();
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    if (!extensions_.count(token)) return not_found(token);
    auto& q = queues_[token];
    if (q.size() + commands.size() > limits_.max_queue) return queue_full();
    const int64_t t = now();
    // Built whole first, so a refused batch queues nothing.
    std::vector<Queued> built;
    size_t total = 0;
    for (const auto& c : commands) {
      json cmd{{"id", command_id()},
               {"action", value_or(c, "action", nullptr)},
               {"selectorType", value_or(c, "selectorType", "css")},
               {"selector", value_or(c, "selector", nullptr)},
               {"params", value_or(c, "params", json::object())},
               {"description", value_or(c, "description", nullptr)},
               {"timestamp", t}};
      const size_t bytes = json_bytes(cmd);
      if (bytes > COMMAND_MAX_BYTES)
        return command_too_large(json::array({"body", "commands", static_cast<long long>(built.size())}));
      total += bytes;
      built.push_back(Queued{std::move(cmd), bytes});
    }
    if (queued_bytes_ + total > limits_.max_queued_bytes) return queue_full();
    for (auto& b : built) {
      const json& cmd = b.command;
      ids.push_back(cmd["id"]);
      lines.push_back(fmt::format("[Browser] Batch command queued: {} -> {}",
                                  cmd["id"].get<std::string>(), py_str(cmd["action"])));
      q.push_back(std::move(b));
    }
    queued_bytes_ += total;
  }
  for (auto& l : lines) logger().info(std::move(l));
  auto count = ids.size();
  return {200, json{{"status", "success"},
                    {"commandIds", std::move(ids)},
                    {"count", count},
                    {"message", fmt::format("{} commands queued", count)}}};
}

BrowserBridge::Outcome BrowserBridge::poll(const std::string& token) {
  std::lock_guard lock(mutex_);
  auto it = extensions_.find(token);
  if (it == extensions_.end()) return not_found(token);
  it->second.last_poll = now();
  auto& q = queues_[token];
  if (q.empty()) return {200, json{{"status", "success"}, {"command", nullptr}}};
  json cmd = std::move(q.front().command);
  queued_bytes_ -= q.front().bytes;
  q.pop_front();
  return {200, json{{"status", "success"}, {"command", std::move(cmd)}}};
}

void BrowserBridge::prune_results_locked(int64_t t) {
  auto stale = [&](const std::pair<std::string, int64_t>& front) {
    auto it = results_.find(front.first);
    return it == results_.end() || it->second.timestamp != front.second;
  };
  while (!result_order_.empty()) {
    const auto& front = result_order_.front();
    if (stale(front)) {
      result_order_.pop_front();
      continue;
    }
    bool too_many = results_.size() > limits_.max_results || result_bytes_ > limits_.max_result_bytes;
    bool too_old = t - front.second > limits_.result_ttl_ms;
    if (!too_many && !too_old) break;
    erase_result_locked(results_.find(front.first));
    result_order_.pop_front();
  }
}

void BrowserBridge::erase_result_locked(std::unordered_map<std::string, Result>::iterator it) {
  result_bytes_ -= it->second.bytes;
  results_.erase(it);
}

void BrowserBridge::store_result(const std::string& id, bool success, json result, json error, size_t bytes) {
  Result replaced;  // freed once the lock is let go: a large result takes a while to free
  {
    std::lock_guard lock(mutex_);
    const int64_t t = now();
    if (auto old = results_.find(id); old != results_.end()) {
      replaced = std::move(old->second);
      erase_result_locked(old);
    }
    results_[id] = Result{json(success), std::move(result), std::move(error), t, bytes};
    result_bytes_ += bytes;
    result_order_.emplace_back(id, t);
    prune_results_locked(t);
  }
  cv_.notify_all();
  logger().info(fmt::format("[Browser] Result received: {} -> {}", id, success ? "True" : "False"));
}

BrowserBridge::Outcome BrowserBridge::submit_result(json req) {
  const std::string id = req.at("commandId").get<std::string>();
  const bool success = req.at("success").get<bool>();
  json none;
  const auto member = [&](const char* name) -> json& {
    auto it = req.find(name);
    return it == req.end() ? none : *it;
  };
  json& result = member("result");
  json& error = member("error");
  // Refused results still end the caller's wait, as a failure that says why.
  if (error.is_string() && error.get_ref<const std::string&>().size() > ERROR_TEXT_MAX_LENGTH) {
    store_refused_result(id, error.get_ref<const std::string&>().size(), ERROR_TEXT_MAX_LENGTH);
    return unfit(json::array({"body", "error"}), "string_too_long",
                 fmt::format("String should have at most {} bytes", ERROR_TEXT_MAX_LENGTH));
  }
  // Measured before anything is copied.
  const size_t bytes = sent_bytes(result) + sent_bytes(error);
  if (bytes <= RESULT_MAX_BYTES) {
    store_result(id, success, std::move(result), std::move(error), bytes);
    return {200, json{{"status", "success"}, {"message", "Result recorded"}}};
  }
  store_refused_result(id, bytes);
  return unfit(json::array({"body", "result"}), "too_large",
               fmt::format("Result and error should have at most {} bytes", RESULT_MAX_BYTES));
}

void BrowserBridge::store_refused_result(const std::string& id, size_t bytes, size_t bound) {
  std::string error = too_large_text(bytes, bound);
  const size_t kept = error.size() + 2 + id.size();
  store_result(id, false, json(nullptr), json(std::move(error)), kept);
}

BrowserBridge::Outcome BrowserBridge::wait_result(const std::string& id, long long timeout_s,
                                                  const std::function<bool()>& stopping) {
  timeout_s = std::clamp<long long>(timeout_s, 0, limits_.max_wait_seconds);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  std::unique_lock lock(mutex_);
  auto take = [&]() -> std::optional<Outcome> {
    auto it = results_.find(id);
    if (it == results_.end()) return std::nullopt;
    Result r = std::move(it->second);
    erase_result_locked(it);
    return Outcome{200, json{{"status", "success"},
                             {"commandId", id},
                             {"success", r.success},
                             {"result", std::move(r.result)},
                             {"error", std::move(r.error)},
                             {"timestamp", r.timestamp}}};
  };
  // A result that is already there is handed over even with a zero time-out.
  if (auto got = take()) return *got;
  if (timeout_s > 0) {
    if (waiters_ >= limits_.max_waiters)
      return {503, json{{"detail", "Too many waiting result requests"}}};
    ++waiters_;
    auto is_stopping = [&] { return stopping && stopping(); };
    cv_.wait_until(lock, deadline, [&] { return results_.count(id) > 0 || is_stopping(); });
    --waiters_;
    if (auto got = take()) return *got;
    if (is_stopping()) return {503, json{{"detail", "Server is stopping"}}};
  }
  return {200, json{{"status", "timeout"},
                    {"commandId", id},
                    {"error", fmt::format("No result after {}s", timeout_s)}}};
}

size_t BrowserBridge::waiting_count() const {
  std::lock_guard lock(mutex_);
  return waiters_;
}

void BrowserBridge::wake_waiters() {
  { std::lock_guard lock(mutex_); }
  cv_.notify_all();
}

void BrowserBridge::reset() {
  std::lock_guard lock(mutex_);
  order_.clear();
  extensions_.clear();
  queues_.clear();
  queued_bytes_ = 0;
  results_.clear();
  result_bytes_ = 0;
  result_order_.clear();
  stop_signals_.clear();
  stop_order_.clear();
}

BrowserBridge& browser_bridge() {
  static BrowserBridge bridge;
  return bridge;
}

std::string setup_page_html(const std::string& token) {
  return R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Setup Extension</title>
<style>
body {
  font-family: sans-serif;
  background: #0F172A;
  color: white;
  display: flex;
  justify-content: center;
  align-items: center;
  height: 100vh;
  margin: 0;
}
.container {
  text-align: center;
  padding: 40px;
  background: #1E293B;
  border-radius: 12px;
  border: 1px solid #334155;
  box-shadow: 0 10px 25px rgba(0, 0, 0, 0.3);
}
h1 { color: #22C55E; margin-bottom: 20px; }
.spinner {
  width: 40px;
  height: 40px;
  border: 4px solid #334155;
  border-top-color: #22C55E;
  border-radius: 50%;
  animation: spin 1s linear infinite;
  margin: 20px auto;
}
@keyframes spin { to { transform: rotate(360deg); } }
.token { color: #64748B; font-size: 0.8em; margin-top: 20px; }
</style>
</head>
<body>
<div class="container">
<h1>Setting up Extension...</h1>
<div class="spinner"></div>
<p>Please wait while we configure the browser extension.</p>
<p class="token">Token: )" + html_escape(token) + R"(</p>
</div>
</body>
</html>
)";
}

namespace {

Response to_response(const BrowserBridge::Outcome& o) { return Response::json_body(o.body, o.status); }

}  // namespace

void register_bridge_routes(Router& router, BrowserBridge& bridge) {
  BrowserBridge* b = &bridge;
  router.require_handler("setup_page", [](const Request& r) {
    return Response::html(setup_page_html(r.query.at("token").get<std::string>()));
  });
  router.require_handler("register_browser_extension", [b](const Request& r) {
    return to_response(b->register_extension(r.body.at("token").get<std::string>(),
                                             r.body.value("userAgent", json(nullptr)),
                                             r.body.value("timestamp", json(nullptr))));
  });
  router.require_handler("list_browser_extensions",
                          [b](const Request&) { return to_response(b->list_extensions()); });
  router.require_handler("unregister_browser_extension", [b](const Request& r) {
    return to_response(b->unregister_extension(r.path_params.at("token").get<std::string>()));
  });
  router.require_handler("send_browser_command",
                          [b](const Request& r) { return to_response(b->queue_command(r.body)); });
  router.require_handler("send_browser_command_batch",
                          [b](const Request& r) { return to_response(b->queue_batch(r.body)); });
  router.require_handler("get_pending_commands", [b](const Request& r) {
    return to_response(b->poll(r.path_params.at("token").get<std::string>()));
  });
  router.require_handler("submit_command_result",
                          [b](Request& r) { return to_response(b->submit_result(std::move(r.body))); });
  router.require_handler("get_command_result", [b](const Request& r) {
    return to_response(b->wait_result(r.path_params.at("command_id").get<std::string>(),
                                      r.query.at("timeout").get<long long>(), r.stopping));
  });
}

}  // namespace calderix::api
