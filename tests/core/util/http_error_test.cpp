// A transport failure is a calderix::Error like any other: callers that decide by the root
// kind or the upstream status need no catch of their own for the HTTP client.
#include "core/util/error.h"
#include "core/util/http_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace calderix {
namespace {

// Throws an http::Error for each row of a table and catches it by reference to the root Error. The
// helper here builds a response carrying just a status, for rows where a server answered. Each row
// then checks the root view (kind, upstream status, message) and, through a downcast, the
// transport view of the same object.
std::shared_ptr<const http::Response> answer(int status) {
  auto r = std::make_shared<http::Response>();
  r->status = status;
  return r;
}

TEST(HttpErrorTest, EveryTransportKindIsCaughtAsTheRootWithItsKindAndStatus) {
  using T = http::ErrorKind;
  struct Case {
    T transport;
    std::shared_ptr<const http::Response> response;
    // Several transport kinds fold into one root kind: both timeouts become Timeout, while
    // Connection, Tls and Protocol join Status under Upstream.
    ErrorKind root;
    // Follows the response: answer(429) gives 429, and a null one gives 0, even for T::Status.
    int upstream_status;
  } cases[] = {
      {T::Timeout, nullptr, ErrorKind::Timeout, 0},
      {T::ConnectTimeout, nullptr, ErrorKind::Timeout, 0},
      {T::Cancelled, nullptr, ErrorKind::Cancelled, 0},
      {T::InvalidUrl, nullptr, ErrorKind::InvalidInput, 0},
      {T::Status, answer(429), ErrorKind::Upstream, 429},
      {T::Status, answer(500), ErrorKind::Upstream, 500},
      {T::Status, nullptr, ErrorKind::Upstream, 0},
      {T::Connection, nullptr, ErrorKind::Upstream, 0},
      {T::Tls, nullptr, ErrorKind::Upstream, 0},
      {T::Incomplete, nullptr, ErrorKind::Upstream, 0},
      {T::Protocol, nullptr, ErrorKind::Upstream, 0},
      {T::File, nullptr, ErrorKind::Internal, 0},
  };
  for (const auto& c : cases) {
    const std::string message = "GET https://api.example.com/v1/items: " + std::string(http::kind_name(c.transport));
    SCOPED_TRACE(message);
    try {
      throw http::Error(c.transport, message, c.response);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.root);
      EXPECT_EQ(e.upstream_status(), c.upstream_status);
      EXPECT_EQ(e.http_status(), 0);  // the local API's table decides
      EXPECT_EQ(std::string(e.what()), message);
      const auto* transport = dynamic_cast<const http::Error*>(&e);
      // Fatal because the lines below dereference the pointer; a failure here also skips the
      // remaining rows.
      ASSERT_NE(transport, nullptr);
      EXPECT_EQ(transport->transport_kind(), c.transport);
      EXPECT_EQ(transport->status(), c.response ? c.response->status : 0);
      EXPECT_EQ(transport->is_timeout(), c.transport == T::Timeout || c.transport == T::ConnectTimeout);
    } catch (...) {
      // Reached if http::Error stops deriving publicly from Error; the loop still goes on to the
      // next row.
      ADD_FAILURE() << "not caught as calderix::Error";
    }
  }
}

}  // namespace
}  // namespace calderix
