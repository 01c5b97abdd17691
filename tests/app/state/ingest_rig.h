/*
 * Wires an ingest controller into a provider container whose store, targets, sources and
 * transports a test can steer and inspect. The container's factories capture the rig, so they work
 * on its public members: a test changes `targets`, `sources` or `script` and the controller's next
 * call into them sees it. Card copies pass through a backend that a latch can hold, and remote
 * plans go to a transport that keeps files in a local folder while consulting the shared script.
 * The controller's store calls pass through a counting wrapper to the same SQLite store that the
 * rig reads directly for its checks.
 */
#pragma once

// The ingest controller in a container of its own: a real store in a temporary
// database, a fake clock, destinations and live sources in memory, a card read by
// the real volume backend (held back while a test says so), and remote destinations
// kept in folders whose checks and aborts do what the test says.

#include "app/data/db/app_database.h"
#include "app/services/explorer/source_ref.h"
#include "app/services/explorer/volume_backend.h"
#include "app/services/ingest/folder_transport.h"
#include "app/state/app_providers.h"
#include "app/state/ingest_controller.h"

#include "../services/ingest/ingest_test_support.h"
#include "mv_test/async.h"
#include "mv_test/fake_clock.h"
#include "mv_test/latch.h"

#include <QTemporaryDir>

#include <memory>

namespace mv::test {

// The card's files through the real volume backend; while `gate` is set and shut,
// each copy waits for it.
class HeldBackend : public VolumeForwarder {
public:
    using VolumeForwarder::VolumeForwarder;
    // Counts the call, waits at the gate, looks at the token and only then hands the copy to the
    // real backend. The parameters are taken by value, so they live in the coroutine frame while
    // the copy is held.
    QCoro::Task<> copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                           std::shared_ptr<CancelToken> token, CopyTap tap, SourceDigest onSourceDigest) override {
        // Counted before the wait, so a test can tell that a copy has arrived while the gate still
        // holds it.
        ++reads;
        if (gate && !gate->isOpen()) {
            Latch::Awaiter held = gate->wait();
            co_await held;
        }
        // Checked after the wait: a copy cancelled while held ends here and the inner backend
        // never sees it. The token is moved away in the next step, so this cannot come later.
        if (token && token->cancelled())
            throw CopyCancelled();
        QCoro::Task<> copying = m_inner.copyFile(std::move(entry), std::move(target), std::move(progress),
                                                 std::move(token), std::move(tap), std::move(onSourceDigest));
        co_await std::move(copying);
    }
    // Not owned. Null or already open lets copies straight through; a shut latch has to outlive
    // the copies waiting on it.
    Latch *gate = nullptr;
    // Includes copies that were held, cancelled or failed, not just finished ones.
    int reads = 0;
};

// What the remote destinations of a rig do.
struct RemoteScript {
    // `real` asks the folder transport, `none` answers without a result, `missing404` throws an
    // HttpError with status 404, and `notOkNoDetail` returns a failed result that carries no text.
    enum class Check { real, none, missing404, notOkNoDetail };
    Check check = Check::real;
    Latch *verifyGate = nullptr; // checks wait for it while it is shut
    bool refuseConnect = false;
    // Tested before `refuseConnect`, so with both set connecting throws instead of returning the
    // error.
    std::optional<QString> connectThrows; // connecting throws this text
    bool realPeers = false;               // peer destinations get the real peer transport
    std::optional<QString> abandonThrows; // the error text of the aborts that fail
    // Has an effect only while `abandonThrows` is set.
    QString throwingToken;                // the one abort that fails; empty: every one
    // A token is added before its abort may throw, so failed aborts are listed too.
    QStringList abandoned;                // tokens, in order
    // Real peer transports count here as well, since the count rises before the kind of target is
    // looked at.
    int made = 0;                         // transports made for remote plans
    int madeForFolders = 0;
};

// A remote destination kept in "<root>/<target name>".
class ScriptedRemote : public Transport {
public:
    // The base gets a copy of the target rather than a moved one, because the folder path still
    // needs its name afterwards. Root "/r/remote" and a target named "NAS" give "/r/remote/NAS";
    // two targets of the same name therefore share a folder.
    ScriptedRemote(TransferTarget target, QString root, RemoteScript *script)
        : Transport(target), m_script(script), m_folder(root + QLatin1Char('/') + target.name()) {}
    // Offers both ways a connection can fail: an exception that reaches the awaiting caller, and
    // an error value returned as an ordinary result. With neither set, the folder transport
    // decides.
    QCoro::Task<Result<void>> connect() override {
        if (m_script->connectThrows)
            throw std::runtime_error(m_script->connectThrows->toStdString());
        if (m_script->refuseConnect)
            co_return Err{QStringLiteral("Could not connect: connection refused")};
        QCoro::Task<Result<void>> c = m_folder.connect();
        co_return co_await std::move(c);
    }
    // Answers without asking the script, so a refused connection does not show here.
    QCoro::Task<Result<QString>> test() override { co_return Ok{QStringLiteral("ready")}; }
    QCoro::Task<bool> exists(QString path) override {
        QCoro::Task<bool> e = m_folder.exists(std::move(path));
        co_return co_await std::move(e);
    }
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override {
        QCoro::Task<Result<QString>> u = m_folder.upload(std::move(request), std::move(onProgress));
        co_return co_await std::move(u);
    }
    // The gate comes first and `check` is read only after it opens, so a test may choose the
    // outcome while a check is being held.
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override {
        if (m_script->verifyGate && !m_script->verifyGate->isOpen()) {
            Latch::Awaiter held = m_script->verifyGate->wait();
            co_await held;
        }
        switch (m_script->check) {
        case RemoteScript::Check::none:
            co_return std::nullopt;
        case RemoteScript::Check::missing404:
            throw HttpError(HttpError::Kind::Status, QStringLiteral("Not Found"), QStringLiteral("https://x/") + path, 404);
        case RemoteScript::Check::notOkNoDetail:
            co_return VerifyResult{false, VerifyMethod::providerHash, std::nullopt};
        case RemoteScript::Check::real:
            break;
        }
        QCoro::Task<std::optional<VerifyResult>> v = m_folder.verify(std::move(path), std::move(remote), input);
        co_return co_await std::move(v);
    }
    // Only records the token and perhaps throws; the folder transport is not told, so the files it
    // holds stay as they are. With `throwingToken` "b", aborting "a" returns normally and aborting
    // "b" throws.
    QCoro::Task<> abandon(QString token) override {
        m_script->abandoned.append(token);
        if (m_script->abandonThrows && (m_script->throwingToken.isEmpty() || token == m_script->throwingToken))
            throw std::runtime_error(m_script->abandonThrows->toStdString());
        co_return;
    }
    QCoro::Task<> close() override {
        QCoro::Task<> c = m_folder.close();
        co_await std::move(c);
    }

private:
    // Not owned and shared by the transports of a rig. Each call reads it afresh, so changes apply
    // to transports that already exist.
    RemoteScript *m_script;
    ingest::FolderTransport m_folder;
};

// The real store, with its job listings counted (one per re-check pass).
class CountingStore : public ingest::IngestStore {
public:
    // Shares the inner store, so a test can go on reading it directly without raising the counts.
    explicit CountingStore(std::shared_ptr<ingest::IngestStore> inner) : m_inner(std::move(inner)) {}
    // Hands back the inner task itself. Only `jobs` needs to be a coroutine, because it has work
    // to do after the answer.
    QCoro::Task<> createJob(ingest::IngestJobRecord record, QList<ingest::IngestFile> files, QStringList destIds) override {
        return m_inner->createJob(std::move(record), std::move(files), std::move(destIds));
    }
    QCoro::Task<std::optional<ingest::SavedIngest>> load(QString id) override { return m_inner->load(std::move(id)); }
    // The first count rises when the listing is asked for, the second when it has come back. Equal
    // counts mean that no listing is under way; one that throws leaves `jobsAnswered` behind for
    // good.
    QCoro::Task<QList<ingest::IngestJobRecord>> jobs(bool unfinishedOnly = false) override {
        ++jobsCalls;
        QCoro::Task<QList<ingest::IngestJobRecord>> listing = m_inner->jobs(unfinishedOnly);
        QList<ingest::IngestJobRecord> out = co_await std::move(listing);
        ++jobsAnswered;
        co_return out;
    }
    QCoro::Task<> setStatus(QString id, QString status) override { return m_inner->setStatus(std::move(id), std::move(status)); }
    QCoro::Task<> setLanded(QString jobId, int idx, std::optional<QString> path, bool spooled = false) override {
        return m_inner->setLanded(std::move(jobId), idx, std::move(path), spooled);
    }
    QCoro::Task<> setHash(QString jobId, int idx, ingest::FileHash hash, qint64 bytes) override {
        return m_inner->setHash(std::move(jobId), idx, std::move(hash), bytes);
    }
    QCoro::Task<> saveItem(ingest::IngestItemRecord item) override { return m_inner->saveItem(std::move(item)); }
    QCoro::Task<> setReverify(QString id, ingest::ReverifyChange change) override {
        return m_inner->setReverify(std::move(id), change);
    }
    QCoro::Task<> deleteJob(QString id) override { return m_inner->deleteJob(std::move(id)); }

    int jobsCalls = 0;
    int jobsAnswered = 0;

private:
    std::shared_ptr<ingest::IngestStore> m_inner;
};

// Destinations kept in `*targets`, with no secrets or sent-records to clear.
inline std::unique_ptr<TargetsController> listTargets(QList<TransferTarget> *targets) {
    // The callbacks keep the bare pointer, so the list must outlive the controller. A save
    // replaces the list in place, which lets a test read back what was saved.
    TargetsController::Deps deps;
    deps.load = [targets]() -> QCoro::Task<QList<TransferTarget>> {
        // Runs to its end without suspending. That matters, since a lambda coroutine's captures
        // live in the closure and not in the coroutine frame.
        QList<TransferTarget> current = *targets;
        co_return current;
    };
    deps.save = [targets](QList<TransferTarget> list) -> QCoro::Task<> {
        *targets = list;
        co_return;
    };
    deps.deleteSecrets = [](QString) -> QCoro::Task<> { co_return; };
    deps.clearTransferred = [](QString) -> QCoro::Task<> { co_return; };
    return std::make_unique<TargetsController>(std::move(deps));
}

// Changes only the name of a blank target. For a scripted remote that name also picks the folder.
inline TransferTarget namedTarget(TargetKind kind, const QString &name) {
    TransferTarget::Changes changes;
    changes.name = name;
    return TransferTarget::blank(kind).copyWith(changes);
}

// Construction installs the overrides before anything is read from the container. The factories
// hold `this`, so the rig has to stay where it was built.
class IngestRig {
public:
    IngestRig() {
        db = std::make_unique<AppDatabase>(tmp.filePath("murnavelle.db"), &clock);
        store = std::make_shared<ingest::SqliteIngestStore>(*db, clock);
        spoolRoot = tmp.filePath("cache/spool");
        remoteRoot = tmp.filePath("remote");
        // The container gets the wrapper while `store` stays the bare store, so only the
        // controller's side is counted.
        counting = std::make_shared<CountingStore>(store);
        container.overrideWith(ingestStoreProvider, [this](ProviderContainer &) {
            return std::make_unique<StateProvider<std::shared_ptr<ingest::IngestStore>>>(counting);
        });
        container.overrideWith(targetsProvider, [this](ProviderContainer &) { return listTargets(&targets); });
        container.overrideWith(explorerSourcesProvider, [this](ProviderContainer &) {
            auto provider = std::make_unique<ComputedProvider<QList<ExplorerSource>>>([this] { return sources; });
            // Computed once before it is handed over; after that it follows `sources` only when
            // rebuilt again.
            provider->rebuild();
            return provider;
        });
        container.overrideWith(ingestProvider, [this](ProviderContainer &c) {
            IngestController::Deps deps;
            deps.clock = &clock;
            deps.spoolRoot = [root = spoolRoot] { return root; };
            // Zero delays keep retries from waiting on a fake clock that nobody advances.
            deps.retryDelays = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
            deps.transports = [this](const ingest::DestinationPlan &plan) -> std::unique_ptr<Transport> {
                // Folder plans leave first, because the code below dereferences the plan's target.
                if (plan.folder()) {
                    ++script.madeForFolders;
                    return ingest::IngestEngine::defaultTransport(plan);
                }
                ++script.made;
                if (script.realPeers && plan.target()->kind() == TargetKind::peer)
                    return ingest::IngestEngine::defaultTransport(plan);
                return std::make_unique<ScriptedRemote>(*plan.target(), remoteRoot, &script);
            };
            deps.notify = [this](QString title, QString body) -> QCoro::Task<> {
                notes.append({title, body});
                co_return;
            };
            // Replaces the recording callback altogether, so `notes` stays empty unless the
            // override fills it.
            if (notifyOverride)
                deps.notify = notifyOverride;
            return std::make_unique<IngestController>(c, std::move(deps));
        });
    }

    IngestController &controller() { return container.read(ingestProvider); }

    // A card of `count` files in "<tmp>/card" as a live volume source.
    QList<ingest::IngestFile> makeCard(int count, qint64 maxSize = 64 * 1024) {
        // The qualification is needed: the member of the same name hides the free function.
        return test::makeCard(tmp.filePath("card"), count, maxSize);
    }
    // The id comes from the card's directory and the ref from `key`, so another key gives a source
    // with the same id but a different ref. The key must parse, as the result is dereferenced
    // unchecked.
    ExplorerSource cardSource(std::shared_ptr<ExplorerBackend> backend, const QString &key = QStringLiteral("vol:card")) {
        ExplorerSource s;
        s.id = QStringLiteral("vol:") + tmp.filePath("card");
        s.ref = std::make_shared<const SourceRef>(*SourceRef::parse(key));
        s.kind = SourceKind::volume;
        s.name = QStringLiteral("EOS_DIGITAL");
        s.camera = QStringLiteral("Canon");
        s.backend = std::move(backend);
        return s;
    }
    // Each call makes a new backend with its own count and no gate. To hold copies, keep the
    // pointer, set its gate and pass it to `cardSource`.
    std::shared_ptr<HeldBackend> backend() { return std::make_shared<HeldBackend>(tmp.filePath("card")); }

    // Assigning the list is not enough; the rebuild makes the provider compute its value from it
    // again.
    void setSources(QList<ExplorerSource> list) {
        sources = std::move(list);
        container.read(explorerSourcesProvider).rebuild();
    }

    // Runs a whole ingest through the controller and answers its job id.
    QString ingest(const QList<ingest::IngestFile> &files, const QList<ingest::DestinationPlan> &plans,
                   bool keepStructure = true) {
        IngestStartRequest request;
        request.conflict = ingest::ConflictRule::rename;
        request.destinations = plans;
        request.files = files;
        request.keepStructure = keepStructure;
        request.source = cardSource(backend());
        setSources({request.source}); // live, for resumes
        runSync(controller().start(request), std::chrono::minutes(3));
        // The id is taken from the progress the controller still shows after the run; without a
        // state or progress the answer is an empty string.
        const auto &s = controller().state();
        return s && s->progress ? s->progress->jobId : QString();
    }

    // Reads past the counting wrapper. An unknown id gives a default-built record, so a test
    // should check its contents.
    ingest::SavedIngest load(const QString &id) {
        std::optional<ingest::SavedIngest> saved = runSync(store->load(id));
        return saved.value_or(ingest::SavedIngest{});
    }

    // Declared first and so destroyed last: the database inside it is closed before the directory
    // is removed.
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
    // Looked at only when the ingest provider's factory runs, so it must be set before the
    // controller is first made.
    std::function<QCoro::Task<>(QString, QString)> notifyOverride;
    ProviderContainer container; // last: its providers go first
};

} // namespace mv::test
