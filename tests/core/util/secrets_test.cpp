/*
 * Runs one set of checks over an in-memory store and the libsecret store, then tests what each
 * adds: how items sit in the keyring, injected failures, parallel use and an unreachable bus.
 * Later tests cover the account layer, which files names per account in a shared base store, and
 * the process-wide accessor that hands out the current store. Keyring tests write under a service
 * name of their own and skip when the store reports itself unavailable. Tests of the accessor
 * change process-wide state, the injected store and an environment variable, so their fixture puts
 * both back.
 */
#include "core/util/secrets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "fakes/memory_secrets.h"
#include "fakes/test_support.h"

namespace calderix {
namespace {

// Each test process gets its own service name, so parallel runs never see each other's
// entries and nothing lands under the real "Calderix" service.
std::string unique_service() {
  // The random part makes every call give a new name, so two tests in one process do not share
  // entries either, and a reused process id does not meet leftovers of an earlier run.
  std::random_device rd;
  return "CalderixTest-" + std::to_string(getpid()) + "-" + std::to_string(rd());
}

// One backend under test. The factory takes the service name because a contract test may need a
// second store of the same kind under a different service.
struct Backend {
  std::string name;
  std::function<std::shared_ptr<SecretStore>(const std::string& service)> make;
};

// GoogleTest finds this by argument-dependent lookup and uses it when it prints a parameter;
// without it the struct would show up as raw bytes.
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// The behaviour every backend shares; the real keyring runs it too when one is reachable.
class SecretStoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  // A skip here keeps the test body from running, but TearDown still runs; used_ is empty then, so
  // nothing is removed from the unreachable store.
  void SetUp() override {
    service_ = unique_service();
    store_ = GetParam().make(service_);
    if (!store_->available()) GTEST_SKIP() << "no secret service reachable";
  }
  // Clears every recorded name from every store the test opened. A name that one of them never
  // held is fine, since removing a missing entry counts as success.
  void TearDown() override {
    if (!store_) return;
    for (const auto& user : used_) {
      store_->remove(user);
      for (auto& other : others_) other->remove(user);
    }
  }
  // Records a name for cleanup and returns it unchanged. Call it before the write, so that the
  // entry is still removed when a failed ASSERT ends the test early.
  std::string user(const std::string& name) {
    used_.push_back(name);
    return name;
  }
  // Opens a store of the same backend under a neighbouring service and keeps it in others_, so
  // that TearDown can clear it too.
  std::shared_ptr<SecretStore> other_service_store() {
    auto s = GetParam().make(service_ + "-other");
    others_.push_back(s);
    return s;
  }

  std::string service_;
  std::shared_ptr<SecretStore> store_;
  std::vector<std::string> used_;
  std::vector<std::shared_ptr<SecretStore>> others_;
};

// A missing entry must be told apart from a failed read: ok() stays true and only the value is
// absent. Cleanup relies on the same leniency in remove.
TEST_P(SecretStoreContract, MissingEntryIsNoErrorForReadOrRemove) {
  auto u = user("never_written");
  auto r = store_->read(u);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_FALSE(r.value.has_value());
  EXPECT_FALSE(store_->get(u).has_value());
  auto rm = store_->remove(u);
  EXPECT_TRUE(rm) << rm.error;
}

TEST_P(SecretStoreContract, SetGetOverwriteRemove) {
  auto u = user("user_token");
  auto w = store_->set(u, "first-token");
  ASSERT_TRUE(w) << w.error;
  EXPECT_TRUE(w.error.empty());
  EXPECT_EQ(store_->get(u), "first-token");

  ASSERT_TRUE(store_->set(u, "second-token"));
  EXPECT_EQ(store_->get(u), "second-token");

  auto rm = store_->remove(u);
  ASSERT_TRUE(rm) << rm.error;
  auto after = store_->read(u);
  EXPECT_TRUE(after.ok()) << after.error;
  EXPECT_FALSE(after.value.has_value());
}

// The value goes through set and read and must match in content and length, so a backend may not
// treat it as a C string or trim it.
TEST_P(SecretStoreContract, ValuesComeBackByteForByte) {
  std::string long_value;
  // Numbered pieces make the text differ along its whole length, so a cut or a swapped block shows
  // up in the comparison. The loop ends at the first length of 10240 bytes or more.
  for (int i = 0; long_value.size() < 10 * 1024; ++i) long_value += "key-" + std::to_string(i) + ";";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unicode", "Mật khẩu 🔑 ключ 秘密"},
      {"long", long_value},
      {"nul_inside", std::string("before\0after", 12)},
      {"json", R"({"type": "service_account", "private_key": "-----BEGIN\nabc\n-----END\n"})"},
      {"empty", ""},
  };
  // For "nul_inside" the explicit length 12 counts 6 + 1 + 5 bytes; without it the string would
  // end at "before". The empty value must come back as a present, empty string, which is why
  // has_value() is asserted before the comparison.
  for (const auto& [name, value] : cases) {
    auto u = user("value_" + name);
    auto w = store_->set(u, value);
    ASSERT_TRUE(w) << name << ": " << w.error;
    auto r = store_->read(u);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error;
    ASSERT_TRUE(r.value.has_value()) << name;
    EXPECT_EQ(*r.value, value) << name;
  }
}

// The same user name is written under two services, and a second name under only one. Overwriting
// or removing one entry must leave its neighbours as they were.
TEST_P(SecretStoreContract, UsersAndServicesAreKeptApart) {
  auto a = user("script_api_key");
  auto b = user("tts_generator_api_keys");
  ASSERT_TRUE(store_->set(a, "value-a"));
  ASSERT_TRUE(store_->set(b, "value-b"));
  auto other = other_service_store();
  ASSERT_TRUE(other->set(a, "value-other-service"));

  EXPECT_EQ(store_->get(a), "value-a");
  EXPECT_EQ(store_->get(b), "value-b");
  EXPECT_EQ(other->get(a), "value-other-service");
  // This name was written only under the first service, so finding it here would mean that lookups
  // ignore the service.
  EXPECT_FALSE(other->get(b).has_value());

  ASSERT_TRUE(store_->remove(a));
  EXPECT_FALSE(store_->get(a).has_value());
  EXPECT_EQ(store_->get(b), "value-b");
  EXPECT_EQ(other->get(a), "value-other-service");
  EXPECT_TRUE(other->remove(a));
}

// One call lists the service's entry names (no values), another service's kept apart.
TEST_P(SecretStoreContract, NamesListsTheServiceEntries) {
  auto a = user("ana/script_api_key");
  auto b = user("deepseek");
  ASSERT_TRUE(store_->set(a, "value-a"));
  ASSERT_TRUE(store_->set(b, "value-b"));
  auto other = other_service_store();
  ASSERT_TRUE(other->set(user("other_only"), "value-other"));
  auto listed = store_->names();
  ASSERT_TRUE(listed.has_value());
  // The order of the listed names is not part of the contract, so they are sorted before the
  // comparison.
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<std::string>{"ana/script_api_key", "deepseek"}));
}

TEST_P(SecretStoreContract, EmptyUserNameIsRefused) {
  auto w = store_->set("", "value");
  EXPECT_FALSE(w);
  EXPECT_FALSE(w.error.empty());
  // The value passed in is the word "value" itself, so the refusal text must not contain that word
  // at all, not even in a general phrase.
  EXPECT_EQ(w.error.find("value"), std::string::npos);
}

// Each contract test runs once per backend. The last lambda turns the backend's name into the test
// name suffix, so it must stay unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Backends, SecretStoreContract,
    ::testing::Values(
        Backend{"Memory", [](const std::string& s) { return std::make_shared<MemorySecretStore>(s); }},
        Backend{"Libsecret", [](const std::string& s) { return std::make_shared<LibsecretStore>(s); }}),
    [](const auto& info) { return info.param.name; });

// Looks at the keyring directly, past the store, to see what is really kept there.
class LibsecretKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = unique_service();
    store_ = std::make_unique<LibsecretStore>(service_);
    if (!store_->available()) GTEST_SKIP() << "no secret service reachable";
  }
  // One fixed name is enough because the tests of this fixture write no other. The result is
  // ignored: the entry is usually gone by now.
  void TearDown() override {
    if (store_) store_->remove("user_token");
  }
  // Items that carry this service and user name, whoever wrote them.
  int items(const char* user) {
    // SECRET_SEARCH_ALL is needed for the count, since without it the search stops at the first
    // match and duplicates would go unnoticed. The attributes are name and value pairs closed by a
    // null pointer.
    GError* err = nullptr;
    GList* found = secret_password_search_sync(&kGeneric, SECRET_SEARCH_ALL, nullptr, &err, "service",
                                               service_.c_str(), "username", user, nullptr);
    EXPECT_EQ(err, nullptr) << (err ? err->message : "");
    g_clear_error(&err);
    int n = static_cast<int>(g_list_length(found));
    // The caller owns both the list and a reference to each item in it, so both are released here.
    // After a failed search the list is null and the count is 0.
    g_list_free_full(found, g_object_unref);
    return n;
  }

  // With SECRET_SCHEMA_DONT_MATCH_NAME a lookup compares attributes only, not the schema name, so
  // items stored under another schema are counted as well.
  static constexpr SecretSchema kGeneric = {
      "org.freedesktop.Secret.Generic", SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  // How other generic-password clients tag their entries: one attribute more.
  static constexpr SecretSchema kOtherClient = {
      "org.freedesktop.Secret.Generic", SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

  std::string service_;
  std::unique_ptr<LibsecretStore> store_;
};

// Three writes must leave one item; a store that added an item each time would give 3, and a
// remove that took only one of them would leave some behind.
TEST_F(LibsecretKeyring, OverwritingKeepsASingleItem) {
  for (const char* v : {"one", "two", "three"}) ASSERT_TRUE(store_->set("user_token", v));
  EXPECT_EQ(items("user_token"), 1);
  EXPECT_EQ(store_->get("user_token"), "three");
  ASSERT_TRUE(store_->remove("user_token"));
  EXPECT_EQ(items("user_token"), 0);
}

// The foreign item has an extra "application" attribute, yet a search by service and username
// still finds it. If set wrote a second item beside it, the count would be 2 and a later get could
// return either token.
TEST_F(LibsecretKeyring, EntryWrittenByAnotherClientIsReadReplacedAndRemoved) {
  GError* err = nullptr;
  ASSERT_TRUE(secret_password_store_sync(&kOtherClient, SECRET_COLLECTION_DEFAULT, "older entry", "older-token",
                                         nullptr, &err, "application", "another client", "service",
                                         service_.c_str(), "username", "user_token", nullptr))
      << (err ? err->message : "");
  EXPECT_EQ(store_->get("user_token"), "older-token");

  ASSERT_TRUE(store_->set("user_token", "newer-token"));
  EXPECT_EQ(items("user_token"), 1);
  EXPECT_EQ(store_->get("user_token"), "newer-token");

  ASSERT_TRUE(store_->remove("user_token"));
  EXPECT_EQ(items("user_token"), 0);
}

// With writes failing, both set and remove must report an error, and neither may touch what is
// stored.
TEST(MemorySecretStore, FailingWritesChangeNothingAndSayWhy) {
  MemorySecretStore store;
  ASSERT_TRUE(store.set("script_api_key", "old-secret-value"));
  store.set_fail_writes(true);

  auto w = store.set("script_api_key", "new-secret-value");
  EXPECT_FALSE(w);
  EXPECT_FALSE(w.ok);
  EXPECT_FALSE(w.error.empty());
  // "secret-value" is part of both the old and the new value, so this one search shows that the
  // error text gives away neither.
  EXPECT_EQ(w.error.find("secret-value"), std::string::npos);
  EXPECT_FALSE(store.set("fresh_entry", "x"));
  EXPECT_FALSE(store.remove("script_api_key"));

  // Reads still work and show nothing changed.
  EXPECT_EQ(store.get("script_api_key"), "old-secret-value");
  EXPECT_FALSE(store.contains("fresh_entry"));

  store.set_fail_writes(false);
  EXPECT_TRUE(store.set("script_api_key", "new-secret-value"));
  EXPECT_EQ(store.get("script_api_key"), "new-secret-value");
}

TEST(MemorySecretStore, FailingReadsAndUnavailableStoreReportErrors) {
  MemorySecretStore store;
  ASSERT_TRUE(store.set("user_token", "tok-123456"));

  store.set_fail_reads(true);
  auto r = store.read("user_token");
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.value.has_value());
  EXPECT_EQ(r.error.find("tok-123456"), std::string::npos);
  // contains() still sees the entry while reads fail, which shows that the failure is only
  // simulated and the entry is not lost.
  EXPECT_TRUE(store.contains("user_token"));
  store.set_fail_reads(false);

  // Unavailability makes all three operations fail. The last check shows that the refused set and
  // remove had no delayed effect once the store is back.
  store.set_available(false);
  EXPECT_FALSE(store.available());
  EXPECT_FALSE(store.read("user_token").ok());
  EXPECT_FALSE(store.set("user_token", "x"));
  EXPECT_FALSE(store.remove("user_token"));
  store.set_available(true);
  EXPECT_EQ(store.get("user_token"), "tok-123456");
}

// Every thread writes names of its own, so it must read back exactly what it just wrote, whatever
// the others do. The final size of 8 * 200 = 1600 shows that no insert was lost.
TEST(MemorySecretStore, ParallelWritersAndReadersKeepEveryEntry) {
  MemorySecretStore store;
  constexpr int kThreads = 8, kEntries = 200;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEntries; ++i) {
        auto name = "u" + std::to_string(t) + "_" + std::to_string(i);
        store.set(name, name + "-v");
        if (store.get(name) != name + "-v") ++mismatches;
        // Reads an entry that thread 0 writes, so that reads and writes of different threads
        // overlap. It may not exist yet, so the result is not checked.
        store.read("u0_0");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(store.size(), static_cast<std::size_t>(kThreads * kEntries));
}

// For tests that replace the process-wide store or change CALDERIX_TEST; both outlive a test and
// would leak into the next one.
class SecretStoreAccessor : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("CALDERIX_TEST");
    // Set but empty and not set at all are different states, so the flag is kept beside the text.
    // The text is copied because a later setenv may invalidate the pointer from getenv.
    had_test_env_ = v != nullptr;
    if (v) saved_test_env_ = v;
  }
  void TearDown() override {
    if (had_test_env_)
      setenv("CALDERIX_TEST", saved_test_env_.c_str(), 1);
    else
      unsetenv("CALDERIX_TEST");
    calderix::testing::use_memory_secret_store();
  }
  bool had_test_env_ = false;
  std::string saved_test_env_;
};

TEST_F(SecretStoreAccessor, InjectedStoreIsSharedUntilReset) {
  auto injected = std::make_shared<MemorySecretStore>();
  set_secret_store_for_testing(injected);
  EXPECT_EQ(secret_store(), injected);
  ASSERT_TRUE(secret_store()->set("user_token", "t"));
  EXPECT_TRUE(injected->contains("user_token"));

  // Passing null drops the injected store, and the next call to secret_store() makes the default
  // one. The test only asks that store for its service name and writes nothing to it.
  set_secret_store_for_testing(nullptr);
  auto fresh = secret_store();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, injected);
  EXPECT_EQ(secret_store(), fresh);  // the default is made once, then kept
  EXPECT_EQ(fresh->service(), "Calderix");
}

// A variable left over from a test run must not make the studio keep the session token and
// every key in memory only (all lost at exit): the default is the keyring whatever it says.
TEST_F(SecretStoreAccessor, DefaultIsTheKeyringWhateverTheEnvironmentSays) {
  for (const char* value : {"1", "yes", ""}) {
    SCOPED_TRACE(value);
    setenv("CALDERIX_TEST", value, 1);
    // The reset has to follow the setenv in each round: the default store is kept once made, so
    // without it later rounds would look at the first round's store.
    set_secret_store_for_testing(nullptr);
    EXPECT_EQ(dynamic_cast<MemorySecretStore*>(secret_store().get()), nullptr);
    EXPECT_NE(dynamic_cast<LibsecretStore*>(secret_store().get()), nullptr);
    EXPECT_NE(dynamic_cast<LibsecretStore*>(shared_secret_store().get()), nullptr);
  }
  unsetenv("CALDERIX_TEST");
  set_secret_store_for_testing(nullptr);
  EXPECT_NE(dynamic_cast<LibsecretStore*>(secret_store().get()), nullptr);
}

// The test programs start on an in-memory store, so tests that are not about secrets never
// touch a keyring.
TEST(TestProgramStore, StartsInMemory) {
  EXPECT_NE(dynamic_cast<MemorySecretStore*>(secret_store().get()), nullptr);
}

// The next tests point the session bus somewhere useless. GIO keeps one bus connection per
// process, so they run in a fresh child process each ("threadsafe" death-test style).
bool expect_clean_failure(LibsecretStore& store, const char* expect_in_error) {
  const std::string value = "very-secret-value-1234";
  bool good = true;
  auto check = [&](bool cond, const std::string& what) {
    if (!cond) {
      std::fprintf(stderr, "FAILED: %s\n", what.c_str());
      good = false;
    }
  };
  check(!store.available(), "available() is false");
  auto w = store.set("user_token", value);
  check(!w && !w.error.empty(), "set fails with an error text");
  check(w.error.find(value) == std::string::npos, "error text leaves the value out: " + w.error);
  check(w.error.find(expect_in_error) != std::string::npos, "error text names the cause: " + w.error);
  auto r = store.read("user_token");
  check(!r.ok() && !r.value, "read fails with an error text");
  auto rm = store.remove("user_token");
  check(!rm && !rm.error.empty(), "remove fails with an error text");
  return good;
}

// The socket path does not exist, so connecting fails at once and the 5 second limit should not
// come into play. The address is set inside the child, before the store first asks for the bus.
TEST(LibsecretStoreDeathTest, NoSessionBusFailsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  const std::string address = "unix:path=" + (dir / "no-bus-here").string();
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        LibsecretStore store("CalderixTest", std::chrono::seconds(5));
        std::exit(expect_clean_failure(store, "Secret service: ") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The kernel completes the connection from the listen backlog though nobody calls accept, so the
// client waits for a handshake reply that never comes and only the store's own limit ends the
// wait. The 300 ms given to the store must show up as "0.3 s" in the error. Exit code 2 means the
// socket could not be set up, 1 that a check failed.
TEST(LibsecretStoreDeathTest, SilentBusTimesOutInsteadOfHanging) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  const std::string path = (dir / "silent-bus").string();
  EXPECT_EXIT(
      {
        // Accepts connections (through the listen backlog) and never says a word.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0)
          std::exit(2);
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
        LibsecretStore store("CalderixTest", std::chrono::milliseconds(300));
        std::exit(expect_clean_failure(store, "did not answer within 0.3 s") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace calderix

namespace calderix {
namespace {

// ---------------------------------------------------------------------------------------
// Keys filed by account

TEST(AccountSecrets, EachAccountReadsAndWritesOnlyItsOwnEntries) {
  auto base = std::make_shared<MemorySecretStore>();
  // The last argument says whether the account owns unfiled entries. With false for both, neither
  // looks at plain names in the base store, so only the filing keeps them apart.
  AccountSecretStore ana(base, "ana", false), bob(base, "bob", false);
  ASSERT_TRUE(ana.set("script_api_key", "AIza-ana"));
  EXPECT_EQ(ana.get("script_api_key"), "AIza-ana");
  EXPECT_FALSE(bob.get("script_api_key").has_value());
  ASSERT_TRUE(bob.set("script_api_key", "AIza-bob"));
  EXPECT_EQ(ana.get("script_api_key"), "AIza-ana");
  ASSERT_TRUE(bob.remove("script_api_key"));
  EXPECT_EQ(ana.get("script_api_key"), "AIza-ana");
  EXPECT_FALSE(base->contains("script_api_key"));  // nothing lands unfiled
  EXPECT_FALSE(ana.set("", "x"));
}

// Each pair would collide under a simpler scheme. Joining with "/" turns both sides of the first
// into "a/b/c"; escaping "/" but not "%" makes "a%2Fb" and "a/b" alike; leaving names without an
// account unprefixed makes the third pair "a/b" twice.
TEST(AccountSecrets, AccountNamesCannotReachIntoEachOther) {
  const struct {
    const char* account_a;
    const char* name_a;
    const char* account_b;
    const char* name_b;
  } cases[] = {{"a/b", "c", "a", "b/c"}, {"a%2Fb", "c", "a/b", "c"}, {"", "a/b", "a", "b"}};
  for (const auto& c : cases)
    EXPECT_NE(AccountSecretStore::filed_name(c.account_a, c.name_a), AccountSecretStore::filed_name(c.account_b, c.name_b))
        << c.account_a << " " << c.name_a;
}

TEST(AccountSecrets, TheOwnerTakesOverUnfiledEntriesAndOthersNeverSeeThem) {
  auto base = std::make_shared<MemorySecretStore>();
  ASSERT_TRUE(base->set("gemini_api_key", "AIza-old"));
  ASSERT_TRUE(base->set("deepseek", "sk-old"));
  ASSERT_TRUE(base->set("cohere", "co-old"));
  AccountSecretStore bob(base, "bob", false), ana(base, "ana", true);
  // bob asks first, so this also shows that a read by an account that is not the owner does not
  // move the entry.
  EXPECT_FALSE(bob.get("gemini_api_key").has_value());
  EXPECT_EQ(ana.get("gemini_api_key"), "AIza-old");
  EXPECT_FALSE(base->contains("gemini_api_key"));  // moved, not copied
  EXPECT_EQ(ana.get("gemini_api_key"), "AIza-old");
  // A removal takes the old copy too, so it cannot come back.
  ASSERT_TRUE(ana.remove("deepseek"));
  EXPECT_FALSE(base->contains("deepseek"));
  EXPECT_FALSE(ana.get("deepseek").has_value());

  // A store that refuses the move keeps the old copy and still answers.
  base->set_fail_writes(true);
  EXPECT_EQ(ana.get("cohere"), "co-old");
  EXPECT_TRUE(base->contains("cohere"));
}

// A store that counts its reads.
class CountingReads : public MemorySecretStore {
 public:
  // Counts the call and passes it on, so the account store above it sees normal behaviour.
  SecretRead read(std::string_view user) override {
    ++reads;
    return MemorySecretStore::read(user);
  }
  int reads = 0;
};

// The owner of the unfiled entries looks for an unfiled copy only where the store lists one,
// so a key read is one call; a store that cannot list is looked into as before.
TEST(AccountSecrets, TheOwnerReadsEachKeyOnceWhereTheStoreListsItsNames) {
  auto base = std::make_shared<CountingReads>();
  ASSERT_TRUE(base->set("deepseek", "sk-old"));
  AccountSecretStore ana(base, "ana", true);
  for (const char* name : {"gemini_api_key", "cohere", "openai_chatgpt"}) EXPECT_FALSE(ana.get(name).has_value());
  // One read per missing key: the filed name is not there, and the list of names shows no unfiled
  // copy worth a second read.
  EXPECT_EQ(base->reads, 3);
  EXPECT_EQ(ana.get("deepseek"), "sk-old");  // filed, then the unfiled copy moved
  EXPECT_EQ(base->reads, 5);
  // The entry is filed under the account now, so a single read finds it: 5 + 1 = 6.
  EXPECT_EQ(ana.get("deepseek"), "sk-old");
  EXPECT_EQ(base->reads, 6);

  // The owner is asked of the store at first use: the first account to use it takes it.
  AccountSecretStore bea(base, "bea", std::nullopt), cid(base, "cid", std::nullopt);
  // Even a read that finds nothing settles the ownership, so bea holds it before cid asks. ana was
  // given ownership directly and left no claim in the store that would stop bea.
  EXPECT_FALSE(bea.get("x").has_value());
  EXPECT_TRUE(bea.owns_unfiled());
  EXPECT_FALSE(cid.owns_unfiled());
  // A store that does not answer is asked again next time.
  auto flaky = std::make_shared<MemorySecretStore>();
  AccountSecretStore dan(flaky, "dan", std::nullopt);
  flaky->set_fail_reads(true);
  // While reads fail the answer is no, but it is not remembered; otherwise the same object could
  // not say yes below.
  EXPECT_FALSE(dan.owns_unfiled());
  flaky->set_fail_reads(false);
  EXPECT_TRUE(dan.owns_unfiled());
}

TEST_F(SecretStoreAccessor, TheSignedInAccountScopesTheProcessStore) {
  auto base = std::make_shared<MemorySecretStore>();
  ASSERT_TRUE(base->set("script_api_key", "AIza-before"));
  set_secret_store_for_testing(base);

  set_secret_account("ana");  // the first account owns what was kept before
  EXPECT_EQ(secret_account(), "ana");
  EXPECT_EQ(shared_secret_store(), base);
  EXPECT_EQ(secret_store()->get("script_api_key"), "AIza-before");
  ASSERT_TRUE(secret_store()->set("gemini_api_key", "AIza-ana"));

  // Without an account the accessor returns the base store itself. The old key is no longer found
  // under its plain name because ana's read moved it to her own.
  set_secret_account("");
  EXPECT_EQ(secret_store(), base);
  EXPECT_FALSE(secret_store()->get("script_api_key").has_value());

  set_secret_account("bob");
  EXPECT_FALSE(secret_store()->get("script_api_key").has_value());
  EXPECT_FALSE(secret_store()->get("gemini_api_key").has_value());
  // An unfiled entry that appears later still belongs to ana, the recorded owner, so signing in as
  // bob does not bring it into view.
  ASSERT_TRUE(base->set("tts_generator_api_keys", "later-unfiled"));
  EXPECT_FALSE(secret_store()->get("tts_generator_api_keys").has_value());

  set_secret_account("ana");
  EXPECT_EQ(secret_store()->get("gemini_api_key"), "AIza-ana");
  EXPECT_EQ(secret_store()->get("script_api_key"), "AIza-before");

  // A new store for tests starts without an account.
  set_secret_store_for_testing(std::make_shared<MemorySecretStore>());
  EXPECT_EQ(secret_account(), "");
}

}  // namespace
}  // namespace calderix
