#pragma once

#include <QByteArray>
#include <QObject>
#include <QTime>

class QAction;

namespace platform {

// The settings the two items are kept under; a first start has neither.
inline constexpr char ShowTimeSetting[] = "ShowTimeOfArrival";
inline constexpr char ShowHexSetting[] = "ShowBytesAsHex";

// A log's two view items, "Show Time of Arrival" and "Show Bytes as Hex": checkable, off on a
// first start, and kept across runs in the program's settings once chosen. A window puts them
// into the log's context menu (and its File menu, where it has one) and asks them how to show
// each row it appends; rows already in the log keep their text.
class TLogView : public QObject {
    Q_OBJECT
public:
    // The items are named for assistive technology and tests by the names given.
    TLogView(const char *timeItemName, const char *hexItemName, QObject *parent);

    QAction *showTimeItem() const { return m_time; }
    QAction *showHexItem() const { return m_hex; }
    bool showsTime() const;
    bool showsHex() const;

    // The row as the log shows it: behind its time of arrival while that is chosen, unchanged
    // otherwise. `arrival` is when its bytes were read, which can be well before the log draws it.
    QByteArray row(const QByteArray &text, const QTime &arrival) const;

private:
    QAction *m_time;
    QAction *m_hex;
};

} // namespace platform
