#pragma once
// The video site as the transcript client sees it, on 127.0.0.1: a watch page carrying the
// player key, the player endpoint's caption track list and the timed-text files (with
// translations through tlang). Videos, blocking and answers are scripted per test.
#include "fakes/fake_server.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace calderix::testing {

struct FakeTrack {
  std::string code;  // "en"
  std::string name;  // "English"
  bool generated = false;
  bool translatable = false;
  std::string timed_text;                         // XML or JSON body
  std::map<std::string, std::string> translated;  // tlang -> timed text
};

struct FakeVideo {
  std::string id;
  std::string playability = "OK";  // "ERROR", "LOGIN_REQUIRED", ...
  std::string reason;
  bool captions = true;  // false: the player answer has no captions (transcripts disabled)
  std::vector<FakeTrack> tracks;
};

// "<transcript><text start=.. dur=..>..</text>...</transcript>" with the texts XML-escaped.
std::string timed_text_xml(const std::vector<std::tuple<double, double, std::string>>& cues);

class FakeVideoSite {
 public:
  enum class Block { None, TooManyRequests, ConsentPage, BotCheck };

  FakeVideoSite();
  void add(FakeVideo video);
  void block(Block how);
  std::string base_url() const { return server_.base_url(); }
  int port() const { return server_.port(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  FakeServer& server() { return server_; }

 private:
  Answer watch(const RecordedRequest& r);
  Answer player(const RecordedRequest& r);
  Answer timed_text(const RecordedRequest& r);

  mutable std::mutex mutex_;
  std::map<std::string, FakeVideo> videos_;
  Block block_ = Block::None;
  FakeServer server_;
};

// One video file served slowly (its first bytes, then 16 KiB every 50 ms of a declared
// 50 MiB), so a real yt-dlp stays mid-download until the test is done with it.
class SlowVideoFile {
 public:
  explicit SlowVideoFile(std::string head);
  ~SlowVideoFile();
  std::string url() const { return server_.base_url() + "/slow.mp4"; }

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  FakeServer server_;
};

}  // namespace calderix::testing
