#pragma once

// The one object through which the screens start, resume, stop, dismiss and discard
// ingests, re-verify a finished one and set how often it is re-checked; with the
// providers that show the ingest store (job lists, reports) and are refreshed after
// every change. It also runs the background re-check: once a minute after start-up,
// then every 6 hours, every finished ingest whose interval has elapsed is re-verified
// and a notification says when copies no longer match.

#include "app/core/providers.h"
#include "app/services/explorer/cancel_token.h"
#include "app/services/explorer/explorer_source.h"
#include "app/services/ingest/folder_transport.h"
#include "app/services/ingest/ingest_engine.h"
#include "app/services/ingest/ingest_report.h"
#include "app/services/ingest/ingest_reverify.h"
#include "app/services/ingest/ingest_store.h"
#include "app/services/service_interfaces.h"
#include "app/state/common/future_family.h"
#include "clock/clock.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace mv {

// What the ingest panel and the report screens show; replaced whole on every change.
struct IngestState {
    // "Starting…" or "Resuming…" until the run's first snapshot.
    std::optional<QString> message;
    // The latest snapshot of the running or last run.
    std::optional<ingest::IngestProgress> progress;
    // What the last start or resume threw.
    std::exception_ptr error;
    // The source the run reads.
    std::optional<QString> sourceId;
    // (done, total) of a re-verification while it runs.
    std::optional<std::pair<int, int>> recheck;

    QString errorText() const;
};

// The arguments of IngestController::start.
struct IngestStartRequest {
    ingest::ConflictRule conflict = ingest::ConflictRule::skipIfSame;
    QList<ingest::DestinationPlan> destinations;
    QList<ingest::IngestFile> files;
    bool keepStructure = false;
    std::optional<QString> layout;
    ExplorerSource source;
    bool verify = true;
};

// What a job keeps of its source for naming: "camera" (the camera label) and "card"
// (a volume's name).
QMap<QString, QString> ingestSourceInfo(const ExplorerSource &source);

// Nothing when there is no ingest to show.
class IngestController : public StateHolder<std::optional<IngestState>>, public IngestRecheckApi {
public:
    struct Deps {
        Clock *clock = &Clock::system();
        // The destinations' transports for runs, re-verification and discard.
        ingest::TransportFactory transports;          // IngestEngine::defaultTransport by default
        ingest::SpoolRootFactory spoolRoot;           // IngestEngine::defaultSpool by default
        std::vector<std::chrono::milliseconds> retryDelays{std::chrono::seconds(1), std::chrono::seconds(4)};
        ingest::FolderResolver folders;               // resolveMacFolders' default by default
        // Shows a message notification; Notifications::instance() by default.
        std::function<QCoro::Task<>(QString title, QString body)> notify;
        // Builds every run's engine; tests wrap it to see each one.
        std::function<std::unique_ptr<ingest::IngestEngine>(ingest::IngestStore &store, const Deps &deps)> makeEngine;
    };

    static constexpr std::chrono::seconds kRecheckPeriod{21600};
    static constexpr std::chrono::seconds kFirstRecheck{60};

    IngestController(ProviderContainer &container, Deps deps, QObject *parent = nullptr);
    ~IngestController() override;

    // Completes when the run ends. Refused while busy or for a source without backend.
    QCoro::Task<> start(IngestStartRequest request);
    // The whole run again, or one destination's lane with `onlyDestination`.
    QCoro::Task<> resume(QString jobId, std::optional<QString> onlyDestination = std::nullopt);
    void cancel();
    void dismiss();
    // Aborts the job's unfinished uploads, removes its spool folder and partials, and
    // deletes it; refused for the job a run or re-verification is working on.
    QCoro::Task<> discard(QString jobId);
    // None when refused (busy, or no such job).
    QCoro::Task<std::optional<ingest::ReverifyResult>> reverify(QString jobId);
    QCoro::Task<> setRecheck(QString jobId, std::optional<int> everyDays);
    QCoro::Task<> runDueRechecks();
    void startRecheckSchedule() override;

    bool busy() const;
    // The engines built so far (one per accepted start or resume).
    int enginesBuilt() const { return m_enginesBuilt; }

    void dispose() override;

private:
    struct Loaded {
        ingest::SavedIngest saved;
        QList<ingest::DestinationPlan> plans; // of the stored job, unresolved
    };
    class Claim;

    std::shared_ptr<ingest::IngestStore> store() const;
    QCoro::Task<QList<ingest::DestinationPlan>> storedPlans(ingest::IngestJobRecord record);
    std::unique_ptr<ingest::IngestEngine> makeEngine(ingest::IngestStore &store);
    QString spoolRoot() const;
    void refreshReports();
    // Logs "<what>: <error>" and shows the error beside the last snapshot.
    void publishFailure(const QString &what, std::exception_ptr error, const std::optional<QString> &sourceId);
    void scheduleNextPass();
    QCoro::Task<> sweepSpool();
    QCoro::Task<> abandonUploads(ingest::SavedIngest saved, QList<ingest::DestinationPlan> plans);

    ProviderContainer &m_container;
    Deps m_deps;
    std::shared_ptr<CancelToken> m_token;
    std::shared_ptr<TimerHandle> m_recheckTimer;
    std::vector<std::shared_ptr<TimerHandle>> m_oneShots;
    // Resume and reverify between their busy check and their own state.
    bool m_pending = false;
    // The job a run or re-verification works on (or is about to), and jobs being discarded.
    std::optional<QString> m_activeJob;
    QStringList m_discarding;
    bool m_swept = false;
    bool m_disposed = false;
    int m_enginesBuilt = 0;
};

using IngestReportFamily = FutureFamily<QString, std::shared_ptr<const ingest::IngestReport>>;

// The ingest store of the app database.
extern const Provider<StateProvider<std::shared_ptr<ingest::IngestStore>>> ingestStoreProvider;
extern const Provider<IngestController> ingestProvider;
// Every stored job, newest first.
extern const Provider<FutureProvider<QList<ingest::IngestJobRecord>>> ingestJobsProvider;
// The jobs not finished, newest first.
extern const Provider<FutureProvider<QList<ingest::IngestJobRecord>>> unfinishedIngestsProvider;
// A job's report by id (null when the store has no such job); rebuilt when a
// destination is renamed or deleted.
extern const Provider<IngestReportFamily> ingestReportProvider;

// The report of `jobId` with its destinations named by folder, else by the
// destination's name, else "Deleted connection"; null without such a job.
QCoro::Task<std::shared_ptr<const ingest::IngestReport>> loadIngestReport(ingest::IngestStore &store,
                                                                          QList<TransferTarget> targets,
                                                                          QString jobId);

} // namespace mv
