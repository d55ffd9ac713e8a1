#include "FileWriter.h"

#include "BoardProtocol.h"
#include "gui/Editors.h"
#include "gui/Memo.h"
#include "gui/StatusBar.h"
#include "gui/TextFile.h"
#include "serial/ComPort.h"

#include <QEventLoop>
#include <QScopeGuard>
#include <QTimer>

using platform::TComPort;

namespace {

// How long Write File sleeps at most before it asks the port again. The kernel's own buffer
// drains without telling anyone, so a progress signal alone could wait forever.
constexpr int OutputPollMs = 5;

const QString WriteRefused = QStringLiteral("A file is being written already");
const QString WriteStoppedByPortChange =
    QStringLiteral("File write stopped: another port was chosen");

} // namespace

TFileWriter::TFileWriter(platform::TMemo *memo, platform::TStatusBar *statusBar,
                         platform::TComPort *port, QObject *parent)
    : QObject(parent), m_memo(memo), m_statusBar(statusBar), m_port(port)
{
}

void TFileWriter::portChanging()
{
    if (m_writing)
        m_portChangedDuringWrite = true;
}

void TFileWriter::windowClosing()
{
    m_closing = true;
    emit closing();
}

void TFileWriter::run()
{
    if (m_memo->lineCount() == 0) {
        m_statusBar->setPanelText(0, QStringLiteral("No file loaded"));
        return;
    }
    if (m_writing) {
        m_statusBar->setPanelText(0, WriteRefused);
        return;
    }
    m_memo->refuseNonLatin1(QStringLiteral("Nothing was sent."));
    const qsizetype count = m_memo->lineCount();
    m_writing = true;
    m_portLost = false;
    m_portChangedDuringWrite = false;
    if (m_statusBar->panelText(0) == WriteStoppedByPortChange)
        m_statusBar->setPanelText(0, QString());
    m_statusBar->setColor(Qt::red);
    m_statusBar->setPanelText(1, QStringLiteral("Writing to SD card. Please wait..."));
    // Also after a refused line: a red bar would claim a write that is no longer running.
    const auto done = qScopeGuard([this] {
        m_writing = false;
        m_statusBar->resetColor();
        m_statusBar->setPanelText(1, QString());
        // That refusal spoke of this write only; "No file loaded" stays, as it always does.
        if (m_statusBar->panelText(0) == WriteRefused)
            m_statusBar->setPanelText(0, QString());
        if (m_portChangedDuringWrite)
            m_statusBar->setPanelText(0, WriteStoppedByPortChange);
    });
    tolvane::writeFileLines(
        count,
        {.memoLine = [this](qsizetype i) { return memoLineToSend(i); },
         .write = [this](const QByteArray &bytes) { m_port->writeStr(bytes); },
         .bytesWaiting = [this] { return int(m_port->outputCount()); },
         .waitForProgress = [this] { waitForOutput(); },
         .cancelled = [this] { return m_closing || m_portLost || m_portChangedDuringWrite; }});
}

QByteArray TFileWriter::memoLineToSend(qsizetype index) const
{
    // The memo stays editable during a write, so a line typed meanwhile is checked on its turn.
    if (index >= m_memo->lineCount())
        return {};
    const QString line = m_memo->lineText(index);
    platform::refuseNonLatin1(QStringLiteral("Line %1 of the memo").arg(index + 1), line,
                              QStringLiteral("The lines before it were sent."));
    return line.toLatin1();
}

void TFileWriter::waitForOutput()
{
    QEventLoop loop;
    connect(m_port, &TComPort::outputProgress, &loop, &QEventLoop::quit);
    connect(m_port, &TComPort::closed, &loop, &QEventLoop::quit);
    connect(this, &TFileWriter::closing, &loop, &QEventLoop::quit);
    QTimer::singleShot(OutputPollMs, &loop, &QEventLoop::quit);
    loop.exec();
}
