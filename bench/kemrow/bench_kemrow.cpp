// Kemrow's window receiving a steady stream of UDP datagrams from another process, on a real
// X server; see README.md. The window is the program's own, driven as a user drives it: port
// typed into its spin edits, UDP button pressed.

#include "MainForm.h"
#include "PaintWatch.h"
#include "ProcessorTime.h"

#include "gui/Guard.h"
#include "gui/Memo.h"
#include "gui/SpinEdit.h"
#include "threads/qt/GuiCallPump.h"
#include "winsock/testing/LoopbackPort.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPushButton>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Lets the event loop run for a while.
void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Logged {
    long count = 0;
    long outOfOrder = 0;
};

Logged countLogged(const platform::TMemo &memo)
{
    static const QByteArray prefix("Data by UDP, message: datagram ");
    Logged logged;
    long last = 0;
    for (const QByteArray &line : memo.lines()) {
        if (!line.startsWith(prefix))
            continue;
        ++logged.count;
        const long number = line.mid(prefix.size(), 6).toLong();
        if (number != last + 1)
            ++logged.outOfOrder;
        last = number;
    }
    return logged;
}

// A process of the benchmark's own. Not a QProcess: its pipes and exit watch would join the
// window's event loop and make every pass of it dearer than in the program.
class Child {
public:
    explicit Child(const QStringList &command)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            std::perror("bench_kemrow: pipe");
            std::exit(1);
        }
        std::vector<QByteArray> texts;
        for (const QString &part : command)
            texts.push_back(part.toLocal8Bit());
        std::vector<char *> argv;
        for (QByteArray &text : texts)
            argv.push_back(text.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            std::perror("bench_kemrow: posix_spawn");
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        m_out = fds[0];
    }
    ~Child()
    {
        wait();
        ::close(m_out);
    }
    // What the child has written so far, waiting for its first line if nothing is there yet.
    QByteArray readAll()
    {
        QByteArray all;
        char buffer[256];
        pollfd fd{m_out, POLLIN, 0};
        for (int timeout = 5000; ::poll(&fd, 1, timeout) > 0; timeout = 0) {
            const ssize_t n = ::read(m_out, buffer, sizeof buffer);
            if (n <= 0)
                break;
            all.append(buffer, n);
        }
        return all;
    }
    void wait()
    {
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
};

struct Latency {
    double meanMs = 0;
    double p99Ms = 0;
    double maxMs = 0;
    long lines = 0;
};

// Each line counts at the first paint whose document holds it.
Latency lineLatency(const std::vector<std::pair<std::int64_t, int>> &paints, std::int64_t startNs,
                    std::int64_t periodNs)
{
    std::vector<double> ms;
    int shown = 0;
    for (const auto &[at, held] : paints) {
        for (int k = shown + 1; k <= held; ++k)
            ms.push_back(double(at - (startNs + periodNs * (k - 1))) / 1e6);
        shown = std::max(shown, held);
    }
    Latency result;
    if (ms.empty())
        return result;
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms)
        sum += v;
    result.meanMs = sum / double(ms.size());
    result.p99Ms = ms[ms.size() * 99 / 100];
    result.maxMs = ms.back();
    result.lines = long(ms.size());
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    int seconds = 60;
    int rate = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--rate") == 0)
            rate = std::atoi(argv[i + 1]);
    }
    platform::GuardedApplication app(argc, argv, QStringLiteral("Kemrow"));
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        std::fprintf(stderr,
                     "bench_kemrow: needs a real X server (QT_QPA_PLATFORM=xcb under "
                     "xvfb-run), not \"%s\"\n",
                     qPrintable(QGuiApplication::platformName()));
        return 2;
    }
    platform::installGuiCallPump(app);

    TfrmMain frmMain;
    frmMain.show();
    runFor(300);
    const QString port = QString::number(platform::testing::freePort(SOCK_DGRAM));
    frmMain.speUdpListeningPort->setText(port);
    frmMain.speUdpDestPort->setText(port);
    frmMain.btnUdp->click();

    const QString peer = QCoreApplication::applicationDirPath() + "/bench_kemrow_peer";
    const QString yardstickPort = QString::number(platform::testing::freePort(SOCK_DGRAM));
    Child yardstick({peer, "receive", yardstickPort});
    if (!yardstick.readAll().startsWith("ready")) {
        std::fprintf(stderr, "bench_kemrow: the yardstick receiver did not start\n");
        return 1;
    }

    // The event loop's pulse: a timer; the longest gap between two of its beats, less its
    // interval, is the longest time the window could not have answered input. A fifth of the
    // budget apart, so that its own wake-ups add little to the processor time measured; a
    // stall shorter than that may go unseen.
    QElapsedTimer clock;
    clock.start();
    qint64 lastBeat = 0;
    qint64 longestGapNs = 0;
    bool measuring = false;
    QTimer pulse;
    pulse.setTimerType(Qt::PreciseTimer);
    QObject::connect(&pulse, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (measuring)
            longestGapNs = std::max(longestGapNs, now - lastBeat);
        lastBeat = now;
    });
    constexpr int pulseMs = 20;
    pulse.start(pulseMs);

    // Each paint of the log shows the lines its document holds; from the sender's schedule
    // (datagram k leaves start + (k - 1) periods, on the same steady clock) each line's time
    // from leaving the sender to the start of the first paint that shows it. The editor's own
    // line count is read, so that looking takes no waiting lines in.
    const int headerLines = frmMain.mmo->send(QsciScintillaBase::SCI_GETLINECOUNT) - 1;
    std::vector<std::pair<std::int64_t, int>> paints; // steady clock ns, data lines held
    paints.reserve(std::size_t(seconds) * 100);
    bool streaming = false;
    bench::PaintWatch watch(frmMain.mmo->viewport(), [&] {
        if (streaming)
            paints.emplace_back(std::chrono::steady_clock::now().time_since_epoch().count(),
                                frmMain.mmo->send(QsciScintillaBase::SCI_GETLINECOUNT) - 1 -
                                    headerLines);
    });

    const double cpuBefore = bench::processSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    QEventLoop sending;
    Child sender(
        {peer, "send", QString::number(rate), QString::number(seconds), port, yardstickPort});
    // Waited for on a thread of its own; the window's loop only hears of the end.
    std::thread senderEnd([&] {
        sender.wait();
        QMetaObject::invokeMethod(&sending, &QEventLoop::quit, Qt::QueuedConnection);
    });
    lastBeat = clock.nsecsElapsed();
    measuring = true;
    streaming = true;
    sending.exec();
    const double cpu = bench::processSeconds() - cpuBefore;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    senderEnd.join();
    const QList<QByteArray> said = sender.readAll().trimmed().split('\n');
    const std::int64_t startNs = said.value(0).trimmed().toLongLong();
    const long sent = said.value(1).trimmed().toLong();

    // What the kernel still holds reaches the log within moments; stop once it stops growing.
    qsizetype lines = -1;
    while (frmMain.mmo->lineCount() != lines) {
        lines = frmMain.mmo->lineCount();
        runFor(500);
    }
    measuring = false;
    streaming = false;
    const Latency latency = lineLatency(paints, startNs, 1'000'000'000LL / rate);

    yardstick.wait();
    const QList<QByteArray> yard = yardstick.readAll().trimmed().split(' ');
    const long yardReceived = yard.value(0).toLong();
    const double yardCpu = yard.value(1).toDouble();
    const Logged logged = countLogged(*frmMain.mmo);
    const double gapMs = double(longestGapNs) / 1e6;
    const double stallMs = std::max(0.0, gapMs - pulseMs);

    std::printf("Kemrow receiving %d UDP datagrams/s for %d s from another process (%s)\n", rate,
                seconds, qPrintable(QGuiApplication::platformName()));
    std::printf("  sent                %ld\n", sent);
    std::printf("  logged              %ld = %.4f of sent, %ld out of order\n", logged.count,
                sent ? double(logged.count) / double(sent) : 0.0, logged.outOfOrder);
    std::printf("  yardstick received  %ld = %.4f of sent\n", yardReceived,
                sent ? double(yardReceived) / double(sent) : 0.0);
    std::printf("  Kemrow CPU          %.2f s = %.1f %% of one core over %.1f s of sending\n", cpu,
                100.0 * cpu / wall, wall);
    std::printf("  yardstick CPU       %.2f s; Kemrow / yardstick = %.1f\n", yardCpu,
                yardCpu > 0 ? cpu / yardCpu : 0.0);
    std::printf("  longest stall       %.1f ms = %.2f of the 100 ms budget\n", stallMs,
                stallMs / 100.0);
    std::printf("  sent to shown       mean %.1f ms, p99 %.1f ms, max %.1f ms over %ld lines; "
                "%.1f paints/s\n",
                latency.meanMs, latency.p99Ms, latency.maxMs, latency.lines,
                double(paints.size()) / wall);
    return 0;
}
