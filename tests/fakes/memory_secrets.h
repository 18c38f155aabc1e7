#pragma once
// The test programs' credential store, and stores that answer as a slow or locked keyring.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/util/secrets.h"

namespace calderix::testing {

// Makes a fresh in-memory store the process-wide credential store and returns it. Every test
// program's main calls it before the first test, so a test that is not about secrets never
// reaches a real keyring; tests that are about the keyring construct a LibsecretStore.
std::shared_ptr<MemorySecretStore> use_memory_secret_store();

// A keyring that takes its time: every call waits `delay` before it reaches the entries;
// while locked, every call waits until unlock() or `lock_timeout`, and then fails as a
// prompt nobody answered does. Counts the calls, and those made on the thread that built
// it (the UI thread in screen tests).
class SlowSecretStore : public SecretStore {
 public:
  explicit SlowSecretStore(std::shared_ptr<MemorySecretStore> entries,
                           std::chrono::milliseconds delay = std::chrono::milliseconds(500));

  bool available() override;
  SecretRead read(std::string_view user) override;
  SecretResult set(std::string_view user, std::string_view value) override;
  SecretResult remove(std::string_view user) override;
  std::optional<std::vector<std::string>> names() override;

  void set_delay(std::chrono::milliseconds delay);
  // Answers one call at a time, in the order they came, as the Secret Service does over D-Bus.
  void set_serial(bool on);
  // The names read, in the order they were answered.
  std::vector<std::string> answered_reads() const;
  // Calls from now on wait for unlock(), at most `timeout`, and fail if it did not come.
  void lock(std::chrono::milliseconds timeout);
  void unlock();

  const std::shared_ptr<MemorySecretStore>& entries() const { return entries_; }
  int calls() const;
  int calls_on_owner_thread() const;
  // Calls of each kind since the store was built.
  int reads() const;
  int writes() const;

 private:
  // False when the call fails as a locked keyring's does.
  bool wait_for_answer(bool is_write, std::string_view name = {});

  std::shared_ptr<MemorySecretStore> entries_;
  const std::thread::id owner_;
  mutable std::mutex mutex_;
  std::condition_variable unlocked_;
  std::chrono::milliseconds delay_;
  bool locked_ = false;
  bool serial_ = false;
  std::uint64_t next_ticket_ = 0, serving_ = 0;
  std::condition_variable served_;
  std::vector<std::string> answered_reads_;
  std::chrono::milliseconds lock_timeout_{0};
  int calls_ = 0;
  int calls_on_owner_ = 0;
  int reads_ = 0;
  int writes_ = 0;
};

// The error text of a call the locked store gave up on.
inline constexpr const char* kLockedStoreError = "The secret service did not answer within the time allowed";

}  // namespace calderix::testing
