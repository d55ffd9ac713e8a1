#pragma once

#include "NqBlockSocket.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// One IPv4 datagram socket: bound to a listening port, sending to a destination, answering the
// last sender.
class TNqUdpSocket : public TNqBlockSocket {
public:
    explicit TNqUdpSocket(TBaseThread *owner);

    void Disconnect() override;
    std::int32_t Connect() override;
    bool SendBuffer(const char *data, std::int32_t size) override;
    const char *ReceiveBuffer(std::int32_t &size) override;
    std::string GetPort() override;
    std::string GetAddress() override;

    bool Bind();
    void SetBound(bool bound);
    bool IsBound();
    void SetDestAddress(const std::string &address);
    void SetDestPort(const std::string &port);
    void UseLastSender();

    // Asked of the system for every bound socket, so that a burst that arrives while the
    // endpoint's worker is not reading waits in the kernel instead of being dropped there.
    static constexpr int ReceiveBufferWanted = 4 * 1024 * 1024;
    // What the system granted, as it counts it (0 until bound, or when it cannot say).
    int ReceiveBufferBytes() const { return receiveBuffer_.load(std::memory_order_relaxed); }

    std::string GetDestAddressText();
    std::string GetDestPortText();
    std::string GetRemoteAddressText();
    std::string GetRemotePortText();

protected:
    // The endpoint's worker reads ahead of its handlers.
    friend class TNqUdp;

    // What TakeDatagram did.
    enum class TTaken { Datagram, Nothing, NoRoom, Failed };
    // Takes the next datagram off the socket without waiting, if its bytes fit in `room`;
    // `failure` receives the report of a failed read. Unlike ReceiveBuffer it leaves the last
    // sender alone: a reader that queues datagrams names their sender when it hands them out.
    TTaken TakeDatagram(std::int64_t room, std::unique_ptr<char[]> &data, std::int32_t &size,
                        sockaddr_in &from, std::string &failure);
    // The sender of the datagram being handed out; `address` and `port` receive its texts.
    void SetLastSender(const sockaddr_in &from, std::string &address, std::string &port);

    sockaddr_in DestAddr{};
    std::string DestAddressText = "<unset>";
    std::string DestPortText = "<unset>";
    sockaddr_in RemoteAddr{};
    std::string RemoteAddressText = "<unset>";
    std::string RemotePortText;
    bool Bound = false;

private:
    std::atomic<int> receiveBuffer_{0};
};
