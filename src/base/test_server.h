// A cpp-httplib server on 127.0.0.1 with a port chosen by the system, for tests only.
// The installed cpp-httplib (0.11) has no wait_until_ready, so readiness is polled here.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace base::testing {

class TestServer {
 public:
  TestServer() { port = srv.bind_to_any_port("127.0.0.1"); }
  // Register handlers on srv first, then Start.
  void Start() {
    th = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestServer() {
    srv.stop();
    if (th.joinable()) th.join();
  }
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  httplib::Server srv;
  int port = 0;
  std::thread th;
};

}  // namespace base::testing
