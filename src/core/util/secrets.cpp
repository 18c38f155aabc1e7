/*
 * Queues the credential store calls made through account views, so that one thread at a time runs
 * them, and gives each account its own names in the store. A view's call takes a turn in a
 * process-wide lane, then goes to the store underneath; a slot holds the current store and, while
 * an account is set, the view that secret_store() hands out. A view also moves entries kept
 * without an account prefix when it reads them. Turns are taken before a view's own mutex, which
 * is not held during a store call.
 */
#include "core/util/secrets.h"

#include <algorithm>
#include <condition_variable>
#include <set>

namespace calderix {
namespace {

constexpr const char* kUnavailable = "The credential store is not available";

}  // namespace

namespace {

struct Lane {
  std::mutex mutex;
  std::condition_variable turn;
  bool busy = false;
  std::uint64_t next = 0;
  // Waiting calls by (not first, arrival): the smallest goes next.
  std::set<std::pair<bool, std::uint64_t>> waiting;
};

Lane& lane() {
  static Lane* l = new Lane;  // never destroyed: a worker may still take a turn at exit
  return *l;
}

thread_local int held_turns = 0;
thread_local bool calls_first = false;

}  // namespace

SecretTurn::SecretTurn() {
  // Nested turns on one thread only count up: AccountSecretStore::read() holds a turn and calls
  // owns_unfiled(), which takes another, and waiting there would block the thread on itself.
  if (held_turns++ > 0) return;
  Lane& l = lane();
  std::unique_lock lock(l.mutex);
  // False sorts before true, so a call under SecretCallsFirst with {false, 7} goes ahead of an
  // ordinary one with {true, 3}; the counter keeps arrival order within each kind.
  const std::pair<bool, std::uint64_t> me{!calls_first, l.next++};
  l.waiting.insert(me);
  l.turn.wait(lock, [&] { return !l.busy && *l.waiting.begin() == me; });
  l.waiting.erase(l.waiting.begin());
  l.busy = true;
}

SecretTurn::~SecretTurn() {
  if (--held_turns > 0) return;
  Lane& l = lane();
  {
    std::lock_guard lock(l.mutex);
    l.busy = false;
  }
  // Wakes all waiters because just the one at the head of the set may go; a single wake-up could
  // land on another, which would sleep again and leave the lane idle.
  l.turn.notify_all();
}

SecretCallsFirst::SecretCallsFirst() : was_(calls_first) { calls_first = true; }
// Puts back the earlier value instead of false, so that the end of a nested scope leaves the outer
// one in force.
SecretCallsFirst::~SecretCallsFirst() { calls_first = was_; }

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

std::optional<std::vector<std::string>> MemorySecretStore::names() {
  std::lock_guard lock(mutex_);
  if (!available_ || fail_reads_) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& [name, value] : entries_) out.push_back(name);
  return out;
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

AccountSecretStore::AccountSecretStore(std::shared_ptr<SecretStore> base, std::string account,
                                       std::optional<bool> owns_unfiled)
    : SecretStore(base->service()), base_(std::move(base)), account_(std::move(account)), owns_unfiled_(owns_unfiled) {}

// The turn spans both the read and the claim, so two views in this process can't both find the
// owner entry missing and claim it. Only an answer from the store is cached; the false returned
// after a failed read or write is not.
bool AccountSecretStore::owns_unfiled() {
  SecretTurn turn;
  {
    std::lock_guard lock(mutex_);
    if (owns_unfiled_) return *owns_unfiled_;
  }
  // The first account to ask records itself as the owner of the entries kept before keys
  // were filed by account. A store that did not answer is asked again next time.
  SecretRead owner = base_->read(kUnfiledOwnerEntry);
  if (!owner.ok()) return false;
  bool owns = false;
  if (!owner.value) {
    SecretResult claimed = base_->set(kUnfiledOwnerEntry, account_);
    if (!claimed) return false;
    owns = true;
  } else {
    owns = *owner.value == account_;
  }
  std::lock_guard lock(mutex_);
  owns_unfiled_ = owns;
  return owns;
}

bool AccountSecretStore::may_be_unfiled(std::string_view user) {
  {
    std::lock_guard lock(mutex_);
    if (unfiled_asked_) return !unfiled_ || std::find(unfiled_->begin(), unfiled_->end(), user) != unfiled_->end();
  }
  auto listed = base_->names();
  std::lock_guard lock(mutex_);
  if (!unfiled_asked_) {
    // A store that did not answer now is not asked again: reads fall back to looking.
    unfiled_asked_ = true;
    if (listed) {
      // Made even when no name qualifies: an empty list answers no for every name, whereas an
      // absent one answers yes.
      unfiled_.emplace();
      for (auto& name : *listed)
        if (name.find('/') == std::string::npos && name != kUnfiledOwnerEntry) unfiled_->push_back(std::move(name));
    }
  }
  return !unfiled_ || std::find(unfiled_->begin(), unfiled_->end(), user) != unfiled_->end();
}

void AccountSecretStore::forget_unfiled(std::string_view user) {
  std::lock_guard lock(mutex_);
  if (unfiled_) std::erase(*unfiled_, user);
}

// Escaping '/' in the account makes the first '/' the end of the account, whatever the name holds:
// "a/b" and "key" give "a%2Fb/key". '%' is escaped too, or an account called "a%2Fb" would share
// that name; it gives "a%252Fb/key".
std::string AccountSecretStore::filed_name(std::string_view account, std::string_view name) {
  std::string out;
  out.reserve(account.size() + name.size() + 1);
  for (char ch : account) {
    if (ch == '%') out += "%25";
    else if (ch == '/') out += "%2F";
    else out += ch;
  }
  out += '/';
  out += name;
  return out;
}

bool AccountSecretStore::available() {
  SecretTurn turn;
  return base_->available();
}

SecretRead AccountSecretStore::read(std::string_view user) {
  SecretTurn turn;
  SecretRead filed = base_->read(filed_name(account_, user));
  // The order matters: a filed entry wins, and the ownership question, which may write the owner
  // entry, comes up only for a non-empty name with no filed value.
  if (!filed.ok() || filed.value || user.empty() || !owns_unfiled() || !may_be_unfiled(user)) return filed;
  SecretRead unfiled = base_->read(user);
  if (!unfiled.ok() || !unfiled.value) return filed;
  // The old entry goes only once the account's copy is written.
  if (base_->set(filed_name(account_, user), *unfiled.value) && base_->remove(user)) forget_unfiled(user);
  return unfiled;
}

// Leaves an unfiled entry alone; read() looks at the filed name first, so the new value hides the
// old one.
SecretResult AccountSecretStore::set(std::string_view user, std::string_view value) {
  if (user.empty()) return SecretResult::failure("No credential name given");
  SecretTurn turn;
  return base_->set(filed_name(account_, user), value);
}

SecretResult AccountSecretStore::remove(std::string_view user) {
  SecretTurn turn;
  SecretResult r = base_->remove(filed_name(account_, user));
  // The old entry has to go as well, or the next read() would find it and file it again.
  if (!r || user.empty() || !owns_unfiled() || !may_be_unfiled(user)) return r;
  r = base_->remove(user);
  if (r) forget_unfiled(user);
  return r;
}

namespace {

struct StoreSlot {
  std::mutex mutex;
  std::shared_ptr<SecretStore> store;
  std::shared_ptr<AccountSecretStore> account;  // over `store`, while an account is set
};

StoreSlot& slot() {
  static StoreSlot s;
  return s;
}

// Always the platform's store: tests bring their own through set_secret_store_for_testing.
std::shared_ptr<SecretStore> make_default_store() {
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
  if (s.account) return s.account;
  if (!s.store) s.store = make_default_store();
  return s.store;
}

std::shared_ptr<SecretStore> shared_secret_store() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.store) s.store = make_default_store();
  return s.store;
}

void set_secret_store_for_testing(std::shared_ptr<SecretStore> store) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.store = std::move(store);
  s.account.reset();
}

void set_secret_account(const std::string& account) {
  // Called before the slot is locked here, since it locks the same non-recursive mutex.
  std::shared_ptr<SecretStore> base = shared_secret_store();
  {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (account.empty()) {
      s.account.reset();
      return;
    }
    if (s.account && s.account->account() == account && s.account->base() == base) return;
  }
  // Whether this account owns the entries kept before keys were filed by account is asked
  // of the store at its first use, on the thread that uses it: signing in never waits on it.
  auto scoped = std::make_shared<AccountSecretStore>(base, account, std::nullopt);
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  // The slot was unlocked while the view was built; if the store was replaced meanwhile, the view
  // would sit over the wrong one, so it is dropped.
  if (s.store == base) s.account = std::move(scoped);
}

std::string secret_account() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  return s.account ? s.account->account() : std::string();
}

}  // namespace calderix
