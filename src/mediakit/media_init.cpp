#include "mediakit/media_init.h"

#include <QString>

#include <exiv2/exiv2.hpp>
#include <vips/vips.h>

extern "C" {
#include <libavutil/log.h>
}

#include <malloc.h>

#include <atomic>
#include <mutex>

namespace mv::mediakit {

void initMediaLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The XMP toolkit guards its shared state only with a lock it is given; files
        // are read on several threads at once.
        static std::mutex xmpMutex;
        Exiv2::XmpParser::initialize(
            [](void *data, bool lock) {
                auto *m = static_cast<std::mutex *>(data);
                if (lock)
                    m->lock();
                else
                    m->unlock();
            },
            &xmpMutex);
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        VIPS_INIT("murnavelle");
        // Renderings are one-off; the operation cache would only hold memory.
        vips_cache_set_max(0);
        // Renderings run side by side on their callers' workers; one vips thread each
        // keeps the memory of several at once near that of one.
        vips_concurrency_set(1);
        av_log_set_level(AV_LOG_QUIET);
    });
}

namespace {
// Image work runs on many threads; each keeps what it freed in its own malloc arena,
// so several renderings at once would otherwise leave the peak of each behind once
// they are done. A trim walks every arena, and the pages it hands back fault in again
// on the next picture: trimming while pictures follow one another only costs time
// (each arena's next picture needs about as much again), so the memory goes back
// when the last of the operations running at once ends.
std::atomic<int> operationsRunning{0};
} // namespace

TrimAfter::TrimAfter() { operationsRunning.fetch_add(1, std::memory_order_relaxed); }

TrimAfter::~TrimAfter() {
    if (operationsRunning.fetch_sub(1, std::memory_order_acq_rel) == 1)
        ::malloc_trim(0);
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
