/*
 * Tests reading the EXIF block of a JPEG and making a thumbnail from the preview stored in it.
 * TiffBuilder lays out TIFF data in either byte order, sound or deliberately broken; segment and
 * exifSegment wrap it as JPEG segments, and withSegments puts them into a photo. The first two
 * tests give such bytes straight to parseExif and findExifSegment. The last two send whole files
 * through ImageThumbnailer, where the file name chooses the way taken, and compare the two ways'
 * pictures or look at colours to tell which source was used.
 */
#include "mediakit/exif_thumbnail.h"
#include "mediakit/image_thumbnailer.h"

#include "media_fixtures.h"

#include <QBuffer>
#include <QImage>
#include <QList>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

using namespace mv::mediakit;
using namespace mv::mediakit::detail;
using namespace mv::test;

namespace {

// TIFF codes for the type of an entry's value. They decide how the builder lays the value out, and
// the reader goes by them too.
constexpr quint16 kShort = 3, kLong = 4, kAscii = 2;
// Values the builder fills in: where the thumbnail, the EXIF IFD and the IFD1 land.
constexpr quint32 kThumbAt = 0xFFFF0001, kThumbLength = 0xFFFF0002, kExifAt = 0xFFFF0003;

// One directory entry, 12 bytes when written. The builder does not check that type, count and
// value suit each other, which lets the cases describe broken entries.
struct Entry {
    quint16 tag, type;
    quint32 count, value;
};

// TIFF data as a camera writes it: header, IFD0, IFD1, the EXIF IFD, then the
// thumbnail's bytes. `ifd1Next` replaces IFD0's pointer to IFD1 when set.
struct TiffBuilder {
    // Chooses the MM header and high byte first, or II and low byte first, for every number in the
    // data.
    bool big = false;
    QList<Entry> ifd0, ifd1, exif;
    QByteArray thumbnail;
    std::optional<quint32> ifd1Next;

    // All offsets are worked out before anything is written, because entries point forward. With
    // one entry in ifd0, two in ifd1 and none in exif: IFD0 is at 8 and takes 2 + 12 + 4 = 18
    // bytes, IFD1 is at 26 and takes 30, so the thumbnail starts at 56. An empty ifd1 or exif
    // takes no room here and must be left out below as well.
    QByteArray build() const {
        const quint32 ifd0At = 8;
        const auto ifdSize = [](const QList<Entry> &e) { return quint32(2 + 12 * e.size() + 4); };
        const quint32 ifd1At = ifd0At + ifdSize(ifd0);
        const quint32 exifAt = ifd1At + (ifd1.isEmpty() ? 0 : ifdSize(ifd1));
        const quint32 thumbAt = exifAt + (exif.isEmpty() ? 0 : ifdSize(exif));
        // The length is given because the header contains a zero byte, where a plain C string
        // would end.
        QByteArray out = big ? QByteArray("MM\0*", 4) : QByteArray("II*\0", 4);
        put32(out, ifd0At);
        auto putIfd = [&](const QList<Entry> &entries, quint32 next) {
            put16(out, quint16(entries.size()));
            for (const Entry &e : entries) {
                put16(out, e.tag);
                put16(out, e.type);
                put32(out, e.count);
                // The placeholder values are swapped for real offsets only here. The huge offsets
                // used by the broken cases, 0xFFFFFFF0 and 0xFFFFFFFF, differ from all three and
                // pass through unchanged.
                const quint32 v = e.value == kThumbAt       ? thumbAt
                                  : e.value == kThumbLength ? quint32(thumbnail.size())
                                  : e.value == kExifAt      ? exifAt
                                                            : e.value;
                // A SHORT fills the first two bytes of the four-byte field in both byte orders.
                // Written as a 32-bit number in big-endian data, 6 would become 00 00 00 06 and be
                // read back as 0.
                if (e.type == kShort) {
                    put16(out, quint16(v));
                    put16(out, 0);
                } else {
                    put32(out, v);
                }
            }
            put32(out, next);
        };
        putIfd(ifd0, ifd1Next.value_or(ifd1.isEmpty() ? 0 : ifd1At));
        if (!ifd1.isEmpty())
            putIfd(ifd1, 0);
        if (!exif.isEmpty())
            putIfd(exif, 0);
        // The thumbnail is appended whether or not an entry points at it, so a case can have the
        // bytes present but unreachable.
        return out + thumbnail;
    }

    void put16(QByteArray &out, quint16 v) const {
        out += big ? char(v >> 8) : char(v);
        out += big ? char(v) : char(v >> 8);
    }
    // Both the halves and the bytes within them change order: 0x12345678 becomes 12 34 56 78 when
    // big, otherwise 78 56 34 12.
    void put32(QByteArray &out, quint32 v) const {
        if (big) {
            put16(out, quint16(v >> 16));
            put16(out, quint16(v));
        } else {
            put16(out, quint16(v));
            put16(out, quint16(v >> 16));
        }
    }
};

const QList<Entry> kThumbnailAt = {{0x0201, kLong, 1, kThumbAt}, {0x0202, kLong, 1, kThumbLength}};

// The length field counts its own two bytes but not the marker, and is big-endian whatever the
// order of the TIFF inside: a payload of 10 bytes gives 00 0C. A payload above 65533 bytes would
// not fit, as the higher bits are dropped.
QByteArray segment(uchar marker, const QByteArray &payload) {
    const int length = int(payload.size()) + 2;
    return QByteArray{"\xFF"} + char(marker) + char(length >> 8) + char(length) + payload;
}

// The name is six bytes with its two zeros, so the TIFF data starts right after them. Offsets in
// the TIFF count from there, not from the start of the file.
QByteArray exifSegment(const QByteArray &tiff) { return segment(0xE1, QByteArray("Exif\0\0", 6) + tiff); }

// `jpeg` with `segments` placed right after its start marker.
QByteArray withSegments(const QByteArray &jpeg, const QByteArray &segments) {
    return jpeg.left(2) + segments + jpeg.mid(2);
}

} // namespace

TEST(ExifThumbnail, ReadsOnlyWhatLiesInsideTheData) {
    const QByteArray thumb = "\xFF\xD8\xFF thumbnail bytes";
    struct Case {
        const char *what;
        TiffBuilder tiff;
        bool parses;
        int orientation;
        bool makerNote;
        bool thumbnail;
    };
    // A bad part does not fail the whole parse, so every case here expects true. An orientation
    // entry with an unusable value gives 1, while no entry gives 0. In the wrapping case
    // 0xFFFFFFF0 + 0x20 comes to 0x10 in 32 bits, which would look as if it lay inside the data.
    const Case cases[] = {
        {"little-endian, turned, with a thumbnail",
         {false, {{0x0112, kShort, 1, 6}}, kThumbnailAt, {}, thumb, {}}, true, 6, false, true},
        {"big-endian, turned, with a thumbnail",
         {true, {{0x0112, kShort, 1, 8}}, kThumbnailAt, {}, thumb, {}}, true, 8, false, true},
        {"orientation as a LONG", {true, {{0x0112, kLong, 1, 3}}, {}, {}, {}, {}}, true, 3, false, false},
        {"orientation out of range counts as stored", {false, {{0x0112, kShort, 1, 9}}, {}, {}, {}, {}}, true, 1,
         false, false},
        {"orientation of another type counts as stored", {false, {{0x0112, kAscii, 4, 0x36}}, {}, {}, {}, {}}, true,
         1, false, false},
        {"orientation with no values counts as stored", {false, {{0x0112, kShort, 0, 6}}, {}, {}, {}, {}}, true, 1,
         false, false},
        {"no orientation, a maker note",
         {false, {{0x8769, kLong, 1, kExifAt}}, {}, {{0x927C, 7, 4, 0}}, {}, {}}, true, 0, true, false},
        {"thumbnail running past the data",
         {false, {}, {{0x0201, kLong, 1, kThumbAt}, {0x0202, kLong, 1, 1000}}, {}, thumb, {}}, true, 0, false, false},
        {"thumbnail whose offset plus length wraps",
         {false, {}, {{0x0201, kLong, 1, 0xFFFFFFF0}, {0x0202, kLong, 1, 0x20}}, {}, thumb, {}}, true, 0, false,
         false},
        {"thumbnail of no bytes", {false, {}, {{0x0201, kLong, 1, kThumbAt}, {0x0202, kLong, 1, 0}}, {}, thumb, {}},
         true, 0, false, false},
        {"thumbnail offset alone", {false, {}, {{0x0201, kLong, 1, kThumbAt}}, {}, thumb, {}}, true, 0, false, false},
        {"IFD1 pointing back at IFD0", {false, {{0x0112, kShort, 1, 6}}, {}, {}, thumb, 8}, true, 6, false, false},
        {"IFD1 past the end", {false, {{0x0112, kShort, 1, 6}}, {}, {}, thumb, 0x7FFFFFF0}, true, 6, false, false},
        {"EXIF IFD past the end", {false, {{0x8769, kLong, 1, 0xFFFFFFFF}}, {}, {}, {}, {}}, true, 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray data = c.tiff.build();
        ExifFacts facts;
        ASSERT_EQ(parseExif(data, facts), c.parses);
        EXPECT_EQ(facts.orientation, c.orientation);
        EXPECT_EQ(facts.makerNote, c.makerNote);
        // A length of 0 is how the facts say there is no usable thumbnail. When there is one, its
        // offset counts from the start of the TIFF data.
        if (c.thumbnail)
            EXPECT_EQ(data.mid(facts.thumbnailOffset, facts.thumbnailLength), thumb);
        else
            EXPECT_EQ(facts.thumbnailLength, 0);
    }

    // Damaged data: a count of entries running past the end, headers that are not TIFF.
    QByteArray tooMany = TiffBuilder{false, {{0x0112, kShort, 1, 6}}, {}, {}, {}, {}}.build();
    // Bytes 8 and 9 are IFD0's entry count, right after the header. It now claims 65535 entries
    // where one is stored, and the directory is passed over whole: even the entry that is present,
    // orientation 6, is not reported.
    tooMany[8] = char(0xFF);
    tooMany[9] = char(0xFF);
    ExifFacts facts;
    EXPECT_TRUE(parseExif(tooMany, facts));
    EXPECT_EQ(facts.orientation, 0);
    const QByteArray good = TiffBuilder{false, {{0x0112, kShort, 1, 6}}, {}, {}, {}, {}}.build();
    // In turn: no data, one byte less than the 8-byte header, an unknown byte order mark, and 43
    // where TIFF has 42.
    for (const QByteArray &bad : {QByteArray(), good.left(7), QByteArray("XX*\0\x08\0\0\0", 8),
                                  QByteArray("II+\0\x08\0\0\0", 8)}) {
        EXPECT_FALSE(parseExif(bad, facts)) << bad.toHex().toStdString();
        EXPECT_EQ(facts.thumbnailLength, 0);
    }
    // Every cut of a good file parses or refuses without reading past its end (the
    // sanitizer builds check the reads).
    const QByteArray full = TiffBuilder{true, {{0x0112, kShort, 1, 6}, {0x8769, kLong, 1, kExifAt}}, kThumbnailAt,
                                        {{0x927C, 7, 4, 0}}, thumb, {}}
                                .build();
    // The full file is 105 bytes: 8 of header, 30 for each of IFD0 and IFD1, 18 for the EXIF IFD
    // and 19 of thumbnail. The thumbnail comes last, so any cut loses part of it, and the facts
    // must not claim more than the n bytes left.
    for (qsizetype n = 0; n <= full.size(); ++n) {
        const QByteArray cut(full.constData(), n); // a copy of its own: nothing lies past its end
        parseExif(cut, facts);
        EXPECT_LE(facts.thumbnailOffset + facts.thumbnailLength, n);
    }
}

TEST(ExifThumbnail, FindsTheSegmentAmongTheMarkers) {
    const QByteArray tiff = TiffBuilder{false, {{0x0112, kShort, 1, 6}}, {}, {}, {}, {}}.build();
    const QByteArray soi("\xFF\xD8", 2);
    const QByteArray jfif = segment(0xE0, QByteArray("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
    // XMP uses the same marker as EXIF, so the search has to look at the name inside the segment
    // as well.
    const QByteArray xmp = segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x/>");
    const QByteArray sos = segment(0xDA, QByteArray(10, '\0'));
    struct Case {
        const char *what;
        QByteArray head;
        bool found;
    };
    // The search steps from segment to segment by their lengths and gives up at the first thing it
    // cannot step over. A length of 1 does not even cover its own two bytes. The last case keeps
    // the marker, the length and only three letters of the name.
    const Case cases[] = {
        {"right after the start", soi + exifSegment(tiff), true},
        {"after JFIF and XMP", soi + jfif + xmp + exifSegment(tiff), true},
        {"after fill bytes", soi + jfif + "\xFF\xFF" + exifSegment(tiff), true},
        {"after the picture data starts", soi + sos + exifSegment(tiff), false},
        {"no EXIF", soi + jfif + sos, false},
        {"not a JPEG", "\x89PNG\r\n\x1A\n" + exifSegment(tiff), false},
        {"a segment length below 2", soi + QByteArray("\xFF\xE0\x00\x01", 4) + exifSegment(tiff), false},
        {"garbage where a marker belongs", soi + "ab" + exifSegment(tiff), false},
        {"a segment length running past the head", soi + QByteArray("\xFF\xE0\xFF\xFF", 4) + exifSegment(tiff), false},
        {"cut inside the Exif name", soi + exifSegment(tiff).left(7), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qsizetype start = -1, length = -1;
        ASSERT_EQ(findExifSegment(c.head, start, length), c.found);
        if (c.found) {
            // The range reported leaves out the marker, the length and the six-byte name, so it
            // can go to parseExif as it is.
            EXPECT_EQ(c.head.mid(start, length), tiff);
        }
    }
    // The payload may run past the head: the caller reads the rest.
    const QByteArray whole = soi + exifSegment(tiff);
    qsizetype start = 0, length = 0;
    // The TIFF data starts at 12 (2 for the start marker, 4 for marker and length, 6 for the
    // name), so this head holds 8 of its 26 bytes. The length must therefore come from the
    // segment's own field: 34 - 2 - 6 = 26.
    ASSERT_TRUE(findExifSegment(whole.left(20), start, length));
    EXPECT_EQ(whole.mid(start, length), tiff);
}

namespace {

// The colours tell the sources apart: blue is the full photo, red the EXIF thumbnail, green the
// corner that shows which way a picture was turned.
const QColor kExifBlue(20, 40, 220);
const QColor kExifRed(220, 20, 20);
const QColor kExifGreen(0, 200, 0);


// A 1200 × 900 blue photo whose EXIF carries `tiff` (the thumbnail's bytes in it).
QByteArray photoWith(const QByteArray &tiff) {
    // Encoded once and kept, since the photo is the same for every call and only the EXIF differs.
    static const QByteArray photo = fixtures::markedJpeg(1200, 900, kExifBlue);
    return withSegments(photo, exifSegment(tiff));
}

// Gives a null image when the thumbnailer has no answer. The common pixel format lets grey and
// colour results be compared alike.
QImage thumbnailOf(const QByteArray &file, int px, int quality, const QString &name) {
    const std::optional<QByteArray> jpeg = ImageThumbnailer({px, quality}).fromBuffer(file, name);
    return jpeg ? fixtures::decode(*jpeg).convertToFormat(QImage::Format_RGB32) : QImage();
}

} // namespace

// The EXIF thumbnail is turned and saved by a quick way of its own; the general way
// (which a RAW's name sends a file to) gives the same thumbnail from the same preview.
TEST(ExifThumbnail, QuickWayGivesWhatTheGeneralWayGives) {
    QImage red(160, 120, QImage::Format_RGB32);
    // The colours change along both axes, so a picture mirrored or turned wrongly would differ
    // from the right one nearly everywhere.
    for (int y = 0; y < red.height(); ++y)
        for (int x = 0; x < red.width(); ++x)
            red.setPixel(x, y, qRgb(200 + x % 40, (y * 2) & 255, (x + y) & 63));
    // The green block covers a quarter of each side at the stored top left. It catches a mistake
    // that both ways share, which comparing them with each other would miss.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            red.setPixel(x, y, qRgb(0, 200, 0));
    const QByteArray colour = [&] {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        red.save(&buffer, "JPEG", 90);
        return bytes;
    }();
    const QByteArray grey = [&] {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        red.convertToFormat(QImage::Format_Grayscale8).save(&buffer, "JPEG", 90);
        return bytes;
    }();
    // Where the stored top-left corner ends up, per orientation (fractions of the
    // upright thumbnail), and whether the sides swap.
    const struct {
        double x, y;
    } corner[9] = {{}, {0.03, 0.03}, {0.97, 0.03}, {0.97, 0.97}, {0.03, 0.97},
                   {0.03, 0.03}, {0.97, 0.03}, {0.97, 0.97}, {0.03, 0.97}};
    for (const bool big : {false, true}) {
        for (int orientation = 1; orientation <= 8; ++orientation) {
            for (const auto &[thumbnail, quality] : {std::pair{colour, 80}, std::pair{grey, 95}}) {
                SCOPED_TRACE(testing::Message() << "orientation " << orientation << (big ? " MM" : " II")
                                                << " quality " << quality);
                TiffBuilder tiff{big, {{0x0112, kShort, 1, quint32(orientation)}}, kThumbnailAt, {}, thumbnail, {}};
                const QByteArray file = photoWith(tiff.build());
                const QImage quick = thumbnailOf(file, 256, quality, QStringLiteral("p.jpg"));
                const QImage general = thumbnailOf(file, 256, quality, QStringLiteral("p.dng"));
                // Orientations 5 to 8 swap the sides. The size also shows that a 160 by 120
                // preview is accepted for a request of 256 and is not enlarged.
                const QSize upright = orientation >= 5 ? QSize(120, 160) : QSize(160, 120);
                EXPECT_EQ(quick.size(), upright);
                EXPECT_EQ(general.size(), upright);
                const int diff = fixtures::largestDifference(quick, general);
                EXPECT_GE(diff, 0);
                EXPECT_LE(diff, 2);
                // For orientation 6 the thumbnail is 120 by 160 and the corner lands at the top
                // right: the pixel read is x = 0.97 × 119 = 115, y = 0.03 × 159 = 4. The turned
                // block covers x from 90 and y up to 39, so the pixel lies well inside it.
                const QColor at = quick.pixelColor(int(corner[orientation].x * (quick.width() - 1)),
                                                   int(corner[orientation].y * (quick.height() - 1)));
                // Quality 80 goes with the colour preview; the grey one has no green to look for.
                if (quality == 80) {
                    EXPECT_TRUE(fixtures::near(at, kExifGreen)) << at.name().toStdString();
                }
            }
        }
    }
}

// Whatever is wrong with the EXIF or its thumbnail, or when it needs a resize, the
// answer is the general way's: the preview, shrunk, or the whole picture.
TEST(ExifThumbnail, AnythingOddGoesTheGeneralWay) {
    const QByteArray thumb = fixtures::markedJpeg(160, 120, kExifRed);
    // Half the bytes still begin like a JPEG, so the damage shows only on decoding. The other copy
    // fails at its very first byte.
    QByteArray damaged = thumb;
    damaged.truncate(damaged.size() / 2);
    QByteArray notJpeg = thumb;
    notJpeg[0] = 'x';
    struct Case {
        const char *what;
        TiffBuilder tiff;
        int px;
        QSize size;
        QColor fill;
    };
    // Shrinking 160 by 120 to 150 gives a height of 112.5, rounded to 113. At 400 the preview is
    // too small and the 1200 by 900 photo is used, giving 400 by 300. A case without a size has no
    // fixed answer and is compared with the general way instead.
    const Case cases[] = {
        {"a thumbnail larger than asked is shrunk", {false, {{0x0112, kShort, 1, 1}}, kThumbnailAt, {}, thumb, {}},
         150, {150, 113}, kExifRed},
        {"too small for the rule: the whole picture",
         {false, {{0x0112, kShort, 1, 1}}, kThumbnailAt, {}, thumb, {}}, 400, {400, 300}, kExifBlue},
        {"a thumbnail cut short", {false, {{0x0112, kShort, 1, 1}}, kThumbnailAt, {}, damaged, {}}, 256, {}, {}},
        {"a thumbnail that is no JPEG", {false, {{0x0112, kShort, 1, 1}}, kThumbnailAt, {}, notJpeg, {}}, 256, {}, {}},
        {"a thumbnail pointing past the segment",
         {false, {{0x0112, kShort, 1, 1}}, {{0x0201, kLong, 1, kThumbAt}, {0x0202, kLong, 1, 60000}}, {}, thumb, {}},
         256, {256, 192}, kExifBlue},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QImage image = thumbnailOf(photoWith(c.tiff.build()), c.px, 80, QStringLiteral("p.jpg"));
        if (!c.size.isValid()) {
            // What a damaged preview shows is the general decoder's choice.
            const QImage general = thumbnailOf(photoWith(c.tiff.build()), c.px, 80, QStringLiteral("p.dng"));
            EXPECT_FALSE(image.isNull());
            // Exactly 0, unlike the 2 allowed for sound previews: here the first way must hand
            // over to the general one and return the same picture.
            EXPECT_EQ(fixtures::largestDifference(image, general), 0);
            continue;
        }
        ASSERT_EQ(image.size(), c.size);
        // Reads a pixel somewhat past the middle, away from the top-left corner: in a 150 by 113
        // picture it is x 89, y 67.
        const QColor at = image.pixelColor(int(0.6 * (image.width() - 1)), int(0.6 * (image.height() - 1)));
        EXPECT_TRUE(fixtures::near(at, c.fill)) << at.name().toStdString();
    }
}
