/*
 * Answers console commands from state held in memory: the first character of a line picks the
 * handler and the rest is its argument. An empty list means the board stays silent, as it does
 * after storing a line. The board's time is an offset in seconds from the injected clock, so it
 * keeps running after being set. The stored text and its byte count change together in writeLine
 * and eraseFile, and free space comes from that count.
 */
#include "Board.h"

namespace board_sim {

namespace {

QByteArray timeText(const QDateTime &time)
{
    return time.toString(QStringLiteral("HH:mm:ss dd/MM/yyyy")).toLatin1();
}

} // namespace

Board::Board(Clock clock) : m_clock(std::move(clock)) {}

QDateTime Board::boardTime() const
{
    return m_clock().addSecs(m_clockOffsetSecs);
}

QList<QByteArray> Board::handleLine(QByteArray line)
{
    if (line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty())
        return {};
    const char command = line.front();
    const QByteArray rest = line.mid(1);
    switch (command) {
    case 'u':
        return {"+CK" + timeText(boardTime())};
    case 't':
        return setClock(rest);
    case 'n':
        return directory();
    case 'o':
        return writeLine(rest);
    case 'p':
        return readFile();
    case 'r':
        return eraseFile();
    default:
        return {"Unknown command: " + line};
    }
}

QList<QByteArray> Board::setClock(const QByteArray &digits)
{
    // ss mm hh DD MM YYYY, two digits each but the year
    const QDateTime time =
        QDateTime::fromString(QString::fromLatin1(digits), QStringLiteral("ssmmHHddMMyyyy"));
    // "09451317052024" passes and sets 13:45:09 17/05/2024; a rejected line leaves the offset as
    // it was.
    if (digits.size() != 14 || !time.isValid())
        return {"+ERBad clock line: " + digits};
    m_clockOffsetSecs = m_clock().secsTo(time);
    return {"+OKClock set to " + timeText(time)};
}

QList<QByteArray> Board::directory() const
{
    QList<QByteArray> lines{"+DRDirectory of SD card"};
    for (auto it = m_card.cbegin(); it != m_card.cend(); ++it) {
        qsizetype size = 0;
        for (const QByteArray &text : it.value())
            size += text.size() + 2;
        lines.append("+DR" + it.key() + " " + QByteArray::number(size) + " bytes");
    }
    lines.append("+DR" + QByteArray::number(m_card.size()) + " file(s), " +
                 QByteArray::number(CardCapacity - cardUsed()) + " bytes free");
    return lines;
}

QList<QByteArray> Board::writeLine(const QByteArray &text)
{
    // A real card takes line after line without a word; only a full card speaks up, once.
    if (cardUsed() + text.size() + 2 > CardCapacity) {
        // Stays silent until eraseFile clears the flag, yet a later line short enough to fit is
        // still stored.
        if (m_cardFullReported)
            return {};
        m_cardFullReported = true;
        return {"+ERSD card full"};
    }
    // The first line creates the file; a bare "o" stores an empty line of 2 bytes.
    m_card[FileName].append(text);
    m_used += text.size() + 2;
    return {};
}

QList<QByteArray> Board::readFile() const
{
    const auto file = m_card.constFind(FileName);
    if (file == m_card.cend())
        return {"+ERNo file on SD card"};
    QList<QByteArray> lines;
    for (const QByteArray &text : file.value())
        lines.append("+RD" + text);
    lines.append("+OKEnd of " + FileName + ", " + QByteArray::number(file.value().size()) +
                 " lines");
    return lines;
}

QList<QByteArray> Board::eraseFile()
{
    if (m_card.remove(FileName) == 0)
        return {"+ERNo file on SD card"};
    m_cardFullReported = false;
    m_used = 0;
    return {"+OK" + FileName + " erased"};
}

qsizetype Board::cardUsed() const
{
    return m_used;
}

} // namespace board_sim
