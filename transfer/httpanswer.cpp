/*
 * Finds where an HTTP answer's header block ends in the bytes received so far, then splits the
 * block into a status line and a list of fields that are interpreted on demand. headerSize() comes
 * first, on a growing buffer; parse() then fills a new HttpAnswer, and the getters work from its
 * status and fields. Unreadable input gives 0, an empty value or nullopt instead of an error, so
 * callers have to handle these as results. Dates are read by small helpers that take each matched
 * piece off the front of a view.
 */
#include "httpanswer.h"

#include <QDate>
#include <QDateTime>

#include <limits>

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The optional whitespace around a value is blanks and tabs only.
QByteArrayView trimBlanks(QByteArrayView text)
{
    while (!text.isEmpty() && isBlank(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && isBlank(text.back()))
        text.chop(1);
    return text;
}

// Digits only, within 63 bits.
std::optional<qint64> readCount(QByteArrayView text)
{
    if (text.isEmpty())
        return std::nullopt;
    constexpr qint64 Max = std::numeric_limits<qint64>::max();
    qint64 value = 0;
    for (char c : text) {
        if (!isDigit(c))
            return std::nullopt;
        const int digit = c - '0';
        // Tested before multiplying, so value never overflows: after 922337203685477580 a final 7
        // gives exactly Max and is accepted, while an 8 lowers the bound to 922337203685477579 and
        // is refused.
        if (value > (Max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// "HTTP/<digits>.<digits>", blanks, three digits, then the end of the line or a blank: the code; else 0.
int readStatus(QByteArrayView line)
{
    if (line.size() < 5 || line.first(5).compare("HTTP/", Qt::CaseInsensitive) != 0)
        return 0;
    qsizetype at = 5;
    // Moves the shared position past a run of digits and fails when there is none, so the
    // condition below reads the version strictly from left to right; its bounds checks have to
    // stay ahead of each access.
    auto digits = [&] {
        const qsizetype from = at;
        while (at < line.size() && isDigit(line[at]))
            ++at;
        return at > from;
    };
    if (!digits() || at >= line.size() || line[at++] != '.' || !digits() || at >= line.size() ||
        line[at] != ' ')
        return 0;
    while (at < line.size() && line[at] == ' ')
        ++at;
    const QByteArrayView status = line.sliced(at);
    // "200" and "200 OK" give 200, "2000" gives 0. The size is tested first because the line may
    // end right after the blanks.
    if (status.size() < 3 || !isDigit(status[0]) || !isDigit(status[1]) || !isDigit(status[2]) ||
        (status.size() > 3 && status[3] != ' '))
        return 0;
    return (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
}

// A field name is a token: a blank before the colon makes the line no field at all.
bool isFieldName(QByteArrayView name)
{
    if (name.isEmpty())
        return false;
    for (char c : name)
        if (static_cast<uchar>(c) <= 0x20 || c == 0x7f)
            return false;
    return true;
}

} // namespace

// Returns the block's size with its blank line, 0 when more bytes are needed, or TooLong. `from`
// lets a caller skip what an earlier call searched, but it must not lie past a line feed whose
// following bytes had not all arrived: after bytes ending in "\n\r" that line feed is two bytes
// from the end.
qsizetype HttpAnswer::headerSize(QByteArrayView bytes, qsizetype from)
{
    // Past the limit only a blank line that begins within it can end a block short enough.
    const QByteArrayView searched = bytes.first(qMin(bytes.size(), MaxHeaderSize));
    for (qsizetype lf = searched.indexOf('\n', qMax<qsizetype>(0, from)); lf >= 0;
         lf = searched.indexOf('\n', lf + 1)) {
        const QByteArrayView after = bytes.sliced(lf + 1);
        qsizetype end = 0;
        if (after.startsWith('\n'))
            end = lf + 2;
        else if (after.startsWith("\r\n"))
            end = lf + 3;
        else if (after.isEmpty() || after == "\r")
            break; // its end may be in the next chunk
        if (end > 0)
            return end > MaxHeaderSize ? TooLong : end;
    }
    // No end was found, and one still to come would lie past the bytes already here. Once those
    // fill MaxHeaderSize, waiting for more cannot help.
    return bytes.size() >= MaxHeaderSize ? TooLong : 0;
}

// Never fails as a whole: the first line is taken as the status line whatever it holds, lines that
// are no fields are skipped, and anything after the first blank line is ignored. Without a blank
// line the block's end is the end of the fields.
HttpAnswer HttpAnswer::parse(QByteArrayView block)
{
    HttpAnswer answer;
    bool first = true;
    // Whether the line before was a field, which a folded line would continue.
    bool inField = false;
    while (!block.isEmpty()) {
        const qsizetype lf = block.indexOf('\n');
        QByteArrayView line = lf < 0 ? block : block.first(lf);
        block = lf < 0 ? QByteArrayView() : block.sliced(lf + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        if (first) {
            first = false;
            // Kept apart from the status because a line can begin with HTTP/ and still give no
            // code: "HTTP/2 200" has no dot in its version, so the status is 0 while this is true.
            answer.m_hasStatusLine =
                line.size() >= 5 && line.first(5).compare("HTTP/", Qt::CaseInsensitive) == 0;
            answer.m_status = readStatus(line);
            const qsizetype blank = line.indexOf(' ');
            QByteArrayView text = blank < 0 ? QByteArrayView() : line.sliced(blank + 1);
            while (text.startsWith(' '))
                text = text.sliced(1);
            // "HTTP/1.1 404 Not Found" gives "404 Not Found", code included; a line with nothing
            // after its first blank is kept whole.
            answer.m_statusText = (text.isEmpty() ? line : text).toByteArray();
            continue;
        }
        if (line.isEmpty())
            break;
        // An obsolete folded line goes on with the value before it, a blank in place of the fold.
        if (isBlank(line.front())) {
            const QByteArrayView more = trimBlanks(line);
            // inField implies that m_fields has an entry, so last() is valid here. The flag is
            // left as it is, so several folded lines in a row all extend the same value.
            if (inField && !more.isEmpty()) {
                QByteArray& value = answer.m_fields.last().second;
                if (!value.isEmpty())
                    value += ' ';
                value += more;
            }
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        // A rejected line clears the flag as well, so that a fold after it is dropped with it and
        // not glued to the field before.
        inField = colon > 0 && isFieldName(line.first(colon));
        if (inField)
            answer.m_fields.append(
                {line.first(colon).toByteArray(), trimBlanks(line.sliced(colon + 1)).toByteArray()});
    }

    // Several lengths, or one written as a list, are one length only when they all say the same.
    for (const QByteArray& field : answer.values("Content-Length")) {
        // "5, 5" gives 5; "5, 6", "5," and an empty field are unreadable, since split() yields an
        // empty item that readCount() refuses. The length is then reset, so m_lengthUnreadable is
        // what tells a bad length from an absent one.
        for (const QByteArray& item : field.split(',')) {
            const std::optional<qint64> length = readCount(trimBlanks(item));
            if (!length || (answer.m_contentLength && *answer.m_contentLength != *length)) {
                answer.m_lengthUnreadable = true;
                answer.m_contentLength.reset();
                return answer;
            }
            answer.m_contentLength = length;
        }
    }
    return answer;
}

// Refuses control characters, tabs included; bytes of 0x80 and above pass, and so does an empty
// value.
bool HttpAnswer::isPlainValue(QByteArrayView value)
{
    for (char c : value)
        if (static_cast<uchar>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

// The first field of that name, compared without regard to case. A null result means the field is
// absent, while a field present without a value gives an empty array that is not null;
// retryAfter() relies on the difference.
QByteArray HttpAnswer::value(QByteArrayView name) const
{
    for (const auto& [fieldName, fieldValue] : m_fields)
        if (name.compare(fieldName, Qt::CaseInsensitive) == 0)
            return fieldValue.isNull() ? QByteArray("") : fieldValue;
    return {};
}

QByteArrayList HttpAnswer::values(QByteArrayView name) const
{
    QByteArrayList found;
    for (const auto& [fieldName, fieldValue] : m_fields)
        if (name.compare(fieldName, Qt::CaseInsensitive) == 0)
            found.append(fieldValue);
    return found;
}

// Tries the fields in a fixed order and stops at the first digest a reader returns. Texts the
// readers reject are appended to `unreadable` with their field's name, and those from earlier
// fields stay there even when a later field supplies the digest.
std::optional<ExpectedDigest> HttpAnswer::expectedDigest(QByteArrayList& unreadable) const
{
    using Reader = std::optional<ExpectedDigest> (*)(QByteArrayView, QByteArrayList&);
    // Repeated fields make one list, as their values joined by commas would.
    const auto read = [&](const char* name, Reader reader) -> std::optional<ExpectedDigest> {
        QByteArrayList bad;
        std::optional<ExpectedDigest> digest = reader(values(name).join(','), bad);
        for (const QByteArray& text : bad)
            unreadable.append(QByteArray(name) + ": " + text);
        return digest;
    };
    if (std::optional<ExpectedDigest> digest = read("Repr-Digest", &ExpectedDigest::fromDictionary))
        return digest;
    const QByteArray coding = trimBlanks(value("Content-Encoding")).toByteArray();
    // Content-Digest covers the bytes of this one message as sent. They equal the whole file only
    // in a 200 answer without a content coding; in a 206 they are just a part of it.
    if (m_status == 200 && (coding.isEmpty() || coding.compare("identity", Qt::CaseInsensitive) == 0))
        if (std::optional<ExpectedDigest> digest = read("Content-Digest", &ExpectedDigest::fromDictionary))
            return digest;
    return read("Digest", &ExpectedDigest::fromDigestField);
}

bool HttpAnswer::isHtml() const
{
    QByteArrayView type = value("Content-Type");
    // Parameters are cut off first, so "Text/HTML; charset=utf-8" counts as HTML.
    if (const qsizetype semicolon = type.indexOf(';'); semicolon >= 0)
        type = type.first(semicolon);
    return trimBlanks(type).compare("text/html", Qt::CaseInsensitive) == 0;
}

QByteArray HttpAnswer::strongValidator() const
{
    const QByteArray etag = value("ETag");
    // A weak tag (W/) promises only equivalent content, not the same bytes, so it is passed over
    // and Last-Modified gets its turn. With neither usable the result is empty.
    if (!etag.isEmpty() && !etag.startsWith("W/") && !etag.startsWith("w/") && isPlainValue(etag))
        return etag;
    const QByteArray lastModified = value("Last-Modified");
    if (!lastModified.isEmpty() && isPlainValue(lastModified))
        return lastModified;
    return {};
}

std::optional<HttpAnswer::Range> HttpAnswer::contentRange() const
{
    QByteArrayView text = value("Content-Range");
    if (text.size() < 6 || text.first(6).compare("bytes ", Qt::CaseInsensitive) != 0)
        return std::nullopt;
    text = text.sliced(6);
    const qsizetype dash = text.indexOf('-');
    const qsizetype slash = text.indexOf('/');
    // A missing slash is -1 and so fails this test too, which also keeps the length of the middle
    // slice below from being negative.
    if (dash < 0 || slash < dash)
        return std::nullopt;
    const std::optional<qint64> first = readCount(trimBlanks(text.first(dash)));
    const std::optional<qint64> last = readCount(trimBlanks(text.sliced(dash + 1, slash - dash - 1)));
    const std::optional<qint64> total = readCount(trimBlanks(text.sliced(slash + 1)));
    if (!first || !last || !total || *first > *last || *last >= *total)
        return std::nullopt;
    return Range{*first, *last, *total};
}

bool HttpAnswer::isRedirectStatus(int status)
{
    // Other 3xx codes, such as 300 and 304, are not treated as redirects.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool HttpAnswer::isRedirect() const
{
    return isRedirectStatus(m_status);
}

bool HttpAnswer::isRefused() const
{
    // Redirects count as refused here, so a caller that follows them has to ask isRedirect()
    // first. So does a status line without a readable code (status 0), but an answer without a
    // status line does not.
    return m_hasStatusLine && !(m_status >= 200 && m_status <= 299);
}

namespace {

constexpr qint64 DaySeconds = 24 * 60 * 60;
// QDate's Julian day of 1970-01-01.
constexpr qint64 EpochDay = 2440588;

// Exactly count digits at the start of text, taken off it.
std::optional<int> takeDigits(QByteArrayView& text, qsizetype count)
{
    // On failure text is left untouched. The counts used here are at most 4, so the int cannot
    // overflow.
    if (text.size() < count)
        return std::nullopt;
    int value = 0;
    for (qsizetype i = 0; i < count; ++i) {
        if (!isDigit(text[i]))
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    text = text.sliced(count);
    return value;
}

// Compares case exactly and takes the text off only on a match, which lets callers try
// alternatives one after another.
bool takeText(QByteArrayView& text, QByteArrayView expected)
{
    if (!text.startsWith(expected))
        return false;
    text = text.sliced(expected.size());
    return true;
}

// A month's three letters as 1 to 12, taken off text; 0 when they name none.
int takeMonth(QByteArrayView& text)
{
    static constexpr const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int month = 0; month < 12; ++month)
        if (takeText(text, Months[month]))
            return month + 1;
    return 0;
}

// A day's name, short (Sun) or long (Sunday), taken off text.
bool takeDayName(QByteArrayView& text, bool full)
{
    static constexpr const char* Days[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                           "Friday", "Saturday", "Sunday"};
    for (const char* day : Days)
        if (takeText(text, full ? QByteArrayView(day) : QByteArrayView(day, 3)))
            return true;
    return false;
}

struct Clock
{
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// "HH:MM:SS", a leap second allowed.
std::optional<Clock> takeClock(QByteArrayView& text)
{
    const std::optional<int> hour = takeDigits(text, 2);
    if (!hour || !takeText(text, ":"))
        return std::nullopt;
    const std::optional<int> minute = takeDigits(text, 2);
    if (!minute || !takeText(text, ":"))
        return std::nullopt;
    const std::optional<int> second = takeDigits(text, 2);
    if (!second || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    return Clock{*hour, *minute, *second};
}

std::optional<qint64> secondsSinceEpoch(int year, int month, int day, const Clock& clock)
{
    // QDate rejects days that do not exist, such as 31 February.
    const QDate date(year, month, day);
    if (!date.isValid())
        return std::nullopt;
    // A second of 60 simply carries over: 23:59:60 gives the same number as 00:00:00 of the next
    // day. The example date 6 November 1994, 08:49:37 is day 9075, so 9075 * 86400 + 31777 =
    // 784111777.
    return (date.toJulianDay() - EpochDay) * DaySeconds + clock.hour * 3600 + clock.minute * 60 +
           clock.second;
}

// The three forms an HTTP date may take (RFC 9110, 5.6.7), as seconds since 1970:
//   Sun, 06 Nov 1994 08:49:37 GMT   (IMF-fixdate)
//   Sunday, 06-Nov-94 08:49:37 GMT  (RFC 850: a year more than 50 years ahead of now is a century back)
//   Sun Nov  6 08:49:37 1994        (asctime)
std::optional<qint64> readHttpDate(QByteArrayView text, qint64 now)
{
    QByteArrayView rest = text;
    if (takeDayName(rest, false) && takeText(rest, ", ")) {
        const std::optional<int> day = takeDigits(rest, 2);
        int month = 0;
        std::optional<int> year;
        std::optional<Clock> clock;
        // Each step takes its piece off rest, so the order of the conditions is the format itself.
        // takeMonth() returning 0 ends the chain like an empty optional does.
        if (day && takeText(rest, " ") && (month = takeMonth(rest)) && takeText(rest, " ") &&
            (year = takeDigits(rest, 4)) && takeText(rest, " ") && (clock = takeClock(rest)) &&
            rest == " GMT")
            return secondsSinceEpoch(*year, month, *day, *clock);
        // No other form can match any more: the long one needs a full day name before the comma,
        // and asctime has no comma.
        return std::nullopt;
    }
    // The failed attempt may have taken the day's name off rest, so each form starts again from
    // the full text.
    rest = text;
    if (takeDayName(rest, true) && takeText(rest, ", ")) {
        const std::optional<int> day = takeDigits(rest, 2);
        int month = 0;
        std::optional<int> shortYear;
        std::optional<Clock> clock;
        if (!day || !takeText(rest, "-") || !(month = takeMonth(rest)) || !takeText(rest, "-") ||
            !(shortYear = takeDigits(rest, 2)) || !takeText(rest, " ") || !(clock = takeClock(rest)) ||
            rest != " GMT")
            return std::nullopt;
        const int thisYear = QDate::fromJulianDay(now / DaySeconds + EpochDay).year();
        // With now in 2025, "94" first becomes 2094, which is past 2075 and so goes back to 1994,
        // while "70" stays 2070.
        int year = thisYear - thisYear % 100 + *shortYear;
        if (year > thisYear + 50)
            year -= 100;
        return secondsSinceEpoch(year, month, *day, *clock);
    }
    rest = text;
    if (takeDayName(rest, false) && takeText(rest, " ")) {
        int month = 0;
        std::optional<int> day;
        std::optional<int> year;
        std::optional<Clock> clock;
        if (!(month = takeMonth(rest)) || !takeText(rest, " "))
            return std::nullopt;
        // asctime pads a one-digit day with a second blank, so finding one here means that a
        // single digit follows.
        if (takeText(rest, " "))
            day = takeDigits(rest, 1);
        else
            day = takeDigits(rest, 2);
        if (day && takeText(rest, " ") && (clock = takeClock(rest)) && takeText(rest, " ") &&
            (year = takeDigits(rest, 4)) && rest.isEmpty())
            return secondsSinceEpoch(*year, month, *day, *clock);
    }
    return std::nullopt;
}

} // namespace

std::optional<qint64> HttpAnswer::retryAfter() const
{
    return retryAfter(QDateTime::currentSecsSinceEpoch());
}

// The delay in seconds, from either form of the field: a plain number is returned as it is, a date
// as its distance from the answer's own time. Nullopt when the field is absent or is neither. The
// delay has no upper limit here beyond 63 bits.
std::optional<qint64> HttpAnswer::retryAfter(qint64 now) const
{
    const QByteArray text = value("Retry-After");
    if (text.isNull())
        return std::nullopt;
    if (const std::optional<qint64> delay = readCount(text))
        return delay;
    const std::optional<qint64> when = readHttpDate(text, now);
    if (!when)
        return std::nullopt;
    // The server's clock says how far ahead the time it names is; ours may differ from it.
    const qint64 from = readHttpDate(value("Date"), now).value_or(now);
    // A retry time of 08:50:37 with a Date of 08:49:37 gives 60 whatever our clock says; now
    // stands in only when Date is missing or unreadable. A time already past gives 0, not a
    // negative delay.
    return qMax<qint64>(0, *when - from);
}
