#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QPlainTextEdit>
#include <QTimer>

namespace platform {

// The log memo. Its lines are its text split at line ends; a text that ends with a line end
// has no empty line behind it, and an empty memo has no lines. Every byte is one ISO 8859-1
// character, so a line read back is the bytes that went in (CR and LF inside a line start a
// new row, as they would in any text editor). Tab moves on to the next control: a log has no
// use for tab characters, and the keyboard must be able to leave it.
//
// Appended lines reach the screen in batches, at most one layout and one paint per
// FlushIntervalMs, because a line-by-line layout costs far more than the line itself under a
// steady stream. Every read (the line functions, the text, the document, the caret) and every
// edit by the user takes the waiting lines in first, so a handler never sees a stale memo.
//
// The editor's document holds the text as shown, which is not always the text as held. A NUL
// shows as U+2400, because assistive technology takes text as C strings and would read nothing
// past it. A row longer than RowShownChars shows its first RowShownChars characters and then
// U+2026 for the rest: the editor lays out and draws a row whole, and announces inserted text
// whole to assistive technology, which for a row of a MiB took the window away for a second
// (and for minutes with a screen reader). Such a stand-in carries what it stands for in its
// character format, so that it moves, is deleted and comes back with undo as the character
// does; the lines, the text and a copy give the text as held. Neither stand-in is an ISO
// 8859-1 character, so none can be mistaken for a received byte.
//
// Actions added to the memo (QWidget::addAction) follow the editor's own in its context menu.
class TMemo : public QPlainTextEdit {
    Q_OBJECT
public:
    // A line waits no longer than this before it is shown; a line after a quiet spell is
    // shown in the next pass of the event loop.
    static constexpr int FlushIntervalMs = 30;
    // Characters of a row that are shown before the rest of it stands behind U+2026: many
    // screens wide, and still a small part of a frame's time to lay out and draw.
    static constexpr qsizetype RowShownChars = 4096;

    explicit TMemo(QWidget *parent = nullptr);

    QList<QByteArray> lines() const;
    qsizetype lineCount() const;
    QByteArray line(qsizetype index) const;
    // The line as held, also any character the user typed that ISO 8859-1 cannot hold.
    QString lineText(qsizetype index) const;
    void setLines(const QList<QByteArray> &lines);

    // Appends the line and a line end. While the view shows the end of the text and nothing is
    // selected, the view follows and the caret then rests on the empty last row; otherwise the
    // view, the caret and the selection stay where they are. A text the user left without a
    // line end is ended first, so the line always starts a row of its own.
    void appendLine(const QByteArray &line);

    void loadFromFile(const QString &path); // memo unchanged when the file cannot be read
    void saveToFile(const QString &path) const;

    // These hide the editor's own so that lines still waiting are never lost or read around.
    void clear();
    void setPlainText(const QString &text);
    void appendPlainText(const QString &text);
    void insertPlainText(const QString &text);
    // The text as held, rows joined by LF, every character as it is (no-break spaces too).
    QString toPlainText() const;
    // The text as shown; see above.
    QTextDocument *document() const;
    QTextCursor textCursor() const;

    // Shows the waiting lines now.
    void flushPendingLines() const;
    bool hasPendingLines() const { return !m_pending.isEmpty(); }

signals:
    // Appended lines that have just been shown, as held and one per row, which is what a save
    // writes for them. Never the user's typing, nor a text set or loaded as a whole.
    void linesAppended(const QList<QByteArray> &lines);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void insertFromMimeData(const QMimeData *source) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    QMimeData *createMimeDataFromSelection() const override;
    void changeEvent(QEvent *event) override;

private:
    void discardPendingLines();
    void insertPendingLines();
    bool showsLastRow() const;
    void preferNoShaping();
    void typeWithoutStandIn();
    QString heldText(int from, int to) const;

    QString m_pending; // lines, each with its line end
    QTimer m_flushTimer;
    QElapsedTimer m_sinceFlush;
};

} // namespace platform
