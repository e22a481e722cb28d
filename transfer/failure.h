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

// Every number the program raises, in one list so that none is taken twice.
namespace failures {
// Those of the system itself.
inline constexpr int InvalidCall = 5;
inline constexpr int Overflow = 6;
inline constexpr int TypeMismatch = 13;
inline constexpr int InvalidPropertyValue = 380;
inline constexpr int Cancelled = 32755;
// The answer is not a file: the server answered with a status other than success (the description is the
// code and the reason it sent), or did not say how long the body is.
inline constexpr int NotSuccess = 40200;
inline constexpr int NoSize = 40201;
// The address is not one that can be downloaded (the description says why), or its redirects go on too long.
inline constexpr int BadAddress = 40202;
inline constexpr int TooManyRedirects = 40203;

// Those of the platform's layers. The file layers pass errno on as the number; only Cancelled is ever told
// apart by its number, so an errno equal to one of these is harmless.
inline constexpr int BadFileNumber = 52;
inline constexpr int FileAlreadyOpen = 55;
inline constexpr int TooManyFiles = 67;
inline constexpr int SettingsStore = 75;
inline constexpr int NotLoaded = 91;
inline constexpr int SocketInvalidOperation = 40020;
// Plus QAbstractSocket::SocketError: a failure of the socket itself.
inline constexpr int SocketErrorBase = 40100;

[[noreturn]] void throwInvalidCall();
[[noreturn]] void throwOverflow();
[[noreturn]] void throwTypeMismatch();
[[noreturn]] void throwInvalidPropertyValue();
[[noreturn]] void throwNotSuccess(const QString& status);
[[noreturn]] void throwNoSize();

// The style of the meter and of the window's commands: a step that fails is skipped, with no report.
template <typename Step> void skipOnFailure(Step step)
{
    try {
        step();
    } catch (const Failure&) {
    }
}
} // namespace failures
