// Kemrow's own window (on a real X server) under a UDP burst or stream from another process,
// against a bare receiver fed the same datagrams; what each kept. See README.md.
//
//     xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb
//         ./build/bin/bench_kemrow_udpburst [--burst N | --rate R --seconds S]

#include "MainForm.h"
#include "UdpPeers.h"

#include "gui/Guard.h"
#include "gui/Memo.h"
#include "gui/SpinEdit.h"
#include "threads/qt/GuiCallPump.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QPushButton>
#include <QTimer>

#include <fstream>
#include <string>

namespace {

void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bench::Kept countLogged(const platform::TMemo &memo)
{
    static const QByteArray prefix("Data by UDP, message: datagram ");
    bench::Kept kept;
    for (const QByteArray &line : memo.lines())
        if (line.startsWith(prefix))
            kept.add(line.mid(prefix.size(), 6).toLong());
    return kept;
}

std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five;
    file >> one >> five;
    return one + " " + five;
}

} // namespace

int main(int argc, char *argv[])
{
    long count = 10000;
    long rate = 0;
    long seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--burst")
            count = std::atol(argv[i + 1]);
        else if (a == "--rate")
            rate = std::atol(argv[i + 1]);
        else if (a == "--seconds")
            seconds = std::atol(argv[i + 1]);
    }
    // --rate R [--seconds S]: a stream of R a second instead of a burst.
    if (rate > 0)
        count = rate * seconds;
    const auto interval =
        rate > 0
            ? std::chrono::steady_clock::duration(std::chrono::nanoseconds(1'000'000'000L / rate))
            : std::chrono::steady_clock::duration::zero();

    // Both peers are forked before Qt starts any thread of its own.
    const int kemrowPort = platform::testing::freePort(SOCK_DGRAM);
    const int barePort = platform::testing::freePort(SOCK_DGRAM);
    bench::BareReceiver bare(barePort);
    int go[2], done[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0)
        return 1;
    const pid_t senderPid = ::fork();
    if (senderPid == 0) {
        char start;
        if (::read(go[0], &start, 1) != 1)
            ::_exit(1);
        const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
        const double took = bench::sendNumbered(
            sender, {bench::loopbackAddress(kemrowPort), bench::loopbackAddress(barePort)}, count,
            interval);
        ::_exit(::write(done[1], &took, sizeof took) == sizeof took ? 0 : 1);
    }
    ::close(go[0]);
    ::close(done[1]);

    platform::GuardedApplication app(argc, argv, QStringLiteral("Kemrow"));
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        std::fprintf(stderr, "bench_kemrow_udpburst: needs a real X server (QT_QPA_PLATFORM=xcb "
                             "under xvfb-run)\n");
        ::kill(senderPid, SIGKILL);
        return 2;
    }
    platform::installGuiCallPump(app);
    TfrmMain frmMain;
    frmMain.show();
    runFor(300);
    frmMain.speUdpListeningPort->setText(QString::number(kemrowPort));
    frmMain.speUdpDestPort->setText(QString::number(kemrowPort));
    frmMain.btnUdp->click();
    runFor(300);

    const std::string load = loadAverage();
    if (::write(go[1], "g", 1) != 1)
        return 1;
    double sendingSeconds = 0;
    // The sender's end is heard on a thread of its own; the window's loop runs meanwhile.
    QEventLoop sending;
    std::thread senderEnd([&] {
        [[maybe_unused]] auto n = ::read(done[0], &sendingSeconds, sizeof sendingSeconds);
        ::waitpid(senderPid, nullptr, 0);
        QMetaObject::invokeMethod(&sending, &QEventLoop::quit, Qt::QueuedConnection);
    });
    sending.exec();
    senderEnd.join();
    // What waits in the endpoint's queue or socket reaches the log within moments.
    for (qsizetype lines = -1; frmMain.mmo->lineCount() != lines;) {
        lines = frmMain.mmo->lineCount();
        runFor(1000);
    }
    const bench::Kept kemrow = countLogged(*frmMain.mmo);
    const bench::Kept bareKept = bare.finish();
    auto share = [&](long n) { return 100.0 * double(n) / double(count); };
    std::printf("Kemrow %s: sent %ld in %.3f s (%.0f/s to each); Kemrow logged %ld = %.1f %% "
                "(%ld out of order), bare receiver %ld = %.1f %% (%ld out of order); load %s\n",
                rate > 0 ? "steady" : "burst", count, sendingSeconds,
                double(count) / sendingSeconds, kemrow.count, share(kemrow.count),
                kemrow.outOfOrder, bareKept.count, share(bareKept.count), bareKept.outOfOrder,
                load.c_str());
    return 0;
}
