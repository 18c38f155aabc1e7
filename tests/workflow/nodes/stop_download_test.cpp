// Stopping a run while its download node waits on the local API: the studio's yt-dlp for
// that call ends too and leaves nothing in .cache/downloads. The node, the real server and
// a real yt-dlp against a slow loopback site, through the whole path.
#include "fakes/fake_video_site.h"
#include "nodes_support.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace calderix::workflow::testing {
namespace {

namespace fs = std::filesystem;
using calderix::testing::child_processes;
using calderix::testing::files_in;

template <typename F>
bool eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class StopDownload : public LocalApiTest {};

TEST_F(StopDownload, StoppingTheRunEndsTheStudiosYtDlpAndLeavesNoFile) {
  const fs::path clip = tmp_.path() / "clip.mp4";
  auto made = process::run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=64x48:r=10:d=0.5", "-c:v",
                                      "libx264", "-pix_fmt", "yuv420p", clip.string()});
  ASSERT_TRUE(made.ok()) << made.err;
  calderix::testing::SlowVideoFile site(calderix::testing::read_file(clip));
  Flow f;
  f.services.api_base = services_.api_base;
  f.services.respond = services_.respond;
  auto& download = f.add("video_download");
  auto& source = f.emit(site.url());
  f.connect(source, "value", download, "url");
  EngineOptions o;
  o.debug_lines = false;
  o.services = f.services.build();
  WorkflowEngine engine(f.nodes, f.connections, ProgressCallback{}, LogCallback{}, o);
  // Children that were there before (the helper Python's process pools start in tests that
  // ran earlier in this program, which lives as long as it does) are no yt-dlp of this run.
  const std::vector<int> before = child_processes();
  auto new_children = [&] {
    std::vector<int> now = child_processes();
    std::erase_if(now, [&](int pid) { return std::find(before.begin(), before.end(), pid) != before.end(); });
    return now;
  };
  ASSERT_TRUE(engine.start());
  const fs::path downloads = tmp_.path() / ".cache/downloads";
  ASSERT_TRUE(eventually([&] { return files_in(downloads) > 0; })) << "yt-dlp wrote nothing";
  ASSERT_FALSE(new_children().empty());
  engine.cancel();
  engine.wait();
  EXPECT_TRUE(eventually([&] { return new_children().empty(); })) << "the studio's yt-dlp still runs";
  EXPECT_TRUE(eventually([&] { return files_in(downloads) == 0; }));
  for (const auto& e : fs::directory_iterator(downloads)) ADD_FAILURE() << "left behind: " << e.path();
}

}  // namespace
}  // namespace calderix::workflow::testing
