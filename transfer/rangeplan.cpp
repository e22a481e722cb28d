/*
 * Splits a file among owners: take grants a gap or halves a range, advance moves the front of an
 * owned range into m_held, and giveBack only erases the entry, since bytes in neither m_held nor
 * m_owned count as free.
 */
#include "rangeplan.h"

RangePlan::RangePlan(qint64 size, const ByteRanges& held, qint64 minPiece)
    : m_size(size), m_held(held), m_minPiece(minPiece)
{
}

std::optional<RangePlan::Grant> RangePlan::take(int owner)
{
    giveBack(owner);
    ByteRanges taken = m_held;
    for (const auto& [other, range] : m_owned)
        taken.add(range);
    const ByteRanges free = taken.missing(m_size);
    if (!free.isEmpty()) {
        m_owned[owner] = free.ranges().front();
        return Grant{free.ranges().front(), std::nullopt};
    }
    auto largest = m_owned.end();
    for (auto it = m_owned.begin(); it != m_owned.end(); ++it)
        if (largest == m_owned.end() || it->second.size() > largest->second.size())
            largest = it;
    if (largest == m_owned.end() || largest->second.size() / 2 < m_minPiece)
        return std::nullopt;
    Range& cut = largest->second;
    // Halving rounds down, so the shortened owner keeps the odd byte: [0, 5) becomes [0, 3) and
    // [3, 5).
    const Range half{cut.end - cut.size() / 2, cut.end};
    cut.end = half.first;
    m_owned[owner] = half;
    return Grant{half, largest->first};
}

void RangePlan::advance(int owner, qint64 position)
{
    const auto it = m_owned.find(owner);
    if (it == m_owned.end())
        return;
    Range& range = it->second;
    // A position beyond an end that take has since cut is clamped, so bytes now granted to another
    // owner are not marked held.
    position = qBound(range.first, position, range.end);
    m_held.add(range.first, position);
    range.first = position;
}

void RangePlan::giveBack(int owner)
{
    m_owned.erase(owner);
}

std::optional<RangePlan::Range> RangePlan::rangeOf(int owner) const
{
    const auto it = m_owned.find(owner);
    if (it == m_owned.end())
        return std::nullopt;
    return it->second;
}
