// What each route answers, for the OpenAPI document: the 200 body of every handler with the
// fields it writes, and the error answers the server and the handler can give (the error
// body, and Retry-After on the lanes' 503).
#include "core/api/job_limits.h"
#include "core/api/openapi.h"

#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace calderix::api {

namespace {

using Props = std::initializer_list<std::pair<const char*, json>>;

// The helpers below return fresh schema fragments, so answer_schema can nest them freely without
// sharing state.
json type(const char* t) { return json{{"type", t}}; }
json str() { return type("string"); }
json integer() { return type("integer"); }
json number() { return type("number"); }
json boolean() { return type("boolean"); }
json any_object() { return type("object"); }
// The empty schema accepts any value, null included. It stands for fields whose type the document
// does not promise.
json any() { return json::object(); }
json list_of(json item) { return json{{"type", "array"}, {"items", std::move(item)}}; }
// Allows null as a value but says nothing about absence: or_null(str()) gives an anyOf of string
// and null, and record_schema still lists the field as required.
json or_null(json t) { return json{{"anyOf", json::array({std::move(t), type("null")})}}; }
json text_list() { return list_of(str()); }

// The schema of an object with these fields, every one of them always written.
json record_schema(Props props) {
  // Both start as explicit containers so that an empty field list gives {} and [] instead of null.
  json p = json::object();
  json req = json::array();
  for (const auto& [name, schema] : props) {
    // Elements of an initializer_list are const, so each schema is copied here, not moved.
    p[name] = schema;
    req.push_back(name);
  }
  return json{{"type", "object"}, {"properties", std::move(p)}, {"required", std::move(req)}};
}

// The common envelope: the given fields plus a required string "status". With no fields it
// promises the status alone. Callers must not pass a "status" of their own, which would be
// overwritten here and listed twice in "required"; that is why the sheet handlers describe theirs
// as sheetStatus.
json success(Props more = {}) {
  json s = record_schema(more);
  s["properties"]["status"] = str();
  s["required"].push_back("status");
  return s;
}

json message_only() { return success({{"message", str()}}); }

// Built on record_schema, not success(), so "status" here belongs to the sheet and may hold any
// value, apart from the envelope's status around the list.
json sheet_record() {
  return record_schema({{"id", str()}, {"title", any()}, {"title_translation", any()}, {"link", any()},
                        {"status", any()}, {"categoryId", any()}, {"hashtags", any()}, {"thumbnail", any()},
                        {"creator_email", any()}, {"creator_username", any()}});
}

json provider_list() {
  return success({{"installed", list_of(record_schema({{"name", str()}, {"display_name", str()},
                                                       {"description", str()}, {"requires_api_key", boolean()},
                                                       {"is_builtin", boolean()}}))},
                  {"available", any()}});
}

// Shared by the cell batch and the prompt batch. The entries of "results" are promised only to be
// objects, since one schema serves both handlers.
json batch_result() {
  return success({{"total", integer()}, {"successful", integer()}, {"failed", integer()},
                  {"results", list_of(any_object())}});
}

}  // namespace

// Matches the handler's exact name and returns at the first hit, so renaming a handler in its
// route without renaming it here drops its answer to the {} at the end. build_openapi asks only
// for routes without a response_model. The HealthResponse reference resolves only if the router
// registers a model of that name.
json answer_schema(std::string_view handler) {
  if (handler == "health_check") return json{{"$ref", "#/components/schemas/HealthResponse"}};
  if (handler == "list_sheets")
    return success({{"count", integer()}, {"category", or_null(str())}, {"sheets", list_of(sheet_record())}});
  // Both filter keys are required yet nullable, so a client can count on finding them and must be
  // ready for null.
  if (handler == "list_sheet_ids")
    return success({{"count", integer()},
                    {"filters", record_schema({{"status", or_null(str())}, {"catId", or_null(str())}})},
                    {"sheetIds", text_list()}});
  if (handler == "get_sheet_info")
    return success({{"sheetId", str()}, {"title", any()}, {"title_translation", any()}, {"link", any()},
                    {"sheetStatus", any()}, {"categoryId", any()}, {"hashtags", any()}, {"thumbnail", any()},
                    {"creator_email", any()}, {"creator_username", any()}});
  if (handler == "get_sheet_status")
    return success({{"sheetId", str()}, {"sheetStatus", any()}, {"title", any()}, {"categoryId", any()}});
  if (handler == "update_sheet_status_by_id")
    return success({{"sheetId", str()}, {"newStatus", str()}, {"message", str()}});
  // The account server's own answer, passed on.
  if (handler == "get_sheet_content") return success();
  if (handler == "get_sheet_row")
    return success({{"row_index", integer()}, {"row_number", integer()}, {"data", any_object()},
                    {"media_info", any_object()}});
  if (handler == "update_cell") return message_only();
  // Refused today without a user (400); a later answer would say so.
  if (handler == "update_sheet_status") return success();
  if (handler == "batch_update_cells") return batch_result();
  if (handler == "create_sheet") return success({{"sheet_id", str()}, {"title", str()}});
  if (handler == "get_script_config") return success({{"config", any_object()}});
  if (handler == "update_script_config") return success({{"message", str()}, {"config", any_object()}});
  if (handler == "get_characters") return success({{"count", integer()}, {"characters", list_of(any_object())}});
  if (handler == "add_character") return success({{"message", str()}, {"character", any_object()}});
  if (handler == "delete_character") return message_only();
  if (handler == "generate_script") return success({{"script", any()}});
  if (handler == "get_transcript")
    return success({{"video_id", str()}, {"language", str()}, {"format", str()}, {"content", any()},
                    {"segment_count", integer()}, {"available_languages", text_list()}});
  if (handler == "list_tts_providers" || handler == "list_video_providers") return provider_list();
  if (handler == "install_provider") return message_only();
  if (handler == "youtube_download")
    return success({{"video_id", or_null(str())}, {"video_path", str()}, {"format", str()}});
  if (handler == "tts_generate")
    return success({{"audio_path", str()}, {"text_length", integer()}, {"voice", str()}, {"provider", str()}});
  // The provider's own answer.
  if (handler == "video_generate") return any_object();
  if (handler == "ffmpeg_merge")
    return success({{"output_path", str()}, {"video_count", integer()}, {"audio_count", integer()}});
  if (handler == "search_videos")
    return success({{"count", integer()}, {"platform", str()}, {"query", str()}, {"results", list_of(any_object())}});
  if (handler == "sanitize_prompt_endpoint") return success();
  if (handler == "sanitize_prompts_batch_endpoint") return batch_result();
  if (handler == "create_excel_from_json")
    return success({{"file_id", str()}, {"path", str()}, {"title", str()}});
  if (handler == "list_excel_files") return success({{"count", integer()}, {"files", list_of(any_object())}});
  if (handler == "read_excel_content")
    return success({{"sheet_name", any()}, {"headers", list_of(any())}, {"rows", list_of(any())},
                    {"row_count", integer()}});
  // The cell written, in A1 form: with a repeated header, the right-hand column the read shows.
  if (handler == "update_excel_cell") return success({{"cell", str()}});
  if (handler == "update_excel_batch" || handler == "delete_excel_file") return success();
  if (handler == "register_browser_extension")
    return success({{"message", str()}, {"token", str()}, {"token_refreshed", boolean()}});
  if (handler == "list_browser_extensions")
    return success({{"count", integer()},
                    {"extensions", list_of(record_schema({{"token", str()}, {"userAgent", any()},
                                                          {"isActive", boolean()}, {"lastPoll", number()},
                                                          {"queueSize", integer()},
                                                          {"queuePreview", list_of(any_object())}}))}});
  if (handler == "unregister_browser_extension" || handler == "submit_command_result") return message_only();
  if (handler == "send_browser_command") return success({{"commandId", str()}, {"message", str()}});
  if (handler == "send_browser_command_batch")
    return success({{"commandIds", text_list()}, {"count", integer()}, {"message", str()}});
  // The key is required while its value may be null, so clients test the value, not whether the
  // key exists.
  if (handler == "get_pending_commands") return success({{"command", or_null(any_object())}});
  // A result, or "timeout" when none came in time.
  if (handler == "get_command_result") {
    // These four go into the properties without joining "required", so an answer carrying only
    // commandId and status, as on a timeout, still matches the schema.
    json s = success({{"commandId", str()}});
    for (const char* f : {"success", "result", "error", "timestamp"}) s["properties"][f] = any();
    return s;
  }
  // An unlisted handler is still documented, with a 200 body that may be anything.
  return json::object();
}

namespace {

// Must name the HTTPError schema that build_openapi puts among the components.
json error_body() { return json{{"$ref", "#/components/schemas/HTTPError"}}; }

// The default nullptr becomes a JSON null, which means no headers; the key is then left out
// altogether.
json error_answer(const char* description, json headers = nullptr) {
  json r{{"description", description}, {"content", {{"application/json", {{"schema", error_body()}}}}}};
  if (!headers.is_null()) r["headers"] = std::move(headers);
  return r;
}

json retry_after() {
  return json{{"Retry-After",
               {{"description", "Seconds to wait before trying again"}, {"schema", {{"type", "integer"}}}}}};
}

bool handler_is(const RouteSpec& spec, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (spec.handler == n) return true;
  return false;
}

}  // namespace

// Each answer is assigned by status, so a later line replaces an earlier one for the same code.
// The general answers therefore come first and the handler-specific ones after. The caller has
// already put in the 200 and perhaps a 422, which nothing here touches.
void add_error_answers(const RouteSpec& spec, json& responses) {
  responses["400"] = error_answer("Bad request: a malformed request, or input the route refuses");
  responses["403"] = error_answer("Host or Origin not allowed, or the route refuses this caller");
  responses["404"] = error_answer("Not found");
  if (spec.body) {
    responses["413"] = error_answer("Request body too large");
    responses["415"] = error_answer("Content-Encoding or Transfer-Encoding not supported");
  }
  // Comes after the general 413 so that this text wins if the route also has a body. It concerns
  // the size of what is read, not of the request, so it does not depend on spec.body.
  if (handler_is(spec, {"read_excel_content"}))
    responses["413"] = error_answer(
        "The sheet's cells, or its table as text (rows x columns, empty cells included), are past the "
        "most a read may hold or an answer send; `detail` says where");
  // Replaces the general 413, so the text repeats the body limit beside the workbook's memory
  // limit.
  if (handler_is(spec, {"create_excel_from_json"}))
    responses["413"] = error_answer(
        "Request body too large, or writing the workbook would take more than the memory a create may use; "
        "`detail` says which");
  // The family test covers every route in the database lane, whatever its handler; create_sheet is
  // matched by name.
  if (handler_is(spec, {"create_sheet"}) || spec.job_family == "database")
    responses["401"] = error_answer("Not signed in, or the database refused the studio's credentials");
  if (handler_is(spec, {"register_browser_extension", "send_browser_command", "send_browser_command_batch"}))
    responses["429"] = error_answer("The bridge's table or queues are full");
  responses["500"] = error_answer("The route failed; `detail` says why");
  // A job family marks routes that wait on outside work, so 502 and 504 are documented for these
  // alone.
  if (!spec.job_family.empty()) {
    responses["502"] = error_answer("An outside service or program answered with a failure");
    responses["504"] = error_answer("An outside service or program did not answer in time");
    // Formatted once, on first use, and kept for later calls. The wait comes from the constant,
    // not lane_wait(), so a test's override does not change the document. Whole-second division
    // turns 5000 ms into "5 s"; a value such as 5500 would also read as 5.
    static const std::string lane_full = fmt::format(
        "The route's lane stayed full for the whole wait ({} s; a call waits for a slot before this answer), "
        "a large body did not fit beside those held, the server is busy or stopping, or the caller left",
        API_LANE_WAIT_MS / 1000);
    responses["503"] = error_answer(lane_full.c_str(), retry_after());
  } else {
    // Routes without a lane can still meet a busy server, so they keep a 503 with Retry-After, but
    // its text leaves out the wait for a slot.
    responses["503"] = error_answer("The server is busy or stopping, or a large body did not fit beside those held",
                                    retry_after());
  }
}

}  // namespace calderix::api
