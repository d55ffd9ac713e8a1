#include "threads/GuiCalls.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace platform {

namespace {

struct PendingCall {
    const std::function<void()> *fn = nullptr;
    std::exception_ptr error;
    bool done = false;
};

struct Queue {
    std::mutex mutex;
    std::condition_variable guiWake;  // a call was queued or a watched condition changed
    std::condition_variable callDone; // a call has finished
    std::deque<PendingCall *> calls;
    std::function<void()> wakeHook;
    std::thread::id gui = std::this_thread::get_id();
};

Queue &queue()
{
    static Queue q;
    return q;
}

// Pins the default GUI thread to the one that runs static initialisation.
[[maybe_unused]] const bool pinned = (queue(), true);

} // namespace

void GuiCalls::adoptCurrentThread()
{
    std::lock_guard lock(queue().mutex);
    queue().gui = std::this_thread::get_id();
}

bool GuiCalls::onGuiThread()
{
    std::lock_guard lock(queue().mutex);
    return queue().gui == std::this_thread::get_id();
}

void GuiCalls::call(const std::function<void()> &fn)
{
    if (onGuiThread()) {
        fn();
        return;
    }
    Queue &q = queue();
    PendingCall pending;
    pending.fn = &fn;
    std::function<void()> hook;
    {
        std::lock_guard lock(q.mutex);
        q.calls.push_back(&pending);
        hook = q.wakeHook;
    }
    q.guiWake.notify_all();
    if (hook)
        hook();
    std::unique_lock lock(q.mutex);
    q.callDone.wait(lock, [&] { return pending.done; });
    if (pending.error)
        std::rethrow_exception(pending.error);
}

int GuiCalls::drain()
{
    Queue &q = queue();
    int ran = 0;
    for (;;) {
        PendingCall *pending = nullptr;
        {
            std::lock_guard lock(q.mutex);
            if (q.calls.empty())
                return ran;
            pending = q.calls.front();
            q.calls.pop_front();
        }
        std::exception_ptr error;
        try {
            (*pending->fn)();
        } catch (...) {
            error = std::current_exception();
        }
        {
            // Moved, not copied: once the worker wakes it alone owns the exception.
            std::lock_guard lock(q.mutex);
            pending->error = std::move(error);
            pending->done = true;
        }
        q.callDone.notify_all();
        ++ran;
    }
}

bool GuiCalls::waitUntil(const std::function<bool()> &condition,
                         std::chrono::steady_clock::duration timeout)
{
    Queue &q = queue();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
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
