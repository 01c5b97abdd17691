#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>

#include <optional>

namespace mv::mediakit {

// `size` fitted inside `box`, aspect kept, never enlarged; sides rounded to the
// nearest pixel and at least 1. An empty box leaves the size as it is.
QSize fitInBox(QSize size, QSize box);

// `size` unchanged when `maxPixels` is below 1 or both sides are at most `maxPixels`;
// otherwise the longer side (the width for a square) becomes `maxPixels` and the
// other the proportional value, rounded.
QSize fitWithin(QSize size, int maxPixels);

// What a file to render holds.
enum class MediaKind { photo, heic, raw, video };

// How a photo is decoded for a rendering: as far as it goes (a damaged file shows what
// decodes), or for analysis, where a damaged file gives none, so a broken file is never
// measured as a picture. A JPEG is judged as jpegFileHealth judges it (a quirk that
// leaves every pixel as encoded is no damage); any other format by any warning of its
// decoder. Analysis also refuses a picture whose decode, shrunk on load, would hold
// more than kMaxDecodePixels pixels, or whose header claims more than
// kMaxDeclaredPixels.
enum class DecodeCheck { lenient, strict };

// An upright JPEG of the file, fitted inside `box` and never enlarged, at `quality`,
// without EXIF, XMP or IPTC (a colour profile stays). Photos shrink on load; a video
// gives its frame at 0.5 s; a RAW its largest embedded preview. `orientation` is the
// one recorded for the file (used for RAW previews, which carry none of their own).
// `path` is the file system's own name of the file. `check` applies to photos and RAW
// previews.
std::optional<QByteArray> renderFile(const QByteArray &path, MediaKind kind, int orientation, QSize box, int quality,
                                     DecodeCheck check = DecodeCheck::lenient);

// A picture in memory: 8-bit samples, rows packed without padding.
enum class PixelLayout { grey, rgb };
struct Pixels {
    int width = 0;
    int height = 0;
    PixelLayout layout = PixelLayout::rgb;
    QByteArray data; // width × height × (1 for grey, 3 for RGB) bytes
    int bands() const { return layout == PixelLayout::grey ? 1 : 3; }
};

// What analysis decodes at most, counted after any shrink on load (a 200 MP JPEG
// fitted in a thumbnail decodes at an eighth of each side): a larger decode gives no
// picture, so a lying or hostile file never costs a multi-gigabyte decode.
inline constexpr qint64 kMaxDecodePixels = 100'000'000;
// What a header may claim at most wherever a pixel cap applies, whatever the decode
// shrinks it to: beyond it the file is taken for hostile.
inline constexpr qint64 kMaxDeclaredPixels = 1'000'000'000;

// renderFile's picture as pixels, for analysis: the same upright picture fitted in
// `box` (shrunk on load, never enlarged) without the JPEG round trip. A file whose
// decode, shrunk on load, has more than `maxPixels` pixels, or whose header claims more
// than kMaxDeclaredPixels (both only when `maxPixels` is above 0), gives none.
std::optional<Pixels> renderPixels(const QByteArray &path, MediaKind kind, int orientation, QSize box,
                                   PixelLayout layout, qint64 maxPixels = kMaxDecodePixels);

// Pixels of an encoded picture in memory, for analysis: 8-bit samples as stored, not
// turned by any EXIF orientation. A JPEG (recognised by its first bytes) goes through
// libjpeg-turbo, any other format through libvips. Greyscale and CMYK pictures become
// RGB (grey when `layout` asks for it) and alpha is dropped. Bytes that do not decode,
// a JPEG the decoder reports corrupt data in (a premature end, a bad Huffman code), and
// a header that claims more than `maxPixels` pixels (0: no limit; refused before any
// pixel buffer is made) give none. Never throws.
std::optional<Pixels> decodePixels(const QByteArray &bytes, PixelLayout layout = PixelLayout::rgb,
                                   qint64 maxPixels = kMaxDecodePixels);
// The same into `out`, whose buffer is reused when it is large enough (a worker that
// decodes many small pictures allocates once). False when nothing decodes; `out` is
// then unspecified.
bool decodePixelsInto(const QByteArray &bytes, PixelLayout layout, Pixels &out,
                      qint64 maxPixels = kMaxDecodePixels) noexcept;

// What decoding a whole JPEG file finds. damaged: libjpeg reported corrupt data (a
// bad Huffman code, a lost restart marker, scan data that ends before the last row,
// stray bytes inside the scan) — a viewer shows it, but not as it was encoded. The
// quirks that leave every pixel as encoded (a newer JFIF revision, an unknown Adobe
// transform, a damaged colour profile, stray bytes before a header marker, a missing
// end marker after the last row) are clean. notJpeg: the file does not begin as a
// JPEG; unreadable: it cannot be opened or its header does not decode.
enum class JpegHealth { clean, damaged, notJpeg, unreadable };
JpegHealth jpegFileHealth(const QByteArray &path) noexcept;

// Decodes an image from memory, turns its pixels upright, fits it with fitWithin and
// encodes a JPEG at `quality` that carries the source's EXIF, IPTC and XMP, with
// Orientation 1, the new pixel size and no embedded thumbnail. None when the bytes
// do not decode.
std::optional<QByteArray> decodeResizeEncodeJpeg(const QByteArray &bytes, int maxPixels, int quality = 92);
// The same from a file, which is read only where the decoder and the metadata need it
// (a large preparation never holds the whole original in memory).
std::optional<QByteArray> resizeFileKeepingMetadata(const QString &path, int maxPixels, int quality = 92);

// Removes EXIF, IPTC, XMP and comments from a JPEG in memory, keeping its pixels and
// colour profile.
std::optional<QByteArray> stripJpegMetadata(const QByteArray &jpeg);

} // namespace mv::mediakit
