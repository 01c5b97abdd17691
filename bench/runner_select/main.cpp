// What an automatic-transfer rule's run selects before it starts a job: the all-items
// album, every asset in it, the ids already sent to the destination, and the assets
// left. Measured against `MediaLibrary::allAssetsIn` alone on the same library: the
// selection may cost at most twice the listing (bar 2), since it runs on App's event
// loop, where a query per asset or a quadratic filter would stall the screens.
//
// 20,000 indexed assets (empty files index fast and still make rows), 15,000 of them
// recorded as sent; each figure is the best of eleven runs.
#include "bench_util.h"

#include "app/data/db/app_database.h"
#include "app/data/db/sql.h"
#include "app/services/auto/auto_transfer_runner.h"
#include "app/services/media/media_library.h"
#include "app/services/transfer/transfer_services.h"
#include "photolib/folder_photo_library.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <limits>

using namespace mv::photolib;
using mv::bench::report;

namespace {
double seconds(QElapsedTimer &t) { return t.nsecsElapsed() / 1e9; }
} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int assetsWanted = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int sentWanted = argc > 2 ? std::atoi(argv[2]) : 15000;
    const int rounds = 11;
    bool ok = true;
    QTemporaryDir dir;

    const QString root = dir.path() + QStringLiteral("/Pictures");
    for (int i = 0; i < assetsWanted; ++i) {
        const QString folder = root + QStringLiteral("/d%1").arg(i / 1000, 3, 10, QChar(u'0'));
        if (i % 1000 == 0)
            QDir().mkpath(folder);
        QFile out(folder + QStringLiteral("/IMG_%1.jpg").arg(i, 6, 10, QChar(u'0')));
        out.open(QIODevice::WriteOnly);
    }
    FolderPhotoLibrary::Options options;
    options.root = root;
    options.cacheDir = dir.path() + QStringLiteral("/cache");
    options.watch = false;
    auto library = std::make_shared<FolderPhotoLibrary>(options);
    mv::bench::runSync(library->reindex());
    mv::MediaLibrary media(library);
    mv::bench::runSync(media.requestPermission());

    // The ids of the all-items album, 15,000 of them recorded as sent in one batch.
    const std::optional<Album> album = mv::bench::runSync(media.recentsAlbum(true));
    if (!album) {
        std::printf("!! the library lists no album\n");
        return 1;
    }
    const AssetList all = mv::bench::runSync(media.allAssetsIn(*album));
    if (all.size() != assetsWanted) {
        std::printf("!! %zd assets indexed, %d wanted\n", static_cast<ssize_t>(all.size()), assetsWanted);
        return 1;
    }
    mv::AppDatabase database(dir.path() + QStringLiteral("/murnavelle.db"));
    QStringList sentIds;
    for (int i = 0; i < sentWanted; ++i)
        sentIds << all[(i * 4 / 3) % all.size()]->id; // spread over the whole album
    {
        auto db = mv::bench::runSync(database.db());
        mv::bench::runSync(db->transaction([sentIds](mv::sql::Connection &c) {
            for (const QString &id : sentIds)
                // Recorded now, after the files were made: the records cover them.
                c.execute(QStringLiteral("INSERT OR REPLACE INTO transferred (target_id, asset_id, transferred_at) "
                                         "VALUES (?, ?, ?)"),
                          {QStringLiteral("t1"), id, QDateTime::currentMSecsSinceEpoch()});
            return 0;
        }));
    }
    const int sentCount = static_cast<int>(mv::bench::runSync(database.countTransferred(QStringLiteral("t1"))));
    std::printf("runner_select: %d assets, %d recorded as sent\n", assetsWanted, sentCount);

    mv::AppDatabaseRecords records(database);
    const mv::TransferTarget target(QStringLiteral("t1"));
    double listing = std::numeric_limits<double>::max();
    double selecting = std::numeric_limits<double>::max();
    double finding = std::numeric_limits<double>::max();
    double reading = std::numeric_limits<double>::max();
    qsizetype kept = 0;
    QElapsedTimer t;
    for (int round = 0; round < rounds; ++round) {
        t.restart();
        const AssetList listed = mv::bench::runSync(media.allAssetsIn(*album));
        listing = std::min(listing, seconds(t));
        t.restart();
        const mv::UnsentSelection selection = mv::bench::runSync(mv::selectUnsent(media, records, target));
        selecting = std::min(selecting, seconds(t));
        kept = selection.assets.size();
        t.restart();
        mv::bench::runSync(media.recentsAlbum(true));
        finding = std::min(finding, seconds(t));
        t.restart();
        mv::bench::runSync(records.sentRecords(QStringLiteral("t1")));
        reading = std::min(reading, seconds(t));
        if (listed.size() != assetsWanted)
            ok = false;
    }
    std::printf("%-48s %10.3f s\n", "  of which: finding the all-items album", finding);
    std::printf("%-48s %10.3f s\n", "  of which: reading the sent ids", reading);
    ok &= report("runner selection vs allAssetsIn alone", selecting, listing, 2.0);
    const qsizetype expectedKept = assetsWanted - sentCount;
    if (kept != expectedKept) {
        std::printf("!! the selection kept %zd assets, %zd expected\n", static_cast<ssize_t>(kept),
                    static_cast<ssize_t>(expectedKept));
        ok = false;
    }
    std::printf("runner_select: %s\n", ok ? "all bars met" : "a bar was missed");
    return ok ? 0 : 1;
}
