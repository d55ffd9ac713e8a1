// Tolvane as a user runs it: the program in a window of a real X server, the board simulator
// streaming lines at 115200 baud from a process of its own. Run under xvfb-run; README.md
// gives the command.
//
// TolvaneProgramAt115200 runs the tolvane program itself and reads its processor time from
// /proc; the yardstick in the same run is a plain Qt text box fed the same stream, one
// appendPlainText per line (a child of this benchmark, started with --plain-log). Afterwards
// the program saves its memo through its own File menu (xdotool), and the saved lines show
// whether any went missing or out of order.
//
// MemoLatencyUnderX11 runs the same window in this process so that it can see when each line
// arrived (the line trigger) and when the memo was painted with it.
#include "ProcessorTime.h"
#include "Unit1.h"

#include "board_sim/BoardSimProcess.h"
#include "gui/Memo.h"
#include "serial/ComPort.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace {

constexpr int LineBaud = 115200;
constexpr int WarmUpMs = 2000;

QString g_tolvaneProgram;

const QStringList StreamArguments{QStringLiteral("--baud"), QString::number(LineBaud),
                                  QStringLiteral("--stream"), QStringLiteral("--quiet")};

void runEventsFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Processor time (user + system) of another process, in seconds.
double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    const double ticks = double(fields[11].toLongLong() + fields[12].toLongLong());
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// The X server of DISPLAY, from the lock file it keeps; 0 when it cannot be found.
qint64 xServerPid()
{
    const QString display = qEnvironmentVariable("DISPLAY");
    const QString number = display.mid(display.indexOf(QLatin1Char(':')) + 1).section('.', 0, 0);
    QFile lock(QStringLiteral("/tmp/.X%1-lock").arg(number));
    if (!lock.open(QIODevice::ReadOnly))
        return 0;
    return lock.readAll().trimmed().toLongLong();
}

bool xdotool(const QStringList &arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

// What a list of streamed lines ("00001234 The quick ...") says about delivery.
struct Delivery {
    qint64 received = 0;
    qint64 sent = 0; // from the first line received to the last
    qint64 outOfOrder = 0;
};

Delivery checkDelivery(const QList<QByteArray> &lines)
{
    Delivery result;
    std::optional<qint64> first;
    qint64 previous = -1;
    for (const QByteArray &line : lines) {
        bool ok = false;
        const qint64 number = line.left(8).toLongLong(&ok);
        if (!ok || line.size() < 9)
            continue;
        ++result.received;
        if (!first)
            first = number;
        else if (number <= previous)
            ++result.outOfOrder;
        previous = std::max(previous, number);
    }
    if (first)
        result.sent = previous - *first + 1;
    return result;
}

// One child process fed by one simulator: its share of a core over the window.
struct Measured {
    double cpuPct = 0;
    double xServerPct = 0;
    double seconds = 0;
};

Measured measureProcess(QProcess &child, int seconds)
{
    runEventsFor(WarmUpMs);
    const qint64 xPid = xServerPid();
    const double cpu0 = processCpuSeconds(child.processId());
    const double x0 = xPid ? processCpuSeconds(xPid) : 0;
    QElapsedTimer clock;
    clock.start();
    QThread::msleep(static_cast<unsigned long>(seconds) * 1000);
    Measured m;
    m.seconds = double(clock.nsecsElapsed()) / 1e9;
    m.cpuPct = (processCpuSeconds(child.processId()) - cpu0) / m.seconds * 100;
    m.xServerPct = xPid ? (processCpuSeconds(xPid) - x0) / m.seconds * 100 : 0;
    return m;
}

QProcessEnvironment xcbEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return env;
}

Measured runPlainLog(int seconds)
{
    board_sim::BoardSimProcess board;
    board.start(StreamArguments);
    QProcess child;
    child.setProcessEnvironment(xcbEnvironment());
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--plain-log"), board.devicePath()});
    child.waitForStarted();
    const Measured m = measureProcess(child, seconds);
    child.kill();
    child.waitForFinished();
    return m;
}

// File, Save Text, a path typed into the dialog: the way a user gets the memo out.
QList<QByteArray> saveTolvaneMemo(const QString &path)
{
    xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"),
             QStringLiteral("^Tolvane$"), QStringLiteral("mousemove"), QStringLiteral("--window"),
             QStringLiteral("%1"), QStringLiteral("20"), QStringLiteral("10"),
             QStringLiteral("click"), QStringLiteral("1")});
    QThread::msleep(500);
    xdotool({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Down"),
             QStringLiteral("Return")});
    QThread::msleep(1000);
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), path});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    QElapsedTimer clock;
    clock.start();
    QFile file(path);
    qint64 size = -1;
    while (clock.elapsed() < 10000) { // written once the size stops changing
        QThread::msleep(200);
        if (file.exists() && file.size() == size && size > 0)
            break;
        size = file.exists() ? file.size() : -1;
    }
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    for (QByteArray &line : lines)
        line = line.trimmed();
    return lines;
}

void BM_TolvaneProgramAt115200(benchmark::State &state)
{
    const int seconds = int(state.range(0));
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        state.SkipWithError("needs an X server: run under xvfb-run");
        return;
    }
    for (auto _ : state) {
        const Measured yardstick = runPlainLog(seconds);

        board_sim::BoardSimProcess board;
        board.start(StreamArguments);
        QProcess tolvane;
        QProcessEnvironment env = xcbEnvironment();
        env.insert(QStringLiteral("TOLVANE_DEV_PORT"), board.devicePath());
        tolvane.setProcessEnvironment(env);
        tolvane.start(g_tolvaneProgram, {});
        if (!tolvane.waitForStarted()) {
            state.SkipWithError("cannot start the tolvane program");
            return;
        }
        const Measured m = measureProcess(tolvane, seconds);
        QTemporaryDir dir;
        const Delivery delivery = checkDelivery(saveTolvaneMemo(dir.filePath("memo.txt")));
        tolvane.kill();
        tolvane.waitForFinished();

        state.SetIterationTime(m.seconds);
        state.counters["cpu_pct_of_core"] = m.cpuPct;
        state.counters["x_server_pct"] = m.xServerPct;
        state.counters["yardstick_cpu_pct"] = yardstick.cpuPct;
        state.counters["yardstick_x_pct"] = yardstick.xServerPct;
        state.counters["cpu_over_yardstick"] =
            yardstick.cpuPct > 0 ? m.cpuPct / yardstick.cpuPct : 0;
        state.counters["lines_received"] = double(delivery.received);
        state.counters["lines_sent"] = double(delivery.sent);
        state.counters["out_of_order"] = double(delivery.outOfOrder);
    }
}
BENCHMARK(BM_TolvaneProgramAt115200)
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Times from each line's arrival to the first paint of the memo that holds it.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(platform::TMemo *memo) : m_memo(memo)
    {
        m_clock.start();
        memo->viewport()->installEventFilter(this);
    }
    void lineArrived() { m_arrivals.append(m_clock.nsecsElapsed()); }
    void reset()
    {
        m_arrivals.clear();
        m_latencies.clear();
        m_shown = 0;
        m_paints = 0;
    }
    const QList<qint64> &latencies() const { return m_latencies; }
    qsizetype arrivals() const { return m_arrivals.size(); }
    int paints() const { return m_paints; }

    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() != QEvent::Paint)
            return false;
        ++m_paints;
        // The editor's own count: looking must not take waiting lines in. Appended lines end
        // with a line end, so the last row is empty.
        const qsizetype lines = m_memo->send(QsciScintillaBase::SCI_GETLINECOUNT) - 1;
        const qint64 now = m_clock.nsecsElapsed();
        for (; m_shown < std::min(lines, m_arrivals.size()); ++m_shown)
            m_latencies.append(now - m_arrivals[m_shown]);
        return false;
    }

private:
    platform::TMemo *m_memo;
    QElapsedTimer m_clock;
    QList<qint64> m_arrivals;
    QList<qint64> m_latencies;
    qsizetype m_shown = 0;
    int m_paints = 0;
};

void BM_MemoLatencyUnderX11(benchmark::State &state)
{
    const int seconds = int(state.range(0));
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        state.SkipWithError("needs an X server: run under xvfb-run");
        return;
    }
    board_sim::BoardSimProcess board;
    board.start(StreamArguments);
    TForm1Options options;
    const QString device = board.devicePath();
    options.devices = [device] { return QStringList{device}; };
    TForm1 form(options);
    form.show();
    PaintWatch watch(form.Memo1);
    QObject::connect(form.ComPort1, &platform::TComPort::triggerData, &watch, [&](quint16 handle) {
        if (handle == form.LineTriggerHandle)
            watch.lineArrived();
    });
    runEventsFor(WarmUpMs);

    for (auto _ : state) {
        form.Memo1->clear();
        watch.reset();
        const double cpu0 = bench::processSeconds();
        QElapsedTimer clock;
        clock.start();
        runEventsFor(seconds * 1000);
        const double elapsed = double(clock.nsecsElapsed()) / 1e9;
        const double cpu = bench::processSeconds() - cpu0;
        const Delivery delivery = checkDelivery(form.Memo1->lines());

        QList<qint64> latencies = watch.latencies();
        std::sort(latencies.begin(), latencies.end());
        const auto ms = [](qint64 ns) { return double(ns) / 1e6; };
        state.SetIterationTime(elapsed);
        if (!latencies.isEmpty()) {
            qint64 sum = 0;
            for (qint64 l : latencies)
                sum += l;
            state.counters["latency_mean_ms"] = ms(sum / latencies.size());
            state.counters["latency_p99_ms"] = ms(latencies[latencies.size() * 99 / 100]);
            state.counters["latency_max_ms"] = ms(latencies.last());
        }
        state.counters["paints_per_s"] = watch.paints() / elapsed;
        state.counters["lines_per_s"] = double(watch.arrivals()) / elapsed;
        state.counters["lines_received"] = double(delivery.received);
        state.counters["lines_sent"] = double(delivery.sent);
        state.counters["out_of_order"] = double(delivery.outOfOrder);
        state.counters["cpu_pct_of_core"] = cpu / elapsed * 100;
    }
}
BENCHMARK(BM_MemoLatencyUnderX11)
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The yardstick: a plain Qt text box shows each line of the device as it arrives.
int runPlainLogWindow(int argc, char **argv, const QString &device)
{
    QApplication app(argc, argv);
    const int fd = ::open(device.toLocal8Bit().constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return 1;
    termios raw{};
    ::tcgetattr(fd, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(fd, TCSANOW, &raw);
    QPlainTextEdit log;
    log.setLineWrapMode(QPlainTextEdit::NoWrap);
    log.setGeometry(7, 4, 750, 468);
    log.show();
    QByteArray pending;
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
            pending.append(buffer, got);
        qsizetype end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            log.appendPlainText(QString::fromLatin1(pending.left(end).trimmed()));
            pending.remove(0, end + 1);
        }
    });
    return app.exec();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && QByteArray(argv[1]) == "--plain-log")
        return runPlainLogWindow(argc, argv, QString::fromLocal8Bit(argv[2]));

    // --tolvane=PATH measures another build of the program (an older one, for a comparison).
    QList<char *> rest;
    for (int i = 0; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument.startsWith("--tolvane="))
            g_tolvaneProgram = QString::fromLocal8Bit(argument.mid(10));
        else
            rest.append(argv[i]);
    }
    int restCount = int(rest.size());
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
    QApplication app(restCount, rest.data());
    if (g_tolvaneProgram.isEmpty())
        g_tolvaneProgram = QCoreApplication::applicationDirPath() + QStringLiteral("/tolvane");
    benchmark::Initialize(&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
