#include "Memo.h"

#include "TextFile.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace platform {

TMemo::TMemo(QWidget *parent) : QPlainTextEdit(parent)
{
    setLineWrapMode(QPlainTextEdit::NoWrap);
}

qsizetype TMemo::lineCount() const
{
    const QTextDocument *doc = document();
    qsizetype count = doc->blockCount();
    if (doc->lastBlock().length() <= 1) // only its block end: an empty last row is no line
        --count;
    return count;
}

QByteArray TMemo::line(qsizetype index) const
{
    // QTextBlock::text() keeps every character as stored; toPlainText() would turn
    // no-break spaces (0xA0) into plain spaces.
    return document()->findBlockByNumber(static_cast<int>(index)).text().toLatin1();
}

QList<QByteArray> TMemo::lines() const
{
    QList<QByteArray> result;
    const qsizetype count = lineCount();
    result.reserve(count);
    QTextBlock block = document()->firstBlock();
    for (qsizetype i = 0; i < count; ++i, block = block.next())
        result.append(block.text().toLatin1());
    return result;
}

void TMemo::setLines(const QList<QByteArray> &lines)
{
    QString text;
    for (const QByteArray &line : lines) {
        text += QString::fromLatin1(line);
        text += QLatin1Char('\n');
    }
    setPlainText(text);
    moveCursor(QTextCursor::End);
}

void TMemo::appendLine(const QByteArray &line)
{
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromLatin1(line) + QLatin1Char('\n'));
    setTextCursor(cursor);
    ensureCursorVisible();
}

void TMemo::loadFromFile(const QString &path)
{
    setLines(loadTextLines(path));
}

void TMemo::saveToFile(const QString &path) const
{
    saveTextLines(path, lines());
}

} // namespace platform
