/*
 * Binds the transfer engine's interfaces to the process-wide services. The preparer, deleter,
 * network source and notifier pass their call on and await it; AppDatabaseRecords also batches.
 * There, markTransferred adds a mark to the pending batch and suspends, the first mark starts a
 * timer, and writeBatch hands the gathered marks to the database in one call and then resumes the
 * callers. The batching state has no lock, so markTransferred, the timer and the resumption after
 * the database write must all run on one thread.
 */
#include "app/services/transfer/transfer_services.h"

#include "app/core/launch.h"
#include "app/data/db/app_database.h"
#include "app/services/media/media_library.h"
#include "app/services/platform/notifications.h"
#include "app/services/transport/build_transport.h"
#include "clock/clock.h"

#include <QTimer>

#include <chrono>
#include <coroutine>
#include <vector>

namespace mv {

QCoro::Task<std::optional<PreparedFile>> MediaProcessorPreparer::prepare(photolib::AssetPtr asset,
                                                                         bool convertHeicToJpeg, bool keepExif,
                                                                         TransferQuality quality) {
    // The task gets a name before it is awaited, as await_future.h asks for GCC 12. The other
    // forwarding coroutines here keep the same two steps, so don't fold them into one expression.
    QCoro::Task<std::optional<PreparedFile>> preparing =
        m_processor.prepare(std::move(asset), convertHeicToJpeg, keepExif, quality);
    std::optional<PreparedFile> prepared = co_await preparing;
    co_return prepared;
}

QCoro::Task<int> MediaLibraryDeleter::deleteAssets(QStringList ids) {
    QCoro::Task<QStringList> deleting = m_library.deleteAssets(std::move(ids));
    const QStringList deleted = co_await deleting;
    // Counts the ids the library reports as deleted, not the ids asked for, so a partial deletion
    // gives the smaller number.
    const int count = static_cast<int>(deleted.size());
    co_return count;
}

// One group of marks that is written together and succeeds or fails together. The waiting
// markTransferred calls and the running writeBatch share ownership, so `error` can still be read
// after the writer has let go of the batch.
struct AppDatabaseRecords::Batch {
    QList<AppDatabase::TransferMark> marks;
    bool done = false;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;

    struct Awaiter {
        // A plain pointer is enough: the awaiting coroutine holds a shared_ptr to the same batch
        // in its frame.
        Batch *batch;
        bool await_ready() const noexcept { return batch->done; }
        void await_suspend(std::coroutine_handle<> handle) { batch->waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };
};

// The batching state, kept apart from AppDatabaseRecords so that a write under way can outlive
// that object. The database is held by reference and must outlive both.
struct AppDatabaseRecords::Writer {
    explicit Writer(AppDatabase &d) : database(d) {}
    AppDatabase &database;
    std::shared_ptr<Batch> pending; // filling while a write waits or runs
    // True from the first mark until a write ends with nothing pending, so it covers the timer's
    // wait as well as the write. It keeps a second timer or write from starting alongside the
    // first.
    bool writing = false;
    QObject context; // the window's timer dies with the writer
};

namespace {
// How long records may gather before they are written. A crash in between loses
// only records (their files are sent again), never claims a file that was not
// sent: a record is only ever made for a complete copy.
constexpr std::chrono::milliseconds kRecordWindow{20};
} // namespace

AppDatabaseRecords::AppDatabaseRecords(AppDatabase &database)
    : m_database(database), m_writer(std::make_shared<Writer>(database)) {}

void AppDatabaseRecords::scheduleWrite(const std::shared_ptr<Writer> &writer) {
    // The timer holds the writer weakly, so a pending timer alone does not keep it alive. Once the
    // timer fires, writeBatch takes a strong reference for as long as it runs.
    std::weak_ptr<Writer> weak = writer;
    QTimer::singleShot(kRecordWindow, &writer->context, [weak] {
        if (auto alive = weak.lock())
            launch(writeBatch(alive), QStringLiteral("transfer"));
    });
}

QCoro::Task<> AppDatabaseRecords::writeBatch(std::shared_ptr<Writer> writer) {
    // The batch is detached before the first suspension. Marks that arrive during the write then
    // start a new batch instead of changing the list being written.
    std::shared_ptr<Batch> batch = std::exchange(writer->pending, nullptr);
    if (batch) {
        try {
            QCoro::Task<> writing = writer->database.markAllTransferred(batch->marks);
            co_await writing;
        } catch (...) {
            // Stored rather than passed on, so that the waiters are still resumed and the next
            // batch is still scheduled after a failed write.
            batch->error = std::current_exception();
        }
        batch->done = true;
        // A resumed caller runs right here and may record another file at once. As `writing` is
        // still true, that mark only joins `pending`, and the check below schedules it.
        for (const std::coroutine_handle<> handle : std::exchange(batch->waiters, {}))
            handle.resume();
    }
    // What came meanwhile gets a window of its own.
    if (writer->pending)
        scheduleWrite(writer);
    else
        writer->writing = false;
}

// Suspends until the batch holding this mark has been written. If three files finish within 20 ms,
// the first creates the batch and starts the timer, the other two append, and one database call
// carries three marks before all three callers resume. A fourth that arrives during that write
// waits in the next batch.
QCoro::Task<> AppDatabaseRecords::markTransferred(QString targetId, QString assetId, std::optional<QString> remotePath,
                                                  std::optional<std::int64_t> size, std::int64_t notBeforeMs) {
    // Held in the coroutine's frame, so a waiting call keeps the writer and its timer alive even
    // if the AppDatabaseRecords object goes away.
    const std::shared_ptr<Writer> writer = m_writer;
    if (!writer->pending)
        writer->pending = std::make_shared<Batch>();
    const std::shared_ptr<Batch> batch = writer->pending;
    batch->marks.append(
        AppDatabase::TransferMark{std::move(targetId), std::move(assetId), std::move(remotePath), size, notBeforeMs});
    // The first record opens the window.
    if (!writer->writing) {
        writer->writing = true;
        scheduleWrite(writer);
    }
    Batch::Awaiter committed{batch.get()};
    co_await committed;
    // Each caller in the batch gets the same exception, even if another caller's mark caused it.
    if (batch->error)
        std::rethrow_exception(batch->error);
}

QCoro::Task<SentRecords> AppDatabaseRecords::sentRecords(QString targetId) {
    QCoro::Task<SentRecords> loading = m_database.sentRecords(std::move(targetId));
    SentRecords records = co_await loading;
    co_return records;
}

QCoro::Task<> AppDatabaseRecords::saveHistory(sql::Row row) {
    QCoro::Task<> saving = m_database.saveHistory(std::move(row));
    co_await saving;
}

namespace {

class BuiltTransports : public TransportFactory {
public:
    std::unique_ptr<Transport> build(const TransferTarget &target) override { return buildTransport(target); }
};

} // namespace

std::shared_ptr<TransportFactory> builtTransports() { return std::make_shared<BuiltTransports>(); }

namespace {

class ServiceNetwork : public NetworkStatusSource {
public:
    QCoro::Task<NetStatus> refresh() override {
        QCoro::Task<NetStatus> refreshing = NetworkService::instance().refresh();
        const NetStatus status = co_await refreshing;
        co_return status;
    }
};

class DesktopNotifier : public TransferNotifier {
public:
    QCoro::Task<> showProgress(int done, QString targetName, int total) override {
        QCoro::Task<> showing = Notifications::instance().showProgress(done, std::move(targetName), total);
        co_await showing;
    }
    QCoro::Task<> showComplete(int failed, int skipped, int succeeded, QString targetName) override {
        QCoro::Task<> showing =
            Notifications::instance().showComplete(failed, skipped, succeeded, std::move(targetName));
        co_await showing;
    }
    QCoro::Task<> clearProgress() override {
        QCoro::Task<> clearing = Notifications::instance().clearProgress();
        co_await clearing;
    }
};

} // namespace

// The adapters keep references to the singletons, so the returned services must not be used after
// those are destroyed.
TransferServices productionTransferServices() {
    TransferServices services;
    services.transports = builtTransports();
    services.preparer = std::make_shared<MediaProcessorPreparer>(MediaProcessor::instance());
    services.deleter = std::make_shared<MediaLibraryDeleter>(MediaLibrary::instance());
    services.records = std::make_shared<AppDatabaseRecords>(AppDatabase::instance());
    services.network = std::make_shared<ServiceNetwork>();
    services.notifier = std::make_shared<DesktopNotifier>();
    // A plain pointer without ownership, unlike the shared_ptr members set above.
    services.clock = &Clock::system();
    return services;
}

} // namespace mv
