#include "gui/Memo.h"

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QPixmap>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QVBoxLayout>

using platform::TMemo;

namespace {

struct PaintCounter : QObject {
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        count += event->type() == QEvent::Paint;
        return false;
    }
    int count = 0;
};

QString accessibleText(QWidget *widget)
{
    QAccessibleTextInterface *text = QAccessible::queryAccessibleInterface(widget)->textInterface();
    return text->text(0, text->characterCount());
}

// The row as assistive technology reads it (and the screen shows it).
QString shownRow(const QByteArray &line)
{
    QString row = QString::fromLatin1(line.left(TMemo::RowShownChars));
    row.replace(QChar(0), QChar(0x2400));
    if (line.size() > TMemo::RowShownChars)
        row += QChar(0x2026);
    return row;
}

QByteArray longLine(qsizetype size)
{
    QByteArray line(size, 'x');
    for (qsizetype i = 0; i < size; i += 7)
        line[i] = char('a' + i % 26);
    return line;
}

// Where the user is in a log that has filled its view, before more lines arrive.
enum class Place {
    AtEnd,
    ScrolledUp,           // the caret left at the end, as the wheel or the scroll bar leave it
    ScrolledUpCaretAbove, // the caret put on a row of the view first
    SelectionAtEnd,       // rows selected without scrolling
    SelectionFromEnd,     // selected from the end up, so that one end of it is the text's end
    SelectionScrolledUp,
};
enum class Back { CtrlEnd, ScrollBar };

} // namespace

class TestMemo : public QObject {
    Q_OBJECT
private slots:
    void linesFollowTheText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::newRow("empty memo") << QString() << QList<QByteArray>{};
        QTest::newRow("no line end") << "A" << QList<QByteArray>{"A"};
        QTest::newRow("ends with line end") << "A\n" << QList<QByteArray>{"A"};
        QTest::newRow("empty row below a line") << "A\n\n" << QList<QByteArray>{"A", ""};
        QTest::newRow("only a line end") << "\n" << QList<QByteArray>{""};
    }
    void linesFollowTheText()
    {
        QFETCH(QString, text);
        QFETCH(QList<QByteArray>, lines);
        TMemo memo;
        memo.setPlainText(text);
        QCOMPARE(memo.lines(), lines);
        QCOMPARE(memo.lineCount(), lines.size());
    }

    void appendedLinesCountAndLeaveTheCaretOnAnEmptyRow()
    {
        TMemo memo;
        memo.appendLine("one");
        memo.appendLine("");
        memo.appendLine("three");
        QCOMPARE(memo.lines(), (QList<QByteArray>{"one", "", "three"}));
        QCOMPARE(memo.line(2), QByteArray("three"));
        QCOMPARE(memo.textCursor().blockNumber(), 3);
        QVERIFY(memo.textCursor().block().text().isEmpty());
    }

    void appendedLineStartsARowOfItsOwn_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::newRow("empty memo") << QString() << QList<QByteArray>{"A visible"};
        QTest::newRow("text without line end")
            << "typed" << QList<QByteArray>{"typed", "A visible"};
        QTest::newRow("text with line end") << "typed\n" << QList<QByteArray>{"typed", "A visible"};
        QTest::newRow("empty row kept") << "typed\n\n"
                                        << QList<QByteArray>{"typed", "", "A visible"};
    }
    void appendedLineStartsARowOfItsOwn()
    {
        QFETCH(QString, before);
        QFETCH(QList<QByteArray>, lines);
        TMemo memo;
        memo.setPlainText(before);
        memo.appendLine("A visible");
        QCOMPARE(memo.lines(), lines);
        QVERIFY(memo.textCursor().block().text().isEmpty());
    }

    void typingWhileLinesWaitKeepsTheOrder()
    {
        TMemo memo;
        memo.show();
        memo.appendLine("first");
        QVERIFY(memo.hasPendingLines());
        QTest::keyClicks(&memo, "typed"); // the caret was left behind the waiting line
        memo.appendLine("report");
        QCOMPARE(memo.lines(), (QList<QByteArray>{"first", "typed", "report"}));
    }

    void undoTakesBackTypingButNoAppendedLine()
    {
        TMemo memo;
        memo.show();
        QTest::keyClicks(&memo, "typed");
        memo.appendLine("from the board");
        memo.appendLine("and more");
        memo.flushPendingLines();
        QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(memo.lines(), (QList<QByteArray>{"typed", "from the board", "and more"}));
        QTest::keyClicks(&memo, "note");
        QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(memo.lines(), (QList<QByteArray>{"typed", "from the board", "and more"}));
        QVERIFY(!memo.document()->isUndoAvailable());
    }

    void copyOffersPlainTextOnly()
    {
        TMemo memo;
        memo.appendLine("one");
        memo.appendLine(QByteArray(100000, 'x')); // rich forms of this took minutes
        memo.flushPendingLines();
        memo.selectAll();
        memo.copy();
        const QMimeData *copied = QGuiApplication::clipboard()->mimeData();
        QVERIFY(copied);
        QCOMPARE(copied->formats(), QStringList{"text/plain"});
        QCOMPARE(copied->text(), "one\n" + QString(100000, 'x') + "\n");
    }

    void waitingLinesGoOutTogetherWithoutARead()
    {
        TMemo memo;
        // The editor's own document, so that looking does not take the lines in.
        QSignalSpy changes(memo.QPlainTextEdit::document(), &QTextDocument::contentsChange);
        for (int i = 0; i < 100; ++i)
            memo.appendLine(QByteArray::number(i));
        QCOMPARE(changes.count(), 0);
        QTRY_VERIFY(!memo.hasPendingLines());
        QCOMPARE(changes.count(), 1);
        QCOMPARE(memo.lineCount(), 100);
        QCOMPARE(memo.line(99), QByteArray("99"));
    }

    void streamedLinesShowAsTheyAre_data()
    {
        QTest::addColumn<int>("bursts");
        QTest::addColumn<int>("linesPerBurst"); // at most; bursts vary from 1 line up
        QTest::addColumn<int>("height");        // of the memo
        QTest::newRow("a few lines, rows fit") << 16 << 5 << 150;
        QTest::newRow("a few lines, half a row more") << 16 << 5 << 156;
        // Past the first few batches the scroll bar's handle is at its smallest and stays at
        // the end of the groove, and the bar is no longer drawn for every batch. Batches longer
        // than the view is high go to the end without being drawn on the way.
        QTest::newRow("handle at its smallest, rows fit") << 16 << 60 << 150;
        QTest::newRow("handle at its smallest, half a row more") << 16 << 60 << 156;
        QTest::newRow("handle at its smallest, one row more") << 16 << 60 << 163;
    }

    void streamedLinesShowAsTheyAre()
    {
        // What is on the screen, batch after batch, must be what a fresh paint of the memo
        // gives: rows copied up by the scroll and rows drawn anew have to fit together.
        QFETCH(int, bursts);
        QFETCH(int, linesPerBurst);
        QFETCH(int, height);
        TMemo memo;
        memo.setCursorWidth(0); // a blinking caret would differ between the two pictures
        memo.resize(300, height);
        memo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&memo));
        int number = 0;
        for (int burst = 0; burst < bursts; ++burst) {
            for (int i = 0; i <= burst % linesPerBurst; ++i)
                memo.appendLine("line " + QByteArray::number(number++) + " gyp|");
            QTRY_VERIFY(!memo.hasPendingLines());
            QTest::qWait(5); // its paint
        }
        const QImage shown = memo.screen()->grabWindow(memo.winId()).toImage();
        const QImage drawn = memo.grab().toImage();
        QCOMPARE(shown.convertToFormat(QImage::Format_RGB32),
                 drawn.convertToFormat(QImage::Format_RGB32));

        // The scroll bars know all of the text, and the view rests at its end.
        TMemo loaded;
        loaded.resize(memo.size());
        loaded.show();
        QVERIFY(QTest::qWaitForWindowExposed(&loaded));
        loaded.setLines(memo.lines());
        loaded.ensureCursorVisible();
        QCOMPARE(memo.verticalScrollBar()->maximum(), loaded.verticalScrollBar()->maximum());
        QCOMPARE(memo.horizontalScrollBar()->maximum(), loaded.horizontalScrollBar()->maximum());
        QCOMPARE(memo.verticalScrollBar()->value(), loaded.verticalScrollBar()->value());
    }

    void scrollBarsAreDrawnOnlyWhenTheyLookDifferent_data()
    {
        QTest::addColumn<Qt::ScrollBarPolicy>("policy");
        QTest::newRow("bars as needed") << Qt::ScrollBarAsNeeded;
        QTest::newRow("bars always on") << Qt::ScrollBarAlwaysOn;
    }

    void scrollBarsAreDrawnOnlyWhenTheyLookDifferent()
    {
        QFETCH(Qt::ScrollBarPolicy, policy);
        // The memo's own bar must still page the editor's way when its groove is clicked.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("QObject::connect")));
        TMemo memo;
        memo.setHorizontalScrollBarPolicy(policy);
        memo.setVerticalScrollBarPolicy(policy);
        memo.resize(300, 150);
        memo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&memo));
        QScrollBar *bar = memo.verticalScrollBar();
        PaintCounter paints(bar);
        PaintCounter otherPaints(memo.horizontalScrollBar());
        const auto batch = [&memo] {
            for (int i = 0; i < 50; ++i)
                memo.appendLine("a line");
            memo.flushPendingLines();
            QTest::qWait(20); // its paint
        };
        for (int i = 0; i < 10; ++i)
            batch();
        QVERIFY(paints.count > 0);

        // Range and value move on, but the smallest handle stays where it is, at the end, and
        // the other bar has not changed at all.
        paints.count = otherPaints.count = 0;
        for (int i = 0; i < 3; ++i)
            batch();
        QCOMPARE(paints.count, 0);
        QCOMPARE(otherPaints.count, 0);

        // A handle that moves is drawn where it is.
        bar->setValue(0);
        QTRY_VERIFY(paints.count > 0);
    }

    void scrollBarsComeAndGoWithTheText()
    {
        TMemo memo;
        memo.resize(300, 150);
        memo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&memo));
        QVERIFY(!memo.verticalScrollBar()->isVisible());
        QVERIFY(!memo.horizontalScrollBar()->isVisible());

        for (int i = 0; i < 50; ++i)
            memo.appendLine("a line");
        memo.appendLine(QByteArray(400, 'w'));
        memo.flushPendingLines();
        QTRY_VERIFY(memo.verticalScrollBar()->isVisible());
        QTRY_VERIFY(memo.horizontalScrollBar()->isVisible());

        memo.clear();
        QTRY_VERIFY(!memo.verticalScrollBar()->isVisible());
        QTRY_VERIFY(!memo.horizontalScrollBar()->isVisible());
    }

    void viewFollowsTheEndOrKeepsThePlace_data()
    {
        QTest::addColumn<Place>("place");
        QTest::addColumn<Back>("back");
        QTest::newRow("at the end") << Place::AtEnd << Back::CtrlEnd;
        QTest::newRow("scrolled up, back by Ctrl+End") << Place::ScrolledUp << Back::CtrlEnd;
        QTest::newRow("scrolled up, back by the scroll bar")
            << Place::ScrolledUp << Back::ScrollBar;
        QTest::newRow("caret above, scrolled up, back by the scroll bar")
            << Place::ScrolledUpCaretAbove << Back::ScrollBar;
        QTest::newRow("selection at the end") << Place::SelectionAtEnd << Back::CtrlEnd;
        QTest::newRow("selection from the end up") << Place::SelectionFromEnd << Back::CtrlEnd;
        QTest::newRow("selection scrolled up") << Place::SelectionScrolledUp << Back::CtrlEnd;
    }
    void viewFollowsTheEndOrKeepsThePlace()
    {
        QFETCH(Place, place);
        QFETCH(Back, back);
        TMemo memo;
        memo.setCursorWidth(0); // a blinking caret would differ between two pictures
        memo.resize(300, 150);
        memo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&memo));
        QScrollBar *bar = memo.verticalScrollBar();
        int number = 0;
        // Through the batching, as received lines come: a short batch and one longer than the
        // view is high, which is shown another way.
        const auto stream = [&] {
            for (const int size : {3, 40}) {
                for (int i = 0; i < size; ++i)
                    memo.appendLine("line " + QByteArray::number(number++));
                QTRY_VERIFY(!memo.hasPendingLines());
            }
        };
        // The editor's own caret and top row, so that looking does not take waiting lines in.
        const auto caret = [&memo] { return memo.QPlainTextEdit::textCursor(); };
        const auto topRow = [&memo] { return memo.cursorForPosition(QPoint(0, 0)).blockNumber(); };
        const auto follows = [&] {
            const QTextCursor end = caret();
            return end.atEnd() && !end.hasSelection() &&
                   memo.viewport()->rect().contains(memo.cursorRect(end));
        };
        for (int i = 0; i < 200; ++i)
            memo.appendLine("line " + QByteArray::number(number++));
        memo.flushPendingLines();
        QVERIFY(follows());

        const auto rowStart = [&memo](int row) {
            return memo.QPlainTextEdit::document()->findBlockByNumber(row).position();
        };
        QTextCursor held = caret();
        switch (place) {
        case Place::AtEnd:
            break;
        case Place::ScrolledUp:
            bar->setValue(50);
            break;
        case Place::ScrolledUpCaretAbove:
            held.setPosition(rowStart(196) + 2);
            memo.setTextCursor(held);
            bar->setValue(50);
            break;
        case Place::SelectionAtEnd:
            held.setPosition(rowStart(195) + 2);
            held.setPosition(rowStart(197) + 4, QTextCursor::KeepAnchor);
            memo.setTextCursor(held);
            break;
        case Place::SelectionFromEnd:
            held.movePosition(QTextCursor::End);
            held.setPosition(rowStart(193) + 1, QTextCursor::KeepAnchor);
            memo.setTextCursor(held);
            break;
        case Place::SelectionScrolledUp:
            held.setPosition(rowStart(20));
            held.setPosition(rowStart(22) + 3, QTextCursor::KeepAnchor);
            memo.setTextCursor(held);
            bar->setValue(15);
            break;
        }
        held = caret();
        // Positions, not the cursor: a cursor in the text would itself move with an insertion.
        const int anchor = held.anchor();
        const int position = held.position();
        const int top = topRow();
        const int value = bar->value();
        const QString selected = held.selectedText();

        stream();
        if (place == Place::AtEnd) {
            QVERIFY(follows());
            return;
        }
        QCOMPARE(bar->value(), value);
        QCOMPARE(topRow(), top);
        QCOMPARE(caret().anchor(), anchor);
        QCOMPARE(caret().position(), position);
        QCOMPARE(caret().selectedText(), selected);
        // And the screen shows the place kept, not a view scrolled and put back undrawn.
        QTest::qWait(5); // its paint
        QCOMPARE(
            memo.screen()->grabWindow(memo.winId()).toImage().convertToFormat(QImage::Format_RGB32),
            memo.grab().toImage().convertToFormat(QImage::Format_RGB32));
        if (held.hasSelection()) {
            QString copied = selected;
            copied.replace(QChar::ParagraphSeparator, u'\n');
            memo.copy();
            QCOMPARE(QGuiApplication::clipboard()->text(), copied);
        }

        if (back == Back::CtrlEnd)
            QTest::keyClick(&memo, Qt::Key_End, Qt::ControlModifier);
        else
            bar->setValue(bar->maximum());
        stream();
        QVERIFY(follows());
    }

    void textFollowsTheMemosFont()
    {
        // Tolvane gives its memo a font of its own after the memo is made.
        TMemo memo;
        const QFont courier(QStringLiteral("Courier New"), 8);
        memo.setFont(courier);
        const QFont shown = memo.QPlainTextEdit::document()->defaultFont();
        QCOMPARE(shown.family(), memo.font().family());
        QCOMPARE(shown.pointSize(), 8);
    }

    void replacingTheTextDropsWaitingLines()
    {
        TMemo memo;
        memo.appendLine("gone");
        memo.clear();
        memo.appendLine("gone too");
        memo.setPlainText("kept\n");
        QTest::qWait(3 * TMemo::FlushIntervalMs);
        QCOMPARE(memo.lines(), QList<QByteArray>{"kept"});
        memo.appendLine("after");
        memo.setLines({"loaded"});
        QTest::qWait(3 * TMemo::FlushIntervalMs);
        QCOMPARE(memo.lines(), QList<QByteArray>{"loaded"});
    }

    void tabMovesToTheNextControl()
    {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *memo = new TMemo(&window);
        auto *edit = new QLineEdit(&window);
        layout->addWidget(memo);
        layout->addWidget(edit);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        memo->setFocus();
        memo->appendLine("log");
        QTest::keyClick(memo, Qt::Key_Tab);
        QVERIFY(edit->hasFocus());
        QCOMPARE(memo->lines(), QList<QByteArray>{"log"});
    }

    void everyByteButLineEndsSurvives()
    {
        QByteArray line;
        for (int b = 0; b < 256; ++b)
            if (b != '\r' && b != '\n')
                line += char(b);
        TMemo memo;
        memo.appendLine(line);
        QCOMPARE(memo.lines(), QList<QByteArray>{line});
    }

    void heldTextSurvivesHowItIsShown_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("how");
        const qsizetype cut = TMemo::RowShownChars;
        QByteArray nulsAroundTheCut = longLine(1 << 20);
        for (const qsizetype at : {qsizetype(0), cut - 1, cut, cut + 5})
            nulsAroundTheCut[at] = '\0';
        const QList<std::pair<const char *, QByteArray>> lines{
            {"NUL inside", QByteArray("a\0b\0c", 5)},
            {"NULs only", QByteArray(3, '\0')},
            {"as long as is shown", longLine(cut)},
            {"one character past", longLine(cut + 1)},
            {"a NUL alone past", longLine(cut) + QByteArray(1, '\0')},
            {"1 MiB", longLine(1 << 20)},
            {"1 MiB, NULs around the cut", nulsAroundTheCut},
        };
        for (const auto &[name, line] : lines)
            for (const char *how : {"appended", "loaded", "pasted"})
                QTest::addRow("%s, %s", name, how) << line << QString::fromLatin1(how);
    }
    void heldTextSurvivesHowItIsShown()
    {
        // However a line gets in, the memo gives back its bytes (its lines, its text, Save,
        // a copy), while assistive technology gets the row as shown: no NUL, which would end
        // its string, and no more of a long row than is laid out.
        QFETCH(QByteArray, line);
        QFETCH(QString, how);
        TMemo memo;
        memo.show();
        if (how == "appended") {
            memo.appendLine(line);
            memo.flushPendingLines();
        } else if (how == "loaded") {
            memo.setLines({line});
        } else {
            QGuiApplication::clipboard()->setText(QString::fromLatin1(line));
            memo.paste();
        }
        QCOMPARE(memo.lines(), QList<QByteArray>{line});
        QCOMPARE(memo.lineText(0), QString::fromLatin1(line));
        const QString ending = how == "pasted" ? QString() : QStringLiteral("\n");
        QCOMPARE(memo.toPlainText(), QString::fromLatin1(line) + ending);

        QTemporaryDir dir;
        const QString path = dir.filePath("saved.txt");
        memo.saveToFile(path);
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), line + "\r\n");

        memo.selectAll();
        memo.copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromLatin1(line) + ending);

        QCOMPARE(accessibleText(&memo), shownRow(line) + ending);
    }

    void partOfACutRowCopiesWhatItStandsFor()
    {
        const qsizetype cut = TMemo::RowShownChars;
        const QByteArray line = longLine(cut + 1000);
        TMemo memo;
        memo.setLines({"before", line, "after"});
        const int row = int(memo.document()->findBlockByNumber(1).position());
        const auto copied = [&memo](int from, int to) {
            QTextCursor selection(memo.document());
            selection.setPosition(from);
            selection.setPosition(to, QTextCursor::KeepAnchor);
            memo.setTextCursor(selection);
            memo.copy();
            return QGuiApplication::clipboard()->text().toLatin1();
        };
        QCOMPARE(copied(row + 3, row + 10), line.mid(3, 7));
        // The U+2026 at the end of the shown part stands for the rest.
        QCOMPARE(copied(row + int(cut) - 2, row + int(cut) + 1), line.mid(cut - 2));
        QCOMPARE(copied(row + int(cut) + 1, row - 3), "re\n" + line);
        QCOMPARE(copied(row + int(cut), row + int(cut) + 4), line.mid(cut) + "\naf");
    }

    void editsAroundAStandInKeepWhatItStandsFor()
    {
        const QByteArray line = longLine(TMemo::RowShownChars + 1000);
        TMemo memo;
        memo.show();
        memo.setLines({line, QByteArray("a\0", 2)});

        // Typed before the cut: the row is still all there.
        memo.moveCursor(QTextCursor::Start);
        QTest::keyClicks(&memo, "typed ");
        QCOMPARE(memo.line(0), "typed " + line);

        // Deleting the stand-in deletes what the user was shown it stands for; undo brings it
        // back.
        memo.moveCursor(QTextCursor::Start);
        memo.moveCursor(QTextCursor::EndOfBlock);
        QTest::keyClick(&memo, Qt::Key_Backspace);
        QCOMPARE(memo.line(0), "typed " + line.left(TMemo::RowShownChars));
        QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(memo.line(0), "typed " + line);

        // A character typed right behind a stand-in is the user's own, also one that looks
        // like the stand-in.
        memo.moveCursor(QTextCursor::End);
        memo.moveCursor(QTextCursor::PreviousBlock);
        memo.moveCursor(QTextCursor::EndOfBlock);
        QInputMethodEvent typed;
        typed.setCommitString(QString(QChar(0x2400)) + "b");
        QCoreApplication::sendEvent(&memo, &typed);
        QCOMPARE(memo.lineText(1), QStringLiteral("a") + QChar(0) + QChar(0x2400) + "b");
    }

    void loadsAndSavesFiles()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("memo.txt");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("a\rb\nc\r\n\xa0");
        file.close();

        TMemo memo;
        memo.loadFromFile(path);
        QCOMPARE(memo.lines(), (QList<QByteArray>{"a", "b", "c", "\xa0"}));
        memo.saveToFile(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("a\r\nb\r\nc\r\n\xa0\r\n"));
    }

    void failedLoadKeepsTheText()
    {
        TMemo memo;
        memo.appendLine("kept");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, memo.loadFromFile("/nonexistent/x.txt"));
        QCOMPARE(memo.lines(), QList<QByteArray>{"kept"});
    }
};

QTEST_MAIN(TestMemo)
#include "tst_memo.moc"
