/*
 * Runs a transfer job as a set of coroutines on the engine's event loop and publishes a new
 * immutable job snapshot at each step. `start` launches `runJob`, which wraps `runBody`: connect,
 * load the sent records, run the workers, close, save history. Workers claim items by index,
 * prepare them and leave the rest of each upload to a detached `finishUpload`, so the run ends
 * only when its count of open uploads and records is back to zero. Pausing, handing off, waiting
 * for room and ending all go through one-shot signals. After each suspension the current job may
 * be another one, hence the repeated `isCurrent` checks.
 */
#include "app/services/transfer/transfer_engine.h"

#include "app/core/async_mutex.h"
#include "app/core/errors.h"
#include "app/core/format.h"
#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/core/name_template.h"
#include "app/data/models/uuid.h"
#include "app/services/transport/transport.h"
#include "clock/clock.h"

#include <QFileInfo>
#include <QMetaObject>

#include <algorithm>
#include <coroutine>
#include <vector>

namespace mv {

namespace {

const QString kTransferEngineTag = QStringLiteral("transfer");

// Resumes the awaiting coroutine on a later turn of `context`'s event loop.
struct NextLoopTurn {
    QObject *context;
    bool await_ready() const noexcept { return false; }
    // The handle is posted, not resumed here, so the code that caused the suspension finishes its
    // own step before the coroutine goes on.
    void await_suspend(std::coroutine_handle<> handle) {
        QMetaObject::invokeMethod(
            context, [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

} // namespace

// A one-shot completion: once fired, every waiter resumes (on a later loop turn, so
// that the one who fires it finishes its own step first) and later waits pass at once.
class TransferEngine::Signal {
public:
    // Holds a plain pointer, so the waiter must keep the signal alive itself. That is why callers
    // copy the shared pointer into a local first: the run may drop its own reference when it
    // fires.
    struct Awaiter {
        Signal *signal;
        bool await_ready() const noexcept { return signal->m_fired; }
        void await_suspend(std::coroutine_handle<> handle) { signal->m_waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };
    Awaiter wait() { return Awaiter{this}; }
    bool fired() const { return m_fired; }

private:
    friend class TransferEngine;
    bool m_fired = false;
    std::vector<std::coroutine_handle<>> m_waiters;
};

// The state of one job's run. `runJob` and `runBody` hold it by shared pointer until all workers
// are awaited, so workers may use a plain `Run *`. `finishUpload` outlives the worker's step and
// takes a shared pointer of its own through `shared_from_this`.
struct TransferEngine::Run : std::enable_shared_from_this<Run> {
    Run(QString id, TransferRequest r) : jobId(std::move(id)), request(std::move(r)) {}
    const QString jobId;
    const TransferRequest request;
    bool cancelled = false;
    bool paused = false;
    std::shared_ptr<Signal> pauseSignal;  // only while paused
    std::shared_ptr<Transport> transport; // the active transport
    // Chosen once at the start of the run from the network in use then; a later change of network
    // leaves it as it is.
    TransferQuality quality = TransferQuality::original;
    SentRecords sent; // what to skip
    // The index of the next item nobody has claimed; `claim` moves it on under `claimLock`.
    int next = 0;
    AsyncMutex claimLock;
    // Names handed out to this job's workers, kept until the job ends, so two
    // workers never upload to one free name.
    std::shared_ptr<CollisionClaims> names = std::make_shared<CollisionClaims>();
    // Uploads started and not yet answered; at most kMaxUnsettled.
    int unanswered = 0;
    // Uploads not yet answered and records of sent items still being written; the
    // run ends after the last.
    int recording = 0;
    std::shared_ptr<Signal> recordedSignal; // only while the run waits for them
    std::shared_ptr<Signal> settledSignal;  // only while a worker waits for room
    // Starts at -1 so that a count of 0 also differs from it and is shown once.
    int shownCompleted = -1;                // the count of the last progress notification
    bool ended = false;
    std::shared_ptr<Signal> endedSignal = std::make_shared<Signal>();
};

TransferEngine &TransferEngine::instance() {
    // Allocated once and not deleted, so no destructor runs for it during static destruction at
    // exit.
    static TransferEngine *engine = new TransferEngine(productionTransferServices());
    return *engine;
}

TransferEngine::TransferEngine(TransferServices services, QObject *parent)
    : QObject(parent), m_services(std::move(services)) {
    // The clock alone has a default here; the other services are used as given and must be set for
    // the steps that call them.
    if (!m_services.clock)
        m_services.clock = &Clock::system();
    // A queued connection can carry the snapshot pointer in `jobChanged` only if its type is
    // registered.
    qRegisterMetaType<std::shared_ptr<const TransferJob>>();
}

TransferEngine::~TransferEngine() = default;

// A null or already fired signal is ignored, so callers need not check whether anybody waits or
// whether another path fired first. The waiters are moved out and posted to this object's event
// loop, none of them running inside this call.
void TransferEngine::fire(const std::shared_ptr<Signal> &signal) {
    if (!signal || signal->m_fired)
        return;
    signal->m_fired = true;
    auto waiters = std::move(signal->m_waiters);
    signal->m_waiters.clear();
    for (auto handle : waiters)
        QMetaObject::invokeMethod(
            this, [handle] { handle.resume(); }, Qt::QueuedConnection);
}

// Compares job ids, so a run whose job was replaced or cleared is no longer current even while its
// coroutines still finish.
bool TransferEngine::isCurrent(const Run *run) const { return run && m_current && m_current->id() == run->jobId; }

// `m_current` is set before the signal goes out, so a listener that calls `current()` gets the
// snapshot it is being told about. Null is allowed and means that no job is left.
void TransferEngine::publish(std::shared_ptr<const TransferJob> job) {
    m_current = job;
    Q_EMIT jobChanged(std::move(job));
}

// Late calls from an old run, such as upload progress, are dropped here, so they cannot touch the
// items of a newer job. A change builds a new job; snapshots that listeners already hold stay as
// they were.
void TransferEngine::updateItem(const Run *run, int index, const TransferItem::Changes &changes) {
    if (!isCurrent(run) || index < 0 || static_cast<std::size_t>(index) >= m_current->items().size())
        return;
    const auto &item = m_current->items()[static_cast<std::size_t>(index)];
    publish(std::make_shared<const TransferJob>(
        m_current->withItem(static_cast<std::size_t>(index), item.copyWith(changes))));
}

QCoro::Task<TransferJob> TransferEngine::start(TransferRequest request) {
    if (m_startRefusal)
        throw StateError(*m_startRefusal);
    // Ending a paused run suspends, so the state is looked at only afterwards: another job may
    // have begun in the meantime.
    QCoro::Task<> ending = endPausedRun();
    co_await ending;
    if (m_current && m_current->state() == JobState::running)
        throw StateError(QStringLiteral("A transfer is already running"));

    // Originals collected by the previous job and not yet flushed are forgotten here; whoever
    // wants them deleted has to call `flushPendingDeletions` before the next start.
    m_pendingDeletions.clear();
    std::vector<TransferItem> items;
    items.reserve(static_cast<std::size_t>(request.assets.size()));
    for (const auto &asset : request.assets)
        items.emplace_back(asset);
    auto job = std::make_shared<const TransferJob>(newUuid(), request.target.id(), request.target.name(),
                                                   std::move(items), JobState::running, m_services.clock->now(),
                                                   std::nullopt, std::nullopt, request.automatic);
    // The request is moved only now, after its assets, target and `automatic` flag were read for
    // the job. The run takes the job's id, which is what `isCurrent` compares.
    auto run = std::make_shared<Run>(job->id(), std::move(request));
    m_run = run;
    publish(job);
    // The coroutine runs at once up to its first suspension, the loop turn at the top of
    // `runBody`; the caller thus has its answer before any item changes.
    launch(runJob(run), kTransferEngineTag);
    TransferJob answer = *job;
    co_return answer;
}

QCoro::Task<> TransferEngine::settled() {
    // Takes the run as it is at the time of the call, so a job started later does not lengthen the
    // wait.
    std::shared_ptr<Run> run = m_run;
    if (!run || run->ended)
        co_return;
    auto ended = run->endedSignal;
    auto awaiter = ended->wait();
    co_await awaiter;
}

// Cancelling does not itself wait for the run, so the end signal is awaited as well. If the run
// ended while the transport was closing, the signal has already fired and the wait passes at once.
QCoro::Task<> TransferEngine::endPausedRun() {
    if (!m_current || m_current->state() != JobState::paused || !m_run || m_run->ended ||
        m_run->jobId != m_current->id())
        co_return;
    std::shared_ptr<Run> run = m_run;
    QCoro::Task<> cancelling = cancel();
    co_await cancelling;
    auto ended = run->endedSignal;
    auto awaiter = ended->wait();
    co_await awaiter;
}

QCoro::Task<> TransferEngine::runJob(std::shared_ptr<Run> run) {
    // A `co_await` is not allowed inside a catch handler, so the exception is kept here and dealt
    // with after the block. The other functions with such a variable do the same.
    std::exception_ptr error;
    try {
        QCoro::Task<> body = runBody(run);
        co_await body;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // Nothing may leave the job running for ever: what broke the run fails it.
        const QString message = describeError(error);
        if (isCurrent(run.get()) && m_current->state() == JobState::running) {
            QCoro::Task<> failing = fail(run.get(), message);
            co_await failing;
        } else {
            Log::e(kTransferEngineTag, message);
        }
        if (auto transport = run->transport) {
            // Dropped from the run before the close suspends, so a `cancel` arriving meanwhile
            // finds no transport to close.
            run->transport.reset();
            try {
                QCoro::Task<> closing = transport->close();
                co_await closing;
            } catch (...) {
            }
        }
    }
    // `runBody` waits for the records itself when it gets that far. This wait covers a run that
    // broke off earlier with uploads still open; otherwise the count is 0 and it returns at once.
    QCoro::Task<> recording = awaitRecords(run.get());
    co_await recording;
    // From here on `settled`, `pause` and `cancel` return without doing anything for this run.
    run->ended = true;
    fire(run->endedSignal);
}

// A fresh signal is made for each wait, and nothing suspends between the look at the count and the
// wait, so the last `settledOne` cannot slip by unnoticed. The loop looks again because resumption
// comes a turn later.
QCoro::Task<> TransferEngine::awaitRecords(Run *run) {
    while (run->recording > 0) {
        run->recordedSignal = std::make_shared<Signal>();
        auto signal = run->recordedSignal;
        auto awaiter = signal->wait();
        co_await awaiter;
    }
}

QCoro::Task<> TransferEngine::recordSent(std::shared_ptr<Run> run, int index, QString assetId, QString remote,
                                         qint64 size, std::int64_t changedMs) {
    std::exception_ptr error;
    try {
        QCoro::Task<> marking =
            m_services.records->markTransferred(run->request.target.id(), assetId, remote, size, changedMs);
        co_await marking;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        const QString text = describeError(error);
        Log::e(kTransferEngineTag, QStringLiteral("item %1 threw: %2").arg(index).arg(text));
        // The item was already shown as done; without a record it turns to failed. Its asset also
        // stays off the deletion list, so an original is offered for deletion only once its copy
        // is both complete and recorded.
        updateItem(run.get(), index, {.state = transfer::ItemState::failed, .error = text});
    } else if (run->request.target.deleteAfterTransfer() && isCurrent(run.get())) {
        m_pendingDeletions.append(assetId);
    }
}

// The signal is taken out of the run as it fires, so a worker that still finds no room makes a new
// one. With 64 uploads open and three workers waiting, one answer makes 63: all three wake, the
// first takes the place and the other two wait again.
void TransferEngine::answeredOne(Run *run) {
    --run->unanswered;
    fire(std::exchange(run->settledSignal, nullptr));
}

// `recording` falls later than `unanswered`, because it also covers the writing of the record.
// Nobody may be waiting yet; `fire` ignores the null signal.
void TransferEngine::settledOne(Run *run) {
    if (--run->recording == 0)
        fire(run->recordedSignal);
}

QCoro::Task<> TransferEngine::runBody(std::shared_ptr<Run> run) {
    // The job is answered to the caller of start before anything of the run happens.
    NextLoopTurn turn{this};
    co_await turn;

    const TransferRequest &request = run->request;
    const TransferTarget &target = request.target;
    QCoro::Task<NetStatus> refreshing = m_services.network->refresh();
    const NetStatus net = co_await refreshing;
    // Every kind of network other than cellular uses the Wi-Fi quality.
    run->quality = net.kind == NetKind::cellular ? target.cellularPhotoQuality() : target.wifiPhotoQuality();
    Log::i(kTransferEngineTag, QStringLiteral("starting %1 item(s) -> %2 (%3, quality %4)")
                     .arg(request.assets.size())
                     .arg(target.name(), net.label(), label(run->quality)));

    std::shared_ptr<Transport> transport = m_services.transports->build(target);
    // Stored before connecting, so that `cancel` can close the transport while the connection is
    // still being made.
    run->transport = transport;
    QCoro::Task<Result<void>> connecting = transport->connect();
    const Result<void> connected = co_await connecting;
    if (connected.isErr()) {
        QCoro::Task<> failing = fail(run.get(), connected.message());
        co_await failing;
        run->transport.reset();
        QCoro::Task<> closing = transport->close();
        co_await closing;
        co_return;
    }

    // Loaded once, before any worker starts. When the request does not ask for skipping, `sent`
    // stays empty and covers no asset.
    if (request.skipAlreadyTransferred) {
        QCoro::Task<SentRecords> loading = m_services.records->sentRecords(target.id());
        run->sent = co_await loading;
    }
    run->next = 0;

    // A request for 0 workers gets 1, for 3 gets 3 and for 9 gets 6.
    const int workers = std::clamp(request.concurrency, 1, kMaxWorkers);
    // Sized in full before the workers start, since each keeps a pointer to its own element and a
    // growing vector would move them.
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(workers));
    std::vector<QCoro::Task<>> tasks;
    tasks.reserve(static_cast<std::size_t>(workers));
    // Each worker starts running as its task is made, so all of them are under way before the
    // first is awaited below.
    for (int i = 0; i < workers; ++i)
        tasks.push_back(guardedWorker(run.get(), &errors[static_cast<std::size_t>(i)]));
    for (auto &task : tasks)
        co_await task;
    for (const auto &error : errors) {
        if (error)
            Log::e(kTransferEngineTag, QStringLiteral("worker pool crashed: %1").arg(describeError(error)));
    }
    // The job ends with every sent item recorded (or failed for want of its record).
    QCoro::Task<> recording = awaitRecords(run.get());
    co_await recording;

    run->transport.reset();
    QCoro::Task<> closing = transport->close();
    co_await closing;

    if (!isCurrent(run.get()))
        co_return;

    // Failed items do not make the job failed: of three assets with one failure, the job ends as
    // completed with a failed count of 1. A cancel decides the state even if all items got
    // through.
    const Timestamp finishedAt = m_services.clock->now();
    auto finished = std::make_shared<const TransferJob>(m_current->copyWith(
        {.state = run->cancelled ? JobState::cancelled : JobState::completed, .finishedAt = finishedAt}));
    // From here a new job may start while the history is still being written. The row and the
    // notification therefore read `finished`, not `m_current`.
    publish(finished);

    sql::Row row;
    row.set(QStringLiteral("id"), finished->id())
        .set(QStringLiteral("target_id"), finished->targetId())
        .set(QStringLiteral("target_name"), finished->targetName())
        .set(QStringLiteral("started_at"), finished->startedAt().ms())
        .set(QStringLiteral("finished_at"), finishedAt.ms())
        .set(QStringLiteral("total"), static_cast<std::int64_t>(finished->items().size()))
        .set(QStringLiteral("succeeded"), static_cast<std::int64_t>(finished->succeeded()))
        .set(QStringLiteral("failed"), static_cast<std::int64_t>(finished->failed()))
        .set(QStringLiteral("skipped"), static_cast<std::int64_t>(finished->skipped()))
        .set(QStringLiteral("bytes"), finished->bytesSent())
        .set(QStringLiteral("automatic"), static_cast<std::int64_t>(finished->automatic() ? 1 : 0))
        .set(QStringLiteral("error"), finished->error() ? sql::Value(*finished->error()) : sql::Value());
    // If saving throws, `runJob` only logs it, because the job has already left the running state.
    QCoro::Task<> saving = m_services.records->saveHistory(std::move(row));
    co_await saving;

    try {
        QCoro::Task<> showing = m_services.notifier->showComplete(finished->failed(), finished->skipped(),
                                                                  finished->succeeded(), finished->targetName());
        co_await showing;
    } catch (const std::exception &e) {
        Log::d(kTransferEngineTag, QStringLiteral("completion notification not shown: %1").arg(QString::fromUtf8(e.what())));
    }
    Log::i(kTransferEngineTag, QStringLiteral("finished: %1 sent, %2 skipped, %3 failed, %4")
                     .arg(finished->succeeded())
                     .arg(finished->skipped())
                     .arg(finished->failed())
                     .arg(formatBytes(finished->bytesSent())));
}

// Keeps a worker's exception instead of letting it out, so that `runBody` always awaits every
// worker before it goes on; the others still use the run and its transport.
QCoro::Task<> TransferEngine::guardedWorker(Run *run, std::exception_ptr *error) {
    try {
        QCoro::Task<> working = worker(run);
        co_await working;
    } catch (...) {
        *error = std::current_exception();
    }
}

QCoro::Task<> TransferEngine::worker(Run *run) {
    while (!run->cancelled) {
        QCoro::Task<> waiting = waitIfPaused(run);
        co_await waiting;
        // A cancel while paused lets the workers go without claiming more.
        if (run->cancelled)
            break;
        QCoro::Task<int> claiming = claim(run);
        const int index = co_await claiming;
        if (index < 0)
            break;
        QCoro::Task<> processing = processOne(run, index);
        co_await processing;
        // Items end after their workers have gone on: each count is shown once.
        if (isCurrent(run) && m_current->completed() != run->shownCompleted) {
            const int done = m_current->completed();
            // Set before the notification suspends, so another worker arriving meanwhile does not
            // show the same count again.
            run->shownCompleted = done;
            const int total = static_cast<int>(m_current->items().size());
            try {
                QCoro::Task<> showing = m_services.notifier->showProgress(done, m_current->targetName(), total);
                co_await showing;
            } catch (...) {
            }
        }
    }
}

// Loops because the job can be paused again between the firing of the signal and the turn on which
// the worker resumes. Without a signal it looks again every 120 ms.
QCoro::Task<> TransferEngine::waitIfPaused(Run *run) {
    while (run->paused && !run->cancelled) {
        if (auto signal = run->pauseSignal) {
            auto awaiter = signal->wait();
            co_await awaiter;
        } else {
            QCoro::Task<> sleeping = m_services.clock->sleep(std::chrono::milliseconds(120), this);
            co_await sleeping;
        }
    }
}

// Three items give out 0, 1 and 2, then -1 to whoever asks next. A run that is no longer current
// counts as having no items, so its workers leave too.
QCoro::Task<int> TransferEngine::claim(Run *run) {
    QCoro::Task<int> claiming = run->claimLock.run([this, run]() -> QCoro::Task<int> {
        const int count = isCurrent(run) ? static_cast<int>(m_current->items().size()) : 0;
        if (run->next >= count)
            co_return -1;
        const int index = run->next++;
        co_return index;
    });
    const int index = co_await claiming;
    co_return index;
}

QCoro::Task<> TransferEngine::processOne(Run *run, int index) {
    if (!isCurrent(run) || index < 0 || static_cast<std::size_t>(index) >= m_current->items().size())
        co_return;
    // Held by its own pointer, because each published change replaces `m_current` during the waits
    // below.
    const photolib::AssetPtr asset = m_current->items()[static_cast<std::size_t>(index)].asset();
    const TransferRequest &request = run->request;
    const TransferTarget &target = request.target;
    using transfer::ItemState;

    // The null check must come first, as the other two look into the asset. As for `covers`, a
    // file changed at 1,500,000 ns counts as 2 ms: a record written at 1 ms does not cover it, one
    // at 2 ms does.
    if (!asset || run->sent.covers(*asset) || (asset->isVideo() && !target.transferVideos())) {
        updateItem(run, index, {.state = ItemState::skipped});
        co_return;
    }
    updateItem(run, index, {.state = ItemState::preparing});

    std::optional<PreparedFile> prepared;
    std::exception_ptr error;
    try {
        QCoro::Task<std::optional<PreparedFile>> preparing =
            m_services.preparer->prepare(asset, target.convertHeicToJpeg(), target.keepExif(), run->quality);
        prepared = co_await preparing;
        if (!prepared) {
            updateItem(run, index,
                       {.state = ItemState::failed,
                        .error = QStringLiteral("The file could not be read from the photo library")});
        } else {
            const NameContext context =
                NameContext::fromAsset(*asset, request.albumName, request.deviceName, prepared->name);
            const QString folder = NameTemplate::expand(target.organize().folderTemplate(), context, true);
            const QString name = NameTemplate::fileNameFor(target.organize().filenameTemplate(), context);
            // Folder `2024/05` and name `a.jpg` give `2024/05/a.jpg`; an empty folder gives just
            // `a.jpg`, without a leading slash. This is the path asked for; the one used comes
            // back with the upload's result.
            const QString wanted = folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
            std::shared_ptr<Transport> transport = run->transport;
            if (!transport)
                throw StateError(QStringLiteral("The destination is closed"));
            // The size of the prepared file, which may differ from the original's. It serves as
            // the progress total, as the bytes sent when done and as the size in the record.
            const qint64 size = QFileInfo(prepared->file).size();
            updateItem(run, index, {.state = ItemState::uploading, .progress = 0.0, .bytesTotal = size});

            // The free name is found as the upload starts, with this job's claims, so
            // that a destination able to do both at once need not answer twice.
            UploadRequest upload;
            upload.file = prepared->file;
            upload.path = wanted;
            upload.contentType = prepared->contentType;
            // The worker goes on to its next item once the destination has the bytes
            // and only waits on its disk (or once the upload answered); the upload's
            // end, its record and the prepared file's disposal follow on their own.
            // Bounded: a destination that hands off fast cannot pile up unsettled
            // files. Nothing suspends between the last look and the count going up, so
            // all workers together stay within the bound.
            while (run->unanswered >= kMaxUnsettled) {
                if (!run->settledSignal)
                    run->settledSignal = std::make_shared<Signal>();
                auto settled = run->settledSignal;
                auto waiting = settled->wait();
                co_await waiting;
            }
            auto handedOff = std::make_shared<Signal>();
            upload.onHandoff = [this, handedOff] { fire(handedOff); };
            // Both counts go up before `finishUpload` is called: it starts running within the call
            // and may lower them before it returns.
            ++run->unanswered;
            ++run->recording;
            launch(finishUpload(run->shared_from_this(), index, asset, *prepared, transport, std::move(upload), size,
                                handedOff),
                   kTransferEngineTag);
            // `finishUpload` has its own copy and now disposes of the file. Left set, it would be
            // disposed of below while the upload may still be reading it.
            prepared.reset();
            auto awaiter = handedOff->wait();
            co_await awaiter;
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        const QString text = describeError(error);
        Log::e(kTransferEngineTag, QStringLiteral("item %1 threw: %2").arg(index).arg(text));
        updateItem(run, index, {.state = ItemState::failed, .error = text});
    }
    // Still set only when something threw between preparing the file and handing it over, for
    // example while its name was built.
    if (prepared)
        m_services.preparer->dispose(*prepared);
}

QCoro::Task<> TransferEngine::finishUpload(std::shared_ptr<Run> run, int index, photolib::AssetPtr asset,
                                           PreparedFile prepared, std::shared_ptr<Transport> transport,
                                           UploadRequest upload, qint64 size, std::shared_ptr<Signal> handedOff) {
    using transfer::ItemState;
    Run *r = run.get();
    std::optional<QString> remote;
    std::exception_ptr error;
    try {
        // The callback's plain pointer stays valid because this coroutine's `run` parameter owns
        // the run until the end. A total of 0 or less is ignored, which avoids a division by zero;
        // 25 of 100 bytes gives 0.25, and 120 of 100 is held at 1.0.
        QCoro::Task<Result<QString>> uploading = transport->uploadToFreeName(
            std::move(upload), r->names, [this, r, index](qint64 sent, qint64 total) {
                if (total <= 0)
                    return;
                const double progress = std::clamp(static_cast<double>(sent) / static_cast<double>(total), 0.0, 1.0);
                updateItem(r, index, {.progress = progress, .bytesSent = sent, .bytesTotal = total});
            });
        const Result<QString> result = co_await uploading;
        if (result.isOk()) {
            // Set only on success, so it also decides below whether a record is written.
            remote = result.value();
            updateItem(r, index,
                       {.state = ItemState::done,
                        .progress = 1.0,
                        .bytesSent = size,
                        .bytesTotal = size,
                        .remotePath = *remote});
        } else {
            Log::w(kTransferEngineTag, prepared.name + QStringLiteral(": ") + result.message());
            updateItem(r, index, {.state = ItemState::failed, .error = result.message()});
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        const QString text = describeError(error);
        Log::e(kTransferEngineTag, QStringLiteral("item %1 threw: %2").arg(index).arg(text));
        updateItem(r, index, {.state = ItemState::failed, .error = text});
    }
    // Lets the worker go if the destination never reported a handoff, including after a failure.
    // If it did, this second firing does nothing.
    fire(handedOff);
    m_services.preparer->dispose(prepared);
    // The next upload may start while this one's record waits for its batch.
    answeredOne(r);
    // Recorded only now that the copy is complete.
    if (remote) {
        QCoro::Task<> recording =
            recordSent(run, index, asset->id, *remote, size, SentRecords::changedMs(*asset));
        co_await recording;
    }
    // Comes last, after the record: once the count reaches 0 the run may finish, and with it the
    // job's final numbers.
    settledOne(r);
}

QCoro::Task<> TransferEngine::fail(Run *run, QString message) {
    if (!isCurrent(run))
        co_return;
    Log::e(kTransferEngineTag, message);
    // Only items still queued take the message; those done, skipped or under way keep their state.
    // They are all changed in one list, so listeners get a single snapshot. When connecting fails,
    // no worker has started and all items are still queued.
    auto items = m_current->items();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].state() == transfer::ItemState::queued)
            items = items.set(i, items[i].copyWith({.state = transfer::ItemState::failed, .error = message}));
    }
    publish(std::make_shared<const TransferJob>(m_current->copyWith(
        {.items = items, .state = JobState::failed, .finishedAt = m_services.clock->now(), .error = message})));
    try {
        QCoro::Task<> clearing = m_services.notifier->clearProgress();
        co_await clearing;
    } catch (...) {
    }
}

void TransferEngine::pause() {
    if (!m_current || m_current->state() != JobState::running || !m_run || !isCurrent(m_run.get()) || m_run->ended)
        return;
    // Stops nothing under way: workers see the flag before they claim their next item, and uploads
    // already started go on.
    m_run->paused = true;
    m_run->pauseSignal = std::make_shared<Signal>();
    publish(std::make_shared<const TransferJob>(m_current->copyWith({.state = JobState::paused})));
}

void TransferEngine::resume() {
    if (!m_run || !m_run->paused)
        return;
    // Lowered before the signal fires, so that the woken workers leave the loop in `waitIfPaused`.
    m_run->paused = false;
    auto signal = std::move(m_run->pauseSignal);
    m_run->pauseSignal.reset();
    fire(signal);
    // Only the paused job goes back to running; a job that has ended stays as it is.
    if (isCurrent(m_run.get()) && m_current->state() == JobState::paused)
        publish(std::make_shared<const TransferJob>(m_current->copyWith({.state = JobState::running})));
}

void TransferEngine::losePauseSignalForTests() {
    if (m_run)
        fire(std::exchange(m_run->pauseSignal, nullptr));
}

QCoro::Task<> TransferEngine::cancel() {
    std::shared_ptr<Run> run = m_run;
    if (!run || run->ended)
        co_return;
    // Set before resuming, so that the woken workers leave instead of claiming more. The job shows
    // as running again until `runBody` publishes it as cancelled, which may come after this call
    // has completed.
    run->cancelled = true;
    resume();
    // The run keeps its pointer and closes the transport again at its end, so `close` has to bear
    // being called twice.
    if (std::shared_ptr<Transport> transport = run->transport) {
        QCoro::Task<> closing = transport->close();
        co_await closing;
    }
}

QCoro::Task<> TransferEngine::clear() {
    QCoro::Task<> ending = endPausedRun();
    co_await ending;
    if (m_current && m_current->state() == JobState::running)
        co_return;
    // Only the job is forgotten; the collected deletions stay and can still be flushed.
    publish(nullptr);
    try {
        QCoro::Task<> clearing = m_services.notifier->clearProgress();
        co_await clearing;
    } catch (...) {
    }
}

QCoro::Task<int> TransferEngine::flushPendingDeletions() {
    if (m_pendingDeletions.isEmpty())
        co_return 0;
    QStringList ids = m_pendingDeletions;
    // Emptied before the deletion suspends, so a second call meanwhile answers 0 and does not ask
    // for the same assets twice.
    m_pendingDeletions.clear();
    QCoro::Task<int> deleting = m_services.deleter->deleteAssets(std::move(ids));
    const int deleted = co_await deleting;
    co_return deleted;
}

} // namespace mv
