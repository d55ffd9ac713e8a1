#include "MainForm.h"

#include "gui/LogRecorder.h"
#include "gui/LogView.h"
#include "gui/Memo.h"
#include "gui/SpinEdit.h"
#include "gui/TextFile.h"
#include "gui/testing/Files.h"
#include "gui/testing/ModalWatcher.h"
#include "threads/qt/GuiCallPump.h"
#include "winsock/testing/LoopbackPort.h"

#include <QAccessible>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>

#include <array>
#include <memory>

using platform::TSpinEdit;
using platform::testing::closeNextMessageBox;
using platform::testing::freePort;

namespace {

// A window whose spin edits hold ports nobody uses, so tests running side by side never meet.
struct Window {
    std::unique_ptr<TfrmMain> form = std::make_unique<TfrmMain>();
    int udpPort = freePort(SOCK_DGRAM);
    int tcpPort = freePort();
    int ipcPort = freePort();

    Window()
    {
        setPort(form->speUdpListeningPort, udpPort);
        setPort(form->speUdpDestPort, udpPort);
        setPort(form->speTcpListeningPort, tcpPort);
        setPort(form->speTcpDestPort, tcpPort);
        setPort(form->speIpcListeningPort, ipcPort);
        setPort(form->speIpcDestPort, ipcPort);
    }
    static void setPort(TSpinEdit *spin, int port) { spin->setText(QString::number(port)); }
    TfrmMain *operator->() const { return form.get(); }

    // The log as one text, its rows joined by LF. No received byte may start a row, so a CR
    // anywhere in it is a fault, not something to strip.
    QString log() const { return QString::fromLatin1(form->mmo->lines().join('\n')); }
    bool logged(const QString &line) const { return log().split('\n').contains(line); }
    bool loggedText(const QString &text) const { return log().contains(text); }
};

// One TCP or IPC panel: its controls and the texts that tell them apart.
struct Panel {
    QPushButton *TfrmMain::*server, *TfrmMain::*client, *TfrmMain::*send;
    TSpinEdit *TfrmMain::*listeningPort, *TfrmMain::*destPort, *TfrmMain::*clientNr;
    int Window::*port;
    QLineEdit *TfrmMain::*text;
    const char *connected, *reconnected, *notConnected, *notReconnected;
    const char *lineEnd; // what the client puts behind the panel's text
};

const Panel Tcp{&TfrmMain::btnTcpServer,
                &TfrmMain::btnTcpClient,
                &TfrmMain::btnTcpSend,
                &TfrmMain::speTcpListeningPort,
                &TfrmMain::speTcpDestPort,
                &TfrmMain::speTcpClient,
                &Window::tcpPort,
                &TfrmMain::edtTcpText,
                "Tcp connected",
                "TCP connected",
                "Tcp Not connected",
                "TCP Not connected",
                "\r\n"};
const Panel Ipc{&TfrmMain::btnIpcServer,
                &TfrmMain::btnIpcClient,
                &TfrmMain::btnIpcSend,
                &TfrmMain::speIpcListeningPort,
                &TfrmMain::speIpcDestPort,
                &TfrmMain::speIpcClient,
                &Window::ipcPort,
                &TfrmMain::edtIpcText,
                "connected",
                "connected",
                "Not connected",
                "Not connected",
                ""};

void addPanelRows()
{
    QTest::addColumn<const Panel *>("panel");
    QTest::newRow("TCP") << &Tcp;
    QTest::newRow("IPC") << &Ipc;
}

const QRegularExpression NewClientZero(QStringLiteral("^New Client: 0, Client-Port: [0-9]+$"));

bool loggedNewClientZero(const Window &w)
{
    for (const QString &line : w.log().split('\n'))
        if (NewClientZero.match(line).hasMatch())
            return true;
    return false;
}

} // namespace

Q_DECLARE_METATYPE(const Panel *)

class TestKemrow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setApplicationName(QStringLiteral("Kemrow"));
        QStandardPaths::setTestModeEnabled(true); // sent texts are kept in the settings
        platform::installGuiCallPump(*QCoreApplication::instance());
        platform::testing::forgetLogViewChoices(); // every test starts with both views off
    }

    // Both items sit in the log's menu behind Record to File, off on a first start; once chosen
    // they stay chosen in the next run.
    void viewItemsAreOffAtFirstAndKeptAcrossRuns()
    {
        const auto forget = qScopeGuard([] { platform::testing::forgetLogViewChoices(); });
        auto w = std::make_unique<Window>();
        QAction *time = (*w)->LogView->showTimeItem();
        QAction *hex = (*w)->LogView->showHexItem();
        QCOMPARE((*w)->mmo->actions(), (QList<QAction *>{(*w)->mniRecordToFile, time, hex}));
        QCOMPARE(time->objectName(), QStringLiteral("mniShowTime"));
        QCOMPARE(hex->objectName(), QStringLiteral("mniShowHex"));
        QVERIFY(!time->isChecked() && !hex->isChecked());
        time->trigger();
        hex->trigger();
        w.reset();
        Window again;
        QVERIFY(again->LogView->showsTime() && again->LogView->showsHex());
    }

    // A payload with zero bytes in it, from a raw peer: in hex every byte of it shows, past the
    // zeros, and with the time the row starts with when the window got it. Off again, the row is
    // as it always was.
    void aPayloadWithZerosInHexAndWithItsTime_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("row"); // %1: the message, %2: the peer's port
        QTest::newRow("UDP datagram")
            << "udp"
            << "Data by UDP, message: %1, size: 10, remoteIp: 127.0.0.1, Port: %2";
        QTest::newRow("raw TCP peer") << "tcp"
                                      << "Data from client: 0, message: %1, size: 10";
    }
    void aPayloadWithZerosInHexAndWithItsTime()
    {
        QFETCH(QString, kind);
        QFETCH(QString, row);
        const auto forget = qScopeGuard([] { platform::testing::forgetLogViewChoices(); });
        const bool udp = kind == "udp";
        const QByteArray payload("Hi\0\0there\0", 10);
        Window w;
        const int peer = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
        const auto closePeer = qScopeGuard([peer] { ::close(peer); });
        const sockaddr_in here = platform::testing::loopbackAddress(0);
        QCOMPARE(::bind(peer, reinterpret_cast<const sockaddr *>(&here), sizeof here), 0);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        QCOMPARE(::getsockname(peer, reinterpret_cast<sockaddr *>(&bound), &length), 0);
        row = row.arg(QStringLiteral("%1"), QString::number(ntohs(bound.sin_port)));
        const sockaddr_in to = platform::testing::loopbackAddress(udp ? w.udpPort : w.tcpPort);
        if (udp) {
            w->btnUdp->click();
        } else {
            w->btnTcpServer->click();
            QCOMPARE(::connect(peer, reinterpret_cast<const sockaddr *>(&to), sizeof to), 0);
            QTRY_VERIFY2(loggedNewClientZero(w), qPrintable(w.log()));
            w->mmo->clear();
        }
        // One payload at a time, each waited for: a stream may join two sends into one event.
        const auto send = [&](int rows) {
            QCOMPARE(::sendto(peer, payload.data(), payload.size(), 0,
                              reinterpret_cast<const sockaddr *>(&to), sizeof to),
                     ssize_t(payload.size()));
            QTRY_COMPARE(w->mmo->lineCount(), rows);
        };
        send(1);
        const QString text = row.arg(QStringLiteral("Hi"));
        QCOMPARE(w->mmo->line(0), text.toLatin1());

        w->LogView->showHexItem()->trigger();
        w->LogView->showTimeItem()->trigger();
        const QTime before = QTime::currentTime();
        send(2);
        const QTime after = QTime::currentTime();
        const QByteArray stamped = w->mmo->line(1);
        const QTime stamp = QTime::fromString(QString::fromLatin1(stamped.left(12)),
                                              QStringLiteral("hh:mm:ss.zzz"));
        QVERIFY2(stamp.isValid() && before <= stamp && stamp <= after, stamped.constData());
        QCOMPARE(stamped.mid(12),
                 ' ' + row.arg(QStringLiteral("48 69 00 00 74 68 65 72 65 00")).toLatin1());

        w->LogView->showHexItem()->trigger();
        w->LogView->showTimeItem()->trigger();
        send(3);
        QCOMPARE(w->mmo->lines(), (QList<QByteArray>{text.toLatin1(), stamped, text.toLatin1()}));
    }

    void startsWithOnlyTheSendButtonsDisabled()
    {
        Window w;
        for (QPushButton *b : w->findChildren<QPushButton *>()) {
            const bool sendOrReply = b->text() == "Send" || b->text() == "Reply";
            QVERIFY2(b->isEnabled() != sendOrReply, qPrintable(b->objectName()));
        }
        QCOMPARE(w->mmo->lineCount(), 0);
        w->show();
        QVERIFY(QTest::qWaitForWindowActive(w.form.get()));
        QCOMPARE(QApplication::focusWidget(), w->mmo); // the window's active control
        QCOMPARE(TfrmMain().speUdpListeningPort->text(), QStringLiteral("1501"));
    }

    void everyControlIsNamedForAssistiveTechnology()
    {
        Window w;
        const auto controls =
            w->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly) +
            w->Panel1->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly) +
            w->Panel2->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly) +
            w->Panel3->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
        // The form is announced as the program's window, as the other two programs' are.
        QAccessibleInterface *form = QAccessible::queryAccessibleInterface(w.form.get());
        QVERIFY(form);
        QCOMPARE(form->role(), QAccessible::Window);
        QCOMPARE(form->text(QAccessible::Name), "UDP TCP and IPC test application");
        QCOMPARE(form->childCount(), 4);
        QCOMPARE(controls.size(), 4 + 9 + 11 + 11); // memo and panels, then UDP, TCP, IPC
        for (QWidget *c : controls) {
            QVERIFY2(!c->objectName().isEmpty(), c->metaObject()->className());
            QCOMPARE(c->accessibleDescription(), c->objectName());
            QVERIFY2(!c->accessibleName().isEmpty(), qPrintable(c->objectName()));
            if (auto *label = qobject_cast<QLabel *>(c)) // read out as shown
                QCOMPARE(label->accessibleName(), label->text());
            if (auto *spin = qobject_cast<TSpinEdit *>(c)) // its edit has the focus
                QCOMPARE(spin->lineEdit()->accessibleName(), spin->accessibleName());
        }
        // The log's lines stay readable: its text is what assistive technology gets.
        w->mmo->appendLine("Tcp connected");
        QAccessibleInterface *memo = QAccessible::queryAccessibleInterface(w->mmo);
        QVERIFY(memo && memo->textInterface());
        QTRY_VERIFY(memo->textInterface()
                        ->text(0, memo->textInterface()->characterCount())
                        .contains("Tcp connected"));
    }

    void captionsStayInsideTheirPanels()
    {
        // The substitute font is wider than the original: a caption at a panel's right end
        // must grow to the left, not under the panel's frame.
        Window w;
        for (QFrame *panel : {w->Panel1, w->Panel2, w->Panel3})
            for (QLabel *label : panel->findChildren<QLabel *>())
                QVERIFY2(panel->contentsRect().contains(label->geometry()),
                         qPrintable(label->objectName()));
    }

    void resizingKeepsTheAnchoredDistances()
    {
        Window w;
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.form.get()));
        const int labelWidth = w->Label9->width();
        w->resize(w->width() + 100, w->height() + 50);
        QCOMPARE(w->mmo->geometry(), QRect(6, 6, 601, 251));
        QCOMPARE(w->Panel3->geometry(), QRect(6, 393, 600, 59));
        QCOMPARE(w->Label9->geometry(), QRect(193, 14, labelWidth + 100, 13));
        QCOMPARE(w->btnIpcSend->geometry().topLeft(), QPoint(405, 27)); // stays
    }

    void udpSendsToItselfAndReplies()
    {
        Window w;
        QVERIFY(!w->btnUdpSend->isEnabled());
        w->btnUdp->click();
        QVERIFY(w->btnUdpSend->isEnabled() && w->btnUdpReply->isEnabled());
        // One row per event: the CR LF behind the text shows as \r\n inside it.
        const QString line = QStringLiteral("Data by UDP, message: Send this by UDP\\r\\n, size: "
                                            "19, remoteIp: 127.0.0.1, Port: %1")
                                 .arg(w.udpPort);
        w->btnUdpSend->click();
        QTRY_VERIFY2(w.logged(line), qPrintable(w.log()));
        w->btnUdpReply->click(); // to the last sender: itself
        QTRY_COMPARE(w.log().count(line), 2);
    }

    // Peers that try to write rows of their own, or to reach a terminal through a copied log:
    // every payload stays inside its event's row, whichever kind of socket brought it.
    void noPeerCanStartARow_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("UDP datagrams") << "udp";
        QTest::newRow("raw TCP peer") << "tcp";
        QTest::newRow("IPC client") << "ipc";
    }
    void noPeerCanStartARow()
    {
        QFETCH(QString, kind);
        const QByteArray payloads[] = {"hi\nNew Client: 7, Client-Port: 4242", "a\rb",
                                       "\x1b[2J\x1b]0;owned\x07\x7f\\"};
        const QString shown[] = {"hi\\nNew Client: 7, Client-Port: 4242", "a\\rb",
                                 "\\x1b[2J\\x1b]0;owned\\x07\\x7f\\\\"};
        Window w;
        QStringList rows;
        int peer = -1;
        std::unique_ptr<TNqIpcClient> ipc;
        int size = 0;
        const auto send = [&](const QByteArray &payload) {
            if (kind == "ipc") {
                QVERIFY(ipc->Send(payload.toStdString()));
                size = int(payload.size()) + 1; // the text's zero goes with it
                return;
            }
            const sockaddr_in to =
                platform::testing::loopbackAddress(kind == "udp" ? w.udpPort : w.tcpPort);
            const ssize_t n = kind == "udp"
                                  ? ::sendto(peer, payload.data(), payload.size(), 0,
                                             reinterpret_cast<const sockaddr *>(&to), sizeof to)
                                  : ::send(peer, payload.data(), payload.size(), 0);
            QCOMPARE(n, ssize_t(payload.size()));
            size = int(payload.size());
        };

        if (kind == "udp") {
            w->btnUdp->click();
            peer = ::socket(AF_INET, SOCK_DGRAM, 0);
        } else if (kind == "tcp") {
            w->btnTcpServer->click();
            peer = ::socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in to = platform::testing::loopbackAddress(w.tcpPort);
            QCOMPARE(::connect(peer, reinterpret_cast<const sockaddr *>(&to), sizeof to), 0);
        } else {
            w->btnIpcServer->click();
            ipc = std::make_unique<TNqIpcClient>();
            ipc->SetServerAddress("localhost");
            ipc->SetServerPort(std::to_string(w.ipcPort));
            QVERIFY(ipc->Connect());
        }
        if (kind != "udp") {
            QTRY_VERIFY2(loggedNewClientZero(w), qPrintable(w.log()));
            rows << w.log();
        }
        const QString from = kind == "udp" ? QStringLiteral("Data by UDP, message: %1, size: %2")
                                           : QStringLiteral("Data from client: 0, message: %1, "
                                                            "size: %2");
        for (int i = 0; i < 3; ++i) {
            send(payloads[i]);
            QString row = from.arg(shown[i]).arg(size);
            if (kind == "udp")
                row += QStringLiteral(", remoteIp: 127.0.0.1, Port: ");
            // One payload at a time: a stream may join two sends into one event.
            QTRY_VERIFY2(w.log().startsWith((rows + QStringList(row)).join('\n')),
                         qPrintable(w.log()));
            rows << w->mmo->lines().last();
        }
        QCOMPARE(w->mmo->lineCount(), rows.size());
        QCOMPARE(w->mmo->send(QsciScintillaBase::SCI_GETLINECOUNT),
                 rows.size() + 1); // and the empty last row
        if (peer >= 0)
            ::close(peer);
    }

    void serverThenClientInOneWindow_data() { addPanelRows(); }
    void serverThenClientInOneWindow()
    {
        QFETCH(const Panel *, panel);
        Window w;
        (w.form.get()->*panel->server)->click();
        QVERIFY((w.form.get()->*panel->send)->isEnabled());
        QCOMPARE((w.form.get()->*panel->destPort)->isEnabled(), panel == &Ipc);
        (w.form.get()->*panel->client)->click();
        QCOMPARE(w->mmo->line(0), QByteArray(panel->connected));
        QTRY_VERIFY2(loggedNewClientZero(w), qPrintable(w.log()));
        QVERIFY(!(w.form.get()->*panel->server)->isEnabled());
        QVERIFY(!(w.form.get()->*panel->clientNr)->isEnabled());
        QCOMPARE((w.form.get()->*panel->listeningPort)->isEnabled(), panel == &Ipc);

        (w.form.get()->*panel->send)->click(); // the client sends, not the server
        const QString text = (w.form.get()->*panel->text)->text();
        const QString line = QStringLiteral("Data from client: 0, message: %1%2, size: %3")
                                 .arg(text, *panel->lineEnd ? "\\r\\n" : "",
                                      QString::number(text.size() + qstrlen(panel->lineEnd) + 1));
        QTRY_VERIFY2(w.logged(line), qPrintable(w.log()));
    }

    // The server's Send goes to the client number in its spin edit; the client's answers.
    void serverAndClientTalkBothWays_data() { addPanelRows(); }
    void serverAndClientTalkBothWays()
    {
        QFETCH(const Panel *, panel);
        Window server, client;
        Window::setPort(client.form.get()->*panel->destPort, server.*panel->port);
        (server.form.get()->*panel->server)->click();
        (client.form.get()->*panel->client)->click();
        QVERIFY2(client.logged(panel->connected), qPrintable(client.log()));
        QTRY_VERIFY(loggedNewClientZero(server));

        (server.form.get()->*panel->text)->setText("to the client");
        (server.form.get()->*panel->send)->click();
        QTRY_VERIFY2(client.logged("Data from server, message: to the client, size: 14"),
                     qPrintable(client.log()));
        (client.form.get()->*panel->text)->setText("to the server");
        (client.form.get()->*panel->send)->click();
        const QString line = QStringLiteral("Data from client: 0, message: to the server%1")
                                 .arg(*panel->lineEnd ? "\\r\\n, size: 16" : ", size: 14");
        QTRY_VERIFY2(server.logged(line), qPrintable(server.log()));

        client.form.reset();
        QTRY_VERIFY2(server.logged("Client: 0 aborted"), qPrintable(server.log()));
    }

    // From the keyboard alone: Return presses the focused button as Space does.
    void returnAndSpacePressTheFocusedButton_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Enter") << int(Qt::Key_Enter);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }
    void returnAndSpacePressTheFocusedButton()
    {
        QFETCH(int, key);
        Window w;
        w.form->show();
        w.form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.form.get()));
        w->btnUdp->setFocus();
        QTest::keyClick(w->btnUdp, Qt::Key(key));
        QTRY_VERIFY(w->btnUdpSend->isEnabled());
    }

    // Qt's edit keeps 32,767 characters and drops the rest without a word.
    void aTextBeyondQtsEditLimitGoesWhole()
    {
        Window w;
        w->btnIpcServer->click();
        w->btnIpcClient->click();
        QTRY_VERIFY2(loggedNewClientZero(w), qPrintable(w.log()));
        const QString text = QString(40'000, u'x') + u'Z';
        w->edtIpcText->setText(text);
        QCOMPARE(w->edtIpcText->text(), text);
        w->btnIpcSend->click();
        QTRY_VERIFY2(
            w.loggedText(QStringLiteral("Data from client: 0, message: %1, size: 40002").arg(text)),
            qPrintable(w.log().right(200)));
    }

    void clientWithoutServer_data() { addPanelRows(); }
    void clientWithoutServer()
    {
        QFETCH(const Panel *, panel);
        Window w;
        (w.form.get()->*panel->client)->click();
        (w.form.get()->*panel->client)->click(); // a retry
        QCOMPARE(w->mmo->lines(), QList<QByteArray>({panel->notConnected, panel->notReconnected}));
        QVERIFY(!(w.form.get()->*panel->send)->isEnabled());
        QVERIFY(!(w.form.get()->*panel->server)->isEnabled()); // no server in this window now
    }

    void destinationChangeWhileConnectedThenReconnect_data() { addPanelRows(); }
    void destinationChangeWhileConnectedThenReconnect()
    {
        QFETCH(const Panel *, panel);
        Window first, second, client;
        (first.form.get()->*panel->server)->click();
        (second.form.get()->*panel->server)->click();
        Window::setPort(client.form.get()->*panel->destPort, first.*panel->port);
        (client.form.get()->*panel->client)->click();
        QTRY_VERIFY(loggedNewClientZero(first));

        Window::setPort(client.form.get()->*panel->destPort, second.*panel->port);
        QTRY_VERIFY2(client.logged("Sever logged off"), qPrintable(client.log()));
        QTRY_VERIFY2(first.logged("Client: 0 aborted"), qPrintable(first.log()));
        (client.form.get()->*panel->client)->click();
        QCOMPARE(client->mmo->lines().last(), QByteArray(panel->reconnected));
        QTRY_VERIFY2(loggedNewClientZero(second), qPrintable(second.log()));
    }

    void udpListeningPortInUseThenFree()
    {
        Window w, other;
        other->btnUdp->click(); // holds its own port
        w->btnUdp->click();
        Window::setPort(w->speUdpListeningPort, other.udpPort);
        QTRY_VERIFY2(w.logged("Notify message: Address already in use"), qPrintable(w.log()));
        w->btnUdpSend->click(); // to its old port, which it has left
        QTest::qWait(200);
        QVERIFY2(!w.loggedText("Data by UDP"), qPrintable(w.log()));

        const int port = freePort(SOCK_DGRAM);
        Window::setPort(w->speUdpListeningPort, port);
        Window::setPort(w->speUdpDestPort, port);
        w->btnUdpSend->click();
        QTRY_VERIFY2(w.loggedText(QStringLiteral("Port: %1").arg(port)), qPrintable(w.log()));
    }

    // UDP hands the typed text on, TCP the value: a text that is no number is a service name
    // for the one and port 0 for the other; a negative number is no port for either.
    void spinEditTextOrValue_data()
    {
        QTest::addColumn<bool>("udp");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("error"); // empty: no box
        QTest::addColumn<QString>("port");  // what the object holds afterwards
        QTest::newRow("UDP 1-5") << true << "1-5"
                                 << "Invalid port: 1-5"
                                 << "";
        QTest::newRow("TCP 1-5") << false << "1-5"
                                 << ""
                                 << "0";
        QTest::newRow("UDP -5") << true << "-5"
                                << "Invalid port: -5"
                                << "";
        QTest::newRow("TCP -5") << false << "-5"
                                << "Invalid port: -5"
                                << "";
        QTest::newRow("UDP +7") << true << "+7"
                                << "Invalid port: +7"
                                << "";
        QTest::newRow("TCP +7") << false << "+7"
                                << ""
                                << "7";
        QTest::newRow("TCP empty") << false << ""
                                   << ""
                                   << "keep";
    }
    void spinEditTextOrValue()
    {
        QFETCH(bool, udp);
        QFETCH(QString, typed);
        QFETCH(QString, error);
        QFETCH(QString, port);
        Window w;
        (udp ? w->btnUdp : w->btnTcpClient)->click();
        const std::string before = udp ? w->Udp->GetDestPort() : w->TcpClient->GetServerPort();
        std::shared_ptr<platform::testing::SeenBox> box;
        if (!error.isEmpty())
            box = closeNextMessageBox();
        (udp ? w->speUdpDestPort : w->speTcpDestPort)->setText(typed);
        if (box) {
            QTRY_VERIFY(box->seen);
            QCOMPARE(box->text, error);
            QCOMPARE(box->title, QStringLiteral("Kemrow"));
        }
        const std::string after = udp ? w->Udp->GetDestPort() : w->TcpClient->GetServerPort();
        QCOMPARE(QString::fromStdString(after),
                 port.isEmpty() || port == "keep" ? QString::fromStdString(before) : port);
    }

    // A text longer than one datagram carries cannot go; the button says so instead of
    // leaving the user to think it went.
    void aDatagramTooLongIsReported_data()
    {
        QTest::addColumn<bool>("reply");
        QTest::newRow("Send") << false;
        QTest::newRow("Reply") << true;
    }
    void aDatagramTooLongIsReported()
    {
        QFETCH(bool, reply);
        Window w;
        w->btnUdp->click();
        w->edtUdpText->setText(QString(70'000, u'x'));
        auto box = closeNextMessageBox();
        (reply ? w->btnUdpReply : w->btnUdpSend)->click();
        QVERIFY(box->seen);
        QCOMPARE(box->text, QStringLiteral("The text was not sent: Message too long."));

        w->edtUdpText->setText(QString(65'504, u'y')); // with CR LF and its zero: 65,507 bytes
        (reply ? w->btnUdpReply : w->btnUdpSend)->click();
        QTRY_VERIFY2(w.loggedText("size: 65507,"), qPrintable(w.log().right(200)));
        QCOMPARE(w->mmo->lineCount(), 1);
    }

    // The text boxes send data, line breaks included, but show what goes: a pasted line break
    // shows as the log shows it, and Send sends the byte. A backslash that starts no escape
    // would be ambiguous, so such a text is refused.
    void aLineBreakInATextBoxShowsAndGoes()
    {
        Window w;
        w->btnUdp->click();
        w->edtUdpText->clear();
        QGuiApplication::clipboard()->setText(QStringLiteral("a\r\nb\\\\c"));
        QTest::keyClick(w->edtUdpText, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(w->edtUdpText->text(), QStringLiteral("a\\r\\nb\\\\c"));
        w->btnUdpSend->click();
        QTRY_VERIFY2(w.loggedText(QStringLiteral("message: a\\r\\nb\\\\c\\r\\n, size: 9,")),
                     qPrintable(w.log()));

        const int rows = w->mmo->lineCount();
        w->edtUdpText->setText(QStringLiteral("C:\\temp"));
        const auto box = closeNextMessageBox();
        w->btnUdpSend->click();
        QVERIFY(box->seen);
        QCOMPARE(box->text, QStringLiteral("The text holds a backslash at character 3 that "
                                           "starts no escape: write \\\\ for a backslash, \\r, "
                                           "\\n or \\xNN for a byte. Nothing was sent."));
        QTest::qWait(100);
        QCOMPARE(w->mmo->lineCount(), rows);
    }

    // Each box recalls its own texts, only those that went, also in the next run.
    void upRecallsWhatWentFromEachBox()
    {
        QSettings(QStringLiteral("Kemrow"), QStringLiteral("Kemrow"))
            .remove(QStringLiteral("CommandHistory"));
        const auto up = [](QLineEdit *box) {
            QTest::keyClick(box, Qt::Key_Up);
            return box->text();
        };
        {
            Window w;
            w->btnUdp->click();
            const auto send = [&w](const QString &text) {
                w->edtUdpText->setText(text);
                w->btnUdpSend->click();
            };
            send(QStringLiteral("one"));
            const auto box = closeNextMessageBox();
            send(QString(70'000, u'x'));
            QVERIFY(box->seen);
            send(QStringLiteral("two"));
            QCOMPARE(up(w->edtUdpText), QStringLiteral("one"));
            QCOMPARE(up(w->edtUdpText), QStringLiteral("one"));
            QCOMPARE(up(w->edtTcpText), QStringLiteral("Send this by TCP"));
        }
        Window next;
        QCOMPARE(up(next->edtUdpText), QStringLiteral("two"));
        QCOMPARE(up(next->edtIpcText), QStringLiteral("Send this by IPC"));
    }

    // A server never listens on a port the system picks: a listen port that names none is
    // refused as a destination port is, whether the server is still to be made or running.
    void listenPortThatNamesNoPortIsRefused_data()
    {
        QTest::addColumn<const Panel *>("panel");
        QTest::addColumn<QString>("text");
        for (const Panel *panel : {&Tcp, &Ipc})
            for (const char *text : {"1-5", "-5", "0", "65536", "99999999999"})
                QTest::addRow("%s %s", panel == &Tcp ? "TCP" : "IPC", text) << panel << text;
    }
    void listenPortThatNamesNoPortIsRefused()
    {
        QFETCH(const Panel *, panel);
        QFETCH(QString, text);
        Window w;
        TfrmMain *form = w.form.get();
        TSpinEdit *listen = form->*panel->listeningPort;
        const auto acceptsAt = [](int port) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in to = platform::testing::loopbackAddress(port);
            const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0;
            ::close(fd);
            return ok;
        };

        listen->setText(text);
        auto box = closeNextMessageBox();
        (form->*panel->server)->click();
        QVERIFY(box->seen);
        QCOMPARE(box->text, "Invalid port: " + text);
        QVERIFY(!(panel == &Tcp ? bool(form->TcpServer) : bool(form->IpcServer)));
        QVERIFY(!(form->*panel->send)->isEnabled());

        // Nothing was left behind: with the port put right, the same button makes the server.
        Window::setPort(listen, w.*panel->port);
        (form->*panel->server)->click();
        QVERIFY((form->*panel->send)->isEnabled());
        QVERIFY(acceptsAt(w.*panel->port));

        box = closeNextMessageBox();
        listen->setText(text);
        QTRY_VERIFY(box->seen);
        QCOMPARE(box->text, "Invalid port: " + text);
        QVERIFY2(acceptsAt(w.*panel->port), "the running server left its port");
    }

    // The library keeps a port's low 16 bits only, so every box refuses a number above 65535
    // (99999 would be 34463, 131073 port 1) as it refuses "1-5": with the box, before the
    // button makes anything, and without touching a running object's port.
    void noBoxTakesAPortAbove65535_data()
    {
        QTest::addColumn<TSpinEdit * TfrmMain::*>("spin");
        QTest::addColumn<QPushButton * TfrmMain::*>("maker");
        QTest::addColumn<QString>("text");
        const struct {
            const char *name;
            TSpinEdit *TfrmMain::*spin;
            QPushButton *TfrmMain::*maker;
        } boxes[] = {
            {"UDP listen", &TfrmMain::speUdpListeningPort, &TfrmMain::btnUdp},
            {"UDP dest", &TfrmMain::speUdpDestPort, &TfrmMain::btnUdp},
            {"TCP listen", &TfrmMain::speTcpListeningPort, &TfrmMain::btnTcpServer},
            {"TCP dest", &TfrmMain::speTcpDestPort, &TfrmMain::btnTcpClient},
            {"IPC listen", &TfrmMain::speIpcListeningPort, &TfrmMain::btnIpcServer},
            {"IPC dest", &TfrmMain::speIpcDestPort, &TfrmMain::btnIpcClient},
        };
        for (const auto &box : boxes)
            for (const char *text :
                 {"65536", "70000", "99999", "131073", "+70000", "00070000", "99999999999"})
                QTest::addRow("%s %s", box.name, text) << box.spin << box.maker << text;
    }
    void noBoxTakesAPortAbove65535()
    {
        QFETCH(TSpinEdit * TfrmMain::*, spin);
        QFETCH(QPushButton * TfrmMain::*, maker);
        QFETCH(QString, text);
        Window w;
        TfrmMain *form = w.form.get();
        const auto made = [form] {
            return std::array<bool, 5>{bool(form->Udp), bool(form->TcpServer),
                                       bool(form->TcpClient), bool(form->IpcServer),
                                       bool(form->IpcClient)};
        };
        const auto nothing = made();
        const QString free = (form->*spin)->text();
        (form->*spin)->setText(text);
        auto box = closeNextMessageBox();
        (form->*maker)->click();
        QVERIFY(box->seen);
        QCOMPARE(box->text, "Invalid port: " + text);
        QCOMPARE(box->title, QStringLiteral("Kemrow"));
        QCOMPARE(made(), nothing);

        // Made with a free port, the object keeps it when the box changes to the text.
        (form->*spin)->setText(free);
        (form->*maker)->click();
        QVERIFY(made() != nothing);
        const auto heldPorts = [form] {
            return std::pair(form->Udp ? form->Udp->GetDestPort() : std::string(),
                             form->TcpClient ? form->TcpClient->GetServerPort() : std::string());
        };
        const auto held = heldPorts();
        box = closeNextMessageBox();
        (form->*spin)->setText(text);
        QTRY_VERIFY(box->seen);
        QCOMPARE(box->text, "Invalid port: " + text);
        QCOMPARE(heldPorts(), held);

        // The highest port is one: a destination box hands it on.
        if (spin == &TfrmMain::speUdpDestPort || spin == &TfrmMain::speTcpDestPort) {
            (form->*spin)->setText(QStringLiteral("65535"));
            QCOMPARE(heldPorts() != held, true);
        }
    }

    // A failing library call ends its handler in a box; the window goes on working.
    void exceptionShownWhileTheProgramGoesOn()
    {
        Window w;
        w->btnTcpServer->click();
        w->speTcpClient->setValue(3); // nobody there
        auto box = closeNextMessageBox();
        w->btnTcpSend->click();
        QVERIFY(box->seen);
        QCOMPARE(box->text, QStringLiteral("Invalid descriptor (out of bounds)"));

        w->btnUdp->click();
        w->btnUdpSend->click();
        QTRY_VERIFY2(w.loggedText("Data by UDP"), qPrintable(w.log()));
    }

    // A server whose Start failed stays; its button does nothing more, its panel stays as it was.
    void serverOnAPortInUse()
    {
        Window w, holder;
        holder->btnTcpServer->click();
        Window::setPort(w->speTcpListeningPort, holder.tcpPort);
        auto box = closeNextMessageBox();
        w->btnTcpServer->click();
        QVERIFY(box->seen);
        QCOMPARE(box->text, QStringLiteral("Address already in use"));
        QVERIFY(w->TcpServer);
        QVERIFY(!w->btnTcpSend->isEnabled());
        QVERIFY(w->speTcpDestPort->isEnabled());
        w->btnTcpServer->click(); // no second box: nothing happens
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
    }

    // The new-client line asks the server that raised it; a client already gone is no failure.
    void newClientPortOfAClientAlreadyGone()
    {
        Window w;
        w->btnIpcServer->click();
        w->NewClient(*w->IpcServer, 5);
        QCOMPARE(w->mmo->lines().last(), QByteArray("New Client: 5, Client-Port: ??????"));
    }

    void closingWithEverythingRunning()
    {
        Window w;
        for (QPushButton *b : {w->btnUdp, w->btnTcpServer, w->btnTcpClient, w->btnIpcServer,
                               w->btnIpcClient, w->btnUdpSend, w->btnTcpSend, w->btnIpcSend})
            b->click();
        QTRY_VERIFY(w.loggedText("Data from client: 0, message: Send this by IPC"));
        w.form.reset(); // frees all five; their last events must find the window still there
    }

    // The log's own menu records it: every line it shows from then on, through the user erasing
    // the log, but not what the user types; chosen again, it stops.
    void recordToFileFromTheLogsMenu()
    {
        const platform::testing::RecordFile record;
        Window w;
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.form.get()));
        // As the menu key opens it; the editor's own items stay.
        const auto chooseRecordToFile = [&w] {
            const QPoint at(10, 10);
            QContextMenuEvent event(QContextMenuEvent::Keyboard, at,
                                    w->mmo->viewport()->mapToGlobal(at));
            QApplication::sendEvent(w->mmo->viewport(), &event);
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            QVERIFY(menu != nullptr);
            QVERIFY(menu->actions().contains(w->mniRecordToFile));
            QVERIFY(menu->actions().size() > 2);
            menu->setActiveAction(w->mniRecordToFile);
            QTest::keyClick(menu, Qt::Key_Return);
        };
        QCOMPARE(w->mniRecordToFile->text(), QStringLiteral("Record to &File..."));
        w->btnUdp->click();
        w->mmo->appendLine("before the record");
        record.choose(chooseRecordToFile);
        QVERIFY(w->mniRecordToFile->isChecked());

        const QString line = QStringLiteral("Data by UDP, message: Send this by UDP\\r\\n, size: "
                                            "19, remoteIp: 127.0.0.1, Port: %1")
                                 .arg(w.udpPort);
        w->btnUdpSend->click();
        QTRY_VERIFY2(w.logged(line), qPrintable(w.log()));
        w->mmo->moveCursor(QTextCursor::End);
        QTest::keyClicks(w->mmo, QStringLiteral("typed"));
        w->mmo->selectAll();
        QTest::keyClick(w->mmo, Qt::Key_Delete);
        QCOMPARE(w->mmo->lineCount(), 0);
        w->btnUdpSend->click();
        QTRY_VERIFY2(w.logged(line), qPrintable(w.log()));
        const QByteArray recorded = platform::joinTextLines({line.toLatin1(), line.toLatin1()});
        QTRY_COMPARE_WITH_TIMEOUT(record.holds(), recorded, 2000);

        chooseRecordToFile();
        QVERIFY(!w->mniRecordToFile->isChecked());
        w->btnUdpSend->click();
        QTRY_COMPARE(w.log().count(line), 2);
        QTest::qWait(platform::LogRecorder::FlushIntervalMs + 100);
        QCOMPARE(record.holds(), recorded);
    }
};

QTEST_MAIN(TestKemrow)
#include "tst_kemrow.moc"
