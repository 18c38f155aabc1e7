/*
 * Runs PCRE2 patterns over UTF-8 text and gives back byte offsets or copied text. Each search
 * compiles its pattern afresh and frees it through the deleters, so calls share no state. A
 * pattern that does not compile reads as no match. find_all cuts its strings from the spans of
 * find_spans, while search_group makes one case-sensitive match of its own.
 */
#include "core/ai/ai_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/utf8.h>

#include <memory>

namespace calderix::ai::regex {

namespace {

// Decodes one code point at i (invalid bytes count as one U+FFFD each).
UChar32 next_cp(std::string_view s, std::size_t& i) {
  UChar32 c;
  int32_t idx = static_cast<int32_t>(i);
  U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(idx);
  return c;
}

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

std::unique_ptr<pcre2_code, CodeDeleter> compile(std::string_view pattern, bool caseless) {
  int err = 0;
  PCRE2_SIZE off = 0;
  // With PCRE2_MATCH_INVALID_UTF a subject holding broken UTF-8 is searched around the bad bytes
  // instead of failing the match; UCP makes \w, \d and \b follow Unicode.
  uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (caseless) opts |= PCRE2_CASELESS;
  return std::unique_ptr<pcre2_code, CodeDeleter>(pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts, &err, &off, nullptr));
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> find_spans(std::string_view pattern, std::string_view subject,
                                                            bool caseless, std::size_t limit) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  auto code = compile(pattern, caseless);
  if (!code) return out;
  std::unique_ptr<pcre2_match_data, MatchDeleter> md(
      pcre2_match_data_create_from_pattern(code.get(), nullptr));
  PCRE2_SIZE pos = 0;
  // pos may equal the size, so an empty match at the very end is still found; a limit of 0 means
  // no limit.
  while (pos <= subject.size() && (limit == 0 || out.size() < limit)) {
    // The whole subject goes in with an offset, so lookbehinds and \b still see the text before
    // pos.
    int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos,
                         0, md.get(), nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    out.emplace_back(ov[0], ov[1]);
    // Without this step an empty match would repeat forever: a* on "baa" gives (0,0), (1,3),
    // (3,3), then stops.
    if (ov[1] == ov[0]) {
      // Empty match: step one code point on.
      std::size_t i = ov[1];
      if (i >= subject.size()) break;
      next_cp(subject, i);
      pos = i;
    } else {
      pos = ov[1];
    }
  }
  return out;
}

std::vector<std::string> find_all(std::string_view pattern, std::string_view subject, bool caseless,
                                  std::size_t limit) {
  std::vector<std::string> out;
  for (auto [b, e] : find_spans(pattern, subject, caseless, limit)) out.emplace_back(subject.substr(b, e - b));
  return out;
}

bool search_group(std::string_view pattern, std::string_view subject, std::string& group1) {
  auto code = compile(pattern, false);
  if (!code) return false;
  std::unique_ptr<pcre2_match_data, MatchDeleter> md(
      pcre2_match_data_create_from_pattern(code.get(), nullptr));
  int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                       md.get(), nullptr);
  // rc is the highest group set plus one, so 1 means group 1 took no part.
  if (rc < 2) return false;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  // (a)|(b) on "b" returns 3 with group 1 unset; group1 then keeps its old value.
  if (ov[2] == PCRE2_UNSET) return false;
  group1.assign(subject.substr(ov[2], ov[3] - ov[2]));
  return true;
}

}  // namespace calderix::ai::regex
