#pragma once
// The JSON store's locked read-merge-write, for a writer that must know what the read found:
// a file that did not parse or is of another kind has been kept aside (`read.kept_aside`) and
// `doc` holds the defaults, so a writer that knows more than the defaults (what it loaded
// before) can put that back rather than write a list of only its own change.
#include "core/util/json_store.h"

namespace calderix::json_store {

bool update_read(const std::filesystem::path& path, const json& defaults,
                 const std::function<bool(json& doc, const ReadResult& read)>& change,
                 const WriteOptions& options = {}, std::string* error = nullptr);

}  // namespace calderix::json_store
