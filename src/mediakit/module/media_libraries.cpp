#include "mediakit/media_init.h"

#include <exiv2/exiv2.hpp>
#include <vips/vips.h>
#include <vips/vector.h>

extern "C" {
#include <libavutil/log.h>
}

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
    });
}

} // namespace mv::mediakit
