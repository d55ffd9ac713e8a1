#include "CommandScript.h"

#include "BoardProtocol.h"
#include "gui/TextFile.h"

#include <QScopeGuard>
#include <QStringDecoder>

#include <stdexcept>

namespace tolvane {

namespace {

const QString NothingSent = QStringLiteral("No command was sent.");

[[noreturn]] void refuse(const QString &message)
{
    throw std::runtime_error(message.toStdString());
}

} // namespace

QList<ScriptCommand> scriptCommands(const QByteArray &bytes, const QString &name)
{
    // Editors write UTF-8 today, and a "€" typed there must be refused, not sent as three
    // Latin-1 bytes; a file the console saved itself is ISO 8859-1 and rarely valid UTF-8.
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString decoded = utf8(bytes); // the decoder sees errors only while it decodes
    const bool isUtf8 = !utf8.hasError();
    QByteArrayView text = bytes;
    if (isUtf8 && text.startsWith("\xEF\xBB\xBF"))
        text = text.sliced(3); // the byte order mark some editors put in front

    QList<ScriptCommand> commands;
    qsizetype lineNumber = 0;
    // CR and LF are single bytes in both encodings, and never part of a longer UTF-8 character.
    for (const QByteArray &lineBytes : platform::splitTextLines(text.toByteArray())) {
        ++lineNumber;
        if (lineBytes.isEmpty())
            continue;
        const QString line = isUtf8 ? QString::fromUtf8(lineBytes) : QString::fromLatin1(lineBytes);
        const QString where =
            QStringLiteral("Line %1 of the script \"%2\"").arg(lineNumber).arg(name);
        // The file's CR and LF are what end its lines, so no line can hold one; what a typed
        // command is checked for beyond that applies as it is.
        platform::refuseNonLatin1(where, line, NothingSent);
        if (line.size() > MaxScriptCommandLength)
            refuse(
                QStringLiteral("%1 has %2 characters; a command line goes to the port whole with "
                               "its CR LF, so it may have at most %3. %4")
                    .arg(where)
                    .arg(line.size())
                    .arg(MaxScriptCommandLength)
                    .arg(NothingSent));
        commands.append({lineNumber, line.toLatin1()});
    }
    if (commands.isEmpty())
        refuse(QStringLiteral("The script \"%1\" is empty: it holds no command. %2")
                   .arg(name, NothingSent));
    return commands;
}

QList<ScriptCommand> readCommandScript(const QString &path)
{
    const auto tooBig = [&path](qint64 size) {
        refuse(QStringLiteral("The script \"%1\" has %2 bytes; a command script may have at most "
                              "%3 (1 MiB). %4")
                   .arg(path)
                   .arg(size)
                   .arg(MaxScriptFileBytes)
                   .arg(NothingSent));
    };
    QByteArray bytes;
    platform::readTextFile(
        path,
        [&](qint64 size) {
            if (size > MaxScriptFileBytes)
                tooBig(size);
            bytes.reserve(size);
        },
        [&](QByteArrayView piece) {
            // It may have grown since it was opened.
            if (bytes.size() + piece.size() > MaxScriptFileBytes)
                tooBig(bytes.size() + piece.size());
            bytes.append(piece);
        });
    return scriptCommands(bytes, path);
}

void CommandScript::start(QList<QByteArray> commands)
{
    m_commands = std::move(commands);
    m_next = 0;
    m_running = true;
    if (m_commands.isEmpty()) {
        stop();
        m_owner.finished();
        return;
    }
    sendNext();
}

void CommandScript::lineReceived()
{
    if (!m_running)
        return;
    // Every line of an answer starts the quiet time afresh: the board is still talking.
    m_answered = true;
    m_owner.startTimer(QuietMs);
}

void CommandScript::timeout()
{
    if (!m_running)
        return;
    if (!m_answered)
        m_owner.unanswered(m_next - 1);
    if (m_next < m_commands.size()) {
        sendNext();
        return;
    }
    stop();
    m_owner.finished();
}

bool CommandScript::stop()
{
    if (!m_running)
        return false;
    m_running = false;
    m_owner.stopTimer();
    return true;
}

void CommandScript::sendNext()
{
    const qsizetype index = m_next++;
    m_answered = false;
    // A send that fails ends the script: no timer may go on to send the next command.
    auto failed = qScopeGuard([this] { stop(); });
    m_owner.send(index, manualSendLine(m_commands.at(index)));
    failed.dismiss();
    m_owner.startTimer(NoAnswerMs);
}

} // namespace tolvane
