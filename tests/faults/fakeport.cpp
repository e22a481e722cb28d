/*
 * Runs the transfer engine on a real socket without widgets, so that a test can choose how much
 * data arrives while the save dialog is open. Each arrival goes to the engine, is counted, and
 * then pokes the dialog, whose nested loop ends once due() holds. Close and error close the output
 * file and poke it too.
 */
#include "fakeport.h"

#include "failure.h"

#include <QCoreApplication>
#include <QTimer>

#include <cmath>

// Chunks count from the moment the dialog opened, bytes from the port's creation: with
// returnAfterChunks 2 and 3 chunks already handled, it is due at 5.
bool CountingDialog::due() const
{
    return m_port.chunksHandled - m_chunksAtShow >= returnAfterChunks ||
           (returnAfterBytes >= 0 && m_port.handedOver >= returnAfterBytes);
}

void CountingDialog::ShowSave()
{
    ++shows;
    m_chunksAtShow = m_port.chunksHandled;
    chunksBeforeShow = m_chunksAtShow;
    if (!due()) {
        QEventLoop loop;
        m_loop = &loop;
        // A dialog that waits for chunks that never come is a failure of the test, not a hang.
        QTimer::singleShot(20000, &loop, [this, &loop] {
            timedOut = true;
            loop.quit();
        });
        loop.exec();
        // The loop is about to be destroyed, and poke() must not reach it afterwards.
        m_loop = nullptr;
    }
    heldAtReturn = m_port.engine.rec.pendingData.size();
    m_fileName = chosenPath;
    m_fileTitle = QString::fromLocal8Bit(chosenPath.mid(chosenPath.lastIndexOf('/') + 1));
}

void CountingDialog::poke()
{
    if (m_loop && due())
        m_loop->quit();
}

FakePort::FakePort() : m_sock(std::make_unique<Sock>())
{
    Sock* s = m_sock.get();
    QObject::connect(s, &Sock::Connected, s, [this] { engine.onSockConnect(); });
    QObject::connect(s, &Sock::DataArrival, s, [this] {
        engine.onDataArrival();
        // Counted before poke(), so that due() includes this chunk.
        ++chunksHandled;
        if (engine.rec.recvState == RecvState::Writing && !engine.rec.pendingData.isEmpty())
            pendingAfterWriting = true;
        dialog.poke();
    });
    // As the real window: the peer's close ends the transfer, complete or not; an error shows in the caption.
    QObject::connect(s, &Sock::Closed, s, [this] {
        m_sock->Close();
        engine.closeOutputFile();
        gotoEnabled = true;
        meterEnabled = false;
        dialog.poke();
    });
    QObject::connect(s, &Sock::Error, s, [this](qint16, const QString& description) {
        caption = QStringLiteral("Error ") + description;
        m_sock->Close();
        engine.closeOutputFile();
        dialog.poke();
    });
}

FakePort::~FakePort()
{
    unload();
}

QByteArray FakePort::GetData()
{
    QByteArray bytes = m_sock->GetData();
    handedOver += bytes.size();
    return bytes;
}

void FakePort::setBarValue(float value)
{
    // Negated so that NaN, which fails both comparisons, throws too.
    if (!(value >= 0 && value <= barMax))
        throw Failure(failures::InvalidPropertyValue, QStringLiteral("Invalid property value"));
    barValue = value;
}

void FakePort::setBarMax(float max)
{
    if (!(max >= 0) || std::isinf(max))
        throw Failure(failures::InvalidPropertyValue, QStringLiteral("Invalid property value"));
    barMax = max;
}

void FakePort::letEventsRun()
{
    QCoreApplication::processEvents();
}

void FakePort::unload()
{
    // The destructor calls unload() again, so a second run does nothing.
    if (!loaded)
        return;
    engine.closeOutputFile();
    engine.releaseHeld();
    m_sock->Close();
    // Cleared only after the engine's calls, since sock() returns null from here on.
    loaded = false;
    meterEnabled = false;
}
