#include "StatusLight.h"

#include "ComPort.h"

#include <QEvent>
#include <QPainter>

namespace platform {

TStatusLight::TStatusLight(QWidget *parent) : QWidget(parent)
{
    // The lamp paints every pixel of itself. Said so, a blink repaints the lamp alone instead of
    // drawing the panel behind it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(13, 13);
    m_showTimer.setSingleShot(true);
    m_showTimer.setInterval(ShowWithinMs);
    connect(&m_showTimer, &QTimer::timeout, this, &TStatusLight::showNow);
}

void TStatusLight::setLit(bool lit)
{
    if (m_lit == lit)
        return;
    m_lit = lit;
    m_litSinceDrawn = m_litSinceDrawn || lit;
    showSoon();
}

void TStatusLight::setLitColor(const QColor &color)
{
    m_litColor = color;
    update();
}

void TStatusLight::setNotLitColor(const QColor &color)
{
    m_notLitColor = color;
    update();
}

// A traffic lamp blinks many times a second, and every repaint of a window on its own costs a
// round trip to the X server and an upload of the window's changes. Drawn with the repaint
// that the log's newest lines bring anyway, a blink costs next to nothing.
void TStatusLight::showSoon()
{
    if (m_showTimer.isActive())
        return;
    QWidget *top = window();
    if (top != m_watchedWindow) {
        if (m_watchedWindow)
            m_watchedWindow->removeEventFilter(this);
        m_watchedWindow = top;
        if (top != this)
            top->installEventFilter(this);
    }
    m_showTimer.start();
}

void TStatusLight::showNow()
{
    m_showTimer.stop();
    update();
}

bool TStatusLight::eventFilter(QObject *watched, QEvent *event)
{
    // Marked before the window collects what to repaint, so the lamp joins that repaint.
    if (watched == m_watchedWindow && event->type() == QEvent::UpdateRequest &&
        m_showTimer.isActive())
        showNow();
    return false;
}

void TStatusLight::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), m_litSinceDrawn ? m_litColor : color());
    // A blink drawn lit after the lamp went out already: its dark state is drawn next.
    if (m_litSinceDrawn && !m_lit)
        showSoon();
    m_litSinceDrawn = m_lit;
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

TStatusLightController::TStatusLightController(QObject *parent) : QObject(parent)
{
    m_timer.setInterval(TickMs);
    connect(&m_timer, &QTimer::timeout, this, &TStatusLightController::tick);
}

void TStatusLightController::setComPort(TComPort *port)
{
    if (m_port)
        disconnect(m_port, nullptr, this, nullptr);
    m_port = port;
    if (port == nullptr)
        return;
    connect(port, &TComPort::opened, this, [this] {
        if (m_monitoring)
            start();
    });
    connect(port, &TComPort::closed, this, &TStatusLightController::stop);
    connect(port, &TComPort::bytesQueued, this, [this] {
        if (m_timer.isActive()) {
            setLamp(m_lights.txd, true);
            m_txdIdleTicks = 0;
        }
    });
    connect(port, &TComPort::bytesArrived, this, [this] {
        if (m_timer.isActive()) {
            setLamp(m_lights.rxd, true);
            m_rxdIdleTicks = 0;
        }
    });
}

void TStatusLightController::setMonitoring(bool on)
{
    m_monitoring = on;
    if (on && m_port && m_port->isOpen())
        start();
    else if (!on)
        stop();
}

void TStatusLightController::start()
{
    for (TStatusLight *light :
         {m_lights.txd, m_lights.dsr, m_lights.cts, m_lights.dcd, m_lights.rxd})
        setLamp(light, false);
    m_txdIdleTicks = m_rxdIdleTicks = 0;
    updateModemLines();
    m_timer.start();
}

void TStatusLightController::stop()
{
    m_timer.stop();
    for (TStatusLight *light :
         {m_lights.txd, m_lights.dsr, m_lights.cts, m_lights.dcd, m_lights.rxd})
        setLamp(light, false);
}

void TStatusLightController::tick()
{
    if (!m_port || !m_port->isOpen()) {
        stop();
        return;
    }
    if (m_lights.txd != nullptr && m_lights.txd->lit() && m_port->outputCount() == 0 &&
        ++m_txdIdleTicks >= txdOffTimeout)
        setLamp(m_lights.txd, false);
    if (m_lights.rxd != nullptr && m_lights.rxd->lit() && m_port->inputCount() == 0 &&
        ++m_rxdIdleTicks >= rxdOffTimeout)
        setLamp(m_lights.rxd, false);
    updateModemLines();
}

void TStatusLightController::updateModemLines()
{
    const std::optional<ModemLines> lines = m_port ? m_port->modemLines() : std::nullopt;
    setLamp(m_lights.dsr, lines && lines->dsr);
    setLamp(m_lights.cts, lines && lines->cts);
    setLamp(m_lights.dcd, lines && lines->dcd);
}

void TStatusLightController::setLamp(TStatusLight *light, bool lit)
{
    if (light != nullptr)
        light->setLit(lit);
}

} // namespace platform
