/*
 * Fills a Router with the API's request models and its 45 routes, as data only: no handler runs
 * here. Small helpers take a FieldSpec or RouteSpec by value, change one aspect and return it, so
 * a declaration reads as nested calls from the inside out. Each route starts in route(), which
 * derives its scheduling flags and job family from the handler id; wrappers then add query, body,
 * path types and text. declare_api_routes is the entry and adds the models before the routes.
 * Routes refer to models and handlers by text, so the spellings must agree.
 */
#include "core/api/route_table.h"

#include "core/api/browser_bridge.h"

#include <fmt/format.h>

#include <algorithm>

namespace calderix::api {

namespace {

using T = FieldType;

// Needed where the default is not null but null must still be accepted, as for subtitle_language
// with its default "English".
FieldSpec nullable(FieldSpec f) {
  f.nullable = true;
  return f;
}

// Sets only the type of one item; the field's own type stays as it was, so T::Array still has to
// be passed to required() or optional().
FieldSpec list_of(FieldSpec f, FieldType item) {
  f.items = item;
  return f;
}

// The model is given by name, not by object, so the text must equal a name passed to add_model, as
// "Character" does.
FieldSpec list_of_model(FieldSpec f, std::string model) {
  f.items_model = std::move(model);
  return f;
}

// The counterpart of list_of_model for a single nested object.
FieldSpec of_model(FieldSpec f, std::string model) {
  f.model = std::move(model);
  return f;
}

// The list overrides the field's own type, which is why callers pass T::Any there: prompt takes a
// text or an object, api_keys a list or a text.
FieldSpec one_of(FieldSpec f, std::vector<FieldType> types) {
  f.any_of = std::move(types);
  return f;
}

// The cap counts bytes, so a text with multi-byte UTF-8 characters reaches it with fewer
// characters than the number suggests. A cap of 0 means none.
FieldSpec capped(FieldSpec f, size_t max_length) {
  f.max_length = max_length;
  return f;
}

// The extension's token: path-safe, so the routes that carry it in the path reach it.
FieldSpec token_field(bool pattern = true) {
  // The length cap holds in every model that uses this field; only the pattern can be left out.
  FieldSpec f = capped(required("token", T::String), TOKEN_MAX_LENGTH);
  // The pattern documents what a handler enforces. The result model passes false and so publishes
  // no pattern for its token.
  if (pattern) f.pattern = TOKEN_PATTERN;
  return f;
}

// Replaces the description instead of adding to it, so a route with a shared and an own part has
// to join them first, as the batch command route does.
RouteSpec described(RouteSpec s, std::string description) {
  s.description = std::move(description);
  return s;
}

// Registers the models under the names that bodies, nested fields and list items refer to. An
// optional() field given no default has null as its default, so null is what stands for an absent
// value there.
void declare_models(Router& r) {
  // The one model here that describes an answer: the health route names it as its response_model
  // and no body uses it.
  r.add_model({"HealthResponse",
               {required("status", T::String), required("message", T::String),
                required("port", T::Integer)}});

  // Sheets
  r.add_model({"CellUpdateRequest",
               {optional("sheetName", T::String, "Sheet1"), required("header", T::String),
                required("rowValue", T::Integer, "Sheet row number; data starts at row 2"),
                required("values", T::String, "The one value to write")}});
  // The body of update_sheet_status. UpdateStatusRequest below has the same two fields but belongs
  // to the other status route, so a change to one does not reach the other.
  r.add_model({"StatusUpdateRequest",
               {required("status", T::String), optional("updater_email", T::String)}});
  // Its route lets the body be absent, but once a body is sent, status is required in it.
  r.add_model({"UpdateStatusRequest",
               {required("status", T::String), optional("updater_email", T::String)}});
  // The rows are declared as objects without an item model, so their keys are free.
  r.add_model({"SheetCreateRequest",
               {required("title", T::String),
                list_of(required("data", T::Array, "One object per row"), T::Object),
                required("username", T::String), optional("category", T::String)}});

  // Script and characters
  r.add_model({"ScriptConfig",
               {optional("model", T::String, "gemini-2.5-flash"),
                optional("visual_style", T::String, "Cinematic"),
                optional("character_style", T::String, "Default"),
                optional("shot_type", T::String, "Dynamic"),
                optional("dimension", T::String, "3D"),
                optional("aspect_ratio", T::String, "9:16"),
                optional("scene_count_mode", T::String, "auto"),
                optional("min_scenes", T::Integer, 5),
                optional("max_scenes_per_chunk", T::Integer, 10),
                optional("audio_mode", T::String, "narrator"),
                nullable(optional("subtitle_language", T::String, "English")),
                nullable(optional("voiceover_gender", T::String, "Auto-detect")),
                optional("no_text_in_video", T::Boolean, false),
                optional("overall_context", T::String, "")}});
  // Serves both as the whole body of add_character and as the item model of the characters in
  // GenerateScriptRequest, so a new required field here affects both routes.
  r.add_model({"Character",
               {nullable(optional("id", T::String)), required("name", T::String),
                optional("type", T::String, "Realistic"), optional("gender", T::String, ""),
                optional("age", T::String, ""), optional("occupation", T::String, ""),
                optional("description", T::String, ""), optional("personality", T::String, "")}});
  // The two optional fields differ when absent: config becomes null, while characters becomes an
  // empty list that can be walked without a null test.
  r.add_model({"GenerateScriptRequest",
               {required("api_key", T::String), required("text", T::String),
                of_model(optional("config", T::Object), "ScriptConfig"),
                list_of_model(optional("characters", T::Array, json::array()), "Character")}});

  // Providers, speech and video
  r.add_model({"InstallProviderRequest",
               {required("type", T::String, "\"tts\" or \"video\""), required("name", T::String)}});
  // Only text has to be sent: a body of {"text": "Hi"} stands for voice en-US-AriaNeural, provider
  // edge, format mp3 and a null api_key.
  r.add_model({"TTSGenerateRequest",
               {required("text", T::String), optional("voice", T::String, "en-US-AriaNeural"),
                optional("provider", T::String, "edge"),
                optional("format", T::String, "mp3", "The output file's extension"),
                optional("api_key", T::String)}});
  // A body with nothing but a prompt asks for provider runway, aspect ratio 9:16 and 5 seconds.
  r.add_model({"VideoGenerateRequest",
               {required("prompt", T::String), optional("provider", T::String, "runway"),
                optional("aspect_ratio", T::String, "9:16"),
                optional("duration", T::Integer, 5, "Seconds"), optional("api_key", T::String)}});

  // Download, merge and search
  r.add_model({"YouTubeDownloadRequest",
               {required("url", T::String), optional("format", T::String, "mp4", "\"mp4\" or \"mp3\""),
                optional("quality", T::String, "720p")}});
  // audio_paths is null when absent, not an empty list, so its reader has to be ready for null. A
  // FieldSpec has no lower bound for items, so an empty video_paths list is not ruled out by this
  // declaration.
  r.add_model({"FFmpegMergeRequest",
               {list_of(required("video_paths", T::Array), T::String),
                list_of(optional("audio_paths", T::Array), T::String),
                optional("output_filename", T::String, "merged_output.mp4"),
                optional("crossfade", T::Number, 0.0)}});
  // platform is declared as a plain text: the names in its description inform the reader of the
  // documentation and are not a list of allowed values in the model. options names no model, so
  // its keys are free.
  r.add_model({"SearchRequest",
               {required("platform", T::String, "youtube, tiktok, twitch or bilibili"),
                required("query", T::String), optional("limit", T::Integer, 10),
                optional("options", T::Object)}});

  // Prompt sanitizer
  r.add_model({"PromptSanitizeRequest",
               {one_of(required("prompt", T::Any, "A text (may be Base64) or a JSON object"),
                       {T::String, T::Object}),
                one_of(required("api_keys", T::Any,
                                "A list of keys, or one text with keys separated by commas or line breaks"),
                       {T::Array, T::String}),
                optional("model_name", T::String, "gemini-2.5-flash"),
                optional("preserve_style", T::Boolean, true),
                optional("additional_context", T::String)}});
  // Unlike the single prompt, which is a union of text and object, each item here is T::Any, so
  // this declaration does not narrow what an item may be.
  r.add_model({"PromptBatchSanitizeRequest",
               {list_of(required("prompts", T::Array, "Texts or JSON objects"), T::Any),
                one_of(required("api_keys", T::Any,
                                "A list of keys, or one text with keys separated by commas or line breaks"),
                       {T::Array, T::String}),
                optional("model_name", T::String, "gemini-2.5-flash"),
                optional("preserve_style", T::Boolean, true),
                optional("additional_context", T::String)}});

  // Workbooks
  r.add_model({"ExcelCreateRequest",
               {required("title", T::String),
                list_of(required("content", T::Array, "One object per row, keys = column headers"),
                        T::Object),
                optional("status", T::String, "pending"), optional("category_id", T::String, ""),
                optional("hashtags", T::String, ""),
                optional("output_path", T::String, nullptr, "A folder for the new file")}});
  // row_index counts data rows from 0, while rowValue in CellUpdateRequest is a row number of the
  // sheet. The two must not be mixed: where data starts at row 2, row_index 3 is row 5.
  r.add_model({"ExcelCellUpdateRequest",
               {optional("sheet_name", T::String, "Sheet1"), required("header", T::String),
                required("row_index", T::Integer, "Data row counted from 0"),
                required("value", T::String)}});
  // The updates are declared as plain objects and not tied to ExcelCellUpdateRequest, so the three
  // keys exist only in the description and are for the handler to check.
  r.add_model({"ExcelBatchUpdateRequest",
               {list_of(required("updates", T::Array, "Objects {header, row_index, value}"),
                        T::Object)}});

  // Browser bridge
  r.add_model({"BrowserRegisterRequest",
               {token_field(), capped(optional("userAgent", T::String), USER_AGENT_MAX_LENGTH),
                optional("timestamp", T::Integer, nullptr, "Unix time in ms")}});
  // An absent selectorType becomes "css", while an explicit null is accepted as well. The caps
  // bound each text on its own; the bound on the command as a whole cannot be expressed by a field
  // and so stands in the description of params.
  r.add_model({"BrowserCommandRequest",
               {token_field(), capped(required("action", T::String), ACTION_MAX_LENGTH),
                capped(nullable(optional("selectorType", T::String, "css", "\"css\", \"xpath\" or \"match\"")), 32),
                capped(optional("selector", T::String), SELECTOR_MAX_LENGTH),
                optional("params", T::Object, nullptr,
                         fmt::format("The queued command as a whole is at most {} bytes of JSON", COMMAND_MAX_BYTES))}});
  // The token is given once for the whole batch. The commands name no item model, so the field
  // rules of BrowserCommandRequest are not declared for them.
  r.add_model({"BrowserBatchCommandRequest",
               {token_field(),
                list_of(required("commands", T::Array,
                                 fmt::format("Each queued command is at most {} bytes of JSON", COMMAND_MAX_BYTES)),
                        T::Object)}});
  // result may be any JSON value and carries no cap here, because its limit covers result and
  // error together, which no single field can state.
  r.add_model({"BrowserResultRequest",
               {token_field(false), capped(required("commandId", T::String), COMMAND_ID_MAX_LENGTH),
                required("success", T::Boolean),
                optional("result", T::Any, nullptr,
                         fmt::format("With `error`, at most {} bytes (its texts counted as sent, not as JSON)", RESULT_MAX_BYTES)),
                // Checked by the handler, so that a refused result still ends its caller's wait.
                optional("error", T::String, nullptr,
                         fmt::format("At most {} bytes (422 beyond, and the command's result is stored as failed)",
                                     ERROR_TEXT_MAX_LENGTH))}});
}

// Handlers that only touch memory (the bridge's maps) or one small file: answered on the
// server's I/O threads. The result wait, downloads and every outside call are not.
bool quick_handler(std::string_view handler) {
  // Matched by handler id: an id renamed in its route but not here loses the flag without any
  // error. A handler that can block must stay out, since it would hold an I/O thread that other
  // requests need.
  static const std::string_view quick[] = {
      "health_check",          "setup_page",          "register_browser_extension",
      "list_browser_extensions", "unregister_browser_extension", "send_browser_command",
      "send_browser_command_batch", "get_pending_commands", "submit_command_result"};
  // The search runs while the routes are declared, not for each request, so a plain scan of the
  // names is enough.
  return std::find(std::begin(quick), std::end(quick), handler) != std::end(quick);
}

// Handlers that refuse a bad body before any outside call and leave that call in
// Response::then, so a refusal never waits for a worker.
bool checks_first_handler(std::string_view handler) {
  // A handler named here must put its outside call into Response::then and not make it directly,
  // because the server may run the handler itself on an I/O thread.
  return handler == "sanitize_prompt_endpoint" || handler == "sanitize_prompts_batch_endpoint";
}

// Handlers that hold a worker for long (a child program, a model's answer, a whole
// transcript, a slow database or account server) and the family whose job limit they share.
// The sanitizer's routes hold their slot only for the call to the model they leave in
// Response::then: a body they refuse never waits for one.
std::string job_family_of(std::string_view handler) {
  // Handlers with the same family name draw on one limit: reading rows and writing cells both
  // count as "sheet", while looking up records counts as "database". Two routes with the same
  // handler id share the family too, as both transcript routes do.
  static const std::pair<std::string_view, std::string_view> families[] = {
      {"youtube_download", "download"},         {"ffmpeg_merge", "merge"},
      {"get_transcript", "transcript"},         {"search_videos", "search"},
      {"tts_generate", "speech"},               {"video_generate", "video"},
      {"generate_script", "script"},
      {"list_sheets", "database"},              {"list_sheet_ids", "database"},
      {"get_sheet_info", "database"},           {"get_sheet_status", "database"},
      {"update_sheet_status_by_id", "database"}, {"get_sheet_content", "sheet"},
      {"get_sheet_row", "sheet"},               {"update_cell", "sheet"},
      {"batch_update_cells", "sheet"},          {"create_sheet", "sheet_create"},
      {"install_provider", "install"},          {"sanitize_prompt_endpoint", "sanitizer"},
      {"sanitize_prompts_batch_endpoint", "sanitizer"}};
  for (const auto& [h, family] : families)
    if (h == handler) return std::string(family);
  // An empty name means the route counts against no family limit, as for list_tts_providers.
  return {};
}

// Fills the four identifying texts and the three settings that depend on the handler id. All else
// keeps the defaults of RouteSpec: no body, no query fields, and path parameters taken as text.
// The handler id has to be spelled exactly as in the lists above, or the route silently gets the
// defaults for these settings as well.
RouteSpec route(const char* method, const char* path, const char* handler, const char* tag) {
  RouteSpec s;
  s.method = method;
  s.path = path;
  s.handler = handler;
  s.tag = tag;
  s.quick = quick_handler(handler);
  s.checks_first = checks_first_handler(handler);
  s.job_family = job_family_of(handler);
  return s;
}

// Replaces the whole query list, so all query fields of a route go into one call; a second call
// would drop those of the first.
RouteSpec with_query(RouteSpec s, std::vector<FieldSpec> q) {
  s.query = std::move(q);
  return s;
}

// The trailing flags are is_list and then required: false, false on the status route means one
// object that may be absent. Validation is always on here, so a route whose handler reads the body
// leniently sets its BodySpec itself.
RouteSpec with_body(RouteSpec s, const char* model, bool is_list = false, bool required = true) {
  // Filled by position, in the member order model, is_list, required, validate, streamed_rows;
  // reordering the struct's two neighbouring flags would still compile and change their meaning.
  s.body = BodySpec{model, is_list, required, true, {}};
  return s;
}

// Only parameters that are not plain text need an entry. row_index is the one case in this table;
// sheet_id beside it stays text.
RouteSpec with_path(RouteSpec s, std::vector<FieldSpec> p) {
  s.path_params = std::move(p);
  return s;
}

// The health check and the browser extension's setup page.
void declare_health_routes(Router& r) {
  const char* health = "Health";
  const char* browser = "Browser";

  // Kept in a variable because no wrapper sets response_model; it has to be set before add_route
  // receives the spec.
  auto health_route = route("GET", "/api/v1/health", "health_check", health);
  health_route.response_model = "HealthResponse";
  r.add_route(health_route);  // 1
  // The token travels in the query here, under a name that redact_target masks in access lines.
  auto setup = with_query(route("GET", "/setup", "setup_page", browser),
                          {required("token", T::String)});
  setup.html = true;
  r.add_route(setup);  // 2
}

// Sheet records in Firebase and the Google sheets behind them.
void declare_sheet_routes(Router& r) {
  // The tag is also a family name in built_route_families(), so its spelling must agree with that
  // list.
  const char* sheets = "Sheets";

  // username is declared optional although the handler needs it: a request without it passes
  // validation and gets the 400 named in the description, where a required field would give 422.
  r.add_route(described(
      with_query(route("GET", "/api/v1/sheets", "list_sheets", sheets),
                 {optional("category", T::String), optional("username", T::String)}),
      "Lists the user's sheet records in Firebase, optionally of one category. username is required "
      "(400 when missing or empty; 400 \"Invalid id\" for a name holding . $ # [ ] / or control "
      "characters); 503 until the Firebase connection is configured."));  // 3
  // "/api/v1/sheets/ids" also fits the shape of "/api/v1/sheets/{sheet_id}" and is declared ahead
  // of it; keep that order.
  r.add_route(described(with_query(route("GET", "/api/v1/sheets/ids", "list_sheet_ids", sheets),
                                   {required("username", T::String), optional("status", T::String),
                                    optional("catId", T::String)}),
                        "The ids of the user's sheet records, filtered by status and category id."));  // 4
  // Here username is required by the declaration, so leaving it out ends in validation with 422
  // and not in the handler, as it does for the listing above.
  r.add_route(described(with_query(route("GET", "/api/v1/sheets/info/{sheet_id}", "get_sheet_info", sheets),
                                   {required("username", T::String)}),
                        "One sheet record of the user (404 when missing)."));  // 5
  r.add_route(described(with_query(route("GET", "/api/v1/sheets/status/{sheet_id}", "get_sheet_status", sheets),
                                   {required("username", T::String)}),
                        "The status, title and category of one sheet record."));  // 6
  // The status may come from either place, so the query field is optional and the body may be
  // absent. With ?status=approved and a body of {"status": "draft"}, approved is stored.
  r.add_route(described(with_body(
      with_query(route("PUT", "/api/v1/sheets/status/{sheet_id}", "update_sheet_status_by_id", sheets),
                 {required("username", T::String), optional("status", T::String),
                  optional("updater_email", T::String)}),
      "UpdateStatusRequest", false, false),
      "Sets a sheet record's status (the query's status wins over the body's); one of pending, incomplete, "
      "processing, completed, approved, draft, upload_to_youtube, error. A write the database refuses "
      "answers 502 \"Status update failed: ...\"."));  // 7
  // start_index counts only when row_list is absent: its default 2 then gives the range "2:". With
  // row_list "2:10" it has no effect.
  r.add_route(described(
      with_query(route("GET", "/api/v1/sheets/{sheet_id}", "get_sheet_content", sheets),
                 {optional("start_index", T::Integer, 2),
                  optional("row_list", T::String, nullptr, "\"2:\", \"2:10\" or \"2:8,29,30\"")}),
      "The Google sheet's rows as the sheet service reads them (row_list, else \"<start_index>:\"); 503 "
      "when the service answers another status than 200."));  // 8
  // Declaring row_index gives the handler a validated integer in place of text. Index 0 is
  // row_number 2, index 3 is row_number 5.
  r.add_route(described(
      with_path(route("GET", "/api/v1/sheets/{sheet_id}/row/{row_index}", "get_sheet_row", sheets),
                {required("row_index", T::Integer, "Data row counted from 0")}),
      "One data row of the sheet's first tab (row_number = row_index + 2) with its media, video and "
      "image cells read as media values."));  // 9
  // Since 0 and 1 are written to sheet row 2, the values 0, 1 and 2 all reach the same cell under
  // a given header; from 2 on the number is the sheet row itself.
  r.add_route(described(with_body(route("POST", "/api/v1/sheets/{sheet_id}/cell", "update_cell", sheets),
                                  "CellUpdateRequest"),
                        "Writes one cell. rowValue is the sheet row number; 0 and 1 also write the first "
                        "data row (sheet row 2), and the message still names the row as sent."));  // 10
  // Easily confused with the route that does write: the path has the same segments in another
  // order, and the handler ids differ only by the ending _by_id.
  r.add_route(described(with_body(route("PUT", "/api/v1/sheets/{sheet_id}/status", "update_sheet_status", sheets),
                                  "StatusUpdateRequest"),
                        "Writes nothing: always 400 (503 while Firebase is not configured). Use PUT "
                        "/api/v1/sheets/status/{sheet_id} with a username."));  // 11
  // The last argument makes the body a list, so each item is held to the same fields as the body
  // of the single cell route.
  r.add_route(described(with_body(route("POST", "/api/v1/sheets/{sheet_id}/batch-update", "batch_update_cells", sheets),
                                  "CellUpdateRequest", true),
                        "Writes each cell as the cell route does, in order, and reports each result; "
                        "status \"partial\" when any write failed."));  // 12
}

// The script generator's settings, characters and generation.
void declare_script_routes(Router& r) {
  const char* script = "Script";

  // The 14 settings are the fields of ScriptConfig; adding or removing one there makes the number
  // in this text and the next one wrong.
  r.add_route(described(route("GET", "/api/v1/script/config", "get_script_config", script),
                        "The script generator's 14 settings from .cache/settings.json, defaults for "
                        "missing keys."));  // 13
  // Absent and null are not the same: a body without subtitle_language stores "English", one with
  // null leaves the stored language alone. A caller that wants to change one setting therefore has
  // to send the others too, or they go back to their defaults.
  r.add_route(described(with_body(route("PUT", "/api/v1/script/config", "update_script_config", script),
                                  "ScriptConfig"),
                        "Stores the 14 settings (absent fields with their defaults, null ones left as "
                        "stored) and keeps every other key of the file."));  // 14
  r.add_route(described(route("GET", "/api/v1/script/characters", "get_characters", script),
                        "The character library .cache/character_library.json."));  // 15
  // The suffix covers characters added within the same second: when "char_1000" is taken, the next
  // one becomes "char_1000_2".
  r.add_route(described(with_body(route("POST", "/api/v1/script/characters", "add_character", script),
                                  "Character"),
                        "Adds a character; without an id it gets \"char_<unix seconds>\", with _2, _3 ... "
                        "when that id is taken."));  // 16
  r.add_route(described(route("DELETE", "/api/v1/script/characters/{character_id}", "delete_character", script),
                        "Removes the characters with this id (404 when none)."));  // 17
  // The caller's key is part of the body, so it does not appear in the path or query that an
  // access line is made from.
  r.add_route(described(with_body(route("POST", "/api/v1/script/generate", "generate_script", script),
                                  "GenerateScriptRequest"),
                        "Generates a video script from a story text of at least 10 characters with the "
                        "caller's Gemini or DeepSeek key and settings; nothing is stored."));  // 18
}

// Both routes lead to one handler id and so share the "transcript" job family. The query fields
// are built once and copied into each, which keeps the two declarations alike.
void declare_transcript_routes(Router& r) {
  const char* transcript = "Transcript";

  // format is a plain text whose choices stand only in the description. proxy is among the names
  // redact_target masks, since a proxy address may hold credentials; a renamed field would need
  // its new name in that list.
  std::vector<FieldSpec> transcript_query = {
      optional("v", T::String, nullptr, "Video id or address"), optional("format", T::String, "txt",
                                                                          "txt, srt or json"),
      optional("language", T::String, nullptr, "Language code such as \"en\""),
      optional("proxy", T::String, nullptr, "Proxy address for the transcript client")};
  r.add_route(with_query(route("GET", "/api/v1/transcript", "get_transcript", transcript),
                         transcript_query));  // 19
  r.add_route(with_query(route("GET", "/api/v1/transcript/{idYtb:path}", "get_transcript", transcript),
                         transcript_query));  // 20
}

// Providers, speech and video, downloads and merging; the sheet creation keeps its place among them.
void declare_provider_and_media_routes(Router& r) {
  // The groups follow the route numbers and not the tags: this one mixes three tags, and the
  // search route, also tagged "Media", is declared on its own at the end.
  const char* sheets = "Sheets";
  const char* providers = "Providers";
  const char* media = "Media";

  // The two listings are neither quick nor in a job family, so they go to the worker pool without
  // a family limit.
  r.add_route(route("GET", "/api/v1/providers/tts", "list_tts_providers", providers));  // 21
  r.add_route(route("GET", "/api/v1/providers/video", "list_video_providers", providers));  // 22
  r.add_route(with_body(route("POST", "/api/v1/providers/install", "install_provider", providers),
                        "InstallProviderRequest"));  // 23
  r.add_route(with_body(route("POST", "/api/v1/youtube/download", "youtube_download", media),
                        "YouTubeDownloadRequest"));  // 24
  // create_sheet has a family of its own, "sheet_create", so creations do not use up the slots
  // that reading rows and writing cells share under "sheet".
  r.add_route(described(with_body(route("POST", "/api/v1/sheets/create", "create_sheet", sheets),
                                  "SheetCreateRequest"),
                        "Creates a Google sheet from the rows with the signed-in studio user's session and "
                        "records it in that user's Firebase sheets; 401 when nobody is signed in, 403 when "
                        "username is not the signed-in user's."));  // 25
  // This route and the video route below count against separate families, "speech" and "video", so
  // many jobs of one kind do not block the other.
  r.add_route(with_body(route("POST", "/api/v1/tts/generate", "tts_generate", providers),
                        "TTSGenerateRequest"));  // 26
  r.add_route(with_body(route("POST", "/api/v1/video/generate", "video_generate", providers),
                        "VideoGenerateRequest"));  // 27
  r.add_route(with_body(route("POST", "/api/v1/ffmpeg/merge", "ffmpeg_merge", media),
                        "FFmpegMergeRequest"));  // 28
}

// The prompt sanitizer.
void declare_prompt_routes(Router& r) {
  const char* prompt = "Prompt";

  // The body is set by hand because validate has to be false: validation would answer 422 to
  // malformed bodies that the handler can still recover. The model is named all the same, so the
  // declaration still says which fields belong in it.
  auto sanitize = route("POST", "/api/v1/prompt/sanitize", "sanitize_prompt_endpoint", prompt);
  sanitize.body = BodySpec{"PromptSanitizeRequest", false, true, false, {}};  // read raw, leniently
  sanitize.description =
      "Rewrites one image or video prompt through Gemini with the caller's keys, used in turn. The body is "
      "read leniently (a prompt object written inside quotes is recovered); a prompt text of more than 20 "
      "Base64 characters that decodes to UTF-8 is decoded first. When every key fails the answer is 200 "
      "with status \"error\" and the cause.";
  r.add_route(sanitize);  // 29
  // Unlike the single route, the batch keeps validation on, so a malformed body is refused before
  // the handler sees it and is not recovered.
  r.add_route(described(
      with_body(route("POST", "/api/v1/prompt/sanitize/batch", "sanitize_prompts_batch_endpoint", prompt),
                "PromptBatchSanitizeRequest"),
      "Sanitizes every prompt with one shared turn of keys, a few at a time; results in the order of the "
      "prompts."));  // 30
}

// Local workbooks.
void declare_excel_routes(Router& r) {
  const char* excel = "Excel";

  // The rows are most of a large body: they are written as they are read, never held.
  RouteSpec create = with_body(route("POST", "/api/v1/excel/create", "create_excel_from_json", excel),
                               "ExcelCreateRequest");
  // Relies on with_body having set the optional body just above. The text must be the name of the
  // list field in ExcelCreateRequest: its rows are checked as objects but left empty in the parsed
  // body, and the handler takes their contents from the raw body.
  create.body->streamed_rows = "content";
  // create is not used again, so it is moved; its rows setting must be in place before this point.
  r.add_route(described(std::move(create),
                        "Writes a new local workbook (in user_data/generated_excel unless output_path names "
                        "a folder) and registers it; 400 for no rows; 413 when writing it would take more than "
                        "512 MB of memory."));  // 31
  // Fits the shape of "/api/v1/excel/{file_id}" as well and is declared ahead of it, like the
  // sheet ids route.
  r.add_route(described(route("GET", "/api/v1/excel/list", "list_excel_files", excel),
                        "The registered local workbooks."));  // 32
  // An answer written in pieces has to state its full length before the first piece goes out, so a
  // table that is too large must be refused before writing starts; the status can no longer change
  // afterwards.
  r.add_route(described(route("GET", "/api/v1/excel/{file_id}", "read_excel_content", excel),
                        "Headers and rows of a registered workbook's active sheet, written as they are walked "
                        "with the answer's length in the head; 413 when its cells would take more than 512 MB of "
                        "memory or its table as text passes its bound (the rows holding a value 512 MB beside "
                        "the cells, 2 GiB in all), the text saying where and what to do instead."));  // 33
  // With the same header in columns A and C, a write to row_index 0 lands in "C2": the right-hand
  // column, and the first data row below the header.
  r.add_route(described(with_body(route("PUT", "/api/v1/excel/{file_id}/cell", "update_excel_cell", excel),
                                  "ExcelCellUpdateRequest"),
                        "Writes one cell of a registered workbook; row_index counts data rows from 0 "
                        "(a negative one answers 400). The answer's cell names the cell written (\"C2\"): "
                        "under a repeated header, the right-hand column, the one the read shows."));  // 34
  // The two kinds of failure differ in reach: if the second of three updates fails, the third is
  // never tried, while a negative row_index in any of them stops the batch before the first.
  r.add_route(described(with_body(route("PUT", "/api/v1/excel/{file_id}/batch", "update_excel_batch", excel),
                                  "ExcelBatchUpdateRequest"),
                        "Writes the updates in order and stops at the first failure (500); a negative "
                        "row_index refuses the whole batch with 400 before anything is written."));  // 35
  r.add_route(described(route("DELETE", "/api/v1/excel/{file_id}", "delete_excel_file", excel),
                        "Deletes a registered workbook's file and its registry entry; only registered "
                        "files are ever removed."));  // 36
}

// The browser extension's bridge, its limits in the descriptions.
void declare_browser_routes(Router& r) {
  const char* browser = "Browser";

  // The numbers in the texts below are read from a default-constructed BridgeLimits, so changing a
  // default changes the documentation with it. Limits given to a bridge in another way would not
  // show here.
  const BridgeLimits bridge_limits;
  // Dividing milliseconds by 60000 gives whole minutes and drops the rest: 90000 would read as 1.
  r.add_route(described(
      with_body(route("POST", "/api/v1/browser/register", "register_browser_extension", browser),
                "BrowserRegisterRequest"),
      fmt::format("At most {} registrations; when the table is full, registrations that have not polled "
                  "for {} minutes are dropped to make room, otherwise 429. The token is 1 to {} of "
                  "A-Z a-z 0-9 . _ ~ - (others 422); userAgent at most {} bytes.",
                  bridge_limits.max_registrations, bridge_limits.evict_inactive_after_ms / 60000,
                  TOKEN_MAX_LENGTH, USER_AGENT_MAX_LENGTH)));  // 37
  r.add_route(route("GET", "/api/v1/browser/extensions", "list_browser_extensions", browser));  // 38
  // The token is the last path segment; redact_target masks what follows this prefix, so a changed
  // path has to be changed there too.
  r.add_route(described(
      route("DELETE", "/api/v1/browser/extensions/{token}", "unregister_browser_extension", browser),
      fmt::format("Sets the token's stop flag; at most {} stop flags are kept (the oldest go first).",
                  bridge_limits.max_stop_signals)));  // 39
  // Both command routes show this text. Shifting right by 20 turns bytes into whole MiB: 16777216
  // becomes 16, and a part of a MiB is dropped.
  const std::string queue_limits =
      fmt::format("At most {} commands wait per token and {} MiB in all queues together (429 beyond); "
                  "one command is at most {} bytes of JSON (422 beyond).",
                  bridge_limits.max_queue, bridge_limits.max_queued_bytes >> 20, COMMAND_MAX_BYTES);
  r.add_route(described(with_body(route("POST", "/api/v1/browser/command", "send_browser_command", browser),
                                  "BrowserCommandRequest"),
                        queue_limits));  // 40
  // Because a refused batch queues nothing, a caller can send the same batch again without any of
  // its commands being queued twice.
  r.add_route(described(
      with_body(route("POST", "/api/v1/browser/command/batch", "send_browser_command_batch", browser),
                "BrowserBatchCommandRequest"),
      queue_limits + " A refused batch queues nothing."));  // 41
  // The path matches the default needle of EndpointFilter, which drops the access lines of these
  // polls, and a prefix in redact_target, which masks the token.
  r.add_route(route("GET", "/api/v1/browser/commands/{token}", "get_pending_commands", browser));  // 42
  // Dividing by 3600000 turns milliseconds into whole hours: 7200000 would read as 2, and anything
  // under an hour as 0.
  r.add_route(described(
      with_body(route("POST", "/api/v1/browser/result", "submit_command_result", browser),
                "BrowserResultRequest"),
      fmt::format("A result nobody fetches is dropped after {} hour; at most {} results and {} MiB are "
                  "kept (the oldest go first); result and error together at most {} bytes, their texts counted as sent "
                  "and not as JSON (422 beyond, and the "
                  "command's result is stored as failed: \"Result too large: N bytes, at most M\"; also for a body "
                  "past the request limit, 413, whose first bytes name the command).",
                  bridge_limits.result_ttl_ms / 3600000, bridge_limits.max_results,
                  bridge_limits.max_result_bytes >> 20, RESULT_MAX_BYTES)));  // 43
  // The default of 30 seconds is a wish and not a promise, since the limit cuts longer waits
  // short. The handler is not among the quick ones because it waits, and the cap on waits at once
  // keeps such calls from piling up.
  r.add_route(described(
      with_query(route("GET", "/api/v1/browser/result/{command_id}", "get_command_result", browser),
                 {optional("timeout", T::Integer, 30,
                           fmt::format("Whole seconds, at most {}", bridge_limits.max_wait_seconds))}),
      fmt::format("Waits at most {} s whatever `timeout` asks; at most {} waits at once (503 beyond).",
                  bridge_limits.max_wait_seconds, bridge_limits.max_waiters)));  // 44
}

void declare_search_routes(Router& r) {
  const char* media = "Media";

  // Only platform and query have to be sent; limit then is 10 and options null. The handler counts
  // against the "search" family.
  r.add_route(with_body(route("POST", "/api/v1/search/list", "search_videos", media),
                        "SearchRequest"));  // 45
}

}  // namespace

// A new group of routes needs its call here, or its declarations never reach the router. A route
// added under a tag that built_route_families() lists also needs a registered handler.
void declare_api_routes(Router& r) {
  // The models go first, so each name that a route's body or answer refers to is already
  // registered when that route is added.
  declare_models(r);
  declare_health_routes(r);
  declare_sheet_routes(r);
  declare_script_routes(r);
  declare_transcript_routes(r);
  declare_provider_and_media_routes(r);
  declare_prompt_routes(r);
  declare_excel_routes(r);
  declare_browser_routes(r);
  declare_search_routes(r);
}

}  // namespace calderix::api
