#pragma once
// Story text or video -> video-script document, through Gemini (or DeepSeek for
// "deepseek-" models on the text path). One generator per run; calls are blocking and are
// meant for a worker thread. Errors are thrown as calderix::Error carrying the cause.
#include "core/ai/script_options.h"
#include "core/util/cancel.h"
#include "core/util/error.h"
#include "core/util/time_util.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace calderix::ai {

using json = nlohmann::ordered_json;

// Thrown when a run stops because its cancel token was set.
class GenerationCancelled : public Error {
 public:
  GenerationCancelled() : Error(ErrorKind::Cancelled, "Cancelled") {}
};

// Where the services are and how waits are made; defaults are the production ones.
struct ScriptServices {
  std::string gemini_url;    // empty: CALDERIX_GEMINI_URL, else the Gemini address
  std::string deepseek_url;  // empty: CALDERIX_DEEPSEEK_URL, else the DeepSeek address
  Sleeper* sleeper = nullptr;  // null: the real sleeper
  std::chrono::milliseconds poll_interval{2000};
  int max_status_polls = 450;  // about 15 minutes of processing at 2 s
};

class ScriptGenerator {
 public:
  explicit ScriptGenerator(std::string api_key, std::string model = "gemini-2.5-flash",
                           ScriptServices services = {});

  const std::string& api_key() const { return api_key_; }
  const std::string& model_name() const { return model_name_; }

  // Text -> document, in one request or in chunks. Progress goes to options.on_progress
  // on the calling thread. `cancel` ends the request in flight and is checked between them.
  json generate(const std::string& text, const ScriptOptions& options, CancelToken* cancel = nullptr);

  // Video file -> document through Gemini's file store. Every failure is thrown as
  // "Video analysis failed: <cause>"; a cancelled run throws GenerationCancelled. The
  // uploaded file is deleted on every way out once it exists.
  json generate_from_video(const std::filesystem::path& video_path, const ScriptOptions& options,
                           CancelToken* cancel = nullptr);

  // ---- inner steps, public for the callers that reuse them ----
  bool is_deepseek() const;
  static int estimate_scenes(const std::string& text, const ScriptOptions& options);
  static std::vector<std::string> split_text(const std::string& text, std::size_t target_length);
  // Whole text, first fenced block, outermost {...}, outermost [...] (wrapped as a
  // document); else throws the parse error with a 500-character preview.
  static json parse_json_safely(const std::string& text);
  // Stamps aspectRatio on every scene and appends the no-text sentence when asked.
  static json post_process(json document, const ScriptOptions& options);
  // One request; `cancel`, when set during it, ends it within about a second.
  std::string call_gemini(const std::string& prompt, const CancelToken* cancel = nullptr) const;
  std::string call_deepseek(const std::string& prompt, const CancelToken* cancel = nullptr) const;

  static constexpr const char* NO_TEXT_SENTENCE =
      " [NO TEXT/CHARACTERS: Do not include any text, letters, numbers, words, or symbols in the "
      "video frame.]";

 private:
  json generate_single(const std::string& text, const ScriptOptions& options, CancelToken* cancel);
  json generate_chunked(const std::string& text, const ScriptOptions& options, int estimate,
                        CancelToken* cancel);
  json run_video(const std::filesystem::path& video_path, const ScriptOptions& options,
                 CancelToken* cancel, std::string& uploaded_name);
  std::string call_model(const std::string& prompt, const CancelToken* cancel) const;
  Sleeper& sleeper() const;

  std::string api_key_;
  std::string model_name_;
  ScriptServices services_;
};

// A document made from a bare scene list.
json wrap_scene_list(json scenes);

}  // namespace calderix::ai
