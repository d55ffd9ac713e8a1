#include "ComPort.h"

#include "ComSelectForm.h"
#include "gui/Guard.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSocketNotifier>

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

namespace platform {

namespace {

// A handler that throws must not stop delivery of the events behind it, nor cross Qt's
// signal machinery; it gets the same error box as any other handler.
template <typename Emit> void raiseGuarded(Emit &&emitEvent)
{
    try {
        emitEvent();
    } catch (...) {
        showException(std::current_exception());
    }
}

QString describeDevice(int comNumber, const QString &path)
{
    return QStringLiteral("%1 (%2)").arg(comPortName(comNumber), path);
}

// udev names devices by their nodes; a link, such as one of /dev/serial/by-id, leads there.
QString deviceNode(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

} // namespace

TComPort::TComPort(QObject *parent)
    : QObject(parent), m_lister([] { return systemSerialDevices(); }),
      m_presentLister([] { return systemPresentDevices(); }),
      m_returnWatch({[this] { return isOpen(); }, [this] { return presentDevices(); },
                     [this](const QString &node) { return reopenAt(node); }})
{
    connect(&m_serial, &QSerialPort::readyRead, this, &TComPort::readIncoming);
    connect(&m_serial, &QSerialPort::bytesWritten, this, &TComPort::outputProgress);
    connect(&m_serial, &QSerialPort::errorOccurred, this, &TComPort::handleError);
    connect(&m_returnWatch, &TReturnWatch::reopenFailed, this, &TComPort::reopenFailed);
    m_readPause.setSingleShot(true);
    m_readPause.setInterval(ReadPauseMs);
    connect(&m_readPause, &QTimer::timeout, this, &TComPort::resumeReading);
}

TComPort::~TComPort()
{
    // Nobody listens any more: a close now must not reach half-destroyed owners.
    blockSignals(true);
    close();
}

void TComPort::setDeviceLister(DeviceLister lister)
{
    m_lister = std::move(lister);
    m_devices.reset();
}

void TComPort::refreshDevices()
{
    m_devices = m_lister ? m_lister() : QStringList{};
}

QStringList TComPort::devices() const
{
    if (!m_devices)
        m_devices = m_lister ? m_lister() : QStringList{};
    return *m_devices;
}

QString TComPort::devicePath(int comNumber) const
{
    const QStringList list = devices();
    if (comNumber < 1 || comNumber > list.size())
        return {};
    return list.at(comNumber - 1);
}

void TComPort::setPresentDeviceLister(PresentDeviceLister lister)
{
    m_presentLister = std::move(lister);
}

QList<PresentDevice> TComPort::presentDevices() const
{
    return m_presentLister ? m_presentLister() : QList<PresentDevice>{};
}

bool TComPort::portTest(int comNumber) const
{
    const QString path = devicePath(comNumber);
    if (path.isEmpty())
        return false;
    QSerialPort probe;
    probe.setPortName(path);
    const bool ok = probe.open(QIODevice::ReadWrite);
    probe.close();
    return ok;
}

void TComPort::setComNumber(int comNumber)
{
    if (isOpen())
        throw EComPort("The port number cannot be changed while the port is open");
    // Another number is a choice of the user's own: the lost device no longer stands behind it.
    if (m_returnWatch.lost() && m_returnWatch.lost()->comNumber != comNumber)
        m_returnWatch.forget();
    m_comNumber = comNumber;
}

void TComPort::setBaud(int baud)
{
    if (baud <= 0)
        throw EComPort(QStringLiteral("Invalid baud rate %1").arg(baud).toStdString());
    if (isOpen() && !m_serial.setBaudRate(baud)) {
        const QString reason = m_serial.errorString();
        m_serial.clearError();
        throw EComPort(
            QStringLiteral("Cannot set %1 baud: %2").arg(baud).arg(reason).toStdString());
    }
    m_baud = baud;
}

bool TComPort::isOpen() const
{
    return m_serial.isOpen();
}

void TComPort::setOpen(bool open)
{
    if (open)
        this->open();
    else
        close();
}

void TComPort::open()
{
    if (isOpen())
        return;
    QList<int> offered;
    const bool asked = m_comNumber == 0;
    if (asked) {
        if (!m_promptForPort)
            throw EComPort("No serial port is set");
        m_comNumber = promptForComNumber(offered);
    }
    try {
        const QString path = devicePath(m_comNumber);
        if (path.isEmpty())
            throw EComPort(
                QStringLiteral("%1 does not exist").arg(comPortName(m_comNumber)).toStdString());
        openDevice(path);
    } catch (...) {
        // A chosen port that would not open is no choice: the next open asks again.
        if (asked)
            m_comNumber = 0;
        throw;
    }
    if (asked)
        emit portChosen(offered, m_comNumber);
}

void TComPort::openDevice(const QString &path)
{
    m_serial.setPortName(path);
    m_openPath = path;
    m_serial.setBaudRate(m_baud);
    m_serial.setDataBits(QSerialPort::Data8);
    m_serial.setParity(QSerialPort::NoParity);
    m_serial.setStopBits(QSerialPort::OneStop);
    m_serial.setFlowControl(QSerialPort::NoFlowControl);
    m_serial.setReadBufferSize(InSize);
    if (!m_serial.open(QIODevice::ReadWrite)) {
        const QString reason =
            openFailureReason(m_serial.error(), m_serial.errorString(),
                              ::access(QFile::encodeName(path).constData(), R_OK | W_OK) == 0);
        m_serial.clearError();
        throw EComPort(QStringLiteral("Cannot open %1: %2")
                           .arg(describeDevice(m_comNumber, path), reason)
                           .toStdString());
    }
    // Raised directly: a pseudo-terminal has no modem lines, and that is no error worth a box.
    const int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(m_serial.handle(), TIOCMBIS, &lines);
    m_serial.clearError();
    m_pending.clear();
    m_readable.clear();
    m_readPos = 0;
    m_headTriggered = false;
    m_returnWatch.forget();
    // Taken now: once the device is gone, udev no longer knows what it was.
    m_openIdentity = identityAt(deviceNode(path), presentDevices());
    emit opened();
}

void TComPort::refuseUnlessSameDevice() const
{
    const QString path = devicePath(m_comNumber);
    const QString node = deviceNode(path);
    if (!node.isEmpty() &&
        provenDevicePath(m_returnWatch.lost()->identity, presentDevices()) == node)
        return;
    const QString device = describeDevice(m_comNumber, path);
    if (node.isEmpty())
        throw EComPort(QStringLiteral("%1 was lost and is not back: choose the port again once "
                                      "it is")
                           .arg(device)
                           .toStdString());
    throw EComPort(QStringLiteral("%1 was lost, and the device now under its name may be another "
                                  "one: choose the port again to open it")
                       .arg(device)
                       .toStdString());
}

void TComPort::close()
{
    if (!isOpen())
        return;
    m_readPause.stop();
    m_pausedNotifier = nullptr;
    m_serial.close();
    m_serial.clearError();
    m_pending.clear();
    m_readable.clear();
    m_readPos = 0;
    m_headTriggered = false;
    emit closed();
}

void TComPort::writeStr(const QByteArray &text)
{
    if (!isOpen()) {
        if (!m_autoOpen)
            throw EComPort("The port is not open");
        if (m_returnWatch.lost())
            refuseUnlessSameDevice();
        open();
    }
    const int free = OutSize - outputCount();
    if (text.size() > free)
        throw EComPort(QStringLiteral("Write of %1 bytes refused: %2 bytes free in the output "
                                      "buffer")
                           .arg(text.size())
                           .arg(std::max(free, 0))
                           .toStdString());
    if (text.isEmpty())
        return;
    if (m_serial.write(text) != text.size()) {
        const QString reason = m_serial.errorString();
        m_serial.clearError();
        throw EComPort(QStringLiteral("Write failed: %1").arg(reason).toStdString());
    }
    emit bytesQueued();
}

quint16 TComPort::outputCount() const
{
    if (!isOpen())
        return 0;
    qint64 waiting = m_serial.bytesToWrite();
    int inDriver = 0;
    if (::ioctl(m_serial.handle(), TIOCOUTQ, &inDriver) == 0 && inDriver > 0)
        waiting += inDriver;
    return static_cast<quint16>(std::min<qint64>(waiting, 0xFFFF));
}

quint16 TComPort::inputCount() const
{
    return static_cast<quint16>(std::min<qsizetype>(m_readable.size() - m_readPos, 0xFFFF));
}

char TComPort::readChar()
{
    if (m_readPos >= m_readable.size())
        throw EComPort("No received character is waiting");
    return m_readable.at(m_readPos++);
}

quint16 TComPort::addDataTrigger(const QByteArray &text)
{
    if (text.size() != 1)
        throw EComPort("A data trigger is one character");
    do
        ++m_lastHandle;
    while (m_lastHandle == 0 || m_triggers.contains(m_lastHandle));
    m_triggers.insert(m_lastHandle, text.at(0));
    return m_lastHandle;
}

void TComPort::removeTrigger(quint16 handle)
{
    if (isOpen())
        m_triggers.remove(handle);
}

std::optional<ModemLines> TComPort::modemLines() const
{
    if (!isOpen())
        return std::nullopt;
    int status = 0;
    if (::ioctl(m_serial.handle(), TIOCMGET, &status) != 0)
        return std::nullopt;
    return ModemLines{(status & TIOCM_DSR) != 0, (status & TIOCM_CTS) != 0,
                      (status & TIOCM_CD) != 0};
}

void TComPort::readIncoming()
{
    const QByteArray incoming = m_serial.readAll();
    m_pending += incoming;
    pauseAfterLightRead(incoming.size());
    deliver();
}

// A board that prints its readings line by line would wake the GUI thread for every line, and
// that wake costs more than the line. After a read of a few bytes the port is not watched for
// a moment, and what came meanwhile is read in one go: lines still reach the memo well inside
// its own wait before it shows them. A read of more (a flood, a file) is followed by the next
// at once, so the throughput stays the line's. The port's notifier is QSerialPort's own
// child; where it cannot be found, every read is at once as before.
void TComPort::pauseAfterLightRead(qsizetype bytes)
{
    if (bytes == 0 || bytes > LightReadBytes || m_readPause.isActive())
        return;
    // A port closed and opened again leaves its old notifier behind until the event loop
    // deletes it, disabled, maybe on the same descriptor number: only an enabled one is ours.
    const auto notifiers =
        m_serial.findChildren<QSocketNotifier *>(QString(), Qt::FindDirectChildrenOnly);
    for (QSocketNotifier *notifier : notifiers) {
        if (notifier->type() == QSocketNotifier::Read && notifier->isEnabled() &&
            notifier->socket() == m_serial.handle()) {
            notifier->setEnabled(false);
            m_pausedNotifier = notifier;
            m_readPause.start();
            return;
        }
    }
}

void TComPort::resumeReading()
{
    if (m_pausedNotifier)
        m_pausedNotifier->setEnabled(true);
    m_pausedNotifier = nullptr;
}

void TComPort::deliver()
{
    // A handler may run a nested event loop that reads more; the loop already running takes it.
    if (m_delivering)
        return;
    m_delivering = true;
    const auto done = qScopeGuard([this] { m_delivering = false; });

    const auto isTrigger = [this](char c) {
        return std::find(m_triggers.cbegin(), m_triggers.cend(), c) != m_triggers.cend();
    };
    while (isOpen() && !m_pending.isEmpty()) {
        if (!m_headTriggered && isTrigger(m_pending.front())) {
            m_headTriggered = true;
            raiseTrigger(m_pending.front());
            continue;
        }
        qsizetype end = 1;
        while (end < m_pending.size() && end < InSize && !isTrigger(m_pending.at(end)))
            ++end;
        m_headTriggered = false;
        announce(end);
    }
}

void TComPort::announce(qsizetype count)
{
    m_readable = m_readable.mid(m_readPos) + m_pending.left(count);
    m_readPos = 0;
    m_pending.remove(0, count);
    emit bytesArrived();
    raiseGuarded([&] { emit triggerAvail(static_cast<quint16>(count)); });
}

void TComPort::raiseTrigger(char character)
{
    const QList<quint16> handles = m_triggers.keys(character);
    for (const quint16 handle : handles)
        raiseGuarded([&] { emit triggerData(handle); });
}

void TComPort::handleError(QSerialPort::SerialPortError error)
{
    if (error == QSerialPort::NoError || !isOpen() || m_losing)
        return;
    const bool failedIo = error == QSerialPort::ReadError || error == QSerialPort::WriteError;
    if (error != QSerialPort::ResourceError && !(failedIo && lineIsGone())) {
        m_serial.clearError();
        return;
    }
    // Closing from inside QSerialPort's own notification is not safe; do it right after.
    m_losing = true;
    m_lossError = m_serial.errorString();
    QMetaObject::invokeMethod(this, &TComPort::loseDevice, Qt::QueuedConnection);
}

bool TComPort::lineIsGone() const
{
    // A hung-up tty reads as end of file, which QSerialPort reports as a plain read error
    // with whatever errno was left over.
    pollfd line{m_serial.handle(), POLLIN | POLLOUT, 0};
    if (::poll(&line, 1, 0) > 0 && (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        return true;
    return !QFile::exists(m_openPath);
}

QString TComPort::lossReason() const
{
    // QSerialPort reports a hung-up line (a read of end of file) with whatever errno an earlier
    // call left behind, so its text is the last thing to believe.
    if (!QFile::exists(m_openPath))
        return QStringLiteral("the device was removed");
    pollfd line{m_serial.handle(), POLLIN | POLLOUT, 0};
    if (::poll(&line, 1, 0) > 0 && (line.revents & POLLHUP) != 0)
        return QStringLiteral("the line was hung up");
    return m_lossError;
}

void TComPort::loseDevice()
{
    m_losing = false;
    if (!isOpen())
        return;
    const QString message = QStringLiteral("%1 is no longer available: %2")
                                .arg(describeDevice(m_comNumber, m_openPath), lossReason());
    // Whatever takes its name next must not get this port's commands unasked.
    m_returnWatch.remember({m_comNumber, m_openIdentity});
    // A line hung up with the device still there is no device that went and came back: opened
    // again at once, it might hang up again, and again.
    const bool nodeStays = QFile::exists(m_openPath);
    close();
    m_returnWatch.awaitReturn(nodeStays);
    emit portLost(message);
}

std::optional<QString> TComPort::reopenAt(const QString &node)
{
    // Back under another name, the device may stand behind another number, and the devices
    // behind it may have moved: the numbers are taken afresh, but only kept once it opened.
    const QStringList fresh = m_lister ? m_lister() : QStringList{};
    int comNumber = 0;
    for (int n = 1; n <= std::min<int>(MaxComNumber, fresh.size()); ++n)
        if (deviceNode(fresh.at(n - 1)) == node) {
            comNumber = n;
            break;
        }
    if (comNumber == 0)
        return QStringLiteral("Cannot open %1: no COM number names it").arg(node);
    const QString serialNumber = m_returnWatch.lost()->identity.serialNumber;
    const int before = m_comNumber;
    m_comNumber = comNumber;
    try {
        openDevice(fresh.at(comNumber - 1));
    } catch (const EComPort &error) {
        m_comNumber = before;
        return QString::fromUtf8(error.what());
    } catch (...) {
        m_comNumber = before;
        throw;
    }
    m_devices = fresh;
    m_returnWatch.reopened();
    emit portReopened(comNumber, fresh.at(comNumber - 1), serialNumber);
    return std::nullopt;
}

int TComPort::promptForComNumber(QList<int> &offered)
{
    // Nothing names a port yet, so the devices plugged in since the list was taken count too.
    refreshDevices();
    QList<TComSelectForm::Entry> entries;
    const QStringList list = devices();
    for (int n = 1; n <= std::min<int>(MaxComNumber, list.size()); ++n) {
        if (!portTest(n))
            continue;
        entries.append({n, comPortName(n), list.at(n - 1)});
        offered.append(n);
    }
    TComSelectForm form(entries);
    if (form.exec() != QDialog::Accepted || form.selectedComNumber() == 0)
        throw EComPort("No serial port was chosen");
    return form.selectedComNumber();
}

} // namespace platform
