#pragma once
// Where the account server lives. Both values are deployment settings: the build default
// below, changed by the environment (CALDERIX_ACCOUNT_URL for the address,
// CALDERIX_ACCOUNT_SESSION_PATH for the session-check route) or by a caller's options.
#include <string>
#include <string_view>

namespace calderix::auth {

inline constexpr std::string_view DEFAULT_ACCOUNT_URL = "https://account.calderix.app";
// Answers 200 for a valid bearer token and 401 for a refused one; no body either way.
inline constexpr std::string_view DEFAULT_SESSION_CHECK_PATH = "/api/user/check-session.php";

inline constexpr std::string_view VALIDATE_PATH = "/api/user/validate-user.php";
inline constexpr std::string_view CREATE_USER_PATH = "/api/user/create-user.php";
inline constexpr std::string_view SEND_OTP_PATH = "/api/user/send-otp.php";
inline constexpr std::string_view VERIFY_OTP_PATH = "/api/user/verify-otp.php";

// The account server's base address without a trailing slash.
std::string account_base_url();
// The session-check route, always starting with "/".
std::string session_check_path();

}  // namespace calderix::auth
