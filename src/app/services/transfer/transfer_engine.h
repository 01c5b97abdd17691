#pragma once

#include "app/data/models/transfer_job.h"
#include "app/data/models/transfer_target.h"
#include "app/services/transfer/transfer_services.h"
#include "app/services/transport/upload_request.h"
#include "photolib/asset.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace mv {

// What a caller asks the engine to send.
struct TransferRequest {
    TransferTarget target;
    photolib::AssetList assets; // handed to workers in this order
    QString albumName;          // for {album}
    QString deviceName;         // for {device}
    bool automatic = false;     // a rule started the job
    bool skipAlreadyTransferred = true;
    int concurrency = 3; // workers wanted; clamped to 1..6
};

// Sends one job of photo-library assets to one destination at a time, through a pool
// of one to six workers sharing one connected transport, and publishes an immutable
// snapshot of the job on every change.
//
// Each run is bound to its own job: its flags, pause signal, claim lock and name
// claims live with it, and it changes, publishes and records only while its job is
// the current one. A paused job replaced by `start` or forgotten by `clear` is
// cancelled first and its run awaited, so no worker is left waiting.
class TransferEngine : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxWorkers = 6;
    // Uploads of a run handed off by their destination and not yet answered, at most;
    // a worker waits for room before it starts another upload. Records of answered
    // uploads are not held against it: they are written in batches on their own.
    static constexpr int kMaxUnsettled = 64;

    // The process-wide engine over the production services, made on first use.
    static TransferEngine &instance();

    explicit TransferEngine(TransferServices services, QObject *parent = nullptr);
    ~TransferEngine() override;

    // Makes and publishes a job and starts its run on a later loop turn; answers the
    // job before any item changes. Throws StateError "A transfer is already running"
    // while the current job runs. A paused current job is cancelled and its run
    // awaited first.
    QCoro::Task<TransferJob> start(TransferRequest request);
    // Only while the current job is running.
    void pause();
    // Only while paused.
    void resume();
    // Stops the current run: no further items are claimed and the transport is closed.
    QCoro::Task<> cancel();
    // Forgets the current job (publishing none) unless it is running; a paused job is
    // cancelled and its run awaited first.
    QCoro::Task<> clear();
    // Deletes the collected originals; answers how many the photo library deleted.
    QCoro::Task<int> flushPendingDeletions();
    // The assets whose originals may be deleted, in the order their uploads finished.
    QStringList pendingDeletions() const { return m_pendingDeletions; }
    // The last snapshot published, or none.
    std::shared_ptr<const TransferJob> current() const { return m_current; }
    // Completes once the run of the current job has ended (records written, history
    // saved, transport closed); at once when no run is going.
    QCoro::Task<> settled();

    // While set, `start` refuses with this message (a StateError) and changes nothing:
    // another process is sending to the same destinations.
    void setStartRefusal(std::optional<QString> message) { m_startRefusal = std::move(message); }

    // Test hook: the pause signal goes astray while the job stays paused (its waiters
    // are woken first); paused workers then look again every 120 ms on the clock.
    void losePauseSignalForTests();

Q_SIGNALS:
    // The job stream: every published snapshot, or none after `clear`. No replay.
    void jobChanged(std::shared_ptr<const TransferJob> job);

private:
    struct Run;
    class Signal;

    QCoro::Task<> runJob(std::shared_ptr<Run> run);
    QCoro::Task<> runBody(std::shared_ptr<Run> run);
    QCoro::Task<> worker(Run *run);
    QCoro::Task<> guardedWorker(Run *run, std::exception_ptr *error);
    QCoro::Task<> waitIfPaused(Run *run);
    QCoro::Task<int> claim(Run *run);
    QCoro::Task<> processOne(Run *run, int index);
    // Cancels a paused current job and waits for its run to end; does nothing otherwise.
    QCoro::Task<> endPausedRun();
    QCoro::Task<> recordSent(std::shared_ptr<Run> run, int index, QString assetId, QString remote, qint64 size,
                             std::int64_t changedMs);
    QCoro::Task<> awaitRecords(Run *run);
    // The rest of one item's upload once its worker has gone on: its answer, the
    // item's state, the prepared file's disposal and the record.
    QCoro::Task<> finishUpload(std::shared_ptr<Run> run, int index, photolib::AssetPtr asset, PreparedFile prepared,
                               std::shared_ptr<Transport> transport, UploadRequest upload, qint64 size,
                               std::shared_ptr<Signal> handedOff);
    // An upload has answered: its room goes to a waiting worker.
    void answeredOne(Run *run);
    // An upload and its record (if any) are through.
    void settledOne(Run *run);

    bool isCurrent(const Run *run) const;
    void updateItem(const Run *run, int index, const TransferItem::Changes &changes);
    void publish(std::shared_ptr<const TransferJob> job);
    QCoro::Task<> fail(Run *run, QString message);
    void fire(const std::shared_ptr<Signal> &signal);

    TransferServices m_services;
    std::shared_ptr<const TransferJob> m_current;
    std::shared_ptr<Run> m_run; // the run of the current job, also after it ended
    QStringList m_pendingDeletions;
    std::optional<QString> m_startRefusal;
};

} // namespace mv

Q_DECLARE_METATYPE(std::shared_ptr<const mv::TransferJob>)
