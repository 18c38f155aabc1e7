#include "core/util/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

namespace calderix::regex {

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  return n < 0 ? fmt::format("error {}", code) : std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* m) const { pcre2_match_context_free(m); }
};

}  // namespace

Compiled Regex::compile(std::string_view pattern, Options options) {
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.caseless) flags |= PCRE2_CASELESS;
  int err = 0;
  PCRE2_SIZE err_offset = 0;
  auto code = std::make_shared<Code>();
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &err_offset,
                             nullptr);
  if (!code->code) return {std::nullopt, fmt::format("{} at position {}", pcre2_message(err), err_offset)};
  uint32_t groups = 0;
  pcre2_pattern_info(code->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  return {Regex(std::move(code), groups), {}};
}

Matches Regex::search(std::string_view subject, const Limits& limits) const { return run(subject, limits, 1); }

Matches Regex::find_all(std::string_view subject, const Limits& limits, std::size_t max) const {
  return run(subject, limits, max);
}

Matches Regex::run(std::string_view subject, const Limits& limits, std::size_t max) const {
  Matches out;
  // Match data per call: a compiled pattern is shared between threads, match data is not.
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(pcre2_match_data_create_from_pattern(code_->code, nullptr));
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> mc;
  if (limits.match || limits.depth || limits.heap_kib) {
    mc.reset(pcre2_match_context_create(nullptr));
    if (limits.match) pcre2_set_match_limit(mc.get(), limits.match);
    if (limits.depth) pcre2_set_depth_limit(mc.get(), limits.depth);
    if (limits.heap_kib) pcre2_set_heap_limit(mc.get(), limits.heap_kib);
  }
  auto subj = reinterpret_cast<PCRE2_SPTR>(subject.data());
  PCRE2_SIZE pos = 0;
  uint32_t flags = 0;
  while (pos <= subject.size() && (max == 0 || out.matches.size() < max)) {
    int rc = pcre2_match(code_->code, subj, subject.size(), pos, flags, md.get(), mc.get());
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      out.error = pcre2_message(rc);
      break;
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    uint32_t pairs = pcre2_get_ovector_count(md.get());
    Match m;
    m.groups.resize(groups_ + 1);
    for (std::size_t g = 0; g <= groups_ && g < pairs; ++g)
      if (ov[2 * g] != PCRE2_UNSET) m.groups[g] = Span{ov[2 * g], ov[2 * g + 1]};
    out.matches.push_back(std::move(m));
    // After an empty match, retry at the same place for a non-empty one; PCRE2 itself then
    // steps on by a whole code point.
    pos = ov[1];
    flags = ov[0] == ov[1] ? PCRE2_NOTEMPTY_ATSTART : 0;
  }
  return out;
}

}  // namespace calderix::regex
