#include "gui/CommandHistory.h"
#include "gui/Editors.h"

#include <QLineEdit>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include <memory>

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

    void makeBox()
    {
        box = std::make_unique<QLineEdit>();
        platform::makeTextBox(box.get(), QStringLiteral("box"));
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
