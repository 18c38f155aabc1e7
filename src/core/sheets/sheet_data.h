#pragma once
// The table that the sheet readers hand on (a Google sheet's first tab or a local
// workbook's active sheet), and the reading of a media cell.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace calderix::sheets {

using json = nlohmann::ordered_json;

struct SheetData {
  std::string sheet_name;
  std::vector<std::string> headers;
  // One object per data row, every header present: header text to the cell's value (always
  // text from a workbook; from a Google sheet as the server gives it). Row i is sheet row
  // i + 2 when the read starts at row 2.
  std::vector<json> rows;
  long long row_count = 0;

  json to_json() const;
};

// A media cell: a JSON list of {media_url, thumbnail_url, selected} items, or one address.
struct MediaValue {
  std::optional<std::string> active_url;
  std::optional<std::string> thumbnail_url;
  bool is_json_format = false;
  std::optional<json> media_list;

  json to_json() const;  // {active_url, thumbnail_url, is_json_format, media_list}, null for none
};

MediaValue parse_media_value(const json& value);

}  // namespace calderix::sheets
