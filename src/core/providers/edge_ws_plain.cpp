// The plain ws:// transport (loopback only; the tests' fake service).
#include <boost/beast/websocket/teardown.hpp>

#include "core/providers/edge_ws_session.h"

namespace calderix::providers::ws::detail {

namespace {

class PlainTransport final : public Transport {
 public:
  // Registers the socket with the runner, which closes it on a time-out to end pending operations.
  // The destructor clears the pointer so that the runner never closes a destroyed socket.
  explicit PlainTransport(Runner& runner) : runner_(runner), socket_(runner.ioc) { runner_.socket = &socket_; }
  ~PlainTransport() override { runner_.socket = nullptr; }

  tcp::socket& socket() override { return socket_; }
  void secure(const Url&) override {}
  void read_some(boost::asio::mutable_buffer buffer, IoDone done) override {
    socket_.async_read_some(buffer, std::move(done));
  }
  // May send less than the whole buffer; the handler gets the count, and the caller has to send
  // the rest.
  void write_some(boost::asio::const_buffer buffer, IoDone done) override {
    socket_.async_write_some(buffer, std::move(done));
  }
  void teardown(boost::beast::role_type role, Done done) override {
    boost::beast::websocket::async_teardown(role, socket_, std::move(done));
  }

 private:
  // Must outlive the transport, as the socket runs on its io_context.
  Runner& runner_;
  tcp::socket socket_;
};

}  // namespace

std::unique_ptr<Transport> make_plain_transport(Runner& runner) { return std::make_unique<PlainTransport>(runner); }

}  // namespace calderix::providers::ws::detail
