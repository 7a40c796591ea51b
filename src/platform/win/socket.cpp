/*
 * Puts Winsock behind a neutral handle type and plain return values. A caller waits with
 * WaitSocket, moves bytes with Receive or Send, which may handle fewer than asked, and ends with
 * ShutdownAndClose. Winsock must already be started with WSAStartup in the process.
 */
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

namespace platform {
namespace {

SOCKET sockOf(SocketHandle s) { return static_cast<SOCKET>(s); }

// recv and send take an int length. A request for 3 GiB is offered as INT_MAX bytes instead of
// turning negative in the cast.
int clampLength(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

// get is getpeername or getsockname, which share a signature. Only IPv4 passes, and ip and port
// stay untouched on failure.
template <class Get>
bool address(Get get, SocketHandle sock, std::string& ip, int& port) {
  sockaddr_storage a{};
  int len = sizeof a;
  if (get(sockOf(sock), reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.ss_family != AF_INET)
    return false;
  auto* in = reinterpret_cast<sockaddr_in*>(&a);
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return false;
  ip = text;
  port = ntohs(in->sin_port);
  return true;
}

}  // namespace

// Gives 1 for an event, 0 for a timeout and -1 for a failed poll. An error or hang-up on the
// socket also counts as 1.
int WaitSocket(SocketHandle sock, SocketWait what, int timeoutMs) {
  WSAPOLLFD p{};
  p.fd = sockOf(sock);
  p.events = what == SocketWait::kReadable ? POLLRDNORM : POLLWRNORM;
  const int r = ::WSAPoll(&p, 1, timeoutMs);
  if (r > 0) return 1;
  return r == 0 ? 0 : -1;
}

std::ptrdiff_t Receive(SocketHandle sock, char* buf, std::size_t n) {
  return ::recv(sockOf(sock), buf, clampLength(n), 0);
}

// Windows raises no signal for a peer that has gone; send fails with an error instead.
std::ptrdiff_t Send(SocketHandle sock, const char* buf, std::size_t n) {
  return ::send(sockOf(sock), buf, clampLength(n), 0);
}

bool PeerAddress(SocketHandle sock, std::string& ip, int& port) {
  return address(::getpeername, sock, ip, port);
}

bool LocalAddress(SocketHandle sock, std::string& ip, int& port) {
  return address(::getsockname, sock, ip, port);
}

void ShutdownAndClose(SocketHandle sock) {
  ::shutdown(sockOf(sock), SD_BOTH);
  ::closesocket(sockOf(sock));
}

}  // namespace platform
