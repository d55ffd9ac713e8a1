// What both backends share: the waits, with the interrupt handle that cuts them short, and the
// host look-up. The systems differ only in their poll (Backend.h).

#include "winsock/Backend.h"

#include <vector>

namespace winsock {

namespace {

using backend::PollEntry;
using backend::ReadEvent;
using backend::WriteEvent;

thread_local SOCKET interruptSocket = InvalidSocket;

int timeoutMs(long microseconds)
{
    // Round up so that 10 microseconds still gives the system one chance to say "ready".
    return microseconds <= 0 ? 0 : static_cast<int>((microseconds + 999) / 1000);
}

// Appends the interrupt handle after the caller's entries; returns whether it fired.
int pollWithInterrupt(std::vector<PollEntry> &fds, long microseconds, bool &interrupted)
{
    const std::size_t own = fds.size();
    if (interruptSocket != InvalidSocket)
        fds.push_back({interruptSocket, ReadEvent, 0});
    const int n = backend::poll(fds.data(), fds.size(), timeoutMs(microseconds));
    interrupted = false;
    if (n < 0)
        return SocketError;
    if (fds.size() > own && fds[own].revents != 0) {
        interrupted = true;
        return 0;
    }
    return n;
}

int waitOne(SOCKET s, short events, long microseconds)
{
    if (s == InvalidSocket) {
        WSASetLastError(error::NotSocket);
        return SocketError;
    }
    std::vector<PollEntry> fds{{s, events, 0}};
    bool interrupted = false;
    const int n = pollWithInterrupt(fds, microseconds, interrupted);
    if (n <= 0 || interrupted)
        return n;
    if (fds[0].revents & POLLNVAL) {
        WSASetLastError(error::NotSocket);
        return SocketError;
    }
    return 1;
}

} // namespace

int waitReadable(SOCKET s, long microseconds)
{
    return waitOne(s, ReadEvent, microseconds);
}

int waitReadableAny(const SOCKET *handles, bool *ready, int count, long microseconds)
{
    return waitReadableAnyOrWritable(handles, ready, count, nullptr, nullptr, 0, microseconds);
}

int waitReadableAnyOrWritable(const SOCKET *handles, bool *ready, int count, const SOCKET *writing,
                              bool *writable, int writeCount, long microseconds)
{
    // Entries without a socket are left out (POSIX poll would skip them, WSAPoll refuses them);
    // slot[k] is where the k-th caller's entry sits in the set, or -1.
    std::vector<PollEntry> fds;
    std::vector<int> slot;
    fds.reserve(static_cast<std::size_t>(count) + static_cast<std::size_t>(writeCount) + 1);
    slot.reserve(static_cast<std::size_t>(count) + static_cast<std::size_t>(writeCount));
    auto add = [&](SOCKET s, short events) {
        slot.push_back(s == InvalidSocket ? -1 : static_cast<int>(fds.size()));
        if (s != InvalidSocket)
            fds.push_back({s, events, 0});
    };
    for (int i = 0; i < count; ++i) {
        add(handles[i], ReadEvent);
        ready[i] = false;
    }
    for (int i = 0; i < writeCount; ++i) {
        add(writing[i], WriteEvent);
        writable[i] = false;
    }
    bool interrupted = false;
    const int n = pollWithInterrupt(fds, microseconds, interrupted);
    if (n <= 0 || interrupted)
        return n;
    // A closed handle is not "readable"; its socket is being torn down elsewhere.
    auto woke = [&](int k) {
        const int at = slot[static_cast<std::size_t>(k)];
        return at >= 0 && (fds[static_cast<std::size_t>(at)].revents & ~POLLNVAL) != 0;
    };
    int marked = 0;
    for (int i = 0; i < count; ++i) {
        ready[i] = woke(i);
        marked += ready[i];
    }
    for (int i = 0; i < writeCount; ++i)
        writable[i] = woke(count + i);
    return marked;
}

int waitReadableOrWritable(SOCKET s, bool forReading, bool forWriting, bool *readable,
                           bool *writable, long microseconds)
{
    *readable = false;
    *writable = false;
    if (s == InvalidSocket) {
        WSASetLastError(error::NotSocket);
        return SocketError;
    }
    const short events =
        static_cast<short>((forReading ? ReadEvent : 0) | (forWriting ? WriteEvent : 0));
    std::vector<PollEntry> fds{{s, events, 0}};
    bool interrupted = false;
    const int n = pollWithInterrupt(fds, microseconds, interrupted);
    if (n <= 0 || interrupted)
        return n;
    const short got = fds[0].revents;
    if (got & POLLNVAL) {
        WSASetLastError(error::NotSocket);
        return SocketError;
    }
    // A hang-up or an error wakes both: the read sees the end, the write its reason.
    const bool failed = (got & (POLLERR | POLLHUP)) != 0;
    *readable = forReading && ((got & ReadEvent) || failed);
    *writable = forWriting && ((got & WriteEvent) || failed);
    return 1;
}

void setInterruptHandle(SOCKET handle)
{
    interruptSocket = handle;
}

bool resolveHost(const std::string &name, in_addr *address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *found = nullptr;
    const int r = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (r != 0 || !found) {
        WSASetLastError(r == EAI_AGAIN ? error::TryAgain
                                       : (r == EAI_FAIL ? error::NoRecovery : error::HostNotFound));
        return false;
    }
    *address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return true;
}

std::string dotted(in_addr address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

} // namespace winsock
