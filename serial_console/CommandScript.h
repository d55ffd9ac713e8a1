#pragma once

#include "serial/ComPort.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

// A command script: a text file of command lines that go to the board one at a time. Nothing
// here touches a window, a port or a timer of its own, so the pacing can be driven by a test's
// clock as well as by the window's.
namespace tolvane {

// One command of a script and the line of the file it came from, for messages about it.
struct ScriptCommand {
    qsizetype lineNumber; // from 1, counting the empty lines too
    QByteArray text;      // without its line end
};

// A file bigger than this is refused before it is read: scripts are typed by hand, and a log or a
// binary file chosen by mistake would otherwise be held and checked whole for nothing.
constexpr qint64 MaxScriptFileBytes = 1024 * 1024;

// One command line goes to the port whole with its CR LF, and the port takes no write bigger than
// its output buffer.
constexpr qsizetype MaxScriptCommandLength = platform::TComPort::OutSize - 2;

// The commands of a script file's bytes: every non-empty line, where CR, LF and CR LF each end a
// line as in every text file the console reads. The bytes are read as UTF-8 (a leading byte order
// mark skipped) and, when they are not UTF-8, as ISO 8859-1, the console's own files. Every line
// passes the checks of a typed command line before any goes: a character outside ISO 8859-1, a
// line break, more than MaxScriptCommandLength characters. Throws std::runtime_error naming the
// script (`name`), the line and the reason when one fails, or when there is no command at all.
QList<ScriptCommand> scriptCommands(const QByteArray &bytes, const QString &name);

// The commands of the script file at `path`. Throws std::runtime_error when it cannot be read,
// is not a regular file, is bigger than MaxScriptFileBytes, or scriptCommands refuses it.
QList<ScriptCommand> readCommandScript(const QString &path);

// Paces a script: the next command goes once the board has answered the one before with at least
// one line and then been quiet for QuietMs, so answers that come in several lines stay together
// and a command is not run over by the next; a command without any answer within NoAnswerMs is
// given up on and the next one goes. The owner sends, runs one restartable timer and reports
// what happens: a received line, the timer running out.
class CommandScript {
public:
    static constexpr int QuietMs = 100;
    static constexpr int NoAnswerMs = 2000;

    struct Owner {
        // The command line of command `index` (CR LF included). May throw: the script stops, and
        // the exception goes on to the caller.
        std::function<void(qsizetype index, const QByteArray &line)> send;
        // Starts the timer afresh, dropping any earlier start; timeout() when it runs out.
        std::function<void(int ms)> startTimer;
        std::function<void()> stopTimer;
        // Command `index` got no answer within NoAnswerMs.
        std::function<void(qsizetype index)> unanswered;
        // The last command was answered or given up on.
        std::function<void()> finished;
    };

    explicit CommandScript(Owner owner) : m_owner(std::move(owner)) {}

    // Sends the first command. A script already running is replaced.
    void start(QList<QByteArray> commands);
    // The board sent a line. Ignored while no script runs.
    void lineReceived();
    // The timer ran out.
    void timeout();
    // Nothing more is sent; false when no script was running.
    bool stop();

    bool running() const { return m_running; }
    // Commands sent so far, the one waiting for its answer included.
    qsizetype sentCount() const { return m_next; }
    qsizetype count() const { return m_commands.size(); }

private:
    void sendNext();

    Owner m_owner;
    QList<QByteArray> m_commands;
    qsizetype m_next = 0;
    bool m_running = false;
    bool m_answered = false; // the command sent last has had a line back
};

} // namespace tolvane
