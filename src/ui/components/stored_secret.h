#pragma once
// One entry of the credential store as a screen holds it. The store answers over D-Bus, and a
// locked keyring holds a call until its prompt times out: every read and write runs on the
// studio's I/O pool, and the screen shows its form at once with the key marked as loading.
//
// A value is written only once it was read and only when it differs from what the store
// holds: a read that failed never turns into an empty entry written over the user's keys.
// Writes run one at a time; while one runs, the latest value waits and the ones between are
// skipped.
#include <QObject>
#include <QString>

#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/util/secrets.h"
#include "ui/components/tr.h"

class QWidget;

namespace calderix::ui {

// The texts a screen shows for its keys while they load and when the keyring did not answer.
Tr keyring_loading_text();
Tr keyring_no_answer_text();

// Keys typed while the stored ones were unknown (a read pending or failed), joined to the
// stored ones once read: the stored text as it is, then each typed key it does not hold, one
// a line. Keys are told apart by white space, as every screen reads them.
std::string keys_joined(const std::string& stored, const std::string& typed);

class StoredSecret : public QObject {
  Q_OBJECT
 public:
  enum class State { idle, loading, loaded, failed };

  // `store` null: secret_store() when the read starts (the signed-in account's view).
  StoredSecret(std::string name, std::shared_ptr<SecretStore> store, QObject* parent);
  // A value still waiting behind the write that runs is written all the same.
  ~StoredSecret() override;

  // Reads the entry on the I/O pool (again after a failure); `loaded` or `failed` follow on
  // the UI thread. Does nothing while a read runs or once the entry was read.
  void load();
  State state() const { return state_; }
  bool loaded_ok() const { return state_ == State::loaded; }
  // What the store holds as far as this screen knows (empty: no entry).
  const std::string& value() const { return value_; }
  const QString& error() const { return error_; }
  // Whether the account read owns what was kept before keys were filed by account (the old
  // copies of keys outside the store); known once read, and true for a store not by account.
  bool owns_old_copies() const { return owns_old_copies_; }

  // Writes `value` (empty: with `remove_when_empty`, the entry is removed) when the entry
  // was read and the value differs from what the store holds; `done` (on the UI thread)
  // gets the outcome of this value's write, or success at once when nothing was to write.
  // False when nothing could be written because the entry was never read.
  bool store(const std::string& value, std::function<void(const SecretResult&)> done = {});
  void set_remove_when_empty(bool on) { remove_when_empty_ = on; }
  // What the screen says while the entry is not read: loading, or the keyring did not answer,
  // each saying that keys typed meanwhile join the stored ones when `typed`.
  Tr state_text(bool typed) const;
  // A read not answered within this time is told to the user (it goes on waiting).
  static constexpr int kPatienceMs = 5000;
  static void set_patience_for_testing(int ms);
  bool waited_long() const { return waited_long_; }
  bool writing() const { return inflight_.has_value(); }

 signals:
  void loaded(const QString& value);
  void failed(const QString& error);
  // The read has not answered within the patience: the screen says so, and it goes on.
  void still_waiting();
  // A write came back (after `done` of its caller).
  void saved(bool ok, const QString& error);

 private:
  struct Pending {
    std::string value;
    std::vector<std::function<void(const SecretResult&)>> done;
  };
  std::shared_ptr<SecretStore> store_now();
  void start_write();

  std::string name_;
  std::shared_ptr<SecretStore> store_;
  std::shared_ptr<SecretStore> used_;  // the store the read went to; writes go there too
  State state_ = State::idle;
  std::string value_;
  QString error_;
  bool remove_when_empty_ = false;
  bool owns_old_copies_ = false;
  bool waited_long_ = false;
  int read_generation_ = 0;
  std::optional<Pending> inflight_;  // the write running now
  std::optional<Pending> pending_;   // the value to write after it
  // The writes in the order they were asked: one asked later that landed first is not
  // written over by an earlier one.
  struct WriteOrder {
    std::mutex mutex;
    std::uint64_t landed = 0;
  };
  std::shared_ptr<WriteOrder> order_ = std::make_shared<WriteOrder>();
  std::uint64_t asked_ = 0;
  std::function<SecretResult()> write_job(const std::string& value);
};

}  // namespace calderix::ui
