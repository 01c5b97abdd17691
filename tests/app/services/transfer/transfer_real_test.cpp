// The engine with real parts: a folder photo library of generated JPEGs, the asset
// preparation, a local folder destination and a temporary app database.

#include "app/core/log.h"
#include "app/data/db/app_database.h"
#include "app/data/db/sql.h"
#include "app/services/media/media_library.h"
#include "app/services/media/media_processor.h"
#include "app/services/transfer/transfer_engine.h"
#include "app/services/transport/local_folder_transport.h"
#include "photolib/folder_photo_library.h"
#include "photolib/native_name.h"
#include "app/core/name_chars.h"
#include "mv_test/transfer_fakes.h"

#include "mv_test/async.h"
#include "mv_test/b3sum.h"
#include "mv_test/program_temp_dir.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv {
namespace {

// Every patched copy starts from this exact text. A replacement date must have the same 19
// characters, because the bytes are swapped inside a finished JPEG and another length would shift
// everything behind them.
const QByteArray kBaseDate = "2024:01:15 12:00:00";

// A JPEG with an EXIF date, made once; copies get other dates by patching its bytes.
const QByteArray &baseJpeg(const QString &scratch) {
    // Filled by the first call and kept for the whole process. Later calls ignore their scratch
    // folder, so the bytes outlive the temporary directory of the test that made them.
    static QByteArray bytes;
    if (bytes.isEmpty()) {
        const QString path = scratch + QStringLiteral("/base.jpg");
        test::MediaMaker::image(path, 64, 48);
        test::MediaMaker::dated(path, QString::fromLatin1(kBaseDate));
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("base JPEG not made");
        bytes = file.readAll();
        // A replace that finds nothing changes nothing, so without this check every copy would
        // quietly keep one date and identical bytes.
        if (!bytes.contains(kBaseDate))
            throw std::runtime_error("base JPEG has no date");
    }
    return bytes;
}

// Works on its own copy of the cached bytes, so the base stays as it was. Files given different
// dates also differ in content, which lets the tests tell by digest whose copy they are looking
// at.
void writeDated(const QString &scratch, const QString &path, const QByteArray &date) {
    QByteArray bytes = baseJpeg(scratch);
    bytes.replace(kBaseDate, date);
    test::MediaMaker::write(path, bytes);
}

using test::b3sums;

// Answers exists only after a pause, so that concurrent name searches overlap.
class SlowExistsTransport : public Transport {
public:
    // The base class is initialised before the member, so the target is read while `inner` still
    // owns the transport; only then is it moved away.
    explicit SlowExistsTransport(std::unique_ptr<Transport> inner)
        : Transport(inner->target()), m_inner(std::move(inner)) {}
    QCoro::Task<Result<void>> connect() override { return m_inner->connect(); }
    QCoro::Task<Result<QString>> test() override { return m_inner->test(); }
    QCoro::Task<bool> exists(QString path) override {
        // The wait suspends this search and lets the other workers' searches run. The lookup comes
        // after it, so the answer describes the folder as it is once the pause is over.
        QCoro::Task<> pausing = QCoro::sleepFor(std::chrono::milliseconds(15));
        co_await pausing;
        QCoro::Task<bool> looking = m_inner->exists(std::move(path));
        const bool found = co_await looking;
        co_return found;
    }
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override {
        return m_inner->upload(std::move(request), std::move(onProgress));
    }
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override {
        return m_inner->verify(std::move(path), std::move(remote), std::move(input));
    }
    QCoro::Task<> close() override { return m_inner->close(); }

private:
    std::unique_ptr<Transport> m_inner;
};

class FolderTransports : public TransportFactory {
public:
    // Read at each build, so a test sets it before it starts the run that should use it.
    bool slowExists = false;
    std::unique_ptr<Transport> build(const TransferTarget &target) override {
        const QString folder = target.basePath();
        // The resolver ignores the target it is handed and answers with the base path copied here.
        auto transport = std::make_unique<LocalFolderTransport>(
            target, [folder](TransferTarget) -> QCoro::Task<std::optional<QString>> { co_return folder; });
        if (slowExists)
            return std::make_unique<SlowExistsTransport>(std::move(transport));
        return transport;
    }
};

// Each test gets its own directory, database, transports and notifier, while the home folder is
// shared by the suite. A test calls openLibrary first, then makeEngine, which builds on the
// library opened last, and then run, once or several times on the same engine.
class TransferRealTest : public ::testing::Test {
protected:
    // Runs once, before the suite's first test, and is not repeated between tests. Whatever one
    // pass puts into the Trash is therefore still there for the next, and counts of it have to be
    // taken as differences.
    static void SetUpTestSuite() {
        // The Trash and every other per-user folder inside the test's own home.
        s_home = new test::ProgramTempDir;
        qputenv("HOME", s_home->path().toUtf8());
        qputenv("XDG_DATA_HOME", (s_home->path() + QStringLiteral("/share")).toUtf8());
        qputenv("XDG_CACHE_HOME", (s_home->path() + QStringLiteral("/cache")).toUtf8());
        // Test mode puts the data folder (and so the Trash) here; it must exist.
        QDir().mkpath(s_home->path() + QStringLiteral("/.qttest/share"));
        QDir().mkpath(s_home->path() + QStringLiteral("/share"));
    }

    // The log is one instance for the whole process and the tests count its lines, so entries left
    // by an earlier test would be counted too.
    void SetUp() override { Log::instance().clear(); }

    // A library over `root`, indexed, and its assets.
    photolib::AssetList openLibrary(const QString &root) {
        photolib::FolderPhotoLibrary::Options options;
        options.root = root;
        // The counter gives each library its own index folder, index-1, then index-2, so a second
        // library opened in the same test does not start from the first one's index.
        options.cacheDir = m_dir.path() + QStringLiteral("/index-") + QString::number(++m_libraries);
        // With watching off, the tests decide when a change on disk is noticed, by calling reindex
        // themselves.
        options.watch = false;
        m_library = std::make_shared<photolib::FolderPhotoLibrary>(options);
        test::runSync(m_library->reindex());
        const auto albums =
            test::runSync(m_library->albums(photolib::MediaTypes::imagesAndVideos, MediaLibrary::newestFirst(), true));
        // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_EQ(albums.size(), 1);
        const qint64 count = test::runSync(m_library->assetCount(albums[0]));
        return test::runSync(m_library->assetRange(albums[0], 0, count));
    }

    // Replaces the processor and the media library from which the services of an earlier engine
    // were built. A test that needs a second engine lets the first go out of scope before it calls
    // this again, as the race test does with an engine local to its loop.
    std::unique_ptr<TransferEngine> makeEngine() {
        m_processor = std::make_unique<MediaProcessor>(m_library, m_dir.path() + QStringLiteral("/prep"));
        m_media = std::make_unique<MediaLibrary>(m_library);
        TransferServices services;
        // The fixture keeps its own share of the transports and the notifier, so a test can switch
        // `slowExists` and read the completions while the engine uses the same objects.
        services.transports = m_transports;
        services.preparer = std::make_shared<MediaProcessorPreparer>(*m_processor);
        services.deleter = std::make_shared<MediaLibraryDeleter>(*m_media);
        services.records = std::make_shared<AppDatabaseRecords>(m_database);
        services.network = std::make_shared<test::FixedNetwork>();
        services.notifier = m_notifier;
        return std::make_unique<TransferEngine>(services);
    }

    TransferTarget folderTarget(const QString &id, const QString &folder, bool deleteAfter = false) {
        QDir().mkpath(folder);
        // The id becomes part of the display name, and the log and notification checks match on
        // it: id "dest1" is reported as "Archive dest1". Original quality matters because the
        // tests compare copies with their sources byte for byte.
        return TransferTarget(id).copyWith({.name = QStringLiteral("Archive ") + id,
                                            .kind = TargetKind::localFolder,
                                            .basePath = folder,
                                            .wifiPhotoQuality = TransferQuality::original,
                                            .deleteAfterTransfer = deleteAfter});
    }

    // Starts one run and turns the event loop until it has ended, then returns the engine's final
    // snapshot. The engine can be used again at once, and the database and notifier keep what
    // earlier runs left in them.
    std::shared_ptr<const TransferJob> run(TransferEngine &engine, TransferTarget target, photolib::AssetList assets,
                                           int workers) {
        // Skipping is on, so assets already recorded for this target are passed over. Tests that
        // want a full second run use another target id or clear the records first.
        TransferRequest request{.target = std::move(target),
                                .assets = std::move(assets),
                                .albumName = QStringLiteral("Pictures"),
                                .deviceName = QStringLiteral("desk"),
                                .automatic = false,
                                .skipAlreadyTransferred = true,
                                .concurrency = workers};
        // Counted before the start, since the notifier keeps earlier completions and `current()`
        // may still be the previous, final job. On a second run the count is 1 here, and the wait
        // ends only when it reaches 2.
        const qsizetype completed = m_notifier->completes().size();
        test::runSync(engine.start(std::move(request)));
        // The run goes on after the final snapshot (history row, notification, log line):
        // its end is the completion notification.
        EXPECT_TRUE(test::processEventsUntil(
            [&] {
                return engine.current() && isFinal(engine.current()->state()) &&
                       m_notifier->completes().size() > completed;
            },
            std::chrono::seconds(120)));
        // Lets whatever was queued behind the notification run before the test looks at the
        // results.
        test::drainEvents();
        return engine.current();
    }

    static QTemporaryDir *s_home;
    // Declared before the library, the processor and the database because members are built in
    // this order and destroyed in reverse. The database path is made from this directory, and the
    // objects with files in it are gone before it is removed.
    test::NativeTempDir m_dir;
    int m_libraries = 0;
    std::shared_ptr<photolib::FolderPhotoLibrary> m_library;
    std::unique_ptr<MediaProcessor> m_processor;
    std::unique_ptr<MediaLibrary> m_media;
    AppDatabase m_database{m_dir.path() + QStringLiteral("/murnavelle.db")};
    std::shared_ptr<FolderTransports> m_transports = std::make_shared<FolderTransports>();
    std::shared_ptr<test::RecordingNotifier> m_notifier = std::make_shared<test::RecordingNotifier>();
};

QTemporaryDir *TransferRealTest::s_home = nullptr;

// One engine sends the same 200 assets to two separate destinations, first with one worker and
// then with six. Both runs must give the same layout and the same bytes, whatever order the
// workers finish in.
TEST_F(TransferRealTest, TwoHundredPhotosLandUnderTheirExifMonthsIntactWithOneAndSixWorkers) {
    const QString root = m_dir.path() + QStringLiteral("/library");
    QHash<QString, QString> expectedFolder; // file name → yyyy/MM
    for (int i = 0; i < 200; ++i) {
        const int month = 1 + i % 12;
        const QString name = QStringLiteral("IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0'));
        // Minute and second together encode the index, so all 200 dates, and with them all files,
        // differ. Index 13 gives 2023:02:23 12:13:00 and index 73 gives 2023:02:23 12:13:01.
        const QByteArray date = QStringLiteral("2023:%1:%2 12:%3:%4")
                                    .arg(month, 2, 10, QLatin1Char('0'))
                                    .arg(10 + i % 15, 2, 10, QLatin1Char('0'))
                                    .arg(i % 60, 2, 10, QLatin1Char('0'))
                                    .arg(i / 60, 2, 10, QLatin1Char('0'))
                                    .toLatin1();
        // The source folder follows the index modulo 7 and has nothing to do with the month, so a
        // destination that mirrored the source folders would fail. Index 13 lies in d6 but is
        // expected under 2023/02.
        writeDated(m_dir.path(), root + QStringLiteral("/d%1/").arg(i % 7) + name, date);
        expectedFolder[name] = QStringLiteral("2023/%1").arg(month, 2, 10, QLatin1Char('0'));
    }
    QElapsedTimer timer;
    timer.start();
    const photolib::AssetList assets = openLibrary(root);
    ASSERT_EQ(assets.size(), 200);
    // Here `restart` returns the time so far and begins again from zero. The times are only
    // printed; no check depends on them.
    std::fprintf(stderr, "indexed in %lld ms\n", static_cast<long long>(timer.restart()));
    auto engine = makeEngine();

    int runs = 0;
    // Each worker count has its own target id and folder, dest1 and dest6, so the second run finds
    // no records for its target and sends everything again. Records are counted per target and
    // stay at 200, while history rows and notifications add up and are compared with `runs`.
    for (const int workers : {1, 6}) {
        SCOPED_TRACE(workers);
        const QString id = QStringLiteral("dest%1").arg(workers);
        const QString dest = m_dir.path() + QStringLiteral("/") + id;
        const auto job = run(*engine, folderTarget(id, dest), assets, workers);
        std::fprintf(stderr, "sent in %lld ms\n", static_cast<long long>(timer.restart()));
        ++runs;
        EXPECT_EQ(job->state(), JobState::completed);
        EXPECT_EQ(job->succeeded(), 200);
        QStringList copies, sources;
        for (std::size_t i = 0; i < job->items().size(); ++i) {
            const TransferItem &item = job->items()[i];
            const QString name = item.asset()->title;
            ASSERT_TRUE(item.remotePath().has_value()) << name.toStdString();
            // Built from the table of expected months and not from the path the engine reported,
            // so a copy filed under the wrong month is caught. IMG_0013.JPG has to be at
            // 2023/02/IMG_0013.JPG.
            const QString copy = dest + QLatin1Char('/') + expectedFolder[name] + QLatin1Char('/') + name;
            ASSERT_TRUE(QFileInfo::exists(copy)) << copy.toStdString();
            copies << copy;
            // An asset's id is its path relative to the library root, which is how the tests get
            // back to the source file.
            sources << root + QLatin1Char('/') + item.asset()->id;
        }
        // Both lists were filled in item order, so each copy is compared with its own source.
        EXPECT_EQ(b3sums(copies), b3sums(sources));
        EXPECT_EQ(test::runSync(m_database.countTransferred(id)), 200);
        EXPECT_EQ(test::runSync(m_database.history()).size(), runs);
        EXPECT_EQ(m_notifier->completes().size(), runs);
        EXPECT_EQ(m_notifier->completes().constLast(),
                  QStringLiteral("complete 0 failed, 0 skipped, 200 sent to Archive ") + id);
    }
    QStringList lines;
    for (const LogEntry &entry : Log::instance().entries()) {
        if (entry.tag == QStringLiteral("transfer"))
            lines << entry.message;
    }
    // The text stops before the worker count in the target name, so one filter finds the start
    // lines of both dest1 and dest6.
    EXPECT_EQ(lines.filter(QStringLiteral("starting 200 item(s) -> Archive dest")).size(), 2);
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^finished: 200 sent, 0 skipped, 0 failed, "))).size(), 2);
}

TEST_F(TransferRealTest, TwelveSameNamedPhotosRacingForOneNameLandAsTwelveDistinctFiles) {
    // Names searched on the event loop through a slow `exists`, and next to the files
    // by the local folder's copy workers.
    int trashedBefore = 0;
    for (const bool slowExists : {true, false}) {
        SCOPED_TRACE(slowExists ? "through exists" : "by the copy workers");
        const QString tag = slowExists ? QStringLiteral("slow") : QStringLiteral("direct");
        const QString root = m_dir.path() + QStringLiteral("/race-") + tag;
        // The days run from 02 to 13 of one month, so all twelve photos aim at
        // 2024/03/IMG_0001.JPG while no two have the same bytes.
        for (int i = 1; i <= 12; ++i) {
            const QByteArray date =
                QStringLiteral("2024:03:%1 12:00:00").arg(i + 1, 2, 10, QLatin1Char('0')).toLatin1();
            writeDated(m_dir.path(), root + QStringLiteral("/card%1/IMG_0001.JPG").arg(i), date);
        }
        const photolib::AssetList assets = openLibrary(root);
        ASSERT_EQ(assets.size(), 12);
        m_transports->slowExists = slowExists;
        auto engine = makeEngine();
        const QString dest = m_dir.path() + QStringLiteral("/race-dest-") + tag;
        const auto job = run(*engine, folderTarget(QStringLiteral("race-") + tag, dest, true), assets, 6);
        EXPECT_EQ(job->succeeded(), 12);
        QSet<QString> paths;
        QStringList copies, sources;
        for (std::size_t i = 0; i < job->items().size(); ++i) {
            const TransferItem &item = job->items()[i];
            ASSERT_TRUE(item.remotePath().has_value());
            paths.insert(*item.remotePath());
            // Which photo gets which number depends on the race, so the file name is taken from
            // the item. The folder is still the expected one.
            copies << dest + QStringLiteral("/2024/03/") + QFileInfo(*item.remotePath()).fileName();
            sources << root + QLatin1Char('/') + item.asset()->id;
        }
        // The sources have to be read now, because the flush further down moves them away.
        const QStringList digests = b3sums(sources);
        EXPECT_EQ(b3sums(copies), digests);
        // Distinct sources: every copy is its own source's, not another's.
        EXPECT_EQ(QSet<QString>(digests.begin(), digests.end()).size(), 12);
        EXPECT_EQ(paths.size(), 12);
        EXPECT_EQ(QDir(dest + QStringLiteral("/2024/03")).entryList(QDir::Files).size(), 12);

        // The destination asked for the originals to go: they move to the Trash.
        EXPECT_EQ(engine->pendingDeletions().size(), 12);
        // Until this call the originals are only listed as pending. The flush returns how many
        // were removed and leaves the list empty.
        EXPECT_EQ(test::runSync(engine->flushPendingDeletions()), 12);
        EXPECT_TRUE(engine->pendingDeletions().isEmpty());
        for (const auto &asset : assets)
            EXPECT_FALSE(QFileInfo::exists(root + QLatin1Char('/') + asset->id));
        int trashed = 0;
        // The wildcard is needed because files of one name get different names in the Trash.
        // Hidden entries are included since the Trash may lie below a dot folder, and the path
        // check leaves out the .trashinfo files, whose names match as well.
        for (QDirIterator it(s_home->path(), {QStringLiteral("IMG_0001*")}, QDir::Files | QDir::Hidden,
                             QDirIterator::Subdirectories);
             it.hasNext();) {
            if (it.next().contains(QStringLiteral("/Trash/files/")))
                ++trashed;
        }
        // The home outlives the loop pass: the second pass finds 24 files, of which 12 were there
        // before.
        EXPECT_EQ(trashed - trashedBefore, 12);
        trashedBefore = trashed;
    }
}

TEST_F(TransferRealTest, CopiesWhoseRecordsCouldNotBeWrittenAreAdoptedByTheNextRunNotCopiedAgain) {
    const QString root = m_dir.path() + QStringLiteral("/locked");
    for (int i = 0; i < 8; ++i) {
        const QByteArray date = QStringLiteral("2024:06:%1 12:00:00").arg(i + 1, 2, 10, QLatin1Char('0')).toLatin1();
        writeDated(m_dir.path(), root + QStringLiteral("/IMG_%1.JPG").arg(i), date);
    }
    const photolib::AssetList assets = openLibrary(root);
    ASSERT_EQ(assets.size(), 8);
    auto engine = makeEngine();
    const QString dest = m_dir.path() + QStringLiteral("/locked-dest");
    const TransferTarget target = folderTarget(QStringLiteral("locked"), dest);

    // Another process holds the database's write lock past the busy time-out while
    // the rows are written: the copies are there, their records are not.
    test::runSync(m_database.countTransferred(target.id()));
    {
        auto blocker = sql::Connection::open(m_database.path());
        // SQLite locks between connections, even inside one process, so a second connection can
        // play the other process. The lock lasts until this same connection rolls back, and
        // nothing is written through it.
        blocker->execute(QStringLiteral("BEGIN EXCLUSIVE"));
        TransferRequest request{.target = target, .assets = assets, .albumName = QStringLiteral("Pictures"),
                                .deviceName = QStringLiteral("desk"), .automatic = false,
                                .skipAlreadyTransferred = true, .concurrency = 3};
        // The run is started by hand because `run` would return only after the end, and the lock
        // has to be released in the middle.
        const qsizetype completed = m_notifier->completes().size();
        test::runSync(engine->start(std::move(request)));
        // Every item ends once its record has failed; the lock goes before the history row.
        EXPECT_TRUE(test::processEventsUntil([&] { return engine->current()->failed() == 8; }, std::chrono::seconds(60)));
        blocker->execute(QStringLiteral("ROLLBACK"));
        EXPECT_TRUE(test::processEventsUntil([&] { return m_notifier->completes().size() > completed; },
                                             std::chrono::seconds(60)));
        const auto locked = engine->current();
        EXPECT_TRUE(locked->items()[0].error().value_or(QString()).contains(QStringLiteral("locked")))
            << locked->items()[0].error().value_or(QString()).toStdString();
    }
    EXPECT_EQ(test::runSync(m_database.countTransferred(target.id())), 0);
    // Hidden files are counted too, so a temporary file left beside the eight copies would show.
    EXPECT_EQ(QDir(dest + QStringLiteral("/2024/06")).entryList(QDir::Files | QDir::Hidden).size(), 8);

    // Cleared so that the adoption lines counted below come from the second run alone.
    Log::instance().clear();
    // No record exists for this target, so nothing is skipped and each photo goes as far as the
    // destination, where its own copy is waiting. An adopted copy counts as succeeded and gets its
    // record now.
    const auto rerun = run(*engine, target, assets, 3);
    EXPECT_EQ(rerun->succeeded(), 8);
    EXPECT_EQ(test::runSync(m_database.countTransferred(target.id())), 8);
    // The same eight files, no "(2)" beside them, each adopted rather than copied.
    EXPECT_EQ(QDir(dest + QStringLiteral("/2024/06")).entryList(QDir::Files | QDir::Hidden).size(), 8);
    int adopted = 0;
    for (const LogEntry &entry : Log::instance().entries())
        adopted += entry.message.startsWith(QStringLiteral("already at Archive locked: ")) ? 1 : 0;
    EXPECT_EQ(adopted, 8);
}

TEST_F(TransferRealTest, AfterRecordsAreLostACopyFurtherAlongTheRunIsAdoptedNotStoredTwice) {
    // Six photos of one name from six albums, stored as IMG_0001.JPG … IMG_0001 (6).JPG;
    // then the records go and one of the six copies is deleted.
    const QString root = m_dir.path() + QStringLiteral("/six");
    for (int i = 1; i <= 6; ++i) {
        const QByteArray date = QStringLiteral("2024:09:%1 08:00:00").arg(i, 2, 10, QLatin1Char('0')).toLatin1();
        writeDated(m_dir.path(), root + QStringLiteral("/album%1/IMG_0001.JPG").arg(i), date);
    }
    const photolib::AssetList assets = openLibrary(root);
    ASSERT_EQ(assets.size(), 6);
    QStringList sources;
    for (const auto &asset : assets)
        sources << root + QLatin1Char('/') + asset->id;
    QStringList expected = b3sums(sources);
    // Which photo receives which numbered name depends on the workers, so the digests are compared
    // as sorted lists: each content has to be there exactly once.
    expected.sort();
    auto engine = makeEngine();

    struct Case {
        QString deleted;
        int workers;
    };
    // The gap is tried at the plain name, near the start and near the end of the numbering. With
    // (2) gone, a search that settled for the first free name would put the photo stored as (4)
    // there and so keep it twice.
    const Case cases[] = {
        {QStringLiteral("IMG_0001 (2).JPG"), 1},
        {QStringLiteral("IMG_0001 (2).JPG"), 6},
        {QStringLiteral("IMG_0001.JPG"), 6},
        {QStringLiteral("IMG_0001 (5).JPG"), 3},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.deleted.toStdString() + " with " + std::to_string(c.workers) + " worker(s)");
        // A new id and folder for each case, run1 to run4, keep the records and files of one case
        // out of the next, although the engine is shared.
        const QString id = QStringLiteral("run%1").arg(++n);
        const QString dest = m_dir.path() + QLatin1Char('/') + id;
        const QString month = dest + QStringLiteral("/2024/09");
        const TransferTarget target = folderTarget(id, dest);
        ASSERT_EQ(run(*engine, target, assets, c.workers)->succeeded(), 6);
        ASSERT_EQ(QDir(month).entryList(QDir::Files).size(), 6);

        // With the records in place the second run would skip all six photos and never notice the
        // missing copy.
        test::runSync(m_database.clearTransferred(id));
        ASSERT_TRUE(QFile::remove(month + QLatin1Char('/') + c.deleted));
        Log::instance().clear();
        const auto rerun = run(*engine, target, assets, c.workers);
        EXPECT_EQ(rerun->succeeded(), 6);
        EXPECT_EQ(test::runSync(m_database.countTransferred(id)), 6);

        // Every photo once: the one whose copy was deleted is written again, the five
        // others are adopted where they are, wherever that is in the run.
        QStringList copies;
        for (const QString &name : QDir(month).entryList(QDir::Files | QDir::Hidden))
            copies << month + QLatin1Char('/') + name;
        QStringList digests = b3sums(copies);
        digests.sort();
        EXPECT_EQ(digests, expected) << copies.join(QStringLiteral(", ")).toStdString();
        EXPECT_TRUE(QFileInfo::exists(month + QLatin1Char('/') + c.deleted)) << "the gap is filled";
        int adopted = 0;
        for (const LogEntry &entry : Log::instance().entries())
            adopted += entry.message.startsWith(QStringLiteral("already at Archive ") + id) ? 1 : 0;
        // Five adoptions leave one photo that was really written, the one whose copy had been
        // removed.
        EXPECT_EQ(adopted, 5);
    }
}

QByteArray readFile(const QString &path) {
    QFile f(path);
    // The marker keeps a file that cannot be opened apart from an empty one in the comparisons.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Writes `bytes` at a path given as the file system's own bytes (not all are UTF-8).
void writeNative(const QByteArray &path, const QByteArray &bytes) {
    const qsizetype slash = path.lastIndexOf('/');
    // Here `mkpath` creates missing parents, but from a decoded name, which may not lead back to
    // the same bytes. The plain mkdir then makes the last folder under its exact name; it fails
    // when the folder exists, and that result is ignored.
    QDir().mkpath(QFile::decodeName(path.left(slash)));
    ::mkdir(path.left(slash).constData(), 0755);
    // Opened through the system call because a QString cannot carry bytes such as 0xff unchanged.
    // A failed ASSERT below leaves only this helper, not the calling test.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path.constData();
    ASSERT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), bytes.size());
    ::close(fd);
}

TEST_F(TransferRealTest, FilesWithControlCharactersOrNamesThatAreNotUtf8AreEachSentUnderACleanName) {
    const QByteArray root = QFile::encodeName(m_dir.path() + QStringLiteral("/odd"));
    // The two dup names differ only in a byte that is not valid UTF-8, so they can become equal
    // once cleaned and must still end up as two files. The last entry has such a byte in its
    // folder name.
    const QList<QByteArray> names = {"new\nline.jpg", "tab\there.jpg", "ctl\x01.jpg", "del\x7f.jpg",
                                     "next\xc2\x85line.jpg", "dup\xff.jpg", "dup\xfe.jpg", "bad\xff dir/in.jpg"};
    QHash<QString, QByteArray> bytesOf; // by asset id
    int n = 0;
    for (const QByteArray &name : names) {
        QByteArray bytes = baseJpeg(m_dir.path());
        bytes.replace(kBaseDate, QStringLiteral("2024:07:%1 10:00:00").arg(++n, 2, 10, QLatin1Char('0')).toLatin1());
        writeNative(root + '/' + name, bytes);
        // Keyed by the name as the library spells it in the asset id. An id that did not match
        // would give empty bytes below and fail the comparison.
        bytesOf.insert(photolib::nameFromNative(name), bytes);
    }
    const photolib::AssetList assets = openLibrary(QFile::decodeName(root));
    ASSERT_EQ(assets.size(), names.size());
    auto engine = makeEngine();
    const QString dest = m_dir.path() + QStringLiteral("/odd-dest");
    const auto job = run(*engine, folderTarget(QStringLiteral("odd"), dest), assets, 3);
    EXPECT_EQ(job->succeeded(), names.size());
    QSet<QString> landed;
    for (const TransferItem &item : job->items()) {
        ASSERT_TRUE(item.remotePath().has_value()) << item.error().value_or(QString()).toStdString();
        const QString path = *item.remotePath();
        // Cleaned: no control character, no byte that is not UTF-8.
        for (qsizetype i = 0; i < path.size(); ++i)
            EXPECT_FALSE(isRefusedInName(path, i)) << path.toStdString();
        EXPECT_EQ(readFile(path), bytesOf.value(item.asset()->id)) << path.toStdString();
        landed.insert(path);
    }
    // The files must stay apart at the destination and, below, in the records as well: eight paths
    // and eight asset ids.
    EXPECT_EQ(landed.size(), names.size());
    const QStringList sent = test::runSync(m_database.transferredAssetIds(QStringLiteral("odd"))).values();
    EXPECT_EQ(sent.size(), names.size());
}

TEST_F(TransferRealTest, APhotoReplacedAtASentPathGoesOnceMoreBesideTheOldCopyAndAChmodSendsNothing) {
    const QString root = m_dir.path() + QStringLiteral("/camera");
    const QString photo = root + QStringLiteral("/IMG_0001.JPG");
    writeDated(m_dir.path(), photo, "2024:08:01 09:00:00");
    writeDated(m_dir.path(), root + QStringLiteral("/IMG_0002.JPG"), "2024:08:01 09:05:00");
    const photolib::AssetList before = openLibrary(root);
    auto engine = makeEngine();
    // The same library, looked at again.
    const auto relisted = [&] {
        // The library does not watch its folder, so the replaced or changed file is seen only
        // after this.
        test::runSync(m_library->reindex());
        const auto albums = test::runSync(
            m_library->albums(photolib::MediaTypes::imagesAndVideos, MediaLibrary::newestFirst(), true));
        return test::runSync(m_library->assetRange(albums[0], 0, 100));
    };
    const QString dest = m_dir.path() + QStringLiteral("/camera-dest");
    const TransferTarget target = folderTarget(QStringLiteral("camera"), dest);
    EXPECT_EQ(run(*engine, target, before, 2)->succeeded(), 2);
    // Kept in memory to prove later that the second photo did not overwrite this copy.
    const QByteArray first = readFile(dest + QStringLiteral("/2024/08/IMG_0001.JPG"));

    // The camera started its numbering again: another photo at the same path, with
    // the same date (so the same folder) and the old file's modification time.
    const QString other = m_dir.path() + QStringLiteral("/other.jpg");
    writeDated(m_dir.path(), other, "2024:08:01 09:00:00");
    {
        QFile f(other);
        ASSERT_TRUE(f.open(QIODevice::Append));
        // Up to here the new file has the same bytes as the photo it replaces. The appended text
        // changes content and size but leaves the EXIF date alone.
        f.write("another picture");
    }
    ASSERT_EQ(QProcess::execute(QStringLiteral("touch"), {QStringLiteral("-r"), photo, other}), 0);
    ASSERT_EQ(QFileInfo(other).lastModified(), QFileInfo(photo).lastModified()) << "touch -r did not take the time";
    // The pause keeps the times the file system sets from here on apart from those of the earlier
    // writes, which a coarse clock could round to the same value.
    QThread::msleep(20);
    ASSERT_TRUE(QFile::remove(photo));
    ASSERT_TRUE(QFile::rename(other, photo));
    const auto second = run(*engine, target, relisted(), 2);
    EXPECT_EQ(second->succeeded(), 1);
    // The photo left alone is skipped by its record, while the replaced one is sent although its
    // path, and so its asset id, is already recorded.
    EXPECT_EQ(second->skipped(), 1);
    EXPECT_EQ(readFile(dest + QStringLiteral("/2024/08/IMG_0001.JPG")), first);
    EXPECT_EQ(readFile(dest + QStringLiteral("/2024/08/IMG_0001 (2).JPG")), readFile(photo));

    // Sent once: the next run skips it. A change of mode is no new photo either, and
    // nothing is read to tell.
    QThread::msleep(20);
    // Changes the file's status time but neither its content nor its modification time.
    ASSERT_TRUE(QFile::setPermissions(photo, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    Log::instance().clear();
    const auto third = run(*engine, target, relisted(), 2);
    EXPECT_EQ(third->skipped(), 2);
    // An "already at" line would mean that the photo had gone as far as the destination and been
    // matched with a copy there, instead of being skipped beforehand.
    for (const LogEntry &entry : Log::instance().entries())
        EXPECT_FALSE(entry.message.startsWith(QStringLiteral("already at"))) << entry.message.toStdString();
    // Two files from the first run and one from the second; the third added none.
    EXPECT_EQ(QDir(dest + QStringLiteral("/2024/08")).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

} // namespace
} // namespace mv
