#include "core/util/secrets.h"

#include <cstdlib>

namespace calderix {
namespace {

constexpr const char* kUnavailable = "The credential store is not available";

}  // namespace

bool MemorySecretStore::available() {
  std::lock_guard lock(mutex_);
  return available_;
}

SecretRead MemorySecretStore::read(std::string_view user) {
  std::lock_guard lock(mutex_);
  if (!available_) return {std::nullopt, kUnavailable};
  if (fail_reads_) return {std::nullopt, "Reading the credential store failed"};
  auto it = entries_.find(user);
  if (it == entries_.end()) return {};
  return {it->second, {}};
}

SecretResult MemorySecretStore::set(std::string_view user, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (!available_) return SecretResult::failure(kUnavailable);
  if (fail_writes_) return SecretResult::failure("Writing the credential store failed");
  if (user.empty()) return SecretResult::failure("No credential name given");
  entries_.insert_or_assign(std::string(user), std::string(value));
  return SecretResult::success();
}

SecretResult MemorySecretStore::remove(std::string_view user) {
  std::lock_guard lock(mutex_);
  if (!available_) return SecretResult::failure(kUnavailable);
  if (fail_writes_) return SecretResult::failure("Writing the credential store failed");
  if (auto it = entries_.find(user); it != entries_.end()) entries_.erase(it);
  return SecretResult::success();
}

void MemorySecretStore::set_fail_writes(bool on) {
  std::lock_guard lock(mutex_);
  fail_writes_ = on;
}

void MemorySecretStore::set_fail_reads(bool on) {
  std::lock_guard lock(mutex_);
  fail_reads_ = on;
}

void MemorySecretStore::set_available(bool on) {
  std::lock_guard lock(mutex_);
  available_ = on;
}

bool MemorySecretStore::contains(std::string_view user) const {
  std::lock_guard lock(mutex_);
  return entries_.find(user) != entries_.end();
}

std::size_t MemorySecretStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace {

struct StoreSlot {
  std::mutex mutex;
  std::shared_ptr<SecretStore> store;
};

StoreSlot& slot() {
  static StoreSlot s;
  return s;
}

std::shared_ptr<SecretStore> make_default_store() {
  const char* test = std::getenv("CALDERIX_TEST");
  if (test && *test) return std::make_shared<MemorySecretStore>();
#ifdef _WIN32
  return std::make_shared<WindowsCredentialStore>();
#else
  return std::make_shared<LibsecretStore>();
#endif
}

}  // namespace

std::shared_ptr<SecretStore> secret_store() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.store) s.store = make_default_store();
  return s.store;
}

void set_secret_store_for_testing(std::shared_ptr<SecretStore> store) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.store = std::move(store);
}

}  // namespace calderix
