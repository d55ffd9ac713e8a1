#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace platform {

// The texts sent from one box, newest first, and how far Up and Down have stepped back among
// them, as a shell's history does: Up goes to older texts, Down to newer ones, and Down past
// the newest gives back what was being typed before the first Up.
class CommandHistory {
public:
    static constexpr qsizetype Capacity = 100;

    // Entries as stored, newest first; what a hand-edited store may hold beyond the rules
    // (empty texts, repeats in a row, too many) is dropped.
    explicit CommandHistory(const QStringList &entries = {});

    const QStringList &entries() const { return m_entries; }

    // A text that went. Empty texts and a repeat of the newest are not kept; either way the
    // stepping starts again from what is typed. True when the entries changed.
    bool add(const QString &text);

    // `shown` is the box's text now; it is what Down gives back after the first Up.
    // Nothing when there is no further text in that direction.
    std::optional<QString> older(const QString &shown);
    std::optional<QString> newer();

private:
    QStringList m_entries;
    qsizetype m_position = -1; // -1: the text being typed
    QString m_typed;
    // The box still showed the newest text (the boxes keep their text after a send): stepping
    // passes over it, so that the first Up shows something else.
    bool m_typedIsNewest = false;
};

} // namespace platform
