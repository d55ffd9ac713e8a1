#pragma once

// The listening socket of a TCP or IPC server; internal.

#include "NqBlockSocket.h"

class TNqBlockServer : public TNqBlockSocket {
public:
    explicit TNqBlockServer(TBaseThread *owner) : TNqBlockSocket(owner) {}
    // Takes one pending connection; its handle, or NqNoSocket.
    TNqSocketHandle Accept();

    sockaddr_in PeerAddr{};
};
