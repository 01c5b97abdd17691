/*
 * Runs IPhoneWifiBackend against a scripted host: a HostRig handler answers the backend's iphone.*
 * calls, and the test drives the returned coroutine to its end and checks the entries, exceptions
 * and log lines that come out. A handler returns true once it has taken a call, even if it answers
 * later, and false to leave the call unhandled. The photo roll joins two answers, the file list
 * and a real SQLite file built by makeDatabase, so an enriched field can be traced back to a row.
 * Log and EventHandler are shared instances, so the log is cleared before the step whose lines are
 * compared, and events are emitted only once something listens.
 */
#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/services/explorer/iphone_wifi_backend.h"

#include "mv_test/async.h"
#include "mv_test/host_rig.h"
#include "mv_test/log_lines.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

using namespace mv;
using host::EventHandler;

namespace {

// Converts the database's seconds since 2001 to Unix milliseconds: a stored 700000000 becomes
// 978307200000 + 700000000 * 1000 = 1678307200000.
constexpr std::int64_t kAppleEpochMs = 978307200000LL; // 2001-01-01 00:00:00 UTC

// Builds one file as the host would list it. The name is the last path segment, so
// "100APPLE/IMG_0001.HEIC" gives "IMG_0001.HEIC"; the size is fixed, and the differing modified
// times tell the items apart.
ValueMap item(const QString &path, std::int64_t modifiedMs)
{
    return ValueMap{{"name", path.section('/', -1)}, {"path", path}, {"size", 1000}, {"modified", modifiedMs}};
}

// A phone database of three photos: one trashed, one an edited Live Photo.
void makeDatabase(const QString &path)
{
    // A failed ASSERT in here returns from this helper only; the calling test carries on and fails
    // later at its own checks.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    // Directories are stored with a leading "DCIM/", while the host lists paths without it, so
    // enrichment has to match "DCIM/100APPLE" plus the file name to "100APPLE/IMG_0001.HEIC". The
    // second row is the trashed one, and its added date is NULL.
    const char *sql =
        "CREATE TABLE ZASSET (ZDIRECTORY VARCHAR, ZFILENAME VARCHAR, ZDATECREATED TIMESTAMP, ZADDEDDATE TIMESTAMP,"
        " ZHASADJUSTMENTS INTEGER, ZKINDSUBTYPE INTEGER, ZTRASHEDSTATE INTEGER, ZWIDTH INTEGER, ZHEIGHT INTEGER);"
        "INSERT INTO ZASSET VALUES ('DCIM/100APPLE', 'IMG_0001.HEIC', 700000000, 700000100, 1, 2, 0, 4032, 3024),"
        " ('DCIM/100APPLE', 'IMG_0002.HEIC', 600000000, NULL, 0, 0, 1, 10, 10);";
    // EXPECT rather than ASSERT, so that the connection is closed even when the SQL fails.
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// The kind is derived from the file name, as no host listing supplies it here.
ExplorerEntry entryAt(const QString &path)
{
    ExplorerEntry e;
    e.path = path;
    e.name = path.section('/', -1);
    e.kind = entryKindFor(e.name);
    return e;
}

QStringList wifiLog() { return test::logLines(QStringLiteral("iphone")); }

} // namespace

// A channel error from either listing call becomes IPhoneUnreachable. The host's own message is
// passed on when there is one, and an empty message is replaced by a general sentence.
TEST(IPhoneWifiBackendTest, ChannelErrorsMeanThePhoneDidNotAnswer) {
    const struct {
        const char *method;
        const char *message;
        const char *expected;
    } rows[] = {
        {"iphone.children", "The iPhone is locked.", "The iPhone is locked."},
        {"iphone.children", "", "The iPhone did not answer"},
        {"iphone.media", "Wi-Fi sync is off.", "Wi-Fi sync is off."},
        {"iphone.media", "", "The iPhone did not answer"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.message);
        test::HostRig rig([&](const MethodCall &call, const MethodResult &r) {
            if (call.method != row.method)
                return false;
            // The udid given to the constructor has to travel with every call, since the host has
            // no other way here to tell which phone is meant.
            EXPECT_EQ(call.arguments["udid"], Value("00008120-000A1B2C3D4E5F6A"));
            r.error("unreachable", row.message);
            return true;
        });
        IPhoneWifiBackend backend("00008120-000A1B2C3D4E5F6A", *rig.system);
        try {
            if (QString(row.method) == "iphone.children")
                test::runSync(backend.list("100APPLE"));
            else
                test::runSync(backend.media());
            // Reached only when nothing was thrown; without it a call that wrongly succeeds would
            // pass the test unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const IPhoneUnreachable &e) {
            EXPECT_EQ(e.message, row.expected);
        }
    }

    // A missing handler is not the phone: it propagates as it is.
    test::HostRig none([](const MethodCall &, const MethodResult &) { return false; });
    // The temporary backend lives until the end of the full expression, so it outlasts the
    // coroutine that runSync drives to completion.
    EXPECT_THROW(test::runSync(IPhoneWifiBackend("u", *none.system).list("")), NotImplementedError);
}

TEST(IPhoneWifiBackendTest, ListingMapsAndSortsTheHostsItems) {
    test::HostRig rig([&](const MethodCall &call, const MethodResult &r) {
        if (call.method != "iphone.children")
            return false;
        EXPECT_EQ(call.arguments["path"], Value(""));
        // The file is sent before the folder, so finding the folder first in the result proves the
        // sorting. The folder also carries "created" and "width", which the listing is expected to
        // drop.
        r.success(ValueList{item("IMG_1.HEIC", 1000), ValueMap{{"name", "100APPLE"}, {"path", "100APPLE"}, {"dir", true},
                                                               {"count", 12}, {"created", 5}, {"width", 9}}});
        return true;
    });
    const QList<ExplorerEntry> entries = test::runSync(IPhoneWifiBackend("u", *rig.system).list(""));
    ASSERT_EQ(entries.size(), 2);
    EXPECT_TRUE(entries[0].isDir);
    EXPECT_EQ(entries[0].count, 12);
    EXPECT_EQ(entries[0].created, std::nullopt); // the link's listing gives none of these
    EXPECT_EQ(entries[0].width, std::nullopt);
    EXPECT_EQ(entries[1].modified, Timestamp::fromMs(1000));
    EXPECT_EQ(entries[1].size, 1000);
}

// Follows the whole enrichment: the file list is read, the index's path is asked for, the database
// is opened, and its rows are merged into the entries by path.
TEST(IPhoneWifiBackendTest, TheRollIsEnrichedFromThePhotoDatabase) {
    QTemporaryDir dir;
    const QString database = dir.filePath("Photos.sqlite");
    makeDatabase(database);
    test::HostRig rig([&](const MethodCall &call, const MethodResult &r) {
        if (call.method == "iphone.media") {
            // Each item stands for one case: a matching row, a trashed row, a file with no row at
            // all, and an .AAE sidecar, which is not a photo. Only the first and third may remain.
            r.success(ValueList{item("100APPLE/IMG_0001.HEIC", 1000), item("100APPLE/IMG_0002.HEIC", 2000),
                                item("100APPLE/IMG_0003.MOV", 3000), item("100APPLE/IMG_0003.AAE", 4000)});
            return true;
        }
        if (call.method == "iphone.photosIndex") {
            r.success(ValueMap{{"path", database}, {"copied", true}, {"bytes", 4096}, {"ms", 12}});
            return true;
        }
        return false;
    });
    // Lines logged by earlier tests would otherwise fail the exact comparison at the end.
    Log::instance().clear();
    IPhoneWifiBackend backend("u", *rig.system);
    const QList<ExplorerEntry> roll = test::runSync(backend.media());
    ASSERT_EQ(roll.size(), 2); // the trashed photo and the sidecar are gone
    const ExplorerEntry &edited = roll[0];
    EXPECT_EQ(edited.path, "100APPLE/IMG_0001.HEIC");
    EXPECT_TRUE(edited.edited);
    EXPECT_TRUE(edited.live);
    EXPECT_EQ(edited.created, Timestamp::fromMs(kAppleEpochMs + 700000000000LL));
    // ZADDEDDATE 700000100 is 100 seconds after the creation date, so mixing up the two columns
    // would show here.
    EXPECT_EQ(edited.added, Timestamp::fromMs(kAppleEpochMs + 700000100000LL));
    EXPECT_EQ(edited.width, 4032);
    EXPECT_EQ(edited.height, 3024);
    // The modified time still comes from the host's listing, not from the database.
    EXPECT_EQ(edited.modified, Timestamp::fromMs(1000));
    const ExplorerEntry &unknown = roll[1];
    EXPECT_EQ(unknown.path, "100APPLE/IMG_0003.MOV");
    // No row means no creation date, so ordering by date taken falls back to the modified time of
    // 3000 ms.
    EXPECT_EQ(unknown.created, std::nullopt);
    EXPECT_EQ(unknown.dateFor(MediaOrder::taken), Timestamp::fromMs(3000)); // its own mtime
    // The count covers both rows in the table, the trashed one included, and not the entries left
    // in the roll.
    EXPECT_EQ(wifiLog(), QStringList{"INFO photo index: 2 assets, copied 4096 bytes in 12 ms"});
}

// Calls media() twice on one backend and changes the database file in between, so the result shows
// whether the second call used the file or the index already held. An index is kept while the host
// reports no new copy, but a first attempt that gave none is not remembered as final.
TEST(IPhoneWifiBackendTest, TheDatabaseIsReadAgainOnlyWhenItMayHaveChanged) {
    const struct {
        const char *name;
        bool firstGivesIndex;
        bool copiedSecond;
        bool readAgain;
    } rows[] = {
        {"kept after an index", true, false, false},
        {"read again after none", false, false, true},
        {"a fresh copy is read", true, true, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        const QString database = dir.filePath("Photos.sqlite");
        // Otherwise the host names a path where no file exists yet, so the first reading yields no
        // index.
        if (row.firstGivesIndex)
            makeDatabase(database);
        int indexCalls = 0;
        test::HostRig rig([&](const MethodCall &call, const MethodResult &r) {
            if (call.method == "iphone.media") {
                r.success(ValueList{item("100APPLE/IMG_0001.HEIC", 1000), item("100APPLE/IMG_0002.HEIC", 2000)});
                return true;
            }
            if (call.method == "iphone.photosIndex") {
                ++indexCalls;
                // The first request always reports a copy; the second one does so only where the
                // row asks for it.
                const bool copied = indexCalls == 1 || row.copiedSecond;
                if (copied)
                    r.success(ValueMap{{"path", database}, {"copied", true}, {"bytes", 1}, {"ms", 2}});
                else
                    r.success(ValueMap{{"path", database}, {"copied", false}});
                return true;
            }
            return false;
        });
        IPhoneWifiBackend backend("u", *rig.system);
        Log::instance().clear();
        test::runSync(backend.media());
        // Between the readings the database goes, or appears.
        if (row.firstGivesIndex)
            QFile::remove(database);
        else
            makeDatabase(database);
        // Drops the lines of the first reading, so that whatever is logged from here on belongs to
        // the second.
        Log::instance().clear();
        const QList<ExplorerEntry> roll = test::runSync(backend.media());
        // A reading is recognised by its log line: reusing the held index logs nothing.
        const bool read = !wifiLog().isEmpty();
        EXPECT_EQ(read, row.readAgain) << wifiLog().join('\n').toStdString();
        // The file has been removed by now, so a roll of one entry, with the trashed photo
        // filtered out, can only come from the index kept in memory.
        if (!row.copiedSecond && row.firstGivesIndex) {
            ASSERT_EQ(roll.size(), 1); // still enriched from the first reading
            EXPECT_TRUE(roll[0].live);
        }
        // The name is compared as std::string because == on two char pointers would compare
        // addresses. This answer had "copied" false, so the log line lacks the bytes and
        // milliseconds.
        if (row.name == std::string("read again after none")) {
            EXPECT_EQ(wifiLog(), QStringList{"INFO photo index: 2 assets"});
        }
    }
}

// Losing the index must not lose the roll. In each case media() still succeeds with both files,
// including IMG_0002, which no database is there to mark as trashed. Only the channel error leaves
// a warning; an unhandled call and an answer without a path are silent.
TEST(IPhoneWifiBackendTest, APhotoIndexThatCannotBeHadLeavesTheRollAsListed) {
    const struct {
        const char *name;
        std::function<bool(const MethodResult &)> answer;
        QStringList log;
    } rows[] = {
        {"channel error", [](const MethodResult &r) { r.error("busy", "the phone is busy"); return true; },
         {"WARN no photo index: the phone is busy"}},
        {"no handler", [](const MethodResult &) { return false; }, {}},
        {"no path", [](const MethodResult &r) { r.success(ValueMap{{"copied", true}}); return true; }, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        test::HostRig rig([&](const MethodCall &call, const MethodResult &r) {
            if (call.method == "iphone.media") {
                r.success(ValueList{item("100APPLE/IMG_0001.HEIC", 1000), item("100APPLE/IMG_0002.HEIC", 2000)});
                return true;
            }
            // The row's answer runs only for the index request. When it returns false, the call
            // counts as unhandled, which is the "no handler" case.
            return call.method == "iphone.photosIndex" && row.answer(r);
        });
        Log::instance().clear();
        const QList<ExplorerEntry> roll = test::runSync(IPhoneWifiBackend("u", *rig.system).media());
        EXPECT_EQ(roll.size(), 2);
        EXPECT_EQ(wifiLog(), row.log);
    }
}

TEST(IPhoneWifiBackendTest, ThumbnailsDownloadsAndScanProgress) {
    // Filled by the handler and read by the test body. They are declared before the rig because
    // its handler refers to them, and locals are destroyed in reverse order.
    std::optional<MethodResult> held;
    QString downloadToken;
    QStringList cancelled;
    std::optional<Value> downloadArguments;
    test::HostRig rig([&](const MethodCall &call, const MethodResult &r) {
        if (call.method == "iphone.thumbnail") {
            r.error("not_found", "gone");
            return true;
        }
        if (call.method == "iphone.download") {
            downloadArguments = call.arguments;
            downloadToken = *call.arguments["token"].string();
            if (*call.arguments["path"].string() == "100APPLE/fail.JPG") {
                r.error("io", "");
                return true;
            }
            // Keeping the result object leaves the download pending, which gives the test time to
            // cancel it.
            held = r;
            return true;
        }
        if (call.method == "iphone.cancel") {
            cancelled << *call.arguments["token"].string();
            // The cancel request is answered first, and then the pending download ends with its
            // own error. The handler relies on a held download, so nothing may be cancelled before
            // one has arrived.
            r.success();
            held->error("cancelled", "");
            return true;
        }
        return false;
    });
    IPhoneWifiBackend backend("u1", *rig.system);
    // A thumbnail the host cannot give is an empty result, not an exception.
    EXPECT_EQ(test::runSync(backend.thumbnail(entryAt("100APPLE/a.JPG"), 320)), std::nullopt);

    try {
        test::runSync(backend.copyFile(entryAt("100APPLE/fail.JPG"), "/tmp/x/fail.JPG", {}, CancelToken::create(), {}));
        ADD_FAILURE() << "no error";
    } catch (const FileSystemError &e) {
        // The host's message was empty, so a general text stands in. The reported path is the one
        // on the phone, not the local target.
        EXPECT_EQ(e.message(), "Copy failed");
        EXPECT_EQ(e.path(), "100APPLE/fail.JPG");
    }
    EXPECT_EQ((*downloadArguments)["target"], Value("/tmp/x/fail.JPG"));
    EXPECT_EQ((*downloadArguments)["udid"], Value("u1"));

    auto token = CancelToken::create();
    bool done = false;
    std::exception_ptr error;
    // The lambda is a named local because the coroutine reaches its captures through the lambda
    // object, which must outlive the suspended copy.
    auto run = [&]() -> QCoro::Task<> {
        try {
            co_await backend.copyFile(entryAt("100APPLE/a.JPG"), "/tmp/x/a.JPG", {}, token, {});
        } catch (...) {
            // Stored instead of escaping, so that done is set on failure too and the wait below
            // can end.
            error = std::current_exception();
        }
        done = true;
    };
    QCoro::Task<> copy = run();
    ASSERT_TRUE(test::processEventsUntil([&] { return held.has_value(); }));
    token->cancel();
    ASSERT_TRUE(test::processEventsUntil([&] { return done; }));
    // The cancel request has to carry the very token that was sent with the download.
    EXPECT_EQ(cancelled, QStringList{downloadToken});
    EXPECT_THROW(std::rethrow_exception(error), CopyCancelled);

    StreamProvider<ScanProgress> progress(backend.scanProgress());
    QList<ScanProgress> seen;
    QObject::connect(&progress, &ProviderBase::changed, [&] { seen << *progress.state().value; });
    progress.state();
    // An event emitted before anyone listens could be missed, so the test waits first.
    ASSERT_TRUE(test::processEventsUntil([] { return EventHandler::shared().listening(); }));
    // Of the four events only the third may come through: this one names another phone, the second
    // lacks a stage, and the last has a different type.
    EventHandler::shared().emit(ValueMap{{"type", "iphoneScan"}, {"udid", "u2"}, {"stage", "listing"}, {"done", 1}});
    EventHandler::shared().emit(ValueMap{{"type", "iphoneScan"}, {"udid", "u1"}, {"done", 1}}); // no stage
    EventHandler::shared().emit(ValueMap{{"type", "iphoneScan"}, {"udid", "u1"}, {"stage", "sizing"}, {"done", 3},
                                         {"total", "9"}});
    EventHandler::shared().emit(ValueMap{{"type", "download"}, {"udid", "u1"}, {"stage", "x"}});
    ASSERT_TRUE(test::processEventsUntil([&] { return !seen.isEmpty(); }));
    // Gives any event that should have been dropped the chance to arrive before the count is
    // checked.
    test::drainEvents();
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].stage, "sizing");
    EXPECT_EQ(seen[0].done, 3);
    // The total was sent as the text "9"; only a number counts, and the event is still delivered
    // without it.
    EXPECT_EQ(seen[0].total, std::nullopt);
}

TEST(IPhoneWifiBackendTest, ARollStillLoadingWhenThePhoneLeavesTheListEndsWithoutItsBackend) {
    // The registry drops a phone's backend as the phone leaves the list; whoever waits for
    // its roll still gets it, and nothing of the freed backend is touched.
    QTemporaryDir dir;
    const QString database = dir.filePath("Photos.sqlite");
    makeDatabase(database);
    std::optional<MethodResult> media;
    QStringList indexUdids;
    test::HostRig rig([&](const MethodCall &call, const MethodResult &r) {
        if (call.method == "iphone.media") {
            media = r; // answered once the backend is gone
            return true;
        }
        if (call.method == "iphone.photosIndex") {
            indexUdids << *call.arguments["udid"].string();
            r.success(ValueMap{{"path", database}, {"copied", true}, {"bytes", 1}, {"ms", 1}});
            return true;
        }
        return false;
    });
    // Held by a unique_ptr so that the test can destroy it while the coroutine is still suspended.
    auto backend = std::make_unique<IPhoneWifiBackend>(QStringLiteral("00008120-000A1B2C3D4E5F6A"), *rig.system);
    QCoro::Task<QList<ExplorerEntry>> loading = backend->media();
    // The request must have reached the host before the reset, or the test would not cover a load
    // that is already under way.
    ASSERT_TRUE(test::processEventsUntil([&] { return media.has_value(); }));
    backend.reset();
    media->success(ValueList{item("100APPLE/IMG_0001.HEIC", 1000), item("100APPLE/IMG_0002.HEIC", 2000)});
    const QList<ExplorerEntry> roll = test::runSync(std::move(loading));
    ASSERT_EQ(roll.size(), 1); // the trashed one left the roll: the index was read
    EXPECT_TRUE(roll[0].live);
    // Exactly one index request was made, with the full udid intact although the backend that held
    // it is gone.
    EXPECT_EQ(indexUdids, QStringList{"00008120-000A1B2C3D4E5F6A"});
}
