// Local API health route: in-process router cost (Google Benchmark), and two server modes
// used by bench/api_health.sh to compare the studio's server with a bare cpp-httplib one
// under wrk:
//   bench_api_health --serve-calderix <port-file>   the real API server on a free port
//   bench_api_health --serve-bare <port-file>       cpp-httplib alone, same JSON, same pool
// Both write their port to <port-file> and serve until SIGINT/SIGTERM.
#include "core/api/api_server.h"
#include "core/api/route_table.h"
#include "core/config.h"
#include "core/util/log.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

using namespace calderix;

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

void wait_for_signal() {
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void write_port(const char* file, int port) {
  std::string tmp = std::string(file) + ".tmp";
  { std::ofstream(tmp) << port << "\n"; }
  std::rename(tmp.c_str(), file);
}

int serve_calderix(const char* port_file) {
  log::set_default_output(false);  // access lines are built, just not printed
  auto& m = api::api_server_manager();
  if (!m.start("127.0.0.1", 0)) return 1;
  write_port(port_file, m.port());
  wait_for_signal();
  m.shutdown();
  return 0;
}

int serve_bare(const char* port_file) {
  httplib::Server server;
  // The same transport settings as the studio's server, so the difference is the frame.
  server.new_task_queue = [] { return new httplib::ThreadPool(api::API_POOL_THREADS); };
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(api::API_KEEP_ALIVE_SECONDS);
  server.set_tcp_nodelay(true);
  server.Get("/api/v1/health", [](const httplib::Request&, httplib::Response& res) {
    api::json body{{"status", "ok"}, {"message", "Calderix API is running"}, {"port", api::get_api_port()}};
    res.set_content(body.dump(), "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  write_port(port_file, port);
  std::thread t([&] { server.listen_after_bind(); });
  wait_for_signal();
  server.stop();
  t.join();
  return 0;
}

api::Router& table() {
  static api::Router* r = [] {
    auto* router = new api::Router;
    api::declare_api_routes(*router);
    router->register_handler("health_check", [](const api::Request&) {
      return api::Response::json_body(
          api::json{{"status", "ok"}, {"message", "Calderix API is running"}, {"port", 5295}});
    });
    return router;
  }();
  return *r;
}

void BM_DispatchHealth(benchmark::State& state) {
  auto& r = table();
  for (auto _ : state) {
    api::RequestInput in;
    in.method = "GET";
    in.path = "/api/v1/health";
    benchmark::DoNotOptimize(r.dispatch(std::move(in)));
  }
}
BENCHMARK(BM_DispatchHealth);

// The last route of the table, with a body to validate.
void BM_DispatchLastRouteValidation(benchmark::State& state) {
  auto& r = table();
  const std::string body = R"({"platform": "youtube", "query": "cats", "limit": 3})";
  for (auto _ : state) {
    api::RequestInput in;
    in.method = "POST";
    in.path = "/api/v1/search/list";
    in.body = body;
    benchmark::DoNotOptimize(r.dispatch(std::move(in)));
  }
}
BENCHMARK(BM_DispatchLastRouteValidation);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve-calderix") == 0) return serve_calderix(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--serve-bare") == 0) return serve_bare(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
