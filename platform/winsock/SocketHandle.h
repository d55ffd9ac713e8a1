#pragma once

// A socket as the system names it: a descriptor on POSIX, WinSock's SOCKET on Windows
// (pointer-wide on 64-bit, so never kept in an int), and the value that means "none" on either.
// The one definition for the socket library, its WinSock layer and the workers' wake signal,
// whose handle the socket waits watch beside their sockets.

#include <cstdint>

namespace platform {

#ifdef _WIN32
using SocketHandle = std::uintptr_t; // SOCKET is UINT_PTR; the WinSock backend checks it
#else
using SocketHandle = int;
#endif
inline constexpr SocketHandle NoSocket = static_cast<SocketHandle>(~0);

} // namespace platform
