#pragma once
// The media tools behind the local API's download, merge and search routes: yt-dlp and
// ffmpeg run as child processes with argument lists (never a shell), in the working folder,
// under a time limit that ends the child's whole process group. Calls block; the API runs
// them on its worker pool, never on an I/O thread.
//
// Failures throw calderix::Error: Timeout for a passed limit, InvalidInput for a request
// that cannot be run safely, Internal for a program that is missing or fails.
#include "core/util/cancel.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace calderix::media {

struct MediaTimeLimits {
  std::chrono::milliseconds download{300'000};
  std::chrono::milliseconds merge{600'000};
  std::chrono::milliseconds search{120'000};
};
// The limits in force (defaults above); tests shorten them.
MediaTimeLimits media_time_limits();
void set_media_time_limits_for_testing(const MediaTimeLimits& limits);

// "yt-dlp not installed. Please run: <the platform's install command> (...setting...)".
std::string program_missing_text(const std::string& program);

struct DownloadRequest {
  std::string url;
  std::string format = "mp4";    // "mp3": audio only
  std::string quality = "720p";  // a height and "p"
  // Cancelling ends yt-dlp (Cancelled) and removes what it had written.
  CancelToken* cancel = nullptr;
};
struct DownloadResult {
  std::optional<std::string> video_id;  // the video site's id in the address, if any
  std::string video_path;               // relative to the working folder
};
// Downloads into .cache/downloads as "<id or None>_<8 hex>.<ext>"; the file is the one
// yt-dlp reports after its last step (--print after_move:filepath).
DownloadResult download_video(const DownloadRequest& request);

// Removes what downloads and merges left that no process runs any more (a studio killed
// during one): each job holds a lock file ".<name>.job" beside its files while it runs, and
// the files of a job whose lock is free are removed with it. Run at start and by each job.
void remove_abandoned_outputs();

struct MergeRequest {
  std::vector<std::string> video_paths;
  std::vector<std::string> audio_paths;
  std::string output_filename = "merged_output.mp4";
  CancelToken* cancel = nullptr;  // ends ffmpeg (Cancelled); no output is left
};
struct MergeResult {
  std::string output_path;  // relative to the working folder
  int video_count = 0;
  int audio_count = 0;
};
// Joins the videos into .cache/merged_output/<8 hex>_<plain output name> with ffmpeg's
// concat filter: every clip is scaled and padded to the first one's size at its frame
// rate, and a clip without sound gets silence of its length. Audio files, when given,
// replace the clips' sound (joined in order, padded with silence or cut to the picture).
// InvalidInput (400) for an empty video list or a clip that cannot be joined (no video
// stream; no sound and no known length; an audio file without sound), with the reason.
// ffmpeg runs with "-hide_banner -loglevel error"; its failure is "FFmpeg error: " and
// its last error lines. A failed or timed-out merge leaves no output file.
MergeResult merge_videos(const MergeRequest& request);

// One line of a concat list: "file '<path>'" with ' written as '\''.
std::string concat_line(const std::string& path);
// The output name reduced to a plain file name (no folders); "" when nothing usable is left.
std::string plain_file_name(const std::string& name);

struct SearchRequest {
  std::string platform;  // youtube, tiktok, twitch, bilibili (any case)
  std::string query;
  long long limit = 10;
  CancelToken* cancel = nullptr;  // ends yt-dlp (Cancelled)
};
// The search result entries through yt-dlp's extraction (no download).
nlohmann::ordered_json search_videos(const SearchRequest& request);
// The extraction target and yt-dlp's arguments for a search; throws Internal
// "Unsupported platform: <platform>".
std::vector<std::string> search_arguments(const SearchRequest& request);

}  // namespace calderix::media
