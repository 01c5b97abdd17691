#pragma once

#include "mediakit/regular_file.h"

#include <QByteArray>
#include <QSize>
#include <QStringView>

#include <functional>
#include <optional>

namespace mv::mediakit {

// Small upright JPEGs of image files, fitted within px × px and never enlarged.
//
// An embedded preview serves when the rule accepts one (the smallest it accepts),
// turned as the image's orientation says; otherwise the image is decoded whole,
// shrinking on load, or, for a RAW, its largest embedded preview serves.
class ImageThumbnailer {
public:
    // Whether an embedded preview of `preview` pixels may stand for the picture
    // asked at `px`.
    using PreviewRule = std::function<bool(QSize preview, int px)>;
    // The longer side is at least px / 2 (integer division).
    static bool halfTheSize(QSize preview, int px);

    struct Options {
        int px = 256;
        int quality = 80;
        PreviewRule acceptPreview = &ImageThumbnailer::halfTheSize;
        // A HEIF is decoded from its full picture, never from the thumbnail it may
        // carry (which can show something else, or an older edit).
        bool wholeHeif = false;
    };

    explicit ImageThumbnailer(Options options) : m_options(std::move(options)) {}

    // The thumbnail of the file at `path` (the file system's own name; a RAW is known
    // by its extension). None when it is not a regular file or not an image this can
    // read, or when px is not above 0.
    std::optional<QByteArray> fromFile(const QByteArray &path) const;
    std::optional<QByteArray> fromFile(const RegularFile &file, bool raw) const;
    // The same for an image in memory; `name` tells a RAW by its extension.
    std::optional<QByteArray> fromBuffer(const QByteArray &bytes, QStringView name = {}) const;

private:
    struct Input;
    std::optional<QByteArray> make(const Input &input, bool raw) const;
    std::optional<QByteArray> fromExifThumbnail(const Input &input) const;
    std::optional<QByteArray> fromPreview(QByteArray preview, int orientation) const;
    std::optional<QByteArray> decodeWhole(const Input &input, int orientation) const;

    Options m_options;
};

} // namespace mv::mediakit
