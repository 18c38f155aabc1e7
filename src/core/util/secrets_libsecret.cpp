#include "core/util/secrets.h"

#ifndef _WIN32

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <functional>

namespace calderix {
namespace {

// Matches on "service" and "username" only (no xdg:schema), the attribute pair other
// Secret Service clients use for generic passwords, so entries stay readable across them.
const SecretSchema* schema() {
  static const SecretSchema s = {
      .name = "org.freedesktop.Secret.Generic",
      .flags = SECRET_SCHEMA_DONT_MATCH_NAME,
      .attributes = {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      .reserved = 0,
      .reserved1 = nullptr,
      .reserved2 = nullptr,
      .reserved3 = nullptr,
      .reserved4 = nullptr,
      .reserved5 = nullptr,
      .reserved6 = nullptr,
      .reserved7 = nullptr,
  };
  return &s;
}

// libsecret keeps process-wide state (the service proxy, its session); one call at a time.
std::mutex& call_mutex() {
  static std::mutex m;
  return m;
}

// After the deadline the call is cancelled; if it still has not come back after this
// grace period it is abandoned.
constexpr guint kGraceMs = 2000;

using Starter = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

struct Pending {
  GAsyncResult* result = nullptr;
  bool give_up = false;
  GCancellable* cancellable = nullptr;
};

void on_ready(GObject*, GAsyncResult* res, gpointer data) {
  static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(res));
}

gboolean on_deadline(gpointer data) {
  g_cancellable_cancel(static_cast<Pending*>(data)->cancellable);
  return G_SOURCE_REMOVE;
}

gboolean on_give_up(gpointer data) {
  static_cast<Pending*>(data)->give_up = true;
  return G_SOURCE_REMOVE;
}

// Runs one asynchronous libsecret/GIO call on a private main context, the way libsecret's
// own *_sync functions do, but with a deadline. Returns the result to pass to the
// matching *_finish, or nullptr when the call never came back.
GAsyncResult* run_bounded(const Starter& begin_call, std::chrono::milliseconds timeout) {
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  auto* p = new Pending;
  p->cancellable = g_cancellable_new();
  auto ms = static_cast<guint>(std::max<long long>(1, timeout.count()));
  GSource* deadline = g_timeout_source_new(ms);
  g_source_set_callback(deadline, on_deadline, p, nullptr);
  g_source_attach(deadline, ctx);
  GSource* last = g_timeout_source_new(ms + kGraceMs);
  g_source_set_callback(last, on_give_up, p, nullptr);
  g_source_attach(last, ctx);

  begin_call(p->cancellable, on_ready, p);
  while (!p->result && !p->give_up) g_main_context_iteration(ctx, TRUE);

  g_source_destroy(deadline);
  g_source_unref(deadline);
  g_source_destroy(last);
  g_source_unref(last);
  g_main_context_pop_thread_default(ctx);
  GAsyncResult* res = p->result;
  if (res) {
    g_object_unref(p->cancellable);
    delete p;
    g_main_context_unref(ctx);
  }
  // else: the operation may still call back into p on ctx; both stay alive on purpose.
  return res;
}

std::string timeout_text(std::chrono::milliseconds timeout) {
  return fmt::format("The secret service did not answer within {:g} s", timeout.count() / 1000.0);
}

// Error text of a failed call. `value` is what was being written, if anything: a service
// that echoes it back never gets it into our texts.
std::string error_text(GError* err, std::chrono::milliseconds timeout, std::string_view value = {}) {
  if (!err) return "Unknown secret service error";
  if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return timeout_text(timeout);
  std::string msg = err->message ? err->message : "";
  if (msg.empty()) msg = "Unknown secret service error";
  if (!value.empty() && msg.find(value) != std::string::npos) msg = "The secret service refused the entry";
  return "Secret service: " + msg;
}

struct Deadline {
  std::chrono::steady_clock::time_point end;
  std::chrono::milliseconds total;
  std::chrono::milliseconds left() const {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return std::max(d, std::chrono::milliseconds(1));
  }
};

Deadline deadline_in(std::chrono::milliseconds total) {
  return {std::chrono::steady_clock::now() + total, total};
}

// Connects to the session bus. A lost bus must not end the process: the shared
// connection's exit-on-close is turned off.
std::string connect_bus(const Deadline& dl) {
  GAsyncResult* res = run_bounded(
      [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { g_bus_get(G_BUS_TYPE_SESSION, c, cb, d); },
      dl.left());
  if (!res) return timeout_text(dl.total);
  GError* err = nullptr;
  GDBusConnection* conn = g_bus_get_finish(res, &err);
  g_object_unref(res);
  if (!conn) {
    std::string why = error_text(err, dl.total);
    g_clear_error(&err);
    return why;
  }
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  g_object_unref(conn);
  return {};
}

GHashTable* attributes_for(const std::string& service, std::string_view user) {
  GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attrs, g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(attrs, g_strdup("username"), g_strndup(user.data(), user.size()));
  return attrs;
}

SecretRead lookup(const std::string& service, std::string_view user, std::chrono::milliseconds timeout) {
  std::lock_guard lock(call_mutex());
  Deadline dl = deadline_in(timeout);
  if (auto why = connect_bus(dl); !why.empty()) return {std::nullopt, why};
  GHashTable* attrs = attributes_for(service, user);
  GAsyncResult* res = run_bounded(
      [attrs](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_password_lookupv(schema(), attrs, c, cb, d);
      },
      dl.left());
  if (!res) return {std::nullopt, timeout_text(timeout)};
  g_hash_table_unref(attrs);
  GError* err = nullptr;
  SecretValue* value = secret_password_lookup_binary_finish(res, &err);
  g_object_unref(res);
  if (err) {
    SecretRead out{std::nullopt, error_text(err, timeout)};
    g_clear_error(&err);
    if (value) secret_value_unref(value);
    return out;
  }
  if (!value) return {};
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  SecretRead out{std::string(data ? data : "", data ? len : 0), {}};
  secret_value_unref(value);
  return out;
}

}  // namespace

LibsecretStore::LibsecretStore(std::string service, std::chrono::milliseconds timeout)
    : SecretStore(std::move(service)), timeout_(timeout) {}

bool LibsecretStore::available() {
  // Reachable means: a session bus, a secret service on it, and a default collection for
  // new entries (a freshly started keyring daemon without one refuses every write).
  // Asking for the collection never prompts, even when it is locked.
  auto timeout = std::min<std::chrono::milliseconds>(timeout_, std::chrono::seconds(5));
  std::lock_guard lock(call_mutex());
  Deadline dl = deadline_in(timeout);
  if (!connect_bus(dl).empty()) return false;
  GAsyncResult* res = run_bounded(
      [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_collection_for_alias(nullptr, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, d);
      },
      dl.left());
  if (!res) return false;
  GError* err = nullptr;
  SecretCollection* collection = secret_collection_for_alias_finish(res, &err);
  g_object_unref(res);
  g_clear_error(&err);
  if (!collection) return false;
  g_object_unref(collection);
  return true;
}

SecretRead LibsecretStore::read(std::string_view user) {
  if (user.empty()) return {std::nullopt, "No credential name given"};
  return lookup(service(), user, timeout_);
}

SecretResult LibsecretStore::set(std::string_view user, std::string_view value) {
  if (user.empty()) return SecretResult::failure("No credential name given");
  std::lock_guard lock(call_mutex());
  Deadline dl = deadline_in(timeout_);
  if (auto why = connect_bus(dl); !why.empty()) return SecretResult::failure(why);
  GHashTable* attrs = attributes_for(service(), user);
  std::string label = fmt::format("Password for '{}' on '{}'", user, service());
  SecretValue* secret = secret_value_new(value.empty() ? "" : value.data(), static_cast<gssize>(value.size()), "text/plain");
  GAsyncResult* res = run_bounded(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_password_storev_binary(schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), secret, c,
                                      cb, d);
      },
      dl.left());
  if (!res) return SecretResult::failure(timeout_text(timeout_));
  g_hash_table_unref(attrs);
  secret_value_unref(secret);
  GError* err = nullptr;
  gboolean ok = secret_password_store_finish(res, &err);
  g_object_unref(res);
  if (!ok || err) {
    auto out = SecretResult::failure(error_text(err, timeout_, value));
    g_clear_error(&err);
    return out;
  }
  return SecretResult::success();
}

SecretResult LibsecretStore::remove(std::string_view user) {
  if (user.empty()) return SecretResult::failure("No credential name given");
  std::lock_guard lock(call_mutex());
  Deadline dl = deadline_in(timeout_);
  if (auto why = connect_bus(dl); !why.empty()) return SecretResult::failure(why);
  GHashTable* attrs = attributes_for(service(), user);
  GAsyncResult* res = run_bounded(
      [attrs](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_password_clearv(schema(), attrs, c, cb, d);
      },
      dl.left());
  if (!res) return SecretResult::failure(timeout_text(timeout_));
  g_hash_table_unref(attrs);
  GError* err = nullptr;
  secret_password_clear_finish(res, &err);  // false without an error: nothing to remove
  g_object_unref(res);
  if (err) {
    auto out = SecretResult::failure(error_text(err, timeout_));
    g_clear_error(&err);
    return out;
  }
  return SecretResult::success();
}

std::optional<std::vector<std::string>> LibsecretStore::names() {
  // Attributes only: a locked collection is listed without its prompt, and no secret is loaded.
  std::lock_guard lock(call_mutex());
  Deadline dl = deadline_in(timeout_);
  if (!connect_bus(dl).empty()) return std::nullopt;
  GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attrs, g_strdup("service"), g_strdup(service().c_str()));
  GAsyncResult* res = run_bounded(
      [attrs](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_password_searchv(schema(), attrs, SECRET_SEARCH_ALL, c, cb, d);
      },
      dl.left());
  if (!res) return std::nullopt;
  g_hash_table_unref(attrs);
  GError* err = nullptr;
  GList* items = secret_password_search_finish(res, &err);
  g_object_unref(res);
  if (err) {
    g_clear_error(&err);
    g_list_free_full(items, g_object_unref);
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (GList* it = items; it; it = it->next) {
    GHashTable* found = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(it->data));
    if (!found) continue;
    if (const auto* user = static_cast<const char*>(g_hash_table_lookup(found, "username"))) out.emplace_back(user);
    g_hash_table_unref(found);
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

}  // namespace calderix

#endif  // !_WIN32
