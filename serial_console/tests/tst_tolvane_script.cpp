// Send Command Script through the real window, port and file dialog, against the board
// simulator on a pseudo-terminal.
#include "ScriptRunner.h"
#include "Unit1.h"

#include "board_sim/BoardSimulator.h"
#include "gui/Memo.h"
#include "gui/StatusBar.h"
#include "gui/testing/Files.h"
#include "gui/testing/ModalWatcher.h"
#include "serial/ComPort.h"
#include "serial/testing/BoardFixture.h"

#include <QAction>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using board_sim::BoardSimulator;
using platform::testing::answerNextFileDialog;
using platform::testing::closeNextMessageBox;

namespace {

const QDateTime PcClock(QDate(2024, 5, 17), QTime(13, 45, 9));

// A board's commands take it 2 s at most to answer, and a test waits for a few of them.
constexpr int ScriptTimeoutMs = 20'000;

} // namespace

class TestTolvaneScript : public QObject {
    Q_OBJECT

    std::unique_ptr<BoardSimulator> board;
    std::unique_ptr<TForm1> form;
    QTemporaryDir dir;

    QString scriptFile(const QByteArray &bytes)
    {
        const QString path = dir.filePath(QStringLiteral("script.txt"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(bytes) != bytes.size())
            qFatal("cannot write the script file");
        return path;
    }

    // As the user starts one: the menu item, then the file in the dialog.
    void startScript(const QString &path)
    {
        answerNextFileDialog(path);
        form->SendScript1->trigger();
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);  // the window keeps choices and sent texts
        platform::testing::forgetLogViewChoices(); // every test starts with both views off
    }
    void init()
    {
        board = platform::testing::makeBoard([] { return PcClock; });
        TForm1Options options;
        options.devices = [path = board->devicePath()] { return QStringList{path}; };
        options.presentDevices = [] { return QList<platform::PresentDevice>{}; };
        options.clock = [] { return PcClock; };
        form = std::make_unique<TForm1>(options);
        QVERIFY(form->ComPort1->isOpen());
    }
    void cleanup()
    {
        form.reset();
        board.reset();
    }

    // Each command reaches the board only once the answer to the one before is in the log, a
    // command without an answer is named there, and the end is too.
    void aScriptGoesCommandByCommandAsTheBoardAnswers()
    {
        struct Handled {
            QByteArray command;
            QByteArray lastLogRow;
            QString status;
        };
        QList<Handled> handled;
        const auto watch = connect(
            board.get(), &BoardSimulator::commandHandled, this, [&](const QByteArray &line) {
                const QList<QByteArray> rows = form->Memo1->lines();
                handled.append({line.trimmed(), rows.isEmpty() ? QByteArray() : rows.last(),
                                form->StatusBar1->panelText(1)});
            });
        const auto unwatch = qScopeGuard([&] { disconnect(watch); });
        startScript(scriptFile("u\r\n\r\nn\r\noX\r\np\r\n"));
        QVERIFY(form->SendScript1->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(!form->ScriptRunner1->running(), ScriptTimeoutMs);

        QCOMPARE(board->received(), QByteArray("u\r\nn\r\noX\r\np\r\n"));
        const QList<QByteArray> log{"13:45:09 17/05/2024",
                                    "Directory of SD card",
                                    "0 file(s), 1048576 bytes free",
                                    "No answer within 2 s to command 3 of 4 (line 4): oX",
                                    "X",
                                    "End of DATA.TXT, 1 lines",
                                    "Command script done: 4 commands sent, 1 without an answer"};
        QCOMPARE(form->Memo1->lines(), log);
        QCOMPARE(handled.size(), 4);
        const QByteArray commands[] = {"u", "n", "oX", "p"};
        const QByteArray before[] = {{}, log[0], log[2], log[3]};
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(handled[i].command, commands[i]);
            QCOMPARE(handled[i].lastLogRow, before[i]);
            QCOMPARE(handled[i].status, QStringLiteral("Script: %1 of 4").arg(i + 1));
        }
        QCOMPARE(form->StatusBar1->panelText(1), QString());
        QVERIFY(!form->SendScript1->isChecked());
    }

    // Checked whole before the first command goes: the lines before the bad one never reach the
    // board either.
    void aLineOutsideLatin1RefusesTheWholeScript()
    {
        const QString path = scriptFile("n\r\nu\r\n5 \xE2\x82\xAC\r\n");
        answerNextFileDialog(path);
        const auto box = closeNextMessageBox();
        form->SendScript1->trigger();
        QTRY_VERIFY(box->seen);
        QCOMPARE(box->text, "Line 3 of the script \"" + path +
                                "\" holds \"\xE2\x82\xAC\" (U+20AC), which ISO 8859-1 cannot "
                                "hold. No command was sent.");
        QVERIFY(!form->ScriptRunner1->running());
        QVERIFY(!form->SendScript1->isChecked());
        // The port keeps the order of what is written: had the script sent a line, it would be
        // in front of this one.
        form->Edit1->setText(QStringLiteral("p"));
        form->Button1->click();
        QTRY_COMPARE(board->received(), QByteArray("p\r\n"));
    }

    void aRunningScriptStops_data()
    {
        QTest::addColumn<QString>("by");
        QTest::addColumn<QList<QByteArray>>("log");
        QTest::newRow("the item chosen again")
            << "item"
            << QList<QByteArray>{
                   "Command script stopped after 1 of 2 commands: the menu item was chosen again"};
        QTest::newRow("a port chosen")
            << "port box"
            << QList<QByteArray>{"Command script stopped after 1 of 2 commands: a port was chosen "
                                 "in the port box"};
        QTest::newRow("the board pulled")
            << "pulled"
            << QList<QByteArray>{"Command script stopped after 1 of 2 commands: the port was lost"};
        QTest::newRow("the window closed") << "close" << QList<QByteArray>{};
    }
    void aRunningScriptStops()
    {
        QFETCH(QString, by);
        QFETCH(QList<QByteArray>, log);
        startScript(scriptFile("oA\r\nu\r\n")); // the board answers no "o" line: 2 s to stop in
        QTRY_COMPARE(board->received(), QByteArray("oA\r\n"));
        QCOMPARE(form->StatusBar1->panelText(1), QStringLiteral("Script: 1 of 2"));
        if (by == QLatin1String("item")) {
            form->SendScript1->trigger();
        } else if (by == QLatin1String("port box")) {
            form->ComboBox1Change();
            QVERIFY(form->ComPort1->isOpen());
        } else if (by == QLatin1String("pulled")) {
            const auto lost = closeNextMessageBox();
            board->hangUp();
            QTRY_VERIFY(lost->seen);
        } else {
            form->close();
        }
        QVERIFY(!form->ScriptRunner1->running());
        QCOMPARE(form->Memo1->lines(), log);
        QVERIFY(!form->SendScript1->isChecked());
        QCOMPARE(form->StatusBar1->panelText(1), QString());

        if (by == QLatin1String("pulled")) {
            // No script starts on a closed port, and no file is asked for.
            const auto refused = closeNextMessageBox();
            form->SendScript1->trigger();
            QTRY_VERIFY(refused->seen);
            QCOMPARE(refused->text,
                     QStringLiteral("The port is not open, and a command script starts only on "
                                    "an open port: choose the port in the port box first."));
            QVERIFY(!form->SendScript1->isChecked());
        }
    }

    // A script and Write File each send lines to the board; whichever runs first keeps the line
    // to itself, and the other is refused with a box that says how to stop the first.
    void aScriptAndWriteFileNeverRunTogether_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("Write File while a script runs")
            << "script"
            << "A command script is running, and Write File would send the file's lines between "
               "its commands, mixing what the board answers. Stop the script first (choose File > "
               "Send Command Script... again) or wait until it ends. Nothing was sent.";
        QTest::newRow("a script while Write File runs")
            << "write"
            << "A file is being written to the SD card, and a command script would send its "
               "commands between the file's lines, mixing what the board answers. Wait until "
               "Write File ends, or stop it by choosing the port in the port box again. No "
               "command was sent.";
    }
    void aScriptAndWriteFileNeverRunTogether()
    {
        QFETCH(QString, first);
        QFETCH(QString, refusal);
        const bool scriptFirst = first == QLatin1String("script");
        // The board answers no "o" line, so each command holds the script for 2 s.
        const QString script = scriptFile("oA\r\noB\r\noC\r\n");
        // Enough for the write to wait for the board while it does not read.
        QList<QByteArray> file;
        for (int i = 0; i < (scriptFirst ? 1 : 1500); ++i)
            file.append("FILE LINE " + QByteArray::number(i).rightJustified(50, '0'));
        form->Memo1->setLines(file);

        std::shared_ptr<platform::testing::SeenBox> box;
        bool firstStillRuns = false;
        const auto chooseTheOther = [&] {
            box = closeNextMessageBox();
            (scriptFirst ? form->WriteFile1 : form->SendScript1)->trigger();
            firstStillRuns = scriptFirst ? form->ScriptRunner1->running() : form->writingFile();
        };
        if (scriptFirst) {
            startScript(script);
            QTRY_COMPARE(board->received(), QByteArray("oA\r\n"));
            chooseTheOther();
        } else {
            board->setReading(false);
            QTimer::singleShot(0, this, [&] {
                chooseTheOther();
                board->setReading(true);
            });
            form->WriteFile1->trigger(); // returns once the whole file is written
        }
        QVERIFY(firstStillRuns);
        QVERIFY(box->seen);
        QCOMPARE(box->text, refusal);
        QVERIFY(!form->writingFile());

        if (scriptFirst) {
            // Stopped, then a marker: the port keeps the order of what is written, so a file
            // line sent meanwhile would be in front of it.
            form->SendScript1->trigger();
            form->Edit1->setText(QStringLiteral("p"));
            form->Button1->click();
            QTRY_VERIFY(board->received().endsWith("p\r\n"));
            QVERIFY2(!board->received().contains("FILE LINE"), board->received().constData());
        } else {
            QByteArray written;
            for (const QByteArray &line : file)
                written += 'o' + line + "\r\n";
            QTRY_COMPARE(board->received().size(), written.size());
            QCOMPARE(board->received(), written);
            QVERIFY(!form->ScriptRunner1->running());
            QVERIFY(!form->SendScript1->isChecked());
        }
    }

    // The script's rows are the program's own, and show their time as the others do.
    void theScriptsRowsShowTheirTimeWhenTimesAreShown()
    {
        const auto forget = qScopeGuard([] { platform::testing::forgetLogViewChoices(); });
        form->findChild<QAction *>(QStringLiteral("ShowTime1"))->trigger();
        startScript(scriptFile("oA\r\n"));
        QTRY_VERIFY_WITH_TIMEOUT(!form->ScriptRunner1->running(), ScriptTimeoutMs);
        const QList<QByteArray> rows = form->Memo1->lines();
        QCOMPARE(rows.size(), 2);
        const QRegularExpression stamped(QStringLiteral(R"(^\d\d:\d\d:\d\d\.\d\d\d (.*)$)"));
        QCOMPARE(stamped.match(QString::fromLatin1(rows[0])).captured(1),
                 QStringLiteral("No answer within 2 s to command 1 of 1 (line 1): oA"));
        QCOMPARE(stamped.match(QString::fromLatin1(rows[1])).captured(1),
                 QStringLiteral("Command script done: 1 command sent, 1 without an answer"));
    }
};

QTEST_MAIN(TestTolvaneScript)
#include "tst_tolvane_script.moc"
