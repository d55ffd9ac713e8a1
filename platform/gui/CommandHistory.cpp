#include "CommandHistory.h"

namespace platform {

CommandHistory::CommandHistory(const QStringList &entries)
{
    for (const QString &text : entries) {
        if (m_entries.size() == Capacity)
            break;
        if (!text.isEmpty() && (m_entries.isEmpty() || m_entries.constLast() != text))
            m_entries.append(text);
    }
}

bool CommandHistory::add(const QString &text)
{
    m_position = -1;
    if (text.isEmpty() || (!m_entries.isEmpty() && m_entries.constFirst() == text))
        return false;
    m_entries.prepend(text);
    if (m_entries.size() > Capacity)
        m_entries.removeLast();
    return true;
}

std::optional<QString> CommandHistory::older(const QString &shown)
{
    if (m_position < 0) {
        const bool typedIsNewest = !m_entries.isEmpty() && m_entries.constFirst() == shown;
        const qsizetype first = typedIsNewest ? 1 : 0;
        if (first >= m_entries.size())
            return std::nullopt;
        m_typed = shown;
        m_typedIsNewest = typedIsNewest;
        m_position = first;
        return m_entries.at(m_position);
    }
    if (m_position + 1 >= m_entries.size())
        return std::nullopt;
    return m_entries.at(++m_position);
}

std::optional<QString> CommandHistory::newer()
{
    if (m_position < 0)
        return std::nullopt;
    --m_position;
    if (m_position == 0 && m_typedIsNewest)
        m_position = -1;
    return m_position < 0 ? m_typed : m_entries.at(m_position);
}

} // namespace platform
