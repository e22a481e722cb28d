/*
 * Finds where an HTTP answer's header block ends, then turns that block into a status, a list of
 * fields and a body length, from which the remaining methods answer their questions. headerSize()
 * works on the bytes gathered so far; once it finds the end, parse() takes the block. Parsing is
 * lenient with lines, skipping those that are no field and taking LF as well as CRLF, but strict
 * with numbers: a count with a stray character, or one too big, is unreadable as a whole.
 */
#include "httpanswer.h"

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
        // Tested before multiplying, since signed overflow is undefined. After 922337203685477580
        // a 7 still fits, giving exactly Max; an 8 does not.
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
    auto digits = [&] {
        const qsizetype from = at;
        while (at < line.size() && isDigit(line[at]))
            ++at;
        return at > from;
    };
    // The order matters: digits() moves `at`, and each size test guards the index after it.
    // "HTTP/2 200" fails for want of a dot.
    if (!digits() || at >= line.size() || line[at++] != '.' || !digits() || at >= line.size() ||
        line[at] != ' ')
        return 0;
    while (at < line.size() && line[at] == ' ')
        ++at;
    const QByteArrayView status = line.sliced(at);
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
    // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
    // refuse them as control characters.
    for (char c : name)
        if (static_cast<uchar>(c) <= 0x20 || c == 0x7f)
            return false;
    return true;
}

} // namespace

// Gives the block's size including its blank line, 0 while more bytes are needed, or TooLong. In
// "A\r\n\r\n" the LF at 2 is followed by "\r\n", so the size is 5. `from` skips what was searched
// before, but an LF that ended the earlier bytes, or had only a CR after it, must be searched
// again.
qsizetype HttpAnswer::headerSize(QByteArrayView bytes, qsizetype from)
{
    // Past the limit only a blank line that begins within it can end a block short enough.
    const QByteArrayView searched = bytes.first(qMin(bytes.size(), MaxHeaderSize));
    for (qsizetype lf = searched.indexOf('\n', qMax<qsizetype>(0, from)); lf >= 0;
         lf = searched.indexOf('\n', lf + 1)) {
        // Taken from all the bytes, not only those searched, so that an ending that straddles the
        // limit is recognised and then measured.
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
    // With this many bytes and no end among them, whatever end still comes would lie past the
    // limit.
    return bytes.size() >= MaxHeaderSize ? TooLong : 0;
}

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
            // Looser than readStatus(): a line that begins this way but is otherwise malformed has
            // a status line and status 0, which isRefused() counts as refused.
            answer.m_hasStatusLine =
                line.size() >= 5 && line.first(5).compare("HTTP/", Qt::CaseInsensitive) == 0;
            answer.m_status = readStatus(line);
            const qsizetype blank = line.indexOf(' ');
            QByteArrayView text = blank < 0 ? QByteArrayView() : line.sliced(blank + 1);
            while (text.startsWith(' '))
                text = text.sliced(1);
            // "HTTP/1.1 404 Not Found" leaves "404 Not Found"; a line with nothing after a blank
            // is kept whole.
            answer.m_statusText = (text.isEmpty() ? line : text).toByteArray();
            continue;
        }
        if (line.isEmpty())
            break;
        // An obsolete folded line goes on with the value before it, a blank in place of the fold.
        if (isBlank(line.front())) {
            const QByteArrayView more = trimBlanks(line);
            // inField is true only once a field has been appended, so last() exists. The
            // continuation of a skipped line is dropped too, instead of joining an earlier field.
            if (inField && !more.isEmpty()) {
                QByteArray& value = answer.m_fields.last().second;
                if (!value.isEmpty())
                    value += ' ';
                value += more;
            }
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        inField = colon > 0 && isFieldName(line.first(colon));
        if (inField)
            answer.m_fields.append(
                {line.first(colon).toByteArray(), trimBlanks(line.sliced(colon + 1)).toByteArray()});
    }

    // Several lengths, or one written as a list, are one length only when they all say the same.
    for (const QByteArray& field : answer.values("Content-Length")) {
        // "5, 5" gives 5; "5, 6" and "5," make the length unreadable, and the value already taken
        // is reset so that no caller uses it.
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

// Refuses control characters, tab included; bytes from 0x80 up pass, and so does an empty value.
bool HttpAnswer::isPlainValue(QByteArrayView value)
{
    for (char c : value)
        if (static_cast<uchar>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

// The first field of that name, in any case of letters. A null result means there is none; a field
// present without a value gives an empty array that is not null.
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

bool HttpAnswer::isHtml() const
{
    // The view outlives the array value() returns, but that array shares its data with the one in
    // m_fields, which keeps the bytes alive.
    QByteArrayView type = value("Content-Type");
    if (const qsizetype semicolon = type.indexOf(';'); semicolon >= 0)
        type = type.first(semicolon);
    return trimBlanks(type).compare("text/html", Qt::CaseInsensitive) == 0;
}

QByteArray HttpAnswer::strongValidator() const
{
    const QByteArray etag = value("ETag");
    // A weak tag (W/) does not promise identical bytes, so it is passed over for the date.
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
    if (dash < 0 || slash < dash)
        return std::nullopt;
    const std::optional<qint64> first = readCount(trimBlanks(text.first(dash)));
    const std::optional<qint64> last = readCount(trimBlanks(text.sliced(dash + 1, slash - dash - 1)));
    const std::optional<qint64> total = readCount(trimBlanks(text.sliced(slash + 1)));
    // `last` is the position of the last byte, not a count, so it must stay below the total:
    // "bytes 100-199/200" passes, "bytes 100-200/200" does not.
    if (!first || !last || !total || *first > *last || *last >= *total)
        return std::nullopt;
    return Range{*first, *last, *total};
}

bool HttpAnswer::isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool HttpAnswer::isRedirect() const
{
    return isRedirectStatus(m_status);
}

// Redirects count as refused too, so a caller that follows them has to ask isRedirect() first. An
// answer without a status line is not refused.
bool HttpAnswer::isRefused() const
{
    return m_hasStatusLine && !(m_status >= 200 && m_status <= 299);
}
