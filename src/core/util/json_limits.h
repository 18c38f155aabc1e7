#pragma once
// Bounds for JSON that comes from outside (request bodies, documents, store files, node
// values). nlohmann's copy, comparison and dump recurse, so a value nested tens of
// thousands deep overflows the stack wherever it is touched: the depth is checked on the
// text, before a value exists.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace calderix::json_limits {

using json = nlohmann::ordered_json;

// Python's decoder stops near here; files, documents and node data stay under it.
inline constexpr int MAX_DEPTH = 1000;
// Every local API route's model fits in far less.
inline constexpr int API_MAX_DEPTH = 64;

// The deepest nesting of arrays and objects in `text` (brackets inside strings do not
// count); stops counting once `stop_at` is passed and returns stop_at + 1. Does not check
// that the text is valid JSON.
int text_depth(std::string_view text, int stop_at = MAX_DEPTH);

// The deepest nesting of an existing value, without recursion; stops past `stop_at`.
int value_depth(const json& value, int stop_at = MAX_DEPTH);

enum class ParseError { None, TooDeep, Syntax };

struct ParseResult {
  std::optional<json> value;
  ParseError error = ParseError::None;
  std::string message;  // "JSON nested too deeply (more than N levels)" or the syntax error
};

// How a whole number beyond 64 bits is kept: nlohmann reads it as a double, losing digits;
// `Text` keeps its digits as a text ("123456789012345678901234567890"), as for data whose
// numbers are shown again (Python prints such an int exactly).
enum class BigIntegers { AsFloat, Text };

// Whether /* */ and // comments are skipped (some servers' answers carry them).
enum class Comments { Refuse, Ignore };

// Parses `text` when its nesting is at most `max_depth`. Invalid UTF-8 is replaced, not
// rejected. Syntax messages carry no "[json.exception...]" prefix.
ParseResult parse(std::string_view text, int max_depth = MAX_DEPTH, BigIntegers big = BigIntegers::AsFloat,
                  Comments comments = Comments::Refuse);

// As parse() for a body whose list `rows_field` (a member of the top-level object) may be far
// larger than the rest: each object of that list is kept as an empty object, its members
// left for the caller to read from the text again, so what is built is the rest of the body
// and one small value per row. Bad UTF-8 in `text` is replaced in place, so the caller's
// second read sees the text this one read.
ParseResult parse_outline(std::string& text, std::string_view rows_field, int max_depth = MAX_DEPTH);

// The text of a nlohmann exception without its "[json.exception.kind.N] " prefix.
std::string clean_message(const std::exception& e);

}  // namespace calderix::json_limits
