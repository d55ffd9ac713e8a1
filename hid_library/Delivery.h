// Hands calls from the library's threads to the thread that registered a handler.
#pragma once

#include <QAbstractEventDispatcher>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace hidlib {

// One handler and the object in the registering thread that its calls are posted to.
//
// A registering thread that runs no Qt event loop would never take its calls, and they would pile
// up for as long as the device talks. So nothing is posted to a thread without an event
// dispatcher, and at most `maxWaiting` calls wait for one that has a loop but does not turn it;
// later ones are dropped. A call without arguments (a USB event) waits at most once, since one
// pending call says all that several would.
template <typename Handler> class Delivery {
public:
    static constexpr int maxWaiting = 1024;

    void set(Handler handler)
    {
        std::lock_guard lock(m_mutex);
        if (m_context == nullptr || m_context->thread() != QThread::currentThread()) {
            // Calls may still be on their way to an older context, so it lives as long as this.
            m_contexts.push_back(std::make_unique<QObject>());
            m_context = m_contexts.back().get();
        }
        m_handler.store(handler);
    }

    bool isSet() const { return m_handler.load() != nullptr; }
    int waiting() const { return m_waiting.load(); }

    // The handler is looked up when the call arrives, so one that was replaced meanwhile is not
    // called any more.
    template <typename... Args> void post(Args... args)
    {
        QObject *context = nullptr;
        {
            std::lock_guard lock(m_mutex);
            context = m_context;
        }
        if (context == nullptr || context->thread()->eventDispatcher() == nullptr)
            return;
        const int limit = sizeof...(Args) == 0 ? 1 : maxWaiting;
        if (m_waiting.fetch_add(1) >= limit) {
            m_waiting.fetch_sub(1);
            return;
        }
        auto ticket = std::make_shared<Ticket>(m_waiting);
        QMetaObject::invokeMethod(
            context,
            [this, ticket, args...] {
                // Released before the call: an event arising while the handler runs is news.
                ticket->release();
                if (Handler handler = m_handler.load())
                    handler(args...);
            },
            Qt::QueuedConnection);
    }

private:
    // One waiting call; it stops counting when it runs or when Qt discards it unrun.
    class Ticket {
    public:
        explicit Ticket(std::atomic<int> &waiting) : m_waiting(waiting) {}
        ~Ticket() { release(); }
        Ticket(const Ticket &) = delete;
        Ticket &operator=(const Ticket &) = delete;
        void release()
        {
            if (!m_released.exchange(true))
                m_waiting.fetch_sub(1);
        }

    private:
        std::atomic<int> &m_waiting;
        std::atomic<bool> m_released{false};
    };

    // Declared first: discarded calls still count down while the contexts go.
    std::atomic<Handler> m_handler{nullptr};
    std::atomic<int> m_waiting{0};
    std::mutex m_mutex;
    QObject *m_context = nullptr;
    std::vector<std::unique_ptr<QObject>> m_contexts;
};

} // namespace hidlib
