#pragma once
// A copy of a workflow document with its secrets blanked: for sharing, exporting and
// publishing a workflow without the keys typed into it.
#include "workflow/node_registry.h"

namespace calderix::workflow {

struct ScrubOptions {
  // Also blank every setting whose name looks like a key, token, secret or password (the
  // rule for publishing, where the node type may be unknown to us).
  bool key_like_names = false;
};

// Blanks (to "") every setting of a password field of the node's type, the browser nodes'
// `token`, and authorization headers (in header objects, in JSON texts holding such an
// object, and in "Authorization: ..." lines). Everything else is copied unchanged.
// `types` null: the current NODE_TYPES.
Json scrub_secrets(const Json& document, ScrubOptions options = {}, const NodeTypeSnapshot* types = nullptr);

// True for names such as "api_key", "apiKey", "access_token", "client_secret", "password".
bool key_like_setting_name(std::string_view name);

}  // namespace calderix::workflow
