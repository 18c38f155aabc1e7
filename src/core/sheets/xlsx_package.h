#pragma once
// The workbook package, shared by the reading and writing units: the zip read with limits and
// written anew, the XML helpers every part needs, part names and relationships, cell
// references, and the opened package (its workbook part, sheets and relationships).
// Internal to core/sheets: callers use xlsx.h.
#include <pugixml.hpp>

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


#include "core/sheets/xlsx.h"
#include "core/util/error.h"
#include "core/util/held_temp.h"
#include "core/util/text.h"

// libzip's handles (zip_t, zip_file_t), only pointed to here: zip.h stays in the package unit.
struct zip;
struct zip_file;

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
::zip* open_zip(const fs::path& path, int flags, int* code);

class ZipIn {
 public:
  ZipIn(const fs::path& path, const Limits& limits);
  ~ZipIn();
  ZipIn(const ZipIn&) = delete;
  ZipIn& operator=(const ZipIn&) = delete;

  ::zip* get() const { return zip_; }
  void close();

  std::optional<std::uint64_t> find(const std::string& name) const;
  std::string exact_name(std::uint64_t index) const;
  // What tells this entry's bytes from another's (its size, stored size, checksum and time);
  // empty when the archive does not say.
  std::string fingerprint(std::uint64_t index) const;

  std::string read(const std::string& name) const;
  std::optional<std::string> read_optional(const std::string& name) const;

  // A part's bytes in pieces of at most CHUNK, after the ratio check (a streamed part may be
  // of any size: what is built from it is counted by its reader); libzip checks the CRC at
  // the end.
  static constexpr std::size_t CHUNK = 256 << 10;
  class Stream {
   public:
    Stream(const ZipIn& zip, std::uint64_t index, std::string name, bool whole = false);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Up to `n` bytes into `out`; 0 at the end of the part.
    std::size_t read(char* out, std::size_t n);
    const std::string& name() const { return name_; }
    std::uint64_t size() const { return size_; }

   private:
    std::string name_;
    ::zip_file* file_ = nullptr;
    std::uint64_t size_ = 0, got_ = 0;
  };
  std::unique_ptr<Stream> stream(const std::string& name) const;

 private:
  // The part's uncompressed size, after the ratio check and, for a part read whole
  // (`whole`), the size check.
  std::uint64_t checked_size(std::uint64_t index, const std::string& name, bool whole) const;
  std::string read(std::uint64_t index, const std::string& name) const;

  ::zip* zip_ = nullptr;
  Limits limits_;
};

struct Xml {
  std::string text;  // the buffer the document was parsed in place from
  pugi::xml_document doc;
  bool load(std::string data, const std::string& part, const Limits& limits);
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
    if (res.ec != std::errc() || res.ptr != s.data() + s.size() || !shared || i >= shared->size())
      bad_shared_string(raw);
    return (*shared)[i];
  }
  [[noreturn]] void bad_shared_string(std::string_view raw) const;

  // 0 plain, 1 date or time, 2 duration
  int style_kind(std::string_view s) const {
    unsigned long i = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), i);
    if (res.ec != std::errc() || i >= xf_kind.size()) return 0;
    return xf_kind[i];
  }

  ZipIn zip;
  Limits limits;
  std::string path_text;  // as opened
  std::string workbook_part, workbook_rels_part, shared_strings_part, styles_part, calc_chain_part;
  Xml workbook, workbook_rels;
  std::vector<SheetEntry> sheets;
  size_t active = 0;
  // The sheet the workbook names as active when it is no worksheet (the first worksheet is
  // then active), else empty.
  std::string skipped_active;
  bool date1904 = false;
  bool has_shared_strings = false;
  // One table for every read of the same part at once (16 readers of one workbook hold it once).
  std::shared_ptr<const std::vector<std::string>> shared;
  std::uint64_t shared_bytes = 0;  // the memory `shared` holds
  std::vector<std::uint8_t> xf_kind;
};

// ---- zip output ---------------------------------------------------------------------------

// Removes what killed saves left beside `path`: files of exactly our names whose lock is free
// (a user's ".report.xlsx.tmp-99999-backup" stays), never on a file system whose locks may be
// another mount's.
void sweep_workbook_temps(const fs::path& path);

// A new workbook written beside `target` into our own temporary file
// (".<name>.tmp-<pid>-<random>", held_temp.h), which libzip writes through its descriptor: the
// lock is held from the first byte to the rename, so another studio's sweep (of any pid
// namespace) leaves it alone, and libzip makes no file of its own beside it.
struct ZipOut {
  explicit ZipOut(const fs::path& target);
  ~ZipOut();
  ZipOut(const ZipOut&) = delete;
  ZipOut& operator=(const ZipOut&) = delete;
  const fs::path& path() const { return path_; }
  void add_bytes(const std::string& name, std::string data);
  // An entry whose raw deflate stream is already made (`chunks` in order, `size` bytes and
  // `crc` before compression): libzip copies it as it is instead of compressing again.
  void add_deflated(const std::string& name, std::vector<std::string> chunks, std::uint64_t size, std::uint32_t crc);
  void copy_raw(::zip* from, std::uint64_t index, const std::string& name);
  void close();
  // Flushes the written file to disk and closes it; false with the cause in `error`.
  bool flush(std::string* error);
  // Keeps the file (after a successful rename the path is no longer ours to remove) and
  // lets its lock go.
  void release();
  // The cause in the words the other steps of a save use: "<workbook>: <system's text>".
  [[noreturn]] void fail();

 private:
  ::zip* zip_ = nullptr;
  fs::path target_;
  fs::path path_;
  bool closed_ = false;
  std::unique_ptr<HeldTemp> held_;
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
