#include "threads/GuiCalls.h"

#include "threads/SpinWait.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

using namespace std::chrono_literals;

// The hand-off is the ceiling of every event rate, and a thread woken from sleep costs tens of
// microseconds on a virtual machine. So both sides first spin for a short, self-adjusting while
// (the next call, or the end of this one, usually comes within a few microseconds while events
// flow), and sleeping threads are only woken when they really sleep: the GUI thread announces
// that it has stopped looking (parked), and the first call after that wakes it once.

namespace platform {

namespace {

struct PendingCall {
    const std::function<void()> *fn = nullptr;
    const std::function<void()> *onFailure = nullptr; // deferred calls only
    std::exception_ptr error;
    std::atomic<bool> done{false};
    std::thread::id worker; // the thread that handed it over
};

// The calls the GUI thread is running, innermost first: a call may wait for a worker, and
// that wait runs further calls.
struct RunningCall {
    PendingCall *call;
    RunningCall *outer;
    bool released = false; // ended early for its worker; no longer ours to touch
};
thread_local RunningCall *innermostCall = nullptr;

struct Queue {
    std::mutex mutex;
    std::condition_variable guiWake; // a call was queued or a watched condition changed
    std::deque<PendingCall *> calls;
    std::function<void()> wakeHook;
    // Mirrors calls.size(), so that a spinning GUI thread need not take the lock to look.
    std::atomic<std::size_t> queued{0};
    // The GUI thread will not look at the queue again unless woken. Starts set: nobody looks
    // before the first wake.
    std::atomic<bool> guiParked{true};
    std::atomic<std::thread::id> gui{std::this_thread::get_id()};
    SpinWait guiSpin;
    bool guiWaiting = false; // guiSpin gave up; the next call ends its wait

    // Workers that gave up spinning sleep here until their call is done.
    std::mutex doneMutex;
    std::condition_variable callDone;
    std::atomic<int> sleepingWorkers{0};
};

Queue &queue()
{
    static Queue q;
    return q;
}

// Pins the default GUI thread to the one that runs static initialisation.
[[maybe_unused]] const bool pinned = (queue(), true);

constexpr auto drainSlice = 5ms;

// Each worker learns how long its own calls take to come back; handlers differ per program.
thread_local SpinWait workerSpin;

void wakeGui(Queue &q)
{
    std::function<void()> hook;
    {
        // Under the lock, so that waitUntil between its check and its sleep cannot miss it.
        std::lock_guard lock(q.mutex);
        hook = q.wakeHook;
    }
    q.guiWake.notify_all();
    if (hook)
        hook();
}

PendingCall *takeNext(Queue &q)
{
    std::lock_guard lock(q.mutex);
    if (q.calls.empty())
        return nullptr;
    PendingCall *pending = q.calls.front();
    q.calls.pop_front();
    q.queued.fetch_sub(1);
    return pending;
}

void complete(Queue &q, PendingCall &pending, std::exception_ptr error)
{
    // While the worker cannot yet see the call end, so everything it owns is still there.
    if (error && pending.onFailure && *pending.onFailure)
        (*pending.onFailure)();
    // Moved, not copied: once the worker sees the call done it alone owns the exception.
    pending.error = std::move(error);
    // After this store the worker may return and free `pending`: nothing below touches it.
    pending.done.store(true);
    if (q.sleepingWorkers.load() > 0) {
        {
            // Orders the store before a sleeping worker's next look at it.
            std::lock_guard lock(q.doneMutex);
        }
        q.callDone.notify_all();
    }
}

void awaitDone(Queue &q, PendingCall &pending, bool spin)
{
    if (spin && workerSpin.spin([&] { return pending.done.load(std::memory_order_acquire); }))
        return;
    // Counted before the last look, so that the GUI thread either sees us or we see its store.
    q.sleepingWorkers.fetch_add(1);
    {
        std::unique_lock lock(q.doneMutex);
        q.callDone.wait(lock, [&] { return pending.done.load(); });
    }
    q.sleepingWorkers.fetch_sub(1);
    if (spin)
        workerSpin.waited();
}

// Queues the call; true if it had to wake the GUI thread.
bool enqueue(Queue &q, PendingCall &pending)
{
    {
        std::lock_guard lock(q.mutex);
        q.calls.push_back(&pending);
        q.queued.fetch_add(1);
    }
    // Only the first call after the GUI thread parked wakes it; it drains all that came since.
    const bool guiWasParked = q.guiParked.exchange(false);
    if (guiWasParked)
        wakeGui(q);
    return guiWasParked;
}

} // namespace

struct GuiCalls::Deferred::State {
    std::function<void()> fn;
    std::function<void()> onFailure;
    PendingCall call;
};

GuiCalls::Deferred::Deferred(std::function<void()> onFailure) : state_(std::make_unique<State>())
{
    state_->onFailure = std::move(onFailure);
    state_->call.onFailure = &state_->onFailure;
}

GuiCalls::Deferred::~Deferred() = default;

void GuiCalls::adoptCurrentThread()
{
    queue().gui = std::this_thread::get_id();
}

bool GuiCalls::onGuiThread()
{
    return queue().gui.load() == std::this_thread::get_id();
}

void GuiCalls::call(const std::function<void()> &fn)
{
    if (onGuiThread()) {
        // A frame of its own, so that runningCallReleased() speaks of this call.
        RunningCall running{nullptr, innermostCall};
        innermostCall = &running;
        struct Pop {
            RunningCall &running;
            ~Pop() { innermostCall = running.outer; }
        } pop{running};
        fn();
        return;
    }
    Queue &q = queue();
    PendingCall pending;
    pending.fn = &fn;
    pending.worker = std::this_thread::get_id();
    const bool guiWasParked = enqueue(q, pending);
    // A call that had to wake the GUI thread waits out its wake-up, which is slow and, when the
    // other processor is busy, may even be queued behind this very thread: spinning through it
    // costs more than sleeping, and would only teach the spin that calls are slow. Calls that
    // find the GUI thread awake (a stream of events) spin as before.
    awaitDone(q, pending, !guiWasParked);
    if (pending.error)
        std::rethrow_exception(pending.error);
}

void GuiCalls::post(Deferred &slot, std::function<void()> fn)
{
    finish(slot);
    if (onGuiThread()) {
        fn();
        return;
    }
    Deferred::State &s = *slot.state_;
    s.fn = std::move(fn);
    s.call.fn = &s.fn;
    s.call.error = nullptr;
    s.call.worker = std::this_thread::get_id();
    s.call.done.store(false);
    slot.pending_ = true;
    enqueue(queue(), s.call);
}

void GuiCalls::finish(Deferred &slot)
{
    if (!slot.pending_)
        return;
    Deferred::State &s = *slot.state_;
    // Usually long over: the worker comes here when its next input has arrived.
    if (!s.call.done.load(std::memory_order_acquire))
        awaitDone(queue(), s.call, true);
    slot.pending_ = false;
    // What the call holds (the event's texts) goes now, on the worker that made it.
    s.fn = nullptr;
    if (std::exception_ptr error = std::exchange(s.call.error, nullptr))
        std::rethrow_exception(error);
}

int GuiCalls::drain()
{
    Queue &q = queue();
    int ran = 0;
    // We are looking now: calls queued from here on need not wake us.
    q.guiParked.store(false);
    if (q.guiWaiting && q.queued.load() > 0) {
        q.guiWaiting = false;
        q.guiSpin.waited();
    }
    // While events keep coming the spin would keep us here for good, and the loop that called
    // us has other things to serve (input, painting, its own descriptors): we hand control back
    // after a slice and have it call us again.
    const auto sliceEnd = std::chrono::steady_clock::now() + drainSlice;
    for (;;) {
        bool sliceOver = false;
        while (PendingCall *pending = takeNext(q)) {
            RunningCall running{pending, innermostCall};
            innermostCall = &running;
            std::exception_ptr error;
            try {
                (*pending->fn)();
            } catch (...) {
                error = std::current_exception();
            }
            innermostCall = running.outer;
            if (!running.released)
                complete(q, *pending, std::move(error));
            ++ran;
            if (std::chrono::steady_clock::now() >= sliceEnd) {
                sliceOver = true;
                break;
            }
        }
        // Spinning only follows work: a drain that found nothing (a spurious wake, or
        // waitUntil's periodic look) goes straight back to sleep.
        if (!sliceOver && ran > 0 &&
            q.guiSpin.spin([&] { return q.queued.load(std::memory_order_relaxed) > 0; }))
            continue;
        if (ran > 0 && !sliceOver)
            q.guiWaiting = true;
        q.guiParked.store(true);
        if (q.queued.load() == 0)
            return ran;
        if (sliceOver) {
            // Calls are still waiting: the wake brings us back once the loop has had its turn.
            if (q.guiParked.exchange(false))
                wakeGui(q);
            return ran;
        }
        // A call queued just before we parked did not wake us: take it ourselves.
        q.guiParked.store(false);
    }
}

int GuiCalls::releaseRunningCallsOf(std::thread::id worker)
{
    Queue &q = queue();
    int released = 0;
    for (RunningCall *running = innermostCall; running; running = running->outer) {
        if (running->released || !running->call || running->call->worker != worker)
            continue;
        running->released = true;
        complete(q, *running->call, nullptr);
        ++released;
    }
    return released;
}

bool GuiCalls::runningCallReleased()
{
    return innermostCall && innermostCall->released;
}

bool GuiCalls::waitUntil(const std::function<bool()> &condition,
                         std::chrono::steady_clock::duration timeout)
{
    Queue &q = queue();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Returns parked, so the next call notifies guiWake.
        drain();
        std::unique_lock lock(q.mutex);
        // Conditions that change without notifyChange() are still seen within a few ms.
        const auto slice = std::min(deadline, std::chrono::steady_clock::now() + 5ms);
        q.guiWake.wait_until(lock, slice, [&] { return !q.calls.empty() || condition(); });
        if (condition())
            return true;
        if (q.calls.empty() && std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

void GuiCalls::notifyChange()
{
    Queue &q = queue();
    {
        // Taking the lock orders the change before a waiter's check of its condition.
        std::lock_guard lock(q.mutex);
    }
    q.guiWake.notify_all();
}

void GuiCalls::setWakeHook(std::function<void()> hook)
{
    std::lock_guard lock(queue().mutex);
    queue().wakeHook = std::move(hook);
}

} // namespace platform
