// The local workbooks tracked in the shared registry. Files are named only by their
// registry id: a delete removes the registered file, never a path taken from the request.
#include "core/api/content_routes.h"

#include "core/sheets/excel_api.h"
#include "core/util/error.h"
#include "core/util/json_fields.h"

#include <fmt/format.h>

namespace calderix::api {

namespace {

constexpr const char* OUTPUT_DIR = "user_data/generated_excel";
constexpr const char* NEGATIVE_ROW = "row_index must be 0 or more";

// Made per request: cheap (the registry is one shared list per file), and the output
// folder follows the working folder the studio runs in.
sheets::ExcelApiClient excel_api() { return sheets::create_excel_api(OUTPUT_DIR); }

std::string file_id(const Request& r) { return r.path_params.at("file_id").get<std::string>(); }

// A workbook answer being written, and its share of what every such answer holds.
struct Answer {
  std::unique_ptr<sheets::TableStream> table;
  std::string head, tail;
  bool head_sent = false;
  sheets::StreamedHold hold;
};

Response create_excel_from_json(const Request& r) {
  const std::string title = r.body.at("title").get<std::string>();
  const json& out = r.body.at("output_path");
  try {
    // The rows are read from the body's text as they are written (the router checked them
    // and kept each as an empty object): a tree of them costs many times the body.
    auto result = excel_api().create_excel_from_body(
        r.raw_body, "content", r.body.at("content").size(), title, r.body.at("status").get<std::string>(),
        r.body.at("category_id").get<std::string>(), r.body.at("hashtags").get<std::string>(),
        out.is_string() && !out.get<std::string>().empty() ? std::optional<std::string>(out.get<std::string>())
                                                           : std::nullopt);
    return Response::json_body(
        json{{"status", "success"}, {"file_id", result.file_id}, {"path", result.path}, {"title", result.title}});
  } catch (const Error& e) {
    if (e.http_status()) return Response::error(e.http_status(), e.what());
    return Response::error(e.kind() == ErrorKind::InvalidInput ? 400 : 500, e.what());
  }
}

Response list_excel_files(const Request&) {
  json files = json::array();
  for (const auto& rec : excel_api().list_excel_files()) files.push_back(rec.to_json());
  if (auto why = excel_api().manager().unreadable()) return Response::error(500, *why);
  return Response::json_body(json{{"status", "success"}, {"count", files.size()}, {"files", files}});
}

// The answer's text is made as the rows are read from the workbook, a piece at a time as the
// connection takes the one before: the read holds its piece and the reading's buffers, never
// the table (a first pass over the same file finds the headers and the exact length). Byte
// for byte what json_body() writes of {status, sheet_name, headers, rows, row_count}, with its
// exact length in the head.
Response read_excel_content(const Request& r) {
  constexpr std::size_t kRowsBytes = 64 * 1024;
  constexpr std::uint64_t kPieceBytes = 256 * 1024;  // the most the connection asks for at once
  auto answer = std::make_shared<Answer>();
  std::string cause;
  int status = 0;
  auto table = excel_api().read_excel_stream(file_id(r), &cause, &status);
  // A read past the memory budget is refused (stopped at the row that passed it), saying
  // what the user can do: never a "not found" for a file that is there.
  if (!table && status == 413) return Response::error(413, cause);
  // The cause tells a local tool a missing workbook from one it cannot read.
  if (!table)
    return Response::json_body(json{{"detail", "Excel file not found or cannot be read"}, {"cause", cause}}, 404);
  // What every answer being written holds stays within one read's budget: a reader past it
  // is told to come back, not given memory the machine may not have.
  answer->hold.share(table->content->shared_strings(), table->content->shared_bytes());
  if (!answer->hold.set_within(table->content->bytes() + 2 * kPieceBytes, sheets::xlsx::READ_BUDGET_BYTES)) {
    const auto now = sheets::streamed_reads();
    Response busy = Response::error(
        503, fmt::format("The studio is sending {} other workbook answers, which hold {} MB together (the most it holds "
                         "for them is {} MB); try again when one of them has ended",
                         now.readers - 1, now.bytes >> 20, sheets::xlsx::READ_BUDGET_BYTES >> 20));
    busy.headers.emplace_back("Retry-After", "5");
    return busy;
  }
  auto dump = [](const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
  answer->head = R"({"status":"success","sheet_name":)";
  answer->head += dump(table->sheet_name);
  answer->head += R"(,"headers":)";
  answer->head += dump(table->content->headers());
  answer->head += R"(,"rows":)";
  answer->tail = R"(,"row_count":)" + std::to_string(table->content->row_count()) + '}';
  answer->table = std::move(table->content);
  Response out;
  out.pieces = Response::Pieces{};
  out.pieces->length = answer->head.size() + answer->table->rows_json_size() + answer->tail.size();
  out.pieces->next = [answer](std::string& piece) {
    if (!answer->head_sent) {
      answer->head_sent = true;
      piece += answer->head;
      std::string().swap(answer->head);  // in the piece now
    }
    const bool more = answer->table->append_rows_json(piece, piece.size() + kRowsBytes);
    // A row is never split: a row of a wide table makes the piece (which keeps its room for the
    // next) as long as the row, the first one as long as the head and a row.
    answer->hold.set(answer->table->bytes() + std::max<std::uint64_t>(2 * kPieceBytes, piece.capacity()));
    if (more) return true;
    piece += answer->tail;
    return false;
  };
  return out;
}

Response update_excel_cell(const Request& r) {
  const long long row = r.body.at("row_index").get<long long>();
  if (row < 0) return Response::error(400, NEGATIVE_ROW);
  std::string cause, cell;
  // The failure's own text, as the batch route gives it.
  if (!excel_api().write_excel_cell(file_id(r), r.body.at("sheet_name").get<std::string>(),
                                    r.body.at("header").get<std::string>(), row, r.body.at("value").get<std::string>(),
                                    &cause, &cell))
    return Response::error(500, cause.empty() ? "Failed to update cell" : cause);
  // Which cell: of equal headers the right-hand one, the one a read shows.
  return Response::json_body(json{{"status", "success"}, {"cell", cell}});
}

Response update_excel_batch(const Request& r) {
  const json& updates = r.body.at("updates");
  // Checked before the first write, so a refused batch leaves the workbook as it was.
  for (const auto& u : updates) {
    auto it = u.find("row_index");
    if (it != u.end() && it->is_number_integer() && it->get<long long>() < 0)
      return Response::error(400, NEGATIVE_ROW);
  }
  json result = excel_api().write_excel_batch(file_id(r), updates);
  if (jf::string_or(result, "status") != "success") {
    const std::string message = jf::string_or(result, "message");
    return Response::error(500, message.empty() ? "Batch update failed" : message);
  }
  return Response::json_body(result);
}

Response delete_excel_file(const Request& r) {
  if (!excel_api().delete_excel(file_id(r))) return Response::error(404, "Excel file not found");
  return Response::json_body(json{{"status", "success"}});
}

}  // namespace

void register_workbook_routes(Router& router) {
  router.require_handler("create_excel_from_json", create_excel_from_json);
  router.require_handler("list_excel_files", list_excel_files);
  router.require_handler("read_excel_content", read_excel_content);
  router.require_handler("update_excel_cell", update_excel_cell);
  router.require_handler("update_excel_batch", update_excel_batch);
  router.require_handler("delete_excel_file", delete_excel_file);
}

}  // namespace calderix::api
