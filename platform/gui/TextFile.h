#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>

#include <functional>
#include <optional>

// Text files as the consoles keep them: bytes in ISO 8859-1, one line per CR LF.
namespace platform {

// CR, LF and CR LF each end a line; a last line without an end still counts, and a text
// that ends with a line end has no empty line behind it.
QList<QByteArray> splitTextLines(const QByteArray &text);

// Every line followed by CR LF.
QByteArray joinTextLines(const QList<QByteArray> &lines);

// "Cannot write file "name". No space left on device.": what failed, the file, and the reason
// as a sentence, as every file error of the consoles reads.
QString fileErrorText(const char *what, const QString &path, const QString &reason);

// The reason for refusing a name that holds anything but a regular file, by its st_mode.
QString notRegularFileText(unsigned mode);

// Replaces the file without asking, whole or not at all. Throws std::runtime_error when it
// cannot be written, with the system's reason, and for a name that holds anything but a regular
// file (a FIFO, a device, a folder), which is left as it is.
void saveTextLines(const QString &path, const QList<QByteArray> &lines);

// As saveTextLines, with the file's bytes given in pieces by produce, which calls write for each.
void saveTextFile(
    const QString &path,
    const std::function<void(const std::function<void(QByteArrayView)> &write)> &produce);

// Throws std::runtime_error when the file cannot be read, and for anything that is not a regular
// file (a FIFO, a device, a folder), which is refused before it is opened.
QList<QByteArray> loadTextLines(const QString &path);
// The same, the file's bytes as they are.
QByteArray loadTextFile(const QString &path);
// The same, for a file too big to hold twice: opened (with its size, once the file is open)
// and then read (every piece of the file in turn).
void readTextFile(const QString &path, const std::function<void(qint64 size)> &opened,
                  const std::function<void(QByteArrayView piece)> &read);

// A character that a single ISO 8859-1 byte cannot hold, and the line it stands in.
struct NonLatin1Character {
    char32_t codePoint;
    qsizetype lineIndex; // from 0
};

// The first such character of the text. Lines end as splitTextLines ends them; U+2029, which a
// text document puts between its blocks, ends a line too.
std::optional<NonLatin1Character> firstNonLatin1(QStringView text);

// The character in quotes with its code ("\"€\" (U+20AC)"); the code alone for one that shows
// nothing by itself, such as a line separator.
QString describeCharacter(char32_t codePoint);

// Every byte on a line to a device and in a file is one ISO 8859-1 character; anything else
// would arrive as "?" without a word, so the whole action is refused instead. Throws
// std::runtime_error naming the place (where; empty: the memo line it is on), the character
// and the outcome ("Nothing was sent.") when the text holds such a character.
void refuseNonLatin1(const QString &where, QStringView text, const QString &outcome);

} // namespace platform
