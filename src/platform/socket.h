// The few operations on a connected socket that a server needs when it reads each request
// itself under a time bound (the sign-in's loopback listener). The socket is the system's own
// handle, as cpp-httplib hands it out, carried as an integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using SocketHandle = std::intptr_t;

enum class SocketWait { kReadable, kWritable };

// Waits up to timeoutMs for sock to become readable or writable. 1 when it is, 0 when the time
// passed (or a signal cut the wait short), -1 on an error.
int WaitSocket(SocketHandle sock, SocketWait what, int timeoutMs);
// recv and send as the system does them: the count, 0 at the end (recv), -1 on an error.
// Sending to a peer that has gone never raises a signal.
std::ptrdiff_t Receive(SocketHandle sock, char* buf, std::size_t n);
std::ptrdiff_t Send(SocketHandle sock, const char* buf, std::size_t n);

// The IPv4 address ("127.0.0.1") and port of either end; false for another kind of address.
bool PeerAddress(SocketHandle sock, std::string& ip, int& port);
bool LocalAddress(SocketHandle sock, std::string& ip, int& port);

// Ends both directions, then releases the handle.
void ShutdownAndClose(SocketHandle sock);

}  // namespace platform
