/*
 * Runs the receiving HTTP server: starts and stops the listener, builds its route table and holds
 * the inbox that its routes share. A start first stops what is running, prepares the inbox in a
 * pool, then stacks adapter, request guard, pipeline and router, so that a request passes through
 * them in that order, and publishes adapter, port and URL only once the port is bound. `start` and
 * `stop` take turns through `m_serial`. Inbox, digests and upload locks outlive a restart, while
 * each start builds a new router.
 */
#include "app/services/server/receive_server.h"

#include "app/core/log.h"
#include "app/core/run_in_pool.h"
#include "app/services/platform/network_service.h"
#include "app/services/server/http_server_adapter.h"
#include "app/services/server/inbox.h"
#include "app/services/server/request_guard.h"
#include "app/services/server/request_pipeline.h"
#include "app/services/server/upload_routes.h"
#include "app/services/server/upload_store.h"

#include <QDir>
#include <QStandardPaths>
#include <QThreadPool>

namespace mv {

namespace {

const QString kReceiveServerTag = QStringLiteral("server");
const QString kPlatform = QStringLiteral("linux");

QString defaultDocumentsFolder() {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return documents.isEmpty() ? QDir::home().filePath(QStringLiteral("Documents")) : documents;
}

// Waits for closed servers to let go of their connections; a stalled sender can
// hold one for the whole transfer time-out, so these never share a pool with
// short work.
QThreadPool &closingPool() {
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool; // lives for the process
        p->setMaxThreadCount(4);
        return p;
    }();
    return *pool;
}

// An ordinary function, not a lambda in the coroutine: GCC 12 may destroy a
// coroutine's captured locals twice.
std::function<void()> joinLater(std::shared_ptr<server::HttpServerAdapter> adapter) {
    return [adapter] { adapter->join(); };
}

// These addresses mean "any interface" and are no use to another device as a destination, so the
// URL needs a real one.
bool listensEverywhere(const QString &address) {
    return address.isEmpty() || address == QLatin1String("0.0.0.0") || address == QLatin1String("::");
}

} // namespace

void ReceiveServer::prepareInbox(const std::shared_ptr<server::Inbox> &inbox, bool sweepPartials) {
    // Called for its effect: it makes a missing folder, and its exception ends the start before a
    // port is bound.
    inbox->folder();
    const QString partials = inbox->partialsFolder();
    // Plain uploads that a crash or kill cut off; only at the process's first start,
    // so nothing of this process is running yet.
    if (sweepPartials)
        server::removeAbandonedPlainUploads(partials);
    inbox->rescan();
}

ReceiveServer &ReceiveServer::instance() {
    static ReceiveServer *server = new ReceiveServer; // alive until the process ends
    return *server;
}

ReceiveServer::ReceiveServer(Config config, QObject *parent)
    : ReceiveServerApi(parent), m_config(std::move(config)),
      m_inbox(std::make_shared<server::Inbox>(m_config.documentsFolder.isEmpty() ? defaultDocumentsFolder()
                                                                                  : m_config.documentsFolder)),
      m_locks(std::make_shared<server::UploadLocks>()), m_digests(std::make_shared<server::DigestCache>()),
      m_fileOps(m_config.fileOps ? m_config.fileOps : durable::FileOps::real()) {
    if (!m_config.localIp)
        m_config.localIp = &NetworkService::localIpAddress;
    // Changes come from the server's threads too; the signal goes out on ours.
    m_inbox->setOnChange([this] { QMetaObject::invokeMethod(this, [this] { Q_EMIT receivedChanged(); }, Qt::QueuedConnection); });
}

ReceiveServer::~ReceiveServer() {
    // A destructor cannot await, so unlike `stop` it blocks its thread until the connections have
    // ended.
    if (m_adapter) {
        m_adapter->stop();
        m_adapter->join();
    }
    // Pool jobs may still share the inbox, and the callback captures `this`, so it is removed
    // before the object goes.
    m_inbox->setOnChange({});
}

QCoro::Task<> ReceiveServer::start(StartOptions options) {
    AsyncMutex::LockAwaiter turn = m_serial.lock();
    // Held until the coroutine ends, so a later start or stop waits for the whole of this one.
    AsyncMutex::Guard hold = co_await turn;
    QCoro::Task<> starting = startNow(std::move(options));
    co_await std::move(starting);
}

QCoro::Task<> ReceiveServer::stop() {
    AsyncMutex::LockAwaiter turn = m_serial.lock();
    AsyncMutex::Guard hold = co_await turn;
    QCoro::Task<> stopping = stopNow();
    co_await std::move(stopping);
}

bool ReceiveServer::bound() const { return m_adapter != nullptr; }

std::optional<QString> ReceiveServer::address() const { return m_url; }

QCoro::Task<> ReceiveServer::startNow(StartOptions options) {
    // `stopNow`, not `stop`: that would wait for the turn this start already holds.
    QCoro::Task<> stopping = stopNow();
    co_await std::move(stopping);

    const std::shared_ptr<server::Inbox> inbox = m_inbox;
    const bool sweep = !m_partialsSwept;
    // Set before the work is run, so a later start does not sweep even if this one fails. By then
    // uploads of this process could have partial files there.
    m_partialsSwept = true;
    // Disk work runs off the event loop. The job holds the inbox itself and does not touch `this`.
    QCoro::Task<> preparing = runInPool(fileSystemPool(), [inbox, sweep] { prepareInbox(inbox, sweep); });
    co_await std::move(preparing);

    const server::Access access{options.name, options.userName, options.password, options.passwordRequired};
    auto pipeline = std::make_shared<const server::RequestPipeline>(access, buildRouter(options));
    // Read at each start: the host name may have changed since the last.
    auto guarded = std::make_shared<const server::RequestGuard>(pipeline, server::ThisComputer::local());
    auto adapter = std::make_shared<server::HttpServerAdapter>(guarded);
    int port = 0;
    try {
        // `m_adapter`, `m_port` and `m_url` are still clear here, so after a bind error `bound()`
        // is false and a new start can follow.
        port = adapter->listen(m_config.bindAddress, options.port);
    } catch (const server::BindError &e) {
        Log::e(kReceiveServerTag, QStringLiteral("could not bind port %1: %2").arg(options.port).arg(QString::fromLocal8Bit(e.what())));
        throw;
    }
    m_adapter = adapter;
    m_port = port;
    if (listensEverywhere(m_config.bindAddress)) {
        // Without a known address the server still listens, but `address()` is empty and the log
        // shows only the port.
        const std::optional<QString> ip = m_config.localIp();
        m_url = ip ? std::optional(QStringLiteral("http://%1:%2").arg(*ip).arg(port)) : std::nullopt;
    } else {
        m_url = QStringLiteral("http://%1:%2").arg(m_config.bindAddress).arg(port);
    }
    Log::i(kReceiveServerTag, QStringLiteral("listening on %1").arg(m_url ? *m_url : QStringLiteral(":%1").arg(port)));
}

QCoro::Task<> ReceiveServer::stopNow() {
    if (!m_adapter)
        co_return;
    // Taken out before the wait, so `bound()` and `address()` report a stopped server while old
    // connections are still ending.
    std::shared_ptr<server::HttpServerAdapter> adapter = std::move(m_adapter);
    m_adapter.reset();
    m_url.reset();
    m_port = 0;
    adapter->stop();
    QCoro::Task<> joining = runInPool(closingPool(), joinLater(std::move(adapter)));
    co_await std::move(joining);
}

std::shared_ptr<http::Router> ReceiveServer::buildRouter(const StartOptions &options) const {
    auto router = std::make_shared<http::Router>();
    // The options are copied in, so a name or page maker set later reaches requests only through
    // the next start's router.
    auto view = std::make_shared<server::InboxView>(
        server::InboxView{m_inbox, options.name, kPlatform, options.librarySharing, m_pageBuilder, m_digests});
    auto place = std::make_shared<server::UploadPlace>(server::UploadPlace{m_inbox, m_fileOps, m_locks});
    // The order of the route table: the inbox routes, the uploads, the files, then
    // whatever is mounted.
    server::addInboxRoutes(*router, view);
    server::addUploadRoutes(*router, place);
    server::addFileRoute(*router, view);
    if (m_routeMount) {
        // Copied by value because the mounted routes outlive `options`; the answer stays the same
        // until the next start.
        const bool shared = options.librarySharing;
        m_routeMount(*router, [shared] { return shared; });
    }
    return router;
}

QList<ReceivedFile> ReceiveServer::received() const { return m_inbox->newestFirst(); }

QString ReceiveServer::inbox() { return m_inbox->folder(); }

QCoro::Task<> ReceiveServer::clearInbox() {
    // The job shares the inbox, so it can finish even if this object is gone.
    const std::shared_ptr<server::Inbox> inbox = m_inbox;
    QCoro::Task<> clearing = runInPool(fileSystemPool(), [inbox] { inbox->clear(); });
    co_await std::move(clearing);
}

QCoro::Task<> ReceiveServer::deleteReceived(ReceivedFile file) {
    const std::shared_ptr<server::Inbox> inbox = m_inbox;
    const QString absPath = file.absPath;
    QCoro::Task<> deleting = runInPool(fileSystemPool(), [inbox, absPath] { inbox->remove(absPath); });
    co_await std::move(deleting);
}

void ReceiveServer::setPageBuilder(server::PageBuilder builder) { m_pageBuilder = std::move(builder); }

void ReceiveServer::setRouteMount(RouteMount mount) { m_routeMount = std::move(mount); }

qint64 ReceiveServer::digestsComputed() const { return m_digests->computed(); }

} // namespace mv
