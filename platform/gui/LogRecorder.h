#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

namespace platform {

// Writes a log's lines to a file while the log runs, in the bytes a saved log holds: each line
// as it is, followed by CR LF. Lines wait in memory for at most FlushIntervalMs before they are
// handed to the system, so that a crash of the program loses no more than that, and a steady
// stream costs one write per interval instead of one per line.
//
// The first write that fails ends the recording: the file is closed, what waited is dropped,
// and failed() tells why, once. The log that feeds it is none of its business.
class LogRecorder : public QObject {
    Q_OBJECT
public:
    enum class Mode { Append, Replace };

    // Well inside the second a user may lose, also when the event loop is late.
    static constexpr int FlushIntervalMs = 500;
    // Written at once beyond this, whatever the timer says: a fast stream must not pile up.
    static constexpr qsizetype MaxWaitingBytes = 64 * 1024;

    explicit LogRecorder(QObject *parent = nullptr);
    ~LogRecorder() override; // writes what waits and closes the file

    // Opens the file, created when missing. Throws std::runtime_error with the system's reason
    // when it cannot be opened, and for a name that holds anything but a regular file (a FIFO,
    // a device, a folder), which is left unopened: opening a serial device alone changes its
    // modem lines. A recording already running is stopped first.
    void start(const QString &path, Mode mode);
    // Writes what waits and closes the file. A failure of that last write is told like any other.
    void stop();

    bool isRecording() const { return m_fd >= 0; }
    QString path() const { return m_path; }

    // Nothing happens while no recording runs.
    void record(const QList<QByteArray> &lines);
    // Hands what waits to the system now.
    void flush();

signals:
    // The recording has ended on this error: "Cannot write file "name". Reason. Recording
    // stopped."
    void failed(const QString &message);

private:
    void closeFile();

    int m_fd = -1;
    QString m_path;
    QByteArray m_waiting;
    QTimer m_flushTimer;
};

} // namespace platform
