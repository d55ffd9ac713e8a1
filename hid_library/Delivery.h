// Hands calls from the library's threads to the thread that registered a handler.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace hidlib {

// One handler and the object in the registering thread that its calls are posted to.
template <typename Handler> class Delivery {
public:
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

    // The handler is looked up when the call arrives, so one that was replaced meanwhile is not
    // called any more.
    template <typename... Args> void post(Args... args)
    {
        QObject *context = nullptr;
        {
            std::lock_guard lock(m_mutex);
            context = m_context;
        }
        if (context == nullptr)
            return;
        QMetaObject::invokeMethod(
            context,
            [this, args...] {
                if (Handler handler = m_handler.load())
                    handler(args...);
            },
            Qt::QueuedConnection);
    }

private:
    std::mutex m_mutex;
    QObject *m_context = nullptr;
    std::vector<std::unique_ptr<QObject>> m_contexts;
    std::atomic<Handler> m_handler{nullptr};
};

} // namespace hidlib
