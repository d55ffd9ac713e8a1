#pragma once

#include "NqBaseThread.h"
#include "NqTypes.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class TNqSocketInterface;
class TNqUdpSocket;

// A UDP endpoint: listens on a port, raises each datagram on the GUI thread, sends to a
// destination and answers the last sender.
class TNqUdp : public TBaseThread {
public:
    TNqUdp();
    ~TNqUdp() override;

    void SetListenPort(const std::string &port);
    void Start();
    void SetDestAddress(const std::string &address);
    void SetDestPort(const std::string &port);
    std::string GetDestAddress();
    std::string GetDestPort();
    std::string GetRemoteAddress();
    std::string GetRemotePort();
    bool SendBuffer(const char *data, std::int32_t size);
    bool Send(const std::string &text);
    bool ReplyBuffer(const char *data, std::int32_t size);
    bool Reply(const std::string &text);

    TUdpDataEvent OnData;

    // While OnData waits for the GUI thread, the worker goes on reading datagrams into a queue
    // of at most this many bytes, each datagram counting its size and QueuedItemCost. What
    // arrives beyond it waits in the socket's receive buffer, and beyond that is the system's
    // to drop, as for any UDP receiver.
    static constexpr std::int64_t ReadAheadLimit = 8 * 1024 * 1024;
    static constexpr std::int64_t QueuedItemCost = 64;
    // What the queue holds now, counted as above.
    std::int64_t QueuedBytes() const;

    // The least time, in milliseconds, from one pass of the worker over the socket to the next
    // while datagrams come a few at a time; 0, the default, takes and hands over each datagram
    // as it comes. With a few milliseconds a steady stream is read and handed to the GUI thread
    // in small batches, which wakes both threads once a batch instead of once a datagram, at
    // the price of that much more delay: for a program that shows what arrives, not for one
    // that answers a peer waiting for it. A pass that finds more than LightPassItems datagrams
    // is followed by the next at once, so a burst is read as fast as it comes; one that starts
    // during a pause waits in the socket's receive buffer meanwhile, so a pause lasts no longer
    // than that buffer takes to fill at BurstBytesPerMicrosecond (as the system counts a
    // datagram's bytes, with its overhead): a system that grants a small buffer gets short
    // pauses. At most MaxBatchInterval.
    void SetBatchInterval(std::int32_t milliseconds);
    std::int32_t GetBatchInterval() const;
    static constexpr std::int32_t MaxBatchInterval = 20;
    static constexpr std::size_t LightPassItems = 32;
    static constexpr long BurstBytesPerMicrosecond = 1000;

protected:
    void Process() override;

    const char *DataPtr = nullptr;
    std::int32_t DataSize = 0;
    std::shared_ptr<TNqSocketInterface> SocketIntf;
    TNqUdpSocket *Socket = nullptr;

private:
    struct TReadAhead;

    // Returns how many datagrams (and failures) it queued.
    std::size_t ReadAhead();
    // Hands the queue to the GUI thread unless a hand-out is under way there.
    void PostHandOut();
    // On the GUI thread: raises OnData for the queued datagrams, one after the other.
    void HandOut();

    std::unique_ptr<TReadAhead> readAhead_;
    std::atomic<std::int32_t> batchInterval_{0};
};
