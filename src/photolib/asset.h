#pragma once

#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace mv::photolib {

enum class AssetType { image, video, audio, other };

// Bits of Asset::subtypes.
enum AssetSubtype : std::uint32_t {
    subtypeScreenshot = 4,
    subtypeLive = 8,
};

struct Location {
    double latitude = 0;
    double longitude = 0;
    friend bool operator==(const Location &, const Location &) = default;
};

// One item of the photo library: a main file with its companions (paired video,
// RAW twin, sidecars). Values are immutable once made and passed around as
// std::shared_ptr<const Asset>.
struct Asset {
    QString id;    // the library's identifier (for the folder library: the path relative to its root)
    QString title; // the main file's name; may be empty
    AssetType type = AssetType::other;
    std::uint32_t subtypes = 0; // AssetSubtype bits
    int width = 0;              // as stored, before orientation
    int height = 0;
    int orientation = 1; // EXIF orientation 1..8
    bool favorite = false;
    std::int64_t durationUs = 0; // videos; 0 for photos
    std::int64_t createdUs = 0;  // µs since the epoch, UTC
    std::int64_t modifiedS = 0;  // whole seconds since the epoch
    // The main file's size in bytes, and when it was last put in place or changed
    // (its inode change time, ns since the epoch): a file replaced at the same path
    // gets a later change time even when a copy kept the old modification time.
    // -1 and 0 when the library cannot say.
    std::int64_t fileSize = -1;
    std::int64_t changedNs = 0;
    QString mimeType;            // empty when unknown
    std::optional<Location> location;

    bool isVideo() const { return type == AssetType::video; }
    bool isImage() const { return type == AssetType::image; }
    bool isLive() const { return (subtypes & subtypeLive) != 0; }
    bool isScreenshot() const { return (subtypes & subtypeScreenshot) != 0; }
    // Orientations 5..8 turn the picture a quarter, so the displayed sides swap.
    bool turnsQuarter() const { return orientation >= 5 && orientation <= 8; }
    int displayWidth() const { return turnsQuarter() ? height : width; }
    int displayHeight() const { return turnsQuarter() ? width : height; }
    std::int64_t createdSeconds() const { return createdUs >= 0 ? createdUs / 1'000'000 : -((-createdUs + 999'999) / 1'000'000); }
    std::int64_t durationSeconds() const { return durationUs / 1'000'000; }

    friend bool operator==(const Asset &, const Asset &) = default;
};

using AssetPtr = std::shared_ptr<const Asset>;
using AssetList = QList<AssetPtr>;

// Which media an album listing counts.
enum class MediaTypes { images = 1, videos = 2, imagesAndVideos = 3 };

inline bool mediaTypesInclude(MediaTypes types, AssetType type) {
    const int bits = static_cast<int>(types);
    if (type == AssetType::image)
        return bits & 1;
    if (type == AssetType::video)
        return bits & 2;
    return false;
}

// The selection and order an album applies to its items.
struct AssetFilter {
    bool needTitle = true;
    int minSize = 0;
    int maxSize = 100000;              // width and height, pixels
    std::int64_t minDurationS = 0;
    std::int64_t maxDurationS = 86400; // seconds
    bool newestFirst = true;
    friend bool operator==(const AssetFilter &, const AssetFilter &) = default;
};

// An album as a listing answers it; its items are asked of the library with the
// media types and filter it was listed with.
struct Album {
    QString id;
    QString name;
    bool isAll = false; // the album that holds every item
    MediaTypes mediaTypes = MediaTypes::imagesAndVideos;
    AssetFilter filter;
    friend bool operator==(const Album &, const Album &) = default;
};

} // namespace mv::photolib
