#include "workflow/nodes/local_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/config.h"
#include "core/util/file_replace.h"
#include "core/util/whole_file.h"
#include "core/util/json_limits.h"
#include "core/util/log.h"
#include "core/util/mask.h"
#include "core/util/text.h"
#include "workflow/values.h"

namespace calderix::workflow::local_api {

namespace fs = std::filesystem;

namespace {

// A busy long-job family answers 503 with Retry-After (whole seconds). The wait is kept
// between a floor, so a "0" never spins, and a ceiling, so a wild hint still rechecks.
constexpr std::chrono::milliseconds kMinRetryWait{200};
constexpr std::chrono::milliseconds kMaxRetryWait{60'000};

std::optional<std::chrono::milliseconds> retry_after(const http::Response& r) {
  if (r.status != 503) return std::nullopt;
  auto value = r.header("Retry-After");
  if (!value) return std::nullopt;
  std::string v = text::strip(*value);
  bool digits = !v.empty() && v.size() <= 9;
  for (char c : v) digits = digits && c >= '0' && c <= '9';
  // An HTTP date instead of seconds (never sent by our routes): ask again in a second.
  std::chrono::milliseconds wait = digits ? std::chrono::seconds(std::stoll(v)) : std::chrono::seconds(1);
  return std::clamp(wait, kMinRetryWait, kMaxRetryWait);
}

Reply reply_of(const http::Response& r) {
  Reply out;
  out.status = r.status;
  out.reason = r.reason;
  out.body = r.body;
  out.json = r.bounded_json("The local API");
  return out;
}

}  // namespace

Reply call(const NodeContext& ctx, http::Method method, const std::string& path, const Json* body,
           std::chrono::milliseconds total, const http::Params& query, const CancelToken* cancel) {
  using clock = std::chrono::steady_clock;
  const auto& services = ctx.node_services();
  http::Request req;
  req.method = method;
  req.url = services.api_base() + path;
  if (!query.empty()) req.query(query);
  if (body) req.json_body(*body);
  req.follow_redirects = false;
  req.cancel = cancel ? cancel : ctx.cancel;
  // `total` bounds the whole call, the waits for a free job slot included.
  const auto deadline = clock::now() + total;
  auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()),
                    std::chrono::milliseconds(1));
  };
  for (int attempt = 1;; ++attempt) {
    req.timeouts(std::min<std::chrono::milliseconds>(left(), std::chrono::seconds(10)), left());
    http::Response r = services.http(req);
    auto wait = retry_after(r);
    // No time left to try again within the limit: the busy answer is the reply.
    if (!wait || left() <= *wait) return reply_of(r);
    if (attempt == 1) {
      // A line of the node in the run's log too: the run and the bot's live log would show
      // only "Executing node" through a wait of up to a minute.
      const std::string line = fmt::format("⏳ {}: waiting for a free slot", reply_problem(reply_of(r)));
      ctx.log(line);
      if (ctx.output) ctx.output(line);
    }
    bool stopped = req.cancel ? req.cancel->wait_for(*wait) : (std::this_thread::sleep_for(*wait), false);
    if (stopped)
      throw http::Error(http::ErrorKind::Cancelled,
                        fmt::format("{} {}: cancelled", http::method_name(method), http::redact_url(req.url)));
  }
}

std::string segment(std::string_view text) { return http::url_encode(text); }

std::string scrub(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  return text::replace_all(text, secret, mask_prefix(secret, 4));
}

void warn(const NodeContext& ctx, const std::string& line) {
  ctx.log(line);
  log::write("workflow", log::Level::Warning, line);
}

std::string reply_problem(const Reply& r) {
  if (r.json.is_object()) {
    auto it = r.json.find("detail");
    if (it != r.json.end() && !it->is_null()) return it->is_string() ? it->get<std::string>() : json_text(*it);
    for (const char* k : {"error", "message"}) {
      auto e = r.json.find(k);
      if (e != r.json.end() && e->is_string() && !e->get<std::string>().empty()) return e->get<std::string>();
    }
  }
  std::string s = "HTTP " + std::to_string(r.status);
  if (!r.reason.empty()) s += " " + r.reason;
  return s;
}

fs::path server_file(const std::string& path) {
  fs::path p(path);
  return p.is_absolute() ? p : config::work_dir() / p;
}

fs::path move_numbered(const fs::path& file, const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  const fs::path first = folder / fs::path(name).filename();
  refuse_device_name(first.string());
  const std::string stem = first.stem().string(), ext = first.extension().string();
  const auto numbered = [&](int n) { return n == 0 ? first : folder / (stem + "_" + std::to_string(n) + ext); };
  // Each name is taken only when free, in one step, so two moves into one folder at once
  // (a scheduled run beside a manual one) never end under one name.
  for (int n = 0;; ++n) {
    const auto placed = whole_file::rename_new(file, numbered(n));
    if (placed == whole_file::NewName::placed) return numbered(n);
    if (placed != whole_file::NewName::taken) break;
  }
  // Another drive (or a rename refused, whose cause the copy then says): copied whole first
  // (a full disk leaves no half file), then given the first free name, then the original
  // removed. An original that cannot be removed (a folder the user may not write) takes its
  // copy back, so a failed move leaves the file in one place only.
  TempBeside temp(first);
  temp.copy_from(file);
  for (int n = 0;; ++n) {
    if (!temp.commit_as_new(numbered(n))) continue;
    std::error_code ec, ec2;
    if (fs::remove(file, ec) || !fs::exists(file, ec2)) return numbered(n);
    fs::remove(numbered(n), ec2);
    throw Error::internal(fmt::format("Cannot move {}: {}", file.string(), ec.message()));
  }
}

std::string move_failure(const NodeContext& ctx, const std::string& line, const fs::path& kept,
                         const std::string& folder, const std::exception& e) {
  const std::string cause = json_limits::clean_message(e);
  const std::string where = fs::absolute(kept).lexically_normal().string();
  warn(ctx, line + cause + "; the file stays at " + where);
  return "Failed to move to " + folder + ": " + cause + "; the file stays at " + where;
}

}  // namespace calderix::workflow::local_api
