// script_to_excel and sheet_creator: a video-script document as the script sheet (one row
// per scene) in a local workbook tracked by the workbook registry, or as a Google sheet made
// by the account server and recorded in the user's Firebase database.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/sheets/xlsx.h"
#include "core/util/error.h"
#include "core/util/json_limits.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"
#include "core/util/time_util.h"
#include "workflow/nodes/local_api.h"
#include "workflow/nodes/node_family.h"
#include "workflow/values.h"

namespace calderix::workflow {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using P = PortType;
namespace xlsx = sheets::xlsx;

// The header row and, by index, the order of the cells in each scene row. json_column() and
// layout.wrap_top_columns refer to these positions as numbers, so moving or inserting a column
// means changing both.
constexpr const char* kHeaders[] = {"segment", "content", "subtitle", "emotion", "prompt_image", "prompt_video",
                                    "keyword", "image",   "audio",    "duration", "video",        "merge"};
// Columns C, E and F hold JSON texts of the scene's maps.
bool json_column(std::size_t c) { return c == 2 || c == 4 || c == 5; }

// Turns a scalar into a typed cell, so numbers and booleans stay such in the sheet and null
// becomes a blank cell. A map or a list throws, which ends the whole export and not just this
// cell; the header is passed in to name the column in that message.
xlsx::CellValue plain_cell(const Json& v, const std::string& header) {
  if (v.is_null()) return std::monostate{};
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) return v.get<double>();
  throw Error::invalid_input("Cannot convert " + json_text(v) + " to Excel (column " + header + ")");
}

// Text form of a cell, used only to measure column widths. Booleans count as "True" or "False",
// and a blank cell gives an empty text of length 0.
std::string cell_text(const xlsx::CellValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<long long>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return py::py_repr_float(*d);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  return {};
}

}  // namespace

// The file stem a document id gives: path separators, the characters a Windows file name
// cannot hold and control characters become "_", trailing dots and blanks go. Empty when
// nothing usable is left; throws for a Windows device name.
std::string script_file_stem(const std::string& id) {
  std::string out;
  // The bytes are repaired before decoding, and the test then runs on whole code points, so
  // accented or Asian letters pass through. For example "a/b:c. " becomes "a_b_c. " here and
  // "a_b_c" after the strip below.
  for (char32_t c : text::to_code_points(text::repair_utf8(id))) {
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
        c == '>' || c == '|')
      out += '_';
    else
      text::append_utf8(out, c);
  }
  // Strips dots and blanks in any mix, so an id such as "..." ends up empty and the caller has to
  // supply another name.
  out = text::rstrip(out, ". ");
  if (out.empty() || out == "." || out == "..") return {};
  // Tested after stripping, so "CON. " is judged as "CON".
  if (windows_device_name(out)) throw Error::invalid_input("'" + out + "' cannot be used as a file name");
  return out;
}

namespace {

// Builds the complete sheet in memory, writes it once, then registers the file. Problems up to the
// write go through fail(); problems with the registration are only logged.
class ScriptToExcelNode : public BaseNode {
 public:
  using BaseNode::BaseNode;

  Json execute(const Json& inputs, NodeContext& ctx) override {
    Json in = input_value(inputs, "json_content");
    // A connected object or list is turned into text and parsed again below, so every input passes
    // the same depth limit and the same error messages.
    std::string text = text::strip(in.is_object() || in.is_array() ? json_text(in) : text_of(in), " \t\r\n");
    std::string folder = text_of(setting("output_folder", "C:/scripts"));
    std::string category = text_of(setting("category", ""));
    std::string status = text_of(setting("status", "pending"));
    // Logs the message and returns it both on the "output" port and as the error of the failed
    // result.
    auto fail = [&](const std::string& output) {
      local_api::warn(ctx, "[ScriptToExcel] ERROR: " + output);
      return failed_result({{"file_path", ""}, {"output", output}}, output);
    };
    if (text.empty()) return fail("Error: No JSON content provided");
    auto parsed = json_limits::parse(text, json_limits::MAX_DEPTH);
    if (!parsed.value) return fail("Error: Invalid JSON: " + parsed.message);
    fs::path path;
    std::size_t scenes = 0;
    try {
      const Json& doc = *parsed.value;
      if (!doc.is_object()) throw Error::invalid_input("the script JSON is not an object");
      // A document without "content" gives a workbook with just the header row and 0 scenes. A
      // "content" that is present but not a list, null included, is an error.
      Json content = doc.contains("content") ? doc["content"] : Json::array();
      if (!content.is_array()) throw Error::invalid_input("'content' is not a list");

      std::vector<std::vector<xlsx::CellValue>> rows;
      rows.emplace_back(std::begin(kHeaders), std::end(kHeaders));
      for (std::size_t k = 0; k < content.size(); ++k) {
        const Json& scene = content[k];
        // k + 1 makes the message count scenes from one, as a reader of the script would.
        if (!scene.is_object()) throw Error::invalid_input(fmt::format("scene {} is not a map", k + 1));
        std::vector<xlsx::CellValue> row;
        for (std::size_t c = 0; c < std::size(kHeaders); ++c) {
          // The first column is titled "segment" but is read from the scene's "segmentId"; the
          // other columns share their name with the member they show.
          std::string member = c == 0 ? "segmentId" : kHeaders[c];
          auto it = scene.find(member);
          // The map columns hold JSON text even when the scene lacks the member, in which case the
          // cell reads "{}". In the other columns a missing member leaves the cell blank.
          if (json_column(c))
            row.emplace_back(it == scene.end() ? std::string("{}") : json_text(*it));
          else
            row.push_back(it == scene.end() ? xlsx::CellValue{} : plain_cell(*it, kHeaders[c]));
        }
        rows.push_back(std::move(row));
      }
      scenes = content.size();

      xlsx::SheetLayout layout;
      layout.style_header = true;
      // The same columns as in json_column(): they hold the long JSON texts.
      layout.wrap_top_columns = {2, 4, 5};
      for (std::size_t c = 0; c < std::size(kHeaders); ++c) {
        std::size_t longest = 0;
        for (const auto& row : rows) longest = std::max(longest, text::length(cell_text(row[c])));
        // Two characters of padding, capped at 80: "prompt_image" alone gives 12 + 2 = 14, while a
        // 300-character JSON text gives 80 and wraps.
        layout.column_widths.push_back(static_cast<double>(std::min<std::size_t>(longest + 2, 80)));
      }

      Json id = doc.contains("id") ? doc["id"] : Json();
      // A usable document id names the file; otherwise the clock does, as script_<seconds>. A
      // device name throws inside script_file_stem and so ends the export instead of falling back
      // to the clock.
      std::string stem = py::py_truthy(id) ? script_file_stem(text_of(id)) : std::string();
      if (stem.empty()) stem = fmt::format("script_{}", static_cast<long long>(unix_seconds(ctx.clock->now())));
      // Comes after the rows are built, so a bad scene leaves no new folder behind.
      fs::create_directories(folder);
      // Running the id "ep1" three times gives ep1.xlsx, ep1_1.xlsx and ep1_2.xlsx. Each try
      // starts again from stem, so the suffixes do not pile up.
      path = fs::path(folder) / (stem + ".xlsx");
      // An earlier workbook of the same name may hold filled-in rows: never write over it.
      for (int n = 1; fs::exists(path); ++n) path = fs::path(folder) / fmt::format("{}_{}.xlsx", stem, n);
      xlsx::create_workbook(path, "Script", rows, layout);
    } catch (const std::exception& e) {
      return fail("Error: Could not create Excel: " + json_limits::clean_message(e));
    }

    // Has its own try block because the workbook is already on disk: a registry that is absent,
    // refuses the file or throws costs a warning, and the node still returns the path.
    try {
      const auto& services = ctx.node_services();
      Json rec = services.workbooks ? services.workbooks->add_file(path.string()) : Json();
      if (rec.is_object() && rec.contains("id")) {
        // The status and category settings go to the registry record; they are not written into
        // the sheet.
        services.workbooks->update_metadata(text_of(rec["id"]), status, category);
        ctx.log("[ScriptToExcel] ✅ Registered with Excel Manager: " + text_of(rec["id"]));
      } else {
        local_api::warn(ctx, "[ScriptToExcel] ⚠️ File not added (may already exist or invalid)");
      }
    } catch (const std::exception& e) {
      local_api::warn(ctx, std::string("[ScriptToExcel] Warning: Could not register: ") + e.what());
    }
    std::string name = path.filename().string();
    return {{"file_path", path.string()}, {"output", fmt::format("Excel created: {} ({} scenes)", name, scenes)}};
  }
};

// The session file's members; `error` set when it exists but cannot be read.
struct Session {
  // Tells a missing file (no session) from one that is present but gives an error; the callers
  // treat the two differently.
  bool exists = false;
  std::string username, email, error;
};

// Reports problems through the returned struct. The error_code form of exists() does not throw,
// and a file that cannot be checked counts as missing.
Session read_session(const fs::path& file) {
  Session s;
  std::error_code ec;
  if (!fs::exists(file, ec)) return s;
  s.exists = true;
  std::ifstream in(file, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  // A failed open sets the stream's fail bit without reaching the end of the file, so it is caught
  // here rather than passed on as an empty text.
  if (!in && !in.eof()) {
    s.error = "cannot read " + file.filename().string();
    return s;
  }
  auto parsed = json_limits::parse(buf.str(), json_limits::API_MAX_DEPTH);
  if (!parsed.value || !parsed.value->is_object()) {
    s.error = parsed.value ? "the session is not an object" : parsed.message;
    return s;
  }
  // A member that is missing or not a string reads as empty, so an odd session file cannot make
  // the lookup throw.
  auto str = [&](const char* k) {
    auto it = parsed.value->find(k);
    return it != parsed.value->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  s.username = str("username");
  s.email = str("email");
  return s;
}

// Base of the link built from a sheet id, for the stored record and for answers that bring no
// address.
constexpr const char* kSheetsWeb = "https://docs.google.com";

// Creates the sheet through the account service first and records it in the database second. The
// order matters because the record needs the sheet id from the answer.
class SheetCreatorNode : public BaseNode {
 public:
  using BaseNode::BaseNode;

  // Answers only for the source name set on the category field and returns no options for others.
  // No run is going on when a form asks, so a default context provides the services.
  std::vector<FieldOption> field_options(const ConfigField& field) const override {
    if (field.options_source != "get_categories") return {};
    NodeContext ctx;
    return sheet_categories(ctx.node_services());
  }

  Json execute(const Json& inputs, NodeContext& ctx) override {
    const auto& services = ctx.node_services();
    auto fail = [&](const std::string& status) {
      local_api::warn(ctx, "[SheetCreator] ❌ " + status);
      return failed_result({{"sheet_id", ""}, {"sheet_url", ""}, {"status", status}}, status);
    };
    // Must come first: services.sheets is dereferenced below for the token, the session file and
    // both calls.
    if (!services.sheets) return fail("Error: The account service is not available");
    Json content = input_value(inputs, "json_content");
    std::string title_in = text_of(input_value(inputs, "title"));
    std::string category = text_of(input_value(inputs, "category_id"));
    // A connected category wins over the one chosen in the form.
    if (category.empty()) category = text_of(setting("category_id", ""));
    std::string status = text_of(setting("initial_status", "pending"));
    std::string username = text_of(setting("username", ""));

    std::string token = services.sheets->session_token();
    fs::path session_file = services.sheets->session_file();
    // The username setting wins, and the session file is read only when it is empty. An unreadable
    // session is logged and then ends in the "No username" failure below.
    if (username.empty()) {
      Session s = read_session(session_file);
      if (!s.error.empty()) {
        ctx.log("[SheetCreator] Could not load session: " + s.error);
      } else if (s.exists) {
        username = s.username;
        ctx.log("[SheetCreator] Auto-loaded session: username=" + username);
      }
    }
    if (username.empty()) return fail("Error: No username configured");
    if (!py::py_truthy(content)) return fail("Error: No JSON content provided");

    try {
      Json doc;
      // Text is parsed under the depth limit; a value that arrives as JSON is used as it is. The
      // result need not be an object, which is why the lookups below test for one.
      if (content.is_string()) {
        auto parsed = json_limits::parse(content.get<std::string>(), json_limits::MAX_DEPTH);
        if (!parsed.value) return fail("Error: Invalid JSON - " + parsed.message);
        doc = *parsed.value;
      } else {
        doc = content;
      }
      // The order is the title port, the document's own title, then the fixed text. The
      // is_object() test guards doc.value(), which throws on other JSON types.
      std::string title = !title_in.empty() ? title_in
                          : doc.is_object() && py::py_truthy(doc.value("title", Json())) ? text_of(doc["title"])
                                                                                          : "Untitled Script";
      // Used only in the status message; 0 when there is no scene list.
      std::size_t scenes = doc.is_object() && doc.contains("content") && doc["content"].is_array() ? doc["content"].size() : 0;

      // The step with a lasting outside effect. Once it returns an id the sheet exists, so running
      // the node again makes a second one.
      Json answer = services.sheets->create_sheet(token, doc, ctx.cancel);
      // An answer of another shape becomes an empty object, so the lookups below do not throw and
      // the run ends at the missing sheetId.
      if (!answer.is_object()) answer = Json::object();
      if (answer.value("status", Json("")) == "error") {
        std::string message = answer.contains("message") && py::py_truthy(answer["message"]) ? text_of(answer["message"])
                                                                                               : "Unknown error";
        // The log keeps up to 200 characters of the service's message, the status port up to 100.
        ctx.log("[SheetCreator] ❌ " + text::left(message, 200));
        return fail("Error: " + text::left(message, 100));
      }
      std::string sheet_id = answer.contains("sheetId") ? text_of(answer["sheetId"]) : "";
      if (sheet_id.empty()) return fail("Error: No sheetId in response");
      std::string link = std::string(kSheetsWeb) + "/spreadsheets/d/" + http::url_encode(sheet_id);
      // The port prefers the address given by the service, while the record always stores the link
      // built from the id.
      std::string url = answer.contains("url") && py::py_truthy(answer["url"]) ? text_of(answer["url"]) : link;

      // Read again for the email: the earlier read is skipped when the username setting is filled.
      // A session error here only leaves the email out.
      Session s = read_session(session_file);
      long long now = unix_millis(ctx.clock->now());
      // No category is stored as null rather than as an empty text, and both timestamps come from
      // one clock reading, so they are equal for a new record.
      Json record{{"id", sheet_id},
                  {"title", title},
                  {"link", link},
                  {"status", status},
                  {"categoryId", category.empty() ? Json() : Json(category)},
                  {"creator_email", s.error.empty() ? s.email : ""},
                  {"creator_username", username},
                  {"createdAt", now},
                  {"updatedAt", now}};
      std::string done = fmt::format("Created successfully with {} scenes", scenes);
      std::optional<std::string> saved;
      std::string cause;
      // A failed save must not fail the node, since that would hide the id of a sheet that exists.
      // The exception is turned into a cause, and the result below becomes a warning.
      try {
        saved = services.sheets->save_sheet_record(username, record, sheet_id);
      } catch (const std::exception& e) {
        cause = json_limits::clean_message(e);
        ctx.log("[SheetCreator] ❌ Firebase error: " + cause);
      }
      // Only the presence of a value counts. An empty result without an exception is also treated
      // as not saved, and the warning then has no cause to add.
      if (saved) {
        ctx.log("[SheetCreator] ✅ Saved to Firebase: " + sheet_id + " (" + record["creator_email"].get<std::string>() + ")");
      } else {
        local_api::warn(ctx, "[SheetCreator] ⚠️ Sheet " + sheet_id + " was not saved to Firebase" +
                                 (cause.empty() ? "" : ": " + cause));
        done = fmt::format("Warning: sheet {} created with {} scenes, but not recorded in Firebase{}", sheet_id, scenes,
                           cause.empty() ? "" : " (" + cause + ")");
      }
      return {{"sheet_id", sheet_id}, {"sheet_url", url}, {"status", done}};
    } catch (const std::exception& e) {
      return fail("Error: " + json_limits::clean_message(e));
    }
  }
};

}  // namespace

// Returns at least one option in every case: problems are shown as the caption of a single entry,
// since a dropdown has no other place for them.
std::vector<FieldOption> sheet_categories(const NodeServices& services) {
  auto one = [](std::string caption) { return std::vector<FieldOption>{FieldOption{"", std::move(caption), ""}}; };
  if (!services.sheets) return one("-- No session --");
  // Declared outside the try block so that the handler can remove it from the error text.
  std::string key;
  try {
    Session s = read_session(services.sheets->session_file());
    if (!s.exists) return one("-- No session --");
    // Thrown so that an unreadable session takes the same path to a caption as network and parse
    // errors.
    if (!s.error.empty()) throw Error::internal(s.error);
    if (s.username.empty()) return one("-- No username --");
    std::string base = services.sheets->database_url();
    key = services.sheets->database_key();
    if (base.empty() || key.empty()) return one("-- Firebase not configured --");
    // The trailing slash is stripped to avoid a double one, and the name and key are encoded, so a
    // "/" in a username cannot change the path.
    http::Request req = http::Request::get(text::rstrip(base, "/") + "/users/" + http::url_encode(s.username) +
                                           "/categories.json?auth=" + http::url_encode(key));
    req.timeouts(5s, 5s);
    // The key is part of the address, so it is named here for redaction.
    req.redact.push_back(key);
    http::Response r = services.http(req);
    // Every status other than 200 gives this caption, a refused key included, so the caption does
    // not prove that the list is empty.
    if (r.status != 200) return one("-- No categories found --");
    auto parsed = json_limits::parse(r.body, json_limits::API_MAX_DEPTH);
    if (!parsed.value) throw Error::upstream(r.status, parsed.message);
    const Json& cats = *parsed.value;
    // The database answers a path that holds nothing with null and status 200, which lands here.
    if (!cats.is_object() || cats.empty()) return one("-- No categories found --");
    std::vector<FieldOption> out{FieldOption{"", "-- No Category --", ""}};
    for (const auto& [id, v] : cats.items()) {
      // Entries that are not objects are skipped; one without a name is listed under its id.
      if (!v.is_object()) continue;
      auto name = v.find("name");
      out.push_back(FieldOption{id, name != v.end() && !name->is_null() ? text_of(*name) : id, ""});
    }
    // One less than the size, because the "No Category" entry is not a category.
    if (services.log) services.log(fmt::format("[SheetCreator] Loaded {} categories", out.size() - 1));
    return out;
  } catch (const std::exception& e) {
    // Scrubbed before it is cut to 20 characters: cutting first could leave part of the key, which
    // a search for the whole key would miss.
    return one("-- Error: " + text::left(local_api::scrub(json_limits::clean_message(e), key), 20) + " --");
  }
}

NodeTypeList sheet_node_types() {
  NodeTypeList out;
  auto i = type_info("script_to_excel", "ScriptToExcelNode", "Script to Excel",
                     "Convert script JSON to Excel file with Sheet API format", "📊", "Output", "scriptToExcel");
  i.inputs = {in_port("json_content", P::Text, "Script JSON from Script Generator")};
  i.outputs = {out_port("file_path", P::Text, "Path to created Excel file"), out_port("output", P::Text, "Status message")};
  // The field names are the ones ScriptToExcelNode::execute passes to setting(), and it repeats
  // the defaults "C:/scripts" and "pending"; change both places together.
  i.fields = {
      text_field("output_folder", "Output Folder", "C:/scripts"),
      text_field("category", "Category (optional)"),
      dropdown_field("status", "Status", "pending", {"pending", "processing", "completed"}),
  };
  // describe() adds the factory for the class, so the description has to be complete by this
  // point.
  out.push_back(describe<ScriptToExcelNode>(std::move(i)));

  auto c = type_info("sheet_creator", "SheetCreatorNode", "Sheet Creator", "Create Google Sheet from JSON data", "📊",
                     "Output", "sheetCreator");
  c.inputs = {in_port("json_content", P::Json, "JSON content to populate sheet"),
              in_port("title", P::Text, "Sheet title (optional)", false),
              in_port("category_id", P::Text, "Category ID (optional)", false)};
  c.outputs = {out_port("sheet_id", P::Text, "Created Google Sheet ID"), out_port("sheet_url", P::Text, "Sheet URL"),
               out_port("status", P::Text, "Creation status")};
  auto category = dropdown_field("category_id", "Category", "", {});
  // Without this source name field_options() returns nothing, and the dropdown has no choices of
  // its own.
  category.options_source = "get_categories";
  c.fields = {
      category,
      dropdown_field("initial_status", "Initial Status", "pending",
                     {"pending", "draft", "processing", "completed", "approved"}),
  };
  out.push_back(describe<SheetCreatorNode>(std::move(c)));
  return out;
}

}  // namespace calderix::workflow
