#include "ui/components/stored_secret.h"

#include <algorithm>

#include <QTimer>

#include "core/util/log.h"
#include "core/util/text.h"
#include "ui/components/async_call.h"
#include "ui/components/io_pool.h"
#include "ui/components/texts.h"

namespace calderix::ui {

Tr keyring_loading_text() { return tr_key("keyring.loading", "Loading keys from the keyring..."); }

Tr keyring_no_answer_text() { return tr_key("keyring.noAnswer", "The keyring did not answer; keys are not loaded"); }

std::string keys_joined(const std::string& stored, const std::string& typed) {
  const std::vector<std::string> have = text::split(stored);
  std::string out = text::rstrip(stored);
  std::vector<std::string> added;
  for (const std::string& key : text::split(typed)) {
    if (std::find(have.begin(), have.end(), key) != have.end()) continue;
    if (std::find(added.begin(), added.end(), key) != added.end()) continue;
    added.push_back(key);
    out += (out.empty() ? "" : "\n") + key;
  }
  return out;
}

Tr StoredSecret::state_text(bool typed) const {
  Tr base = state_ == State::failed ? keyring_no_answer_text()
            : waited_long_ ? tr_key("keyring.stillWaiting", "The keyring has not answered within 5 s; still waiting...")
                           : keyring_loading_text();
  if (!typed || state_ == State::loaded) return base;
  return base + " " + tr_key("keyring.typedJoin", "Keys you type now join the stored keys once they are read.");
}

StoredSecret::StoredSecret(std::string name, std::shared_ptr<SecretStore> store, QObject* parent)
    : QObject(parent), name_(std::move(name)), store_(std::move(store)) {}

std::shared_ptr<SecretStore> StoredSecret::store_now() {
  if (!used_) used_ = store_ ? store_ : secret_store();
  return used_;
}

namespace {
int& patience_ms() {
  static int ms = StoredSecret::kPatienceMs;
  return ms;
}
}  // namespace

void StoredSecret::set_patience_for_testing(int ms) { patience_ms() = ms; }

void StoredSecret::load() {
  if (state_ == State::loading || state_ == State::loaded) return;
  state_ = State::loading;
  error_.clear();
  waited_long_ = false;
  const int generation = ++read_generation_;
  QTimer::singleShot(patience_ms(), this, [this, generation] {
    if (state_ != State::loading || generation != read_generation_) return;
    waited_long_ = true;
    emit still_waiting();
  });
  run_in_background(
      this,
      [store = store_now(), name = name_] {
        // The screen the user opened is read before the calls queued in the background.
        SecretCallsFirst first;
        std::pair<SecretRead, bool> out{store->read(name), false};
        auto* scoped = dynamic_cast<AccountSecretStore*>(store.get());
        if (out.first.ok()) out.second = !scoped || scoped->owns_unfiled();
        return out;
      },
      [this](const std::pair<SecretRead, bool>& answer) {
        const SecretRead& read = answer.first;
        owns_old_copies_ = answer.second;
        if (!read.ok()) {
          state_ = State::failed;
          error_ = qstr(read.error);
          log::consolef("[Keyring] {} could not be read: {}", name_, read.error);
          emit failed(error_);
          return;
        }
        state_ = State::loaded;
        value_ = read.value.value_or("");
        emit loaded(qstr(value_));
      },
      [this](const std::string& what) {
        state_ = State::failed;
        error_ = qstr(what);
        emit failed(error_);
      });
}

bool StoredSecret::store(const std::string& value, std::function<void(const SecretResult&)> done) {
  if (state_ != State::loaded) return false;
  // Compared with what will be there once the writes queued so far land.
  Pending* last = pending_ ? &*pending_ : inflight_ ? &*inflight_ : nullptr;
  if (value == (last ? last->value : value_)) {
    if (last) {
      if (done) last->done.push_back(std::move(done));
    } else if (done) {
      done(SecretResult::success());
    }
    return true;
  }
  if (!pending_) pending_.emplace();
  pending_->value = value;
  if (done) pending_->done.push_back(std::move(done));
  if (!inflight_) start_write();
  return true;
}

StoredSecret::~StoredSecret() {
  // The screen goes (a sign-out, the studio closed) with the user's last change still waiting.
  if (pending_ && used_) io_pool().start([job = write_job(pending_->value)] { (void)job(); });
}

std::function<SecretResult()> StoredSecret::write_job(const std::string& value) {
  return [store = used_, name = name_, value, remove = remove_when_empty_ && value.empty(), order = order_,
          asked = ++asked_] {
    std::lock_guard lock(order->mutex);
    if (asked < order->landed) return SecretResult::success();  // a later value is there
    SecretResult r = remove ? store->remove(name) : store->set(name, value);
    if (r.ok) order->landed = asked;
    return r;
  };
}

void StoredSecret::start_write() {
  inflight_ = std::move(*pending_);
  pending_.reset();
  auto finish = [this](const SecretResult& res) {
    Pending job = std::move(*inflight_);
    inflight_.reset();
    if (res.ok) value_ = job.value;
    else log::consolef("[Keyring] {} could not be written: {}", name_, res.error);
    for (auto& d : job.done) d(res);
    emit saved(res.ok, qstr(res.error));
    if (pending_) start_write();
  };
  store_now();
  run_in_background(this, write_job(inflight_->value), finish,
                    [finish](const std::string& what) { finish(SecretResult::failure(what)); });
}

}  // namespace calderix::ui
