/*
 * Thin wrappers over POSIX socket calls, each turning the portable handle back into a descriptor
 * first. A caller can wait for readiness, then receive or send, and finally close; both address
 * lookups share one IPv4-only helper.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {
namespace {

int fdOf(SocketHandle s) { return static_cast<int>(s); }

template <class Get>
bool address(Get get, SocketHandle sock, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  // An IPv6 socket fails here too, and ip and port keep their old values on every failure.
  if (get(fdOf(sock), reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.ss_family != AF_INET)
    return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return false;
  ip = text;
  port = ntohs(in->sin_port);
  return true;
}

}  // namespace

int WaitSocket(SocketHandle sock, SocketWait what, int timeoutMs) {
  pollfd p{fdOf(sock), static_cast<short>(what == SocketWait::kReadable ? POLLIN : POLLOUT), 0};
  const int r = ::poll(&p, 1, timeoutMs);
  if (r > 0) return 1;
  // A signal counts as a timeout, so 0 can come back before timeoutMs has passed.
  if (r == 0 || errno == EINTR) return 0;
  return -1;
}

std::ptrdiff_t Receive(SocketHandle sock, char* buf, std::size_t n) {
  return ::recv(fdOf(sock), buf, n, 0);
}

std::ptrdiff_t Send(SocketHandle sock, const char* buf, std::size_t n) {
  // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
  // default end the process. The result may be less than n.
  return ::send(fdOf(sock), buf, n, MSG_NOSIGNAL);
}

bool PeerAddress(SocketHandle sock, std::string& ip, int& port) {
  return address(::getpeername, sock, ip, port);
}

bool LocalAddress(SocketHandle sock, std::string& ip, int& port) {
  return address(::getsockname, sock, ip, port);
}

void ShutdownAndClose(SocketHandle sock) {
  ::shutdown(fdOf(sock), SHUT_RDWR);
  ::close(fdOf(sock));
}

}  // namespace platform
