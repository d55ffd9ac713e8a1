/*
 * Formats the lines sent to the board and turns received bytes into text to show.
 * LineGatherer::append collects bytes and hands out a piece only once the buffer reaches MaxLine;
 * trigger ends the line and resets the state for the next. A line that was never cut goes through
 * displayLine, while a cut one is trimmed using the state carried between pieces. writeFileLines
 * paces its output by the bytes still waiting.
 */
#include "BoardProtocol.h"

#include <algorithm>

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

    // A time of 14:05:30 gives "30 05 14" in the memo line and "t300514" in the command.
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

namespace {

bool isBlank(char c)
{
    // Where char is signed, bytes from 0x80 up would be negative without the cast and count as
    // blanks.
    return static_cast<unsigned char>(c) <= 0x20;
}

qsizetype endWithoutBlanks(const QByteArray &text, qsizetype begin)
{
    qsizetype end = text.size();
    while (end > begin && isBlank(text.at(end - 1)))
        --end;
    return end;
}

} // namespace

QByteArray displayLine(const QByteArray &received)
{
    qsizetype begin = 0;
    while (begin < received.size() && isBlank(received.at(begin)))
        ++begin;
    const QByteArray line = received.mid(begin, endWithoutBlanks(received, begin) - begin);
    if (line.startsWith('+'))
        return line.mid(3);
    return line;
}

std::optional<QByteArray> LineGatherer::append(char byte)
{
    m_buffer += byte;
    if (m_buffer.size() < MaxLine)
        return std::nullopt;
    qsizetype begin = 0;
    if (!m_continued) {
        while (begin < m_buffer.size() && isBlank(m_buffer.at(begin)))
            ++begin;
        if (begin == m_buffer.size()) { // nothing but the blanks in front of a line
            m_buffer.clear();
            return std::nullopt;
        }
        m_continued = true;
        m_codeLeft = m_buffer.at(begin) == '+' ? 3 : 0;
    }
    // Blanks at the end of a piece may turn out to end the line: they wait for what follows,
    // unless they are all there is (the bound holds for them too).
    qsizetype end = endWithoutBlanks(m_buffer, begin);
    // Happens only in a continued line, where begin is 0: a buffer full of blanks goes out whole.
    if (end == begin)
        end = m_buffer.size();
    QByteArray piece = m_buffer.mid(begin, end - begin);
    m_buffer.remove(0, end);
    // The code can span pieces: "+" and 65535 blanks give the piece "+", which uses up 1 character
    // and leaves 2 to drop later.
    const qsizetype code = std::min(m_codeLeft, piece.size());
    piece.remove(0, code);
    m_codeLeft -= code;
    if (piece.isEmpty())
        return std::nullopt;
    return piece;
}

std::optional<QByteArray> LineGatherer::trigger(quint16 handle, quint16 lineTriggerHandle)
{
    QByteArray gathered;
    // The state is taken out and cleared before the handle is checked, so these bytes cannot run
    // into the next line.
    gathered.swap(m_buffer);
    const bool continued = m_continued;
    const qsizetype codeLeft = m_codeLeft;
    clear();
    if (handle != lineTriggerHandle)
        return std::nullopt;
    if (!continued)
        return displayLine(gathered);
    // Only the end is trimmed: blanks in front lie inside the line, held back by append.
    QByteArray rest = gathered.left(endWithoutBlanks(gathered, 0));
    rest.remove(0, std::min(codeLeft, rest.size()));
    if (rest.isEmpty())
        return std::nullopt;
    return rest;
}

void LineGatherer::clear()
{
    m_buffer.clear();
    m_continued = false;
    m_codeLeft = 0;
}

void writeFileLines(qsizetype count, const FileWriteSteps &steps)
{
    for (qsizetype i = 0; i < count; ++i) {
        if (steps.cancelled())
            return;
        steps.write(fileLine(steps.memoLine(i)));
        // 512 waiting bytes pass, 513 hold back; cancellation is asked again after each wait.
        while (steps.bytesWaiting() > MaxBytesWaiting && !steps.cancelled())
            steps.waitForProgress();
    }
}

} // namespace tolvane
