/*
 * Turns three text notations for a file's digest into one algorithm-plus-bytes value. Each reader
 * cuts its input into pairs or members, matches the name, decodes the value and hands the result
 * to accepted(), which alone decides between a digest and an entry in `unreadable`. A refused
 * value does not end the scan, and the first accepted one does, so later entries are neither
 * compared nor reported. Nothing is kept between calls, and `unreadable` is only appended to.
 */
#include "expecteddigest.h"

#include <QList>

#include <algorithm>

namespace {

// The caller passes the spellings because they differ: a fragment writes "sha256", the header
// fields "sha-256". The whole name has to match, in any case.
std::optional<ExpectedDigest::Algorithm> algorithmNamed(QByteArrayView name, QByteArrayView sha256,
                                                        QByteArrayView sha512)
{
    if (name.compare(sha256, Qt::CaseInsensitive) == 0)
        return ExpectedDigest::Algorithm::Sha256;
    if (name.compare(sha512, Qt::CaseInsensitive) == 0)
        return ExpectedDigest::Algorithm::Sha512;
    return std::nullopt;
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Strict base64: padding optional, nothing but the alphabet.
std::optional<QByteArray> fromBase64(QByteArrayView text)
{
    if (text.isEmpty())
        return std::nullopt;
    // Without the abort option Qt skips characters outside the alphabet, and a damaged value could
    // still decode to some bytes.
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

// A digest of the right size for its algorithm, or a line for the caller to print.
std::optional<ExpectedDigest> accepted(ExpectedDigest::Algorithm algorithm,
                                       const std::optional<QByteArray>& bytes, QByteArrayView text,
                                       QByteArrayList& unreadable)
{
    // Empty `bytes` means the value could not be decoded; a wrong length ends the same way.
    // SHA-256 needs 32 bytes, SHA-512 needs 64.
    if (bytes && bytes->size() == ExpectedDigest::size(algorithm))
        return ExpectedDigest{algorithm, *bytes};
    unreadable.append(text.toByteArray());
    return std::nullopt;
}

// The comma-separated members of a list, blanks around each dropped; a comma inside a quoted string
// separates nothing.
QList<QByteArrayView> members(QByteArrayView field)
{
    QList<QByteArrayView> found;
    qsizetype start = 0;
    bool quoted = false;
    for (qsizetype i = 0; i <= field.size(); ++i) {
        // The loop runs one step past the last character so that the final member is cut too; the
        // end is tested first, which keeps field[i] in range.
        if (i == field.size() || (field[i] == ',' && !quoted)) {
            const QByteArrayView member = field.sliced(start, i - start).trimmed();
            if (!member.isEmpty())
                found.append(member);
            start = i + 1;
        } else if (field[i] == '"' && (i == 0 || field[i - 1] != '\\')) {
            quoted = !quoted;
        }
    }
    return found;
}

} // namespace

QString ExpectedDigest::name() const
{
    return algorithm == Algorithm::Sha256 ? QStringLiteral("sha-256") : QStringLiteral("sha-512");
}

std::optional<ExpectedDigest> ExpectedDigest::fromFragment(QByteArrayView fragment,
                                                           QByteArrayList& unreadable)
{
    for (const QByteArrayView pair : fragment.toByteArray().split('&')) {
        const qsizetype equals = pair.indexOf('=');
        if (equals < 0)
            continue;
        const std::optional<Algorithm> algorithm = algorithmNamed(pair.first(equals), "sha256", "sha512");
        if (!algorithm)
            continue;
        const QByteArrayView hex = pair.sliced(equals + 1);
        std::optional<QByteArray> bytes;
        // fromHex() skips characters that are not hex digits, so the text is checked beforehand:
        // exactly 64 digits for sha256, 128 for sha512.
        if (hex.size() == 2 * size(*algorithm) && std::all_of(hex.begin(), hex.end(), isHex))
            bytes = QByteArray::fromHex(hex.toByteArray());
        if (std::optional<ExpectedDigest> digest = accepted(*algorithm, bytes, pair, unreadable))
            return digest;
    }
    return std::nullopt;
}

std::optional<ExpectedDigest> ExpectedDigest::fromDictionary(QByteArrayView field, QByteArrayList& unreadable)
{
    for (const QByteArrayView member : members(field)) {
        const qsizetype equals = member.indexOf('=');
        const qsizetype semicolon = member.indexOf(';');
        // In "sha-256;q=1" the ';' at 7 comes before the '=' at 9, so that '=' belongs to a
        // parameter and the key has no value.
        if (equals < 0 || (semicolon >= 0 && semicolon < equals))
            continue; // a bare key is a boolean, never a digest
        const std::optional<Algorithm> algorithm =
            algorithmNamed(member.first(equals).trimmed(), "sha-256", "sha-512");
        if (!algorithm)
            continue;
        QByteArrayView value = member.sliced(equals + 1).trimmed();
        if (const qsizetype parameters = value.indexOf(';'); parameters >= 0)
            value = value.first(parameters).trimmed();
        std::optional<QByteArray> bytes;
        // The size test keeps a lone ":" from counting as both delimiters, which would ask
        // sliced() for a length of -1.
        if (value.size() >= 2 && value.startsWith(':') && value.endsWith(':'))
            bytes = fromBase64(value.sliced(1, value.size() - 2));
        if (std::optional<ExpectedDigest> digest = accepted(*algorithm, bytes, member, unreadable))
            return digest;
    }
    return std::nullopt;
}

std::optional<ExpectedDigest> ExpectedDigest::fromDigestField(QByteArrayView field,
                                                              QByteArrayList& unreadable)
{
    for (const QByteArrayView member : members(field)) {
        const qsizetype equals = member.indexOf('=');
        if (equals < 0)
            continue;
        const std::optional<Algorithm> algorithm =
            algorithmNamed(member.first(equals).trimmed(), "sha-256", "sha-512");
        if (!algorithm)
            continue;
        // Only the first '=' divides name from value, so base64 padding at the end stays in the
        // value. Parameters are not cut off here: a ';' fails the strict decoding and the member
        // is reported.
        const std::optional<QByteArray> bytes = fromBase64(member.sliced(equals + 1).trimmed());
        if (std::optional<ExpectedDigest> digest = accepted(*algorithm, bytes, member, unreadable))
            return digest;
    }
    return std::nullopt;
}
