// The ffmpeg_merge node's failure as the user reads it in the run log: the cause ffmpeg
// names, never its version banner (the log cuts long lines, which lost the cause).
#include <filesystem>

#include "nodes_support.h"
#include "workflow/values.h"

namespace calderix::workflow::testing {
namespace {

namespace fs = std::filesystem;

class MergeNodeErrors : public LocalApiTest {};

TEST_F(MergeNodeErrors, TheLogLineCarriesFfmpegsCause) {
  const std::string missing = (tmp_.path() / "gone.mp4").string();
  run_node(services_, "ffmpeg_merge", Json::object(), {{"video_paths", Json::array({missing})}});
  bool named = false;
  for (const auto& line : services_.log_lines()) {
    EXPECT_EQ(line.find("ffmpeg version"), std::string::npos) << line;
    EXPECT_EQ(line.find("configuration:"), std::string::npos) << line;
    if (line.find("No such file or directory") != std::string::npos) {
      named = true;
      EXPECT_LT(line.size(), 600u) << line;
    }
  }
  EXPECT_TRUE(named) << "no log line names the cause";
}

}  // namespace
}  // namespace calderix::workflow::testing
