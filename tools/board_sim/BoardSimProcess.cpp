/*
 * Runs the simulator as a child process and takes its device path from the first line it prints.
 * start throws if the child does not start or names no device in time; the destructor asks a
 * running child to end and kills it after 3 s.
 */
#include "BoardSimProcess.h"

#include <QDeadlineTimer>

#include <stdexcept>

namespace board_sim {

BoardSimProcess::~BoardSimProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }
}

void BoardSimProcess::start(const QStringList &arguments, const QString &program)
{
    // Keeps the child's error output out of the lines readLine returns.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(program, arguments);
    if (!m_process.waitForStarted(5000))
        throw std::runtime_error("board_sim did not start: " +
                                 m_process.errorString().toStdString());
    const QByteArray first = readLine(5000);
    const qsizetype at = first.indexOf("/dev/");
    if (at < 0)
        throw std::runtime_error("board_sim did not name its device");
    m_devicePath = QString::fromLocal8Bit(first.mid(at).trimmed());
}

QByteArray BoardSimProcess::readLine(int timeoutMs)
{
    // One deadline covers all the waits, so partial output cannot extend it.
    const QDeadlineTimer deadline(timeoutMs);
    while (!m_process.canReadLine()) {
        if (deadline.hasExpired() || !m_process.waitForReadyRead(int(deadline.remainingTime())))
            return {};
    }
    return m_process.readLine().trimmed();
}

} // namespace board_sim
