// Tolvane against the board simulator running as a process of its own, so the processor time
// measured here is the console's alone (window, port, pacing), not the board's.
#include "ProcessorTime.h"
#include "Unit1.h"

#include "board_sim/BoardSimProcess.h"
#include "gui/Memo.h"
#include "serial/ComPort.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

namespace {

constexpr int LineBaud = 115200;
// Must select the same speed as LineBaud, which the simulator is started with, so change the two
// together.
constexpr int BaudBoxIndex = 9;

// Spins the event loop in slices of about 10 ms and tests done between them, so a result can be
// noticed a slice late. It returns the same way when time runs out, so a caller that cares has to
// test the condition again.
void runEventsUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs) {
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

std::unique_ptr<TForm1> attachTolvane(const QString &device)
{
    TForm1Options options;
    options.devices = [device] { return QStringList{device}; };
    auto form = std::make_unique<TForm1>(options);
    form->ComboBox2->setCurrentIndex(BaudBoxIndex);
    form->ComboBox2Change();
    return form;
}

// A memo line of ordinary length: 40 characters, sent as 43 bytes.
QList<QByteArray> memoLines(int count)
{
    QList<QByteArray> lines;
    for (int i = 0; i < count; ++i)
        lines.append("Line " + QByteArray::number(i).rightJustified(5, '0') +
                     " of the log, some text here.");
    return lines;
}

void BM_WriteFileAt115200(benchmark::State &state)
{
    const int lineCount = int(state.range(0));
    board_sim::BoardSimProcess board;
    board.start({QStringLiteral("--baud"), QString::number(LineBaud), QStringLiteral("--quiet")});
    // Declared after board, so the form is destroyed first, while its device still exists.
    const auto form = attachTolvane(board.devicePath());
    const QList<QByteArray> lines = memoLines(lineCount);
    qint64 bytes = 0;
    for (const QByteArray &line : lines)
        bytes += line.size() + 3;
    // Each byte takes ten bits on the line: start, eight data, stop. With 2000 lines the code
    // counts 41 bytes each, 82,000 in all, giving 820,000 / 115,200, or about 7.12 s.
    const double ideal = double(bytes) * 10 / LineBaud;

    for (auto _ : state) {
        form->Memo1->setLines(lines);
        QElapsedTimer clock;
        const double cpuBefore = bench::processSeconds();
        clock.start();
        form->WriteFile1Click();
        const double writeCallSeconds = double(clock.nsecsElapsed()) / 1e9;
        // The board answers in order, so its clock answer means every file line has been read.
        form->Memo1->clear();
        form->ShowDateTime1Click();
        // The memo was emptied before the request, so a first line ends the wait.
        runEventsUntil([&] { return form->Memo1->lineCount() > 0; }, 60000);
        const double elapsed = double(clock.nsecsElapsed()) / 1e9;
        const double cpu = bench::processSeconds() - cpuBefore;
        // Manual time keeps filling the memo and erasing the file out of the reported figure.
        state.SetIterationTime(elapsed);
        state.counters["ideal_s"] = ideal;
        state.counters["over_ideal_pct"] = (elapsed / ideal - 1) * 100;
        state.counters["write_call_s"] = writeCallSeconds;
        state.counters["cpu_s"] = cpu;
        state.counters["cpu_pct_of_core"] = cpu / elapsed * 100;
        // Emptied again so that the wait below sees only output that comes after the erase
        // request.
        form->Memo1->clear();
        form->EraseFile1Click();
        runEventsUntil([&] { return form->Memo1->lineCount() > 0; }, 5000);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}
BENCHMARK(BM_WriteFileAt115200)
    ->Arg(2000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_ReceiveLinesAt115200(benchmark::State &state)
{
    const int seconds = int(state.range(0));
    board_sim::BoardSimProcess board;
    board.start({QStringLiteral("--baud"), QString::number(LineBaud), QStringLiteral("--stream"),
                 QStringLiteral("--quiet")});
    const auto form = attachTolvane(board.devicePath());
    // Lets the stream get going first, so that start-up is not measured.
    runEventsUntil([&] { return form->Memo1->lineCount() > 10; }, 5000);

    for (auto _ : state) {
        form->Memo1->clear();
        QElapsedTimer clock;
        const double cpuBefore = bench::processSeconds();
        clock.start();
        // The clock is the condition here; the timeout is a second longer (6000 ms against 5000)
        // so that it does not cut the window short.
        runEventsUntil([&] { return clock.elapsed() >= seconds * 1000; }, seconds * 1000 + 1000);
        const double elapsed = double(clock.nsecsElapsed()) / 1e9;
        const double cpu = bench::processSeconds() - cpuBefore;
        state.SetIterationTime(elapsed);
        // Divided by the measured time, since the last slice can overrun the requested seconds.
        state.counters["lines_per_s"] = double(form->Memo1->lineCount()) / elapsed;
        state.counters["cpu_pct_of_core"] = cpu / elapsed * 100;
    }
}
BENCHMARK(BM_ReceiveLinesAt115200)
    ->Arg(5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    // Has to precede QApplication, whose constructor picks the platform plugin; offscreen needs no
    // display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
