#pragma once
// IdIndex: text id -> index, for the engine's per-run lookups (node ids, port ids). One
// flat table with linear probing: a run of a thousand nodes made a thousand small
// allocations with a node-based map. The keys are views: the strings they view must outlive
// the index and stay put. A key of up to 16 bytes (every generated id) is also copied into
// its slot, so a lookup in a large table touches the slot alone, not the text it views: in
// a 100,000-node workflow each of those reads was a cache miss.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace calderix::workflow {

class IdIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Empties the index and makes room for `expected` keys without regrowing.
  void reset(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < expected * 2) cap *= 2;
    slots_.assign(cap, Slot{});
    size_ = 0;
  }

  // Adds the key unless it is there already; the value stored under it (the first one wins).
  std::size_t emplace(std::string_view key, std::size_t value) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const std::size_t hash = hash_of(key);
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      Slot& s = slots_[at];
      if (s.value == npos) {
        s.data = key.data();
        s.size = static_cast<std::uint32_t>(key.size());  // ids are far shorter
        s.value = value;
        s.hash = static_cast<std::uint32_t>(hash);
        if (key.size() <= kHead) std::memcpy(s.head, key.data(), key.size());
        ++size_;
        return value;
      }
      if (s.hash == static_cast<std::uint32_t>(hash) && same(s, key)) return s.value;
    }
  }

  // The value under `key`, or npos.
  std::size_t find(std::string_view key) const {
    if (slots_.empty()) return npos;
    const std::size_t hash = hash_of(key);
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      const Slot& s = slots_[at];
      if (s.value == npos) return npos;
      if (s.hash == static_cast<std::uint32_t>(hash) && same(s, key)) return s.value;
    }
  }

  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kHead = 16;

  // 40 bytes: a 100,000-key table is touched page by page on a workflow's first run.
  struct Slot {
    const char* data = nullptr;  // the key as viewed
    std::uint32_t size = 0;
    std::uint32_t hash = 0;      // its low half
    std::size_t value = npos;    // npos: empty
    char head[kHead] = {};       // the key itself when it is no longer than this
  };

  std::size_t mask() const { return slots_.size() - 1; }

  // Eight bytes at a time, each step mixed with multiply and shift (ids are short: "node_"
  // and eight hex digits). The last word overlaps the one before instead of being assembled
  // byte by byte.
  static std::uint64_t word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  static std::size_t hash_of(std::string_view key) {
    const char* p = key.data();
    const std::size_t n = key.size();
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    if (n >= 8) {
      for (std::size_t i = 0; i + 8 < n; i += 8) {
        h = (h ^ word(p + i)) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
      }
      h ^= word(p + n - 8);
    } else {
      std::uint64_t w = 0;
      for (std::size_t i = 0; i < n; ++i) w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
      h ^= w;
    }
    h *= 0x94D049BB133111EBull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
  static bool same(const Slot& s, std::string_view key) {
    if (s.size != key.size()) return false;
    return key.size() <= kHead ? std::memcmp(s.head, key.data(), key.size()) == 0
                               : same(std::string_view(s.data, s.size), key);
  }
  static bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const std::size_t n = a.size();
    if (n < 8) return a == b;
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (word(a.data() + i) != word(b.data() + i)) return false;
    return word(a.data() + n - 8) == word(b.data() + n - 8);
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    size_ = 0;
    for (const Slot& s : old)
      if (s.value != npos) emplace(std::string_view(s.data, s.size), s.value);
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace calderix::workflow
