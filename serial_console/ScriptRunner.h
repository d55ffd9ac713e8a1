#pragma once

#include "CommandScript.h"

#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>

class QAction;
class QWidget;

namespace platform {
class TComPort;
class TStatusBar;
} // namespace platform

// Tolvane's "Send Command Script...": the commands of a chosen file go to the board one at a
// time, paced by its answers (tolvane::CommandScript) on a timer of the window, while the status
// bar shows how far the script has come and the log says what went unanswered and how it ended.
// The item is checked while a script runs; choosing it again stops the script, and so do a lost
// port, another port chosen and the window closing. Kept apart from the window so that what
// starts and stops a script reads in one place.
class TScriptRunner : public QObject {
    Q_OBJECT
public:
    // `log` appends a row of the program's own to the window's log, as the window shows those;
    // `writingFile` says whether Write File is sending its lines, when no script may start.
    TScriptRunner(QAction *item, std::function<void(const QByteArray &row)> log,
                  std::function<bool()> writingFile, platform::TStatusBar *statusBar,
                  platform::TComPort *port, QWidget *window);

    bool running() const { return m_script.running(); }
    // What the item does: asks for a script and starts it, or stops the one running.
    void itemChosen();
    // Starts the script at `path`; throws when the port is closed, a file is being written or
    // the file is refused.
    void start(const QString &path);

    // What the window tells a running script.
    void portLost();
    void portChanging();
    void windowClosing();

private:
    void send(qsizetype index, const QByteArray &line);
    void unanswered(qsizetype index);
    // Runs a step of the script; a send that failed has stopped it, and the log says why.
    template <typename Step> void step(Step &&step);
    void stopWith(const QString &reason);
    void ended(const QString &logRow);
    void refuseToStart() const;

    QAction *m_item;
    std::function<void(const QByteArray &row)> m_log;
    std::function<bool()> m_writingFile;
    platform::TStatusBar *m_statusBar;
    platform::TComPort *m_port;
    QWidget *m_window;
    QTimer m_timer;
    QList<tolvane::ScriptCommand> m_commands;
    qsizetype m_unanswered = 0;
    tolvane::CommandScript m_script;
};
