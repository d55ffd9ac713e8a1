// The port waiting for its lost device to come back, against devices udev describes but that do
// not exist: umockdev (this program runs under umockdev-wrapper) fakes sysfs, the udev
// properties and the plug events that QSerialPortInfo reads. Each fake tty names a real
// pseudo-terminal as its node, played by the board simulator, so the reopen is a real open.
// Before any Qt header: glib names a member "signals", which Qt defines as a keyword.
#include <umockdev.h>

#include "board_sim/BoardSimulator.h"
#include "serial/ComPort.h"
#include "serial/testing/BoardFixture.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using board_sim::BoardSimulator;
using platform::TComPort;
using platform::testing::makeBoard;

namespace {

const char *const Serial = "85734323231351E0A1C1";

// One USB socket of the machine, and the boards plugged into it over time.
class FakeUdev {
public:
    FakeUdev() : m_bed(umockdev_testbed_new()) {}
    ~FakeUdev() { g_object_unref(m_bed); }
    FakeUdev(const FakeUdev &) = delete;
    FakeUdev &operator=(const FakeUdev &) = delete;

    // A board of the Uno's kind on `socket` ("1-1"), whose tty is `name` with `node` as its
    // device node; no serial number when `serial` is null. Returns the tty's sysfs path.
    QString plug(const char *socket, const char *name, const QString &node, const char *serial)
    {
        const QByteArray devName = node.toLocal8Bit();
        gchar *usb = umockdev_testbed_add_device(m_bed, "usb", socket, nullptr, "idVendor", "2341",
                                                 "idProduct", "0043", nullptr, nullptr);
        gchar *tty = serial != nullptr
                         ? umockdev_testbed_add_device(m_bed, "tty", name, usb, nullptr, "DEVNAME",
                                                       devName.constData(), "ID_VENDOR_ID", "2341",
                                                       "ID_MODEL_ID", "0043", "ID_SERIAL_SHORT",
                                                       serial, nullptr)
                         : umockdev_testbed_add_device(m_bed, "tty", name, usb, nullptr, "DEVNAME",
                                                       devName.constData(), "ID_VENDOR_ID", "2341",
                                                       "ID_MODEL_ID", "0043", nullptr);
        umockdev_testbed_uevent(m_bed, tty, "add");
        const QString path = QString::fromUtf8(tty);
        g_free(usb);
        g_free(tty);
        return path;
    }
    void unplug(const QString &ttyPath)
    {
        const QByteArray path = ttyPath.toUtf8();
        umockdev_testbed_uevent(m_bed, path.constData(), "remove");
        umockdev_testbed_remove_device(m_bed, path.constData());
        // The socket's own device goes with its board.
        const QByteArray usb = path.left(path.lastIndexOf('/'));
        umockdev_testbed_remove_device(m_bed, usb.constData());
    }

private:
    UMockdevTestbed *m_bed;
};

} // namespace

class TestComPortUdev : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariable("LD_PRELOAD").indexOf(QStringLiteral("umockdev")) < 0)
            QSKIP("runs under umockdev-wrapper only");
    }

    // The board on socket 1-1 as ttyACM0 is pulled; then comes back whatever the row says.
    void onlyTheProvenSameBoardIsReopened_data()
    {
        QTest::addColumn<bool>("hasSerial");
        QTest::addColumn<QString>("returning"); // serial numbers of the boards that come, by ","
        QTest::addColumn<bool>("reopened");
        QTest::newRow("same board back under another name")
            << true << "85734323231351E0A1C1" << true;
        QTest::newRow("another board of its kind on the same socket")
            << true << "95734323231351E0A1C1" << false;
        QTest::newRow("two boards claim its serial number")
            << true << "85734323231351E0A1C1,85734323231351E0A1C1" << false;
        QTest::newRow("a board without serial number") << false << "" << false;
    }
    void onlyTheProvenSameBoardIsReopened()
    {
        QFETCH(bool, hasSerial);
        QFETCH(QString, returning);
        QFETCH(bool, reopened);
        FakeUdev udev;
        auto first = makeBoard();
        const QString firstTty =
            udev.plug("1-1", "ttyACM0", first->devicePath(), hasSerial ? Serial : nullptr);

        // The devices behind the COM numbers, as the user's machine would list them.
        auto listed = std::make_shared<QStringList>(QStringList{first->devicePath()});
        TComPort port;
        port.setDeviceLister([listed] { return *listed; });
        port.setReopenWhenBack(true);
        port.setComNumber(1);
        port.open();
        const quint16 line = port.addDataTrigger("\n");
        QSignalSpy lost(&port, &TComPort::portLost);
        QSignalSpy back(&port, &TComPort::portReopened);
        QSignalSpy lines(&port, &TComPort::triggerData);

        // Made while the first is still there, so that none gets its terminal's name: a board
        // back under its old name would prove nothing about names.
        std::vector<std::unique_ptr<BoardSimulator>> boards;
        QStringList ttys;
        const QStringList serials = returning.split(QLatin1Char(','), Qt::SkipEmptyParts);
        if (!hasSerial)
            boards.push_back(makeBoard()); // the same board, which nothing tells from another
        for (qsizetype i = 0; i < serials.size(); ++i)
            boards.push_back(makeBoard());

        first->hangUp();
        udev.unplug(firstTty);
        QTRY_COMPARE(lost.size(), 1);
        for (std::size_t i = 0; i < boards.size(); ++i) {
            const QByteArray serial = i < std::size_t(serials.size())
                                          ? serials.at(qsizetype(i)).toLatin1()
                                          : QByteArray();
            const QByteArray socket = i == 0 ? "1-1" : "1-2";
            const QByteArray name = "ttyACM" + QByteArray::number(qsizetype(i) + 1);
            ttys.append(udev.plug(socket.constData(), name.constData(), boards[i]->devicePath(),
                                  serial.isEmpty() ? nullptr : serial.constData()));
            listed->append(boards[i]->devicePath());
        }

        if (!reopened) {
            QTest::qWait(4 * TComPort::ReturnPollMs);
            QVERIFY(!port.isOpen());
            QCOMPARE(back.size(), 0);
            return;
        }
        QTRY_COMPARE(back.size(), 1);
        QVERIFY(port.isOpen());
        const BoardSimulator &board = *boards.front();
        // The number its terminal has in the list taken afresh, behind the gone one's.
        QCOMPARE(back.first().at(0).toInt(), 2);
        QCOMPARE(back.first().at(1).toString(), board.devicePath());
        QCOMPARE(back.first().at(2).toString(), QString::fromLatin1(Serial));
        port.writeStr("u\n");
        QTRY_COMPARE(board.received(), QByteArray("u\n"));
        // With its line trigger: the answer arrives as a line.
        QTRY_VERIFY(!lines.isEmpty());
        QCOMPARE(lines.first().first().value<quint16>(), line);
    }
};

QTEST_MAIN(TestComPortUdev)
#include "tst_comport_udev.moc"
