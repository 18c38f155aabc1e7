/*
 * Sends HTTP requests through libcurl and reports failures as typed errors whose texts have
 * credentials masked. send(), stream() and download() each fill a Transfer that says where the
 * body goes and hand it to execute(), which runs one hop at a time: check the target, perform it,
 * then follow a redirect or stop. Curl's callbacks write into that Transfer during a hop, and
 * execute() reads its flags afterwards to name the failure. Easy handles are kept per thread,
 * while DNS results and TLS sessions are shared between threads. The request builders and text
 * helpers touch no network.
 */
#include "core/util/http_client.h"
#include "core/util/cancel.h"
#include "core/util/whole_file.h"
#include "core/util/error.h"
#include "core/util/text.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>

namespace calderix::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Redirects followed, not requests sent: ten are followed, so eleven requests may go out, and an
// eleventh redirect fails the call.
constexpr int kMaxRedirects = 10;

using text::iequals_ascii;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Headers whose values are credentials: masked in error texts, and not carried to another
// origin by a redirect.
bool is_credential_header(std::string_view name) {
  static constexpr std::array<std::string_view, 8> names = {
      "authorization", "proxy-authorization", "cookie",     "x-goog-api-key",
      "x-api-key",     "api-key",             "x-auth-token", "key"};
  for (auto n : names)
    if (iequals_ascii(n, name)) return true;
  return false;
}

// Query fields that usually carry a credential.
bool is_credential_field(std::string_view name) {
  // A substring match on the lowercased name, so "api_key", "X-Signature" and "access_token"
  // count, and so does a harmless "monkey". A false match only masks a little more of an error
  // text.
  const std::string n = text::ascii_lower(name);
  for (std::string_view part : {"key", "token", "auth", "secret", "password", "sig", "credential"})
    if (n.find(part) != std::string::npos) return true;
  return false;
}

// ---------------------------------------------------------------------------------------
// curl set-up shared by every thread

struct Share {
  // Stays null when curl cannot make a share; perform_hop() then leaves the option out and
  // requests run without sharing.
  CURLSH* handle = nullptr;
  // One mutex for each kind of data curl may lock, indexed by curl_lock_data, so a thread busy
  // with DNS entries does not hold up one that needs a TLS session.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

// Sets curl up on the first call. The function-local static makes racing threads wait for one
// initializer, so curl_global_init() runs once, and before the first easy handle because Lease
// calls this first.
Share* shared_state() {
  // Never destroyed: pooled easy handles of exiting threads still point at it.
  static Share* share = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* s = new Share();
    s->handle = curl_share_init();
    if (s->handle) {
      curl_share_setopt(s->handle, CURLSHOPT_USERDATA, s);
      curl_share_setopt(s->handle, CURLSHOPT_LOCKFUNC,
                        +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
                          // Shared (read) access is locked exclusively too: the access argument is
                          // ignored, as std::mutex has one mode only.
                          static_cast<Share*>(user)->locks[data].lock();
                        });
      curl_share_setopt(s->handle, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
        static_cast<Share*>(user)->locks[data].unlock();
      });
      // Only DNS results and TLS sessions are shared. Open connections stay with the easy handle
      // that made them, which is why handles are pooled.
      curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    return s;
  }();
  return share;
}

// Easy handles kept per thread so a thread's next request can reuse its connections. A
// stack rather than one handle, so a callback that sends a request of its own still works.
struct HandlePool {
  std::vector<CURL*> free;
  ~HandlePool() {
    for (CURL* h : free) curl_easy_cleanup(h);
  }
};
thread_local HandlePool handle_pool;

// Borrows an easy handle from this thread's pool for one execute() and gives it back on every way
// out, exceptions included. The handle returns with its old options still set, so perform_hop()
// must reset it before use. It must be released on the thread that took it, since the pool is
// thread_local.
class Lease {
 public:
  Lease() {
    shared_state();
    if (!handle_pool.free.empty()) {
      handle_ = handle_pool.free.back();
      handle_pool.free.pop_back();
    } else {
      // May give null; execute() checks for that, and the destructor keeps a null out of the pool.
      handle_ = curl_easy_init();
    }
  }
  ~Lease() {
    if (handle_) handle_pool.free.push_back(handle_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  CURL* get() const { return handle_; }

 private:
  CURL* handle_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// URLs

struct UrlParts {
  // Lowercased by parse_url(), so it can be compared with ==; the host keeps its case and needs a
  // caseless comparison.
  std::string scheme;
  std::string host;
  std::string port;
};

// Splits a URL with curl's own parser, so the checks made here see the same host that curl will
// connect to. Gives nothing for a malformed URL. With no flags a scheme curl does not know is
// malformed as well; the proxy check passes flags that allow one, or a missing one.
std::optional<UrlParts> parse_url(const std::string& url, unsigned flags = 0) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), flags) == CURLUE_OK) {
    UrlParts parts;
    auto get = [&](CURLUPart part, std::string& into, unsigned f) {
      char* value = nullptr;
      if (curl_url_get(u, part, &value, f) == CURLUE_OK && value) into = value;
      curl_free(value);
    };
    get(CURLUPART_SCHEME, parts.scheme, 0);
    get(CURLUPART_HOST, parts.host, 0);
    get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
    parts.scheme = text::ascii_lower(parts.scheme);
    out = std::move(parts);
  }
  curl_url_cleanup(u);
  return out;
}

bool is_loopback_host(std::string_view host) {
  std::string h = text::ascii_lower(host);
  if (h == "localhost") return true;  // curl resolves it to loopback itself, never by DNS
  // An IPv6 host comes in brackets, which inet_pton() does not take: "[::1]" becomes "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  // s_addr is in network order, so its first byte in memory is the first number of the address on
  // any machine.
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1)
    return (reinterpret_cast<const unsigned char*>(&v4.s_addr))[0] == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// ---------------------------------------------------------------------------------------
// Error texts

// Every secret the request carries, for masking whatever text curl hands back.
std::vector<std::string> secrets_of(const Request& r, std::string_view url) {
  std::vector<std::string> out;
  auto add = [&](std::string_view s) {
    s = trim(s);
    if (!s.empty()) out.emplace_back(s);
  };
  // The current hop's URL as well as the request's own: after a redirect they differ, and either
  // may turn up in curl's text.
  for (std::string_view u : {url, std::string_view(r.url), std::string_view(r.proxy)}) {
    auto q = u.find('?');
    if (q != std::string_view::npos) {
      auto query = u.substr(q + 1);
      query = query.substr(0, query.find('#'));
      add(query);
      // Values on their own too, in case a message quotes one alone. Short values of
      // ordinary fields ("alt=json", "n=1") stay: masking them would garble the text.
      size_t pos = 0;
      // With "key=abc&alt=json" the whole query is added, then "abc" (3 characters in a credential
      // field); "json" has under 8 characters in an ordinary field and is left out. The <= lets an
      // empty query or one ending in '&' pass through once with an empty field, which add() drops.
      while (pos <= query.size()) {
        auto amp = query.find('&', pos);
        auto field = query.substr(pos, amp == std::string_view::npos ? query.npos : amp - pos);
        auto eq = field.find('=');
        if (eq != std::string_view::npos) {
          auto value = field.substr(eq + 1);
          if (value.size() >= 8 || (value.size() >= 3 && is_credential_field(field.substr(0, eq)))) add(value);
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
      }
    }
    auto scheme = u.find("://");
    size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    auto end = u.find_first_of("/?#", start);
    auto authority = u.substr(start, end == std::string_view::npos ? u.npos : end - start);
    // The last '@' ends the user part, so a password with an '@' of its own is taken whole.
    // "user:pass" is added as a unit and "pass" alone.
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      auto userinfo = authority.substr(0, at);
      add(userinfo);
      auto colon = userinfo.find(':');
      if (colon != std::string_view::npos) add(userinfo.substr(colon + 1));
    }
  }
  for (const auto& [name, value] : r.headers) {
    if (!is_credential_header(name)) continue;
    add(value);
    // The token is added without its scheme word too, since a service may quote it alone.
    auto space = trim(value).find(' ');  // "Bearer <token>", "Basic <...>"
    if (space != std::string_view::npos) add(trim(value).substr(space + 1));
  }
  for (const auto& s : r.redact) add(s);
  // Longest first, so a value inside a longer secret does not leave the rest behind.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

// Replaces each secret in the order given, so callers sort the longest first. No secret may be
// empty: it would match at every position and the loop would not end. secrets_of() drops empty
// ones.
std::string mask(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    size_t pos = 0;
    while ((pos = text.find(s, pos)) != std::string::npos) {
      text.replace(pos, s.size(), "***");
      // Goes on after the "***" just written, so a secret made of asterisks is not found again in
      // its own mask.
      pos += 3;
    }
  }
  return text;
}

// The single way this code raises an HTTP error. redact_url() first drops the query and the user
// part; the mask then covers what the cause, often curl's own words, may repeat. A response is
// attached only for a status error, so the caller can read the service's answer.
[[noreturn]] void fail(ErrorKind kind, const Request& r, Method method, std::string_view url,
                       std::string_view cause, std::shared_ptr<const Response> response = {}) {
  std::string text = fmt::format("{} {}: {}", method_name(method), redact_url(url), cause);
  throw Error(kind, mask(std::move(text), secrets_of(r, url)), std::move(response));
}

// ---------------------------------------------------------------------------------------
// One transfer

enum class SinkMode { Collect, Stream, File };

// The state of one call, shared by execute() and curl's callbacks, which get it as their user
// pointer. It points to the caller's request and callbacks without owning them; that holds because
// execute() returns only when the transfer is over.
struct Transfer {
  const Request* request = nullptr;
  SinkMode mode = SinkMode::Collect;
  const ChunkCallback* on_chunk = nullptr;
  const ProgressCallback* progress = nullptr;
  std::FILE* out = nullptr;
  CURL* handle = nullptr;  // only while execute() runs

  // Of the last hop, kept once execute() is done.
  Method final_method = Method::Get;
  // Where the last hop went, for errors raised after execute() is done; the request itself still
  // names the first URL.
  std::string final_url;
  curl_off_t content_length = -1;

  // Per hop.
  Response response;
  // Set once a connection is ready or data has come back. It decides whether a timeout is reported
  // as ConnectTimeout or Timeout.
  bool connected = false;
  // This and write_failed say why a callback stopped the transfer. Curl's code tells only that a
  // callback did, so execute() looks at these first.
  bool cancelled = false;
  bool write_failed = false;
  int write_errno = 0;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  bool total_known = false;

  // Called before each hop, so that headers, a body or flags from a redirect answer do not mix
  // with those of the next one.
  void start_hop() {
    response = Response{};
    connected = false;
    cancelled = false;
    write_failed = false;
    write_errno = 0;
    received = 0;
    total.reset();
    total_known = false;
  }
};

// Curl calls this once for each complete header line, line ending included. It must return the
// full count, or curl fails the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  t->connected = true;
  if (line.empty()) return n;
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new answer (interim 1xx, or the next hop): start its headers afresh.
    t->response.headers.clear();
    t->response.reason.clear();
    auto rest = trim(line);
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found", and the digits build 4, 40, 404. HTTP/2
    // sends no reason, so after the trim there is no second space and the reason stays empty.
    auto sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      rest = rest.substr(sp + 1);
      auto sp2 = rest.find(' ');
      auto code = rest.substr(0, sp2);
      int status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      t->response.status = status;
      if (sp2 != std::string_view::npos) t->response.reason = std::string(trim(rest.substr(sp2 + 1)));
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
    auto more = trim(line);  // obsolete folded continuation
    if (!more.empty()) t->response.headers.back().second += " " + std::string(more);
    return n;
  }
  // The blank line that ends the headers has no colon and falls through. Repeated headers are kept
  // as separate entries in the order received.
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->connected = true;
  // An answer that is not ok() is collected in every mode, so an error page reaches neither the
  // chunk callback nor the download file and can travel with the status error instead.
  if (t->mode == SinkMode::Collect || !t->response.ok()) {
    t->response.body.append(data, n);
    return n;
  }
  if (t->mode == SinkMode::Stream) {
    if (!(*t->on_chunk)(std::string_view(data, n))) {
      t->cancelled = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  // Asked once, at the first chunk, when the headers are complete. Without a Content-Length curl
  // gives -1, and the progress callback sees an empty total.
  if (!t->total_known) {
    t->total_known = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      t->total = static_cast<std::uint64_t>(length);
  }
  if (std::fwrite(data, 1, n, t->out) != n) {
    t->write_failed = true;
    // Saved at once, because curl's clean-up after the abort may overwrite errno before execute()
    // writes the message.
    t->write_errno = errno;
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += n;
  if (t->progress && *t->progress && !(*t->progress)(t->received, t->total)) {
    t->cancelled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Curl calls this regularly during a transfer, also while no data moves, so a cancel takes effect
// on a stalled connection. A value other than 0 makes curl abort.
int on_xferinfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if ((t->request->cancel && t->request->cancel->cancelled()) || studio_closing().cancelled()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

// Runs when the connection is ready, TLS included, and before the request is sent. A server that
// accepts and then stays silent therefore gives Timeout, not ConnectTimeout.
int on_prereq(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* f = static_cast<std::FILE*>(user);
  size_t got = std::fread(buffer, 1, size * count, f);
  // fread() gives 0 at the end of the file and on an error alike, and 0 tells curl that the body
  // is over, so the two must be told apart here.
  if (got == 0 && std::ferror(f)) return CURL_READFUNC_ABORT;
  return got;
}

// Lets curl rewind the upload when it has to send the body again, for instance after a reused
// connection turned out to be closed. Without it such a resend fails.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* f = static_cast<std::FILE*>(user);
  return fseeko(f, static_cast<off_t>(offset), origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// What the next request will send. It starts as a copy of the caller's request and is changed by
// redirects, so the caller's own stays as it was and can still be used to find secrets.
struct Hop {
  Method method;
  std::string url;
  Headers headers;
  std::string body;
  std::filesystem::path body_file;
};

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    // On failure curl_slist_append() gives null and leaves the old list alone, so the pointer is
    // replaced only on success; otherwise the lines added so far would leak.
    if (auto* l = curl_slist_append(list, line.c_str())) list = l;
  }
};

// Refuses what must never be sent; returns the target's parts.
UrlParts check_target(const Request& r, Method method, const std::string& url, bool redirect) {
  auto parts = parse_url(url);
  if (!parts || parts->host.empty())
    fail(ErrorKind::InvalidUrl, r, method, url, redirect ? "redirect to an invalid URL" : "invalid URL");
  if (parts->scheme != "https" && parts->scheme != "http")
    fail(ErrorKind::InvalidUrl, r, method, url,
         fmt::format("{}unsupported scheme \"{}\" (only http and https)", redirect ? "redirect: " : "",
                     parts->scheme));
  if (parts->scheme == "http") {
    if (!is_loopback_host(parts->host))
      fail(ErrorKind::InvalidUrl, r, method, url,
           redirect ? "redirect to plain http refused: plain http is only allowed to loopback hosts"
                    : "plain http is only allowed to loopback hosts; use https");
    if (!r.proxy.empty()) {
      auto proxy = parse_url(r.proxy, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
      if (!proxy || !is_loopback_host(proxy->host))
        fail(ErrorKind::InvalidUrl, r, method, url,
             "plain http through a proxy that is not on a loopback host refused");
    }
  }
  return *parts;
}

// Scheme, host and port must all match. Another port on the same host is another origin, and
// credentials are dropped on the way there.
bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && iequals_ascii(a.host, b.host) && a.port == b.port;
}

// Sets every option for one hop and performs it. A total_left of 0 means no limit, as execute()
// has already failed a call whose time ran out. The hop, the upload file and errbuf must outlive
// the call, since curl gets only pointers to the body, the file and the buffer.
CURLcode perform_hop(Transfer& t, const Hop& hop, const UrlParts& target, milliseconds total_left,
                     std::FILE* upload, std::uint64_t upload_size, char* errbuf) {
  const Request& r = *t.request;
  CURL* h = t.handle;
  // Clears the options of the handle's previous use, callbacks and their pointers included, but
  // keeps its open connections, which is the point of the pool.
  curl_easy_reset(h);
  // execute() takes an empty buffer to mean that curl gave no detail and uses the code's general
  // text then.
  errbuf[0] = '\0';
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  // Without it curl may use SIGALRM for name lookup timeouts, which does not work with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, so each hop is checked
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // Keeps a proxy's answer to CONNECT away from on_header(), which would otherwise mark the hop as
  // connected and take the proxy's status for the server's.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (auto* share = shared_state()->handle) curl_easy_setopt(h, CURLOPT_SHARE, share);
  if (r.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  if (total_left.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_left.count()));
  // For a host that is not loopback, with no proxy in the request, the option stays unset and curl
  // follows environment variables such as https_proxy.
  if (!r.proxy.empty())
    curl_easy_setopt(h, CURLOPT_PROXY, r.proxy.c_str());
  else if (is_loopback_host(target.host))
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // no environment proxy for local services
  // Decoding is asked for only when the body is collected. A download compares the bytes it wrote
  // with Content-Length, which counts encoded bytes, so decoding there would make the two differ.
  const bool caller_encoding = find_header(hop.headers, "Accept-Encoding").has_value();
  if (t.mode == SinkMode::Collect && !caller_encoding)
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // whatever curl can decode

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  // Every call watches the studio's end, not only those with a token of their own.
  {
    // Curl calls the progress function only when NOPROGRESS is 0; it is 1 by default.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_xferinfo);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }

  // An open upload file counts as a body even when it is empty. A GET or DELETE with a body takes
  // the same path.
  const bool has_body = upload != nullptr || !hop.body.empty();
  // POST, PUT and PATCH always say how long their (maybe empty) body is; servers answer
  // 411 otherwise.
  const bool send_body =
      has_body || hop.method == Method::Post || hop.method == Method::Put || hop.method == Method::Patch;
  if (send_body) {
    // Turns on curl's body handling for whichever method it is; the CUSTOMREQUEST below then
    // changes only the word in the request line.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (upload) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload_size));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, upload);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_seek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, upload);
    } else {
      // The length is given because curl would otherwise use strlen() and cut a body at its first
      // zero byte. POSTFIELDS is not copied, so hop.body must stay unchanged until the transfer
      // ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
    }
    if (hop.method != Method::Post)
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method_name(hop.method)).c_str());
  } else if (hop.method == Method::Get) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method_name(hop.method)).c_str());
  }

  SList list;
  // Curl's own syntax: "Name;" sends a header with no value, while "Name:" removes one that curl
  // would add. An empty value therefore needs the semicolon, and the two lines below use the colon
  // to remove.
  for (const auto& [name, value] : hop.headers)
    list.add(value.empty() ? name + ";" : name + ": " + value);
  // curl's own additions that would change what the server sees.
  if (!find_header(hop.headers, "Expect")) list.add("Expect:");
  // Otherwise curl labels any POST body application/x-www-form-urlencoded.
  if (send_body && !find_header(hop.headers, "Content-Type")) list.add("Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);

  CURLcode code = curl_easy_perform(h);
  // The list is freed on return and errbuf belongs to execute(), but the handle lives on in the
  // pool, so both pointers are taken out of it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  return code;
}

// Sorts what execute() has not already explained: timeouts, callback stops and short bodies are
// handled before this is asked. A code not listed becomes Protocol.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ErrorKind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PROXY:
      return ErrorKind::Connection;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return ErrorKind::Tls;
    case CURLE_PARTIAL_FILE:
      return ErrorKind::Incomplete;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::Cancelled;
    case CURLE_READ_ERROR:
      return ErrorKind::File;
    default:
      return ErrorKind::Protocol;
  }
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// Runs the request hop by hop; the final answer is in t.response.
void execute(Transfer& t) {
  const Request& r = *t.request;
  Lease lease;
  if (!lease.get()) fail(ErrorKind::Protocol, r, r.method, r.url, "cannot create a curl handle");
  t.handle = lease.get();

  // Copied so that redirects can change the method, headers and body.
  Hop hop{r.method, r.url, r.headers, r.body, r.body_file};
  UrlParts target = check_target(r, hop.method, hop.url, false);
  // Taken once, before the first hop, so the request's timeout covers all hops together: with
  // 30000 ms and a first hop of 12000 ms, the second gets 18000.
  const auto start = Clock::now();
  char errbuf[CURL_ERROR_SIZE];

  for (int redirects = 0;; ++redirects) {
    milliseconds left{0};
    if (r.timeout.count() > 0) {
      left = r.timeout - std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      if (left.count() <= 0)
        fail(ErrorKind::Timeout, r, hop.method, hop.url,
             fmt::format("timeout: no complete answer within {} ms", r.timeout.count()));
    }

    std::FILE* upload = nullptr;
    std::uint64_t upload_size = 0;
    // Opened afresh for each hop, so a 307 or 308 sends the file again from its start, with its
    // size at that moment.
    if (!hop.body_file.empty()) {
      std::error_code ec;
      upload_size = std::filesystem::file_size(hop.body_file, ec);
      if (!ec) upload = std::fopen(hop.body_file.c_str(), "rb");
      if (!upload)
        fail(ErrorKind::File, r, hop.method, hop.url,
             fmt::format("cannot read the upload file {}: {}", hop.body_file.string(),
                         ec ? ec.message() : std::strerror(errno)));
    }

    t.start_hop();
    // A call already cancelled sends nothing. The upload is closed by hand because fail() throws
    // and a FILE* has no destructor.
    if ((r.cancel && r.cancel->cancelled()) || studio_closing().cancelled()) {
      if (upload) std::fclose(upload);
      fail(ErrorKind::Cancelled, r, hop.method, hop.url, "cancelled");
    }
    CURLcode code = perform_hop(t, hop, target, left, upload, upload_size, errbuf);
    if (upload) std::fclose(upload);
    t.final_method = hop.method;
    t.final_url = hop.url;
    // Reset first, so a query that fails does not leave the previous hop's length. Curl gives -1
    // when the server named no length.
    t.content_length = -1;
    curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &t.content_length);

    if (code != CURLE_OK) {
      std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
      // Comes before any look at the code: a chunk or progress callback that returned false ends
      // as a write error in curl, and only this flag shows that it was a cancel.
      if (t.cancelled) fail(ErrorKind::Cancelled, r, hop.method, hop.url, "cancelled");
      if (t.write_failed)
        fail(ErrorKind::File, r, hop.method, hop.url,
             fmt::format("cannot write the download: {}", std::strerror(t.write_errno)));
      if (code == CURLE_OPERATION_TIMEDOUT) {
        // Still unset means that the time ran out during the name lookup, the connection or the
        // TLS handshake.
        if (!t.connected)
          fail(ErrorKind::ConnectTimeout, r, hop.method, hop.url,
               fmt::format("connect timeout after {} ms ({})", ms_since(start), detail));
        fail(ErrorKind::Timeout, r, hop.method, hop.url,
             fmt::format("timeout: no complete answer within {} ms ({})", r.timeout.count(), detail));
      }
      if (code == CURLE_PARTIAL_FILE) {
        curl_off_t got = 0;
        curl_easy_getinfo(t.handle, CURLINFO_SIZE_DOWNLOAD_T, &got);
        fail(ErrorKind::Incomplete, r, hop.method, hop.url,
             t.content_length >= 0 ? fmt::format("body ended after {} of {} bytes", got, t.content_length)
                                   : fmt::format("body ended early ({})", detail));
      }
      ErrorKind kind = kind_of(code);
      std::string_view what = kind == ErrorKind::Connection ? "connection error"
                              : kind == ErrorKind::Tls      ? "TLS error"
                                                            : "request failed";
      fail(kind, r, hop.method, hop.url, fmt::format("{}: {}", what, detail));
    }

    if (r.follow_redirects && is_redirect(t.response.status)) {
      char* location = nullptr;
      // Curl resolves a relative Location against the hop's URL. The string belongs to the handle
      // and is copied below before the handle is reused. With no Location the 3xx answer is the
      // final one.
      curl_easy_getinfo(t.handle, CURLINFO_REDIRECT_URL, &location);
      if (location && *location) {
        if (redirects >= kMaxRedirects)
          fail(ErrorKind::Protocol, r, hop.method, hop.url,
               fmt::format("more than {} redirects", kMaxRedirects));
        std::string next(location);
        UrlParts next_target = check_target(r, hop.method, next, true);
        const int s = t.response.status;
        // A 303 turns any method into GET; 301 and 302 do so only for POST; 307 and 308 keep
        // method and body. A PUT answered with 302 is thus sent again as PUT, with its body.
        if (s == 303 || ((s == 301 || s == 302) && hop.method == Method::Post)) {
          hop.method = Method::Get;
          hop.body.clear();
          hop.body_file.clear();
          // The body is gone, so headers that describe it would be wrong on the GET.
          std::erase_if(hop.headers, [](const Header& h) {
            return iequals_ascii(h.first, "Content-Type") || iequals_ascii(h.first, "Content-Length");
          });
        }
        // Compared with the hop just made, not the first one. Headers dropped here stay dropped,
        // even if a later redirect leads back to the first origin. Proxy-Authorization is meant
        // for the proxy, not the target, and stays.
        if (!same_origin(target, next_target))
          std::erase_if(hop.headers, [](const Header& h) {
            return is_credential_header(h.first) && !iequals_ascii(h.first, "Proxy-Authorization");
          });
        hop.url = std::move(next);
        target = std::move(next_target);
        continue;
      }
    }
    break;
  }
  // The lease gives the handle back to the pool on return, so the Transfer must not keep it.
  t.handle = nullptr;
}

// Turns an answer that is not ok() into a Status error. The response is copied into the error, so
// its headers and body outlive the Transfer.
void check_status(const Transfer& t, const Request& r) {
  if (t.response.ok()) return;
  auto response = std::make_shared<Response>(t.response);
  std::string cause = t.response.reason.empty() ? fmt::format("HTTP {}", t.response.status)
                                                : fmt::format("HTTP {} {}", t.response.status, t.response.reason);
  fail(ErrorKind::Status, r, t.final_method, t.final_url, cause, std::move(response));
}

}  // namespace

// Masks a request's secrets in text from outside, such as a service's error body, where they may
// come back in an encoded form. It gathers the secrets, adds the encoded forms of each, then masks
// the longest first.
std::string scrub(std::string text, const Request& request) {
  std::vector<std::string> secrets = secrets_of(request, request.url);
  // A value of a few characters (a test's token "t") would garble the service's own words
  // and hides nothing worth hiding.
  std::erase_if(secrets, [](const std::string& s) { return s.size() < 4; });
  // The forms other servers quote a value in: percent-encoded (either case, or a form's '+'
  // for a space), JSON-escaped (as written, with slashes and letters escaped too), HTML entities.
  const size_t plain = secrets.size();
  // Counts to the number of plain secrets only: the loop appends to the same vector, and forms
  // must not be encoded a second time.
  for (size_t i = 0; i < plain; ++i) {
    // A copy, not a reference, because the push_back below may move the vector's contents.
    const std::string s = secrets[i];
    std::vector<std::string> forms;
    const std::string upper = url_encode(s);
    forms.push_back(upper);
    forms.push_back(text::ascii_lower(upper));
    for (const std::string& e : {upper, text::ascii_lower(upper)}) {
      std::string form;
      for (size_t at = 0; at < e.size(); ++at) {
        // In url_encode()'s output "%20" can only be a space, since a literal percent sign has
        // become "%25". "a b/c" gives "a%20b%2Fc" and here "a+b%2Fc".
        if (e.compare(at, 3, "%20") == 0) {
          form += '+';
          at += 2;
        } else {
          form += e[at];
        }
      }
      forms.push_back(std::move(form));
    }
    for (const bool ascii : {false, true}) {
      // The replace handler keeps dump() from throwing on bytes that are not UTF-8. The next line
      // takes off the quotes that dump() puts around the string.
      std::string quoted = nlohmann::json(s).dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
      quoted = quoted.substr(1, quoted.size() - 2);
      std::string slashed;
      for (char c : quoted) slashed += c == '/' ? std::string("\\/") : std::string(1, c);
      forms.push_back(std::move(quoted));
      forms.push_back(std::move(slashed));
    }
    for (const char* apostrophe : {"&#39;", "&#039;", "&#x27;"}) {
      std::string html;
      for (char c : s) {
        switch (c) {
          case '&': html += "&amp;"; break;
          case '<': html += "&lt;"; break;
          case '>': html += "&gt;"; break;
          case '"': html += "&quot;"; break;
          case '\'': html += apostrophe; break;
          default: html += c;
        }
      }
      forms.push_back(std::move(html));
    }
    // Most secrets come out of several encoders unchanged, so only forms not yet in the list are
    // added.
    for (auto& form : forms)
      if (form != s && std::find(secrets.begin(), secrets.end(), form) == secrets.end()) secrets.push_back(std::move(form));
  }
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return mask(std::move(text), secrets);
}

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidUrl: return "InvalidUrl";
    case ErrorKind::ConnectTimeout: return "ConnectTimeout";
    case ErrorKind::Timeout: return "Timeout";
    case ErrorKind::Connection: return "Connection";
    case ErrorKind::Tls: return "Tls";
    case ErrorKind::Status: return "Status";
    case ErrorKind::Incomplete: return "Incomplete";
    case ErrorKind::Cancelled: return "Cancelled";
    case ErrorKind::File: return "File";
    case ErrorKind::Protocol: return "Protocol";
  }
  return "Protocol";
}

// Maps this client's kinds to the program's wider ones. A kind that is not placed in the switch
// comes out as Upstream, which blames the peer, so a new local failure needs a case here.
calderix::ErrorKind root_kind(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Timeout:
    case ErrorKind::ConnectTimeout: return calderix::ErrorKind::Timeout;
    case ErrorKind::Cancelled: return calderix::ErrorKind::Cancelled;
    case ErrorKind::InvalidUrl: return calderix::ErrorKind::InvalidInput;
    // Our own disk or file, not the peer: the upload source or the download target.
    case ErrorKind::File: return calderix::ErrorKind::Internal;
    case ErrorKind::Status:
    case ErrorKind::Connection:
    case ErrorKind::Tls:
    case ErrorKind::Incomplete:
    case ErrorKind::Protocol: return calderix::ErrorKind::Upstream;
  }
  return calderix::ErrorKind::Upstream;
}

// Encodes one component, not a whole URL: '/', '?' and '&' are escaped too. Only letters, digits
// and - . _ ~ stay as they are.
std::string url_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, so that bytes from 0x80 up give a valid table index: 0xC3 gives 12 and 3, hence
  // "%C3".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

// Percent-encoding with '+' for a space. A literal plus has already become "%2B", so the two stay
// apart: q = "a b" and n = "1+1" give "q=a+b&n=1%2B1".
std::string form_encode(const Params& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    auto enc = [](std::string_view s) {
      std::string e = url_encode(s);
      std::string r;
      r.reserve(e.size());
      for (size_t i = 0; i < e.size(); ++i) {
        if (e.compare(i, 3, "%20") == 0) {
          r += '+';
          i += 2;
        } else {
          r += e[i];
        }
      }
      return r;
    };
    out += enc(name);
    out += '=';
    out += enc(value);
  }
  return out;
}

// Puts the fields before any fragment, as what follows '#' is not sent. "/p?x=1#top" with a = "b
// c" gives "/p?x=1&a=b%20c#top". A query that already ends in '?' or '&' gets no second separator.
std::string with_query(std::string_view url, const Params& params) {
  if (params.empty()) return std::string(url);
  auto hash = url.find('#');
  std::string_view base = url.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  std::string out(base);
  if (base.find('?') == std::string_view::npos)
    out += '?';
  else if (out.back() != '?' && out.back() != '&')
    out += '&';
  bool first = true;
  for (const auto& [name, value] : params) {
    if (!first) out += '&';
    first = false;
    out += url_encode(name);
    out += '=';
    out += url_encode(value);
  }
  out += fragment;
  return out;
}

std::string redact_url(std::string_view url) {
  std::string_view head = url.substr(0, url.find_first_of("?#"));
  auto scheme = head.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto end = head.find('/', start);
  if (end == std::string_view::npos) end = head.size();
  auto at = head.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(head);
  return std::string(head.substr(0, start)) + std::string(head.substr(start + at + 1));
}

// "my-tts2" reads CALDERIX_MY_TTS2_URL. An unset or empty variable gives the default. The value is
// not checked here; check_target() does that when a request is sent to it.
std::string service_url(std::string_view service, std::string_view default_url) {
  std::string name = "CALDERIX_";
  for (char c : service) {
    if (c >= 'a' && c <= 'z')
      name += static_cast<char>(c - 'a' + 'A');
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      name += c;
    else
      name += '_';
  }
  name += "_URL";
  const char* value = std::getenv(name.c_str());
  if (value && *value) return value;
  return std::string(default_url);
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals_ascii(n, name)) return v;
  return std::nullopt;
}

// Replaces every header of that name, whatever its case; add_header() keeps them and sends the
// name again.
Request& Request::set_header(std::string name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return iequals_ascii(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Request& Request::add_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Request& Request::json_body(const nlohmann::ordered_json& value) {
  // Bytes that are not UTF-8 are sent as the replacement character instead of making dump() throw.
  return bytes_body(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                    "application/json");
}

Request& Request::form_body(const Params& fields) {
  return bytes_body(form_encode(fields), "application/x-www-form-urlencoded");
}

Request& Request::bytes_body(std::string data, std::string content_type) {
  body = std::move(data);
  // A request has one body: each setter clears the other kind, because execute() opens body_file
  // whenever it is set and the file would win over these bytes.
  body_file.clear();
  // With an empty type, a Content-Type set earlier stays; if there is none, the request goes out
  // without one.
  if (!content_type.empty()) set_header("Content-Type", std::move(content_type));
  return *this;
}

Request& Request::file_body(std::filesystem::path file, std::string content_type) {
  body.clear();
  // Only the path is kept. The file is opened when the request is sent, so it must still be there
  // then.
  body_file = std::move(file);
  if (!content_type.empty()) set_header("Content-Type", std::move(content_type));
  return *this;
}

Request& Request::query(const Params& params) {
  url = with_query(url, params);
  return *this;
}

// A total of 0 means no limit on the whole call; a connect time of 0 leaves curl's own default in
// place.
Request& Request::timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  connect_timeout = connect;
  timeout = total;
  return *this;
}

json_limits::ParseResult Response::parse_json() const {
  return json_limits::parse(body, json_limits::MAX_DEPTH, json_limits::BigIntegers::AsFloat,
                            json_limits::Comments::Ignore);
}

std::optional<nlohmann::ordered_json> Response::try_json() const { return parse_json().value; }

// Nesting beyond the limit is raised as an upstream error that names the service. Any other body
// that gives no value comes back as JSON null, as with json(), so the caller cannot tell it from a
// literal null.
nlohmann::ordered_json Response::bounded_json(std::string_view who) const {
  auto parsed = parse_json();
  if (parsed.error == json_limits::ParseError::TooDeep)
    throw calderix::Error::upstream(status, fmt::format("{} sent an answer nested too deeply (more than {} levels)", who,
                                              json_limits::MAX_DEPTH));
  return parsed.value ? std::move(*parsed.value) : nlohmann::ordered_json();
}

nlohmann::ordered_json Response::json() const {
  auto value = try_json();
  return value ? std::move(*value) : nlohmann::ordered_json();
}

Response send(const Request& request) {
  Transfer t;
  t.request = &request;
  t.mode = SinkMode::Collect;
  execute(t);
  if (request.raise_for_status) check_status(t, request);
  // A member is not moved from implicitly on return, so without std::move the whole body would be
  // copied.
  return std::move(t.response);
}

// on_chunk sees only the body of an ok() answer; returning false from it ends the call with a
// Cancelled error. With raise_for_status off, an error body is found in the returned response
// instead.
Response stream(const Request& request, const ChunkCallback& on_chunk) {
  Transfer t;
  t.request = &request;
  t.mode = SinkMode::Stream;
  t.on_chunk = &on_chunk;
  execute(t);
  if (request.raise_for_status) check_status(t, request);
  return std::move(t.response);
}

// Writes to a temporary file and moves it over the target only once it is complete and flushed, so
// a failed download leaves an existing target as it was.
Response download(const Request& request, const std::filesystem::path& target, const ProgressCallback& progress) {
  namespace fs = std::filesystem;
  // The temporary file lies in the target's own folder, so that the move stays within one file
  // system.
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
    temp = dir / fmt::format("{}.part-{}-{:x}{:x}", target.filename().string(), ::getpid(), counter++, rd());
    // O_EXCL makes creation fail if the name exists, so another download's file is not
    // overwritten. Only that case tries a new name; other errors would repeat and end the loop.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0)
    fail(ErrorKind::File, request, request.method, request.url,
         fmt::format("cannot create a temporary file beside {}: {}", target.string(), std::strerror(errno)));
  // From here the FILE* owns the descriptor, and fclose() closes both.
  std::FILE* out = ::fdopen(fd, "wb");
  if (!out) {
    ::close(fd);
    fs::remove(temp);
    fail(ErrorKind::File, request, request.method, request.url, "cannot open the temporary download file");
  }

  auto discard = [&] {
    if (out) std::fclose(out);
    // Null marks the file as closed, so that it is not closed twice; the success path does the
    // same after its own fclose().
    out = nullptr;
    std::error_code ec;
    fs::remove(temp, ec);
  };

  Transfer t;
  t.request = &request;
  t.mode = SinkMode::File;
  t.progress = &progress;
  t.out = out;
  try {
    execute(t);
    // Runs whatever raise_for_status says: an error body was collected in the response and not
    // written, so going on would put an empty file in the target's place.
    check_status(t, request);
    // curl already fails a body cut short; this also covers a body that reached the
    // write callback only in part (nothing at all, for instance).
    if (t.content_length >= 0 && t.received != static_cast<std::uint64_t>(t.content_length))
      fail(ErrorKind::Incomplete, request, t.final_method, t.final_url,
           fmt::format("body ended after {} of {} bytes", t.received, t.content_length));
    // fflush() hands stdio's buffer to the system and fsync() has it written to disk. Both come
    // before the move, or a crash could leave the target's name on a file without its data.
    bool ok = std::fflush(out) == 0;
    int err = ok ? 0 : errno;
    if (ok && ::fsync(::fileno(out)) != 0) {
      ok = false;
      err = errno;
    }
    // fclose() stands first in the condition so that it runs even after an earlier failure; the ok
    // test keeps the first error's cause.
    if (std::fclose(out) != 0 && ok) {
      ok = false;
      err = errno;
    }
    out = nullptr;
    if (!ok)
      fail(ErrorKind::File, request, t.final_method, t.final_url,
           fmt::format("cannot write the download: {}", std::strerror(err)));
    // Flushed above; the folder is flushed after the rename.
    std::string cause;
    if (!whole_file::replace(temp, target, &cause))
      fail(ErrorKind::File, request, t.final_method, t.final_url,
           fmt::format("cannot move the download to {}: {}", target.string(), cause));
  } catch (...) {
    // Reached from every failure above, the failed move included, so no temporary file stays
    // behind; the original exception then goes on to the caller.
    discard();
    throw;
  }
  return std::move(t.response);
}

}  // namespace calderix::http
