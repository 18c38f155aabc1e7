#include "core/util/json_limits.h"

#include "core/util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace calderix::json_limits {

int text_depth(std::string_view text, int stop_at) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > stop_at) return stop_at + 1;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

int value_depth(const json& value, int stop_at) {
  if (!value.is_structured()) return 0;
  struct Frame { const json* v; int depth; };
  std::vector<Frame> stack{{&value, 1}};
  int deepest = 0;
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (f.depth > deepest) {
      deepest = f.depth;
      if (deepest > stop_at) return stop_at + 1;
    }
    for (const auto& child : *f.v) {
      if (child.is_structured()) stack.push_back({&child, f.depth + 1});
    }
  }
  return deepest;
}

std::string clean_message(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

namespace {

// Where the keys of one object being read are, so that a repeated key is found (it keeps its
// first place and takes the last value, as nlohmann's builder does). A small object is
// scanned; past kScanKeys members an open-addressed table of positions takes over: an
// ordered map searched key by key made an object of 100,000 keys take seconds, and a
// node-based set (a node per key, a pointer chased on every probe and regrowth) was still a
// quarter of such a body's parse. The string hash is unkeyed and can be inverted, so a client
// can write keys that share a hash or one run of slots, each probing past all before it: once
// the probes pass a budget far above what any other keys take, a tree of positions (no worst
// case) takes over.
template <typename Members>
class KeyPositions {
 public:
  static constexpr size_t kScanKeys = 16;

  KeyPositions(const Members& members, size_t base) : members_(members), base_(base) {}
  KeyPositions(const KeyPositions&) = delete;  // the tree's order points at this
  KeyPositions& operator=(const KeyPositions&) = delete;

  // The position of `key` among the members from base on (the last one, just added, aside),
  // or npos; after it the last member counts as one of them.
  size_t find_and_add(std::string_view key) {
    const size_t last = members_.size() - 1;
    if (tree_) return add_to_tree(last);
    if (slots_.empty()) {
      for (size_t k = base_; k < last; ++k)
        if (key_at(k) == key) return k;
      if (last - base_ + 1 > kScanKeys) {
        grow(64);
        for (size_t k = base_; k <= last; ++k)
          if (!place(k, hash(key_at(k)))) return to_tree(last);
      }
      return npos;
    }
    const std::uint32_t h = hash(key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot s = slots_[i];
      if (s.pos == 0) break;
      if (s.hash == h && key_at(base_ + s.pos - 1) == key) return base_ + s.pos - 1;
      if (!spend()) return to_tree(last);
    }
    if (!place(last, h)) return to_tree(last);
    return npos;
  }

  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  // Probes past the first, per member and in all: ordinary keys take about 2 per member.
  static constexpr size_t kProbesPerKey = 8;
  static constexpr size_t kProbeSlack = 4096;

  struct Slot {
    std::uint32_t pos = 0;  // position from base, plus one; 0: empty
    std::uint32_t hash = 0;
  };
  struct KeyOrder {
    const KeyPositions* self;
    bool operator()(size_t a, size_t b) const { return self->key_at(a) < self->key_at(b); }
  };

  std::string_view key_at(size_t k) const { return (members_.begin() + static_cast<std::ptrdiff_t>(k))->first; }
  static std::uint32_t hash(std::string_view key) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
  }
  bool spend() { return ++probes_ <= kProbesPerKey * (members_.size() - base_) + kProbeSlack; }
  // Position k (known not to be there yet) with its key's hash; at most half full. False once
  // the budget is spent, the table then left as it is.
  bool place(size_t k, std::uint32_t h) {
    if ((used_ + 1) * 2 > slots_.size() && !grow(slots_.size() * 2)) return false;
    size_t i = h & mask_;
    while (slots_[i].pos != 0) {
      if (!spend()) return false;
      i = (i + 1) & mask_;
    }
    slots_[i] = Slot{static_cast<std::uint32_t>(k - base_ + 1), h};
    ++used_;
    return true;
  }
  bool grow(size_t size) {
    std::vector<Slot> old(size);
    old.swap(slots_);
    mask_ = size - 1;
    for (const Slot& s : old) {
      if (s.pos == 0) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].pos != 0) {
        if (!spend()) return false;
        i = (i + 1) & mask_;
      }
      slots_[i] = s;
    }
    return true;
  }
  // The members before `last` (all different) go into the tree, which then answers for `last`.
  size_t to_tree(size_t last) {
    slots_ = {};
    tree_.emplace(KeyOrder{this});
    for (size_t k = base_; k < last; ++k) tree_->insert(k);
    return add_to_tree(last);
  }
  size_t add_to_tree(size_t last) {
    auto [at, fresh] = tree_->insert(last);
    return fresh ? npos : *at;
  }

  const Members& members_;
  size_t base_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t used_ = 0;
  size_t probes_ = 0;
  std::optional<std::set<size_t, KeyOrder>> tree_;
};

// nlohmann's DOM builder, but linear in an object's members (its ordered map looks each key
// up from the front), and, when asked, a whole number too long for 64 bits keeps its digits.
class DomBuilder {
 public:
  DomBuilder(json& root, BigIntegers big) : root_(root), big_(big) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t& literal) {
    if (big_ == BigIntegers::Text && literal.find_first_of(".eE") == json::string_t::npos) return put(json(literal));
    return put(json(v));
  }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(json::string_t& k) {
    Frame& f = stack_.back();
    auto& map = f.value->get_ref<json::object_t&>();
    map.emplace_back(std::move(k), json());
    if (!f.keys) f.keys = std::make_unique<KeyPositions<json::object_t>>(map, 0);
    const size_t same = f.keys->find_and_add(map.back().first);
    if (same == KeyPositions<json::object_t>::npos) {
      f.slot = &map.back().second;
    } else {
      map.pop_back();
      f.slot = &(map.begin() + static_cast<std::ptrdiff_t>(same))->second;
    }
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  struct Frame {
    json* value;
    json* slot = nullptr;  // an object's value for the last key
    std::unique_ptr<KeyPositions<json::object_t>> keys;  // made at an object's first key
  };

  json* place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      auto& list = f.value->get_ref<json::array_t&>();
      list.push_back(std::move(v));
      return &list.back();
    }
    *f.slot = std::move(v);
    return f.slot;
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json v) {
    stack_.push_back(Frame{place(std::move(v)), nullptr, nullptr});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  BigIntegers big_;
  std::vector<Frame> stack_;
};

json parse_text(std::string_view text, BigIntegers big, Comments comments) {
  json out;
  DomBuilder sax(out, big);
  json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true, comments == Comments::Ignore);
  return out;
}

// One pass for the common case: valid JSON with nesting within the bound, valid UTF-8, no
// comments. It measures depth and checks UTF-8 as it goes and copies each string once,
// where nlohmann's lexer walks every byte through a token buffer and a copy of the text.
// Anything else (an error, an odd number, a lone surrogate, a comment) is not decided
// here: the text goes the slow way, which gives the same values and its own messages.
class FastParser {
 public:
  enum class Outcome { Parsed, TooDeep, Undecided };

  FastParser(std::string_view text, int max_depth, BigIntegers big)
      : s_(text), max_depth_(max_depth), big_(big) {}

  Outcome run(json& out) {
    if (!value(out, 0)) return too_deep_ ? Outcome::TooDeep : Outcome::Undecided;
    skip_space();
    return i_ == s_.size() ? Outcome::Parsed : Outcome::Undecided;
  }

 private:
  // A bound on this parser's own recursion; deeper texts go the slow way.
  static constexpr int kOwnDepth = 256;

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }

  bool enter(int depth) {
    if (depth > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return depth <= kOwnDepth;
  }

  bool value(json& out, int depth) {
    skip_space();
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': return literal("true", json(true), out);
      case 'f': return literal("false", json(false), out);
      case 'n': return literal("null", json(nullptr), out);
      default: return number(out);
    }
  }

  bool literal(std::string_view word, json v, json& out) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    out = std::move(v);
    return true;
  }

  // Members and items gather on two stacks shared by every level and move into a container
  // made at its final size: growing each map and list as it was read cost an allocation and
  // a move of everything in it per doubling, for every record of a long document.
  bool object(json& out, int depth) {
    if (!enter(depth)) return false;
    ++i_;
    skip_space();
    const size_t base = members_.size();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      out = json::object();
      return true;
    }
    Keys keys(members_, base);
    for (;;) {
      skip_space();
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      json v;
      if (!value(v, depth)) return false;
      // As nlohmann's DOM builder: a repeated key keeps its first place and its last value.
      members_.emplace_back(std::move(key), std::move(v));
      if (const size_t same = keys.find_and_add(members_.back().first); same != Keys::npos) {
        members_[same].second = std::move(members_.back().second);
        members_.pop_back();
      }
      skip_space();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '}') {
        ++i_;
        json made = json::object();
        auto& map = made.get_ref<json::object_t&>();
        map.reserve(members_.size() - base);
        for (size_t k = base; k < members_.size(); ++k)
          map.emplace_back(std::move(members_[k].first), std::move(members_[k].second));
        members_.resize(base);
        out = std::move(made);
        return true;
      }
      if (s_[i_] != ',') return false;
      ++i_;
    }
  }

  bool array(json& out, int depth) {
    if (!enter(depth)) return false;
    ++i_;
    skip_space();
    const size_t base = items_.size();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      out = json::array();
      return true;
    }
    for (;;) {
      json v;
      if (!value(v, depth)) return false;
      items_.push_back(std::move(v));
      skip_space();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ']') {
        ++i_;
        json made = json::array();
        auto& list = made.get_ref<json::array_t&>();
        list.reserve(items_.size() - base);
        for (size_t k = base; k < items_.size(); ++k) list.push_back(std::move(items_[k]));
        items_.resize(base);
        out = std::move(made);
        return true;
      }
      if (s_[i_] != ',') return false;
      ++i_;
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\\u" at i_; -1 when they are not there.
  long unicode_escape() {
    if (i_ + 6 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return -1;
    long cp = 0;
    for (size_t k = i_ + 2; k < i_ + 6; ++k) {
      const int h = hex(s_[k]);
      if (h < 0) return -1;
      cp = cp * 16 + h;
    }
    i_ += 6;
    return cp;
  }

  // None of eight bytes ends a plain run of a string ('"', '\\', a control byte, a byte of a
  // multi-byte sequence): long texts are skipped a word at a time.
  static bool plain_word(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    const auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & high) != 0; };
    if (w & high) return false;
    if ((w - ones * 0x20) & ~w & high) return false;  // a byte below 0x20
    return !has_zero(w ^ (ones * '"')) && !has_zero(w ^ (ones * '\\'));
  }

  // The string whose opening quote is at i_.
  bool string(std::string& out) {
    ++i_;
    size_t run = i_;  // start of the bytes not yet copied
    for (;;) {
      for (std::uint64_t w; i_ + 8 <= s_.size(); i_ += 8) {
        std::memcpy(&w, s_.data() + i_, 8);
        if (!plain_word(w)) break;
      }
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_.data() + run, i_ - run);
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t len = 0;
        if (text::utf8_sequence_at(s_, i_, len) != text::Utf8Fault::None) return false;
        i_ += len;
        continue;
      }
      out.append(s_.data() + run, i_ - run);
      if (i_ + 1 >= s_.size()) return false;
      switch (s_[i_ + 1]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          long cp = unicode_escape();
          if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            const long low = unicode_escape();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          text::append_utf8(out, static_cast<char32_t>(cp));
          run = i_;
          continue;
        }
        default: return false;
      }
      i_ += 2;
      run = i_;
    }
  }

  // As nlohmann's lexer: a whole number is unsigned, or signed with a minus, while it fits
  // in 64 bits; anything else is a double.
  bool number(json& out) {
    const size_t start = i_;
    auto digits = [&] {
      const size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    bool whole = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
      whole = false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
      whole = false;
    }
    const std::string_view literal = s_.substr(start, i_ - start);
    const char* first = literal.data();
    const char* last = first + literal.size();
    if (whole) {
      if (literal.front() == '-') {
        std::int64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      }
    }
    const std::string copy(literal);  // strtod wants the end of the number marked
    errno = 0;
    const double d = std::strtod(copy.c_str(), nullptr);
    // Overflow is an error even for kept digits; underflow is left to the slow way.
    if (!std::isfinite(d) || errno == ERANGE) return false;
    if (whole && big_ == BigIntegers::Text) {
      out = std::string(literal);
      return true;
    }
    out = d;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  int max_depth_;
  BigIntegers big_;
  bool too_deep_ = false;
  using Members = std::vector<std::pair<std::string, json>>;
  using Keys = KeyPositions<Members>;
  Members members_;
  std::vector<json> items_;
};

}  // namespace

ParseResult parse(std::string_view text, int max_depth, BigIntegers big, Comments comments) {
  ParseResult r;
  // A UTF-8 byte order mark is accepted, as editors on Windows write one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    text.remove_prefix(3);
  if (comments == Comments::Refuse) {
    json value;
    switch (FastParser(text, max_depth, big).run(value)) {
      case FastParser::Outcome::Parsed: r.value = std::move(value); return r;
      case FastParser::Outcome::TooDeep:
        r.error = ParseError::TooDeep;
        r.message = fmt::format("JSON nested too deeply (more than {} levels)", max_depth);
        return r;
      case FastParser::Outcome::Undecided: break;
    }
  }
  if (text_depth(text, max_depth) > max_depth) {
    r.error = ParseError::TooDeep;
    r.message = fmt::format("JSON nested too deeply (more than {} levels)", max_depth);
    return r;
  }
  try {
    // Bad bytes (an editor's or a model's) become U+FFFD instead of failing the whole text.
    if (!text::is_valid_utf8(text)) {
      auto repaired = text::repair_utf8(text);
      r.value = parse_text(repaired, big, comments);
    } else {
      r.value = parse_text(text, big, comments);
    }
  } catch (const json::exception& e) {
    r.error = ParseError::Syntax;
    r.message = clean_message(e);
  }
  return r;
}

namespace {

// The DOM builder with the members of the rows' objects left out.
class OutlineBuilder {
 public:
  OutlineBuilder(json& root, std::string_view rows_field) : dom_(root, BigIntegers::AsFloat), field_(rows_field) {}

  bool null() { return skip_ || dom_.null(); }
  bool boolean(bool v) { return skip_ || dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return skip_ || dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return skip_ || dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& literal) {
    return skip_ || dom_.number_float(v, literal);
  }
  bool string(json::string_t& v) { return skip_ || dom_.string(v); }
  bool binary(json::binary_t& v) { return skip_ || dom_.binary(v); }
  bool key(json::string_t& k) {
    if (skip_) return true;
    if (depth_ == 1) named_ = k == field_;
    return dom_.key(k);
  }
  bool start_object(std::size_t n) {
    if (skip_) return ++skip_, true;
    ++depth_;
    if (depth_ == 3 && in_rows_) skip_ = 1;  // a row: kept empty
    return dom_.start_object(n);
  }
  bool end_object() {
    if (skip_ && --skip_) return true;
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (skip_) return ++skip_, true;
    ++depth_;
    if (depth_ == 2) in_rows_ = named_;
    return dom_.start_array(n);
  }
  bool end_array() {
    if (skip_) return --skip_, true;
    if (depth_ == 2) in_rows_ = false;
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  DomBuilder dom_;
  std::string_view field_;
  int depth_ = 0;
  int skip_ = 0;        // open containers inside a row being left out (the row's own included)
  bool named_ = false;  // the top-level key last read is rows_field
  bool in_rows_ = false;
};

}  // namespace

ParseResult parse_outline(std::string& text, std::string_view rows_field, int max_depth) {
  ParseResult r;
  if (text_depth(text, max_depth) > max_depth) {
    r.error = ParseError::TooDeep;
    r.message = fmt::format("JSON nested too deeply (more than {} levels)", max_depth);
    return r;
  }
  if (!text::is_valid_utf8(text)) text = text::repair_utf8(text);
  try {
    json out;
    OutlineBuilder sax(out, rows_field);
    json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true, false);
    r.value = std::move(out);
  } catch (const json::exception& e) {
    r.error = ParseError::Syntax;
    r.message = clean_message(e);
  }
  return r;
}

}  // namespace calderix::json_limits
