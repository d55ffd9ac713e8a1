// Worker base, start-up check, error texts and the block socket's own rules.

#include "NetTestSupport.h"
#include "TextParsing.h"
#include "WinSockStart.h"
#include "winsock/WinSock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace nqtest;

TEST(IsDigits, AcceptsOnlyNonEmptyDecimalDigits)
{
    const std::pair<const char *, bool> cases[] = {{"", false},      {"0", true},   {"1502", true},
                                                   {"15 02", false}, {"-1", false}, {"+1", false},
                                                   {"1a", false}};
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(IsDigits(text), expected) << '"' << text << '"';
}

TEST(StartWinSock, FailureStopsStartUpWithItsCode)
{
    EXPECT_NO_THROW(StartWinSock());
    try {
        CheckWinSockStartup(10091);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "WSAStartup error #10091");
    }
}

TEST(ErrorText, MapsWinSockCodesAndSystemErrors)
{
    TNqBlockSocket socket(nullptr);
    std::vector<std::pair<int, const char *>> cases = {
        {0, "No Error"},
        {10048, "Address already in use"},
        {10061, "Connection refused"},
        {10071, "Too many levels of remote in path"},
        {10093, "WinSock not initialized"},
        {11001, "Host not found"},
        {11004, ""},
        {4711, "Not a WinSock error"},
    };
#ifndef _WIN32
    // POSIX errno values reach the table through the shim's numbering.
    cases.insert(cases.end(), {{winsock::errorFromErrno(ECONNREFUSED), "Connection refused"},
                               {winsock::errorFromErrno(EADDRINUSE), "Address already in use"},
                               {winsock::errorFromErrno(ECONNRESET), "Connection reset by peer"}});
#endif
    for (const auto &[code, text] : cases) {
        winsock::WSASetLastError(code);
        EXPECT_EQ(socket.GetErrorText(), text) << code;
    }
}

namespace {

// A worker whose passes the test scripts: count them, fail on request.
class ScriptedWorker : public TBaseThread {
public:
    ~ScriptedWorker() override { Stop(); }
    std::atomic<int> passes{0};
    std::atomic<bool> failNext{false};
    using TBaseThread::Resume;

protected:
    void Process() override
    {
        ++passes;
        if (failNext)
            throw std::runtime_error("boom");
        TBaseThread::Synchronize([] {});
    }
};

} // namespace

TEST(BaseThread, NeverResumedWorkerRunsNoPassAndEndsAtOnce)
{
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> *passes = nullptr;
    {
        ScriptedWorker worker;
        passes = &worker.passes;
        EXPECT_EQ(*passes, 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(BaseThread, ExceptionInPassNotifiesOnceAndEndsTheWorker)
{
    ScriptedWorker worker;
    EventLog log;
    worker.OnNotify = [&](const std::string &t) { log.add(t); };
    worker.failNext = true;
    worker.Resume();
    ASSERT_TRUE(log.waitFor("Exception: boom"));
    ASSERT_TRUE(serveUntil([&] { return worker.Finished(); }));
    const int passes = worker.passes;
    worker.Resume(); // has no effect on a finished worker
    serveFor(50ms);
    EXPECT_EQ(worker.passes, passes);
    EXPECT_EQ(log.lines, std::vector<std::string>{"Exception: boom"});
}

TEST(BaseThread, HandlerExceptionIsCarriedBackAndEndsTheWorker)
{
    ScriptedWorker worker;
    EventLog log;
    worker.OnNotify = [&](const std::string &t) {
        log.add(t);
        if (t == "first")
            throw std::runtime_error("handler failed");
    };
    struct Notifier : TBaseThread {
        ~Notifier() override { Stop(); }
        using TBaseThread::Resume;
        void Process() override { Notify("first"); }
    } notifier;
    notifier.OnNotify = worker.OnNotify;
    notifier.Resume();
    ASSERT_TRUE(log.waitFor("Exception: handler failed"));
    serveFor(20ms);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"first", "Exception: handler failed"}));
}

namespace {

// A worker that raises one handler a pass without waiting for it (as a data event does), and
// notes its own steps and its handlers' ends in one list, in the order they happened.
class GoOnWorker : public TBaseThread {
public:
    ~GoOnWorker() override { Stop(); }
    using TBaseThread::Resume;

    std::vector<std::string> steps() const
    {
        std::lock_guard lock(mutex_);
        return steps_;
    }
    int passes() const { return int(passes_.load()); }

    // What the handler of pass n does; by default it only notes its end, late.
    std::function<void(int n)> handler = [](int) { std::this_thread::sleep_for(2ms); };
    // What the pass does after raising, instead of returning at once.
    std::function<void()> afterRaising = [] {};
    // The pass that raises the handler first, for a pause request to arrive before it.
    std::function<void()> beforeRaising = [] {};

protected:
    void Process() override
    {
        FinishRaised();
        const int n = ++passes_;
        note("pass " + std::to_string(n));
        beforeRaising();
        RaiseThenGoOn([this, n] {
            handler(n);
            note("handler " + std::to_string(n));
        });
        afterRaising();
    }

private:
    void note(std::string step)
    {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> steps_;
    std::atomic<int> passes_{0};
};

// Waits as a pass waits for input that never comes: until the worker is told to stop, pause
// or look again.
void waitForNothing()
{
    // A datagram socket nobody knows the port of.
    const winsock::SOCKET never = winsock::socket(AF_INET, SOCK_DGRAM, 0);
    bindLoopback(never);
    winsock::waitReadable(never, 60'000'000L);
    winsock::closesocket(never);
}

} // namespace

TEST(BaseThread, HandlerRaisedWithoutWaitingEndsBeforeTheWorkersNextStep)
{
    GoOnWorker worker;
    worker.Resume();
    ASSERT_TRUE(serveUntil([&] { return worker.passes() >= 4; }));
    worker.Stop();
    const std::vector<std::string> steps = worker.steps();
    ASSERT_GE(steps.size(), 8u);
    // Every handler ends before the next pass begins, and the last one before the worker ends.
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(steps[i], (i % 2 ? "handler " : "pass ") + std::to_string(i / 2 + 1)) << i;
}

TEST(BaseThread, FailingHandlerRaisedWithoutWaitingCutsTheWaitShortAndEndsTheWorker)
{
    GoOnWorker worker;
    EventLog log;
    worker.OnNotify = [&](const std::string &t) { log.add(t); };
    worker.handler = [](int) { throw std::runtime_error("handler failed"); };
    worker.afterRaising = waitForNothing; // a minute, unless the failure cuts it short
    worker.Resume();
    ASSERT_TRUE(log.waitFor("Exception: handler failed"));
    ASSERT_TRUE(serveUntil([&] { return worker.Finished(); }));
    EXPECT_EQ(log.lines, std::vector<std::string>{"Exception: handler failed"});
    EXPECT_EQ(worker.passes(), 1);
}

TEST(BaseThread, PauseFromTheGuiThreadRunsTheHandlerRaisedBeforeThePause)
{
    GoOnWorker worker;
    std::atomic<bool> waiting{false};
    worker.beforeRaising = [&] {
        if (worker.passes() == 1) {
            waiting = true;
            waitForNothing(); // until the pause request, so the handler is raised after it
        }
    };
    worker.Resume();
    while (!waiting)
        std::this_thread::yield(); // not serving: the handler must come from the pause
    worker.PauseBetweenPasses();
    EXPECT_EQ(worker.steps(), (std::vector<std::string>{"pass 1", "handler 1"}));
}

TEST(BaseThread, EventRaisedOnTheGuiThreadRunsAtOnceWhileTheWorkersHandlerWaits)
{
    GoOnWorker worker;
    EventLog log;
    worker.OnNotify = [&](const std::string &t) { log.add(t); };
    std::atomic<bool> raised{false};
    worker.afterRaising = [&] {
        raised = true;
        waitForNothing();
    };
    worker.Resume();
    while (!raised)
        std::this_thread::yield(); // not serving: the handler stays queued
    // A report on the GUI thread (a failed bind, say) must not wait for the queued handler,
    // which only this thread can run.
    worker.Notify("from the GUI thread");
    EXPECT_EQ(log.lines, std::vector<std::string>{"from the GUI thread"});
    ASSERT_TRUE(serveUntil([&] { return worker.steps().size() == 2; }));
    EXPECT_EQ(worker.steps(), (std::vector<std::string>{"pass 1", "handler 1"}));
}

TEST(BlockSocket, SetPortTable)
{
    const std::pair<const char *, const char *> cases[] = {
        {" 1502 ", "1502"}, {"66038", "66038"}, {"telnet", "23"}};
    for (const auto &[text, portText] : cases) {
        TNqBlockSocket socket(nullptr);
        socket.SetPort(text);
        EXPECT_EQ(socket.GetPort(), portText) << text;
    }
    TNqBlockSocket socket(nullptr);
    socket.SetPort("1502");
    socket.SetPort("   ");
    EXPECT_EQ(socket.GetPort(), "1502");
    try {
        socket.SetPort(" no-such-service ");
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Invalid port: no-such-service");
    }
    EXPECT_THROW(socket.SetPort("99999999999"), std::runtime_error);
}

TEST(BlockSocket, PortAbove65535ListensOnItsLow16Bits)
{
    const int port = freePort();
    TNqBlockSocket socket(nullptr);
    socket.SetPort(std::to_string(port + 65536));
    socket.Listen();
    EXPECT_TRUE(RawPeer::connectTo(port).valid());
}

TEST(BlockSocket, SetAddressTable)
{
    TNqBlockSocket socket(nullptr);
    EXPECT_EQ(socket.GetAddress(), "<unknown>");
    EXPECT_EQ(socket.GetPort(), "<unset>");
    socket.SetAddress("127.0.0.1");
    EXPECT_EQ(socket.GetAddress(), "127.0.0.1");
    socket.SetAddress(" localhost ");
    EXPECT_EQ(socket.GetAddress(), "127.0.0.1");
    socket.SetAddress("");
    EXPECT_EQ(socket.GetAddress(), "127.0.0.1");
    try {
        socket.SetAddress("no-such-host.invalid");
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Invalid address: no-such-host.invalid");
    }
}

TEST(BlockSocket, ListenErrorsAndClosedSocketRules)
{
    TNqBlockSocket socket(nullptr);
    int events = 0;
    socket.OnDisconnect = [&](TNqBlockSocket *) { ++events; };
    try {
        socket.Listen();
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Server-port not set");
    }
    RawListener holder;
    socket.SetPort(std::to_string(holder.port()));
    try {
        socket.Listen();
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Address already in use");
    }
    EXPECT_FALSE(socket.IsConnected());
    EXPECT_NE(socket.GetHandle(), NqNoSocket); // kept for the next Listen
    socket.Disconnect();                       // holds a handle but is not open: no event
    EXPECT_EQ(events, 0);

    std::int32_t size = 7;
    EXPECT_THROW(socket.SendBuffer("x", 1), std::runtime_error);
    EXPECT_THROW(socket.ReceiveBuffer(size), std::runtime_error);
    socket.Close();
    socket.Close();
    EXPECT_EQ(socket.GetHandle(), NqNoSocket);
    EXPECT_EQ(events, 0);

    TNqBlockSocket listener(nullptr);
    listener.SetPort(std::to_string(freePort()));
    listener.SetActive(true);
    try {
        listener.GetAddress();
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Socket is not connected");
    }
    int listenerEvents = 0;
    listener.OnDisconnect = [&](TNqBlockSocket *) { ++listenerEvents; };
    listener.SetPort("1502"); // an open socket is disconnected first
    EXPECT_EQ(listenerEvents, 1);
    EXPECT_FALSE(listener.IsConnected());
}

TEST(BlockSocket, PeerCloseAndIdleReceive)
{
    RawListener server;
    TNqBlockSocket socket(nullptr);
    int events = 0;
    socket.OnDisconnect = [&](TNqBlockSocket *) { ++events; };
    socket.SetAddress("127.0.0.1");
    socket.SetPort(std::to_string(server.port()));
    socket.SetHandle(winsock::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(socket.Connect(), 0);
    RawPeer peer = server.accept();

    std::int32_t size = 42;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(socket.ReceiveBuffer(size), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_EQ(size, 42);

    peer.send("abc");
    const char *data = socket.ReceiveBuffer(size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(bytes(data, static_cast<std::size_t>(size)), "abc");

    peer.close();
    EXPECT_EQ(socket.ReceiveBuffer(size), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(events, 1);
    EXPECT_EQ(socket.GetPort(), "<unset>");
    EXPECT_EQ(socket.GetAddress(), "<unknown>");
}

TEST(BlockSocket, ReportGoesToOwnerElseHook)
{
    TNqBlockSocket socket(nullptr);
    std::string seen;
    socket.OnReport = [&](const std::string &t) { seen = t; };
    socket.Report("hello");
    EXPECT_EQ(seen, "hello");

    ScriptedWorker owner;
    EventLog log;
    owner.OnNotify = [&](const std::string &t) { log.add(t); };
    TNqBlockSocket owned(&owner);
    owned.OnReport = [&](const std::string &t) { seen = "hook " + t; };
    owned.Report("to owner");
    EXPECT_EQ(log.lines, std::vector<std::string>{"to owner"});
    EXPECT_EQ(seen, "hello");
}
