#include "workflow/nodes/local_api.h"

#include "core/config.h"
#include "core/util/log.h"
#include "core/util/mask.h"
#include "core/util/text.h"
#include "workflow/values.h"

namespace calderix::workflow::local_api {

namespace fs = std::filesystem;

Reply call(const NodeContext& ctx, http::Method method, const std::string& path, const Json* body,
           std::chrono::milliseconds total, const http::Params& query, const CancelToken* cancel) {
  const auto& services = ctx.node_services();
  http::Request req;
  req.method = method;
  req.url = services.api_base() + path;
  if (!query.empty()) req.query(query);
  if (body) req.json_body(*body);
  req.timeouts(std::min<std::chrono::milliseconds>(total, std::chrono::seconds(10)), total);
  req.follow_redirects = false;
  req.cancel = cancel ? cancel : ctx.cancel;
  http::Response r = services.http(req);
  Reply out;
  out.status = r.status;
  out.reason = r.reason;
  out.body = r.body;
  out.json = r.bounded_json("The local API");
  return out;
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
  fs::path target = folder / fs::path(name).filename();
  refuse_device_name(target.string());
  std::string stem = target.stem().string(), ext = target.extension().string();
  for (int n = 1; fs::exists(target); ++n) target = folder / (stem + "_" + std::to_string(n) + ext);
  std::error_code ec;
  fs::rename(file, target, ec);
  if (ec) {
    // Another drive: copy, then remove the original.
    fs::copy_file(file, target);
    fs::remove(file);
  }
  return target;
}

}  // namespace calderix::workflow::local_api
