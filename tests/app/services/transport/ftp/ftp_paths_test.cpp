/*
 * Runs tables of inputs through three FTP path helpers and compares the answers. They build on
 * each other: one joins base and path into an absolute path, one makes a server URL ending in a
 * slash, and the last puts such a path behind such a URL. The checks are EXPECT_EQ, so a wrong row
 * is reported and the rows after it still run.
 */
#include "app/services/transport/ftp/ftp_paths.h"

#include <gtest/gtest.h>

#include <vector>

using namespace mv;
using namespace mv::ftp;

TEST(FtpPaths, AbsoluteForms) {
    struct Row {
        QString base, path, absolute;
    };
    // Slashes at the joint and doubled ones become one: "/srv//x/" and "y" give "/srv/x/y".
    const std::vector<Row> rows = {
        {"", "2024/05/IMG_1.jpg", "/2024/05/IMG_1.jpg"},
        {"photos", "2024/05/IMG_1.jpg", "/photos/2024/05/IMG_1.jpg"},
        {"photos/", "/2024", "/photos/2024"},
        {"a/b", "", "/a/b"},
        {"", "", "/"},
        {"/srv//x/", "y", "/srv/x/y"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(absolutePath(row.base, row.path), row.absolute) << row.base.toStdString() << " + " << row.path.toStdString();
}

TEST(FtpPaths, ServerUrls) {
    struct Row {
        QString host;
        int port;
        std::optional<QByteArray> url;
    };
    // Port 0 means 21. IPv6 hosts get brackets, with the zone's % written as %25. Hosts that would
    // change the URL's structure give no URL.
    const std::vector<Row> rows = {
        {"ftp.example.com", 0, QByteArray("ftp://ftp.example.com:21/")},
        {"ftp.example.com", 2121, QByteArray("ftp://ftp.example.com:2121/")},
        {"127.0.0.1", 21, QByteArray("ftp://127.0.0.1:21/")},
        {"::1", 0, QByteArray("ftp://[::1]:21/")},
        {"fe80::1%eth0", 0, QByteArray("ftp://[fe80::1%25eth0]:21/")},
        {"", 21, std::nullopt},
        {"host name", 21, std::nullopt},
        {"evil.com/x", 21, std::nullopt},
        {"user@host", 21, std::nullopt},
        {"host#frag", 21, std::nullopt},
        {"host\r\n", 21, std::nullopt},
        {"host", 70000, std::nullopt},
        {"host", -1, std::nullopt},
    };
    for (const Row &row : rows)
        EXPECT_EQ(serverUrl(row.host, row.port), row.url) << row.host.toStdString() << ":" << row.port;
}

TEST(FtpPaths, EverySegmentIsEncodedWhole) {
    const QByteArray server = "ftp://h:21/";
    struct Row {
        QString absolute;
        bool folder;
        QByteArray url;
    };
    // %2F makes the path count from the root, not the login folder; folders end in a slash.
    const std::vector<Row> rows = {
        {"/", true, "ftp://h:21/%2F"},
        {"/2024/05", true, "ftp://h:21/%2F2024/05/"},
        {"/2024/05/IMG_1.jpg", false, "ftp://h:21/%2F2024/05/IMG_1.jpg"},
        {"/a b/#1/100%/x;type=a.jpg", false, "ftp://h:21/%2Fa%20b/%231/100%25/x%3Btype%3Da.jpg"},
        {"/q?/é.jpg", false, "ftp://h:21/%2Fq%3F/%C3%A9.jpg"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(pathUrl(server, row.absolute, row.folder), row.url) << row.absolute.toStdString();
}
