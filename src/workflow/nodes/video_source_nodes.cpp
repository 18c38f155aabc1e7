// video_list and youtube_search: lists of videos for the rest of a workflow. The list comes
// from yt-dlp's flat listing of a channel or account page (run through the process runner);
// the search from the local API's search route.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <ctime>

#include "core/util/json_limits.h"
#include "core/util/error.h"
#include "core/util/process.h"
#include "core/util/pyfmt.h"
#include "core/util/text.h"
#include "workflow/nodes/local_api.h"
#include "workflow/nodes/node_family.h"
#include "workflow/values.h"

namespace calderix::workflow {

namespace {

using namespace std::chrono_literals;
using P = PortType;

// The search route gives its program 120 s.
constexpr auto kSearchWait = 150s;

// Truncates toward zero, so 7.9 gives 7 and -1.5 gives -1. NaN and infinities are refused first,
// because converting them to an integer is undefined.
long long whole_number(const Json& v) {
  double d = require_number(v);
  if (!std::isfinite(d)) throw Error::invalid_input("Expected a whole number, got " + shown_value(v));
  return static_cast<long long>(std::trunc(d));
}

// mktime counts years from 1900 and months from 0, hence the two offsets. The zeroed hour, minute
// and second fields make it midnight, and tm_isdst = -1 lets the library decide whether daylight
// saving time applies on that date.
std::time_t local_midnight(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The start of the date window of a time filter; none for "all" and unknown values.
std::optional<std::time_t> window_start(const std::string& filter, long long custom_days, std::time_t now) {
  // These windows roll back in steps of 86400 seconds from the current moment and keep its time of
  // day: "3_days" asked at 15:00 UTC starts at 15:00 UTC three days earlier.
  auto days_back = [&](long long d) { return now - static_cast<std::time_t>(d) * 86400; };
  // Unlike the rolling windows, "today" begins at local midnight, so at 09:00 it covers nine hours
  // on an ordinary day and not the last 24.
  if (filter == "today") {
    std::tm tm{};
    localtime_r(&now, &tm);
    return local_midnight(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  }
  if (filter == "3_days") return days_back(3);
  if (filter == "1_week") return days_back(7);
  if (filter == "1_month") return days_back(30);
  if (filter == "1_year") return days_back(365);
  if (filter == "custom") return days_back(custom_days);
  return std::nullopt;
}

// "YYYYMMDD" as local midnight; none when it cannot be read.
std::optional<std::time_t> upload_day(const std::string& s) {
  // With exactly eight digits ensured here, the std::stoi calls below can neither throw nor
  // overflow. "20240315" splits into 2024, 3 and 15.
  if (s.size() != 8) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(4, 2)), d = std::stoi(s.substr(6, 2));
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  std::time_t t = local_midnight(y, m, d);
  // mktime reports failure as -1. Passed on as a time, that would be a moment just before 1970,
  // and the caller would drop the video as too old instead of keeping it as undated.
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

// A missing key and an explicit null look the same to the caller, so incomplete entries still
// yield the full set of output fields.
Json member_or_null(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() ? Json() : *it;
}

// Works from its settings alone and ignores its inputs. Settings it cannot use, such as an empty
// identifier or an unknown platform, throw; trouble while fetching comes back through `fail` as an
// ordinary result with an empty list. A good listing is filtered entry by entry and cut at the
// limit.
class VideoListNode : public BaseNode {
 public:
  using BaseNode::BaseNode;

  Json execute(const Json&, NodeContext& ctx) override {
    std::string platform = text_of(setting("platform", "youtube"));
    std::string identifier = text::strip(text_of(setting("identifier", "")));
    std::string keyword = text::strip(text_of(setting("keyword", "")));
    long long limit = whole_number(setting("limit", 10));
    long long custom_days = whole_number(setting("custom_days", 7));
    std::string filter = text_of(setting("time_filter", "all"));
    std::time_t now = std::chrono::system_clock::to_time_t(ctx.clock->now());
    auto start = window_start(filter, custom_days, now);

    if (identifier.empty()) throw Error::invalid_input("Identifier is required");
    std::string address;
    if (platform == "youtube") {
      // A full address is kept when it already contains "/videos"; otherwise trailing slashes go
      // and "/videos" is added. A bare handle works with or without its sign: "@abc" and "abc"
      // both lead to the path "/@abc/videos".
      if (identifier.starts_with("https://"))
        address = identifier.find("/videos") != std::string::npos ? identifier : text::rstrip(identifier, "/") + "/videos";
      else if (identifier.starts_with("@"))
        address = "https://www.youtube.com/" + identifier + "/videos";
      else
        address = "https://www.youtube.com/@" + identifier + "/videos";
    } else if (platform == "tiktok") {
      // Stripping the sign before adding it back makes "abc" and "@abc" give the same address.
      address = "https://www.tiktok.com/@" + text::lstrip(identifier, "@");
    } else {
      throw Error::invalid_input("Unsupported platform: " + platform);
    }

    ctx.log("[VideoListNode] Fetching videos from " + address + "...");
    // Every fetch failure ends here: it is logged as a warning and returned with all three outputs
    // filled, so later nodes find an empty list and a count of 0. Only the "output" text carries
    // the "Error: " prefix.
    auto fail = [&](const std::string& text) {
      local_api::warn(ctx, "[VideoListNode] " + text);
      return failed_result({{"videos", Json::array()}, {"count", 0}, {"output", "Error: " + text}}, text);
    };
    process::Options opts;
    opts.cancel = ctx.cancel;
    std::string program = ctx.node_services().program_path("yt-dlp");
    // Asks for twice the limit, because the keyword and date filters below run only after the
    // listing has arrived: a limit of 10 requests 20 entries. Strict filters can still leave fewer
    // than the limit. A negative limit is raised to 0 for this argument.
    auto r = process::run(program,
                          {"--flat-playlist", "--dump-single-json", "--playlist-end", std::to_string(std::max(0LL, 2 * limit)),
                           "--", address},
                          opts);
    if (!r.started) return fail("Could not fetch videos: " + r.error);
    // Tested before the output is looked at, so whatever a stopped program had already printed is
    // not taken for a complete list.
    if (r.cancelled) return fail("Could not fetch videos: stopped by user");
    std::string out = text::strip(r.out);
    // A failing exit code alone does not end the node: if the program printed something, that is
    // still parsed. Without output, the last line of its error stream is reported, or the exit
    // code when there is none.
    if (!r.ok() && out.empty()) {
      auto lines = split_line_breaks(text::strip(r.err));
      std::string cause = lines.empty() ? "exit code " + std::to_string(r.exit_code) : lines.back();
      return fail("Could not fetch videos: " + cause);
    }
    auto parsed = json_limits::parse(out, json_limits::MAX_DEPTH);
    // Output that does not parse becomes null and then fails the check below, with the same
    // message as an empty listing.
    Json listing = parsed.value ? *parsed.value : Json();
    const Json* entries = listing.is_object() && listing.contains("entries") ? &listing["entries"] : nullptr;
    if (!py::py_truthy(listing) || !entries || !entries->is_array() || entries->empty()) {
      return fail("Failed to extract video list from " + address + ". " +
                  (platform == "tiktok" ? "TikTok account may be private or require authentication."
                                        : "The channel may be unavailable or require authentication."));
    }
    Json videos = Json::array();
    for (const auto& e : *entries) {
      if (!e.is_object() || e.empty()) continue;
      std::string title = text_of(member_or_null(e, "title"));
      if (!keyword.empty() && !text::contains_ci(title, keyword)) continue;
      Json date = member_or_null(e, "upload_date");
      // Only a readable date before the window drops a video. A flat listing may leave the date
      // out, so entries with a missing or unreadable date are kept.
      if (start && py::py_truthy(date)) {
        auto day = upload_day(text_of(date));
        if (day && *day < *start) continue;
      }
      Json id = member_or_null(e, "id");
      Json url = member_or_null(e, "url");
      // Entries without an address get one built from their id on YouTube only; elsewhere the
      // field becomes an empty string, so it is present in each video.
      if (!py::py_truthy(url))
        url = platform == "youtube" && py::py_truthy(id) ? Json("https://www.youtube.com/watch?v=" + http::url_encode(text_of(id)))
                                                         : Json("");
      videos.push_back({{"id", id},
                        {"title", title},
                        {"url", url},
                        {"duration", member_or_null(e, "duration")},
                        {"view_count", member_or_null(e, "view_count")},
                        {"upload_date", date}});
      // With a limit of 10 the loop ends right after the tenth kept video and leaves the rest of
      // the doubled request unread.
      if (static_cast<long long>(videos.size()) >= limit) break;
    }
    ctx.log(fmt::format("[VideoListNode] Found {} videos", videos.size()));
    return {{"videos", videos},
            {"count", videos.size()},
            {"output", fmt::format("Found {} videos from {}", videos.size(), identifier)}};
  }
};

// Sends the query to the search route and passes its results on unchanged. Failures come back as
// results: an empty query, a bad limit, a refused call, a malformed reply and an error reported by
// the service all go through `fail`.
class YouTubeSearchNode : public BaseNode {
 public:
  using BaseNode::BaseNode;

  Json execute(const Json&, NodeContext& ctx) override {
    std::string platform = text_of(setting("platform", "youtube"));
    std::string query = text::strip(text_of(setting("query", "")));
    // The count is text here, "0", in line with the success branch, which also converts its number
    // to a string.
    auto empty = [](std::string output) {
      return Json{{"videos", Json::array()}, {"count", "0"}, {"output", std::move(output)}};
    };
    // The status text says why; the failure key says that it failed.
    auto fail = [&](const std::string& why) { return failed_result(empty(why), why); };
    if (query.empty()) return fail("Error: Query is required");
    try {
      // The limit is converted inside the try block, so a value that is not a number becomes a
      // failed result instead of an exception leaving the node.
      Json body{{"platform", platform}, {"query", query}, {"limit", whole_number(setting("limit", 10))}};
      auto r = local_api::call(ctx, http::Method::Post, "/api/v1/search/list", &body, kSearchWait);
      if (r.status < 200 || r.status >= 300) {
        std::string desc = std::to_string(r.status) + (r.reason.empty() ? "" : " " + r.reason);
        local_api::warn(ctx, "[VideoSearch] Search API answered " + desc);
        return fail("Error: Search API call failed: " + desc);
      }
      // Thrown only to reach the handler below, which logs it and turns it into a failed result
      // like any other exception.
      if (!r.json.is_object()) throw Error::upstream(r.status, "the reply is not JSON");
      // The default is a Json value, not a string, so a status of another type simply compares
      // unequal and falls through to the error branch.
      if (r.json.value("status", Json("")) == "success") {
        Json results = r.json.value("results", Json::array());
        // A "results" member that is null or of another type counts as no results, which keeps the
        // "videos" output an array.
        if (!results.is_array()) results = Json::array();
        return {{"videos", results},
                {"count", std::to_string(results.size())},
                {"output", fmt::format("Found {} videos for '{}' on {}", results.size(), query, platform)}};
      }
      // A missing, null or empty error member is reported as "Unknown error".
      Json err = r.json.value("error", Json());
      std::string text = py::py_truthy(err) ? text_of(err) : "Unknown error";
      local_api::warn(ctx, "[VideoSearch] API Error: " + text);
      return fail("API Error: " + text);
    } catch (const std::exception& e) {
      std::string text = json_limits::clean_message(e);
      local_api::warn(ctx, "[VideoSearch] Search API call failed: " + text);
      return fail("Error: Search API call failed: " + text);
    }
  }
};

ConfigField with_hint_text(ConfigField f, std::string hint) {
  f.hint_text = std::move(hint);
  return f;
}

}  // namespace

NodeTypeList video_source_node_types() {
  std::vector<PortSpec> outs{out_port("videos", P::Json, "List of video objects"),
                             out_port("count", P::Text, "Total number of videos"),
                             out_port("output", P::Text, "Status message")};
  auto list = type_info("video_list", "VideoListNode", "Get User Videos", "Fetch list of videos from a user/channel.",
                        "🎥", "Input", "videoList");
  list.outputs = outs;
  // The time filter options must match the strings window_start compares with; one it does not
  // know would mean no date limit at all. Likewise, each platform offered here needs its own
  // branch in execute, which rejects others.
  list.fields = {
      dropdown_field("platform", "Platform", "youtube", {"youtube", "tiktok"}),
      with_hint_text(text_field("identifier", "Identifier (Handle/ID)"), "@username or channel_id"),
      number_field("limit", "Limit", 10),
      dropdown_field("order", "Order", "newest", {"newest", "oldest", "popular"}),
      text_field("keyword", "Keyword Filter (Optional)"),
      dropdown_field("time_filter", "Time Filter", "all",
                     {"all", "today", "3_days", "1_week", "1_month", "1_year", "custom"}),
      number_field("custom_days", "Custom Days (if Custom selected)", 7),
  };
  auto search = type_info("youtube_search", "YouTubeSearchNode", "Video Search (API)",
                          "Search videos from platforms using local API", "🔍", "Input", "videoSearch");
  search.outputs = outs;
  // The node does not check the platform itself: the chosen string goes into the request body as
  // it is.
  search.fields = {
      dropdown_field("platform", "Platform", "youtube", {"youtube", "tiktok", "twitch", "bilibili"}),
      with_hint_text(text_field("query", "Search Query / Keyword"), "Enter search keyword or tag"),
      number_field("limit", "Limit", 10),
  };
  return {describe<VideoListNode>(std::move(list)), describe<YouTubeSearchNode>(std::move(search))};
}

}  // namespace calderix::workflow
