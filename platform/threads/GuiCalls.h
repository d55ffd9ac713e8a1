#pragma once

// Calls handed from worker threads to the GUI thread and waited for. The GUI thread is whichever
// thread drains the queue: in a program, the Qt glue (GuiCallPump.h) drains it from the event
// loop; in tests and command-line tools, the main thread drains it itself.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace platform {

class GuiCalls {
public:
    // The calling thread becomes the GUI thread. By default it is the thread that loaded the
    // program (the one running static initialisation).
    static void adoptCurrentThread();
    static bool onGuiThread();

    // Runs the call on the GUI thread and returns when it has ended. An exception thrown by the
    // call is rethrown here. On the GUI thread itself the call runs at once.
    static void call(const std::function<void()> &fn);

    // A call handed over without waiting for it there and then. Its worker goes on to its own
    // wait for the next input and collects the call with finish() before it takes any other
    // step, so events stay one at a time and in order; but a call that ends while the worker
    // still waits for input anyway needs no wake-up of the worker. One call at a time.
    class Deferred {
    public:
        // Should a call throw, onFailure (if set) runs on the GUI thread before the worker can
        // see the call end, so that it can cut the worker's wait short; finish() then rethrows.
        explicit Deferred(std::function<void()> onFailure = {});
        // Only once finished: the GUI thread may still be running the call.
        ~Deferred();
        Deferred(const Deferred &) = delete;
        Deferred &operator=(const Deferred &) = delete;

    private:
        friend class GuiCalls;
        struct State;
        std::unique_ptr<State> state_;
        bool pending_ = false;
    };

    // Finishes the slot's previous call, then queues fn and returns. On the GUI thread itself fn
    // runs at once.
    static void post(Deferred &slot, std::function<void()> fn);
    // Returns once the slot's call has ended (at once if none is pending); rethrows its exception.
    static void finish(Deferred &slot);

    // Runs every call queued so far; returns how many ran. GUI thread only. Never throws: the
    // exceptions belong to the workers that queued the calls.
    static int drain();

    // For one who is about to wait, on the GUI thread, for the worker to end: the calls of that
    // worker that this thread is running now (the waiter sits inside one of them: a handler
    // that destroys its own object) end for the worker here, so that it can go on and end
    // rather than wait for them for ever. What they do from here on, how they end and what they
    // throw no longer reach the worker, and must not use what it handed over. Returns how many.
    static int releaseRunningCallsOf(std::thread::id worker);
    // Inside a call on the GUI thread: whether it was released meanwhile. Code of the call that
    // follows the application's handler checks it before it touches anything of the worker's.
    static bool runningCallReleased();

    // Drains calls until the condition holds or the time is up; returns the condition. The
    // condition is rechecked whenever something calls notifyChange(), and every few
    // milliseconds. It runs under the queue's lock: it must not call into GuiCalls.
    static bool waitUntil(const std::function<bool()> &condition,
                          std::chrono::steady_clock::duration timeout);
    // Wakes waitUntil to look at its condition again; call after changing what it tests.
    static void notifyChange();

    // Called on the queuing thread each time a call is queued; the Qt glue uses it to wake the
    // event loop. Set it before any worker runs.
    static void setWakeHook(std::function<void()> hook);
};

} // namespace platform
