#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>

#include <cstddef>
#include <functional>
#include <optional>

// The board's line protocol as the console speaks it; nothing here touches a window or a port.
namespace tolvane {

inline const QByteArray ShowDateTimeCommand = "u\n";
inline const QByteArray GetDirCommand = "n\n";
inline const QByteArray ReadFileCommand = "p\n";
inline const QByteArray EraseFileCommand = "r\n";

// The characters in front of the first separator, or empty when there is none.
QByteArray TextBefore(const QByteArray &text, char separator);
// The characters behind the first separator, or the whole text when there is none.
QByteArray TextAfter(const QByteArray &text, char separator);

struct ClockLines {
    QByteArray memoLine; // "ss mm hh DD MM 20YY"
    QByteArray command;  // "tssmmhhDDMM20YY\n"
};
// Built from fixed "/" and ":" formats, so the user's locale cannot change a field.
ClockLines setClockLines(const QDateTime &localTime);

QByteArray manualSendLine(const QByteArray &text);
QByteArray fileLine(const QByteArray &memoLine);

// What a received line shows in the memo: trimmed of bytes 0x00-0x20 at both ends, and a line
// starting with "+" loses its three-character code.
QByteArray displayLine(const QByteArray &received);

// Gathers received bytes until the line trigger fires. Bounded: a stream that never sends a
// line feed is shown in pieces of at most MaxLine bytes rather than growing without end. The
// pieces of one line are shown as that line would be: blanks trimmed at its start and its end
// only, and its "+" code dropped from its start only.
class LineGatherer {
public:
    static constexpr qsizetype MaxLine = 64 * 1024;

    // A piece of the line, once the bound is reached and there is something to show.
    std::optional<QByteArray> append(char byte);
    // The trigger's line (the rest of it, when pieces were shown already), or nothing when the
    // handle is not ours or a long line has nothing left to show; emptied either way.
    std::optional<QByteArray> trigger(quint16 handle, quint16 lineTriggerHandle);
    void clear();
    // Received and not shown yet.
    const QByteArray &buffer() const { return m_buffer; }

private:
    QByteArray m_buffer;
    bool m_continued = false; // a piece of this line was cut off already
    qsizetype m_codeLeft = 0; // characters of the line's "+" code still to drop
};

// A board line holds back while more than this many bytes wait to be sent.
constexpr int MaxBytesWaiting = 512;

// Sends `count` memo lines one by one, each as a file line, holding back after every line
// (the last too) while more than MaxBytesWaiting bytes wait. The count is taken by the caller
// once, so lines added during the write are not sent and vanished ones go out empty.
struct FileWriteSteps {
    std::function<QByteArray(qsizetype)> memoLine; // empty when the line no longer exists
    std::function<void(const QByteArray &)> write;
    std::function<int()> bytesWaiting;
    std::function<void()> waitForProgress;
    std::function<bool()> cancelled; // the window is going away
};
void writeFileLines(qsizetype count, const FileWriteSteps &steps);

} // namespace tolvane
