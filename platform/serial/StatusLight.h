#pragma once

#include <QColor>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace platform {

class TComPort;

// A 13 by 13 lamp showing one of two colours.
class TStatusLight : public QWidget {
    Q_OBJECT
public:
    explicit TStatusLight(QWidget *parent = nullptr);

    bool lit() const { return m_lit; }
    void setLit(bool lit);
    QColor litColor() const { return m_litColor; }
    void setLitColor(const QColor &color);
    QColor notLitColor() const { return m_notLitColor; }
    void setNotLitColor(const QColor &color);
    QColor color() const { return m_lit ? m_litColor : m_notLitColor; }

    QSize sizeHint() const override { return {13, 13}; }

    // A change of Lit is drawn with the window's next repaint, or after ShowWithinMs when
    // nothing else repaints by then. A lamp lit and put out again before it was drawn is drawn
    // lit once: a blink is never lost.
    static constexpr int ShowWithinMs = 40;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showSoon();
    void showNow();

    bool m_lit = false;
    bool m_litSinceDrawn = false;
    QColor m_litColor = Qt::green;
    QColor m_notLitColor = Qt::black;
    QTimer m_showTimer;
    QPointer<QWidget> m_watchedWindow;
};

// Drives the lamps of a port: traffic lamps light on activity and go dark on the timer once
// the buffer behind them is empty; modem lamps follow the lines, polled on the same timer
// because Linux does not announce their changes.
class TStatusLightController : public QObject {
    Q_OBJECT
public:
    static constexpr int TickMs = 55;

    struct Lights {
        TStatusLight *txd = nullptr;
        TStatusLight *dsr = nullptr;
        TStatusLight *cts = nullptr;
        TStatusLight *dcd = nullptr;
        TStatusLight *rxd = nullptr;
    };

    explicit TStatusLightController(QObject *parent = nullptr);

    void setComPort(TComPort *port);
    void setLights(const Lights &lights) { m_lights = lights; }
    const Lights &lights() const { return m_lights; }

    int txdOffTimeout = 1; // ticks
    int rxdOffTimeout = 1;

    // While the port is closed, monitoring waits for it to open.
    void setMonitoring(bool on);
    bool monitoring() const { return m_monitoring; }

private:
    void start();
    void stop();
    void tick();
    void updateModemLines();
    void setLamp(TStatusLight *light, bool lit);

    QPointer<TComPort> m_port;
    Lights m_lights;
    QTimer m_timer;
    bool m_monitoring = false;
    int m_txdIdleTicks = 0;
    int m_rxdIdleTicks = 0;
};

} // namespace platform
