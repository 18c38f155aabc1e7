#pragma once
// Follows a path of the user's Firebase Realtime Database through its streaming REST read
// (server-sent events) and hands put and patch events to the caller's handlers.
//
// start_stream blocks until its stream ends, so callers run it on a worker; the handlers
// are called on that worker, between lines (a screen marshals them to its own thread).
// The registry of streams is shared by every thread under one lock. The streaming address
// carries the API key, so it is never printed.
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace calderix::sheets {

using json = nlohmann::ordered_json;

// (path relative to the streamed path, "/" for the whole; data, null where a value went)
using StreamHandler = std::function<void(const std::string& path, const json& data)>;

class FirebaseRealtimeStream {
 public:
  // Opens the stream and reads it until it ends (a refusal, a cancel event, stop_stream,
  // a dropped connection). Does nothing when Firebase is not configured or the id runs.
  void start_stream(const std::string& path, const std::string& stream_id, StreamHandler on_put = {},
                    StreamHandler on_patch = {});
  // Asks the stream to stop; its reading ends when the next line arrives.
  void stop_stream(const std::string& stream_id);
  void stop_all_streams();
  // Registered and not asked to stop.
  bool is_stream_active(const std::string& stream_id) const;
  // Registered at all (a stopping stream stays so until its reading ends).
  bool is_stream_registered(const std::string& stream_id) const;

 private:
  struct Entry {
    std::string path;
    std::atomic<bool> running{true};
    StreamHandler on_put;
    StreamHandler on_patch;
  };
  void read(const std::string& stream_id, const std::shared_ptr<Entry>& entry, const std::string& url,
            const std::string& key);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> streams_;
};

// The one stream service of the process.
FirebaseRealtimeStream& firebase_realtime();

}  // namespace calderix::sheets
