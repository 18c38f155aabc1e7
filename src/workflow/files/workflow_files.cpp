/*
 * Saves, restores and exports workflow documents while keeping secret settings out of the files. A
 * quick save scrubs the document, moves what the scrubber changed into the credential store and
 * records those entries in an index; a quick load reads the file and uses the index to put the
 * values back. Both sides must agree on the entry names and on values being stored as JSON text.
 * An export is scrubbed too, but keeps the removed values nowhere.
 */
#include "workflow/files/workflow_files.h"

#include <fmt/format.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/util/error.h"
#include "core/util/json_fields.h"
#include "core/util/json_limits.h"
#include "core/util/json_store.h"
#include "workflow/review/secret_scrubber.h"

namespace calderix::workflow {

namespace {

namespace fs = std::filesystem;

// The credential store entries of the quick-save file: one per node and setting, and an
// index naming them, so a later save can remove the ones it no longer needs.
constexpr const char* kIndexEntry = "workflow:quick:index";

// Node "n1" with field "token" gives "workflow:quick:n1:token". Saving, loading and removal all
// build the name here, so a change to the format would orphan entries already stored.
std::string entry_name(const std::string& node_id, const std::string& field) {
  return fmt::format("workflow:quick:{}:{}", node_id, field);
}

// A setting kept in the credential store: its node's id and its field.
using IndexEntry = std::pair<std::string, std::string>;

// A missing or unparsable index counts as empty, and malformed pairs are skipped, so a damaged
// index does not make a load or save fail.
std::vector<IndexEntry> read_index(SecretStore& secrets) {
  std::vector<IndexEntry> out;
  auto value = secrets.get(kIndexEntry);
  if (!value) return out;
  auto parsed = json_limits::parse(*value, 4);
  if (!parsed.value || !parsed.value->is_array()) return out;
  for (const auto& e : *parsed.value)
    if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string())
      out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error::not_found(fmt::format("Cannot read {}", path.string()));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw Error::internal(fmt::format("Cannot read {}", path.string()));
  return ss.str();
}

// Other top-level members of the document are dropped, so they reach neither the quick-save file
// nor an export.
Json nodes_and_connections(const Json& document) {
  return Json{{"nodes", jf::array_or_empty(document, "nodes")},
              {"connections", jf::array_or_empty(document, "connections")}};
}

}  // namespace

fs::path quick_save_path() { return config::work_dir() / ".cache" / "workflows" / "workflow.json"; }

std::string quick_save_display_path() { return (fs::path(".cache") / "workflows" / "workflow.json").string(); }

// Secrets and index are stored before the file is written: if the store refuses a value, this
// throws while the previous file is still in place.
void quick_save(const Json& document, SecretStore& secrets, const NodeTypeSnapshot& types, const fs::path& path) {
  Json doc = nodes_and_connections(document);
  Json scrubbed = scrub_secrets(doc, {}, &types);

  // What the scrubber blanked, per node and setting, goes to the credential store.
  std::vector<IndexEntry> index;
  const Json& before = doc["nodes"];
  const Json& after = scrubbed["nodes"];
  // Nodes are paired by position, which relies on the scrubber keeping their order.
  for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
    const std::string node_id = jf::string_or(before[i], "id", "");
    if (node_id.empty()) continue;
    const Json& old_config = jf::object_or_empty(before[i], "config");
    const Json& new_config = jf::object_or_empty(after[i], "config");
    for (const auto& [field, value] : old_config.items()) {
      const Json* blanked = jf::member(new_config, field);
      // An equal value was left alone by the scrubber and stays in the file; a changed or absent
      // one goes to the store.
      if (blanked && *blanked == value) continue;
      if (value.is_string() && value.get<std::string>().empty()) continue;
      // dump keeps the JSON type: the number 5 is stored as 5 and the string "5" with its quotes,
      // so quick_load gets back the same kind of value.
      auto result = secrets.set(entry_name(node_id, field), value.dump());
      if (!result)
        throw Error::internal("Could not keep a secret setting in the credential store: " + result.error);
      index.emplace_back(node_id, field);
    }
  }
  // Must be read before the new index overwrites it, or the entries to remove would be unknown.
  const auto old_index = read_index(secrets);
  Json index_json = Json::array();
  for (const auto& [node_id, field] : index) index_json.push_back(Json::array({node_id, field}));
  if (auto result = secrets.set(kIndexEntry, index_json.dump()); !result)
    throw Error::internal("Could not keep a secret setting in the credential store: " + result.error);

  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw Error::internal(fmt::format("Cannot create {}: {}", path.parent_path().string(), ec.message()));
  json_store::WriteOptions options;
  options.ensure_ascii = true;
  std::string error;
  if (!json_store::write(path, scrubbed, options, &error)) throw Error::internal(error);

  // Entries of nodes that are gone; a failure here leaves an unused entry, nothing more.
  const std::set<IndexEntry> keep(index.begin(), index.end());
  // Runs last, so a failed file write throws before any old entry is deleted.
  for (const auto& e : old_index)
    if (!keep.count(e)) secrets.remove(entry_name(e.first, e.second));
}

// Returns nullopt when there is no file; an unreadable or unparsable one throws. An indexed value
// that is missing from the store or does not parse is passed over, leaving the node's setting as
// the file has it.
std::optional<Json> quick_load(SecretStore& secrets, const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  auto parsed = json_limits::parse(read_text(path));
  if (!parsed.value) throw Error::invalid_input(parsed.message);
  Json doc = std::move(*parsed.value);
  if (!doc.is_object() || !doc.contains("nodes") || !doc["nodes"].is_array()) return doc;  // the loader says why
  for (const auto& [node_id, field] : read_index(secrets)) {
    auto stored = secrets.get(entry_name(node_id, field));
    if (!stored) continue;
    auto value = json_limits::parse(*stored);
    if (!value.value) continue;
    for (auto& node : doc["nodes"]) {
      if (!node.is_object() || jf::string_or(node, "id", "") != node_id) continue;
      if (!node.contains("config") || !node["config"].is_object()) node["config"] = Json::object();
      node["config"][field] = *value.value;
    }
  }
  return doc;
}

void export_workflow(const Json& document, const fs::path& path, const NodeTypeSnapshot& types) {
  Json scrubbed = scrub_secrets(nodes_and_connections(document), {}, &types);
  Json out = Json::object();
  out["version"] = "1.0";
  out["nodes"] = scrubbed["nodes"];
  out["connections"] = scrubbed["connections"];
  std::string error;
  if (!json_store::write(path, out, {}, &error)) throw Error::internal(error);
}

// Checks only that the text parses; the shape of the document is left to the caller.
Json read_workflow_file(const fs::path& path) {
  auto parsed = json_limits::parse(read_text(path));
  if (!parsed.value) throw Error::invalid_input(parsed.message);
  return std::move(*parsed.value);
}

}  // namespace calderix::workflow
