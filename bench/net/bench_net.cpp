// Delivery rates of the socket library against the bare GUI-call round trip that bounds them,
// and a connect/disconnect churn that must leave no descriptor behind.

#include "NqTcpIpcUdp.h"
#include "Yardstick.h"
#include "threads/GuiCalls.h"
#include "winsock/testing/LoopbackPort.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using platform::GuiCalls;

using platform::testing::freePort;

namespace {

double yardstickRate = 0; // round trips per second, measured first; the others are compared to it

int openDescriptors()
{
    int n = 0;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir))
            ++n;
        ::closedir(dir);
    }
    return n - 3; // ".", ".." and the directory's own descriptor
}

void serveUntil(const std::function<bool()> &condition)
{
    if (!GuiCalls::waitUntil(condition, 60s))
        throw std::runtime_error("benchmark stalled");
}

void reportRate(benchmark::State &state, std::int64_t items, bool compare = true)
{
    state.SetItemsProcessed(items);
    if (compare && yardstickRate > 0)
        state.counters["of_yardstick"] = benchmark::Counter(
            static_cast<double>(items) / yardstickRate, benchmark::Counter::kIsRate);
}

// Two plain threads passing a turn through a condition variable: the machine's own hand-off,
// which no change of ours moves.
void Yardstick(benchmark::State &state)
{
    constexpr int batch = 20000;
    std::int64_t total = 0;
    double seconds = 0;
    for (auto _ : state) {
        const double rate = bench::condVarRoundTrips(batch);
        seconds += batch / rate;
        total += batch;
    }
    yardstickRate = static_cast<double>(total) / seconds;
    reportRate(state, total, false);
}

// A worker hands a call to the GUI thread and waits for it, again and again.
void GuiCallRoundTrip(benchmark::State &state)
{
    constexpr int batch = 20000;
    std::int64_t total = 0;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            for (int i = 0; i < batch; ++i)
                GuiCalls::call([] {});
            done = true;
            GuiCalls::notifyChange();
        });
        serveUntil([&] { return done.load(); });
        worker.join();
        total += batch;
    }
    reportRate(state, total);
}

// Sends from the GUI thread while serving the receiver's data events, keeping a window of
// messages in flight. A TCP or IPC send is queued, never refused while the connection lasts,
// so without the window the sender would only fill that queue instead of measuring delivery;
// a send that fails all the same is tried again. Datagrams are not queued: beyond the window
// the receiving socket would overflow, and the kernel may still drop some, so once everything
// is sent a pause without progress ends the batch. Returns how many were delivered.
template <typename Send>
std::int64_t pump(std::int64_t count, std::int64_t window, std::atomic<std::int64_t> &delivered,
                  Send &&send)
{
    std::int64_t sent = 0;
    const std::int64_t base = delivered;
    auto got = [&] { return delivered - base; };
    while (got() < count) {
        if (sent < count && sent - got() < window && send()) {
            ++sent;
            GuiCalls::drain();
            continue;
        }
        if (sent < count) {
            GuiCalls::waitUntil([&] { return sent - got() < window; }, 2ms);
            continue;
        }
        const std::int64_t before = got();
        GuiCalls::waitUntil([&] { return got() >= count; }, 200ms);
        if (got() == before)
            break;
    }
    return got();
}

template <typename Server, typename Client> void StreamDelivery(benchmark::State &state)
{
    const auto payload = static_cast<std::size_t>(state.range(0));
    const std::string text(payload - 1, 'x'); // Send adds the zero byte
    constexpr bool framed = std::is_same_v<Server, TNqIpcServer>;
    std::atomic<std::int64_t> delivered{0};
    std::int64_t bytes = 0;
    Server server;
    server.OnClientData = [&](const char *, std::int32_t size, std::int32_t) {
        if (framed) {
            ++delivered;
        } else {
            // A byte stream: count whole messages as their bytes come in.
            bytes += size;
            delivered = bytes / static_cast<std::int64_t>(payload);
        }
    };
    const int port = freePort(SOCK_STREAM);
    server.SetListenPort(std::to_string(port));
    server.Start();
    Client client;
    client.SetServerAddress("127.0.0.1");
    client.SetServerPort(std::to_string(port));
    if (!client.Connect())
        throw std::runtime_error("connect failed");
    constexpr std::int64_t batch = 20000;
    std::int64_t total = 0;
    for (auto _ : state) {
        total += pump(batch, 256, delivered, [&] { return client.Send(text); });
    }
    reportRate(state, total);
}

void UdpDelivery(benchmark::State &state)
{
    const std::string text(static_cast<std::size_t>(state.range(0)) - 1, 'x');
    std::atomic<std::int64_t> delivered{0};
    TNqUdp receiver, sender;
    receiver.OnData = [&](const char *, std::int32_t, const std::string &, const std::string &) {
        ++delivered;
    };
    const int port = freePort(SOCK_DGRAM);
    receiver.SetListenPort(std::to_string(port));
    sender.SetDestAddress("127.0.0.1");
    sender.SetDestPort(std::to_string(port));
    constexpr std::int64_t batch = 20000;
    std::int64_t total = 0;
    std::int64_t sent = 0;
    for (auto _ : state) {
        total += pump(batch, 32, delivered, [&] { return sender.Send(text); });
        sent += batch;
    }
    state.counters["lost"] = static_cast<double>(sent - total);
    reportRate(state, total);
}

// 10,000 connections opened and closed by a plain client while the server announces each one
// and its departure; afterwards the process must hold as many descriptors as before.
template <typename Server> void ConnectChurn(benchmark::State &state)
{
    constexpr bool ipc = std::is_same_v<Server, TNqIpcServer>;
    constexpr int connections = 10000;
    for (auto _ : state) {
        const int before = openDescriptors();
        std::atomic<int> accepted{0};
        std::atomic<int> aborted{0};
        {
            Server server;
            server.OnNewClient = [&](std::int32_t) { ++accepted; };
            server.OnClientAborted = [&](std::int32_t) { ++aborted; };
            const int port = freePort(SOCK_STREAM);
            server.SetListenPort(std::to_string(port));
            server.Start();
            std::atomic<bool> done{false};
            std::thread churn([&] {
                char hello[24] = "TNqIPC_Client";
                std::memcpy(hello + 14, "v 1.0", 6);
                for (int i = 0; i < connections; ++i) {
                    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in addr{};
                    addr.sin_family = AF_INET;
                    addr.sin_port = htons(static_cast<std::uint16_t>(port));
                    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
                    if (ipc) {
                        ::send(fd, hello, sizeof hello, MSG_NOSIGNAL);
                        char answer[24];
                        ::recv(fd, answer, sizeof answer, MSG_WAITALL);
                    }
                    ::close(fd);
                    // The listen backlog is 5: a client that runs further ahead than that is
                    // dropped by the kernel before the server ever sees it.
                    while (i + 1 - accepted > 4 || i + 1 - aborted > 64)
                        std::this_thread::sleep_for(20us);
                }
                done = true;
            });
            if (!GuiCalls::waitUntil([&] { return done && aborted.load() == connections; }, 60s))
                std::fprintf(stderr, "stalled: done %d aborted %d\n", done.load(), aborted.load());
            churn.join();
        }
        const int after = openDescriptors();
        state.counters["fd_before"] = before;
        state.counters["fd_after"] = after;
        if (after != before)
            state.SkipWithError("descriptors leaked");
    }
    reportRate(state, static_cast<std::int64_t>(state.iterations()) * connections, false);
}

} // namespace

BENCHMARK(Yardstick)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(GuiCallRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_TEMPLATE(StreamDelivery, TNqIpcServer, TNqIpcClient)
    ->Name("IpcDelivery")
    ->Arg(17)
    ->Arg(1024)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(StreamDelivery, TNqTcpServer, TNqTcpClient)
    ->Name("TcpDelivery")
    ->Arg(17)
    ->Arg(1024)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(UdpDelivery)->Arg(17)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(ConnectChurn, TNqTcpServer)
    ->Name("TcpConnectChurn10k")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(ConnectChurn, TNqIpcServer)
    ->Name("IpcConnectChurn10k")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
