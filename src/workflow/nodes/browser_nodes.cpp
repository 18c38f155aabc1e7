// browser_control, browser_action, browser_extract: commands for the companion browser
// extension, queued through the local API's bridge routes, each result awaited before the
// next command. A run of browser_control stops when the extension unregisters (the bridge's
// stop flag for the token) or reports an aborted, stopped or blocked page.
#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "core/util/json_limits.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"
#include "workflow/nodes/local_api.h"
#include "workflow/nodes/node_family.h"
#include "workflow/values.h"

namespace calderix::workflow {

namespace {

using namespace std::chrono_literals;
using P = PortType;

// Also serves as a marker: run_once returns exactly this text as its error, and the loop in
// execute compares against it to break off. Adding anything to it on the way would let the loop go
// on.
constexpr const char* kStopped = "Execution stopped by user";

// A JSON text as the command text holds it: "[]" stays, an object or list becomes its JSON
// text, anything else its text form.
std::string command_text_of(const Json& v) { return v.is_object() || v.is_array() ? json_text(v) : text_of(v); }

// `error` is written only when parsing fails and the caller passed a place for it.
std::optional<Json> parse_json(const std::string& s, std::string* error = nullptr) {
  auto parsed = json_limits::parse(s, json_limits::MAX_DEPTH);
  if (!parsed.value && error) *error = parsed.message;
  return parsed.value;
}

// An object literal in JSON, or the same written with single-quoted strings.
std::optional<Json> parse_object_literal(const std::string& s) {
  // Proper JSON returns at once, so the rewriting below cannot alter it.
  if (auto v = parse_json(s); v && v->is_object()) return v;
  std::string swapped;
  // Copies the text while tracking which kind of quote it is inside, and turns the single quotes
  // that delimit strings into double ones. {'size': '5" pipe'} becomes {"size": "5\" pipe"}.
  bool in_double = false, in_single = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A backslash and the character after it are handled as a pair, so an escaped quote does not
    // end the string. Inside single quotes \' becomes a plain apostrophe, as JSON knows no such
    // escape.
    if ((in_double || in_single) && c == '\\' && i + 1 < s.size()) {
      if (in_single && s[i + 1] == '\'') {
        swapped += '\'';
      } else {
        swapped += c;
        swapped += s[i + 1];
      }
      ++i;
      continue;
    }
    if (!in_single && c == '"') in_double = !in_double;
    // An apostrophe inside a double-quoted string is no delimiter; it skips this branch and is
    // copied as it is.
    if (!in_double && c == '\'') {
      in_single = !in_single;
      swapped += '"';
      continue;
    }
    if (in_single && c == '"') {
      swapped += "\\\"";
      continue;
    }
    swapped += c;
  }
  if (auto v = parse_json(swapped); v && v->is_object()) return v;
  return std::nullopt;
}

// A value's JSON string body: the escaped characters between the quotes.
std::string json_string_body(const std::string& value) {
  // dump adds the surrounding quotes and substr takes them off again: a"b gives a\"b. The replace
  // handler substitutes invalid UTF-8, where the default one would throw.
  std::string quoted = Json(value).dump(-1, ' ', false, Json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// Letters, digits and underscores only. A dotted path such as "a.b" is refused, and its
// placeholder then stays in the command text.
bool is_field_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// Replaces the placeholders of the command text. A placeholder inside a JSON string gets
// the value escaped for that string; one outside any string gets the value itself when it
// is one complete JSON value, else the value as a quoted JSON string, so no value can add
// or change commands.
std::string fill_placeholders(const std::string& commands, const std::function<std::optional<std::string>(std::string_view)>& value_of) {
  // Goes through the text once and does not rescan what it has inserted. With item a"b and index
  // 2, {"text": "{{loop_item}}", "n": {{loop_index}}} becomes {"text": "a\"b", "n": 2}. When
  // value_of knows no value for a name, the braces are copied unchanged, which leaves them for a
  // later pass.
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < commands.size();) {
    char c = commands[i];
    if (c == '{' && commands.compare(i, 2, "{{") == 0) {
      auto end = commands.find("}}", i + 2);
      if (end != std::string::npos) {
        std::string_view name(commands.data() + i + 2, end - i - 2);
        if (auto v = value_of(name)) {
          if (in_string) {
            out += json_string_body(*v);
          } else {
            // Parsing decides whether the value can stand alone: 5 or {"a": 1} goes in unchanged,
            // while hello goes in as "hello".
            auto parsed = parse_json(*v);
            out += parsed ? *v : Json(*v).dump(-1, ' ', false, Json::error_handler_t::replace);
          }
          // Skipping the whole placeholder leaves in_string as it was. That holds because the
          // inserted text is either part of the current string or a complete value.
          i = end + 2;
          continue;
        }
      }
    }
    // Copies an escape together with the character after it, so that \" does not flip in_string.
    if (in_string && c == '\\' && i + 1 < commands.size()) {
      out += c;
      out += commands[i + 1];
      i += 2;
      continue;
    }
    if (c == '"') in_string = !in_string;
    out += c;
    ++i;
  }
  return out;
}

// POSTs one command to the bridge; the command id, or a failure text for the entry.
struct Queued {
  // Left empty when the command was not queued; callers test this member, not `failure`.
  std::string command_id;
  std::string failure;  // set when not queued
};

// Only status 200 with a non-empty commandId counts as queued. Other answers come back as
// `failure`, so each caller decides whether to go on; exceptions from the call itself pass through
// to the caller.
Queued queue_command(const NodeContext& ctx, const Json& command, std::chrono::milliseconds total) {
  auto r = local_api::call(ctx, http::Method::Post, "/api/v1/browser/command", &command, total);
  Queued q;
  if (r.status != 200) {
    q.failure = "Failed to send: " + r.body;
    return q;
  }
  // value() throws on anything but a map, hence the test before it.
  Json id = r.json.is_object() ? r.json.value("commandId", Json()) : Json();
  if (!py::py_truthy(id)) {
    q.failure = "No command ID";
    return q;
  }
  q.command_id = text_of(id);
  return q;
}

// Set by Stop (the run's cancel flag) or by the bridge's stop flag of the extension token,
// whichever comes first, for as long as one result wait lasts: the wait sits in the bridge
// route, so the flag is watched beside it.
class ResultWaitCancel {
 public:
  // Stop is connected first, in the initializer. The watcher thread is started only if the
  // services offer a test for the extension's stop flag.
  ResultWaitCancel(const NodeContext& ctx, const std::string& token)
      : on_stop_(ctx.cancel, [this] { token_.cancel(); }) {
    const auto& services = ctx.node_services();
    if (!services.browser_stopped) return;
    // The thread captures copies of the function and the token, so it does not depend on the
    // constructor's references, which end before it does.
    auto stopped = services.browser_stopped;
    watcher_ = std::thread([this, stopped, token] {
      // Works as a sleep that can be cut short: the flag is asked about every 200 ms, and
      // cancelling done_ ends the loop without sitting out the interval.
      while (!done_.wait_for(std::chrono::milliseconds(200)))
        if (stopped(token)) {
          token_.cancel();
          return;
        }
    });
  }
  ~ResultWaitCancel() {
    // Must come before the join, or the join would wait for a loop that has no reason to end. The
    // join itself is required, as destroying a joinable std::thread terminates the program.
    done_.cancel();
    if (watcher_.joinable()) watcher_.join();
  }
  // The callback and the thread both hold `this`; in a copy they would still act on the first
  // object.
  ResultWaitCancel(const ResultWaitCancel&) = delete;
  ResultWaitCancel& operator=(const ResultWaitCancel&) = delete;
  const CancelToken* token() const { return &token_; }

 private:
  // The order of these members matters. Both tokens are declared before on_stop_ and the thread
  // that use them, so they are built earlier and destroyed later.
  CancelToken token_;
  // Tells the watcher that the wait is over. It is separate from token_, whose cancelling means a
  // stop to the running call.
  CancelToken done_;
  CancelCallback on_stop_;
  std::thread watcher_;
};

// `wait_s` is how long the bridge is asked to hold the request, `total` the limit on the call
// itself. Callers make `total` longer, so that the bridge can answer before the call gives up. A
// reply that is not a map becomes an empty one, which truthy_success reads as failure.
Json await_result(const NodeContext& ctx, const std::string& token, const std::string& command_id, long long wait_s,
                  std::chrono::milliseconds total) {
  // Lives exactly as long as the call; its destructor ends the watcher even when the call throws.
  ResultWaitCancel cancel(ctx, token);
  auto r = local_api::call(ctx, http::Method::Get, "/api/v1/browser/result/" + local_api::segment(command_id), nullptr,
                           total, {{"timeout", std::to_string(wait_s)}}, cancel.token());
  return r.json.is_object() ? r.json : Json::object();
}

// Covers both sources of a stop, since ResultWaitCancel leads Stop and the extension's flag into
// the one token the call watches.
bool stop_error(const http::Error& e) { return e.transport_kind() == http::ErrorKind::Cancelled; }

// Only a real boolean true counts. A missing member, the text "true" or the number 1 all read as
// failure.
bool truthy_success(const Json& reply) {
  auto it = reply.find("success");
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// Turns milliseconds into whole seconds and adds 5, so the wait outlasts the command's own
// timeout: 5000 gives 10, 1500 gives 6, and a missing timeout with a fallback of 30000 gives 35. A
// negative or non-finite value uses the fallback too.
long long timeout_seconds(const Json& params, long long fallback_ms) {
  double ms = static_cast<double>(fallback_ms);
  if (params.is_object() && params.contains("timeout")) {
    if (auto n = number_of(params["timeout"])) ms = *n;
  }
  if (!std::isfinite(ms) || ms < 0) ms = static_cast<double>(fallback_ms);
  return static_cast<long long>(std::trunc(ms / 1000)) + 5;
}

// Runs a list of commands in order, either once or once for each loop item. execute prepares the
// items and gathers the results; run_once makes one pass, which fills the placeholders, parses the
// text, then queues each command and awaits its result.
class BrowserControlNode : public BaseNode {
 public:
  using BaseNode::BaseNode;

  Json execute(const Json& inputs, NodeContext& ctx) override {
    std::string token = text_of(setting("token", ""));
    if (token.empty()) {
      ctx.log("[BrowserControl] ❌ Missing Extension Token");
      return {{"result", "{}"},
              {"success", "false"},
              {"error", "No extension token provided. Enter token in Properties."},
              {"loop_results", "[]"}};
    }
    // Stays null without loop input, which selects the single run below. Otherwise it ends as a
    // list: the text abc, which is not JSON, gives ["abc"], and a lone map becomes a list of one.
    Json items;
    Json raw = input_value(inputs, "loop_items");
    if (py::py_truthy(raw)) {
      items = raw;
      if (items.is_string()) {
        auto parsed = parse_json(items.get<std::string>());
        items = parsed ? *parsed : Json::array({raw});
      }
      if (!items.is_array()) items = Json::array({items});
    }
    // Also taken for the text "[]", which parses to an empty list: the commands then run once
    // without a loop item, not zero times.
    if (!py::py_truthy(items)) {
      Json r = run_once(inputs, token, nullptr, 0, ctx);
      // run_once does not set this output, so it is added here to give both modes the same four.
      r["loop_results"] = "[]";
      return r;
    }
    ctx.log(fmt::format("[BrowserControl] Loop mode: {} items", items.size()));
    Json all = Json::array();
    bool every = true;
    for (std::size_t i = 0; i < items.size(); ++i) {
      ctx.log(fmt::format("[BrowserControl] === Loop {}/{} ===", i + 1, items.size()));
      Json r = run_once(inputs, token, &items[i], static_cast<long long>(i), ctx);
      all.push_back({{"result", r["result"]}, {"success", r["success"]}, {"error", r["error"]}});
      // A failed pass marks the whole loop as failed, yet the next item still runs; only a stop
      // breaks off. The comparison is with a text, as the outputs hold "true" and not a boolean.
      if (r["success"] != "true") every = false;
      if (r["error"] == kStopped) {
        ctx.log("[BrowserControl] 🛑 Loop execution stopped by user");
        break;
      }
    }
    // `result` holds the last pass alone. The top-level error stays empty even after a failure;
    // the error of each pass is found in loop_results.
    return {{"result", all.empty() ? std::string("{}") : json_text(all.back())},
            {"success", every ? "true" : "false"},
            {"error", ""},
            {"loop_results", json_text(all)}};
  }

 private:
  Json run_once(const Json& inputs, const std::string& token, const Json* loop_item, long long index,
                NodeContext& ctx) {
    Json given = input_value(inputs, "commands_json");
    // A wired input wins over the node's own field, but an empty one does not.
    std::string commands = py::py_truthy(given) ? command_text_of(given) : command_text_of(setting("commands"));
    if (commands.empty()) commands = "[]";

    if (loop_item) {
      Json item = *loop_item;
      // Only a text that begins with "{" is tried as an object, so that its fields can be reached
      // as loop_item.<name>. One that cannot be read as an object stays a text.
      if (item.is_string() && text::lstrip(item.get<std::string>()).starts_with("{"))
        if (auto obj = parse_object_literal(item.get<std::string>())) item = *obj;
      ctx.log("[BrowserControl] Processing loop_item: " + py_type_name(item) + " " + item_text(item));
      // Taken after the conversion above, so an object written with single quotes goes into the
      // commands as proper JSON.
      std::string whole = item.is_string() ? item.get<std::string>() : json_text(item);
      commands = fill_placeholders(commands, [&](std::string_view name) -> std::optional<std::string> {
        if (name == "loop_item" || name == "loop_items") return whole;
        if (name == "loop_index") return std::to_string(index);
        if (item.is_object() && name.starts_with("loop_item.") && is_field_name(name.substr(10))) {
          auto it = item.find(std::string(name.substr(10)));
          // A field the item lacks gives an empty text. A name of no known form gives nothing at
          // all, and its placeholder stays in place.
          return it == item.end() ? std::string() : item_text(*it);
        }
        return std::nullopt;
      });
    }
    // Read once per pass, so all {{timestamp}} placeholders of a pass get the same number.
    std::string now = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ctx.clock->now().time_since_epoch()).count());
    // A separate pass, because it must also run when there is no loop item. Coming second, it
    // fills a {{timestamp}} that arrived inside an item's text as well.
    commands = fill_placeholders(commands, [&](std::string_view name) -> std::optional<std::string> {
      if (name == "timestamp") return now;
      return std::nullopt;
    });

    std::string parse_error;
    // Parsing has to wait for the filling: a bare {{loop_index}} outside quotes is not JSON until
    // a number has taken its place.
    auto parsed = parse_json(commands, &parse_error);
    if (!parsed) return {{"result", "{}"}, {"success", "false"}, {"error", "Invalid JSON: " + parse_error}};
    // A single command map is accepted as a list of one.
    Json list = parsed->is_array() ? *parsed : Json::array({*parsed});

    Json entries = Json::array();
    // Ends a pass early but keeps the entries gathered up to that moment, so the output still
    // shows which commands ran and how they went.
    auto partial = [&](std::string error) {
      return Json{{"result", json_text(entries)}, {"success", "false"}, {"error", std::move(error)}};
    };
    ctx.log(fmt::format("[BrowserControl] Executing {} commands", list.size()));
    const auto& services = ctx.node_services();
    try {
      for (std::size_t i = 0; i < list.size(); ++i) {
        // Asked before each command, so that nothing more is queued once the flag is up. During a
        // wait, ResultWaitCancel watches the same flag.
        if (services.browser_stopped && services.browser_stopped(token)) {
          ctx.log("[BrowserControl] 🛑 Stop signal received");
          return partial(kStopped);
        }
        const Json& cmd = list[i];
        // Fills the gaps of a command: {"selector": "#go"} is sent as a click with selector type
        // css and empty params.
        auto field = [&](const char* k, Json def) {
          if (!cmd.is_object()) return def;
          auto it = cmd.find(k);
          return it == cmd.end() ? def : *it;
        };
        Json action = field("action", "click"), selector_type = field("selectorType", "css"),
             selector = field("selector", ""), params = field("params", Json::object());
        ctx.log(fmt::format("[BrowserControl] [{}/{}] {} {}", i + 1, list.size(), text_of(action), text_of(selector)));
        Json command{{"token", token}, {"action", action}, {"selectorType", selector_type}, {"selector", selector},
                     {"params", params}};
        auto q = queue_command(ctx, command, 10s);
        // A command that could not be queued is noted as failed and the next one is still tried.
        if (q.command_id.empty()) {
          local_api::warn(ctx, "[BrowserControl] ❌ " + text_of(action) + " not queued: " + q.failure);
          entries.push_back({{"action", action}, {"success", false}, {"error", q.failure}});
          continue;
        }
        // A command timeout of 5000 ms gives a bridge wait of 10 s and a limit of 15 s on the
        // call.
        long long wait = timeout_seconds(params, 30000);
        Json reply = await_result(ctx, token, q.command_id, wait, std::chrono::seconds(wait + 5));
        bool ok = truthy_success(reply);
        Json error = reply.value("error", Json());
        entries.push_back({{"action", action},
                           {"selector", selector},
                           {"success", ok},
                           {"result", reply.value("result", Json())},
                           {"error", error}});
        // A failure alone does not end the pass; the next command runs unless the error text holds
        // one of the words below.
        if (!ok) {
          std::string text = error.is_null() ? "" : text_of(error);
          local_api::warn(ctx, "[BrowserControl] ❌ " + text_of(action) + " failed: " + text);
          // Lower-cased so that "Blocked" matches too. Returning kStopped ends this pass and,
          // through the comparison in execute, an enclosing loop as well.
          std::string lower = text::lower(text);
          if (lower.find("aborted") != std::string::npos || lower.find("stopped") != std::string::npos ||
              lower.find("blocked") != std::string::npos) {
            ctx.log("[BrowserControl] 🛑 Execution stopped due to error: " + text);
            return partial(kStopped);
          }
        }
      }
    } catch (const http::Error& e) {
      // A cancelled call is reported as a stop and so ends a loop. Any other transport error ends
      // only this pass, since its text differs from kStopped.
      if (stop_error(e)) {
        ctx.log("[BrowserControl] 🛑 Stop signal received");
        return partial(kStopped);
      }
      std::string text = json_limits::clean_message(e);
      local_api::warn(ctx, "[BrowserControl] ❌ Network error: " + text);
      return partial("Network error: " + text);
    } catch (const std::exception& e) {
      std::string text = json_limits::clean_message(e);
      local_api::warn(ctx, "[BrowserControl] ❌ Error: " + text);
      return partial(text);
    }
    // Stays true for an empty command list, so a pass with nothing to do counts as a success.
    bool every = true;
    std::vector<std::string> errors;
    for (const auto& e : entries) {
      if (!(e["success"].is_boolean() && e["success"].get<bool>())) every = false;
      if (e.contains("error") && py::py_truthy(e["error"])) errors.push_back(text_of(e["error"]));
    }
    ctx.log(fmt::format("[BrowserControl] ✅ Completed {} commands, success={}", list.size(), every ? "true" : "false"));
    return {{"result", json_text(entries)}, {"success", every ? "true" : "false"}, {"error", text::join(errors, "; ")}};
  }
};

// A whole number from a text, or nothing.
std::optional<long long> whole_of(const std::string& s) {
  // Accepts an optional sign and decimal digits, with blanks around them: " 42 " gives 42, while
  // "4.5", "12px" and a lone "+" give nothing. The digit check is needed because stoll would read
  // "12px" as 12.
  std::string t = text::strip(s);
  if (t.empty()) return std::nullopt;
  std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  for (std::size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  // With the digits checked, only a number beyond the range of long long makes stoll throw.
  try {
    return std::stoll(t);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Sends one command built from the node's fields and gives its result as text. What `value` means
// depends on the action: text to type, an address, milliseconds, scroll offsets or an attribute
// name.
class BrowserActionNode : public BaseNode {
 public:
  using BaseNode::BaseNode;

  Json execute(const Json& inputs, NodeContext& ctx) override {
    std::string token = text_of(setting("token", ""));
    std::string action = text_of(setting("action", "click"));
    Json selector_type = setting("selector_type", "css");
    Json sel_in = input_value(inputs, "selector_input"), val_in = input_value(inputs, "value_input");
    std::string selector = py::py_truthy(sel_in) ? text_of(sel_in) : text_of(setting("selector", ""));
    std::string value = py::py_truthy(val_in) ? text_of(val_in) : text_of(setting("value", ""));
    if (token.empty()) return {{"success", "false"}, {"result", "Error: No token provided"}};

    Json params = Json::object();
    if (action == "type") {
      params["text"] = value;
    } else if (action == "navigate") {
      // The address may stand in either field: a selector that starts with "http" wins, else the
      // value is used. The selector is cleared only after that, so the address is not sent as a
      // selector too.
      params["url"] = selector.starts_with("http") ? selector : value;
      selector.clear();
    } else if (action == "wait") {
      // Stored under the name timeout_seconds looks for, so a wait of 20000 ms also stretches the
      // bridge wait to 25 s. A text that is no whole number gives 5000.
      params["timeout"] = whole_of(value).value_or(5000);
    } else if (action == "scroll") {
      auto parts = text::split(value, ",");
      // "100, 400" gives x 100 and y 400. A lone "400" gives x 0 and y 400, and a text that fits
      // neither form gives 0 for both.
      if (parts.size() == 2 && whole_of(parts[0]) && whole_of(parts[1])) {
        params["x"] = *whole_of(parts[0]);
        params["y"] = *whole_of(parts[1]);
      } else {
        params["x"] = 0;
        params["y"] = text::strip(value).empty() ? 0 : whole_of(value).value_or(0);
      }
    } else if (action == "getAttribute") {
      params["attribute"] = value;
    }
    try {
      Json command{{"token", token}, {"action", action}, {"selectorType", selector_type}, {"selector", selector},
                   {"params", params}};
      auto r = local_api::call(ctx, http::Method::Post, "/api/v1/browser/command", &command, 5s);
      if (r.status != 200) {
        local_api::warn(ctx, "[BrowserAction] ❌ " + action + " not queued: " + r.body);
        return {{"success", "false"}, {"result", "API Error: " + r.body}};
      }
      Json id = r.json.is_object() ? r.json.value("commandId", Json()) : Json();
      if (!py::py_truthy(id)) return {{"success", "false"}, {"result", "Error: No command ID returned"}};
      // Without a timeout in the params, the fallback of 5000 ms gives a bridge wait of 10 s and a
      // limit of 12 s on the call.
      long long wait = timeout_seconds(params, 5000);
      Json reply = await_result(ctx, token, text_of(id), wait, std::chrono::seconds(wait + 2));
      bool ok = truthy_success(reply);
      Json result = reply.value("result", Json());
      std::string shown;
      // Maps and lists are indented by two spaces with non-ASCII characters escaped, and a string
      // is shown without quotes. A null shows the reply's error, but only when the command failed.
      if (result.is_object() || result.is_array())
        shown = result.dump(2, ' ', true, Json::error_handler_t::replace);
      else if (result.is_string())
        shown = result.get<std::string>();
      else if (result.is_null())
        shown = ok ? "" : text_of(reply.value("error", Json()));
      else
        shown = json_text(result);
      if (!ok) local_api::warn(ctx, "[BrowserAction] ❌ " + action + " failed: " + text_of(reply.value("error", Json())));
      return {{"success", ok ? "true" : "false"}, {"result", shown}};
    } catch (const http::Error& e) {
      // A stop leaves `result` empty and sets "error", a member this node's other failures do not
      // have.
      if (stop_error(e)) return {{"success", "false"}, {"result", ""}, {"error", kStopped}};
      std::string text = json_limits::clean_message(e);
      local_api::warn(ctx, "[BrowserAction] ❌ " + text);
      return {{"success", "false"}, {"result", "Error: " + text}};
    } catch (const std::exception& e) {
      std::string text = json_limits::clean_message(e);
      local_api::warn(ctx, "[BrowserAction] ❌ " + text);
      return {{"success", "false"}, {"result", "Error: " + text}};
    }
  }
};

// Asks the extension for the elements matching a selector and gives them as JSON with their count.
// A failed command gives an empty list and a zero count, its reason going to the console only.
class BrowserExtractNode : public BaseNode {
 public:
  using BaseNode::BaseNode;

  Json execute(const Json& inputs, NodeContext& ctx) override {
    const Json none{{"success", "false"}, {"items_json", "[]"}, {"count", "0"}};
    std::string token = text_of(setting("token", ""));
    Json sel_in = input_value(inputs, "selector_input");
    std::string selector = py::py_truthy(sel_in) ? text_of(sel_in) : text_of(setting("selector", ""));
    if (token.empty() || selector.empty()) return none;
    Json attributes = Json::array();
    // Entries are stripped and empty ones dropped, so "text, , href" gives ["text", "href"].
    for (const auto& part : text::split(text_of(setting("attributes", "text, href")), ","))
      if (auto a = text::strip(part); !a.empty()) attributes.push_back(a);
    try {
      Json command{{"token", token},
                   {"action", "getElements"},
                   {"selectorType", setting("selector_type", "css")},
                   {"selector", selector},
                   {"params", {{"attributes", attributes}}}};
      auto q = queue_command(ctx, command, 5s);
      if (q.command_id.empty()) {
        local_api::warn(ctx, "Extract Error: " + q.failure);
        return none;
      }
      // Fixed times, as these params carry no timeout: the bridge holds for 10 s and the call may
      // last 15 s.
      Json reply = await_result(ctx, token, q.command_id, 10, 15s);
      if (!truthy_success(reply)) {
        local_api::warn(ctx, "Extract Error: " + text_of(reply.value("error", Json())));
        return none;
      }
      Json items = reply.value("result", Json::array());
      // value() supplies its default only for a missing member; a result that is present but null
      // still has to be made an empty list.
      if (items.is_null()) items = Json::array();
      // A lone value counts as one item, and a map counts its members.
      std::size_t n = items.is_array() || items.is_object() ? items.size() : 1;
      return {{"success", "true"}, {"items_json", json_text(items)}, {"count", std::to_string(n)}};
    } catch (const http::Error& e) {
      if (stop_error(e)) return {{"success", "false"}, {"items_json", "[]"}, {"count", "0"}, {"error", kStopped}};
      local_api::warn(ctx, "Extract Error: " + json_limits::clean_message(e));
      return none;
    } catch (const std::exception& e) {
      local_api::warn(ctx, "Extract Error: " + json_limits::clean_message(e));
      return none;
    }
  }
};

// Must stay valid JSON, since run_once parses it as it stands when the field is left unchanged.
// The first command has no selector, which run_once fills in as an empty text.
constexpr const char* kSampleCommands =
    "[\n"
    "  {\"action\": \"navigate\", \"params\": {\"url\": \"https://www.google.com\"}},\n"
    "  {\"action\": \"wait\", \"selector\": \"input[name=q]\", \"params\": {\"timeout\": 5000}},\n"
    "  {\"action\": \"type\", \"selector\": \"input[name=q]\", \"params\": {\"text\": \"Hello World\"}},\n"
    "  {\"action\": \"click\", \"selector\": \"input[type=submit]\"}\n"
    "]";

}  // namespace

// Describes the three nodes. Port and field names are the strings their execute methods look up or
// return, so a rename has to be made on both sides.
NodeTypeList browser_node_types() {
  NodeTypeList out;
  auto control = type_info("browser_control", "BrowserControlNode", "Browser Control",
                           "Send JSON commands to browser extension", "🌐", "Automation", "browserControl");
  control.inputs = {in_port("commands_json", P::Json, "JSON commands (optional)", false),
                    in_port("loop_items", P::Json, "Loop items (optional)", false)};
  control.outputs = {out_port("result", P::Json, "Command results"), out_port("success", P::Text, "Success (true/false)"),
                     out_port("error", P::Text, "Error message if failed"),
                     out_port("loop_results", P::Json, "All loop results")};
  control.fields = {
      with_hint(text_field("token", "Extension Token"), "Copy from extension popup"),
      with_hint(textarea_field("commands", "JSON Commands", kSampleCommands), "Array of commands to execute"),
  };
  out.push_back(describe<BrowserControlNode>(std::move(control)));

  auto action = type_info("browser_action", "BrowserActionNode", "Browser Action",
                          "Execute a specific browser action (Click, Type, Wait, etc)", "👆", "Automation",
                          "browserAction");
  action.inputs = {in_port("selector_input", P::Text, "Selector (Optional override)", false),
                   in_port("value_input", P::Text, "Value (Optional override)", false)};
  action.outputs = {out_port("result", P::Json, "Result Data"), out_port("success", P::Text, "Success (true/false)")};
  // An action that uses `value` needs its own branch in BrowserActionNode::execute. click, hover
  // and getText have none and are sent with empty params.
  action.fields = {
      with_hint(text_field("token", "Extension Token"), "Copy from extension popup"),
      dropdown_field("action", "Action", "click",
                     {"click", "type", "navigate", "wait", "scroll", "hover", "getText", "getAttribute"}),
      with_hint(text_field("selector", "Selector / URL"), "CSS Selector or URL"),
      dropdown_field("selector_type", "Selector Type", "css", {"css", "xpath", "match"}),
      with_hint(text_field("value", "Value / Text / Timeout"), "Text to type, Timeout (ms), or Attribute name"),
  };
  out.push_back(describe<BrowserActionNode>(std::move(action)));

  auto extract = type_info("browser_extract", "BrowserExtractNode", "Browser List Extract",
                           "Extract a list of items (text, href, etc.) from a CSS selector", "📋", "Automation",
                           "browserExtract");
  extract.inputs = {in_port("selector_input", P::Text, "Selector (Override)", false),
                    in_port("trigger", P::Any, "Trigger (Wait for)", false)};
  extract.outputs = {out_port("items_json", P::Json, "List of Items (JSON)"), out_port("count", P::Text, "Item Count"),
                     out_port("success", P::Text, "Success")};
  extract.fields = {
      text_field("token", "Extension Token"),
      with_hint(text_field("selector", "Item Selector"), "e.g. div.news-item > a"),
      with_hint(text_field("attributes", "Attributes to Extract", "text, href"), "Comma used: text, href, src, innerHTML"),
      dropdown_field("selector_type", "Selector Type", "css", {"css", "xpath", "match"}),
  };
  out.push_back(describe<BrowserExtractNode>(std::move(extract)));
  return out;
}

}  // namespace calderix::workflow
