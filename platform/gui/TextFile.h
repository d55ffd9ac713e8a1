#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Text files as the consoles keep them: bytes in ISO 8859-1, one line per CR LF.
namespace platform {

// CR, LF and CR LF each end a line; a last line without an end still counts, and a text
// that ends with a line end has no empty line behind it.
QList<QByteArray> splitTextLines(const QByteArray &text);

// Every line followed by CR LF.
QByteArray joinTextLines(const QList<QByteArray> &lines);

// Replaces the file without asking. Throws std::runtime_error when it cannot be written.
void saveTextLines(const QString &path, const QList<QByteArray> &lines);

// Throws std::runtime_error when the file cannot be read.
QList<QByteArray> loadTextLines(const QString &path);

} // namespace platform
