// The media module's entry point: its decoders, as the table the functions of the
// public headers call through.
#include "mediakit/file_thumbnail.h"
#include "mediakit/image_thumbnailer.h"
#include "mediakit/imaging.h"
#include "mediakit/media_init.h"
#include "mediakit/module/media_ops.h"
#include "mediakit/photo_decode.h"
#include "mediakit/video_frames.h"

namespace mv::mediakit::detail {
namespace {

// Fills one constant table of plain function pointers as the module is loaded, then hands out its
// address through a single exported C function. Free functions go in directly; work on a class
// goes through captureless lambdas, which convert to plain pointers. Video grabbers cross the
// boundary as void pointers: opening makes one, the duration and frame calls cast it back, and
// closing must come last, once.
VideoFrameGrabber *grabberOf(void *grabber) { return static_cast<VideoFrameGrabber *>(grabber); }

// MediaOps gives its pointers no default, so an entry not assigned here would hold an
// indeterminate value; only version and size fill themselves in.
const MediaOps kOps = [] {
    MediaOps ops;
    ops.initMediaLibraries = &initMediaLibraries;
    ops.renderFile = &mediakit::renderFile;
    ops.renderPixels = &mediakit::renderPixels;
    ops.decodePixels = &mediakit::decodePixels;
    ops.decodePixelsInto = &mediakit::decodePixelsInto;
    ops.decodeResizeEncodeJpeg = &mediakit::decodeResizeEncodeJpeg;
    ops.resizeFileKeepingMetadata = &mediakit::resizeFileKeepingMetadata;
    ops.stripJpegMetadata = &mediakit::stripJpegMetadata;
    ops.renderPhoto = &detail::renderPhoto;
    ops.renderPhotoPixels = &detail::renderPhotoPixels;
    ops.renderVideo = &mediakit::renderVideo;
    ops.renderVideoPixels = &mediakit::renderVideoPixels;
    ops.openGrabber = [](const QByteArray &path, int threads, DecodeBudget &budget) -> void * {
        auto grabber = std::make_unique<VideoFrameGrabber>(path, threads, budget);
        // A grabber that did not open is destroyed here by its unique_ptr; an open one passes to
        // the caller, who must give it to closeGrabber.
        return grabber->isOpen() ? grabber.release() : nullptr;
    };
    // Deleting null does nothing, but the other grabber calls dereference their pointer and need
    // an open one.
    ops.closeGrabber = [](void *grabber) { delete grabberOf(grabber); };
    ops.grabberDurationUs = [](const void *grabber) {
        return static_cast<const VideoFrameGrabber *>(grabber)->durationUs();
    };
    ops.grabberJpegFrames = [](void *grabber, const std::vector<double> &seconds, QSize box, int quality,
                               std::optional<double> tolerance) {
        return grabberOf(grabber)->jpegFrames(seconds, box, quality, tolerance);
    };
    ops.grabberPixelFrames = [](void *grabber, const std::vector<double> &seconds, QSize box, PixelLayout layout,
                                std::optional<double> tolerance) {
        return grabberOf(grabber)->pixelFrames(seconds, box, layout, tolerance);
    };
    // The thumbnailer lives for this one call, so callers pass the options each time and have
    // nothing to close.
    ops.thumbnailFromPath = [](const ImageThumbnailer::Options &options, const QByteArray &path) {
        return ImageThumbnailer(options).fromFile(path);
    };
    ops.thumbnailFromFile = [](const ImageThumbnailer::Options &options, const RegularFile &file, bool raw) {
        return ImageThumbnailer(options).fromFile(file, raw);
    };
    ops.thumbnailFromBuffer = [](const ImageThumbnailer::Options &options, const QByteArray &bytes,
                                 QStringView name) { return ImageThumbnailer(options).fromBuffer(bytes, name); };
    ops.fileThumbnail = &mediakit::fileThumbnail;
    ops.jpegFileHealth = &mediakit::jpegFileHealth;
    return ops;
}();

} // namespace
} // namespace mv::mediakit::detail

// C linkage keeps the name unmangled, so it must match MV_MEDIA_OPS_ENTRY. The table is static:
// callers never free it.
extern "C" __attribute__((visibility("default"))) const mv::mediakit::detail::MediaOps *murnavelle_media_ops() {
    return &mv::mediakit::detail::kOps;
}
