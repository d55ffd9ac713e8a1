// The worker thread's life and the queue of calls handed to the GUI thread.

#include "threads/GuiCalls.h"
#include "threads/Thread.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using platform::GuiCalls;
using platform::TThread;

namespace {

// Runs a body once per pass, with the loop shape the socket library uses.
class Worker : public TThread {
public:
    explicit Worker(std::function<void(Worker &)> pass) : pass_(std::move(pass)) {}
    ~Worker() override { Stop(); }
    std::atomic<int> passes{0};
    using TThread::PauseSelf;

protected:
    void Execute() override
    {
        while (!Terminated()) {
            PausePoint();
            if (Terminated())
                break;
            ++passes;
            pass_(*this);
        }
    }

private:
    std::function<void(Worker &)> pass_;
};

bool serveUntil(const std::function<bool()> &condition)
{
    return GuiCalls::waitUntil(condition, 5s);
}

} // namespace

TEST(GuiCalls, RunsOnTheGuiThreadAndCarriesExceptionsBack)
{
    const auto gui = std::this_thread::get_id();
    std::atomic<bool> ranOnGui{false};
    std::string caught;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        GuiCalls::call([&] { ranOnGui = std::this_thread::get_id() == gui; });
        try {
            GuiCalls::call([] { throw std::runtime_error("from the handler"); });
        } catch (const std::runtime_error &e) {
            caught = e.what();
        }
        done = true;
        GuiCalls::notifyChange();
    });
    EXPECT_TRUE(serveUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(ranOnGui);
    EXPECT_EQ(caught, "from the handler");

    int direct = 0;
    GuiCalls::call([&] { ++direct; }); // on the GUI thread itself: at once
    EXPECT_EQ(direct, 1);
}

TEST(Thread, CreatedSuspendedAndDestroyedWithoutEverRunning)
{
    Worker worker([](Worker &) {});
    EXPECT_TRUE(worker.Suspended());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(worker.passes, 0);
}

TEST(Thread, WaitingOnTheGuiThreadServesTheWorkersCalls)
{
    // The worker is inside a GUI call when the owner stops it; without serving the queue the
    // wait would never end.
    std::atomic<bool> inCall{false};
    int served = 0;
    {
        Worker worker([&](Worker &w) {
            inCall = true;
            TThread::Synchronize([&] { ++served; });
            w.PauseSelf();
        });
        worker.Resume();
        while (!inCall)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(served, 1);
}

TEST(Thread, ResumeMeetingARunningWorkerCancelsItsNextPause)
{
    std::atomic<bool> release{false};
    Worker worker([&](Worker &w) {
        while (!release && !w.Terminated())
            std::this_thread::sleep_for(1ms);
        w.PauseSelf();
    });
    worker.Resume();
    ASSERT_TRUE(serveUntil([&] { return worker.passes.load() == 1; }));
    worker.Resume(); // arrives before the pause: remembered
    release = true;
    EXPECT_TRUE(serveUntil([&] { return worker.passes.load() >= 2; }));
    EXPECT_TRUE(serveUntil([&] { return worker.Suspended(); }));
    const int passes = worker.passes;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(worker.passes, passes); // the second pause holds
    worker.Resume();
    EXPECT_TRUE(serveUntil([&] { return worker.passes.load() > passes; }));
}

TEST(Thread, OutsidePauseWaitsForThePassToEndAndCutsItsWaitShort)
{
    std::atomic<bool> inPass{false};
    Worker worker([&](Worker &w) {
        inPass = true;
        // A pass that would wait a long time unless its interrupt handle fires.
        pollfd p{w.InterruptHandle(), POLLIN, 0};
        ::poll(&p, 1, 10000);
        inPass = false;
    });
    worker.Resume();
    ASSERT_TRUE(serveUntil([&] { return inPass.load(); }));
    const auto start = std::chrono::steady_clock::now();
    worker.PauseBetweenPasses();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(inPass);
    EXPECT_TRUE(worker.Suspended());
    const int passes = worker.passes;
    worker.Resume();
    EXPECT_TRUE(serveUntil([&] { return worker.passes.load() > passes; }));
}

TEST(Thread, StopCutsAWaitShort)
{
    Worker *seen = nullptr;
    const auto start = std::chrono::steady_clock::now();
    {
        std::atomic<bool> inPass{false};
        Worker worker([&](Worker &w) {
            inPass = true;
            pollfd p{w.InterruptHandle(), POLLIN, 0};
            ::poll(&p, 1, 10000);
        });
        seen = &worker;
        worker.Resume();
        while (!inPass)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(seen, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}
