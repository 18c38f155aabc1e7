// A merged or downloaded file that cannot reach the user's folder (a full disk, a folder the
// user may not write, a path through a file) is a failed node in a real run: `success` is
// false, the cause and where the file was left are in its result and the run's log, an If on
// `success` takes its false branch, and the file stays where it was, whole.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "nodes_support.h"
#include "workflow/values.h"

namespace calderix::workflow::testing {
namespace {

namespace fs = std::filesystem;
using calderix::testing::as_user;

class MoveFailures : public LocalApiTest {
 public:
  void SetUp() override {
    LocalApiTest::SetUp();
    fs::permissions(tmp_.path(), fs::perms::all);  // the child user reaches every case
  }
  void TearDown() override {
    for (const auto& m : mounted_) ::umount2(m.c_str(), MNT_DETACH);
    LocalApiTest::TearDown();
  }

  std::string clip(const std::string& name) {
    fs::path p = tmp_ / name;
    auto r = process::run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=320x240:r=10:d=0.5", "-f",
                                     "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "0.5", "-c:v", "libx264", "-pix_fmt",
                                     "yuv420p", "-c:a", "aac", p.string()});
    EXPECT_TRUE(r.ok()) << r.err;
    fs::permissions(p, fs::perms::all);
    return p.string();
  }

  // A 100 KB file system filled to its last byte but `room` bytes (whole pages), so a file
  // larger than the room goes in part way; empty when this process may not mount one.
  fs::path full_folder(const std::string& name = "full", std::uintmax_t room = 0) {
    fs::path dir = tmp_ / name;
    fs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=100k,mode=0777") != 0) return {};
    mounted_.push_back(dir);
    FILE* f = std::fopen((dir / "filler").c_str(), "wb");
    if (!f) return {};
    std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    for (char c = 'x'; std::fwrite(&c, 1, 1, f) == 1 && std::fflush(f) == 0;) {
    }
    std::fclose(f);
    if (room > 0) fs::resize_file(dir / "filler", fs::file_size(dir / "filler") - room);
    return dir;
  }

  std::vector<fs::path> mounted_;
};

struct Target {
  const char* name;
  fs::path folder;
  bool as_other_user;  // run as "nobody" when root: root writes anywhere
  const char* cause;    // the system's words for it, which the error carries
};

// Runs `node_type` (fed with `input` on `port`) with `folder` as its output folder, behind it
// an If on `success` whose false branch writes a note; gives what the run showed as JSON.
std::string run_into(Flow& f, const std::string& node_type, const std::string& port, const Json& input,
                     const fs::path& folder, const fs::path& note) {
  auto& source = f.emit(input);
  auto& node = f.add(node_type, {{"output_folder", folder.string()}, {"output_filename", "ghép.mp4"}});
  f.connect(source, "value", node, port);
  auto& branch = f.add("if_condition");
  f.connect(node, "success", branch, "condition");
  f.connect(node, node_type == "ffmpeg_merge" ? "output_path" : "video_path", branch, "data");
  auto& on_failure = f.add("write_text", {{"full_path", note.string()}});
  f.connect(branch, "false_path", on_failure, "content");
  RunResult r = f.run();
  Json shown{{"failed_nodes", r.failed_nodes},
             {"status", std::string(log_status_text(Flow::last_log(r, node).status))},
             {"message", Flow::last_log(r, node).message},
             {"result", r.outputs.count(node.id) ? Flow::out(r, node) : Json()},
             {"log", f.services.log_lines()}};
  return shown.dump();
}

void expect_failed_and_kept(const Json& shown, const std::string& output, const Target& target, const fs::path& note) {
  const fs::path& folder = target.folder;
  ASSERT_TRUE(shown.is_object()) << shown;
  EXPECT_EQ(shown["failed_nodes"], 1) << shown;
  EXPECT_EQ(shown["status"], "error") << shown;
  const Json& result = shown["result"];
  EXPECT_EQ(result["success"], "false") << result;
  ASSERT_TRUE(result[output].is_string()) << result;
  const std::string kept = result[output].get<std::string>();
  ASSERT_TRUE(fs::path(kept).is_absolute()) << kept;
  EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_GT(fs::file_size(kept), 1000u);
  const std::string error = text_of(result["error"]);
  EXPECT_NE(error.find(folder.string()), std::string::npos) << error;
  EXPECT_NE(error.find(kept), std::string::npos) << error;
  EXPECT_NE(error.find(target.cause), std::string::npos) << error;
  EXPECT_NE(shown["message"].get<std::string>().find(kept), std::string::npos) << shown["message"];
  bool logged = false;
  for (const auto& line : shown["log"])
    if (line.get<std::string>().find("Failed to move") != std::string::npos &&
        line.get<std::string>().find(kept) != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged) << shown["log"];
  EXPECT_EQ(calderix::testing::read_file(note), kept) << "the If did not take its false branch";
}

std::vector<Target> targets(MoveFailures& t, const fs::path& tmp) {
  std::vector<Target> out;
  if (fs::path full = t.full_folder(); !full.empty())
    out.push_back({"a full folder", full, false, "No space left on device"});
  else
    std::cout << "skipped (this process may not mount a small file system): a full folder\n";
  if (fs::path nearly = t.full_folder("nearly_full", 4096); !nearly.empty())
    out.push_back({"a folder with less room than the file", nearly, false, "No space left on device"});
  fs::path locked = tmp / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  out.push_back({"a folder the user may not write", locked, true, "Permission denied"});
  calderix::testing::write_file(tmp / "a_file", "not a folder");
  out.push_back({"a path through a file", tmp / "a_file" / "videos", false, "Not a directory"});
  return out;
}

uid_t user_for(const Target& t) { return t.as_other_user && ::geteuid() == 0 ? 65534 : ::geteuid(); }

TEST_F(MoveFailures, AMergeThatDoesNotReachTheFolderFailsAndSaysWhereTheFileIs) {
  const Json videos = Json::array({clip("a.mp4"), clip("b.mp4")});
  fs::create_directories(tmp_ / ".cache" / "merged_output");
  fs::permissions(tmp_ / ".cache", fs::perms::all);
  fs::permissions(tmp_ / ".cache" / "merged_output", fs::perms::all);
  const auto cases = targets(*this, tmp_.path());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Target& t = cases[i];
    SCOPED_TRACE(t.name);
    const fs::path note = tmp_ / ("merge_note_" + std::to_string(i) + ".txt");
    const std::string shown = as_user(user_for(t), [&] {
      Flow f;
      f.services.api_base = services_.api_base;
      f.services.respond = services_.respond;
      return run_into(f, "ffmpeg_merge", "video_paths", videos, t.folder, note);
    });
    expect_failed_and_kept(Json::parse(shown, nullptr, false), "output_path", t, note);
    EXPECT_FALSE(fs::exists(t.folder / "ghép.mp4"));
  }
}

TEST_F(MoveFailures, ADownloadThatDoesNotReachTheFolderFailsAndSaysWhereTheFileIs) {
  fs::path downloads = tmp_ / "downloads";
  fs::create_directories(downloads);
  fs::permissions(downloads, fs::perms::all);
  const auto cases = targets(*this, tmp_.path());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Target& t = cases[i];
    SCOPED_TRACE(t.name);
    const fs::path file = downloads / ("clip_" + std::to_string(i) + ".mp4");
    fs::copy_file(clip("source.mp4"), file, fs::copy_options::overwrite_existing);
    fs::permissions(file, fs::perms::all);
    const fs::path note = tmp_ / ("download_note_" + std::to_string(i) + ".txt");
    const std::string shown = as_user(user_for(t), [&] {
      Flow f;
      f.services.respond = [&](const http::Request&) {
        return json_reply({{"video_path", file.string()}, {"video_id", "c1"}});
      };
      return run_into(f, "video_download", "url", "https://a.test/1", t.folder, note);
    });
    expect_failed_and_kept(Json::parse(shown, nullptr, false), "video_path", t, note);
    EXPECT_TRUE(fs::exists(file));
  }
}

}  // namespace
}  // namespace calderix::workflow::testing
