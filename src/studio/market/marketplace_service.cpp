/*
 * Talks to the marketplace's HTTP routes and turns each failure into a console line and an empty
 * or false result instead of an exception. Listing sends no sign-in; upload, buy and delete go
 * through post, which checks the address, gets the bearer token, sends, and hands back the JSON
 * object of a 200 reply. The three callers then decide from that body whether the server accepted
 * the request. The methods are const and share just the base address and options set in the
 * constructor.
 */
#include "studio/market/marketplace_service.h"

#include <fmt/format.h>

#include "core/auth/account_server.h"
#include "core/util/http_client.h"
#include "core/util/json_fields.h"
#include "core/util/json_limits.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace calderix::market {
namespace {

void say(std::string_view line) { log::console(fmt::format("[Marketplace] {}", line)); }

// Expects the host lowercased and without its port, as address_refusal passes it; an IPv6 host
// keeps its brackets. Short forms such as "127.1" fail the count of dots.
bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

struct Reply {
  int status = 0;
  Json body;  // null when not a JSON object
};

// A body that does not parse, or nests deeper than the limit, leaves a null body but keeps the
// status, so an HTML error page still gets reported by its status code.
Reply read_reply(const http::Response& r) {
  Reply out;
  out.status = r.status;
  auto parsed = json_limits::parse(r.body, json_limits::MAX_DEPTH);
  if (parsed.value && parsed.value->is_object()) out.body = std::move(*parsed.value);
  return out;
}

// "error" wins over "message" when both hold text; the fixed text covers a reply with neither.
std::string reply_error(const Reply& reply) {
  for (const char* key : {"error", "message"}) {
    const std::string text = jf::string_or(reply.body, key);
    if (!text.empty()) return text;
  }
  return "unexpected reply";
}

}  // namespace

// Returns an empty string when the address may be used, else the reason it may not. Plain http
// passes just for a loopback host, since the bearer token would otherwise cross the network
// unencrypted.
std::string address_refusal(std::string_view url) {
  const std::string lower = text::ascii_lower(url);
  if (lower.starts_with("https://")) return {};
  if (lower.starts_with("http://")) {
    std::string_view rest = std::string_view(lower).substr(7);
    // The path, query and fragment go first, so that an '@' or ':' inside them is not taken for
    // part of the host.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // What stands before the last '@' is user info, not the host. Left in, "localhost:x@other"
    // would be cut at its colon below and pass as "localhost".
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string_view host = rest;
    if (host.starts_with("[")) {
      // Without a closing bracket, npos + 1 wraps to 0, the host becomes empty and the address is
      // refused.
      host = host.substr(0, host.find(']') + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    if (loopback_host(host)) return {};
  }
  return fmt::format("refusing the account address {}: only https is allowed", http::redact_url(url));
}

MarketplaceService::MarketplaceService(MarketplaceOptions options) : options_(std::move(options)) {
  // MARKET_PATH is added to the default account address alone; a given api_base is used as the
  // full base. Trailing slashes are dropped because each route begins with one.
  api_base_ = options_.api_base.empty() ? auth::account_base_url() + std::string(MARKET_PATH) : options_.api_base;
  while (!api_base_.empty() && api_base_.back() == '/') api_base_.pop_back();
  // The session is asked for at each post, not kept from construction, so a sign-in or sign-out
  // between two calls takes effect at the next one.
  if (!options_.session) {
    options_.session = [] {
      auto& auth = auth::AuthService::instance();
      auth.load_session();
      return auth.user();
    };
  }
}

ListResult MarketplaceService::list_items(const std::optional<std::string>& user_id, const std::string& search,
                                          const std::string& mode) const {
  ListResult out;
  // Every failure leaves through here, so a result with an error has an empty item array. The
  // status is set apart, before the call, for a reply other than 200.
  const auto fail = [&](std::string why) {
    say(fmt::format("Error listing items: {}", why));
    out.items = Json::array();
    out.error = std::move(why);
    return out;
  };
  if (auto refusal = address_refusal(api_base_); !refusal.empty()) return fail(refusal);
  http::Params params;
  if (user_id) params.emplace_back("user_id", *user_id);
  if (!search.empty()) params.emplace_back("search", search);
  if (!mode.empty()) params.emplace_back("mode", mode);
  auto request = http::Request::get(api_base_ + "/list.php").query(params);
  request.timeouts(options_.list_timeout, options_.list_timeout);
  try {
    const Reply reply = read_reply(http::send(request));
    if (reply.status != 200) {
      out.status = reply.status;
      return fail(fmt::format("Server Error: {}", reply.status));
    }
    // A 200 alone is not success: the body must also say so, otherwise its own error text becomes
    // the result's.
    if (jf::string_or(reply.body, "status") != "success") return fail(reply_error(reply));
    out.items = jf::array_or_empty(reply.body, "data");
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// A session that throws, a missing user and an empty token all end as nothing, each with its own
// console line, so post returns without adding another.
std::optional<std::string> MarketplaceService::token(std::string_view operation) const {
  auth::UserPtr user;
  try {
    user = options_.session();
  } catch (const std::exception& e) {
    say(fmt::format("{}: cannot read the sign-in: {}", operation, e.what()));
    return std::nullopt;
  }
  if (!user || !user->token || user->token->empty()) {
    say(fmt::format("{}: not signed in", operation));
    return std::nullopt;
  }
  return user->token;
}

std::optional<Json> MarketplaceService::post(std::string_view operation, std::string_view route, const Json& body,
                                             std::chrono::milliseconds timeout, int* http_status) const {
  // Stays 0 unless the server answered with something other than 200; a refused address, a missing
  // sign-in, a thrown error and an unusable 200 body all leave it at 0.
  if (http_status) *http_status = 0;
  // Checked before the token is fetched, so a refused address never gets a request carrying it.
  if (auto refusal = address_refusal(api_base_); !refusal.empty()) {
    say(fmt::format("{}: {}", operation, refusal));
    return std::nullopt;
  }
  const auto bearer = token(operation);
  if (!bearer) return std::nullopt;
  auto request = http::Request::post(api_base_ + std::string(route));
  request.set_header("Authorization", "Bearer " + *bearer);
  // Has to be registered before sending: the scrub of the reply's texts below works from this
  // request.
  request.redact.push_back(*bearer);
  request.json_body(body);
  request.timeouts(timeout, timeout);
  try {
    Reply reply = read_reply(http::send(request));
    // A refusal may quote the request's Authorization header: its texts are masked before
    // any caller prints them.
    if (reply.body.is_object())
      for (const char* key : {"error", "message"})
        if (auto it = reply.body.find(key); it != reply.body.end() && it->is_string())
          *it = http::scrub(it->get<std::string>(), request);
    if (reply.status != 200) {
      say(fmt::format("{}: Server Error: {}", operation, reply.status));
      if (http_status) *http_status = reply.status;
      return std::nullopt;
    }
    if (!reply.body.is_object()) {
      say(fmt::format("{}: the reply is not a JSON object", operation));
      return std::nullopt;
    }
    // The body is a member of a local, which a plain return would copy; the move hands over the
    // whole tree.
    return std::move(reply.body);
  } catch (const std::exception& e) {
    say(fmt::format("{}: {}", operation, e.what()));
    return std::nullopt;
  }
}

bool MarketplaceService::upload_workflow(const std::string& title, const std::string& description, double price,
                                         const std::string& workflow_data, const std::string& visibility) const {
  const Json body = {{"title", title},
                     {"description", description},
                     {"price", price},
                     {"workflow_data", workflow_data},
                     {"visibility", visibility}};
  auto reply = post("Upload", "/upload.php", body, options_.upload_timeout);
  if (!reply) return false;
  // Success is told by the presence of "id" here, not by "status" as in the other calls.
  if (!reply->contains("id")) {
    // reply_error takes a Reply, so the body is wrapped again; 200 is the one status with which
    // post returns a body.
    say(fmt::format("Upload refused: {}", reply_error({200, *reply})));
    return false;
  }
  return true;
}

// Returns the document as text, whichever form the server sent, ready for parse_fetched_document.
// When a 200 reply refuses the purchase, http_status stays 0 and the cause goes to the console.
std::optional<std::string> MarketplaceService::buy_item(const std::string& item_id, int* http_status) const {
  auto reply = post("Buy", "/buy.php", Json{{"item_id", item_id}}, options_.buy_timeout, http_status);
  if (!reply) return std::nullopt;
  if (jf::string_or(*reply, "status") != "success") {
    say(fmt::format("Buy refused: {}", reply_error({200, *reply})));
    return std::nullopt;
  }
  const Json* data = jf::member(*reply, "workflow_data");
  if (data && data->is_string()) return data->get<std::string>();
  // Some servers send the document itself rather than its text.
  if (data && data->is_object()) return data->dump();
  say("Buy: the reply holds no workflow_data");
  return std::nullopt;
}

bool MarketplaceService::delete_item(const std::string& public_id) const {
  auto reply = post("Delete", "/delete.php", Json{{"public_id", public_id}}, options_.delete_timeout);
  if (!reply) return false;
  if (jf::string_or(*reply, "status") != "success") {
    say(fmt::format("Delete refused: {}", reply_error({200, *reply})));
    return false;
  }
  return true;
}

// Built on the first call, which is when the account address is read; a later change of that
// address does not reach this instance.
MarketplaceService& marketplace_service() {
  static MarketplaceService service;
  return service;
}

}  // namespace calderix::market
