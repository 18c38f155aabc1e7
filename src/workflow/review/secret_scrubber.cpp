/*
 * Copies a workflow document and blanks the secrets in the config of its node records.
 * scrub_secrets decides for each setting: one that counts as secret by its name or its type's
 * declaration is emptied whole, and any other goes to scrub_value, which looks inside it for
 * authorization headers. Such headers are found as object members, in JSON held as text, and as
 * plain header lines. Blanked settings keep their names, so the shape of each config stays the
 * same.
 */
#include "workflow/review/secret_scrubber.h"

#include <algorithm>
#include <set>

#include "core/util/json_fields.h"
#include "core/util/json_limits.h"
#include "core/util/text.h"

namespace calderix::workflow {

namespace {

bool is_browser_type(std::string_view type) {
  return type == "browser_control" || type == "browser_action" || type == "browser_extract";
}

bool authorization_name(std::string_view name) {
  return text::iequals_ascii(name, "authorization") || text::iequals_ascii(name, "proxy-authorization");
}

// Header objects, nested anywhere in a value: their authorization entries blanked.
// Returns whether anything changed.
bool blank_header_members(Json& v, int depth = 0) {
  // Bounds the recursion, so that deep nesting cannot use up the stack.
  if (depth > json_limits::MAX_DEPTH) return false;
  bool changed = false;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // An authorization member of another kind, such as a list, is replaced by "" too. One that
      // is already empty does not count as a change, which lets scrub_value leave a JSON text with
      // nothing to blank in its own formatting.
      if (authorization_name(it.key()) && !(it.value().is_string() && it.value().get<std::string>().empty())) {
        it.value() = "";
        changed = true;
      } else {
        // The call stands left of `||` so that it runs even when `changed` is already true; the
        // other way round, the members after the first hit would be skipped.
        changed = blank_header_members(it.value(), depth + 1) || changed;
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) changed = blank_header_members(e, depth + 1) || changed;
  }
  return changed;
}

// "Authorization: Bearer x" lines keep their name and lose their value.
std::string blank_header_lines(const std::string& s) {
  std::string out;
  std::size_t pos = 0;
  // `<=` allows a last pass at the very end of the text, which adds nothing after a final line
  // break. Line breaks are written only where the input had one, so "a\n" comes out as "a\n".
  while (pos <= s.size()) {
    std::size_t end = s.find('\n', pos);
    if (end == std::string::npos) end = s.size();
    std::string_view line(s.data() + pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      // Quotes are trimmed with the blanks, so a line such as "Authorization": "x" from a piece of
      // JSON is recognised too.
      std::size_t first = name.find_first_not_of(" \t\"'");
      std::size_t last = name.find_last_not_of(" \t\"'");
      if (first != std::string_view::npos && authorization_name(name.substr(first, last - first + 1)) &&
          line.substr(colon).find('{') == std::string_view::npos) {
        // Keeps the line up to and including its colon; the rest goes, with the carriage return of
        // a CR LF ending.
        out.append(line.substr(0, colon + 1));
        if (end < s.size()) out.push_back('\n');
        pos = end + 1;
        continue;
      }
    }
    out.append(line);
    if (end < s.size()) out.push_back('\n');
    pos = end + 1;
  }
  return out;
}

void scrub_value(Json& v) {
  if (v.is_object() || v.is_array()) {
    blank_header_members(v);
    return;
  }
  if (!v.is_string()) return;
  const std::string& s = v.get_ref<const std::string&>();
  // A cheap test first: a text without the word is left exactly as it is, neither parsed nor
  // rebuilt.
  if (!text::contains_ci(s, "authorization")) return;
  auto first = s.find_first_not_of(" \t\r\n");
  // A text that looks like JSON is tried as JSON first. If it does not parse, or holds no header
  // member to blank, it falls through to the line-by-line pass.
  if (first != std::string::npos && (s[first] == '{' || s[first] == '[')) {
    auto parsed = json_limits::parse(s);
    if (parsed.value) {
      Json j = *parsed.value;
      if (blank_header_members(j)) {
        // The text is written anew with an indent of 2, so its layout may change, but only when
        // something was blanked. Invalid UTF-8 is replaced, where the default handler would throw.
        v = j.dump(2, ' ', false, Json::error_handler_t::replace);
        return;
      }
    }
  }
  // `s` refers to the text inside `v`; the new text is complete before the assignment replaces it.
  v = blank_header_lines(s);
}

// Splits "apiKey", "api_key", "client-secret" into lower-case words.
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string cur;
  char prev = 0;
  for (char c : name) {
    bool upper = c >= 'A' && c <= 'Z';
    bool alnum = upper || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // A word ends at a character that is no letter or digit, or where a capital follows a small
    // letter: "apiKey" gives "api" and "key". A run of capitals is not split, so "APIKey" gives
    // "apikey", which key_like_setting_name lists as a word of its own.
    if (!alnum || (upper && prev >= 'a' && prev <= 'z')) {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    }
    if (alnum) cur.push_back(upper ? static_cast<char>(c - 'A' + 'a') : c);
    prev = c;
  }
  if (!cur.empty()) words.push_back(cur);
  return words;
}

}  // namespace

// Compares whole words, not parts of them, so "monkey" and "max_tokens" do not match while
// "access_token" does.
bool key_like_setting_name(std::string_view name) {
  static const std::set<std::string, std::less<>> words = {
      "key", "apikey", "token", "secret", "password", "passwd", "pwd", "auth", "authorization", "credential",
      "credentials", "bearer", "passphrase"};
  auto parts = name_words(name);
  return std::any_of(parts.begin(), parts.end(), [](const std::string& w) { return words.count(w) > 0; });
}

Json scrub_secrets(const Json& document, ScrubOptions options, const NodeTypeSnapshot* types) {
  NodeTypeSnapshotPtr holder;
  if (!types) {
    holder = node_types();
    types = holder.get();
  }
  Json out = document;
  if (!out.is_object()) return out;
  auto it = out.find("nodes");
  if (it == out.end() || !it->is_array()) return out;
  for (auto& record : *it) {
    if (!record.is_object()) continue;
    auto cfg = record.find("config");
    if (cfg == record.end() || !cfg->is_object()) continue;
    std::string type = jf::string_or(record, "type");
    // Stays empty for a type the snapshot does not know; the rules that go by the setting's name
    // still apply then.
    std::vector<std::string> secret_names;
    if (auto info = types->find_for_document(type)) secret_names = info->secret_field_names();
    for (auto s = cfg->begin(); s != cfg->end(); ++s) {
      const std::string& name = s.key();
      bool secret = std::find(secret_names.begin(), secret_names.end(), name) != secret_names.end() ||
                    (is_browser_type(type) && name == "token") || authorization_name(name) ||
                    (options.key_like_names && key_like_setting_name(name));
      // Assigning "" keeps the member in place, so the loop's iterator stays valid, and it
      // replaces a value of any kind, a list or map included.
      if (secret)
        s.value() = "";
      else
        scrub_value(s.value());
    }
  }
  return out;
}

}  // namespace calderix::workflow
