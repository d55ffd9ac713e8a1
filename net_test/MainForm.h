#pragma once

// Kemrow's window: one object of each socket-library class, created by its button, driven by its
// panel and logged line by line.

#include "NqTcpIpcUdp.h"

#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>

class QAction;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace platform {
class TLogView;
class TMemo;
class TSpinEdit;
} // namespace platform

namespace kemrow {
class TAnchors;
}

class TfrmMain : public QWidget {
    Q_OBJECT
public:
    explicit TfrmMain(QWidget *parent = nullptr);
    ~TfrmMain() override; // runs FormDestroy first

    // The UDP endpoint's batch interval: well inside the log's own wait before it shows lines.
    static constexpr std::int32_t UdpBatchIntervalMs = 5;

    // Controls, by the names the rest of the suite and its tests know them by.
    platform::TMemo *mmo;
    QAction *mniRecordToFile;    // in the log's context menu; checked while it is recorded
    platform::TLogView *LogView; // Show Time of Arrival, Show Bytes as Hex: in the log's menu
    QFrame *Panel1, *Panel2, *Panel3;
    QLabel *Label1, *Label2, *Label3, *Label4, *Label5, *Label6, *Label7, *Label8, *Label9,
        *Label10, *Label11;
    QPushButton *btnUdp, *btnUdpSend, *btnUdpReply;
    QPushButton *btnTcpServer, *btnTcpClient, *btnTcpSend;
    QPushButton *btnIpcServer, *btnIpcClient, *btnIpcSend;
    platform::TSpinEdit *speUdpListeningPort, *speUdpDestPort;
    platform::TSpinEdit *speTcpListeningPort, *speTcpDestPort, *speTcpClient;
    platform::TSpinEdit *speIpcListeningPort, *speIpcDestPort, *speIpcClient;
    QLineEdit *edtUdpText, *edtTcpText, *edtIpcText;

    // The library objects; each empty until its button creates it.
    std::unique_ptr<TNqIpcServer> IpcServer;
    std::unique_ptr<TNqIpcClient> IpcClient;
    std::unique_ptr<TNqTcpServer> TcpServer;
    std::unique_ptr<TNqTcpClient> TcpClient;
    std::unique_ptr<TNqUdp> Udp;

public slots:
    void btnUdpClick();
    void btnUdpSendClick();
    void btnUdpReplyClick();
    void btnTcpServerClick();
    void btnTcpClientClick();
    void btnTcpSendClick();
    void btnIpcServerClick();
    void btnIpcClientClick();
    void btnIpcSendClick();
    void speUdpDestPortChange();
    void speUdpListeningPortChange();
    void speTcpDestPortChange();
    void speTcpListeningPortChange();
    void speIpcListeningPortChange();
    void speIpcDestPortChange();
    void FormDestroy();

public:
    // Library events; all run on the GUI thread while the raising worker waits.
    void NotifyReceived(const std::string &text);
    void NewClient(TNqTcpServer &sender, std::int32_t client);
    void ClientAborted(std::int32_t client);
    void ClientDataReceived(const char *data, std::int32_t size, std::int32_t client);
    void ServerDataReceived(const char *data, std::int32_t size);
    void ServerLoggedOff();
    void UdpDataReceived(const char *data, std::int32_t size, const std::string &remoteAddress,
                         const std::string &remotePort);

protected:
    void showEvent(QShowEvent *event) override;

private:
    // Laid out in MainFormLayout.cpp.
    void buildWindow();
    QFrame *panel(const char *name, const QString &label, int left, int top, int height);
    void wireControls();
    void log(const std::string &line);
    template <typename Server> void wireServer(Server &server);
    template <typename Client> void wireClient(Client &client);

    kemrow::TAnchors *m_anchors;
    bool m_shownOnce = false;
};
