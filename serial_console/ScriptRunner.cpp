#include "ScriptRunner.h"

#include "gui/FileDialog.h"
#include "gui/Guard.h"
#include "gui/StatusBar.h"
#include "serial/ComPort.h"

#include <QAction>
#include <QFileDialog>

#include <stdexcept>

using platform::TComPort;

namespace {

const QString StatusPrefix = QStringLiteral("Script: ");

QString commandCount(qsizetype n)
{
    return n == 1 ? QStringLiteral("1 command") : QStringLiteral("%1 commands").arg(n);
}

} // namespace

TScriptRunner::TScriptRunner(QAction *item, std::function<void(const QByteArray &row)> log,
                             std::function<bool()> writingFile, platform::TStatusBar *statusBar,
                             TComPort *port, QWidget *window)
    : QObject(window), m_item(item), m_log(std::move(log)), m_writingFile(std::move(writingFile)),
      m_statusBar(statusBar), m_port(port), m_window(window),
      m_script({
          .send = [this](qsizetype index, const QByteArray &line) { send(index, line); },
          .startTimer = [this](int ms) { m_timer.start(ms); },
          .stopTimer = [this] { m_timer.stop(); },
          .unanswered = [this](qsizetype index) { unanswered(index); },
          .finished =
              [this] {
                  ended(QStringLiteral("Command script done: %1 sent, %2 without an answer")
                            .arg(commandCount(m_commands.size()))
                            .arg(m_unanswered));
              },
      })
{
    m_item->setCheckable(true);
    m_timer.setSingleShot(true);
    // A coarse timer may run out some 5 % early, and 100 ms of quiet would be 95.
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] { step([this] { m_script.timeout(); }); });
    // Every line feed from the board ends a line of its answer.
    connect(m_port, &TComPort::triggerData, this, [this] { m_script.lineReceived(); });
    connect(m_item, &QAction::triggered, this,
            [this] { platform::guarded([this] { itemChosen(); }); });
}

void TScriptRunner::itemChosen()
{
    // Qt ticks a checkable item as it is chosen; the tick says whether a script runs.
    m_item->setChecked(running());
    if (running()) {
        stopWith(QStringLiteral("the menu item was chosen again"));
        return;
    }
    refuseToStart(); // before the dialog: choosing a file would be for nothing
    QFileDialog dialog(m_window, QStringLiteral("Send Command Script"));
    dialog.setObjectName(QStringLiteral("ScriptDialog1"));
    platform::prepareOpenDialog(dialog, QStringLiteral("All [*.*] (*)"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    start(dialog.selectedFiles().constFirst());
}

void TScriptRunner::refuseToStart() const
{
    // A command would open a closed port by itself, or ask for one; a script running unattended
    // must not, and one started on a lost port would only fail at its first command.
    if (!m_port->isOpen())
        throw std::runtime_error("The port is not open, and a command script starts only on an "
                                 "open port: choose the port in the port box first.");
    // Each sends whole lines, but the script's would land between the file's, and the script
    // would take whatever the board says meanwhile for its command's answer.
    if (m_writingFile())
        throw std::runtime_error(
            "A file is being written to the SD card, and a command script would send its commands "
            "between the file's lines, mixing what the board answers. Wait until Write File ends, "
            "or stop it by choosing the port in the port box again. No command was sent.");
}

void TScriptRunner::start(const QString &path)
{
    // Checked whole before the first command goes: a script refused halfway would leave the
    // board in a state that no line of the file describes.
    QList<tolvane::ScriptCommand> commands = tolvane::readCommandScript(path);
    refuseToStart(); // the port may have gone while the dialog was open
    m_commands = std::move(commands);
    m_unanswered = 0;
    QList<QByteArray> lines;
    for (const auto &command : m_commands)
        lines.append(command.text);
    m_item->setChecked(true);
    step([&] { m_script.start(lines); });
}

template <typename Step> void TScriptRunner::step(Step &&step)
{
    try {
        std::forward<Step>(step)();
    } catch (const std::exception &error) {
        const qsizetype index = m_script.sentCount() - 1;
        ended(QStringLiteral("Command script stopped at command %1 of %2 (line %3): %4")
                  .arg(index + 1)
                  .arg(m_commands.size())
                  .arg(m_commands.at(index).lineNumber)
                  .arg(QString::fromUtf8(error.what())));
    }
}

void TScriptRunner::send(qsizetype index, const QByteArray &line)
{
    // The window stops a script whenever it closes the port; this is the net below that.
    if (!m_port->isOpen())
        throw std::runtime_error("the port is closed");
    m_port->writeStr(line);
    m_statusBar->setPanelText(
        1, StatusPrefix + QStringLiteral("%1 of %2").arg(index + 1).arg(m_commands.size()));
}

void TScriptRunner::unanswered(qsizetype index)
{
    ++m_unanswered;
    const tolvane::ScriptCommand &command = m_commands.at(index);
    m_log(QStringLiteral("No answer within %1 s to command %2 of %3 (line %4): ")
              .arg(tolvane::CommandScript::NoAnswerMs / 1000)
              .arg(index + 1)
              .arg(m_commands.size())
              .arg(command.lineNumber)
              .toLatin1() +
          command.text);
}

void TScriptRunner::stopWith(const QString &reason)
{
    if (!m_script.stop())
        return;
    ended(QStringLiteral("Command script stopped after %1 of %2 commands: %3")
              .arg(m_script.sentCount())
              .arg(m_commands.size())
              .arg(reason));
}

void TScriptRunner::ended(const QString &logRow)
{
    m_item->setChecked(false);
    if (m_statusBar->panelText(1).startsWith(StatusPrefix))
        m_statusBar->setPanelText(1, QString());
    if (!logRow.isEmpty())
        m_log(logRow.toLatin1());
}

void TScriptRunner::portLost()
{
    stopWith(QStringLiteral("the port was lost"));
}

void TScriptRunner::portChanging()
{
    stopWith(QStringLiteral("a port was chosen in the port box"));
}

void TScriptRunner::windowClosing()
{
    // Nobody reads a log row about it any more.
    if (m_script.stop())
        ended({});
}
