/*
 * Keeps a set of byte positions as half-open intervals, `end` being the first position past each,
 * in one vector that stays sorted, with no two intervals overlapping or touching. add() and
 * remove() preserve that form, and the queries rely on it to bisect or to finish in one pass. The
 * text form names the last byte instead of the end, so the interval from 0 up to 5 is written
 * "0-4", and reading it back accepts that form alone.
 */
#include "byteranges.h"

#include <QList>

#include <algorithm>

ByteRanges::ByteRanges(std::initializer_list<Range> ranges)
{
    for (const Range& range : ranges)
        add(range);
}

void ByteRanges::add(qint64 first, qint64 end)
{
    if (first >= end)
        return;
    // The first interval that ends at or after `first` (adjacent ones merge), and the first that starts
    // past `end`.
    auto from = std::lower_bound(m_ranges.begin(), m_ranges.end(), first,
                                 [](const Range& range, qint64 position) { return range.end < position; });
    auto to = std::upper_bound(from, m_ranges.end(), end,
                               [](qint64 position, const Range& range) { return position < range.first; });
    // Everything in [from, to) overlaps or touches the new interval and becomes one with it:
    // adding 10 to 20 to {0-10, 20-30} leaves 0 to 30.
    if (from != to) {
        first = std::min(first, from->first);
        end = std::max(end, std::prev(to)->end);
    }
    // With nothing to merge this erases nothing and still yields the place that keeps the order.
    const auto at = m_ranges.erase(from, to);
    m_ranges.insert(at, Range{first, end});
}

void ByteRanges::remove(qint64 first, qint64 end)
{
    if (first >= end)
        return;
    std::vector<Range> kept;
    // One more than before is enough, since only an interval that contains the whole cut splits in
    // two: taking 3 to 5 out of 0 to 10 leaves 0 to 3 and 5 to 10.
    kept.reserve(m_ranges.size() + 1);
    for (const Range& range : m_ranges) {
        if (range.end <= first || range.first >= end) {
            kept.push_back(range);
            continue;
        }
        if (range.first < first)
            kept.push_back({range.first, first});
        if (range.end > end)
            kept.push_back({end, range.end});
    }
    m_ranges = std::move(kept);
}

qint64 ByteRanges::total() const
{
    qint64 sum = 0;
    for (const Range& range : m_ranges)
        sum += range.size();
    return sum;
}

bool ByteRanges::covers(qint64 first, qint64 end) const
{
    if (first >= end)
        return true;
    const auto it =
        std::upper_bound(m_ranges.begin(), m_ranges.end(), first,
                         [](qint64 position, const Range& range) { return position < range.first; });
    if (it == m_ranges.begin())
        return false;
    // The last interval starting at or before `first` is the sole candidate: as intervals never
    // touch, no covered stretch spans two.
    const Range& range = *std::prev(it);
    return range.first <= first && range.end >= end;
}

qint64 ByteRanges::prefix() const
{
    return !m_ranges.empty() && m_ranges.front().first == 0 ? m_ranges.front().end : 0;
}

ByteRanges ByteRanges::missing(qint64 size) const
{
    ByteRanges gaps;
    qint64 position = 0;
    for (const Range& range : m_ranges) {
        if (range.first >= size)
            break;
        if (range.first > position)
            gaps.m_ranges.push_back({position, range.first});
        position = std::max(position, range.end);
    }
    if (position < size)
        gaps.m_ranges.push_back({position, size});
    return gaps;
}

QByteArray ByteRanges::toText() const
{
    QByteArray text;
    for (const Range& range : m_ranges) {
        if (!text.isEmpty())
            text += ',';
        text += QByteArray::number(range.first) + '-' + QByteArray::number(range.end - 1);
    }
    return text;
}

std::optional<ByteRanges> ByteRanges::fromText(const QByteArray& text, qint64 size)
{
    ByteRanges result;
    // Empty text is the empty set, not a failure.
    if (text.isEmpty())
        return result;
    const QList<QByteArray> items = text.split(',');
    if (items.size() > MaxStored)
        return std::nullopt;
    qint64 previousEnd = -1;
    for (const QByteArray& item : items) {
        const qsizetype dash = item.indexOf('-');
        if (dash <= 0 || dash == item.size() - 1)
            return std::nullopt;
        const QByteArray firstText = item.left(dash);
        const QByteArray lastText = item.mid(dash + 1);
        // toLongLong() alone would also take a sign.
        const auto digits = [](const QByteArray& number) {
            return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        bool firstOk = false;
        bool lastOk = false;
        const qint64 first = firstText.toLongLong(&firstOk);
        const qint64 last = lastText.toLongLong(&lastOk);
        // Ascending and apart, as toText() writes them: anything else was not written by it.
        if (!digits(firstText) || !digits(lastText) || !firstOk || !lastOk || first > last || last >= size ||
            first <= previousEnd)
            return std::nullopt;
        // `last` is below `size` here, so adding one cannot overflow.
        result.m_ranges.push_back({first, last + 1});
        // Makes "0-4,5-9" fail, as 5 is not past 5; the initial -1 lets the first item begin at 0.
        previousEnd = last + 1;
    }
    return result;
}
