/*
 * Runs the real ingest controller against an SQLite store in a temporary directory while a test
 * steers its edges: card reads, remote transports, job listings and notifications. The constructor
 * overrides four providers, and the controller built from them gets its transports from a factory
 * that parts folder plans from remote ones. A ScriptedRemote consults the rig's one shared script
 * on connect, verify and abandon, and leaves storage to a folder transport. HeldBackend can stop a
 * card read at a latch. Script and gate are looked at when a call arrives, so a test may change
 * them while a job runs.
 */
#include "ingest_rig.h"

#include "app/services/ingest/folder_transport.h"

namespace mv::test {

QCoro::Task<> HeldBackend::copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                                    std::shared_ptr<CancelToken> token, CopyTap tap, SourceDigest onSourceDigest) {
    // Counted before the gate, so a test can see that a copy has arrived while it is still held.
    // Cancelled copies count too.
    ++reads;
    if (gate && !gate->isOpen()) {
        Latch::Awaiter held = gate->wait();
        co_await held;
    }
    // Checked after the wait, so a job cancelled while its copy was held ends here before the card
    // is read. It must also come before the token is moved into the inner call.
    if (token && token->cancelled())
        throw CopyCancelled();
    QCoro::Task<> copying = m_inner.copyFile(std::move(entry), std::move(target), std::move(progress),
                                             std::move(token), std::move(tap), std::move(onSourceDigest));
    co_await std::move(copying);
}

// With root "/tmp/x/remote" and a target named "NAS" the files land in "/tmp/x/remote/NAS", so two
// targets of the same name share a folder. The script is not owned and has to outlive the
// transport.
ScriptedRemote::ScriptedRemote(TransferTarget target, QString root, RemoteScript *script)
    : Transport(target), m_script(script),
      m_folder(std::make_unique<ingest::FolderTransport>(root + QLatin1Char('/') + target.name())) {}

// Defined here because the header only forward-declares FolderTransport, and the unique_ptr needs
// the complete type to delete it.
ScriptedRemote::~ScriptedRemote() = default;

QCoro::Task<Result<void>> ScriptedRemote::connect() {
    // The two failures take different routes to the caller: an exception here, an Err result
    // below. When both are set, the exception wins.
    if (m_script->connectThrows)
        throw std::runtime_error(m_script->connectThrows->toStdString());
    if (m_script->refuseConnect)
        co_return Err{QStringLiteral("Could not connect: connection refused")};
    QCoro::Task<Result<void>> c = m_folder->connect();
    co_return co_await std::move(c);
}

// Ignores the script: the answer is "ready" even while connections are refused.
QCoro::Task<Result<QString>> ScriptedRemote::test() { co_return Ok{QStringLiteral("ready")}; }

QCoro::Task<bool> ScriptedRemote::exists(QString path) {
    QCoro::Task<bool> e = m_folder->exists(std::move(path));
    co_return co_await std::move(e);
}

QCoro::Task<Result<QString>> ScriptedRemote::upload(UploadRequest request, ProgressCallback onProgress) {
    QCoro::Task<Result<QString>> u = m_folder->upload(std::move(request), std::move(onProgress));
    co_return co_await std::move(u);
}

QCoro::Task<std::optional<VerifyResult>> ScriptedRemote::verify(QString path, QString remote, VerifyInput input) {
    // The gate comes before the switch, so the outcome is read after the wait and a test can still
    // change `check` while a verification is held.
    if (m_script->verifyGate && !m_script->verifyGate->isOpen()) {
        Latch::Awaiter held = m_script->verifyGate->wait();
        co_await held;
    }
    switch (m_script->check) {
    // No result at all, which the caller can tell apart from a result that says "not ok".
    case RemoteScript::Check::none:
        co_return std::nullopt;
    case RemoteScript::Check::missing404:
        throw HttpError(HttpError::Kind::Status, QStringLiteral("Not Found"), QStringLiteral("https://x/") + path, 404);
    case RemoteScript::Check::notOkNoDetail:
        co_return VerifyResult{false, VerifyMethod::providerHash, std::nullopt};
    case RemoteScript::Check::real:
        break;
    }
    QCoro::Task<std::optional<VerifyResult>> v = m_folder->verify(std::move(path), std::move(remote), input);
    co_return co_await std::move(v);
}

QCoro::Task<> ScriptedRemote::abandon(QString token) {
    // Recorded before the possible throw, so the list also holds the tokens whose abort failed.
    m_script->abandoned.append(token);
    // With abandonThrows set and throwingToken "b", abandoning "a" succeeds and abandoning "b"
    // throws. Without abandonThrows, throwingToken has no effect.
    if (m_script->abandonThrows && (m_script->throwingToken.isEmpty() || token == m_script->throwingToken))
        throw std::runtime_error(m_script->abandonThrows->toStdString());
    co_return;
}

QCoro::Task<> ScriptedRemote::close() {
    QCoro::Task<> c = m_folder->close();
    co_await std::move(c);
}

// Apart from jobs(), the overrides are plain functions that return the inner store's task, so they
// add no coroutine of their own.
QCoro::Task<> CountingStore::createJob(ingest::IngestJobRecord record, QList<ingest::IngestFile> files,
                                       QStringList destIds) {
    return m_inner->createJob(std::move(record), std::move(files), std::move(destIds));
}
QCoro::Task<std::optional<ingest::SavedIngest>> CountingStore::load(QString id) { return m_inner->load(std::move(id)); }
QCoro::Task<QList<ingest::IngestJobRecord>> CountingStore::jobs(bool unfinishedOnly) {
    // Raised before the inner call, while jobsAnswered follows the answer: 2 calls with 1 answered
    // means that one listing is still running or has thrown.
    ++jobsCalls;
    QCoro::Task<QList<ingest::IngestJobRecord>> listing = m_inner->jobs(unfinishedOnly);
    QList<ingest::IngestJobRecord> out = co_await std::move(listing);
    ++jobsAnswered;
    co_return out;
}
QCoro::Task<> CountingStore::setStatus(QString id, QString status) {
    return m_inner->setStatus(std::move(id), std::move(status));
}
QCoro::Task<> CountingStore::setLanded(QString jobId, int idx, std::optional<QString> path, bool spooled) {
    return m_inner->setLanded(std::move(jobId), idx, std::move(path), spooled);
}
QCoro::Task<> CountingStore::setHash(QString jobId, int idx, ingest::FileHash hash, qint64 bytes) {
    return m_inner->setHash(std::move(jobId), idx, std::move(hash), bytes);
}
QCoro::Task<> CountingStore::saveItem(ingest::IngestItemRecord item) { return m_inner->saveItem(std::move(item)); }
QCoro::Task<> CountingStore::setReverify(QString id, ingest::ReverifyChange change) {
    return m_inner->setReverify(std::move(id), change);
}
QCoro::Task<> CountingStore::setFolder(QString jobId, QString destId, ingest::FolderIdentity folder) {
    return m_inner->setFolder(std::move(jobId), std::move(destId), std::move(folder));
}
QCoro::Task<> CountingStore::deleteJob(QString id) { return m_inner->deleteJob(std::move(id)); }

std::unique_ptr<TargetsController> listTargets(QList<TransferTarget> *targets) {
    TargetsController::Deps deps;
    // Reads through the pointer on each load, so changes a test makes to the list show up at the
    // next load. The list must outlive the controller.
    deps.load = [targets]() -> QCoro::Task<QList<TransferTarget>> {
        QList<TransferTarget> current = *targets;
        co_return current;
    };
    // Replaces the whole list, which lets a test see the controller's edits in its own variable.
    deps.save = [targets](QList<TransferTarget> list) -> QCoro::Task<> {
        *targets = list;
        co_return;
    };
    deps.deleteSecrets = [](QString) -> QCoro::Task<> { co_return; };
    deps.clearTransferred = [](QString) -> QCoro::Task<> { co_return; };
    return std::make_unique<TargetsController>(std::move(deps));
}

TransferTarget namedTarget(TargetKind kind, const QString &name) {
    TransferTarget::Changes changes;
    changes.name = name;
    return TransferTarget::blank(kind).copyWith(changes);
}

// Built from the bottom up: the store takes the database and clock, and the counting wrapper takes
// the store. The provider factories capture `this`, hence the deleted copy operations.
IngestRig::IngestRig() {
    db = std::make_unique<AppDatabase>(tmp.filePath("murnavelle.db"), &clock);
    store = std::make_shared<ingest::SqliteIngestStore>(*db, clock);
    spoolRoot = tmp.filePath("cache/spool");
    remoteRoot = tmp.filePath("remote");
    counting = std::make_shared<CountingStore>(store);
    container.overrideWith(ingestStoreProvider, [this](ProviderContainer &) {
        return std::make_unique<StateProvider<std::shared_ptr<ingest::IngestStore>>>(counting);
    });
    container.overrideWith(targetsProvider, [this](ProviderContainer &) { return listTargets(&targets); });
    container.overrideWith(explorerSourcesProvider, [this](ProviderContainer &) {
        // `sources` is a plain member that announces no change, so setSources() has to rebuild
        // this provider after assigning it.
        auto provider = std::make_unique<ComputedProvider<QList<ExplorerSource>>>([this] { return sources; });
        provider->rebuild();
        return provider;
    });
    container.overrideWith(ingestProvider, [this](ProviderContainer &c) {
        IngestController::Deps deps;
        deps.clock = &clock;
        deps.spoolRoot = [root = spoolRoot] { return root; };
        // Two entries of zero, so retries cost the test no waiting time.
        deps.retryDelays = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
        deps.transports = [this](const ingest::DestinationPlan &plan) -> std::unique_ptr<Transport> {
            if (plan.folder()) {
                ++script.madeForFolders;
                return ingest::IngestEngine::defaultTransport(plan);
            }
            // Counts real peer transports as well as scripted ones; folder plans have their own
            // counter.
            ++script.made;
            if (script.realPeers && plan.target()->kind() == TargetKind::peer)
                return ingest::IngestEngine::defaultTransport(plan);
            return std::make_unique<ScriptedRemote>(*plan.target(), remoteRoot, &script);
        };
        deps.notify = [this](QString title, QString body) -> QCoro::Task<> {
            notes.append({title, body});
            co_return;
        };
        // Looked at when this factory runs, so an override has to be set before the controller is
        // made. With one in place, `notes` stays empty.
        if (notifyOverride)
            deps.notify = notifyOverride;
        return std::make_unique<IngestController>(c, std::move(deps));
    });
}

IngestRig::~IngestRig() = default;

IngestController &IngestRig::controller() { return container.read(ingestProvider); }

QList<ingest::IngestFile> IngestRig::makeCard(int count, qint64 maxSize) {
    return test::makeCard(tmp.filePath("card"), count, maxSize);
}

ExplorerSource IngestRig::cardSource(std::shared_ptr<ExplorerBackend> backend, const QString &key) {
    ExplorerSource s;
    s.id = QStringLiteral("vol:") + tmp.filePath("card");
    // The key must be one that SourceRef::parse accepts, since its result is dereferenced
    // directly.
    s.ref = std::make_shared<const SourceRef>(*SourceRef::parse(key));
    s.kind = SourceKind::volume;
    s.name = QStringLiteral("EOS_DIGITAL");
    s.camera = QStringLiteral("Canon");
    s.backend = std::move(backend);
    return s;
}

// Each call makes a new backend with its own gate and read count, so a test must keep the pointer
// it wants to steer.
std::shared_ptr<HeldBackend> IngestRig::backend() { return std::make_shared<HeldBackend>(tmp.filePath("card")); }

void IngestRig::setSources(QList<ExplorerSource> list) {
    sources = std::move(list);
    container.read(explorerSourcesProvider).rebuild();
}

// Uses a fresh backend without a gate, so the copies are not held. Blocks until start() finishes,
// with a limit of three minutes.
QString IngestRig::ingest(const QList<ingest::IngestFile> &files, const QList<ingest::DestinationPlan> &plans,
                          bool keepStructure) {
    IngestStartRequest request;
    request.conflict = ingest::ConflictRule::rename;
    request.destinations = plans;
    request.files = files;
    request.keepStructure = keepStructure;
    request.source = cardSource(backend());
    setSources({request.source}); // live, for resumes
    runSync(controller().start(request), std::chrono::minutes(3));
    // The id comes from the progress the controller leaves in its state; with no state or progress
    // the answer is an empty string.
    const auto &s = controller().state();
    return s && s->progress ? s->progress->jobId : QString();
}

// An unknown id gives a default SavedIngest instead of a failure, so callers should check its
// contents. Reads the store directly, not through the counting wrapper.
ingest::SavedIngest IngestRig::load(const QString &id) {
    std::optional<ingest::SavedIngest> saved = runSync(store->load(id));
    return saved.value_or(ingest::SavedIngest{});
}

} // namespace mv::test
