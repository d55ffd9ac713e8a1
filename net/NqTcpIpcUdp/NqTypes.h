#pragma once

// The socket handle and the event types every class of the library uses.

#include "winsock/SocketHandle.h"

#include <cstdint>
#include <functional>
#include <string>

class TNqBlockSocket;

// A socket as the system names it: a descriptor on POSIX, WinSock's SOCKET on Windows
// (pointer-wide on 64-bit), and the value that means "none" on either.
using TNqSocketHandle = platform::SocketHandle;
inline constexpr TNqSocketHandle NqNoSocket = platform::NoSocket;

using TNotifyTextEvent = std::function<void(const std::string &text)>;
using TSocketEvent = std::function<void(TNqBlockSocket *sender)>;
using TClientEvent = std::function<void(std::int32_t client)>;
using TClientDataEvent =
    std::function<void(const char *data, std::int32_t size, std::int32_t client)>;
using TServerDataEvent = std::function<void(const char *data, std::int32_t size)>;
using TPlainEvent = std::function<void()>;
using TUdpDataEvent =
    std::function<void(const char *data, std::int32_t size, const std::string &remoteAddress,
                       const std::string &remotePort)>;
