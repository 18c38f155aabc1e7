// The wss:// session's websocket upgrade (see edge_ws_tls.h for why it has a unit of its own).
#include "core/providers/edge_ws_tls.h"

namespace calderix::providers::ws::detail {

void TlsSession::upgrade(const Url& url, const Client::Headers& headers) { s_.upgrade(url, headers); }

}  // namespace calderix::providers::ws::detail
