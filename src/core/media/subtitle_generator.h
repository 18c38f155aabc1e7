#pragma once
// Subtitles from a video or audio file through Gemini: the media is measured with ffprobe,
// cut into 175-second chunks with ffmpeg, and every chunk is transcribed (or translated,
// or aligned to a known transcript) by the model. Chunks run in batches of the user's
// concurrency over the user's keys, drawn at random; a key that reports exhaustion is
// retired for the rest of the run.
//
// Each run works in a private temporary folder of its own, removed on every path; an
// uploaded chunk is deleted from the file service on every path.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/media/subtitle_entry.h"

namespace calderix::media {

struct SubtitleProgress {
  std::string stage;
  int percentage = 0;
  std::optional<int> total_chunks;      // absent in the report of a stop
  std::optional<int> completed_chunks;
};

struct SubtitleOptions {
  bool translate = false;
  std::string target_language = "English";
  bool include_gender = false;
  bool include_style = false;
  std::string transcript;
  std::string model = "gemini-2.5-flash";
  int concurrency = 3;  // 0 or below counts as 1
  std::function<void(const SubtitleProgress&)> on_progress;
  std::function<bool()> stop_check;  // asked after every batch
};

// Where the generator reaches its programs and the service; tests shorten the pauses.
struct SubtitleServices {
  std::string gemini_base_url;  // empty: the client's default (CALDERIX_GEMINI_URL or production)
  std::chrono::milliseconds poll_interval{2000};  // between state polls of an uploaded chunk
  int max_state_polls = 150;                      // then the attempt fails ("Video processing timed out")
  std::chrono::milliseconds retry_pause{1000};    // after a 503 or a JSON failure
  std::chrono::milliseconds chunk_cut_timeout{300'000};
  std::optional<unsigned> seed;  // key draws; random when absent
};

// A chunk that gave no entries: which one, the stretch of media it covers, and why.
struct FailedChunk {
  int index = 0;     // 0-based
  double start = 0;  // seconds
  double end = 0;
  std::string error;
  // "chunk 2 (02:55.0-05:50.0): <error>": the chunk counted from 1, as the progress reports do.
  std::string describe() const;
};

struct SubtitleRun {
  std::vector<SubtitleEntry> entries;  // sorted by start (stable)
  std::vector<FailedChunk> failed;     // in chunk order
  int total_chunks = 0;
  bool stopped = false;
  bool complete() const { return failed.empty() && !stopped; }
  // "Partial: 1 of 2 chunks failed: chunk 2 (02:55.0-05:50.0): ..." for a run with failed
  // chunks, "Complete!" otherwise.
  std::string summary() const;
};

class SubtitleGenerator {
 public:
  static constexpr int CHUNK_DURATION_SECONDS = 175;

  explicit SubtitleGenerator(const std::vector<std::string>& api_keys, SubtitleServices services = {});

  // The whole media's run. Throws calderix::Error: "Video not found: <path>", "Could not
  // determine video duration", or, when every chunk failed, the first chunk's cause. A
  // stop keeps the entries of the finished batches. A chunk that fails after its attempts
  // is named in `failed`, and the last progress report is then the run's summary
  // ("Partial: ..."), never "Complete!".
  SubtitleRun generate(const std::filesystem::path& video_path, const SubtitleOptions& options);

  // generate()'s entries.
  std::vector<SubtitleEntry> generate_from_video(const std::filesystem::path& video_path,
                                                 const SubtitleOptions& options);

  // Status of every key record, in the given order ("alive" or "dead").
  std::vector<std::string> key_statuses() const;
  // The folder of the last run (already removed when the run returned).
  std::filesystem::path last_work_folder() const;

 private:
  struct KeyRecord {
    std::string key;
    bool alive = true;
  };
  std::vector<SubtitleEntry> process_chunk(int index, double start, double length,
                                           const std::filesystem::path& media, const std::filesystem::path& folder,
                                           const SubtitleOptions& options);
  std::optional<std::size_t> alive_key();
  void mark_key_dead(std::size_t index);
  std::vector<SubtitleEntry> call_gemini_for_chunk(const std::filesystem::path& chunk_file, int start_time,
                                                   const std::string& key, const SubtitleOptions& options);

  SubtitleServices services_;
  std::vector<KeyRecord> keys_;
  mutable std::mutex mutex_;
  std::mt19937 rng_;
  std::filesystem::path last_folder_;
};

// ---- the steps, free so they can be checked one by one ----

struct ChunkPlan {
  int index = 0;
  int start_time = 0;  // seconds, index * 175
  double duration = 0;
};
// max(1, floor(duration / 175) + 1) chunks; one whose length would be 0 or less is not made.
std::vector<ChunkPlan> plan_chunks(double duration);

// Cuts [start, start + length) of the media's audio into `out`, re-encoded so the cut
// starts exactly at `start`. False when ffmpeg fails or writes nothing.
bool extract_chunk(const std::filesystem::path& media, double start, double length,
                   const std::filesystem::path& out,
                   std::chrono::milliseconds timeout = std::chrono::minutes(5));

std::string build_subtitle_prompt(const SubtitleOptions& options);

// A time value of a reply: seconds, "H:M:S,mmm", "M:S.mmm", "H:M:S", "M:S", a decimal,
// or "1m30s"-like text. Nothing or unreadable text gives 0; a bad seconds run throws.
double parse_subtitle_time(const nlohmann::ordered_json& value);

// The reply's array (first "[" to last "]") read into entries shifted by `chunk_start`.
// A reply without an array, or whose array is not valid JSON (cut off, garbled), throws
// a text naming JSON, which the chunk's attempts treat as worth another try; so does an
// element that is neither empty nor an object.
std::vector<SubtitleEntry> parse_subtitle_response(const std::string& reply, double chunk_start, bool translate);

// Every entry cut into single sentences sharing its span by length.
std::vector<SubtitleEntry> enforce_one_sentence(const std::vector<SubtitleEntry>& entries);

}  // namespace calderix::media
