#pragma once

// A photo library made with the real tools, App's folder library over it behind a
// counting decorator, the host's analysis channel in process (scriptable per method),
// a real app database and the real Trash in a private XDG_DATA_HOME.

#include "app/data/db/app_database.h"
#include "app/services/declutter/declutter_scanner.h"
#include "app/services/media/media_library.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "host/library/library_bridge.h"
#include "photolib/folder_photo_library.h"

#include "mv_test/latch.h"

#include <QHash>
#include <QSet>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace mv::test {

// Forwards to a library; counts the analysis's thumbnail requests, can make chosen
// ones throw and can hold them until a latch opens.
class CountingLibrary : public photolib::PhotoLibrary {
public:
    explicit CountingLibrary(std::shared_ptr<photolib::PhotoLibrary> inner) : m_inner(std::move(inner)) {}

    int thumbnails = 0; // for analysis
    QStringList thumbnailIds;
    int pixelThumbnails = 0; // the others
    int permissionRequests = 0;
    QSet<QString> throwing; // ids whose thumbnail request fails
    Latch *hold = nullptr;  // thumbnail requests wait for it while set
    QSet<QString> hanging;  // ids whose thumbnail request answers only once `hung` opens
    Latch hung;
    int inFlight = 0;
    int mostInFlight = 0;

    QCoro::Task<photolib::PermissionState> permissionState() override { return m_inner->permissionState(); }
    QCoro::Task<photolib::PermissionState> requestPermission() override {
        ++permissionRequests;
        return m_inner->requestPermission();
    }
    void openSettings() override {}
    void presentLimitedPicker() override {}
    QCoro::Task<QList<photolib::Album>> albums(photolib::MediaTypes types, photolib::AssetFilter filter,
                                               bool allItemsOnly) override {
        return m_inner->albums(types, filter, allItemsOnly);
    }
    QCoro::Task<qint64> assetCount(photolib::Album album) override { return m_inner->assetCount(album); }
    QCoro::Task<photolib::AssetList> assetPage(photolib::Album album, qint64 page, qint64 size) override {
        return m_inner->assetPage(album, page, size);
    }
    QCoro::Task<photolib::AssetList> assetRange(photolib::Album album, qint64 start, qint64 end) override {
        return m_inner->assetRange(album, start, end);
    }
    QCoro::Task<photolib::AssetList> assetsByIds(QStringList ids) override { return m_inner->assetsByIds(ids); }
    QCoro::Task<std::optional<QString>> originalFile(QString id) override { return m_inner->originalFile(id); }
    QCoro::Task<std::optional<QString>> currentFile(QString id) override { return m_inner->currentFile(id); }
    QCoro::Task<QList<photolib::AssetResource>> resources(QString id) override { return m_inner->resources(id); }
    QCoro::Task<QList<QList<photolib::AssetResource>>> resourcesOfEach(QStringList ids) override {
        return m_inner->resourcesOfEach(ids);
    }
    QCoro::Task<std::optional<QByteArray>> thumbnail(QString id, int width, int height, int quality) override {
        ++pixelThumbnails;
        return m_inner->thumbnail(id, width, height, quality);
    }
    QCoro::Task<std::optional<QByteArray>> analysisThumbnail(QString id, int width, int height, int quality) override;
    QCoro::Task<std::optional<QByteArray>> rendering(QString id, int width, int height, int quality) override {
        return m_inner->rendering(id, width, height, quality);
    }
    QCoro::Task<QStringList> deleteAssets(QStringList ids) override { return m_inner->deleteAssets(ids); }
    QCoro::Task<> clearCache() override { return m_inner->clearCache(); }

private:
    std::shared_ptr<photolib::PhotoLibrary> m_inner;
};

// The fixture's ids (paths below the root).
namespace fixture {
inline QString photo(int i) { return QStringLiteral("photos/p%1.jpg").arg(i, 3, 10, QLatin1Char('0')); }
inline QString copyOf(int i) { return QStringLiteral("copies/p%1 copy.jpg").arg(i, 3, 10, QLatin1Char('0')); }
inline constexpr int kPhotos = 75; // distinct pictures, an hour apart
inline constexpr int kCopies = 15; // photos 0..14 have an exact copy
const QString kLink = QStringLiteral("links/p000 link.jpg"); // hard link of copyOf(0)
const QString kQ95 = QStringLiteral("reenc/p020 q95.jpg");
const QString kQ85 = QStringLiteral("reenc/p020 q85.jpg");
const QStringList kBurst = {QStringLiteral("burst/b1.jpg"), QStringLiteral("burst/b2.jpg"),
                            QStringLiteral("burst/b3.jpg")};
const QString kBlur30 = QStringLiteral("blur/p030 blur.jpg");
const QString kBlur31 = QStringLiteral("blur/p031 blur.jpg");
const QString kScreenshot = QStringLiteral("Screenshot 2021-05-01.png");
const QString kRawJpeg = QStringLiteral("raw/IMG_5.JPG"); // exact copy of photo(40), with IMG_5.CR2
const QString kLive = QStringLiteral("live/IMG_6.JPG");   // with IMG_6.MOV
const QString kClipA = QStringLiteral("videos/clipA.mp4");
const QString kClipA2 = QStringLiteral("videos/clipA 2x.mp4");
const QString kClipB = QStringLiteral("videos/clipB.mp4");
const QString kCorrupt = QStringLiteral("photos/corrupt.jpg");
inline constexpr int kPhotoAssets = kPhotos + kCopies + 2 + 3 + 2 + 1 + 1 + 1 + 1; // the link is dropped later
} // namespace fixture

struct ScanRig {
    // Handles a call itself (true) or leaves it to the bridge (false).
    using Script = std::function<bool(const MethodCall &, const MethodResult &)>;

    QTemporaryDir dir;
    QString root;
    QString cache;
    Engine engine;
    std::shared_ptr<photolib::FolderPhotoLibrary> appLibrary;
    std::shared_ptr<CountingLibrary> counting;
    std::unique_ptr<MediaLibrary> media;
    std::shared_ptr<photolib::FolderPhotoLibrary> hostLibrary;
    std::shared_ptr<host::LibraryBridge> bridge;
    std::unique_ptr<MethodChannel> hostChannel;
    std::unique_ptr<AppDatabase> database;
    std::unique_ptr<declutter::DeclutterScanner> scanner;
    bool bridgeOn = true;
    Script script;
    QHash<QString, int> calls; // per channel method

    // A copy of the fixture (made once per program) as the library.
    explicit ScanRig(bool withFixture = true);
    ~ScanRig();

    QString path(const QString &id) const { return root + u'/' + id; }
    // App's library reads the tree again (as after its change notice).
    void reindex();
    QString dbPath() const { return dir.filePath(QStringLiteral("murnavelle.db")); }
    QHash<QString, AssetAnalysis> rows();
    // Runs one scan to the end.
    declutter::DeclutterResult scan(std::shared_ptr<CancelToken> token = nullptr,
                                    declutter::DeclutterScanner::Progress progress = {});
};

// Makes the fixture library once per program and answers its folder.
QString fixtureFolder();

} // namespace mv::test
