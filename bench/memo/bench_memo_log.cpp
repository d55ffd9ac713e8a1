// The log memo holding a day: memory per line, a million lines resized, moved in, saved and
// cleared, a big file opened, and paced streams; in a window on a real X server, with the
// accessibility bridge on. One scenario per process, so that each starts from a fresh heap.
// See README.md.
//
// It uses only what the memo has offered its windows all along (appendLine, loadFromFile,
// saveToFile, clear, lineCount), so that the same source measures an older memo too.

#include "PaintWatch.h"
#include "ProcessorTime.h"

#include "gui/Memo.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// Resident memory of this process now, and its peak since the last resetPeak (bytes).
long long statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(std::strlen(field))).trimmed().split(' ').front().toLongLong();
    return -1;
}
long long rss()
{
    return statusKiB("VmRSS:") * 1024;
}
long long peak()
{
    return statusKiB("VmHWM:") * 1024;
}
void resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Until the window has done what the last step gave it: its posted events handled and its
// paint done, as a user would next see it answer.
void settle(QWidget *window)
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    window->repaint();
    QCoreApplication::processEvents();
}

// A board's line: 43 bytes without its line end, numbered.
QByteArray boardLine(long long n)
{
    QByteArray line = QByteArray::number(n).rightJustified(8, '0');
    line += " 12:34:56 temp=21.5 hum=40 status OK ab";
    return line.left(43);
}

struct Window {
    QWidget top;
    platform::TMemo *memo;
    Window()
    {
        top.resize(800, 600);
        auto *layout = new QVBoxLayout(&top);
        memo = new platform::TMemo(&top);
        memo->setFont(QFont(QStringLiteral("Courier New"), 8));
        memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        layout->addWidget(memo);
        top.show();
        runFor(300);
    }
};

double msSince(const QElapsedTimer &clock)
{
    return double(clock.nsecsElapsed()) / 1e6;
}

void key(QWidget *to, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(to, &press);
    QApplication::sendEvent(to, &release);
}

// Appends lines to the memo: drawn, a batch of a few hundred at a time with the window's turn
// in between (a board's stream); or not, all of them and one look at the end (a flood).
void fill(Window &w, long long lines, bool drawn)
{
    constexpr int Batch = 20; // fewer than the view shows: every line is drawn
    for (long long i = 0; i < lines; ++i) {
        w.memo->appendLine(boardLine(i));
        if (drawn && (i + 1) % Batch == 0) {
            w.memo->flushPendingLines();
            QCoreApplication::processEvents();
            w.memo->viewport()->repaint();
        }
    }
    w.memo->flushPendingLines();
    settle(&w.top);
}

int scenarioLines(long long lines, bool drawn, const char *savePath)
{
    Window w;
    malloc_trim(0);
    const long long before = rss();
    QElapsedTimer clock;
    clock.start();
    fill(w, lines, drawn);
    const double fillMs = msSince(clock);
    const long long after = rss();
    std::printf("lines %lld %s: filled in %.0f ms, %.1f B per line (RSS +%.1f MiB)\n", lines,
                drawn ? "drawn" : "flood", fillMs, double(after - before) / double(lines),
                double(after - before) / 1048576.0);

    const auto timed = [&](const char *what, const std::function<void()> &step) {
        resetPeak();
        const long long rssBefore = rss();
        QElapsedTimer t;
        t.start();
        step();
        settle(&w.top);
        const double ms = msSince(t);
        std::printf("  %-12s %7.1f ms  peak +%.1f MiB  kept %+.1f MiB\n", what, ms,
                    double(peak() - rssBefore) / 1048576.0, double(rss() - rssBefore) / 1048576.0);
    };
    timed("resize", [&] { w.top.resize(1000, 700); });
    timed("resize back", [&] { w.top.resize(800, 600); });
    timed("Ctrl+Home", [&] { key(w.memo, Qt::Key_Home, Qt::ControlModifier); });
    timed("Ctrl+End", [&] { key(w.memo, Qt::Key_End, Qt::ControlModifier); });
    timed("click", [&] {
        const QPoint at(100, 100);
        QMouseEvent press(QEvent::MouseButtonPress, at, w.memo->viewport()->mapToGlobal(at),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, w.memo->viewport()->mapToGlobal(at),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(w.memo->viewport(), &press);
        QApplication::sendEvent(w.memo->viewport(), &release);
    });
    timed("type a key", [&] { key(w.memo, Qt::Key_X); });
    timed("Page Down", [&] { key(w.memo, Qt::Key_PageDown); });
    timed("Save Text", [&] { w.memo->saveToFile(QString::fromLocal8Bit(savePath)); });
    malloc_trim(0);
    timed("Clear", [&] { w.memo->clear(); });
    malloc_trim(0);
    std::printf("  after Clear: RSS %.1f MiB above the empty window's\n",
                double(rss() - before) / 1048576.0);
    std::printf("  lines held at the end: %lld\n", (long long)w.memo->lineCount());
    return 0;
}

int scenarioOpen(const char *path)
{
    Window w;
    malloc_trim(0);
    const long long before = rss();
    resetPeak();
    QElapsedTimer clock;
    clock.start();
    const double cpuBefore = bench::processSeconds();
    w.memo->loadFromFile(QString::fromLocal8Bit(path));
    settle(&w.top);
    const double ms = msSince(clock);
    const double cpuMs = (bench::processSeconds() - cpuBefore) * 1000;
    const long long size = QFile(QString::fromLocal8Bit(path)).size();
    std::printf("open %.1f MB: answers after %.0f ms (%.0f ms of processor time), peak +%.1f MiB "
                "(%.2fx the file), kept +%.1f "
                "MiB, %lld lines, top row %d\n",
                double(size) / 1e6, ms, cpuMs, double(peak() - before) / 1048576.0,
                double(peak() - before) / double(size), double(rss() - before) / 1048576.0,
                (long long)w.memo->lineCount(), w.memo->verticalScrollBar()->value());
    // And the window answers after that: a key and a paint.
    QElapsedTimer t;
    t.start();
    key(w.memo, Qt::Key_End, Qt::ControlModifier);
    settle(&w.top);
    std::printf("  Ctrl+End after it: %.1f ms\n", msSince(t));
    return 0;
}

int scenarioPaced(int rate, int seconds)
{
    Window w;
    // The lines of a stream, a tick's worth every 10 ms on an absolute schedule.
    std::deque<qint64> waiting; // when each line not yet seen on the screen was appended
    std::vector<double> latencies;
    QElapsedTimer clock;
    clock.start();
    bench::PaintWatch watch(w.memo->viewport(), [&] {
        if (w.memo->hasPendingLines())
            return;
        const qint64 now = clock.nsecsElapsed();
        for (const qint64 at : waiting)
            latencies.push_back(double(now - at) / 1e6);
        waiting.clear();
    });
    int barPaints[2] = {0, 0};
    bench::PaintWatch vertical(w.memo->verticalScrollBar(), [&] { ++barPaints[0]; });
    bench::PaintWatch horizontal(w.memo->horizontalScrollBar(), [&] { ++barPaints[1]; });
    int viewPaints = 0;
    bench::PaintWatch view(w.memo->viewport(), [&] { ++viewPaints; });
    long long sent = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    const double cpuBefore = bench::processSeconds();
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const long long due = clock.nsecsElapsed() * rate / 1000000000LL;
        for (; sent < due; ++sent) {
            waiting.push_back(clock.nsecsElapsed());
            w.memo->appendLine(boardLine(sent));
        }
    });
    tick.start(10);
    runFor(seconds * 1000);
    tick.stop();
    const double cpu = bench::processSeconds() - cpuBefore;
    runFor(200);
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        return latencies.empty() ? 0.0 : latencies[std::size_t(q * double(latencies.size() - 1))];
    };
    std::printf("paced %d lines/s for %d s: %.1f %% of a core, %lld lines, held %lld, to the "
                "screen median %.1f ms, 99 %% %.1f ms, max %.1f ms; paints: view %d, scroll "
                "bars %d and %d\n",
                rate, seconds, 100.0 * cpu / seconds, sent, (long long)w.memo->lineCount(), at(0.5),
                at(0.99), at(1.0), viewPaints, barPaints[0], barPaints[1]);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        std::fprintf(stderr, "bench_memo_log: needs a real X server (xvfb-run)\n");
        return 2;
    }
    const auto usage = [] {
        std::fprintf(stderr, "usage: bench_memo_log lines N drawn|flood SAVE-PATH\n"
                             "       bench_memo_log open FILE\n"
                             "       bench_memo_log paced LINES-PER-SECOND SECONDS\n");
        return 2;
    };
    if (argc < 2)
        return usage();
    const QByteArray what = argv[1];
    if (what == "lines" && argc == 5)
        return scenarioLines(std::atoll(argv[2]), std::strcmp(argv[3], "drawn") == 0, argv[4]);
    if (what == "open" && argc == 3)
        return scenarioOpen(argv[2]);
    if (what == "paced" && argc == 4)
        return scenarioPaced(std::atoi(argv[2]), std::atoi(argv[3]));
    return usage();
}
