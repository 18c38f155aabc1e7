#pragma once
// The account service: the signed-in user, the session kept between runs (the profile in
// user_session.json, the token only in the credential store) and the account server's
// sign-in, registration, one-time-code and session-check calls.
//
// Network calls block; the UI runs them on a worker and marshals the result back. None of
// them throws: sign-in, registration and the code calls return an AuthResult, the session
// check true or false. Nothing here ever logs or prints a token or a password.
//
// `user()` may be read from any thread while another one signs in, out or reloads: the
// profile is an immutable object swapped whole under a lock, so a reader holds either the
// old profile or the new one.
#include "core/auth/user_profile.h"
#include "core/util/secrets.h"
#include "core/util/time_util.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace calderix::auth {

inline constexpr std::string_view SERVICE_NAME = "Calderix";
inline constexpr std::string_view TOKEN_USER = "user_token";
inline constexpr int GRACE_PERIOD_DAYS = 7;

// The session check's whole exchange.
inline constexpr std::chrono::milliseconds SESSION_CHECK_TIMEOUT{5'000};
// Sign-in, registration and the two code calls: bounded so a silent server cannot keep a
// button spinning.
inline constexpr std::chrono::milliseconds ACCOUNT_CALL_TIMEOUT{30'000};

inline constexpr std::string_view BROWSER_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// Result of sign-in, registration and the code calls.
struct AuthResult {
  bool ok = false;
  std::string error;                   // failure text; empty on success
  std::optional<std::string> message;  // the server's message, where the call has one

  static AuthResult success(std::optional<std::string> message = std::nullopt) {
    return {true, {}, std::move(message)};
  }
  static AuthResult failure(std::string error) { return {false, std::move(error), std::nullopt}; }
};

using UserPtr = std::shared_ptr<const UserProfile>;

// The name the account's keys are filed under: the username, else the e-mail, else the id.
std::string secrets_account(const UserProfile& user);

class AuthService {
 public:
  struct Options {
    std::string base_url;            // empty: account_base_url()
    std::string session_check_path;  // empty: session_check_path()
    std::filesystem::path session_file;  // empty: config::cache_dir() / "user_session.json"
    std::shared_ptr<SecretStore> secrets;  // null: secret_store() at each use
    const Clock* clock = nullptr;          // null: the real clock
    std::chrono::milliseconds session_check_timeout = SESSION_CHECK_TIMEOUT;
    std::chrono::milliseconds account_call_timeout = ACCOUNT_CALL_TIMEOUT;
    bool load_session = true;  // read the saved session while constructing
    // With load_session: read only the session file while constructing, and the token from
    // the credential store at the first check_session (on the caller's worker), so a locked
    // keyring never holds the start.
    bool token_at_check = false;
    // Files the process-wide secret_store() under the signed-in account, so every key is
    // that account's (the process-wide service does).
    bool file_secrets_by_account = false;
  };

  // The process-wide service; the first call builds it with default options and loads the
  // saved session.
  static AuthService& instance();

  // A service of its own (tests, tools). Production code uses instance().
  explicit AuthService(Options options);
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;
  // Waits for the token removals of sign-outs still under way.
  ~AuthService();

  // The signed-in profile, or null.
  UserPtr user() const;

  AuthResult login(const std::string& email, const std::string& password);
  AuthResult register_user(const std::string& name, const std::string& username,
                           const std::string& email, const std::string& password,
                           bool auto_verify = true);
  AuthResult send_otp(const std::string& email, const std::string& name = "");
  AuthResult verify_otp(const std::string& email, const std::string& otp);

  // The restored session's check. `keyring_unavailable`: the token could not be read from
  // the credential store (locked, or it did not answer): the session is neither valid nor
  // invalid, and stays as saved. Reads the token first when it was not read yet or its read
  // failed. Never signs out by itself.
  enum class SessionCheck { valid, invalid, keyring_unavailable };
  SessionCheck check_session();
  // True when the restored session may be used (check_session() says valid).
  bool validate_session();

  // Clears the session in memory, on disk and in the credential store. False when the
  // session file could not be removed (a read-only cache folder): the next start would
  // find it again.
  bool logout();
  // The same without waiting for the credential store: the session goes from memory and
  // disk at once (a check running meanwhile never brings it back), and the token is removed
  // on a thread of its own once the store answers, unless the user signed in again since.
  // What logout returns.
  bool logout_in_background();
  // Whether the token removals of earlier sign-outs have ended, waiting at most `wait`. A
  // closing studio asks it rather than wait in the destructor: a removal held by a keyring
  // prompt nobody answers would hold the process until the store's own time-out.
  bool sign_outs_finished(std::chrono::milliseconds wait);

  // Reads the saved session (file and credential store) into user(); callable from any
  // thread.
  void load_session();
  // The session file only, into user(); the token is read by the next check_session.
  void load_session_profile();
  // The error of the last read of the session token; empty when it was read (or not tried).
  std::string token_read_error() const;
  // Writes the current profile to the session file and its token to the credential store.
  void save_session();

  const std::filesystem::path& session_file() const { return session_file_; }
  std::string url_of(std::string_view path) const;

 private:
  std::shared_ptr<SecretStore> store() const;
  double now_seconds() const;
  void set_user(UserPtr user);
  // Both with io_mutex_ held.
  void load_session_locked(bool read_token = true);
  void save_session_locked(const UserProfile& profile);
  // The session leaves memory and disk; the number of this sign-out, and whether the file went.
  std::pair<std::uint64_t, bool> sign_out_now();
  // Removes the token of sign-out `number` unless a sign-in came after it.
  void forget_token(std::uint64_t number);

  Options options_;
  std::string base_url_;
  std::string session_check_path_;
  std::filesystem::path session_file_;

  mutable std::mutex user_mutex_;
  UserPtr user_;
  // Serialises reads and writes of the session file and the store entry.
  std::mutex io_mutex_;
  // With io_mutex_ held: the token still has to be read (not tried, or the store failed).
  bool token_unread_ = false;
  std::string token_error_;  // guarded by user_mutex_
  // Guards the session file's writes and removal against a sign-out, and counts sign-outs:
  // what a slow store call began before a sign-out is not saved after it.
  std::mutex file_mutex_;
  std::uint64_t sign_outs_ = 0;
  std::mutex forgetting_mutex_;
  std::vector<std::future<void>> forgetting_;
};

}  // namespace calderix::auth
