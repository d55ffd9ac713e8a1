#pragma once

// WinSock 1.1 vocabulary on POSIX sockets. The library above was designed around WinSock's
// calls and error numbers; keeping both here lets its error texts and control flow stay as they
// are while the shim takes care of what differs on Linux (errno, SIGPIPE, select's 1024 limit).

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace winsock {

using SOCKET = std::int32_t;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;
inline constexpr int SD_BOTH = 2;

struct WSAData {
    std::uint16_t wVersion = 0;
    std::uint16_t wHighVersion = 0;
};

// Always succeeds on Linux; kept so that start-up keeps its one failure point and its text.
int WSAStartup(std::uint16_t versionRequested, WSAData *data);

// The last error of the calling thread, in WinSock numbering (0 when none).
int WSAGetLastError();
void WSASetLastError(int code);
int errorFromErrno(int errnoValue);

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr_in &addr);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr_in *peer);
int connect(SOCKET s, const sockaddr_in &addr);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
// ioctlsocket(s, FIONREAD, &count): bytes waiting to be read (for UDP: the next datagram's size).
int pendingBytes(SOCKET s, std::uint32_t *count);
int send(SOCKET s, const void *data, int size, int flags);
int recv(SOCKET s, void *data, int size, int flags);
int sendto(SOCKET s, const void *data, int size, int flags, const sockaddr_in &to);
int recvfrom(SOCKET s, void *data, int size, int flags, sockaddr_in *from);
int getpeername(SOCKET s, sockaddr_in *peer);

// Waits in place of select: 1 ready, 0 time-out (or cut short, see below), SOCKET_ERROR on error.
int waitReadable(SOCKET s, long microseconds);
int waitWritable(SOCKET s, long microseconds);
// Readability of several sockets at once; ready[i] tells about handles[i]. Returns how many are
// ready, 0 on time-out, SOCKET_ERROR on error. An empty set simply waits out the time.
int waitReadableAny(const SOCKET *handles, bool *ready, int count, long microseconds);
// The same, and writability of a second set at once (writable[i] tells about writing[i]; a
// connection that failed counts as writable, so that its next send says why). Returns how many of
// the first set are ready: a wait that ends because only the second set can take data returns 0.
// A socket may be in both sets.
int waitReadableAnyOrWritable(const SOCKET *handles, bool *ready, int count, const SOCKET *writing,
                              bool *writable, int writeCount, long microseconds);
// One socket: readable (when asked) or writable (when asked). 1 when either, with the flags set.
int waitReadableOrWritable(SOCKET s, bool forReading, bool forWriting, bool *readable,
                           bool *writable, long microseconds);

// A descriptor that, once readable, cuts short every wait of the calling thread (they then
// report a time-out). Workers use it so that a stop request does not sit out a one-second wait.
void setInterruptHandle(int fd);
int interruptHandle();

// Thread-safe look-ups. Both set the last error on failure.
bool resolveHost(const std::string &name, in_addr *address);
bool servicePort(const std::string &name, std::uint16_t *portNetworkOrder);
// A dotted IPv4 address; false when the text is not one.
bool parseDotted(const std::string &text, in_addr *address);
std::string dotted(in_addr address);

} // namespace winsock
