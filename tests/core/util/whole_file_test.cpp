// Whole-file writes and their temporary files: in place on a full disk, on file systems whose
// locks are refused or local to a mount, with long names, and what the sweeps may remove.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/util/error.h"
#include "core/util/file_replace.h"
#include "core/util/held_temp.h"
#include "core/util/json_store.h"
#include "core/util/log.h"
#include "core/util/whole_file.h"
#include "fakes/test_support.h"

namespace calderix {
namespace {

namespace fs = std::filesystem;
using testing::as_user;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Fills the file system of `folder` to the last byte.
void fill(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

class WholeFile : public ::testing::Test {
 protected:
  void SetUp() override { log::set_default_output(false); }
  void TearDown() override {
    log::set_default_output(true);
    set_lock_for_testing({});
    set_fs_type_for_testing({});
    set_sweep_interval_for_testing(std::chrono::milliseconds(-1));
  }
  TempDir dir;
};

// A file that cannot be renamed over (a folder the user cannot write, a hard link, another
// user's file in a sticky folder) is written in place; on a full disk that write used to cut
// the file and fill it with the start of the new text ("the file may hold part of the new
// text"). It is refused now before the first byte, the old text whole; with room it goes in.
TEST_F(WholeFile, AnInPlaceWriteThatDoesNotFitKeepsTheOldText) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to mount a small file system and make other users' files";
  const fs::path disk = dir / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "): no full disk to write on";
  const uid_t user = 65534, other = 0;  // nobody writes; root owns the other files
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(disk.c_str(), 0755);
  std::string old_text, new_text;
  for (int i = 0; i < 4000; ++i) old_text += fmt::format("old line {:05}\n", i);  // 60 KB
  for (int i = 0; i < 9000; ++i) new_text += fmt::format("new line {:05}\n", i);  // 135 KB
  struct Case {
    const char* name;
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t file_owner;
    mode_t file_mode;
    bool hard_link;
  } cases[] = {
      {"a file in a folder the user cannot write", 0755, other, user, 0644, false},
      {"a file with another name", 0755, user, user, 0644, true},
      {"another user's file in a sticky folder", 01777, other, other, 0666, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = disk / "case";
    fs::create_directories(folder);
    const fs::path file = folder / "notes.txt";
    write_file(file, old_text);
    ::chown(file.c_str(), c.file_owner, c.file_owner);
    ::chmod(file.c_str(), c.file_mode);
    if (c.hard_link) fs::create_hard_link(file, folder / "same-notes.txt");
    ::chown(folder.c_str(), c.folder_owner, c.folder_owner);
    ::chmod(folder.c_str(), c.folder_mode);
    fill(disk / "filler");
    struct stat before{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const std::string full = as_user(user, [&] {
      std::string error;
      bool in_place = true;
      const bool ok = whole_file::write(file, new_text, &error, &in_place);
      return fmt::format("{}|{}|{}", ok, in_place, error);
    });
    EXPECT_EQ(full, "false|false|write failed: No space left on device");
    EXPECT_EQ(read_file(file), old_text) << "the old text was written over";
    fs::remove(disk / "filler");
    const std::string room = as_user(user, [&] {
      std::string error;
      bool in_place = false;
      const bool ok = whole_file::write(file, new_text, &error, &in_place);
      return fmt::format("{}|{}|{}", ok, in_place, error);
    });
    EXPECT_EQ(room, "true|true|");
    EXPECT_EQ(read_file(file), new_text);
    struct stat after{};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    ::chmod(folder.c_str(), 0755);
    fs::remove_all(folder);
  }
  ::umount2(disk.c_str(), MNT_DETACH);
}

// Where flock is refused (a network mount without a lock service answers ENOLCK or
// EOPNOTSUPP) every writer writes as before the locks, under its own exact name; before,
// each failed ("cannot lock the new file: No locks available"). What such a folder holds of
// a killed writer cannot be proven free, so no sweep removes it.
TEST_F(WholeFile, WhereLocksAreRefusedWritersWriteAsBeforeAndNothingIsSwept) {
  for (const int refusal : {ENOLCK, EOPNOTSUPP}) {
    SCOPED_TRACE(std::strerror(refusal));
    set_lock_for_testing([refusal](int, int) {
      errno = refusal;
      return -1;
    });
    const fs::path folder = dir / fmt::format("share-{}", refusal);
    fs::create_directories(folder);
    const pid_t dead = dead_pid();
    const std::vector<std::string> left = {fmt::format(".notes.txt.tmp-{}-00ff00ff00ff", dead),
                                           fmt::format("settings.json.tmp-{}-00ff00ff00ff", dead)};
    for (const auto& name : left) write_file(folder / name, "left by a killed writer");
    set_sweep_interval_for_testing(std::chrono::milliseconds(0));
    std::string error;
    EXPECT_TRUE(whole_file::write(folder / "notes.txt", "whole", &error)) << error;
    EXPECT_TRUE(whole_file::write(folder / "notes.txt", "whole again", &error)) << error;
    EXPECT_TRUE(json_store::write(folder / "settings.json", {{"a", 1}}, {}, &error)) << error;
    EXPECT_TRUE(json_store::update_object(folder / "settings.json", [](json_store::json& j) {
      j["b"] = 2;
      return true;
    }, {}, &error)) << error;
    std::string merged;
    try {
      TempBeside temp(folder / "merged.mp3");
      write_file(temp.path(), "audio");
      temp.commit();
    } catch (const std::exception& e) {
      merged = e.what();
    }
    EXPECT_EQ(merged, "");
    sweep_temps(folder);
    EXPECT_EQ(read_file(folder / "notes.txt"), "whole again");
    EXPECT_EQ(json_store::load_object(folder / "settings.json"), (json_store::json{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(read_file(folder / "merged.mp3"), "audio");
    std::vector<std::string> expected = {"merged.mp3", "notes.txt", "settings.json", "settings.json.lock"};
    expected.insert(expected.end(), left.begin(), left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(folder), expected);
  }
}

// On FUSE (bindfs, sshfs) a lock is local to the mount, and a network share's may be local
// to the machine: a free lock proves nothing there. Before, a write through the folder
// itself swept a live write's temporary file taken through the mount. A sweep leaves such
// file systems alone and removes only files it proves free elsewhere.
TEST_F(WholeFile, NoSweepWhereALockMayBeLocalToAMount) {
  const pid_t dead = dead_pid();
  struct Case {
    const char* name;
    long type;
    bool swept;
  } cases[] = {{"ext4", 0xEF53, true},      {"tmpfs", 0x01021994, true}, {"FUSE", 0x65735546, false},
               {"NFS", 0x6969, false},      {"CIFS", 0xFF534D42L, false}, {"SMB2", 0xFE534D42L, false},
               {"9P", 0x01021997, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_fs_type_for_testing([&](const fs::path&) { return c.type; });
    const fs::path folder = dir / c.name;
    fs::create_directories(folder);
    const fs::path left = folder / fmt::format(".big.mov.tmp-{}-0123456789ab", dead);
    write_file(left, "a write's temporary file, its lock free here");
    sweep_temps(folder);
    EXPECT_EQ(fs::exists(left), !c.swept);
    set_sweep_interval_for_testing(std::chrono::milliseconds(0));
    std::string error;
    EXPECT_TRUE(whole_file::write(folder / "notes.txt", "new", &error)) << error;
    EXPECT_EQ(fs::exists(left), !c.swept);
  }
  // A real FUSE mount, when bindfs is installed: a live writer's file, held through the mount,
  // stays when the folder itself is written.
  if (::geteuid() == 0 && ::access("/usr/bin/bindfs", X_OK) == 0) {
    set_fs_type_for_testing({});
    const fs::path real = dir / "real", mounted = dir / "mounted";
    fs::create_directories(real);
    fs::create_directories(mounted);
    if (std::system(fmt::format("bindfs '{}' '{}' 2>/dev/null", real.string(), mounted.string()).c_str()) == 0) {
      auto held = HeldTemp::create(mounted, ".clip.mov");
      ASSERT_TRUE(held);
      const fs::path same = real / held->path().filename();
      ASSERT_TRUE(fs::exists(same));
      set_sweep_interval_for_testing(std::chrono::milliseconds(0));
      EXPECT_TRUE(whole_file::write(mounted / "notes.txt", "through the mount"));
      EXPECT_TRUE(fs::exists(same)) << "a live write's file was swept";
      held.reset();
      [[maybe_unused]] int r = std::system(fmt::format("fusermount -u '{}' 2>/dev/null || umount '{}'", mounted.string(), mounted.string()).c_str());
    }
  }
}

// The other side of the mount: a writer through FUSE holds a lock the folder itself does not
// see (it is local to the mount), so a write through the folder, where locks are trusted,
// found the live file's lock free and swept it ("rename failed" at the end of a 300 MB
// write). Told here by the file system type and a lock only the mount's side holds.
TEST_F(WholeFile, ALiveWriteThroughAMountIsNotSweptFromTheFolderItself) {
  const fs::path folder = dir / "clips";
  fs::create_directories(folder);
  struct Case {
    const char* name;
    long type;
  } cases[] = {{"FUSE", 0x65735546}, {"NFS", 0x6969}, {"CIFS", 0xFF534D42L}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_fs_type_for_testing([&](const fs::path&) { return c.type; });
    set_lock_for_testing([](int, int) { return 0; });  // held on the mount's side only
    auto held = HeldTemp::create(folder, ".clip.mov", ".mov");
    ASSERT_TRUE(held);
    set_lock_for_testing({});
    set_fs_type_for_testing({});
    set_sweep_interval_for_testing(std::chrono::milliseconds(0));
    std::string error;
    EXPECT_TRUE(whole_file::write(folder / "notes.txt", "through the folder itself", &error)) << error;
    sweep_temps(folder);
    sweep_temps(folder, ".clip.mov");
    EXPECT_TRUE(fs::exists(held->path())) << "a live write's file was swept: " << held->path();
    // The writer ends normally: its file is its own to rename or remove.
    const fs::path path = held->path();
    held.reset();
    fs::remove(path);
  }
  // A killed writer's file where locks are trusted still goes.
  const fs::path left = folder / fmt::format(".big.mov.tmp-{}-0123456789ab", dead_pid());
  write_file(left, "left by a killed writer");
  sweep_temps(folder);
  EXPECT_FALSE(fs::exists(left));
}

// A name of 230 bytes (76 Vietnamese letters with tone marks) could no longer be overwritten:
// the temporary name added 1 + 5 + pid + 1 + 12 bytes ("File name too long"). The lead
// gives way, the studio's part stays exact, the same for every writer, so a sweep still
// finds a killed writer's file.
TEST_F(WholeFile, LongNamesFitTheNameLimitAndAreStillSwept) {
  std::string stem;
  for (int i = 0; i < 76; ++i) stem += "ặ";
  const std::string name = stem + ".txt";
  ASSERT_EQ(name.size(), 232u);
  const fs::path file = dir / name;
  write_file(file, "old");
  std::string error;
  EXPECT_TRUE(whole_file::write(file, "new", &error)) << error;
  EXPECT_EQ(read_file(file), "new");
  const fs::path store = dir / (stem + ".json");
  EXPECT_TRUE(json_store::write(store, {{"a", 1}}, {}, &error)) << error;
  EXPECT_TRUE(json_store::write(store, {{"a", 2}}, {}, &error)) << error;
  EXPECT_EQ(json_store::load_object(store)["a"], 2);
  std::string exported;
  try {
    TempBeside temp(dir / (stem + ".mp3"));
    EXPECT_LE(temp.path().filename().string().size(), 255u);
    EXPECT_TRUE(temp.path().filename().string().ends_with(".mp3"));
    write_file(temp.path(), "audio");
    temp.commit();
  } catch (const std::exception& e) {
    exported = e.what();
  }
  EXPECT_EQ(exported, "");
  EXPECT_EQ(read_file(dir / (stem + ".mp3")), "audio");

  auto held = HeldTemp::create(dir.path(), "." + name);
  ASSERT_TRUE(held);
  const std::string temp = held->path().filename().string();
  EXPECT_LE(temp.size(), 255u);
  EXPECT_TRUE(parse_temp_name(temp)) << temp;
  EXPECT_TRUE(temp.starts_with(".ặặ")) << temp;
  // Cut at a whole letter: the lead is valid UTF-8.
  const std::string lead = temp.substr(0, temp.rfind(".tmp-"));
  EXPECT_EQ((lead.size() - 1) % 3, 0u) << lead;
  held.reset();
  // A killed store writer's file of that name goes at the next write of the store.
  const pid_t dead = dead_pid();
  const fs::path left = dir / fmt::format("{}.tmp-{}-00ff00ff00ff", temp_lead(dir.path(), store.filename().string()), dead);
  write_file(left, "{");
  set_sweep_interval_for_testing(std::chrono::milliseconds(0));
  EXPECT_TRUE(json_store::write(store, {{"a", 3}}, {}, &error)) << error;
  EXPECT_FALSE(fs::exists(left));
  sweep_temps(dir.path());
  std::vector<std::string> expected = {name, stem + ".json", stem + ".mp3"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
}

// Names of an older build (no lock was held) look like what users name with dates:
// ".budget.tmp-2024-12.txt" was swept as one when no process 2024 ran. Such names go only in
// the studio's own folders; in a folder the user chose, only a free lock of the current
// shape is ours.
TEST_F(WholeFile, OlderNamesAreSweptOnlyInTheStudiosOwnFolders) {
  const pid_t dead = dead_pid();
  const std::vector<std::string> users = {".budget.tmp-2024-12.txt", ".budget.tmp-2024-1231.txt",
                                          fmt::format(".budget.tmp-{}-12.txt", dead),
                                          fmt::format(".notes.txt.tmp-{}-0", dead)};
  const std::string ours = fmt::format(".notes.txt.tmp-{}-00ff00ff00ff", dead);
  const fs::path chosen = dir / "Documents", cache = dir / ".cache", output = cache / "merged_output";
  for (const auto& folder : {chosen, output}) {
    fs::create_directories(folder);
    for (const auto& n : users) write_file(folder / n, "kept");
    write_file(folder / ours, "left");
  }
  add_studio_folder(cache);
  set_sweep_interval_for_testing(std::chrono::milliseconds(0));
  std::string error;
  EXPECT_TRUE(whole_file::write(chosen / "notes.txt", "new", &error)) << error;
  std::vector<std::string> kept = users;
  kept.push_back("notes.txt");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(chosen), kept);
  sweep_temps(output);
  for (const auto& n : {users[2], users[3]}) EXPECT_FALSE(fs::exists(output / n)) << n;
  EXPECT_FALSE(fs::exists(output / ours));
}

// A store's temporary file left by a studio killed while the others of the folder run was
// swept only at a store's first use in a process: it stayed until every studio restarted.
// The store's writes sweep now and then, as the other writers do.
TEST_F(WholeFile, AStoreSweepsWhatAKilledStudioLeftWhenItWrites) {
  const fs::path store = dir / "bots.json";
  std::string error;
  ASSERT_TRUE(json_store::write(store, json_store::json::array(), {}, &error)) << error;
  const pid_t dead = dead_pid();
  const fs::path left = dir / fmt::format("bots.json.tmp-{}-00ff00ff00ff", dead);
  write_file(left, "[");
  const fs::path held = dir / fmt::format("bots.json.tmp-{}-0123456789ab", dead);  // a live writer elsewhere
  write_file(held, "[");
  const int lock = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  set_sweep_interval_for_testing(std::chrono::milliseconds(0));
  ASSERT_TRUE(json_store::update(store, json_store::json::array(), [](json_store::json& j) {
    j.push_back(1);
    return true;
  }, {}, &error)) << error;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(held));
  ::close(lock);
}

// Names a direct write takes: one of exactly NAME_MAX bytes whose only dot is near its start
// (the "extension" the temporary name kept whole was most of it), one of 4-byte emoji, and a
// file whose folder's path leaves no room for the longer temporary name (the target's path
// fits PATH_MAX, the temporary file's did not): each was refused "File name too long".
TEST_F(WholeFile, NamesADirectWriteTakesAreSaved) {
  std::string early_dot = "Interview. ";
  while (early_dot.size() < 255) early_dot += 'x';
  std::string emoji;
  for (int i = 0; i < 63; ++i) emoji += "\xF0\x9F\x8E\xAC";  // 🎬
  emoji += "abc";
  ASSERT_EQ(early_dot.size(), 255u);
  ASSERT_EQ(emoji.size(), 255u);
  // A folder of 4080 bytes: "notes.txt" fits beside it, ".notes.txt.tmp-…" does not.
  fs::path deep = dir.path();
  while (deep.string().size() < 4080) {
    const std::size_t left = 4080 - deep.string().size() - 1;
    deep /= std::string(std::min<std::size_t>(left < 1 ? 1 : left, 200), 'd');
  }
  fs::create_directories(deep);
  ASSERT_EQ(deep.string().size(), 4080u);
  struct Case {
    const char* name;
    fs::path file;
  } cases[] = {
      {"NAME_MAX bytes, a dot near the start", dir / early_dot},
      {"NAME_MAX bytes of 4-byte emoji", dir / emoji},
      {"a folder path near PATH_MAX", deep / "notes.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.file, "old");
    std::string error;
    EXPECT_TRUE(whole_file::write(c.file, "new", &error)) << error;
    EXPECT_EQ(read_file(c.file), "new");
    std::string exported;
    try {
      TempBeside temp(c.file);
      write_file(temp.path(), "exported");
      temp.commit();
    } catch (const std::exception& e) {
      exported = e.what();
    }
    if (std::string_view(c.name) != "a folder path near PATH_MAX") {  // a tool takes no longer path either
      EXPECT_EQ(exported, "");
      EXPECT_EQ(read_file(c.file), "exported");
    }
    const fs::path store = c.file.parent_path() / (c.file.filename().string().substr(0, 250) + ".json");
    EXPECT_TRUE(json_store::write(store, {{"a", 1}}, {}, &error)) << error;
    EXPECT_TRUE(json_store::write(store, {{"a", 2}}, {}, &error)) << error;
    EXPECT_EQ(json_store::load_object(store)["a"], 2);
  }
}

// A lead cut to fit the name limit is cut at a whole letter: a decomposed "é" (e and U+0301)
// keeps its accent or goes whole, an emoji its skin tone or variation selector.
TEST_F(WholeFile, ALeadIsCutAtAWholeLetter) {
  struct Case {
    const char* name;
    std::string letter;  // what the lead repeats
    std::size_t base;    // bytes of the letter's first character
  } cases[] = {
      {"e and a combining acute", "e\xCC\x81", 1},
      {"a thumb and a skin tone", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 4},
      {"a heart and a variation selector", "\xE2\x9D\xA4\xEF\xB8\x8F", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string lead = ".";
    while (lead.size() < 300) lead += c.letter;
    // The room ends right after the letter's first character, before its mark.
    const std::size_t room = 1 + 10 * c.letter.size() + c.base;
    const std::string cut = fit_name_lead(dir.path(), lead, 255 - room);
    EXPECT_EQ((cut.size() - 1) % c.letter.size(), 0u) << "cut inside a letter: " << cut.size() << " bytes";
    EXPECT_LE(cut.size(), room);
  }
}

// On a file system without fallocate (ext2, a FAT stick on older kernels) room was made only
// for the part past the old end: a sparse file (a disk image, a log cut with truncate) has no
// blocks under its holes, so a shorter new text written over it met the full disk halfway and
// left the file cut into old and new. Its holes are filled with what they held (zeros) first.
TEST_F(WholeFile, AnInPlaceWriteOverASparseFileOnADiskWithoutFallocateKeepsTheOldText) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to mount a small ext2 and make other users' files";
  const fs::path image = dir / "ext2.img", disk = dir / "disk";
  fs::create_directories(disk);
  if (std::system(fmt::format("truncate -s 2M '{}' && mkfs.ext2 -q -F '{}' >/dev/null 2>&1 && mount -o loop '{}' '{}' "
                              "2>/dev/null", image.string(), image.string(), image.string(), disk.string())
                      .c_str()) != 0)
    GTEST_SKIP() << "cannot mount a small ext2 here: no file system without fallocate";
  const uid_t user = 65534;
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(disk.c_str(), 0755);  // root's: the user's file is written in place
  std::string new_text;
  for (int i = 0; i < 6000; ++i) new_text += fmt::format("new line {:05}\n", i);  // 90 KB
  struct Case {
    const char* name;
    off_t length;  // the sparse file's length: 12 KB of lines and then a hole
  } cases[] = {{"longer than the new text", 512 * 1024}, {"shorter than the new text", 48 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = disk / "image.txt";
    std::string head;
    for (int i = 0; i < 800; ++i) head += fmt::format("old line {:05}\n", i);  // 12 KB on blocks of their own
    write_file(file, head);
    ASSERT_EQ(::truncate(file.c_str(), c.length), 0);
    ::chown(file.c_str(), user, user);
    const std::string old_text = read_file(file);
    fill(disk / "filler");
    const std::string full = as_user(user, [&] {
      std::string error;
      const bool ok = whole_file::write(file, new_text, &error);
      return fmt::format("{}|{}", ok, error);
    });
    EXPECT_EQ(full, "false|write failed: No space left on device");
    const std::string now = read_file(file);
    EXPECT_TRUE(now == old_text) << "the old text was written over: " << now.substr(0, 40);
    fs::remove(disk / "filler");
    fs::remove(file);
  }
  ::umount2(disk.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace calderix
