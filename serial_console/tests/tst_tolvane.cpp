#include "Unit1.h"

#include "board_sim/BoardSimulator.h"
#include "gui/Memo.h"
#include "gui/StatusBar.h"
#include "gui/testing/ModalWatcher.h"
#include "serial/ComPort.h"
#include "serial/StatusLight.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using board_sim::BoardSimulator;
using platform::testing::answerNextFileDialog;
using platform::testing::closeNextMessageBox;

namespace {

const QDateTime PcClock(QDate(2024, 5, 17), QTime(13, 45, 9));

std::unique_ptr<BoardSimulator> makeBoard()
{
    auto board = std::make_unique<BoardSimulator>([] { return PcClock; });
    board->setReadBaud(BoardSimulator::Unlimited);
    return board;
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

    void startWith(QStringList devices)
    {
        TForm1Options options;
        options.devices = [devices] { return devices; };
        options.clock = [] { return PcClock; };
        form = std::make_unique<TForm1>(options);
    }

    QAction *menuItem(const char *name)
    {
        return form->findChild<QAction *>(QString::fromLatin1(name));
    }

private slots:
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

    void setClockLogsItsLineBeforeTheBoardAnswers()
    {
        menuItem("SetDateTime1")->trigger();
        QCOMPARE(form->Memo1->lines(), QList<QByteArray>{"09 45 13 17 05 2024"});
        QTRY_COMPARE(form->Memo1->lines(), (QList<QByteArray>{"09 45 13 17 05 2024",
                                                              "Clock set to 13:45:09 17/05/2024"}));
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

    void writeFileSendsEveryMemoLine()
    {
        form->Memo1->setPlainText("A\n\n"); // "A" and an empty line
        menuItem("WriteFile1")->trigger();
        QCOMPARE(form->StatusBar1->panelText(1), QString());
        QTRY_COMPARE(board->received(), QByteArray("oA\r\no\r\n"));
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
        QTimer::singleShot(400, this, [&] {
            sawWriting = form->writingFile() &&
                         form->StatusBar1->panelText(1) ==
                             QStringLiteral("Writing to SD card. Please wait...") &&
                         form->StatusBar1->color() == QColor(Qt::red);
            form->WriteFile1Click(); // refused: one write at a time
            board->send("+OKstill here\r\n");
        });
        QTimer::singleShot(800, this, [&] { board->setReading(true); });
        form->WriteFile1Click();

        QVERIFY(sawWriting);
        QCOMPARE(form->StatusBar1->panelText(0), QStringLiteral("A file is being written already"));
        QCOMPARE(form->StatusBar1->panelText(1), QString());
        QVERIFY(mostWaitingBeforeALine <= 512);
        QVERIFY(heldLines > 0);
        QVERIFY(form->Memo1->lines().contains("still here"));
        QTRY_COMPARE(board->received().size(), fileBytes(memo).size());
        QCOMPARE(board->received(), fileBytes(memo));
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
        QVERIFY(!form->ComPort1->isOpen());
        QCOMPARE(form->LineTriggerHandle, handle);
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
        QDir::setCurrent(previous);
    }

    // A pulled cable: one box, dark lamps, and choosing the port again opens it once it is back.
    void aVanishedDeviceIsReportedOnceAndCanBeChosenAgain()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath(QStringLiteral("ttyACM0"));
        QVERIFY(QFile::link(board->devicePath(), link));
        form.reset();
        startWith({link});
        QVERIFY(form->ComPort1->isOpen());
        board->send("x\n");
        QTRY_VERIFY(form->StatusLight7->lit() || form->Memo1->lineCount() == 1);

        const auto box = closeNextMessageBox();
        board->hangUp();
        QTRY_VERIFY(box->seen);
        QVERIFY(!form->ComPort1->isOpen());
        QVERIFY(!form->StatusLight7->lit() && !form->StatusLight3->lit());
        QTest::qWait(100);

        board = makeBoard(); // plugged in again, under the same name
        QFile::remove(link);
        QVERIFY(QFile::link(board->devicePath(), link));
        form->ComboBox1Change();
        QVERIFY(form->ComPort1->isOpen());
        menuItem("GetDir1")->trigger();
        QTRY_COMPARE(board->received(), QByteArray("n\n"));
    }
};

QTEST_MAIN(TestTolvane)
#include "tst_tolvane.moc"
