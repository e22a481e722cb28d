/*
 * Runs a URL and an answer header through the digest lookup and compares the digest found and the
 * number of unreadable values. Each row gives both inputs; expectedFor() tries the URL's fragment
 * and turns to the header only if that yields nothing. One list of bad values goes through both
 * steps, so a row can expect a digest and a complaint at once. A source that is passed over, such
 * as md5, adds no complaint.
 */
#include "address.h"
#include "expecteddigest.h"
#include "httpanswer.h"

#include <QTest>

// Where a file's expected digest is read, as one table: the URL's fragment first, then the answer's
// Repr-Digest, Content-Digest (a 200 without content coding only) and Digest; sha-256 and sha-512 taken,
// other algorithms passed over, unreadable values passed over and told.
class tst_ExpectedDigest final : public QObject
{
    Q_OBJECT

private slots:
    void reading_data();
    void reading();
};

namespace {

const QByteArray Hex256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The same digest as Hex256 in the other encoding; the rows feed in this one and expect the hex,
// so the two must change together. The sha-512 pair works likewise.
const QByteArray B64256 = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
const QByteArray Hex512 =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
    "454d4423643ce80e2a9ac94fa54ca49f";
const QByteArray B64512 =
    "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==";
// Another file's digest, to tell which source won.
const QByteArray OtherHex = QByteArray(64, '0');
const QByteArray OtherB64 = QByteArray(32, '\0').toBase64();

// As Download takes it: the caller's URL, else the first answer.
std::optional<ExpectedDigest> expectedFor(const QByteArray& url, const QByteArray& header,
                                          QByteArrayList& bad)
{
    // A fragment that can't be read leaves its entry in bad and returns nothing, so the answer is
    // still consulted.
    if (std::optional<ExpectedDigest> digest =
            ExpectedDigest::fromFragment(Address::parse(url).fragment, bad))
        return digest;
    // Not reached when the fragment gave a digest, so unreadable values in the answer then go
    // uncounted.
    return HttpAnswer::parse(header).expectedDigest(bad);
}

} // namespace

void tst_ExpectedDigest::reading_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("header");
    // "sha-256 HEX", or empty when nothing is checked.
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("unreadable");

    const QByteArray plain = "http://h/f.mp3";
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n";
    const auto row = [](const char* name, const QByteArray& url, const QByteArray& header,
                        const QByteArray& expected, int unreadable = 0) {
        // Header lines already end in CRLF; the one added here makes the blank line that ends the
        // header.
        QTest::newRow(name) << url << header + "\r\n" << expected << unreadable;
    };

    // The fragment: the package indexes' form.
    row("fragment sha256", plain + "#sha256=" + Hex256, ok, "sha-256 " + Hex256);
    row("fragment sha512", plain + "#sha512=" + Hex512, ok, "sha-512 " + Hex512);
    // The result is compared as lower-case hex, whatever case the URL used.
    row("fragment hex in capitals", plain + "#sha256=" + Hex256.toUpper(), ok, "sha-256 " + Hex256);
    row("fragment after a query", plain + "?x=1#sha256=" + Hex256, ok, "sha-256 " + Hex256);
    row("fragment among other pairs", plain + "#md5=abc&sha256=" + Hex256, ok, "sha-256 " + Hex256);
    row("fragment wins over the answer", plain + "#sha256=" + Hex256,
        ok + "Repr-Digest: sha-256=:" + OtherB64 + ":\r\n", "sha-256 " + Hex256);
    // An algorithm not taken is no error, so the unreadable count stays 0, as it does for a plain
    // section name.
    row("fragment md5 passed over", plain + "#md5=0cc175b9c0f1b6a831c399e269772661", ok, "");
    row("fragment of a page section", plain + "#top", ok, "");
    // 62 digits where sha-256 needs 64.
    row("fragment too short", plain + "#sha256=" + Hex256.chopped(2), ok, "", 1);
    // The length is right, 63 digits and a letter, so only the check of the digits can refuse it.
    row("fragment not hex", plain + "#sha256=" + Hex256.chopped(1) + 'g', ok, "", 1);
    // 64 good digits, but sha-512 needs 128: the length is judged by the algorithm named.
    row("fragment sha512 of sha256's length", plain + "#sha512=" + Hex256, ok, "", 1);
    row("unreadable fragment leaves the answer's", plain + "#sha256=zz",
        ok + "Repr-Digest: sha-256=:" + B64256 + ":\r\n", "sha-256 " + Hex256, 1);

    // Repr-Digest: a dictionary of byte sequences.
    row("repr sha-256", plain, ok + "Repr-Digest: sha-256=:" + B64256 + ":\r\n", "sha-256 " + Hex256);
    row("repr sha-512", plain, ok + "Repr-Digest: sha-512=:" + B64512 + ":\r\n", "sha-512 " + Hex512);
    // The md5 and sha members are skipped without complaint, and the parameter ";p=1" must not
    // spoil the value before it.
    row("repr several members", plain,
        ok + "Repr-Digest: md5=:kAFQmDzST7DWlj99KOF/cg==:, sha=:qZk+NkcGgWq6PiVxeFDCbJzQ2J0=:, sha-512=:" +
            B64512 + ":;p=1, sha-256=:" + B64256 + ":\r\n",
        "sha-512 " + Hex512);
    // A repeated field counts as one list: the first line holds nothing usable, so the second must
    // be read as well.
    row("repr on two lines", plain,
        ok + "Repr-Digest: md5=:kAFQmDzST7DWlj99KOF/cg==:\r\nRepr-Digest: sha-256=:" + B64256 + ":\r\n",
        "sha-256 " + Hex256);
    // Drops the single "=" at the end; the value still decodes to its 32 bytes.
    row("repr without padding", plain, ok + "Repr-Digest: sha-256=:" + B64256.chopped(1) + ":\r\n",
        "sha-256 " + Hex256);
    // Digest stands first in the header here, so the field's rank decides and not its position.
    row("repr wins over Digest", plain,
        ok + "Digest: SHA-256=" + OtherB64 + "\r\nRepr-Digest: sha-256=:" + B64256 + ":\r\n",
        "sha-256 " + Hex256);
    // Repr-Digest describes the whole file even on a 206, unlike Content-Digest in the row for a
    // part further down.
    row("repr on a part of the file", plain,
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-2/3\r\nRepr-Digest: sha-256=:" + B64256 +
            ":\r\n",
        "sha-256 " + Hex256);
    // The colons that mark a byte sequence are missing; the base64 itself is good.
    row("repr not a byte sequence", plain, ok + "Repr-Digest: sha-256=" + B64256 + "\r\n", "", 1);
    // 42 characters plus "!=" keep the length at 44, so the bad character alone must cause the
    // refusal.
    row("repr bad base64", plain, ok + "Repr-Digest: sha-256=:" + B64256.chopped(2) + "!=:\r\n", "", 1);
    // Decodes well, but to 64 bytes instead of 32.
    row("repr wrong length", plain, ok + "Repr-Digest: sha-256=:" + B64512 + ":\r\n", "", 1);
    row("unreadable repr leaves the next member", plain,
        ok + "Repr-Digest: sha-256=:x:, sha-512=:" + B64512 + ":\r\n", "sha-512 " + Hex512, 1);
    row("repr only md5", plain, ok + "Repr-Digest: md5=:kAFQmDzST7DWlj99KOF/cg==:\r\n", "");

    // Content-Digest: the body's, which is the file's only on a 200 without content coding.
    row("content sha-256", plain, ok + "Content-Digest: sha-256=:" + B64256 + ":\r\n", "sha-256 " + Hex256);
    row("content with identity coding", plain,
        ok + "Content-Encoding: identity\r\nContent-Digest: sha-256=:" + B64256 + ":\r\n",
        "sha-256 " + Hex256);
    // The digest covers the compressed bytes, not the file. It is readable but does not apply, so
    // nothing is counted as bad.
    row("content of a gzip body", plain,
        ok + "Content-Encoding: gzip\r\nContent-Digest: sha-256=:" + B64256 + ":\r\n", "");
    // Here the digest covers only the bytes of this part, so checking the whole file against it
    // would fail.
    row("content of a part", plain,
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-2/3\r\nContent-Digest: sha-256=:" + B64256 +
            ":\r\n",
        "");
    row("content wins over Digest", plain,
        ok + "Digest: SHA-256=" + OtherB64 + "\r\nContent-Digest: sha-256=:" + B64256 + ":\r\n",
        "sha-256 " + Hex256);

    // Digest: the mirrors' older field.
    row("digest SHA-256", plain, ok + "Digest: SHA-256=" + B64256 + "\r\n", "sha-256 " + Hex256);
    row("digest name in any case", plain, ok + "digest: sha-512=" + B64512 + "\r\n", "sha-512 " + Hex512);
    // This field has no colons around its values, and the blank before a comma must be tolerated.
    row("digest in a list", plain,
        ok + "Digest: MD5=kAFQmDzST7DWlj99KOF/cg==, SHA=qZk+NkcGgWq6PiVxeFDCbJzQ2J0= , SHA-256=" + B64256 +
            "\r\n",
        "sha-256 " + Hex256);
    row("digest only md5", plain, ok + "Digest: MD5=kAFQmDzST7DWlj99KOF/cg==\r\n", "");
    // Hex digits are all valid base64 characters, so this decodes, but 64 of them give 48 bytes;
    // the length gives it away.
    row("digest hex where base64 belongs", plain, ok + "Digest: SHA-256=" + Hex256 + "\r\n", "", 1);
    // A named algorithm without a value counts as unreadable, not as absent.
    row("digest empty", plain, ok + "Digest: SHA-256=\r\n", "", 1);
    row("nothing said", plain, ok, "");
}

void tst_ExpectedDigest::reading()
{
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, expected);
    QFETCH(int, unreadable);

    QByteArrayList bad;
    const std::optional<ExpectedDigest> digest = expectedFor(url, header, bad);
    // No digest becomes an empty string, which is what the rows with "" expect.
    const QByteArray got = digest ? digest->name().toLatin1() + ' ' + digest->bytes.toHex() : QByteArray();
    QCOMPARE(got, expected);
    // Checked in every row, so a value wrongly complained about fails the test even when the
    // digest is right.
    QCOMPARE(bad.size(), unreadable);
}

QTEST_GUILESS_MAIN(tst_ExpectedDigest)
#include "tst_expecteddigest.moc"
