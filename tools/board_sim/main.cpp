// board_sim: a board for Tolvane to talk to when there is none on the desk.
#include "board_sim/BoardSimulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

int stopPipe[2] = {-1, -1};

void requestStop(int)
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(stopPipe[1], &byte, 1);
}

// Control bytes and everything above ASCII as \xNN: the terminal would take bytes 0x80 to 0xFF
// for broken UTF-8 and show them all alike.
QByteArray printable(const QByteArray &line)
{
    QByteArray text;
    for (const char c : line)
        text += (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
                    ? "\\x" + QByteArray::number(uchar(c), 16).rightJustified(2, '0')
                    : QByteArray(1, c);
    return text;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("board_sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A serial board on a pseudo-terminal: answers Tolvane's commands and keeps "
                       "a small SD card in memory."));
    parser.addHelpOption();
    const QCommandLineOption baud(
        QStringLiteral("baud"),
        QStringLiteral("Read at this rate (default: the rate the console sets on the line; "
                       "0 = as fast as possible)."),
        QStringLiteral("rate"));
    const QCommandLineOption stream(QStringLiteral("stream"),
                                    QStringLiteral("Send numbered lines without end."));
    const QCommandLineOption quiet(QStringLiteral("quiet"),
                                   QStringLiteral("Do not print the commands received."));
    const QCommandLineOption link(
        QStringLiteral("link"),
        QStringLiteral("Also offer the device under this fixed name (a symbolic link), so that a "
                       "simulator started again is found where the last one was."),
        QStringLiteral("path"));
    parser.addOptions({baud, stream, quiet, link});
    parser.process(app);

    board_sim::BoardSimulator simulator;
    const QString linkPath = parser.value(link);
    if (!linkPath.isEmpty()) {
        // Only a link left by an earlier run is replaced, never a file or device of that name.
        const QFileInfo existing(linkPath);
        if (existing.exists() || existing.isSymLink()) {
            if (!existing.isSymLink()) {
                QTextStream(stderr)
                    << linkPath << " exists and is no link; not replaced" << Qt::endl;
                return 1;
            }
            QFile::remove(linkPath);
        }
        if (!QFile::link(simulator.devicePath(), linkPath)) {
            QTextStream(stderr) << "Cannot create the link " << linkPath << Qt::endl;
            return 1;
        }
    }
    const QString attachPath = linkPath.isEmpty() ? simulator.devicePath() : linkPath;
    if (parser.isSet(baud)) {
        const int rate = parser.value(baud).toInt();
        simulator.setReadBaud(rate > 0 ? rate : board_sim::BoardSimulator::Unlimited);
    }
    QTextStream out(stdout);
    out << "Board simulator on " << simulator.devicePath() << Qt::endl;
    if (!linkPath.isEmpty())
        out << "Also as " << linkPath << Qt::endl;
    out << "Attach Tolvane with: TOLVANE_DEV_PORT=" << attachPath << " ./run.sh tolvane"
        << Qt::endl;
    if (!parser.isSet(quiet)) {
        QObject::connect(
            &simulator, &board_sim::BoardSimulator::commandHandled,
            [&out](const QByteArray &line) { out << "<< " << printable(line) << Qt::endl; });
    }
    simulator.setStreaming(parser.isSet(stream));

    // Leave through the event loop on Ctrl+C or kill, so the line is hung up properly.
    if (::pipe(stopPipe) == 0) {
        auto *stopper = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(stopper, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
        std::signal(SIGINT, requestStop);
        std::signal(SIGTERM, requestStop);
    }
    const int result = app.exec();
    // A pulled cable takes its device name with it; the next simulator puts it back.
    if (!linkPath.isEmpty() && QFileInfo(linkPath).symLinkTarget() == simulator.devicePath())
        QFile::remove(linkPath);
    return result;
}
