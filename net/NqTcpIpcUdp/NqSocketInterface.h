/*
 * Lets a worker drive a socket of either kind, plain or message-framed, through the same virtual
 * calls.
 */
#pragma once

#include "NqTypes.h"

#include <cstdint>
#include <string>

// What a worker asks of its socket, whichever kind it is.
class TNqSocketInterface {
public:
    virtual ~TNqSocketInterface() = default;
    virtual void Disconnect() = 0;
    // Returns 0 on success; the IPC socket gives -3 for a failed connection and a failed handshake
    // alike.
    virtual std::int32_t Connect() = 0;
    virtual bool SendBuffer(const char *data, std::int32_t size) = 0;
    // Null means nothing to hand out yet, not necessarily a closed connection.
    virtual const char *ReceiveBuffer(std::int32_t &size) = 0;
    virtual bool WaitForData(std::int32_t seconds) = 0;
    virtual std::string GetPort() = 0;
    virtual void SetAddress(const std::string &address) = 0;
    virtual std::string GetAddress() = 0;
    virtual std::string GetErrorText() = 0;
    virtual TNqSocketHandle GetHandle() = 0;
    virtual void SetHandle(TNqSocketHandle handle) = 0;
    virtual void SetPort(const std::string &port) = 0;
    virtual void Close() = 0;
};
