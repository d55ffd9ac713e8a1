#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace platform {

// What a text box sends, and so what it may offer again from its history.
enum class BoxRule {
    // One command line to a device: the program ends it with CR LF, so a CR or LF inside it
    // would end it early and the rest would run as a second command the box never showed.
    // Such a text is refused whole, as a character ISO 8859-1 cannot hold is.
    CommandLine,
    // Data: any byte may go, but the box shows what goes. A byte below 0x20 or DEL shows as
    // the log shows it (\r, \n, \xNN), and a backslash only starts such an escape or stands
    // for itself as \\; Send turns the escapes back into the bytes.
    EscapedData,
};

// The first CR or LF of a text.
std::optional<char16_t> firstLineBreak(QStringView text);

// "a line feed (U+000A)" or "a carriage return (U+000D)".
QString describeLineBreak(char16_t c);

// Throws std::runtime_error ("The command holds a line feed (U+000A), which one command line
// cannot hold. Nothing was sent.") when the text holds a CR or LF.
void refuseLineBreaks(const QString &where, QStringView text, const QString &outcome);

// The text as an EscapedData box shows it: every character below 0x20 and DEL written as the
// log writes it. A backslash is left as it is: a text copied from the log already shows one
// as \\, and its escapes stand for the bytes the log received.
QString showControlCharacters(QStringView text);

// Why an EscapedData box's text (as ISO 8859-1 bytes) cannot go: a backslash that starts no
// escape, or a control byte the box would have shown as one. Nothing when it can.
std::optional<QString> escapedDataError(QByteArrayView shown);

// The bytes an EscapedData box's text stands for. Throws std::runtime_error with
// escapedDataError's text and the outcome when it cannot go.
QByteArray escapedDataBytes(QByteArrayView shown, const QString &outcome);

// Whether a box under the rule could send the text as it is: what a history may offer again.
bool boxCanSend(QStringView text, BoxRule rule);

// The texts sent from one box, newest first, and how far Up and Down have stepped back among
// them, as a shell's history does: Up goes to older texts, Down to newer ones, and Down past
// the newest gives back what was being typed before the first Up.
//
// The history stays small whatever is sent: at most Capacity texts, each at most
// MaxTextLength characters, and at most StoredSizeLimit bytes in the settings file. A longer
// text is sent but not kept; the oldest texts give way to the size limit.
class CommandHistory {
public:
    static constexpr qsizetype Capacity = 100;
    static constexpr qsizetype MaxTextLength = 4096;
    // A settings file holds up to three boxes' histories (Kemrow's) besides a few small
    // values, and stays below 1 MiB.
    static constexpr qsizetype StoredSizeLimit = 256 * 1024;

    // Entries as stored, newest first; what a hand-edited or damaged store may hold beyond the
    // rules (texts the box could not send, longer ones, empty ones, repeats in a row, too
    // many) is dropped.
    explicit CommandHistory(const QStringList &entries = {}, BoxRule rule = BoxRule::CommandLine);

    const QStringList &entries() const { return m_entries; }

    // A text that went. Empty texts, longer ones and a repeat of the newest are not kept;
    // either way the stepping starts again from what is typed. True when the entries changed.
    bool add(const QString &text);

    // `shown` is the box's text now; it is what Down gives back after the first Up.
    // Nothing when there is no further text in that direction.
    std::optional<QString> older(const QString &shown);
    std::optional<QString> newer();

    // The most a text takes in the settings file, which writes some characters as escapes.
    static qsizetype storedSize(QStringView text);

private:
    bool keeps(const QString &text) const;
    void dropOldestBeyondLimits();

    BoxRule m_rule;
    QStringList m_entries;
    qsizetype m_storedSize = 0;
    qsizetype m_position = -1; // -1: the text being typed
    QString m_typed;
    // The box still showed the newest text (the boxes keep their text after a send): stepping
    // passes over it, so that the first Up shows something else.
    bool m_typedIsNewest = false;
};

} // namespace platform
