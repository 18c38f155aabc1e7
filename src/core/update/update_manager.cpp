/*
 * Looks up a version manifest on an update server, downloads the package it names to a temporary
 * zip, and hands that zip to a separate updater program before this process exits. The calls go in
 * that order: check_for_updates stores the manifest that download_update reads, and
 * download_update stores the zip path that apply_update and the step log read. Both values are
 * shared under mutex_. The free functions hold the rules that need no state: version order,
 * allowed package addresses, Windows quoting and what counts as an installed run.
 */
#include "core/update/update_manager.h"

#include "core/config.h"
#include "core/util/cancel.h"
#include "core/util/error.h"
#include "core/util/http_client.h"
#include "core/util/ids.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/time_util.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#ifdef _WIN32
#define NOMINMAX
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace calderix::update {

namespace fs = std::filesystem;

namespace {

// Paths as UTF-8 text on every platform (path::string() is the ANSI code page on Windows).
std::string utf8(const fs::path& p) {
  // The copy through iterators works whether u8string() yields char or, from C++20, char8_t.
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

const log::Logger& logger() {
  // Created on first use, so it does not depend on the initialization order of statics in other
  // source files.
  static const log::Logger instance = log::get_logger("core.update_manager");
  return instance;
}

// The parts of a version as digit texts without leading zeros; nullopt when a part is
// not a whole number.
std::optional<std::vector<std::string>> version_parts(std::string_view text) {
  // "1.02.0" gives {"1", "2", "0"}. An empty part ("", "1..2", "1.") or any character other than a
  // digit ("1.2-beta") rejects the whole text, not just that part.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    // A part of zeros alone has no such position and becomes "0", so no part is ever an empty
    // text.
    std::size_t nz = part.find_first_not_of('0');
    parts.emplace_back(nz == std::string_view::npos ? "0" : std::string(part.substr(nz)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Compares whole numbers of any length written without leading zeros.
int compare_numbers(const std::string& a, const std::string& b) {
  // Without leading zeros the longer number is the larger one: "10" beats "9" on length alone.
  // Equal lengths compare as text, digit by digit, so nothing is converted and nothing can
  // overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Both fields are lower case and stay empty when the address has no "://". The host carries no
// user part and no port, and an IPv6 host keeps its brackets.
struct SchemeHost {
  std::string scheme;
  std::string host;
};

SchemeHost scheme_host(std::string_view url) {
  SchemeHost out;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return out;
  out.scheme.assign(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The path, query and fragment go first, so an '@' or ':' inside them is not taken for part of
  // the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    // An IPv6 address contains colons itself, so it ends at the bracket: "[::1]:80" gives "[::1]".
    // Without a closing bracket npos + 1 wraps to 0 and the host stays empty.
    out.host.assign(rest.substr(0, rest.find(']') + 1));
  } else {
    out.host.assign(rest.substr(0, rest.find(':')));
  }
  out.scheme = text::ascii_lower(out.scheme);
  out.host = text::ascii_lower(out.host);
  return out;
}

// Expects a host as scheme_host returns it, lower case and with brackets around IPv6. Only four
// dotted numbers beginning with 127 match, so a name such as "127.example.com" does not.
bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  auto parts = version_parts(host);  // dotted digits
  return parts && parts->size() == 4 && (*parts)[0] == "127";
}

bool plain_http_to_loopback(std::string_view url) {
  auto sh = scheme_host(url);
  return sh.scheme == "http" && is_loopback(sh.host);
}

fs::path running_executable() {
#ifdef _WIN32
  // 32768 characters is room for the longest extended Windows path and its terminator. If the call
  // fails it returns 0, the path becomes empty, and is_installed_run then answers false.
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return fs::path(buffer);
#else
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
#endif
}

std::int64_t this_process_id() {
#ifdef _WIN32
  return static_cast<std::int64_t>(GetCurrentProcessId());
#else
  return static_cast<std::int64_t>(::getpid());
#endif
}

#ifdef _WIN32
std::wstring widen(const std::string& utf8) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here. With an
  // explicit length the count includes no terminator, and the result has exactly n characters.
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

LaunchResult platform_launch(const fs::path& program, const std::vector<std::string>& args) {
  // Has to be a writable buffer of its own, because CreateProcessW may modify the command line it
  // is given.
  std::wstring command = widen(windows_command_line(program, args));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  const std::wstring folder = program.parent_path().wstring();
  if (!CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr, folder.c_str(),
                      &startup, &info))
    return {false, 0, fmt::format("CreateProcess failed with error {}", GetLastError())};
  LaunchResult result{true, static_cast<std::int64_t>(info.dwProcessId), {}};
  // Closing the handles does not end the new process; keeping them open would leak them when the
  // caller goes on running.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return result;
}
#else
// Always fails, so apply_update can get past the launch here only with a launch function in the
// hand-off options.
LaunchResult platform_launch(const fs::path&, const std::vector<std::string>&) {
  return {false, 0, "no updater exists on this platform (updater.exe is a Windows program)"};
}
#endif

[[noreturn]] void exit_now(int code) {
  // _Exit runs no destructors or exit handlers and need not flush open C streams, so they are
  // flushed first.
  std::fflush(nullptr);
  std::_Exit(code);
}

// A new, empty file with the suffix ".zip" in the system's temporary folder.
std::optional<fs::path> make_temp_zip(std::string* error) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) {
    *error = fmt::format("no temporary folder: {}", ec.message());
    return std::nullopt;
  }
  // A failed open means a name already taken or an unusable folder. A fresh random name is tried
  // each time, and after 20 attempts the error is reported instead of looping forever.
  for (int attempt = 0; attempt < 20; ++attempt) {
    fs::path candidate = dir / fmt::format("calderix_update_{}.zip", random_hex(8));
    // "x": fail when it exists, so two downloads never share a file.
#ifdef _WIN32
    std::FILE* f = _wfopen(candidate.wstring().c_str(), L"wbx");
#else
    std::FILE* f = std::fopen(candidate.c_str(), "wbx");
#endif
    if (f) {
      // The empty file stays on disk to keep the name reserved. The caller owns it and has to
      // remove it if the download fails.
      std::fclose(f);
      return candidate;
    }
  }
  *error = fmt::format("cannot create a temporary file in {}", utf8(dir));
  return std::nullopt;
}

}  // namespace

std::string update_base_url(std::string_view server) {
  std::string base = server.empty() ? http::service_url("update", DEFAULT_UPDATE_SERVER) : std::string(server);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(UPDATE_PATH);
}

std::string version_file_url(std::string_view server) {
  return update_base_url(server) + std::string(VERSION_FILE);
}

// Anything that cannot be compared counts as not newer: a value that is not a string, an empty
// text, or a version on either side that version_parts rejects.
bool version_is_newer(const json& remote, std::string_view current) {
  if (!remote.is_string()) return false;
  const auto& text = remote.get_ref<const std::string&>();
  if (text.empty()) return false;
  auto r = version_parts(text);
  auto c = version_parts(current);
  if (!r || !c) return false;
  // The first differing part decides: 1.10 is newer than 1.9 because 10 > 9, and later parts are
  // not looked at.
  for (std::size_t i = 0; i < std::min(r->size(), c->size()); ++i) {
    int cmp = compare_numbers((*r)[i], (*c)[i]);
    if (cmp != 0) return cmp > 0;
  }
  // With all shared parts equal, the version with more parts wins: 1.2.1 is newer than 1.2.
  return r->size() > c->size();
}

// Plain http passes only when both the package and the manifest come from this machine, so a
// manifest fetched from a remote server cannot point to an http package, not even a local one.
bool package_url_allowed(std::string_view package_url, std::string_view manifest_url) {
  if (scheme_host(package_url).scheme == "https") return true;
  return plain_http_to_loopback(package_url) && plain_http_to_loopback(manifest_url);
}

std::vector<std::string> updater_arguments(const fs::path& zip, const fs::path& target,
                                           const fs::path& exe, std::int64_t pid) {
  // Each flag is followed by its value as a separate element; quoting is left to
  // windows_command_line.
  return {"--zip", utf8(zip), "--target", utf8(target), "--exe", utf8(exe), "--pid", std::to_string(pid)};
}

std::string quote_windows_argument(std::string_view arg) {
  // An empty argument still needs quotes, or it would vanish from the command line and shift the
  // ones after it.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  // Backslashes are held back until the next character is known, since Windows programs read them
  // as escapes only in front of a quote.
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each held backslash is doubled and one more escapes the quote itself: one backslash before
      // a quote becomes three.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windows_command_line(const fs::path& program, const std::vector<std::string>& args) {
  std::string line = quote_windows_argument(utf8(program));
  for (const auto& a : args) line += " " + quote_windows_argument(a);
  return line;
}

// True for a program named calderix, in any letter case, that lies outside the source tree. An
// empty exe path, meaning the program could not be located, counts as not installed.
bool is_installed_run(const fs::path& exe, const fs::path& source_dir) {
  if (exe.empty()) return false;
  if (text::ascii_lower(exe.stem().string()) != "calderix") return false;
  if (source_dir.empty()) return true;
  std::error_code ec;
  // Resolves links and ".." so that two spellings of one folder compare equal; if that fails, the
  // path is only tidied as text.
  fs::path e = fs::weakly_canonical(exe, ec);
  if (ec) e = exe.lexically_normal();
  fs::path s = fs::weakly_canonical(source_dir, ec);
  if (ec) s = source_dir.lexically_normal();
  // With the source tree at /src, /src/build/calderix gives "build/calderix" and is inside, while
  // /opt/calderix gives "../opt/calderix" and is outside. Paths with no relative form, such as
  // those on different drives, give an empty result and count as outside.
  auto rel = e.lexically_relative(s);
  const bool inside = !rel.empty() && *rel.begin() != "..";
  return !inside;
}

// ---------------------------------------------------------------------------------------

UpdateManager::UpdateManager(std::string current_version)
    : UpdateManager(std::move(current_version), Options{}) {}

// The address is built from the member options_, as the parameter has been moved from by then.
// This needs options_ to be declared before version_file_url_ in the class.
UpdateManager::UpdateManager(std::string current_version, Options options)
    : current_version_(std::move(current_version)),
      options_(std::move(options)),
      version_file_url_(version_file_url(options_.server)) {}

// Returns a copy made under the lock, so a later check can replace the stored manifest while the
// caller still reads its own.
std::optional<json> UpdateManager::update_info() const {
  std::lock_guard lock(mutex_);
  return update_info_;
}

std::optional<fs::path> UpdateManager::temp_zip_path() const {
  std::lock_guard lock(mutex_);
  return temp_zip_path_;
}

// Returns the manifest only when its version is newer. Failures also give nullopt and are told
// apart from "no update" only in the log. Neither case clears a manifest stored by an earlier
// check.
std::optional<json> UpdateManager::check_for_updates() {
  try {
    http::Response response = http::send(http::Request::get(version_file_url_));
    if (response.status != 200) {
      log::consolef("[UpdateManager] Failed to check. Status: {}", response.status);
      return std::nullopt;
    }
    auto parsed = response.parse_json();
    if (parsed.error == json_limits::ParseError::TooDeep)
      throw Error::upstream(0, fmt::format("the manifest is nested too deeply (more than {} levels)",
                                           json_limits::MAX_DEPTH));
    auto& manifest = parsed.value;
    if (!manifest) throw Error::upstream(0, "the manifest is not JSON");
    if (!manifest->is_object()) throw Error::upstream(0, "the manifest is not a JSON object");
    // A manifest without a version yields null, which is logged as "null" and is never newer.
    const json remote = manifest->value("version", json(nullptr));
    const std::string remote_text = remote.is_string() ? remote.get<std::string>() : remote.dump();
    if (is_newer(remote)) {
      log::consolef("[UpdateManager] New version found: {} (current: {})", remote_text, current_version_);
      std::lock_guard lock(mutex_);
      update_info_ = *manifest;
      return manifest;
    }
    log::consolef("[UpdateManager] No update. Remote: {}, Current: {}", remote_text, current_version_);
    return std::nullopt;
  } catch (const std::exception& e) {
    log::consolef("[UpdateManager] Exception checking updates: {}", e.what());
    logger().error(fmt::format("Failed to check for updates: {}", e.what()));
    return std::nullopt;
  }
}

// Blocks until the transfer ends. Returns false at once if no check has stored a manifest or it
// has no usable package_url; true means a 200 answer was received and temp_zip_path_ names the
// file.
bool UpdateManager::download_update(const ProgressCallback& progress, const CancelToken* cancel) {
  std::optional<json> info = update_info();
  if (!info) return false;
  auto it = info->find("package_url");
  if (it == info->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return false;
  const std::string url = it->get<std::string>();

  // The package is code we are about to run.
  if (!package_url_allowed(url, version_file_url_)) {
    logger().error(fmt::format("Failed to download update: the package address {} is not https",
                               http::redact_url(url)));
    return false;
  }

  std::optional<fs::path> target;
  // Another status makes no package, so the path of an earlier download stays.
  const std::optional<fs::path> previous = temp_zip_path();
  // Undoes the attempt: deletes the new file and puts back the path that was stored before it.
  auto forget_new_file = [&] {
    std::error_code ec;
    if (target) fs::remove(*target, ec);
    std::lock_guard lock(mutex_);
    temp_zip_path_ = previous;
  };
  try {
    std::string error;
    target = make_temp_zip(&error);
    if (!target) throw Error::internal(error);
    // The exchange has no limit in all: it ends when nothing arrives for the idle limit
    // (a watch below, woken by every piece) or on the user's cancel.
    using Clock = std::chrono::steady_clock;
    // Starts at the current time, so the wait for a connection and the first byte also counts
    // towards the idle limit.
    std::atomic<Clock::rep> last_piece{Clock::now().time_since_epoch().count()};
    std::uint64_t last_reported = 0;
    http::ProgressCallback on_piece = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
      last_piece.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      // Progress is reported at most once per DOWNLOAD_CHUNK bytes, plus once at the end. If the
      // server gives no total there is no fraction to report, and the callback is not called.
      if (progress && total && *total > 0 &&
          (received - last_reported >= DOWNLOAD_CHUNK || received == *total)) {
        last_reported = received;
        progress(static_cast<double>(received) / static_cast<double>(*total));
      }
      return true;
    };
    {
      std::lock_guard lock(mutex_);
      temp_zip_path_ = *target;
    }
    // The request takes a single cancel token, so the watch thread forwards both reasons into this
    // one, and `silent` records which it was.
    CancelToken stop;  // the user's cancel or the silence
    std::atomic<bool> silent{false};
    CancelToken done;
    const auto idle = options_.download_idle_limit;
    std::thread watch([&] {
      // A quarter of the idle limit, kept between 10 and 250 ms: a limit of 400 ms is checked
      // every 100 ms, one of 30 s every 250 ms. This also bounds how late the user's cancel is
      // noticed.
      const auto tick = std::clamp<std::chrono::milliseconds>(idle / 4, std::chrono::milliseconds(10),
                                                              std::chrono::milliseconds(250));
      while (!done.wait_for(tick)) {
        const Clock::time_point last{Clock::duration(last_piece.load(std::memory_order_relaxed))};
        if (cancel && cancel->cancelled()) {
          stop.cancel();
          return;
        }
        // An idle limit of 0 turns the silence check off; the user's cancel still works.
        if (idle.count() > 0 && Clock::now() - last >= idle) {
          silent = true;
          stop.cancel();
          return;
        }
      }
    });
    // Covers exceptions that bypass the calls to end_watch: destroying a thread that is still
    // joinable would terminate the program. It is declared after `done` and `watch`, so it runs
    // before they are destroyed.
    struct EndWatch {
      CancelToken& done;
      std::thread& watch;
      ~EndWatch() {
        done.cancel();
        if (watch.joinable()) watch.join();
      }
    } end_watch_on_exit{done, watch};
    const auto end_watch = [&] {
      done.cancel();
      if (watch.joinable()) watch.join();
    };
    http::Request request = http::Request::get(url);
    request.timeouts(options_.download_connect_limit, std::chrono::milliseconds(0));
    request.cancel = &stop;
    std::optional<http::Response> response;
    try {
      response = http::download(request, *target, on_piece);
    } catch (const http::Error& e) {
      // Joining first makes the value of `silent` final before it is read below.
      end_watch();
      if (e.transport_kind() == http::ErrorKind::Status) {  // another status: nothing to log
        forget_new_file();
        return false;
      }
      // A silent connection also arrives as Cancelled, so `silent` is what separates it from the
      // user's choice and sends it on to the error log.
      if (e.transport_kind() == http::ErrorKind::Cancelled && !silent) {  // the user's choice
        forget_new_file();
        step("Download cancelled");
        return false;
      }
      std::error_code ec;
      if (target) fs::remove(*target, ec);
      logger().error(fmt::format("Failed to download update: {}",
                                 silent ? fmt::format("nothing received for {} ms", idle.count()) : std::string(e.what())));
      return false;
    }
    end_watch();
    if (response->status != 200) {
      // Another success status (206, ...) is not the package.
      forget_new_file();
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    std::error_code ec;
    // `target` is empty when creating the temporary file was itself what failed.
    if (target) fs::remove(*target, ec);
    logger().error(fmt::format("Failed to download update: {}", e.what()));
    return false;
  }
}

// The log lies beside the package while one is known and in the work folder otherwise, so its
// place can change when the stored path does.
fs::path UpdateManager::update_log_path() const {
  auto zip = temp_zip_path();
  fs::path dir = zip ? zip->parent_path() : config::work_dir();
  return dir / std::string(UPDATE_LOG_NAME);
}

// Reaches mutex_ through update_log_path and temp_zip_path, so callers must not hold it.
void UpdateManager::step(const std::string& line) const {
  log::console("[UpdateManager] " + line);
  // Opened and closed for every line, so each one is written out before exit_now, which would not
  // flush a C++ stream.
  std::ofstream out(update_log_path(), std::ios::app | std::ios::binary);
  if (!out) return;  // the log is a help, never a reason to stop
  out << format_local(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S") << " " << line << "\n";
}

// Checks the package, the kind of run and the updater before launching. It returns only on failure
// or when the options supply an exit function; otherwise the process ends here.
HandOffResult UpdateManager::apply_update() {
  const HandOff& h = options_.hand_off;
  const auto zip = temp_zip_path();
  step("apply_update() called");
  step(fmt::format("Package: {}", zip ? utf8(*zip) : std::string("None")));
  std::error_code ec;
  // A package the updater will never get is only clutter in the temporary folder.
  auto give_up = [&](HandOffOutcome outcome, bool retry) {
    // `retry` tells the caller whether another attempt makes sense. The package is removed either
    // way, so a retry needs a new download. The stored path is cleared only if it is still this
    // zip, which keeps one set by a later download.
    if (!retry) step("The new version has to be installed by hand");
    std::error_code rm;
    if (fs::remove(*zip, rm)) step(fmt::format("Removed the update package {}", utf8(*zip)));
    {
      std::lock_guard lock(mutex_);  // the log stays beside the package it speaks of
      if (temp_zip_path_ == zip) temp_zip_path_.reset();
    }
    return HandOffResult{outcome, retry};
  };
  if (!zip || !fs::exists(*zip, ec)) {
    step("ERROR: Update package not found");
    // Does not go through give_up, which dereferences zip and would have nothing to remove.
    return {HandOffOutcome::PackageMissing, true};
  }

  const fs::path exe = h.executable.empty() ? running_executable() : h.executable;
  const fs::path source_dir = h.source_dir.empty() ? fs::path(CALDERIX_SOURCE_DIR) : h.source_dir;
  const bool installed = is_installed_run(exe, source_dir);
  step(fmt::format("Executable: {}", utf8(exe)));
  step(fmt::format("Source tree of this build: {}", utf8(source_dir)));
  step(fmt::format("Installed run: {}", installed ? "yes" : "no (not the studio's program, or inside the source tree)"));
  if (!installed) {
    step("Cannot apply update in dev mode");
    return give_up(HandOffOutcome::DevelopmentRun, false);
  }

  // The updater is expected in a fixed place below the program's own folder, and that same folder
  // is the target it is given.
  const fs::path target = exe.parent_path();
  const fs::path updater = target / "_updater" / "updater.exe";
  const bool updater_exists = fs::is_regular_file(updater, ec);
  step(fmt::format("Exe path: {}", utf8(exe)));
  step(fmt::format("Target dir: {}", utf8(target)));
  step(fmt::format("Updater path: {}", utf8(updater)));
  step(fmt::format("Updater exists: {}", updater_exists ? "True" : "False"));
  if (!updater_exists) {
    step(fmt::format("ERROR: updater.exe not found at {}", utf8(updater)));
#ifndef _WIN32
    step("No updater exists on this platform: updater.exe is a Windows program; install the new version by hand");
#endif
    return give_up(HandOffOutcome::UpdaterMissing, false);
  }

  // A pid of 0 in the options means this process.
  const std::int64_t pid = h.pid != 0 ? h.pid : this_process_id();
  step("Launching updater...");
  step(fmt::format("  Zip: {}", utf8(*zip)));
  step(fmt::format("  Target: {}", utf8(target)));
  step(fmt::format("  Exe: {}", utf8(exe)));
  step(fmt::format("  PID: {}", pid));

#ifdef _WIN32
  const bool can_launch = true;
#else
  // Passed on as `retry` when the launch fails: without a launch function another attempt here
  // would fail the same way.
  const bool can_launch = static_cast<bool>(h.launch);  // no updater program runs here
#endif
  LaunchResult launched;
  try {
    const auto args = updater_arguments(*zip, target, exe, pid);
    // An exception from the launch function becomes a failed launch, so the package is still
    // cleaned up and the caller gets a result.
    launched = h.launch ? h.launch(updater, args) : platform_launch(updater, args);
  } catch (const std::exception& e) {
    launched = {false, 0, e.what()};
  }
  if (!launched.started) {
    step(fmt::format("ERROR: Failed to launch updater: {}", launched.error));
    return give_up(HandOffOutcome::LaunchFailed, can_launch);
  }
  step(fmt::format("Updater launched with PID: {}", launched.pid));
  step("Exiting main app...");
  // A supplied exit function may return, so the outcome is reported after it; exit_now never
  // returns, which is why no return follows it.
  if (h.exit) {
    h.exit(0);
    return {HandOffOutcome::Started, false};
  }
  exit_now(0);
}

}  // namespace calderix::update
