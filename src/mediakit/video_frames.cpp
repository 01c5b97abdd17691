/*
 * Turns moments of a video into upright JPEGs with FFmpeg and libvips. The constructor opens the
 * file and its decoder; jpegFrames then has frameAt seek and decode for each time, and frameToJpeg
 * scale, turn and encode the frame found. All requests share one demuxer and one decoder, so each
 * request leaves them at a position that the next must undo by seeking and flushing. renderVideo
 * wraps this for a single thumbnail.
 */
#include "mediakit/video_frames.h"

#include "mediakit/imaging.h"
#include "mediakit/media_init.h"
#include "mediakit/vips_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>

namespace mv::mediakit {

int streamRotationCw(const AVStream *stream) {
    // FFmpeg reports the angle counterclockwise, so it is negated: 90 becomes -90, which the last
    // line lifts to 270. A matrix shorter than nine 32-bit values is treated as absent.
    size_t sdSize = 0;
    const uint8_t *matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &sdSize);
    if (!matrix || sdSize < 9 * sizeof(int32_t))
        return 0;
    const int cw = static_cast<int>(std::lround(-av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix)))) % 360;
    return cw < 0 ? cw + 360 : cw;
}

namespace {

// Decoding a frame never reads more packets than this: a file whose stream never
// reaches the time asked (or never gives a picture) ends the search.
constexpr int kMaxPackets = 5000;

struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// The frame as a JPEG: scaled to its displayed shape (`sar`) fitted in `box`, then
// turned by the stream's `rotation`.
std::optional<QByteArray> frameToJpeg(const AVFrame *frame, int rotation, AVRational sar, QSize box, int quality) {
    if (frame->width <= 0 || frame->height <= 0)
        return std::nullopt;
    // Only the width is stretched to the displayed shape: 1440 × 1080 with a 4:3 pixel ratio is
    // shown as 1920 × 1080. An unknown ratio (a zero in it) leaves the width alone.
    int shownWidth = frame->width;
    if (sar.num > 0 && sar.den > 0 && sar.num != sar.den)
        shownWidth = std::max(1, int(std::lround(double(frame->width) * sar.num / sar.den)));
    const bool quarter = rotation == 90 || rotation == 270;
    QSize upright(shownWidth, frame->height);
    if (quarter)
        upright.transpose();
    // The box applies to the upright picture, but scaling comes before turning, so the fitted size
    // is transposed back. A 1920 × 1080 frame turned by 90 in a 512 × 512 box fits as 288 × 512,
    // is scaled to 512 × 288, then turned.
    QSize out = fitInBox(upright, box);
    if (quarter)
        out.transpose();
    SwsContext *sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), out.width(),
                                     out.height(), AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
    if (!sws)
        return std::nullopt;
    // Rows are rounded up to 32 bytes: 100 pixels take 300 bytes and get a stride of 320. The 64
    // extra bytes leave room for vectorised writes past the last row.
    const int stride = ((out.width() * 3) + 31) & ~31;
    QByteArray rgb(static_cast<qsizetype>(stride) * out.height() + 64, Qt::Uninitialized);
    uint8_t *dst[4] = {reinterpret_cast<uint8_t *>(rgb.data()), nullptr, nullptr, nullptr};
    int dstStride[4] = {stride, 0, 0, 0};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    sws_freeContext(sws);
    // Pack the rows tightly for vips.
    QByteArray packed(static_cast<qsizetype>(out.width()) * 3 * out.height(), Qt::Uninitialized);
    for (int y = 0; y < out.height(); ++y)
        memcpy(packed.data() + qsizetype(y) * out.width() * 3, rgb.constData() + qsizetype(y) * stride,
               size_t(out.width()) * 3);
    std::optional<QByteArray> result;
    // vips takes its own copy of the pixels and expects rows without padding, hence the packing
    // above.
    detail::VipsPtr image(vips_image_new_from_memory_copy(packed.constData(), size_t(packed.size()), out.width(),
                                                          out.height(), 3, VIPS_FORMAT_UCHAR));
    if (image) {
        VipsImage *turned = nullptr;
        // Only exact quarter turns are applied; at any other angle the frame stays as decoded.
        const VipsAngle angle = rotation == 90    ? VIPS_ANGLE_D90
                                : rotation == 180 ? VIPS_ANGLE_D180
                                : rotation == 270 ? VIPS_ANGLE_D270
                                                  : VIPS_ANGLE_D0;
        if (vips_rot(image.get(), &turned, angle, nullptr) == 0) {
            detail::VipsPtr upright_(turned);
            result = detail::saveJpeg(upright_.get(), quality, true);
        }
    }
    vips_error_clear();
    return result;
}

} // namespace

struct VideoFrameGrabber::Impl {
    AVFormatContext *fmt = nullptr;
    AVCodecContext *dec = nullptr;
    AVStream *stream = nullptr;
    int index = -1;
    // Nothing decoded yet: the first frame needs no seek back to the start.
    bool fresh = true;

    // Also runs after an open that stopped halfway: both calls accept a pointer that is still
    // null.
    ~Impl() {
        avcodec_free_context(&dec);
        avformat_close_input(&fmt);
    }

    bool open(const QByteArray &path) {
        if (avformat_open_input(&fmt, path.constData(), nullptr, nullptr) != 0)
            return false;
        if (avformat_find_stream_info(fmt, nullptr) < 0)
            return false;
        const AVCodec *codec = nullptr;
        // The decoder comes with the stream, so a video stream without a usable decoder fails the
        // open here.
        index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (index < 0 || !codec)
            return false;
        stream = fmt->streams[index];
        dec = avcodec_alloc_context3(codec);
        if (!dec || avcodec_parameters_to_context(dec, stream->codecpar) < 0)
            return false;
        // Callers run many decodes side by side; one thread each.
        dec->thread_count = 1;
        return avcodec_open2(dec, codec, nullptr) == 0;
    }

    std::int64_t startTime() const { return stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0; }

    // The frame shown at `targetUs`, as the class comment says; null when none counts.
    FramePtr frameAt(std::int64_t targetUs, std::optional<double> tolerance) {
        // Times are compared in the stream's own units: 500000 µs in a 1/90000 time base is 45000.
        const std::int64_t target = av_rescale_q(targetUs, AV_TIME_BASE_Q, stream->time_base);
        const std::int64_t slack =
            tolerance ? av_rescale_q(std::llround(*tolerance * 1e6), AV_TIME_BASE_Q, stream->time_base) : 0;
        if (targetUs > 0 || !fresh) {
            // Back to the keyframe at or before the time; decoding goes on from there.
            const int sought = av_seek_frame(fmt, index, (targetUs > 0 ? target : 0) + startTime(), AVSEEK_FLAG_BACKWARD);
            // A failed seek is harmless while nothing has been read, as decoding from the start
            // still reaches the time. Later the position may already be past it, so the request
            // fails.
            if (sought < 0 && !fresh)
                return nullptr;
        }
        // Drops frames left from the previous request and ends the draining state its null packet
        // may have set; without this the decoder would accept no more input.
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
        // Timestamps counted from the stream's start, as the target is; the seek above adds that
        // start back.
        auto relativePts = [&](const AVFrame *f) {
            std::int64_t pts = f->best_effort_timestamp;
            if (pts != AV_NOPTS_VALUE && stream->start_time != AV_NOPTS_VALUE)
                pts -= stream->start_time;
            return pts;
        };
        // Takes every frame the decoder has ready, keeping the latest in `kept`, until one at or
        // after the target ends the search. A frame without a timestamp ends it too.
        auto drain = [&] {
            while (avcodec_receive_frame(dec, frame.get()) == 0) {
                const std::int64_t pts = relativePts(frame.get());
                const bool atOrAfter = pts == AV_NOPTS_VALUE || pts >= target;
                // With target 45000 and slack 9000, a frame at 55000 is too late and is not kept;
                // an earlier one at 37000 still serves, since it is not below 36000.
                if (tolerance && atOrAfter && pts != AV_NOPTS_VALUE && pts > target + slack) {
                    // Past the window: the frame before may still show within it.
                    missed = !(have && keptPts != AV_NOPTS_VALUE && keptPts >= target - slack);
                    reached = true;
                    return;
                }
                // av_frame_move_ref overwrites its destination without releasing it, so the old
                // picture must be let go first.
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
            // Packets of other streams, such as audio, count towards the limit too.
            if (++packets > kMaxPackets)
                break;
        }
        if (!reached) {
            // The null packet makes the decoder hand out the frames it still holds back for
            // reordering; the video's last frames may come only now.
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
};

VideoFrameGrabber::VideoFrameGrabber(const QByteArray &path) : d(std::make_unique<Impl>()) {
    // Must come before the open. A failed open drops `d`, and a null `d` is what the other methods
    // take as not open.
    initMediaLibraries();
    if (!d->open(path))
        d.reset();
}

VideoFrameGrabber::~VideoFrameGrabber() = default;

bool VideoFrameGrabber::isOpen() const { return d != nullptr; }

// FFmpeg's container duration is already in microseconds; its "unknown" value is negative and so
// becomes 0.
std::int64_t VideoFrameGrabber::durationUs() const { return d && d->fmt->duration > 0 ? d->fmt->duration : 0; }

std::optional<QList<QByteArray>> VideoFrameGrabber::jpegFrames(const std::vector<double> &seconds, QSize box,
                                                               int quality, std::optional<double> tolerance) {
    if (!d)
        return std::nullopt;
    QList<QByteArray> frames;
    for (const double s : seconds) {
        // Rounding an infinity or NaN to an integer has no defined result. Times may come in any
        // order, as frameAt seeks for each; an empty list gives an empty answer, not none.
        if (!std::isfinite(s))
            return std::nullopt;
        FramePtr frame = d->frameAt(std::llround(s * 1e6), tolerance);
        if (!frame)
            return std::nullopt;
        const AVRational sar = av_guess_sample_aspect_ratio(d->fmt, d->stream, frame.get());
        std::optional<QByteArray> jpeg = frameToJpeg(frame.get(), streamRotationCw(d->stream), sar, box, quality);
        if (!jpeg)
            return std::nullopt;
        frames.append(std::move(*jpeg));
    }
    return frames;
}

std::optional<QByteArray> renderVideo(const QByteArray &path, QSize box, int quality) {
    VideoFrameGrabber grabber(path);
    if (!grabber.isOpen())
        return std::nullopt;
    // A 0.4 s video uses its first frame. With an unknown duration the target stays 0.5 s, and
    // without a tolerance a shorter video still yields its last frame.
    std::int64_t targetUs = 500'000;
    const std::int64_t duration = grabber.durationUs();
    if (duration > 0 && duration <= targetUs)
        targetUs = 0;
    std::optional<QList<QByteArray>> frames = grabber.jpegFrames({double(targetUs) / 1e6}, box, quality);
    if (!frames || frames->isEmpty())
        return std::nullopt;
    return frames->takeFirst();
}

} // namespace mv::mediakit
