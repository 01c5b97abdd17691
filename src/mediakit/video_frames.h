#pragma once

#include "mediakit/decode_budget.h"
#include "mediakit/imaging.h"

#include <QByteArray>
#include <QList>
#include <QSize>

#include <memory>
#include <optional>
#include <vector>

struct AVStream;

namespace mv::mediakit {

// How far a video stream's display matrix turns its frames clockwise, in degrees
// [0, 360); 0 without one.
int streamRotationCw(const AVStream *stream);

// How the stream's display matrix turns and flips its frames, as an EXIF orientation
// (1..8); 1 without one.
int streamOrientation(const AVStream *stream);

// Still frames of one video file, upright and in their displayed shape.
class VideoFrameGrabber {
public:
    // `path`: the file system's own name of the file. Opens it at once. The decoder
    // uses `decoderThreads` threads (at least one): each thread holds frames of its
    // own, so a single frame is best taken with one. Before anything is decoded the
    // grabber waits for its share of `budget`, which it holds until it goes.
    explicit VideoFrameGrabber(const QByteArray &path, int decoderThreads = 1,
                               DecodeBudget &budget = DecodeBudget::video());
    ~VideoFrameGrabber();
    VideoFrameGrabber(const VideoFrameGrabber &) = delete;
    VideoFrameGrabber &operator=(const VideoFrameGrabber &) = delete;

    // Whether the file opened and holds a video stream that can be decoded.
    bool isOpen() const;
    // The length of the video in microseconds; 0 when unknown.
    std::int64_t durationUs() const;

    // JPEGs at `quality` of the frames at `seconds` (from the video's start), in that
    // order, each fitted in `box` and never enlarged. With a `tolerance` (seconds), a
    // frame counts only when it shows within that much of its time; without one, the
    // first frame at or after the time serves, else the video's last frame. None when
    // any frame cannot be made: the answer is all frames or none.
    std::optional<QList<QByteArray>> jpegFrames(const std::vector<double> &seconds, QSize box, int quality,
                                                std::optional<double> tolerance = std::nullopt);
    // The same frames as pixels.
    std::optional<QList<Pixels>> pixelFrames(const std::vector<double> &seconds, QSize box, PixelLayout layout,
                                             std::optional<double> tolerance = std::nullopt);

private:
    struct Impl;

    std::unique_ptr<Impl> d;
};

// The thumbnail frame of a video: the frame at 0.5 s (the first one of a video not
// longer than that), fitted in `box`, as a JPEG at `quality` without metadata.
std::optional<QByteArray> renderVideo(const QByteArray &path, QSize box, int quality);
// That frame as pixels.
std::optional<Pixels> renderVideoPixels(const QByteArray &path, QSize box, PixelLayout layout);

} // namespace mv::mediakit
