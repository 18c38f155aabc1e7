#pragma once
// Text and input nodes: manual input, file reader, folder selector, template, find string,
// regex extract and the JSON parser with its small path language.
#include <cstdint>
#include <string>
#include <string_view>

#include "workflow/nodes/node_family.h"

namespace calderix::workflow {

// Limits for patterns that come from upstream data: a pattern that backtracks
// catastrophically stops with an error instead of hanging the run.
inline constexpr std::uint32_t kRegexMatchLimit = 5'000'000;
inline constexpr std::uint32_t kRegexDepthLimit = 10'000;
inline constexpr std::uint32_t kRegexHeapLimitKiB = 64 * 1024;
// PCRE2's limits count per start position; these bound one node run's whole search (all
// start positions and matches), so a pattern that fails slowly everywhere stops too: a
// fixed allowance (about a second of matching) plus some steps per byte of text, so long
// texts with ordinary patterns are never cut short. Stop ends it sooner.
inline constexpr std::uint64_t kRegexStepBudget = 20'000'000;
inline constexpr std::uint64_t kRegexStepsPerByte = 64;

class TextInputNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override;
};

class FileReaderNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override;
};

class FolderSelectorNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override;
};

class TextTemplateNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override;
};

class FindStringNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override;
};

class RegexNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override;
};

class JsonParserNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override;
};

// The JSON parser's path language ("$.content[0].voiceover.text", "[*]", keys over lists).
// Null when the path leads nowhere.
Json extract_json_path(const Json& value, std::string_view path);

// Decodes file bytes in one of "utf-8", "utf-16", "ascii", "latin-1"; throws
// calderix::Error (InvalidInput) with Python's codec message on bad input.
std::string decode_text(std::string_view bytes, std::string_view encoding);

}  // namespace calderix::workflow
