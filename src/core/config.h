#pragma once
// Configuration constants: version text and the folders the studio works in.
// Tests point the folders at temporary ones with the set_*_for_testing calls.
#include <filesystem>
#include <string>
#include <string_view>

namespace calderix::config {

inline constexpr const char* APP_VERSION = "26.01.10";

// The folder that holds the executable (root of locales/, assets/, .cache/, user_data/).
std::filesystem::path base_dir();
// base_dir()/assets, base_dir()/locales.
std::filesystem::path assets_dir();
std::filesystem::path locales_dir();
// base_dir()/.cache; created (one level) the first time it is asked for when missing.
std::filesystem::path cache_dir();
// base_dir()/.cache/settings.json
std::filesystem::path settings_file();

// Several services address the cache relative to the working folder (".cache/...").
// The working folder is base_dir() (main enters it at start, work_in_base_dir); work_dir()
// is the process's current folder unless a test set one.
std::filesystem::path work_dir();
std::filesystem::path work_cache_dir();  // work_dir()/.cache, created when missing

// The user's home folder ($HOME, else the passwd entry).
std::filesystem::path home_dir();
// A path as the user types it in a shell: a leading "~/" (or "~" alone) is the home folder
// ("~//x" too); any other path as it is.
std::filesystem::path user_path(const std::string& text);

// The program to run for a media tool ("ffmpeg", "ffprobe", "yt-dlp"): the environment's
// CALDERIX_<NAME> (upper case, '-' as '_'), else settings.json "program_paths"."<name>",
// else the bare name, looked up on PATH by the process runner (settings::program_path).
// Users may point at a newer build than the system's (Debian's yt-dlp ages fast).
std::string program_path(std::string_view name);

// Called once by main with argv[0]; without it base_dir() is the executable's folder
// read from /proc/self/exe.
void init_from_executable(const char* argv0);

// Makes base_dir() the process's current folder (main, at start): a desktop launcher starts
// programs in the home folder, and the files addressed relative to the working folder
// (api_port.json, the output folders, user_data/) must land beside the executable with the
// rest. False with the cause in `error` when the folder cannot be entered.
bool work_in_base_dir(std::string* error = nullptr);

void set_base_dir_for_testing(const std::filesystem::path& dir);
void set_work_dir_for_testing(const std::filesystem::path& dir);
void set_home_dir_for_testing(const std::filesystem::path& dir);
// Back to the defaults.
void reset_dirs_for_testing();

}  // namespace calderix::config
