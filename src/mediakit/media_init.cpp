#include "mediakit/media_init.h"

#include <QString>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace mv::mediakit {

namespace {
// What image work freed stays in malloc's heap for the next picture, so several
// renderings at once would otherwise leave their peak behind once they are done. A
// trim hands the free pages back, and they fault in again on the next picture:
// trimming while pictures follow one another only costs time (the next picture needs
// about as much again), so the memory goes back when the last of the operations
// running at once ends.
std::atomic<int> operationsRunning{0};

// Where callers ask for pictures one after another from an event loop, the count
// touches zero between nearly every two of them, and a trim each time cost a third of
// a run of thumbnails (the pages faulting in again). So the trim runs on a thread of
// its own, once the work has been quiet for a moment and at most once a second:
// memory still goes back within about a second of the last picture.
class Trimmer {
public:
    static constexpr std::chrono::milliseconds kQuiet{100};
    static constexpr std::chrono::milliseconds kInterval{1000};

    void due() {
        std::lock_guard lock(m_mutex);
        m_due = true;
        if (!m_started) {
            m_started = true;
            std::thread([this] { run(); }).detach();
        }
        m_wake.notify_one();
    }

private:
    void run() {
        auto last = std::chrono::steady_clock::now() - kInterval;
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_due; });
            m_due = false;
            const auto at = std::max(std::chrono::steady_clock::now() + kQuiet, last + kInterval);
            // Work that ends meanwhile asks again; the wait runs to `at` regardless.
            while (m_wake.wait_until(lock, at) != std::cv_status::timeout) {
            }
            if (operationsRunning.load(std::memory_order_acquire) != 0) {
                continue; // its end asks for a trim again
            }
            m_due = false;
            lock.unlock();
            ::malloc_trim(0);
            last = std::chrono::steady_clock::now();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_due = false;
    bool m_started = false;
};

// Kept for the life of the process: its thread never ends.
Trimmer &trimmer() {
    static Trimmer *t = new Trimmer;
    return *t;
}
} // namespace

TrimAfter::TrimAfter() { operationsRunning.fetch_add(1, std::memory_order_relaxed); }

TrimAfter::~TrimAfter() {
    if (operationsRunning.fetch_sub(1, std::memory_order_acq_rel) == 1)
        trimmer().due();
}

void returnFreedMemory() { ::malloc_trim(0); }

bool isRawExtension(QStringView e) {
    static const char16_t *const raws[] = {u"dng", u"raw", u"arw", u"cr2", u"cr3", u"nef",
                                           u"nrw", u"orf", u"raf", u"rw2", u"pef", u"srw"};
    for (const char16_t *raw : raws) {
        if (e == QStringView(raw))
            return true;
    }
    return false;
}

QString lowerExtension(QStringView name) {
    const qsizetype slash = name.lastIndexOf(u'/');
    const QStringView last = name.mid(slash + 1);
    const qsizetype dot = last.lastIndexOf(u'.');
    if (dot <= 0)
        return {};
    return last.mid(dot + 1).toString().toLower();
}

} // namespace mv::mediakit
