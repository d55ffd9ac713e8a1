/*
 * Drives the spin edit, status bar, file dialog and menus through real widgets, with synthetic
 * keys, the clipboard and the accessibility interfaces, and compares what a user or a screen
 * reader would get. Qt Test runs each private slot as a test; a slot with a matching _data slot
 * runs once per row, its columns fetched by name. Each test builds its own widgets, so they share
 * only the application and its clipboard. Signal spies are attached after the set-up calls whose
 * signals must not count.
 */
#include "gui/Accessible.h"
#include "gui/FileDialog.h"
#include "gui/SpinEdit.h"
#include "gui/StatusBar.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QClipboard>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QMimeDatabase>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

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
        QTest::addColumn<bool>("hasValue");
        // Limits of 0 and 0 mean no limits: 1501 comes back as it is instead of being pulled down
        // to 0.
        QTest::newRow("plain") << "1501" << 0 << 0 << 1501 << true;
        QTest::newRow("plus sign") << "+7" << 0 << 0 << 7 << true;
        QTest::newRow("negative") << "-12" << 0 << 0 << -12 << true;
        QTest::newRow("empty") << "" << 0 << 0 << 0 << false;
        QTest::newRow("not a number") << "1-5" << 0 << 0 << 0 << false;
        QTest::newRow("decimal") << "1.5" << 0 << 0 << 0 << false;
        QTest::newRow("lone sign") << "-" << 0 << 0 << 0 << false;
        // A number beyond the range of int counts as no number: it yields 0 and is not cut to the
        // largest int.
        QTest::newRow("too large") << "99999999999" << 0 << 0 << 0 << false;
        // A number outside the limits still counts as a value; only the result is moved to the
        // nearer limit, here 3 to 10.
        QTest::newRow("below limits") << "3" << 10 << 20 << 10 << true;
        QTest::newRow("above limits") << "30" << 10 << 20 << 20 << true;
        // The fallback of 0 is clamped too, so unreadable text under limits 10 to 20 gives 10, not
        // 0.
        QTest::newRow("not a number within limits") << "x" << 10 << 20 << 10 << false;
    }
    void valueReadsTheText()
    {
        QFETCH(QString, text);
        QFETCH(int, minValue);
        QFETCH(int, maxValue);
        QFETCH(int, value);
        QFETCH(bool, hasValue);
        // The static reading is checked for every row, even for text that the widget itself would
        // refuse.
        QCOMPARE(TSpinEdit::valueOf(text, minValue, maxValue), value);
        TSpinEdit spin;
        spin.setLimits(minValue, maxValue);
        spin.setText(text);
        if (!TSpinEdit::isAcceptedText(text))
            return; // "x" never gets into an edit
        QCOMPARE(spin.value(), value);
        QCOMPARE(spin.hasValue(), hasValue);
    }

    void typingKeepsOnlyAcceptedCharacters()
    {
        TSpinEdit spin;
        spin.show();
        // Each character arrives as its own key press, so a, b, the space and x are dropped one by
        // one and the rest stays: "1-5+.", which is accepted text but no number, hence the value
        // 0.
        QTest::keyClicks(spin.lineEdit(), "1a-b5 x+.");
        QCOMPARE(spin.text(), QString("1-5+."));
        QCOMPARE(spin.value(), 0);
        // As a whole text, one bad character is enough for refusal; nothing is stripped from it.
        QVERIFY(!TSpinEdit::isAcceptedText("12a"));
    }

    // Text that does not come from typing passes the same filter: a text with any other
    // character leaves the edit as it was, and no change is signalled.
    void everySourceOfTextIsFiltered_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("result");
        // Both rows of a source expect the starting text 1502. "15a" shows that a text is refused
        // whole, not trimmed to its digits.
        for (const char *source : {"setText", "edit setText", "edit insert", "paste",
                                   "assistive insert", "assistive replace"}) {
            QTest::addRow("%s refused", source) << source << "abc"
                                                << "1502";
            QTest::addRow("%s mixed", source) << source << "15a"
                                              << "1502";
        }
        // The two inserting sources are left out because they add to 1502 rather than replace it,
        // so their result could not be "1-5".
        for (const char *source : {"setText", "edit setText", "paste", "assistive replace"})
            QTest::addRow("%s accepted", source) << source << "1-5"
                                                 << "1-5";
    }
    void everySourceOfTextIsFiltered()
    {
        QFETCH(QString, source);
        QFETCH(QString, text);
        QFETCH(QString, result);
        TSpinEdit spin;
        spin.show();
        // Set before the spy exists, so that this first change is not counted below.
        spin.setValue(1502);
        QSignalSpy changed(&spin, &TSpinEdit::changed);
        QLineEdit *edit = spin.lineEdit();
        // Qt's accessibility cache owns the interface, so the test must not delete it.
        QAccessibleInterface *access = QAccessible::queryAccessibleInterface(edit);
        QVERIFY(access && access->editableTextInterface());
        if (source == "setText") {
            spin.setText(text);
        } else if (source == "edit setText") {
            edit->setText(text);
        } else if (source == "edit insert") {
            edit->insert(text);
        } else if (source == "paste") {
            QGuiApplication::clipboard()->setText(text);
            // With everything selected, an accepted paste replaces 1502 instead of being added to
            // it.
            edit->selectAll();
            QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        } else if (source == "assistive insert") {
            // Offset 4 is the end of "1502"; the replacement below covers the same four
            // characters, 0 up to 4.
            access->editableTextInterface()->insertText(4, text);
        } else {
            access->editableTextInterface()->replaceText(0, 4, text);
        }
        QCOMPARE(spin.text(), result);
        // An accepted replacement must signal once, not a second time for the old text being
        // removed.
        QCOMPARE(changed.count(), result == "1502" ? 0 : 1);
        QCOMPARE(spin.value(), TSpinEdit::valueOf(result, 0, 0));
    }

    // The forms' port boxes are 44 to 60 pixels wide, drawn for a narrower font than the one
    // standing in for it: a five-digit port must still show whole, not scrolled to its end.
    void fiveDigitsShowWhole_data()
    {
        QTest::addColumn<int>("width");
        for (const int width : {44, 50, 55, 60})
            QTest::addRow("%d pixels", width) << width;
    }
    void fiveDigitsShowWhole()
    {
        QFETCH(int, width);
        QWidget form;
        QFont font(QStringLiteral("MS Sans Serif"));
        font.setStyleHint(QFont::SansSerif);
        font.setPixelSize(11);
        form.setFont(font);
        // The form owns the spin edit and hands its font down to it, so the font has to be set on
        // the form.
        auto *spin = new TSpinEdit(&form);
        spin->setGeometry(10, 10, width, 22);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        for (const char *text : {"58761", "88888", "65535"}) {
            spin->setText(QString::fromLatin1(text));
            QLineEdit *edit = spin->lineEdit();
            edit->setFocus();
            edit->end(false); // the caret behind the last digit, where the edit scrolls to
            edit->grab();     // a paint settles the scrolling
            // The edit and its button must fill the given width exactly, with neither gap nor
            // overlap, so that no room for digits is lost.
            QCOMPARE(edit->geometry().width() + spin->findChild<QToolButton *>()->width(), width);
            // A point just inside the left edge must hit the first digit. Had the text scrolled,
            // the position found there would be 1 or more.
            const QPoint firstDigit(edit->contentsRect().left() + 4, edit->height() / 2);
            QVERIFY2(edit->cursorPositionAt(firstDigit) == 0, text);
        }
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
        // One signal for each change: 1502 from setValue, 1503 from stepUp, then 1502 and 1501
        // from the two Down keys.
        QCOMPARE(changed.count(), 4);

        spin.setLimits(0, 2);
        spin.setValue(2);
        // Stepping up at the upper limit stays at 2; it neither passes the limit nor wraps round
        // to 0.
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
        // The untouched colour is read first, as it is what resetColor has to bring back.
        const QColor face = bar.color();
        bar.setColor(Qt::red);
        QCOMPARE(bar.color(), QColor(Qt::red));
        bar.resetColor();
        QCOMPARE(bar.color(), face);
    }

    void statusPanelsReadOutTheirText_data()
    {
        QTest::addColumn<int>("panel");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << 0 << QString();
        QTest::newRow("status text") << 0 << "No file loaded";
        QTest::newRow("second panel") << 1 << "Writing to SD card. Please wait...";
        // Tags and entities must be read out literally, neither stripped nor decoded.
        QTest::newRow("looks like markup") << 1 << "<b>12:00</b> &amp;";
    }
    void statusPanelsReadOutTheirText()
    {
        QFETCH(int, panel);
        QFETCH(QString, text);
        platform::TStatusBar bar({350, 350});
        // An earlier text makes the empty row meaningful: the reading must follow a change back to
        // nothing.
        bar.setPanelText(panel, "before");
        bar.setPanelText(panel, text);
        QAccessibleInterface *read = QAccessible::queryAccessibleInterface(bar.panel(panel));
        QVERIFY(read);
        QCOMPARE(read->text(QAccessible::Name), text);
        // The description carries the panel's index counted from zero, while the name carries its
        // text.
        QCOMPARE(read->text(QAccessible::Description), QString("Status panel %1").arg(panel));
        // Qt announces a label's new text only while no fixed name stands in for it.
        QVERIFY(bar.panel(panel)->accessibleName().isEmpty());
    }

    // Qt's dialog read every listed file whose name says nothing, on the window's thread; one
    // read that blocked (/proc/kmsg) froze the program. A file whose content alone tells its
    // type shows whether the dialog still looks inside.
    void fileDialogsTellTypesByNameOnly()
    {
        QTemporaryDir dir;
        // Without an extension the name gives no hint of the type; only the PDF signature written
        // below does.
        QFile file(dir.filePath("report"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("%PDF-1.4\n");
        file.close();
        const QFileInfo info(file.fileName());
        // This proves that looking inside would be noticed. If Qt's provider did not find the PDF
        // here, the comparison below would prove nothing.
        QVERIFY(QFileIconProvider().type(info).contains("PDF")); // Qt's own provider looks inside

        QFileDialog dialog;
        // A native dialog would not use the icon provider that is examined here.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        platform::typeFilesByName(dialog);
        const QAbstractFileIconProvider *provider = dialog.iconProvider();
        QVERIFY(provider);
        const QMimeType byName =
            QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchExtension);
        QCOMPARE(provider->type(info), byName.comment());
        QVERIFY(!provider->icon(info).isNull());
        // Folders keep the type text that Qt's own provider gives them.
        QCOMPARE(provider->type(QFileInfo(dir.path())),
                 QFileIconProvider().type(QFileInfo(dir.path())));
    }

    void menuItemsAreFoundByTheirComponentName()
    {
        QMainWindow window;
        QMenu *file = window.menuBar()->addMenu("&File");
        // A menu's title is represented by the menu's action, so the description goes there and
        // not on the menu itself.
        platform::describe(file->menuAction(), "File1");
        QAction *clear = file->addAction("Clear &Panel");
        platform::describe(clear, "Clear1");
        QAction *save = file->addAction("Save Text");
        platform::describe(save, "SaveText1");
        save->setEnabled(false);
        QAction *plain = file->addAction("Not described");
        window.show();

        QAccessibleInterface *bar = QAccessible::queryAccessibleInterface(window.menuBar());
        QAccessibleInterface *title = bar->child(0);
        // The component name is read as the description; the name stays the visible text without
        // its ampersand.
        QCOMPARE(title->text(QAccessible::Description), QString("File1"));
        QCOMPARE(title->text(QAccessible::Name), QString("File"));
        QCOMPARE(title->role(), QAccessible::MenuItem);
        // Walking up from a title and down again must lead to the same objects, or a screen reader
        // would lose its place.
        QCOMPARE(title->parent()->object(), window.menuBar());
        QCOMPARE(bar->indexOfChild(title), 0);
        QCOMPARE(title->child(0)->object(), file);
        QCOMPARE(title->actionInterface()->actionNames(),
                 QStringList{QAccessibleActionInterface::showMenuAction()});

        QAccessibleInterface *menu = title->child(0);
        QAccessibleInterface *item = menu->child(0);
        QCOMPARE(item->text(QAccessible::Description), QString("Clear1"));
        QCOMPARE(item->text(QAccessible::Name), QString("Clear Panel"));
        QCOMPARE(item->parent()->object(), file);
        QCOMPARE(menu->indexOfChild(item), 0);
        QSignalSpy cleared(clear, &QAction::triggered);
        // Pressing through the accessible interface must trigger the real action, and only once.
        item->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(cleared.count(), 1);

        QAccessibleInterface *disabled = menu->child(1);
        QCOMPARE(disabled->text(QAccessible::Description), QString("SaveText1"));
        QVERIFY(disabled->state().disabled);
        QSignalSpy saved(save, &QAction::triggered);
        // A press on a disabled item must be ignored just as a mouse click would be.
        disabled->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(saved.count(), 0);

        // Actions that were never described keep Qt's own reading.
        QCOMPARE(menu->child(2)->object(), plain);
        QCOMPARE(menu->child(2)->text(QAccessible::Name), QString("Not described"));
        QVERIFY(menu->child(2)->text(QAccessible::Description).isEmpty());
    }
};

QTEST_MAIN(TestControls)
#include "tst_controls.moc"
