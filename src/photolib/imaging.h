#pragma once

#include "mediakit/imaging.h"
#include "photolib/media_files.h"

#include <QByteArray>
#include <QSize>

#include <optional>

namespace mv::photolib::imaging {

// The library's renderings are made by the shared media helpers.
using mediakit::decodeResizeEncodeJpeg;
using mediakit::fitInBox;
using mediakit::fitWithin;
using mediakit::resizeFileKeepingMetadata;
using mediakit::stripJpegMetadata;

// An upright JPEG of a library file, fitted inside `box` and never enlarged, at
// `quality`, without EXIF, XMP or IPTC (see mediakit::renderFile); what it holds is
// told by its class and extension. None for a class that has no picture.
std::optional<QByteArray> renderFile(const QByteArray &path, FileClass cls, int orientation, QSize box, int quality,
                                     mediakit::DecodeCheck check = mediakit::DecodeCheck::lenient);
// The same picture as pixels (see mediakit::renderPixels).
std::optional<mediakit::Pixels> renderPixels(const QByteArray &path, FileClass cls, int orientation, QSize box,
                                             mediakit::PixelLayout layout);

} // namespace mv::photolib::imaging
