#pragma once
// Shared by the node tests of this folder: one node run on its own with fake services, and
// the real local API server on port 0 in a temporary working folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "core/api/api_server.h"
#include "core/api/browser_bridge.h"
#include "core/config.h"
#include "core/util/process.h"
#include "core/util/log.h"
#include "fakes/fake_node_services.h"
#include "fakes/test_support.h"
#include "workflow/flow.h"
#include "workflow/node_registry.h"

namespace calderix::workflow::testing {

using calderix::testing::FakeNodeServices;
using calderix::testing::TempDir;

// Runs one node of `type` with `config` on `inputs`.
inline Json run_node(FakeNodeServices& services, const std::string& type, const Json& config, const Json& inputs = Json::object()) {
  auto node = node_types()->create(type);
  if (!node) throw std::logic_error("unknown type " + type);
  for (const auto& [k, v] : config.items()) node->config.set(k, v);
  NodeContext ctx;
  ctx.services = services.build();
  return node->execute(inputs, ctx);
}

inline http::Response json_reply(const Json& body, int status = 200) {
  http::Response r;
  r.status = status;
  r.body = body.dump();
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// Runs Python with openpyxl imported and `path` bound; gives what it printed.
inline std::string openpyxl(const std::string& code, const std::filesystem::path& path) {
  std::string script = "import json, openpyxl\npath = " + Json(path.string()).dump() + "\n" + code;
  auto r = process::run("/usr/bin/python3", {"-c", script});
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

// The local API serving on a free port from a temporary working folder; the node services
// send real requests to it.
class LocalApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_default_output(false);
    config::set_work_dir_for_testing(tmp_.path());
    api::browser_bridge().reset();
    ASSERT_TRUE(api::api_server_manager().start("127.0.0.1", 0));
    port_ = api::api_server_manager().port();
    services_.api_base = "http://127.0.0.1:" + std::to_string(port_);
    services_.respond = [](const http::Request& r) { return http::send(r); };
  }
  void TearDown() override {
    api::api_server_manager().shutdown();
    config::reset_dirs_for_testing();
    log::set_default_output(true);
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    return c;
  }

  TempDir tmp_;
  int port_ = 0;
  FakeNodeServices services_;
};

}  // namespace calderix::workflow::testing
