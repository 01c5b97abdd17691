/*
 * Checks the library's plain value rules, then a fake library that keeps its albums and assets in
 * memory. The value tests call free functions and Asset methods directly, so they need no library
 * and no files on disk. The last test fills the fake first, then drives its asynchronous calls
 * through runSync, which hands back each result; its steps share one library, so the count after
 * the delete depends on that delete.
 */
#include "photolib/asset_filter.h"
#include "photolib/imaging.h"
#include "photolib/media_files.h"
#include "mv_test/async.h"
#include "mv_test/fake_photo_library.h"

#include <gtest/gtest.h>

using namespace mv::photolib;
using mv::test::runSync;

TEST(PhotoLibraryValues, FilterAndOrder) {
    Asset a;
    a.type = AssetType::video;
    a.width = 100;
    a.height = 100;
    // One microsecond short of 86,401 s still passes and 86,401 s does not, so a video of a day
    // plus a fraction of a second is let in.
    a.durationUs = 86'400'999'999;
    const AssetFilter f;
    EXPECT_TRUE(assetPasses(a, MediaTypes::imagesAndVideos, f));
    EXPECT_FALSE(assetPasses(a, MediaTypes::images, f));
    a.durationUs = 86'401'000'000;
    EXPECT_FALSE(assetPasses(a, MediaTypes::videos, f));
    // The duration goes back in range so that the width alone can cause the refusal.
    a.durationUs = 0;
    a.width = 100001;
    EXPECT_FALSE(assetPasses(a, MediaTypes::videos, f));
    a.type = AssetType::audio;
    a.width = 10;
    EXPECT_FALSE(assetPasses(a, MediaTypes::imagesAndVideos, f));

    Asset x, y;
    x.id = QStringLiteral("b");
    y.id = QStringLiteral("a");
    // With equal creation times the id decides, and "a" comes before "b".
    x.createdUs = y.createdUs = 5;
    EXPECT_TRUE(newerFirst(y, x));
    x.createdUs = 6;
    EXPECT_TRUE(newerFirst(x, y));
}

TEST(PhotoLibraryValues, OrientationSwapsDisplayedSides) {
    Asset a;
    a.width = 4032;
    a.height = 3024;
    // Orientations 5 to 8 include a quarter turn, so the stored height, 3024, becomes the
    // displayed width.
    for (int o = 1; o <= 8; ++o) {
        a.orientation = o;
        EXPECT_EQ(a.displayWidth(), o >= 5 ? 3024 : 4032) << o;
    }
}

TEST(PhotoLibraryValues, FileNamesAndIds) {
    struct Case {
        const char *name;
        const char *ext;
        FileClass cls;
    };
    // Only the last suffix counts, in lower case, and a leading dot starts no extension.
    for (const Case &c : {Case{"IMG_1.JPG", "jpg", FileClass::photo}, Case{".jpg", "", FileClass::none},
                          Case{"a.CR3", "cr3", FileClass::raw}, Case{"clip.M4V", "m4v", FileClass::video},
                          Case{"x.jpg.xmp", "xmp", FileClass::sidecar}, Case{"noext", "", FileClass::none},
                          Case{"doc.txt", "txt", FileClass::none}}) {
        EXPECT_EQ(extensionOf(QString::fromLatin1(c.name)), QString::fromLatin1(c.ext)) << c.name;
        EXPECT_EQ(classifyFile(QString::fromLatin1(c.name)), c.cls) << c.name;
        EXPECT_EQ(classifyNative(c.name), c.cls) << c.name;
    }
    // The lone byte e9 is not valid UTF-8; it does no harm in the stem but spoils the extension.
    EXPECT_EQ(classifyNative("caf\xe9.JPG"), FileClass::photo);
    EXPECT_EQ(classifyNative("a.jp\xe9"), FileClass::none);
    EXPECT_EQ(resolveId("/r", QStringLiteral("a/b.jpg")), QByteArray("/r/a/b.jpg"));
    EXPECT_EQ(resolveId("/", QStringLiteral("a/b.jpg")), QByteArray("/a/b.jpg"));
    EXPECT_EQ(resolveId("/r", QStringLiteral("a/new\nline\x01.jpg")), QByteArray("/r/a/new\nline\x01.jpg"));
    // A byte that is not UTF-8 travels in an id as 0xDC00 plus its value, so 0xDCFF turns back
    // into ff.
    EXPECT_EQ(resolveId("/r", QStringLiteral("d") + QChar(0xDCFF) + QStringLiteral("/x.jpg")), QByteArray("/r/d\xff/x.jpg"));
    for (const QString &bad : {QStringLiteral("a/../b.jpg"), QStringLiteral("/r/b.jpg"), QStringLiteral("a//b.jpg"),
                               QStringLiteral("a/.b.jpg"), QStringLiteral("b.jpg/"), QString(),
                               QStringLiteral("a") + QChar(0) + QStringLiteral(".jpg"),
                               QStringLiteral("a") + QChar(0xD800) + QStringLiteral(".jpg")})
        EXPECT_FALSE(resolveId("/r", bad)) << bad.toStdString();
}

TEST(PhotoLibraryValues, FitRules) {
    using imaging::fitWithin;
    EXPECT_EQ(fitWithin(QSize(4032, 3024), 2048), QSize(2048, 1536));
    EXPECT_EQ(fitWithin(QSize(3024, 4032), 1280), QSize(960, 1280));
    EXPECT_EQ(fitWithin(QSize(1000, 800), 1280), QSize(1000, 800));
    EXPECT_EQ(fitWithin(QSize(3001, 3001), 1000), QSize(1000, 1000));
    // A limit of 0 means no limit.
    EXPECT_EQ(fitWithin(QSize(4032, 3024), 0), QSize(4032, 3024));
    // 333 × 640 / 1001 is 212.9, which rounds to 213.
    EXPECT_EQ(fitWithin(QSize(1001, 333), 640), QSize(640, 213));
    // The tighter side rules: 30/60 is less than 30/40, so both sides are halved.
    EXPECT_EQ(imaging::fitInBox(QSize(60, 40), QSize(30, 30)), QSize(30, 20));
    EXPECT_EQ(imaging::fitInBox(QSize(10, 5), QSize(300, 300)), QSize(10, 5));
}

TEST(FakePhotoLibrary, PagesDeletesAndRenders) {
    FakePhotoLibrary lib;
    lib.addAlbum(QStringLiteral("all"), QStringLiteral("All"), true);
    for (int i = 0; i < 5; ++i) {
        Asset a;
        a.id = QString::number(i);
        a.type = AssetType::image;
        a.createdUs = i;
        lib.addAsset(a);
    }
    const Album all = runSync(lib.albums(MediaTypes::imagesAndVideos, AssetFilter{}, true)).first();
    // Newest first gives 4, 3, 2, 1, 0, so page 1 of two starts at "2".
    EXPECT_EQ(runSync(lib.assetPage(all, 1, 2)).first()->id, QStringLiteral("2"));
    // Multiplying this page number by the page size would overflow qint64; the answer must still
    // be an empty page.
    EXPECT_TRUE(runSync(lib.assetPage(all, std::numeric_limits<qint64>::max(), 2)).isEmpty());
    // Only ids that were really deleted come back; "9" was never added.
    EXPECT_EQ(runSync(lib.deleteAssets({"1", "9"})), QStringList{"1"});
    EXPECT_EQ(runSync(lib.assetCount(all)), 4);
    lib.setRenderer([](const Asset &, int w, int h, int) { return QByteArray::number(w * h); });
    EXPECT_EQ(runSync(lib.rendering(QStringLiteral("0"), 3, 4, 92)), QByteArray("12"));
    EXPECT_EQ(lib.renderCalls().size(), 1);
}
