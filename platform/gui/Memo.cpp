#include "Memo.h"

#include "Editors.h"
#include "QuietScrollBar.h"
#include "TextFile.h"

#include <QAbstractTextDocumentLayout>
#include <QMenu>
#include <QMetaMethod>
#include <QMimeData>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <memory>

namespace platform {

namespace {

// Set on the stand-ins' characters: on a U+2400 that stands for a NUL, and on a U+2026 that
// stands for the rest of its row, with that rest as its value.
constexpr int NulProperty = QTextFormat::UserProperty + 0x6d65;
constexpr int RestProperty = NulProperty + 1;
constexpr QChar NulShown(0x2400);
constexpr QChar RestShown(0x2026);

bool carriesStandIn(const QTextCharFormat &format)
{
    return format.hasProperty(NulProperty) || format.hasProperty(RestProperty);
}

// Where the document starts a new row, as QTextCursor::insertText sees it.
bool endsRow(QChar c)
{
    return c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator || c == QChar(0xFDD0) ||
           c == QChar(0xFDD1);
}

// Whether the text needs no stand-in behind a row already holding rowLength characters.
bool showsAsHeld(QStringView text, qsizetype rowLength)
{
    for (const QChar c : text) {
        if (endsRow(c))
            rowLength = 0;
        else if (c.isNull() || ++rowLength > TMemo::RowShownChars)
            return false;
    }
    return true;
}

// Inserts the text at the cursor as it is shown, as one edit: the document and its readers
// (the layout, the accessibility bridge) see a single change.
void insertShown(QTextCursor &cursor, const QString &text)
{
    // Explicit, so that the text does not take the format of a stand-in before it.
    const QTextCharFormat plain;
    QTextCharFormat nul;
    nul.setProperty(NulProperty, true);
    cursor.beginEditBlock();
    qsizetype rowLength = cursor.positionInBlock();
    qsizetype runStart = 0;
    const auto insertRun = [&](qsizetype end) {
        if (end > runStart)
            cursor.insertText(text.mid(runStart, end - runStart), plain);
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (endsRow(c)) {
            rowLength = 0;
        } else if (rowLength == TMemo::RowShownChars) {
            qsizetype end = i;
            while (end < text.size() && !endsRow(text[end]))
                ++end;
            insertRun(i);
            QTextCharFormat rest;
            rest.setProperty(RestProperty, text.mid(i, end - i));
            cursor.insertText(QString(RestShown), rest);
            runStart = end;
            i = end - 1;
        } else {
            ++rowLength;
            if (c.isNull()) {
                insertRun(i);
                cursor.insertText(QString(NulShown), nul);
                runStart = i + 1;
            }
        }
    }
    insertRun(text.size());
    cursor.endEditBlock();
}

// The text as held of the block's characters from..to (exclusive), counted from its start.
QString heldRowText(const QTextBlock &block, int from, int to)
{
    const QString shown = block.text();
    const QStringView part = QStringView(shown).mid(from, to - from);
    if (!part.contains(NulShown) && !part.contains(RestShown))
        return part.toString();
    QString held;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        const int start = std::max(from, fragment.position() - block.position());
        const int end = std::min(to, fragment.position() - block.position() + fragment.length());
        const QTextCharFormat format = fragment.charFormat();
        const bool nul = format.hasProperty(NulProperty);
        const bool rest = format.hasProperty(RestProperty);
        for (int i = start; i < end; ++i) {
            const QChar c = shown[i];
            // A character typed behind a stand-in takes its format; only the stand-in itself
            // stands for anything.
            if (nul && c == NulShown)
                held += QChar(0);
            else if (rest && c == RestShown)
                held += format.stringProperty(RestProperty);
            else
                held += c;
        }
    }
    return held;
}

QString heldRowText(const QTextBlock &block)
{
    return heldRowText(block, 0, block.length() - 1);
}

// The scroll area lays out its scroll bars again after every change of a bar's range, and each
// layout raises both bars in turn, which repaints both whole (Qt's raster engine hands such
// fills to its thread pool). A log that grows changes the range with every batch, yet a bar
// can only come or go when its range becomes empty or stops being so: only then is the layout
// asked for. Where the scroll area would not let go of its own connection, it keeps it.
void layOutWhenNeedChanges(QAbstractScrollArea *area, QScrollBar *bar)
{
    if (!QObject::disconnect(bar, SIGNAL(rangeChanged(int, int)), area,
                             SLOT(_q_showOrHideScrollBars())))
        return;
    auto needed = std::make_shared<bool>(bar->minimum() < bar->maximum());
    QObject::connect(bar, &QScrollBar::rangeChanged, area, [area, needed](int min, int max) {
        if ((min < max) == *needed)
            return;
        *needed = min < max;
        QMetaObject::invokeMethod(area, "_q_showOrHideScrollBars", Qt::QueuedConnection);
    });
}

} // namespace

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
    layOutWhenNeedChanges(this, bar);
    layOutWhenNeedChanges(this, horizontalScrollBar());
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
    return lineText(index).toLatin1();
}

QString TMemo::lineText(qsizetype index) const
{
    // The block's own text keeps every character as stored; the document's plain text would
    // turn no-break spaces (0xA0) into plain spaces.
    const QTextBlock block = document()->findBlockByNumber(static_cast<int>(index));
    return block.isValid() ? heldRowText(block) : QString();
}

QList<QByteArray> TMemo::lines() const
{
    QList<QByteArray> result;
    const qsizetype count = lineCount();
    result.reserve(count);
    QTextBlock block = document()->firstBlock();
    for (qsizetype i = 0; i < count; ++i, block = block.next())
        result.append(heldRowText(block).toLatin1());
    return result;
}

QString TMemo::heldText(int from, int to) const
{
    QString held;
    const QTextDocument *doc = QPlainTextEdit::document();
    for (QTextBlock block = doc->findBlock(from); block.isValid() && block.position() < to;
         block = block.next()) {
        const int start = block.position();
        const int end = start + block.length() - 1; // its row end
        held += heldRowText(block, std::max(from, start) - start, std::min(to, end) - start);
        if (to > end)
            held += QLatin1Char('\n');
    }
    return held;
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
    QList<QByteArray> shownRows;
    if (isSignalConnected(QMetaMethod::fromSignal(&TMemo::linesAppended)))
        shownRows = splitTextLines(text.toLatin1()); // the document's rows: CR LF is one end
    QTextDocument *doc = QPlainTextEdit::document();
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    if (cursor.block().length() > 1) // the user left text without a line end
        text.prepend(QLatin1Char('\n'));
    const QTextBlock oldLast = doc->lastBlock();
    // The view follows the end only while it shows the end and nothing is selected. Once the
    // user has scrolled up to read, or selected something to copy, the lines go in below
    // without taking the view, the caret or the selection away; back at the end (Ctrl+End, or
    // the scroll bar) with nothing selected, the view follows again.
    const QTextCursor caret = QPlainTextEdit::textCursor();
    const int caretAnchor = caret.anchor();
    const int caretPosition = caret.position();
    const int viewTop = verticalScrollBar()->value();
    const int viewLeft = horizontalScrollBar()->value();
    // A memo not shown has no view to keep (and a scroll bar that knows nothing of its end).
    const bool follow = !caret.hasSelection() && (!isVisible() || showsLastRow());
    auto *bar = qobject_cast<QuietScrollBar *>(verticalScrollBar());
    if (bar)
        bar->holdRepaints();
    QAbstractTextDocumentLayout *layout = doc->documentLayout();
    {
        // For any insertion of more than one block the layout asks for a repaint of the whole
        // view. Only the rows from the old last one down change; the rows above just move up,
        // and the scroll below copies them instead of drawing them again.
        const QSignalBlocker quiet(layout);
        insertShown(cursor, text);
    }
    // Received lines are the record, not an edit of the user's: an undo must not take them
    // back. The user's own edits before them cannot be undone across them either, as after a
    // load; and a long-running log keeps no history of every batch.
    doc->clearUndoRedoStacks();
    emit layout->documentSizeChanged(layout->documentSize()); // scroll bars follow the text
    bool drawnWhole = false;
    if (follow) {
        // The editor finds where a row is by laying out every line from the view's top row
        // down to it, to scroll as well as to bring the caret into view. After a batch longer
        // than the view is high, that would lay out lines that scroll by unseen, and a layout
        // is the dearest part of a line. Such a batch changes every row anyway: the view goes
        // to its end with drawing off (the editor then just takes the new top row), and is
        // drawn whole.
        const int rows = viewport()->height() / std::max(1, fontMetrics().lineSpacing());
        drawnWhole = isVisible() && text.count(QLatin1Char('\n')) > rows;
        if (drawnWhole) {
            viewport()->setUpdatesEnabled(false);
            // One row short of the end: the caret then decides the last row, as it would have.
            verticalScrollBar()->setValue(verticalScrollBar()->maximum() - 1);
        }
        setTextCursor(cursor);
        ensureCursorVisible();
    } else if (QPlainTextEdit::textCursor().anchor() != caretAnchor ||
               QPlainTextEdit::textCursor().position() != caretPosition) {
        // A caret or a selection end at the very end of the text moves along with what is
        // inserted there. Put back, the editor brings the caret into view, so the view is
        // put back behind it, with drawing off meanwhile.
        QTextCursor kept(doc);
        kept.setPosition(caretAnchor);
        kept.setPosition(caretPosition, QTextCursor::KeepAnchor);
        viewport()->setUpdatesEnabled(false);
        setTextCursor(kept);
        verticalScrollBar()->setValue(viewTop);
        horizontalScrollBar()->setValue(viewLeft);
        drawnWhole = true;
    }
    if (bar)
        bar->releaseRepaints();
    if (drawnWhole) {
        viewport()->setUpdatesEnabled(true); // and drawn whole
    } else {
        // Only the rows from the old last one down change; the rows above stayed, or just moved
        // up and the scroll copied them instead of drawing them again. One row of margin above:
        // glyphs may reach above their row.
        const int top = int(blockBoundingGeometry(oldLast).translated(contentOffset()).top()) -
                        fontMetrics().lineSpacing();
        viewport()->update(0, top, viewport()->width(), viewport()->height() - top);
    }
    m_sinceFlush.restart();
    if (!shownRows.isEmpty())
        emit linesAppended(shownRows);
}

bool TMemo::showsLastRow() const
{
    // The editor's own scroll bar maximum can lie a row beyond where bringing the caret into
    // view leaves it, so the end is where the last row is seen, at least in part. The editor
    // finds a row by laying out every row from the view's top down to it; a last row many rows
    // below the view's top needs no layout to be known unseen (every row is one block here).
    const QTextBlock last = QPlainTextEdit::document()->lastBlock();
    const int rows = viewport()->height() / std::max(1, fontMetrics().lineSpacing());
    if (last.blockNumber() - verticalScrollBar()->value() > rows)
        return false;
    return blockBoundingGeometry(last).translated(contentOffset()).top() < viewport()->height();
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
    if (showsAsHeld(text, 0)) {
        QPlainTextEdit::setPlainText(text);
        return;
    }
    QPlainTextEdit::setPlainText(QString());
    QTextDocument *doc = QPlainTextEdit::document();
    const bool undo = doc->isUndoRedoEnabled();
    doc->setUndoRedoEnabled(false); // a new text, as the editor's own would be
    QTextCursor cursor(doc);
    insertShown(cursor, text);
    doc->setUndoRedoEnabled(undo);
    doc->setModified(false);
    moveCursor(QTextCursor::Start);
}

void TMemo::appendPlainText(const QString &text)
{
    flushPendingLines();
    if (showsAsHeld(text, 0)) {
        QPlainTextEdit::appendPlainText(text);
        return;
    }
    QPlainTextEdit::appendPlainText(QString()); // its row, and the editor's scrolling
    QTextCursor cursor(QPlainTextEdit::document());
    cursor.movePosition(QTextCursor::End);
    insertShown(cursor, text);
}

void TMemo::insertPlainText(const QString &text)
{
    flushPendingLines();
    QTextCursor caret = QPlainTextEdit::textCursor();
    if (showsAsHeld(text, caret.positionInBlock())) {
        QPlainTextEdit::insertPlainText(text);
        return;
    }
    insertShown(caret, text);
    setTextCursor(caret);
}

QString TMemo::toPlainText() const
{
    flushPendingLines();
    return heldText(0, QPlainTextEdit::document()->characterCount() - 1);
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
    typeWithoutStandIn();
    QPlainTextEdit::keyPressEvent(event);
}

void TMemo::inputMethodEvent(QInputMethodEvent *event)
{
    flushPendingLines();
    typeWithoutStandIn();
    QPlainTextEdit::inputMethodEvent(event);
}

void TMemo::insertFromMimeData(const QMimeData *source)
{
    flushPendingLines();
    typeWithoutStandIn();
    if (source && source->hasText()) {
        const QString text = source->text();
        QTextCursor caret = QPlainTextEdit::textCursor();
        if (!showsAsHeld(text, caret.positionInBlock())) {
            insertShown(caret, text);
            setTextCursor(caret);
            ensureCursorVisible();
            return;
        }
    }
    QPlainTextEdit::insertFromMimeData(source);
}

void TMemo::typeWithoutStandIn()
{
    // What the user types takes the format of the character before the caret, and behind a
    // stand-in that would carry what the stand-in stands for along.
    const QTextCursor caret = QPlainTextEdit::textCursor();
    if (!caret.hasSelection() && carriesStandIn(caret.charFormat()))
        setCurrentCharFormat(QTextCharFormat());
}

void TMemo::contextMenuEvent(QContextMenuEvent *event)
{
    // Its undo, cut and paste act on the text as it is now.
    flushPendingLines();
    if (actions().isEmpty())
        return QPlainTextEdit::contextMenuEvent(event);
    QMenu *menu = createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addSeparator();
    menu->addActions(actions());
    menu->popup(event->globalPos());
}

QMimeData *TMemo::createMimeDataFromSelection() const
{
    // Plain text only. The log has no formatting to carry, and the editor's own offer builds
    // HTML, Markdown and ODF forms of the selection at the first request, which for one long
    // received line took the window away for minutes. The text as held: a selected stand-in
    // gives what it stands for, and a no-break space stays one.
    auto *data = new QMimeData;
    const QTextCursor selection = QPlainTextEdit::textCursor();
    data->setText(heldText(selection.selectionStart(), selection.selectionEnd()));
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
