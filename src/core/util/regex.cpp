#include "core/util/regex.h"
#include "core/util/text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include "core/util/cancel.h"

namespace calderix::regex {

struct Regex::Code {
  pcre2_code* code = nullptr;
  bool jit = false;  // compiled to machine code (callouts, hence the step guard, still run)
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
struct JitStackDeleter {
  void operator()(pcre2_jit_stack* s) const { pcre2_jit_stack_free(s); }
};

// The machine stack a JIT search may grow to; beyond it the search fails instead of the
// heap and depth limits, which only the interpreter applies.
constexpr PCRE2_SIZE kJitStackStart = 32 * 1024;
constexpr PCRE2_SIZE kJitStackMax = 8 * 1024 * 1024;

// One JIT stack per thread, kept between searches: making one maps (and unmapping it then
// unmaps) its whole reservation, which cost more than a short search itself. A search
// started from inside another on the same thread (from a match callback) gets its own.
class JitStackLease {
 public:
  JitStackLease() {
    Slot& slot = slot_();
    if (!slot.busy) {
      if (!slot.stack) slot.stack.reset(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr));
      slot.busy = true;
      shared_ = true;
      stack_ = slot.stack.get();
    } else {
      own_.reset(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr));
      stack_ = own_.get();
    }
  }
  ~JitStackLease() {
    if (shared_) slot_().busy = false;
  }
  JitStackLease(const JitStackLease&) = delete;
  JitStackLease& operator=(const JitStackLease&) = delete;
  pcre2_jit_stack* get() const { return stack_; }

 private:
  struct Slot {
    std::unique_ptr<pcre2_jit_stack, JitStackDeleter> stack;
    bool busy = false;
  };
  static Slot& slot_() {
    thread_local Slot slot;
    return slot;
  }
  std::unique_ptr<pcre2_jit_stack, JitStackDeleter> own_;
  pcre2_jit_stack* stack_ = nullptr;
  bool shared_ = false;
};

// The valid UTF-8 stretches of a subject: [begin, end) pairs. Invalid bytes sit between them
// and are never part of a match, as with PCRE2_MATCH_INVALID_UTF, but the check runs once
// instead of over the rest of the subject on every pcre2_match call.
std::vector<std::pair<std::size_t, std::size_t>> valid_fragments(std::string_view subject) {
  const std::size_t n = subject.size();
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t start = 0, i = 0;
  while (i < n) {
    if (static_cast<unsigned char>(subject[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    if (text::utf8_sequence_at(subject, i, len) == text::Utf8Fault::None) {
      i += len;
      continue;
    }
    out.emplace_back(start, i);
    i += len;
    start = i;
  }
  out.emplace_back(start, n);
  return out;
}

// Counts matcher steps (one per pattern item reached, through automatic callouts) across
// the whole search and looks at the cancel token now and then.
struct StepGuard {
  std::uint64_t limit = 0;
  const CancelToken* cancel = nullptr;
  std::uint64_t steps = 0;
  bool cancelled = false;
};

constexpr std::uint64_t kCancelCheckEvery = 4096;

int step_callout(pcre2_callout_block*, void* data) {
  auto* g = static_cast<StepGuard*>(data);
  ++g->steps;
  if (g->limit && g->steps > g->limit) return PCRE2_ERROR_MATCHLIMIT;
  if (g->cancel && g->steps % kCancelCheckEvery == 0 && g->cancel->cancelled()) {
    g->cancelled = true;
    return PCRE2_ERROR_CALLOUT;
  }
  return 0;
}

}  // namespace

Compiled Regex::compile(std::string_view pattern, Options options) {
  // Automatic callouts cost nothing unless a search installs a step guard (Limits::steps
  // or Limits::cancel); with one they let it stop a search across start positions.
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_AUTO_CALLOUT;
  if (options.caseless) flags |= PCRE2_CASELESS;
  int err = 0;
  PCRE2_SIZE err_offset = 0;
  auto code = std::make_shared<Code>();
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &err_offset,
                             nullptr);
  if (!code->code) return {std::nullopt, fmt::format("{} at position {}", pcre2_message(err), err_offset)};
  code->jit = pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE) == 0;
  uint32_t groups = 0;
  pcre2_pattern_info(code->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  return {Regex(std::move(code), groups), {}};
}

Matches Regex::search(std::string_view subject, const Limits& limits) const {
  Matches out;
  Matches end = run(subject, limits, 1, [&out](const Match& m) {
    out.matches.push_back(m);
    return true;
  });
  end.matches = std::move(out.matches);
  return end;
}

Matches Regex::find_all(std::string_view subject, const Limits& limits, std::size_t max) const {
  Matches out;
  Matches end = run(subject, limits, max, [&out](const Match& m) {
    out.matches.push_back(m);
    return true;
  });
  end.matches = std::move(out.matches);
  return end;
}

Matches Regex::for_each_match(std::string_view subject, const Limits& limits,
                              const std::function<bool(const Match&)>& on_match) const {
  return run(subject, limits, 0, on_match);
}

Matches Regex::run(std::string_view subject, const Limits& limits, std::size_t max,
                   const std::function<bool(const Match&)>& on_match) const {
  Matches out;
  // Match data per call: a compiled pattern is shared between threads, match data is not.
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(pcre2_match_data_create_from_pattern(code_->code, nullptr));
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> mc;
  StepGuard guard{limits.steps, limits.cancel};
  if (limits.match || limits.depth || limits.heap_kib || limits.steps || limits.cancel) {
    mc.reset(pcre2_match_context_create(nullptr));
    if (limits.match) pcre2_set_match_limit(mc.get(), limits.match);
    if (limits.depth) pcre2_set_depth_limit(mc.get(), limits.depth);
    if (limits.heap_kib) pcre2_set_heap_limit(mc.get(), limits.heap_kib);
    if (limits.steps || limits.cancel) pcre2_set_callout(mc.get(), step_callout, &guard);
  }
  std::optional<JitStackLease> jit_stack;
  if (code_->jit) {
    jit_stack.emplace();
    if (!mc) mc.reset(pcre2_match_context_create(nullptr));
    if (jit_stack->get()) pcre2_jit_stack_assign(mc.get(), nullptr, jit_stack->get());
  }
  // Compiled code is entered directly: pcre2_match would check the same options again on
  // every call, tens of thousands of times on a long text.
  auto match = code_->jit ? pcre2_jit_match : pcre2_match;
  // One match filled again for every hit: nothing is allocated per match.
  Match m(groups_ + 1);
  std::size_t found = 0;
  const auto fragments = valid_fragments(subject);
  for (const auto& [begin, end] : fragments) {
    // Each valid stretch is its own subject; its edges inside the whole subject are not
    // line starts or ends.
    auto subj = reinterpret_cast<PCRE2_SPTR>(subject.data() + begin);
    const PCRE2_SIZE length = end - begin;
    uint32_t base = PCRE2_NO_UTF_CHECK;
    if (begin > 0) base |= PCRE2_NOTBOL;
    if (end < subject.size()) base |= PCRE2_NOTEOL;
    PCRE2_SIZE pos = 0;
    uint32_t flags = base;
    while (pos <= length && (max == 0 || found < max)) {
      int rc = match(code_->code, subj, length, pos, flags, md.get(), mc.get());
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (rc < 0) {
        out.cancelled = guard.cancelled;
        out.error = guard.cancelled ? "cancelled" : pcre2_message(rc);
        return out;
      }
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
      uint32_t pairs = pcre2_get_ovector_count(md.get());
      m.clear();
      for (std::size_t g = 0; g <= groups_ && g < pairs; ++g)
        if (ov[2 * g] != PCRE2_UNSET) m[g] = Span{begin + ov[2 * g], begin + ov[2 * g + 1]};
      ++found;
      if (!on_match(m)) return out;
      // After an empty match, retry at the same place for a non-empty one; PCRE2 itself then
      // steps on by a whole code point.
      pos = ov[1];
      flags = ov[0] == ov[1] ? base | PCRE2_NOTEMPTY_ATSTART : base;
    }
    if (max != 0 && found >= max) break;
  }
  return out;
}

}  // namespace calderix::regex
