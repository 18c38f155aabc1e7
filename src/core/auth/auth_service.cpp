/*
 * Signs users in against the account server and keeps one session in step across three places: the
 * profile in memory, the session file and the token's entry in the credential store. Account calls
 * build a request, pass it through post_json and turn the outcome into an AuthResult; login also
 * publishes the profile and saves it. Locks nest in the order io_mutex_, file_mutex_, user_mutex_,
 * and the token is read, written and removed without file_mutex_ held, so a sign-out need not wait
 * for a slow store. Work that did wait on the store compares the sign-out count or the current
 * profile before it publishes or writes.
 */
#include "core/auth/auth_service.h"

#include "core/auth/account_server.h"
#include "core/config.h"
#include "core/util/http_client.h"
#include "core/util/json_store.h"
#include "core/util/log.h"
#include "core/util/pyfmt.h"

#include <fmt/format.h>

#include <system_error>

namespace calderix::auth {

namespace {

using json = nlohmann::ordered_json;

// The session file is written in ASCII; a failed write says so once, in the store.
json_store::WriteOptions session_write_options() {
  json_store::WriteOptions o;
  o.ensure_ascii = true;
  o.failure_line = "[Auth] Error saving session: ";
  return o;
}

// The member when it is present and truthy.
std::optional<std::string> truthy_member(const json& data, const char* key) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  // An empty "error" member therefore counts as no error at all, and an empty "name" gives way to
  // the caller's default.
  if (it == data.end() || !py::py_truthy(*it)) return std::nullopt;
  return py::py_str(*it);  // strings as they are, anything else as Python prints it
}

// The member's text when present and not null (an empty text counts).
std::optional<std::string> member_text(const json& data, const char* key) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::nullopt;
  return py::py_str(*it);  // strings as they are, anything else as Python prints it
}

std::string not_json_text(int status) {
  return fmt::format("Invalid response from the account server (status {}): not JSON", status);
}

std::string timeout_text(std::chrono::milliseconds limit) {
  // The cast drops the fraction: 30'000 ms reads as 30 seconds, 1'500 ms as 1.
  return fmt::format("The account server did not answer within {} seconds. Please try again.",
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// Callers look at failure first and read response and data only when it is empty.
struct Outcome {
  std::optional<http::Response> response;
  std::optional<json> data;  // the body as JSON, when it is JSON
  std::string failure;       // set when the request failed or the body is not JSON
};

// One POST with a JSON body; never throws.
Outcome post_json(const http::Request& request, std::chrono::milliseconds limit) {
  Outcome out;
  try {
    out.response = http::send(request);
  } catch (const http::Error& e) {
    // The time-out text names the limit, so it is used only for a limit above zero; other errors
    // keep their own text.
    out.failure = e.is_timeout() && limit.count() > 0 ? timeout_text(limit) : std::string(e.what());
    return out;
  } catch (const std::exception& e) {
    out.failure = e.what();
    return out;
  }
  auto parsed = out.response->parse_json();
  out.data = std::move(parsed.value);
  // Tested before the missing value, so that too deep an answer is not reported as "not JSON". The
  // HTTP status is not judged here: a 500 with a JSON body leaves failure empty, and the caller
  // decides.
  if (parsed.error == json_limits::ParseError::TooDeep)
    out.failure = fmt::format("The account server sent an answer nested too deeply (more than {} levels)",
                              json_limits::MAX_DEPTH);
  else if (!out.data)
    out.failure = not_json_text(out.response->status);
  return out;
}

// The server's own words, shown and logged by callers: an answer may quote the request
// (a proxy's page does), so its password, code or token never pass through.
AuthResult failure_of(const http::Request& request, std::string text) {
  return AuthResult::failure(http::scrub(std::move(text), request));
}
AuthResult success_of(const http::Request& request, std::optional<std::string> message) {
  if (message) message = http::scrub(std::move(*message), request);
  return AuthResult::success(std::move(message));
}

}  // namespace

std::string secrets_account(const UserProfile& user) {
  // Changing this order would file an existing account's keys under another name.
  if (!user.username.empty()) return user.username;
  if (!user.email.empty()) return user.email;
  return user.id;
}

AuthService& AuthService::instance() {
  // A function-local static is built once even when several threads make the first call together;
  // the lambda fills the options before the constructor reads them.
  static AuthService service{[] {
    Options o;
    o.file_secrets_by_account = true;
    // The start shows the saved profile at once; the token comes with the session check.
    o.token_at_check = true;
    return o;
  }()};
  return service;
}

AuthService::AuthService(Options options) : options_(std::move(options)) {
  // An address or route given in the options has not been through account_base_url() or
  // session_check_path(), so the slashes are put right again here.
  base_url_ = options_.base_url.empty() ? account_base_url() : options_.base_url;
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  session_check_path_ =
      options_.session_check_path.empty() ? session_check_path() : options_.session_check_path;
  if (session_check_path_.empty() || session_check_path_.front() != '/')
    session_check_path_.insert(session_check_path_.begin(), '/');
  session_file_ = options_.session_file.empty() ? config::cache_dir() / "user_session.json"
                                                : options_.session_file;
  // Loading comes last because it needs session_file_. token_at_check has no effect when
  // load_session is off.
  if (options_.load_session && options_.token_at_check) load_session_profile();
  else if (options_.load_session) load_session();
}

std::string AuthService::url_of(std::string_view path) const { return base_url_ + std::string(path); }

std::shared_ptr<SecretStore> AuthService::store() const {
  return options_.secrets ? options_.secrets : shared_secret_store();
}

double AuthService::now_seconds() const {
  return unix_seconds((options_.clock ? *options_.clock : real_clock()).now());
}

UserPtr AuthService::user() const {
  std::lock_guard lock(user_mutex_);
  return user_;
}

void AuthService::set_user(UserPtr user) {
  // Worked out before the move below empties `user`; signed out gives an empty account name.
  const std::string account = user ? secrets_account(*user) : std::string();
  {
    std::lock_guard lock(user_mutex_);
    user_ = std::move(user);
  }
  // Called after user_mutex_ is released, so readers of user() do not wait for it.
  if (options_.file_secrets_by_account) set_secret_account(account);
}

// ---------------------------------------------------------------------------------------
// Account-server calls

AuthResult AuthService::login(const std::string& email, const std::string& password) {
  http::Request request = http::Request::post(url_of(VALIDATE_PATH));
  request.set_header("User-Agent", std::string(BROWSER_USER_AGENT));
  request.json_body({{"email", email}, {"password", password}});
  request.timeouts(options_.account_call_timeout, options_.account_call_timeout);
  request.redact.push_back(password);
  Outcome out = post_json(request, options_.account_call_timeout);
  if (!out.failure.empty()) return AuthResult::failure(out.failure);

  const json& data = *out.data;
  const int status = out.response->status;
  // The checks run from the status to the body's shape: past them the answer is a non-empty object
  // without a truthy "error", which the find() and the member reads below rely on.
  if (status != 200)
    return failure_of(request, truthy_member(data, "error").value_or(fmt::format("API Error: {}", status)));
  if (auto error = truthy_member(data, "error")) return failure_of(request, *error);
  if (!data.is_object() || data.empty()) return AuthResult::failure("Unknown response format");

  auto profile = std::make_shared<UserProfile>();
  // A numeric id of 42 is kept as the text "42", and a missing one becomes empty. The name is read
  // by truthiness instead, so an empty name also becomes "User".
  profile->id = member_text(data, "id").value_or("");
  profile->name = truthy_member(data, "name").value_or("User");
  profile->username = member_text(data, "username").value_or("");
  profile->email = email;  // the address typed, not the server's
  profile->image = member_text(data, "avatar");
  profile->token = member_text(data, "token");
  if (auto it = data.find("roles"); it != data.end()) profile->roles = *it;
  // A sign-in counts as a validation and starts the grace period that check_session measures.
  profile->last_validated = now_seconds();
  {
    std::lock_guard io(io_mutex_);
    // The token came with this answer, so check_session must not read the store for it.
    token_unread_ = false;
    // Must come before the save: save_session_locked writes the file only for the very object
    // user() returns.
    set_user(profile);
    save_session_locked(*profile);
  }
  return AuthResult::success();
}

AuthResult AuthService::register_user(const std::string& name, const std::string& username,
                                      const std::string& email, const std::string& password,
                                      bool auto_verify) {
  http::Request request = http::Request::post(url_of(CREATE_USER_PATH));
  request.set_header("User-Agent", std::string(BROWSER_USER_AGENT));
  request.json_body({{"name", name},
                     {"username", username},
                     {"email", email},
                     {"password", password},
                     {"auto_verify", auto_verify}});
  request.timeouts(options_.account_call_timeout, options_.account_call_timeout);
  request.redact.push_back(password);
  Outcome out = post_json(request, options_.account_call_timeout);
  if (!out.failure.empty()) return AuthResult::failure(out.failure);

  const json& data = *out.data;
  const int status = out.response->status;
  // Only the JSON value true counts; 1 or "true" does not. Registering needs this and status 201
  // together, and it signs nobody in.
  const bool success = data.is_object() && data.contains("success") && data["success"] == true;
  if (status == 201 && success)
    return AuthResult::success(http::scrub(truthy_member(data, "message").value_or("Registration successful"), request));
  return failure_of(request, truthy_member(data, "message")
                                 .value_or(fmt::format("Registration failed with status {}", status)));
}

AuthResult AuthService::send_otp(const std::string& email, const std::string& name) {
  http::Request request = http::Request::post(url_of(SEND_OTP_PATH));
  request.json_body({{"email", email}, {"name", name}});
  request.timeouts(options_.account_call_timeout, options_.account_call_timeout);
  Outcome out = post_json(request, options_.account_call_timeout);
  if (!out.failure.empty()) return AuthResult::failure(out.failure);
  // A missing message is no failure: the result is then a success without one.
  if (out.response->status == 200) return success_of(request, member_text(*out.data, "message"));
  return failure_of(request, truthy_member(*out.data, "message").value_or("Failed to send OTP"));
}

AuthResult AuthService::verify_otp(const std::string& email, const std::string& otp) {
  http::Request request = http::Request::post(url_of(VERIFY_OTP_PATH));
  request.json_body({{"email", email}, {"otp", otp}});
  request.timeouts(options_.account_call_timeout, options_.account_call_timeout);
  // The code is a secret like a password, so it is listed for removal from any text the server
  // sends back.
  request.redact.push_back(otp);
  Outcome out = post_json(request, options_.account_call_timeout);
  if (!out.failure.empty()) return AuthResult::failure(out.failure);
  if (out.response->status == 200) return success_of(request, member_text(*out.data, "message"));
  return failure_of(request, truthy_member(*out.data, "message").value_or("Invalid OTP"));
}

bool AuthService::validate_session() { return check_session() == SessionCheck::valid; }

std::string AuthService::token_read_error() const {
  std::lock_guard lock(user_mutex_);
  return token_error_;
}

AuthService::SessionCheck AuthService::check_session() {
  {
    // Held for the token read only and released before the request, so a slow server does not
    // block loads, saves or token removals.
    std::lock_guard io(io_mutex_);
    if (token_unread_ && user()) load_session_locked();
    // A token that could not be read is not a session that is over.
    if (token_unread_ && user()) return SessionCheck::keyring_unavailable;
  }
  // One snapshot serves the whole check: its token is the one sent, and the pointer later tells
  // whether the session changed meanwhile.
  const UserPtr current = user();
  if (!current || !current->token || current->token->empty()) return SessionCheck::invalid;

  constexpr double grace = GRACE_PERIOD_DAYS * 86400.0;
  // The grace period is 7 * 86400 = 604800 seconds. A session validated 6 days ago (518400) is
  // valid without a request; at exactly 604800 the server is asked.
  if (current->last_validated && now_seconds() - *current->last_validated < grace) return SessionCheck::valid;

  // Sent directly and not through post_json, because this route answers by status alone and has no
  // JSON body to parse.
  http::Request request = http::Request::post(url_of(session_check_path_));
  request.set_header("User-Agent", std::string(BROWSER_USER_AGENT));
  request.set_header("Content-Type", "application/json");
  request.set_header("Authorization", "Bearer " + *current->token);
  request.redact.push_back(*current->token);
  request.timeouts(options_.session_check_timeout, options_.session_check_timeout);
  int status = 0;
  try {
    status = http::send(request).status;
  } catch (const std::exception&) {
    // Offline use is allowed for a session that was validated once, however long ago.
    return current->last_validated.has_value() ? SessionCheck::valid : SessionCheck::invalid;
  }
  // Only a 401 ends the session here. Another status, such as 500, keeps it but leaves
  // last_validated as it was, so the next check asks again.
  if (status == 401) return SessionCheck::invalid;
  if (status != 200) return SessionCheck::valid;

  std::lock_guard io(io_mutex_);
  // Only the profile that was checked is renewed; a sign-out or another sign-in meanwhile
  // wins.
  if (user() != current) return SessionCheck::valid;
  // Readers may still hold the old profile, so the new time goes into a copy that replaces it
  // whole.
  auto renewed = std::make_shared<UserProfile>(*current);
  renewed->last_validated = now_seconds();
  set_user(renewed);
  save_session_locked(*renewed);
  return SessionCheck::valid;
}

// ---------------------------------------------------------------------------------------
// The saved session

void AuthService::load_session() {
  std::lock_guard io(io_mutex_);
  load_session_locked();
}

void AuthService::load_session_profile() {
  std::lock_guard io(io_mutex_);
  load_session_locked(/*read_token=*/false);
}

void AuthService::load_session_locked(bool read_token) {
  // Taken before any slow step. If a sign-out raises the count from 0 to 1 while the file or the
  // store is being read, the comparisons below fail and the loaded profile is dropped.
  const std::uint64_t sign_outs = [&] {
    std::lock_guard f(file_mutex_);
    return sign_outs_;
  }();
  token_unread_ = false;
  std::error_code ec;
  // No file leaves user() as it is, while an unreadable or malformed one clears it.
  if (!std::filesystem::exists(session_file_, ec)) return;

  auto read = json_store::read(session_file_, nullptr);
  if (read.status != json_store::ReadStatus::Ok) {
    log::consolef("[Auth] Error loading session: {}", read.error);
    set_user(nullptr);
    return;
  }
  std::string why;
  auto profile = UserProfile::from_session_json(read.value, &why);
  if (!profile) {
    log::consolef("[Auth] Error loading session: {}", why);
    set_user(nullptr);
    return;
  }

  // Kept apart because the store's value may replace profile->token below, and the move at the end
  // depends on whether the file itself held a token.
  const std::optional<std::string> file_token = profile->token;
  if (!read_token) {
    // Set even when the file holds a token, so the next check_session goes to the store.
    token_unread_ = true;
    std::lock_guard f(file_mutex_);
    // Compared and published under one lock, so no sign-out can slip in between.
    if (sign_outs_ == sign_outs) set_user(std::make_shared<const UserProfile>(*profile));
    return;
  }
  // The token waits its turn at the credential store, as every key does.
  auto stored = [&] {
    SecretTurn turn;
    return store()->read(TOKEN_USER);
  }();
  {
    std::lock_guard lock(user_mutex_);
    token_error_ = stored.error;
  }
  if (!stored.ok()) {
    log::consolef("[Auth] Could not read the session token from the credential store: {}",
                  stored.error);
    // An older file's own copy still serves meanwhile.
    token_unread_ = !file_token;
  } else if (stored.value) {
    // The store's token wins over the file's. When the store has no entry, the file's copy stays,
    // or no token at all, and check_session then answers invalid.
    profile->token = stored.value;
  }

  auto loaded = std::make_shared<const UserProfile>(*profile);
  {
    // A sign-out while the store answered slowly wins: the session stays gone.
    std::lock_guard f(file_mutex_);
    if (sign_outs_ != sign_outs) return;
    set_user(loaded);
  }

  if (file_token) {
    // An older session file still holds the token: move it into the store, and clear it
    // from the file only once the store has accepted it, so a failing store never loses it.
    auto written = [&] {
      SecretTurn turn;
      // loaded->token has a value here: it began as file_token and could only be replaced by a
      // stored value.
      return store()->set(TOKEN_USER, *loaded->token);
    }();
    if (!written) {
      log::consolef("[Auth] Could not move the session token into the credential store: {}",
                    written.error);
      // The file keeps its token, so the next full load tries the move again.
      return;
    }
    std::lock_guard f(file_mutex_);
    // A sign-out meanwhile has removed the file, and writing now would bring it back.
    if (user() != loaded) return;
    json_store::write(session_file_, loaded->to_session_json(), session_write_options());
  }
}

void AuthService::save_session() {
  // This pointer also keeps the profile alive while save_session_locked works on a reference to
  // it.
  UserPtr current = user();
  if (!current) return;
  std::lock_guard io(io_mutex_);
  save_session_locked(*current);
}

void AuthService::save_session_locked(const UserProfile& profile) {
  std::error_code ec;
  std::filesystem::create_directories(session_file_.parent_path(), ec);
  if (profile.token) {
    auto written = [&] {
      SecretTurn turn;
      return store()->set(TOKEN_USER, *profile.token);
    }();
    // A store that refuses the token does not stop the save: the profile still goes to the file,
    // and the token serves from memory for this run.
    if (!written)
      log::consolef("[Auth] Could not save the session token to the credential store: {}",
                    written.error);
  }
  // Not after a sign-out (or another sign-in) that came while the store answered.
  std::lock_guard f(file_mutex_);
  // Compares addresses, not contents, so callers pass the object that user() holds. file_mutex_
  // stays held through the write, so a sign-out removes the file either before this test or after
  // the write.
  if (user().get() != &profile) return;
  json_store::write(session_file_, profile.to_session_json(), session_write_options());
}

AuthService::~AuthService() {
  std::lock_guard lock(forgetting_mutex_);
  // The removals run on this object, so they must end before its members go. They never take
  // forgetting_mutex_, so waiting with it held cannot deadlock.
  for (auto& f : forgetting_) f.wait();
}

std::pair<std::uint64_t, bool> AuthService::sign_out_now() {
  // Takes no io_mutex_, which a load or save may hold for as long as the store takes to answer.
  std::lock_guard f(file_mutex_);
  // Raised under the same lock as the removal, so a load already under way sees it before
  // publishing.
  const std::uint64_t number = ++sign_outs_;
  set_user(nullptr);
  bool file_removed = true;
  std::error_code ec;
  if (std::filesystem::exists(session_file_, ec)) {
    std::filesystem::remove(session_file_, ec);
    if (ec) {
      log::consolef("[Auth] Could not delete the session file: {}", ec.message());
      file_removed = false;
    }
  }
  return {number, file_removed};
}

void AuthService::forget_token(std::uint64_t number) {
  // Waits for a load or save under way, so a token it puts in the store is already there to be
  // removed.
  std::lock_guard io(io_mutex_);
  {
    std::lock_guard f(file_mutex_);
    // Signed in again since: the entry is the new session's token.
    if (number != sign_outs_ || user()) return;
  }
  token_unread_ = false;
  auto removed = [&] {
    SecretTurn turn;
    return store()->remove(TOKEN_USER);
  }();
  if (!removed)
    log::consolef("[Auth] Could not delete the session token from the credential store: {}",
                  removed.error);
}

bool AuthService::logout() {
  // The file goes first, whatever the store does; a failed token removal is logged and does not
  // change the result.
  const auto [number, file_removed] = sign_out_now();
  forget_token(number);
  return file_removed;
}

bool AuthService::logout_in_background() {
  const auto [number, file_removed] = sign_out_now();
  std::lock_guard lock(forgetting_mutex_);
  // A zero wait only asks whether a removal has ended; dropping the ended ones keeps the list from
  // growing with each sign-out.
  std::erase_if(forgetting_, [](const std::future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  // launch::async starts the thread now; a deferred task would run only once somebody waited for
  // it.
  forgetting_.push_back(std::async(std::launch::async, [this, number = number] { forget_token(number); }));
  return file_removed;
}

bool AuthService::sign_outs_finished(std::chrono::milliseconds wait) {
  // One deadline is shared by all: with a wait of 500 ms, three pending removals take 500 ms
  // together, not 1500. An empty list gives true at once.
  const auto until = std::chrono::steady_clock::now() + wait;
  std::lock_guard lock(forgetting_mutex_);
  for (auto& f : forgetting_)
    if (f.wait_until(until) != std::future_status::ready) return false;
  return true;
}

}  // namespace calderix::auth
