#pragma once

#include <QObject>

namespace platform {
class TComPort;
class TMemo;
class TStatusBar;
} // namespace platform

// Tolvane's Write File: sends the memo's lines to the board's SD card one by one in the board's
// file protocol, and waits for the port to drain between them while the window goes on. Kept
// apart from the window so its stop conditions (a lost port, another port chosen, the window
// closing) read in one place.
class TFileWriter : public QObject {
    Q_OBJECT
public:
    TFileWriter(platform::TMemo *memo, platform::TStatusBar *statusBar, platform::TComPort *port,
                QObject *parent = nullptr);

    bool writing() const { return m_writing; }
    // Writes the memo's lines; refuses a second write while one runs.
    void run();

    // What the window tells a running write.
    void portLost() { m_portLost = true; }
    void portOpened() { m_portLost = false; }
    // The rest of a running file write would go to the newly chosen device, and what still
    // waited for the old one is dropped with its close: the write ends there instead.
    void portChanging();
    void windowClosing();

signals:
    void closing();

private:
    QByteArray memoLineToSend(qsizetype index) const;
    void waitForOutput();

    platform::TMemo *m_memo;
    platform::TStatusBar *m_statusBar;
    platform::TComPort *m_port;
    bool m_writing = false;
    bool m_closing = false;
    bool m_portLost = false;
    bool m_portChangedDuringWrite = false;
};
