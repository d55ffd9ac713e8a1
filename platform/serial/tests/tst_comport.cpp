/*
 * Runs the serial port component against simulated boards on pseudo-terminals, covering opening,
 * event order, queued writes, loss and return of a device, the port dialog and the lamps. Tests
 * that open the port first give it a device lister, which decides what COM1 means. A
 * pseudo-terminal has no USB identity, so the loss tests supply one through setPresentDeviceLister
 * and change it while the port lives. Data and losses arrive through the event loop, which is why
 * most checks wait with the QTRY macros.
 */
#include "board_sim/BoardSimulator.h"
#include "gui/testing/ModalWatcher.h"
#include "serial/ComPort.h"
#include "serial/ComSelectForm.h"
#include "serial/StatusLight.h"
#include "serial/testing/BoardFixture.h"

#include <QComboBox>
#include <QScreen>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

using board_sim::boardReusing;
using board_sim::BoardSimulator;
using platform::DeviceIdentity;
using platform::EComPort;
using platform::PresentDevice;
using platform::TComPort;
using platform::testing::makeBoard;

// addColumn and QFETCH carry values in a QVariant, which needs these types declared as metatypes.
Q_DECLARE_METATYPE(DeviceIdentity)
Q_DECLARE_METATYPE(QList<PresentDevice>)

namespace {

// Serial number, vendor and product of the board the tests lose and get back. The serial number is
// what makes it provable; the rows that must be refused change one of the three values or leave
// the serial number out.
const DeviceIdentity Board1{QStringLiteral("85734323231351E0A1C1"), 0x2341, 0x0043};

// The events a port raised, in order: "a3" for three bytes available (with the bytes read),
// "d1" for a data trigger with handle 1.
struct EventLog {
    QStringList events;
    QByteArray read;

    // Reads the announced bytes inside the handler, so events records where the batches end while
    // read collects the plain stream. The connections have no context object and end only with the
    // port, so no event may come once the log is gone.
    void attach(TComPort &port)
    {
        QObject::connect(&port, &TComPort::triggerAvail, [this, &port](quint16 count) {
            events << QStringLiteral("a%1").arg(count);
            for (quint16 i = 0; i < count; ++i)
                read += port.readChar();
        });
        QObject::connect(&port, &TComPort::triggerData,
                         [this](quint16 handle) { events << QStringLiteral("d%1").arg(handle); });
    }
};

} // namespace

// Each test function, and each row of a data-driven one, runs between its own init and cleanup, so
// no open port, trigger or lost device carries over to the next.
class TestComPort : public QObject {
    Q_OBJECT

    std::unique_ptr<BoardSimulator> sim;
    // Declared after sim, so that it is also destroyed before it.
    std::unique_ptr<TComPort> port;

    // The number has to be set before the open, because opening with number 0 would ask the user.
    // The lister looks up the simulator's path only when the port first needs the list, which it
    // then keeps.
    void openOnSimulator()
    {
        port->setDeviceLister([this] { return QStringList{sim->devicePath()}; });
        port->setComNumber(1);
        port->open();
    }

private slots:
    void init()
    {
        sim = makeBoard();
        port = std::make_unique<TComPort>();
    }
    void cleanup()
    {
        // The port goes first: its device is the simulator's terminal, and taking that away under
        // an open port would look like a loss.
        port.reset();
        sim.reset();
    }

    // The listing goes by file name, so empty files in a temporary directory are enough to test
    // it.
    void comNumbersNameDevicesInGroupOrder()
    {
        QTemporaryDir dir;
        for (const char *name :
             {"ttyS10", "ttyS2", "ttyUSB0", "ttyACM1", "ttyACM0", "tty1", "ttyUSBx"}) {
            QFile file(dir.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // ACM comes before USB and USB before S, and numbers within a group count as numbers:
        // ttyS2 precedes ttyS10, which text order would turn round. The names tty1 and ttyUSBx are
        // left out.
        const QStringList expected{dir.filePath("ttyACM0"), dir.filePath("ttyACM1"),
                                   dir.filePath("ttyUSB0"), dir.filePath("ttyS2"),
                                   dir.filePath("ttyS10")};
        QCOMPARE(platform::systemSerialDevices(dir.path()), expected);
        QCOMPARE(platform::comNumberFromName("COM3"), 3);
        QCOMPARE(platform::comNumberFromName("COMx"), 0);
    }

    // A permission error has two causes, a lock held by another program and missing rights to the
    // device, and deviceAccessible tells them apart. Only the first replaces the driver's text;
    // the other rows expect it unchanged.
    void openFailuresAreToldForWhatTheyAre_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("deviceAccessible");
        QTest::addColumn<QString>("told");
        const QString lock = QStringLiteral("Permission error while locking the device");
        QTest::newRow("held through its lock")
            << int(QSerialPort::PermissionError) << true
            << "Device or resource busy (another program holds the port)";
        QTest::newRow("device not ours to open")
            << int(QSerialPort::PermissionError) << false << lock;
        QTest::newRow("other errors as they are")
            << int(QSerialPort::DeviceNotFoundError) << true << lock;
    }
    void openFailuresAreToldForWhatTheyAre()
    {
        QFETCH(int, error);
        QFETCH(bool, deviceAccessible);
        QFETCH(QString, told);
        QCOMPARE(platform::openFailureReason(QSerialPort::SerialPortError(error),
                                             "Permission error while locking the device",
                                             deviceAccessible),
                 told);
    }

    // Number 1 is the simulator, 2 a path that does not exist, 3 lies beyond the end of the list,
    // and 0 is refused whatever the list holds.
    void portTestOpensOnlyFreeExistingDevices()
    {
        port->setDeviceLister([this] {
            return QStringList{sim->devicePath(), "/dev/nonexistent-tty"};
        });
        QVERIFY(port->portTest(1));
        QVERIFY(!port->portTest(0));
        QVERIFY(!port->portTest(2));
        QVERIFY(!port->portTest(3));
        // A second port opens the same terminal and holds it exclusively, so number 1, which
        // passed above, now has to fail.
        TComPort holder;
        holder.setDeviceLister([this] { return QStringList{sim->devicePath()}; });
        holder.setComNumber(1);
        holder.open();
        QVERIFY(!port->portTest(1));
    }

    // Bytes in front of a line feed come before its trigger; the line feed opens the next batch.
    void eventsFollowTheStreamOrder_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QStringList>("events");
        // The first a4 is "one" with its carriage return, d1 is the line feed's trigger, and the
        // second a4 is that line feed together with "two".
        QTest::newRow("line and a half")
            << QList<QByteArray>{"one\r\ntwo"} << QStringList{"a4", "d1", "a4"};
        // Nothing stands in front of the first line feed, so d1 comes without an announcement of
        // zero bytes. The first a1 is that line feed, announced before the second one triggers.
        QTest::newRow("line feeds alone")
            << QList<QByteArray>{"\n\n"} << QStringList{"d1", "a1", "d1", "a1"};
        // Text without a trigger character is announced as it is read and not held back until the
        // line is complete.
        QTest::newRow("line over three reads")
            << QList<QByteArray>{"he", "llo\r", "\n"} << QStringList{"a2", "a4", "d1", "a1"};
    }
    void eventsFollowTheStreamOrder()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QStringList, events);
        openOnSimulator();
        // The expected events spell the handle out as d1, so the first handle given has to be 1.
        QCOMPARE(port->addDataTrigger("\n"), quint16(1));
        EventLog log;
        log.attach(*port);
        QByteArray all;
        for (const QByteArray &chunk : chunks) {
            sim->send(chunk);
            all += chunk;
            // Waiting here keeps the terminal from joining two chunks into one read: "he" and
            // "llo\r" read together would give a6 instead of a2 and a4.
            QTRY_COMPARE(log.read, all); // one read per chunk
        }
        QTRY_COMPARE(log.events, events);
        QCOMPARE(log.read, all);
    }

    void linesReadAfterAPauseOrAReopenArriveWholeAndInOrder()
    {
        openOnSimulator();
        port->addDataTrigger("\n");
        EventLog log;
        log.attach(*port);
        QByteArray all;
        // One by one, as a board prints them, then more at once than a light read takes.
        for (int i = 0; i < 20; ++i) {
            all += "line " + QByteArray::number(i) + "\r\n";
            // all holds the whole stream so far; cutting it at the last "line " sends just the
            // line added above.
            sim->send(all.mid(all.lastIndexOf("line ")));
            // 2 ms is shorter than the read pause of 10 ms, so lines can arrive while the port is
            // not reading.
            QTest::qWait(2);
        }
        // 4 * 1024 = 4096 bytes, so the flood with its line feed is one byte more than InSize.
        const QByteArray flood(4 * TComPort::LightReadBytes, 'f');
        sim->send(flood + "\n");
        all += flood + "\n";
        QTRY_COMPARE(log.read, all);
        // Closed and opened again while the port is not watched: the next line is read as ever.
        sim->send("x\n");
        QTRY_COMPARE(log.read, all + "x\n");
        // The two bytes just read count as a light read, so this close can fall into the pause
        // they started. The pause must not outlast it, or "y" would not be read after the open.
        port->close();
        port->open();
        sim->send("y\n");
        QTRY_COMPARE(log.read, all + "x\ny\n");
    }

    void triggersSurviveReopenAndRemovalNeedsAnOpenPort()
    {
        openOnSimulator();
        const quint16 first = port->addDataTrigger("\n");
        port->close();
        port->removeTrigger(first); // ignored: the port is closed
        port->open();
        // The same character may be registered twice and gets a second handle.
        const quint16 second = port->addDataTrigger("\n");
        QVERIFY(second != first);
        EventLog log;
        log.attach(*port);
        sim->send("x\n");
        // One line feed raises both handles, the older one first, between the announcement of "x"
        // and that of the line feed itself. The first handle still fires because its removal on
        // the closed port did nothing.
        QTRY_COMPARE(log.events, (QStringList{"a1", QStringLiteral("d%1").arg(first),
                                              QStringLiteral("d%1").arg(second), "a1"}));
        port->removeTrigger(first);
        log.events.clear();
        sim->send("y\n");
        QTRY_COMPARE(log.events, (QStringList{"a1", QStringLiteral("d%1").arg(second), "a1"}));
    }

    void writeIsRefusedWholeWhenItDoesNotFit()
    {
        openOnSimulator();
        sim->setReading(false);
        // 4097 bytes do not fit even an empty queue, and no part of them may stay behind.
        QVERIFY_THROWS_EXCEPTION(EComPort, port->writeStr(QByteArray(TComPort::OutSize + 1, 'x')));
        QCOMPARE(port->outputCount(), quint16(0));
        // A board that does not read lets the driver's buffer fill; then our queue grows.
        const QByteArray block(1000, 'b');
        // The loop ends when another 1000 bytes no longer fit, that is with more than 3096
        // waiting, so the next block is bound to be refused. The short wait in each round lets the
        // event loop pass output on to the driver.
        while (port->outputCount() + block.size() <= TComPort::OutSize) {
            port->writeStr(block);
            QTest::qWait(20);
        }
        const quint16 waiting = port->outputCount();
        QVERIFY(waiting > 0);
        QVERIFY_THROWS_EXCEPTION(EComPort, port->writeStr(block));
        QCOMPARE(port->outputCount(), waiting);
        // With 3500 bytes waiting, for example, this writes 596 and reaches the limit of 4096
        // exactly, which still has to be accepted.
        port->writeStr(QByteArray(TComPort::OutSize - waiting, 'f')); // exactly the free space
        QCOMPARE(port->outputCount(), quint16(TComPort::OutSize));
        const qsizetype before = sim->received().size();
        sim->setReading(true);
        QTRY_COMPARE(port->outputCount(), quint16(0));
        // The last write is the only one made of "f", so finding it complete at the end shows that
        // it went out whole and behind the earlier blocks.
        QTRY_VERIFY(sim->received().endsWith(QByteArray(TComPort::OutSize - waiting, 'f')));
        QVERIFY(sim->received().size() > before);
    }

    void writeOpensAClosedPortOrFails()
    {
        port->setDeviceLister([this] { return QStringList{sim->devicePath()}; });
        port->setComNumber(1);
        QCOMPARE(port->outputCount(), quint16(0));
        port->writeStr("u\n");
        QVERIFY(port->isOpen());
        QTRY_COMPARE(sim->received(), QByteArray("u\n"));

        port->close();
        // The list holds one device, so number 2 names none: the write must throw and leave the
        // port closed. The number can be changed only because the port was closed first.
        port->setComNumber(2);
        QVERIFY_THROWS_EXCEPTION(EComPort, port->writeStr("u\n"));
        QVERIFY(!port->isOpen());
    }

    void withoutANumberTheUserIsAskedForOne()
    {
        port->setDeviceLister([this] { return QStringList{sim->devicePath()}; });
        QStringList offered;
        // Has to be set up before the write, because writeStr does not return until the dialog is
        // answered.
        platform::testing::whenModalAppears([&offered](QWidget *modal) {
            auto *form = qobject_cast<platform::TComSelectForm *>(modal);
            QVERIFY(form != nullptr);
            QCOMPARE(form->windowTitle(), QStringLiteral("Select Port"));
            for (int i = 0; i < form->portBox()->count(); ++i)
                offered << form->portBox()->itemText(i);
            // Accepted without touching the box: the form preselects its first entry, which is
            // COM1.
            form->accept();
        });
        QSignalSpy chosen(port.get(), &TComPort::portChosen);
        port->writeStr("n\n");
        QCOMPARE(offered, QStringList{"COM1"});
        QCOMPARE(port->comNumber(), 1);
        QCOMPARE(chosen.size(), 1); // the owner hears of it, to treat it as its own choice
        QCOMPARE(chosen.first().at(0).value<QList<int>>(), QList<int>{1});
        QCOMPARE(chosen.first().at(1).toInt(), 1);
        QTRY_COMPARE(sim->received(), QByteArray("n\n"));

        port->close();
        // Back to no number, so the next write asks again. Closing the dialog is no choice, and
        // the write must throw instead of opening anything.
        port->setComNumber(0);
        platform::testing::whenModalAppears([](QWidget *modal) { modal->close(); });
        QVERIFY_THROWS_EXCEPTION(EComPort, port->writeStr("n\n"));
        QVERIFY(!port->isOpen());
    }

    void baudChangesTheOpenLineAtOnce()
    {
        openOnSimulator();
        // 9600 is the port's own default, as the test has set no rate yet. The new rate is
        // compared without waiting, since setBaud has to reach the open terminal before it
        // returns.
        QCOMPARE(sim->lineBaud(), 9600);
        port->setBaud(115200);
        QCOMPARE(sim->lineBaud(), 115200);
    }

    void aVanishedDeviceClosesThePortOnce_data()
    {
        QTest::addColumn<bool>("nodeStays");
        QTest::addColumn<QString>("reason");
        QTest::newRow("device removed") << false << "the device was removed";
        // The device is still there, but its line was hung up under us.
        QTest::newRow("line hung up") << true << "the line was hung up";
    }
    void aVanishedDeviceClosesThePortOnce()
    {
        QFETCH(bool, nodeStays);
        QFETCH(QString, reason);
        openOnSimulator();
        QSignalSpy lost(port.get(), &TComPort::portLost);
        QSignalSpy closed(port.get(), &TComPort::closed);
        // TIOCVHANGUP ends the line for everyone who has it open but leaves the device node in
        // place, while the simulator's hangUp takes the terminal away. O_NOCTTY keeps this
        // terminal from becoming the test's own controlling terminal.
        if (nodeStays) {
            const int line =
                ::open(sim->devicePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            QVERIFY(line >= 0);
            const bool hungUp = ::ioctl(line, TIOCVHANGUP) == 0;
            ::close(line);
            if (!hungUp)
                QSKIP("hanging up a terminal needs CAP_SYS_ADMIN");
        } else {
            sim->hangUp();
        }
        QTRY_COMPARE(lost.size(), 1);
        // The driver's own error text is a leftover of some earlier call here.
        QCOMPARE(lost.first().first().toString(),
                 "COM1 (" + sim->devicePath() + ") is no longer available: " + reason);
        QVERIFY(!port->isOpen());
        QCOMPARE(closed.size(), 1);
        // Leaves time for further errors from the dead line, which must not report the loss a
        // second time.
        QTest::qWait(100);
        QCOMPARE(lost.size(), 1);
    }

    // Serial number, vendor and product must all match, and exactly one device present may carry
    // them. An empty path in the last column means that nothing was proven.
    void onlyOneDeviceOfTheSameIdentityIsProven_data()
    {
        QTest::addColumn<DeviceIdentity>("remembered");
        QTest::addColumn<QList<PresentDevice>>("present");
        QTest::addColumn<QString>("proven");
        const DeviceIdentity noSerial{QString(), 0x1a86, 0x7523};
        const DeviceIdentity otherVendor{Board1.serialNumber, 0x1234, 0x0043};
        const DeviceIdentity otherProduct{Board1.serialNumber, 0x2341, 0x0001};
        const DeviceIdentity otherSerial{QStringLiteral("95734323231351E0A1C1"), 0x2341, 0x0043};
        QTest::newRow("same board")
            << Board1 << QList<PresentDevice>{{"/dev/ttyS0", {}}, {"/dev/ttyACM0", Board1}}
            << "/dev/ttyACM0";
        // Told by what it is, not by its name: a later reopen may follow it.
        QTest::newRow("same board, another name")
            << Board1 << QList<PresentDevice>{{"/dev/ttyACM1", Board1}} << "/dev/ttyACM1";
        QTest::newRow("another board of its kind")
            << Board1 << QList<PresentDevice>{{"/dev/ttyACM0", otherSerial}} << "";
        QTest::newRow("same serial, other vendor")
            << Board1 << QList<PresentDevice>{{"/dev/ttyACM0", otherVendor}} << "";
        QTest::newRow("same serial, other product")
            << Board1 << QList<PresentDevice>{{"/dev/ttyACM0", otherProduct}} << "";
        // With two matches there is no telling which one was lost, so neither is taken, not even
        // the first.
        QTest::newRow("two claim it")
            << Board1 << QList<PresentDevice>{{"/dev/ttyACM0", Board1}, {"/dev/ttyACM1", Board1}}
            << "";
        QTest::newRow("gone") << Board1 << QList<PresentDevice>{} << "";
        // Alike in everything they have, which is not enough.
        QTest::newRow("no serial number")
            << noSerial << QList<PresentDevice>{{"/dev/ttyUSB0", noSerial}} << "";
        QTest::newRow("nothing known, as of a terminal")
            << DeviceIdentity{} << QList<PresentDevice>{{"/dev/pts/0", {}}} << "";
    }
    void onlyOneDeviceOfTheSameIdentityIsProven()
    {
        QFETCH(DeviceIdentity, remembered);
        QFETCH(QList<PresentDevice>, present);
        QFETCH(QString, proven);
        QCOMPARE(platform::provenDevicePath(remembered, present), proven);
    }

    // The board goes away and another terminal takes its name. Whether a write may open the port
    // again by itself depends on what udev said of the device then and says of the one there now.
    void aWriteAfterALossOpensOnlyTheProvenSameDevice_data()
    {
        QTest::addColumn<DeviceIdentity>("before");
        QTest::addColumn<DeviceIdentity>("now");
        QTest::addColumn<bool>("reopens");
        QTest::newRow("a terminal proves nothing") << DeviceIdentity{} << DeviceIdentity{} << false;
        QTest::newRow("same USB board back") << Board1 << Board1 << true;
        QTest::newRow("another USB board of its kind")
            << Board1 << DeviceIdentity{"another", Board1.vendorId, Board1.productId} << false;
        QTest::newRow("a board without serial number")
            << DeviceIdentity{QString(), 0x1a86, 0x7523}
            << DeviceIdentity{QString(), 0x1a86, 0x7523} << false;
    }
    void aWriteAfterALossOpensOnlyTheProvenSameDevice()
    {
        QFETCH(DeviceIdentity, before);
        QFETCH(DeviceIdentity, now);
        QFETCH(bool, reopens);
        const QString path = sim->devicePath();
        // Shared with the lister, so that changing the list later changes what udev seems to say,
        // and so that the lister can outlive this function along with the port.
        auto present = std::make_shared<QList<PresentDevice>>();
        *present = {{path, before}};
        // Set before the open, because that is when the port remembers the identity of what it
        // opens.
        port->setPresentDeviceLister([present] { return *present; });
        openOnSimulator();
        QSignalSpy lost(port.get(), &TComPort::portLost);
        sim->hangUp();
        QTRY_COMPARE(lost.size(), 1);
        // Puts a new board on the terminal just freed, under the same path. Another process can be
        // quicker to take it, and then there is nothing to test.
        auto next = boardReusing(path, [] { return makeBoard(); });
        if (!next)
            QSKIP("another program took the freed terminal");
        *present = {{path, now}};

        if (reopens) {
            port->writeStr("r\n");
            QVERIFY(port->isOpen());
            QTRY_COMPARE(next->received(), QByteArray("r\n"));
            return;
        }
        try {
            port->writeStr("r\n");
            QFAIL("the write went to whatever took the name");
        } catch (const EComPort &error) {
            QCOMPARE(QString::fromUtf8(error.what()),
                     "COM1 (" + path +
                         ") was lost, and the device now under its name may be another one: "
                         "choose the port again to open it");
        }
        QVERIFY(!port->isOpen());
        QVERIFY_THROWS_EXCEPTION(EComPort, port->writeStr("r\n")); // asking again is no choice
        // Gives stray bytes time to arrive before checking that the refused writes sent none.
        QTest::qWait(50);
        QVERIFY(next->received().isEmpty());

        port->open(); // chosen by the user: that opens whatever is there
        port->writeStr("r\n");
        QTRY_COMPARE(next->received(), QByteArray("r\n"));
        port->close(); // closed on request, not lost: a write opens it again as before
        port->writeStr("u\n");
        QTRY_COMPARE(next->received(), QByteArray("r\nu\n"));
    }

    // Right after plugging, something else may hold the device (a modem manager probing it):
    // the port tries again until it is free.
    void aReturningDeviceHeldBySomeoneElseIsTriedAgain()
    {
        auto present = std::make_shared<QList<PresentDevice>>();
        *present = {{sim->devicePath(), Board1}};
        auto listed = std::make_shared<QStringList>(QStringList{sim->devicePath()});
        port->setPresentDeviceLister([present] { return *present; });
        port->setDeviceLister([listed] { return *listed; });
        port->setComNumber(1);
        port->open();
        port->setReopenWhenBack(true);
        QSignalSpy lost(port.get(), &TComPort::portLost);
        QSignalSpy reopened(port.get(), &TComPort::portReopened);
        QSignalSpy failed(port.get(), &TComPort::reopenFailed);

        // A second terminal plays the board after its return. It is held open before the identity
        // moves to it, so that no attempt can find it free too early.
        auto back = makeBoard();
        QSerialPort prober;
        prober.setPortName(back->devicePath());
        QVERIFY(prober.open(QIODevice::ReadWrite));
        sim->hangUp();
        QTRY_COMPARE(lost.size(), 1);
        // Listed behind the old path, so the board returns under another name, and the port has to
        // list the devices afresh to find its number.
        listed->append(back->devicePath());
        *present = {{back->devicePath(), Board1}};
        // 4 * 250 = 1000 ms leaves room for several failed attempts yet stays well below the 10000
        // ms after which the watch gives up and raises reopenFailed.
        QTest::qWait(4 * TComPort::ReturnPollMs);
        QVERIFY(!port->isOpen());
        prober.close();
        QTRY_COMPARE(reopened.size(), 1);
        QCOMPARE(reopened.first().at(1).toString(), back->devicePath());
        QVERIFY(failed.isEmpty());
        port->writeStr("u\n");
        QTRY_COMPARE(back->received(), QByteArray("u\n"));
    }

    // A line hung up under a device that stays is no return: reopened at once, it could hang
    // up again without end. Only after the device was seen gone does it count as back.
    void aHungUpLineIsReopenedOnlyAfterItsDeviceWent()
    {
        auto present = std::make_shared<QList<PresentDevice>>();
        *present = {{sim->devicePath(), Board1}};
        port->setPresentDeviceLister([present] { return *present; });
        openOnSimulator();
        port->setReopenWhenBack(true);
        QSignalSpy lost(port.get(), &TComPort::portLost);
        QSignalSpy reopened(port.get(), &TComPort::portReopened);
        const int line =
            ::open(sim->devicePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(line >= 0);
        const bool hungUp = ::ioctl(line, TIOCVHANGUP) == 0;
        ::close(line);
        if (!hungUp)
            QSKIP("hanging up a terminal needs CAP_SYS_ADMIN");
        QTRY_COMPARE(lost.size(), 1);
        // Four polls pass with the device listed all the time, and none of them may reopen the
        // port.
        QTest::qWait(4 * TComPort::ReturnPollMs);
        QCOMPARE(reopened.size(), 0);

        const QList<PresentDevice> stays = *present;
        present->clear(); // unplugged
        // The gap has to last over at least one poll of 250 ms. One that opened and closed between
        // two polls would go unseen, and the port would go on waiting.
        QTest::qWait(2 * TComPort::ReturnPollMs);
        *present = stays; // and plugged in again
        QTRY_COMPARE(reopened.size(), 1);
        QVERIFY(port->isOpen());
    }

    void aWriteAfterALossSaysWhenNothingIsBack()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath(QStringLiteral("ttyACM0"));
        // The port opens the terminal through a link, so the test itself decides when the device
        // name disappears.
        QVERIFY(QFile::link(sim->devicePath(), link));
        port->setDeviceLister([link] { return QStringList{link}; });
        port->setComNumber(1);
        port->open();
        QSignalSpy lost(port.get(), &TComPort::portLost);
        sim->hangUp();
        // Nothing is left under the name, so the write has to say that the device is not back, not
        // that another one may have taken its place.
        QFile::remove(link);
        QTRY_COMPARE(lost.size(), 1);
        try {
            port->writeStr("r\n");
            QFAIL("a write opened something");
        } catch (const EComPort &error) {
            QCOMPARE(QString::fromUtf8(error.what()),
                     "COM1 (" + link +
                         ") was lost and is not back: choose the port again once it is");
        }
        // Another number chosen is the user's choice too; it opens by name as any other port.
        const auto other = makeBoard();
        port->setDeviceLister([link, &other] { return QStringList{link, other->devicePath()}; });
        // Setting another number makes the port forget the lost device, so the write below needs
        // no proof of identity.
        port->setComNumber(2);
        port->writeStr("n\n");
        QTRY_COMPARE(other->received(), QByteArray("n\n"));
    }

    void lampsFollowTrafficAndStayDarkWithoutModemLines()
    {
        // Declared before the controller, which keeps plain pointers to them and therefore has to
        // be destroyed first.
        platform::TStatusLight txd, dsr, cts, dcd, rxd;
        dsr.setLit(true); // monitoring starts from dark
        platform::TStatusLightController controller;
        controller.setComPort(port.get());
        controller.setLights({&txd, &dsr, &cts, &dcd, &rxd});
        controller.setMonitoring(true); // before the open: waits for it
        openOnSimulator();
        QVERIFY(!dsr.lit());
        QVERIFY(!port->modemLines().has_value());

        port->addDataTrigger("\n");
        bool rxdLitOnArrival = false;
        // The port raises bytesArrived before triggerAvail, so the lamp must already be lit in
        // here. The flag keeps that, since the lamp may be dark again when the test looks. Reading
        // the bytes matters too: the lamp goes out only once inputCount is 0.
        connect(port.get(), &TComPort::triggerAvail, this, [&](quint16 count) {
            rxdLitOnArrival = rxd.lit();
            for (quint16 i = 0; i < count; ++i)
                port->readChar();
        });
        sim->send("hello\n");
        QTRY_VERIFY(rxdLitOnArrival);
        QTRY_VERIFY(!rxd.lit());

        port->writeStr("u\n");
        // No waiting here: the write itself raises bytesQueued, which lights the lamp. It goes
        // dark on a timer tick after the output has drained.
        QVERIFY(txd.lit());
        QTRY_VERIFY(!txd.lit());
        QVERIFY(!dsr.lit() && !cts.lit() && !dcd.lit());

        port->writeStr("u\n");
        port->close();
        // The closed signal stops the controller and darkens the lamps at once, whether or not the
        // last write was sent.
        QVERIFY(!txd.lit());
    }

    void aLampBlinkIsDrawnEvenWhenItEndsBeforeTheRepaint()
    {
        QWidget window;
        window.resize(60, 30);
        platform::TStatusLight lamp(&window);
        lamp.setLitColor(Qt::red);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Reads the colour from the screen, because lit() tells the state and not what was drawn.
        // The lamp covers 0 to 12 both ways in the window's corner, so (6, 6) is its middle, clear
        // of the border.
        const auto shown = [&] {
            return window.screen()->grabWindow(window.winId()).toImage().pixelColor(6, 6);
        };
        // Seen dark first, so that any red found later can come only from the blink.
        QTRY_COMPARE(shown(), QColor(Qt::black));

        // Lit and out again within one pass of the event loop: drawn lit once, then dark.
        lamp.setLit(true);
        // Clears the state but not the note that the lamp was lit since it was last drawn. The
        // next paint therefore uses the lit colour and asks for one more to show it dark.
        lamp.setLit(false);
        QVERIFY(QTest::qWaitFor([&] { return shown() == QColor(Qt::red); }, 1000));
        QTRY_COMPARE(shown(), QColor(Qt::black));
        QVERIFY(!lamp.lit());
    }
};

// Supplies main with the application object the widgets need. The include below brings in the moc
// code, without which a Q_OBJECT class defined in a source file would not link.
QTEST_MAIN(TestComPort)
#include "tst_comport.moc"
