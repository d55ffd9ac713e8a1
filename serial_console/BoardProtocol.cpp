#include "BoardProtocol.h"

namespace tolvane {

QByteArray TextBefore(const QByteArray &text, char separator)
{
    const qsizetype at = text.indexOf(separator);
    return at < 0 ? QByteArray() : text.left(at);
}

QByteArray TextAfter(const QByteArray &text, char separator)
{
    const qsizetype at = text.indexOf(separator);
    return at < 0 ? text : text.mid(at + 1);
}

ClockLines setClockLines(const QDateTime &localTime)
{
    const QByteArray date = localTime.toString(QStringLiteral("yy/MM/dd")).toLatin1();
    const QByteArray year = TextBefore(date, '/');
    const QByteArray monthDay = TextAfter(date, '/');
    const QByteArray month = TextBefore(monthDay, '/');
    const QByteArray day = TextAfter(monthDay, '/');

    const QByteArray time = localTime.toString(QStringLiteral("HH:mm:ss")).toLatin1();
    const QByteArray hours = TextBefore(time, ':');
    const QByteArray minSec = TextAfter(time, ':');
    const QByteArray minutes = TextBefore(minSec, ':');
    const QByteArray seconds = TextAfter(minSec, ':');

    return {seconds + ' ' + minutes + ' ' + hours + ' ' + day + ' ' + month + " 20" + year,
            't' + seconds + minutes + hours + day + month + "20" + year + '\n'};
}

QByteArray manualSendLine(const QByteArray &text)
{
    return text + "\r\n";
}

QByteArray fileLine(const QByteArray &memoLine)
{
    return 'o' + memoLine + "\r\n";
}

QByteArray displayLine(const QByteArray &received)
{
    const auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    qsizetype begin = 0;
    qsizetype end = received.size();
    while (begin < end && isBlank(received.at(begin)))
        ++begin;
    while (end > begin && isBlank(received.at(end - 1)))
        --end;
    const QByteArray line = received.mid(begin, end - begin);
    if (line.startsWith('+'))
        return line.mid(3);
    return line;
}

std::optional<QByteArray> LineGatherer::append(char byte)
{
    m_buffer += byte;
    if (m_buffer.size() < MaxLine)
        return std::nullopt;
    QByteArray piece;
    piece.swap(m_buffer);
    return displayLine(piece);
}

std::optional<QByteArray> LineGatherer::trigger(quint16 handle, quint16 lineTriggerHandle)
{
    QByteArray gathered;
    gathered.swap(m_buffer);
    if (handle != lineTriggerHandle)
        return std::nullopt;
    return displayLine(gathered);
}

void writeFileLines(qsizetype count, const FileWriteSteps &steps)
{
    for (qsizetype i = 0; i < count; ++i) {
        if (steps.cancelled())
            return;
        steps.write(fileLine(steps.memoLine(i)));
        while (steps.bytesWaiting() > MaxBytesWaiting && !steps.cancelled())
            steps.waitForProgress();
    }
}

} // namespace tolvane
