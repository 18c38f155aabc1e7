#include "core/media/zip_archive.h"

#include <zip.h>

#include <memory>
#include <stdexcept>

#include "core/util/error.h"

namespace calderix::media {

namespace {

Error zip_failure(const char* what, zip_error_t* error) {
  return Error::internal(std::string(what) + ": " + zip_error_strerror(error));
}

}  // namespace

std::string zip_in_memory(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) throw zip_failure("cannot create the archive", &error);
  zip_source_keep(buffer);  // read back after zip_close
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> hold(buffer, &zip_source_free);

  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) throw zip_failure("cannot open the archive", &error);
  for (const auto& [name, content] : entries) {
    zip_source_t* src = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_int64_t index = src ? zip_file_add(archive, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (src) zip_source_free(src);
      Error e = zip_failure("cannot add an entry", zip_get_error(archive));
      zip_discard(archive);
      throw e;
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(archive) != 0) {
    Error e = zip_failure("cannot write the archive", zip_get_error(archive));
    zip_discard(archive);
    throw e;
  }

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(buffer, &st) != 0 || zip_source_open(buffer) != 0)
    throw zip_failure("cannot read the archive", zip_source_error(buffer));
  std::string bytes(static_cast<size_t>(st.size), '\0');
  zip_int64_t n = bytes.empty() ? 0 : zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) throw Error::internal("cannot read the archive back");
  return bytes;
}

}  // namespace calderix::media
