// Test servers on 127.0.0.1 with a port chosen by the system: a cpp-httplib server the test
// fills with its own handlers, and a patch server that serves files from memory.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

// Polls running() for up to 10 s. A server that failed to start never runs: the case fails
// instead of hanging until CTest's time-out ends the whole program.
inline bool WaitRunning(const std::function<bool()>& running) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!running()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The installed cpp-httplib (0.11) has no wait_until_ready, so readiness is polled here.
class TestServer {
 public:
  TestServer() {
    // As the development server: no Nagle wait on kept connections.
    srv.set_tcp_nodelay(true);
    port = srv.bind_to_any_port("127.0.0.1");
  }
  // Register handlers on srv first, then Start.
  void Start() {
    th = std::thread([this] { srv.listen_after_bind(); });
    if (port <= 0 || !WaitRunning([this] { return srv.is_running(); })) {
      srv.stop();
      th.join();
      throw std::runtime_error("test server on 127.0.0.1 did not start listening");
    }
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

// A patch server serving in-memory files at "/" + name, with Range answers from httplib.
class FileServer {
 public:
  FileServer() {
    s_.srv.set_keep_alive_max_count(1000);  // as a production server keeps its connections
    s_.srv.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string path = req.matches[1];
      std::string body;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(path);
        ports_.insert(req.remote_port);
        if (req.has_header("Range")) ranges_.push_back(req.get_header_value("Range"));
        auto it = files_.find(path);
        if (it == files_.end()) {
          res.status = 404;
          return;
        }
        body = it->second;
      }
      res.set_content(body, "application/octet-stream");
    });
    s_.Start();
  }
  void Put(const std::string& name, std::string body) {
    std::lock_guard lk(mu_);
    files_[name] = std::move(body);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<std::string> Ranges() {
    std::lock_guard lk(mu_);
    return ranges_;
  }
  std::string URL() const { return s_.URL("/"); }
  // Connections that carried requests, told apart by the client's port.
  size_t Connections() {
    std::lock_guard lk(mu_);
    return ports_.size();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> requests_;
  std::vector<std::string> ranges_;
  std::set<int> ports_;
  TestServer s_;  // last: stops before the maps its handler reads go away
};

}  // namespace testutil
