#include "photolib/imaging.h"

#include "photolib/metadata.h"
#include "photolib/native_name.h"

#include <QFile>

#include <exiv2/exiv2.hpp>
#include <vips/vips.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <malloc.h>

#include <atomic>
#include <cmath>
#include <memory>

namespace mv::photolib::imaging {
namespace {

struct VipsUnref {
    void operator()(VipsImage *image) const {
        if (image)
            g_object_unref(image);
    }
};
using VipsPtr = std::unique_ptr<VipsImage, VipsUnref>;

// No optimised Huffman tables: they make libjpeg hold every coefficient of the picture
// (≈ 19 MB at 2048 × 1536) for a file only a few percent smaller.
std::optional<QByteArray> saveJpeg(VipsImage *image, int quality, bool strip) {
    void *buffer = nullptr;
    size_t length = 0;
    if (vips_jpegsave_buffer(image, &buffer, &length, "Q", quality, "strip", strip ? TRUE : FALSE, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    QByteArray bytes(static_cast<const char *>(buffer), static_cast<qsizetype>(length));
    g_free(buffer);
    return bytes;
}

QByteArray readIo(Exiv2::BasicIo &io) {
    // One copy straight out of exiv2's memory buffer.
    io.open();
    const long size = static_cast<long>(io.size());
    const Exiv2::byte *data = io.mmap(false);
    QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    io.munmap();
    io.close();
    return bytes;
}

// The upright size of an image file or buffer as vips decodes it.
QSize uprightSize(VipsImage *header) {
    int w = vips_image_get_width(header);
    int h = vips_image_get_height(header);
    int orientation = 1;
    if (vips_image_get_typeof(header, VIPS_META_ORIENTATION))
        vips_image_get_int(header, VIPS_META_ORIENTATION, &orientation);
    if (orientation >= 5 && orientation <= 8)
        std::swap(w, h);
    return {w, h};
}

std::optional<QByteArray> thumbnailExact(const QByteArray &path, QSize target, bool noRotate, int quality) {
    VipsImage *out = nullptr;
    if (vips_thumbnail(path.constData(), &out, target.width(), "height", target.height(), "size",
                       VIPS_SIZE_FORCE, "no_rotate", noRotate ? TRUE : FALSE, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    VipsPtr image(out);
    auto jpeg = saveJpeg(image.get(), quality, false);
    if (!jpeg)
        return std::nullopt;
    return stripJpegMetadata(*jpeg);
}

std::optional<QByteArray> renderPhoto(const QByteArray &path, bool heic, QSize box, int quality) {
    VipsPtr header(vips_image_new_from_file(path.constData(), "access", VIPS_ACCESS_SEQUENTIAL,
                                            nullptr));
    if (!header) {
        vips_error_clear();
        return std::nullopt;
    }
    // libheif already applied the container's turn; its EXIF tag must not turn it again.
    QSize upright = heic ? QSize(vips_image_get_width(header.get()), vips_image_get_height(header.get()))
                         : uprightSize(header.get());
    const QSize target = fitInBox(upright, box);
    header.reset();
    // HEIC: vips sizes the unturned picture when told not to turn it.
    return thumbnailExact(path, target, heic, quality);
}

std::optional<QByteArray> renderRaw(const QByteArray &path, int orientation, QSize box, int quality) {
    QByteArray preview;
    try {
        auto image = Exiv2::ImageFactory::open(path.toStdString());
        image->readMetadata();
        Exiv2::PreviewManager manager(*image);
        const Exiv2::PreviewPropertiesList props = manager.getPreviewProperties();
        const Exiv2::PreviewProperties *best = nullptr;
        for (const auto &p : props) {
            if (!best || quint64(p.width_) * p.height_ > quint64(best->width_) * best->height_)
                best = &p;
        }
        if (best) {
            const Exiv2::PreviewImage img = manager.getPreviewImage(*best);
            preview = QByteArray(reinterpret_cast<const char *>(img.pData()), static_cast<qsizetype>(img.size()));
        }
    } catch (...) {
    }
    if (preview.isEmpty()) // some "RAW" files are plain images under another name
        return renderPhoto(path, false, box, quality);
    VipsPtr header(vips_image_new_from_buffer(preview.constData(), static_cast<size_t>(preview.size()), "",
                                              "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    if (!header) {
        vips_error_clear();
        return std::nullopt;
    }
    const bool quarter = orientation >= 5 && orientation <= 8;
    QSize upright(vips_image_get_width(header.get()), vips_image_get_height(header.get()));
    if (quarter)
        upright.transpose();
    header.reset();
    const QSize target = fitInBox(upright, box);
    VipsImage *out = nullptr;
    if (vips_thumbnail_buffer(preview.data(), static_cast<size_t>(preview.size()), &out,
                              quarter ? target.height() : target.width(), "height",
                              quarter ? target.width() : target.height(), "size", VIPS_SIZE_FORCE, "no_rotate", TRUE,
                              nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    VipsPtr small(out);
    // The preview carries no orientation of its own: turn it as the RAW says.
    VipsImage *copy = nullptr;
    if (vips_copy(small.get(), &copy, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    VipsPtr tagged(copy);
    vips_image_set_int(tagged.get(), VIPS_META_ORIENTATION, orientation);
    VipsImage *turned = nullptr;
    if (vips_autorot(tagged.get(), &turned, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    VipsPtr upright_(turned);
    auto jpeg = saveJpeg(upright_.get(), quality, false);
    if (!jpeg)
        return std::nullopt;
    return stripJpegMetadata(*jpeg);
}

std::optional<QByteArray> renderVideo(const QByteArray &path, QSize box, int quality) {
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.constData(), nullptr, nullptr) != 0)
        return std::nullopt;
    std::unique_ptr<AVFormatContext *, void (*)(AVFormatContext **)> fmtGuard(&fmt, avformat_close_input);
    if (avformat_find_stream_info(fmt, nullptr) < 0)
        return std::nullopt;
    const AVCodec *codec = nullptr;
    const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0 || !codec)
        return std::nullopt;
    AVStream *stream = fmt->streams[index];
    AVCodecContext *dec = avcodec_alloc_context3(codec);
    std::unique_ptr<AVCodecContext *, void (*)(AVCodecContext **)> decGuard(&dec, avcodec_free_context);
    if (avcodec_parameters_to_context(dec, stream->codecpar) < 0)
        return std::nullopt;
    dec->thread_count = 1;
    if (avcodec_open2(dec, codec, nullptr) < 0)
        return std::nullopt;

    std::int64_t targetUs = 500'000;
    if (fmt->duration > 0 && fmt->duration <= targetUs)
        targetUs = 0;
    const std::int64_t target = av_rescale_q(targetUs, AV_TIME_BASE_Q, stream->time_base);
    if (targetUs > 0)
        av_seek_frame(fmt, index, target + (stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0),
                      AVSEEK_FLAG_BACKWARD);

    AVFrame *frame = av_frame_alloc();
    AVFrame *kept = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    bool have = false;
    bool reached = false;
    auto drain = [&] {
        while (avcodec_receive_frame(dec, frame) == 0) {
            av_frame_unref(kept);
            av_frame_move_ref(kept, frame);
            have = true;
            std::int64_t pts = kept->best_effort_timestamp;
            if (pts != AV_NOPTS_VALUE && stream->start_time != AV_NOPTS_VALUE)
                pts -= stream->start_time;
            if (pts == AV_NOPTS_VALUE || pts >= target) {
                reached = true;
                return;
            }
        }
    };
    int packets = 0;
    while (!reached && av_read_frame(fmt, packet) >= 0) {
        if (packet->stream_index == index) {
            avcodec_send_packet(dec, packet);
            drain();
        }
        av_packet_unref(packet);
        if (++packets > 5000)
            break;
    }
    if (!reached) {
        avcodec_send_packet(dec, nullptr);
        drain();
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    std::optional<QByteArray> result;
    if (have && kept->width > 0 && kept->height > 0) {
        const int rotation = streamRotationCw(stream);
        const bool quarter = rotation == 90 || rotation == 270;
        QSize upright(kept->width, kept->height);
        if (quarter)
            upright.transpose();
        QSize out = fitInBox(upright, box);
        if (quarter)
            out.transpose();
        SwsContext *sws = sws_getContext(kept->width, kept->height, static_cast<AVPixelFormat>(kept->format),
                                         out.width(), out.height(), AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr,
                                         nullptr);
        if (sws) {
            const int stride = ((out.width() * 3) + 31) & ~31;
            QByteArray rgb(static_cast<qsizetype>(stride) * out.height() + 64, Qt::Uninitialized);
            uint8_t *dst[4] = {reinterpret_cast<uint8_t *>(rgb.data()), nullptr, nullptr, nullptr};
            int dstStride[4] = {stride, 0, 0, 0};
            sws_scale(sws, kept->data, kept->linesize, 0, kept->height, dst, dstStride);
            sws_freeContext(sws);
            // Pack the rows tightly for vips.
            QByteArray packed(static_cast<qsizetype>(out.width()) * 3 * out.height(), Qt::Uninitialized);
            for (int y = 0; y < out.height(); ++y)
                memcpy(packed.data() + qsizetype(y) * out.width() * 3, rgb.constData() + qsizetype(y) * stride,
                       size_t(out.width()) * 3);
            VipsPtr image(vips_image_new_from_memory_copy(packed.constData(), size_t(packed.size()), out.width(),
                                                          out.height(), 3, VIPS_FORMAT_UCHAR));
            if (image) {
                VipsImage *turned = nullptr;
                const VipsAngle angle = rotation == 90    ? VIPS_ANGLE_D90
                                        : rotation == 180 ? VIPS_ANGLE_D180
                                        : rotation == 270 ? VIPS_ANGLE_D270
                                                          : VIPS_ANGLE_D0;
                if (vips_rot(image.get(), &turned, angle, nullptr) == 0) {
                    VipsPtr upright_(turned);
                    result = saveJpeg(upright_.get(), quality, true);
                }
            }
            vips_error_clear();
        }
    }
    av_frame_free(&kept);
    return result;
}

} // namespace

QSize fitInBox(QSize size, QSize box) {
    if (size.width() <= 0 || size.height() <= 0)
        return size;
    if (box.width() <= 0 || box.height() <= 0)
        return size;
    const double scale = std::min({1.0, double(box.width()) / size.width(), double(box.height()) / size.height()});
    if (scale >= 1.0)
        return size;
    return {std::max(1, int(std::lround(size.width() * scale))), std::max(1, int(std::lround(size.height() * scale)))};
}

QSize fitWithin(QSize size, int maxPixels) {
    const int w = size.width(), h = size.height();
    if (maxPixels < 1 || (w <= maxPixels && h <= maxPixels) || w <= 0 || h <= 0)
        return size;
    if (h > w)
        return {std::max(1, int(std::lround(double(w) * maxPixels / h))), maxPixels};
    return {maxPixels, std::max(1, int(std::lround(double(h) * maxPixels / w)))};
}

namespace {
// Image work runs on many threads; each keeps what it freed in its own malloc arena,
// so several renderings at once would otherwise leave the peak of each behind. A trim
// walks every arena and the pages it hands back fault in again on the next picture:
// every third operation keeps the peak within a few MB of trimming after each one at
// a good part less system time.
std::atomic<unsigned> operationsDone{0};
struct TrimAfter {
    ~TrimAfter() {
        if (++operationsDone % 3 == 0)
            ::malloc_trim(0);
    }
};
} // namespace

std::optional<QByteArray> renderFile(const QByteArray &path, FileClass cls, int orientation, QSize box, int quality) {
    initMediaLibraries();
    TrimAfter trim;
    try {
        switch (cls) {
        case FileClass::photo:
            return renderPhoto(path, isHeicExtension(extensionOf(nameFromNative(path))), box, quality);
        case FileClass::raw:
            return renderRaw(path, orientation, box, quality);
        case FileClass::video:
            return renderVideo(path, box, quality);
        default:
            return std::nullopt;
        }
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<QByteArray> stripJpegMetadata(const QByteArray &jpeg) {
    try {
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(jpeg.constData()),
                                               static_cast<long>(jpeg.size()));
        image->readMetadata();
        image->clearExifData();
        image->clearIptcData();
        image->clearXmpData();
        image->clearXmpPacket();
        image->clearComment();
        image->writeMetadata();
        return readIo(image->io());
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

// Where the metadata-keeping path reads from: the caller's bytes, or a file read only
// where the decoder and exiv2 need it.
struct Input {
    const QByteArray *bytes = nullptr;
    QString path;

    VipsSource *source() const {
        return bytes ? vips_source_new_from_memory(bytes->constData(), static_cast<size_t>(bytes->size()))
                     : vips_source_new_from_file(QFile::encodeName(path).constData());
    }
    Exiv2::Image::AutoPtr metadata() const {
        if (bytes)
            return Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(bytes->constData()),
                                             static_cast<long>(bytes->size()));
        return Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
    }
};

struct SourceUnref {
    void operator()(VipsSource *source) const {
        if (source)
            g_object_unref(source);
    }
};
using SourcePtr = std::unique_ptr<VipsSource, SourceUnref>;

std::optional<QByteArray> resizeKeepingMetadata(const Input &input, int maxPixels, int quality) {
    initMediaLibraries();
    TrimAfter trim;
    try {
        SourcePtr headerSource(input.source());
        if (!headerSource) {
            vips_error_clear();
            return std::nullopt;
        }
        VipsPtr header(vips_image_new_from_source(headerSource.get(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
        if (!header) {
            vips_error_clear();
            return std::nullopt;
        }
        const QSize target = fitWithin(uprightSize(header.get()), maxPixels);
        header.reset();
        headerSource.reset();

        // Read before the pixels so nothing of the source is held while they are worked.
        Exiv2::ExifData exif;
        Exiv2::IptcData iptc;
        Exiv2::XmpData xmp;
        try {
            auto source = input.metadata();
            source->readMetadata();
            exif = source->exifData();
            iptc = source->iptcData();
            xmp = source->xmpData();
        } catch (...) {
            // A source without readable metadata gives a JPEG without it.
        }

        SourcePtr source(input.source());
        if (!source) {
            vips_error_clear();
            return std::nullopt;
        }
        VipsImage *out = nullptr;
        if (vips_thumbnail_source(source.get(), &out, target.width(), "height", target.height(), "size",
                                  VIPS_SIZE_FORCE, nullptr) != 0) {
            vips_error_clear();
            return std::nullopt;
        }
        VipsPtr image(out);
        // vips writes its own small EXIF block; the source's replaces it below.
        void *buffer = nullptr;
        size_t length = 0;
        const int saved = vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", quality, nullptr);
        image.reset();
        source.reset();
        if (saved != 0) {
            vips_error_clear();
            return std::nullopt;
        }
        std::unique_ptr<void, void (*)(void *)> encoded(buffer, g_free);
        auto target_ = Exiv2::ImageFactory::open(static_cast<const Exiv2::byte *>(buffer), static_cast<long>(length));
        // exiv2 reads the encoded bytes in place until it writes.
        target_->readMetadata();
        Exiv2::ExifThumb(exif).erase();
        if (!exif.empty()) {
            // The pixels are upright now, so the picture must not be turned again.
            exif["Exif.Image.Orientation"] = uint16_t(1);
            exif["Exif.Photo.PixelXDimension"] = uint32_t(target.width());
            exif["Exif.Photo.PixelYDimension"] = uint32_t(target.height());
            if (exif.findKey(Exiv2::ExifKey("Exif.Image.ImageWidth")) != exif.end())
                exif["Exif.Image.ImageWidth"] = uint32_t(target.width());
            if (exif.findKey(Exiv2::ExifKey("Exif.Image.ImageLength")) != exif.end())
                exif["Exif.Image.ImageLength"] = uint32_t(target.height());
        }
        if (xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation")) != xmp.end())
            xmp["Xmp.tiff.Orientation"] = "1";
        target_->setExifData(exif);
        target_->setIptcData(iptc);
        target_->clearXmpPacket();
        target_->setXmpData(xmp);
        target_->writeMetadata();
        encoded.reset();
        return readIo(target_->io());
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

std::optional<QByteArray> decodeResizeEncodeJpeg(const QByteArray &bytes, int maxPixels, int quality) {
    return resizeKeepingMetadata(Input{&bytes, {}}, maxPixels, quality);
}

std::optional<QByteArray> resizeFileKeepingMetadata(const QString &path, int maxPixels, int quality) {
    return resizeKeepingMetadata(Input{nullptr, path}, maxPixels, quality);
}

} // namespace mv::photolib::imaging
