// Moves that meet in one output folder (a scheduled run beside a manual one, a loop's
// downloads) each end under a name of their own, whether the folder is on the same file
// system as the source or on another one (a USB stick, a second disk), where the file is
// copied before it takes its name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/test_support.h"
#include "workflow/nodes/local_api.h"

namespace calderix::workflow::testing {
namespace {

namespace fs = std::filesystem;
using calderix::testing::read_file;
using calderix::testing::TempDir;
using calderix::testing::write_file;

dev_t device_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

struct Folder {
  const char* name;
  bool other_file_system;
};

class ConcurrentMoves : public ::testing::TestWithParam<Folder> {};

TEST_P(ConcurrentMoves, EachFileKeepsANameOfItsOwn) {
  TempDir sources;
  fs::path folder;
  std::unique_ptr<TempDir> beside;
  std::error_code ec;
  if (GetParam().other_file_system) {
    folder = fs::path("/dev/shm") / ("calderix-moves-" + std::to_string(::getpid()));
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    if (ec || device_of(folder) == 0 || device_of(folder) == device_of(sources.path())) {
      fs::remove_all(folder, ec);
      GTEST_SKIP() << "/dev/shm is not another file system than " << sources.path() << " here";
    }
  } else {
    beside = std::make_unique<TempDir>();
    folder = beside->path() / "out";
  }

  constexpr int kMoves = 8;
  std::vector<fs::path> files;
  std::vector<std::string> contents;
  for (int i = 0; i < kMoves; ++i) {
    // 3 MB apiece, so the copies across file systems overlap; one small one among them.
    const std::string body = i == 3 ? std::string("small ") + char('a' + i) : std::string(3 << 20, char('a' + i));
    files.push_back(sources.path() / ("src" + std::to_string(i)) / "clip.mp4");
    fs::create_directories(files.back().parent_path());
    write_file(files.back(), body);
    contents.push_back(body);
  }

  std::vector<fs::path> ends(kMoves);
  std::vector<std::string> errors(kMoves);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kMoves; ++i)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kMoves) std::this_thread::yield();  // all start together
      try {
        ends[i] = local_api::move_numbered(files[i], folder, "clip.mp4");
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  for (auto& t : threads) t.join();

  std::set<fs::path> names;
  for (int i = 0; i < kMoves; ++i) {
    ASSERT_EQ(errors[i], "") << "move " << i;
    names.insert(ends[i]);
    EXPECT_FALSE(fs::exists(files[i])) << "the source of move " << i << " stays";
    ASSERT_TRUE(fs::exists(ends[i])) << ends[i];
    EXPECT_TRUE(read_file(ends[i]) == contents[i]) << "move " << i << " ended as " << ends[i]
                                                    << " holding another move's file";
  }
  EXPECT_EQ(names.size(), std::size_t(kMoves)) << "two moves said they ended under one name";
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.insert(e.path().filename().string());
  std::set<std::string> expected{"clip.mp4"};
  for (int n = 1; n < kMoves; ++n) expected.insert("clip_" + std::to_string(n) + ".mp4");
  EXPECT_EQ(left, expected) << "the folder holds the numbered names and nothing else";
  if (GetParam().other_file_system) fs::remove_all(folder, ec);
}

// A source in a folder the user may not write (a shared or read-only folder) cannot be moved:
// the move fails and the file is in one place only, where it was, not also copied under a
// name of the output folder (which every retry would number again).
TEST(MoveNumbered, ASourceThatCannotBeRemovedIsNotAlsoLeftInTheFolder) {
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::all);  // the other user reaches both folders
  const fs::path kept = tmp.path() / "shared";
  const fs::path file = kept / "clip.mp4";
  fs::create_directories(kept);
  write_file(file, "the only copy");
  fs::permissions(file, fs::perms::all);
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const fs::path folder = tmp.path() / "out";
  // Root removes files anywhere: the user is "nobody" then.
  const std::string error = calderix::testing::as_user(::geteuid() == 0 ? 65534 : ::geteuid(), [&] {
    try {
      return "moved to " + local_api::move_numbered(file, folder, "clip.mp4").string();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  fs::permissions(kept, fs::perms::all);
  EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
  EXPECT_EQ(read_file(file), "the only copy");
  std::vector<std::string> left;
  if (fs::exists(folder))
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << "the output folder holds " << left.front() << " beside the kept source";
}

INSTANTIATE_TEST_SUITE_P(Folders, ConcurrentMoves,
                         ::testing::Values(Folder{"OtherFileSystem", true}, Folder{"SameFileSystem", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace calderix::workflow::testing
