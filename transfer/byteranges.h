#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>
#include <vector>

// A set of byte positions of a file, kept as sorted, disjoint, non-adjacent half-open intervals: what a
// .part holds when its bytes came in several ranges at once, and what is still missing from it.
class ByteRanges final
{
public:
    struct Range
    {
        qint64 first = 0;
        qint64 end = 0; // one past the last byte
        qint64 size() const { return end - first; }
        friend bool operator==(const Range&, const Range&) = default;
    };

    ByteRanges() = default;
    ByteRanges(std::initializer_list<Range> ranges);

    // Adds [first, end); overlapping and adjacent intervals merge. An empty interval adds nothing.
    void add(qint64 first, qint64 end);
    void add(const Range& range) { add(range.first, range.end); }
    // Removes [first, end) from the set.
    void remove(qint64 first, qint64 end);
    bool isEmpty() const { return m_ranges.empty(); }
    // How many bytes the set holds.
    qint64 total() const;
    // Whether every byte of [first, end) is in the set.
    bool covers(qint64 first, qint64 end) const;
    // The bytes from position 0 up to the first one missing.
    qint64 prefix() const;
    // What [0, size) holds that this set does not.
    ByteRanges missing(qint64 size) const;
    const std::vector<Range>& ranges() const { return m_ranges; }

    // As stored beside a .part: "first-last" (both inclusive, as in HTTP's Range) joined by commas.
    QByteArray toText() const;
    // Nothing when the text is not such a list in ascending order within [0, size), or lists more than
    // MaxStored ranges: a record that cannot be trusted proves nothing.
    static std::optional<ByteRanges> fromText(const QByteArray& text, qint64 size);
    static constexpr int MaxStored = 4096;

    friend bool operator==(const ByteRanges&, const ByteRanges&) = default;

private:
    std::vector<Range> m_ranges;
};
