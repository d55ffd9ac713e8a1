#include "LogRecorder.h"

#include "TextFile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

LogRecorder::LogRecorder(QObject *parent) : QObject(parent)
{
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_flushTimer, &QTimer::timeout, this, &LogRecorder::flush);
}

LogRecorder::~LogRecorder()
{
    // Nobody is left to hear of a failure now; the file is closed either way.
    const QSignalBlocker quiet(this);
    stop();
}

void LogRecorder::start(const QString &path, Mode mode)
{
    stop();
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::stat(native.constData(), &info) == 0 && !S_ISREG(info.st_mode))
        throw std::runtime_error(
            fileErrorText("Cannot write file", path, notRegularFileText(info.st_mode))
                .toStdString());
    // O_NONBLOCK: should the name have become a FIFO since the look, the open does not wait for
    // a reader; the look after the open refuses it.
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                      (mode == Mode::Replace ? O_TRUNC : 0);
    const int fd = ::open(native.constData(), flags, 0666);
    if (fd < 0)
        throw std::runtime_error(
            fileErrorText("Cannot create file", path, qt_error_string(errno)).toStdString());
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw std::runtime_error(
            fileErrorText("Cannot write file", path, notRegularFileText(info.st_mode))
                .toStdString());
    }
    m_fd = fd;
    m_path = path;
}

void LogRecorder::stop()
{
    if (!isRecording())
        return;
    flush();
    if (!isRecording()) // that write failed, and said so
        return;
    const int fd = m_fd;
    m_fd = -1;
    // A file system that writes on close (NFS, FUSE) tells its failure only here.
    if (::close(fd) != 0 && errno != EINTR)
        emit failed(fileErrorText("Cannot write file", m_path, qt_error_string(errno)) +
                    QStringLiteral(" Recording stopped."));
}

void LogRecorder::record(const QList<QByteArray> &lines)
{
    if (!isRecording() || lines.isEmpty())
        return;
    m_waiting += joinTextLines(lines);
    if (m_waiting.size() > MaxWaitingBytes)
        flush();
    else if (!m_flushTimer.isActive())
        m_flushTimer.start(FlushIntervalMs);
}

void LogRecorder::flush()
{
    m_flushTimer.stop();
    if (!isRecording())
        return;
    for (qsizetype done = 0; done < m_waiting.size();) {
        const ssize_t n =
            ::write(m_fd, m_waiting.constData() + done, size_t(m_waiting.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const QString reason =
            n < 0 ? qt_error_string(errno) : QStringLiteral("Nothing was written");
        closeFile();
        emit failed(fileErrorText("Cannot write file", m_path, reason) +
                    QStringLiteral(" Recording stopped."));
        return;
    }
    m_waiting.clear();
}

void LogRecorder::closeFile()
{
    m_flushTimer.stop();
    m_waiting.clear();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

} // namespace platform
