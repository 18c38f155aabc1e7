/*
 * Turns the speech in a media file into timed subtitles by cutting its audio into chunks, having
 * Gemini transcribe or translate them, and splitting the answers into single sentences. generate
 * plans the chunks and runs them in batches of threads; a thread works through process_chunk,
 * which picks a key, cuts the chunk, calls the service and judges a failure as a dead key, a retry
 * or the end. The parsed times are moved from the chunk's clock to the media's before the
 * sentences are split, and generate sorts the merged entries at the end. The threads share the key
 * list, the random generator and the last folder, which are read and changed under mutex_. The
 * planning, prompt, time, reply and sentence steps keep no state between calls.
 */
#include "core/media/subtitle_generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <thread>

#include <unicode/uchar.h>

#include "core/ai/gemini_client.h"
#include "core/config.h"
#include "core/media/media_probe.h"
#include "core/util/error.h"
#include "core/util/json_fields.h"
#include "core/util/json_limits.h"
#include "core/util/process.h"
#include "core/util/pyfmt.h"
#include "core/util/regex.h"
#include "core/util/log.h"
#include "core/util/punctuation.h"
#include "core/util/text.h"

namespace fs = std::filesystem;

namespace calderix::media {

using json = nlohmann::ordered_json;

namespace {

constexpr auto kUploadStartTimeout = std::chrono::seconds(60);
constexpr auto kUploadTimeout = std::chrono::minutes(10);
// Limits one status poll or the delete of the uploaded copy, not the whole wait for processing;
// that is bounded by max_state_polls and poll_interval.
constexpr auto kFileCallTimeout = std::chrono::seconds(30);
constexpr auto kGenerateTimeout = std::chrono::seconds(300);

// Chunks are cut to audio only: the model transcribes speech, and re-encoding is what keeps
// every cut on its exact start (a stream copy starts at the keyframe before it).
constexpr const char* kChunkExtension = ".mp3";
// Must agree with the extension above and the MP3 encoder in extract_chunk: it is declared for the
// upload and again in the request's file part.
constexpr const char* kChunkMime = "audio/mpeg";

// Called from generate's own thread and not from the chunk workers, so on_progress needs no
// locking against itself within one run.
void report(const SubtitleOptions& o, SubtitleProgress p) {
  if (o.on_progress) o.on_progress(p);
}

// Treats a missing key and a falsy value (null, 0, "") alike, which lets callers fall through to
// an alternative key name. The pointer leads into obj and is good only while obj lives unchanged.
const json* present(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !py::py_truthy(*it)) return nullptr;
  return &*it;
}


// The four clock forms are anchored and must match the whole string; the minutes and seconds forms
// are not, so they can be picked out of a text such as "1m 30s".
struct TimePatterns {
  regex::Regex hms_frac = *regex::Regex::compile(R"(^([0-9]{1,2}):([0-9]{1,2}):([0-9]{1,2})[,.]([0-9]{1,3})$)").regex;
  regex::Regex ms_frac = *regex::Regex::compile(R"(^([0-9]{1,2}):([0-9]{1,2})[,.]([0-9]{1,3})$)").regex;
  regex::Regex hms = *regex::Regex::compile(R"(^([0-9]{1,2}):([0-9]{1,2}):([0-9]{1,2})$)").regex;
  regex::Regex ms = *regex::Regex::compile(R"(^([0-9]{1,2}):([0-9]{1,2})$)").regex;
  regex::Regex minutes = *regex::Regex::compile(R"(([0-9]+)m)").regex;
  regex::Regex seconds = *regex::Regex::compile(R"(([0-9.]+)s)").regex;
};

// Compiled once, on first use. C++ makes the initialisation of a local static thread-safe, which
// matters because chunk workers parse replies at the same time.
const TimePatterns& time_patterns() {
  static const TimePatterns p;
  return p;
}

// s must be the string the match was found in, because the group's text is cut out of it.
double group_number(const regex::Match& m, std::size_t i, std::string_view s) {
  return static_cast<double>(std::stoll(std::string(m[i].text(s))));
}

// "5" -> 500 ms, "05" -> 50 ms.
double fraction_ms(std::string_view digits) {
  // The result is in seconds: "5" is padded to "500" and gives 0.5, "05" becomes "050" and gives
  // 0.05. Without the padding, "5" would count as 5 ms.
  std::string d(digits);
  while (d.size() < 3) d += '0';
  return static_cast<double>(std::stoll(d)) / 1000.0;
}

// A line break counts as a sentence end, so text on separate lines becomes separate subtitles. The
// single ellipsis character is not in the set, while three typed full stops do end a sentence.
bool is_sentence_end(char32_t c) {
  switch (c) {
    case U'.': case U'!': case U'?': case U'\u203C': case U'\u2047': case U'\u3002':
    case U'\uFF01': case U'\uFF1F': case U'\uFF61': case U'\u06D4': case U'\n':
      return true;
    default:
      return false;
  }
}

// A model reply that cannot be read as subtitles: says nothing about the chunk, so it is
// worth another try (unlike the service's own error answers).
class UnreadableReply : public Error {
 public:
  // Built without a status, so judge has to recognise it by its type.
  explicit UnreadableReply(const std::string& message) : Error(ErrorKind::Upstream, message) {}
};

// Exhaustion retires the key; a busy service or a garbled answer is worth another try.
// Decided by the error's status and kind; words count only for a quota, which the service
// also sends under other statuses (403), and only in an answer it gave.
enum class FailureKind { KeyExhausted, Retry, Fatal };
FailureKind judge(const std::exception& failure) {
  // Has to come before the status test below, which would otherwise have nothing but a missing
  // status to go by.
  if (dynamic_cast<const UnreadableReply*>(&failure)) return FailureKind::Retry;
  const auto* e = dynamic_cast<const Error*>(&failure);
  // Failures that are not an answer from the service, such as a local error or a passed time
  // limit, end the chunk at once.
  if (!e || e->kind() != ErrorKind::Upstream || e->upstream_status() == 0) return FailureKind::Fatal;
  const int status = e->upstream_status();
  if (status == 429) return FailureKind::KeyExhausted;
  if (status == 503) return FailureKind::Retry;
  // A 403 whose text mentions a quota retires the key; a 400 or 500 without these words is Fatal.
  const std::string low = text::lower(e->what());
  if (low.find("quota") != std::string::npos || low.find("resource_exhausted") != std::string::npos)
    return FailureKind::KeyExhausted;
  return FailureKind::Fatal;
}

}  // namespace

// ---- free steps ----

std::vector<ChunkPlan> plan_chunks(double duration) {
  std::vector<ChunkPlan> plan;
  // With a chunk length of C, a duration of 2.5 C gives three chunks of C, C and 0.5 C. An exact 2
  // C also counts three, but the third has length 0 and is skipped below. A duration of zero or
  // less yields an empty plan.
  const int n = std::max(1, static_cast<int>(std::floor(duration / SubtitleGenerator::CHUNK_DURATION_SECONDS)) + 1);
  for (int i = 0; i < n; ++i) {
    const int start = i * SubtitleGenerator::CHUNK_DURATION_SECONDS;
    const double len = std::min<double>(SubtitleGenerator::CHUNK_DURATION_SECONDS, duration - start);
    if (len <= 0) continue;
    plan.push_back({i, start, len});
  }
  return plan;
}

// Returns true only when out holds a finished, non-empty file; otherwise nothing is left at that
// path. The start is passed to ffmpeg in whole seconds, which loses nothing for plan_chunks'
// starts because they are whole multiples of the chunk length; a fractional start would be cut
// down to the second.
bool extract_chunk(const fs::path& media, double start, double length, const fs::path& out,
                   std::chrono::milliseconds timeout) {
  process::Options popts;
  popts.timeout = timeout;
  // -ss and -t stand before -i, so they apply to the input: ffmpeg seeks to the start and reads
  // only the chunk's length. Mono sound at 16 kHz and 48 kbit/s keeps the upload small.
  const auto cut = process::run(config::program_path("ffmpeg"),
                                {"-y", "-v", "error", "-ss", std::to_string(static_cast<long long>(start)), "-t",
                                 py::py_repr_float(length), "-i", media.string(), "-vn", "-ac", "1", "-ar", "16000",
                                 "-c:a", "libmp3lame", "-b:a", "48k", out.string()},
                                popts);
  // The error_code overloads report a file system failure through ec instead of throwing, so the
  // checks below simply come out as a failed cut.
  std::error_code ec;
  if (cut.ok() && fs::exists(out, ec) && fs::file_size(out, ec) > 0) return true;
  fs::remove(out, ec);
  return false;
}

// A transcript takes precedence over translation: with both set, the model is told to copy from
// the transcript. The keys named in the output format are the ones parse_subtitle_response reads,
// so the two must change together.
std::string build_subtitle_prompt(const SubtitleOptions& o) {
  std::vector<std::string> lines;
  lines.emplace_back("You are an expert subtitle creator. Analyze the attached audio/video segment.");
  if (!o.transcript.empty()) {
    lines.emplace_back("CONTEXT: I am providing the full original transcript below.");
    lines.emplace_back("TASK:");
    lines.emplace_back("- Find exactly which part of the \"ORIGINAL TRANSCRIPT\" matches the spoken audio in this segment.");
    lines.emplace_back("- Extract the text VERBATIM from the original transcript.");
    lines.emplace_back("- Split into individual sentences and assign accurate timestamps.");
  } else if (o.translate) {
    lines.emplace_back("TASK:");
    lines.emplace_back("1. Listen to the speech.");
    lines.emplace_back(fmt::format("2. Translate every sentence into {0}. The JSON field \"text\" MUST contain the {0} "
                                   "translation, NOT the source language.",
                                   o.target_language));
  } else {
    lines.emplace_back("TASK:");
    lines.emplace_back("1. Listen to the speech.");
    lines.emplace_back("2. Transcribe speech verbatim.");
  }
  lines.emplace_back("");
  lines.emplace_back("STRICT RULES:");
  lines.emplace_back("- Ignore background music, lyrics, noise, and non-speech audio completely.");
  lines.emplace_back("- DO NOT create subtitle entries for segments with no spoken words.");
  lines.emplace_back("- Skip any audio that is just music, sound effects, or silence.");
  // These options only add an instruction; genderVoice and styleVoice are listed in the output
  // format either way.
  if (o.include_gender) lines.emplace_back("- Detect speaker gender: Male / Female / Unknown");
  if (o.include_style) lines.emplace_back("- Describe voice style (e.g. calm, excited)");
  lines.emplace_back("");
  lines.emplace_back("- SUBTITLE SEGMENTATION:");
  lines.emplace_back("  → One sentence per subtitle.");
  lines.emplace_back("");
  lines.emplace_back("- TIME FORMAT:");
  lines.emplace_back("  Use floating-point seconds (e.g., 4.832).");
  lines.emplace_back("");
  lines.emplace_back("OUTPUT FORMAT (JSON Array only):");
  lines.emplace_back("[");
  lines.emplace_back("  {");
  lines.emplace_back("    \"start\": float,");
  lines.emplace_back("    \"end\": float,");
  // Follows the same precedence as the task above, so the sample text does not ask for a
  // translation when a transcript is given.
  lines.emplace_back(o.translate && o.transcript.empty() ? "    \"text\": \"translated content string\","
                                                         : "    \"text\": \"transcribed content string\",");
  lines.emplace_back("    \"genderVoice\": \"Male/Female/Unknown\",");
  lines.emplace_back("    \"styleVoice\": \"string\"");
  lines.emplace_back("  }");
  lines.emplace_back("]");
  lines.emplace_back("");
  // The full transcript goes out with the prompt of each chunk, since the model has to find which
  // part belongs to the segment it hears.
  if (!o.transcript.empty()) {
    lines.emplace_back("");
    lines.emplace_back("=== ORIGINAL TRANSCRIPT ===");
    lines.emplace_back(o.transcript);
    lines.emplace_back(std::string(31, '='));
  }
  return text::join(lines, "\n");
}

// Gives seconds from the forms a model may write: the number 4.832 as it is, "01:02:03,5" as
// 3723.5, "1:02.25" as 62.25, "2:30" as 150 and "1m 30.5s" as 90.5. Null, an empty string and text
// in which no time is found give 0.
double parse_subtitle_time(const json& value) {
  if (value.is_null()) return 0.0;
  if (value.is_number()) return value.get<double>();
  const std::string s = text::strip(value.is_string() ? value.get<std::string>() : py::py_str(value));
  if (s.empty()) return 0.0;
  const auto& p = time_patterns();
  auto first = [&](const regex::Regex& re) { return re.search(s).matches; };
  if (auto m = first(p.hms_frac); !m.empty())
    return group_number(m[0], 1, s) * 3600 + group_number(m[0], 2, s) * 60 + group_number(m[0], 3, s) +
           fraction_ms(m[0][4].text(s));
  // Two clock fields are minutes and seconds, never hours and minutes.
  if (auto m = first(p.ms_frac); !m.empty())
    return group_number(m[0], 1, s) * 60 + group_number(m[0], 2, s) + fraction_ms(m[0][3].text(s));
  if (auto m = first(p.hms); !m.empty())
    return group_number(m[0], 1, s) * 3600 + group_number(m[0], 2, s) * 60 + group_number(m[0], 3, s);
  if (auto m = first(p.ms); !m.empty()) return group_number(m[0], 1, s) * 60 + group_number(m[0], 2, s);
  // Takes a plain number sent as a string, such as "4.832"; only what is left after that is
  // searched for "m" and "s" units.
  if (auto v = py::py_float(s)) return *v;
  const std::string low = text::lower(s);
  double total = 0.0;
  if (auto m = p.minutes.search(low).matches; !m.empty()) total += group_number(m[0], 1, low) * 60;
  if (auto m = p.seconds.search(low).matches; !m.empty()) {
    // The pattern takes any run of digits and dots, so "1.2.3s" matches although it is no number;
    // the conversion has to be checked.
    const auto v = py::py_float(m[0][1].text(low));
    if (!v) throw Error::upstream(0, "The model's reply gives a time that is not a number: \"" + std::string(m[0][1].text(low)) + "\"");
    total += *v;
  }
  return total;
}

// Reads from the first '[' to the last ']', so code fences or words around the array do no harm,
// and an array wrapped in an object is still found. chunk_start moves the model's times, which
// count from the start of the chunk, onto the media's clock. An array without usable items gives
// an empty list, not an error.
std::vector<SubtitleEntry> parse_subtitle_response(const std::string& reply, double chunk_start, bool translate) {
  std::vector<SubtitleEntry> out;
  const auto open = reply.find('[');
  const auto close = reply.rfind(']');
  // A reply that cannot be read says nothing about the chunk (an empty array does): it is a
  // failed attempt, retried like the service's other JSON failures.
  if (open == std::string::npos || close == std::string::npos || close < open)
    throw UnreadableReply("The model's reply holds no JSON array: " + text::left(text::strip(reply), 120));
  const auto parsed = json_limits::parse(std::string_view(reply).substr(open, close - open + 1), json_limits::MAX_DEPTH);
  if (!parsed.value) throw UnreadableReply("The model's reply is not valid JSON: " + parsed.message);
  const json& arr = *parsed.value;
  if (!arr.is_array()) throw UnreadableReply("The model's reply is not a JSON array of subtitles");
  for (const auto& item : arr) {
    // Empty items such as null or {} are passed over, but a non-empty string or number where an
    // object belongs rejects the whole reply, so that the chunk is tried again.
    if (!py::py_truthy(item)) continue;
    if (!item.is_object())
      throw UnreadableReply("The model's JSON reply holds a " + std::string(item.type_name()) + " where a subtitle object belongs");
    const json* s = present(item, "start");
    if (!s) s = present(item, "startTime");
    const double so = s ? parse_subtitle_time(*s) : 0.0;
    const json* e = present(item, "end");
    if (!e) e = present(item, "endTime");
    // Without an end, the start stands in for it and the minimum length below decides.
    const double eo = e ? parse_subtitle_time(*e) : so;
    // A translating run prefers "translation", then falls back to "text", the key the prompt asks
    // for.
    const json* t = translate ? present(item, "translation") : nullptr;
    if (!t) t = present(item, "text");
    if (!t) t = present(item, "content");
    if (!t) t = present(item, "transcription");
    const std::string txt = t ? text::strip(t->is_string() ? t->get<std::string>() : py::py_str(*t)) : "";
    // Text wholly in square brackets, such as "[music]", is a sound note and not speech.
    if (txt.empty() || (txt.starts_with('[') && txt.ends_with(']'))) continue;
    SubtitleEntry entry;
    entry.start = chunk_start + so;
    // Guarantees at least half a second, also when the end is missing or lies before the start: in
    // a chunk starting at 120, times of 4.0 and 4.1 become 124.0 to 124.5.
    entry.end = chunk_start + std::max(eo, so + 0.5);
    entry.text = txt;
    const json* g = present(item, "genderVoice");
    if (!g) g = present(item, "speaker");
    entry.gender_voice = g ? (g->is_string() ? g->get<std::string>() : py::py_str(*g)) : "Unknown";
    const json* st = present(item, "styleVoice");
    if (!st) st = present(item, "style");
    if (st) entry.style_voice = st->is_string() ? st->get<std::string>() : py::py_str(*st);
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// ICU's tests cover letters and decimal digits of any script, so the full stop rules below are not
// limited to ASCII text.
bool is_letter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; }
bool is_number_digit(char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; }

// Closing quotes and brackets, ASCII, typographic and CJK: right after a sentence end they
// close that sentence and stay with it ("I love it." / She smiled.).
bool is_closer(char32_t c) { return text::is_closing_punctuation(c); }

// Titles written before a name: their full stop never ends a sentence ("Dr. Smith").
bool is_title_abbreviation(const std::vector<char32_t>& cps, std::size_t dot) {
  // Walks back over the letters before the full stop to find the word. The comparison is
  // case-sensitive, so "Dr." is a title and "dr." is not.
  std::size_t b = dot;
  while (b > 0 && is_letter(cps[b - 1])) --b;
  if (b == dot) return false;
  const std::string word = text::from_code_points(std::span<const char32_t>(cps.data() + b, dot - b));
  for (std::string_view t : {"Mr", "Mrs", "Ms", "Dr", "Prof", "St", "Mt", "vs"})
    if (word == t) return true;
  return false;
}

// Whether the sentence-end character at cps[i] ends a sentence. A full stop does not inside
// a number ("3.5", "$2.99"), between the letters of an initialism ("U.S"), after a title, or
// at the end of an initialism when the words go on in lower case ("the U.S. team").
bool ends_sentence(const std::vector<char32_t>& cps, std::size_t i) {
  // The tests run from certain to doubtful: the character itself, its direct neighbours, then the
  // word before it and the first character after the spaces.
  if (!is_sentence_end(cps[i])) return false;
  if (cps[i] != U'.' || i == 0) return true;
  const char32_t before = cps[i - 1];
  const char32_t after = i + 1 < cps.size() ? cps[i + 1] : U'\0';
  if (is_number_digit(before) && is_number_digit(after)) return false;
  if (is_letter(before) && is_letter(after)) return false;
  // The search stops at a line break, so a full stop before one ends the sentence whatever follows
  // on the next line.
  std::size_t next = i + 1;
  while (next < cps.size() && text::is_space(cps[next]) && cps[next] != U'\n') ++next;
  // At the end of the text, or with no space behind the full stop (a closing quote, another full
  // stop), the sentence ends. Coming before the title test, this also lets a final "Dr." end one.
  if (next == cps.size() || next == i + 1) return true;
  if (is_title_abbreviation(cps, i)) return false;
  // Looks back over letter, full stop, letter, and checks that the first letter stands alone. In
  // "the U.S. team" the second full stop passes and the lower-case "t" keeps the sentence going;
  // in "the U.S. She" it ends. The tests on i keep the look-back inside the text.
  const bool closes_initialism = is_letter(before) && i >= 3 && cps[i - 2] == U'.' && is_letter(cps[i - 3]) &&
                                 (i == 3 || !is_letter(cps[i - 4]) || cps[i - 4] == U'.');
  return !(closes_initialism && u_islower(static_cast<UChar32>(cps[next])));
}

}  // namespace

// Splits an entry's text into sentences and shares its time among them by length; the pieces keep
// its voice fields. The split works on code points, so no UTF-8 character is cut in two. An entry
// of blank text yields nothing.
std::vector<SubtitleEntry> enforce_one_sentence(const std::vector<SubtitleEntry>& entries) {
  std::vector<SubtitleEntry> out;
  for (const auto& entry : entries) {
    const std::string trimmed = text::strip(entry.text);
    const auto cps = text::to_code_points(trimmed);
    std::vector<std::string> sentences;
    std::size_t i = 0;
    while (i < cps.size() && is_sentence_end(cps[i])) ++i;  // leading ends belong to no sentence
    while (i < cps.size()) {
      // One round gathers one sentence from b. The inner loop repeats only when a quoted end turns
      // out to lie inside the sentence.
      const std::size_t b = i;
      for (;;) {
        while (i < cps.size() && !ends_sentence(cps, i)) ++i;
        bool quoted = false, line_end = false;
        // Takes the whole run of ends and closers, so "?!", "..." and a closing quote stay with
        // the sentence they finish.
        for (; i < cps.size() && (is_sentence_end(cps[i]) || is_closer(cps[i])); ++i) {
          quoted = quoted || is_closer(cps[i]);
          line_end = line_end || cps[i] == U'\n';
        }
        // A quoted question or exclamation the words go on from in lower case is part of
        // the sentence: She asked "why?" and left.
        std::size_t next = i;
        while (next < cps.size() && text::is_space(cps[next])) ++next;
        // Only a closing mark lets lower case carry the sentence on: "Really? yes" still gives
        // two. A line break in the run always splits.
        if (!quoted || line_end || next == cps.size() || !u_islower(static_cast<UChar32>(cps[next]))) break;
      }
      sentences.push_back(text::from_code_points(std::span<const char32_t>(cps.data() + b, i - b)));
    }
    // Reached when the text is nothing but sentence ends, such as "...", which is then kept whole.
    if (sentences.empty()) sentences.push_back(trimmed);
    std::vector<std::string> kept;
    for (const auto& s : sentences)
      if (auto t = text::strip(s); !t.empty()) kept.push_back(std::move(t));
    // Example: 10.0 to 16.0 with "Hello there. How are you today?" has a span of 6 and 31
    // characters. The first sentence, 12 long, gets 6 * 12 / 31 = 2.323 and runs to 12.323; the
    // second takes the rest up to 16.0.
    const double span = entry.end - entry.start;
    const double total_len = std::max<double>(1.0, static_cast<double>(cps.size()));
    std::vector<double> durations;
    // before_last sums the lengths of all sentences but the last, total includes it. If the
    // example above lasted only 0.8 seconds, both sentences would get the minimum 0.9; since 0.9
    // is past 0.8, both are scaled by 0.8 / 1.8 to 0.4.
    double before_last = 0, total = 0;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const double len = static_cast<double>(text::length(kept[k]));
      const double minimum = len <= 50 ? 0.9 : len <= 80 ? 1.6 : 2.2;
      durations.push_back(std::max(span * len / total_len, minimum));
      if (k + 1 < kept.size()) before_last += durations.back();
      total += durations.back();
    }
    // When the minimum lengths would carry the last sentence to or past the entry's end,
    // they all shrink by one factor, so every sentence keeps a share and none ends before
    // it starts.
    if (kept.size() > 1 && before_last >= span && total > 0)
      for (double& d : durations) d *= std::max(0.0, span) / total;
    double pos = entry.start;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const double s = pos;
      // The last sentence runs to the entry's own end and takes up any time left over, such as the
      // share of the spaces between sentences. The max keeps its end from falling before its
      // start.
      const double e = k + 1 == kept.size() ? std::max(entry.end, s) : pos + durations[k];
      pos = e;
      SubtitleEntry piece = entry;
      piece.text = kept[k];
      // Only the stored times are rounded, to milliseconds; pos stays exact, so rounding errors do
      // not add up, and a piece's end equals the next one's start.
      piece.start = py::py_round(s, 3);
      piece.end = py::py_round(e, 3);
      out.push_back(std::move(piece));
    }
  }
  return out;
}

namespace {

// The client's text of a failed answer, and for a busy or rate-limited service also the
// answer's own message ("Service unavailable (503): The model is overloaded."), which the
// client's shared text leaves out.
std::string answer_text_with_cause(const ai::GeminiClient& client, const http::Response& answer) {
  try {
    return client.answer_text(answer);
  } catch (const Error& e) {
    // Other statuses pass on with the client's own text unchanged.
    if (answer.status != 503 && answer.status != 429) throw;
    std::string message;
    // A JSON object gives its error.message; a body of any other kind is used as it is.
    const auto parsed = json_limits::parse(answer.body);
    if (parsed.value && parsed.value->is_object())
      message = jf::string_or(jf::object_or_empty(*parsed.value, "error"), "message", "");
    else
      message = answer.body;
    // Scrubbing comes before the cut to 300, so it sees the message whole and not a piece broken
    // off at the limit.
    message = text::left(client.scrub(text::strip(message)), 300);
    if (message.empty()) throw;
    // The answer's status is kept, because judge goes by it to tell a used-up key (429) from a
    // busy service (503).
    throw Error::upstream(answer.status, fmt::format("{}: {}", e.what(), message));
  }
}

}  // namespace

// ---- the generator ----

SubtitleGenerator::SubtitleGenerator(const std::vector<std::string>& api_keys, SubtitleServices services)
    : services_(std::move(services)), rng_(services_.seed ? *services_.seed : std::random_device{}()) {
  // Blank keys are dropped here, so positions in keys_ and in key_statuses can differ from those
  // in the list passed in.
  for (const auto& k : api_keys)
    if (!text::strip(k).empty()) keys_.push_back({k, true});
}

std::vector<std::string> SubtitleGenerator::key_statuses() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& k : keys_) out.push_back(k.alive ? "alive" : "dead");
  return out;
}

fs::path SubtitleGenerator::last_work_folder() const {
  std::lock_guard lock(mutex_);
  return last_folder_;
}

// Picks evenly among the live keys, which spreads the chunks over them, and returns nothing when
// none is left. The lock ends with the call, so another worker may retire the key before it is
// used; the attempt then fails and a new key is drawn.
std::optional<std::size_t> SubtitleGenerator::alive_key() {
  std::lock_guard lock(mutex_);
  std::vector<std::size_t> alive;
  for (std::size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i].alive) alive.push_back(i);
  if (alive.empty()) return std::nullopt;
  // The generator changes with each draw, so it needs the lock as much as the list does. A fixed
  // seed repeats the sequence of draws, but not which worker gets which one.
  std::uniform_int_distribution<std::size_t> pick(0, alive.size() - 1);
  return alive[pick(rng_)];
}

// Nothing here sets a key back to alive, so a later run on the same generator starts with the keys
// that are left.
void SubtitleGenerator::mark_key_dead(std::size_t index) {
  std::lock_guard lock(mutex_);
  keys_[index].alive = false;
}

std::string FailedChunk::describe() const {
  // To the tenth of a second (cut, not rounded): a chunk cut short by the media's end
  // may last only half a second.
  auto clock = [](double t) {
    // The small addition makes up for products that land just under a whole tenth. 125.98 gives
    // 1259 tenths and prints as "02:05.9"; 3725.5 prints as "1:02:05.5". Cutting also keeps 59.96
    // from showing as 60 seconds.
    const auto tenths = static_cast<long long>(std::floor(std::max(0.0, t) * 10 + 1e-6));
    const long long whole = tenths / 10;
    const long long tenth = tenths % 10;
    return whole >= 3600 ? fmt::format("{}:{:02d}:{:02d}.{}", whole / 3600, whole / 60 % 60, whole % 60, tenth)
                         : fmt::format("{:02d}:{:02d}.{}", whole / 60, whole % 60, tenth);
  };
  // The index counts from 0 in the code and from 1 in the text.
  return fmt::format("chunk {} ({}-{}): {}", index + 1, clock(start), clock(end), error);
}

std::string SubtitleRun::summary() const {
  if (failed.empty()) return "Complete!";
  std::vector<std::string> parts;
  for (const auto& f : failed) parts.push_back(f.describe());
  return fmt::format("Partial: {} of {} chunks failed: {}", failed.size(), total_chunks, text::join(parts, "; "));
}

// Hands back the entries alone; a caller that must know about failed chunks or a stop has to use
// generate.
std::vector<SubtitleEntry> SubtitleGenerator::generate_from_video(const fs::path& video_path,
                                                                  const SubtitleOptions& options) {
  return generate(video_path, options).entries;
}

// Throws when the media is missing, has no usable duration, or when all its chunks fail. If only
// some fail, the run comes back with the good entries and the failures listed in it.
SubtitleRun SubtitleGenerator::generate(const fs::path& video_path, const SubtitleOptions& options) {
  std::error_code ec;
  if (!fs::exists(video_path, ec)) throw Error::not_found("Video not found: " + video_path.string());
  const double duration = probe_duration(video_path).value_or(0.0);
  // Written as a negation so that a NaN duration is refused too; an unreadable one arrives here as
  // 0.
  if (!(duration > 0)) throw Error::invalid_input("Could not determine video duration");

  const auto plan = plan_chunks(duration);
  const int n = static_cast<int>(plan.size());
  // A concurrency of zero or less becomes 1; a batch size of 0 would keep the loop below from
  // advancing.
  const std::size_t batch_size = static_cast<std::size_t>(std::max(1, options.concurrency));
  PrivateTempFolder folder("calderix-subtitles-");
  {
    std::lock_guard lock(mutex_);
    last_folder_ = folder.path();
  }
  report(options, {fmt::format("Processing {} chunks...", n), 5, n, 0});
  int last_percentage = 5;

  // What one worker leaves behind. An exception must not leave a std::thread's function, as that
  // ends the program, so it is carried as text.
  struct Outcome {
    std::vector<SubtitleEntry> entries;
    std::string error;
    bool failed = false;
  };
  SubtitleRun run;
  run.total_chunks = n;
  std::vector<SubtitleEntry>& all = run.entries;
  std::string first_error;
  int completed = 0;
  // A batch has to finish before the next one starts, so no more than batch_size chunks are worked
  // on at a time.
  for (std::size_t b = 0; b < plan.size(); b += batch_size) {
    const std::size_t e = std::min(plan.size(), b + batch_size);
    // Sized before the threads start and not resized afterwards: each worker writes only its own
    // slot, which needs no lock.
    std::vector<Outcome> outcomes(e - b);
    std::vector<std::thread> workers;
    for (std::size_t i = b; i < e; ++i) {
      // i is captured by value because the loop changes it. The rest is captured by reference and
      // stays valid because the threads are joined before this round's variables go.
      workers.emplace_back([&, i] {
        Outcome& o = outcomes[i - b];
        try {
          o.entries = process_chunk(plan[i].index, plan[i].start_time, plan[i].duration, video_path, folder.path(),
                                    options);
        } catch (const std::exception& ex) {
          o.failed = true;
          o.error = ex.what();
        }
      });
    }
    for (auto& w : workers) w.join();
    // Checked only between batches, so a stop waits for the running chunks to end. That batch's
    // results are dropped; those of earlier batches stay in the run.
    if (options.stop_check && options.stop_check()) {
      report(options, {"Stopped by user", last_percentage, std::nullopt, std::nullopt});
      run.stopped = true;
      break;
    }
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
      Outcome& o = outcomes[k];
      if (o.failed) {
        const ChunkPlan& c = plan[b + k];
        run.failed.push_back({c.index, static_cast<double>(c.start_time), c.start_time + c.duration, o.error});
        log::get_logger("SubtitleGenerator").error(run.failed.back().describe());
        // Outcomes are read in chunk order, so this is the error of the earliest failed chunk, not
        // of the one that failed first in time.
        if (first_error.empty()) first_error = o.error;
      } else {
        all.insert(all.end(), o.entries.begin(), o.entries.end());
      }
      ++completed;
      // Chunks fill the range from 10 to 95: with four of them the reports are 31, 52, 73 and 95.
      // 100 is left for the final report.
      last_percentage = static_cast<int>(std::floor(10 + static_cast<double>(completed) / n * 85));
      report(options, {fmt::format("Chunk {}/{} completed", completed, n), last_percentage, n, completed});
    }
  }
  if (!run.stopped && static_cast<int>(run.failed.size()) == n) throw Error::upstream(0, first_error);
  // A model need not list its times in order, so the entries are sorted; a stable sort keeps
  // entries with equal starts in the order they came.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  report(options, {run.summary(), 100, n, n});
  return run;
}

// Tries one chunk until it succeeds, a fatal failure comes up, no live key is left or the attempts
// run out. The chunk file exists only during an attempt.
std::vector<SubtitleEntry> SubtitleGenerator::process_chunk(int index, double start, double length,
                                                            const fs::path& media, const fs::path& folder,
                                                            const SubtitleOptions& options) {
  std::size_t attempts;
  {
    std::lock_guard lock(mutex_);
    // Enough for each key to be used up once, plus two tries for passing trouble: three keys give
    // five attempts. Both kinds of failure draw on the same budget.
    attempts = keys_.size() + 2;
  }
  const fs::path chunk_file = folder / fmt::format("chunk_{}{}", index, kChunkExtension);
  // The last answer's cause, named when the attempts run out.
  std::string last_failure;
  int last_status = 0;
  for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
    // Drawn anew on each attempt, so a retry may go out under another key.
    const auto key_index = alive_key();
    if (!key_index) throw Error::unauthorized("All API keys are exhausted");
    // The key is copied under the lock and used outside it; holding the lock through the call
    // would make the workers wait for each other.
    std::string key;
    {
      std::lock_guard lock(mutex_);
      key = keys_[*key_index].key;
    }
    // The file is removed after an attempt, so the next one cuts it again. A failed cut is thrown
    // from outside the try block and is not retried.
    if (!extract_chunk(media, start, length, chunk_file, services_.chunk_cut_timeout))
      throw Error::internal(fmt::format("FFmpeg failed to extract chunk {}", index));
    std::error_code ec;
    std::string failure;
    FailureKind kind = FailureKind::Fatal;
    try {
      auto entries = call_gemini_for_chunk(chunk_file, static_cast<int>(start), key, options);
      fs::remove(chunk_file, ec);
      return entries;
    } catch (const std::exception& ex) {
      // The text, kind and status are copied out because the exception is gone once the handler
      // ends.
      failure = ex.what();
      kind = judge(ex);
      const auto* e = dynamic_cast<const Error*>(&ex);
      last_status = e ? e->upstream_status() : 0;
    }
    last_failure = failure;
    // Comes before the switch, since the fatal case leaves the function.
    fs::remove(chunk_file, ec);
    switch (kind) {
      case FailureKind::KeyExhausted:
        mark_key_dead(*key_index);
        break;
      case FailureKind::Retry:
        std::this_thread::sleep_for(services_.retry_pause);
        break;
      case FailureKind::Fatal:
        throw Error::internal(failure);
    }
  }
  // Carries the last answer's status and text, so the caller learns why the attempts ran out.
  throw Error::upstream(last_status, last_failure.empty()
                                         ? std::string("Failed to process chunk after all retries")
                                         : "Failed to process chunk after all retries: " + last_failure);
}

std::vector<SubtitleEntry> SubtitleGenerator::call_gemini_for_chunk(const fs::path& chunk_file, int start_time,
                                                                    const std::string& key,
                                                                    const SubtitleOptions& options) {
  // The client is made for this call with this key, so the workers do not share one.
  const ai::GeminiClient client(key, services_.gemini_base_url);
  std::error_code ec;
  const auto size = fs::file_size(chunk_file, ec);
  if (ec) throw Error::internal("Cannot read chunk file");
  // The upload takes two steps: this call announces the file's name, size and type, and the
  // answer's header holds the address the bytes are then sent to.
  const auto start = client.start_upload(chunk_file.filename().string(), size, kChunkMime, kUploadStartTimeout);
  if (start.status != 200)
    throw Error::upstream(start.status, fmt::format("Upload failed ({}): {}", start.status, text::left(client.scrub(start.body), 300)));
  const auto upload_url = start.header("X-Goog-Upload-URL");
  if (!upload_url || upload_url->empty()) throw Error::upstream(start.status, "Upload failed: no upload address in the answer");
  const auto up = client.upload_file(*upload_url, chunk_file, kChunkMime, kUploadTimeout);
  if (up.status != 200)
    throw Error::upstream(up.status, fmt::format("Upload failed ({}): {}", up.status, text::left(client.scrub(up.body), 300)));
  // The upload's answer nests the file's fields under "file"; the status answer polled below has
  // them at the top level.
  const json file = jf::object_or_empty(up.json(), "file");
  const std::string name = jf::string_or(file, "name", "");
  const std::string uri = jf::string_or(file, "uri", "");
  if (name.empty()) throw Error::upstream(up.status, "Upload failed: no file name in the answer");

  // The uploaded copy goes on every path from here on.
  struct Remove {
    // References to locals declared before this guard, which are therefore destroyed after it. The
    // destructor must not throw, because it also runs while an exception is on its way out.
    const ai::GeminiClient& client;
    const std::string& name;
    ~Remove() {
      try {
        client.delete_file(name, kFileCallTimeout);
      } catch (...) {
        // A copy left behind expires on the service.
      }
    }
  } remove{client, name};

  // An upload answer without a state counts as still processing, so at least one poll follows.
  std::string state = jf::string_or(file, "state", "PROCESSING");
  for (int polls = 0; state == "PROCESSING"; ++polls) {
    // With a limit of 3, three polls are made and the fourth round throws. This timeout is not an
    // answer from the service, so judge makes it fatal for the chunk.
    if (polls >= services_.max_state_polls) throw Error::timeout("Video processing timed out");
    std::this_thread::sleep_for(services_.poll_interval);
    const auto st = client.get_file(name, kFileCallTimeout);
    // A failed poll ends the wait but not the chunk: the request below goes out anyway, and its
    // answer decides.
    if (st.status != 200) break;
    // A status answer without a state counts as ready, which keeps the loop from running on to its
    // limit.
    state = jf::string_or(st.json(), "state", "ACTIVE");
  }
  if (state == "FAILED") throw Error::upstream(0, "Video processing failed");

  // The file part comes first and the prompt, which speaks of the attached segment, after it. The
  // answer is requested as JSON.
  const json body = ai::GeminiClient::make_request(
      json::array({ai::GeminiClient::file_data_part(kChunkMime, uri), ai::GeminiClient::text_part(build_subtitle_prompt(options))}),
      json{{"responseMimeType", "application/json"}}, ai::GeminiClient::block_none_safety_settings());
  const http::Response answer = client.generate_content(options.model, body, kGenerateTimeout);
  const std::string reply = answer_text_with_cause(client, answer);
  // The chunk's start is added while parsing, so the sentences are split and rounded on the
  // media's clock.
  return enforce_one_sentence(parse_subtitle_response(reply, start_time, options.translate));
}

}  // namespace calderix::media
