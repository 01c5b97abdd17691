/*
 * Makes a JPEG thumbnail of an open file, first as a picture and, if that gives nothing and the
 * name has a video extension, from one early frame.
 */
#include "mediakit/file_thumbnail.h"

#include "mediakit/image_thumbnailer.h"
#include "mediakit/media_init.h"
#include "mediakit/video_frames.h"

namespace mv::mediakit {

namespace {
// The frame a video's thumbnail shows.
constexpr double kVideoFrameSeconds = 0.5;
} // namespace

std::optional<QByteArray> fileThumbnail(const RegularFile &file, QStringView name, int px, int quality) {
    const QString ext = lowerExtension(name);
    const ImageThumbnailer images({px, quality, &ImageThumbnailer::halfTheSize});
    // Tried whatever the extension, which here only tells RAW files apart: a picture misnamed as a
    // video still gets its thumbnail.
    if (std::optional<QByteArray> jpeg = images.fromFile(file, isRawExtension(ext)))
        return jpeg;
    if (!isVideoExtension(ext))
        return std::nullopt;
    VideoFrameGrabber video(file.reopenPath());
    std::optional<QList<QByteArray>> frames = video.jpegFrames({kVideoFrameSeconds}, QSize(px, px), quality);
    // The grab can succeed and still hold no frame; takeFirst() needs one.
    if (!frames || frames->isEmpty())
        return std::nullopt;
    return frames->takeFirst();
}

} // namespace mv::mediakit
