/*
 * Keeps a streaming HTTP read open per stream id and turns its bytes into handler calls.
 * start_stream registers an entry, read passes the body pieces to an EventReader, and the reader
 * calls back with whole events, which go to the put or patch handler. Threads share the registry
 * and the entry's atomic running flag: stop_stream lowers the flag, the reading thread notices it
 * between lines, and start_stream then removes the entry. The mutex guards the registry and is not
 * held while reading or inside a handler.
 */
#include "core/sheets/firebase_realtime.h"

#include <fmt/format.h>

#include <chrono>

#include "core/sheets/firebase_config.h"
#include "core/util/http_client.h"
#include "core/util/json_fields.h"
#include "core/util/json_limits.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace calderix::sheets {

namespace {

// Server-sent events, line by line: an event type and a data buffer, processed at the
// blank line that ends the event.
class EventReader {
 public:
  using Dispatch = std::function<void(const std::string& type, const std::string& data)>;
  explicit EventReader(Dispatch dispatch) : dispatch_(std::move(dispatch)) {}

  // Feeds a piece of the body; `keep_going` is asked before each line and stops the reading.
  bool feed(std::string_view chunk, const std::function<bool()>& keep_going) {
    // Pieces may break anywhere, so an unfinished line waits here: after "event: pu" nothing is
    // handled, and "t" with a newline then completes it to "event: put".
    pending_.append(chunk);
    size_t start = 0;
    for (size_t nl = pending_.find('\n', start); nl != std::string::npos; nl = pending_.find('\n', start)) {
      std::string line = text::strip(std::string_view(pending_).substr(start, nl - start));
      start = nl + 1;
      if (!keep_going()) return false;
      handle(line);
    }
    pending_.erase(0, start);
    return keep_going();
  }

 private:
  void handle(const std::string& line) {
    if (line.empty()) {
      // An event without a type or without data is dropped, and both are reset either way so that
      // nothing carries over into the next event.
      if (type_ && !data_.empty()) dispatch_(*type_, data_);
      type_.reset();
      data_.clear();
    } else if (line.rfind("event:", 0) == 0) {
      type_ = text::strip(line.substr(6));
    } else if (line.rfind("data:", 0) == 0) {
      data_ += text::strip(line.substr(5));
    }
  }

  Dispatch dispatch_;
  std::string pending_;
  std::optional<std::string> type_;
  std::string data_;
};

}  // namespace

void FirebaseRealtimeStream::start_stream(const std::string& path, const std::string& stream_id, StreamHandler on_put,
                                          StreamHandler on_patch) {
  if (!is_firebase_configured()) {
    log::console("[FirebaseStream] Not configured, skipping stream");
    return;
  }
  auto config = get_firebase_config();
  auto entry = std::make_shared<Entry>();
  entry->path = path;
  entry->on_put = std::move(on_put);
  entry->on_patch = std::move(on_patch);
  {
    // Check and insert share one lock, so two threads starting the same id cannot both pass. It is
    // released before the read, which would otherwise block stop_stream for the stream's whole
    // life.
    std::lock_guard lock(mutex_);
    if (streams_.count(stream_id)) {
      log::consolef("[FirebaseStream] Stream {} already running", stream_id);
      return;
    }
    streams_[stream_id] = entry;
  }
  log::consolef("[FirebaseStream] Starting stream: {} -> {}", stream_id, path);
  const std::string url = config.database_url + "/" + path + ".json?auth=" + http::url_encode(config.api_key);
  read(stream_id, entry, url, config.api_key);
  {
    std::lock_guard lock(mutex_);
    // Only this call's own entry is removed, matched by pointer and not by id alone.
    auto it = streams_.find(stream_id);
    if (it != streams_.end() && it->second == entry) streams_.erase(it);
  }
  log::consolef("[FirebaseStream] Stream {} stopped", stream_id);
}

void FirebaseRealtimeStream::read(const std::string& stream_id, const std::shared_ptr<Entry>& entry,
                                  const std::string& url, const std::string& key) {
  EventReader reader([&](const std::string& type, const std::string& data) {
    if (type == "cancel") {
      log::consolef("[FirebaseStream] Access denied for {}", stream_id);
      // Makes keep_going false, so feed returns false at its next check and the stream winds down
      // as it does after stop_stream.
      entry->running = false;
      return;
    }
    if (type != "put" && type != "patch") return;
    auto parsed = json_limits::parse(data, json_limits::MAX_DEPTH).value;
    if (!parsed) {
      log::console("[FirebaseStream] Invalid JSON: " + text::left(data, 100));
      return;
    }
    if (!parsed->is_object()) return;
    std::string where = jf::string_or(*parsed, "path", "/");
    log::consolef("[FirebaseStream] Event: {} at {}", type, where);
    const StreamHandler& handler = type == "put" ? entry->on_put : entry->on_patch;
    if (!handler) return;
    // A handler that throws loses only this event; the stream reads on.
    try {
      handler(where, jf::value_or(*parsed, "data", nullptr));
    } catch (const std::exception& e) {
      log::console(std::string("[FirebaseStream] Process error: ") + e.what());
    }
  });
  auto keep_going = [&] { return entry->running.load(); };
  try {
    http::Request req = http::Request::get(url);
    req.set_header("Accept", "text/event-stream");
    req.set_header("Cache-Control", "no-cache");
    req.timeouts(std::chrono::seconds(30), std::chrono::milliseconds(0));
    if (!key.empty()) req.redact.push_back(key);
    auto res = http::stream(req, [&](std::string_view chunk) { return reader.feed(chunk, keep_going); });
    if (res.status != 200) log::consolef("[FirebaseStream] Error: {}", res.status);
  } catch (const http::Error& e) {
    // A requested stop surfaces as a Cancelled error, so with the flag down this is the normal end
    // and is not logged as an error.
    if (e.transport_kind() == http::ErrorKind::Cancelled && !entry->running) return;  // asked to stop
    log::consolef("[FirebaseStream] Error in stream {}: {}", stream_id, e.what());
  } catch (const std::exception& e) {
    log::consolef("[FirebaseStream] Error in stream {}: {}", stream_id, e.what());
  }
}

void FirebaseRealtimeStream::stop_stream(const std::string& stream_id) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  // Only the flag changes; the entry stays in the map until start_stream erases it, so a new start
  // under this id is refused until then.
  it->second->running = false;
  log::consolef("[FirebaseStream] Stopping stream: {}", stream_id);
}

void FirebaseRealtimeStream::stop_all_streams() {
  std::vector<std::string> ids;
  {
    // The ids are copied first because stop_stream locks the same non-recursive mutex. A stream
    // that ends in between is simply not found there.
    std::lock_guard lock(mutex_);
    for (auto& [id, e] : streams_) ids.push_back(id);
  }
  for (auto& id : ids) stop_stream(id);
}

bool FirebaseRealtimeStream::is_stream_active(const std::string& stream_id) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(stream_id);
  return it != streams_.end() && it->second->running;
}

bool FirebaseRealtimeStream::is_stream_registered(const std::string& stream_id) const {
  std::lock_guard lock(mutex_);
  return streams_.count(stream_id) > 0;
}

FirebaseRealtimeStream& firebase_realtime() {
  static FirebaseRealtimeStream service;
  return service;
}

}  // namespace calderix::sheets
