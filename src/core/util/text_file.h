#pragma once
// Text files that people bring (subtitles, transcripts): decoded by their byte-order mark
// into UTF-8 with LF line ends. Windows editors save UTF-8 with a mark, UTF-16 and UTF-32
// in either byte order, and old Mac ones end lines with a lone CR.
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/util/error.h"

namespace calderix::text {

// A file that is not text in a form the decoder knows; what() says which byte and why.
class TextDecodeError : public Error {
 public:
  explicit TextDecodeError(const std::string& message) : Error(ErrorKind::InvalidInput, message) {}
};

enum class TextEncoding { Utf8, Utf8Bom, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

struct DecodedText {
  std::string text;  // UTF-8, the mark dropped
  TextEncoding encoding = TextEncoding::Utf8;
};

// By the leading mark (UTF-32 marks are looked for before UTF-16 ones, since FF FE 00 00
// starts both); without one the bytes must be valid UTF-8. Anything else throws
// TextDecodeError naming the first bad byte and its position: guessing a code page would
// voice or show mojibake without a word.
DecodedText decode_marked_text(std::string_view bytes);

// CR LF and lone CR become LF.
std::string unify_line_ends(std::string_view s);

// The whole file, decoded and with LF line ends. Throws TextDecodeError for bytes that do
// not decode ("File is not valid UTF-8 text: <path> (...)" for unmarked text) and
// Error (NotFound, Internal) when the file cannot be opened or read.
std::string read_text_file(const std::filesystem::path& path);

// The lines of the file as read_text_file decodes it (without their line ends), handed over
// one at a time while the file is read, so a large file is never held whole (a UTF-16 or
// UTF-32 file is decoded whole first). Throws what read_text_file throws; lines handed over
// before a bad byte stay handed over.
void for_each_line(const std::filesystem::path& path, const std::function<void(std::string_view)>& on_line);

}  // namespace calderix::text
