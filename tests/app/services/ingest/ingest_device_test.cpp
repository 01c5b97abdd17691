// Ingest runs from devices whose host computes the digest while it writes: a camera
// served by libgphoto2's folder driver through the real camera bridge, and an iPhone
// on the fake device library through the real iPhone bridge. Their copies are proven
// by the host's digest, and a write that differs from what the host hashed is caught.

#include "app/core/log.h"
#include "app/data/db/app_database.h"
#include "app/services/explorer/camera_backend.h"
#include "app/services/explorer/iphone_wifi_backend.h"
#include "app/services/ingest/ingest_engine.h"
#include "app/services/platform/mac_system.h"
#include "host/iphone/media_requests.h"
#include "host/iphone/mobile_device_bridge.h"

#include "camera_rig.h"
#include "fake_mobile_device_api.h"
#include "ingest_test_support.h"
#include "mv_test/async.h"
#include "mv_test/b3sum.h"
#include "mv_test/fake_clock.h"
#include "mv_test/host_rig.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::ingest;
using test::runSync;

namespace {

// Compared whole with the error stored for each failed item, so the engine's wording and this text
// have to change together.
const QString kMismatch = QStringLiteral("What was written to disk differs from what was read");

// The link's file writes, changing the last byte of every chunk while `tamper` is set.
class TamperingWrites : public host::iphone::FileWrites {
public:
    // Flips the lowest bit in the caller's own buffer and then writes as usual, so 'p' (0x70)
    // lands as 'q' (0x71). The length stays the same, so only a comparison of content can notice
    // it.
    bool write(int fd, char *data, std::size_t size, const QString &path) override {
        // An empty chunk has no last byte; size - 1 would wrap round to a huge index.
        if (tamper.load() && size > 0)
            data[size - 1] ^= 0x01;
        return FileWrites::write(fd, data, size, path);
    }
    // Atomic, so the test can switch it on whichever thread the writes run on.
    std::atomic<bool> tamper{false};
};

// Drops folders and keeps the listing's order. A file's position in this list is the index under
// which the saved job is later looked up.
QList<IngestFile> filesOf(const QList<ExplorerEntry> &entries) {
    QList<IngestFile> files;
    for (const ExplorerEntry &e : entries) {
        if (e.isDir)
            continue;
        // For "DCIM/100TEST/IMG_0001.JPG" the last slash is at 12, giving the folder
        // "DCIM/100TEST". A path with no slash (-1) or only a leading one (0) gets an empty
        // folder.
        const qsizetype slash = e.path.lastIndexOf(QLatin1Char('/'));
        files.append(IngestFile{e.path, slash > 0 ? e.path.left(slash) : QString(), e.name, e.size, e.modified});
    }
    return files;
}

class IngestDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        m_db = std::make_unique<AppDatabase>(m_tmp.filePath("murnavelle.db"), &m_clock);
        m_store = std::make_unique<SqliteIngestStore>(*m_db, m_clock);
        m_engine = std::make_unique<IngestEngine>(*m_store, ingest::TransportFactory{},
                                                  [root = m_tmp.filePath("spool")] { return root; }, m_clock);
        // Two retries without a wait, so runs that are meant to fail don't sit out real delays.
        m_engine->retryDelays = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
        // The log is one instance for the whole process, so entries from an earlier test would
        // otherwise still be there.
        Log::instance().clear();
    }

    // Pairs what the run reported with what the store kept, so the checks cover both.
    struct Outcome {
        IngestProgress progress;
        SavedIngest saved;
        QString dest;
    };

    // An ingest of `files` from `backend` to a new folder with structure kept.
    Outcome ingest(std::shared_ptr<ExplorerBackend> backend, const QList<IngestFile> &files) {
        // The counter goes up here and is reused for the job id below: the first run gets "dest-1"
        // and "job-1". A second run in the same test therefore meets neither the first one's
        // copies nor its saved job.
        const QString dest = m_tmp.filePath(QStringLiteral("dest-%1").arg(++m_jobs));
        IngestStartOptions o;
        o.conflict = ConflictRule::rename;
        o.destinations = {DestinationPlan::forFolder(dest, QString())};
        o.files = files;
        o.jobId = QStringLiteral("job-%1").arg(m_jobs);
        o.keepStructure = true;
        o.sourceKey = QStringLiteral("device:test");
        o.sourceName = QStringLiteral("DEVICE");
        o.verify = true;
        const IngestProgress p =
            runSync(m_engine->start(std::move(backend), CancelToken::create(), o), std::chrono::minutes(3));
        std::optional<SavedIngest> saved = runSync(m_store->load(o.jobId));
        // EXPECT, since gtest's ASSERT macros can't be used in a function that returns a value.
        EXPECT_TRUE(saved.has_value());
        return {p, saved.value_or(SavedIngest{}), dest};
    }

    // Every file landed, checked by the host's digest, and equal to the source.
    void expectProven(const Outcome &o, const QList<IngestFile> &files, const std::function<QString(int)> &sourceOf) {
        EXPECT_TRUE(o.progress.finished);
        EXPECT_EQ(o.progress.failed(), 0);
        EXPECT_TRUE(o.progress.safeToFormat);
        for (int idx = 0; idx < files.size(); ++idx) {
            SCOPED_TRACE(files[idx].path.toStdString());
            // Items are keyed by file index and destination. Each job here has one destination, so
            // the first key's second half fits every file; the job must have stored at least one
            // item.
            const IngestItemRecord item = o.saved.items.value({idx, o.saved.items.firstKey().second});
            EXPECT_EQ(item.state, ItemState::done);
            // Equal bytes alone wouldn't show how a copy was proven, so the stored method and the
            // origin of the hash are checked too.
            EXPECT_EQ(item.verification, VerifyMethod::blake3);
            EXPECT_TRUE(o.saved.hashes.value(idx).fromSource);
            // Hashes both files afresh, independently of the digests the engine stored.
            EXPECT_EQ(test::b3sums({o.dest + "/" + files[idx].path}), test::b3sums({sourceOf(idx)}));
        }
        EXPECT_EQ(test::b3sumCheck(o.dest), 0);
    }

    // Every file failed as a mismatch, with nothing left at the destination.
    void expectMismatch(const Outcome &o, int count) {
        EXPECT_FALSE(o.progress.safeToFormat);
        EXPECT_EQ(o.progress.failed(), count);
        for (const IngestItemRecord &item : o.saved.items) {
            EXPECT_EQ(item.state, ItemState::failed);
            // The exact reason matters: a copy that failed for some other cause must not pass as a
            // caught mismatch.
            EXPECT_EQ(item.error, kMismatch);
        }
        EXPECT_TRUE(test::treeOf(o.dest).isEmpty()) << test::treeOf(o.dest).join(", ").toStdString();
    }

    // Destroyed in reverse order: the engine goes before the store it uses, the store before its
    // database, and the folder holding them all last.
    QTemporaryDir m_tmp;
    test::FakeClock m_clock;
    std::unique_ptr<AppDatabase> m_db;
    std::unique_ptr<SqliteIngestStore> m_store;
    std::unique_ptr<IngestEngine> m_engine;
    int m_jobs = 0;
};

TEST_F(IngestDeviceTest, CameraThroughTheBridge) {
    QTemporaryDir card;
    const QStringList names{"DCIM/100TEST/IMG_0001.JPG", "DCIM/100TEST/IMG_0002.JPG", "DCIM/100TEST/CLIP_0003.MOV",
                            QStringLiteral("DCIM/100TEST/odd name é.jpg")};
    // From a single byte to 3 MiB + 7 = 3145735 bytes, an odd length that leaves a short last
    // piece for any power-of-two chunk size.
    const QList<qint64> sizes{1, 300 * 1024, 3 * 1024 * 1024 + 7, 70000};
    for (int i = 0; i < names.size(); ++i)
        test::writeRandomFile(card.filePath(names[i]), sizes[i], quint32(40 + i));

    auto rig = std::make_unique<test::CameraRig>(
        [&](test::TestCameraPlatform &p) { p.setCameras({test::folderCamera(card.path())}); });
    const QString id = rig->waitForCamera(true);
    ASSERT_FALSE(id.isEmpty());
    // App's end takes over the host's events from here on.
    auto system = std::make_unique<MacSystem>(rig->engine.appMessenger());
    auto backend = std::make_shared<CameraBackend>(id, *system);
    const QList<IngestFile> files = filesOf(runSync(backend->media()));
    ASSERT_EQ(files.size(), names.size());

    const Outcome good = ingest(backend, files);
    // Looks the source up by the listed path, because the camera's order need not be that of
    // `names`.
    expectProven(good, files, [&](int idx) { return card.filePath(files[idx].path); });

    // The host hashes what it read; a write that changes a byte after that is caught.
    rig->writeSeam = [](char *data, std::size_t size) {
        if (size > 0)
            data[size - 1] ^= 0x01;
    };
    const Outcome tampered = ingest(backend, files.mid(1, 1));
    expectMismatch(tampered, 1);
    system.reset();
}

TEST_F(IngestDeviceTest, IPhoneOnTheFakeLibrary) {
    const std::string udid = "00008120-000A1B2C3D4E5F6A";
    QTemporaryDir home;
    auto api = std::make_shared<test::FakeMobileDeviceApi>();
    api->addPhone(udid);
    const std::string photo(250 * 1024 + 3, 'p');
    std::string video(5 * 1024 * 1024 + 1, 'v');
    // Breaks up the uniform filling so that misplaced chunks can change the digest. The step is
    // one more than 4096, so the marks shift by a byte from block to block: offset 4097 gets 31,
    // offset 8194 gets 62.
    for (std::size_t i = 0; i < video.size(); i += 4097)
        video[i] = char(i * 31);
    api->addFile("/DCIM/100APPLE/IMG_0001.JPG", photo, {{"st_mtime", "1700000000000000000"}});
    api->addFile("/DCIM/100APPLE/IMG_0002.MOV", video, {{"st_mtime", "1700000001000000000"}});
    // Shared with the link, so the test can turn tampering on after the bridge is built and
    // running.
    auto writes = std::make_shared<TamperingWrites>();
    auto media = std::make_shared<host::iphone::MediaRequests>(
        Clock::system(), host::iphone::MediaRequests::Options{home.filePath("iphone-files"), writes});
    auto bridge = std::make_shared<host::iphone::MobileDeviceBridge>(api, media, Clock::system());
    test::HostRig rig([bridge](const MethodCall &call, const MethodResult &result) { return bridge->handle(call, result); });
    bridge->start();
    api->attach(udid, host::iphone::kInterfaceWifi);

    auto backend = std::make_shared<IPhoneWifiBackend>(QString::fromStdString(udid), *rig.system);
    const QList<IngestFile> files = filesOf(runSync(backend->media(), std::chrono::minutes(1)));
    ASSERT_EQ(files.size(), 2);
    QTemporaryDir source;
    // The phone's files exist only in memory, while the digest check needs paths. The same bytes
    // are written to disk and found again by their path on the phone.
    QHash<QString, QString> sourceFiles;
    for (const IngestFile &f : files) {
        const QString path = source.filePath(f.name);
        test::writeIntruder(path, QByteArray::fromStdString(f.name.endsWith("MOV") ? video : photo));
        sourceFiles.insert(f.path, path);
    }

    const Outcome good = ingest(backend, files);
    expectProven(good, files, [&](int idx) { return sourceFiles.value(files[idx].path); });

    // The link hashes what it read from the phone; a write that differs is caught.
    writes->tamper.store(true);
    // Same backend and file as in the run that just passed, so the altered write is the only thing
    // that can explain the failure.
    const Outcome tampered = ingest(backend, files.mid(0, 1));
    expectMismatch(tampered, 1);
}

} // namespace
