/*
 * Polls for a lost device and has the port reopen it once its identity is proven again. A tick
 * that finds no proven node clears the retry state, so the next appearance gets a fresh deadline.
 */
#include "ReturnWatch.h"

namespace platform {

TReturnWatch::TReturnWatch(Port port, QObject *parent) : QObject(parent), m_port(std::move(port))
{
    m_returnWatch.setInterval(ReturnPollMs);
    connect(&m_returnWatch, &QTimer::timeout, this, &TReturnWatch::checkReturn);
}

void TReturnWatch::awaitReturn(bool nodeStays)
{
    watchForReturn();
    // While this is set, a node that still proves the device is ignored until one tick finds it
    // missing.
    m_awaitGone = nodeStays;
}

void TReturnWatch::reopened()
{
    m_returnWatch.stop();
    m_reopenUntil.reset();
}

void TReturnWatch::setReopenWhenBack(bool on)
{
    m_reopenWhenBack = on;
    watchForReturn();
}

void TReturnWatch::watchForReturn()
{
    m_reopenUntil.reset();
    m_reopenGaveUp = false;
    if (m_reopenWhenBack && m_lost && m_lost->identity.provable() && !m_port.isOpen())
        m_returnWatch.start();
    else
        m_returnWatch.stop();
}

void TReturnWatch::checkReturn()
{
    // Whatever ended the wait (an open, another port chosen) did not need to tell the watch.
    if (!m_reopenWhenBack || !m_lost || m_port.isOpen()) {
        m_returnWatch.stop();
        return;
    }
    const QString node = provenDevicePath(m_lost->identity, m_port.presentDevices());
    if (node.isEmpty()) {
        m_reopenUntil.reset();
        m_reopenGaveUp = false;
        m_awaitGone = false;
        return;
    }
    if (m_reopenGaveUp || m_awaitGone)
        return;
    // The deadline starts with the first attempt; at one attempt per 250 ms, about 40 fit into the
    // 10000 ms before the failure is reported, once.
    if (!m_reopenUntil)
        m_reopenUntil = QDeadlineTimer(ReopenRetryMs);
    const std::optional<QString> failure = m_port.reopenAt(node);
    if (!failure || !m_reopenUntil->hasExpired())
        return;
    m_reopenGaveUp = true;
    emit reopenFailed(QStringLiteral("The lost device is back as %1 but would not open: %2. "
                                     "Choose the port again once it is free.")
                          .arg(node, *failure));
}

} // namespace platform
