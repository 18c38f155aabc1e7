#pragma once
// What the nodes that hand work to the local API share: one call to a route at the port in
// force, a path segment made safe for a URL, failure texts without secrets, the warning a
// failed service call leaves, and a move into a folder under a free numbered name.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/http_client.h"
#include "workflow/node_model.h"

namespace calderix::workflow::local_api {

struct Reply {
  int status = 0;
  std::string reason;
  std::string body;
  Json json;  // the body read as JSON whatever the status; null when it is not JSON
};

// One request to `path` (beginning with "/") under the local API's address. `total` is the
// client's own limit and must outlast the route's. A busy route (503 with Retry-After) is
// asked again after the wait it names, for as long as `total` leaves room; the last busy
// answer is the reply when it does not. Throws http::Error when no answer came; Stop (the
// run's cancel flag, or `cancel` when given) ends the wait within about a second, a wait
// for a free slot at once (http::ErrorKind::Cancelled).
Reply call(const NodeContext& ctx, http::Method method, const std::string& path, const Json* body,
           std::chrono::milliseconds total, const http::Params& query = {}, const CancelToken* cancel = nullptr);

// One URL path segment: every character but the unreserved ones percent-encoded, so an id
// can never add path parts or a query.
std::string segment(std::string_view text);

// `text` with every occurrence of `secret` replaced by a masked form.
std::string scrub(std::string text, const std::string& secret);

// A console line through the node's log sink, also written to the studio log as a warning.
void warn(const NodeContext& ctx, const std::string& line);

// The reply's `detail` (the server's error text) or its status, for an "Error: " text.
std::string reply_problem(const Reply& r);

// A path the local API answered: relative ones are inside its working folder.
std::filesystem::path server_file(const std::string& path);

// Moves `file` into `folder` (created with its parents) as `name`, or as stem_1.ext,
// stem_2.ext, ... when taken; across file systems when need be. Gives the new path; throws
// std::filesystem::filesystem_error.
std::filesystem::path move_numbered(const std::filesystem::path& file, const std::filesystem::path& folder,
                                    const std::string& name);

// A move into the user's folder that failed: writes `line` (the node's warning text), the
// cause and where the file stays to the log, and gives the node's error text naming the
// folder, the cause and the file's full path.
std::string move_failure(const NodeContext& ctx, const std::string& line, const std::filesystem::path& kept,
                         const std::string& folder, const std::exception& e);

}  // namespace calderix::workflow::local_api
