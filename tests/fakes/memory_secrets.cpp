/*
 * Imitates a slow or locked keyring in front of an in-memory store. Each store operation first
 * goes through wait_for_answer, which counts the call, holds it back and says whether it may reach
 * the wrapped entries or must fail. One mutex guards settings and counters; it is let go during
 * the delay, so calls from several threads can overlap.
 */
#include "fakes/memory_secrets.h"

namespace calderix::testing {

std::shared_ptr<MemorySecretStore> use_memory_secret_store() {
  auto store = std::make_shared<MemorySecretStore>();
  set_secret_store_for_testing(store);
  return store;
}

// The base is initialised before the members, so entries->service() runs before the pointer is
// moved away.
SlowSecretStore::SlowSecretStore(std::shared_ptr<MemorySecretStore> entries, std::chrono::milliseconds delay)
    : SecretStore(entries->service()), entries_(std::move(entries)), owner_(std::this_thread::get_id()), delay_(delay) {}

bool SlowSecretStore::wait_for_answer(bool is_write, std::string_view name) {
  std::unique_lock lock(mutex_);
  ++calls_;
  if (std::this_thread::get_id() == owner_) ++calls_on_owner_;
  // Whatever is not a write counts as a read, available() and names() included.
  ++(is_write ? writes_ : reads_);
  if (locked_) {
    const auto timeout = lock_timeout_;
    // Gives false on timeout. A locked call leaves here without delay or ticket, so it cannot
    // stall the serial queue.
    return unlocked_.wait_for(lock, timeout, [this] { return !locked_; });
  }
  // Kept for the whole call: one that took a ticket must advance serving_ even if
  // set_serial(false) comes meanwhile.
  const bool serial = serial_;
  if (serial) {
    // The first caller gets 0, equal to serving_, and goes on; the second gets 1 and waits until
    // the first has slept and raised serving_ to 1.
    const std::uint64_t ticket = next_ticket_++;
    served_.wait(lock, [&] { return serving_ == ticket; });
  }
  if (!is_write && !name.empty()) answered_reads_.emplace_back(name);
  const auto delay = delay_;
  // A keyring that is slow but answers: unlock() does not hurry it.
  lock.unlock();
  std::this_thread::sleep_for(delay);
  if (serial) {
    lock.lock();
    ++serving_;
    lock.unlock();
    // Wakes all waiters, since only the holder of the next ticket can proceed.
    served_.notify_all();
  }
  return true;
}

void SlowSecretStore::set_serial(bool on) {
  std::lock_guard lock(mutex_);
  serial_ = on;
}

std::vector<std::string> SlowSecretStore::answered_reads() const {
  std::lock_guard lock(mutex_);
  return answered_reads_;
}

bool SlowSecretStore::available() {
  if (!wait_for_answer(false)) return false;
  return entries_->available();
}

SecretRead SlowSecretStore::read(std::string_view user) {
  if (!wait_for_answer(false, user)) return {std::nullopt, kLockedStoreError};
  return entries_->read(user);
}

SecretResult SlowSecretStore::set(std::string_view user, std::string_view value) {
  if (!wait_for_answer(true)) return SecretResult::failure(kLockedStoreError);
  return entries_->set(user, value);
}

SecretResult SlowSecretStore::remove(std::string_view user) {
  if (!wait_for_answer(true)) return SecretResult::failure(kLockedStoreError);
  return entries_->remove(user);
}

std::optional<std::vector<std::string>> SlowSecretStore::names() {
  if (!wait_for_answer(false)) return std::nullopt;
  return entries_->names();
}

void SlowSecretStore::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

void SlowSecretStore::lock(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  locked_ = true;
  lock_timeout_ = timeout;
}

void SlowSecretStore::unlock() {
  {
    std::lock_guard lock(mutex_);
    locked_ = false;
  }
  unlocked_.notify_all();
}

int SlowSecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int SlowSecretStore::calls_on_owner_thread() const {
  std::lock_guard lock(mutex_);
  return calls_on_owner_;
}

int SlowSecretStore::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

int SlowSecretStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace calderix::testing
