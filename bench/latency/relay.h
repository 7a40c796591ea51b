// A TCP relay that puts a player's distance between a client and a server on loopback.
//
// Every chunk read from one side is held for half the round trip before it is written to the
// other, in each direction, and a new connection reaches the server one round trip after it
// is accepted, as the handshake of a real connection takes; so a request on a fresh connection
// is answered two round trips after the client connects, and on a warm one after one. The
// kernel's netem queue would do the same, but it is not available everywhere.
//
// A rate cap holds every connection, in each direction, to that many bytes a second, as a long
// lossy path holds one TCP flow far below the line's speed while several flows each get as much;
// the line as a whole has no cap. With a cap, the relay holds at most a round trip's worth of
// bytes (and 256 KiB at least) per direction, so the sender is held back as it would be.
//
// Each connection runs on threads of its own; Stop ends them all. Not for production use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class Relay {
 public:
  // Relays connections to 127.0.0.1:upstream with the given round trip; rateCap in bytes per
  // second for each connection and direction, 0 for none.
  Relay(int upstream, std::chrono::milliseconds roundTrip, int64_t rateCap = 0);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Listens on a free loopback port and returns it, or -1.
  int Start();
  void Stop();
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  struct Conn;
  void acceptLoop();

  const int upstream_;
  const std::chrono::milliseconds rtt_;
  const int64_t rate_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
};

}  // namespace bench
