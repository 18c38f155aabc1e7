#include "ui/components/stored_secret.h"

#include "core/util/log.h"
#include "ui/components/async_call.h"
#include "ui/components/texts.h"

namespace calderix::ui {

QString keyring_loading_text() { return tr_text("keyring.loading", "Loading keys from the keyring..."); }

QString keyring_no_answer_text() {
  return tr_text("keyring.noAnswer", "The keyring did not answer; keys are not loaded");
}

StoredSecret::StoredSecret(std::string name, std::shared_ptr<SecretStore> store, QObject* parent)
    : QObject(parent), name_(std::move(name)), store_(std::move(store)) {}

std::shared_ptr<SecretStore> StoredSecret::store_now() {
  if (!used_) used_ = store_ ? store_ : secret_store();
  return used_;
}

void StoredSecret::load() {
  if (state_ == State::loading || state_ == State::loaded) return;
  state_ = State::loading;
  error_.clear();
  run_in_background(
      this, [store = store_now(), name = name_] { return store->read(name); },
      [this](const SecretRead& read) {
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

void StoredSecret::start_write() {
  inflight_ = std::move(*pending_);
  pending_.reset();
  const bool remove = remove_when_empty_ && inflight_->value.empty();
  auto finish = [this](const SecretResult& res) {
    Pending job = std::move(*inflight_);
    inflight_.reset();
    if (res.ok) value_ = job.value;
    else log::consolef("[Keyring] {} could not be written: {}", name_, res.error);
    for (auto& d : job.done) d(res);
    emit saved(res.ok, qstr(res.error));
    if (pending_) start_write();
  };
  run_in_background(
      this,
      [store = store_now(), name = name_, value = inflight_->value, remove] {
        return remove ? store->remove(name) : store->set(name, value);
      },
      finish, [finish](const std::string& what) { finish(SecretResult::failure(what)); });
}

}  // namespace calderix::ui
