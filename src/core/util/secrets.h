#pragma once
// The credential store: API keys and the session token live only here, one entry per user
// name under one service ("Calderix"). Backends: libsecret (Secret Service over D-Bus) on
// Linux, the Credential Manager on Windows, and an in-memory store for tests.
//
// Nothing in this module logs, and no error text ever contains a stored value; error texts
// describe the cause only, so callers can put them into their own messages.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calderix {

inline constexpr std::string_view kSecretServiceName = "Calderix";

// Outcome of a write (set or remove). Callers that move a legacy copy into the store delete
// the copy only when this says ok.
struct SecretResult {
  bool ok = false;
  std::string error;  // empty when ok
  explicit operator bool() const { return ok; }
  static SecretResult success() { return {true, {}}; }
  static SecretResult failure(std::string why) { return {false, std::move(why)}; }
};

// Outcome of a read: a missing entry is not an error (value empty, error empty).
struct SecretRead {
  std::optional<std::string> value;
  std::string error;  // non-empty when the store could not be read
  bool ok() const { return error.empty(); }
};

class SecretStore {
 public:
  explicit SecretStore(std::string service = std::string(kSecretServiceName))
      : service_(std::move(service)) {}
  virtual ~SecretStore() = default;
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  const std::string& service() const { return service_; }

  // Whether the backing store can be reached right now (may ask the store; can block
  // up to the backend's time-out).
  virtual bool available() = 0;
  virtual SecretRead read(std::string_view user) = 0;
  // Creates or replaces the entry.
  virtual SecretResult set(std::string_view user, std::string_view value) = 0;
  // Removing an entry that does not exist succeeds.
  virtual SecretResult remove(std::string_view user) = 0;
  // The names of every entry of the service, in one call, for backends that can list them;
  // nothing when the backend cannot or the store did not answer.
  virtual std::optional<std::vector<std::string>> names() { return std::nullopt; }

  // The value, or nothing when the entry is missing or the store failed.
  std::optional<std::string> get(std::string_view user) { return read(user).value; }

 private:
  std::string service_;
};

// The credential store answers one call at a time (the Secret Service queues them): calls wait
// their turn here, those made under SecretCallsFirst (the read of a screen the user opened)
// before the others, each kind in the order it came, so a screen's keys never wait behind
// every read queued before it. A thread that holds the turn passes through.
class SecretTurn {
 public:
  SecretTurn();
  ~SecretTurn();
  SecretTurn(const SecretTurn&) = delete;
  SecretTurn& operator=(const SecretTurn&) = delete;
};

// While alive, this thread's store calls go before the others still waiting their turn.
class SecretCallsFirst {
 public:
  SecretCallsFirst();
  ~SecretCallsFirst();
  SecretCallsFirst(const SecretCallsFirst&) = delete;
  SecretCallsFirst& operator=(const SecretCallsFirst&) = delete;

 private:
  bool was_;
};

// Thread-safe in-memory store for tests that are not about secrets. Switches make reads or
// writes fail, or the whole store unavailable, so callers' error paths can be tested.
class MemorySecretStore : public SecretStore {
 public:
  explicit MemorySecretStore(std::string service = std::string(kSecretServiceName))
      : SecretStore(std::move(service)) {}

  bool available() override;
  SecretRead read(std::string_view user) override;
  SecretResult set(std::string_view user, std::string_view value) override;
  SecretResult remove(std::string_view user) override;
  std::optional<std::vector<std::string>> names() override;

  // set and remove fail (and change nothing) while on.
  void set_fail_writes(bool on);
  void set_fail_reads(bool on);
  // While off, available() is false and every call fails.
  void set_available(bool on);

  // Whether an entry exists, without the read switches getting in the way.
  bool contains(std::string_view user) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  bool fail_writes_ = false;
  bool fail_reads_ = false;
  bool available_ = true;
};

#ifndef _WIN32
// Secret Service (gnome-keyring, KWallet, KeePassXC) through libsecret. Entries carry the
// attributes "service" and "username" and go into the default collection. Every call is
// bounded by `timeout`; without a reachable secret service calls fail with an error text.
class LibsecretStore : public SecretStore {
 public:
  explicit LibsecretStore(std::string service = std::string(kSecretServiceName),
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

  bool available() override;
  SecretRead read(std::string_view user) override;
  SecretResult set(std::string_view user, std::string_view value) override;
  SecretResult remove(std::string_view user) override;
  std::optional<std::vector<std::string>> names() override;

 private:
  std::chrono::milliseconds timeout_;
};
#endif

#ifdef _WIN32
// Windows Credential Manager: generic credentials named "<user>@<service>". Values above
// the 2,560-byte blob limit are split over "<name>#1", "<name>#2", ..., the first
// credential holding the first part and the number of parts.
class WindowsCredentialStore : public SecretStore {
 public:
  explicit WindowsCredentialStore(std::string service = std::string(kSecretServiceName))
      : SecretStore(std::move(service)) {}

  bool available() override;
  SecretRead read(std::string_view user) override;
  SecretResult set(std::string_view user, std::string_view value) override;
  SecretResult remove(std::string_view user) override;
};
#endif

// One account's view of a store (each call waits its SecretTurn): every entry name is filed under the account
// ("<account>/<name>", the account's own '/' and '%' escaped), so one account never reads
// another's keys and gets its own back at the next sign-in. Entries kept before keys were
// filed by account belong to the account that signed in first afterwards (`owns_unfiled`):
// its reads move such an entry under its name, and its removals take the old one too.
// Where the backend lists its names, the owner looks for an unfiled entry only where one
// exists, so each read is one call.
class AccountSecretStore : public SecretStore {
 public:
  // `owns_unfiled` unknown: asked of the store (kUnfiledOwnerEntry) at the first use that
  // needs it, on the caller's thread, and asked again after a store that did not answer.
  AccountSecretStore(std::shared_ptr<SecretStore> base, std::string account, std::optional<bool> owns_unfiled);

  const std::string& account() const { return account_; }
  const std::shared_ptr<SecretStore>& base() const { return base_; }
  // May ask the store (blocking): not from the UI thread.
  bool owns_unfiled();
  static std::string filed_name(std::string_view account, std::string_view name);

  bool available() override;
  SecretRead read(std::string_view user) override;
  SecretResult set(std::string_view user, std::string_view value) override;
  SecretResult remove(std::string_view user) override;
  std::optional<std::vector<std::string>> names() override {
    SecretTurn turn;
    return base_->names();
  }

 private:
  // Whether an unfiled entry of this name may exist (true where the store cannot tell).
  bool may_be_unfiled(std::string_view user);
  void forget_unfiled(std::string_view user);

  std::shared_ptr<SecretStore> base_;
  std::string account_;
  std::mutex mutex_;
  std::optional<bool> owns_unfiled_;
  // The unfiled names the store listed, once asked; none: not asked, or it cannot list.
  std::optional<std::vector<std::string>> unfiled_;
  bool unfiled_asked_ = false;
};

// The entry that names the account owning the unfiled entries.
inline constexpr std::string_view kUnfiledOwnerEntry = "unfiled_keys_owner";

// The process-wide store: the platform's backend, whatever the environment says, unless a
// test injects another (the test programs start with an in-memory one).
std::shared_ptr<SecretStore> secret_store();
// While an account is set (see set_secret_account) secret_store() is that account's view
// (an AccountSecretStore over the backend); with none it is the backend itself.
// Replaces the process-wide store and clears the account; nullptr brings back the default.
// Thread-safe.
void set_secret_store_for_testing(std::shared_ptr<SecretStore> store);

// The entries of the installation, not of an account (the session token): the backend.
std::shared_ptr<SecretStore> shared_secret_store();
// Files secret_store() under `account` from now on; empty: nobody is signed in. The first
// account ever set takes over the entries kept without an account.
void set_secret_account(const std::string& account);
std::string secret_account();

}  // namespace calderix
