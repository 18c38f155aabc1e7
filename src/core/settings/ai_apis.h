#pragma once
// The settings dialog's files in the cache folder:
// - custom_ai_apis.json: a list of the custom AI APIs, each {id, name, api_key, endpoint,
//   description} (texts). The key is written empty: it lives in the credential store,
//   under the entry's id (names repeat: every new card is "New API"). Each account has a
//   list of its own (see custom_ai_apis_file); the list that earlier versions shared in the
//   cache folder goes to the account that owns the keys kept before accounts (the first
//   to sign in after the upgrade), as those keys do.
// - api_keys.json: an object from key name to text that earlier versions wrote; read only to
//   move its keys into the credential store.
//
// Reading is member by member: a member that is missing or not a text leaves only itself
// empty (one that is there is named in the read's problems, for the dialog to say), and an
// entry that is not an object is skipped.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace calderix::settings {

inline constexpr std::string_view custom_ai_apis_file_name = "custom_ai_apis.json";
inline constexpr std::string_view legacy_api_keys_file_name = "api_keys.json";

struct CustomAiApiEntry {
  std::optional<std::string> name;  // none: the entry has no name (the card numbers it)
  std::string id;  // empty: written by an earlier version, before entries had one
  std::string endpoint;
  std::string description;
  std::string api_key;  // in the file only when an earlier version wrote it there
};

// A member an entry holds that is not a text, so left empty: the entry's place in `entries`
// and why ("endpoint: 5 is not a text").
struct CustomAiApiProblem {
  std::size_t entry = 0;
  std::string why;
};

struct CustomAiApisRead {
  std::vector<CustomAiApiEntry> entries;
  std::vector<CustomAiApiProblem> problems;
  std::string error;  // set when the file exists but could not be read as a list
  // A list that does not parse: where its copy is kept (the file stays until it is fixed).
  std::filesystem::path kept_copy;
  bool unparsed = false;
  bool exists = false;
};

CustomAiApisRead read_custom_ai_apis(const std::filesystem::path& file);

// The account's list in the cache folder (accounts/<account, percent-encoded>/custom_ai_apis.json);
// without an account, the shared list of earlier versions.
std::filesystem::path custom_ai_apis_file(const std::filesystem::path& cache_dir, const std::string& account);

// The list written whole, each key as given (empty unless it could not be moved to the
// credential store). False with `error` when the write failed, or when the file there does
// not parse (written over, the list it holds would be lost).
bool write_custom_ai_apis(const std::filesystem::path& file, const std::vector<CustomAiApiEntry>& entries,
                          std::string* error = nullptr);

// A Save of the dialog: what it shows put over the list as the file holds it now, under the
// file's lock, entry by entry (by id). Entries of `read` (the list as the dialog read or last
// wrote it) that `shown` lacks are removed, members it changed are set, entries new to it are
// added at the end (where the dialog adds them); an entry another writer added, and every member the
// dialog left alone, stay as the file holds them. An entry another writer removed stays removed
// (its id put in `left_removed`) unless the dialog changed it, a member or its key (`keys_changed`,
// by id): then the user's edit wins and it is written back whole at the end. Entries without an
// id are those of an earlier version the dialog read and gave ids: they are replaced by the
// dialog's. Refused like write_custom_ai_apis while the file does not parse.
bool save_custom_ai_apis(const std::filesystem::path& file, const std::vector<CustomAiApiEntry>& shown,
                         const std::vector<CustomAiApiEntry>& read, std::string* error = nullptr,
                         const std::set<std::string>& keys_changed = {},
                         std::vector<std::string>* left_removed = nullptr);

// Empties the `api_key` of the entries at these places of the list (their keys are in the
// credential store now); every other member stays as it is.
bool clear_custom_ai_api_keys(const std::filesystem::path& file, const std::vector<std::size_t>& indexes);

// The non-empty texts of the legacy key file; none when the file is missing.
std::optional<std::map<std::string, std::string>> read_legacy_api_keys(const std::filesystem::path& file);

// Takes these keys out of the legacy file; the file goes once no non-empty text is left in it.
void remove_legacy_api_keys(const std::filesystem::path& file, const std::vector<std::string>& names);

}  // namespace calderix::settings
