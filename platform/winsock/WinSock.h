#pragma once

// WinSock 1.1 vocabulary for the socket library. The library was designed around WinSock's calls
// and error numbers; keeping both here lets its error texts and control flow stay as they are.
// Two backends share this header: on Windows the calls are WinSock's own (ws2_32), on POSIX a
// shim maps them onto POSIX sockets and takes care of what differs there (errno, SIGPIPE,
// select's 1024 limit).

#include "winsock/SocketHandle.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <string>

namespace winsock {

using SOCKET = platform::SocketHandle;
#ifdef _WIN32
// Windows has no per-call non-blocking flag. The backend keeps every socket non-blocking
// underneath and makes the calls without this flag wait as blocking calls would.
inline constexpr int DontWait = 0x40000000;
#else
inline constexpr int DontWait = MSG_DONTWAIT;
#endif
// WinSock spells these as macros, which would clash with names of our own.
inline constexpr SOCKET InvalidSocket = platform::NoSocket;
inline constexpr int SocketError = -1;
inline constexpr int ShutdownBoth = 2;

// WinSock's error numbers, named once. WinSock spells them as WSAE... macros (the same numbers on
// Windows); these names are ours, so the shim and the library read alike on both systems.
namespace error {
enum : int {
    None = 0,
    Interrupted = 10004,
    BadHandle = 10009,
    AccessDenied = 10013,
    BadAddress = 10014,
    InvalidArgument = 10022,
    TooManyOpenSockets = 10024,
    WouldBlock = 10035,
    InProgress = 10036,
    AlreadyInProgress = 10037,
    NotSocket = 10038,
    DestinationRequired = 10039,
    MessageTooLong = 10040,
    WrongProtocolType = 10041,
    ProtocolOptionUnknown = 10042,
    ProtocolNotSupported = 10043,
    SocketTypeNotSupported = 10044,
    OperationNotSupported = 10045,
    ProtocolFamilyNotSupported = 10046,
    AddressFamilyNotSupported = 10047,
    AddressInUse = 10048,
    AddressNotAvailable = 10049,
    NetworkDown = 10050,
    NetworkUnreachable = 10051,
    NetworkReset = 10052,
    ConnectionAborted = 10053,
    ConnectionReset = 10054,
    NoBufferSpace = 10055,
    AlreadyConnected = 10056,
    NotConnected = 10057,
    AfterShutdown = 10058,
    TooManyReferences = 10059,
    TimedOut = 10060,
    ConnectionRefused = 10061,
    SymbolicLinkLoop = 10062,
    NameTooLong = 10063,
    HostDown = 10064,
    HostUnreachable = 10065,
    NotEmpty = 10066,
    TooManyProcesses = 10067,
    TooManyUsers = 10068,
    QuotaExceeded = 10069,
    StaleHandle = 10070,
    RemotePath = 10071,
    SystemNotReady = 10091,
    VersionNotSupported = 10092,
    NotInitialised = 10093,
    HostNotFound = 11001,
    TryAgain = 11002,
    NoRecovery = 11003,
    NoData = 11004,
};
} // namespace error

// The text for a WinSock error number, from the one table of them; "Not a WinSock error" for a
// number not in it.
const char *errorText(int code);

struct WSAData {
    std::uint16_t wVersion = 0;
    std::uint16_t wHighVersion = 0;
};

// Starts the socket layer (on POSIX there is nothing to start, and it always succeeds); kept so
// that start-up keeps its one failure point and its text. Returns 0 or the failure's number.
int WSAStartup(std::uint16_t versionRequested, WSAData *data);

// The last error of the calling thread, in WinSock numbering (0 when none).
int WSAGetLastError();
void WSASetLastError(int code);
#ifndef _WIN32
int errorFromErrno(int errnoValue);
#endif

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr_in &addr);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr_in *peer);
int connect(SOCKET s, const sockaddr_in &addr);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
// ioctlsocket(s, FIONREAD, &count): bytes waiting to be read on a stream.
int pendingBytes(SOCKET s, std::uint32_t *count);
// The size of the first datagram waiting, without taking it off the queue. SocketError with
// error::WouldBlock when none waits.
int nextDatagramSize(SOCKET s, std::uint32_t *size);
// Asks for a receive buffer of the size: beyond the system's ceiling for a process that may
// exceed it, the ceiling for everyone else. A refusal leaves the default and is no error.
void requestReceiveBuffer(SOCKET s, int bytes);
// What the socket's receive buffer holds, in bytes as the system counts them (with its own
// overhead per datagram); 0 when it cannot say.
int receiveBufferBytes(SOCKET s);
// flags: 0 or DontWait.
int send(SOCKET s, const void *data, int size, int flags);
int recv(SOCKET s, void *data, int size, int flags);
int sendto(SOCKET s, const void *data, int size, int flags, const sockaddr_in &to);
int recvfrom(SOCKET s, void *data, int size, int flags, sockaddr_in *from);
int getpeername(SOCKET s, sockaddr_in *peer);
int getsockname(SOCKET s, sockaddr_in *local);
// The peer has closed its side or the connection has failed, even while data it sent before
// still waits to be read. Does not wait.
bool peerHungUp(SOCKET s);

// Waits in place of select: 1 ready, 0 time-out (or cut short, see below), SocketError on error.
int waitReadable(SOCKET s, long microseconds);
// Readability of several sockets at once; ready[i] tells about handles[i]. Returns how many are
// ready, 0 on time-out, SocketError on error. An empty set simply waits out the time.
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

// A handle that, once readable, cuts short every wait of the calling thread (they then report a
// time-out). Workers use it so that a stop request does not sit out a one-second wait. It is the
// handle of a platform::WakeSignal (a SocketHandle as well); InvalidSocket for none.
void setInterruptHandle(SOCKET handle);

// Thread-safe look-ups. Both set the last error on failure.
bool resolveHost(const std::string &name, in_addr *address);
bool servicePort(const std::string &name, std::uint16_t *portNetworkOrder);
// A dotted IPv4 address; false when the text is not one.
bool parseDotted(const std::string &text, in_addr *address);
std::string dotted(in_addr address);

} // namespace winsock
