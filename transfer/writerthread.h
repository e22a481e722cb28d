#pragma once

#include <QDeadlineTimer>
#include <QThread>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace fileWriting {

class Worker;

// Runs one worker and deletes it on the way out, so that its descriptors are closed on its own thread.
class Thread final : public QThread
{
public:
    explicit Thread(Worker* worker) : m_worker(worker) {}
    // Only once run() has returned (after finished(), or in FileWriter::waitForAll()).
    ~Thread() override;
    Q_DISABLE_COPY_MOVE(Thread)

    Worker* worker() const { return m_worker; }

    // Its writer has gone: the thread is one of those waitForAll() waits for.
    void markFinishing();
    // Until the worker is gone; then until the thread has ended (at once, then).
    bool waitForEnd(QDeadlineTimer deadline);
    // The threads of writers that are gone and have not been deleted yet.
    static std::vector<Thread*> finishingThreads();

protected:
    void run() override;

private:
    Worker* m_worker;
    std::mutex m_endMutex;
    std::condition_variable m_endChanged;
    bool m_ended = false;
};

} // namespace fileWriting
