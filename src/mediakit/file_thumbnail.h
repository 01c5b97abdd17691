#pragma once

#include "mediakit/regular_file.h"

#include <QByteArray>
#include <QStringView>

#include <optional>

namespace mv::mediakit {

// Lower-case file-name extensions a thumbnail is also tried as video for.
bool isVideoExtension(QStringView lowerExt);

// A small upright JPEG of an image or video file at `quality`, fitted within px × px
// and never enlarged: an image as ImageThumbnailer makes it (an embedded preview of at
// least half the size serves), else, for a file named as a video, its frame at 0.5 s.
// `name` is the file's name as shown, whose extension tells a RAW or a video.
std::optional<QByteArray> fileThumbnail(const RegularFile &file, QStringView name, int px, int quality);

} // namespace mv::mediakit
