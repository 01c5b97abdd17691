/*
 * Runs ingest work one operation at a time: copying a source to its destinations, resuming a saved
 * job, or checking earlier copies again. Each of these asks busy() first, takes a Claim, publishes
 * a state that itself reads as busy, then hands the work over and publishes progress as it
 * arrives. Discarding a job is kept apart from them through m_activeJob and m_discarding. The
 * coroutines hold a QPointer to the controller, because it can be destroyed while they are
 * suspended. Timers drive the periodic checks, and the providers at the end serve the store, the
 * job lists and the reports.
 */
#include "app/state/ingest/ingest_controller.h"

#include "app/core/errors.h"
#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/core/run_in_pool.h"
#include "app/data/db/app_database.h"
#include "app/data/models/json.h"
#include "app/data/models/uuid.h"
#include "app/services/explorer/source_ref.h"
#include "app/services/ingest/ingest_leftovers.h"
#include "app/services/platform/notifications.h"
#include "app/state/common/app_providers.h"

#include <QPointer>
#include <QThreadPool>

namespace mv {

using namespace ingest;

namespace {

const QString kIngestControllerTag = QStringLiteral("ingest");

// The store is taken by value, so the coroutine itself keeps it alive until the rows have arrived.
QCoro::Task<QList<IngestJobRecord>> readJobs(std::shared_ptr<IngestStore> store, bool unfinishedOnly) {
    QCoro::Task<QList<IngestJobRecord>> reading = store->jobs(unfinishedOnly);
    QList<IngestJobRecord> jobs = co_await std::move(reading);
    co_return jobs;
}

QCoro::Task<QList<TransferTarget>> currentTargets(ProviderContainer *container) {
    // Loads the targets through their provider instead of using a value at hand, so a stored plan
    // is matched against the destinations as they are now.
    QCoro::Task<QList<TransferTarget>> loading = container->read(targetsProvider).load();
    QList<TransferTarget> targets = co_await std::move(loading);
    co_return targets;
}

QList<DestinationPlan> plansOf(const IngestJobRecord &record, const QList<TransferTarget> &targets) {
    QList<DestinationPlan> plans;
    if (!record.destinations.is_array())
        return plans;
    for (const Json &map : record.destinations) {
        // An entry that cannot be turned back into a plan is left out, so the result can be
        // shorter than the record's list. Match plans by id, not by position.
        std::optional<DestinationPlan> plan = DestinationPlan::fromJson(map, targets);
        if (plan)
            plans.append(*plan);
    }
    return plans;
}

QString planName(const DestinationPlan &plan) {
    // The name used in log lines: the target's name, else the folder, else the bare plan id.
    if (plan.target())
        return plan.target()->name();
    return plan.folder().value_or(plan.id());
}

// Starts from an empty state, so publishing the result also clears an earlier message, error or
// recheck counter. That is how the first progress snapshot replaces "Starting…".
IngestState stateWith(std::optional<IngestProgress> progress, std::optional<QString> sourceId) {
    IngestState state;
    state.progress = std::move(progress);
    state.sourceId = std::move(sourceId);
    return state;
}

} // namespace

QString IngestState::errorText() const { return error ? describeError(error) : QString(); }

// Marks the controller busy from its busy check to the end of the operation, and
// names the job it works on.
class IngestController::Claim {
public:
    // Take a claim only after busy() has said no, and with no await between the two; the
    // constructor overwrites whatever claim was there.
    Claim(IngestController *controller, QString jobId) : m_controller(controller) {
        m_controller->m_pending = true;
        m_controller->m_activeJob = std::move(jobId);
    }
    ~Claim() { release(); }
    Claim(const Claim &) = delete;
    Claim &operator=(const Claim &) = delete;

    // The operation shows its own state now.
    void shown() {
        // Call this after a busy state has been published, or busy() would answer no for a moment.
        // The active job stays set, so discard keeps refusing it until release().
        if (m_controller)
            m_controller->m_pending = false;
    }
    void release() {
        // The pointer is cleared on the first release, so the destructor does nothing after an
        // explicit one. It is also null when the controller was destroyed during an await.
        if (!m_controller)
            return;
        m_controller->m_pending = false;
        m_controller->m_activeJob.reset();
        m_controller = nullptr;
    }

private:
    QPointer<IngestController> m_controller;
};

IngestController::IngestController(ProviderContainer &container, Deps deps, QObject *parent)
    : StateHolder(std::nullopt, parent), m_container(container), m_deps(std::move(deps)) {
    // Fills in the dependencies that were left empty, so the rest of the class can call these four
    // without testing them.
    if (!m_deps.clock)
        m_deps.clock = &Clock::system();
    if (!m_deps.transports)
        m_deps.transports = IngestEngine::defaultTransport;
    if (!m_deps.spoolRoot)
        m_deps.spoolRoot = IngestEngine::defaultSpool;
    if (!m_deps.notify)
        m_deps.notify = [](QString title, QString body) {
            return Notifications::instance().showMessage(std::move(title), std::move(body));
        };
}

IngestController::~IngestController() { dispose(); }

bool IngestController::busy() const {
    // Covers the stretch between an operation's busy check and its first published state, such as
    // the time resume spends loading the job.
    if (m_pending)
        return true;
    const std::optional<IngestState> &current = state();
    if (!current)
        return false;
    // A finished progress does not count, so the result of a run can stay on screen while a new
    // operation starts.
    return current->message || current->recheck || (current->progress && !current->progress->finished);
}

std::shared_ptr<IngestStore> IngestController::store() const {
    return m_container.read(ingestStoreProvider).state();
}

QString IngestController::spoolRoot() const { return m_deps.spoolRoot(); }

std::unique_ptr<IngestEngine> IngestController::makeEngine(IngestStore &store) {
    ++m_enginesBuilt;
    // A maker passed in the dependencies replaces the whole construction below; it receives the
    // dependencies and has to apply the retry delays itself.
    if (m_deps.makeEngine)
        return m_deps.makeEngine(store, m_deps);
    auto engine = std::make_unique<IngestEngine>(store, m_deps.transports, m_deps.spoolRoot, *m_deps.clock);
    engine->retryDelays = m_deps.retryDelays;
    return engine;
}

// The record is a copy held by the coroutine, so it outlasts the wait for the targets.
QCoro::Task<QList<DestinationPlan>> IngestController::storedPlans(IngestJobRecord record) {
    QCoro::Task<QList<TransferTarget>> loading = currentTargets(&m_container);
    const QList<TransferTarget> targets = co_await std::move(loading);
    co_return plansOf(record, targets);
}

void IngestController::refreshReports() {
    // Looks before reading, so that a list or report nobody has asked for is not created just to
    // be invalidated.
    if (m_container.exists(&unfinishedIngestsProvider))
        m_container.read(unfinishedIngestsProvider).invalidate();
    if (m_container.exists(&ingestJobsProvider))
        m_container.read(ingestJobsProvider).invalidate();
    if (m_container.exists(&ingestReportProvider))
        m_container.read(ingestReportProvider).invalidate();
}

QMap<QString, QString> ingestSourceInfo(const ExplorerSource &source) {
    QMap<QString, QString> info;
    // Both entries can be present: a volume that also names a camera gives "camera" and "card".
    if (source.camera)
        info.insert(QStringLiteral("camera"), *source.camera);
    if (source.kind == SourceKind::volume)
        info.insert(QStringLiteral("card"), source.name);
    return info;
}

QCoro::Task<> IngestController::start(IngestStartRequest request) {
    // Returns silently when another operation is running or the source has no backend; nothing is
    // published in either case.
    if (busy() || !request.source.backend)
        co_return;
    const ExplorerSource source = request.source;
    const QString sourceId = source.id;
    // The id is chosen here and not left to the engine, so the claim can name the job, and discard
    // can refuse it, from the very start.
    const QString jobId = newUuid();
    Claim claim(this, jobId);
    // A new token for each run: one cancelled earlier would stop this run as well.
    m_token = CancelToken::create();
    IngestState starting;
    starting.message = QStringLiteral("Starting…");
    starting.sourceId = sourceId;
    publish(starting);
    claim.shown();

    IngestStartOptions options;
    options.conflict = request.conflict;
    options.destinations = request.destinations;
    options.files = request.files;
    options.jobId = jobId;
    options.keepStructure = request.keepStructure;
    options.layout = request.layout;
    options.verify = request.verify;
    // resume() finds the source again by working out this same value for the sources listed then.
    // Change both places together, or saved jobs will no longer find their source.
    options.sourceKey = source.ref ? source.ref->key() : source.id;
    options.sourceName = source.name;
    options.sourceInfo = ingestSourceInfo(source);
    QPointer<IngestController> self(this);
    // The callback checks the pointer because the engine, which lives in this coroutine, can still
    // report after the controller has gone.
    options.onProgress = [self, sourceId](const IngestProgress &snapshot) {
        if (self)
            self->publish(stateWith(snapshot, sourceId));
    };

    // The engine is given a plain reference, so this pointer keeps the store alive for the length
    // of the run, even if the provider is given another one.
    const std::shared_ptr<IngestStore> held = store();
    std::unique_ptr<IngestEngine> engine = makeEngine(*held);
    std::exception_ptr error;
    try {
        QCoro::Task<IngestProgress> running = engine->start(source.backend, m_token, std::move(options));
        co_await std::move(running);
    } catch (...) {
        // Kept for later instead of handled here, so that a failed run passes through the same
        // release and refresh as a successful one.
        error = std::current_exception();
    }
    // With the controller gone no member may be touched. The claim's destructor copes with this
    // through its own QPointer.
    if (!self)
        co_return;
    // Released before the failure is published, so listeners to that state no longer find the job
    // marked as active.
    claim.release();
    if (error) {
        publishFailure(QStringLiteral("job failed"), error, sourceId);
    }
    refreshReports();
}

void IngestController::publishFailure(const QString &what, std::exception_ptr error,
                                      const std::optional<QString> &sourceId) {
    Log::w(kIngestControllerTag, QStringLiteral("%1: %2").arg(what, describeError(error)));
    // The last snapshot stays on screen beside the error.
    IngestState failed = stateWith(state() ? state()->progress : std::nullopt, sourceId);
    failed.error = std::move(error);
    // Errors of start and resume end here, in the state, and are not thrown on to the caller.
    publish(failed);
}

QCoro::Task<> IngestController::resume(QString jobId, std::optional<QString> onlyDestination) {
    // A job being discarded is refused too, since its rows and spool are about to go.
    if (busy() || m_discarding.contains(jobId))
        co_return;
    Claim claim(this, jobId);
    QPointer<IngestController> self(this);
    const std::shared_ptr<IngestStore> held = store();
    std::optional<QString> sourceId;
    std::exception_ptr error;
    bool ran = false;
    try {
        QCoro::Task<std::optional<SavedIngest>> loading = held->load(jobId);
        std::optional<SavedIngest> saved = co_await std::move(loading);
        if (!self)
            co_return;
        // An unknown job id is no error: nothing is published, and the claim is released as usual.
        if (saved) {
            QCoro::Task<QList<DestinationPlan>> planning = storedPlans(saved->record);
            QList<DestinationPlan> stored = co_await std::move(planning);
            // Runs after the plans are rebuilt, because it works on their folders; the engine gets
            // the resolved plans, not the stored ones.
            QCoro::Task<QList<DestinationPlan>> resolving = resolveMacFolders(std::move(stored), m_deps.folders);
            QList<DestinationPlan> plans = co_await std::move(resolving);
            if (!self)
                co_return;
            // Stays null when the job's source is not there now. The engine is still called, so a
            // job can be resumed without its source.
            std::shared_ptr<ExplorerBackend> backend;
            const QList<ExplorerSource> sources = m_container.read(explorerSourcesProvider).state();
            for (const ExplorerSource &source : sources) {
                const QString key = source.ref ? source.ref->key() : source.id;
                // A source that carries a note, such as a locked phone, is passed over even when
                // its key matches.
                if (key == saved->record.sourceKey && source.backend && !source.note) {
                    backend = source.backend;
                    sourceId = source.id;
                    break;
                }
            }
            // Created only now, so a cancel during the loading above does not reach this run.
            m_token = CancelToken::create();
            IngestState resuming;
            resuming.message = QStringLiteral("Resuming…");
            resuming.sourceId = sourceId;
            publish(resuming);
            claim.shown();
            // Set before the engine is built, so the reports are refreshed however the run ends.
            // If no job was found and nothing failed, there is nothing to refresh.
            ran = true;
            std::unique_ptr<IngestEngine> engine = makeEngine(*held);
            const std::optional<QString> id = sourceId;
            IngestProgressCallback onProgress = [self, id](const IngestProgress &snapshot) {
                if (self)
                    self->publish(stateWith(snapshot, id));
            };
            QCoro::Task<IngestProgress> running =
                engine->resume(std::move(*saved), backend, m_token, std::move(plans), std::move(onProgress),
                               onlyDestination);
            co_await std::move(running);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    claim.release();
    if (error) {
        publishFailure(QStringLiteral("resume failed"), error, sourceId);
    }
    if (ran || error)
        refreshReports();
}

// Just signals the token and returns; the state changes when the run itself reacts. Rechecks are
// not given this token.
void IngestController::cancel() {
    if (m_token)
        m_token->cancel();
}

void IngestController::dismiss() {
    // Refuses while busy, because clearing the state would hide a running operation and make
    // busy() answer no.
    if (!busy())
        publish(std::nullopt);
}

// Does what it can: a failure to connect, abandon or close is logged and the next destination gets
// its turn, so an offline server does not hold up the discard.
QCoro::Task<> IngestController::abandonUploads(SavedIngest saved, QList<DestinationPlan> plans) {
    for (const DestinationPlan &plan : plans) {
        QStringList pending;
        for (auto it = saved.items.cbegin(); it != saved.items.cend(); ++it) {
            // The second half of an item's key is the destination id, and its resume value is the
            // token of an upload that was begun but not completed. A plan collects its own tokens
            // only.
            if (it.key().second == plan.id() && it->resume)
                pending.append(*it->resume);
        }
        // Avoids connecting to a destination that has nothing to abandon.
        if (pending.isEmpty())
            continue;
        // A folder plan gets a FolderTransport, others their destination's transport.
        std::unique_ptr<Transport> transport = m_deps.transports(plan);
        try {
            QCoro::Task<Result<void>> connecting = transport->connect();
            const Result<void> connected = co_await std::move(connecting);
            // A refused connection skips the tokens but still goes on to the close below.
            if (connected.isOk()) {
                for (const QString &token : pending) {
                    QCoro::Task<> abandoning = transport->abandon(token);
                    co_await std::move(abandoning);
                }
            }
        } catch (...) {
            Log::w(kIngestControllerTag, QStringLiteral("couldn’t abort unfinished uploads at %1: %2")
                             .arg(planName(plan), describeError(std::current_exception())));
        }
        // In a try of its own, so the transport is closed even after an abandon has thrown.
        try {
            QCoro::Task<> closing = transport->close();
            co_await std::move(closing);
        } catch (...) {
            Log::w(kIngestControllerTag, QStringLiteral("couldn’t close %1: %2").arg(planName(plan), describeError(std::current_exception())));
        }
    }
}

QCoro::Task<> IngestController::discard(QString jobId) {
    // Its rows would go from under the live run.
    const auto refused = [this, &jobId] {
        if (m_activeJob != jobId)
            return false;
        Log::w(kIngestControllerTag, QStringLiteral("not discarding %1: it is in use").arg(jobId));
        return true;
    };
    if (refused())
        co_return;
    // From here until the removal below, resume and reverify turn this job down.
    m_discarding.append(jobId);
    QPointer<IngestController> self(this);
    const std::shared_ptr<IngestStore> held = store();
    const QString root = spoolRoot();
    std::exception_ptr error;
    try {
        QCoro::Task<std::optional<SavedIngest>> loading = held->load(jobId);
        std::optional<SavedIngest> saved = co_await std::move(loading);
        if (saved) {
            QCoro::Task<QList<DestinationPlan>> planning = storedPlans(saved->record);
            const QList<DestinationPlan> plans = co_await std::move(planning);
            // Must come before the rows are deleted: the upload tokens exist in the loaded job,
            // and without them the uploads could not be found again.
            QCoro::Task<> abandoning = abandonUploads(*saved, plans);
            co_await std::move(abandoning);
            QCoro::Task<QList<DestinationPlan>> resolving = resolveMacFolders(plans, m_deps.folders);
            const QList<DestinationPlan> local = co_await std::move(resolving);
            // The worker gets its own copies of the job, the plans and the root, so it shares
            // nothing with this coroutine.
            const SavedIngest job = *saved;
            QCoro::Task<int> cleaning =
                runInPool(fileSystemPool(), [job, local, root] { return removeJobLeftovers(job, local, root); });
            co_await std::move(cleaning);
        }
        // Deleted last, so when an earlier step throws the job is still listed and can be
        // discarded again. It also runs when no saved job was found.
        QCoro::Task<> deleting = held->deleteJob(jobId);
        co_await std::move(deleting);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    // Unmarked before the error is rethrown, so a failed discard does not leave the job blocked.
    m_discarding.removeAll(jobId);
    refreshReports();
    if (error)
        std::rethrow_exception(error);
    const std::optional<IngestState> &current = state();
    // Clears the screen when it still shows the job just removed, but leaves another job's
    // progress or a running operation alone.
    if (current && current->progress && current->progress->jobId == jobId && !busy())
        publish(std::nullopt);
}

QCoro::Task<std::optional<ReverifyResult>> IngestController::reverify(QString jobId) {
    // No value means the check did not take place: the controller was busy, the job is being
    // discarded or unknown, or the controller went away. Unlike start and resume, errors are
    // thrown to the caller.
    if (busy() || m_discarding.contains(jobId))
        co_return std::nullopt;
    Claim claim(this, jobId);
    QPointer<IngestController> self(this);
    const std::shared_ptr<IngestStore> held = store();
    QCoro::Task<std::optional<SavedIngest>> loading = held->load(jobId);
    std::optional<SavedIngest> saved = co_await std::move(loading);
    if (!self || !saved)
        co_return std::nullopt;
    QCoro::Task<QList<DestinationPlan>> planning = storedPlans(saved->record);
    QList<DestinationPlan> stored = co_await std::move(planning);
    QCoro::Task<QList<DestinationPlan>> resolving = resolveMacFolders(std::move(stored), m_deps.folders);
    QList<DestinationPlan> plans = co_await std::move(resolving);
    if (!self)
        co_return std::nullopt;

    // Kept so the state shown before the check can be put back afterwards; until then its progress
    // stays visible beside the recheck counter.
    const std::shared_ptr<const std::optional<IngestState>> previous = snapshot();
    std::optional<IngestProgress> progress;
    std::optional<QString> sourceId;
    if (*previous) {
        progress = (*previous)->progress;
        sourceId = (*previous)->sourceId;
    }
    IngestState checking = stateWith(progress, sourceId);
    // Zero of one until the first callback brings real numbers. Having a recheck value at all is
    // what makes busy() answer yes once the claim is marked as shown.
    checking.recheck = std::make_pair(0, 1);
    publish(checking);
    claim.shown();

    std::optional<ReverifyResult> result;
    std::exception_ptr error;
    try {
        CheckProgress onProgress = [self, progress, sourceId](int done, int total) {
            if (!self)
                return;
            IngestState moving = stateWith(progress, sourceId);
            moving.recheck = std::make_pair(done, total);
            self->publish(moving);
        };
        QCoro::Task<ReverifyResult> checkingCopies =
            reverifyJob(std::move(*saved), std::move(plans), *held, std::move(onProgress), m_deps.transports,
                        *m_deps.clock);
        result = co_await std::move(checkingCopies);
        // Nothing could be checked (every destination offline): try again next pass.
        if (result->checked > 0 || result->unchecked == 0) {
            // 3 checked and 2 unreachable gets the stamp; 0 checked and 2 unreachable does not. A
            // job with nothing to check (0 and 0) gets it too.
            ReverifyChange change;
            change.checkedAt = m_deps.clock->now();
            QCoro::Task<> stamping = held->setReverify(jobId, change);
            co_await std::move(stamping);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return std::nullopt;
    claim.release();
    // The counter goes away and the earlier state returns, whether the check worked or failed.
    publish(*previous);
    refreshReports();
    // Thrown only after the state is restored and the reports refreshed, so a caller's handler
    // finds the controller idle from this check.
    if (error)
        std::rethrow_exception(error);
    co_return result;
}

QCoro::Task<> IngestController::setRecheck(QString jobId, std::optional<int> everyDays) {
    ReverifyChange change;
    change.everyDays = everyDays;
    // The flag says outright that the interval is to be removed. An unset everyDays is not enough,
    // since reverify leaves it unset too when it stamps the time of a check.
    change.clearEvery = !everyDays;
    QPointer<IngestController> self(this);
    const std::shared_ptr<IngestStore> held = store();
    QCoro::Task<> storing = held->setReverify(jobId, change);
    co_await std::move(storing);
    if (self)
        refreshReports();
}

QCoro::Task<> IngestController::runDueRechecks() {
    QPointer<IngestController> self(this);
    // Read once, so the whole pass judges its jobs by the same moment, however long the checks
    // take.
    const Timestamp now = m_deps.clock->now();
    const std::shared_ptr<IngestStore> held = store();
    QCoro::Task<QList<IngestJobRecord>> reading = held->jobs(false);
    const QList<IngestJobRecord> jobs = co_await std::move(reading);
    for (const IngestJobRecord &job : jobs) {
        // Tested again for each job, because the controller may have gone or been disposed of
        // during the previous check or notification.
        if (!self || m_disposed)
            co_return;
        if (!job.dueForRecheck(now))
            continue;
        // The user can start an ingest while this pass waits between jobs; the pass then gives
        // way.
        if (busy())
            co_return; // the rest wait for the next pass
        // Awaited one by one, as reverify refuses to run beside another operation. An error it
        // throws ends the pass.
        QCoro::Task<std::optional<ReverifyResult>> checking = reverify(job.id);
        const std::optional<ReverifyResult> result = co_await std::move(checking);
        if (!self)
            co_return;
        // No notification for a check that did not take place or that found nothing wrong.
        if (!result || result->problems.isEmpty())
            continue;
        const QString title = QStringLiteral("Copies from %1 have changed").arg(job.sourceName);
        // With 2 problems among 40 checked copies it begins "2 of 40 no longer match"; copies that
        // could not be reached are not in the 40.
        const QString body =
            QStringLiteral("%1 of %2 no longer match what was copied. Open the report in Murnavelle to rewrite them.")
                .arg(result->problems.size())
                .arg(result->checked);
        QCoro::Task<> notifying = m_deps.notify(title, body);
        co_await std::move(notifying);
    }
}

void IngestController::scheduleNextPass() {
    QPointer<IngestController> self(this);
    m_recheckTimer = m_deps.clock->schedule(kRecheckPeriod, this, [self] {
        if (!self || self->m_disposed)
            return;
        // The next timer is set before the pass is launched, so a long or failing pass neither
        // delays nor breaks the chain.
        self->scheduleNextPass();
        launch(self->runDueRechecks(), kIngestControllerTag);
    });
}

void IngestController::startRecheckSchedule() {
    if (m_disposed)
        return;
    // Without this a second call would leave two chains of timers running side by side.
    if (m_recheckTimer)
        m_recheckTimer->cancel();
    scheduleNextPass();
    QPointer<IngestController> self(this);
    // The handle is kept so dispose() can cancel the first check if it has not fired yet.
    m_oneShots.push_back(m_deps.clock->schedule(kFirstRecheck, this, [self] {
        if (self && !self->m_disposed)
            launch(self->runDueRechecks(), kIngestControllerTag);
    }));
    // The sweep is launched once per controller, however often the schedule is restarted.
    if (!m_swept) {
        m_swept = true;
        launch(sweepSpool(), kIngestControllerTag);
    }
}

QCoro::Task<> IngestController::sweepSpool() {
    const QString root = spoolRoot();
    // Listed before the jobs are read: a job made meanwhile is never touched.
    QCoro::Task<QStringList> listing = runInPool(fileSystemPool(), [root] { return spoolFolderNames(root); });
    const QStringList names = co_await std::move(listing);
    if (names.isEmpty())
        co_return;
    // Reads finished jobs as well as unfinished ones, so a folder counts as left over only when no
    // job at all has its id. With folders a and b and a single job a, only b can go.
    QCoro::Task<QList<IngestJobRecord>> reading = readJobs(store(), false);
    const QList<IngestJobRecord> jobs = co_await std::move(reading);
    QStringList ids;
    for (const IngestJobRecord &job : jobs)
        ids.append(job.id);
    QCoro::Task<QStringList> removing =
        runInPool(fileSystemPool(), [root, names, ids] { return removeOrphanSpools(root, names, ids); });
    const QStringList removed = co_await std::move(removing);
    if (!removed.isEmpty())
        Log::i(kIngestControllerTag, QStringLiteral("removed %1 spool folder(s) of ingests that no longer exist").arg(removed.size()));
}

void IngestController::dispose() {
    // Can be called early and again by the destructor. It stops the timers; an operation already
    // running is not cancelled, though a recheck pass ends before its next job.
    if (m_disposed)
        return;
    m_disposed = true;
    if (m_recheckTimer)
        m_recheckTimer->cancel();
    for (const std::shared_ptr<TimerHandle> &shot : m_oneShots)
        shot->cancel();
    m_oneShots.clear();
}

// ---------------------------------------------------------------------------------
// Providers

QCoro::Task<std::shared_ptr<const IngestReport>> loadIngestReport(IngestStore &store, QList<TransferTarget> targets,
                                                                  QString jobId) {
    QCoro::Task<std::optional<SavedIngest>> loading = store.load(jobId);
    std::optional<SavedIngest> saved = co_await std::move(loading);
    // A null report stands for an unknown job, for instance one discarded in the meantime.
    if (!saved)
        co_return std::shared_ptr<const IngestReport>();
    QMap<QString, QString> names;
    if (saved->record.destinations.is_array()) {
        for (const Json &map : saved->record.destinations) {
            if (!map.is_object())
                continue;
            const std::optional<QString> id = json::readName(map, "id");
            if (!id)
                continue;
            // Remains the name when the target id matches no current target, or when the entry has
            // neither folder nor target id.
            QString name = QStringLiteral("Deleted connection");
            const std::optional<QString> folder = json::readName(map, "folder");
            const std::optional<QString> targetId = json::readName(map, "targetId");
            // A folder wins over a target id; an empty folder string counts as none.
            if (folder && !folder->isEmpty()) {
                name = *folder;
            } else if (targetId) {
                for (const TransferTarget &target : targets) {
                    if (target.id() == *targetId) {
                        name = target.name();
                        break;
                    }
                }
            }
            names.insert(*id, name);
        }
    }
    // Worked out on a worker: a job of tens of thousands of copies takes a while.
    QCoro::Task<std::shared_ptr<const IngestReport>> building =
        runInPool(*QThreadPool::globalInstance(), [saved = std::move(*saved), names]() mutable {
            // The saved job is moved through to the report instead of copied, which is why the
            // lambda is mutable and can run just once.
            return std::make_shared<const IngestReport>(std::move(saved), names);
        });
    std::shared_ptr<const IngestReport> report = co_await std::move(building);
    co_return report;
}

namespace {
QCoro::Task<std::shared_ptr<const IngestReport>> reportOf(ProviderContainer *container, QString jobId) {
    // Held here across the awaits, because loadIngestReport takes the store by reference.
    const std::shared_ptr<IngestStore> store = container->read(ingestStoreProvider).state();
    QCoro::Task<QList<TransferTarget>> loading = currentTargets(container);
    QList<TransferTarget> targets = co_await std::move(loading);
    QCoro::Task<std::shared_ptr<const IngestReport>> building = loadIngestReport(*store, std::move(targets), jobId);
    std::shared_ptr<const IngestReport> report = co_await std::move(building);
    co_return report;
}
} // namespace

// The controller reads this at the start of an operation, so a replaced store is used from the
// next operation on, while a running one keeps the store it holds.
const Provider<StateProvider<std::shared_ptr<IngestStore>>> ingestStoreProvider{[](ProviderContainer &) {
    return std::make_unique<StateProvider<std::shared_ptr<IngestStore>>>(
        std::make_shared<SqliteIngestStore>(AppDatabase::instance()));
}};

// Made with empty dependencies, which the constructor fills with the real clock, transports, spool
// folder and notifications.
const Provider<IngestController> ingestProvider{
    [](ProviderContainer &container) { return std::make_unique<IngestController>(container, IngestController::Deps{}); }};

const Provider<FutureProvider<QList<IngestJobRecord>>> ingestJobsProvider{[](ProviderContainer &container) {
    return std::make_unique<FutureProvider<QList<IngestJobRecord>>>(
        [&container] { return readJobs(container.read(ingestStoreProvider).state(), false); });
}};

const Provider<FutureProvider<QList<IngestJobRecord>>> unfinishedIngestsProvider{[](ProviderContainer &container) {
    return std::make_unique<FutureProvider<QList<IngestJobRecord>>>(
        [&container] { return readJobs(container.read(ingestStoreProvider).state(), true); });
}};

const Provider<IngestReportFamily> ingestReportProvider{[](ProviderContainer &container) {
    auto family = std::make_unique<IngestReportFamily>(
        [container = &container](QString jobId) { return reportOf(container, std::move(jobId)); });
    // Stays valid after the unique_ptr is returned, since the object itself does not move. As the
    // connection's context it also ends the connection when the family is destroyed.
    IngestReportFamily *raw = family.get();
    // A destination renamed or deleted renames it in every report.
    QObject::connect(&container.read(targetsProvider), &ProviderBase::changed, raw, [raw] { raw->invalidate(); });
    return family;
}};

} // namespace mv
