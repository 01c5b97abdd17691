#pragma once

// What the image code of this library shares: owning pointers for vips objects and
// the JPEG save. Internal to mediakit.

#include "mediakit/imaging.h"

#include <QByteArray>
#include <QSize>

#include <vips/vips.h>

#include <memory>
#include <optional>

namespace mv::mediakit::detail {

struct VipsUnref {
    void operator()(void *object) const {
        if (object)
            g_object_unref(object);
    }
};
using VipsPtr = std::unique_ptr<VipsImage, VipsUnref>;
using SourcePtr = std::unique_ptr<VipsSource, VipsUnref>;

// A JPEG of `image` at `quality`; `strip` drops all metadata, the colour profile too.
std::optional<QByteArray> saveJpeg(VipsImage *image, int quality, bool strip);

// `image` turned upright as an EXIF `orientation` (1..8) says; none on failure.
VipsPtr turnedUpright(VipsImage *image, int orientation);

// What pixelsOf does with an alpha band: lay the picture on black, or leave it out.
enum class Alpha { flatten, drop };

// The pixels of `image` (its first bands, in the colour space `layout` asks for);
// none for a null image or when vips fails.
std::optional<Pixels> pixelsOf(VipsImage *image, PixelLayout layout, Alpha alpha = Alpha::flatten);

// The upright size of an image file or buffer as vips decodes it.
QSize uprightSize(VipsImage *header);

} // namespace mv::mediakit::detail
