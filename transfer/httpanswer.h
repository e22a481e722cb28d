#pragma once

#include "expecteddigest.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QtGlobal>

#include <optional>
#include <utility>

// The header block of an HTTP answer (the status line, the fields, the blank line), read once and asked by
// field name. Names are compared without regard to case, values lose the blanks around them, a folded line
// continues the field before it, and every field is kept, so that a duplicate can be told.
class HttpAnswer final
{
public:
    // The most a header block may take, its blank line included, as a browser allows it.
    static constexpr qsizetype MaxHeaderSize = 256 * 1024;

    // The size of the header block at the start of bytes, its blank line included (lines end in LF, a CR
    // before it or not); 0 while its end has not arrived; TooLong once it is, or must be, longer than
    // MaxHeaderSize. The search starts at from, which lets a block that grows chunk by chunk be searched
    // once.
    static constexpr qsizetype TooLong = -1;
    static qsizetype headerSize(QByteArrayView bytes, qsizetype from = 0);
    static HttpAnswer parse(QByteArrayView block);

    // Text that may stand as a field's value in a request: no control character (CR and LF among them).
    static bool isPlainValue(QByteArrayView value);

    // The first line begins "HTTP/": it is a status line, to be judged.
    bool hasStatusLine() const { return m_hasStatusLine; }
    // 0 when the status line cannot be read.
    int status() const { return m_status; }
    // What the server says of its status: the status line after the version and its blanks, or the whole line
    // when nothing follows the version.
    const QByteArray& statusText() const { return m_statusText; }

    // The first field of that name, null when there is none; every one of them, in order.
    QByteArray value(QByteArrayView name) const;
    QByteArrayList values(QByteArrayView name) const;

    // Content-Length; nothing when it is absent or unreadable.
    std::optional<qint64> contentLength() const { return m_contentLength; }
    // A Content-Length that is not all digits, or several that differ: the body's end cannot be told.
    bool lengthUnreadable() const { return m_lengthUnreadable; }

    // The media type of Content-Type is text/html, whatever its parameters.
    bool isHtml() const;
    // The validator If-Range may carry: the ETag unless it is weak, else Last-Modified; empty when neither is
    // there or plain.
    QByteArray strongValidator() const;

    struct Range
    {
        qint64 first = 0;
        qint64 last = 0;
        qint64 total = 0;
    };
    // A Content-Range of "bytes FIRST-LAST/TOTAL" with a known total that holds the range.
    std::optional<Range> contentRange() const;

    // Retry-After as seconds from now: its delay, or the time it names less the answer's Date (or now when
    // the answer has no readable Date), never below 0. Nothing when it is absent or unreadable. now is in
    // seconds since 1970.
    std::optional<qint64> retryAfter() const;
    std::optional<qint64> retryAfter(qint64 now) const;

    // The digest the answer gives for the file: Repr-Digest, else the Content-Digest of a 200 whose body has
    // no content coding (it then is the file), else Digest. Each unreadable value of a taken algorithm adds
    // a line to unreadable, "FIELD: VALUE".
    std::optional<ExpectedDigest> expectedDigest(QByteArrayList& unreadable) const;

    bool isRedirect() const;
    // A status line that reads as anything but "HTTP/<digits>.<digits> 2xx": an error page, a redirection, a
    // status that cannot be read. A first line of another kind is not judged.
    bool isRefused() const;
    // 301, 302, 303, 307 and 308 are followed; every other status is answered as it is.
    static bool isRedirectStatus(int status);

private:
    bool m_hasStatusLine = false;
    int m_status = 0;
    QByteArray m_statusText;
    QList<std::pair<QByteArray, QByteArray>> m_fields;
    std::optional<qint64> m_contentLength;
    bool m_lengthUnreadable = false;
};
