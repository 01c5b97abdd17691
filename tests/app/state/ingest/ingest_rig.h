#pragma once

// The ingest controller in a container of its own: a real store in a temporary
// database, a fake clock, destinations and live sources in memory, a card read by
// the real volume backend (held back while a test says so), and remote destinations
// kept in folders whose checks and aborts do what the test says.

#include "app/data/db/app_database.h"
#include "app/services/explorer/source_ref.h"
#include "app/services/explorer/volume_backend.h"
#include "app/state/common/app_providers.h"
#include "app/state/ingest/ingest_controller.h"

#include "../../services/ingest/ingest_test_support.h"
#include "mv_test/async.h"
#include "mv_test/fake_clock.h"
#include "mv_test/latch.h"

#include <QTemporaryDir>

#include <memory>

namespace mv::ingest {
class FolderTransport;
}

namespace mv::test {

// The card's files through the real volume backend; while `gate` is set and shut,
// each copy waits for it.
class HeldBackend : public VolumeForwarder {
public:
    using VolumeForwarder::VolumeForwarder;
    QCoro::Task<> copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                           std::shared_ptr<CancelToken> token, CopyTap tap, SourceDigest onSourceDigest) override;
    Latch *gate = nullptr;
    int reads = 0;
};

// What the remote destinations of a rig do.
struct RemoteScript {
    enum class Check { real, none, missing404, notOkNoDetail };
    Check check = Check::real;
    Latch *verifyGate = nullptr; // checks wait for it while it is shut
    bool refuseConnect = false;
    std::optional<QString> connectThrows; // connecting throws this text
    bool realPeers = false;               // peer destinations get the real peer transport
    std::optional<QString> abandonThrows; // the error text of the aborts that fail
    QString throwingToken;                // the one abort that fails; empty: every one
    QStringList abandoned;                // tokens, in order
    int made = 0;                         // transports made for remote plans
    int madeForFolders = 0;
};

// A remote destination kept in "<root>/<target name>".
class ScriptedRemote : public Transport {
public:
    ScriptedRemote(TransferTarget target, QString root, RemoteScript *script);
    ~ScriptedRemote() override;
    QCoro::Task<Result<void>> connect() override;
    QCoro::Task<Result<QString>> test() override;
    QCoro::Task<bool> exists(QString path) override;
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override;
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override;
    QCoro::Task<> abandon(QString token) override;
    QCoro::Task<> close() override;

private:
    RemoteScript *m_script;
    std::unique_ptr<ingest::FolderTransport> m_folder;
};

// The real store, with its job listings counted (one per re-check pass).
class CountingStore : public ingest::IngestStore {
public:
    explicit CountingStore(std::shared_ptr<ingest::IngestStore> inner) : m_inner(std::move(inner)) {}
    QCoro::Task<> createJob(ingest::IngestJobRecord record, QList<ingest::IngestFile> files, QStringList destIds) override;
    QCoro::Task<std::optional<ingest::SavedIngest>> load(QString id) override;
    QCoro::Task<QList<ingest::IngestJobRecord>> jobs(bool unfinishedOnly = false) override;
    QCoro::Task<> setStatus(QString id, QString status) override;
    QCoro::Task<> setLanded(QString jobId, int idx, std::optional<QString> path, bool spooled = false) override;
    QCoro::Task<> setHash(QString jobId, int idx, ingest::FileHash hash, qint64 bytes) override;
    QCoro::Task<> saveItem(ingest::IngestItemRecord item) override;
    QCoro::Task<> setReverify(QString id, ingest::ReverifyChange change) override;
    QCoro::Task<> setFolder(QString jobId, QString destId, ingest::FolderIdentity folder) override;
    QCoro::Task<> deleteJob(QString id) override;

    int jobsCalls = 0;
    int jobsAnswered = 0;

private:
    std::shared_ptr<ingest::IngestStore> m_inner;
};

// Destinations kept in `*targets`, with no secrets or sent-records to clear.
std::unique_ptr<TargetsController> listTargets(QList<TransferTarget> *targets);

TransferTarget namedTarget(TargetKind kind, const QString &name);

class IngestRig {
public:
    IngestRig();
    ~IngestRig();
    IngestRig(const IngestRig &) = delete;
    IngestRig &operator=(const IngestRig &) = delete;

    IngestController &controller();

    // A card of `count` files in "<tmp>/card" as a live volume source.
    QList<ingest::IngestFile> makeCard(int count, qint64 maxSize = 64 * 1024);
    ExplorerSource cardSource(std::shared_ptr<ExplorerBackend> backend, const QString &key = QStringLiteral("vol:card"));
    std::shared_ptr<HeldBackend> backend();

    void setSources(QList<ExplorerSource> list);

    // Runs a whole ingest through the controller and answers its job id.
    QString ingest(const QList<ingest::IngestFile> &files, const QList<ingest::DestinationPlan> &plans,
                   bool keepStructure = true);

    ingest::SavedIngest load(const QString &id);

    QTemporaryDir tmp;
    FakeClock clock;
    std::unique_ptr<AppDatabase> db;
    std::shared_ptr<ingest::SqliteIngestStore> store;
    std::shared_ptr<CountingStore> counting;
    QString spoolRoot;
    QString remoteRoot;
    QList<TransferTarget> targets;
    QList<ExplorerSource> sources;
    RemoteScript script;
    QList<std::pair<QString, QString>> notes;
    std::function<QCoro::Task<>(QString, QString)> notifyOverride;
    ProviderContainer container; // last: its providers go first
};

} // namespace mv::test
