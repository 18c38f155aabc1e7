/*
 * Builds read-only indexes of node types, swaps them whole when the custom types change, and
 * derives translation keys and interface texts from the same type records. The registry keeps the
 * built-in list apart from the current snapshot, so a new custom set is appended to a fresh copy
 * of the built-ins and replaces the previous one. Callers take a snapshot under the lock, then
 * look up and create nodes on it without locking. The text functions work from a type record or a
 * category and fall back to its own text.
 */
#include "workflow/node_registry.h"

#include "core/i18n.h"
#include "core/util/text.h"

namespace calderix::workflow {

NodeTypeSnapshot::NodeTypeSnapshot(NodeTypeList types) : types_(std::move(types)) {
  // On a duplicate id the index keeps the later entry while types_ keeps both, so size() can
  // exceed the number of ids that find() knows. Null entries stay in types_ but are not indexed.
  for (const auto& t : types_)
    if (t) by_id_[t->type_id] = t;
}

NodeTypePtr NodeTypeSnapshot::find(std::string_view type_id) const {
  auto it = by_id_.find(std::string(type_id));
  return it == by_id_.end() ? nullptr : it->second;
}

NodeTypePtr NodeTypeSnapshot::find_for_document(std::string_view type_id) const {
  // The exact id goes first, so a type registered as "youtube_download" wins over the alias.
  // create() uses plain find() and does not resolve the alias.
  if (auto t = find(type_id)) return t;
  if (type_id == "youtube_download") return find("video_download");
  return nullptr;
}

std::vector<std::string> NodeTypeSnapshot::categories() const {
  std::vector<std::string> out;
  for (const auto& t : types_) {
    if (!t) continue;
    bool seen = false;
    for (const auto& c : out) seen = seen || c == t->category;
    if (!seen) out.push_back(t->category);
  }
  return out;
}

std::unique_ptr<BaseNode> NodeTypeSnapshot::create(std::string_view type_id, double x, double y) const {
  auto t = find(type_id);
  return t ? create_node(t, x, y) : nullptr;
}

std::vector<std::string> NodeTypeSnapshot::secret_field_names(std::string_view type_id) const {
  auto t = find_for_document(type_id);
  return t ? t->secret_field_names() : std::vector<std::string>{};
}

// The registry is allocated once and never deleted, so code that runs during process shutdown can
// still use the reference.
NodeRegistry& NodeRegistry::instance() {
  // Built-in types only: start-up tells it about the user's custom types.
  static NodeRegistry& registry = *new NodeRegistry(builtin_node_types());
  return registry;
}

// current_ must be built from builtin_, since the parameter has been moved from; this relies on
// builtin_ being declared before current_.
NodeRegistry::NodeRegistry(NodeTypeList builtin)
    : builtin_(std::move(builtin)), current_(std::make_shared<NodeTypeSnapshot>(builtin_)) {}

NodeTypeSnapshotPtr NodeRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void NodeRegistry::set_custom_types(NodeTypeList custom) {
  NodeTypeList all = builtin_;
  for (auto& t : custom)
    if (t) all.push_back(std::move(t));
  // The index is built before the lock is taken, so readers wait only for the pointer swap.
  auto next = std::make_shared<NodeTypeSnapshot>(std::move(all));
  std::lock_guard lock(mutex_);
  current_ = std::move(next);
}

const std::map<std::string, std::string>& node_i18n_map() {
  static const std::map<std::string, std::string> map = [] {
    std::map<std::string, std::string> m;
    for (const auto& t : builtin_node_types())
      if (!t->i18n_key.empty()) m[t->type_id] = t->i18n_key;
    return m;
  }();
  return map;
}

const std::map<std::string, std::string>& category_i18n_map() {
  static const std::map<std::string, std::string> map{
      {"Input", "input"}, {"Processing", "processing"}, {"AI", "ai"}, {"Output", "output"}};
  return map;
}

std::string category_key(std::string_view category) {
  const auto& m = category_i18n_map();
  auto it = m.find(std::string(category));
  // "AI" is in the map and gives "workflow.category.ai"; a category outside it, say "Video", gives
  // "workflow.category.video".
  return "workflow.category." + (it != m.end() ? it->second : text::lower(category));
}

// The namespace is spelled out because the plain name would find this member, which takes no
// argument.
std::string NodeTypeInfo::category_key() const { return workflow::category_key(category); }

std::string translated_name(const NodeTypeInfo& info) {
  return info.i18n_key.empty() ? info.display_name : i18n::t(info.name_key(), info.display_name);
}

std::string translated_description(const NodeTypeInfo& info) {
  return info.i18n_key.empty() ? info.description : i18n::t(info.desc_key(), info.description);
}

std::string translated_category(std::string_view category) { return i18n::t(category_key(category), category); }

std::string caption_key(const NodeTypeInfo& info, const ConfigField& field) {
  // The empty key tells translated_caption to skip the lookup and show the field's own caption.
  return info.is_custom() ? std::string() : "workflow.settings." + info.type_id + "." + field.name;
}

std::string translated_caption(const NodeTypeInfo& info, const ConfigField& field) {
  const std::string key = caption_key(info, field);
  return key.empty() ? field.caption() : i18n::t(key, field.caption());
}

}  // namespace calderix::workflow
