#pragma once

#include <QString>

#include <exception>

// Every failure of the system: a number and a description. Handlers catch it in the style each one fixes;
// it never crosses the Qt event loop.
class Failure final : public std::exception
{
public:
    Failure(int number, QString description) : m_number(number), m_description(std::move(description)) {}

    int number() const noexcept { return m_number; }
    const QString& description() const noexcept { return m_description; }
    const char* what() const noexcept override { return "Failure"; }

private:
    int m_number;
    QString m_description;
};

// Every number the program raises, in one list so that none is taken twice: a hundred for each layer. The
// file layers pass errno on as the number, so the program's own start well above every errno. Only Cancelled
// is ever told apart by its number; a bus caller sees the number before the description.
namespace failures {
enum Code : int {
    // The user cancelled the save prompt.
    Cancelled = 1000,
    // A count left its range: "Overflow".
    Overflow = 1001,
    // More of the body arrived than the answer announced: "Invalid property value".
    MoreThanAnnounced = 1002,
    // The answer is not a file: the server answered with a status other than success (the description is
    // the code and the reason it sent), or did not say how long the body is.
    NotSuccess = 1100,
    NoSize = 1101,
    // The answer cannot be read: its header goes on too long, or its length is not a number.
    HeaderTooLong = 1102,
    UnreadableLength = 1103,
    // The server failed to serve the file (a 5xx status; the description is the code and reason it sent).
    ServerFailed = 1104,
    // The address is not one that can be downloaded (the description says why), or its redirects go on too
    // long.
    BadAddress = 1200,
    TooManyRedirects = 1201,
    // A download asked for its window's save prompt when it has none.
    NotLoaded = 1300,
    // The socket was asked for something its state does not allow.
    SocketInvalidOperation = 1400,
    // The whole file, fetched twice, has another digest than the one its address or server gave.
    DigestMismatch = 1500,
};
// Plus QAbstractSocket::SocketError (UnknownSocketError is -1): a failure of the socket itself.
inline constexpr int SocketErrorBase = 2000;

[[noreturn]] void throwOverflow();
[[noreturn]] void throwMoreThanAnnounced();
[[noreturn]] void throwNotSuccess(const QString& status);
[[noreturn]] void throwNoSize();

// Whether a download that failed with this number may end otherwise when it is tried again: the network, a
// proxy or the server failed on the way (a connection refused, reset, closed early or gone quiet, a name not
// found, a 5xx), not the address, the certificate, the answer's form or the local file.
bool mendedByRetry(int number);

// The style of the meter and of the window's commands: a step that fails is skipped, with no report.
template <typename Step> void skipOnFailure(Step step)
{
    try {
        step();
    } catch (const Failure&) {
    }
}
} // namespace failures
