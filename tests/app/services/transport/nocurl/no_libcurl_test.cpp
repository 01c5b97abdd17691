// FTP and WebDAV where libcurl cannot be used: this program runs with a library named
// libcurl.so.4 that has none of libcurl's functions first on its library path
// (CMakeLists.txt). Each says that libcurl could not be loaded, not that a
// connection closed or a request did not start.
#include "app/data/models/transfer_target.h"
#include "app/services/transport/ftp/ftp_transport.h"
#include "app/services/transport/webdav/webdav_transport.h"

#include "mv_test/async.h"

#include "../http_destination_util.h"
#include "../raw_http_server.h"
#include "../test_files.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace {

using namespace mv;

// Nothing listens on port 9 of loopback; no connection is tried anyway.
TransferTarget target(TargetKind kind) {
    return TransferTarget::blank(kind).copyWith({.host = QStringLiteral("127.0.0.1"),
                                                 .port = 9,
                                                 .username = QStringLiteral("user"),
                                                 .password = QStringLiteral("secret"),
                                                 .basePath = QStringLiteral("/")});
}

TEST(WithoutLibcurl, TransfersSayLibcurlCouldNotBeLoaded) {
    struct Case {
        const char *name;
        std::function<QString()> reach; // the error, empty on success
    };
    const Case cases[] = {
        {"FTP",
         [] {
             using namespace std::chrono_literals;
             FtpTransport::Options options;
             options.timeouts.connect = 20s;
             FtpTransport transport(target(TargetKind::ftp), options);
             const Result<void> connected = test::runSync(transport.connect());
             return connected.isOk() ? QString() : connected.message();
         }},
        {"WebDAV",
         [] {
             // A server that holds the folder and nothing in it: the upload's body is
             // what goes through libcurl.
             using Raw = test::RawHttpServer;
             Raw server{[](const Raw::Request &request) {
                 Raw::Reply reply;
                 if (request.method == "PROPFIND") {
                     reply.status = request.path() == "/" ? 207 : 404;
                     if (reply.status == 207)
                         reply.body = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><d:response>)"
                                      R"(<d:href>/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>)"
                                      R"(</d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status>)"
                                      R"(</d:propstat></d:response></d:multistatus>)";
                 }
                 return reply;
             }};
             WebdavTransport transport(TransferTarget::blank(TargetKind::webdav)
                                           .copyWith({.host = server.base(), .port = 0, .basePath = QStringLiteral("/")}));
             const Result<void> connected = test::runSync(transport.connect());
             if (connected.isErr())
                 return connected.message();
             QTemporaryDir dir;
             const QString file = dir.filePath(QStringLiteral("a.jpg"));
             test::writeRandomFile(file, 1000);
             const Result<QString> written = test::runUpload(transport, file, QStringLiteral("a.jpg"));
             return written.isOk() ? QString() : written.message();
         }},
    };
    for (const Case &c : cases) {
        const QString error = c.reach();
        EXPECT_TRUE(error.contains(QLatin1String("libcurl could not be loaded"))) << c.name << ": "
                                                                                 << error.toStdString();
        // With the loader's reason.
        EXPECT_TRUE(error.contains(QLatin1String("libcurl.so.4"))) << c.name << ": " << error.toStdString();
    }
}

} // namespace
