#pragma once
// Self-update: the version manifest on the update server, the package download and the
// hand-off to the updater program (_updater/updater.exe beside the executable), which
// waits for this process to end, unpacks the package over the installed files and starts
// the studio again.
//
// check_for_updates and download_update block; the dashboard runs them on a worker. None
// of the calls throws. The updater is a Windows program: elsewhere the hand-off runs its
// checks, reports that no updater exists and says the update must be installed by hand.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calderix {
class CancelToken;
}

namespace calderix::update {

using json = nlohmann::ordered_json;

// The update server is a setting of the build; CALDERIX_UPDATE_URL changes it.
inline constexpr std::string_view DEFAULT_UPDATE_SERVER = "https://account.calderix.app";
inline constexpr std::string_view UPDATE_PATH = "/update/calderix-client/";
inline constexpr std::string_view VERSION_FILE = "version.json";
inline constexpr std::string_view UPDATE_LOG_NAME = "calderix_update.log";
// Progress is reported once per this many bytes written (and at the end).
inline constexpr std::uint64_t DOWNLOAD_CHUNK = 1'048'576;
// A package download ends when nothing arrives for this long; while data flows it has no
// limit in all, so a slow link still gets its package.
inline constexpr std::chrono::milliseconds DOWNLOAD_IDLE_LIMIT{60'000};
inline constexpr std::chrono::milliseconds DOWNLOAD_CONNECT_LIMIT{30'000};

// UPDATE_BASE_URL: the server's address followed by UPDATE_PATH.
std::string update_base_url(std::string_view server = {});
// VERSION_FILE_URL: UPDATE_BASE_URL followed by "version.json".
std::string version_file_url(std::string_view server = {});

// Dot-separated whole numbers compared part by part; the longer list wins a tie of its
// common start. A remote value that is not a text, is empty, or has a part that is not a
// whole number (in either version) is not newer.
bool version_is_newer(const json& remote, std::string_view current);

// Whether a package may be fetched from `package_url`: verified HTTPS always; plain http
// only to a loopback host and only when the manifest itself came over plain http from
// loopback (a local or test server), never because a remote manifest asks for it.
bool package_url_allowed(std::string_view package_url, std::string_view manifest_url);

// The updater's arguments after its own path, in this order:
// --zip <package> --target <install folder> --exe <executable> --pid <process id>.
std::vector<std::string> updater_arguments(const std::filesystem::path& zip,
                                           const std::filesystem::path& target,
                                           const std::filesystem::path& exe, std::int64_t pid);

// One argument quoted for a Windows command line (the rules CommandLineToArgvW and the C
// runtime read back): quotes only when needed, backslashes doubled before a quote.
std::string quote_windows_argument(std::string_view arg);
// The program and its arguments as one Windows command line.
std::string windows_command_line(const std::filesystem::path& program,
                                 const std::vector<std::string>& args);

// Whether `exe` is the installed studio: the studio's own program ("calderix", with
// ".exe" on Windows) outside the source tree it was built from. Test programs and runs
// from a build folder inside the source tree are development runs.
bool is_installed_run(const std::filesystem::path& exe, const std::filesystem::path& source_dir);

// How a hand-off ended. Started is seen only when the process exit is replaced (tests).
enum class HandOffOutcome { Started, PackageMissing, DevelopmentRun, UpdaterMissing, LaunchFailed };

struct HandOffResult {
  HandOffOutcome outcome = HandOffOutcome::PackageMissing;
  // Whether another download and hand-off could succeed. False where no updater can run
  // (another platform, a development run, no updater program): the user has to install the
  // new version by hand.
  bool retry_may_work = false;
};

struct LaunchResult {
  bool started = false;
  std::int64_t pid = 0;  // the child's id when started
  std::string error;     // why not, when not
};

class UpdateManager {
 public:
  using ProgressCallback = std::function<void(double fraction)>;
  using Launcher =
      std::function<LaunchResult(const std::filesystem::path& program, const std::vector<std::string>& args)>;

  // What the hand-off takes from the running process; tests replace parts of it.
  struct HandOff {
    std::filesystem::path executable;  // empty: the running executable
    std::filesystem::path source_dir;  // empty: the source tree of this build
    std::int64_t pid = 0;              // 0: this process
    Launcher launch;                   // empty: the platform's (none outside Windows)
    std::function<void(int)> exit;     // empty: end the process at once, no handlers
  };

  struct Options {
    std::string server;  // empty: CALDERIX_UPDATE_URL, else DEFAULT_UPDATE_SERVER
    HandOff hand_off;
    std::chrono::milliseconds download_idle_limit = DOWNLOAD_IDLE_LIMIT;  // zero: none; tests shorten them
    std::chrono::milliseconds download_connect_limit = DOWNLOAD_CONNECT_LIMIT;
  };

  explicit UpdateManager(std::string current_version);
  UpdateManager(std::string current_version, Options options);
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  const std::string& current_version() const { return current_version_; }
  // The manifest of the last check that found a newer version.
  std::optional<json> update_info() const;
  // The downloaded package, once a download started writing one.
  std::optional<std::filesystem::path> temp_zip_path() const;
  const std::string& manifest_url() const { return version_file_url_; }

  // The manifest when it names a newer version, else nothing.
  std::optional<json> check_for_updates();
  // Downloads the package of the last found manifest into a new temporary .zip file; true
  // only when the whole package was written. `progress` gets the fraction received, when
  // the answer gives its length. The download ends when nothing arrives for the idle limit,
  // or within about a second of a cancel of `cancel`; either leaves no package file.
  bool download_update(const ProgressCallback& progress = {}, const CancelToken* cancel = nullptr);
  // Hands the package to the updater and ends the process; returns only when the hand-off
  // cannot happen (the reason is in the update log). A package that was found but could
  // not be handed over is deleted: a retry downloads a new one.
  HandOffResult apply_update();

  bool is_newer(const json& remote_version) const {
    return version_is_newer(remote_version, current_version_);
  }

  // Where the update log goes now: beside the package, else in the working folder.
  std::filesystem::path update_log_path() const;

 private:
  // Prints "[UpdateManager] <line>" and appends the line to the update log.
  void step(const std::string& line) const;

  std::string current_version_;
  Options options_;
  std::string version_file_url_;

  mutable std::mutex mutex_;
  std::optional<json> update_info_;
  std::optional<std::filesystem::path> temp_zip_path_;
};

}  // namespace calderix::update
