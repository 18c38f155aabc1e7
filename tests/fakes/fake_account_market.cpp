/*
 * Imitates a workflow market over HTTP, keeping its listings in memory. The constructor registers
 * the routes, and their handlers share one State with the test-side methods. Listings enter
 * through an upload request or through add(); both call fill_ids() before storing, so list, buy
 * and delete can find them by id. Each market handler and each method that touches State holds its
 * mutex for the whole call, since requests and the test may run at once.
 */
#include "fakes/fake_account_market.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace calderix::testing {

using json = nlohmann::ordered_json;

// The helpers here take no lock themselves; the caller must already hold the mutex.
struct FakeAccountMarket::State {
  std::mutex mutex;
  std::string token;
  std::string username;
  std::vector<FakeListing> listings;
  std::vector<json> uploads;
  int next_id = 1;

  bool authorised(const RecordedRequest& r) const { return r.header("Authorization") == "Bearer " + token; }

  // The id follows from next_id alone, so a test adding listings in the same order gets the same
  // ids. The first listing is built with next_id at 2: 7919 * 2 + 104729 = 120567, and 120567 % 32
  // = 23 picks 'Z'. The arithmetic is unsigned because it overflows, and unsigned overflow wraps.
  std::string new_public_id() {
    static const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string id;
    unsigned n = 7919u * static_cast<unsigned>(next_id) + 104729u;
    for (int i = 0; i < 10; ++i) {
      id += alphabet[n % 32];
      n = n * 1103515245u + 12345u;
    }
    return id;
  }

  // Ids the caller set are kept, but a number is used up either way: after a listing with its own
  // id, the next one without gets "2".
  void fill_ids(FakeListing& l) {
    const int n = next_id++;
    if (l.id.empty()) l.id = std::to_string(n);
    if (l.public_id.empty()) l.public_id = new_public_id();
  }
};

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

json item_json(const FakeListing& l) {
  return {{"id", l.id},
          {"public_id", l.public_id},
          {"title", l.title},
          {"description", l.description},
          {"price", l.price},
          {"downloads", l.downloads},
          {"visibility", l.visibility},
          {"username", l.owner}};
}

// Anything but an object becomes an empty one, because value() throws on other JSON types;
// handlers then fall back to their defaults.
json form_or_json(const RecordedRequest& r) {
  json body = r.json();
  return body.is_object() ? body : json::object();
}

}  // namespace

FakeAccountMarket::FakeAccountMarket(std::string token, std::string username)
    : state_(std::make_shared<State>()) {
  state_->token = std::move(token);
  state_->username = std::move(username);
  // Handlers capture this shared pointer rather than the object, so State lives as long as any of
  // them does.
  auto st = state_;

  server_.on("GET", "/api/market/list.php", [st](const RecordedRequest& r) {
    std::lock_guard lock(st->mutex);
    const std::string user = r.param("user_id");
    const std::string search = r.param("search");
    const std::string mode = r.param("mode");
    json data = json::array();
    for (const auto& l : st->listings) {
      if (mode == "private") {
        // One listing by its public id, whoever owns it and however it is shown.
        std::string id = search;
        // A search of only blanks ends up empty and matches nothing, as fill_ids() leaves no
        // public id empty.
        id.erase(0, id.find_first_not_of(" \t"));
        id.erase(id.find_last_not_of(" \t") + 1);
        if (l.public_id != id) continue;
      } else {
        // Naming a user shows that user's listings whatever their visibility; without one, only
        // PUBLIC listings appear.
        if (!user.empty() && l.owner != user) continue;
        if (user.empty() && l.visibility != "PUBLIC") continue;
        if (!search.empty() && lower(l.title + " " + l.description).find(lower(search)) == std::string::npos)
          continue;
      }
      data.push_back(item_json(l));
    }
    return Answer::json({{"status", "success"}, {"data", data}});
  });

  server_.on("POST", "/api/market/upload.php", [st](const RecordedRequest& r) {
    std::lock_guard lock(st->mutex);
    if (!st->authorised(r)) return Answer::json({{"status", "error"}, {"error", "Unauthorized"}}, 401);
    const json body = form_or_json(r);
    // Recorded after the token check, so uploads() leaves out refused requests.
    st->uploads.push_back(body);
    FakeListing l;
    l.title = body.value("title", "");
    l.description = body.value("description", "");
    // A price sent as a string, such as "5", is stored as 0.
    l.price = body.contains("price") && body["price"].is_number() ? body["price"].get<double>() : 0;
    l.visibility = body.value("visibility", "PUBLIC");
    l.owner = st->username;
    if (body.contains("workflow_data") && body["workflow_data"].is_string())
      l.workflow = json::parse(body["workflow_data"].get<std::string>(), nullptr, false);
    st->fill_ids(l);
    st->listings.push_back(l);
    return Answer::json({{"status", "success"}, {"id", l.id}, {"public_id", l.public_id}});
  });

  server_.on("POST", "/api/market/buy.php", [st](const RecordedRequest& r) {
    std::lock_guard lock(st->mutex);
    if (!st->authorised(r)) return Answer::json({{"status", "error"}, {"error", "Unauthorized"}}, 401);
    const std::string item = form_or_json(r).value("item_id", "");
    for (auto& l : st->listings) {
      // Either id buys the item, whereas delete accepts the public id alone.
      if (l.public_id != item && l.id != item) continue;
      ++l.downloads;
      return Answer::json({{"status", "success"}, {"workflow_data", l.workflow.dump()}});
    }
    return Answer::json({{"status", "error"}, {"error", "Item not found"}});
  });

  server_.on("POST", "/api/market/delete.php", [st](const RecordedRequest& r) {
    std::lock_guard lock(st->mutex);
    if (!st->authorised(r)) return Answer::json({{"status", "error"}, {"error", "Unauthorized"}}, 401);
    const std::string id = form_or_json(r).value("public_id", "");
    // A missing listing and another owner's get the same answer.
    auto it = std::find_if(st->listings.begin(), st->listings.end(), [&](const FakeListing& l) {
      return l.public_id == id && l.owner == st->username;
    });
    if (it == st->listings.end()) return Answer::json({{"status", "error"}, {"error", "Not yours"}});
    st->listings.erase(it);
    return Answer::json({{"status", "success"}});
  });

  const Answer refused = Answer::json({{"status", "error"}, {"error", "No answer scripted"}});
  server_.on("POST", "/api/prompts/generate_workflow.php", refused);
  server_.on("POST", "/api/prompts/generate_workflow_minimal.php", refused);
}

std::string FakeAccountMarket::add(FakeListing listing) {
  std::lock_guard lock(state_->mutex);
  state_->fill_ids(listing);
  state_->listings.push_back(listing);
  return listing.public_id;
}

std::vector<FakeListing> FakeAccountMarket::listings() const {
  std::lock_guard lock(state_->mutex);
  return state_->listings;
}

std::vector<json> FakeAccountMarket::uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploads;
}

void FakeAccountMarket::answer_generation(Answer answer) {
  server_.on("POST", "/api/prompts/generate_workflow.php", answer);
  server_.on("POST", "/api/prompts/generate_workflow_minimal.php", answer);
}

}  // namespace calderix::testing
