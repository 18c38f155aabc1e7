/*
 * Passes a stop request from one thread to sleeping waiters and to registered callbacks. Setting
 * the flag, adding callbacks and removing them share one mutex, so a callback registered before
 * the cancel is run by cancel() and a later one by on_cancel itself. CancelCallback ties a
 * registration to a scope.
 */
#include "core/util/cancel.h"

#include <algorithm>

namespace calderix {

void CancelToken::cancel() {
  // Locked before the flag changes: a waiter between its check and its sleep would otherwise miss
  // the wake-up.
  std::lock_guard lock(mutex_);
  if (flag_.exchange(true, std::memory_order_acq_rel)) return;
  for (auto& [id, fn] : callbacks_) fn();
  callbacks_.clear();
  cv_.notify_all();
}

bool CancelToken::wait_for(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, d, [this] { return cancelled(); });
}

int CancelToken::on_cancel(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  int id = next_id_++;
  if (cancelled()) {
    fn();
    return id;
  }
  callbacks_.emplace_back(id, std::move(fn));
  return id;
}

void CancelToken::remove_callback(int id) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(std::remove_if(callbacks_.begin(), callbacks_.end(),
                                  [id](const auto& entry) { return entry.first == id; }),
                   callbacks_.end());
}

CancelCallback::CancelCallback(CancelToken* token, std::function<void()> fn) : token_(token) {
  if (token_) id_ = token_->on_cancel(std::move(fn));
}

CancelCallback::~CancelCallback() {
  if (token_) token_->remove_callback(id_);
}

// Never destroyed: transfers still running while the program's statics go read it.
CancelToken& studio_closing() {
  static CancelToken* token = new CancelToken;
  return *token;
}

}  // namespace calderix
