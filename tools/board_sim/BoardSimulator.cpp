/*
 * Plays the device end of a serial line on a pseudo-terminal: bytes read from the master are cut
 * into lines, handed to the board, and its replies wait in m_output until the kernel takes them.
 * Reading is driven by a notifier when unlimited and by a 5 ms tick when paced; schedule() chooses
 * between them and has to run after a change of rate, reading or streaming. A master descriptor of
 * -1 marks a line that is hung up.
 */
#include "BoardSimulator.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace board_sim {

namespace {

constexpr int TickMs = 5;
constexpr qsizetype MaxCommandLine = 64 * 1024;

[[noreturn]] void fail(const char *what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

int baudOf(speed_t speed)
{
    static const std::pair<speed_t, int> rates[] = {
        {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},
        {B150, 150},       {B200, 200},       {B300, 300},       {B600, 600},
        {B1200, 1200},     {B1800, 1800},     {B2400, 2400},     {B4800, 4800},
        {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
        {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
    for (const auto &[code, baud] : rates)
        if (code == speed)
            return baud;
    return 9600;
}

} // namespace

BoardSimulator::BoardSimulator(Board::Clock clock, QObject *parent)
    : QObject(parent), m_board(std::move(clock))
{
    // Non-blocking, because readAvailable() reads until nothing is left and would otherwise stall
    // the event loop there.
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_master < 0)
        fail("posix_openpt");
    char name[128] = {};
    if (::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 ||
        ::ptsname_r(m_master, name, sizeof name) != 0) {
        ::close(m_master);
        fail("pseudo-terminal");
    }
    m_devicePath = QString::fromLocal8Bit(name);
    // Holding the slave open ourselves keeps the master readable between the console's
    // sessions (otherwise every close of the console would hang the line up).
    m_slaveKeeper = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_slaveKeeper < 0) {
        ::close(m_master);
        fail("open slave");
    }
    // Raw mode keeps the terminal from echoing the board's output back to it and from translating
    // line ends; 9600 is what lineBaud() reports until the console sets another rate.
    termios raw{};
    ::tcgetattr(m_slaveKeeper, &raw);
    ::cfmakeraw(&raw);
    ::cfsetspeed(&raw, B9600);
    ::tcsetattr(m_slaveKeeper, TCSANOW, &raw);

    m_readNotifier = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &BoardSimulator::readAvailable);
    m_writeNotifier = new QSocketNotifier(m_master, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &BoardSimulator::flushOutput);
    m_tick.setInterval(TickMs);
    m_tick.setTimerType(Qt::PreciseTimer);
    connect(&m_tick, &QTimer::timeout, this, &BoardSimulator::pacedTick);
    m_clock.start();
    schedule();
}

BoardSimulator::~BoardSimulator()
{
    hangUp();
}

void BoardSimulator::setReadBaud(int baud)
{
    m_readBaud = baud;
    schedule();
}

void BoardSimulator::setReading(bool on)
{
    m_reading = on;
    schedule();
}

void BoardSimulator::setStreaming(bool on)
{
    m_streaming = on;
    m_streamBudget = 0;
    schedule();
}

int BoardSimulator::lineBaud() const
{
    // The master answers with the settings of the slave side, which is how the console's choice of
    // rate becomes visible here.
    termios settings{};
    if (m_master < 0 || ::tcgetattr(m_master, &settings) != 0)
        return 0;
    return baudOf(::cfgetospeed(&settings));
}

int BoardSimulator::effectiveBaud() const
{
    return m_readBaud == FollowLine ? lineBaud() : m_readBaud;
}

void BoardSimulator::schedule()
{
    if (m_master < 0)
        return;
    const bool unlimited = m_readBaud == Unlimited;
    // With both the notifier and the paced reading off, unread bytes stay in the kernel and in
    // time hold the writer back.
    m_readNotifier->setEnabled(m_reading && unlimited);
    const bool paced = (m_reading && !unlimited) || m_streaming;
    if (paced && !m_tick.isActive()) {
        // The tick starts from now with no read credit, so the time it stood still does not turn
        // into a burst.
        m_lastTickNs = m_clock.nsecsElapsed();
        m_readBudget = 0;
        m_tick.start();
    } else if (!paced) {
        m_tick.stop();
    }
}

void BoardSimulator::pacedTick()
{
    const qint64 now = m_clock.nsecsElapsed();
    const double seconds = double(now - m_lastTickNs) / 1e9;
    m_lastTickNs = now;
    const int baud = effectiveBaud();
    // 8N1: ten bit times per byte.
    const double bytesPerSecond = baud > 0 ? baud / 10.0 : 1e9;
    // An idle line saves up no more than a couple of ticks, so a burst is never faster than
    // the line.
    const double cap = std::max(2.0, bytesPerSecond * 2 * TickMs / 1000.0);

    if (m_reading && m_readBaud != Unlimited) {
        m_readBudget += seconds * bytesPerSecond;
        // At 9600 baud a 5 ms tick earns 4.8 bytes: 4 are read and 0.8 carries over, so the next
        // tick reaches 5.6 and reads 5. Only bytes really read are charged.
        const auto want = static_cast<qint64>(std::floor(m_readBudget));
        const qint64 got = want > 0 ? readSome(want) : 0;
        m_readBudget -= double(got);
        if (got < want)
            m_readBudget = std::min(m_readBudget, cap);
    }
    // A slot called during readSome() may have hung up the line, so the master is checked again.
    if (m_streaming && m_master >= 0) {
        // With the output drained, credit may grow to one second's worth, since a line of 57 bytes
        // needs more than the 9.6 that cap allows at 9600 baud; a backlog cuts it back to cap.
        m_streamBudget = std::min(m_streamBudget + seconds * bytesPerSecond,
                                  m_output.isEmpty() ? bytesPerSecond : cap);
        while (m_output.size() < 4096) {
            const QByteArray line = "+DT" +
                                    QByteArray::number(m_streamedLines).rightJustified(8, '0') +
                                    " The quick brown fox jumps over the lazy dog\r\n";
            if (m_streamBudget < double(line.size()))
                break;
            m_streamBudget -= double(line.size());
            m_output += line;
            ++m_streamedLines;
        }
        flushOutput();
    }
}

void BoardSimulator::readAvailable()
{
    while (readSome(64 * 1024) > 0) {
    }
}

qint64 BoardSimulator::readSome(qint64 limit)
{
    if (m_master < 0 || limit <= 0)
        return 0;
    QByteArray chunk(static_cast<qsizetype>(std::min<qint64>(limit, 64 * 1024)), Qt::Uninitialized);
    const ssize_t n = ::read(m_master, chunk.data(), static_cast<size_t>(chunk.size()));
    if (n <= 0)
        return 0;
    chunk.truncate(n);
    handleReceived(chunk);
    return n;
}

void BoardSimulator::handleReceived(const QByteArray &bytes)
{
    m_received += bytes;
    emit bytesReceived();
    m_lineBuffer += bytes;
    qsizetype end;
    // One chunk may complete several lines or none; an unfinished rest waits for later bytes,
    // unless it has grown past MaxCommandLine and is dropped.
    while ((end = m_lineBuffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_lineBuffer.left(end);
        m_lineBuffer.remove(0, end + 1);
        for (const QByteArray &reply : m_board.handleLine(line))
            m_output += reply + "\r\n";
        emit commandHandled(line);
    }
    if (m_lineBuffer.size() > MaxCommandLine)
        m_lineBuffer.clear();
    flushOutput();
}

void BoardSimulator::send(const QByteArray &bytes)
{
    m_output += bytes;
    flushOutput();
}

void BoardSimulator::flushOutput()
{
    while (m_master >= 0 && !m_output.isEmpty()) {
        const ssize_t n =
            ::write(m_master, m_output.constData(), static_cast<size_t>(m_output.size()));
        if (n <= 0)
            break;
        m_output.remove(0, n);
    }
    // An idle line is nearly always writable and would fire the notifier over and over, so it is
    // on only while output waits. The pointer is null after hangUp().
    if (m_writeNotifier != nullptr)
        m_writeNotifier->setEnabled(m_master >= 0 && !m_output.isEmpty());
}

void BoardSimulator::hangUp()
{
    // Makes a second call do nothing, as when the destructor follows an explicit hang-up.
    if (m_master < 0)
        return;
    m_tick.stop();
    delete m_readNotifier;
    delete m_writeNotifier;
    m_readNotifier = m_writeNotifier = nullptr;
    ::close(m_slaveKeeper);
    ::close(m_master);
    m_slaveKeeper = m_master = -1;
}

} // namespace board_sim
