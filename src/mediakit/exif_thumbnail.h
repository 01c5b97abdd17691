#pragma once

// The EXIF thumbnail of a JPEG file and the orientation its EXIF gives, read from
// the file's EXIF segment alone. Internal to mediakit.
//
// Everything here comes from the file and is checked before it is used: every count,
// offset and length stays inside the segment, which is at most 64 KB.

#include <QByteArray>
#include <QByteArrayView>

namespace mv::mediakit::detail {

struct ExifFacts {
    // 1..8 when the first IFD says so; 0 when it holds no valid orientation.
    int orientation = 0;
    // The EXIF IFD holds a maker note (a camera's own tags, which may carry an
    // orientation or previews of their own).
    bool makerNote = false;
    // Where the thumbnail (IFD1's JPEG) lies in the TIFF data; length 0 when none
    // lies wholly inside it.
    qsizetype thumbnailOffset = 0;
    qsizetype thumbnailLength = 0;
};

// What the TIFF data of an EXIF segment (after its "Exif\0\0") holds; false when it
// is not TIFF data at all.
bool parseExif(QByteArrayView tiff, ExifFacts &facts);

// The longest an EXIF segment's payload can be (a JPEG segment's length is 16 bits).
constexpr qsizetype kExifSegmentMax = 65533;

// Where the payload of the first EXIF segment of a JPEG starts and how long it is,
// found among the markers in `head` (the file's first bytes); false when `head` is
// not a JPEG's start or no EXIF segment starts in it before the picture data. The
// payload may run past `head`'s end: the caller reads the rest.
bool findExifSegment(QByteArrayView head, qsizetype &start, qsizetype &length);

} // namespace mv::mediakit::detail
