/*
 * Checks Address and the redirect counter with tables of input and expected result. One group
 * parses URLs into host, port, Host line and request target, another expects a Failure with an
 * exact text and number, and two follow a Location from a base address. The test functions share
 * no state, so each row stands alone. Together the rows fix which parts are normalised, such as
 * the host's case and the port, and which pass through byte for byte, such as escapes in the path.
 */
#include "address.h"
#include "failure.h"

#include <QTest>
#include <QUrl>

// Taking a URL apart for the connection and the request, and following a redirect's Location.
class tst_Address final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls the slot ending in _data first to fill the table, then runs its partner once
    // for each row.
    void parse_data();
    void parse();
    void refuse_data();
    void refuse();
    void redirect_data();
    void redirect();
    void referenceExamples_data();
    void referenceExamples();
    void redirectCount();
};

namespace {
// Compared word for word in refuse(), so a changed message in the address code has to be changed
// here too.
const QString NotHttp = QStringLiteral("Only http and https addresses can be downloaded");
const QString NoHost = QStringLiteral("The address names no host");
const QString Unreadable = QStringLiteral("The address cannot be read");
const QString BadPort = QStringLiteral("The address names a port that cannot be used");
const QString UserName = QStringLiteral("An address with a user name cannot be downloaded");

void parsed(const char* name, const QByteArray& url, bool secure, const char* host, int port,
            const char* hostLine, const QByteArray& target)
{
    // The values must come in the order and with the types of the columns in parse_data(); a bare
    // char pointer would be stored as a QString, hence the conversions to QByteArray.
    QTest::newRow(name) << url << secure << QByteArray(host) << port << QByteArray(hostLine) << target;
}
} // namespace

void tst_Address::parse_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("hostLine");
    QTest::addColumn<QByteArray>("target");

    parsed("plain http", "http://files.example/dir/song.mp3", false, "files.example", 80, "files.example",
           "/dir/song.mp3");
    // Scheme and host ignore case, so the host comes out in small letters. The path may be
    // case-sensitive on the server and stays as written.
    parsed("scheme and host in capitals, path case kept", "HTTP://Files.EXAMPLE/Dir/Song.MP3", false,
           "files.example", 80, "files.example", "/Dir/Song.MP3");
    parsed("https in mixed case", "hTtPs://h.example/x", true, "h.example", 443, "h.example", "/x");
    // The default port follows from the scheme: 80 for http and 443 for https.
    parsed("http on another port", "http://h:8080/x", false, "h", 8080, "h:8080", "/x");
    parsed("https on another port", "https://h:8443/x", true, "h", 8443, "h:8443", "/x");
    // The Host line leaves out the port just when it equals the scheme's own, whether or not the
    // URL wrote it. So 80 is dropped for http, while the rows below keep 443 for http and 80 for
    // https.
    parsed("http's own port is not named", "http://h:80/x", false, "h", 80, "h", "/x");
    parsed("https's own port is not named", "https://h:443/x", true, "h", 443, "h", "/x");
    parsed("https's port for http is named", "http://h:443/x", false, "h", 443, "h:443", "/x");
    parsed("http's port for https is named", "https://h:80/x", true, "h", 80, "h:80", "/x");
    // The port is compared as a number, not as text: 0080 is 80, the default, and so is not named.
    parsed("leading zeros in the port", "http://h:0080/x", false, "h", 80, "h", "/x");
    parsed("empty port is the scheme's own", "https://h:/x", true, "h", 443, "h", "/x");
    // The upper edge of the range; refuse_data() has 65536, the first value past it.
    parsed("largest port", "http://h:65535/x", false, "h", 65535, "h:65535", "/x");
    parsed("IPv4 address", "http://127.0.0.71/a.mp3", false, "127.0.0.71", 80, "127.0.0.71", "/a.mp3");
    // The brackets belong to the URL and the Host line. The host used for connecting goes without
    // them.
    parsed("IPv6 loopback", "http://[::1]/x", false, "::1", 80, "[::1]", "/x");
    parsed("IPv6 loopback with a port", "http://[::1]:8080/x", false, "::1", 8080, "[::1]:8080", "/x");
    // The long form is shortened to ::1 in both the host and the Host line.
    parsed("IPv6 written out in full", "https://[0:0:0:0:0:0:0:1]/x", true, "::1", 443, "[::1]", "/x");
    // In a URL the percent sign before a zone is itself escaped as %25. The host holds the plain
    // %, the Host line the escaped form.
    parsed("IPv6 with a zone", "http://[fe80::1%25eth0]/x", false, "fe80::1%eth0", 80, "[fe80::1%25eth0]",
           "/x");
    // The literal is split because a hex escape takes every hex digit after it: the c of "cher"
    // would otherwise join \xbc.
    parsed("international name goes out in IDNA",
           "http://b\xc3\xbc"
           "cher.example/x",
           false, "xn--bcher-kva.example", 80, "xn--bcher-kva.example", "/x");
    // A request target cannot be empty, so a missing path becomes a slash, also in front of a
    // query as in the next row.
    parsed("no path asks for the root", "http://h", false, "h", 80, "h", "/");
    parsed("query without a path", "http://h?q=1", false, "h", 80, "h", "/?q=1");
    parsed("port and no path", "http://h:8080", false, "h", 8080, "h:8080", "/");
    // Decoding and encoding again would change these: %41 would turn into A and the small letters
    // of %2f into capitals, and a server may treat the results as different resources.
    parsed("escapes kept byte for byte", "http://h/a%41%2f%7e/?q=%7E%41+%20&x=%2F", false, "h", 80, "h",
           "/a%41%2f%7e/?q=%7E%41+%20&x=%2F");
    // Not a valid escape, yet it is sent as it stands rather than refused or turned into %25.
    parsed("a stray percent sign is kept", "http://h/100%.mp3", false, "h", 80, "h", "/100%.mp3");
    parsed("UTF-8 bytes are kept", "http://h/s\xc3\xb6ng.mp3", false, "h", 80, "h", "/s\xc3\xb6ng.mp3");
    // Parsing does not resolve dot segments; the redirect rows show them resolved when a relative
    // Location is followed.
    parsed("dot segments are kept", "http://h/a/../b/./c", false, "h", 80, "h", "/a/../b/./c");
    // An at sign marks a user name only in front of the host, so the search for one must stop
    // where the path begins.
    parsed("an at sign in the path is no user name", "http://h/a@b?c@d", false, "h", 80, "h", "/a@b?c@d");
    // Only the target loses the fragment. parse() checks that url still holds the whole text.
    parsed("the fragment is not sent", "http://h/x?q=1#part", false, "h", 80, "h", "/x?q=1");
    parsed("a fragment right after the host", "http://h#part", false, "h", 80, "h", "/");
    // A trailing question mark is part of the request, so "/x?" and "/x" are different targets.
    parsed("an empty query is kept", "http://h/x?", false, "h", 80, "h", "/x?");
}

void tst_Address::parse()
{
    QFETCH(QByteArray, url);
    QFETCH(bool, secure);
    QFETCH(QByteArray, host);
    QFETCH(int, port);
    QFETCH(QByteArray, hostLine);
    QFETCH(QByteArray, target);

    const Address a = Address::parse(url);
    QCOMPARE(a.secure, secure);
    QCOMPARE(a.host, host);
    // Cast because QCOMPARE wants both sides to have the same type.
    QCOMPARE(int(a.port), port);
    QCOMPARE(a.hostLine, hostLine);
    QCOMPARE(a.target, target);
    // The text given is kept unchanged, with its capitals, escapes and fragment, even where the
    // other fields are normalised.
    QCOMPARE(a.url, url);
}

void tst_Address::refuse_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QString>("description");

    QTest::newRow("sftp") << QByteArray("sftp://h/x") << NotHttp;
    QTest::newRow("ftp") << QByteArray("ftp://h/x") << NotHttp;
    QTest::newRow("file") << QByteArray("file:///etc/passwd") << NotHttp;
    QTest::newRow("mailto") << QByteArray("mailto:someone@h.example") << NotHttp;
    // The scheme has to match as a whole; a test for the prefix "http" would let this one in.
    QTest::newRow("a scheme that begins like http") << QByteArray("httpx://h/x") << NotHttp;
    // Without a scheme the text is refused, not completed with http.
    QTest::newRow("no scheme") << QByteArray("files.example/song.mp3") << NotHttp;
    QTest::newRow("scheme-relative") << QByteArray("//h/x") << NotHttp;
    // The scheme is accepted here, so the complaint is about the host: without two slashes after
    // the colon there is no place for one.
    QTest::newRow("no slashes after the scheme") << QByteArray("http:h/x") << NoHost;
    QTest::newRow("one slash after the scheme") << QByteArray("http:/h/x") << NoHost;
    QTest::newRow("three slashes") << QByteArray("http:///x") << NoHost;
    QTest::newRow("the scheme and slashes alone") << QByteArray("http://") << NoHost;
    QTest::newRow("a port and no host") << QByteArray("http://:8080/x") << NoHost;
    // The text before the first colon is empty, so this counts as a missing host, not as a bad
    // port.
    QTest::newRow("IPv6 without brackets") << QByteArray("http://::1/x") << NoHost;
    // Usable ports run from 1 to 65535; this row and the next lie just outside each end.
    QTest::newRow("port 0") << QByteArray("http://h:0/x") << BadPort;
    QTest::newRow("port one past the range") << QByteArray("http://h:65536/x") << BadPort;
    // Larger than a 64-bit integer can hold, so a conversion that overflows must not yield a port
    // that looks usable.
    QTest::newRow("port of twenty digits") << QByteArray("http://h:99999999999999999999/x") << BadPort;
    QTest::newRow("port that is a name") << QByteArray("http://h:http/x") << BadPort;
    QTest::newRow("negative port") << QByteArray("http://h:-1/x") << BadPort;
    QTest::newRow("IPv6 port that is a name") << QByteArray("http://[::1]:x/") << BadPort;
    QTest::newRow("user name") << QByteArray("http://user@h/x") << UserName;
    QTest::newRow("user name and password") << QByteArray("https://user:secret@h/x") << UserName;
    // What stands before the at sign is a user name, and the real host would be other.example.
    QTest::newRow("a user name that looks like the host")
        << QByteArray("http://files.example@other.example/x") << UserName;
    // Copied into a request, the line break would end the request line and the rest would be read
    // as a header of its own.
    QTest::newRow("CR LF in the path") << QByteArray("http://h/a.mp3\r\nX-Added: 1") << Unreadable;
    QTest::newRow("LF alone") << QByteArray("http://h/a\nb") << Unreadable;
    QTest::newRow("CR in the host") << QByteArray("http://h\r/a") << Unreadable;
    // A blank separates the parts of a request line, so it is refused here. In a redirect's
    // Location it is escaped instead.
    QTest::newRow("blank in the path") << QByteArray("http://h/a b.mp3") << Unreadable;
    QTest::newRow("tab in the query") << QByteArray("http://h/a?b=\t") << Unreadable;
    QTest::newRow("NUL byte") << QByteArray("http://h/a\0b", 12) << Unreadable;
    QTest::newRow("DEL byte") << QByteArray("http://h/a\x7f") << Unreadable;
    QTest::newRow("empty text") << QByteArray() << Unreadable;
    // From here on the host itself is malformed, which gives the general message rather than the
    // one for a missing host, even for empty brackets.
    QTest::newRow("IPv6 not closed") << QByteArray("http://[::1/x") << Unreadable;
    QTest::newRow("text after the IPv6 bracket") << QByteArray("http://[::1]x/") << Unreadable;
    QTest::newRow("not an IPv6 address") << QByteArray("http://[::g]/x") << Unreadable;
    QTest::newRow("empty brackets") << QByteArray("http://[]/x") << Unreadable;
    QTest::newRow("a future IP version") << QByteArray("http://[v1.x]/x") << Unreadable;
    QTest::newRow("angle bracket in the host") << QByteArray("http://a<b/x") << Unreadable;
}

void tst_Address::refuse()
{
    QFETCH(QByteArray, url);
    QFETCH(QString, description);
    try {
        const Address a = Address::parse(url);
        // Reached only when nothing was thrown; the message shows how the address was understood.
        QFAIL(qPrintable("taken: host " + a.host + ", target " + a.target));
    } catch (const Failure& f) {
        QCOMPARE(f.description(), description);
        // The kinds of refusal differ in their text and share this one number.
        QCOMPARE(f.number(), failures::BadAddress);
    }
}

void tst_Address::redirect_data()
{
    QTest::addColumn<QByteArray>("base");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QByteArray>("url"); // empty: not usable
    QTest::addColumn<QByteArray>("hostLine");
    QTest::addColumn<QByteArray>("target");

    // Rows for a Location that cannot be used leave out the last two values, since redirect()
    // returns before it compares them.
    auto row = [](const char* name, const QByteArray& base, const QByteArray& location, const QByteArray& url,
                  const QByteArray& hostLine = {}, const QByteArray& target = {}) {
        QTest::newRow(name) << base << location << url << hostLine << target;
    };
    row("absolute, http to https", "http://h/x", "https://h/x", "https://h/x", "h", "/x");
    // An absolute Location is kept in url as it was written; just the Host line shows the host in
    // small letters.
    row("absolute with its scheme in capitals", "http://h/x", "HTTPS://Other.example/y",
        "HTTPS://Other.example/y", "other.example", "/y");
    row("absolute to another port", "https://h/x", "http://h:8080/y", "http://h:8080/y", "h:8080", "/y");
    row("absolute path", "http://h/a/b/c?q", "/real/file.mp3", "http://h/real/file.mp3", "h",
        "/real/file.mp3");
    // The last segment of the base path and its query are dropped before the new path is added:
    // "/a/b/c?q" leaves "/a/b/", and "d.mp3" makes "/a/b/d.mp3".
    row("relative path", "http://h/a/b/c?q", "d.mp3", "http://h/a/b/d.mp3", "h", "/a/b/d.mp3");
    row("relative path up a folder", "http://h/a/b/c", "../d", "http://h/a/d", "h", "/a/d");
    // The base has no folder to start from, so the path is joined to the root.
    row("relative path from an address without a path", "http://h", "x", "http://h/x", "h", "/x");
    // A query alone keeps the full base path, including its last segment, and replaces only the
    // old query.
    row("query alone", "http://h/list?page=1", "?page=2", "http://h/list?page=2", "h", "/list?page=2");
    // The scheme comes from the base, so a download that began on https stays on it.
    row("scheme-relative keeps https", "https://h/x", "//other:8443/y", "https://other:8443/y", "other:8443",
        "/y");
    row("scheme-relative keeps http", "http://h/x", "//other/y", "http://other/y", "other", "/y");
    row("relative keeps the port", "http://h:8080/a/b", "c", "http://h:8080/a/c", "h:8080", "/a/c");
    row("relative from an IPv6 address", "http://[::1]:8080/a", "/b", "http://[::1]:8080/b", "[::1]:8080",
        "/b");
    // Both the folder from the base and the new part keep their escapes. Had they been decoded on
    // the way, %41 would arrive as A.
    row("escapes of a relative path kept", "http://h/d/%41?q", "e%41%7e?x=%2F%41",
        "http://h/d/e%41%7e?x=%2F%41", "h", "/d/e%41%7e?x=%2F%41");
    row("escapes of the address before kept", "http://h/%7E/%41/a", "b", "http://h/%7E/%41/b", "h",
        "/%7E/%41/b");
    row("escapes of an absolute location kept", "http://h/", "https://h/%41%2F?%7E", "https://h/%41%2F?%7E",
        "h", "/%41%2F?%7E");
    // Blanks are more leniently treated than in parse(): a space becomes %20 and a tab %09.
    row("blank in the location is escaped", "http://h/", "/a b\tc", "http://h/a%20b%09c", "h", "/a%20b%09c");
    // Trimming comes before escaping, or the outer blanks would end up in the address as %20 and
    // %09.
    row("blanks around are trimmed", "http://h/", " \t/x \t", "http://h/x", "h", "/x");
    row("the location's fragment is not sent", "http://h/a", "/x?q#frag", "http://h/x?q#frag", "h", "/x?q");
    // Path and query of the base stay and only the fragment changes, so the target sent is the
    // same as before.
    row("only a fragment", "http://h/a?q#old", "#new", "http://h/a?q#new", "h", "/a?q");
    row("the fragment before is not carried", "http://h/a#old", "/b", "http://h/b", "h", "/b");
    // An empty url marks a Location that has to be turned down. That is reported as an empty
    // optional, not with an exception as in parse().
    row("empty is not usable", "http://h/", "", "");
    row("blanks alone are not usable", "http://h/", " \t ", "");
    row("ftp is not usable", "http://h/", "ftp://h/x", "");
    row("file is not usable", "http://h/", "file:///etc/passwd", "");
    row("mailto is not usable", "http://h/", "mailto:a@h", "");
    row("a user name is not usable", "http://h/", "http://user@other/x", "");
    row("a scheme-relative user name is not usable", "http://h/", "//user@other/x", "");
    row("no host is not usable", "http://h/", "http:///x", "");
    // Read as an absolute address without a host, not as the path "g" relative to the base.
    row("a scheme with no slashes is not usable", "http://h/a", "http:g", "");
    row("port 0 is not usable", "http://h/", "//h:0/x", "");
}

void tst_Address::redirect()
{
    QFETCH(QByteArray, base);
    QFETCH(QByteArray, location);
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, hostLine);
    QFETCH(QByteArray, target);

    const std::optional<Address> next = Address::parse(base).redirected(location);
    if (url.isEmpty()) {
        // The message argument shows the address that was made against expectation, and is guarded
        // because next is empty when the check passes.
        QVERIFY2(!next, next ? next->url.constData() : "");
        return;
    }
    // Must hold before next is dereferenced below.
    QVERIFY(next);
    QCOMPARE(next->url, url);
    QCOMPARE(next->hostLine, hostLine);
    QCOMPARE(next->target, target);
    // Derived from the expected url, so the table needs no column for it. The small letters are
    // for the row whose scheme is written in capitals.
    QCOMPARE(next->secure, url.toLower().startsWith("https:"));
}

// The examples of RFC 3986 (5.4.1 and 5.4.2): resolved as QUrl::resolved resolves them, which has no escapes
// to keep here.
void tst_Address::referenceExamples_data()
{
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QByteArray>("url");

    const char* const examples[][2] = {
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
    };
    // The location doubles as the name of its row, so a failure report shows the input directly.
    for (const auto& [location, url] : examples)
        QTest::newRow(location) << QByteArray(location) << QByteArray(url);
}

void tst_Address::referenceExamples()
{
    QFETCH(QByteArray, location);
    QFETCH(QByteArray, url);

    const QByteArray base = "http://a/b/c/d;p?q";
    const std::optional<Address> next = Address::parse(base).redirected(location);
    QVERIFY(next);
    QCOMPARE(next->url, url);
    // Resolves the same pair with QUrl, which shows that the expected value agrees with a second
    // implementation.
    QCOMPARE(QUrl::fromEncoded(base).resolved(QUrl::fromEncoded(location)).toEncoded(), url);
}

void tst_Address::redirectCount()
{
    int followed = 0;
    for (int i = 0; i < redirects::Max; ++i)
        redirects::count(followed);
    // The literal pins the limit: a different redirects::Max fails here although the loop follows
    // it.
    QCOMPARE(followed, 10);
    try {
        redirects::count(followed);
        QFAIL("an eleventh redirect was followed");
    } catch (const Failure& f) {
        QCOMPARE(f.number(), failures::TooManyRedirects);
        QCOMPARE(f.description(), QStringLiteral("Too many redirects"));
    }
    // The refused call must leave the counter at 10, not raise it to 11 before throwing.
    QCOMPARE(followed, 10);
}

// Runs with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(tst_Address)
#include "tst_address.moc"
