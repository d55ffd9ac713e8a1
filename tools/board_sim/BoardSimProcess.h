#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace board_sim {

// The simulator program run as a process of its own, so that a measurement of the console's
// processor time does not count the board's work.
class BoardSimProcess {
public:
    BoardSimProcess() = default;
    ~BoardSimProcess();
    BoardSimProcess(const BoardSimProcess &) = delete;
    BoardSimProcess &operator=(const BoardSimProcess &) = delete;

    // Starts the program and waits for it to name its device; throws std::runtime_error.
    void start(const QStringList &arguments = {}, const QString &program = BOARD_SIM_PROGRAM);
    QString devicePath() const { return m_devicePath; }
    QProcess &process() { return m_process; }

    // Waits for the next line the program prints; empty on timeout or end.
    QByteArray readLine(int timeoutMs);

private:
    QProcess m_process;
    QString m_devicePath;
};

} // namespace board_sim
