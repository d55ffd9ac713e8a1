#include "gui/CommandHistory.h"
#include "gui/Editors.h"
#include "gui/Settings.h"
#include "gui/testing/ModalWatcher.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include <memory>

using platform::BoxRule;
using platform::CommandHistory;

namespace {

// Keys as typed: "U" is Up, "D" is Down; what the box shows after each.
QStringList stepThrough(CommandHistory &history, QString shown, const QString &keys)
{
    QStringList seen;
    for (const QChar key : keys) {
        const std::optional<QString> text =
            key == QLatin1Char('U') ? history.older(shown) : history.newer();
        if (text)
            shown = *text;
        seen.append(shown);
    }
    return seen;
}

QSettings settings()
{
    return QSettings(QCoreApplication::applicationName(), QCoreApplication::applicationName());
}

const QString Key = QStringLiteral("CommandHistory/box");

} // namespace

class TestCommandHistory : public QObject {
    Q_OBJECT

    std::unique_ptr<QLineEdit> box;

    void makeBox(BoxRule rule = BoxRule::CommandLine)
    {
        box = std::make_unique<QLineEdit>();
        platform::makeTextBox(box.get(), QStringLiteral("box"), rule);
    }
    // Every text Up offers, newest first.
    QStringList offered()
    {
        QString shown = QStringLiteral("<typed>");
        box->setText(shown);
        QStringList texts;
        for (int i = 0; i < 2 * CommandHistory::Capacity; ++i) {
            press(Qt::Key_Up);
            if (box->text() == shown)
                break;
            shown = box->text();
            texts.append(shown);
        }
        return texts;
    }
    // What the user does: types a text and sends it.
    void send(const QString &text)
    {
        box->setText(text);
        platform::rememberSent(box.get(), text);
    }
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(box.get(), key, modifiers);
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QCoreApplication::setApplicationName(QStringLiteral("tst_command_history"));
    }
    void init()
    {
        settings().remove(Key);
        makeBox();
    }
    void cleanup() { box.reset(); }

    void stepsLikeAShell_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QStringList>("shown");
        const QStringList three{"c", "b", "a"};
        QTest::newRow("up goes back, newest first") << three << "x"
                                                    << "UUU" << QStringList{"c", "b", "a"};
        QTest::newRow("up stops at the oldest") << three << "x"
                                                << "UUUU" << QStringList{"c", "b", "a", "a"};
        QTest::newRow("down past the newest gives back the typed text")
            << three << "x"
            << "UUDDD" << QStringList{"c", "b", "c", "x", "x"};
        QTest::newRow("down without up does nothing") << three << "x"
                                                      << "DU" << QStringList{"x", "c"};
        QTest::newRow("empty typed text comes back too") << three << ""
                                                         << "UD" << QStringList{"c", ""};
        // The boxes keep their text after a send: the first Up must not show it again.
        QTest::newRow("box still showing the newest") << three << "c"
                                                      << "UUDD" << QStringList{"b", "a", "b", "c"};
        QTest::newRow("box showing the only entry") << QStringList{"c"} << "c"
                                                    << "UD" << QStringList{"c", "c"};
        QTest::newRow("no entries") << QStringList{} << "x"
                                    << "UD" << QStringList{"x", "x"};
    }
    void stepsLikeAShell()
    {
        QFETCH(QStringList, entries);
        QFETCH(QString, typed);
        QFETCH(QString, keys);
        QFETCH(QStringList, shown);
        CommandHistory history(entries);
        QCOMPARE(stepThrough(history, typed, keys), shown);
    }

    void keepsAHundredWithoutRepeatsInARow()
    {
        CommandHistory history;
        QVERIFY(history.add(QStringLiteral("a")));
        QVERIFY(!history.add(QStringLiteral("a")));
        QVERIFY(!history.add(QString()));
        QVERIFY(history.add(QStringLiteral("b")));
        QVERIFY(history.add(QStringLiteral("a"))); // a repeat, but not in a row
        QCOMPARE(history.entries(), (QStringList{"a", "b", "a"}));
        for (int i = 0; i < 150; ++i)
            history.add(QString::number(i));
        QCOMPARE(history.entries().size(), CommandHistory::Capacity);
        QCOMPARE(history.entries().constFirst(), QStringLiteral("149"));
        QCOMPARE(history.entries().constLast(), QStringLiteral("50"));
        // A store edited by hand is held to the same rules.
        QStringList stored{"x", "x", "", "y"};
        for (int i = 0; i < 150; ++i)
            stored.append(QString::number(i));
        const CommandHistory loaded(stored);
        QCOMPARE(loaded.entries().size(), CommandHistory::Capacity);
        QCOMPARE(loaded.entries().mid(0, 3), (QStringList{"x", "y", "0"}));
    }

    void aSendStartsTheSteppingAgain()
    {
        CommandHistory history({"b", "a"});
        QCOMPARE(stepThrough(history, QStringLiteral("x"), QStringLiteral("UU")),
                 (QStringList{"b", "a"}));
        history.add(QStringLiteral("a")); // the recalled oldest, sent again
        QCOMPARE(stepThrough(history, QStringLiteral("a"), QStringLiteral("UD")),
                 (QStringList{"b", "a"}));
    }

    void arrowKeysRecallInTheBox()
    {
        send(QStringLiteral("first"));
        send(QStringLiteral("second"));
        box->setText(QStringLiteral("half typ"));
        press(Qt::Key_Up);
        QCOMPARE(box->text(), QStringLiteral("second"));
        press(Qt::Key_Up, Qt::KeypadModifier);
        QCOMPARE(box->text(), QStringLiteral("first"));
        QCOMPARE(box->cursorPosition(), 5); // at the end, ready to go on typing
        press(Qt::Key_Down);
        press(Qt::Key_Down);
        QCOMPARE(box->text(), QStringLiteral("half typ"));
        // Shift+Up and the like are the edit's own: they change nothing here.
        press(Qt::Key_Up, Qt::ShiftModifier);
        QCOMPARE(box->text(), QStringLiteral("half typ"));
    }

    void aBoxWithoutKeyKeepsNoHistory()
    {
        QLineEdit plain;
        platform::makeTextBox(&plain);
        platform::rememberSent(&plain, QStringLiteral("sent"));
        plain.setText(QStringLiteral("typed"));
        QTest::keyClick(&plain, Qt::Key_Up);
        QCOMPARE(plain.text(), QStringLiteral("typed"));
    }

    // What each kind of box can send, and so what its history may offer.
    void whatABoxCanSend_data()
    {
        QTest::addColumn<int>("rule");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("sendable");
        const int line = int(BoxRule::CommandLine), data = int(BoxRule::EscapedData);
        const QString euro = QString::fromUtf8("\xE2\x82\xAC");
        QTest::newRow("command") << line << "u" << true;
        QTest::newRow("command, Latin-1 and a backslash")
            << line << QString::fromLatin1("\xE9t\xE9 a\\b") << true;
        QTest::newRow("command with LF") << line << "u\nr" << false;
        QTest::newRow("command with CR") << line << "u\rr" << false;
        QTest::newRow("command with CR LF") << line << "u\r\n" << false;
        QTest::newRow("command with a euro") << line << euro << false;
        QTest::newRow("command with U+FFFD") << line << QString(QChar(0xFFFD)) << false;
        QTest::newRow("data with escapes") << data << "a\\r\\nb\\\\c\\x00\\x7F\\xfe" << true;
        QTest::newRow("data, a lone backslash") << data << "C:\\temp" << false;
        QTest::newRow("data, a backslash at the end") << data << "end\\" << false;
        QTest::newRow("data, a short hex escape") << data << "\\x7" << false;
        QTest::newRow("data, a real LF") << data << "a\nb" << false;
        QTest::newRow("data, a real DEL") << data << "a\x7f" << false;
        QTest::newRow("data with a euro") << data << euro << false;
    }
    void whatABoxCanSend()
    {
        QFETCH(int, rule);
        QFETCH(QString, text);
        QFETCH(bool, sendable);
        QCOMPARE(platform::boxCanSend(text, BoxRule(rule)), sendable);
        const CommandHistory loaded({text}, BoxRule(rule));
        QCOMPARE(loaded.entries().size(), sendable ? 1 : 0);
        CommandHistory sent({}, BoxRule(rule));
        QCOMPARE(sent.add(text), sendable);
    }

    // A data box shows what goes as the log shows what came: the bytes make the round trip.
    void dataBoxTextStandsForItsBytes()
    {
        const QByteArray bytes("a\r\nb\\c\x01\x7f\xe9\0z", 11);
        const QString shown = platform::showControlCharacters(QString::fromLatin1(bytes));
        QCOMPARE(shown, QString::fromLatin1("a\\r\\nb\\c\\x01\\x7f\xe9\\x00z"));
        // The box leaves a backslash as it is (a text copied from the log shows one as \\).
        QCOMPARE(platform::escapedDataBytes("a\\r\\nb\\\\c\\x01\\x7f\xe9\\x00z", "Nothing."),
                 bytes);
        try {
            platform::escapedDataBytes("ab\\q", QStringLiteral("Nothing was sent."));
            QFAIL("a backslash that starts no escape went");
        } catch (const std::runtime_error &e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                     QStringLiteral("The text holds a backslash at character 3 that starts no "
                                    "escape: write \\\\ for a backslash, \\r, \\n or \\xNN for a "
                                    "byte. Nothing was sent."));
        }
    }

    void aLineBreakIsNamed_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("named");
        QTest::newRow("LF") << "u\nr"
                            << "a line feed (U+000A)";
        QTest::newRow("CR") << "u\rr"
                            << "a carriage return (U+000D)";
        QTest::newRow("CR LF") << "u\r\n"
                               << "a carriage return (U+000D)";
    }
    void aLineBreakIsNamed()
    {
        QFETCH(QString, text);
        QFETCH(QString, named);
        try {
            platform::refuseLineBreaks(QStringLiteral("The command"), text,
                                       QStringLiteral("Nothing was sent."));
            QFAIL("a line break went");
        } catch (const std::runtime_error &e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                     "The command holds " + named +
                         ", which one command line cannot hold. Nothing was sent.");
        }
        platform::refuseLineBreaks(QStringLiteral("The command"), QStringLiteral("u r"), {});
    }

    // A pasted line break, or any control character, shows in a data box as an escape, with
    // the caret behind what was pasted.
    void aDataBoxShowsWhatIsPasted()
    {
        makeBox(BoxRule::EscapedData);
        box->setText(QStringLiteral("[]"));
        box->setCursorPosition(1);
        QGuiApplication::clipboard()->setText(QStringLiteral("u\r\nr\t"));
        press(Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(box->text(), QStringLiteral("[u\\r\\nr\\x09]"));
        QCOMPARE(box->cursorPosition(), 11);
        box->setText(QStringLiteral("a\nb")); // the program's own texts too
        QCOMPARE(box->text(), QStringLiteral("a\\nb"));
    }

    // A hand-edited or damaged file offers only what the box could send, and the next write
    // leaves the rest out.
    void aDamagedStoreIsFiltered_data()
    {
        QTest::addColumn<int>("rule");
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QStringList>("offered");
        const QString long4096(CommandHistory::MaxTextLength, u'x');
        const QString long4097(CommandHistory::MaxTextLength + 1, u'y');
        QTest::newRow("command box")
            << int(BoxRule::CommandLine)
            << QStringList{"?", "u\nr", QString(QChar(0xFFFD)), "n", long4097, "", long4096, "a\\b"}
            << QStringList{"?", "n", long4096, "a\\b"};
        QTest::newRow("data box") << int(BoxRule::EscapedData)
                                  << QStringList{"a\\r\\n", "a\r\n", "C:\\temp", "\\\\"}
                                  << QStringList{"a\\r\\n", "\\\\"};
    }
    void aDamagedStoreIsFiltered()
    {
        QFETCH(int, rule);
        QFETCH(QStringList, stored);
        QFETCH(QStringList, offered);
        settings().setValue(Key, stored);
        makeBox(BoxRule(rule));
        QCOMPARE(this->offered(), offered);
        send(QStringLiteral("new"));
        platform::waitForStoredSettings();
        QCOMPARE(settings().value(Key).toStringList(), QStringList{"new"} + offered);
    }

    // However much is sent, the file stays small: each box's texts take at most
    // StoredSizeLimit bytes there, whatever the file writes as escapes. A longer text goes
    // but is not kept.
    void theStoreStaysSmall_data()
    {
        QTest::addColumn<QChar>("character");
        QTest::newRow("plain") << QChar(u'x');
        QTest::newRow("quote") << QChar(u'"');
        QTest::newRow("backslash") << QChar(u'\\');
        QTest::newRow("comma") << QChar(u',');
        QTest::newRow("Latin-1") << QChar(0xE9);
        QTest::newRow("tab") << QChar(u'\t');
    }
    void theStoreStaysSmall()
    {
        QFETCH(QChar, character);
        for (int i = 0; i < CommandHistory::Capacity; ++i)
            send(QString::number(i) + QString(CommandHistory::MaxTextLength - 3, character));
        send(QString(CommandHistory::MaxTextLength + 1, u'z'));
        platform::waitForStoredSettings();
        settings().sync();
        const QStringList kept = settings().value(Key).toStringList();
        QVERIFY(!kept.isEmpty());
        QVERIFY(kept.constFirst().startsWith(QStringLiteral("99"))); // the newest, not the long one
        const qint64 size = QFileInfo(platform::applicationSettingsPath()).size();
        QVERIFY2(size <= CommandHistory::StoredSizeLimit + 100, qPrintable(QString::number(size)));
        // Three boxes' histories and a few small values fit the file's limit.
        QVERIFY(3 * CommandHistory::StoredSizeLimit + 4096 <= platform::SettingsFileLimit);
    }

    // A file larger than any the programs write is not read (that took seconds at the start);
    // it is set aside under another name, and the user is told.
    void anOversizedFileIsSetAside()
    {
        box.reset();
        platform::waitForStoredSettings();
        const QString path = platform::applicationSettingsPath();
        QCOMPARE(path, settings().fileName());
        QFile::remove(path + ".too-large");
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[CommandHistory]\nbox=old\n");
            file.write(QByteArray(platform::SettingsFileLimit, ';'));
        }
        const auto told = platform::testing::closeNextMessageBox();
        makeBox();
        QCOMPARE(offered().join("|").left(80), QString());
        QTRY_VERIFY(told->seen);
        QVERIFY2(told->text.contains("set aside"), qPrintable(told->text));
        QVERIFY(QFileInfo(path + ".too-large").size() > platform::SettingsFileLimit);
        QFile::remove(path + ".too-large");
    }

    // A full disk or a folder that cannot be made: the user hears of it once in the run, the
    // box goes on recalling what went in this run, and nothing else is in the way.
    void aStoreThatCannotBeWrittenIsToldOnce()
    {
        box.reset();
        platform::waitForStoredSettings();
        const QString app = QCoreApplication::applicationName();
        const auto restore = qScopeGuard([&] { QCoreApplication::setApplicationName(app); });
        QCoreApplication::setApplicationName(QStringLiteral("tst_command_history_unwritable"));
        const QString path = platform::applicationSettingsPath();
        const QString folder = QFileInfo(path).absolutePath();
        // A file where the folder belongs: not even root can make the folder then.
        QDir(folder).removeRecursively();
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const auto removeBlocker = qScopeGuard([&] { QFile::remove(folder); });

        auto told = platform::testing::closeNextMessageBox();
        makeBox();
        send(QStringLiteral("one"));
        send(QStringLiteral("two"));
        QTRY_VERIFY(told->seen);
        QCOMPARE(told->text,
                 QStringLiteral("Cannot write file \"%1\". The folder \"%2\" cannot be made. What "
                                "was sent and chosen in this run is not kept after it. This is "
                                "said once.")
                     .arg(path, folder));
        QCOMPARE(offered(), (QStringList{"two", "one"}));

        told = platform::testing::closeNextMessageBox(1000);
        const auto toldAgain = platform::testing::closeNextMessageBox(1000); // no hang if it fails
        send(QStringLiteral("three"));
        platform::applicationSettings().setValue(QStringLiteral("Other/value"), true);
        platform::waitForStoredSettings();
        QTest::qWait(300);
        QVERIFY(!told->seen && !toldAgain->seen);
        QTest::qWait(800); // the watchers give up before the next test
    }

    // Texts as a user may send them, including what the settings file format treats specially.
    void keptAcrossRuns_data()
    {
        QTest::addColumn<QStringList>("sent");
        QTest::newRow("one") << QStringList{"only"};
        QTest::newRow("one with a comma") << QStringList{"a, b"};
        QTest::newRow("file syntax") << QStringList{"x=1", "[group]",     "; c",   "#h",
                                                    "a,b", "@Variant(x)", "\"q\"", "back\\slash"};
        QTest::newRow("spaces and controls")
            << QStringList{" lead", "trail ", "tab\there", QString::fromLatin1("\xff\xe9")};
    }
    void keptAcrossRuns()
    {
        QFETCH(QStringList, sent);
        for (const QString &text : sent)
            send(text);
        makeBox(); // the next run
        box->setText(QString());
        QStringList recalled;
        for (qsizetype i = 0; i < sent.size(); ++i) {
            press(Qt::Key_Up);
            recalled.prepend(box->text());
        }
        QCOMPARE(recalled, sent);
    }
};

QTEST_MAIN(TestCommandHistory)
#include "tst_command_history.moc"
