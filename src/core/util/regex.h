#pragma once
// Python-style regular expressions on UTF-8 text (PCRE2). Patterns always compile with UTF and
// UCP, so \b, \w, \d, \s and caseless matching follow Unicode as Python's `re` does; invalid
// bytes in a subject never match anything (no match crosses them) but do not fail the search.
// A subject's UTF-8 is checked once per search, not once per match.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calderix {
class CancelToken;
}

namespace calderix::regex {

struct Options {
  bool caseless = false;
};

// Resource limits for one search; 0 keeps PCRE2's default. Patterns that come from outside
// data get limits so catastrophic backtracking stops with an error instead of hanging.
// PCRE2's own limits count per start position; `steps` bounds the whole search (every start
// position and every match of find_all together), and `cancel` stops it from outside.
struct Limits {
  std::uint32_t match = 0;
  std::uint32_t depth = 0;
  std::uint32_t heap_kib = 0;
  std::uint64_t steps = 0;             // 0: no bound over the whole search
  const CancelToken* cancel = nullptr;  // checked every few thousand steps
};

// Byte offsets [begin, end) into the subject; both npos for a group that took no part.
struct Span {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t begin = npos;
  std::size_t end = npos;

  bool matched() const { return begin != npos; }
  // The spanned text of `subject`; empty for an unmatched group.
  std::string_view text(std::string_view subject) const {
    return matched() ? subject.substr(begin, end - begin) : std::string_view();
  }
};

// [0] is the whole match, [i] capture group i. The whole match and two groups are kept
// inline: a list of tens of thousands of matches then costs no allocation per match.
class Match {
 public:
  explicit Match(std::size_t count = 1) : count_(count) {
    if (count > kInline) more_.resize(count - kInline);
  }
  std::size_t size() const { return count_; }
  // Every span back to unmatched, for reuse by the next match.
  void clear() {
    inline_.fill(Span{});
    for (auto& s : more_) s = Span{};
  }
  const Span& operator[](std::size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
  Span& operator[](std::size_t i) { return i < kInline ? inline_[i] : more_[i - kInline]; }

 private:
  static constexpr std::size_t kInline = 3;
  std::array<Span, kInline> inline_{};
  std::vector<Span> more_;
  std::size_t count_;
};

struct Matches {
  std::vector<Match> matches;
  // PCRE2's message when matching stopped early (a limit was hit; "cancelled" when the
  // cancel token was set); `matches` then holds what was found before.
  std::string error;
  bool cancelled = false;
};

struct Compiled;

class Regex {
 public:
  static Compiled compile(std::string_view pattern, Options options = {});

  // Number of capture groups in the pattern.
  std::size_t group_count() const { return groups_; }

  // The first match, as Python's re.search (at most one entry in `matches`).
  Matches search(std::string_view subject, const Limits& limits = {}) const;

  // Every non-overlapping match left to right, as Python's re.finditer: after an empty match
  // the next one may start at the same place only if it is not empty, otherwise the search
  // moves on by one code point. At most `max` matches (0: all).
  Matches find_all(std::string_view subject, const Limits& limits = {}, std::size_t max = 0) const;

  // The matches of find_all handed to `on_match` one by one as they are found, never kept in
  // a list; `on_match` returns false to end the search there. The result's `matches` stays
  // empty; `error` and `cancelled` are as for find_all.
  Matches for_each_match(std::string_view subject, const Limits& limits,
                         const std::function<bool(const Match&)>& on_match) const;

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code, std::size_t groups) : code_(std::move(code)), groups_(groups) {}
  Matches run(std::string_view subject, const Limits& limits, std::size_t max,
              const std::function<bool(const Match&)>& on_match) const;

  std::shared_ptr<const Code> code_;
  std::size_t groups_ = 0;
};

struct Compiled {
  std::optional<Regex> regex;  // empty when the pattern is invalid
  std::string error;           // "<PCRE2 message> at position N"
};

}  // namespace calderix::regex
