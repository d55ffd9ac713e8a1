#pragma once

// The seam between the WinSock layer's shared core (Core.cpp) and its two backends: what truly
// differs between the systems for the waits, the system's poll and its event flags. Internal.

#include "winsock/WinSock.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#endif

#include <cstddef>

namespace winsock::backend {

#ifdef _WIN32
using PollEntry = WSAPOLLFD;
// WSAPoll refuses the flags it does not know for a socket (POLLPRI and the like).
inline constexpr short ReadEvent = POLLRDNORM;
inline constexpr short WriteEvent = POLLWRNORM;
#else
using PollEntry = pollfd;
inline constexpr short ReadEvent = POLLIN;
inline constexpr short WriteEvent = POLLOUT;
#endif

// The system's poll over the entries, up to the time (milliseconds); an empty set just waits it
// out. SocketError with the last error set when the system refuses.
int poll(PollEntry *entries, std::size_t count, int milliseconds);

} // namespace winsock::backend
