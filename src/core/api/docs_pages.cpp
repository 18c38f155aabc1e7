/*
 * Serves the two documentation pages, the API description they load and the script, style and icon
 * files they need. Each page request first checks that its bundles are on disk and answers 503
 * with a plain explanation when one is missing. The page then sent makes the browser come back for
 * the assets, which are looked up by name in a fixed table and read from the assets folder. That
 * folder is worked out again at each use, so an override applies from the next request on.
 */
#include "core/api/docs_pages.h"

#include "core/api/html.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#ifndef CALDERIX_DOCS_ASSETS_DIR
#define CALDERIX_DOCS_ASSETS_DIR ""
#endif

namespace calderix::api {

namespace fs = std::filesystem;

namespace {

// Guards g_dir_override, which request handlers read while another thread may set it.
std::mutex g_dir_mutex;
std::optional<fs::path> g_dir_override;

struct Asset {
  const char* name;      // as served under DOCS_ASSETS_PREFIX
  const char* relative;  // inside node_modules
  const char* content_type;
};

// A fixed list: the asset route never turns a request into an arbitrary path.
constexpr Asset kAssets[] = {
    {"swagger-ui-bundle.js", "swagger-ui-dist/swagger-ui-bundle.js", "application/javascript"},
    {"swagger-ui.css", "swagger-ui-dist/swagger-ui.css", "text/css"},
    {"favicon-32x32.png", "swagger-ui-dist/favicon-32x32.png", "image/png"},
    {"redoc.standalone.js", "redoc/bundles/redoc.standalone.js", "application/javascript"},
};

// Binary mode keeps the bytes as they are on disk, which the PNG needs on Windows. When the file
// cannot be opened the result is false and `out` is left as it was.
bool read_whole(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// Looks at the disk on each call, so assets installed while the server runs are found without a
// restart. The folder is fetched once, so all the names are checked against the same one.
bool assets_present(std::initializer_list<const char*> names) {
  auto dir = docs_assets_dir();
  for (auto* n : names)
    for (const auto& a : kAssets)
      if (std::string_view(a.name) == n && !fs::is_regular_file(dir / a.relative)) return false;
  return true;
}

// The pages may load only from this server: the ReDoc bundle would otherwise fetch its
// footer logo from the vendor's CDN. Inline scripts and styles are the pages' own set-up
// and the bundles' styling; ReDoc runs its search in a blob worker.
constexpr const char* kDocsPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline' blob:; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; worker-src 'self' blob:; "
    "frame-ancestors 'self'; form-action 'self'; base-uri 'self'";

// Adds the content policy to a page that runs the bundles; the page for missing assets has no
// scripts and goes out without it.
Response docs_page(std::string html) {
  Response r = Response::html(std::move(html));
  r.headers.emplace_back("Content-Security-Policy", kDocsPolicy);
  return r;
}

// Needs nothing from the assets folder: its style is inline and its one link leads to the
// description, which is served from memory.
std::string missing_page(const std::string& title) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
         "</title></head><body style=\"font-family: sans-serif\"><h1>" + html_escape(title) +
         "</h1><p>The documentation assets are not installed. Run scripts/bootstrap to install "
         "them, or read the description at <a href=\"" + std::string(OPENAPI_PATH) + "\">" +
         OPENAPI_PATH + "</a>.</p></body></html>\n";
}

}  // namespace

fs::path docs_assets_dir() {
  {
    // The lock covers only the copy of the override; the environment and the build default are
    // read after it is released.
    std::lock_guard lock(g_dir_mutex);
    if (g_dir_override) return *g_dir_override;
  }
  // A variable that is set but empty counts as not set, and the build-time default applies.
  if (const char* env = std::getenv("CALDERIX_DOCS_ASSETS_DIR"); env && *env) return env;
  return CALDERIX_DOCS_ASSETS_DIR;
}

// Passing nullopt removes the override, and the environment variable or the default decides again.
void set_docs_assets_dir(std::optional<fs::path> dir) {
  std::lock_guard lock(g_dir_mutex);
  g_dir_override = std::move(dir);
}

// The bundle's script tag comes before the inline script because that one calls SwaggerUIBundle as
// soon as it runs. The null validatorUrl turns off the badge that would otherwise send the
// description to an online validator. Only the title is escaped; the other inserted texts are
// constants.
std::string swagger_page(const std::string& title) {
  std::string a = DOCS_ASSETS_PREFIX;
  return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>" + html_escape(title) + " - Swagger UI</title>\n"
         "<link rel=\"stylesheet\" type=\"text/css\" href=\"" + a + "swagger-ui.css\">\n"
         "<link rel=\"icon\" type=\"image/png\" href=\"" + a + "favicon-32x32.png\">\n"
         "</head>\n<body>\n<div id=\"swagger-ui\"></div>\n"
         "<script src=\"" + a + "swagger-ui-bundle.js\"></script>\n"
         "<script>\n"
         "window.ui = SwaggerUIBundle({\n"
         "  url: '" + std::string(OPENAPI_PATH) + "',\n"
         "  dom_id: '#swagger-ui',\n"
         "  layout: 'BaseLayout',\n"
         "  deepLinking: true,\n"
         "  showExtensions: true,\n"
         "  showCommonExtensions: true,\n"
         "  validatorUrl: null,\n"
         "  presets: [SwaggerUIBundle.presets.apis, SwaggerUIBundle.SwaggerUIStandalonePreset]\n"
         "});\n"
         "</script>\n</body>\n</html>\n";
}

// The redoc element stands before the script because the bundle looks for it when it loads and
// takes the description's address from spec-url.
std::string redoc_page(const std::string& title) {
  std::string a = DOCS_ASSETS_PREFIX;
  return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>" + html_escape(title) + " - ReDoc</title>\n"
         "<link rel=\"icon\" type=\"image/png\" href=\"" + a + "favicon-32x32.png\">\n"
         "<style>body { margin: 0; padding: 0; }</style>\n"
         "</head>\n<body>\n"
         "<redoc spec-url=\"" + std::string(OPENAPI_PATH) + "\"></redoc>\n"
         "<script src=\"" + a + "redoc.standalone.js\"></script>\n"
         "</body>\n</html>\n";
}

// Routes and handlers are joined by the handler name, so each name given to add_route must be
// repeated exactly in require_handler below.
void add_docs_routes(Router& router, std::function<std::string()> openapi_text, std::string title) {
  auto get = [](const char* path, const char* handler) {
    RouteSpec s;
    s.method = "GET";
    s.path = path;
    s.handler = handler;
    return s;
  };
  router.add_route(get(OPENAPI_PATH, "openapi"), false);
  router.add_route(get(DOCS_PATH, "swagger_ui_html"), false);
  router.add_route(get(REDOC_PATH, "redoc_html"), false);
  router.add_route(get("/api/v1/docs/assets/{file}", "docs_asset"), false);

  // The callback is copied into the handler and called for each request, so it must stay callable
  // as long as the router and bear calls from several threads.
  router.require_handler("openapi", [openapi_text](const Request&) {
    Response r;
    r.body = openapi_text();
    return r;
  });
  router.require_handler("swagger_ui_html", [title](const Request&) {
    // The icon is left out of the check, since the page works without it.
    if (!assets_present({"swagger-ui-bundle.js", "swagger-ui.css"}))
      return Response::html(missing_page(title), 503);
    return docs_page(swagger_page(title));
  });
  router.require_handler("redoc_html", [title](const Request&) {
    if (!assets_present({"redoc.standalone.js"})) return Response::html(missing_page(title), 503);
    return docs_page(redoc_page(title));
  });
  router.require_handler("docs_asset", [](const Request& req) {
    const std::string name = req.path_params.value("file", "");
    for (const auto& a : kAssets) {
      // Only an exact name matches: "swagger-ui.css" leads to swagger-ui-dist/swagger-ui.css,
      // while a name outside the table falls through to the 404 at the end.
      if (name != a.name) continue;
      Response r;
      // A listed file that cannot be opened gets the same 404 as an unknown name.
      if (!read_whole(docs_assets_dir() / a.relative, r.body))
        return Response::error(404, "Not Found");
      r.content_type = a.content_type;
      // Browsers may reuse the file for 3600 seconds, one hour, so a replaced bundle can take that
      // long to show.
      r.headers.emplace_back("Cache-Control", "max-age=3600");
      return r;
    }
    return Response::error(404, "Not Found");
  });
}

}  // namespace calderix::api
