#include "Unit1.h"

#include "board_sim/BoardSimulator.h"
#include "gui/LogView.h"
#include "gui/Memo.h"
#include "gui/StatusBar.h"
#include "gui/testing/Files.h"
#include "gui/testing/ModalWatcher.h"
#include "serial/ComPort.h"
#include "serial/StatusLight.h"
#include "serial/testing/BoardFixture.h"

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QThread>

#include <memory>

#include <sys/stat.h>

using board_sim::boardReusing;
using board_sim::BoardSimulator;
using platform::testing::answerNextFileDialog;
using platform::testing::closeNextMessageBox;

namespace {

const QDateTime PcClock(QDate(2024, 5, 17), QTime(13, 45, 9));

std::unique_ptr<BoardSimulator> makeBoard()
{
    return platform::testing::makeBoard([] { return PcClock; });
}

// A memo far bigger than the pseudo-terminal's own buffer (some 20 KiB here) and ours together.
QList<QByteArray> bigMemo(int lines)
{
    QList<QByteArray> memo;
    for (int i = 0; i < lines; ++i)
        memo.append(QByteArray::number(i).rightJustified(6, '0') + ' ' +
                    QByteArray(53, 'a' + i % 26));
    return memo;
}

QByteArray fileBytes(const QList<QByteArray> &memo)
{
    QByteArray bytes;
    for (const QByteArray &line : memo)
        bytes += 'o' + line + "\r\n";
    return bytes;
}

} // namespace

class TestTolvane : public QObject {
    Q_OBJECT

    std::unique_ptr<BoardSimulator> board;
    std::unique_ptr<TForm1> form;

    void startWithLister(
        platform::DeviceLister devices,
        platform::PresentDeviceLister present = [] { return QList<platform::PresentDevice>{}; })
    {
        TForm1Options options;
        options.devices = std::move(devices);
        options.presentDevices = std::move(present);
        options.clock = [] { return PcClock; };
        form = std::make_unique<TForm1>(options);
    }
    void startWith(QStringList devices)
    {
        startWithLister([devices] { return devices; });
    }

    QAction *menuItem(const char *name)
    {
        return form->findChild<QAction *>(QString::fromLatin1(name));
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true); // sent texts are kept in the settings
        const QString app = QCoreApplication::applicationName();
        QSettings(app, app).remove(QStringLiteral("ReopenPortWhenItReturns"));
        platform::testing::forgetLogViewChoices(); // every test starts with both views off
    }
    void init()
    {
        board = makeBoard();
        startWith({board->devicePath()});
    }
    void cleanup()
    {
        form.reset();
        board.reset();
    }

    void startOpensTheFirstPortAt9600()
    {
        QCOMPARE(form->windowTitle(), QStringLiteral("Tolvane"));
        QCOMPARE(form->ComboBox1->count(), 1);
        QCOMPARE(form->ComboBox1->currentText(), QStringLiteral("COM1"));
        QCOMPARE(form->ComboBox1->itemData(0, Qt::ToolTipRole).toString(), board->devicePath());
        QVERIFY(form->ComPort1->isOpen());
        QVERIFY(form->LineTriggerHandle != 0);
        QCOMPARE(board->lineBaud(), 9600);
        QCOMPARE(form->ComboBox2->count(), 10);
        QCOMPARE(form->ComboBox2->currentText(), QStringLiteral("9600"));
        QVERIFY(form->StatusLight1->lit() && form->StatusLight2->lit());
        QVERIFY(!form->StatusLight4->lit()); // a pseudo-terminal has no modem lines
    }

    void lampsSitBelowTheirCaptions()
    {
        const struct {
            platform::TStatusLight *lamp;
            const char *caption;
            int captionLeft, lampLeft;
        } columns[] = {{form->StatusLight1, "lblStatusLight1", 8, 13},
                       {form->StatusLight2, "lblStatusLight2", 36, 40},
                       {form->StatusLight3, "lblStatusLight3", 64, 67},
                       {form->StatusLight4, "lblStatusLight4", 8, 13},
                       {form->StatusLight5, "lblStatusLight5", 36, 40},
                       {form->StatusLight6, "lblStatusLight6", 64, 67},
                       {form->StatusLight7, "lblStatusLight7", 92, 94}};
        for (const auto &column : columns) {
            const auto *caption = form->findChild<QWidget *>(QString::fromLatin1(column.caption));
            QVERIFY2(caption != nullptr, column.caption);
            QCOMPARE(caption->parentWidget(), column.lamp->parentWidget());
            QCOMPARE(caption->pos(), QPoint(column.captionLeft, 16));
            QCOMPARE(column.lamp->geometry(), QRect(column.lampLeft, 32, 13, 13));
        }
    }

    void menuItemsAndSendWriteTheirExactBytes_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("show clock") << "ShowDateTime1" << QString() << QByteArray("u\n");
        QTest::newRow("set clock")
            << "SetDateTime1" << QString() << QByteArray("t09451317052024\n");
        QTest::newRow("directory") << "GetDir1" << QString() << QByteArray("n\n");
        QTest::newRow("read file") << "ReadFile1" << QString() << QByteArray("p\n");
        QTest::newRow("erase file") << "EraseFile1" << QString() << QByteArray("r\n");
        QTest::newRow("send text") << "Button1"
                                   << "hi there" << QByteArray("hi there\r\n");
        QTest::newRow("send nothing") << "Button1" << QString() << QByteArray("\r\n");
        QTest::newRow("send latin-1")
            << "Button1" << QString::fromLatin1("\xE9t\xE9") << QByteArray("\xE9t\xE9\r\n");
    }
    void menuItemsAndSendWriteTheirExactBytes()
    {
        QFETCH(QString, item);
        QFETCH(QString, edit);
        QFETCH(QByteArray, bytes);
        form->Edit1->setText(edit);
        if (item == QLatin1String("Button1"))
            form->Button1->click();
        else
            menuItem(item.toLatin1().constData())->trigger();
        QTRY_COMPARE(board->received(), bytes);
    }

    void upRecallsWhatWasSentAlsoAfterARestart()
    {
        const QString app = QCoreApplication::applicationName();
        QSettings(app, app).remove(QStringLiteral("CommandHistory"));
        form.reset();
        startWith({board->devicePath()}); // with nothing kept yet
        const auto send = [this](const QString &text) {
            form->Edit1->setText(text);
            form->Button1->click();
        };
        send(QStringLiteral("u"));
        {
            const auto box = closeNextMessageBox();
            send(QString::fromUtf8("\xE2\x82\xAC"));
            QVERIFY(box->seen);
        }
        send(QStringLiteral("n"));
        QTRY_COMPARE(board->received(), QByteArray("u\r\nn\r\n"));
        const auto recall = [this](Qt::Key key) {
            QTest::keyClick(form->Edit1, key);
            return form->Edit1->text();
        };
        QCOMPARE(recall(Qt::Key_Up), QStringLiteral("u")); // "n" is in the box still
        QCOMPARE(recall(Qt::Key_Up), QStringLiteral("u"));
        QCOMPARE(recall(Qt::Key_Down), QStringLiteral("n"));

        form.reset();
        startWith({board->devicePath()});
        QCOMPARE(recall(Qt::Key_Up), QStringLiteral("n"));
        QCOMPARE(recall(Qt::Key_Up), QStringLiteral("u"));
        QCOMPARE(recall(Qt::Key_Down), QStringLiteral("n"));
        QCOMPARE(recall(Qt::Key_Down), QString());
    }

    // Two log rows copied and pasted show as one line in the box; sent, the board would run
    // the second as a command of its own ("r" erases the file). The send is refused whole,
    // and a history holding such a text does not offer it.
    void aPastedLineBreakReachesNoBoard_data()
    {
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<QString>("named");
        QTest::newRow("LF") << "u\nr"
                            << "a line feed (U+000A)";
        QTest::newRow("CR LF") << "u\r\nr"
                               << "a carriage return (U+000D)";
        QTest::newRow("CR at the end") << "n\r"
                                       << "a carriage return (U+000D)";
    }
    void aPastedLineBreakReachesNoBoard()
    {
        QFETCH(QString, pasted);
        QFETCH(QString, named);
        form->Edit1->clear();
        QGuiApplication::clipboard()->setText(pasted);
        QTest::keyClick(form->Edit1, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(form->Edit1->text(), pasted);
        const auto box = closeNextMessageBox();
        QTest::keyClick(form->Button1, Qt::Key_Return);
        QVERIFY(box->seen);
        QCOMPARE(box->text, "The text to send holds " + named +
                                ", which one command line cannot hold. Nothing was sent.");
        QTest::qWait(50);
        QVERIFY(board->received().isEmpty());

        const QString app = QCoreApplication::applicationName();
        QSettings(app, app).setValue(QStringLiteral("CommandHistory/Edit1"),
                                     QStringList{pasted, QStringLiteral("u")});
        form.reset();
        startWith({board->devicePath()});
        QTest::keyClick(form->Edit1, Qt::Key_Up);
        QCOMPARE(form->Edit1->text(), QStringLiteral("u"));
        QTest::keyClick(form->Edit1, Qt::Key_Up);
        QCOMPARE(form->Edit1->text(), QStringLiteral("u"));
        QSettings(app, app).remove(QStringLiteral("CommandHistory"));
    }

    // Nothing is changed into "?" behind the user's back: the action is refused and says why.
    void textOutsideLatin1IsRefusedWhole_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("memo");
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QString>("message");
        const QString euro = QString::fromUtf8("\xE2\x82\xAC");
        const QString zhe = QString::fromUtf8("\xD0\x96");
        QTest::newRow("send") << "Button1" << QString() << "5 " + euro
                              << "The text to send holds \"" + euro +
                                     "\" (U+20AC), which ISO 8859-1 cannot hold. Nothing was sent.";
        QTest::newRow("write file")
            << "WriteFile1"
            << "ok\nfine\n" + zhe + "\n"
            << QString()
            << "Line 3 of the memo holds \"" + zhe +
                   "\" (U+0416), which ISO 8859-1 cannot hold. Nothing was sent.";
        QTest::newRow("save text")
            << "SaveText1" << QString::fromUtf8("x\n\xE2\x80\xA8") << QString()
            << "Line 2 of the memo holds U+2028, which ISO 8859-1 cannot hold. Nothing was saved.";
    }
    void textOutsideLatin1IsRefusedWhole()
    {
        QFETCH(QString, item);
        QFETCH(QString, memo);
        QFETCH(QString, edit);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString previous = QDir::currentPath();
        QDir::setCurrent(dir.path());
        const auto restore = qScopeGuard([&] { QDir::setCurrent(previous); });
        form->Memo1->setPlainText(memo);
        form->Edit1->setText(edit);
        const auto box = closeNextMessageBox(); // a file dialog instead would fail this
        if (item == QLatin1String("Button1"))
            form->Button1->click();
        else
            menuItem(item.toLatin1().constData())->trigger();
        QTRY_VERIFY(box->seen);
        QCOMPARE(box->text, message);
        QTest::qWait(50);
        QVERIFY(board->received().isEmpty());
        QVERIFY(QDir(dir.path()).isEmpty());
        QCOMPARE(form->StatusBar1->panelText(1), QString());
    }

    void setClockLogsItsLineBeforeTheBoardAnswers()
    {
        menuItem("SetDateTime1")->trigger();
        QCOMPARE(form->Memo1->lines(), QList<QByteArray>{"09 45 13 17 05 2024"});
        QTRY_COMPARE(form->Memo1->lines(), (QList<QByteArray>{"09 45 13 17 05 2024",
                                                              "Clock set to 13:45:09 17/05/2024"}));
    }

    // Both items sit in File beside Record to File and in the log's own menu, off on a first
    // start; once chosen they stay chosen in the next run.
    void viewItemsAreOffAtFirstAndKeptAcrossRuns()
    {
        const auto forget = qScopeGuard([] { platform::testing::forgetLogViewChoices(); });
        QAction *time = menuItem("ShowTime1");
        QAction *hex = menuItem("ShowHex1");
        QVERIFY(time && hex);
        QCOMPARE(time->text(), QStringLiteral("Show T&ime of Arrival"));
        QCOMPARE(hex->text(), QStringLiteral("Show Bytes as &Hex"));
        const QList<QAction *> file = menuItem("File1")->menu()->actions();
        const qsizetype record = file.indexOf(menuItem("RecordToFile1"));
        QCOMPARE(file.mid(record + 1, 2), (QList<QAction *>{time, hex}));
        QVERIFY(form->Memo1->actions().contains(time) && form->Memo1->actions().contains(hex));
        QVERIFY(time->isCheckable() && hex->isCheckable());
        QVERIFY(!time->isChecked() && !hex->isChecked());

        time->trigger();
        hex->trigger();
        form.reset();
        startWith({board->devicePath()});
        QVERIFY(menuItem("ShowTime1")->isChecked() && menuItem("ShowHex1")->isChecked());
        menuItem("ShowTime1")->trigger();
        form.reset();
        startWith({board->devicePath()});
        QVERIFY(!menuItem("ShowTime1")->isChecked() && menuItem("ShowHex1")->isChecked());
    }

    // A row's time is when its bytes were read, not when the log draws it: the GUI thread is
    // kept busy right after the line is handled, and the row must not take that time. Rows shown
    // before keep their text, and Save Text writes the rows as they show.
    void aRowShowsTheTimeItsBytesWereRead()
    {
        const auto forget = qScopeGuard([] { platform::testing::forgetLogViewChoices(); });
        board->send("before\r\n");
        QTRY_COMPARE(form->Memo1->lines(), QList<QByteArray>{"before"});
        menuItem("ShowTime1")->trigger();

        QObject scope;
        QTime read, handled;
        connect(form->ComPort1, &platform::TComPort::bytesArrived, &scope, [&] {
            if (!read.isValid())
                read = QTime::currentTime();
        });
        // Connected after the window's own handler, so this runs once the row is given.
        connect(form->ComPort1, &platform::TComPort::triggerData, &scope, [&] {
            if (handled.isValid())
                return;
            handled = QTime::currentTime();
            QThread::msleep(60);
        });
        const QTime wrote = QTime::currentTime();
        board->send("tick\r\n");
        QTRY_COMPARE(form->Memo1->lineCount(), 2);
        const QByteArray row = form->Memo1->line(1);
        QVERIFY2(row.endsWith(" tick") && row.size() == 17, row.constData());
        const QTime stamp =
            QTime::fromString(QString::fromLatin1(row.left(12)), QStringLiteral("hh:mm:ss.zzz"));
        QVERIFY2(stamp.isValid(), row.constData());
        QVERIFY2(wrote <= stamp && stamp <= handled, row.constData());
        // Within 20 ms of the write, unless the port itself was read later than that.
        QVERIFY2(wrote.msecsTo(stamp) <= qMax(20, wrote.msecsTo(read)), row.constData());

        menuItem("ShowTime1")->trigger();
        board->send("after\r\n");
        QTRY_COMPARE(form->Memo1->lines(), (QList<QByteArray>{"before", row, "after"}));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("log.txt"));
        answerNextFileDialog(path);
        form->SaveText1Click();
        QCOMPARE(platform::testing::fileHolds(path), "before\r\n" + row + "\r\nafter\r\n");
    }

    // Every byte value in hex, rows cut at the usual line ends (LF, CR LF, a lone CR) and at
    // 4,096 bytes in a flood without line ends; a line begun before hex was chosen shows
    // whole. Turned off again, a line shows as it always did.
    void hexShowsEveryByteOfEachLine()
    {
        const auto forget = qScopeGuard([] { platform::testing::forgetLogViewChoices(); });
        const auto hex = [](const QByteArray &bytes) { return bytes.toHex(' ').toUpper(); };
        board->send("Hel");
        QTRY_COMPARE(form->RecvBuffer.buffer(), QByteArray("Hel"));
        menuItem("ShowHex1")->trigger();
        board->send("lo\r\n");
        QTRY_COMPARE(form->Memo1->lines(), QList<QByteArray>{"48 65 6C 6C 6F 0D 0A"});

        QByteArray every(256, '\0');
        for (int i = 0; i < 256; ++i)
            every[i] = char(i);
        board->send(every + "\r\n");
        // 0x0A ends a row; 0x0D is a lone CR, since 0x0E follows it.
        QList<QByteArray> rows{"48 65 6C 6C 6F 0D 0A", hex(every.left(11)), hex(every.mid(11, 3)),
                               hex(every.mid(14) + "\r\n")};
        QTRY_COMPARE(form->Memo1->lines(), rows);

        QByteArray flood;
        while (flood.size() < 5000)
            flood += every.mid(14, 200);
        flood.truncate(5000);
        board->send(flood);
        rows.append(hex(flood.left(tolvane::ByteLines::MaxRow)));
        QTRY_COMPARE(form->Memo1->lines(), rows);
        board->send("\n");
        rows.append(hex(flood.mid(tolvane::ByteLines::MaxRow) + "\n"));
        QTRY_COMPARE(form->Memo1->lines(), rows);

        menuItem("ShowHex1")->trigger();
        board->send("+OKHi\r\n");
        rows.append("Hi");
        QTRY_COMPARE(form->Memo1->lines(), rows);
    }

    // Chunks arrive as separate reads; what the memo and the receive buffer hold afterwards.
    void receivedTextBecomesMemoLines_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QList<QByteArray>>("memo");
        QTest::addColumn<QByteArray>("pending");
        QTest::newRow("line over three reads") << QList<QByteArray>{"he", "llo\r", "\n"}
                                               << QList<QByteArray>{"hello"} << QByteArray("\n");
        QTest::newRow("line and a half")
            << QList<QByteArray>{"one\r\ntwo"} << QList<QByteArray>{"one"} << QByteArray("\ntwo");
        QTest::newRow("coded line with blanks") << QList<QByteArray>{" \t+OKdata \r\n"}
                                                << QList<QByteArray>{"data"} << QByteArray("\n");
        QTest::newRow("empty lines") << QList<QByteArray>{"+OK\r\n+\r\n\r\n\n\n"}
                                     << QList<QByteArray>{"", "", "", "", ""} << QByteArray("\n");
    }
    void receivedTextBecomesMemoLines()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QList<QByteArray>, memo);
        QFETCH(QByteArray, pending);
        QByteArray sent;
        for (const QByteArray &chunk : chunks) {
            board->send(chunk);
            sent += chunk;
            QTRY_VERIFY(sent.endsWith(form->RecvBuffer.buffer()) &&
                        form->ComPort1->inputCount() == 0);
            QTest::qWait(20);
        }
        QTRY_COMPARE(form->Memo1->lines(), memo);
        QCOMPARE(form->RecvBuffer.buffer(), pending);
    }

    void boardAnswersShowWithoutTheirCodes()
    {
        form->Memo1->setLines({"first", "second"});
        form->WriteFile1Click();
        form->Memo1->clear();
        menuItem("ReadFile1")->trigger();
        QTRY_COMPARE(form->Memo1->lines(),
                     (QList<QByteArray>{"first", "second", "End of DATA.TXT, 2 lines"}));
    }

    void aForeignTriggerDiscardsTheGatheredText()
    {
        board->send("abc");
        QTRY_COMPARE(form->RecvBuffer.buffer(), QByteArray("abc"));
        form->ComPort1TriggerData(quint16(form->LineTriggerHandle + 1));
        QVERIFY(form->RecvBuffer.buffer().isEmpty());
        QCOMPARE(form->Memo1->lineCount(), 0);
    }

    void clearPanelKeepsHalfALine()
    {
        board->send("old\r\nhal");
        QTRY_COMPARE(form->RecvBuffer.buffer(), QByteArray("\nhal"));
        menuItem("Clear1")->trigger();
        board->send("f\r\n");
        QTRY_COMPARE(form->Memo1->lines(), QList<QByteArray>{"half"});
    }

    // What a board sent without a line end belongs to that board; the next board's first line
    // starts a line of its own.
    void noLineJoinsTwoDevices_data()
    {
        QTest::addColumn<bool>("pulled");
        QTest::newRow("another port chosen") << false;
        QTest::newRow("pulled, plugged in again and chosen") << true;
    }
    void noLineJoinsTwoDevices()
    {
        QFETCH(bool, pulled);
        QTemporaryDir dir;
        const QString link = dir.filePath(QStringLiteral("ttyACM0"));
        QVERIFY(QFile::link(board->devicePath(), link));
        auto second = makeBoard();
        form.reset();
        startWith({link, second->devicePath()});
        board->send("+OKwhole line from A\r\nhalf a line from A, ");
        QTRY_COMPARE(form->RecvBuffer.buffer(), QByteArray("\nhalf a line from A, "));
        if (pulled) {
            const auto lost = closeNextMessageBox();
            board->hangUp();
            QTRY_VERIFY(lost->seen);
            second = makeBoard();
            QFile::remove(link);
            QVERIFY(QFile::link(second->devicePath(), link));
        } else {
            form->ComboBox1->setCurrentIndex(1);
        }
        form->ComboBox1Change();
        QVERIFY(form->ComPort1->isOpen());
        second->send("first line from B\r\n");
        QTRY_COMPARE(form->Memo1->lines(),
                     (QList<QByteArray>{"whole line from A", "first line from B"}));
    }

    void writeFileSendsEveryMemoLine()
    {
        form->Memo1->setPlainText("A\n\n"); // "A" and an empty line
        menuItem("WriteFile1")->trigger();
        QCOMPARE(form->StatusBar1->panelText(1), QString());
        QTRY_COMPARE(board->received(), QByteArray("oA\r\no\r\n"));
    }

    // The memo shows a NUL as a mark; Save Text and Write File take the bytes, and do not refuse
    // what shows them.
    void aNulAndALongLineFromTheBoardAreSavedAndWrittenWhole()
    {
        const QByteArray nul("a\0b", 3);
        QByteArray longLine(4096 + 500, 'x');
        longLine.back() = 'y';
        board->send(nul + "\r\n" + longLine + "\r\n");
        QTRY_COMPARE(form->Memo1->lines(), (QList<QByteArray>{nul, longLine}));

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("log.txt"));
        answerNextFileDialog(path);
        form->SaveText1Click(); // a refusal would throw
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), nul + "\r\n" + longLine + "\r\n");

        form->Memo1->setLines({nul, "c"});
        form->WriteFile1Click();
        QTRY_COMPARE(board->received(), 'o' + nul + "\r\noc\r\n");
        QCOMPARE(form->StatusBar1->panelText(0), QString());
    }

    void writeFileWithAnEmptyMemoWritesNothing()
    {
        const QColor before = form->StatusBar1->color();
        menuItem("WriteFile1")->trigger();
        QCOMPARE(form->StatusBar1->panelText(0), QStringLiteral("No file loaded"));
        QCOMPARE(form->StatusBar1->color(), before);
        QTest::qWait(50);
        QVERIFY(board->received().isEmpty());
    }

    // The board stops reading: the driver's buffer fills, then ours; each line must wait until
    // no more than 512 bytes are waiting. Meanwhile the window keeps working.
    void writeFileHoldsBackWhileMoreThan512BytesWait()
    {
        const QList<QByteArray> memo = bigMemo(1500);
        form->Memo1->setLines(memo);
        board->setReading(false);
        int mostWaitingBeforeALine = 0;
        int heldLines = 0;
        const int lineSize = int(fileBytes({memo.front()}).size());
        connect(form->ComPort1, &platform::TComPort::bytesQueued, this, [&] {
            const int before = form->ComPort1->outputCount() - lineSize;
            mostWaitingBeforeALine = std::max(mostWaitingBeforeALine, before);
            if (before > 0)
                ++heldLines;
        });
        bool sawWriting = false;
        QString refusal;
        QTimer::singleShot(400, this, [&] {
            sawWriting = form->writingFile() &&
                         form->StatusBar1->panelText(1) ==
                             QStringLiteral("Writing to SD card. Please wait...") &&
                         form->StatusBar1->color() == QColor(Qt::red);
            form->WriteFile1Click(); // refused: one write at a time
            refusal = form->StatusBar1->panelText(0);
            board->send("+OKstill here\r\n");
        });
        QTimer::singleShot(800, this, [&] { board->setReading(true); });
        form->WriteFile1Click();

        QVERIFY(sawWriting);
        QCOMPARE(refusal, QStringLiteral("A file is being written already"));
        QCOMPARE(form->StatusBar1->panelText(0), QString()); // the refusal ended with the write
        QCOMPARE(form->StatusBar1->panelText(1), QString());
        QVERIFY(mostWaitingBeforeALine <= 512);
        QVERIFY(heldLines > 0);
        QVERIFY(form->Memo1->lines().contains("still here"));
        QTRY_COMPARE(board->received().size(), fileBytes(memo).size());
        QCOMPARE(board->received(), fileBytes(memo));
    }

    // Alt and a letter typed the letter into the log or the send box, which Write File or Send
    // then took to the board.
    void altAndALetterOpensAMenuInsteadOfTyping()
    {
        form->Memo1->setLines({"log"});
        form->show();
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        for (QWidget *box :
             {static_cast<QWidget *>(form->Memo1), static_cast<QWidget *>(form->Edit1)}) {
            box->setFocus();
            for (const Qt::Key key : {Qt::Key_F, Qt::Key_D, Qt::Key_S}) {
                QTest::keyClick(box, key, Qt::AltModifier);
                QTRY_VERIFY(QApplication::activePopupWidget() != nullptr);
                QApplication::activePopupWidget()->close();
            }
        }
        // Alt with a key that opens nothing types nothing either; AltGr (no Alt) and plain keys
        // still type.
        for (QWidget *box :
             {static_cast<QWidget *>(form->Memo1), static_cast<QWidget *>(form->Edit1),
              static_cast<QWidget *>(form->ComboBox2->lineEdit())}) {
            box->setFocus();
            QTest::keyClick(box, Qt::Key_End);
            QTest::keyClick(box, Qt::Key_Q, Qt::AltModifier);
            QTest::keyClick(box, Qt::Key_1, Qt::AltModifier);
            QTest::keyClick(box, Qt::Key_At, Qt::GroupSwitchModifier, -1);
            QTest::keyClicks(box, "x");
        }
        QCOMPARE(form->Memo1->lines(), (QList<QByteArray>{"log", "@x"}));
        QCOMPARE(form->Edit1->text(), QStringLiteral("@x"));
        QVERIFY(form->ComboBox2->currentText().endsWith(QStringLiteral("@x")));
    }

    void closingTheWindowEndsAWrite()
    {
        form->Memo1->setLines(bigMemo(1500));
        board->setReading(false);
        form->show();
        QTimer::singleShot(300, form.get(), [this] { form->close(); });
        form->WriteFile1Click();
        QVERIFY(!form->writingFile());
        QVERIFY(board->received().isEmpty());
    }

    // Not split between two devices: the rest would go to the new one, and what still waited
    // for the old one is dropped with its close.
    void aPortChangeDuringAWriteEndsItAndSaysSo()
    {
        const auto second = makeBoard();
        form.reset();
        startWith({board->devicePath(), second->devicePath()});
        const QList<QByteArray> memo = bigMemo(1500);
        form->Memo1->setLines(memo);
        board->setReading(false);
        QTimer::singleShot(300, form.get(), [this] {
            form->ComboBox1->setCurrentIndex(1);
            form->ComboBox1Change();
        });
        form->WriteFile1Click();
        QVERIFY(!form->writingFile());
        QCOMPARE(form->StatusBar1->panelText(0),
                 QStringLiteral("File write stopped: another port was chosen"));
        QCOMPARE(form->StatusBar1->panelText(1), QString());
        QTest::qWait(100);
        QVERIFY(second->received().isEmpty());

        form->WriteFile1Click(); // the next write goes whole to the port now chosen
        QCOMPARE(form->StatusBar1->panelText(0), QString());
        QTRY_COMPARE(second->received().size(), fileBytes(memo).size());
        QCOMPARE(second->received(), fileBytes(memo));
    }

    void aWriteThatDoesNotFitIsRefusedWithAnErrorBox()
    {
        form->Edit1->setText(QString(platform::TComPort::OutSize, QLatin1Char('x')));
        const auto box = closeNextMessageBox();
        form->Button1->click();
        QTRY_VERIFY(box->seen);
        QVERIFY(box->text.contains(QStringLiteral("refused")));
        QTest::qWait(50);
        QVERIFY(board->received().isEmpty());
    }

    void portChangeMovesTheLineTrigger()
    {
        const auto second = makeBoard();
        form.reset();
        startWith({board->devicePath(), second->devicePath()});
        const quint16 firstHandle = form->LineTriggerHandle;
        form->ComboBox1->setCurrentIndex(1);
        form->ComboBox1Change();
        QVERIFY(form->LineTriggerHandle != firstHandle);
        QCOMPARE(form->ComPort1->comNumber(), 2);
        QCOMPARE(form->ComboBox1->toolTip(), second->devicePath());
        menuItem("ShowDateTime1")->trigger();
        // Exactly one trigger left: the answer shows once.
        QTRY_COMPARE(form->Memo1->lines(), QList<QByteArray>{"13:45:09 17/05/2024"});
        QTest::qWait(50);
        QCOMPARE(form->Memo1->lineCount(), 1);
        QVERIFY(board->received().isEmpty());
    }

    void aFailingPortChangeShowsAnErrorAndLeavesThePortClosed()
    {
        const quint16 handle = form->LineTriggerHandle;
        platform::TComPort holder; // another program takes the port meanwhile
        holder.setDeviceLister([this] { return QStringList{board->devicePath()}; });
        form->ComPort1->close();
        holder.setComNumber(1);
        holder.open();
        const auto box = closeNextMessageBox();
        form->ComboBox1Change();
        QVERIFY(box->seen);
        QCOMPARE(box->title, QStringLiteral("Error"));
        QCOMPARE(box->icon, int(QMessageBox::Critical));
        QVERIFY2(box->text.endsWith("Device or resource busy (another program holds the port)"),
                 qPrintable(box->text));
        QVERIFY(!form->ComPort1->isOpen());
        QCOMPARE(form->LineTriggerHandle, handle);
    }

    // The open port is left for one that another program holds; once that one is free, a
    // command opens it by itself, and its answers must reach the memo.
    void aPortOpenedByACommandAfterAFailedChangeShowsItsLines()
    {
        const auto second = makeBoard();
        form.reset();
        startWith({board->devicePath(), second->devicePath()});
        auto holder = std::make_unique<platform::TComPort>();
        holder->setDeviceLister([&second] { return QStringList{second->devicePath()}; });
        holder->setComNumber(1);
        holder->open();
        const auto box = closeNextMessageBox();
        form->ComboBox1->setCurrentIndex(1);
        form->ComboBox1Change();
        QVERIFY(box->seen);
        QVERIFY(!form->ComPort1->isOpen());

        holder.reset();
        menuItem("ShowDateTime1")->trigger();
        QVERIFY(form->ComPort1->isOpen());
        QTRY_COMPARE(form->Memo1->lines(), QList<QByteArray>{"13:45:09 17/05/2024"});
        QTest::qWait(50);
        QCOMPARE(form->Memo1->lineCount(), 1); // one trigger, not two
        QVERIFY(board->received().isEmpty());
    }

    void baudChangeTakesEffectOnTheOpenLine()
    {
        form->ComboBox2->setCurrentIndex(9);
        form->ComboBox2Change();
        QCOMPARE(board->lineBaud(), 115200);
        form->ComboBox2->setEditText(QStringLiteral("1234"));
        form->ComboBox2->setCurrentIndex(-1);
        form->ComboBox2Change(); // no entry: no rate looked up
        QCOMPARE(board->lineBaud(), 115200);
    }

    void withoutPortsTheBaudBoxIsFilledAndACommandAsksForAPort()
    {
        form.reset();
        startWith({});
        QCOMPARE(form->ComboBox1->count(), 0);
        QVERIFY(!form->ComPort1->isOpen());
        QCOMPARE(form->ComboBox2->count(), 10);
        QCOMPARE(form->ComboBox2->currentText(), QStringLiteral("9600"));
        QString caption;
        platform::testing::whenModalAppears([&caption](QWidget *modal) {
            caption = modal->windowTitle();
            modal->close();
        });
        QVERIFY_THROWS_EXCEPTION(platform::EComPort, form->ShowDateTime1Click());
        QCOMPARE(caption, QStringLiteral("Select Port"));
    }

    void savesAndOpensTextFiles()
    {
        QTemporaryDir dir;
        const QString previous = QDir::currentPath();
        QDir::setCurrent(dir.path());
        const QString path = dir.filePath(QStringLiteral("log.txt"));

        answerNextFileDialog(path);
        form->SaveText1Click(); // empty memo: no file
        QVERIFY(!QFile::exists(path));

        form->Memo1->setLines({"one", "",
                               "thr\xE9"
                               "e"});
        answerNextFileDialog(path);
        form->SaveText1Click();
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("one\r\n\r\nthr\xE9"
                                             "e\r\n"));

        form->Memo1->clear();
        answerNextFileDialog(path);
        form->OpenFile1Click();
        QCOMPARE(form->Memo1->lines(), (QList<QByteArray>{"one", "",
                                                          "thr\xE9"
                                                          "e"}));

        answerNextFileDialog(dir.filePath(QStringLiteral("missing.txt")));
        const auto box = closeNextMessageBox();
        menuItem("OpenFile1")->trigger();
        QTRY_VERIFY(box->seen);
        QCOMPARE(form->Memo1->lineCount(), 3);

        // Typed without a dot, the name is taken as it is.
        QFile plain(dir.filePath(QStringLiteral("README")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.write("no dot\r\n");
        plain.close();
        answerNextFileDialog(plain.fileName());
        form->OpenFile1Click();
        QCOMPARE(form->Memo1->lines(), QList<QByteArray>{"no dot"});

        // A FIFO nobody writes to would hold the window for ever.
        const QString fifo = dir.filePath(QStringLiteral("fifo"));
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        answerNextFileDialog(fifo);
        const auto refused = closeNextMessageBox();
        menuItem("OpenFile1")->trigger();
        QTRY_VERIFY(refused->seen);
        QVERIFY(refused->text.contains(QStringLiteral("not a regular file")));
        QCOMPARE(form->Memo1->lines(), QList<QByteArray>{"no dot"});
        QDir::setCurrent(previous);
    }

    // With the option on, the board pulled and back under another name is opened again by
    // itself, as the next COM number, with its lines shown; the option stays on in the next run.
    void theSameBoardBackUnderAnotherNameIsReopened()
    {
        const QString app = QCoreApplication::applicationName();
        const auto off = qScopeGuard(
            [&] { QSettings(app, app).remove(QStringLiteral("ReopenPortWhenItReturns")); });
        const platform::DeviceIdentity uno{"85734323231351E0A1C1", 0x2341, 0x0043};
        auto listed = std::make_shared<QStringList>(QStringList{board->devicePath()});
        auto present = std::make_shared<QList<platform::PresentDevice>>(
            QList<platform::PresentDevice>{{board->devicePath(), uno}});
        form.reset();
        startWithLister([listed] { return *listed; }, [present] { return *present; });
        QAction *item = menuItem("ReopenPort1");
        QVERIFY(item->isCheckable());
        QVERIFY(!item->isChecked());
        item->trigger();

        auto back = makeBoard(); // made while the first lives: another terminal
        const auto box = closeNextMessageBox();
        board->hangUp();
        QTRY_VERIFY(box->seen);
        QVERIFY(
            box->text.endsWith(QStringLiteral("is no longer available: the device was removed")));
        listed->append(back->devicePath());
        *present = {{back->devicePath(), uno}};
        QTRY_VERIFY(form->ComPort1->isOpen());
        QCOMPARE(form->Memo1->lines(),
                 QList<QByteArray>{"COM2 (" + back->devicePath().toLatin1() +
                                   ") reopened: the device with serial number "
                                   "85734323231351E0A1C1 is back"});
        QCOMPARE(form->ComboBox1->currentText(), QStringLiteral("COM2"));
        QCOMPARE(form->ComboBox1->toolTip(), back->devicePath());
        menuItem("ShowDateTime1")->trigger();
        QTRY_COMPARE(form->Memo1->lineCount(), 2);
        QCOMPARE(form->Memo1->lines().last(), QByteArray("13:45:09 17/05/2024"));

        form.reset();
        startWith({back->devicePath()});
        QVERIFY(menuItem("ReopenPort1")->isChecked());
        QVERIFY(form->ComPort1->reopenWhenBack());
    }

    // A pulled cable: one box with the real reason, dark lamps; choosing the port again once it
    // is back, or a command that re-opens a board that udev proves the same, leaves one line
    // trigger, so every line shows.
    void aVanishedDeviceIsReportedOnceAndCanBeChosenAgain()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath(QStringLiteral("ttyACM0"));
        QVERIFY(QFile::link(board->devicePath(), link));
        form.reset();
        // The same USB board, whichever terminal stands in for it.
        startWithLister([link] { return QStringList{link}; },
                        [this] {
                            return QList<platform::PresentDevice>{
                                {board->devicePath(), {"85734323231351E0A1C1", 0x2341, 0x0043}}};
                        });
        QVERIFY(form->ComPort1->isOpen());
        const auto pull = [&] {
            const auto box = closeNextMessageBox();
            board->hangUp();
            QTRY_VERIFY(box->seen);
            QCOMPARE(box->text,
                     "COM1 (" + link + ") is no longer available: the device was removed");
            QVERIFY(!form->ComPort1->isOpen());
            QTest::qWait(100);
            board = makeBoard(); // plugged in again, under the same name
            QFile::remove(link);
            QVERIFY(QFile::link(board->devicePath(), link));
            form->Memo1->clear();
        };
        board->send("x\n");
        QTRY_VERIFY(form->StatusLight7->lit() || form->Memo1->lineCount() == 1);

        pull();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!form->StatusLight7->lit() && !form->StatusLight3->lit());
        form->ComboBox1Change();
        QVERIFY(form->ComPort1->isOpen());
        board->send("+OKfirst\r\nsecond\r\n");
        QTRY_COMPARE(form->Memo1->lines(), (QList<QByteArray>{"first", "second"}));

        pull();
        if (QTest::currentTestFailed())
            return;
        menuItem("ShowDateTime1")->trigger(); // opens the port again by itself
        QTRY_COMPARE(form->Memo1->lines(), QList<QByteArray>{"13:45:09 17/05/2024"});
        QTest::qWait(50);
        QCOMPARE(form->Memo1->lineCount(), 1);
        QCOMPARE(board->received(), QByteArray("u\n"));
    }

    // The board's terminal goes and the next terminal opened gets its name, as the next modem
    // plugged in gets a freed ttyACM0. Nothing proves it the same board: commands stay with
    // the user until the port is chosen again.
    void aCommandAfterALossNeverReachesTheDeviceThatTookItsName()
    {
        const QString path = board->devicePath();
        const auto lost = closeNextMessageBox();
        board->hangUp();
        QTRY_VERIFY(lost->seen);
        const auto next = boardReusing(path, makeBoard);
        if (!next)
            QSKIP("another program took the freed terminal");

        const QString refusal = "COM1 (" + path +
                                ") was lost, and the device now under its name may be another "
                                "one: choose the port again to open it";
        const auto erase = closeNextMessageBox();
        menuItem("EraseFile1")->trigger();
        QTRY_VERIFY(erase->seen);
        QCOMPARE(erase->text, refusal);
        form->Edit1->setText(QStringLiteral("r"));
        const auto send = closeNextMessageBox();
        form->Button1->click();
        QTRY_VERIFY(send->seen);
        QCOMPARE(send->text, refusal);
        QTest::qWait(100);
        QVERIFY(next->received().isEmpty());
        QVERIFY(!form->ComPort1->isOpen());

        // Choosing it in the port box is the user's word that this is the board.
        emit form->ComboBox1->activated(0);
        QVERIFY(form->ComPort1->isOpen());
        menuItem("EraseFile1")->trigger();
        QTRY_COMPARE(next->received(), QByteArray("r\n"));
        QTRY_COMPARE(form->Memo1->lines(), QList<QByteArray>{"No file on SD card"});
    }

    // The devices behind a vanished one move up in the system's list; COM1 must not follow them.
    void aCommandAfterALossReachesNoOtherDevice()
    {
        QTemporaryDir dir;
        const auto other = makeBoard();
        QVERIFY(QFile::link(board->devicePath(), dir.filePath(QStringLiteral("ttyACM0"))));
        QVERIFY(QFile::link(other->devicePath(), dir.filePath(QStringLiteral("ttyACM1"))));
        form.reset();
        startWithLister([path = dir.path()] { return platform::systemSerialDevices(path); });
        QCOMPARE(form->ComboBox1->count(), 2);

        const auto lost = closeNextMessageBox();
        board->hangUp();
        QFile::remove(dir.filePath(QStringLiteral("ttyACM0"))); // gone, as udev removes a node
        QTRY_VERIFY(lost->seen);

        const auto box = closeNextMessageBox();
        menuItem("GetDir1")->trigger();
        QTRY_VERIFY(box->seen);
        QCOMPARE(box->text, "COM1 (" + dir.filePath("ttyACM0") +
                                ") was lost and is not back: choose the port again once it is");
        QCOMPARE(form->ComboBox1->currentText(), QStringLiteral("COM1"));
        QTest::qWait(100);
        QVERIFY(other->received().isEmpty());
    }

    // A start without ports, then a command: the port the user picks in the component's own
    // dialog is shown in the port box and its answers reach the memo.
    void aPortChosenInThePortDialogShowsItsLines()
    {
        auto plugged = std::make_shared<QStringList>();
        form.reset();
        startWithLister([plugged] { return *plugged; });
        QCOMPARE(form->ComboBox1->count(), 0);
        *plugged = {board->devicePath()}; // the board is plugged in after the start
        platform::testing::whenModalAppears([](QWidget *modal) {
            QCOMPARE(modal->windowTitle(), QStringLiteral("Select Port"));
            QMetaObject::invokeMethod(modal, "accept");
        });
        menuItem("ShowDateTime1")->trigger();
        QCOMPARE(form->ComboBox1->count(), 1);
        QCOMPARE(form->ComboBox1->currentText(), QStringLiteral("COM1"));
        QCOMPARE(form->ComboBox1->toolTip(), board->devicePath());
        QVERIFY(form->StatusLightController1->monitoring());
        QTRY_COMPARE(form->Memo1->lines(), QList<QByteArray>{"13:45:09 17/05/2024"});
        QTest::qWait(50);
        QCOMPARE(form->Memo1->lineCount(), 1);
    }

    // The record takes every line the log shows, from whichever board, through a port change,
    // a pulled board and Clear, but not what the user types; chosen again, the item stops it.
    // A file that exists is added to when the user says so.
    void recordToFileKeepsWhatTheLogShows()
    {
        const platform::testing::RecordFile recordFile;
        const QString path = recordFile.path();
        const auto second = makeBoard();
        form.reset();
        startWith({board->devicePath(), second->devicePath()});
        QAction *record = menuItem("RecordToFile1");
        QVERIFY(record != nullptr);
        const QList<QAction *> fileItems = menuItem("File1")->menu()->actions();
        QCOMPARE(fileItems.indexOf(record), fileItems.indexOf(menuItem("SaveText1")) + 1);
        QCOMPARE(record->text(), QStringLiteral("Record to &File..."));

        recordFile.choose([record] { record->trigger(); });
        QVERIFY(record->isChecked());
        board->send("+OKone\r\n");
        QTRY_COMPARE(form->Memo1->lines(), QList<QByteArray>{"one"});
        form->Memo1->moveCursor(QTextCursor::End);
        QTest::keyClicks(form->Memo1, QStringLiteral("typed"));
        form->ComboBox1->setCurrentIndex(1);
        form->ComboBox1Change();
        second->send("two\xa0\xff\r\n");
        QTRY_COMPARE(form->Memo1->lineCount(), 3);
        const auto lost = closeNextMessageBox();
        second->hangUp();
        QTRY_VERIFY(lost->seen);
        menuItem("Clear1")->trigger();
        form->ComboBox1->setCurrentIndex(0);
        form->ComboBox1Change();
        board->send("three\r\n");
        QTRY_COMPARE(form->Memo1->lines(), QList<QByteArray>{"three"});
        // Read while the record runs, as a crash would leave it.
        const QByteArray recorded("one\r\ntwo\xa0\xff\r\nthree\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(recordFile.holds(), recorded, 2000);
        QVERIFY(record->isChecked());

        record->trigger();
        QVERIFY(!record->isChecked());
        board->send("four\r\n");
        QTRY_COMPARE(form->Memo1->lineCount(), 2);

        const auto answered = platform::testing::answerNextFileDialogThenBox(path, "Append");
        record->trigger();
        QVERIFY(answered->box.seen);
        QCOMPARE(answered->proposed, path); // the file chosen last
        QVERIFY(record->isChecked());
        board->send("five\r\n");
        QTRY_COMPARE(form->Memo1->lineCount(), 3);
        record->trigger();
        QCOMPARE(recordFile.holds(), recorded + "five\r\n");
    }
};

QTEST_MAIN(TestTolvane)
#include "tst_tolvane.moc"
