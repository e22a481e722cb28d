#include "httpanswer.h"

#include <QTest>

// The one reader of every answer's header: where the block ends, its status line, its fields by name, and
// what the download decides by (length, HTML, validators, range, redirects).
class tst_HttpAnswer final : public QObject
{
    Q_OBJECT

private slots:
    void reading_data();
    void reading();
    void plainValue_data();
    void plainValue();
    void retryAfter_data();
    void retryAfter();
};

namespace {

// What one answer reads as. The block is the bytes as received, a body possibly after it.
struct Expected
{
    // Where the header block ends; Whole: at the end of the bytes.
    qsizetype size = Whole;
    // The default fits the Ok line; 0 stands for a status line that cannot be read.
    int status = 200;
    // Follows from the status alone: a 302 without a Location still counts as a redirect.
    bool redirect = false;
    // A field asked for by name, and every value it has (empty: none).
    QByteArray name = "Location";
    // Compared in the order received. An empty list also requires value() to be null, while {""}
    // is a field that is there with nothing in it, so value() must not be null.
    QByteArrayList values = {};
    // Content-Length: Absent, Unreadable or the length.
    qint64 length = Absent;
    bool html = false;
    // A null and an empty QByteArray compare equal, so {} and "" both mean no validator.
    QByteArray validator = {};
    // Content-Range as "first-last/total", empty when unusable.
    QByteArray range = {};

    // Must differ from HttpAnswer::TooLong and from any real size, as reading() replaces it with
    // the number of bytes in the row.
    static constexpr qsizetype Whole = -2;
    // The same -1 that reading() puts in for a missing contentLength(), so an absent length needs
    // no case of its own.
    static constexpr qint64 Absent = -1;
    // Here contentLength() is empty too; only lengthUnreadable() tells this from Absent.
    static constexpr qint64 Unreadable = -2;
};

// Brings its own CR LF, so that a row can append its first field directly.
const QByteArray Ok = QByteArrayLiteral("HTTP/1.1 200 OK\r\n");
// Ends the last field's line and adds the blank line; the field before it must not bring a CR LF.
const QByteArray End = QByteArrayLiteral("\r\n\r\n");

// A header of exactly total bytes, its blank line included.
QByteArray headerOfSize(qsizetype total)
{
    // The start takes 24 bytes and End 4, so a total of 262144 leaves 262116 for the padding. A
    // total below 28 cannot be met.
    const QByteArray start = Ok + "X-Pad: ";
    return start + QByteArray(total - start.size() - End.size(), 'p') + End;
}

} // namespace

// Lets a table column hold an Expected. The macro specializes a Qt template, so it stands outside
// the unnamed namespace.
Q_DECLARE_METATYPE(Expected)

void tst_HttpAnswer::reading_data()
{
    // Names and types of the columns must match the QFETCH lines in reading().
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Expected>("expected");
    // The rows' designated initializers must keep the order in which Expected declares its
    // members, or they do not compile.
    auto row = [](const char* name, const QByteArray& bytes, const Expected& expected) {
        QTest::newRow(name) << bytes << expected;
    };
    using E = Expected;

    // Field forms: by name in any case, blanks around the value optional.
    row("a length with a blank", Ok + "Content-Length: 4000" + End,
        {.name = "Content-Length", .values = {"4000"}, .length = 4000});
    row("a length without a blank", Ok + "Content-Length:4000" + End, {.length = 4000});
    row("a length with blanks and tabs around it", Ok + "Content-Length: \t 12 \t" + End, {.length = 12});
    row("a length in lower case", Ok + "content-length: 5" + End, {.length = 5});
    // Past 4294967296: a length cut to 32 bits would come out as 322122547.
    row("a length past 4 GiB", Ok + "Content-Length: 4617089843" + End, {.length = 4617089843});
    row("the largest length", Ok + "Content-Length: 9223372036854775807" + End,
        {.length = 9223372036854775807});
    // More digits than the 19 of the largest length, so the value has to decide and not the count
    // of digits.
    row("leading zeros", Ok + "Content-Length: 0000000000000000000042" + End, {.length = 42});
    row("a length of 0", Ok + "Content-Length: 0" + End, {.length = 0});
    row("a longer name that ends in the name is another field",
        Ok + "X-Original-Content-Length: 5\r\nContent-Length: 4000" + End,
        {.name = "X-Original-Content-Length", .values = {"5"}, .length = 4000});
    // The whole line drops out, so the length is absent and not unreadable.
    row("a blank before the colon is no field", Ok + "Content-Length : 5" + End,
        {.name = "Content-Length", .length = E::Absent});
    row("a line without a colon is no field", Ok + "Content-Length 5\r\nServer: s" + End,
        {.name = "Server", .values = {"s"}});
    row("an empty value is there, and empty", Ok + "Server:" + End, {.name = "Server", .values = {""}});

    // Lengths: digits only, and several only when they agree.
    row("two equal lengths", Ok + "Content-Length: 7\r\nContent-Length: 7" + End, {.length = 7});
    row("a list of equal lengths", Ok + "Content-Length: 7, 7" + End, {.length = 7});
    // Neither 7 nor 8 may be picked: contentLength() must stay empty.
    row("two lengths that differ", Ok + "Content-Length: 7\r\ncontent-length: 8" + End,
        {.length = E::Unreadable});
    row("a list of lengths that differ", Ok + "Content-Length: 7,8" + End, {.length = E::Unreadable});
    row("a length of letters", Ok + "Content-Length: abc" + End, {.length = E::Unreadable});
    row("a fraction", Ok + "Content-Length: 12.5" + End, {.length = E::Unreadable});
    row("a negative length", Ok + "Content-Length: -5" + End, {.length = E::Unreadable});
    row("a signed length", Ok + "Content-Length: +5" + End, {.length = E::Unreadable});
    row("digits around a blank", Ok + "Content-Length: 12 34" + End, {.length = E::Unreadable});
    // A field that is there but empty is unreadable, which differs from no field at all.
    row("an empty length", Ok + "Content-Length:" + End, {.length = E::Unreadable});
    row("hexadecimal", Ok + "Content-Length: 0x10" + End, {.length = E::Unreadable});
    // 9223372036854775808 is 2^63, which a qint64 cannot hold.
    row("one past the largest", Ok + "Content-Length: 9223372036854775808" + End, {.length = E::Unreadable});
    row("2^64 does not wrap to 0", Ok + "Content-Length: 18446744073709551616" + End,
        {.length = E::Unreadable});

    // Duplicates stay, in order; the first answers for the field.
    row("every Set-Cookie kept", Ok + "Set-Cookie: a=1\r\nServer: s\r\nset-cookie: b=2" + End,
        {.name = "Set-Cookie", .values = {"a=1", "b=2"}});
    row("a 40 kB field before the length",
        Ok + "Set-Cookie: " + QByteArray(40000, 'c') + "\r\nContent-Length: 3" + End, {.length = 3});

    // Folded lines go on with the field before them.
    row("a folded value joined by a blank", Ok + "X-Long: one\r\n  two\r\n\tthree" + End,
        {.name = "X-Long", .values = {"one two three"}});
    // The leading blank makes the line part of X-A's value, so the length it seems to give must
    // not count.
    row("a folded line names no field", Ok + "X-A: 1\r\n Content-Length: 5" + End,
        {.name = "X-A", .values = {"1 Content-Length: 5"}, .length = E::Absent});
    // There is no field yet for the folded line to go on with; the Server line after it must still
    // be read.
    row("a fold after the status line is dropped", Ok + " Content-Length: 5\r\nServer: s" + End,
        {.name = "Server", .values = {"s"}});

    // The end of the block: the first blank line, with CR LF or LF alone; what follows is body.
    row("a body that mentions headers is body",
        Ok + "Content-Type: text/plain\r\nContent-Length: 40\r\n\r\nContent-Type: "
             "text/html\r\nContent-Length: 5\r\n",
        {.size = Ok.size() + 48, .length = 40});
    // The status line has 18 bytes and the blank line's end brings it to 22. The default values
    // require that the Location behind it is not found.
    row("a Location after the header is body", "HTTP/1.1 302 Found" + End + "Location: /x\r\n",
        {.size = 22, .status = 302, .redirect = true});
    // 19 bytes of status line, 13 of Location and 1 for the blank line make 33; the body is not
    // counted.
    row("lines ending in LF alone", "HTTP/1.0 301 Moved\nLocation: /x\n\nbody",
        {.size = 33, .status = 301, .redirect = true, .values = {"/x"}});
    // 16 and 18 bytes of lines, then CR LF for the blank line: 36.
    row("LF then CR LF", "HTTP/1.0 200 OK\nContent-Length: 2\n\r\nab", {.size = 36, .length = 2});
    // A size of 0 means that more bytes are needed: the last CR may still get its LF.
    row("the blank line not yet whole", Ok + "Content-Length: 2\r\n\r", {.size = 0});
    row("no blank line yet", Ok + "Content-Length: 2\r\n", {.size = 0});

    // Size: up to 256 KiB read whole, longer too long, even before its end arrives.
    row("a header of exactly 256 KiB", headerOfSize(256 * 1024) + "body", {.size = 256 * 1024});
    row("a header one byte over 256 KiB", headerOfSize(256 * 1024 + 1), {.size = HttpAnswer::TooLong});
    // 24 bytes of start and 262144 of padding are already past the limit, so waiting for an end
    // would be pointless.
    row("256 KiB without an end", Ok + "X-Pad: " + QByteArray(256 * 1024, 'p'),
        {.size = HttpAnswer::TooLong});
    // 24 + 262144 - 30 = 262138 bytes, 6 under the limit. An end of 4 bytes would still fit, so
    // the answer is not too long yet.
    row("just short of 256 KiB without an end", Ok + "X-Pad: " + QByteArray(256 * 1024 - 30, 'p'),
        {.size = 0});

    // HTML: the media type of Content-Type only.
    row("text/html", Ok + "Content-Type: text/html" + End, {.html = true});
    row("text/html without a blank", Ok + "Content-Type:text/html" + End, {.html = true});
    row("TEXT/HTML in any case", Ok + "content-type: TEXT/HTML" + End, {.html = true});
    row("text/html with a character set", Ok + "Content-Type: text/html; charset=utf-8" + End,
        {.html = true});
    row("text/html with a blank before its parameters", Ok + "Content-Type: text/html ;q=1" + End,
        {.html = true});
    // The type must match as a whole; comparing only its beginning would take this one for HTML.
    row("text/htmlx is another type", Ok + "Content-Type: text/htmlx" + End, {.html = false});
    row("text/html in another field", Ok + "X-Content-Type: text/html" + End, {.html = false});
    // The header's lines take 32, 20 and 2 bytes, 54 after the status line. The 25 bytes left are
    // the body, whose Content-Type must not make the answer HTML.
    row("a mailbox mentioning text/html in its body",
        Ok + "Content-Type: application/mbox\r\nContent-Length: 25\r\n\r\nContent-Type: text/html\r\n",
        {.size = Ok.size() + 54, .length = 25, .html = false});

    // Validators: a strong ETag, else Last-Modified; a value with control bytes is none.
    const QByteArray date = "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n";
    // The date line brings its CR LF, so a bare CR LF closes the block in place of End. The ETag
    // keeps its quotes.
    row("a strong ETag", Ok + "ETag: \"e1\"\r\n" + date + "\r\n", {.validator = "\"e1\""});
    row("a weak ETag gives the date", Ok + "ETag: W/\"w1\"\r\n" + date + "\r\n",
        {.validator = "Tue, 01 Dec 2026 10:00:00 GMT"});
    row("a weak ETag alone gives none", Ok + "ETag: W/\"w1\"" + End, {.validator = ""});
    // A CR without an LF does not end the line, so it stays inside the value and rules the ETag
    // out.
    row("an ETag with a CR in it gives the date", Ok + "ETag: \"a\rb\"\r\n" + date + "\r\n",
        {.validator = "Tue, 01 Dec 2026 10:00:00 GMT"});
    row("the first of two ETags", Ok + "ETag: \"1\"\r\nETag: \"2\"" + End, {.validator = "\"1\""});

    // Content-Range.
    const QByteArray part = "HTTP/1.1 206 Partial Content\r\n";
    // The last position is included: 1000 to 3999 is 3000 bytes, and 3999 is the last one of 4000.
    row("a range", part + "Content-Range: bytes 1000-3999/4000" + End,
        {.status = 206, .range = "1000-3999/4000"});
    row("the unit in any case", part + "Content-Range: BYTES 0-0/1" + End, {.status = 206, .range = "0-0/1"});
    row("an unknown total", part + "Content-Range: bytes 0-9/*" + End, {.status = 206});
    // Ten bytes are numbered 0 to 9, so a last position of 10 lies outside.
    row("a range past its total", part + "Content-Range: bytes 0-10/10" + End, {.status = 206});
    row("a range backwards", part + "Content-Range: bytes 9-0/10" + End, {.status = 206});
    row("another unit", part + "Content-Range: items 0-9/10" + End, {.status = 206});

    // Status lines.
    row("302 with a relative Location", "HTTP/1.1 302 Found\r\nLocation: /real/x" + End,
        {.status = 302, .redirect = true, .values = {"/real/x"}});
    row("303", "HTTP/1.0 303 See Other\r\nLocation: /x" + End,
        {.status = 303, .redirect = true, .values = {"/x"}});
    row("307", "HTTP/1.1 307 Temporary Redirect\r\nLocation: /x" + End,
        {.status = 307, .redirect = true, .values = {"/x"}});
    row("308", "HTTP/1.1 308 Permanent Redirect\r\nLocation: /x" + End,
        {.status = 308, .redirect = true, .values = {"/x"}});
    row("300 is not followed", "HTTP/1.1 300 Multiple Choices\r\nLocation: /x" + End,
        {.status = 300, .values = {"/x"}});
    row("304 is not followed", "HTTP/1.1 304 Not Modified" + End, {.status = 304});
    row("201 with a Location is no redirect", "HTTP/1.1 201 Created\r\nLocation: /x" + End,
        {.status = 201, .values = {"/x"}});
    row("Content-Location is not Location", "HTTP/1.1 302 Found\r\nContent-Location: /c" + End,
        {.status = 302, .redirect = true});
    row("the first of two Locations answers", "HTTP/1.1 302 Found\r\nLocation: /1\r\nLocation: /2" + End,
        {.status = 302, .redirect = true, .values = {"/1", "/2"}});
    row("the version in lower case", "http/1.1 302 Found\r\nLocation: /x" + End,
        {.status = 302, .redirect = true, .values = {"/x"}});
    row("no reason after the code", "HTTP/1.1 302\r\nLocation: /x" + End,
        {.status = 302, .redirect = true, .values = {"/x"}});
    row("blanks before the code", "HTTP/1.1   302 Found" + End, {.status = 302, .redirect = true});
    // Must not be read as 302 with a digit left over; status 0 is no redirect either.
    row("a four-digit code cannot be read", "HTTP/1.1 3022 Found" + End, {.status = 0});
    row("a two-digit code cannot be read", "HTTP/1.1 30 Found" + End, {.status = 0});
    row("a version without a dot cannot be read", "HTTP/1 302 Found" + End, {.status = 0});
    // Only the status is lost: the fields below an unreadable status line are still read.
    row("another protocol cannot be read", "ICY 302 Found\r\nLocation: /x" + End,
        {.status = 0, .values = {"/x"}});
}

// Repeats the search for the end from byte 1 and from size - 3. In the 22-byte block of the 302
// row the latter is byte 19, the first LF of CR LF CR LF, and the latest start that still finds
// the end.
void tst_HttpAnswer::reading()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Expected, expected);

    const qsizetype size = HttpAnswer::headerSize(bytes);
    QCOMPARE(size, expected.size == Expected::Whole ? bytes.size() : expected.size);
    if (size <= 0)
        return;
    // A block that grew chunk by chunk is searched from just before what came last: from any point up to its
    // blank line's first LF the end is the same.
    for (qsizetype from : {qsizetype(1), size - 3})
        QCOMPARE(HttpAnswer::headerSize(bytes, from), size);

    // The view only borrows the bytes, which outlive the answer here. It is cut at the size just
    // found, so no body reaches the parser.
    const HttpAnswer answer = HttpAnswer::parse(QByteArrayView(bytes).first(size));
    QCOMPARE(answer.status(), expected.status);
    QCOMPARE(answer.isRedirect(), expected.redirect);
    QCOMPARE(answer.values(expected.name), expected.values);
    // Comparing the values alone would not do, as a null QByteArray equals an empty one.
    QCOMPARE(answer.value(expected.name).isNull(), expected.values.isEmpty());
    QCOMPARE(answer.lengthUnreadable(), expected.length == Expected::Unreadable);
    // Unreadable becomes -1 here, since such a length must come back empty like an absent one.
    QCOMPARE(answer.contentLength().value_or(-1),
             expected.length == Expected::Unreadable ? -1 : expected.length);
    QCOMPARE(answer.isHtml(), expected.html);
    QCOMPARE(answer.strongValidator(), expected.validator);
    const std::optional<HttpAnswer::Range> range = answer.contentRange();
    // Writes the three numbers back as text: 1000, 3999 and 4000 give "1000-3999/4000". No range
    // gives an empty text, the default in Expected.
    QCOMPARE(range ? QByteArray::number(range->first) + '-' + QByteArray::number(range->last) + '/' +
                         QByteArray::number(range->total)
                   : QByteArray(),
             expected.range);
}

void tst_HttpAnswer::plainValue_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("plain");

    QTest::newRow("an ETag") << QByteArray("\"e1\"") << true;
    QTest::newRow("a date") << QByteArray("Tue, 01 Dec 2026 10:00:00 GMT") << true;
    // Where char is signed these bytes are negative, so a plain comparison with the blank would
    // wrongly count them as control bytes.
    QTest::newRow("bytes past ASCII") << QByteArray("\"\xc3\xa9\"") << true;
    // Written into a header, this value would end its line and start a field of its own.
    QTest::newRow("CR LF and a line of its own") << QByteArray("\"e1\"\r\nX-Added: 1") << false;
    QTest::newRow("LF alone") << QByteArray("a\nb") << false;
    // The size is given because the constructor would otherwise stop at the NUL and leave "a",
    // which is plain.
    QTest::newRow("a NUL") << QByteArray("a\0b", 3) << false;
    QTest::newRow("a tab") << QByteArray("a\tb") << false;
    // DEL is 127, above the printable characters, so a test for bytes below the blank alone would
    // miss it.
    QTest::newRow("DEL") << QByteArray("a\x7f") << false;
}

void tst_HttpAnswer::plainValue()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, plain);
    QCOMPARE(HttpAnswer::isPlainValue(value), plain);
}

void tst_HttpAnswer::retryAfter_data()
{
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<qint64>("seconds"); // -1: none

    // Now is Tue, 01 Dec 2026 10:00:00 GMT.
    const QByteArray date = "Date: Tue, 01 Dec 2026 09:59:00 GMT\r\n";
    auto row = [](const char* name, const QByteArray& fields, qint64 seconds) {
        QTest::newRow(name) << fields << seconds;
    };

    // Seconds.
    row("a delay", "Retry-After: 120\r\n", 120);
    row("a delay of 0", "Retry-After: 0\r\n", 0);
    row("a delay with blanks around it", "retry-after:  7 \r\n", 7);
    row("a delay is not moved by the Date", date + "Retry-After: 5\r\n", 5);
    row("a negative delay", "Retry-After: -5\r\n", -1);
    row("a fraction", "Retry-After: 1.5\r\n", -1);
    row("a unit after the digits", "Retry-After: 10s\r\n", -1);
    row("a delay beyond 63 bits", "Retry-After: 9223372036854775808\r\n", -1);
    row("an empty value", "Retry-After:\r\n", -1);
    row("no Retry-After", "Retry-Later: 5\r\n", -1);

    // Dates: counted from the answer's Date, else from now.
    row("IMF-fixdate from the Date", date + "Retry-After: Tue, 01 Dec 2026 10:00:30 GMT\r\n", 90);
    row("IMF-fixdate from now", "Retry-After: Tue, 01 Dec 2026 10:00:30 GMT\r\n", 30);
    row("IMF-fixdate from now when the Date is unreadable",
        "Date: yesterday\r\nRetry-After: Tue, 01 Dec 2026 10:00:30 GMT\r\n", 30);
    row("a time already past is 0", date + "Retry-After: Tue, 01 Dec 2026 09:58:00 GMT\r\n", 0);
    row("a leap second", "Retry-After: Thu, 31 Dec 2026 23:59:60 GMT\r\n", 30 * 86400 + 14 * 3600);
    row("a day over midnight and a month", "Retry-After: Fri, 01 Jan 2027 00:00:00 GMT\r\n",
        30 * 86400 + 14 * 3600);
    row("RFC 850", date + "Retry-After: Tuesday, 01-Dec-26 10:01:00 GMT\r\n", 120);
    row("RFC 850, 50 years ahead", "Retry-After: Tuesday, 01-Dec-76 10:00:00 GMT\r\n", 1577923200);
    row("RFC 850, more than 50 years ahead is a century back",
        "Retry-After: Friday, 01-Dec-77 10:00:00 GMT\r\n", 0);
    row("asctime", date + "Retry-After: Tue Dec  1 10:00:30 2026\r\n", 90);
    row("asctime with a two-digit day", "Retry-After: Tue Dec 01 10:00:30 2026\r\n", 30);
    row("an RFC 850 Date", "Date: Tuesday, 01-Dec-26 09:59:00 GMT\r\nRetry-After: 5\r\n", 5);
    row("an asctime Date", "Date: Tue Dec  1 09:59:00 2026\r\nRetry-After: Tue, 01 Dec 2026 10:00:00 GMT\r\n",
        60);

    // Unreadable dates.
    row("another zone", "Retry-After: Tue, 01 Dec 2026 10:00:30 UTC\r\n", -1);
    row("no zone", "Retry-After: Tue, 01 Dec 2026 10:00:30\r\n", -1);
    row("a one-digit day in IMF-fixdate", "Retry-After: Tue, 1 Dec 2026 10:00:30 GMT\r\n", -1);
    row("a day the month does not have", "Retry-After: Mon, 31 Nov 2026 10:00:30 GMT\r\n", -1);
    row("hour 24", "Retry-After: Tue, 01 Dec 2026 24:00:00 GMT\r\n", -1);
    row("a month unknown", "Retry-After: Tue, 01 Dez 2026 10:00:30 GMT\r\n", -1);
    row("a long day name in IMF-fixdate", "Retry-After: Tuesday, 01 Dec 2026 10:00:30 GMT\r\n", -1);
    row("a four-digit year in RFC 850", "Retry-After: Tuesday, 01-Dec-2026 10:00:30 GMT\r\n", -1);
    row("asctime with a zone", "Retry-After: Tue Dec  1 10:00:30 2026 GMT\r\n", -1);
    row("ISO 8601", "Retry-After: 2026-12-01T10:00:30Z\r\n", -1);
    row("something after the date", "Retry-After: Tue, 01 Dec 2026 10:00:30 GMT x\r\n", -1);
}

// Retry-After says how long a server wants to be left alone: a number of seconds or an HTTP date in any of
// the three forms a recipient must read.
void tst_HttpAnswer::retryAfter()
{
    QFETCH(QByteArray, fields);
    QFETCH(qint64, seconds);
    constexpr qint64 Now = 1796119200; // Tue, 01 Dec 2026 10:00:00 GMT
    const HttpAnswer answer = HttpAnswer::parse("HTTP/1.1 503 Service Unavailable\r\n" + fields + "\r\n");
    QCOMPARE(answer.retryAfter(Now).value_or(-1), seconds);
}

// Defines main() with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(tst_HttpAnswer)
#include "tst_httpanswer.moc"
