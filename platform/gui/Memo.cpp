#include "Memo.h"

#include "Editors.h"
#include "QuietScrollBar.h"
#include "TextFile.h"

#include <QAbstractTextDocumentLayout>
#include <QMimeData>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include <algorithm>

namespace platform {

TMemo::TMemo(QWidget *parent) : QPlainTextEdit(parent)
{
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setTabChangesFocus(true);
    auto *bar = new QuietScrollBar(Qt::Vertical, this);
    setVerticalScrollBar(bar);
    // The editor pages by its caret's rows when the groove is clicked; the replaced bar took
    // that connection with it.
    connect(bar, SIGNAL(actionTriggered(int)), this,
            SLOT(_q_verticalScrollbarActionTriggered(int)));
    m_flushTimer.setSingleShot(true);
    connect(&m_flushTimer, &QTimer::timeout, this, [this] { insertPendingLines(); });
    m_sinceFlush.start();
    preferNoShaping();
    keepAltFromTyping(this);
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
    m_pending += QString::fromLatin1(line);
    m_pending += QLatin1Char('\n');
    if (m_flushTimer.isActive())
        return;
    // After a quiet spell the line goes out in the next pass of the event loop, together with
    // whatever else that pass brings; under a stream, one batch per interval.
    const qint64 wait = FlushIntervalMs - m_sinceFlush.elapsed();
    m_flushTimer.start(int(std::max<qint64>(0, wait)));
}

void TMemo::flushPendingLines() const
{
    if (!m_pending.isEmpty())
        const_cast<TMemo *>(this)->insertPendingLines();
}

void TMemo::insertPendingLines()
{
    m_flushTimer.stop();
    if (m_pending.isEmpty())
        return;
    QString text;
    text.swap(m_pending);
    QTextDocument *doc = QPlainTextEdit::document();
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    if (cursor.block().length() > 1) // the user left text without a line end
        text.prepend(QLatin1Char('\n'));
    const QTextBlock oldLast = doc->lastBlock();
    auto *bar = qobject_cast<QuietScrollBar *>(verticalScrollBar());
    if (bar)
        bar->holdRepaints();
    QAbstractTextDocumentLayout *layout = doc->documentLayout();
    {
        // For any insertion of more than one block the layout asks for a repaint of the whole
        // view. Only the rows from the old last one down change; the rows above just move up,
        // and the scroll below copies them instead of drawing them again.
        const QSignalBlocker quiet(layout);
        cursor.insertText(text);
    }
    // Received lines are the record, not an edit of the user's: an undo must not take them
    // back. The user's own edits before them cannot be undone across them either, as after a
    // load; and a long-running log keeps no history of every batch.
    doc->clearUndoRedoStacks();
    emit layout->documentSizeChanged(layout->documentSize()); // scroll bars follow the text
    // The editor finds where a row is by laying out every line from the view's top row down to
    // it, to scroll as well as to bring the caret into view. After a batch longer than the view
    // is high, that would lay out lines that scroll by unseen, and a layout is the dearest part
    // of a line. Such a batch changes every row anyway: the view goes to its end with drawing
    // off (the editor then just takes the new top row), and is drawn whole.
    const int rows = viewport()->height() / std::max(1, fontMetrics().lineSpacing());
    const bool pastView = isVisible() && text.count(QLatin1Char('\n')) > rows;
    if (pastView) {
        viewport()->setUpdatesEnabled(false);
        // One row short of the end: the caret then decides the last row, as it would have.
        verticalScrollBar()->setValue(verticalScrollBar()->maximum() - 1);
    }
    setTextCursor(cursor);
    ensureCursorVisible();
    if (bar)
        bar->releaseRepaints();
    if (pastView) {
        viewport()->setUpdatesEnabled(true); // and drawn whole
    } else {
        // Only the rows from the old last one down change; the rows above just moved up, and
        // the scroll copied them instead of drawing them again. One row of margin above:
        // glyphs may reach above their row.
        const int top = int(blockBoundingGeometry(oldLast).translated(contentOffset()).top()) -
                        fontMetrics().lineSpacing();
        viewport()->update(0, top, viewport()->width(), viewport()->height() - top);
    }
    m_sinceFlush.restart();
}

void TMemo::discardPendingLines()
{
    m_flushTimer.stop();
    m_pending.clear();
}

void TMemo::clear()
{
    discardPendingLines();
    QPlainTextEdit::clear();
}

void TMemo::setPlainText(const QString &text)
{
    discardPendingLines();
    QPlainTextEdit::setPlainText(text);
}

void TMemo::appendPlainText(const QString &text)
{
    flushPendingLines();
    QPlainTextEdit::appendPlainText(text);
}

void TMemo::insertPlainText(const QString &text)
{
    flushPendingLines();
    QPlainTextEdit::insertPlainText(text);
}

QString TMemo::toPlainText() const
{
    flushPendingLines();
    return QPlainTextEdit::toPlainText();
}

QTextDocument *TMemo::document() const
{
    flushPendingLines();
    return QPlainTextEdit::document();
}

QTextCursor TMemo::textCursor() const
{
    flushPendingLines();
    return QPlainTextEdit::textCursor();
}

void TMemo::keyPressEvent(QKeyEvent *event)
{
    flushPendingLines();
    QPlainTextEdit::keyPressEvent(event);
}

void TMemo::inputMethodEvent(QInputMethodEvent *event)
{
    flushPendingLines();
    QPlainTextEdit::inputMethodEvent(event);
}

void TMemo::insertFromMimeData(const QMimeData *source)
{
    flushPendingLines();
    QPlainTextEdit::insertFromMimeData(source);
}

void TMemo::contextMenuEvent(QContextMenuEvent *event)
{
    // Its undo, cut and paste act on the text as it is now.
    flushPendingLines();
    QPlainTextEdit::contextMenuEvent(event);
}

QMimeData *TMemo::createMimeDataFromSelection() const
{
    // Plain text only. The log has no formatting to carry, and the editor's own offer builds
    // HTML, Markdown and ODF forms of the selection at the first request, which for one long
    // received line took the window away for minutes.
    auto *data = new QMimeData;
    data->setText(QPlainTextEdit::textCursor().selection().toPlainText());
    return data;
}

void TMemo::changeEvent(QEvent *event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        preferNoShaping();
}

void TMemo::preferNoShaping()
{
    // Every byte is an ISO 8859-1 character, which needs no shaping, and shaping each new
    // line was the largest single cost of showing a stream of them. Set on the text only, so
    // that the memo's own font keeps following its window's.
    QFont f = font();
    f.setStyleStrategy(QFont::StyleStrategy(f.styleStrategy() | QFont::PreferNoShaping));
    QPlainTextEdit::document()->setDefaultFont(f);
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
