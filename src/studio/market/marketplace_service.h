#pragma once
// The client of the account server's marketplace routes (list, upload, buy, delete).
//
// Calls block (the screen runs them on its I/O pool) and never throw: a failure is printed
// under "[Marketplace]" and comes back as an error text, false or nothing. The listing call
// keeps an unreachable server apart from an empty marketplace, so the screen can say which.
// The authenticated calls re-read the saved sign-in and send the session token only in the
// Authorization header; it never appears in a printed line.
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/auth_service.h"

namespace calderix::market {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view MARKET_PATH = "/api/market";
inline constexpr std::chrono::milliseconds LIST_TIMEOUT{10'000};
inline constexpr std::chrono::milliseconds UPLOAD_TIMEOUT{20'000};
inline constexpr std::chrono::milliseconds BUY_TIMEOUT{20'000};
inline constexpr std::chrono::milliseconds DELETE_TIMEOUT{10'000};

// Empty when `url` may carry a session token: https, or plain http to a loopback host
// (the fake servers of the tests). Otherwise why it is refused.
std::string address_refusal(std::string_view url);

struct MarketplaceOptions {
  std::string api_base;  // empty: the account server's address + "/api/market"
  // The signed-in user after the saved sign-in was read again; null: AuthService::instance().
  std::function<auth::UserPtr()> session;
  std::chrono::milliseconds list_timeout = LIST_TIMEOUT;
  std::chrono::milliseconds upload_timeout = UPLOAD_TIMEOUT;
  std::chrono::milliseconds buy_timeout = BUY_TIMEOUT;
  std::chrono::milliseconds delete_timeout = DELETE_TIMEOUT;
};

struct ListResult {
  Json items = Json::array();
  std::optional<std::string> error;  // set when the list could not be had
  int status = 0;                    // the server's HTTP status when it refused (401: the session ended)
  bool ok() const { return !error.has_value(); }
};

class MarketplaceService {
 public:
  explicit MarketplaceService(MarketplaceOptions options = {});

  const std::string& api_base() const { return api_base_; }

  // GET list.php with user_id (when given), search (when not empty), mode (when not empty).
  ListResult list_items(const std::optional<std::string>& user_id = std::nullopt,
                        const std::string& search = "", const std::string& mode = "public") const;
  // POST upload.php; true when the server answered 200 with an `id`.
  bool upload_workflow(const std::string& title, const std::string& description, double price,
                       const std::string& workflow_data, const std::string& visibility = "PUBLIC") const;
  // POST buy.php; the listing's workflow document as JSON text. `http_status`, when given,
  // gets the server's status of a refused call (401: the session ended), else 0.
  std::optional<std::string> buy_item(const std::string& item_id, int* http_status = nullptr) const;
  // POST delete.php; true when the server answered 200 with status "success".
  bool delete_item(const std::string& public_id) const;

 private:
  // The bearer token of the signed-in user, or nullopt (printed why) when there is none.
  std::optional<std::string> token(std::string_view operation) const;
  // POSTs `body` with the token; the reply's JSON object, or nullopt (printed why).
  std::optional<Json> post(std::string_view operation, std::string_view route, const Json& body,
                           std::chrono::milliseconds timeout, int* http_status = nullptr) const;

  MarketplaceOptions options_;
  std::string api_base_;
};

// The process-wide client.
MarketplaceService& marketplace_service();

}  // namespace calderix::market
