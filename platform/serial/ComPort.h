#pragma once

#include "ComDevices.h"
#include "ReturnWatch.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSerialPort>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <optional>
#include <stdexcept>

namespace platform {

// What the port component reports when it cannot do what it was asked.
class EComPort : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Modem input lines as the driver reports them.
struct ModemLines {
    bool dsr = false;
    bool cts = false;
    bool dcd = false;
};

// A serial port on QSerialPort, 8N1 without flow control, that hands received text to its owner
// as two events on the GUI thread: "bytes available" (read them with readChar) and "a trigger
// character arrived". The bytes in front of a trigger character are announced before its
// trigger event; the character itself opens the next announcement.
class TComPort : public QObject {
    Q_OBJECT
public:
    static constexpr int InSize = 4096;
    static constexpr int OutSize = 4096;
    static constexpr int MaxComNumber = 8; // the port dialog offers COM1 to COM8

    explicit TComPort(QObject *parent = nullptr);
    ~TComPort() override;

    // Which device each COM number names; the system's serial devices unless replaced. The list
    // is taken once and kept until refreshDevices: when a device goes away, the devices behind it
    // must not move up and answer to its number.
    void setDeviceLister(DeviceLister lister);
    void refreshDevices();
    QStringList devices() const;
    QString devicePath(int comNumber) const; // empty when the number names no device
    // Opens the device exclusively and closes it again; number 0 never passes.
    bool portTest(int comNumber) const;
    // What udev says of the devices plugged in; the system's unless replaced. Asked at every
    // open, to remember what was opened, and when a write would open a lost port again.
    void setPresentDeviceLister(PresentDeviceLister lister);

    int comNumber() const { return m_comNumber; }
    void setComNumber(int comNumber); // refused while open: the next open uses it
    int baud() const { return m_baud; }
    void setBaud(int baud); // at once on an open port

    bool autoOpen() const { return m_autoOpen; }
    void setAutoOpen(bool on) { m_autoOpen = on; }
    bool promptForPort() const { return m_promptForPort; }
    void setPromptForPort(bool on) { m_promptForPort = on; }
    // Kept as settings only: this component never writes a trace or a log.
    QString traceName = QStringLiteral("SERIAL.TRC");
    QString logName = QStringLiteral("SERIAL.LOG");

    // After a loss, the port opens again by itself once the very device lost is back, under
    // whatever name, when udev proves it the same one (see provenDevicePath); a device that
    // proves nothing is never waited for. Off unless set.
    bool reopenWhenBack() const { return m_returnWatch.reopenWhenBack(); }
    void setReopenWhenBack(bool on) { m_returnWatch.setReopenWhenBack(on); }
    // How often the devices are looked at while waiting, and how long a device that is back
    // but would not open (a modem manager probing it, udev not done with its permissions) is
    // tried again.
    static constexpr int ReturnPollMs = TReturnWatch::ReturnPollMs;
    static constexpr int ReopenRetryMs = TReturnWatch::ReopenRetryMs;
    // After a read of at most LightReadBytes the port is read again only after ReadPauseMs;
    // see pauseAfterLightRead.
    static constexpr int ReadPauseMs = 10;
    static constexpr qsizetype LightReadBytes = 1024;

    bool isOpen() const;
    // Opening on request is the user's choice, and opens whatever the number names now.
    void setOpen(bool open);
    void open();
    void close();

    // Queued behind everything written before; refused whole when it does not fit. A closed
    // port is opened first, but after its device was lost only when the device under its name
    // is proven to be the same one; otherwise the write is refused and the user must choose
    // the port again.
    void writeStr(const QByteArray &text);
    // Written but not yet sent: our queue plus what the driver still holds.
    quint16 outputCount() const;
    // Announced by a data-available event and not read yet.
    quint16 inputCount() const;
    char readChar();

    // A trigger is one character, matched exactly. Handles survive a close and the next open.
    quint16 addDataTrigger(const QByteArray &text);
    void removeTrigger(quint16 handle); // does nothing while the port is closed

    // Empty when the device has no modem lines (a pseudo-terminal) or the port is closed.
    std::optional<ModemLines> modemLines() const;

signals:
    void triggerAvail(quint16 count);
    void triggerData(quint16 handle);
    // For the lamps: raised before the matching event above or after a write was queued.
    void bytesArrived();
    void bytesQueued();
    // Some output reached the driver.
    void outputProgress();
    void opened();
    void closed();
    // The device went away while open; the port is closed already.
    void portLost(const QString &message);
    // An open without a port number asked the user, who chose `comNumber` among `offered`; the
    // port is open now. The devices were listed afresh for the question.
    void portChosen(const QList<int> &offered, int comNumber);
    // The lost device came back and the port is open on it again, as `comNumber`; the devices
    // were listed afresh to name it.
    void portReopened(int comNumber, const QString &path, const QString &serialNumber);
    // The lost device came back but did not open within the retry time; the port waits for it
    // to come back once more.
    void reopenFailed(const QString &message);

private:
    void openDevice(const QString &path);
    void refuseUnlessSameDevice() const;
    QList<PresentDevice> presentDevices() const;
    void readIncoming();
    void pauseAfterLightRead(qsizetype bytes);
    void resumeReading();
    void deliver();
    void announce(qsizetype count);
    void raiseTrigger(char character);
    void handleError(QSerialPort::SerialPortError error);
    bool lineIsGone() const;
    QString lossReason() const;
    void loseDevice();
    int promptForComNumber(QList<int> &offered);
    std::optional<QString> reopenAt(const QString &node);

    QSerialPort m_serial;
    QPointer<QSocketNotifier> m_pausedNotifier; // QSerialPort's own, while a read pause lasts
    QTimer m_readPause;
    DeviceLister m_lister;
    mutable std::optional<QStringList> m_devices; // taken at first use
    PresentDeviceLister m_presentLister;
    int m_comNumber = 0;
    QString m_openPath;
    DeviceIdentity m_openIdentity;
    TReturnWatch m_returnWatch; // the device lost while open, and the wait for its return
    int m_baud = 9600;
    bool m_autoOpen = true;
    bool m_promptForPort = true;

    QMap<quint16, char> m_triggers;
    quint16 m_lastHandle = 0;

    QByteArray m_pending;         // received, not yet announced
    bool m_headTriggered = false; // m_pending starts with a trigger character already raised
    QByteArray m_readable;        // announced, not yet read
    qsizetype m_readPos = 0;
    bool m_delivering = false;
    bool m_losing = false;
    QString m_lossError; // what the driver said when the loss was noticed
};

} // namespace platform
