#include "app/services/transfer/transfer_engine.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/data/db/app_database.h"
#include "mv_test/transfer_fakes.h"

#include "mv_test/async.h"
#include "mv_test/fake_clock.h"

#include <gtest/gtest.h>

#include <cmath>

#include <QDateTime>
#include <QTemporaryDir>
#include <QTimeZone>

namespace mv {
namespace {

using test::Door;
using test::UploadScript;
using transfer::ItemState;

photolib::AssetPtr makeAsset(const QString &id, const QString &title, bool video = false,
                             QDateTime created = QDateTime(QDate(2024, 5, 17), QTime(10, 0))) {
    auto asset = std::make_shared<photolib::Asset>();
    asset->id = id;
    asset->title = title;
    asset->type = video ? photolib::AssetType::video : photolib::AssetType::image;
    asset->createdUs = created.toMSecsSinceEpoch() * 1000;
    asset->width = 4032;
    asset->height = 3024;
    return asset;
}

photolib::AssetList photos(int n, const QString &prefix = QStringLiteral("a")) {
    photolib::AssetList list;
    for (int i = 0; i < n; ++i)
        list << makeAsset(prefix + QString::number(i), QStringLiteral("IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0')));
    return list;
}

QStringList logLines(const QString &tag) {
    QStringList lines;
    const auto entries = Log::instance().entries();
    for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
        if (it->tag == tag)
            lines << logLevelName(it->level).toLower() + QStringLiteral(" ") + it->message;
    }
    return lines;
}

class TransferEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log::instance().clear();
        services.transports = transports;
        services.preparer = preparer;
        services.deleter = deleter;
        services.records = records;
        services.network = network;
        services.notifier = notifier;
        services.clock = &clock;
        engine = std::make_unique<TransferEngine>(services);
        QObject::connect(engine.get(), &TransferEngine::jobChanged, engine.get(),
                         [this](std::shared_ptr<const TransferJob> job) { published.push_back(std::move(job)); });
    }

    TransferTarget target(const OrganizeRules::Changes &organize = {}, TransferTarget::Changes changes = {}) const {
        changes.name = changes.name.value_or(QStringLiteral("NAS"));
        changes.organize = OrganizeRules().copyWith(organize);
        if (!changes.transferVideos)
            changes.transferVideos = true;
        return TransferTarget(QStringLiteral("t1")).copyWith(changes);
    }

    TransferRequest request(photolib::AssetList assets, int concurrency = 3,
                            TransferTarget t = TransferTarget(QString())) {
        return TransferRequest{.target = t.id().isEmpty() ? target() : t,
                               .assets = std::move(assets),
                               .albumName = QStringLiteral("Holiday"),
                               .deviceName = QStringLiteral("desk"),
                               .automatic = false,
                               .skipAlreadyTransferred = true,
                               .concurrency = concurrency};
    }

    TransferJob start(TransferRequest r) { return test::runSync(engine->start(std::move(r))); }

    // Runs the event loop until the current job has reached a final state.
    std::shared_ptr<const TransferJob> waitFinal() {
        const bool ended = test::processEventsUntil(
            [this] { return engine->current() && isFinal(engine->current()->state()); }, std::chrono::seconds(20));
        EXPECT_TRUE(ended);
        test::drainEvents();
        return engine->current();
    }

    std::shared_ptr<const TransferJob> runJob(TransferRequest r) {
        start(std::move(r));
        return waitFinal();
    }

    std::vector<JobState> publishedStates(const QString &jobId) const {
        std::vector<JobState> states;
        for (const auto &job : published) {
            if (job && job->id() == jobId && (states.empty() || states.back() != job->state()))
                states.push_back(job->state());
        }
        return states;
    }

    std::shared_ptr<test::ScriptedTransports> transports = std::make_shared<test::ScriptedTransports>();
    std::shared_ptr<test::TempFilePreparer> preparer = std::make_shared<test::TempFilePreparer>();
    std::shared_ptr<test::RecordingDeleter> deleter = std::make_shared<test::RecordingDeleter>();
    std::shared_ptr<test::MemoryRecords> records = std::make_shared<test::MemoryRecords>();
    std::shared_ptr<test::FixedNetwork> network = std::make_shared<test::FixedNetwork>();
    std::shared_ptr<test::RecordingNotifier> notifier = std::make_shared<test::RecordingNotifier>();
    test::FakeClock clock;
    TransferServices services;
    std::unique_ptr<TransferEngine> engine;
    std::vector<std::shared_ptr<const TransferJob>> published;
};

TEST_F(TransferEngineTest, WorkersAreTheConcurrencyClampedToOneToSixAndEveryItemIsSent) {
    const std::vector<std::pair<int, int>> cases{{0, 1}, {3, 3}, {10, 6}};
    for (const auto &[concurrency, workers] : cases) {
        SCOPED_TRACE(concurrency);
        transports->state->peakInFlight = 0;
        const auto job = runJob(request(photos(12, QStringLiteral("c%1-").arg(concurrency)), concurrency));
        EXPECT_EQ(transports->state->peakInFlight, workers);
        EXPECT_EQ(job->state(), JobState::completed);
        EXPECT_TRUE(job->finishedAt().has_value());
        EXPECT_EQ(job->succeeded(), 12);
        EXPECT_EQ(job->bytesSent(), 12 * 1000);
        EXPECT_DOUBLE_EQ(job->progress(), 1.0);
        EXPECT_EQ(job->items()[3].remotePath(), QStringLiteral("remote:2024/05/IMG_0003.JPG"));
        EXPECT_EQ(job->items()[3].bytesTotal(), 1000);
        EXPECT_EQ(preparer->leftOver(), 0);
    }
    EXPECT_EQ(transports->state->closes, 3);
    EXPECT_EQ(records->transferred[QStringLiteral("t1")].size(), 36);
    ASSERT_EQ(records->history.size(), 3);
    const sql::Row &row = records->history.back();
    EXPECT_EQ(row.names(), AppDatabase::historyColumns());
    EXPECT_EQ(row.text(u"id"), engine->current()->id());
    EXPECT_EQ(row.text(u"target_name"), QStringLiteral("NAS"));
    EXPECT_EQ(row.int64(u"total"), 12);
    EXPECT_EQ(row.int64(u"succeeded"), 12);
    EXPECT_EQ(row.int64(u"bytes"), 12000);
    EXPECT_EQ(row.int64(u"automatic"), 0);
    EXPECT_EQ(row.int64(u"started_at"), clock.now().ms());
    EXPECT_EQ(notifier->completes().size(), 3);
    EXPECT_EQ(notifier->calls.filter(QStringLiteral("progress 12/12 NAS")).size(), 3);
    const QStringList lines = logLines(QStringLiteral("transfer"));
    EXPECT_TRUE(lines.contains(QStringLiteral("info starting 12 item(s) -> NAS (Wi-Fi · Home, quality Original)")))
        << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("info finished: 12 sent, 0 skipped, 0 failed, 11.7 KB")))
        << lines.join(u'\n').toStdString();
}

TEST_F(TransferEngineTest, ARequestWithoutAssetsCompletesWithAHistoryRowOfTotalZero) {
    const auto job = runJob(request({}, 3));
    EXPECT_EQ(job->state(), JobState::completed);
    ASSERT_EQ(records->history.size(), 1);
    EXPECT_EQ(records->history[0].int64(u"total"), 0);
    EXPECT_EQ(notifier->completes(), QStringList{QStringLiteral("complete 0 failed, 0 skipped, 0 sent to NAS")});
}

TEST_F(TransferEngineTest, ConnectErrFailsTheJobAndEveryItemWithoutHistory) {
    transports->state->connectResult = Err{QStringLiteral("SFTP connect failed: refused")};
    const auto job = runJob(request(photos(4)));
    EXPECT_EQ(job->state(), JobState::failed);
    EXPECT_EQ(job->error(), QStringLiteral("SFTP connect failed: refused"));
    EXPECT_EQ(job->failed(), 4);
    for (std::size_t i = 0; i < job->items().size(); ++i)
        EXPECT_EQ(job->items()[i].error(), QStringLiteral("SFTP connect failed: refused"));
    EXPECT_TRUE(job->finishedAt().has_value());
    EXPECT_EQ(transports->state->closes, 1);
    EXPECT_TRUE(records->history.isEmpty());
    EXPECT_EQ(notifier->calls, QStringList{QStringLiteral("clear")});
    EXPECT_TRUE(logLines(QStringLiteral("transfer")).contains(QStringLiteral("error SFTP connect failed: refused")));
    // A failed job does not block the next one.
    transports->state->connectResult = Ok{};
    EXPECT_EQ(runJob(request(photos(1)))->state(), JobState::completed);
}

TEST_F(TransferEngineTest, AnErrorOutsideTheItemsFailsTheJobInsteadOfLeavingItRunning) {
    records->failLoading = true;
    const auto job = runJob(request(photos(3)));
    EXPECT_EQ(job->state(), JobState::failed);
    EXPECT_EQ(job->error(), QStringLiteral("database is locked"));
    EXPECT_EQ(job->failed(), 3);
    EXPECT_EQ(transports->state->closes, 1);
    EXPECT_TRUE(records->history.isEmpty());
    // The engine takes the next job.
    records->failLoading = false;
    EXPECT_EQ(runJob(request(photos(1)))->state(), JobState::completed);
}

TEST_F(TransferEngineTest, FailuresOfOneItemLeaveTheOthersAndRemoveEveryPreparedFile) {
    auto assets = photos(5);
    transports->state->scripts[QStringLiteral("IMG_0001.JPG")] = {UploadScript::Kind::err,
                                                                  QStringLiteral("WebDAV upload failed: 507"), nullptr};
    transports->state->scripts[QStringLiteral("IMG_0002.JPG")] = {UploadScript::Kind::throws,
                                                                  QStringLiteral("socket gone"), nullptr};
    preparer->unreadable.insert(QStringLiteral("a3"));
    preparer->throwing.insert(QStringLiteral("a4"));
    const auto job = runJob(request(assets, 2));
    EXPECT_EQ(job->state(), JobState::completed);
    EXPECT_EQ(job->items()[0].state(), ItemState::done);
    EXPECT_EQ(job->items()[1].state(), ItemState::failed);
    EXPECT_EQ(job->items()[1].error(), QStringLiteral("WebDAV upload failed: 507"));
    EXPECT_EQ(job->items()[2].error(), QStringLiteral("socket gone"));
    EXPECT_EQ(job->items()[3].error(), QStringLiteral("The file could not be read from the photo library"));
    EXPECT_EQ(job->items()[4].error(), QStringLiteral("decoder exploded"));
    EXPECT_EQ(job->failed(), 4);
    EXPECT_EQ(preparer->made, 3);
    EXPECT_EQ(preparer->disposed, 3);
    EXPECT_EQ(preparer->leftOver(), 0);
    const QStringList lines = logLines(QStringLiteral("transfer"));
    EXPECT_TRUE(lines.contains(QStringLiteral("warn IMG_0001.JPG: WebDAV upload failed: 507")));
    EXPECT_TRUE(lines.contains(QStringLiteral("error item 2 threw: socket gone")));
    EXPECT_TRUE(lines.contains(QStringLiteral("error item 4 threw: decoder exploded")));
    ASSERT_EQ(records->history.size(), 1);
    EXPECT_EQ(records->history[0].int64(u"failed"), 4);
    EXPECT_EQ(records->transferred[QStringLiteral("t1")].keys(), QStringList{QStringLiteral("a0")});
}

TEST_F(TransferEngineTest, CancelDuringASlowUploadFailsThatItemAndLeavesTheRestQueued) {
    auto door = std::make_shared<Door>();
    transports->state->scripts[QStringLiteral("IMG_0000.JPG")] = {UploadScript::Kind::held, {}, door};
    const TransferJob queued = start(request(photos(4), 1));
    ASSERT_TRUE(test::processEventsUntil([this] {
        return engine->current()->items()[0].state() == ItemState::uploading && transports->state->inFlight == 1;
    }));
    test::runSync(engine->cancel());
    const auto job = waitFinal();
    EXPECT_EQ(job->id(), queued.id());
    EXPECT_EQ(job->state(), JobState::cancelled);
    EXPECT_EQ(job->items()[0].state(), ItemState::failed);
    EXPECT_EQ(job->items()[0].error(), QStringLiteral("Connection closed"));
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(job->items()[i].state(), ItemState::queued);
    ASSERT_EQ(records->history.size(), 1);
    EXPECT_EQ(records->history[0].int64(u"failed"), 1);
    EXPECT_EQ(preparer->leftOver(), 0);
}

TEST_F(TransferEngineTest, CancelWhilePausedPublishesRunningOnceThenCancelled) {
    auto door = std::make_shared<Door>();
    transports->state->scripts[QStringLiteral("IMG_0000.JPG")] = {UploadScript::Kind::held, {}, door};
    const TransferJob queued = start(request(photos(3), 1));
    ASSERT_TRUE(test::processEventsUntil([this] { return transports->state->inFlight == 1; }));
    engine->pause();
    EXPECT_EQ(engine->current()->state(), JobState::paused);
    door->open();
    // The claimed item finishes; the worker then waits.
    ASSERT_TRUE(test::processEventsUntil([this] { return engine->current()->items()[0].state() == ItemState::done; }));
    clock.advance(std::chrono::seconds(1));
    test::drainEvents();
    EXPECT_EQ(engine->current()->items()[1].state(), ItemState::queued);
    test::runSync(engine->cancel());
    const auto job = waitFinal();
    EXPECT_EQ(publishedStates(queued.id()),
              (std::vector<JobState>{JobState::running, JobState::paused, JobState::running, JobState::cancelled}));
    EXPECT_EQ(job->succeeded(), 1);
    EXPECT_EQ(job->items()[1].state(), ItemState::queued);
    EXPECT_EQ(records->history.size(), 1);
}

TEST_F(TransferEngineTest, TheJobEndsOnlyOnceEverySentItemIsRecordedAndAFailedRecordFailsItsItem) {
    records->markDoor = std::make_shared<Door>();
    records->failMarking.insert(QStringLiteral("a1"));
    TransferTarget t = target({}, {.deleteAfterTransfer = true});
    start(request(photos(3), 2, t));
    // Every copy is done; the records are still being written.
    ASSERT_TRUE(test::processEventsUntil([this] { return engine->current()->succeeded() == 3; }));
    test::drainEvents();
    EXPECT_EQ(engine->current()->state(), JobState::running);
    EXPECT_TRUE(records->history.isEmpty());
    EXPECT_TRUE(engine->pendingDeletions().isEmpty());

    records->markDoor->open();
    const auto job = waitFinal();
    EXPECT_EQ(job->state(), JobState::completed);
    EXPECT_EQ(job->items()[1].state(), ItemState::failed);
    EXPECT_EQ(job->items()[1].error(), QStringLiteral("disk I/O error"));
    EXPECT_EQ(job->succeeded(), 2);
    EXPECT_EQ(records->transferred[QStringLiteral("t1")].size(), 2);
    // Only recorded items may have their originals deleted.
    QStringList deletable = engine->pendingDeletions();
    deletable.sort();
    EXPECT_EQ(deletable, (QStringList{QStringLiteral("a0"), QStringLiteral("a2")}));
    ASSERT_EQ(records->history.size(), 1);
    EXPECT_EQ(records->history[0].int64(u"succeeded"), 2);
    EXPECT_EQ(records->history[0].int64(u"failed"), 1);
    EXPECT_TRUE(logLines(QStringLiteral("transfer")).contains(QStringLiteral("error item 1 threw: disk I/O error")));
}

TEST_F(TransferEngineTest, AHandedOffUploadFreesItsWorkerButIsDoneAndRecordedOnlyOnceItAnswers) {
    auto door = std::make_shared<Door>();
    for (const char *name : {"IMG_0000.JPG", "IMG_0001.JPG", "IMG_0002.JPG"})
        transports->state->scripts[QString::fromLatin1(name)] =
            UploadScript{UploadScript::Kind::held, {}, door, true};
    start(request(photos(5), 1));
    // One worker: it handed the first three off and sent the other two meanwhile,
    // each beside the three held.
    ASSERT_TRUE(test::processEventsUntil([this] { return engine->current()->succeeded() == 2; }));
    test::drainEvents();
    const auto running = engine->current();
    EXPECT_EQ(running->state(), JobState::running);
    EXPECT_EQ(transports->state->peakInFlight, 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(running->items()[size_t(i)].state(), ItemState::uploading) << i;
    EXPECT_EQ(records->transferred[QStringLiteral("t1")].size(), 2);
    EXPECT_FALSE(records->transferred[QStringLiteral("t1")].contains(QStringLiteral("a0")));
    EXPECT_TRUE(records->history.isEmpty());

    door->open();
    const auto job = waitFinal();
    EXPECT_EQ(job->state(), JobState::completed);
    EXPECT_EQ(job->succeeded(), 5);
    EXPECT_EQ(records->transferred[QStringLiteral("t1")].size(), 5);
    EXPECT_EQ(preparer->leftOver(), 0);
    ASSERT_EQ(records->history.size(), 1);
    EXPECT_EQ(records->history[0].int64(u"succeeded"), 5);
}

// Workers that hand files off faster than the destination settles them stop at the
// bound and go on as each settles; the last partial group is answered and recorded
// too, and the run only ends after it.
TEST_F(TransferEngineTest, HandedOffUploadsPileUpToTheBoundAndTheWorkersGoOnAsTheySettle) {
    constexpr int kHeld = TransferEngine::kMaxUnsettled + 6;
    constexpr int kPhotos = kHeld + 3;
    auto door = std::make_shared<Door>();
    for (int i = 0; i < kHeld; ++i)
        transports->state->scripts[QStringLiteral("IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0'))] =
            UploadScript{UploadScript::Kind::held, {}, door, true};
    start(request(photos(kPhotos), 3));
    ASSERT_TRUE(test::processEventsUntil(
        [this] { return transports->state->inFlight == TransferEngine::kMaxUnsettled; }, std::chrono::seconds(60)));
    // The workers wait for room: nothing more is claimed while all are unsettled.
    test::processEventsUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(transports->state->peakInFlight, TransferEngine::kMaxUnsettled);
    EXPECT_EQ(engine->current()->state(), JobState::running);
    EXPECT_TRUE(records->transferred[QStringLiteral("t1")].isEmpty());

    door->open();
    const auto job = waitFinal();
    EXPECT_EQ(job->state(), JobState::completed);
    EXPECT_EQ(job->succeeded(), kPhotos);
    EXPECT_EQ(records->transferred[QStringLiteral("t1")].size(), kPhotos);
    EXPECT_LE(transports->state->peakInFlight, TransferEngine::kMaxUnsettled);
    EXPECT_EQ(preparer->leftOver(), 0);
}

// A record waiting for its batch holds no upload's room: workers go on past the
// bound while every record is held, and the job still ends only once all are written.
TEST_F(TransferEngineTest, RecordsWaitingForTheirBatchHoldNoUploadsRoom) {
    constexpr int kPhotos = TransferEngine::kMaxUnsettled + 10;
    records->markDoor = std::make_shared<Door>();
    start(request(photos(kPhotos), 3));
    ASSERT_TRUE(test::processEventsUntil([this] { return engine->current()->succeeded() == kPhotos; },
                                         std::chrono::seconds(60)));
    test::drainEvents();
    EXPECT_EQ(engine->current()->state(), JobState::running);
    EXPECT_TRUE(records->transferred[QStringLiteral("t1")].isEmpty());
    EXPECT_TRUE(records->history.isEmpty());

    records->markDoor->open();
    const auto job = waitFinal();
    EXPECT_EQ(job->state(), JobState::completed);
    EXPECT_EQ(records->transferred[QStringLiteral("t1")].size(), kPhotos);
    ASSERT_EQ(records->history.size(), 1);
    EXPECT_EQ(records->history[0].int64(u"succeeded"), kPhotos);
}

TEST_F(TransferEngineTest, PausedWorkersWithoutASignalLookAgainEvery120Ms) {
    auto door = std::make_shared<Door>();
    transports->state->scripts[QStringLiteral("IMG_0000.JPG")] = {UploadScript::Kind::held, {}, door};
    start(request(photos(3), 1));
    ASSERT_TRUE(test::processEventsUntil([this] { return transports->state->inFlight == 1; }));
    engine->pause();
    door->open();
    ASSERT_TRUE(test::processEventsUntil([this] { return engine->current()->items()[0].state() == ItemState::done; }));
    test::drainEvents();
    ASSERT_EQ(clock.pendingTimers(), 0); // waiting on the signal, not the clock

    engine->losePauseSignalForTests();
    test::drainEvents();
    ASSERT_EQ(clock.pendingTimers(), 1);
    // Still paused: every look finds the flag set and waits another 120 ms.
    for (int look = 0; look < 3; ++look) {
        clock.advance(std::chrono::milliseconds(119));
        test::drainEvents();
        EXPECT_EQ(clock.pendingTimers(), 1);
        clock.advance(std::chrono::milliseconds(1));
        test::drainEvents();
        EXPECT_EQ(clock.pendingTimers(), 1) << "look " << look;
        EXPECT_EQ(engine->current()->items()[1].state(), ItemState::queued);
    }

    // Resumed: the worker goes on at its next look, not before.
    engine->resume();
    EXPECT_EQ(engine->current()->state(), JobState::running);
    clock.advance(std::chrono::milliseconds(119));
    test::drainEvents();
    EXPECT_EQ(engine->current()->items()[1].state(), ItemState::queued);
    clock.advance(std::chrono::milliseconds(1));
    const auto job = waitFinal();
    EXPECT_EQ(job->state(), JobState::completed);
    EXPECT_EQ(job->succeeded(), 3);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST_F(TransferEngineTest, PauseResumeAndClearOnlyActInTheirStates) {
    engine->pause();
    engine->resume();
    test::runSync(engine->clear());
    EXPECT_TRUE(published.empty() || (published.size() == 1 && !published[0]));
    published.clear();

    auto door = std::make_shared<Door>();
    transports->state->scripts[QStringLiteral("IMG_0000.JPG")] = {UploadScript::Kind::held, {}, door};
    const TransferJob queued = start(request(photos(2), 1));
    // start answers the job before any item has changed.
    EXPECT_EQ(queued.state(), JobState::running);
    EXPECT_EQ(queued.items()[0].state(), ItemState::queued);
    EXPECT_EQ(published.size(), 1u);
    EXPECT_EQ(network->refreshes, 0);
    EXPECT_THROW(start(request(photos(1))), StateError);

    engine->resume();               // no pause: nothing
    test::runSync(engine->clear()); // running: nothing
    EXPECT_EQ(engine->current()->id(), queued.id());
    EXPECT_EQ(publishedStates(queued.id()), std::vector<JobState>{JobState::running});
    door->open();
    waitFinal();
    engine->pause(); // finished: nothing
    EXPECT_EQ(engine->current()->state(), JobState::completed);
    published.clear();
    test::runSync(engine->clear());
    EXPECT_EQ(engine->current(), nullptr);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0], nullptr);
}

TEST_F(TransferEngineTest, StartWhilePausedCancelsTheOldJobAndKeepsItsRunOffTheNewOne) {
    auto door = std::make_shared<Door>();
    transports->state->scripts[QStringLiteral("IMG_0000.JPG")] = {UploadScript::Kind::held, {}, door};
    const TransferJob old = start(request(photos(3), 2));
    ASSERT_TRUE(test::processEventsUntil([this] { return engine->current()->items()[1].state() == ItemState::done; }));
    engine->pause();
    const TransferJob fresh = start(request(photos(2, QStringLiteral("n")), 2));
    EXPECT_NE(fresh.id(), old.id());
    // The old job ended cancelled, with its history row, before the new one was published.
    ASSERT_GE(records->history.size(), 1);
    EXPECT_EQ(records->history[0].text(u"id"), old.id());
    EXPECT_EQ(publishedStates(old.id()).back(), JobState::cancelled);
    door->open(); // the new job's first file has the same name
    const auto newJob = waitFinal();
    EXPECT_EQ(newJob->id(), fresh.id());
    EXPECT_EQ(newJob->state(), JobState::completed);
    EXPECT_EQ(newJob->succeeded(), 2);
    // Nothing of the old job reached the stream after the new job appeared.
    bool seenNew = false;
    for (const auto &job : published) {
        seenNew = seenNew || (job && job->id() == fresh.id());
        if (seenNew && job) {
            EXPECT_EQ(job->id(), fresh.id());
        }
    }
    EXPECT_EQ(records->history.size(), 2);
}

TEST_F(TransferEngineTest, ClearWhilePausedEndsTheRunCancelledAndPublishesNone) {
    auto door = std::make_shared<Door>();
    transports->state->scripts[QStringLiteral("IMG_0000.JPG")] = {UploadScript::Kind::held, {}, door};
    const TransferJob old = start(request(photos(3), 1));
    ASSERT_TRUE(test::processEventsUntil([this] { return transports->state->inFlight == 1; }));
    engine->pause();
    test::runSync(engine->clear());
    EXPECT_EQ(engine->current(), nullptr);
    EXPECT_EQ(published.back(), nullptr);
    EXPECT_EQ(publishedStates(old.id()).back(), JobState::cancelled);
    ASSERT_EQ(records->history.size(), 1);
    EXPECT_EQ(records->history[0].text(u"id"), old.id());
    EXPECT_EQ(transports->state->inFlight, 0);
    EXPECT_EQ(preparer->leftOver(), 0);
    test::drainEvents();
    EXPECT_EQ(published.back(), nullptr);
}

TEST_F(TransferEngineTest, PendingDeletionsFollowCompletionOrderAndFlushAnswersTheCount) {
    auto first = std::make_shared<Door>();
    auto second = std::make_shared<Door>();
    transports->state->scripts[QStringLiteral("IMG_0000.JPG")] = {UploadScript::Kind::held, {}, first};
    transports->state->scripts[QStringLiteral("IMG_0001.JPG")] = {UploadScript::Kind::held, {}, second};
    TransferTarget t = target({}, {.deleteAfterTransfer = true});
    start(request(photos(2), 2, t));
    ASSERT_TRUE(test::processEventsUntil([this] { return transports->state->inFlight == 2; }));
    second->open();
    ASSERT_TRUE(test::processEventsUntil([this] { return engine->pendingDeletions().size() == 1; }));
    first->open();
    waitFinal();
    EXPECT_EQ(engine->pendingDeletions(), (QStringList{QStringLiteral("a1"), QStringLiteral("a0")}));
    EXPECT_EQ(test::runSync(engine->flushPendingDeletions()), 2);
    EXPECT_EQ(deleter->calls, (QList<QStringList>{{QStringLiteral("a1"), QStringLiteral("a0")}}));
    EXPECT_TRUE(engine->pendingDeletions().isEmpty());
    EXPECT_EQ(test::runSync(engine->flushPendingDeletions()), 0);
    EXPECT_EQ(deleter->calls.size(), 1);
}

TEST_F(TransferEngineTest, SkipVideosAndNamesFollowTheDestinationsRules) {
    struct Case {
        const char *what;
        OrganizeRules::Changes organize;
        QString title;
        bool video;
        bool takesVideos;
        bool skipSent;
        bool alreadySent;
        ItemState state;
        QString path;
    };
    const std::vector<Case> cases{
        {"already sent, skip on", {}, QStringLiteral("IMG_0001.JPG"), false, true, true, true, ItemState::skipped, {}},
        {"already sent, skip off",
         {},
         QStringLiteral("IMG_0001.JPG"),
         false,
         true,
         false,
         true,
         ItemState::done,
         QStringLiteral("2024/05/IMG_0001.JPG")},
        {"video, no videos", {}, QStringLiteral("MOV_1.MOV"), true, false, true, false, ItemState::skipped, {}},
        {"name and ext",
         {.filenameTemplate = QStringLiteral("{name}.{ext}")},
         QStringLiteral("IMG_0001.HEIC"),
         false,
         true,
         true,
         false,
         ItemState::done,
         QStringLiteral("2024/05/IMG_0001.HEIC")},
        {"name alone",
         {.filenameTemplate = QStringLiteral("{name}")},
         QStringLiteral("IMG_0001.HEIC"),
         false,
         true,
         true,
         false,
         ItemState::done,
         QStringLiteral("2024/05/IMG_0001.HEIC")},
        {"album and date",
         {.folderTemplate = QStringLiteral("{album}"), .filenameTemplate = QStringLiteral("{yyyy}-{name}")},
         QStringLiteral("IMG_0001.HEIC"),
         false,
         true,
         true,
         false,
         ItemState::done,
         QStringLiteral("Holiday/2024-IMG_0001.HEIC")},
        {"leading dot",
         {.folderTemplate = QString()},
         QStringLiteral(".hidden"),
         false,
         true,
         true,
         false,
         ItemState::done,
         QStringLiteral(".hidden")},
        {"expands to nothing",
         {.folderTemplate = QString(), .filenameTemplate = QStringLiteral("...")},
         QStringLiteral("IMG_0007.JPG"),
         false,
         true,
         true,
         false,
         ItemState::done,
         QStringLiteral("IMG_0007.JPG")},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString id = QStringLiteral("s%1").arg(++n);
        records->transferred.clear();
        if (c.alreadySent)
            records->transferred[QStringLiteral("t1")][id] = {QStringLiteral("old"), 1};
        TransferTarget t = target(c.organize, {.transferVideos = c.takesVideos});
        TransferRequest r = request({makeAsset(id, c.title, c.video)}, 1, t);
        r.skipAlreadyTransferred = c.skipSent;
        const auto job = runJob(r);
        EXPECT_EQ(job->items()[0].state(), c.state);
        if (c.state == ItemState::done) {
            EXPECT_EQ(job->items()[0].remotePath(), QStringLiteral("remote:") + c.path);
            EXPECT_EQ(records->transferred[QStringLiteral("t1")][id].first, QStringLiteral("remote:") + c.path);
        } else if (c.alreadySent) {
            EXPECT_EQ(records->transferred[QStringLiteral("t1")][id].first, QStringLiteral("old"));
        }
    }
}

TEST_F(TransferEngineTest, ARecordCoversAPhotoOnlyUntilItsFileIsReplaced) {
    using transfer::ItemState;
    const std::int64_t recordedMs = records->now;
    const auto changedAt = [](std::int64_t ms) { return ms * 1'000'000; };
    struct Case {
        const char *id;
        bool recorded;
        std::int64_t changedNs; // 0: the library cannot say
        ItemState first;
    };
    const std::vector<Case> cases = {
        {"unchanged", true, changedAt(recordedMs - 60'000), ItemState::skipped},
        {"replaced after it was sent", true, changedAt(recordedMs + 60'000), ItemState::done},
        {"replaced within the record's millisecond", true, changedAt(recordedMs) + 1, ItemState::done},
        {"change time unknown", true, 0, ItemState::skipped},
        {"never sent", false, changedAt(recordedMs - 60'000), ItemState::done},
        // A file whose clock runs a day ahead: sent once, then covered by its record.
        {"changed in the future", true, changedAt(recordedMs + 86'400'000), ItemState::done},
    };
    photolib::AssetList assets;
    for (const Case &c : cases) {
        auto asset = std::make_shared<photolib::Asset>(*makeAsset(QString::fromLatin1(c.id), "IMG.JPG"));
        asset->changedNs = c.changedNs;
        assets << asset;
        if (c.recorded)
            records->transferred[QStringLiteral("t1")][asset->id] = {QStringLiteral("old"), 1};
    }
    const auto first = runJob(request(assets, 2));
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(first->items()[i].state(), cases[i].first) << cases[i].id;
    // What was sent now is covered; nothing goes twice.
    records->now += 1000;
    const auto second = runJob(request(assets, 2));
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(second->items()[i].state(), ItemState::skipped) << cases[i].id;
}

TEST_F(TransferEngineTest, PreparationGetsTheNetworksQualityAndTheDestinationsOwnSwitches) {
    struct Case {
        NetKind network;
        bool convert;
        bool keepExif;
        TransferQuality expected;
    };
    const std::vector<Case> cases = {
        {NetKind::wifi, true, false, TransferQuality::large},
        {NetKind::cellular, false, true, TransferQuality::small},
        {NetKind::other, true, true, TransferQuality::large},
        {NetKind::none, false, false, TransferQuality::large},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n);
        network->status = NetStatus{c.network, std::nullopt, std::nullopt};
        const QString id = QStringLiteral("q%1").arg(++n);
        const TransferTarget t = target({}, {.wifiPhotoQuality = TransferQuality::large,
                                             .cellularPhotoQuality = TransferQuality::small,
                                             .convertHeicToJpeg = c.convert,
                                             .keepExif = c.keepExif});
        runJob(request({makeAsset(id, "IMG.HEIC")}, 1, t));
        EXPECT_EQ(preparer->asked.value(id), (test::TempFilePreparer::Asked{c.convert, c.keepExif, c.expected}));
    }
}

TEST_F(TransferEngineTest, ProgressWithoutATotalChangesNothingAndNotificationsCountEveryEndedItem) {
    preparer->unreadable.insert(QStringLiteral("bad"));
    records->transferred[QStringLiteral("t1")][QStringLiteral("old")] = {QStringLiteral("x"), 1};
    const auto job = runJob(request({makeAsset("good", "IMG_1.JPG"), makeAsset("bad", "IMG_2.JPG"),
                                     makeAsset("old", "IMG_3.JPG")},
                                    1));
    EXPECT_EQ(job->succeeded(), 1);
    EXPECT_EQ(job->failed(), 1);
    EXPECT_EQ(job->skipped(), 1);
    // The transport's (0, 0) call left the item as it was: never a total of 0 or a
    // progress that is not a number while it uploads.
    for (const auto &snapshot : published) {
        if (!snapshot)
            continue;
        const TransferItem &item = snapshot->items()[0];
        if (item.state() == transfer::ItemState::uploading) {
            EXPECT_EQ(item.bytesTotal(), 1000);
            EXPECT_TRUE(std::isfinite(item.progress()));
        }
    }
    // Done, failed and skipped all count as ended.
    EXPECT_EQ(notifier->calls.filter(QStringLiteral("progress ")),
              (QStringList{"progress 1/3 NAS", "progress 2/3 NAS", "progress 3/3 NAS"}));
}

TEST_F(TransferEngineTest, ClearWithoutAJobPublishesNoneOnce) {
    test::runSync(engine->clear());
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0], nullptr);
    EXPECT_EQ(notifier->calls, QStringList{QStringLiteral("clear")});
}

TEST_F(TransferEngineTest, HeldSnapshotsStayUnchanged) {
    std::shared_ptr<const TransferJob> first;
    QObject::connect(engine.get(), &TransferEngine::jobChanged, engine.get(),
                     [&first](std::shared_ptr<const TransferJob> job) {
                         if (!first)
                             first = job;
                     });
    const TransferJob copy = start(request(photos(3)));
    waitFinal();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->state(), JobState::running);
    EXPECT_EQ(first->completed(), 0);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(first->items()[i].state(), ItemState::queued);
        EXPECT_EQ(first->items()[i], copy.items()[i]);
    }
    EXPECT_EQ(engine->current()->succeeded(), 3);
    EXPECT_GT(published.size(), 10u); // every progress call published
}

TEST(AppDatabaseRecordsTest, RecordsOfOneWindowAreWrittenTogetherAndEachCallWaitsForItsCommit) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    AppDatabase database(dir.filePath(QStringLiteral("murnavelle.db")));
    AppDatabaseRecords records(database);
    std::vector<QCoro::Task<>> calls;
    for (int i = 0; i < 40; ++i)
        calls.push_back(records.markTransferred(QStringLiteral("t1"), QStringLiteral("a%1").arg(i),
                                                QStringLiteral("/dest/%1.jpg").arg(i), 100 + i, 0));
    // The first call answers only once its row is committed, and the others went with it.
    test::runSync(std::move(calls.front()));
    EXPECT_EQ(test::runSync(database.countTransferred(QStringLiteral("t1"))), 40);
    for (std::size_t i = 1; i < calls.size(); ++i)
        test::runSync(std::move(calls[i]));
    // A later record opens a window of its own.
    test::runSync(records.markTransferred(QStringLiteral("t1"), QStringLiteral("a0"), QStringLiteral("/again.jpg"), 1, 0));
    EXPECT_EQ(test::runSync(database.countTransferred(QStringLiteral("t1"))), 40);
    EXPECT_EQ(test::runSync(database.transferredAssetIds(QStringLiteral("t1"))).size(), 40);

    // A database that cannot be opened fails every call of the batch.
    AppDatabase broken(dir.path());
    AppDatabaseRecords failing(broken);
    QCoro::Task<> first = failing.markTransferred(QStringLiteral("t1"), QStringLiteral("x"), std::nullopt, 1, 0);
    QCoro::Task<> second = failing.markTransferred(QStringLiteral("t1"), QStringLiteral("y"), std::nullopt, 1, 0);
    EXPECT_ANY_THROW(test::runSync(std::move(first)));
    EXPECT_ANY_THROW(test::runSync(std::move(second)));
}

} // namespace
} // namespace mv
