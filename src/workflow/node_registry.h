#pragma once
// NODE_TYPES: the process-wide ordered list of node types, the 37 built-in ones first and
// the user's custom types after them. Readers take an immutable snapshot, so a run or a
// document load never sees the list change under it while custom types are rebuilt.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "workflow/node_model.h"

namespace calderix::workflow {

using NodeTypePtr = std::shared_ptr<const NodeTypeInfo>;
using NodeTypeList = std::vector<NodeTypePtr>;

// The registry's contents at one moment; never changes.
class NodeTypeSnapshot {
 public:
  explicit NodeTypeSnapshot(NodeTypeList types);

  const NodeTypeList& types() const { return types_; }
  std::size_t size() const { return types_.size(); }
  // By type id; a later type with the same id wins. Null when unknown.
  NodeTypePtr find(std::string_view type_id) const;
  // As find, plus the older name "youtube_download" for the video download type, which
  // saved documents may still carry.
  NodeTypePtr find_for_document(std::string_view type_id) const;
  // Categories in order of first appearance (the palette's groups).
  std::vector<std::string> categories() const;
  // A new node of the type, or null when the type is unknown.
  std::unique_ptr<BaseNode> create(std::string_view type_id, double x = 0, double y = 0) const;
  // Names of the password fields of a type (empty for an unknown type).
  std::vector<std::string> secret_field_names(std::string_view type_id) const;

 private:
  NodeTypeList types_;
  std::unordered_map<std::string, NodeTypePtr> by_id_;
};

using NodeTypeSnapshotPtr = std::shared_ptr<const NodeTypeSnapshot>;

class NodeRegistry {
 public:
  // The process-wide registry (NODE_TYPES), built with the built-in types on first use.
  static NodeRegistry& instance();

  // A registry holding exactly these built-in types (tests).
  explicit NodeRegistry(NodeTypeList builtin);

  NodeTypeSnapshotPtr snapshot() const;
  // Replaces the custom part (after the built-in types), keeping their order. Holders of
  // older snapshots keep what they had.
  void set_custom_types(NodeTypeList custom);
  const NodeTypeList& builtin_types() const { return builtin_; }

 private:
  mutable std::mutex mutex_;
  NodeTypeList builtin_;
  NodeTypeSnapshotPtr current_;
};

// The current contents of NODE_TYPES.
inline NodeTypeSnapshotPtr node_types() { return NodeRegistry::instance().snapshot(); }

// The 37 built-in types in registry order, each with its full description.
NodeTypeList builtin_node_types();

// NODE_I18N_MAP: type id -> translation key part (types without one are absent).
const std::map<std::string, std::string>& node_i18n_map();
// CATEGORY_I18N: "Input" -> "input", "Processing" -> "processing", "AI" -> "ai", "Output" -> "output".
const std::map<std::string, std::string>& category_i18n_map();
// "workflow.category." + the CATEGORY_I18N part, or the category lower-cased.
std::string category_key(std::string_view category);

// Interface-language texts of a type and a category (translation lookup with the English
// text as default).
std::string translated_name(const NodeTypeInfo& info);
std::string translated_description(const NodeTypeInfo& info);
std::string translated_category(std::string_view category);
// A built-in type's setting caption: its translation key ("workflow.settings.<type>.<setting>",
// so documents keep the setting's name) and its text in the interface language. A custom
// type's caption is its author's text, with no key.
std::string caption_key(const NodeTypeInfo& info, const ConfigField& field);
std::string translated_caption(const NodeTypeInfo& info, const ConfigField& field);

}  // namespace calderix::workflow
