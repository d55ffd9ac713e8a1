/*
 * Checks that an exception thrown in a guarded click handler ends up in a message box while the
 * program keeps running, and that exceptions outside std::exception get a text too.
 */
#include "gui/Guard.h"
#include "gui/testing/ModalWatcher.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <stdexcept>

namespace {
// QApplication keeps using argc and argv for its whole life, so they have static storage.
int argc = 1;
char name[] = "tst_guard";
char *argv[] = {name, nullptr};
} // namespace

class Thrower : public QObject {
public:
    int calls = 0;
    void throwError()
    {
        ++calls;
        throw std::runtime_error("Port not open");
    }
};

class TestGuard : public QObject {
    Q_OBJECT
private slots:
    void anExceptionFromAHandlerIsShownAndTheProgramGoesOn()
    {
        QPushButton button("Throw");
        Thrower thrower;
        platform::connectGuarded(&button, &QPushButton::clicked, &thrower, &Thrower::throwError);
        button.show();

        // Armed before the click, because a modal box would hold mouseClick until something closes
        // it.
        auto box = platform::testing::closeNextMessageBox();
        QTest::mouseClick(&button, Qt::LeftButton);
        QVERIFY(box->seen);
        QCOMPARE(box->title, QString("Guarded"));
        QCOMPARE(box->text, QString("Port not open"));
        QCOMPARE(box->icon, int(QMessageBox::Critical));

        // Still alive and still guarded.
        box = platform::testing::closeNextMessageBox();
        QTest::mouseClick(&button, Qt::LeftButton);
        QVERIFY(box->seen);
        QCOMPARE(thrower.calls, 2);
    }

    void nonStandardExceptionsHaveAText()
    {
        QCOMPARE(platform::exceptionMessage(std::make_exception_ptr(42)),
                 QString("Unknown exception"));
    }
};

int main()
{
    // Written out instead of QTEST_MAIN, which would create a plain QApplication.
    platform::GuardedApplication app(argc, argv, "Guarded");
    TestGuard test;
    return QTest::qExec(&test);
}
#include "tst_guard.moc"
