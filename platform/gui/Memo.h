#pragma once

#include <QByteArray>
#include <QList>
#include <QPlainTextEdit>

namespace platform {

// The log memo. Its lines are its text split at line ends; a text that ends with a line end
// has no empty line behind it, and an empty memo has no lines. Every byte is one ISO 8859-1
// character, so a line read back is the bytes that went in (CR and LF inside a line start a
// new row, as they would in any text editor).
class TMemo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TMemo(QWidget *parent = nullptr);

    QList<QByteArray> lines() const;
    qsizetype lineCount() const;
    QByteArray line(qsizetype index) const;
    void setLines(const QList<QByteArray> &lines);

    // Appends the line and a line end; the caret then rests on the empty last row.
    void appendLine(const QByteArray &line);

    void loadFromFile(const QString &path); // memo unchanged when the file cannot be read
    void saveToFile(const QString &path) const;
};

} // namespace platform
