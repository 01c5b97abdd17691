#include "mediakit/video_frames.h"

#include "mediakit/imaging.h"
#include "mediakit/media_init.h"
#include "mediakit/module/vips_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>

namespace mv::mediakit {

using detail::VipsPtr;

int streamRotationCw(const AVStream *stream) {
    size_t sdSize = 0;
    const uint8_t *matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &sdSize);
    if (!matrix || sdSize < 9 * sizeof(int32_t))
        return 0;
    const int cw = static_cast<int>(std::lround(-av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix)))) % 360;
    return cw < 0 ? cw + 360 : cw;
}

int streamOrientation(const AVStream *stream) {
    size_t sdSize = 0;
    const uint8_t *side = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &sdSize);
    if (!side || sdSize < 9 * sizeof(int32_t))
        return 1;
    const auto *m = reinterpret_cast<const int32_t *>(side);
    // The matrix maps a stored pixel (x, y) to (a·x + c·y, b·x + d·y) shown, y downwards.
    // Snapped to the nearest quarter turn, that is one of the eight EXIF orientations.
    auto sign = [](int32_t v) { return v > (1 << 15) ? 1 : v < -(1 << 15) ? -1 : 0; };
    const int a = sign(m[0]), b = sign(m[1]), c = sign(m[3]), d = sign(m[4]);
    if (a != 0 && d != 0 && b == 0 && c == 0)
        return a > 0 ? (d > 0 ? 1 : 4) : (d > 0 ? 2 : 3);
    if (a == 0 && d == 0 && b != 0 && c != 0) {
        if (b > 0)
            return c > 0 ? 5 : 6;
        return c > 0 ? 8 : 7;
    }
    // Not a quarter turn: the nearest one by its angle, as before.
    switch (streamRotationCw(stream)) {
    case 90:
        return 6;
    case 180:
        return 3;
    case 270:
        return 8;
    default:
        return 1;
    }
}

namespace {

// Decoding a frame never reads more packets than this: a file whose stream never
// reaches the time asked (or never gives a picture) ends the search.
constexpr int kMaxPackets = 5000;

struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// The frame as the video shows it: scaled to its displayed shape (`sar`) fitted in
// `box`, never enlarged, then turned and flipped as the stream's EXIF-style
// `orientation` says.
VipsPtr frameToImage(const AVFrame *frame, int orientation, AVRational sar, QSize box) {
    if (frame->width <= 0 || frame->height <= 0)
        return nullptr;
    int shownWidth = frame->width;
    if (sar.num > 0 && sar.den > 0 && sar.num != sar.den)
        shownWidth = std::max(1, int(std::lround(double(frame->width) * sar.num / sar.den)));
    const bool quarter = orientation >= 5 && orientation <= 8;
    QSize upright(shownWidth, frame->height);
    if (quarter)
        upright.transpose();
    QSize out = fitInBox(upright, box);
    if (quarter)
        out.transpose();
    SwsContext *sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), out.width(),
                                     out.height(), AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
    if (!sws)
        return nullptr;
    // swscale writes whole aligned rows; vips takes them packed.
    const int stride = ((out.width() * 3) + 31) & ~31;
    QByteArray rgb(static_cast<qsizetype>(stride) * out.height() + 64, Qt::Uninitialized);
    uint8_t *dst[4] = {reinterpret_cast<uint8_t *>(rgb.data()), nullptr, nullptr, nullptr};
    int dstStride[4] = {stride, 0, 0, 0};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    sws_freeContext(sws);
    QByteArray packed(qsizetype(out.width()) * 3 * out.height(), Qt::Uninitialized);
    for (int y = 0; y < out.height(); ++y)
        memcpy(packed.data() + qsizetype(y) * out.width() * 3, rgb.constData() + qsizetype(y) * stride,
               size_t(out.width()) * 3);
    VipsPtr image(vips_image_new_from_memory_copy(packed.constData(), size_t(packed.size()), out.width(),
                                                  out.height(), 3, VIPS_FORMAT_UCHAR));
    if (!image) {
        vips_error_clear();
        return nullptr;
    }
    if (orientation == 1)
        return image;
    return detail::turnedUpright(image.get(), orientation);
}

} // namespace

struct VideoFrameGrabber::Impl {
    AVFormatContext *fmt = nullptr;
    AVCodecContext *dec = nullptr;
    AVStream *stream = nullptr;
    int index = -1;
    // Nothing decoded yet: the first frame needs no seek back to the start.
    bool fresh = true;
    // This decode's share of the budget; given back after the decoder is freed.
    DecodeBudget::Lease lease;

    ~Impl() {
        avcodec_free_context(&dec);
        avformat_close_input(&fmt);
        // The frames went back to this thread's heap, which keeps them: each pool
        // thread would hold a decode's worth. They go back to the system before the
        // share is given back, so the budget bounds what is resident.
        if (lease.amount() > 0)
            returnFreedMemory();
    }

    bool open(const QByteArray &path, int threads, DecodeBudget &budget) {
        if (avformat_open_input(&fmt, path.constData(), nullptr, nullptr) != 0)
            return false;
        // Reading the stream info already decodes a frame: the share is taken first,
        // from the size the container states (4K when it states none).
        lease = budget.acquire(decodeCost(threads));
        if (avformat_find_stream_info(fmt, nullptr) < 0)
            return false;
        // Some containers state the size only now: the share follows it.
        const std::int64_t cost = std::min(decodeCost(threads), budget.capacity());
        if (cost != lease.amount()) {
            lease.release();
            lease = budget.acquire(cost);
        }
        const AVCodec *codec = nullptr;
        index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (index < 0 || !codec)
            return false;
        stream = fmt->streams[index];
        dec = avcodec_alloc_context3(codec);
        if (!dec || avcodec_parameters_to_context(dec, stream->codecpar) < 0)
            return false;
        dec->thread_count = threads;
        // A header may claim any size: what would not fit in memory is refused.
        dec->max_pixels = kMaxDecodePixels;
        return avcodec_open2(dec, codec, nullptr) == 0;
    }

    // The cost of decoding the largest video stream known so far.
    std::int64_t decodeCost(int threads) const {
        int width = 0, height = 0, bytes = 1;
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            const AVCodecParameters *p = fmt->streams[i]->codecpar;
            if (p->codec_type != AVMEDIA_TYPE_VIDEO || std::int64_t(p->width) * p->height <= std::int64_t(width) * height)
                continue;
            width = p->width;
            height = p->height;
            const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(p->format));
            const int depth = desc ? desc->comp[0].depth : p->bits_per_raw_sample;
            bytes = depth > 8 ? 2 : 1;
        }
        return videoDecodeCost(width, height, threads, bytes);
    }

    std::int64_t startTime() const { return stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0; }

    // The frame shown at `targetUs`, as the class comment says; null when none counts.
    FramePtr frameAt(std::int64_t targetUs, std::optional<double> tolerance) {
        const std::int64_t target = av_rescale_q(targetUs, AV_TIME_BASE_Q, stream->time_base);
        const std::int64_t slack =
            tolerance ? av_rescale_q(std::llround(*tolerance * 1e6), AV_TIME_BASE_Q, stream->time_base) : 0;
        if (targetUs > 0 || !fresh) {
            // Back to the keyframe at or before the time; decoding goes on from there.
            const int sought = av_seek_frame(fmt, index, (targetUs > 0 ? target : 0) + startTime(), AVSEEK_FLAG_BACKWARD);
            if (sought < 0 && !fresh)
                return nullptr;
        }
        if (!fresh)
            avcodec_flush_buffers(dec);
        fresh = false;

        FramePtr frame(av_frame_alloc());
        FramePtr kept(av_frame_alloc());
        AVPacket *packet = av_packet_alloc();
        bool have = false;
        bool reached = false;
        bool missed = false;
        std::int64_t keptPts = AV_NOPTS_VALUE;
        auto relativePts = [&](const AVFrame *f) {
            std::int64_t pts = f->best_effort_timestamp;
            if (pts != AV_NOPTS_VALUE && stream->start_time != AV_NOPTS_VALUE)
                pts -= stream->start_time;
            return pts;
        };
        auto drain = [&] {
            while (avcodec_receive_frame(dec, frame.get()) == 0) {
                const std::int64_t pts = relativePts(frame.get());
                const bool atOrAfter = pts == AV_NOPTS_VALUE || pts >= target;
                if (tolerance && atOrAfter && pts != AV_NOPTS_VALUE && pts > target + slack) {
                    // Past the window: the frame before may still show within it.
                    missed = !(have && keptPts != AV_NOPTS_VALUE && keptPts >= target - slack);
                    reached = true;
                    return;
                }
                av_frame_unref(kept.get());
                av_frame_move_ref(kept.get(), frame.get());
                keptPts = pts;
                have = true;
                if (atOrAfter) {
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
            if (++packets > kMaxPackets)
                break;
        }
        if (!reached) {
            avcodec_send_packet(dec, nullptr);
            drain();
        }
        av_packet_free(&packet);
        if (!have || missed)
            return nullptr;
        // The video ended before the time: its last frame counts only within the window.
        if (tolerance && !reached && !(keptPts != AV_NOPTS_VALUE && keptPts >= target - slack))
            return nullptr;
        return kept;
    }

    // The frames at `seconds` as the video shows them; none unless every one is made.
    std::optional<std::vector<VipsPtr>> images(const std::vector<double> &seconds, QSize box,
                                               std::optional<double> tolerance) {
        std::vector<VipsPtr> images;
        const int orientation = streamOrientation(stream);
        for (const double s : seconds) {
            if (!std::isfinite(s) || std::abs(s) > 1e9)
                return std::nullopt;
            FramePtr frame = frameAt(std::llround(s * 1e6), tolerance);
            if (!frame)
                return std::nullopt;
            const AVRational sar = av_guess_sample_aspect_ratio(fmt, stream, frame.get());
            VipsPtr image = frameToImage(frame.get(), orientation, sar, box);
            if (!image)
                return std::nullopt;
            images.push_back(std::move(image));
        }
        return images;
    }
};

VideoFrameGrabber::VideoFrameGrabber(const QByteArray &path, int decoderThreads, DecodeBudget &budget)
    : d(std::make_unique<Impl>()) {
    initMediaLibraries();
    if (!d->open(path, std::max(1, decoderThreads), budget))
        d.reset();
}

VideoFrameGrabber::~VideoFrameGrabber() = default;

bool VideoFrameGrabber::isOpen() const { return d != nullptr; }

std::int64_t VideoFrameGrabber::durationUs() const { return d && d->fmt->duration > 0 ? d->fmt->duration : 0; }

std::optional<QList<QByteArray>> VideoFrameGrabber::jpegFrames(const std::vector<double> &seconds, QSize box,
                                                               int quality, std::optional<double> tolerance) {
    std::optional<std::vector<VipsPtr>> shown = d ? d->images(seconds, box, tolerance) : std::nullopt;
    if (!shown)
        return std::nullopt;
    QList<QByteArray> frames;
    for (const VipsPtr &image : *shown) {
        std::optional<QByteArray> jpeg = detail::saveJpeg(image.get(), quality, true);
        if (!jpeg)
            return std::nullopt;
        frames.append(std::move(*jpeg));
    }
    return frames;
}

std::optional<QList<Pixels>> VideoFrameGrabber::pixelFrames(const std::vector<double> &seconds, QSize box,
                                                            PixelLayout layout, std::optional<double> tolerance) {
    std::optional<std::vector<VipsPtr>> shown = d ? d->images(seconds, box, tolerance) : std::nullopt;
    if (!shown)
        return std::nullopt;
    QList<Pixels> frames;
    for (const VipsPtr &image : *shown) {
        std::optional<Pixels> pixels = detail::pixelsOf(image.get(), layout);
        if (!pixels)
            return std::nullopt;
        frames.append(std::move(*pixels));
    }
    return frames;
}

namespace {

// When a video's still is taken: at 0.5 s, or at the start of a video not longer than that.
double stillSeconds(const VideoFrameGrabber &grabber) {
    constexpr std::int64_t kStillUs = 500'000;
    const std::int64_t duration = grabber.durationUs();
    return duration > 0 && duration <= kStillUs ? 0.0 : double(kStillUs) / 1e6;
}

} // namespace

std::optional<QByteArray> renderVideo(const QByteArray &path, QSize box, int quality) {
    VideoFrameGrabber grabber(path);
    if (!grabber.isOpen())
        return std::nullopt;
    std::optional<QList<QByteArray>> frames = grabber.jpegFrames({stillSeconds(grabber)}, box, quality);
    if (!frames || frames->isEmpty())
        return std::nullopt;
    return frames->takeFirst();
}

std::optional<Pixels> renderVideoPixels(const QByteArray &path, QSize box, PixelLayout layout) {
    VideoFrameGrabber grabber(path);
    if (!grabber.isOpen())
        return std::nullopt;
    std::optional<QList<Pixels>> frames = grabber.pixelFrames({stillSeconds(grabber)}, box, layout);
    if (!frames || frames->isEmpty())
        return std::nullopt;
    return frames->takeFirst();
}

} // namespace mv::mediakit
