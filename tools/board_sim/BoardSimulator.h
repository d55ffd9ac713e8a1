#pragma once

#include "Board.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <vector>

class QSocketNotifier;

namespace board_sim {

// A board behind the master side of a pseudo-terminal; the console opens devicePath().
// Reading is paced like a serial line so that a console writing to it is held back the way a
// real line would hold it back.
class BoardSimulator : public QObject {
    Q_OBJECT
public:
    static constexpr int FollowLine = 0; // read at the rate the console set on the line
    static constexpr int Unlimited = -1;

    explicit BoardSimulator(
        Board::Clock clock = [] { return QDateTime::currentDateTime(); },
        QObject *parent = nullptr); // throws std::runtime_error
    ~BoardSimulator() override;

    QString devicePath() const { return m_devicePath; }
    Board &board() { return m_board; }

    // Baud rate the board reads at: a number, FollowLine or Unlimited.
    void setReadBaud(int baud);
    // A board that stops reading lets the console's buffers fill up.
    void setReading(bool on);
    // The rate the console set on its side of the line.
    int lineBaud() const;

    QByteArray received() const { return m_received; }
    void clearReceived() { m_received.clear(); }

    // Straight to the console, unpaced: tests decide how the bytes are cut.
    void send(const QByteArray &bytes);
    // Numbered "+" lines without end, paced at the read rate (the line's rate when following).
    void setStreaming(bool on);
    qint64 streamedLines() const { return m_streamedLines; }

    // The device disappears, as a pulled USB cable would make it.
    void hangUp();

signals:
    void bytesReceived();
    void commandHandled(const QByteArray &line);

private:
    int effectiveBaud() const;
    void schedule();
    void readAvailable();
    void pacedTick();
    qint64 readSome(qint64 limit);
    void handleReceived(const QByteArray &bytes);
    void flushOutput();

    Board m_board;
    int m_master = -1;
    int m_slaveKeeper = -1;
    QString m_devicePath;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QTimer m_tick;
    QElapsedTimer m_clock;
    qint64 m_lastTickNs = 0;
    double m_readBudget = 0;
    double m_streamBudget = 0;
    int m_readBaud = FollowLine;
    bool m_reading = true;
    bool m_streaming = false;
    qint64 m_streamedLines = 0;
    QByteArray m_received;
    QByteArray m_lineBuffer;
    QByteArray m_output;
};

// A board made by `make` on the terminal that `path` named before: the kernel gives a freed
// number to the next terminal, as it gives a freed ttyACM name to the next modem. Null when
// others took it first.
template <typename Make>
std::unique_ptr<BoardSimulator> boardReusing(const QString &path, Make make)
{
    std::vector<std::unique_ptr<BoardSimulator>> others;
    for (int attempt = 0; attempt < 32; ++attempt) {
        auto board = make();
        if (board->devicePath() == path)
            return board;
        others.push_back(std::move(board));
    }
    return nullptr;
}

} // namespace board_sim
