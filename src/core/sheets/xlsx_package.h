#pragma once
// The workbook package, shared by the reading and writing units: the zip read with limits and
// written anew, the XML helpers every part needs, part names and relationships, cell
// references, and the opened package (its workbook part, sheets and relationships).
// Internal to core/sheets: callers use xlsx.h.
#include <pugixml.hpp>
#include <zip.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/sheets/xlsx.h"
#include "core/util/error.h"
#include "core/util/text.h"

namespace calderix::sheets::xlsx::detail {
namespace fs = std::filesystem;

inline constexpr const char* NS_MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr const char* NS_REL =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr const char* NS_PKG_REL = "http://schemas.openxmlformats.org/package/2006/relationships";

inline constexpr unsigned PARSE_FLAGS =
    pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single;

inline Error bad(const std::string& cause) { return Error::invalid_input(cause); }

// ---- XML helpers (element names compared without their namespace prefix) --------------

inline const char* local_name(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}
inline bool named(const pugi::xml_node& n, const char* local) {
  return n.type() == pugi::node_element && std::strcmp(local_name(n.name()), local) == 0;
}
inline pugi::xml_node child(const pugi::xml_node& n, const char* local) {
  for (auto c = n.first_child(); c; c = c.next_sibling())
    if (named(c, local)) return c;
  return {};
}
// An attribute by its local name (for "r:id" whatever the prefix).
inline pugi::xml_attribute attr(const pugi::xml_node& n, const char* local) {
  for (auto a = n.first_attribute(); a; a = a.next_attribute())
    if (std::strcmp(local_name(a.name()), local) == 0) return a;
  return {};
}
inline std::string prefix_of(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon + 1));
}

void check_depth(const pugi::xml_document& doc, int max_depth, const std::string& part);
std::string serialise(const pugi::xml_document& doc);

// ---- part names -------------------------------------------------------------------------

std::string normalise_part(std::string_view name);
std::string folder_of(std::string_view part);
std::string resolve_target(std::string_view source_part, std::string_view target);
std::string rels_part_of(std::string_view part);
bool type_is(std::string_view type, std::string_view suffix);

// ---- cell references ----------------------------------------------------------------------

// "B7" to column 1 and row 7; false for anything else or beyond the sheet's limits. Read
// for every cell, so it stays inline.
inline bool parse_ref(std::string_view ref, std::uint32_t& col, std::uint32_t& row) {
  size_t i = 0;
  std::uint64_t c = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
    c = c * 26 + static_cast<unsigned>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    if (c > MAX_COLUMNS) return false;
    ++i;
  }
  if (i == 0) return false;
  std::uint64_t r = 0;
  size_t digits = 0;
  while (i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i]))) {
    r = r * 10 + static_cast<unsigned>(ref[i] - '0');
    if (r > MAX_ROWS) return false;
    ++i;
    ++digits;
  }
  if (digits == 0 || i != ref.size() || r == 0) return false;
  col = static_cast<std::uint32_t>(c - 1);
  row = static_cast<std::uint32_t>(r);
  return true;
}

// ---- zip input with limits ---------------------------------------------------------------

// Windows paths go through the wide-character API, so names outside the code page open.
zip_t* open_zip(const fs::path& path, int flags, int* code);

class ZipIn {
 public:
  ZipIn(const fs::path& path, const Limits& limits) : limits_(limits) {
    int code = 0;
    zip_ = open_zip(path, ZIP_RDONLY, &code);
    if (!zip_) {
      zip_error_t err;
      zip_error_init_with_code(&err, code);
      std::string cause = zip_error_strerror(&err);
      zip_error_fini(&err);
      throw bad(cause);
    }
  }
  ~ZipIn() {
    if (zip_) zip_discard(zip_);
  }
  ZipIn(const ZipIn&) = delete;
  ZipIn& operator=(const ZipIn&) = delete;

  zip_t* get() const { return zip_; }
  void close() {
    if (zip_) zip_discard(zip_);
    zip_ = nullptr;
  }

  std::optional<zip_uint64_t> find(const std::string& name) const {
    zip_int64_t i = zip_name_locate(zip_, name.c_str(), ZIP_FL_NOCASE);
    if (i < 0) return std::nullopt;
    return static_cast<zip_uint64_t>(i);
  }
  std::string exact_name(zip_uint64_t index) const {
    const char* n = zip_get_name(zip_, index, 0);
    return n ? n : "";
  }

  std::string read(const std::string& name) const {
    auto i = find(name);
    if (!i) throw bad(fmt::format("missing part {}", name));
    return read(*i, name);
  }
  std::optional<std::string> read_optional(const std::string& name) const {
    auto i = find(name);
    if (!i) return std::nullopt;
    return read(*i, name);
  }

 // A part's bytes in pieces of at most CHUNK, after the size and ratio checks; libzip
  // checks the CRC at the end.
  static constexpr std::size_t CHUNK = 256 << 10;
  class Stream {
   public:
    Stream(const ZipIn& zip, zip_uint64_t index, std::string name) : name_(std::move(name)) {
      zip_stat_t st;
      zip.checked_stat(index, name_, st);
      size_ = st.size;
      file_ = zip_fopen_index(zip.zip_, index, 0);
      if (!file_) throw bad(fmt::format("{}: {}", name_, zip_strerror(zip.zip_)));
    }
    ~Stream() {
      if (file_) zip_fclose(file_);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Up to `n` bytes into `out`; 0 at the end of the part.
    std::size_t read(char* out, std::size_t n) {
      if (got_ >= size_) return 0;
      zip_int64_t k = zip_fread(file_, out, std::min<zip_uint64_t>(n, size_ - got_));
      if (k < 0) throw bad(fmt::format("{}: {}", name_, zip_file_strerror(file_)));
      if (k == 0) throw bad(fmt::format("{}: truncated part", name_));
      got_ += static_cast<zip_uint64_t>(k);
      if (got_ == size_) {
        // Reading past the end makes libzip compare the CRC.
        char probe;
        if (zip_fread(file_, &probe, 1) < 0) throw bad(fmt::format("{}: {}", name_, zip_file_strerror(file_)));
      }
      return static_cast<std::size_t>(k);
    }
    const std::string& name() const { return name_; }
    zip_uint64_t size() const { return size_; }

   private:
    std::string name_;
    zip_file_t* file_ = nullptr;
    zip_uint64_t size_ = 0, got_ = 0;
  };
  std::unique_ptr<Stream> stream(const std::string& name) const {
    auto i = find(name);
    if (!i) throw bad(fmt::format("missing part {}", name));
    return std::make_unique<Stream>(*this, *i, name);
  }

 private:
  void checked_stat(zip_uint64_t index, const std::string& name, zip_stat_t& st) const {
    zip_stat_init(&st);
    if (zip_stat_index(zip_, index, 0, &st) != 0) throw bad(zip_strerror(zip_));
    if (!(st.valid & ZIP_STAT_SIZE)) throw bad(fmt::format("{}: unknown size", name));
    if (st.size > limits_.max_entry_bytes)
      throw bad(fmt::format("{}: part too large ({} bytes)", name, st.size));
    if (st.size >= limits_.ratio_floor_bytes && (st.valid & ZIP_STAT_COMP_SIZE) &&
        static_cast<double>(st.size) / static_cast<double>(std::max<zip_uint64_t>(st.comp_size, 1)) >
            limits_.max_ratio)
      throw bad(fmt::format("{}: compression ratio too high", name));
  }
  std::string read(zip_uint64_t index, const std::string& name) const {
    Stream in(*this, index, name);
    std::string data;
    std::string buf(CHUNK, '\0');
    while (std::size_t n = in.read(buf.data(), buf.size())) data.append(buf.data(), n);
    return data;
  }

  zip_t* zip_ = nullptr;
  Limits limits_;
};

struct Xml {
  std::string text;  // the buffer the document was parsed in place from
  pugi::xml_document doc;
  bool load(std::string data, const std::string& part, const Limits& limits) {
    text = std::move(data);
    auto res = doc.load_buffer_inplace(text.data(), text.size(), PARSE_FLAGS, pugi::encoding_auto);
    if (!res) throw bad(fmt::format("{}: {} at offset {}", part, res.description(), res.offset));
    check_depth(doc, limits.max_depth, part);
    return true;
  }
};

// ---- the package ----------------------------------------------------------------------------

struct SheetEntry {
  std::string name;
  std::string sheet_id;
  std::string part;
  bool worksheet = true;  // false for a chart or dialog sheet the relationships name as such
};

struct Package {
  // Opens the package and reads its workbook part, relationships and sheets.
  explicit Package(const fs::path& path, const Limits& lim);

  // The shared strings and the kind of each cell style (reading's part of opening).
  void load_strings_and_styles();

  const SheetEntry& active_sheet() const { return sheets[active]; }
  const SheetEntry& sheet_named(const std::string& name) const {
    for (const auto& s : sheets)
      if (!name.empty() && s.name == name) return s;
    return active_sheet();
  }

  const std::string& shared_string(std::string_view raw) const {
    unsigned long long i = 0;
    std::string s = text::strip(raw);
    auto res = std::from_chars(s.data(), s.data() + s.size(), i);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size() || i >= shared.size()) {
      if (!has_shared_strings)
        throw bad(fmt::format("shared string index '{}' out of range: the workbook has no shared strings part", raw));
      throw bad(fmt::format("shared string index '{}' out of range", raw));
    }
    return shared[i];
  }

  // 0 plain, 1 date or time, 2 duration
  int style_kind(std::string_view s) const {
    unsigned long i = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), i);
    if (res.ec != std::errc() || i >= xf_kind.size()) return 0;
    return xf_kind[i];
  }

  ZipIn zip;
  Limits limits;
  std::string workbook_part, workbook_rels_part, shared_strings_part, styles_part, calc_chain_part;
  Xml workbook, workbook_rels;
  std::vector<SheetEntry> sheets;
  size_t active = 0;
  // The sheet the workbook names as active when it is no worksheet (the first worksheet is
  // then active), else empty.
  std::string skipped_active;
  bool date1904 = false;
  bool has_shared_strings = false;
  std::vector<std::string> shared;
  std::vector<std::uint8_t> xf_kind;
};

// ---- zip output ---------------------------------------------------------------------------

// Our temporary files: ".<name>.tmp-<pid>-<random>", and libzip's own beside them (that
// name plus ".XXXXXX") while it writes.
fs::path temp_beside(const fs::path& target);

struct ZipOut {
  explicit ZipOut(const fs::path& path) : path_(path) {
    int code = 0;
    zip_ = open_zip(path, ZIP_CREATE | ZIP_EXCL, &code);
    if (!zip_) {
      zip_error_t err;
      zip_error_init_with_code(&err, code);
      std::string cause = zip_error_strerror(&err);
      zip_error_fini(&err);
      throw Error::internal(fmt::format("{}: {}", path.filename().string(), cause));
    }
  }
  ~ZipOut() {
    if (zip_) zip_discard(zip_);
    std::error_code ec;
    if (!closed_) fs::remove(path_, ec);
  }
  void add_bytes(const std::string& name, std::string data) {
    buffers_.push_back(std::make_unique<std::string>(std::move(data)));
    auto& b = *buffers_.back();
    zip_source_t* src = zip_source_buffer(zip_, b.data(), b.size(), 0);
    if (!src) fail();
    zip_int64_t i = zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (i < 0) {
      zip_source_free(src);
      fail();
    }
    // A large sheet part deflates at the fastest level: it is most of a write's time, and
    // the file grows by about a quarter.
    zip_set_file_compression(zip_, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, b.size() > (4u << 20) ? 1 : 6);
  }
  void copy_raw(zip_t* from, zip_uint64_t index, const std::string& name) {
    zip_source_t* src = zip_source_zip(zip_, from, index, ZIP_FL_COMPRESSED, 0, -1);
    if (!src) fail();
    if (zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      fail();
    }
  }
  void close() {
    if (zip_close(zip_) != 0) fail();
    zip_ = nullptr;
  }
  // Keeps the file (after a successful rename the path is no longer ours to remove).
  void release() { closed_ = true; }
  // The cause in the words the other steps of a save use: "<workbook>: <system's text>".
  [[noreturn]] void fail();

 private:
  zip_t* zip_ = nullptr;
  fs::path path_;
  bool closed_ = false;
  std::vector<std::unique_ptr<std::string>> buffers_;
};

// Flushes the new file to disk before it takes the workbook's name, so a crash right after
// the rename never leaves an empty or partial workbook.
void rename_over(ZipOut& out, const fs::path& tmp, const fs::path& target);

void refuse_read_only(const fs::path& path);

// Writes the package again beside `path`, reads it back with `check` and renames it over:
// parts in `replaced` get their new bytes (a part the package lacks is added), parts in
// `dropped` go, every other entry is copied raw. Temporary files a killed write left in the
// folder go first.
void save_package(Package& pkg, const fs::path& path, std::map<std::string, std::string> replaced,
                  const std::set<std::string>& dropped, const std::function<void(const fs::path&)>& verify_written);

}  // namespace calderix::sheets::xlsx::detail
