#pragma once

#include "byteranges.h"

#include <QtGlobal>

#include <map>
#include <optional>

// Who fetches which bytes of one file when several connections fetch it at once: the one owner of the map of
// ranges, the connections only asking it for work. A connection owns [position, end) of the file; what it
// has fetched is held. A free connection takes the first range that nobody holds or owns, else the second
// half of the largest range still owned (from where that one has got to), as long as that half is at least
// MinPiece: so no connection asks for a sliver, and a slow one is relieved by the others.
class RangePlan final
{
public:
    using Range = ByteRanges::Range;
    static constexpr qint64 MinPiece = 1 << 20;

    struct Grant
    {
        Range range;
        // The owner whose range was cut short to make this one: it must stop at the new end.
        std::optional<int> shortened;
    };

    RangePlan() = default;
    // minPiece: MinPiece but for tests, which fetch small files in several ranges.
    RangePlan(qint64 size, const ByteRanges& held, qint64 minPiece = MinPiece);

    // The next range for owner, whose range so far (if any) is given back first; nothing when no range is
    // free and none is worth halving.
    std::optional<Grant> take(int owner);
    // Owner has fetched its range up to position (within it): the bytes before it are held.
    void advance(int owner, qint64 position);
    // Owner stops: what it had not fetched of its range is free again for the others.
    void giveBack(int owner);
    // Owner's range as far as it has not fetched it: [position, end); nothing when it owns none.
    std::optional<Range> rangeOf(int owner) const;

    qint64 size() const { return m_size; }
    const ByteRanges& held() const { return m_held; }
    bool isWhole() const { return m_held.covers(0, m_size); }

private:
    qint64 m_size = 0;
    ByteRanges m_held;
    std::map<int, Range> m_owned;
    qint64 m_minPiece = MinPiece;
};
