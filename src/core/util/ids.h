#pragma once
// Random identifiers: hex tokens (node, port and command ids) and version-4 UUIDs (bots,
// runs, tracked workbooks). Both come from the system's cryptographic random source, so
// they are also fit for tokens that must not be guessed.
#include <cstddef>
#include <string>

namespace calderix {

// 2 * n_bytes lower-case hexadecimal digits. Throws calderix::Error only when the
// system cannot give random bytes at all.
std::string random_hex(std::size_t n_bytes);

// A random version-4 UUID in its 36-character text form, lower case:
// xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx with y one of 8, 9, a, b.
std::string uuid4();

}  // namespace calderix
