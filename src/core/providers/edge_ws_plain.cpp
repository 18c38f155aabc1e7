// The plain ws:// session's handshake.
#include "core/providers/edge_ws_plain.h"

namespace calderix::providers::ws::detail {

PlainSession::PlainSession(Runner& runner) : s_(runner, runner.ioc) {}
tcp::socket& PlainSession::socket() { return s_.socket(); }
bool PlainSession::is_open() const { return s_.is_open(); }
void PlainSession::handshake(const Url& url, const Client::Headers& headers) { s_.upgrade(url, headers); }

std::unique_ptr<Session> make_plain_session(Runner& runner) { return std::make_unique<PlainSession>(runner); }

}  // namespace calderix::providers::ws::detail
