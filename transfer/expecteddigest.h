#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QString>

#include <optional>

// The digest a file is expected to have, as its address or its server states it: the algorithm and the
// digest's bytes. Only sha-256 and sha-512 are taken; other algorithms are passed over in silence. A value
// of a taken algorithm that cannot be read (bad hex or base64, a wrong length) is passed over too, but told:
// each reader adds its text (the pair or member as given) to `unreadable`, for the caller to print.
struct ExpectedDigest
{
    enum class Algorithm { Sha256, Sha512 };
    Algorithm algorithm = Algorithm::Sha256;
    QByteArray bytes;

    // "sha-256" or "sha-512", as captions name it.
    QString name() const;
    static qsizetype size(Algorithm algorithm) { return algorithm == Algorithm::Sha256 ? 32 : 64; }
    bool operator==(const ExpectedDigest&) const = default;

    // A URL's fragment "sha256=HEX" or "sha512=HEX" (several pairs may be joined with '&').
    static std::optional<ExpectedDigest> fromFragment(QByteArrayView fragment, QByteArrayList& unreadable);
    // A dictionary of byte sequences, as Repr-Digest and Content-Digest carry it: sha-256=:BASE64:,
    // sha-512=:BASE64:, members separated by commas, parameters after ';'. The first readable member of a
    // taken algorithm counts.
    static std::optional<ExpectedDigest> fromDictionary(QByteArrayView field, QByteArrayList& unreadable);
    // The older Digest field: SHA-256=BASE64 or SHA-512=BASE64 in a comma-separated list, names in any case.
    static std::optional<ExpectedDigest> fromDigestField(QByteArrayView field, QByteArrayList& unreadable);
};
