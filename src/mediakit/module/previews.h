#pragma once

// The previews cameras and editors embed in image files, as exiv2 finds them.
// Internal to mediakit.

#include <QByteArray>

#include <exiv2/exiv2.hpp>

#include <functional>

namespace mv::mediakit::detail {

using PreviewPick = std::function<const Exiv2::PreviewProperties *(const Exiv2::PreviewPropertiesList &)>;

// The bytes of the preview `pick` chooses among those of `image` (whose metadata
// has been read); empty when it chooses none.
QByteArray previewBytes(Exiv2::Image &image, const PreviewPick &pick);

// The preview with the most pixels; the first of equals.
const Exiv2::PreviewProperties *largestPreview(const Exiv2::PreviewPropertiesList &previews);

} // namespace mv::mediakit::detail
