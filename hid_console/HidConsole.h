// Pandrel's side of the device: scanning, opening, the send loop and the two library handlers.
#pragma once

#include "HidProtocol.h"

#include <QByteArray>
#include <QList>

#include <exception>
#include <optional>

namespace pandrel {

// The three parts of the console window the device code touches, plus a place for errors that
// must not cross back into the library.
class TConsoleView {
public:
    virtual ~TConsoleView() = default;
    virtual void appendLog(const QByteArray &line) = 0;
    // Whether received reports show as hex bytes rather than text.
    virtual bool showsHex() const { return false; }
    virtual bool setupEnabled() const = 0;
    virtual void setSetupEnabled(bool enabled) = 0;
    virtual void setStatusText(int panel, const QByteArray &text) = 0;
    virtual void showError(std::exception_ptr error) = 0;
    // The devices of our kind that the last scan listed, or which of them is open, changed.
    virtual void devicesChanged() {}
};

class THidConsole {
public:
    explicit THidConsole(TConsoleView &view, Clock clock = &QDateTime::currentDateTime);
    ~THidConsole();
    THidConsole(const THidConsole &) = delete;
    THidConsole &operator=(const THidConsole &) = delete;

    // Hands both handlers to the library and makes this console their target. The library offers
    // no way to take them back, so a console that goes away leaves them pointing at nothing.
    void registerHandlers();

    void ScanDevices();
    void SendPending();

    void sendShowClock();
    QByteArray sendSetClock(); // the line that was sent
    void sendFreeCommand(const QByteArray &text);

    void HIDEventHandler(const TInputReport &report);
    void USBEventHandler();

    // Closes the open device and opens this one of the last scan instead. Later scans open it
    // again for as long as it stays plugged in; when it cannot be opened, the one that was open
    // is opened again.
    void chooseDevice(int index);
    // Our kind of device as the last scan listed them, and which of them is open (-1 for none).
    const QList<MatchingDevice> &matchingDevices() const { return m_matching; }
    int openIndex() const { return m_openIndex; }

    const QByteArray &pendingText() const { return PendingText; }
    const TOutputReport &outReport() const { return OutReport; }
    uint8_t deviceCount() const { return DeviceCount; }
    int deviceIndex() const { return DeviceIndex; }
    const QByteArray &receivedText() const { return ReceivedText; }

private:
    void send(const QByteArray &line);
    // Opens the device, or failing that the fallback; says in the log what came of it.
    void openInstead(int index, int fallback);
    const MatchingDevice *listed(int index) const;

    TConsoleView &m_view;
    Clock m_clock;

    QByteArray PendingText;
    TOutputReport OutReport{};
    uint8_t DeviceCount = 0;
    int DeviceIndex = -1;
    QByteArray ReceivedText;

    QList<MatchingDevice> m_matching;
    int m_openIndex = -1;
    std::optional<MatchingDevice> m_chosen;
};

} // namespace pandrel
