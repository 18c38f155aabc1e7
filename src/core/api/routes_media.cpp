// Routes 24, 28 and 45: download with yt-dlp, merge with ffmpeg, search through yt-dlp's
// extraction. The child programs run on the API's worker pool under their time limits, so
// the I/O threads, the health route and the browser bridge keep answering meanwhile.
#include "core/api/api_server.h"
#include "core/api/media_routes.h"
#include "core/media/media_tools.h"
#include "core/util/json_fields.h"
#include "core/util/log.h"

namespace calderix::api {

namespace {

std::vector<std::string> texts(const json& body, const char* key) {
  std::vector<std::string> out;
  for (const auto& v : jf::array_or_empty(body, key))
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

Response youtube_download(const Request& r) {
  media::DownloadRequest d;
  d.url = jf::string_or(r.body, "url");
  d.format = jf::string_or(r.body, "format", "mp4");
  d.quality = jf::string_or(r.body, "quality", "720p");
  d.cancel = r.cancel.get();
  auto result = media::download_video(d);
  return Response::json_body({{"status", "success"},
                              {"video_id", result.video_id ? json(*result.video_id) : json(nullptr)},
                              {"video_path", result.video_path},
                              {"format", d.format}});
}

Response ffmpeg_merge(const Request& r) {
  media::MergeRequest m;
  m.video_paths = texts(r.body, "video_paths");
  m.audio_paths = texts(r.body, "audio_paths");
  m.output_filename = jf::string_or(r.body, "output_filename", "merged_output.mp4");
  m.cancel = r.cancel.get();
  auto result = media::merge_videos(m);
  return Response::json_body({{"status", "success"},
                              {"output_path", result.output_path},
                              {"video_count", result.video_count},
                              {"audio_count", result.audio_count}});
}

Response search(const Request& r) {
  media::SearchRequest s;
  s.platform = jf::string_or(r.body, "platform");
  s.query = jf::string_or(r.body, "query");
  s.limit = jf::int_or(r.body, "limit", 10);
  s.cancel = r.cancel.get();
  try {
    json results = media::search_videos(s);
    return Response::json_body({{"status", "success"},
                                {"count", results.size()},
                                {"platform", s.platform},
                                {"query", s.query},
                                {"results", results}});
  } catch (const Error& e) {
    // A caller that has gone ends the search as it ends a download or a merge.
    if (e.kind() == ErrorKind::Cancelled) throw;
    log::get_logger("APIServer").error(std::string("Search error: ") + log::escape_control(e.what()));
    return Response::error(500, e.what());
  } catch (const std::exception& e) {
    log::get_logger("APIServer").error(std::string("Search error: ") + log::escape_control(e.what()));
    return Response::error(500, e.what());
  }
}

}  // namespace

void register_media_routes(ApiApp& app) {
  Router& router = app.router();
  router.require_handler("youtube_download", youtube_download);
  router.require_handler("ffmpeg_merge", ffmpeg_merge);
  router.require_handler("search_videos", search);
}

}  // namespace calderix::api
