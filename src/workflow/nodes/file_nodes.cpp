// File output nodes: write_text (texts into one file or one per item), save_folder (copy or
// move files into a folder) and output (a value as a JSON, TXT or CSV file).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "core/util/pyfmt.h"
#include "core/util/sigpipe_guard.h"
#include "core/util/error.h"
#include "core/util/file_replace.h"
#include "core/util/text.h"
#include "core/util/whole_file.h"
#include "workflow/nodes/node_family.h"
#include "workflow/values.h"

namespace calderix::workflow {

namespace {

using P = PortType;
namespace fs = std::filesystem;

// A file name taken from workflow data: only its last path component, with the characters
// that file systems reserve replaced, so it can never point outside the chosen folder.
std::string plain_file_name(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  std::string out;
  for (char c : last) {
    unsigned char u = static_cast<unsigned char>(c);
    out += (u < 0x20 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) ? '_' : c;
  }
  std::string trimmed = text::strip(out);
  if (trimmed == "." || trimmed == "..") return "";
  return trimmed;
}

// Line breaks as the platform writes text files.
std::string platform_lines(std::string s) {
#ifdef _WIN32
  return text::replace_all(s, "\n", "\r\n");
#else
  return s;
#endif
}

// The last component of a path, as fs::path::filename() gives it, without parsing the rest.
std::string file_name(const std::string& path) {
  const auto cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The run resources of the file writers, shared by write_text and File Output (one file, one
// descriptor and one held text in a run, whichever node writes it).
constexpr const char* kOverwritesKey = "held writes";
constexpr const char* kAppendsKey = "write_text appends";

std::string io_error(const fs::path& p) { return fmt::format("[Errno {}] {}: '{}'", errno, std::strerror(errno), p.string()); }

// A run's appends go to the file at once (a later node reads them) but to disk now and then:
// each file is flushed at most every 200 ms while the run goes on and once at its end, so a
// loop that logs a line an item costs no flush an item, nor an open. A crash may lose the
// lines of the last 200 ms, never part of a line (a failed append takes out what it added).
// At most kKeptOpen files are held open at once: one that gives way is flushed and closed.
class RunAppends : public RunResource {
 public:
  static constexpr std::chrono::milliseconds kEvery{200};
  ~RunAppends() override { finish(); }

  // Whether this run holds a descriptor for `path` (looked up only: the name may hold another
  // file by now).
  bool known(const std::string& path) {
    std::lock_guard lock(mutex_);
    return files_.find(path) != files_.end();
  }

  // Adds `bytes` at the end of `path` if this run appended to it before and the name still
  // holds the file of the run's descriptor: one stat, no open, no look at the folder. A file
  // the name no longer holds (moved or removed by a node or by hand) is flushed and let go,
  // and false returned: the caller opens the name again, as a shell's >> would. Throws with
  // the cause.
  bool append_held(const std::string& path, std::string_view bytes, const std::string& node) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    if (it == files_.end()) return false;
    if (!still_named(path, it->second)) {
      close(it->first, it->second, now);
      files_.erase(it);
      return false;
    }
    add(it, path, bytes, node, now);
    flush_closed_due(now);
    return true;
  }

  // Adds `bytes` at the end of `path` through the run's descriptor for it (opened now if the
  // run holds none), and flushes it to disk when its last flush is 200 ms old. Throws with
  // the cause.
  void append(const fs::path& path, std::string_view bytes, const std::string& node) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto it = files_.find(path.native());
    if (it != files_.end() && !still_named(path.native(), it->second)) {
      close(it->first, it->second, now);
      files_.erase(it);
      it = files_.end();
    }
    if (it == files_.end()) {
      // A few files stay open: a loop that writes a file an item would hold a descriptor an
      // item, past the process's limit. The one used longest ago is flushed and closed.
      while (files_.size() >= kKeptOpen) {
        auto oldest = files_.begin();
        for (auto o = files_.begin(); o != files_.end(); ++o)
          if (o->second.used < oldest->second.used) oldest = o;
        // Closed without a flush: a loop over more files than stay open would flush a file an
        // item. Its flush comes when its 200 ms are up, or at the run's end, as for an open one.
        let_go(oldest->first, oldest->second);
        files_.erase(oldest);
      }
      File f;
      f.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (f.fd < 0) throw Error::internal(io_error(path));
      struct stat held{};
      if (::fstat(f.fd, &held) != 0) {
        const std::string why = io_error(path);
        ::close(f.fd);
        throw Error::internal(why);
      }
      f.dev = held.st_dev;
      f.ino = held.st_ino;
      f.mode = held.st_mode;
      f.uid = held.st_uid;
      f.gid = held.st_gid;
      f.flushed = now;
      // Let go unflushed before: it keeps its turn for a flush.
      if (auto u = unflushed_.find(path.native()); u != unflushed_.end()) {
        if (u->second.dev == f.dev && u->second.ino == f.ino) {
          f.flushed = u->second.flushed;
          f.dirty = true;
        } else {
          flush_closed(u->first, u->second);
        }
        unflushed_.erase(u);
      }
      it = files_.emplace(path.native(), std::move(f)).first;
    }
    add(it, path.native(), bytes, node, now);
    flush_closed_due(now);
  }

  std::vector<std::pair<std::string, std::string>> finish() override {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [path, f] : files_) close(path, f, now);
    files_.clear();
    for (auto& [path, u] : unflushed_) flush_closed(path, u);
    unflushed_.clear();
    return std::exchange(failed_, {});
  }

 private:
  struct File {
    std::string node;
    int fd = -1;
    dev_t dev = 0;  // the file `fd` holds, which keeps it (and so its number) while open
    ino_t ino = 0;
    // Who may write to it, as when opened: a file made read-only (or given to another user)
    // since is opened again, and refused as an append that opens it would be.
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::chrono::steady_clock::time_point flushed;
    bool dirty = false;
    std::uint64_t used = 0;  // when last appended to, by uses_
  };
  using Files = std::map<std::string, File, std::less<>>;
  static constexpr std::size_t kKeptOpen = 32;
  std::uint64_t uses_ = 0;
  // Whether `path` still names the file `f` holds, with the owner and mode it had then.
  static bool still_named(const std::string& path, const File& f) {
    struct stat named{};
    return ::stat(path.c_str(), &named) == 0 && named.st_dev == f.dev && named.st_ino == f.ino &&
           named.st_mode == f.mode && named.st_uid == f.uid && named.st_gid == f.gid;
  }
  void add(Files::iterator it, const std::string& path, std::string_view bytes, const std::string& node,
           std::chrono::steady_clock::time_point now) {
    File& f = it->second;
    if (f.node != node) f.node = node;
    f.used = ++uses_;
    bool added;
    if (S_ISREG(f.mode)) {
      added = whole_file::append_to(f.fd, bytes, nullptr, false);
    } else {
      SigpipeGuard no_signal;
      added = whole_file::append_to(f.fd, bytes, nullptr, false);
    }
    if (!added) throw Error::internal(io_error(path) + "; nothing was added, the file keeps what it held");
    // A device or a pipe (/dev/null, a program reading the log) has nothing to flush to disk.
    if (!S_ISREG(f.mode)) return;
    f.dirty = true;
    if (now - f.flushed < kEvery) return;
    if (std::string why = flush(it->first, f, now); !why.empty()) throw Error::internal(why);
  }
  static std::string flush(const std::string& path, File& f, std::chrono::steady_clock::time_point now) {
    f.flushed = now;
    f.dirty = false;
    std::string cause;
    if (whole_file::flush_fd(f.fd, &cause)) return {};
    return fmt::format("'{}': {}; the lines appended since the last flush are in the file but may be lost "
                       "if the computer stops",
                       path, cause);
  }
  // A file closed with lines not yet flushed: flushed through its name later, if the name
  // still holds that file (one moved away meanwhile took its lines along, flushed by its mover).
  struct Unflushed {
    std::string node;
    dev_t dev = 0;
    ino_t ino = 0;
    std::chrono::steady_clock::time_point flushed;
  };
  void let_go(const std::string& path, File& f) {
    if (f.dirty) unflushed_[path] = Unflushed{f.node, f.dev, f.ino, f.flushed};
    ::close(f.fd);
    f.fd = -1;
  }
  void flush_closed(const std::string& path, const Unflushed& u) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat held{};
    std::string cause;
    if (::fstat(fd, &held) == 0 && held.st_dev == u.dev && held.st_ino == u.ino && !whole_file::flush_fd(fd, &cause))
      failed_.emplace_back(u.node, fmt::format("'{}': {}; the lines appended since the last flush are in the file but "
                                               "may be lost if the computer stops",
                                               path, cause));
    ::close(fd);
  }
  void flush_closed_due(std::chrono::steady_clock::time_point now) {
    if (unflushed_.empty() || now - next_due_check_ < std::chrono::milliseconds(0)) return;
    next_due_check_ = now + kEvery / 4;
    for (auto u = unflushed_.begin(); u != unflushed_.end();) {
      if (now - u->second.flushed >= kEvery) {
        flush_closed(u->first, u->second);
        u = unflushed_.erase(u);
      } else {
        ++u;
      }
    }
  }
  void close(const std::string& path, File& f, std::chrono::steady_clock::time_point now) {
    if (f.dirty)
      if (std::string why = flush(path, f, now); !why.empty()) failed_.emplace_back(f.node, std::move(why));
    ::close(f.fd);
    f.fd = -1;
  }
  std::mutex mutex_;
  Files files_;
  std::map<std::string, Unflushed, std::less<>> unflushed_;
  std::chrono::steady_clock::time_point next_due_check_{};
  std::vector<std::pair<std::string, std::string>> failed_;
};

// Overwriting writes the file whole (a full disk keeps the old text); a device or a pipe is
// written in place. Appending cannot be whole: a failed append takes out what it added and
// says so; within a run it is flushed to disk by `flushes`, outside one at once.
void write_bytes(const fs::path& path, const std::string& bytes, bool append, RunAppends* run = nullptr,
                 const std::string& node = {}) {
  if (append && run) return run->append(path, bytes, node);
  errno = 0;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!append && (!fs::exists(status) || fs::is_regular_file(status))) {
    bool in_place = false;
    if (!whole_file::write(path, bytes, nullptr, &in_place))
      throw Error::internal(io_error(path) + (in_place ? "; written in place (the folder or the file allows no new "
                                                         "file), the file may hold part of the new text"
                                                       : "; the file keeps what it held"));
    return;
  }
  if (!append) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw Error::internal(io_error(path));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.close();  // a full disk may show only here
    if (!f) throw Error::internal(io_error(path));
    return;
  }
  if (!whole_file::append(path, bytes))
    throw Error::internal(io_error(path) + "; nothing was added, the file keeps what it held");
}

void make_parent(const fs::path& path) {
  if (path.has_parent_path() && !path.parent_path().empty()) fs::create_directories(path.parent_path());
}

std::string encode(const std::string& s, const std::string& encoding, bool at_start) {
  if (encoding == "ascii") {
    auto cps = text::to_code_points(s);
    for (std::size_t i = 0; i < cps.size(); ++i)
      if (cps[i] > 0x7F)
        throw Error::invalid_input(fmt::format("'ascii' codec can't encode character '\\x{:02x}' in position {}: ordinal not in range(128)",
                                             static_cast<unsigned>(cps[i]), i));
    return s;
  }
  if (encoding == "utf-16") {
    std::string out = at_start ? std::string("\xFF\xFE", 2) : std::string();
    for (char32_t c : text::to_code_points(s)) {
      auto put = [&](unsigned v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>(v >> 8);
      };
      if (c < 0x10000) {
        put(static_cast<unsigned>(c));
      } else {
        unsigned v = static_cast<unsigned>(c) - 0x10000;
        put(0xD800 + (v >> 10));
        put(0xDC00 + (v & 0x3FF));
      }
    }
    return out;
  }
  return s;
}

bool empty_value(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_array() && v.empty());
}

// ---- write_text ---------------------------------------------------------------------------

class WriteTextNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override {
    flush_held_writes(ctx.memo.get());  // a held text never lands after this node's
    auto fail = [](const std::string& why) { return failed_result({{"file_path", ""}, {"status", "Error: " + why}}, why); };
    Json content = inputs.contains("content") ? inputs["content"] : Json();
    if (empty_value(content)) content = setting("static_content", "");
    std::string full = text::strip(text_of(setting("full_path", "")));
    std::string folder = text_of(setting("output_folder", ""));
    std::string target;
    if (!full.empty()) {
      target = full;
    } else if (!folder.empty()) {
      std::string name;
      if (auto it = inputs.find("filename"); it != inputs.end() && !empty_value(*it)) name = plain_file_name(text_of(*it));
      if (name.empty()) name = text_of(setting("filename", "output.txt"));
      target = (fs::path(folder) / name).string();
    } else {
      return fail("No output path specified");
    }
    std::vector<std::string> items;
    if (content.is_array()) {
      for (const auto& i : content) items.push_back(record_text(i));
    } else if (!empty_value(content)) {
      items.push_back(record_text(content));
    }
    if (items.empty()) return fail("No content to write");
    bool append = text_of(setting("append", "overwrite")) == "append";
    std::string encoding = text_of(setting("encoding", "utf-8"));
    std::shared_ptr<RunAppends> appends;
    if (append && ctx.memo)
      appends = std::static_pointer_cast<RunAppends>(
          ctx.memo->resource(kAppendsKey, [] { return std::make_shared<RunAppends>(); }));

    auto write_one = [&](const std::string& name, const std::string& text) {
      // A file this run appends to again: its name was refused nothing, its folder is there
      // and it is not at its start (only UTF-16 starts with a mark), so no look at the disk
      // but the one that it still names the run's file.
      if (appends && encoding != "utf-16" && appends->known(name) &&
          appends->append_held(name, encode(platform_lines(text), encoding, false), id))
        return;
      refuse_device_name(name);
      const fs::path path(name);
      make_parent(path);
      std::error_code ec;
      bool existed = fs::exists(fs::symlink_status(path, ec));
      bool at_start = !append || !existed || fs::file_size(path, ec) == 0;
      std::string bytes = encode(platform_lines(text), encoding, at_start);
      try {
        write_bytes(path, bytes, append, appends.get(), id);
      } catch (const std::exception&) {
        // A failed write (a full disk) leaves no file of its own making behind.
        if (!existed) fs::remove(path, ec);
        throw;
      }
    };
    try {
      if (target.find('*') != std::string::npos) {
        Json paths = Json::array();
        for (std::size_t k = 0; k < items.size(); ++k) {
          std::string path = text::replace_all(target, "*", std::to_string(k + 1));
          write_one(path, items[k]);
          paths.push_back(path);
        }
        if (paths.size() == 1)
          return {{"file_path", paths[0]}, {"status", "✅ Wrote to " + file_name(paths[0].get<std::string>())}};
        return {{"file_path", paths}, {"status", fmt::format("✅ Created {} files", paths.size())}};
      }
      write_one(target, text::join(items, "\n"));
      return {{"file_path", target}, {"status", "✅ Wrote to " + file_name(target)}};
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }
};

// ---- save_folder --------------------------------------------------------------------------

// A copy written whole: into a temporary file beside `to`, which takes the name only once
// complete, so a file it replaces is kept when the disk fills up.
void copy_whole(const fs::path& from, const fs::path& to) {
  TempBeside temp(to);
  temp.copy_from(from);
  fs::last_write_time(temp.path(), fs::last_write_time(from));
  fs::permissions(temp.path(), fs::status(from).permissions());
  temp.commit();
}

// Moves a file; across file systems (where a rename cannot) it copies and then deletes.
void move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move", from, to, ec);
  copy_whole(from, to);
  fs::remove(from);
}

class SaveFolderNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override {
    flush_held_writes(ctx.memo.get());  // the files it copies or moves hold what the run wrote
    std::string folder = text_of(setting("output_folder", ""));
    auto fail = [](const std::string& why) { return failed_result({{"saved_path", ""}, {"status", "Error: " + why}}, why); };
    if (folder.empty()) return fail("No output folder specified");
    fs::create_directories(folder);
    std::vector<std::string> sources;
    if (auto it = inputs.find("file_path"); it != inputs.end() && !empty_value(*it)) sources.push_back(text_of(*it));
    if (auto it = inputs.find("file_paths"); it != inputs.end() && it->is_array())
      for (const auto& p : *it) sources.push_back(text_of(p));
    if (sources.empty()) return fail("No files to save");
    std::string action = text_of(setting("action", "copy"));
    std::string overwrite = text_of(setting("overwrite", "yes"));

    std::vector<std::string> saved, errors;
    for (const auto& src : sources) {
      std::error_code ec;
      if (src.empty() || !fs::is_regular_file(src, ec)) {
        errors.push_back("File not found: " + src);
        continue;
      }
      std::string name = plain_file_name(fs::path(src).filename().string());
      fs::path dest = fs::path(folder) / name;
      if (fs::exists(dest, ec)) {
        if (overwrite == "no") {
          errors.push_back("File exists, skipped: " + name);
          continue;
        }
        if (overwrite == "rename") {
          fs::path stem = fs::path(name).stem(), ext = fs::path(name).extension();
          for (int k = 1;; ++k) {
            dest = fs::path(folder) / (stem.string() + "_" + std::to_string(k) + ext.string());
            if (!fs::exists(dest, ec)) break;
          }
        }
      }
      try {
        if (action == "move") {
          move_file(src, dest);
        } else {
          if (fs::exists(dest, ec) && fs::equivalent(src, dest, ec))
            throw Error::invalid_input("'" + src + "' and '" + dest.string() + "' are the same file");
          copy_whole(src, dest);
        }
        saved.push_back(dest.string());
      } catch (const std::exception& e) {
        errors.push_back("Error saving " + name + ": " + e.what());
      }
    }
    if (saved.empty()) return fail(text::join(errors, ", "));
    std::string status = fmt::format("Saved {} file(s)", saved.size());
    if (!errors.empty()) status += fmt::format(", {} error(s)", errors.size());
    Json path = saved.size() == 1 ? Json(saved[0]) : Json(saved);
    return {{"saved_path", path}, {"status", status}};
  }
};

// ---- output -------------------------------------------------------------------------------

std::string csv_cell(const Json& v) {
  std::string s = text_of(v);
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  return "\"" + text::replace_all(s, "\"", "\"\"") + "\"";
}

std::string csv_row(const Json& item) {
  if (!item.is_array()) return csv_cell(item) + "\r\n";
  std::vector<std::string> cells;
  for (const auto& c : item) cells.push_back(csv_cell(c));
  return text::join(cells, ",") + "\r\n";
}

// A run's overwrites of one file: the first goes to disk whole at once; one that comes within
// 200 ms of the run's last write of that file is held, and written whole (its latest text) when
// the file is written again after those 200 ms, when a node of the run reads the file through
// the run (flush_held_write), at the run's end, or else once its 200 ms are over (a thread of
// the run's, started by the first write held), so the file is never behind by more while the
// run goes on without writing it. A loop that saves its state an item so costs
// no rename an item (a rename over a file makes the file system write it out, and its old blocks
// go). A crash loses at most the last 200 ms of such a loop's writes, never the file's whole.
class RunOverwrites : public RunResource {
 public:
  static constexpr std::chrono::milliseconds kEvery{200};
  ~RunOverwrites() override { finish(); }

  // Throws with the cause when the write that goes to disk fails.
  void write(const fs::path& path, std::string bytes, const std::string& node) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto [it, fresh] = files_.try_emplace(path.native());
    Held& h = it->second;
    if (!fresh && now - h.written < kEvery) {
      // A text held for another name of this file is older than this one: it is dropped, so
      // the held texts cannot land in another order than they were written.
      if (held_ > (h.pending ? 1u : 0u)) drop_held_of(path, h);
      h.bytes = std::move(bytes);
      h.node = node;
      if (!std::exchange(h.pending, true)) {
        ++held_;
        due_.notify_one();
      }
      if (!flusher_.joinable() && !ending_) flusher_ = std::thread([this] { write_when_due(); });
      return;
    }
    if (std::exchange(h.pending, false)) --held_;
    h.bytes.clear();
    // A text held for another name may be of this very file (its folder named with a "/." or
    // through a link): it goes first, so the text written last is the one that stays. Only
    // that one: a state file held while a loop writes a new file an item stays held.
    flush_locked(path);
    write_bytes_whole(path, bytes);
    h.written = now;
  }

  // The held texts of the file `path` names, under whichever name, go to disk now (the run
  // appends to it next).
  void flush(const fs::path& path) {
    std::lock_guard lock(mutex_);
    flush_locked(path);
  }

  // Every held write goes to disk now (a node of the run is about to read files).
  void flush() override {
    std::lock_guard lock(mutex_);
    for (auto& [path, h] : files_)
      if (h.pending) write_held(path, h);
  }

  std::vector<std::pair<std::string, std::string>> finish() override {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    due_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    std::lock_guard lock(mutex_);
    for (auto& [path, h] : files_)
      if (h.pending) write_held(path, h);
    files_.clear();
    return std::exchange(failed_, {});
  }

 private:
  struct Held {
    std::string bytes;  // the text a held write waits to put in
    std::string node;
    bool pending = false;
    std::chrono::steady_clock::time_point written;
  };
  static void write_bytes_whole(const fs::path& path, const std::string& bytes);
  void drop_held_of(const fs::path& path, const Held& keep) {
    struct stat target{};
    if (::stat(path.c_str(), &target) != 0) return;
    for (auto& [other, held] : files_) {
      struct stat named{};
      if (&held != &keep && held.pending && ::stat(other.c_str(), &named) == 0 && named.st_dev == target.st_dev &&
          named.st_ino == target.st_ino) {
        held.pending = false;
        held.bytes.clear();
        --held_;
      }
    }
  }
  void flush_locked(const fs::path& path) {
    if (held_ == 0) return;
    struct stat target{};
    if (::stat(path.c_str(), &target) != 0) return;
    for (auto& [other, held] : files_) {
      struct stat named{};
      if (held.pending && ::stat(other.c_str(), &named) == 0 && named.st_dev == target.st_dev &&
          named.st_ino == target.st_ino)
        write_held(other, held);
    }
  }
  void write_held(const std::string& path, Held& h) {
    if (std::exchange(h.pending, false)) --held_;
    try {
      write_bytes_whole(path, h.bytes);
      h.written = std::chrono::steady_clock::now();
    } catch (const std::exception& e) {
      failed_.emplace_back(h.node, e.what());
    }
    h.bytes.clear();
  }
  // Each held text goes to disk when its 200 ms are over, until the run ends.
  void write_when_due() {
    std::unique_lock lock(mutex_);
    while (!ending_) {
      const auto now = std::chrono::steady_clock::now();
      auto next = std::chrono::steady_clock::time_point::max();
      for (auto& [path, h] : files_) {
        if (!h.pending) continue;
        if (now - h.written >= kEvery) write_held(path, h);
        else next = std::min(next, h.written + kEvery);
      }
      if (next == std::chrono::steady_clock::time_point::max()) due_.wait(lock);
      else due_.wait_until(lock, next);
    }
  }
  std::mutex mutex_;
  std::condition_variable due_;
  std::thread flusher_;
  bool ending_ = false;
  std::map<std::string, Held, std::less<>> files_;
  std::size_t held_ = 0;  // how many of files_ are pending
  std::vector<std::pair<std::string, std::string>> failed_;
};

void RunOverwrites::write_bytes_whole(const fs::path& path, const std::string& bytes) { write_bytes(path, bytes, false); }

class OutputNode : public BaseNode {
 public:
  using BaseNode::BaseNode;
  Json execute(const Json& inputs, NodeContext& ctx) override {
    fs::path dir = text_of(setting("output_dir", ".cache/workflow_output"));
    fs::create_directories(dir);  // failing here fails the node
    std::string format = text_of(setting("format", "json"));
    fs::path file = dir / (text_of(setting("filename", "output")) + "." + format);
    bool append = text_of(setting("append", "no")) == "yes";
    Json data = inputs.contains("data") ? inputs["data"] : Json();
    try {
      refuse_device_name(file.string());
      std::string bytes;
      if (format == "json") {
        Json doc = data.is_object() || data.is_array() ? data : Json{{"data", data}};
        bytes = doc.dump(2, ' ', false, Json::error_handler_t::replace);
        if (append) bytes += "\n";
        bytes = platform_lines(bytes);
      } else if (format == "txt") {
        if (data.is_array())
          for (const auto& i : data) bytes += text_of(i) + "\n";
        else
          bytes = text_of(data) + "\n";
        bytes = platform_lines(bytes);
      } else if (format == "csv") {
        if (data.is_array())
          for (const auto& i : data) bytes += csv_row(i);
        else
          bytes = csv_row(data.is_array() ? data : Json::array({data}));
      } else {
        bytes = text_of(data);
      }
      if (ctx.memo && append) {
        // An overwrite of this file the run holds goes in before the line.
        if (ctx.memo->holding())
          std::static_pointer_cast<RunOverwrites>(
              ctx.memo->resource(kOverwritesKey, [] { return std::make_shared<RunOverwrites>(); }))
              ->flush(file);
        std::static_pointer_cast<RunAppends>(
            ctx.memo->resource(kAppendsKey, [] { return std::make_shared<RunAppends>(); }))
            ->append(file, bytes, id);
      } else if (ctx.memo) {
        std::static_pointer_cast<RunOverwrites>(
            ctx.memo->resource(kOverwritesKey, [] { return std::make_shared<RunOverwrites>(); }))
            ->write(file, std::move(bytes), id);
        ctx.memo->note_holding();
      } else {
        write_bytes(file, bytes, append);
      }
      return {{"file_path", file.string()}};
    } catch (const std::exception& e) {
      return failed_result({{"file_path", ""}}, e.what());
    }
  }
};

}  // namespace

void flush_held_writes(RunMemo* memo) {
  if (!memo) return;
  std::static_pointer_cast<RunOverwrites>(
      memo->resource(kOverwritesKey, [] { return std::make_shared<RunOverwrites>(); }))
      ->flush();
}

NodeTypeList file_node_types() {
  NodeTypeList out;
  auto save = type_info("save_folder", "SaveFolderNode", "Save to Folder", "Save files to a specific folder on your computer",
                        "💾", "Output", "saveFolder");
  save.inputs = {in_port("file_path", P::File, "Single file path", false),
                 in_port("file_paths", P::Json, "List of file paths", false)};
  save.outputs = {out_port("saved_path", P::Text, "Path where file(s) were saved"),
                  out_port("status", P::Text, "Save status")};
  save.fields = {
      with_placeholder(folder_field("output_folder", "Output Folder"), "Path to save files to"),
      dropdown_field("action", "Action", "copy", {"copy", "move"}),
      dropdown_field("overwrite", "Overwrite Existing", "yes", {"yes", "no", "rename"}),
      dropdown_field("preserve_structure", "Preserve Folder Structure", "no", {"yes", "no"}),
  };
  out.push_back(describe<SaveFolderNode>(std::move(save)));

  auto write = type_info("write_text", "WriteTextNode", "Write Text to File", "Write text content to file", "📄", "Output", "writeText");
  write.inputs = {in_port("content", P::Text, "Text content to write"),
                  in_port("filename", P::Text, "Filename (optional)", false)};
  write.outputs = {out_port("file_path", P::File, "Path to written file"), out_port("status", P::Text, "Write status")};
  write.fields = {
      with_placeholder(file_field("full_path", "Output File Path (Full)"), "C:/path/to/output.txt"),
      folder_field("output_folder", "Output Folder (Legacy)"),
      with_placeholder(text_field("filename", "Filename (Legacy)", "output.txt"), "e.g. transcript.txt"),
      text_field("static_content", "Static Content (Optional)"),
      dropdown_field("encoding", "Encoding", "utf-8", {"utf-8", "utf-16", "ascii"}),
      dropdown_field("append", "Mode", "overwrite", {"overwrite", "append"}),
  };
  out.push_back(describe<WriteTextNode>(std::move(write)));

  auto output = type_info("output", "OutputNode", "File Output", "Save workflow data to JSON, TXT, or CSV files", "💾",
                          "Output", "output");
  output.inputs = {in_port("data", P::Any, "Data to save")};
  output.outputs = {out_port("file_path", P::File, "Saved file path")};
  output.fields = {
      folder_field("output_dir", "Output Directory", ".cache/workflow_output"),
      text_field("filename", "Filename", "output"),
      dropdown_field("format", "Format", "json", {"json", "txt", "csv"}),
      dropdown_field("append", "Append Mode", "no", {"yes", "no"}),
  };
  output.leaves_files_alone = true;
  out.push_back(describe<OutputNode>(std::move(output)));
  return out;
}

}  // namespace calderix::workflow
