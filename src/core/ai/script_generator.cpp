/*
 * Produces a video-script document as JSON by asking a Gemini or DeepSeek model, either from a
 * text or from a video file. Text goes out in one request, or in several consecutive ones when the
 * estimated number of scenes passes the limit per chunk, and the partial answers are merged into
 * one document. A video is first uploaded to Gemini, polled until it is processed, analysed, and
 * then deleted again whatever the outcome. Each path reads the answer leniently, puts a bare scene
 * list into a document, and applies the caller's options to the scenes once at the end.
 * Cancellation is checked between steps and surfaces as GenerationCancelled.
 */
#include "core/ai/script_generator.h"

#include "core/ai/deepseek_client.h"
#include "core/ai/gemini_client.h"
#include "core/ai/script_prompts.h"
#include "core/util/error.h"
#include "core/util/json_fields.h"
#include "core/util/json_store.h"
#include "core/util/regex.h"
#include "core/util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <system_error>

namespace calderix::ai {

namespace {

// Each limit is handed to a single client call, not to a whole run; a chunked run gives every
// chunk the full text limit.
constexpr auto kTextTimeout = std::chrono::seconds(120);
constexpr auto kVideoTimeout = std::chrono::seconds(300);
constexpr auto kUploadStartTimeout = std::chrono::seconds(60);
constexpr auto kUploadTimeout = std::chrono::minutes(30);
constexpr auto kFileCallTimeout = std::chrono::seconds(30);

// `step` names the stage for a screen that words it in its own language.
void report(const ScriptOptions& o, const char* step, const std::string& stage, int percentage) {
  if (o.on_progress) o.on_progress(json{{"stage", stage}, {"step", step}, {"percentage", percentage}});
}

// A null token means the run cannot be cancelled, so the check passes.
void check_cancel(const CancelToken* cancel) {
  if (cancel && cancel->cancelled()) throw GenerationCancelled();
}

json text_path_config() { return json{{"responseMimeType", "application/json"}}; }

// Only objects and arrays count as a parsed answer; a bare text or number is not a script.
std::optional<json> parse_container(const std::string& s) {
  auto v = json_store::parse(s);
  if (v && (v->is_object() || v->is_array())) return v;
  return std::nullopt;
}

// Fills pieces greedily without cutting a unit. With target 10, "aaaa", "bbbb", "cccc" become
// "aaaa bbbb" and "cccc". A unit longer than the target is kept whole, so the target is a guide
// and not a hard limit.
std::vector<std::string> pack(const std::vector<std::string>& units, std::size_t target) {
  std::vector<std::string> pieces;
  std::string current;
  for (const auto& u : units) {
    // The test for an empty `current` keeps an oversized first unit from pushing an empty piece
    // ahead of it.
    if (text::length(current) + text::length(u) > target && !current.empty()) {
      pieces.push_back(text::strip(current));
      current = u;
    } else {
      current += " ";
      current += u;
    }
  }
  if (!text::strip(current).empty()) pieces.push_back(text::strip(current));
  return pieces;
}

}  // namespace

// Gives a bare list the object shape that post_process needs; it returns anything other than an
// object untouched.
json wrap_scene_list(json scenes) {
  return json{{"content", std::move(scenes)},
              {"title", "Generated Script"},
              {"summary", ""},
              {"characters", json::array()}};
}

ScriptGenerator::ScriptGenerator(std::string api_key, std::string model, ScriptServices services)
    : api_key_(std::move(api_key)), model_name_(std::move(model)), services_(std::move(services)) {}

Sleeper& ScriptGenerator::sleeper() const {
  return services_.sleeper ? *services_.sleeper : real_sleeper();
}

// The model name's prefix alone picks the service for text runs; generate_from_video uses Gemini
// without asking this.
bool ScriptGenerator::is_deepseek() const { return model_name_.starts_with("deepseek-"); }

// Estimates from length with a floor of 3: a length of 3000 gives 20 scenes when "calculated" and
// 15 otherwise, and 300 gives 3. Mode "min" with `min_scenes` 0 falls through to the length rule.
// The result decides whether and how finely the text is chunked.
int ScriptGenerator::estimate_scenes(const std::string& text, const ScriptOptions& o) {
  const auto len = static_cast<long long>(text::length(text));
  if (o.scene_count_mode == "min" && o.min_scenes != 0) return o.min_scenes;
  if (o.scene_count_mode == "calculated") return static_cast<int>(std::max(3LL, len / 150));
  return static_cast<int>(std::max(3LL, len / 200));
}

std::vector<std::string> ScriptGenerator::split_text(const std::string& text, std::size_t target) {
  auto sentence = regex::Regex::compile(R"([^.!?]+[.!?]+)");
  const auto spans = sentence.regex ? sentence.regex->find_all(text).matches : std::vector<regex::Match>();
  std::vector<std::string> pieces;
  // One match or none means there are no sentence ends to cut at, so the text is packed word by
  // word instead.
  if (spans.size() > 1) {
    std::vector<std::string> sentences;
    for (const auto& m : spans) sentences.emplace_back(m[0].text(text));
    // The pattern needs a closing mark, so an unfinished last sentence is not matched. In "One.
    // Two! three" the tail " three" is picked up here and would otherwise be lost.
    const std::string rest = text.substr(spans.back()[0].end);
    if (!text::strip(rest).empty()) sentences.push_back(rest);
    pieces = pack(sentences, target);
  } else {
    pieces = pack(text::split(text), target);
  }
  // At least one piece is always returned, even for blank text; generate_chunked divides by the
  // number of pieces.
  if (pieces.empty()) pieces.push_back(text);
  return pieces;
}

// Tries the strictest reading first and loosens step by step: the whole answer, the first fenced
// block, the outermost braces, the outermost brackets. A list found by the first two comes back as
// an array, while one cut out by brackets is already wrapped, so callers must handle both shapes.
json ScriptGenerator::parse_json_safely(const std::string& answer) {
  if (auto v = parse_container(answer)) return *v;
  auto fence = regex::Regex::compile(R"(```(?:json)?([\s\S]*?)```)");
  const auto fenced = fence.regex ? fence.regex->search(answer).matches : std::vector<regex::Match>();
  if (!fenced.empty() && fenced[0][1].matched())
    if (auto v = parse_container(text::strip(std::string(fenced[0][1].text(answer))))) return *v;
  if (auto b = answer.find('{'), e = answer.rfind('}'); b != std::string::npos && e != std::string::npos && e > b)
    if (auto v = parse_container(answer.substr(b, e - b + 1))) return *v;
  if (auto b = answer.find('['), e = answer.rfind(']'); b != std::string::npos && e != std::string::npos && e > b)
    if (auto v = parse_container(answer.substr(b, e - b + 1)); v && v->is_array())
      return wrap_scene_list(std::move(*v));
  // Status 0 because no HTTP error is involved: the service answered, but its text could not be
  // read. The preview is cut to 500 so a long answer does not flood the message.
  throw Error::upstream(0, "Could not parse AI response as JSON. Response preview: " +
                           text::left(answer, 500) + "...");
}

// Must run once per document, since every run appends NO_TEXT_SENTENCE to the descriptions again.
// That is why chunked runs apply it to the merged result and not to each part.
json ScriptGenerator::post_process(json doc, const ScriptOptions& o) {
  if (!doc.is_object()) return doc;
  auto content = doc.find("content");
  if (content == doc.end() || !content->is_array()) return doc;
  for (auto& scene : *content) {
    if (!scene.is_object()) continue;
    // Overwrites whatever ratio the model wrote, so the caller's choice holds for every scene
    // object.
    scene["aspectRatio"] = o.aspect_ratio;
    if (!o.no_text_in_video) continue;
    auto pv = scene.find("prompt_video");
    // Scenes without a `prompt_video.scene` object are left as they are; none is created just to
    // carry the sentence.
    if (pv == scene.end() || !pv->is_object()) continue;
    auto sc = pv->find("scene");
    if (sc == pv->end() || !sc->is_object()) continue;
    (*sc)["description"] = jf::string_or(*sc, "description") + NO_TEXT_SENTENCE;
  }
  return doc;
}

std::string ScriptGenerator::call_gemini(const std::string& prompt, const CancelToken* cancel) const {
  GeminiClient client(api_key_, services_.gemini_url);
  client.set_cancel(cancel);
  const json body = GeminiClient::make_request(json::array({GeminiClient::text_part(prompt)}),
                                               text_path_config(),
                                               GeminiClient::block_none_safety_settings());
  return client.answer_text(client.generate_content(model_name_, body, kTextTimeout));
}

std::string ScriptGenerator::call_deepseek(const std::string& prompt, const CancelToken* cancel) const {
  return DeepSeekClient(api_key_, services_.deepseek_url).chat(model_name_, prompt, kTextTimeout, cancel);
}

// A request broken off by Stop may surface as an ordinary network error. Checking the token inside
// the handler turns that into GenerationCancelled; any other failure is rethrown unchanged.
std::string ScriptGenerator::call_model(const std::string& prompt, const CancelToken* cancel) const {
  try {
    return is_deepseek() ? call_deepseek(prompt, cancel) : call_gemini(prompt, cancel);
  } catch (const std::exception&) {
    check_cancel(cancel);
    throw;
  }
}

json ScriptGenerator::generate(const std::string& text, const ScriptOptions& options, CancelToken* cancel) {
  report(options, "initializing", "Initializing...", 5);
  check_cancel(cancel);
  const int estimate = estimate_scenes(text, options);
  // An estimate equal to the limit still goes out as one request. The lower bound of 1 guards
  // against a zero or negative limit and matches the one in generate_chunked.
  if (estimate > std::max(1, options.max_scenes_per_chunk))
    return generate_chunked(text, options, estimate, cancel);
  return generate_single(text, options, cancel);
}

json ScriptGenerator::generate_single(const std::string& text, const ScriptOptions& options, CancelToken* cancel) {
  report(options, "generating_script", "Generating script...", 20);
  const std::string answer = call_model(build_full_prompt(text, options), cancel);
  report(options, "processing_response", "Processing response...", 80);
  json doc = parse_json_safely(answer);
  if (doc.is_array()) doc = wrap_scene_list(std::move(doc));
  doc = post_process(std::move(doc), options);
  report(options, "complete", "Complete!", 100);
  return doc;
}

json ScriptGenerator::generate_chunked(const std::string& text, const ScriptOptions& options, int estimate,
                                       CancelToken* cancel) {
  const int per_chunk = std::max(1, options.max_scenes_per_chunk);
  // Rounds up: an estimate of 25 with 10 per chunk gives 3 chunks, and a text of length 5000 then
  // has a target of 1666 per piece.
  const int chunks = (estimate + per_chunk - 1) / per_chunk;
  const std::size_t target = text::length(text) / static_cast<std::size_t>(chunks);
  const std::vector<std::string> pieces = split_text(text, target);
  // Splitting at sentence ends can yield more or fewer pieces than planned, so progress and the
  // loop use the actual count.
  const int n = static_cast<int>(pieces.size());
  if (options.on_progress)
    options.on_progress(json{{"stage", fmt::format("Generating in {} chunks...", n)},
                             {"step", "chunking"},
                             {"percentage", 10},
                             {"total_chunks", n}});

  json scenes = json::array();
  json characters = json::array();
  std::string title, summary;
  // Chunks run strictly one after another because each prompt needs the number of scenes gathered
  // so far. An exception in any chunk ends the run, and the scenes collected until then are
  // dropped.
  for (int i = 1; i <= n; ++i) {
    check_cancel(cancel);
    if (options.on_progress)
      options.on_progress(json{{"stage", fmt::format("Chunk {}/{}...", i, n)},
                               {"step", "chunk"},
                               {"percentage", 10 + (i - 1) * 80 / n},
                               {"current_chunk", i},
                               {"total_chunks", n}});
    // Continues the numbering across chunks: after 12 scenes the next prompt starts at 13.
    const int start_id = static_cast<int>(scenes.size()) + 1;
    const json part =
        parse_json_safely(call_model(build_chunk_prompt(pieces[static_cast<std::size_t>(i - 1)], start_id, options), cancel));
    // A bare array holds scenes only. An object counts only if it has `content`; without it, its
    // title, summary and characters are ignored too.
    if (part.is_array()) {
      for (const auto& s : part) scenes.push_back(s);
    } else if (part.is_object() && part.contains("content")) {
      if (part["content"].is_array())
        for (const auto& s : part["content"]) scenes.push_back(s);
      // The first chunk with a non-empty title sets it, and the summary follows the same rule,
      // while characters from all chunks are appended in order.
      if (title.empty() && part.contains("title") && part["title"].is_string())
        title = part["title"].get<std::string>();
      if (summary.empty() && part.contains("summary") && part["summary"].is_string())
        summary = part["summary"].get<std::string>();
      if (part.contains("characters") && part["characters"].is_array())
        for (const auto& c : part["characters"]) characters.push_back(c);
    }
  }
  json doc = json{{"title", title.empty() ? std::string("Generated Script") : title},
                  {"summary", summary},
                  {"hashtags", ""},
                  {"characters", std::move(characters)},
                  {"content", std::move(scenes)}};
  doc = post_process(std::move(doc), options);
  report(options, "complete", "Complete!", 100);
  return doc;
}

json ScriptGenerator::generate_from_video(const std::filesystem::path& video_path, const ScriptOptions& options,
                                          CancelToken* cancel) {
  // run_video fills this in as soon as the stored name is known, so cleanup works even when a
  // later step throws.
  std::string uploaded;  // the file's name in the store once the upload succeeded
  // Kept apart from the client in run_video and given no cancel token, so the delete request can
  // still go out after the user has pressed Stop.
  const GeminiClient client(api_key_, services_.gemini_url);
  auto remove_upload = [&] {
    if (uploaded.empty()) return;
    try {
      client.delete_file(uploaded, kFileCallTimeout);
    } catch (...) {
      // A file left behind expires on the service; the run's outcome stands.
    }
    // Clearing the name makes a further call do nothing.
    uploaded.clear();
  };
  json doc;
  try {
    doc = run_video(video_path, options, cancel, uploaded);
  } catch (const GenerationCancelled&) {
    // Handled ahead of the general case so that a cancellation passes on as it is, without the
    // "Video analysis failed" prefix.
    remove_upload();
    throw;
  } catch (const std::exception& e) {
    remove_upload();
    // A request that Stop broke off is a cancelled run, not a failed analysis.
    if (cancel && cancel->cancelled()) throw GenerationCancelled();
    std::string cause = client.scrub(e.what());
    static const std::string prefix = "Video analysis failed: ";
    // Added only when absent, so the prefix never appears twice.
    if (!cause.starts_with(prefix)) cause = prefix + cause;
    const auto* known = dynamic_cast<const Error*>(&e);  // keeps what failed
    // An Error keeps its kind and upstream status, so callers can still tell a timeout from a
    // missing file; other exceptions become Internal with status 0.
    throw Error(known ? known->kind() : ErrorKind::Internal, cause, known ? known->upstream_status() : 0);
  }
  remove_upload();
  report(options, "complete", "Complete!", 100);
  return doc;
}

// Sets `uploaded` for the caller, which owns the deletion; nothing is removed here, on success or
// on failure.
json ScriptGenerator::run_video(const std::filesystem::path& video_path, const ScriptOptions& options,
                                CancelToken* cancel, std::string& uploaded) {
  GeminiClient client(api_key_, services_.gemini_url);
  client.set_cancel(cancel);
  report(options, "uploading_video", "Uploading video to Gemini...", 10);
  const std::string mime = video_mime_type(video_path);
  const std::string display_name = video_path.filename().string();
  std::error_code ec;
  const auto size = std::filesystem::file_size(video_path, ec);
  // The size alone does not prove the file can be read, so it is also opened once, before any
  // request is made.
  if (ec || !std::ifstream(video_path, std::ios::binary))
    throw Error::not_found("Cannot read video file: " + display_name);
  check_cancel(cancel);

  const http::Response start = client.start_upload(display_name, size, mime, kUploadStartTimeout);
  if (start.status != 200) throw Error::upstream(start.status, "Failed to initiate upload: " + client.scrub(start.body));
  // Uploading takes two steps: the first answer names, in a header, the address that the file's
  // bytes go to.
  const auto upload_url = start.header("X-Goog-Upload-URL");
  if (!upload_url || upload_url->empty())
    throw Error::upstream(start.status, "Failed to initiate upload: no upload address in the answer");
  check_cancel(cancel);

  report(options, "uploading_file", "Uploading video file...", 20);
  const http::Response up = client.upload_file(*upload_url, video_path, mime, kUploadTimeout);
  if (up.status != 200) throw Error::upstream(up.status, "Failed to upload: " + client.scrub(up.body));
  const json file = jf::object_or_empty(up.json(), "file");
  // The two identifiers serve different calls: `uri` is what the generation request refers to,
  // `name` is used for polling and deletion.
  const std::string uri = jf::string_or(file, "uri", "");
  const std::string name = jf::string_or(file, "name", "");
  // A missing state counts as still processing, so the file is polled at least once before use.
  std::string state = jf::string_or(file, "state", "PROCESSING");
  if (name.empty()) throw Error::upstream(up.status, "Failed to upload: no file name in the answer");
  // Must come before polling: a timeout, a failure or a Stop from here on still lets the caller
  // delete the file.
  uploaded = name;

  report(options, "processing_video", "Processing video...", 30);
  // Waits before each query. With a limit of 3 it sleeps and asks three times, then gives up on
  // the fourth pass.
  for (int polls = 0; state == "PROCESSING"; ++polls) {
    if (polls >= services_.max_status_polls) throw Error::timeout("Video processing timed out");
    if (!sleeper().sleep_for(services_.poll_interval, cancel)) throw GenerationCancelled();
    const http::Response st = client.get_file(name, kFileCallTimeout);
    if (st.status != 200) break;  // generation is tried at once
    // Here a missing state counts as ready, the reverse of the default after the upload, so an
    // answer without one ends the wait.
    state = jf::string_or(st.json(), "state", "ACTIVE");
  }
  // Only FAILED stops the run; any other state that ended the loop goes on to generation.
  if (state == "FAILED") throw Error::upstream(0, "Video processing failed");
  check_cancel(cancel);

  report(options, "analyzing_video", "Analyzing video content...", 50);
  const std::string prompt = build_video_analysis_prompt(options);
  report(options, "generating_from_video", "Generating script from video...", 70);
  const json body = GeminiClient::make_request(
      json::array({GeminiClient::file_data_part(mime, uri), GeminiClient::text_part(prompt)}),
      text_path_config(), GeminiClient::block_none_safety_settings());
  const http::Response gen = client.generate_content(model_name_, body, kVideoTimeout);
  if (gen.status != 200) throw Error::upstream(gen.status, "Generation failed: " + text::left(client.scrub(gen.body), 300));
  // An unreadable answer throws here, and the caller then deletes the upload and adds its prefix
  // to the message.
  json doc = parse_json_safely(GeminiClient::first_text(gen.json()));
  if (doc.is_array()) doc = wrap_scene_list(std::move(doc));
  return post_process(std::move(doc), options);
}

}  // namespace calderix::ai
