// The plain ws:// session's frames and close.
#include "core/providers/edge_ws_plain.h"

namespace calderix::providers::ws::detail {

void PlainSession::write(std::string_view text) { s_.write(text); }
std::optional<Frame> PlainSession::read() { return s_.read(); }
void PlainSession::close_politely() { s_.close_politely(); }

}  // namespace calderix::providers::ws::detail
