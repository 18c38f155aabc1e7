/*
 * Plays a video site's caption lookup over a FakeServer and, separately, a download that trickles.
 * The watch page hands out a player key, the player endpoint checks that key and lists the
 * requested video's caption tracks, and each track's address leads back to the timed-text route.
 * The videos and the blocking mode are shared between the test and the server's threads under one
 * mutex, so a test can change them between requests.
 */
#include "fakes/fake_video_site.h"

#include "core/api/html.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

namespace calderix::testing {

std::string timed_text_xml(const std::vector<std::tuple<double, double, std::string>>& cues) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><transcript>";
  for (const auto& [start, dur, text] : cues)
    out += fmt::format("<text start=\"{}\" dur=\"{}\">{}</text>", start, dur, api::html_escape(text));
  return out + "</transcript>";
}

FakeVideoSite::FakeVideoSite() {
  // The handlers capture this, which works because server_ is the last member: it is destroyed
  // first and stops its threads before videos_ and mutex_ go away.
  server_.on("GET", "/watch", [this](const RecordedRequest& r) { return watch(r); });
  server_.on("POST", "/youtubei/v1/player", [this](const RecordedRequest& r) { return player(r); });
  server_.on("GET", "/api/timedtext", [this](const RecordedRequest& r) { return timed_text(r); });
}

void FakeVideoSite::add(FakeVideo video) {
  std::lock_guard lock(mutex_);
  std::string id = video.id;
  videos_[id] = std::move(video);
}

void FakeVideoSite::block(Block how) {
  std::lock_guard lock(mutex_);
  block_ = how;
}

Answer FakeVideoSite::watch(const RecordedRequest&) {
  std::lock_guard lock(mutex_);
  if (block_ == Block::TooManyRequests) return Answer::text("Too Many Requests", 429);
  if (block_ == Block::ConsentPage)
    return Answer::text("<html><form action=\"https://consent.youtube.com/s\" method=\"POST\"></form></html>")
        .type("text/html");
  // The key must stay equal to the one player checks. BotCheck gets this normal page too, since
  // that block shows only in the player answer.
  return Answer::text("<html><script>var ytcfg={\"INNERTUBE_API_KEY\":\"fake-key_1\",\"X\":1};</script></html>")
      .type("text/html");
}

Answer FakeVideoSite::player(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  if (block_ == Block::TooManyRequests) return Answer::text("Too Many Requests", 429);
  if (r.param("key") != "fake-key_1") return Answer::text("bad key", 400);
  auto body = r.json();
  std::string id = body.is_object() ? body.value("videoId", "") : "";
  // Checked before the lookup, so even an unknown id gets the bot answer.
  if (block_ == Block::BotCheck)
    return Answer::json({{"playabilityStatus",
                          {{"status", "LOGIN_REQUIRED"}, {"reason", "Sign in to confirm you're not a bot"}}}});
  auto it = videos_.find(id);
  if (it == videos_.end())
    return Answer::json({{"playabilityStatus", {{"status", "ERROR"}, {"reason", "This video is unavailable"}}}});
  const FakeVideo& v = it->second;
  nlohmann::ordered_json out = {{"playabilityStatus", {{"status", v.playability}}}};
  if (!v.reason.empty()) out["playabilityStatus"]["reason"] = v.reason;
  if (v.captions) {
    nlohmann::ordered_json tracks = nlohmann::ordered_json::array();
    for (const auto& t : v.tracks) {
      // The address asks for fmt=srv3, which timed_text refuses with 400, so a client has to drop
      // or change that parameter before fetching.
      nlohmann::ordered_json track = {
          {"baseUrl", fmt::format("{}/api/timedtext?v={}&lang={}&fmt=srv3", server_.base_url(), v.id, t.code)},
          {"name", {{"runs", {{{"text", t.name}}}}}},
          {"languageCode", t.code},
          {"isTranslatable", t.translatable}};
      if (t.generated) track["kind"] = "asr";
      tracks.push_back(track);
    }
    // These two languages are offered whatever the tracks hold; asking for one missing from a
    // track's translated map gives 404.
    out["captions"] = {{"playerCaptionsTracklistRenderer",
                        {{"captionTracks", tracks},
                         {"translationLanguages",
                          {{{"languageCode", "ja"}, {"languageName", {{"simpleText", "Japanese"}}}},
                           {{"languageCode", "vi"}, {"languageName", {{"simpleText", "Vietnamese"}}}}}}}}};
  }
  return Answer::json(out);
}

Answer FakeVideoSite::timed_text(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  if (block_ == Block::TooManyRequests) return Answer::text("Too Many Requests", 429);
  if (r.param("fmt") == "srv3") return Answer::text("srv3 is not served here", 400);
  auto it = videos_.find(r.param("v"));
  if (it == videos_.end()) return Answer::text("no such video", 404);
  for (const auto& t : it->second.tracks) {
    // With duplicate codes the first track decides, as each branch below returns.
    if (t.code != r.param("lang")) continue;
    std::string tlang = r.param("tlang");
    if (tlang.empty()) return Answer::text(t.timed_text).type(t.timed_text.starts_with("{") ? "application/json" : "text/xml");
    auto tr = t.translated.find(tlang);
    if (tr == t.translated.end()) return Answer::text("no translation", 404);
    return Answer::text(tr->second).type("text/xml");
  }
  return Answer::text("no such track", 404);
}

SlowVideoFile::SlowVideoFile(std::string head) {
  server_.on("GET", "/slow.mp4", [head = std::move(head), stop = stop_](const RecordedRequest&) {
    // Shared because std::function may copy the callback: the copies must see the same flag, while
    // each request gets its own.
    auto first = std::make_shared<bool>(true);
    // 50u << 20 declares 52,428,800 bytes. At 16 KiB per 50 ms, about 320 KiB/s, the whole body
    // would take some 160 seconds.
    return Answer::sized_from(50u << 20, [head, stop, first]() -> std::optional<std::string> {
             if (*stop) return std::nullopt;
             if (std::exchange(*first, false)) return head;
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             return std::string(16 * 1024, '\0');
           })
        .type("video/mp4");
  });
}

// Set before server_ is destroyed, so a body still being sent ends at its next pull.
SlowVideoFile::~SlowVideoFile() { *stop_ = true; }

}  // namespace calderix::testing
