#pragma once
// Value forms the engine and the nodes share, on top of the Python-style helpers of
// core/util/pyfmt.h: a value's text form, its JSON text, and reading a value as a number.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/node_model.h"

namespace calderix::workflow {

// str(value), and the empty text for null.
std::string text_of(const Json& v);

// json.dumps(value, ensure_ascii=False): ", " and ": " separators, non-ASCII kept,
// floats in their repr form, NaN/Infinity as Python writes them.
std::string json_text(const Json& v);

// A map or list as its JSON text, anything else as str(value) (how loop items travel).
std::string item_text(const Json& v);
// The text a record hands on: a map's `transcript` member when not empty (the transcript
// node's results), else its `text` member when not empty, else its text form.
std::string record_text(const Json& item);

// float(value): numbers and true/false as they are, texts parsed the Python way; null when
// Python would raise.
std::optional<double> number_of(const Json& v);
// What a failed float(value) tells the user: "Expected a number, got \"abc\"".
std::string number_error(const Json& v);
// float(value), throwing calderix::Error (InvalidInput) with number_error when it fails.
double require_number(const Json& v);

// The lines of a text split at LF, CR LF and CR; no trailing empty part, none for "".
std::vector<std::string> split_line_breaks(std::string_view s);

// The rough memory a value holds (text bytes, plus a few bytes per item) and its nesting,
// walked without recursion; the walk stops once either passes its bound.
struct ValueSize {
  std::size_t bytes = 0;
  int depth = 0;
};
ValueSize measure_value(const Json& v, std::size_t max_bytes, int max_depth);

// Empties a list or map, its items first (a few levels down): the JSON library drops a list by
// moving each item onto a list of its own first, which for a million numbers costs more than
// writing them. A map keeps its room.
void drop_value(Json& v);

// Bytes decoded as UTF-8 with undecodable bytes dropped (decode(errors="ignore")).
std::string utf8_dropping_invalid(std::string_view s);

// Whether a file name is one of the names Windows keeps for devices (CON, PRN, AUX, NUL,
// COM1-COM9, LPT1-LPT9), in any case and with any extension ("nul.txt"): writing there
// reaches the device, not a file.
bool windows_device_name(std::string_view file_name);
// Throws calderix::Error (InvalidInput) "'<name>' cannot be used as a file name" when the last
// component of `path` is such a name; every file-writing node checks its targets with it.
void refuse_device_name(const std::string& path);

// Python's type name of a JSON value: str, int, float, bool, NoneType, list, dict.
std::string py_type_name(const Json& v);

// A value as an error text shows it to people: a text in double quotes, a number or
// true/false as written, "nothing" for null, "a list" or "a map".
std::string shown_value(const Json& v);

}  // namespace calderix::workflow
