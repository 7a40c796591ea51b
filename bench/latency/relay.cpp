#include "relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Chunks of one direction waiting for their time; an empty chunk is the end of the stream.
// Under a rate cap the queue holds at most limit bytes: the reader then waits, and the sender's
// own socket buffers fill, as they would behind a slow path.
struct Queue {
  std::mutex mu;
  std::condition_variable cv, space;
  std::deque<std::pair<Clock::time_point, std::string>> items;
  size_t bytes = 0, limit = 0;  // limit 0: unbounded
  bool closed = false;

  void push(Clock::time_point due, std::string data) {
    std::unique_lock lk(mu);
    space.wait(lk, [&] { return closed || limit == 0 || bytes < limit; });
    bytes += data.size();
    items.emplace_back(due, std::move(data));
    cv.notify_one();
  }
};

int listenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// One relayed connection: a reader and a writer thread per direction.
struct Relay::Conn {
  int client = -1, server = -1;
  Queue up, down;  // client to server, server to client
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable connected;
  bool ready = false;  // the server side is connected (or failed)

  ~Conn() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

Relay::Relay(int upstream, std::chrono::milliseconds roundTrip, int64_t rateCap)
    : upstream_(upstream), rtt_(roundTrip), rate_(rateCap) {}

Relay::~Relay() { Stop(); }

int Relay::Start() {
  listenFd_ = listenLoopback();
  if (listenFd_ < 0) return -1;
  acceptor_ = std::thread([this] { acceptLoop(); });
  return portOf(listenFd_);
}

void Relay::Stop() {
  if (stopping_.exchange(true)) return;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) {
    ::shutdown(c->client, SHUT_RDWR);
    if (c->server >= 0) ::shutdown(c->server, SHUT_RDWR);
    for (Queue* q : {&c->up, &c->down}) {
      std::lock_guard lk(q->mu);
      q->closed = true;
      q->cv.notify_all();
      q->space.notify_all();
    }
    {
      std::lock_guard lk(c->mu);
      c->ready = true;
      c->connected.notify_all();
    }
  }
  conns.clear();  // joins each connection's threads
}

void Relay::acceptLoop() {
  const auto half = rtt_ / 2;
  for (;;) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0 || stopping_) return;
    if (!(p.revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_++;
    noDelay(fd);
    auto c = std::make_shared<Conn>();
    c->client = fd;
    if (rate_ > 0) {
      const auto window = static_cast<size_t>(rate_ * rtt_.count() / 1000);
      c->up.limit = c->down.limit = std::max<size_t>(window, 256 * 1024);
    }
    const auto accepted = Clock::now();
    // The handshake: the server side exists one round trip after the client's connect.
    const auto openAt = accepted + rtt_;

    Conn* cp = c.get();
    auto reader = [this](int from, Queue& q, Clock::time_point notBefore,
                         std::chrono::milliseconds delay) {
      std::string buf(64 * 1024, '\0');
      for (;;) {
        ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        if (n <= 0) {
          q.push(std::max(Clock::now(), notBefore) + delay, std::string());
          return;
        }
        q.push(std::max(Clock::now(), notBefore) + delay,
               std::string(buf.data(), static_cast<size_t>(n)));
        if (stopping_) return;
      }
    };
    auto writer = [this](int to, Queue& q) {
      // Under a cap, each piece goes out no sooner than the cap allows after the one before; an
      // idle spell earns no burst.
      Clock::time_point free{};
      constexpr size_t kSlice = 16 * 1024;
      for (;;) {
        std::unique_lock lk(q.mu);
        q.cv.wait(lk, [&] { return q.closed || !q.items.empty(); });
        if (q.items.empty()) return;
        auto [due, data] = std::move(q.items.front());
        q.items.pop_front();
        q.bytes -= data.size();
        q.space.notify_one();
        lk.unlock();
        std::this_thread::sleep_until(due);
        if (data.empty()) {
          ::shutdown(to, SHUT_WR);
          return;
        }
        for (size_t off = 0; off < data.size();) {
          size_t len = data.size() - off;
          if (rate_ > 0) {
            len = std::min(len, kSlice);
            free = std::max(free, Clock::now());
            std::this_thread::sleep_until(free);
            free += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(double(len) / double(rate_)));
          }
          ssize_t n = ::send(to, data.data() + off, len, MSG_NOSIGNAL);
          if (n <= 0) return;
          off += static_cast<size_t>(n);
        }
        if (stopping_) return;
      }
    };

    // Client to server: read at once, written half a round trip later, never before the
    // server side is open.
    c->threads.emplace_back(reader, c->client, std::ref(c->up), openAt, half);
    c->threads.emplace_back([this, cp, openAt, writer] {
      std::this_thread::sleep_until(openAt);
      int s = stopping_ ? -1 : connectLoopback(upstream_);
      {
        std::lock_guard lk(cp->mu);
        cp->server = s;
        cp->ready = true;
        cp->connected.notify_all();
      }
      if (s < 0) {
        ::shutdown(cp->client, SHUT_RDWR);
        return;
      }
      noDelay(s);
      writer(s, cp->up);
    });
    // Server to client.
    c->threads.emplace_back([this, cp, half, reader, writer] {
      {
        std::unique_lock lk(cp->mu);
        cp->connected.wait(lk, [&] { return cp->ready; });
      }
      if (cp->server < 0) return;
      std::thread w(writer, cp->client, std::ref(cp->down));
      reader(cp->server, cp->down, Clock::time_point{}, half);
      w.join();
    });
    std::lock_guard lk(mu_);
    conns_.push_back(std::move(c));
  }
}

}  // namespace bench
