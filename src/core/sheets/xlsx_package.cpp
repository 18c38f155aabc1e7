// The workbook package: the zip opened with limits, the parts every read and write needs
// (relationships, the workbook part and its sheets), and a package written anew beside the
// file and renamed over it.
#include "core/sheets/xlsx_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core/util/held_temp.h"
#include "core/util/text.h"
#include "core/util/whole_file.h"

namespace calderix::sheets::xlsx::detail {

// ---- XML helpers ----------------------------------------------------------------------------

void check_depth(const pugi::xml_document& doc, int max_depth, const std::string& part) {
  // Walks the tree in document order without recursion, so deep nesting costs no call stack.
  // Top-level nodes have depth 1: with a limit of 2, the c in a/b/c is refused.
  pugi::xml_node n = doc.first_child();
  int depth = 1;
  while (n) {
    if (depth > max_depth) throw bad(fmt::format("{}: XML nested deeper than {}", part, max_depth));
    if (auto c = n.first_child()) {
      n = c;
      ++depth;
      continue;
    }
    // Climbs until a node has a next sibling. After the last node it passes the document itself,
    // whose parent is null, and that ends both loops.
    while (n && !n.next_sibling()) {
      n = n.parent();
      --depth;
    }
    if (n) n = n.next_sibling();
  }
}

// pugixml hands over the text in pieces, in order, so each write appends.
struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};
std::string serialise(const pugi::xml_document& doc) {
  StringWriter w;
  // Raw format adds no indentation or line breaks, and pugixml adds no XML declaration of its own.
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(w.out);
}

// ---- part names -------------------------------------------------------------------------

std::string normalise_part(std::string_view name) {
  // Builds the name segment by segment: "/xl//a/../b.xml" gives "xl/b.xml". The result has no
  // leading slash.
  std::vector<std::string> parts;
  for (auto& p : text::split(name, "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      // A ".." with nothing left to drop is ignored, so a name cannot climb above the package
      // root.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  return text::join(parts, "/");
}
std::string folder_of(std::string_view part) {
  // The slash stays on the folder, so a relative target can be appended directly. A part at the
  // root gives an empty folder.
  auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}
std::string resolve_target(std::string_view source_part, std::string_view target) {
  // A leading slash means the package root; other targets start from the source part's folder.
  // From "xl/workbook.xml", "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml".
  if (!target.empty() && target.front() == '/') return normalise_part(target.substr(1));
  return normalise_part(folder_of(source_part) + std::string(target));
}
std::string rels_part_of(std::string_view part) {
  // The relationships of "xl/workbook.xml" are in "xl/_rels/workbook.xml.rels".
  auto slash = part.rfind('/');
  std::string folder = slash == std::string_view::npos ? "" : std::string(part.substr(0, slash + 1));
  std::string file = std::string(slash == std::string_view::npos ? part : part.substr(slash + 1));
  return folder + "_rels/" + file + ".rels";
}
// Transitional and strict workbooks use type URIs that begin differently and end alike, so the end
// is compared. The slash in a suffix such as "/styles" keeps "/tableStyles" from matching.
bool type_is(std::string_view type, std::string_view suffix) {
  return type.size() >= suffix.size() && type.substr(type.size() - suffix.size()) == suffix;
}

// ---- zip input ----------------------------------------------------------------------------

::zip* open_zip(const fs::path& path, int flags, int* code) {
#ifdef _WIN32
  zip_error_t err;
  zip_error_init(&err);
  zip_t* z = nullptr;
  if (zip_source_t* src = zip_source_win32w_create(path.c_str(), 0, -1, &err)) {
    z = zip_open_from_source(src, flags, &err);
    // An opened archive owns its source; after a failed open the source is still ours to free.
    if (!z) zip_source_free(src);
  }
  if (!z) *code = zip_error_code_zip(&err);
  zip_error_fini(&err);
  return z;
#else
  // Read through one descriptor: by name, libzip takes the size of one file and reads
  // another when a save renames a new workbook over it in between ("Not a zip archive").
  // Without waiting: opening a named pipe for read would wait for a writer. What is no
  // regular file is refused before anything is read of it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st{};
  if (fd < 0) {
    // A socket opens for no one (ENXIO): it is no regular file either.
    if (errno == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      throw bad(path.string() + " is not a regular file");
    return zip_open(path.string().c_str(), flags, code);  // its own words for the cause
  }
  // The check is made on the descriptor, not the name, so the file tested is the file that gets
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw bad(path.string() + " is not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // From here the FILE owns fd: closing it closes the descriptor too.
  FILE* file = ::fdopen(fd, "rb");
  if (!file) {
    ::close(fd);
    return zip_open(path.string().c_str(), flags, code);
  }
  zip_error_t err;
  zip_error_init(&err);
  zip_t* z = nullptr;
  if (zip_source_t* src = zip_source_filep_create(file, 0, -1, &err)) {
    // On success the archive owns the source, and through it the file.
    z = zip_open_from_source(src, flags, &err);
    if (!z) zip_source_free(src);  // closes the file
  } else {
    std::fclose(file);
  }
  if (!z) *code = zip_error_code_zip(&err);
  zip_error_fini(&err);
  return z;
#endif
}

// ---- the package ----------------------------------------------------------------------------

std::string ZipIn::fingerprint(std::uint64_t index) const {
  // Builds a comparison key from the zip directory alone, without inflating the entry. An empty
  // result means that libzip could not supply all four values, not that the entry is empty.
  zip_stat_t st;
  zip_stat_init(&st);
  constexpr auto wanted = ZIP_STAT_CRC | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_MTIME;
  if (zip_stat_index(zip_, index, 0, &st) != 0 || (st.valid & wanted) != wanted) return {};
  return fmt::format("{} {} {} {}", st.crc, st.size, st.comp_size, static_cast<long long>(st.mtime));
}

// Follows the package inwards: root relationships to the workbook part, its own relationships to
// part names, then the sheet list joined to those names by relationship id. The zip opens in the
// initialiser list, so an unreadable archive throws before the body runs.
Package::Package(const fs::path& path, const Limits& lim) : zip(path, lim), limits(lim), path_text(path.string()) {
  // The main part from the package relationships; the usual name when they are absent.
  workbook_part = "xl/workbook.xml";
  if (auto rels = zip.read_optional("_rels/.rels")) {
    Xml x;
    x.load(std::move(*rels), "_rels/.rels", limits);
    for (auto r : x.doc.document_element().children())
      if (named(r, "Relationship") && type_is(r.attribute("Type").value(), "/officeDocument"))
        workbook_part = resolve_target("", r.attribute("Target").value());
  }
  workbook.load(zip.read(workbook_part), workbook_part, limits);
  workbook_rels_part = rels_part_of(workbook_part);
  // Without them no sheet has a part: refused here, before a write could add one.
  workbook_rels.load(zip.read(workbook_rels_part), workbook_rels_part, limits);

  std::map<std::string, std::string> targets;
  std::set<std::string> not_worksheets;  // ids of chart and dialog sheets
  for (auto r : workbook_rels.doc.document_element().children()) {
    if (!named(r, "Relationship")) continue;
    std::string type = r.attribute("Type").value();
    // Targets are relative to the workbook part's folder, not to the package root.
    std::string target = resolve_target(workbook_part, r.attribute("Target").value());
    targets[r.attribute("Id").value()] = target;
    if (type_is(type, "/chartsheet") || type_is(type, "/dialogsheet") || type_is(type, "/xlMacrosheet"))
      not_worksheets.insert(r.attribute("Id").value());
    if (type_is(type, "/sharedStrings")) shared_strings_part = target;
    else if (type_is(type, "/styles")) styles_part = target;
    else if (type_is(type, "/calcChain")) calc_chain_part = target;
  }

  auto wb = workbook.doc.document_element();
  if (!named(wb, "workbook")) throw bad(fmt::format("{}: not a workbook", workbook_part));
  if (auto pr = child(wb, "workbookPr")) {
    // Both XML spellings of true are accepted; a missing attribute or any other value means the
    // 1900 date system.
    std::string v = pr.attribute("date1904").value();
    date1904 = v == "1" || v == "true";
  }
  for (auto s : child(wb, "sheets").children()) {
    if (!named(s, "sheet")) continue;
    // This is the relationship id that leads to the sheet's part. It is separate from sheetId,
    // which is stored as text below.
    const std::string id = attr(s, "id").value();
    auto it = targets.find(id);
    // A sheet whose id has no relationship is still listed, with an empty part, so positions in
    // the list keep matching activeTab.
    sheets.push_back({s.attribute("name").value(), s.attribute("sheetId").value(),
                      it == targets.end() ? std::string() : it->second, !not_worksheets.count(id)});
  }
  // The code below indexes sheets[active], so the list must not be empty.
  if (sheets.empty()) throw bad("workbook has no sheets");
  if (auto view = child(child(wb, "bookViews"), "workbookView")) {
    unsigned long tab = view.attribute("activeTab").as_uint(0);
    // An index past the last sheet is ignored and active keeps its initial value.
    if (tab < sheets.size()) active = tab;
  }
  // A chart sheet left active has no cells: the first worksheet is the table.
  if (!sheets[active].worksheet)
    for (std::size_t i = 0; i < sheets.size(); ++i)
      if (sheets[i].worksheet) {
        // The passed-over name is kept beside the new choice. If the workbook has no worksheet at
        // all, active does not move and skipped_active is not set.
        skipped_active = sheets[active].name;
        active = i;
        break;
      }
}

// ---- zip output ---------------------------------------------------------------------------

void ZipOut::fail() {
  // Takes the error libzip keeps on the archive, so it must run while zip_ is still open. Both
  // ways out throw, so callers need no return after it.
  zip_error_t* err = zip_get_error(zip_);
  const int sys = zip_error_code_system(err);
  const std::string name = target_.filename().string();
  // When a system call failed, its errno text names the cause, for example a full disk that
  // fd_sink met while writing.
  if (zip_error_system_type(err) == ZIP_ET_SYS && sys != 0)
    throw Error::internal(fmt::format("{}: {}", name, std::strerror(sys)));
  throw Error::internal(fmt::format("{}: {}", name, zip_error_strerror(err)));
}

// Runs after ZipOut::close(), once the archive is complete. The flush comes before the rename, so
// the target's name is not given to a file whose flush failed. In that case `out` is not released,
// and its destructor removes the temporary file.
void rename_over(ZipOut& out, const fs::path& tmp, const fs::path& target) {
  std::string cause;
  if (!out.flush(&cause)) throw Error::internal(fmt::format("{}: {}", target.filename().string(), cause));
  // The result is kept until release() has run; throwing first would leave the destructor to
  // remove a path that is no longer ours.
  const bool ok = whole_file::replace(tmp, target, &cause);
  out.release();  // renamed, or removed by the failed rename: no longer ours
  if (!ok) throw Error::internal(fmt::format("{}: {}", target.filename().string(), cause));
}

}  // namespace calderix::sheets::xlsx::detail

namespace calderix::sheets::xlsx {
namespace {
// The workbooks this thread holds locked, by file: flock is taken per open file, so a second
// lock of this thread on a file it holds would wait for itself.
thread_local std::vector<std::pair<dev_t, ino_t>> held_here;
}  // namespace

// Takes an exclusive lock on the file that the path names at the moment the lock is granted,
// looping until both agree. If no lock can be taken it returns without an error, and the
// destructor then has nothing to release.
WorkbookLock::WorkbookLock(const std::filesystem::path& path) {
  for (;;) {
    // Without waiting on a named pipe: what is no regular file takes no lock, and the
    // edit's read refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat held{}, named{};
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      ::close(fd);
      return;
    }
    // Device and inode identify the file, so two paths to the same file match. The inner lock
    // holds nothing itself, so the outer one must outlive it.
    if (std::find(held_here.begin(), held_here.end(), std::pair(held.st_dev, held.st_ino)) != held_here.end()) {
      ::close(fd);
      return;
    }
    if (lock_file(fd, LOCK_EX) != 0) {
      ::close(fd);
      return;
    }
    // Example: this thread waits on inode 10 while another writer renames inode 11 over the path.
    // The lock on 10 then guards a file nobody opens by that name, so the loop starts again with
    // 11.
    if (::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      // The descriptor stays open because the lock lasts as long as the open file does.
      fd_ = fd;
      held_here.emplace_back(held.st_dev, held.st_ino);
      return;
    }
    // Another writer renamed its edit over the file while this one waited: lock that one.
    ::close(fd);
  }
}

// Must run on the thread that took the lock, because held_here is separate for each thread.
WorkbookLock::~WorkbookLock() {
  if (fd_ < 0) return;
  struct stat held{};
  // The entry is looked up through the descriptor, not the path: after a save the path names a new
  // file with another inode.
  if (::fstat(fd_, &held) == 0)
    std::erase(held_here, std::pair(held.st_dev, held.st_ino));
  ::close(fd_);  // closing lets the lock go
}

}  // namespace calderix::sheets::xlsx

namespace calderix::sheets::xlsx::detail {

// A rename needs write permission on the folder, not on the file, so without this check a
// read-only workbook would be replaced all the same.
void refuse_read_only(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) throw Error::internal(fmt::format("{}: {}", path.filename().string(), ec.message()));
  using fs::perms;
  // Refuses when no one has a write bit. It does not test whether the current user may write.
  if ((st.permissions() & (perms::owner_write | perms::group_write | perms::others_write)) == perms::none)
    throw Error::internal(fmt::format("{}: the file is read-only", path.filename().string()));
}

// Writes a complete new package beside the workbook, reads it back, then renames it over the old
// one. A throw before the rename leaves the old workbook as it was, and the destructor of `out`
// removes the new file. The package's zip is closed on the way, so pkg cannot be read from
// afterwards.
void save_package(Package& pkg, const fs::path& path, std::map<std::string, std::string> replaced,
                  const std::set<std::string>& dropped, const std::function<void(const fs::path&)>& verify_written) {
  sweep_workbook_temps(path);
  ZipOut out(path);
  const fs::path& tmp = out.path();
  zip_int64_t count = zip_get_num_entries(pkg.zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    // The entry keeps its name exactly as stored; the normalised key serves only to compare,
    // without regard to ASCII case.
    std::string name = pkg.zip.exact_name(static_cast<zip_uint64_t>(i));
    std::string key = normalise_part(name);
    auto match = [&](const std::string& part) { return text::iequals_ascii(key, part); };
    // A part named in both dropped and replaced loses its old entry here and is added again after
    // the loop.
    if (std::any_of(dropped.begin(), dropped.end(), match)) continue;
    auto it = std::find_if(replaced.begin(), replaced.end(), [&](auto& kv) { return match(kv.first); });
    if (it != replaced.end()) {
      out.add_bytes(name, std::move(it->second));
      // What is erased here has been written in its old position, so what remains after the loop
      // is new to the package.
      replaced.erase(it);
    } else {
      // Untouched parts are copied still compressed, which avoids inflating and deflating them
      // again.
      out.copy_raw(pkg.zip.get(), static_cast<zip_uint64_t>(i), name);
    }
  }
  for (auto& [name, bytes] : replaced) out.add_bytes(name, std::move(bytes));
  // The raw copies are read from the old archive during this call, so pkg.zip may be closed only
  // after it.
  out.close();
  pkg.zip.close();
  try {
    // Verification comes before the rename, while the old workbook is still in place to fall back
    // on.
    verify_written(tmp);
  } catch (const std::exception& e) {
    throw Error::internal(std::string("the written workbook does not read back: ") + e.what());
  }
  std::error_code ec;
  // The new file takes over the old one's mode. ec is not examined, so a failure here does not
  // stop the save.
  fs::permissions(tmp, fs::status(path, ec).permissions(), ec);
  rename_over(out, tmp, path);
}


// ---- zip input with limits ---------------------------------------------------------------

ZipIn::ZipIn(const fs::path& path, const Limits& limits) : limits_(limits) {
  int code = 0;
  zip_ = open_zip(path, ZIP_RDONLY, &code);
  if (!zip_) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    // The message belongs to err, so it is copied before err is finished.
    std::string cause = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw bad(cause);
  }
}

ZipIn::~ZipIn() {
  // Discarding frees the archive without writing anything back.
  if (zip_) zip_discard(zip_);
}

void ZipIn::close() {
  if (zip_) zip_discard(zip_);
  // The null pointer keeps the destructor from discarding twice. Lookups and reads are not allowed
  // after this.
  zip_ = nullptr;
}

std::optional<std::uint64_t> ZipIn::find(const std::string& name) const {
  // Part names are matched without regard to case, so a differently cased entry is still found.
  zip_int64_t i = zip_name_locate(zip_, name.c_str(), ZIP_FL_NOCASE);
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

std::string ZipIn::exact_name(std::uint64_t index) const {
  const char* n = zip_get_name(zip_, index, 0);
  return n ? n : "";
}

std::string ZipIn::read(const std::string& name) const {
  auto i = find(name);
  if (!i) throw bad(fmt::format("missing part {}", name));
  return read(*i, name);
}

std::optional<std::string> ZipIn::read_optional(const std::string& name) const {
  auto i = find(name);
  if (!i) return std::nullopt;
  // Absence alone gives nullopt: a part that is present but too large or damaged still throws.
  return read(*i, name);
}

std::unique_ptr<ZipIn::Stream> ZipIn::stream(const std::string& name) const {
  auto i = find(name);
  if (!i) throw bad(fmt::format("missing part {}", name));
  // The stream reads from this archive, so it must be finished before close() or the destructor
  // discards the zip.
  return std::make_unique<Stream>(*this, *i, name);
}

// Judges an entry by the sizes in the zip directory, before any of it is inflated. The limit on
// bytes applies when `whole` is set; the ratio limit applies either way.
std::uint64_t ZipIn::checked_size(std::uint64_t index, const std::string& name, bool whole) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, index, 0, &st) != 0) throw bad(zip_strerror(zip_));
  if (!(st.valid & ZIP_STAT_SIZE)) throw bad(fmt::format("{}: unknown size", name));
  if (whole && st.size > limits_.max_entry_bytes) throw bad(fmt::format("{}: part too large ({} bytes)", name, st.size));
  // Below ratio_floor_bytes the ratio is not looked at. With max_ratio 100, a part of 5,000,000
  // bytes packed into 10,000 has ratio 500 and is refused if it reaches the floor. The max with 1
  // prevents a division by zero.
  if (st.size >= limits_.ratio_floor_bytes && (st.valid & ZIP_STAT_COMP_SIZE) &&
      static_cast<double>(st.size) / static_cast<double>(std::max<zip_uint64_t>(st.comp_size, 1)) > limits_.max_ratio)
    throw bad(fmt::format("{}: compression ratio too high", name));
  return st.size;
}

std::string ZipIn::read(std::uint64_t index, const std::string& name) const {
  // Asks for the `whole` check because the entire part ends up in memory. Stream::read returns no
  // more than the declared size, so that limit also bounds data.
  Stream in(*this, index, name, true);
  std::string data;
  std::string buf(CHUNK, '\0');
  while (std::size_t n = in.read(buf.data(), buf.size())) data.append(buf.data(), n);
  return data;
}

ZipIn::Stream::Stream(const ZipIn& zip, std::uint64_t index, std::string name, bool whole) : name_(std::move(name)) {
  // The limits are checked before the entry is opened, and the size they passed is the one read()
  // holds the data to.
  size_ = zip.checked_size(index, name_, whole);
  file_ = zip_fopen_index(zip.zip_, index, 0);
  if (!file_) throw bad(fmt::format("{}: {}", name_, zip_strerror(zip.zip_)));
}

ZipIn::Stream::~Stream() {
  if (file_) zip_fclose(file_);
}

std::size_t ZipIn::Stream::read(char* out, std::size_t n) {
  // Zero is returned at the end of the part. n must be above zero, since a read of no bytes before
  // the end counts as truncated.
  if (got_ >= size_) return 0;
  // Never asks for more than the declared size has left, so an entry that inflates further cannot
  // get past the checked limits.
  zip_int64_t k = zip_fread(file_, out, std::min<zip_uint64_t>(n, size_ - got_));
  if (k < 0) throw bad(fmt::format("{}: {}", name_, zip_file_strerror(file_)));
  if (k == 0) throw bad(fmt::format("{}: truncated part", name_));
  got_ += static_cast<zip_uint64_t>(k);
  // The check runs before the last piece is reported, so a damaged part throws instead of ending
  // normally. A streaming caller has already received the earlier pieces by then.
  if (got_ == size_) {
    // Reading past the end makes libzip compare the CRC.
    char probe;
    if (zip_fread(file_, &probe, 1) < 0) throw bad(fmt::format("{}: {}", name_, zip_file_strerror(file_)));
  }
  return static_cast<std::size_t>(k);
}

bool Xml::load(std::string data, const std::string& part, const Limits& limits) {
  // Parsing in place leaves the nodes pointing into this buffer, so text must stay unchanged for
  // as long as doc is used.
  text = std::move(data);
  auto res = doc.load_buffer_inplace(text.data(), text.size(), PARSE_FLAGS, pugi::encoding_auto);
  if (!res) throw bad(fmt::format("{}: {} at offset {}", part, res.description(), res.offset));
  check_depth(doc, limits.max_depth, part);
  return true;
}

// Throws in every case. has_shared_strings must be settled before the call, because it decides
// which message is given.
void Package::bad_shared_string(std::string_view raw) const {
  if (!has_shared_strings)
    throw bad(fmt::format("shared string index '{}' out of range: the workbook has no shared strings part", raw));
  throw bad(fmt::format("shared string index '{}' out of range", raw));
}

// ---- zip output ---------------------------------------------------------------------------

namespace {

// A libzip source that writes a new archive through a descriptor we hold: the archive does
// not exist before (so libzip reads nothing of it), and what libzip writes goes straight into
// our file, seeks and all.
struct FdSink {
  // Borrowed from the HeldTemp: freeing the sink does not close it.
  int fd;
  // Holds the latest failure until libzip asks for it with ZIP_SOURCE_ERROR.
  zip_error_t error;
};

zip_int64_t fd_sink(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* sink = static_cast<FdSink*>(state);
  auto sys = [&](int err) {
    zip_error_set(&sink->error, ZIP_ER_WRITE, err);
    return static_cast<zip_int64_t>(-1);
  };
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
                                            ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                                            ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
    case ZIP_SOURCE_STAT:  // not written yet: a new archive
      zip_error_set(&sink->error, ZIP_ER_READ, ENOENT);  // as libzip tells a missing archive
      return -1;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&sink->error, data, len);
    case ZIP_SOURCE_FREE:
      // The libzip source owns the sink, so this is where it is deleted once a source exists.
      zip_error_fini(&sink->error);
      delete sink;
      return 0;
    case ZIP_SOURCE_BEGIN_WRITE:
      // Starts from an empty file at offset 0, so the positions libzip records match the file.
      if (::ftruncate(sink->fd, 0) != 0 || ::lseek(sink->fd, 0, SEEK_SET) != 0) return sys(errno);
      return 0;
    case ZIP_SOURCE_WRITE: {
      const char* p = static_cast<const char*>(data);
      zip_uint64_t left = len;
      // write() may take fewer bytes than offered, so the rest is offered again; an interrupted
      // call is simply repeated.
      while (left > 0) {
        const ssize_t n = ::write(sink->fd, p, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          return sys(errno);
        }
        p += n;
        left -= static_cast<zip_uint64_t>(n);
      }
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &sink->error);
      if (!args) return -1;
      // libzip goes back to fill in an entry's header once its sizes and CRC are known, so the
      // sink has to support seeking.
      if (::lseek(sink->fd, static_cast<off_t>(args->offset), args->whence) < 0) return sys(errno);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      const off_t at = ::lseek(sink->fd, 0, SEEK_CUR);
      if (at < 0) return sys(errno);
      return static_cast<zip_int64_t>(at);
    }
    case ZIP_SOURCE_COMMIT_WRITE:  // flushed and renamed by the save
    case ZIP_SOURCE_REMOVE:        // an empty archive: the save removes its file
      return 0;
    case ZIP_SOURCE_ROLLBACK_WRITE: {
      [[maybe_unused]] int r = ::ftruncate(sink->fd, 0);
      return 0;
    }
    default:
      zip_error_set(&sink->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

void sweep_workbook_temps(const fs::path& path) {
  // A bare file name has no parent path; its folder is the current one.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // The name begins with the same dot and file name that ZipOut's constructor passes to
  // HeldTemp::create. The two must change together, or leftovers will no longer match.
  sweep_temps(folder, temp_lead(folder, "." + path.filename().string()) + ".tmp-");
}

ZipOut::ZipOut(const fs::path& target) : target_(target) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string cause;
  // The new file goes into the target's own folder because a rename cannot cross file systems.
  held_ = HeldTemp::create(folder, "." + target.filename().string(), {}, 0666, &cause);
  // The folder's path leaves no room for the longer name (the workbook's own path fits
  // PATH_MAX): the new file is made in the nearest folder above on the same file system, from
  // where the save's rename still goes.
  struct stat here{};
  if (!held_ && errno == ENAMETOOLONG && ::stat(folder.c_str(), &here) == 0) {
    // For a workbook in /a/b this tries /a, then /. It stops at another device, at an error other
    // than a name too long, or at the root, which is its own parent.
    for (fs::path up = folder.parent_path(); !up.empty(); up = up.parent_path()) {
      struct stat st{};
      if (::stat(up.c_str(), &st) != 0 || st.st_dev != here.st_dev) break;
      held_ = HeldTemp::create(up, "." + target.filename().string(), {}, 0666, &cause);
      if (held_ || errno != ENAMETOOLONG || up == up.parent_path()) break;
    }
  }
  if (!held_) throw Error::internal(fmt::format("{}: {}", target.filename().string(), cause));
  path_ = held_->path();
  zip_error_t err;
  zip_error_init(&err);
  // Allocated on the heap because libzip keeps the pointer until it sends ZIP_SOURCE_FREE.
  auto* sink = new FdSink{held_->fd(), {}};
  zip_error_init(&sink->error);
  zip_source_t* src = zip_source_function_create(fd_sink, sink, &err);
  // Without a source libzip never took the sink, so it is deleted here. In the other branch
  // zip_source_free deletes it through fd_sink.
  if (!src) {
    zip_error_fini(&sink->error);
    delete sink;
  } else {
    // ZIP_CREATE turns the ENOENT that fd_sink reports for its stat into a new, empty archive.
    zip_ = zip_open_from_source(src, ZIP_CREATE, &err);
    if (!zip_) zip_source_free(src);
  }
  if (!zip_) {
    const std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    std::error_code ec;
    // A constructor that throws gets no destructor call, so the temporary file has to be removed
    // here.
    fs::remove(path_, ec);
    throw Error::internal(fmt::format("{}: {}", target.filename().string(), text));
  }
  zip_error_fini(&err);
}

ZipOut::~ZipOut() {
  // An archive that was not closed is dropped without being completed, before its file goes.
  if (zip_) zip_discard(zip_);
  std::error_code ec;
  // closed_ is set by release(), not by close(): a finished archive that was never renamed is
  // removed too.
  if (!closed_ && !path_.empty()) fs::remove(path_, ec);  // while still held
}

bool ZipOut::flush(std::string* error) {
  // The descriptor can be taken once, so a second flush reports an error. Call it after close(),
  // which is what writes the archive's contents.
  const int fd = held_ ? held_->take_fd() : -1;
  if (fd < 0) {
    if (error) *error = "the new file is already closed";
    return false;
  }
  return whole_file::flush_and_close(fd, error);
}

void ZipOut::release() {
  // From here the destructor leaves the path alone.
  closed_ = true;
  held_.reset();
}

void ZipOut::add_bytes(const std::string& name, std::string data) {
  // libzip does not copy the buffer and reads it only in close(), so buffers_ keeps it until then.
  // The unique_ptr matters: a short string stores its bytes inside itself, and they would move
  // when the vector grows.
  buffers_.push_back(std::make_unique<std::string>(std::move(data)));
  auto& b = *buffers_.back();
  zip_source_t* src = zip_source_buffer(zip_, b.data(), b.size(), 0);
  if (!src) fail();
  zip_int64_t i = zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (i < 0) {
    // A source that was not added is still ours; once added, it belongs to the archive.
    zip_source_free(src);
    fail();
  }
  // A large sheet part deflates at the fastest level: it is most of a write's time, and
  // the file grows by about a quarter.
  zip_set_file_compression(zip_, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, b.size() > (4u << 20) ? 1 : 6);
}

namespace {

// Serves an entry deflated ahead of time; its stat says so (method, sizes, CRC), so libzip
// writes the bytes as they are.
struct Deflated {
  // Joined in order, the chunks form one raw deflate stream; where they are cut has no meaning.
  std::vector<std::string> chunks;
  // size and crc describe the data before deflating, comp_size the chunks together.
  std::uint64_t size = 0, comp_size = 0;
  std::uint32_t crc = 0;
  // The next byte to serve: which chunk, and the offset inside it.
  std::size_t chunk = 0, at = 0;
  zip_error_t error;
};

zip_int64_t deflated_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* d = static_cast<Deflated*>(state);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_OPEN:
      // Each open rewinds, so libzip can read the entry more than once.
      d->chunk = d->at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      zip_uint64_t n = 0;
      char* out = static_cast<char*>(data);
      // Fills the buffer across chunk borders. With chunks of 5 and 3 bytes and len 6, it copies 5
      // and then 1; the next call returns 2, and the one after that 0. An empty chunk is stepped
      // over.
      while (n < len && d->chunk < d->chunks.size()) {
        const std::string& c = d->chunks[d->chunk];
        const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(len - n), c.size() - d->at);
        std::memcpy(out + n, c.data() + d->at, take);
        n += take;
        d->at += take;
        if (d->at == c.size()) {
          ++d->chunk;
          d->at = 0;
        }
      }
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &d->error);
      if (!st) return -1;
      zip_stat_init(st);
      // Each bit declares that the field is filled in below, so the two lists must agree.
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                  ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_MTIME;
      st->size = d->size;
      st->comp_size = d->comp_size;
      // Naming deflate as the method tells libzip that the bytes are already compressed.
      st->comp_method = ZIP_CM_DEFLATE;
      st->encryption_method = ZIP_EM_NONE;
      st->crc = d->crc;
      st->mtime = std::time(nullptr);
      // libzip expects the size of the filled structure as the result, not 0.
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&d->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&d->error);
      delete d;
      return 0;
    default:
      zip_error_set(&d->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

// The caller vouches for size and crc, which must describe the data before deflating; nothing here
// recomputes them.
void ZipOut::add_deflated(const std::string& name, std::vector<std::string> chunks, std::uint64_t size,
                          std::uint32_t crc) {
  auto* d = new Deflated{};
  zip_error_init(&d->error);
  // Summed before the move below empties chunks.
  for (const auto& c : chunks) d->comp_size += c.size();
  d->chunks = std::move(chunks);
  d->size = size;
  d->crc = crc;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(deflated_source, d, &err);
  zip_error_fini(&err);
  if (!src) {
    zip_error_fini(&d->error);
    delete d;
    fail();
  }
  if (zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
    // Freeing the source also deletes d, through ZIP_SOURCE_FREE, so d must not be deleted again
    // here.
    zip_source_free(src);
    fail();
  }
}

void ZipOut::copy_raw(::zip* from, std::uint64_t index, const std::string& name) {
  // Takes the stored bytes without inflating them; 0 and -1 mean the whole entry. The source reads
  // from `from` when this archive closes, so `from` must stay open until then.
  zip_source_t* src = zip_source_zip(zip_, from, index, ZIP_FL_COMPRESSED, 0, -1);
  if (!src) fail();
  if (zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
    zip_source_free(src);
    fail();
  }
}

void ZipOut::close() {
  // Here libzip reads the added sources and writes the archive through fd_sink, so errors in them
  // can surface this late. After a failure zip_ is still valid, for fail() to read and the
  // destructor to discard.
  if (zip_close(zip_) != 0) fail();
  // A successful zip_close has freed the archive; the null keeps the destructor from discarding
  // it.
  zip_ = nullptr;
}

}  // namespace calderix::sheets::xlsx::detail
