#pragma once

// The table of the media module (libmurnavelle-media.so): what the decoders behind
// imaging.h, video_frames.h, image_thumbnailer.h and file_thumbnail.h do, as the module
// hands it to the functions of those headers in the library everything links. The
// module and the library are built together; the version and the table's size are
// checked when it is opened all the same.

#include "mediakit/decode_budget.h"
#include "mediakit/image_thumbnailer.h"
#include "mediakit/imaging.h"
#include "mediakit/photo_decode.h"
#include "mediakit/regular_file.h"

#include <QByteArray>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <vector>

namespace mv::mediakit::detail {

inline constexpr int kMediaOpsVersion = 1;

struct MediaOps {
    int version = kMediaOpsVersion;
    std::size_t size = sizeof(MediaOps);

    void (*initMediaLibraries)();

    std::optional<QByteArray> (*renderFile)(const QByteArray &path, MediaKind kind, int orientation, QSize box,
                                            int quality, DecodeCheck check);
    std::optional<Pixels> (*renderPixels)(const QByteArray &path, MediaKind kind, int orientation, QSize box,
                                          PixelLayout layout, qint64 maxPixels);
    std::optional<Pixels> (*decodePixels)(const QByteArray &bytes, PixelLayout layout, qint64 maxPixels);
    bool (*decodePixelsInto)(const QByteArray &bytes, PixelLayout layout, Pixels &out, qint64 maxPixels) noexcept;
    std::optional<QByteArray> (*decodeResizeEncodeJpeg)(const QByteArray &bytes, int maxPixels, int quality);
    std::optional<QByteArray> (*resizeFileKeepingMetadata)(const QString &path, int maxPixels, int quality);
    std::optional<QByteArray> (*stripJpegMetadata)(const QByteArray &jpeg);
    std::optional<QByteArray> (*renderPhoto)(const QByteArray &path, QSize box, int quality, PhotoDecode how);
    std::optional<Pixels> (*renderPhotoPixels)(const QByteArray &path, QSize box, PixelLayout layout,
                                               qint64 maxPixels, PhotoDecode how);

    std::optional<QByteArray> (*renderVideo)(const QByteArray &path, QSize box, int quality);
    std::optional<Pixels> (*renderVideoPixels)(const QByteArray &path, QSize box, PixelLayout layout);
    // A frame grabber is the module's own object, behind an opaque pointer; none when
    // the file does not open.
    void *(*openGrabber)(const QByteArray &path, int decoderThreads, DecodeBudget &budget);
    void (*closeGrabber)(void *grabber);
    std::int64_t (*grabberDurationUs)(const void *grabber);
    std::optional<QList<QByteArray>> (*grabberJpegFrames)(void *grabber, const std::vector<double> &seconds,
                                                          QSize box, int quality, std::optional<double> tolerance);
    std::optional<QList<Pixels>> (*grabberPixelFrames)(void *grabber, const std::vector<double> &seconds, QSize box,
                                                       PixelLayout layout, std::optional<double> tolerance);

    std::optional<QByteArray> (*thumbnailFromPath)(const ImageThumbnailer::Options &options, const QByteArray &path);
    std::optional<QByteArray> (*thumbnailFromFile)(const ImageThumbnailer::Options &options, const RegularFile &file,
                                                   bool raw);
    std::optional<QByteArray> (*thumbnailFromBuffer)(const ImageThumbnailer::Options &options,
                                                     const QByteArray &bytes, QStringView name);
    std::optional<QByteArray> (*fileThumbnail)(const RegularFile &file, QStringView name, int px, int quality);
    JpegHealth (*jpegFileHealth)(const QByteArray &path) noexcept;
};

} // namespace mv::mediakit::detail

// The module's one entry point.
extern "C" {
using MvMediaOpsEntry = const mv::mediakit::detail::MediaOps *(*)();
}
#define MV_MEDIA_OPS_ENTRY "murnavelle_media_ops"
