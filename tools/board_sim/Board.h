#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>

#include <functional>

namespace board_sim {

// The board's side of the line protocol: one command line in, reply lines out. Replies that
// carry data start with "+" and a two-character code, which the console strips.
class Board {
public:
    using Clock = std::function<QDateTime()>;

    static constexpr qsizetype CardCapacity = 1024 * 1024;
    static inline const QByteArray FileName = "DATA.TXT";

    explicit Board(Clock clock = [] { return QDateTime::currentDateTime(); });

    // The line without its line end (a carriage return in front of it is dropped too).
    QList<QByteArray> handleLine(QByteArray line);

    QDateTime boardTime() const;
    const QMap<QByteArray, QList<QByteArray>> &card() const { return m_card; }

private:
    QList<QByteArray> setClock(const QByteArray &digits);
    QList<QByteArray> directory() const;
    QList<QByteArray> writeLine(const QByteArray &text);
    QList<QByteArray> readFile() const;
    QList<QByteArray> eraseFile();
    qsizetype cardUsed() const;

    Clock m_clock;
    qint64 m_clockOffsetSecs = 0;
    QMap<QByteArray, QList<QByteArray>> m_card;
    qsizetype m_used = 0; // the card holds one file, so erasing it frees everything
    bool m_cardFullReported = false;
};

} // namespace board_sim
