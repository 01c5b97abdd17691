#include "mediakit/media_init.h"

#include <exiv2/exiv2.hpp>
#include <vips/vips.h>
#include <vips/vector.h>

extern "C" {
#include <libavutil/log.h>
}

#include <malloc.h>

#include <mutex>

namespace mv::mediakit {

namespace {
constexpr int kOwnMappingFrom = 1 << 20;
} // namespace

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
        // Pictures come from phones, cards, cameras and servers, under any name: only
        // the decoders of the photo types this program lists may read them, never a
        // document renderer (SVG, PDF) or a catch-all (ImageMagick) that a renamed file
        // would otherwise reach in this process.
        vips_block_untrusted_set(TRUE);
        vips_operation_block_set("VipsForeignLoad", TRUE);
        for (const char *loader : {"VipsForeignLoadJpeg", "VipsForeignLoadHeif", "VipsForeignLoadPng",
                                   "VipsForeignLoadTiff", "VipsForeignLoadWebp", "VipsForeignLoadNsgif"})
            vips_operation_block_set(loader, FALSE);
        // Renderings are one-off; the operation cache would only hold memory.
        vips_cache_set_max(0);
        // vips compiles a vector program for each resize and frees it with the
        // operation; the code-memory allocator of the vector library this system ships
        // frees without its lock, so pictures rendered on several threads at once
        // corrupt its lists and crash the process now and then. The plain C paths cost
        // about a tenth more CPU and are safe on any number of threads.
        vips_vector_set_enabled(FALSE);
        // Renderings run side by side on their callers' workers; one vips thread each
        // keeps the memory of several at once near that of one.
        vips_concurrency_set(1);
        av_log_set_level(AV_LOG_QUIET);
        // Pictures are decoded on many threads at once (the library's workers, the
        // media pool, vips's own), and glibc gives each thread a heap of its own. A
        // block of pixels one thread freed stays in that thread's heap, out of reach of
        // the next decode on another, once glibc has raised its mapping threshold past
        // the picture sizes it has seen (it does so at the first large free): six
        // preparations at once then held twice what they need. A fixed threshold keeps
        // every block of a megabyte and over in a mapping of its own, which goes back
        // to the system when freed, so the heaps hold only small blocks.
        //
        // The trade, measured: one heap shared by every thread held about as little
        // (six 12 MP preparations at once peaked at 1.4-2.4 x one vips thumbnail
        // against 1.5-2.8 x with this threshold), but its lock cut the transfer
        // engine's files per second by a third to a half (thousands of small blocks a
        // second on its workers). The threshold leaves the heaps per thread and costs
        // the engine nothing, its blocks being smaller; a decode pays the page faults
        // of its large blocks, within the run-to-run spread of bench/prepare. It is set
        // here, before the first picture, and holds for the whole process from then on.
        ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
    });
}

} // namespace mv::mediakit
