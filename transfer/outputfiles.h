#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <array>

class HeldData;

// Output files by number, on POSIX files. A number can name a file that is not open: closing it then does
// nothing. Failures carry errno as their number and strerror as their description.
class OutputFiles final
{
public:
    OutputFiles() = default;
    ~OutputFiles();
    Q_DISABLE_COPY_MOVE(OutputFiles)

    // The lowest number that names no open file.
    qint16 freeFile() const;
    // Read-write, created when absent. Truncated, so that a file that could not be deleted first does not
    // keep bytes of its old content past the new data.
    void open(qint16 fileNo, const QByteArray& path);
    // Writes every byte, retrying short writes.
    void write(qint16 fileNo, const QByteArray& data);
    // Writes everything held, in arrival order.
    void write(qint16 fileNo, HeldData& held);
    void close(qint16 fileNo) noexcept;
    bool isOpen(qint16 fileNo) const;

    // Deletes a file, ignoring every failure.
    static void remove(const QByteArray& path) noexcept;

private:
    static constexpr int Slots = 255;
    int& slot(qint16 fileNo);
    int openFd(qint16 fileNo);
    std::array<int, Slots + 1> m_fds = makeClosed();
    static std::array<int, Slots + 1> makeClosed();
};
