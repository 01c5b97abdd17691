// The declutter controller over the real scan: scans, cancel, failures, the saved
// summary, "not clutter", and deletes into the real Trash.

#include "scan_rig.h"
#include "tree.h"

#include "app/services/explorer/cancel_token.h"
#include "app/state/common/app_providers.h"
#include "app/state/declutter/declutter_controller.h"
#include "mv_test/async.h"
#include "mv_test/b3sum.h"
#include "mv_test/log_lines.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <functional>

using namespace mv;
using namespace mv::test;
using namespace mv::declutter;
namespace fx = mv::test::fixture;

namespace {

// The controller in its own container, over a scan rig.
struct ControllerRig {
    // Preferences are set before make(), because make() copies the store into the summary
    // provider's override; the other way round the provider would read an empty, default-made
    // store.
    explicit ControllerRig(bool withFixture = true) : scan(withFixture) {
        preferences = PreferenceStore(scan.dir.filePath(QStringLiteral("config/murnavelle.conf")));
        make();
    }
    // Builds a fresh container and controller over the same library and database. A test that
    // swaps `preferences` has to call this again: the override below keeps the store it was given,
    // not the rig's member.
    void make() {
        container = std::make_unique<ProviderContainer>();
        MediaLibrary *media = scan.media.get();
        container->overrideWith(albumsProvider, [media](ProviderContainer &) { return makeAlbumsProvider(*media); });
        const PreferenceStore store = preferences;
        container->overrideWith(declutterSummaryProvider,
                                [store](ProviderContainer &) { return makeDeclutterSummaryProvider(store); });
        controller = std::make_unique<DeclutterController>(*container, *scan.media, *scan.database, preferences,
                                                           scan.engine.appMessenger());
    }
    const DeclutterState &state() const { return controller->state(); }
    // Goes through the provider, so after a preference is changed behind the controller's back the
    // provider must be invalidated before this shows it. savedBytes() reads the store directly and
    // needs no such step.
    std::optional<DeclutterSummary> summary() {
        return runSync(container->read(declutterSummaryProvider).future());
    }
    std::optional<qint64> savedBytes() {
        return runSync(preferences.getInt(QString::fromLatin1(DeclutterController::kBytesKey)));
    }
    // The Trash folder is flat, so only the last part of the id counts: "raw/IMG_5.CR2" is looked
    // for as files/IMG_5.CR2.
    QString trashFile(const QString &id) const {
        return scan.dir.filePath(QStringLiteral("data/Trash/files/")) + QFileInfo(id).fileName();
    }

    // Declaration order matters: members are destroyed in reverse, so the controller goes before
    // the container, and both go before the library and database they were built on.
    ScanRig scan;
    PreferenceStore preferences;
    std::unique_ptr<ProviderContainer> container;
    std::unique_ptr<DeclutterController> controller;
};

// How long a scan of the fixture library may take before the test gives up on it: a
// bound for a hang, far above what a busy machine under a sanitizer needs.
constexpr auto kScan = std::chrono::minutes(3);

// Moves the modification time 100000 seconds ahead and leaves the contents and access time alone,
// so the file looks changed though its picture is the same. A failed ASSERT leaves only this
// helper; the calling test goes on. The index learns of the new time at the next reindex().
void touchLater(const QString &path) {
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    struct utimbuf times {st.st_atime, st.st_mtime + 100000};
    ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
}

// Asks each category's list, which is what a screen would show. The tests also use the result's
// own items() map, where an id can be looked up without regard to category.
bool listed(const DeclutterResult &r, const QString &id) {
    for (const auto category : kDeclutterCategories) {
        for (const LibraryItem &item : items(category, r)) {
            if (item.id() == id)
                return true;
        }
    }
    return false;
}

// Runs the sqlite3 tool on the database file, so it sees what was really written and not what the
// program holds in memory. Quotes in the id are doubled for SQL; the table name goes in as it is.
// The answer is text, hence the comparison with "0".
QString sqliteCount(const QString &db, const QString &table, const QString &id) {
    return QString::fromUtf8(MediaMaker::run(QStringLiteral("sqlite3"),
                                             {db, QStringLiteral("SELECT count(*) FROM %1 WHERE asset_id = '%2'")
                                                      .arg(table, QString(id).replace(u'\'', QStringLiteral("''")))}))
        .trimmed();
}

} // namespace

// The blocks share one rig and build on each other: the result of the first full scan is kept as
// `first`, and both the cancelled and the failed scan must end with that same result.
TEST(DeclutterController, ScanCancelAndFailures) {
    ControllerRig rig;
    {
        SCOPED_TRACE("cancel before any scan");
        rig.controller->cancel();
        EXPECT_FALSE(rig.state().scanning);
        EXPECT_FALSE(rig.state().result);
    }
    {
        SCOPED_TRACE("two quick scans: one runs");
        // A QCoro task starts running when it is called, so the first scan has already marked the
        // state as scanning when the second call is made.
        QCoro::Task<> first = rig.controller->scan();
        QCoro::Task<> second = rig.controller->scan();
        // The second call is awaited first on purpose. It must return while the first is still at
        // work, which the next line checks; had it waited for the running scan, `scanning` would
        // be false by then.
        runSync(std::move(second), kScan);
        EXPECT_TRUE(rig.state().scanning);
        runSync(std::move(first), kScan);
        // One request for access means that the second call never reached the library.
        EXPECT_EQ(rig.scan.counting->permissionRequests, 1);
        ASSERT_TRUE(rig.state().result);
        EXPECT_FALSE(rig.state().scanning);
        EXPECT_FALSE(rig.state().error);
        ASSERT_TRUE(rig.summary());
        EXPECT_EQ(rig.summary()->bytes, rig.state().result->reclaimableBytes());
    }
    // A copy, since the controller's state is replaced by the scans that follow.
    const DeclutterResult first = *rig.state().result;
    {
        SCOPED_TRACE("no progress after cancel; the old result comes back");
        // Gives the next scan a changed photo to look at, so that it has thumbnail work during
        // which it can be held and cancelled.
        touchLater(rig.scan.path(fx::photo(70)));
        rig.scan.reindex();
        Latch hold;
        rig.scan.counting->hold = &hold;
        int progressAfterCancel = 0;
        bool cancelled = false;
        // The watch reads this block's locals: it goes with them.
        struct Watch {
            QMetaObject::Connection connection;
            ~Watch() { QObject::disconnect(connection); }
        } watch{QObject::connect(rig.controller.get(), &ProviderBase::changed, [&] {
            // Counts changes that still show progress once cancel() has returned. The flag is set
            // after that call, so a change sent from inside cancel() itself is not counted.
            if (cancelled && rig.state().scanning && rig.state().progress)
                ++progressAfterCancel;
        })};
        QCoro::Task<> scanning = rig.controller->scan();
        auto started = [&] { return rig.scan.counting->thumbnails > 0; };
        // The condition is passed as an argument, not captured: a coroutine copies its parameters
        // into its own frame, while captures live in the lambda object and end with it.
        runSync([](std::function<bool()> ready) -> QCoro::Task<> {
            while (!ready())
                {
                QCoro::Task<> pause = Clock::system().sleep(std::chrono::milliseconds(5));
                co_await std::move(pause);
            }
        }(started), kScan);
        // The order is the point of this block: cancel while the library is held, start counting,
        // then let the held work go on. Opening the latch first could let the scan finish before
        // it was cancelled, and awaiting the scan before opening it would wait on the latch.
        rig.controller->cancel();
        cancelled = true;
        hold.open();
        runSync(std::move(scanning), kScan);
        // The latch is a local of this block and the library outlives it, so the pointer is
        // cleared before the next scan can use it.
        rig.scan.counting->hold = nullptr;
        EXPECT_EQ(progressAfterCancel, 0);
        EXPECT_FALSE(rig.state().scanning);
        ASSERT_TRUE(rig.state().result);
        EXPECT_EQ(*rig.state().result, first);
        EXPECT_FALSE(rig.state().error);
    }
    {
        SCOPED_TRACE("no access: the error, the old result kept");
        // With the library folder renamed away the scan finds nothing it may read. The error and
        // the old result are then both present in the state, so a screen can show the one without
        // losing the other.
        ASSERT_TRUE(QDir().rename(rig.scan.root, rig.scan.root + QStringLiteral(".away")));
        runSync(rig.controller->scan(), kScan);
        EXPECT_TRUE(rig.state().noAccess());
        EXPECT_EQ(rig.state().errorText(), DeclutterNoAccess::text());
        ASSERT_TRUE(rig.state().result);
        EXPECT_EQ(*rig.state().result, first);
        EXPECT_TRUE(logLines(QStringLiteral("declutter")).contains(QStringLiteral("WARN scan failed: ") + DeclutterNoAccess::text()));
        ASSERT_TRUE(QDir().rename(rig.scan.root + QStringLiteral(".away"), rig.scan.root));
    }
}

TEST(DeclutterController, SummaryKeys) {
    ControllerRig rig(false);
    const QString bytes = QString::fromLatin1(DeclutterController::kBytesKey);
    const QString at = QString::fromLatin1(DeclutterController::kAtKey);
    EXPECT_FALSE(rig.summary());
    // The summary needs both keys. Bytes alone gives none, the time alone gives none, and only the
    // two together give 1234.
    runSync(rig.preferences.setInt(bytes, 1234));
    rig.container->read(declutterSummaryProvider).invalidate();
    EXPECT_FALSE(rig.summary());
    runSync(rig.preferences.remove(bytes));
    runSync(rig.preferences.setInt(at, 99));
    rig.container->read(declutterSummaryProvider).invalidate();
    EXPECT_FALSE(rig.summary());
    // The time stored above, 99, is still there, so this write completes the pair.
    runSync(rig.preferences.setInt(bytes, 1234));
    rig.container->read(declutterSummaryProvider).invalidate();
    ASSERT_TRUE(rig.summary());
    EXPECT_EQ(rig.summary()->bytes, 1234);

    // A preference folder that cannot be made: logged, the result shown all the same.
    MediaMaker::write(rig.scan.dir.filePath(QStringLiteral("plain")), "a file");
    // "plain" is an ordinary file, so no folder can be made beneath it and every save to this path
    // fails.
    rig.preferences = PreferenceStore(rig.scan.dir.filePath(QStringLiteral("plain/config/murnavelle.conf")));
    rig.make();
    // Empties the log so that the count below covers this scan alone. One warning is expected for
    // the whole summary, although it is made of two keys.
    Log::instance().clear();
    runSync(rig.controller->scan(), kScan);
    EXPECT_TRUE(rig.state().result);
    EXPECT_FALSE(rig.state().error);
    EXPECT_EQ(logMessages(QStringLiteral("declutter"), LogLevel::warn)
                  .filter(QStringLiteral("could not save the summary: "))
                  .size(),
              1);
}

TEST(DeclutterController, NotClutter) {
    ControllerRig rig;
    runSync(rig.controller->scan(), kScan);
    const QString id = fx::copyOf(3);
    ASSERT_TRUE(listed(*rig.state().result, id));
    // Takes the id out of the present result at once, without a new scan, and the saved total must
    // follow it. The scan after that shows that the mark was stored and not just applied to the
    // result in memory.
    runSync(rig.controller->notClutter({id}));
    EXPECT_FALSE(listed(*rig.state().result, id));
    EXPECT_EQ(*rig.savedBytes(), rig.state().result->reclaimableBytes());
    runSync(rig.controller->scan(), kScan);
    EXPECT_FALSE(rig.state().result->items().contains(id));
    // Still looked at when it changes.
    const std::int64_t before = rig.scan.rows()[id].modified;
    touchLater(rig.scan.path(id));
    rig.scan.reindex();
    // Cleared so that the list holds just what the next scan asks for. It must be this one id:
    // unchanged photos are not looked at again, and a marked one is not skipped when its file
    // changes.
    rig.scan.counting->thumbnailIds.clear();
    runSync(rig.controller->scan(), kScan);
    EXPECT_EQ(rig.scan.counting->thumbnailIds, QStringList{id});
    // The stored row has taken the new modification time, yet the mark survived the update.
    EXPECT_GT(rig.scan.rows()[id].modified, before);
    EXPECT_FALSE(rig.state().result->items().contains(id));
}

TEST(DeclutterController, DeleteMovesToTheTrash) {
    ControllerRig rig;
    runSync(rig.controller->scan(), kScan);
    // Keeps the album list watched, so that a refresh caused by a delete shows up as another run.
    // The number of runs is noted before the first delete.
    Watch<FutureProvider<QList<photolib::Album>>> albums = rig.container->watch(albumsProvider);
    runSync(albums->future());
    const int albumReads = albums->runs();

    {
        SCOPED_TRACE("an extra");
        const QString id = fx::copyOf(5);
        // Taken before the delete, while the file is still in the library; the same digest in the
        // Trash shows that the file was moved whole.
        const QString digest = b3sum(rig.scan.path(id));
        const QStringList answer = runSync(rig.controller->deleteAssets({id}));
        EXPECT_EQ(answer, QStringList{id});
        EXPECT_FALSE(QFile::exists(rig.scan.path(id)));
        EXPECT_EQ(b3sum(rig.trashFile(id)), digest);
        // The desktop Trash keeps a record beside each file, which a file manager needs to put it
        // back.
        EXPECT_TRUE(QFile::exists(rig.scan.dir.filePath(QStringLiteral("data/Trash/info/")) +
                                  QFileInfo(id).fileName() + QStringLiteral(".trashinfo")));
        EXPECT_EQ(sqliteCount(rig.scan.dbPath(), QStringLiteral("asset_analysis"), id), QStringLiteral("0"));
        EXPECT_FALSE(rig.state().result->items().contains(id));
        EXPECT_GT(albums->runs(), albumReads);
        EXPECT_EQ(*rig.savedBytes(), rig.state().result->reclaimableBytes());
    }
    {
        SCOPED_TRACE("the RAW+JPEG pair");
        // One id is asked for and one is answered, but two files move: the photo and its RAW
        // companion.
        const QStringList answer = runSync(rig.controller->deleteAssets({fx::kRawJpeg}));
        EXPECT_EQ(answer, QStringList{fx::kRawJpeg});
        EXPECT_TRUE(QFile::exists(rig.trashFile(fx::kRawJpeg)));
        EXPECT_TRUE(QFile::exists(rig.trashFile(QStringLiteral("raw/IMG_5.CR2"))));
        EXPECT_FALSE(QFile::exists(rig.scan.path(QStringLiteral("raw/IMG_5.CR2"))));
    }
    {
        SCOPED_TRACE("an extra rewritten after the scan");
        const QString id = fx::copyOf(6);
        // Here the index is brought up to date after the rewrite, so the index knows the new file
        // and only the scan result is old. The delete must refuse it, answer with an empty list
        // and leave the item in the result.
        MediaMaker::run(QStringLiteral("cp"), {rig.scan.path(fx::photo(70)), rig.scan.path(id)});
        rig.scan.reindex();
        EXPECT_TRUE(runSync(rig.controller->deleteAssets({id})).isEmpty());
        EXPECT_TRUE(QFile::exists(rig.scan.path(id)));
        EXPECT_TRUE(rig.state().result->items().contains(id));
    }
    {
        SCOPED_TRACE("an id not in the result is still asked");
        ASSERT_FALSE(rig.state().result->items().contains(fx::kLink));
        EXPECT_EQ(runSync(rig.controller->deleteAssets({fx::kLink})), QStringList{fx::kLink});
        EXPECT_FALSE(QFile::exists(rig.scan.path(fx::kLink)));
    }
    {
        SCOPED_TRACE("no usable Trash");
        MediaMaker::write(rig.scan.dir.filePath(QStringLiteral("plain")), "a file");
        // Both variables point beneath an ordinary file, so neither the data folder nor the
        // fallback under the home folder can be made. They hold for the whole process, so a block
        // added after this one would have no Trash either.
        qputenv("XDG_DATA_HOME", rig.scan.dir.filePath(QStringLiteral("plain/data")).toUtf8());
        qputenv("HOME", rig.scan.dir.filePath(QStringLiteral("plain/home")).toUtf8());
        // A delete that fails must leave no trace: the result, the analysis rows and the saved
        // total are all compared with their state before it.
        const DeclutterResult before = *rig.state().result;
        const auto rowsBefore = rig.scan.rows();
        const auto savedBefore = rig.savedBytes();
        const QString id = fx::copyOf(7);
        EXPECT_TRUE(runSync(rig.controller->deleteAssets({id, fx::copyOf(8)})).isEmpty());
        EXPECT_TRUE(QFile::exists(rig.scan.path(id)));
        EXPECT_TRUE(QFile::exists(rig.scan.path(fx::copyOf(8))));
        EXPECT_EQ(*rig.state().result, before);
        EXPECT_EQ(rig.scan.rows(), rowsBefore);
        EXPECT_EQ(rig.savedBytes(), savedBefore);
    }
}

TEST(DeclutterController, DeleteAndMarkDuringAHeldScan) {
    // Both endings could bring the handled ids back: a cancelled scan by restoring the result it
    // started from, a finished one by publishing what it gathered before the delete.
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "finished");
        ControllerRig rig;
        runSync(rig.controller->scan(), kScan);
        const QString deleted = fx::copyOf(9);
        const QString marked = fx::copyOf(10);
        touchLater(rig.scan.path(fx::photo(71)));
        rig.scan.reindex();
        Latch hold;
        rig.scan.counting->hold = &hold;
        QCoro::Task<> scanning = rig.controller->scan();
        runSync([](CountingLibrary *lib) -> QCoro::Task<> {
            while (lib->thumbnails == 0)
                {
                QCoro::Task<> pause = Clock::system().sleep(std::chrono::milliseconds(5));
                co_await std::move(pause);
            }
        }(rig.scan.counting.get()), kScan);
        // Both calls must complete while the scan is held at the latch; the check on `scanning`
        // after them shows that neither waited for it nor ended it.
        EXPECT_EQ(runSync(rig.controller->deleteAssets({deleted})), QStringList{deleted});
        runSync(rig.controller->notClutter({marked}));
        EXPECT_TRUE(rig.state().scanning);
        if (cancel)
            rig.controller->cancel();
        hold.open();
        runSync(std::move(scanning), kScan);
        ASSERT_TRUE(rig.state().result);
        EXPECT_FALSE(rig.state().result->items().contains(deleted));
        EXPECT_FALSE(rig.state().result->items().contains(marked));
        // Only the deleted id must leave the assets too. The marked photo is still in the library,
        // so nothing is asked about its asset.
        EXPECT_FALSE(rig.state().result->assets().contains(deleted));
        EXPECT_EQ(*rig.savedBytes(), rig.state().result->reclaimableBytes());
    }
}

TEST(DeclutterController, ARewriteTheIndexHasNotSeenIsNotDeleted) {
    ControllerRig rig;
    runSync(rig.controller->scan(), kScan);
    // The library's index is not brought up to date after the changes: the watcher
    // has not caught up yet.
    struct Row {
        const char *name;
        QString id;
        // Receives the path of the row's own file. The RAW and Live rows ignore it and change a
        // companion file instead, leaving the file named by the id as it was.
        std::function<void(const QString &path)> change;
        bool deleted;
    };
    const QString other = rig.scan.path(fx::photo(70));
    const Row rows[] = {
        {"unchanged", fx::copyOf(11), [](const QString &) {}, true},
        {"rewritten with another picture", fx::copyOf(12),
         [&](const QString &path) { MediaMaker::run(QStringLiteral("cp"), {other, path}); }, false},
        {"rewritten keeping its size and times", fx::copyOf(13),
         [](const QString &path) {
             const QByteArray native = QFile::encodeName(path);
             struct stat st {};
             ASSERT_EQ(::stat(native.constData(), &st), 0);
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             const QByteArray bytes = file.readAll();
             // Reading left the position at the end, so without the seek the write would append
             // and change the size. XOR with 0x55 is sure to alter the byte, for example 0x00 to
             // 0x55.
             ASSERT_TRUE(file.seek(bytes.size() / 2));
             file.write(QByteArray(1, char(bytes[bytes.size() / 2] ^ 0x55)));
             // Closed before the times are put back: a buffered write reaching the disk later
             // would set a new modification time. Size and both times then match the scan, and the
             // contents differ.
             file.close();
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, native.constData(), times, 0), 0);
         },
         false},
        {"gone", fx::copyOf(14), [](const QString &path) { QFile::remove(path); }, false},
        // The delete takes an asset's other files too: each is looked at.
        {"its RAW rewritten", fx::kRawJpeg,
         [&](const QString &) {
             const QString raw = rig.scan.path(QStringLiteral("raw/IMG_5.CR2"));
             QFile file(raw);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             const QByteArray bytes = file.readAll();
             ASSERT_TRUE(file.seek(bytes.size() / 2));
             file.write(QByteArray(1, char(bytes[bytes.size() / 2] ^ 0x55)));
         },
         false},
        {"its Live video rewritten", fx::kLive,
         [&](const QString &) {
             MediaMaker::run(QStringLiteral("cp"), {rig.scan.path(fx::kClipB), rig.scan.path(QStringLiteral("live/IMG_6.MOV"))});
         },
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one scan, so each uses an id of its own, and a delete or refusal in one
        // row must leave the later ids in the result.
        ASSERT_TRUE(rig.state().result->items().contains(row.id));
        const QString path = rig.scan.path(row.id);
        row.change(path);
        // The "gone" row has no file left to hash; for it, only the empty answer and the absence
        // from the Trash are checked.
        const bool existed = QFile::exists(path);
        const QString digest = existed ? b3sum(path) : QString();
        const QStringList answer = runSync(rig.controller->deleteAssets({row.id}));
        EXPECT_EQ(answer, row.deleted ? QStringList{row.id} : QStringList{});
        if (!row.deleted && existed)
            EXPECT_EQ(b3sum(path), digest); // still there, as rewritten
        EXPECT_EQ(QFile::exists(rig.trashFile(row.id)), row.deleted);
    }
}
