#include "gui/SpinEdit.h"
#include "gui/StatusBar.h"

#include <QLabel>

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

using platform::TSpinEdit;

class TestControls : public QObject {
    Q_OBJECT
private slots:
    void valueReadsTheText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("minValue");
        QTest::addColumn<int>("maxValue");
        QTest::addColumn<int>("value");
        QTest::newRow("plain") << "1501" << 0 << 0 << 1501;
        QTest::newRow("plus sign") << "+7" << 0 << 0 << 7;
        QTest::newRow("negative") << "-12" << 0 << 0 << -12;
        QTest::newRow("empty") << "" << 0 << 0 << 0;
        QTest::newRow("not a number") << "1-5" << 0 << 0 << 0;
        QTest::newRow("decimal") << "1.5" << 0 << 0 << 0;
        QTest::newRow("lone sign") << "-" << 0 << 0 << 0;
        QTest::newRow("too large") << "99999999999" << 0 << 0 << 0;
        QTest::newRow("below limits") << "3" << 10 << 20 << 10;
        QTest::newRow("above limits") << "30" << 10 << 20 << 20;
        QTest::newRow("not a number within limits") << "x" << 10 << 20 << 10;
    }
    void valueReadsTheText()
    {
        QFETCH(QString, text);
        QFETCH(int, minValue);
        QFETCH(int, maxValue);
        QFETCH(int, value);
        QCOMPARE(TSpinEdit::valueOf(text, minValue, maxValue), value);
    }

    void typingKeepsOnlyAcceptedCharacters()
    {
        TSpinEdit spin;
        spin.show();
        QTest::keyClicks(spin.lineEdit(), "1a-b5 x+.");
        QCOMPARE(spin.text(), QString("1-5+."));
        QCOMPARE(spin.value(), 0);
        QVERIFY(!TSpinEdit::isAcceptedText("12a"));
    }

    void arrowsStepTheValueAndSignalChanges()
    {
        TSpinEdit spin;
        QSignalSpy changed(&spin, &TSpinEdit::changed);
        spin.setValue(1502);
        spin.stepUp();
        QCOMPARE(spin.text(), QString("1503"));
        QTest::keyClick(spin.lineEdit(), Qt::Key_Down);
        QTest::keyClick(spin.lineEdit(), Qt::Key_Down);
        QCOMPARE(spin.value(), 1501);
        QCOMPARE(changed.count(), 4);

        spin.setLimits(0, 2);
        spin.setValue(2);
        spin.stepUp();
        QCOMPARE(spin.value(), 2);
    }

    void statusBarPanelsKeepTextAndColour()
    {
        platform::TStatusBar bar({350, 350});
        QCOMPARE(bar.panelCount(), 2);
        QCOMPARE(bar.panel(1)->width(), 350);
        bar.setPanelText(1, "Writing to SD card. Please wait...");
        QCOMPARE(bar.panelText(1), QString("Writing to SD card. Please wait..."));
        const QColor face = bar.color();
        bar.setColor(Qt::red);
        QCOMPARE(bar.color(), QColor(Qt::red));
        bar.resetColor();
        QCOMPARE(bar.color(), face);
    }
};

QTEST_MAIN(TestControls)
#include "tst_controls.moc"
