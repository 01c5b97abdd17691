// The receive server as a test fixture: serves on loopback until it is killed, with
// the program's page and library routes (library sharing off).
//   receive_server_fixture STATE_DIR USER PASSWORD NAME
// An empty PASSWORD asks none, as the program starts out of the box.
// The inbox goes to STATE_DIR/Documents; once the server listens, the port bound is
// written to STATE_DIR/port. The log goes to stderr.
#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/services/media/media_library.h"
#include "app/services/server/receive_server.h"
#include "app/services/server/server_hooks.h"

#include <QCoreApplication>
#include <QDir>
#include <QSaveFile>
#include <QTimer>

#include <cstdio>

namespace {

QCoro::Task<> serve(mv::ReceiveServer *server, QString stateDir, mv::ReceiveServerApi::StartOptions options) {
    try {
        QCoro::Task<> starting = server->start(std::move(options));
        co_await std::move(starting);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "receive_server_fixture: %s\n", e.what());
        QCoreApplication::exit(1);
        co_return;
    }
    // Written whole or not at all: the script waits for this file.
    QSaveFile port(QDir(stateDir).filePath(QStringLiteral("port")));
    if (!port.open(QIODevice::WriteOnly) || port.write(QByteArray::number(server->port()) + '\n') < 0 || !port.commit())
        QCoreApplication::exit(1);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: receive_server_fixture STATE_DIR USER PASSWORD NAME\n");
        return 2;
    }
    mv::Log::instance().setMirror([](const mv::LogEntry &entry) {
        std::fprintf(stderr, "%s\n", entry.toString().toUtf8().constData());
    });
    const QString stateDir = args[1];
    mv::ReceiveServer server(mv::ReceiveServerConfig{QDir(stateDir).filePath(QStringLiteral("Documents")),
                                                     QStringLiteral("127.0.0.1"), {}, {}});
    mv::server::installServerHooks(server, mv::MediaLibrary::instance());
    mv::ReceiveServerApi::StartOptions options{args[4], args[3], 0, true, false, args[2]};
    QTimer::singleShot(0, &app, [&] { mv::launch(serve(&server, stateDir, options)); });
    return app.exec();
}
