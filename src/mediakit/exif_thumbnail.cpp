#include "mediakit/exif_thumbnail.h"

#include <cstring>
#include <optional>

namespace mv::mediakit::detail {

namespace {

constexpr quint16 kOrientation = 0x0112;
constexpr quint16 kExifIfd = 0x8769;
constexpr quint16 kMakerNote = 0x927C;
constexpr quint16 kThumbnailOffset = 0x0201;
constexpr quint16 kThumbnailLength = 0x0202;

constexpr quint16 kShort = 3;
constexpr quint16 kLong = 4;

// Reads the TIFF data's numbers in its byte order; every read is bounds-checked.
class Tiff {
public:
    explicit Tiff(QByteArrayView bytes) : m_bytes(bytes) {}

    bool readHeader(quint32 &firstIfd) {
        if (m_bytes.size() < 8)
            return false;
        if (m_bytes[0] == 'I' && m_bytes[1] == 'I')
            m_big = false;
        else if (m_bytes[0] == 'M' && m_bytes[1] == 'M')
            m_big = true;
        else
            return false;
        const std::optional<quint16> magic = u16(2);
        const std::optional<quint32> first = u32(4);
        if (!magic || *magic != 42 || !first)
            return false;
        firstIfd = *first;
        return true;
    }

    std::optional<quint16> u16(qsizetype at) const {
        if (at < 0 || at > m_bytes.size() - 2)
            return std::nullopt;
        const auto *p = reinterpret_cast<const uchar *>(m_bytes.data() + at);
        return m_big ? quint16(p[0] << 8 | p[1]) : quint16(p[1] << 8 | p[0]);
    }

    std::optional<quint32> u32(qsizetype at) const {
        if (at < 0 || at > m_bytes.size() - 4)
            return std::nullopt;
        const auto *p = reinterpret_cast<const uchar *>(m_bytes.data() + at);
        return m_big ? quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3]
                     : quint32(p[3]) << 24 | quint32(p[2]) << 16 | quint32(p[1]) << 8 | p[0];
    }

    qsizetype size() const { return m_bytes.size(); }

    // The entries of the IFD at `offset`: none when its count or entries run past
    // the data. `next` is the following IFD's offset, 0 when there is none.
    struct Ifd {
        qsizetype entries = 0; // where the first entry starts
        int count = 0;
        quint32 next = 0;
    };
    std::optional<Ifd> ifdAt(quint32 offset) const {
        const std::optional<quint16> count = u16(qsizetype(offset));
        if (!count)
            return std::nullopt;
        const qsizetype entries = qsizetype(offset) + 2;
        if (entries + qsizetype(*count) * 12 > m_bytes.size())
            return std::nullopt;
        const std::optional<quint32> next = u32(entries + qsizetype(*count) * 12);
        return Ifd{entries, int(*count), next ? *next : 0};
    }

    // A SHORT or LONG entry's first value, kept in the entry itself.
    std::optional<quint32> number(qsizetype entry) const {
        const std::optional<quint16> type = u16(entry + 2);
        const std::optional<quint32> count = u32(entry + 4);
        if (!type || !count || *count < 1)
            return std::nullopt;
        if (*type == kShort)
            return u16(entry + 8);
        if (*type == kLong)
            return u32(entry + 8);
        return std::nullopt;
    }

private:
    QByteArrayView m_bytes;
    bool m_big = false;
};

} // namespace

bool parseExif(QByteArrayView tiffBytes, ExifFacts &facts) {
    facts = ExifFacts{};
    Tiff tiff(tiffBytes);
    quint32 first = 0;
    if (!tiff.readHeader(first))
        return false;
    const std::optional<Tiff::Ifd> ifd0 = tiff.ifdAt(first);
    if (!ifd0)
        return true; // TIFF data, but nothing to use in it
    quint32 exifIfd = 0;
    for (int i = 0; i < ifd0->count; ++i) {
        const qsizetype entry = ifd0->entries + qsizetype(i) * 12;
        const quint16 tag = *tiff.u16(entry);
        if (tag == kOrientation) {
            // Present but unreadable or out of range counts as "as stored".
            const std::optional<quint32> value = tiff.number(entry);
            facts.orientation = value && *value >= 1 && *value <= 8 ? int(*value) : 1;
        } else if (tag == kExifIfd) {
            exifIfd = tiff.number(entry).value_or(0);
        }
    }
    if (exifIfd != 0 && exifIfd != first) {
        if (const std::optional<Tiff::Ifd> exif = tiff.ifdAt(exifIfd)) {
            for (int i = 0; i < exif->count && !facts.makerNote; ++i)
                facts.makerNote = *tiff.u16(exif->entries + qsizetype(i) * 12) == kMakerNote;
        }
    }
    // IFD1 follows IFD0; an IFD1 that points back at IFD0 is ignored.
    if (ifd0->next == 0 || ifd0->next == first)
        return true;
    const std::optional<Tiff::Ifd> ifd1 = tiff.ifdAt(ifd0->next);
    if (!ifd1)
        return true;
    std::optional<quint32> offset, length;
    for (int i = 0; i < ifd1->count; ++i) {
        const qsizetype entry = ifd1->entries + qsizetype(i) * 12;
        const quint16 tag = *tiff.u16(entry);
        if (tag == kThumbnailOffset)
            offset = tiff.number(entry);
        else if (tag == kThumbnailLength)
            length = tiff.number(entry);
    }
    // Both in 64-bit arithmetic: a hostile offset plus length never wraps.
    if (offset && length && *length > 0 && qint64(*offset) + qint64(*length) <= qint64(tiff.size())) {
        facts.thumbnailOffset = qsizetype(*offset);
        facts.thumbnailLength = qsizetype(*length);
    }
    return true;
}

bool findExifSegment(QByteArrayView head, qsizetype &start, qsizetype &length) {
    const auto *p = reinterpret_cast<const uchar *>(head.data());
    const qsizetype size = head.size();
    if (size < 4 || p[0] != 0xFF || p[1] != 0xD8)
        return false;
    qsizetype at = 2;
    // Each step moves on by at least one byte, so the walk ends within `head`.
    while (at + 4 <= size) {
        if (p[at] != 0xFF)
            return false;
        const uchar marker = p[at + 1];
        if (marker == 0xFF) { // fill byte
            ++at;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) // picture data, or the end
            return false;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { // no length
            at += 2;
            continue;
        }
        const qsizetype segment = qsizetype(p[at + 2]) << 8 | p[at + 3];
        if (segment < 2)
            return false;
        constexpr char kExif[] = {'E', 'x', 'i', 'f', 0, 0};
        if (marker == 0xE1 && segment >= 2 + qsizetype(sizeof kExif)) {
            if (at + 4 + qsizetype(sizeof kExif) > size)
                return false;
            if (std::memcmp(p + at + 4, kExif, sizeof kExif) == 0) {
                start = at + 4 + qsizetype(sizeof kExif);
                length = segment - 2 - qsizetype(sizeof kExif);
                return true;
            }
        }
        at += 2 + segment;
    }
    return false;
}

} // namespace mv::mediakit::detail
