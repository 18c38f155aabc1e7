/*
 * Reads, writes and deletes secret values in the Windows Credential Manager, splitting a value too
 * long for one credential over several. Under one process-wide lock, a read takes the first
 * credential, learns from it how many parts there are, and joins them in order. A write stores the
 * later parts before the first one, while a removal deletes the first one before the rest, so the
 * first credential decides whether a value is there at all. Both then clear leftover parts. Names
 * go to Windows as UTF-16, while the blobs keep the value's bytes unchanged.
 */
#ifdef _WIN32

#include "core/util/secrets.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincred.h>

#include <cwchar>
#include <mutex>
#include <string>

#ifdef _MSC_VER
#pragma comment(lib, "advapi32.lib")
#endif

namespace calderix {
namespace {

// A credential blob holds at most 2,560 bytes; longer values (service-account JSON, many
// keys in one entry) are split into parts. The first credential "<user>@<service>" holds
// part 1 and, when there is more than one part, the number of parts in an attribute;
// parts 2.. live in "<user>@<service>#1", "#2", ...
constexpr std::size_t kBlobLimit = CRED_MAX_CREDENTIAL_BLOB_SIZE;
constexpr wchar_t kPartsKeyword[] = L"Calderix_Parts";
// Far above any real value (about 1.3 MB); a larger count means a damaged entry.
constexpr std::size_t kMaxParts = 512;

// Built on first use, which C++ makes thread-safe. It guards against threads of this process, not
// against other programs using the same credentials.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  // The first call only counts the UTF-16 units and the second fills the buffer. With an explicit
  // length no terminating null is counted, so the string has exactly n units.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* s, int len) {
  if (!s || len <= 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
  return out;
}

std::string error_text(DWORD code) {
  // Windows allocates this buffer itself and stores its address here, so it has to be released
  // with LocalFree.
  LPWSTR buf = nullptr;
  DWORD len = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                 FORMAT_MESSAGE_ALLOCATE_BUFFER,
                             nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string msg;
  if (len && buf) msg = narrow(buf, static_cast<int>(len));
  if (buf) LocalFree(buf);
  // System messages end in a full stop and a line end; these go so that the code can follow, as in
  // "Credential Manager: Access is denied (5)".
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ' || msg.back() == '.'))
    msg.pop_back();
  if (msg.empty()) msg = "error";
  return "Credential Manager: " + msg + " (" + std::to_string(code) + ")";
}

// Index 0 is the first credential under the bare name, so part 3 of a value has index 2 and ends
// in "#2".
std::wstring part_name(const std::wstring& target, std::size_t index) {
  return index == 0 ? target : target + L"#" + std::to_wstring(index);
}

struct Stored {
  bool found = false;
  DWORD error = 0;  // other than "not found"
  std::string blob;
  std::size_t parts = 1;
  // Set when the count attribute is there but unusable; `parts` is then 1. Reading reports damage,
  // while set and remove go on and find the further parts by probing.
  bool bad_count = false;
};

// Takes one to four ASCII digits without a terminator: "12" gives 1, then 1 * 10 + 2 = 12. The
// size limit keeps n from overflowing, and "0" or "513" is refused by the range check.
std::size_t parse_parts(const BYTE* value, DWORD size, bool& bad) {
  if (!value || size == 0 || size > 4) {
    bad = true;
    return 1;
  }
  std::size_t n = 0;
  for (DWORD i = 0; i < size; ++i) {
    if (value[i] < '0' || value[i] > '9') {
      bad = true;
      return 1;
    }
    n = n * 10 + (value[i] - '0');
  }
  if (n < 1 || n > kMaxParts) {
    bad = true;
    return 1;
  }
  return n;
}

Stored read_one(const std::wstring& name) {
  Stored out;
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    // Fetched before any other call can replace the thread's last error. A missing credential is
    // no error: `found` simply stays false.
    DWORD e = GetLastError();
    if (e != ERROR_NOT_FOUND) out.error = e;
    return out;
  }
  out.found = true;
  if (cred->CredentialBlob && cred->CredentialBlobSize) {
    out.blob.assign(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
    // Wipes the system's copy before it is freed; unlike a plain memset, this call is not
    // optimised away.
    SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
  }
  for (DWORD i = 0; i < cred->AttributeCount; ++i) {
    const CREDENTIAL_ATTRIBUTEW& a = cred->Attributes[i];
    if (a.Keyword && std::wcscmp(a.Keyword, kPartsKeyword) == 0)
      out.parts = parse_parts(a.Value, a.ValueSize, out.bad_count);
  }
  CredFree(cred);
  return out;
}

// 0 on success, else the Windows error code.
DWORD write_one(const std::wstring& name, const std::wstring& user, std::string_view blob,
                std::size_t parts) {
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  // The structure has non-const pointers, hence the casts; the strings need to live until
  // CredWriteW returns.
  c.TargetName = const_cast<LPWSTR>(name.c_str());
  c.UserName = const_cast<LPWSTR>(user.c_str());
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  c.CredentialBlobSize = static_cast<DWORD>(blob.size());
  c.CredentialBlob = blob.empty() ? nullptr : reinterpret_cast<LPBYTE>(const_cast<char*>(blob.data()));
  // Declared outside the branch because attr.Value points into it until the write is done.
  std::string count;
  CREDENTIAL_ATTRIBUTEW attr{};
  if (parts > 1) {
    count = std::to_string(parts);
    attr.Keyword = const_cast<LPWSTR>(kPartsKeyword);
    attr.ValueSize = static_cast<DWORD>(count.size());
    attr.Value = reinterpret_cast<LPBYTE>(count.data());
    c.AttributeCount = 1;
    c.Attributes = &attr;
  }
  // An existing credential of the same name is replaced whole, so writing without the attribute
  // also removes an old count.
  if (!CredWriteW(&c, 0)) return GetLastError();
  return 0;
}

// 0 when deleted or already missing.
DWORD delete_one(const std::wstring& name) {
  if (CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0)) return 0;
  DWORD e = GetLastError();
  return e == ERROR_NOT_FOUND ? 0 : e;
}

// Any failed read counts as missing, which ends the probing in delete_parts_from.
bool exists(const std::wstring& name) {
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return false;
  CredFree(cred);
  return true;
}

// Deletes parts from `from` on: at least up to `known` (a missing one in between does not
// stop it), then on while further leftovers exist.
DWORD delete_parts_from(const std::wstring& target, std::size_t from, std::size_t known) {
  for (std::size_t k = from; k <= kMaxParts; ++k) {
    std::wstring name = part_name(target, k);
    // With from 2 and known 4, "#2" and "#3" are deleted unprobed; from "#4" on, the first missing
    // name ends the loop.
    if (k >= known && !exists(name)) break;
    if (DWORD e = delete_one(name)) return e;
  }
  return 0;
}

std::wstring target_for(std::string_view user, const std::string& service) {
  std::string t(user);
  t += '@';
  t += service;
  return widen(t);
}

}  // namespace

bool WindowsCredentialStore::available() { return true; }

SecretRead WindowsCredentialStore::read(std::string_view user) {
  if (user.empty()) return {std::nullopt, "No credential name given"};
  // The lock is held over all parts, so a set on another thread cannot mix old and new ones. The
  // mutex is not recursive; the helpers above leave locking to their callers.
  std::lock_guard lock(store_mutex());
  const std::wstring target = target_for(user, service());
  Stored first = read_one(target);
  if (first.error) return {std::nullopt, error_text(first.error)};
  // No entry is an ordinary outcome, returned without an error text.
  if (!first.found) return {};
  if (first.bad_count) return {std::nullopt, "Credential Manager: the stored entry is damaged"};
  std::string value = std::move(first.blob);
  for (std::size_t k = 1; k < first.parts; ++k) {
    Stored part = read_one(part_name(target, k));
    if (part.error) return {std::nullopt, error_text(part.error)};
    if (!part.found) return {std::nullopt, "Credential Manager: the stored entry is incomplete"};
    value += part.blob;
  }
  return {std::move(value), {}};
}

SecretResult WindowsCredentialStore::set(std::string_view user, std::string_view value) {
  if (user.empty()) return SecretResult::failure("No credential name given");
  // Rounds up: 6,000 bytes give (6000 + 2559) / 2560 = 3 parts of 2,560, 2,560 and 880 bytes. An
  // empty value still needs one credential to exist.
  const std::size_t parts = value.empty() ? 1 : (value.size() + kBlobLimit - 1) / kBlobLimit;
  if (parts > kMaxParts) return SecretResult::failure("Credential Manager: the value is too large");
  std::lock_guard lock(store_mutex());
  const std::wstring target = target_for(user, service());
  const std::wstring wuser = widen(user);
  Stored old = read_one(target);
  // Read before anything is overwritten, since the old count is lost once the first credential is
  // replaced.
  const std::size_t old_parts = old.found && !old.bad_count ? old.parts : 1;

  // Later parts first, the first credential (with the count) last: a reader never sees a
  // count that points at parts not yet written.
  for (std::size_t k = 1; k < parts; ++k) {
    // Cuts by bytes, so a UTF-8 character may be split between two parts; joining them in read
    // restores it.
    std::string_view piece = value.substr(k * kBlobLimit, kBlobLimit);
    if (DWORD e = write_one(part_name(target, k), wuser, piece, 0)) return SecretResult::failure(error_text(e));
  }
  if (DWORD e = write_one(target, wuser, value.substr(0, kBlobLimit), parts))
    return SecretResult::failure(error_text(e));
  // Parts left over from an earlier, longer value.
  if (DWORD e = delete_parts_from(target, parts, old_parts)) return SecretResult::failure(error_text(e));
  return SecretResult::success();
}

SecretResult WindowsCredentialStore::remove(std::string_view user) {
  if (user.empty()) return SecretResult::failure("No credential name given");
  std::lock_guard lock(store_mutex());
  const std::wstring target = target_for(user, service());
  Stored first = read_one(target);
  if (first.error) return SecretResult::failure(error_text(first.error));
  // With no usable count, 1 makes delete_parts_from probe from "#1" on, which also clears parts
  // whose first credential is already gone.
  const std::size_t parts = first.found && !first.bad_count ? first.parts : 1;
  // The first credential goes first, so a half-done removal never leaves a readable but
  // truncated value behind.
  if (DWORD e = delete_one(target)) return SecretResult::failure(error_text(e));
  if (DWORD e = delete_parts_from(target, 1, parts)) return SecretResult::failure(error_text(e));
  return SecretResult::success();
}

}  // namespace calderix

#endif  // _WIN32
