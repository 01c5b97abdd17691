#pragma once

// Small libraries of declutter items for the clean-up screens' tests: the results are
// made by the real grouping rules.

#include "app/services/declutter/declutter_result.h"

#include <memory>

namespace mv::test::declutter_items {

using mv::declutter::DeclutterResult;
using mv::declutter::LibraryItem;
using Fields = LibraryItem::Fields;

inline constexpr std::int64_t kMB = 1024 * 1024;
inline constexpr std::int64_t kHash = 0x5A5A'1234'9876'F00DLL;
// Hashes at least 32 bits from each other and from kHash.
inline constexpr std::int64_t kFar[] = {0, -1, 0x5555'5555'5555'5555LL, 0x3333'3333'3333'3333LL,
                                        0x0F0F'0F0F'0F0F'0F0FLL};

// A sharp 4000 x 3000 photo; items of one hash and size are duplicates (confirmed as
// one picture).
inline Fields photo(const QString &id, std::int64_t at, std::int64_t hash, std::int64_t bytes)
{
    Fields f;
    f.id = id;
    f.takenAt = at;
    f.width = 4000;
    f.height = 3000;
    f.hash = hash;
    f.sharpness = 200;
    f.bytes = bytes;
    f.sameAs = QStringLiteral("one picture");
    return f;
}

inline Fields video(const QString &id, std::int64_t at, std::int64_t seconds, std::int64_t bytes,
                    QList<std::int64_t> frames = {1, 2, 3})
{
    Fields f;
    f.id = id;
    f.isVideo = true;
    f.takenAt = at;
    f.width = 1920;
    f.height = 1080;
    f.duration = seconds;
    f.frameHashes = frames;
    f.bytes = bytes;
    f.sameAs = QStringLiteral("one picture");
    return f;
}

template <typename Change> LibraryItem with(Fields f, Change change)
{
    change(f);
    return LibraryItem(std::move(f));
}
inline LibraryItem item(Fields f) { return LibraryItem(std::move(f)); }

// Every item with an asset of its id (a photo, or a video for a video item).
inline DeclutterResult resultOf(const QList<LibraryItem> &items, int scanned = -1)
{
    DeclutterResult::AssetMap assets;
    for (const LibraryItem &i : items) {
        auto asset = std::make_shared<photolib::Asset>();
        asset->id = i.id();
        asset->title = i.id() + (i.isVideo() ? QStringLiteral(".mp4") : QStringLiteral(".jpg"));
        asset->type = i.isVideo() ? photolib::AssetType::video : photolib::AssetType::image;
        asset->width = i.width();
        asset->height = i.height();
        asset->createdUs = i.takenAt() * 1'000'000;
        assets.insert(i.id(), asset);
    }
    return DeclutterResult(assets, itemMap(items), scanned < 0 ? int(items.size()) : scanned);
}

// One duplicate group of three: "d1" the best (largest), "d2" and "d3" its extras of
// 2.5 MB each, 5 MB together.
inline QList<LibraryItem> threeCopies()
{
    return {item(photo(QStringLiteral("d1"), 1000, kHash, 3 * kMB)),
            item(photo(QStringLiteral("d2"), 1000, kHash, 5 * kMB / 2)),
            item(photo(QStringLiteral("d3"), 1000, kHash, 5 * kMB / 2))};
}

// `n` screenshots far apart, 1 MB each, "s0" the newest (the order the rules list them in).
inline QList<LibraryItem> screenshots(int n, std::int64_t firstAt = 500'000)
{
    QList<LibraryItem> out;
    for (int i = 0; i < n; ++i)
        out.append(with(photo(QStringLiteral("s%1").arg(i), firstAt - i * 5000, kFar[i % 5] ^ (i * 7919LL), kMB),
                        [](Fields &f) {
                            f.isScreenshot = true;
                            f.width = 1170;
                            f.height = 2532;
                        }));
    return out;
}

} // namespace mv::test::declutter_items
