// The log memo given lines of a MiB, in a window on a real X server; see README.md.
//
// By default the window is Kemrow's own, its IPC server receiving the lines as messages from
// nqcat in another process, as a user's peer sends them. With --memo it is the memo alone,
// the lines appended by a timer: the path a long board line takes in Tolvane. With --atspi a
// screen reader's share runs meanwhile in another process (atspi_reader.py), reading the memo
// over AT-SPI.

#include "MainForm.h"
#include "PaintWatch.h"
#include "ProcessorTime.h"

#include "gui/Accessible.h"
#include "gui/Guard.h"
#include "gui/Memo.h"
#include "gui/SpinEdit.h"
#include "threads/qt/GuiCallPump.h"
#include "winsock/testing/LoopbackPort.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPushButton>
#include <QTextBlock>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

std::int64_t steadyNs()
{
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

// A process of the benchmark's own, its standard output read through a pipe and, if asked,
// its standard input written through another. Not a QProcess: its pipes and exit watch would
// join the window's event loop.
class Child {
public:
    Child(const QStringList &command, bool withInput)
    {
        int out[2];
        int in[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0 || (withInput && ::pipe2(in, O_CLOEXEC) != 0)) {
            std::perror("bench_memo: pipe");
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
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (withInput)
            posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            std::perror("bench_memo: posix_spawn");
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        m_out = out[0];
        if (withInput) {
            ::close(in[0]);
            m_in = in[1];
        }
    }
    ~Child()
    {
        closeInput();
        wait();
        ::close(m_out);
    }
    bool write(const QByteArray &bytes)
    {
        for (qsizetype done = 0; done < bytes.size();) {
            const ssize_t n = ::write(m_in, bytes.constData() + done, size_t(bytes.size() - done));
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }
    void closeInput()
    {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
    }
    // What the child has written, waiting up to timeoutMs for the first of it.
    QByteArray read(int timeoutMs)
    {
        QByteArray all;
        char buffer[256];
        pollfd fd{m_out, POLLIN, 0};
        for (int timeout = timeoutMs; ::poll(&fd, 1, timeout) > 0; timeout = 0) {
            const ssize_t n = ::read(m_out, buffer, sizeof buffer);
            if (n <= 0)
                break;
            all.append(buffer, n);
        }
        return all;
    }
    void terminate() { ::kill(m_pid, SIGTERM); }
    void wait()
    {
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
};

// Line k of the run: its number, then letters, with a NUL every 1,000 bytes if asked.
QByteArray lineText(int k, qsizetype size, bool nuls)
{
    QByteArray line = "line " + QByteArray::number(k).rightJustified(4, '0') + ' ';
    line.reserve(size);
    while (line.size() < size)
        line += char('a' + line.size() % 26);
    line.truncate(size);
    if (nuls)
        for (qsizetype i = 999; i < size; i += 1000)
            line[i] = '\0';
    return line;
}

} // namespace

int main(int argc, char *argv[])
{
    bool memoOnly = false;
    bool atspi = false;
    bool nuls = false;
    int lines = 20;
    qsizetype size = 1 << 20;
    int intervalMs = 250;
    for (int i = 1; i < argc; ++i) {
        const auto value = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (std::strcmp(argv[i], "--memo") == 0)
            memoOnly = true;
        else if (std::strcmp(argv[i], "--atspi") == 0)
            atspi = true;
        else if (std::strcmp(argv[i], "--nul") == 0)
            nuls = true;
        else if (std::strcmp(argv[i], "--lines") == 0)
            lines = value();
        else if (std::strcmp(argv[i], "--size") == 0)
            size = value();
        else if (std::strcmp(argv[i], "--interval-ms") == 0)
            intervalMs = value();
    }
    if (nuls && !memoOnly) {
        std::fprintf(stderr, "bench_memo: --nul needs --memo (a message ends at its NUL)\n");
        return 2;
    }
    platform::GuardedApplication app(argc, argv, QStringLiteral("bench_memo"));
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        std::fprintf(stderr, "bench_memo: needs a real X server (xvfb-run), not \"%s\"\n",
                     qPrintable(QGuiApplication::platformName()));
        return 2;
    }
    platform::installGuiCallPump(app);

    std::unique_ptr<TfrmMain> kemrow;
    std::unique_ptr<QWidget> window;
    platform::TMemo *memo = nullptr;
    if (memoOnly) {
        window = std::make_unique<QWidget>();
        window->resize(513, 213);
        memo = new platform::TMemo(window.get());
        memo->setGeometry(6, 6, 501, 201);
        platform::describe(memo, "mmo", QStringLiteral("Log"));
        window->show();
    } else {
        kemrow = std::make_unique<TfrmMain>();
        kemrow->show();
        memo = kemrow->mmo;
    }
    runFor(500);

    std::unique_ptr<Child> reader;
    if (atspi) {
        reader = std::make_unique<Child>(QStringList{"/usr/bin/python3",
                                                     BENCH_MEMO_DIR "/atspi_reader.py",
                                                     QString::number(::getpid()), "mmo"},
                                         false);
        // The reader's calls are answered by this event loop, so it has to turn meanwhile.
        QByteArray said;
        for (int i = 0; i < 200 && !said.contains('\n'); ++i) {
            runFor(50);
            said += reader->read(0);
        }
        if (!said.startsWith("ready")) {
            std::fprintf(stderr,
                         "bench_memo: the AT-SPI reader said \"%s\"; is this under "
                         "dbus-run-session with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1?\n",
                         said.trimmed().constData());
            return 1;
        }
    }

    std::unique_ptr<Child> sender;
    if (!memoOnly) {
        const QString port = QString::number(platform::testing::freePort(SOCK_STREAM));
        kemrow->speIpcListeningPort->setText(port);
        kemrow->btnIpcServer->click();
        runFor(200);
        sender =
            std::make_unique<Child>(QStringList{QCoreApplication::applicationDirPath() + "/nqcat",
                                                "ipc-client", "127.0.0.1", port},
                                    true);
        runFor(500); // its "New Client" line
    }

    // The editor's own row count: looking takes no waiting lines in.
    const auto rows = [memo] { return int(memo->send(QsciScintillaBase::SCI_GETLINECOUNT)); };
    const int before = rows();
    const auto held = [&] { return rows() - before; };

    QElapsedTimer clock;
    clock.start();
    qint64 lastBeat = 0;
    qint64 longestGapNs = 0;
    // The window's own processor time within that gap: on a loaded machine a gap can be
    // mostly waiting for a core.
    double lastBeatCpu = 0;
    double longestGapCpu = 0;
    QTimer pulse;
    pulse.setTimerType(Qt::PreciseTimer);
    QObject::connect(&pulse, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const double cpuNow = bench::threadSeconds();
        if (now - lastBeat > longestGapNs) {
            longestGapNs = now - lastBeat;
            longestGapCpu = cpuNow - lastBeatCpu;
        }
        lastBeat = now;
        lastBeatCpu = cpuNow;
    });
    constexpr int pulseMs = 20;

    std::vector<std::int64_t> sentNs(std::size_t(lines), 0);
    std::vector<std::int64_t> shownNs(std::size_t(lines), 0);
    bench::PaintWatch watch(memo->viewport(), [&] {
        const std::int64_t now = steadyNs();
        for (int k = 0; k < std::min(held(), lines); ++k)
            if (!shownNs[std::size_t(k)])
                shownNs[std::size_t(k)] = now;
    });

    const double cpuBefore = bench::threadSeconds();
    const std::int64_t wallBefore = steadyNs();
    lastBeat = clock.nsecsElapsed();
    lastBeatCpu = cpuBefore;
    pulse.start(pulseMs);
    std::thread writer;
    QTimer appender;
    int appended = 0;
    if (memoOnly) {
        QObject::connect(&appender, &QTimer::timeout, [&] {
            sentNs[std::size_t(appended)] = steadyNs();
            memo->appendLine(lineText(appended, size, nuls));
            if (++appended == lines)
                appender.stop();
        });
        appender.start(intervalMs);
    } else {
        writer = std::thread([&] {
            for (int k = 0; k < lines; ++k) {
                if (k > 0 && intervalMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
                sentNs[std::size_t(k)] = steadyNs();
                sender->write(lineText(k, size, false) + '\n');
            }
        });
    }
    // All lines held, then their paint. Should some never come, the wait ends once none has
    // come for 10 s of the event loop turning.
    QElapsedTimer sinceGrowth;
    sinceGrowth.start();
    for (int last = held(); held() < lines && sinceGrowth.elapsed() < 10'000;) {
        runFor(20);
        if (held() != last) {
            last = held();
            sinceGrowth.restart();
        }
    }
    runFor(500);
    pulse.stop();
    const double cpu = bench::threadSeconds() - cpuBefore;
    const double wall = double(steadyNs() - wallBefore) / 1e9;
    if (writer.joinable())
        writer.join();

    QByteArray readerSaid;
    if (reader) {
        reader->terminate();
        for (int i = 0; i < 200 && !readerSaid.contains('\n'); ++i) {
            runFor(50);
            readerSaid += reader->read(0);
        }
        reader->wait();
    }
    if (sender)
        sender->closeInput();

    // Every byte of every line, as the memo holds it (after the measurement: reading a MiB
    // line back is a cost of its own).
    int intact = 0;
    for (const QByteArray &row : memo->lines()) {
        const qsizetype at = row.indexOf("line ");
        if (at >= 0 && row.mid(at).startsWith(lineText(row.mid(at + 5, 4).toInt(), size, nuls)))
            ++intact;
    }
    double longestShownMs = 0;
    int shownCount = 0;
    for (int k = 0; k < lines; ++k) {
        if (!shownNs[std::size_t(k)] || !sentNs[std::size_t(k)])
            continue;
        ++shownCount;
        longestShownMs = std::max(longestShownMs,
                                  double(shownNs[std::size_t(k)] - sentNs[std::size_t(k)]) / 1e6);
    }
    // Per MiB that reached the memo: a sender whose messages are refused sends less.
    const int arrived = std::min(held(), lines);
    const double mib = double(std::max(arrived, 1)) * double(size) / double(1 << 20);
    const double stallMs = std::max(0.0, double(longestGapNs) / 1e6 - pulseMs);

    std::printf("%s: %d lines of %lld bytes%s, %s, %s\n",
                memoOnly ? "memo alone, lines appended" : "Kemrow, IPC messages from nqcat", lines,
                static_cast<long long>(size), nuls ? " with a NUL every 1,000" : "",
                intervalMs ? qPrintable(QStringLiteral("one every %1 ms").arg(intervalMs))
                           : "back to back",
                atspi ? "AT-SPI reader on" : "no AT-SPI client");
    std::printf("  held intact       %d of %d%s\n", intact, lines,
                arrived < lines ? " (the others never reached the memo)" : "");
    std::printf("  GUI thread CPU    %.3f s over %.1f s = %.1f ms per MiB held (goal 50)\n", cpu,
                wall, 1000.0 * cpu / mib);
    std::printf("  longest stall     %.1f ms (goal: answers within 100), the window's thread on "
                "a core for %.1f ms of it\n",
                stallMs, std::min(stallMs, 1000.0 * longestGapCpu));
    std::printf("  sent to shown     longest %.1f ms over %d lines\n", longestShownMs, shownCount);
    if (reader)
        std::printf("  AT-SPI reader     %s\n", readerSaid.trimmed().constData());
    return 0;
}
