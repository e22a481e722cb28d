#include "writerthread.h"

#include "writerworker.h"

#include <algorithm>
#include <chrono>

namespace fileWriting {

namespace {
// The threads of writers that are gone, until each has ended and been deleted.
std::mutex finishingMutex;
std::vector<Thread*> finishing;
} // namespace

// Taking the lock run() left last shows the order to ThreadSanitizer, to which Qt's own locks are invisible.
Thread::~Thread()
{
    {
        const std::lock_guard lock(m_endMutex);
        Q_ASSERT(m_ended);
    }
    const std::lock_guard lock(finishingMutex);
    finishing.erase(std::remove(finishing.begin(), finishing.end(), this), finishing.end());
}

void Thread::markFinishing()
{
    const std::lock_guard lock(finishingMutex);
    finishing.push_back(this);
}

bool Thread::waitForEnd(QDeadlineTimer deadline)
{
    {
        std::unique_lock lock(m_endMutex);
        const auto ended = [this] { return m_ended; };
        if (deadline.isForever())
            m_endChanged.wait(lock, ended);
        else if (!m_endChanged.wait_for(lock, std::chrono::milliseconds(deadline.remainingTime()), ended))
            return false;
    }
    return wait(deadline);
}

std::vector<Thread*> Thread::finishingThreads()
{
    const std::lock_guard lock(finishingMutex);
    return finishing;
}

void Thread::run()
{
    m_worker->run();
    delete m_worker;
    const std::lock_guard lock(m_endMutex);
    m_ended = true;
    m_endChanged.notify_all();
}

} // namespace fileWriting
