#include "Memo.h"

#include "Editors.h"
#include "QuietScrollBar.h"
#include "TextFile.h"

#include "threads/Host.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QMetaMethod>
#include <QMimeData>
#include <QScrollBar>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace platform {

namespace {

using Sci = QsciScintillaBase;

// The editor tells of its user's edits just before they happen, and only of those: one for an
// insertion and one for a deletion. Its own notice after an edit makes the editor count every
// character from the text's start to the edit for assistive technology, which at a million
// lines took longer than the edit; ours counts from the edit's row (see MemoAccessible).
constexpr long EditNotices = Sci::SC_MOD_BEFOREINSERT | Sci::SC_MOD_BEFOREDELETE;

// Assistive technology takes text as C strings and would read nothing past a NUL.
QString shownText(const QByteArray &utf8)
{
    QString text = QString::fromUtf8(utf8);
    text.replace(QChar(0), QChar(0x2400));
    return text;
}

// An event whose text would be larger than this carries none: nobody listens to megabytes
// being read out, and the bridge would copy them over D-Bus.
constexpr qsizetype AnnouncedChars = 1 << 20;

bool isAscii(const char *data, qsizetype size)
{
    for (qsizetype i = 0; i < size; ++i)
        if (static_cast<unsigned char>(data[i]) >= 0x80)
            return false;
    return true;
}

// ISO 8859-1 bytes as UTF-8, appended to out.
void appendUtf8(QByteArray &out, const char *data, qsizetype size)
{
    if (isAscii(data, size)) {
        out.append(data, size);
        return;
    }
    for (qsizetype i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
}

// UTF-8 as the editor holds it back to ISO 8859-1 bytes; a character that ISO 8859-1 cannot
// hold becomes '?' (the callers that must not change a character refuse it first).
QByteArray latin1FromUtf8(const QByteArray &utf8)
{
    if (isAscii(utf8.constData(), utf8.size()))
        return utf8;
    return QString::fromUtf8(utf8).toLatin1();
}

} // namespace

// The memo as assistive technology reads it. The editor's own accessible text counts every
// character from the text's start to find an offset, for every caret move and edit, which at a
// million lines took hundreds of milliseconds each; here an offset is found through the
// editor's index of each line's first UTF-16 unit, built when assistive technology first asks.
class MemoAccessible : public QAccessibleWidget,
                       public QAccessibleTextInterface,
                       public QAccessibleEditableTextInterface {
public:
    explicit MemoAccessible(TMemo *memo) : QAccessibleWidget(memo, QAccessible::EditableText)
    {
        if (!memo->m_asked) {
            memo->send(Sci::SCI_ALLOCATELINECHARACTERINDEX, Sci::SC_LINECHARACTERINDEX_UTF16);
            memo->m_asked = true;
        }
    }

    static long offsetOf(const TMemo *memo, long position)
    {
        const long row = memo->send(Sci::SCI_LINEFROMPOSITION, position);
        const long start = memo->send(Sci::SCI_POSITIONFROMLINE, row);
        return memo->send(Sci::SCI_INDEXPOSITIONFROMLINE, row, Sci::SC_LINECHARACTERINDEX_UTF16) +
               memo->send(Sci::SCI_COUNTCODEUNITS, start, position);
    }

    static long positionOf(const TMemo *memo, long offset)
    {
        const long length = memo->send(Sci::SCI_GETLENGTH);
        if (offset <= 0)
            return 0;
        if (offset >= offsetOf(memo, length))
            return length;
        const long row =
            memo->send(Sci::SCI_LINEFROMINDEXPOSITION, offset, Sci::SC_LINECHARACTERINDEX_UTF16);
        const long start = memo->send(Sci::SCI_POSITIONFROMLINE, row);
        const long within = offset - memo->send(Sci::SCI_INDEXPOSITIONFROMLINE, row,
                                                Sci::SC_LINECHARACTERINDEX_UTF16);
        return memo->send(Sci::SCI_POSITIONRELATIVECODEUNITS, start, within);
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        if (type == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.multiLine = true;
        s.editable = !memo()->isReadOnly();
        s.readOnly = memo()->isReadOnly();
        s.selectableText = true;
        return s;
    }

    // QAccessibleTextInterface
    void selection(int selectionIndex, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
        const long start = memo()->send(Sci::SCI_GETSELECTIONSTART);
        const long end = memo()->send(Sci::SCI_GETSELECTIONEND);
        if (selectionIndex != 0 || start == end)
            return;
        *startOffset = int(offsetOf(memo(), start));
        *endOffset = int(offsetOf(memo(), end));
    }
    int selectionCount() const override { return memo()->send(Sci::SCI_GETSELECTIONEMPTY) ? 0 : 1; }
    void addSelection(int startOffset, int endOffset) override
    {
        setSelection(0, startOffset, endOffset);
    }
    void removeSelection(int selectionIndex) override
    {
        if (selectionIndex == 0)
            memo()->send(Sci::SCI_SETEMPTYSELECTION, memo()->send(Sci::SCI_GETCURRENTPOS));
    }
    void setSelection(int selectionIndex, int startOffset, int endOffset) override
    {
        if (selectionIndex == 0)
            memo()->send(Sci::SCI_SETSEL, positionOf(memo(), startOffset),
                         positionOf(memo(), endOffset));
    }
    int cursorPosition() const override
    {
        return int(offsetOf(memo(), memo()->send(Sci::SCI_GETCURRENTPOS)));
    }
    void setCursorPosition(int position) override
    {
        memo()->send(Sci::SCI_GOTOPOS, positionOf(memo(), position));
    }
    QString text(int startOffset, int endOffset) const override
    {
        memo()->flushPendingLines();
        return shownText(
            memo()->bytesAt(positionOf(memo(), startOffset), positionOf(memo(), endOffset)));
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                             int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = -1;
        long start = 0;
        long end = 0;
        if (!boundaries(at(offset), boundaryType, &start, &end) || start == 0)
            return {};
        if (!boundaries(memo()->send(Sci::SCI_POSITIONBEFORE, start), boundaryType, &start, &end))
            return {};
        return range(start, end, startOffset, endOffset);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                            int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = -1;
        long start = 0;
        long end = 0;
        if (!boundaries(at(offset), boundaryType, &start, &end) ||
            end >= memo()->send(Sci::SCI_GETLENGTH))
            return {};
        if (!boundaries(end, boundaryType, &start, &end))
            return {};
        return range(start, end, startOffset, endOffset);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                         int *endOffset) const override
    {
        *startOffset = *endOffset = -1;
        long start = 0;
        long end = 0;
        if (!boundaries(at(offset), boundaryType, &start, &end))
            return {};
        return range(start, end, startOffset, endOffset);
    }
    int characterCount() const override
    {
        memo()->flushPendingLines();
        return int(offsetOf(memo(), memo()->send(Sci::SCI_GETLENGTH)));
    }
    QRect characterRect(int offset) const override
    {
        const long position = positionOf(memo(), offset);
        const long next = memo()->send(Sci::SCI_POSITIONAFTER, position);
        const int x = int(memo()->send(Sci::SCI_POINTXFROMPOSITION, 0, position));
        const int y = int(memo()->send(Sci::SCI_POINTYFROMPOSITION, 0, position));
        int width = int(memo()->send(Sci::SCI_POINTXFROMPOSITION, 0, next)) - x;
        if (width <= 0)
            width = memo()->fontMetrics().averageCharWidth();
        const int height = int(memo()->send(Sci::SCI_TEXTHEIGHT, 0));
        return {memo()->viewport()->mapToGlobal(QPoint(x, y)), QSize(width, height)};
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        const QPoint p = memo()->viewport()->mapFromGlobal(point);
        const long position = memo()->send(Sci::SCI_POSITIONFROMPOINTCLOSE, p.x(), p.y());
        return position < 0 ? -1 : int(offsetOf(memo(), position));
    }
    void scrollToSubstring(int startIndex, int endIndex) override
    {
        memo()->send(Sci::SCI_SCROLLRANGE, positionOf(memo(), endIndex),
                     positionOf(memo(), startIndex));
    }
    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = offset;
        return {};
    }

    // QAccessibleEditableTextInterface
    void deleteText(int startOffset, int endOffset) override
    {
        const long start = positionOf(memo(), startOffset);
        memo()->send(Sci::SCI_DELETERANGE, start, positionOf(memo(), endOffset) - start);
    }
    void insertText(int offset, const QString &text) override
    {
        const QByteArray utf8 = text.toUtf8();
        memo()->send(Sci::SCI_SETTARGETRANGE, positionOf(memo(), offset),
                     positionOf(memo(), offset));
        memo()->SendScintilla(Sci::SCI_REPLACETARGET, utf8.size(), utf8.constData());
    }
    void replaceText(int startOffset, int endOffset, const QString &text) override
    {
        const QByteArray utf8 = text.toUtf8();
        memo()->send(Sci::SCI_SETTARGETRANGE, positionOf(memo(), startOffset),
                     positionOf(memo(), endOffset));
        memo()->SendScintilla(Sci::SCI_REPLACETARGET, utf8.size(), utf8.constData());
    }

private:
    TMemo *memo() const { return static_cast<TMemo *>(widget()); }

    long at(int offset) const
    {
        memo()->flushPendingLines();
        return offset < 0 ? memo()->send(Sci::SCI_GETLENGTH) : positionOf(memo(), offset);
    }

    QString range(long start, long end, int *startOffset, int *endOffset) const
    {
        *startOffset = int(offsetOf(memo(), start));
        *endOffset = int(offsetOf(memo(), end));
        return shownText(memo()->bytesAt(start, end));
    }

    bool boundaries(long position, QAccessible::TextBoundaryType type, long *start, long *end) const
    {
        const long length = memo()->send(Sci::SCI_GETLENGTH);
        switch (type) {
        case QAccessible::CharBoundary:
            if (position >= length)
                return false;
            *start = position;
            *end = memo()->send(Sci::SCI_POSITIONAFTER, position);
            return true;
        case QAccessible::WordBoundary:
            *start = memo()->send(Sci::SCI_WORDSTARTPOSITION, position, 1);
            *end = memo()->send(Sci::SCI_WORDENDPOSITION, position, 1);
            if (*start == *end) { // between words: the character there
                if (position >= length)
                    return false;
                *end = memo()->send(Sci::SCI_POSITIONAFTER, position);
            }
            return true;
        case QAccessible::SentenceBoundary:
        case QAccessible::ParagraphBoundary:
        case QAccessible::LineBoundary: {
            const long row = memo()->send(Sci::SCI_LINEFROMPOSITION, position);
            *start = memo()->send(Sci::SCI_POSITIONFROMLINE, row);
            *end = memo()->send(Sci::SCI_POSITIONFROMLINE, row + 1);
            if (*end < *start) // the last row
                *end = length;
            return *end > *start || length == 0;
        }
        case QAccessible::NoBoundary:
            *start = 0;
            *end = length;
            return true;
        }
        return false;
    }
};

namespace {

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

QAccessibleInterface *memoAccessibleFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String(TMemo::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new MemoAccessible(static_cast<TMemo *>(object));
    return nullptr;
}

} // namespace

TMemo::TMemo(QWidget *parent) : QsciScintilla(parent)
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(memoAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);

    useNewDocument(0);
    send(SCI_SETMODEVENTMASK, EditNotices);
    for (int margin = 0; margin < 5; ++margin)
        send(SCI_SETMARGINWIDTHN, margin, 0);
    // The horizontal scroll bar reaches as far as the widest row drawn so far.
    send(SCI_SETSCROLLWIDTH, 1);
    send(SCI_SETSCROLLWIDTHTRACKING, 1);
    // Rows in view keep their layout while new ones scroll in below, instead of being measured
    // again for every paint; and they are drawn straight into the window's own back buffer.
    send(SCI_SETLAYOUTCACHE, SC_CACHE_PAGE);
    send(SCI_SETBUFFEREDDRAW, 0);
    // The editor paints every pixel of its view: no background fill beneath it first.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    // A log that follows its end moves the bar's range and value with every batch; once the
    // handle is at its smallest it looks the same batch after batch, and painting it again
    // anyway was a good part of the cost of a batch. The editor's own connection comes along.
    auto *bar = new QuietScrollBar(Qt::Vertical, this);
    setVerticalScrollBar(bar);
    connect(bar, SIGNAL(valueChanged(int)), this, SLOT(handleVSb(int)));
    layOutWhenNeedChanges(this, bar);
    layOutWhenNeedChanges(this, horizontalScrollBar());
    connect(this, &QsciScintillaBase::SCN_MODIFIED, this,
            [this](int position, int type, const char *text, int length) {
                onModified(position, type, text, length);
            });
    connect(this, &QsciScintillaBase::SCN_UPDATEUI, this, [this] { onUpdateUi(); });
    m_flushTimer.setSingleShot(true);
    connect(&m_flushTimer, &QTimer::timeout, this, [this] { insertPendingLines(); });
    m_sinceFlush.start();
    applyFont();
    keepAltFromTyping(this);
}

TMemo::~TMemo() = default;

long TMemo::send(unsigned message, unsigned long wParam, long lParam) const
{
    return SendScintilla(message, wParam, lParam);
}

QByteArray TMemo::bytesAt(long from, long to) const
{
    if (to <= from)
        return {};
    const auto *data =
        reinterpret_cast<const char *>(SendScintilla(SCI_GETRANGEPOINTER, from, to - from));
    return QByteArray(data, to - from);
}

qsizetype TMemo::lineCount() const
{
    flushPendingLines();
    const long rows = send(SCI_GETLINECOUNT);
    // An empty last row is no line.
    const long last = rows - 1;
    if (send(SCI_POSITIONFROMLINE, last) == send(SCI_GETLINEENDPOSITION, last))
        return rows - 1;
    return rows;
}

QByteArray TMemo::line(qsizetype index) const
{
    flushPendingLines();
    if (index < 0 || index >= lineCount())
        return {};
    return latin1FromUtf8(
        bytesAt(send(SCI_POSITIONFROMLINE, index), send(SCI_GETLINEENDPOSITION, index)));
}

QString TMemo::lineText(qsizetype index) const
{
    flushPendingLines();
    if (index < 0 || index >= lineCount())
        return {};
    return QString::fromUtf8(
        bytesAt(send(SCI_POSITIONFROMLINE, index), send(SCI_GETLINEENDPOSITION, index)));
}

QList<QByteArray> TMemo::lines() const
{
    flushPendingLines();
    const qsizetype count = lineCount();
    QList<QByteArray> result;
    result.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        result.append(latin1FromUtf8(
            bytesAt(send(SCI_POSITIONFROMLINE, i), send(SCI_GETLINEENDPOSITION, i))));
    return result;
}

QString TMemo::toPlainText() const
{
    flushPendingLines();
    return QString::fromUtf8(bytesAt(0, send(SCI_GETLENGTH)));
}

void TMemo::insertQuietly(const QByteArray &utf8)
{
    // No undo record (a received line is the record, not an edit of the user's) and no change
    // notice, which would cost time in proportion to the text before it.
    ++m_quiet;
    send(SCI_SETMODEVENTMASK, 0);
    send(SCI_SETUNDOCOLLECTION, 0);
    SendScintilla(SCI_APPENDTEXT, utf8.size(), utf8.constData());
    send(SCI_SETUNDOCOLLECTION, 1);
    // The user's own edits before it cannot be undone across it either, as after a load, and a
    // long-running log keeps no history of every batch.
    send(SCI_EMPTYUNDOBUFFER);
    send(SCI_SETMODEVENTMASK, EditNotices);
    --m_quiet;
}

void TMemo::replaceAll(const QByteArray &utf8)
{
    discardPendingLines();
    const long oldLength = send(SCI_GETLENGTH);
    const int oldChars = heard() ? int(MemoAccessible::offsetOf(this, oldLength)) : 0;
    ++m_quiet;
    send(SCI_SETMODEVENTMASK, 0);
    send(SCI_SETUNDOCOLLECTION, 0);
    send(SCI_CLEARALL);
    send(SCI_SETSCROLLWIDTH, 1);
    --m_quiet;
    insertQuietly(utf8);
    send(SCI_SETSAVEPOINT);
    if (heard()) {
        // Qt's own editors tell of removed text by its length, in spaces.
        if (oldChars > 0) {
            QAccessibleTextRemoveEvent removed(
                this, 0, QString(std::min(oldChars, int(AnnouncedChars)), u' '));
            QAccessible::updateAccessibility(&removed);
        }
        if (!utf8.isEmpty()) {
            QAccessibleTextInsertEvent inserted(
                this, 0, utf8.size() <= AnnouncedChars ? shownText(utf8) : QString());
            QAccessible::updateAccessibility(&inserted);
        }
    }
}

void TMemo::setLines(const QList<QByteArray> &lines)
{
    QByteArray text;
    qsizetype size = 0;
    for (const QByteArray &line : lines)
        size += line.size() + 1;
    text.reserve(size);
    for (const QByteArray &line : lines) {
        appendUtf8(text, line.constData(), line.size());
        text += '\n';
    }
    replaceAll(text);
    send(SCI_DOCUMENTEND);
}

void TMemo::setPlainText(const QString &text)
{
    replaceAll(text.toUtf8());
    send(SCI_DOCUMENTSTART);
}

void TMemo::clear()
{
    replaceAll({});
    // The buffer's memory went back to the heap; the heap gives it back to the system.
    host::releaseFreeMemory();
}

void TMemo::appendLine(const QByteArray &line)
{
    appendUtf8(m_pending, line.constData(), line.size());
    m_pending += '\n';
    if (isSignalConnected(QMetaMethod::fromSignal(&TMemo::linesAppended))) {
        m_pendingHeld += line;
        m_pendingHeld += '\n';
    }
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

void TMemo::discardPendingLines()
{
    m_flushTimer.stop();
    m_pending.clear();
    m_pendingHeld.clear();
}

bool TMemo::showsLastRow() const
{
    const long rows = send(SCI_GETLINECOUNT);
    return send(SCI_GETFIRSTVISIBLELINE) + send(SCI_LINESONSCREEN) >= rows;
}

qsizetype TMemo::caretRow() const
{
    flushPendingLines();
    return send(SCI_LINEFROMPOSITION, send(SCI_GETCURRENTPOS));
}

void TMemo::insertPendingLines()
{
    m_flushTimer.stop();
    if (m_pending.isEmpty())
        return;
    QByteArray text;
    text.swap(m_pending);
    QByteArray held;
    held.swap(m_pendingHeld);
    const long end = send(SCI_GETLENGTH);
    if (end > 0) {
        const char last = char(send(SCI_GETCHARAT, end - 1));
        if (last != '\n' && last != '\r') // the user left text without a line end
            text.prepend('\n');
    }
    // The view follows the end only while it shows the end and nothing is selected. Once the
    // user has scrolled up to read, or selected something to copy, the lines go in below
    // without taking the view, the caret or the selection away; back at the end (Ctrl+End, or
    // the scroll bar) with nothing selected, the view follows again. A memo not shown has no
    // view to keep.
    const bool follow = send(SCI_GETSELECTIONEMPTY) && (!isVisible() || showsLastRow());
    auto *bar = qobject_cast<QuietScrollBar *>(verticalScrollBar());
    if (bar)
        bar->holdRepaints();
    insertQuietly(text);
    if (follow)
        send(SCI_GOTOPOS, send(SCI_GETLENGTH));
    if (bar)
        bar->releaseRepaints();
    if (heard()) {
        QAccessibleTextInsertEvent inserted(this, int(MemoAccessible::offsetOf(this, end)),
                                            text.size() <= AnnouncedChars ? shownText(text)
                                                                          : QString());
        QAccessible::updateAccessibility(&inserted);
    }
    m_sinceFlush.restart();
    if (!held.isEmpty())
        emit linesAppended(splitTextLines(held)); // the editor's rows: CR LF is one end
}

void TMemo::onModified(int position, int type, const char *text, int length)
{
    if (m_quiet > 0 || !heard() || length <= 0)
        return;
    const int offset = int(MemoAccessible::offsetOf(this, position));
    if (type & SC_MOD_BEFOREINSERT) {
        const QByteArray inserted = text ? QByteArray(text, length) : QByteArray();
        QAccessibleTextInsertEvent event(
            this, offset, length <= AnnouncedChars ? shownText(inserted) : QString());
        QAccessible::updateAccessibility(&event);
    } else if (type & SC_MOD_BEFOREDELETE) {
        QAccessibleTextRemoveEvent event(
            this, offset,
            length <= AnnouncedChars ? shownText(bytesAt(position, position + length)) : QString());
        QAccessible::updateAccessibility(&event);
    }
}

bool TMemo::heard() const
{
    // The bridge is on, or something (a test, an in-process reader) has asked for the memo's
    // text: only then are offsets worth finding.
    return m_asked || QAccessible::isActive();
}

void TMemo::onUpdateUi()
{
    if (!heard())
        return;
    const long caret = send(SCI_GETCURRENTPOS);
    const long anchor = send(SCI_GETANCHOR);
    static const char *const Caret = "_memo_caret";
    static const char *const Anchor = "_memo_anchor";
    if (property(Caret).toLongLong() == caret && property(Anchor).toLongLong() == anchor &&
        property(Caret).isValid())
        return;
    setProperty(Caret, qlonglong(caret));
    setProperty(Anchor, qlonglong(anchor));
    QAccessible::queryAccessibleInterface(this); // the index the offsets are found by
    const int offset = int(MemoAccessible::offsetOf(this, caret));
    if (caret != anchor) {
        QAccessibleTextSelectionEvent selected(
            this, int(MemoAccessible::offsetOf(this, std::min(caret, anchor))),
            int(MemoAccessible::offsetOf(this, std::max(caret, anchor))));
        selected.setCursorPosition(offset);
        QAccessible::updateAccessibility(&selected);
    }
    QAccessibleTextCursorEvent moved(this, offset);
    QAccessible::updateAccessibility(&moved);
}

void TMemo::moveCursor(QTextCursor::MoveOperation operation, QTextCursor::MoveMode mode)
{
    flushPendingLines();
    const bool keep = mode == QTextCursor::KeepAnchor;
    const long caret = send(SCI_GETCURRENTPOS);
    const long row = send(SCI_LINEFROMPOSITION, caret);
    long target = caret;
    switch (operation) {
    case QTextCursor::Start:
        target = 0;
        break;
    case QTextCursor::End:
        target = send(SCI_GETLENGTH);
        break;
    case QTextCursor::StartOfBlock:
    case QTextCursor::StartOfLine:
        target = send(SCI_POSITIONFROMLINE, row);
        break;
    case QTextCursor::EndOfBlock:
    case QTextCursor::EndOfLine:
        target = send(SCI_GETLINEENDPOSITION, row);
        break;
    case QTextCursor::PreviousBlock:
    case QTextCursor::Up:
        target = row > 0 ? send(SCI_POSITIONFROMLINE, row - 1) : caret;
        break;
    case QTextCursor::NextBlock:
    case QTextCursor::Down:
        target = row + 1 < send(SCI_GETLINECOUNT) ? send(SCI_POSITIONFROMLINE, row + 1) : caret;
        break;
    case QTextCursor::Left:
    case QTextCursor::PreviousCharacter:
        target = send(SCI_POSITIONBEFORE, caret);
        break;
    case QTextCursor::Right:
    case QTextCursor::NextCharacter:
        target = send(SCI_POSITIONAFTER, caret);
        break;
    default:
        break;
    }
    if (keep)
        send(SCI_SETSEL, send(SCI_GETANCHOR), target);
    else
        send(SCI_GOTOPOS, target);
    send(SCI_SCROLLCARET);
}

void TMemo::keyPressEvent(QKeyEvent *event)
{
    flushPendingLines();
    if (event == QKeySequence::Paste) {
        paste();
        event->accept();
        return;
    }
    QsciScintilla::keyPressEvent(event);
}

void TMemo::inputMethodEvent(QInputMethodEvent *event)
{
    flushPendingLines();
    QsciScintilla::inputMethodEvent(event);
}

void TMemo::mousePressEvent(QMouseEvent *event)
{
    flushPendingLines();
    // A middle click pastes the selection of another window where it is made; the editor's own
    // paste would end the text at its first NUL.
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (event->button() == Qt::MiddleButton && clipboard->supportsSelection() && !isReadOnly()) {
        const QPoint at = event->position().toPoint();
        const long position = send(SCI_POSITIONFROMPOINT, at.x(), at.y());
        send(SCI_SETEMPTYSELECTION, position);
        insertAtCaret(clipboard->text(QClipboard::Selection));
        event->accept();
        return;
    }
    QsciScintilla::mousePressEvent(event);
}

void TMemo::paste()
{
    flushPendingLines();
    if (!isReadOnly())
        insertAtCaret(QGuiApplication::clipboard()->text());
}

void TMemo::insertAtCaret(const QString &text)
{
    // Line ends as the editor's own (LF), one undo step, in place of the selection.
    QString shown = text;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    shown.replace(u'\r', u'\n');
    const QByteArray utf8 = shown.toUtf8();
    send(SCI_BEGINUNDOACTION);
    send(SCI_CLEAR);
    SendScintilla(SCI_ADDTEXT, utf8.size(), utf8.constData());
    send(SCI_ENDUNDOACTION);
    send(SCI_SCROLLCARET);
}

QMimeData *TMemo::toMimeData(const QByteArray &text, bool rectangular) const
{
    // The editor hands over a copy with every NUL made a space, for the C strings of other
    // clipboards; Qt's clipboard takes them as they are.
    const long start = send(SCI_GETSELECTIONSTART);
    const long end = send(SCI_GETSELECTIONEND);
    if (!rectangular && end - start == text.size()) {
        auto *data = new QMimeData;
        data->setText(QString::fromUtf8(bytesAt(start, end)));
        return data;
    }
    return QsciScintilla::toMimeData(text, rectangular);
}

QByteArray TMemo::fromMimeData(const QMimeData *source, bool &rectangular) const
{
    flushPendingLines(); // a paste or a drop goes into the text as it is now
    return QsciScintilla::fromMimeData(source, rectangular);
}

bool TMemo::focusNextPrevChild(bool next)
{
    // The editor keeps Tab for itself; a log hands it on.
    return QWidget::focusNextPrevChild(next);
}

void TMemo::contextMenuEvent(QContextMenuEvent *event)
{
    // Its undo, cut and paste act on the text as it is now.
    flushPendingLines();
    QMenu *menu = createStandardContextMenu();
    if (!menu)
        return;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (!actions().isEmpty()) {
        menu->addSeparator();
        menu->addActions(actions());
    }
    menu->popup(event->globalPos());
}

void TMemo::setFont(const QFont &font)
{
    QWidget::setFont(font); // and changeEvent passes it on to the text
}

void TMemo::changeEvent(QEvent *event)
{
    QsciScintilla::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        applyFont();
}

void TMemo::applyFont()
{
    // The text follows the memo's own font, also one its window passes down to it.
    const QFont f = font();
    const QByteArray family = QFontInfo(f).family().toUtf8();
    SendScintilla(SCI_STYLESETFONT, STYLE_DEFAULT, family.constData());
    const qreal points = f.pointSizeF() > 0 ? f.pointSizeF() : QFontInfo(f).pointSizeF();
    send(SCI_STYLESETSIZEFRACTIONAL, STYLE_DEFAULT, long(points * int(SC_FONT_SIZE_MULTIPLIER)));
    send(SCI_STYLESETWEIGHT, STYLE_DEFAULT, f.weight());
    send(SCI_STYLESETITALIC, STYLE_DEFAULT, f.italic());
    send(SCI_STYLECLEARALL); // every other style, the marks of control bytes too
}

void TMemo::useNewDocument(long bytes)
{
    // A document without a style byte for every character: the log has one style, and the
    // style bytes would double its memory. Its code page, line ends and undo are its own.
    const long document = send(SCI_CREATEDOCUMENT, bytes, long(SC_DOCUMENTOPTION_STYLES_NONE));
    SendScintilla(SCI_SETDOCPOINTER, 0, reinterpret_cast<void *>(document));
    send(SCI_RELEASEDOCUMENT, 0, document);
    send(SCI_SETCODEPAGE, SC_CP_UTF8);
    send(SCI_SETEOLMODE, SC_EOL_LF);
    if (m_asked)
        send(SCI_ALLOCATELINECHARACTERINDEX, SC_LINECHARACTERINDEX_UTF16);
}

void TMemo::loadFromFile(const QString &path)
{
    // Read into a document of its own, which takes the old one's place once the whole file is
    // in: a file that cannot be read leaves the memo as it was. The file's bytes go in as they
    // are, line ends too (the editor ends a row at CR, LF and CR LF, as the file's lines end),
    // in pieces: only the editor's buffer holds the file. Lines still waiting belong to the
    // old text.
    flushPendingLines();
    const long oldChars = heard() ? MemoAccessible::offsetOf(this, send(SCI_GETLENGTH)) : 0;
    const auto old = reinterpret_cast<void *>(SendScintillaPtrResult(SCI_GETDOCPOINTER));
    SendScintilla(SCI_ADDREFDOCUMENT, 0, old);
    ++m_quiet;
    send(SCI_SETMODEVENTMASK, 0);
    QByteArray utf8;
    char last = '\n';
    try {
        readTextFile(
            path, [this](qint64 size) { useNewDocument(long(size + size / 64 + 64)); },
            [&](QByteArrayView piece) {
                send(SCI_SETUNDOCOLLECTION, 0);
                last = piece.back();
                if (isAscii(piece.data(), piece.size())) {
                    SendScintilla(SCI_APPENDTEXT, piece.size(), piece.data());
                    return;
                }
                utf8.resize(0);
                appendUtf8(utf8, piece.data(), piece.size());
                SendScintilla(SCI_APPENDTEXT, utf8.size(), utf8.constData());
            });
    } catch (...) {
        SendScintilla(SCI_SETDOCPOINTER, 0, old);
        SendScintilla(SCI_RELEASEDOCUMENT, 0, old);
        send(SCI_SETMODEVENTMASK, EditNotices);
        --m_quiet;
        throw;
    }
    SendScintilla(SCI_RELEASEDOCUMENT, 0, old);
    if (last != '\n' && last != '\r') // the last line's end
        SendScintilla(SCI_APPENDTEXT, 1, "\n");
    send(SCI_SETUNDOCOLLECTION, 1);
    send(SCI_EMPTYUNDOBUFFER);
    send(SCI_SETSAVEPOINT);
    send(SCI_SETSCROLLWIDTH, 1);
    send(SCI_SETMODEVENTMASK, EditNotices);
    --m_quiet;
    send(SCI_DOCUMENTSTART);
    // The old text is gone from the heap; the heap gives it back to the system.
    host::releaseFreeMemory();
    if (heard()) {
        if (oldChars > 0) {
            QAccessibleTextRemoveEvent removed(
                this, 0, QString(std::min<long>(oldChars, AnnouncedChars), u' '));
            QAccessible::updateAccessibility(&removed);
        }
        const long length = send(SCI_GETLENGTH);
        QAccessibleTextInsertEvent inserted(
            this, 0, length <= AnnouncedChars ? shownText(bytesAt(0, length)) : QString());
        QAccessible::updateAccessibility(&inserted);
    }
}

void TMemo::refuseNonLatin1(const QString &outcome) const
{
    flushPendingLines();
    const long length = send(SCI_GETLENGTH);
    const auto *data =
        reinterpret_cast<const unsigned char *>(SendScintilla(SCI_GETRANGEPOINTER, 0, length));
    // In UTF-8 a character beyond U+00FF starts with a byte of 0xC4 or more; every other byte
    // of a character is below that.
    for (long i = 0; i < length; ++i) {
        if (data[i] < 0xC4)
            continue;
        const long row = send(SCI_LINEFROMPOSITION, i);
        platform::refuseNonLatin1(QStringLiteral("Line %1 of the memo").arg(row + 1), lineText(row),
                                  outcome);
    }
}

void TMemo::saveToFile(const QString &path) const
{
    refuseNonLatin1(QStringLiteral("Nothing was saved."));
    const long length = send(SCI_GETLENGTH);
    const auto *data =
        reinterpret_cast<const char *>(SendScintilla(SCI_GETRANGEPOINTER, 0, length));
    saveTextFile(path, [data, length](const std::function<void(QByteArrayView)> &write) {
        // Every line end becomes CR LF, a last line without one gets one, and every character
        // goes back to its ISO 8859-1 byte. In pieces: the text is held only once.
        constexpr qsizetype Piece = 1 << 20;
        QByteArray out;
        out.reserve(Piece + 8);
        long i = 0;
        while (i < length) {
            // A run of bytes that stay as they are, in one copy.
            long run = i;
            while (run < length) {
                const auto c = static_cast<unsigned char>(data[run]);
                if (c == '\r' || c == '\n' || c >= 0x80)
                    break;
                ++run;
            }
            out.append(data + i, run - i);
            i = run;
            if (i < length) {
                const auto c = static_cast<unsigned char>(data[i]);
                if (c == '\r' || c == '\n') {
                    out += "\r\n";
                    i += c == '\r' && i + 1 < length && data[i + 1] == '\n' ? 2 : 1;
                } else { // 0xC2 or 0xC3 and its second byte: the rest was refused above
                    const auto next = i + 1 < length ? static_cast<unsigned char>(data[i + 1]) : 0;
                    out += char(((c & 0x1F) << 6) | (next & 0x3F));
                    i += 2;
                }
            }
            if (out.size() >= Piece) {
                write(out);
                out.resize(0);
            }
        }
        if (length > 0 && data[length - 1] != '\n' && data[length - 1] != '\r')
            out += "\r\n";
        write(out);
    });
}

} // namespace platform
