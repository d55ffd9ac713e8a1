/*
 * Decides what a text box may send, translates between bytes and their visible escapes, and keeps
 * the texts sent. One decoder serves both the check and the conversion, so the two cannot disagree
 * on what is a valid escape. The history passes stored and new texts through the same rule, then
 * trims itself by count and size. Stepping is a position in the list, which a new send resets.
 */
#include "CommandHistory.h"

#include "TextFile.h"

#include <stdexcept>

namespace platform {

namespace {

bool isControl(char16_t c)
{
    return c < 0x20 || c == 0x7F;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Walks an EscapedData text; `put` gets each byte it stands for. The error's text, or nothing.
template <typename Put> std::optional<QString> decodeEscapes(QByteArrayView shown, Put &&put)
{
    // Bytes before a faulty place have already been handed to put when the error returns, so a
    // caller must discard them on error.
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const char c = shown[i];
        if (isControl(static_cast<unsigned char>(c)))
            return QStringLiteral("The text holds the control character %1 as it is, not as "
                                  "an escape.")
                .arg(describeCharacter(static_cast<unsigned char>(c)));
        if (c != '\\') {
            put(c);
            continue;
        }
        // A backslash at the very end gets a null here, matches no escape and ends in the error
        // below.
        const char next = i + 1 < shown.size() ? shown[i + 1] : '\0';
        if (next == '\\' || next == 'r' || next == 'n') {
            put(next == '\\' ? '\\' : next == 'r' ? '\r' : '\n');
            ++i;
            continue;
        }
        // Both digits must lie inside the text. In "\x41" at i = 0, i + 3 is 3 and below the size
        // 4; the byte is 4 * 16 + 1 = 65, and the loop goes on at 4.
        if (next == 'x' && i + 3 < shown.size() && hexValue(shown[i + 2]) >= 0 &&
            hexValue(shown[i + 3]) >= 0) {
            put(static_cast<char>(hexValue(shown[i + 2]) * 16 + hexValue(shown[i + 3])));
            i += 3;
            continue;
        }
        // The position is counted from 1: in "ab\q" the backslash at index 2 is reported as
        // character 3.
        return QStringLiteral("The text holds a backslash at character %1 that starts no "
                              "escape: write \\\\ for a backslash, \\r, \\n or \\xNN for a "
                              "byte.")
            .arg(i + 1);
    }
    return std::nullopt;
}

} // namespace

std::optional<char16_t> firstLineBreak(QStringView text)
{
    for (const QChar c : text)
        if (c == u'\r' || c == u'\n')
            return c.unicode();
    return std::nullopt;
}

QString describeLineBreak(char16_t c)
{
    return c == u'\r' ? QStringLiteral("a carriage return (U+000D)")
                      : QStringLiteral("a line feed (U+000A)");
}

void refuseLineBreaks(const QString &where, QStringView text, const QString &outcome)
{
    const auto found = firstLineBreak(text);
    if (!found)
        return;
    // One arg call fills the three places in a single pass, so a "%1" inside the caller's texts
    // stays as it is.
    throw std::runtime_error(QStringLiteral("%1 holds %2, which one command line cannot hold. %3")
                                 .arg(where, describeLineBreak(*found), outcome)
                                 .toStdString());
}

QString showControlCharacters(QStringView text)
{
    static constexpr char16_t hex[] = u"0123456789abcdef";
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // CR and LF must be tested before isControl, which holds for them too and would write them
        // in hex.
        if (u == u'\r')
            shown += QLatin1String("\\r");
        else if (u == u'\n')
            shown += QLatin1String("\\n");
        else if (isControl(u))
            shown += QLatin1String("\\x") + QChar(hex[u >> 4]) + QChar(hex[u & 0xF]);
        else
            shown += c;
    }
    return shown;
}

std::optional<QString> escapedDataError(QByteArrayView shown)
{
    return decodeEscapes(shown, [](char) {});
}

QByteArray escapedDataBytes(QByteArrayView shown, const QString &outcome)
{
    QByteArray bytes;
    bytes.reserve(shown.size());
    // The exception leaves before the bytes gathered so far can be returned.
    if (const auto error = decodeEscapes(shown, [&bytes](char c) { bytes += c; }))
        throw std::runtime_error((*error + QLatin1Char(' ') + outcome).toStdString());
    return bytes;
}

bool boxCanSend(QStringView text, BoxRule rule)
{
    // Must come before toLatin1 below, which cannot carry characters outside ISO 8859-1.
    if (firstNonLatin1(text))
        return false;
    if (rule == BoxRule::CommandLine)
        return !firstLineBreak(text);
    return !escapedDataError(text.toLatin1());
}

CommandHistory::CommandHistory(const QStringList &entries, BoxRule rule) : m_rule(rule)
{
    for (const QString &text : entries) {
        if (m_entries.size() == Capacity)
            break;
        // Compared with the last text kept, not the last one read: two equal texts with a dropped
        // one between them become one.
        if (keeps(text) && (m_entries.isEmpty() || m_entries.constLast() != text)) {
            m_entries.append(text);
            m_storedSize += storedSize(text);
        }
    }
    dropOldestBeyondLimits();
}

bool CommandHistory::keeps(const QString &text) const
{
    return !text.isEmpty() && text.size() <= MaxTextLength && boxCanSend(text, m_rule);
}

void CommandHistory::dropOldestBeyondLimits()
{
    // The newest text always survives: at worst it takes 4 + 4096 * 6 = 24580 of the 262144
    // allowed. Ten such texts fit, an eleventh pushes the oldest out.
    while (m_entries.size() > Capacity || m_storedSize > StoredSizeLimit) {
        m_storedSize -= storedSize(m_entries.constLast());
        m_entries.removeLast();
    }
}

bool CommandHistory::add(const QString &text)
{
    // Reset before the test, so that a text that is not kept ends the stepping as well.
    m_position = -1;
    if (!keeps(text) || (!m_entries.isEmpty() && m_entries.constFirst() == text))
        return false;
    m_entries.prepend(text);
    m_storedSize += storedSize(text);
    dropOldestBeyondLimits();
    return true;
}

std::optional<QString> CommandHistory::older(const QString &shown)
{
    if (m_position < 0) {
        // With entries C, B, A and C still in the box, the first Up gives B; with anything else in
        // the box it gives C.
        const bool typedIsNewest = !m_entries.isEmpty() && m_entries.constFirst() == shown;
        const qsizetype first = typedIsNewest ? 1 : 0;
        if (first >= m_entries.size())
            return std::nullopt;
        // Saved only when stepping starts; changes made to a recalled text in between are not
        // remembered.
        m_typed = shown;
        m_typedIsNewest = typedIsNewest;
        m_position = first;
        return m_entries.at(m_position);
    }
    // At the oldest text the position stays, so the next Down still moves by one.
    if (m_position + 1 >= m_entries.size())
        return std::nullopt;
    return m_entries.at(++m_position);
}

std::optional<QString> CommandHistory::newer()
{
    if (m_position < 0)
        return std::nullopt;
    --m_position;
    // Index 0 was skipped on the way up and is skipped on the way down; m_typed holds the same
    // text.
    if (m_position == 0 && m_typedIsNewest)
        m_position = -1;
    return m_position < 0 ? m_typed : m_entries.at(m_position);
}

qsizetype CommandHistory::storedSize(QStringView text)
{
    // The file writes a printable ASCII character as it is (a quote or backslash with a
    // backslash before it) and any other as an escape of at most six characters; each entry
    // may be quoted and is parted from the next by ", ".
    qsizetype size = 4;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // For example, a letter, a quote and an é take 4 + 1 + 2 + 6 = 13.
        size += u == u'"' || u == u'\\' ? 2 : u >= 0x20 && u < 0x7F ? 1 : 6;
    }
    return size;
}

} // namespace platform
