#pragma once

#include "app/services/server/inbox_routes.h"
#include "app/services/server/received_file.h"
#include "app/services/server/router.h"
#include "app/services/service_interfaces.h"

#include "app/core/async_mutex.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace mv {

namespace durable {
class FileOps;
}
namespace server {
class HttpServerAdapter;
class Inbox;
class UploadLocks;
} // namespace server

// Where and how the receive server works; the defaults are the program's.
struct ReceiveServerConfig {
    // Where "Murnavelle Inbox" and the partial uploads go; empty: the user's
    // documents folder.
    QString documentsFolder;
    // The address to listen on; a specific one is also what `address()` shows.
    QString bindAddress = QStringLiteral("0.0.0.0");
    // The address other devices reach this computer at; empty: the network service's.
    std::function<std::optional<QString>()> localIp;
    // The calls that make received files durable; empty: the real ones.
    std::shared_ptr<durable::FileOps> fileOps;
};

// The HTTP server through which other devices send files to this computer and
// other instances read it: the routes, Basic authentication, the inbox folder and
// the list of its files.
//
// Requests are served on the server's own threads; the list of received files is
// shared with them and every change is announced on this object's thread
// (`receivedChanged`). Starts and stops run one after another, in call order.
class ReceiveServer : public ReceiveServerApi {
    Q_OBJECT
public:
    using Config = ReceiveServerConfig;
    // Adds routes after the built-in ones, at every start; `libraryShared` says
    // whether library sharing is on.
    using RouteMount = std::function<void(http::Router &router, std::function<bool()> libraryShared)>;

    // The process's server, made on first use.
    static ReceiveServer &instance();

    explicit ReceiveServer(Config config = {}, QObject *parent = nullptr);
    // Stops a running server and waits for its connections to end.
    ~ReceiveServer() override;

    // Closes a running server, rescans the inbox and listens with the new settings.
    // Throws when the port cannot be bound or the inbox cannot be made.
    QCoro::Task<> start(StartOptions options) override;
    QCoro::Task<> stop() override;
    bool bound() const override;
    std::optional<QString> address() const override;
    // The port listened on; 0 while stopped.
    int port() const { return m_port; }

    // The inbox's files, newest first.
    QList<ReceivedFile> received() const;
    // The inbox folder, created when missing. Throws FileSystemError.
    QString inbox();
    // Deletes everything in the inbox and empties the list.
    QCoro::Task<> clearInbox();
    // Deletes one file and its entry. Throws FileSystemError when the file stays; its
    // entry stays too.
    QCoro::Task<> deleteReceived(ReceivedFile file);

    // The maker of the page at GET /; without one, / is an unknown route. Takes effect
    // at the next start, as does the route mount. Both the page maker and mounted
    // routes are called on the server's threads.
    void setPageBuilder(server::PageBuilder builder);
    void setRouteMount(RouteMount mount);

    // Whole files read for /api/hash since this server was made (the rest were
    // answered from memory).
    qint64 digestsComputed() const;

private:
    static void prepareInbox(const std::shared_ptr<server::Inbox> &inbox, bool sweepPartials);
    QCoro::Task<> startNow(StartOptions options);
    QCoro::Task<> stopNow();
    std::shared_ptr<http::Router> buildRouter(const StartOptions &options) const;

    Config m_config;
    std::shared_ptr<server::Inbox> m_inbox;
    std::shared_ptr<server::UploadLocks> m_locks;
    std::shared_ptr<server::DigestCache> m_digests; // kept across restarts: the files stay
    std::shared_ptr<durable::FileOps> m_fileOps;
    server::PageBuilder m_pageBuilder;
    RouteMount m_routeMount;
    AsyncMutex m_serial;
    std::shared_ptr<server::HttpServerAdapter> m_adapter;
    std::optional<QString> m_url;
    int m_port = 0;
    bool m_partialsSwept = false;
};

} // namespace mv
