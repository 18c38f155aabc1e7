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

}  // namespace
}  // namespace calderix
