// The wss:// session's frames and close (see edge_ws_tls.h for why they have a unit of their own).
#include "core/providers/edge_ws_tls.h"

namespace calderix::providers::ws::detail {

void TlsSession::write(std::string_view text) { s_.write(text); }
std::optional<Frame> TlsSession::read() { return s_.read(); }
void TlsSession::close_politely() { s_.close_politely(); }

}  // namespace calderix::providers::ws::detail
