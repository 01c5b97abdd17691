// The FTP destination as a reader and checker: listings through MLSD (pyftpdlib)
// and LIST (vsftpd), downloads, read-back checks, and what ends a stuck request.

#include "app/core/errors.h"
#include "app/services/transport/ftp/ftp_transport.h"

#include "../test_files.h"
#include "ftp_servers.h"
#include "mv_test/async.h"
#include "mv_test/silent_listener.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

using namespace mv;
using namespace mv::test;

namespace {

// Keeps the folders of different tests apart on the shared server. current_test_info() is null
// outside a running test, so call this from a test body or its fixture, not from a static
// initialiser.
QString ownName() {
    return QStringLiteral("r-") + QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// A server with the base folder a test writes below, and where that is on disk.
struct Place {
    const char *name;
    FtpServer server;
    QString base;
    // The base is relative to the served root, so this is the place on disk that the transport
    // reaches as its base path. Tests use it to plant files and to inspect copies without going
    // through FTP.
    QString folder() const { return server.root + QLatin1Char('/') + base; }
};

// The pyftpdlib entry goes in unchecked because SetUp has already skipped the test when that
// server is missing. vsftpd is optional: without it the loops run for one server and the reason
// goes to stderr. Its base lies below "upload" because the anonymous user can write only there.
std::vector<Place> places() {
    std::vector<Place> out;
    out.push_back({"pyftpdlib (MLSD)", pyftpdlibServer(QStringLiteral("bulk")), ownName()});
    const FtpServer vsftpd = vsftpdServer();
    if (vsftpd.usable())
        out.push_back({"vsftpd (LIST)", vsftpd, QStringLiteral("upload/") + ownName()});
    else
        std::fprintf(stderr, "vsftpd cases skipped: %s\n", qPrintable(vsftpd.missing));
    return out;
}

// Digest and size are read from the local file at the time of the call, so take the input before
// changing that file. With sizeOnly the digest is still filled in, but the tests expect an answer
// by length.
VerifyInput inputFor(const QString &file, bool sizeOnly = false) {
    return VerifyInput{Blake3Digest::parse(b3sum(file)), QFileInfo(file).size(), std::nullopt, sizeOnly};
}

// Sets access and modification time to the same whole second. utimensat works on a path, so
// folders can be stamped too, which QFile could do only through an open file.
void setMtime(const QString &path, qint64 seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

class FtpReaderTest : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so the tests below
    // can use m_bulk without asking again.
    void SetUp() override {
        m_bulk = pyftpdlibServer(QStringLiteral("bulk"));
        if (!m_bulk.usable())
            GTEST_SKIP() << m_bulk.missing.toStdString();
    }

    FtpServer m_bulk;
    QTemporaryDir m_dir;
};

// Sends one file under awkward names, in an awkward folder, and checks it four ways: on the
// server's disk, by download, by exists and in the folder's listing.
TEST_F(FtpReaderTest, OddNamesRoundTripByteExact) {
    // Line ends and every byte value: an ASCII-mode transfer would change them.
    QByteArray bytes;
    // 4096 bytes hold the values 0 to 255 sixteen times over; the tail adds a CRLF, a lone LF and
    // a lone CR.
    for (int i = 0; i < 4096; ++i)
        bytes += char(i % 256);
    bytes += "\r\n\n\r";
    const QString source = m_dir.filePath(QStringLiteral("source"));
    {
        // The block closes the file, so its buffer is on disk before an upload reads it.
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // Characters that an unencoded URL would misread: # starts a fragment, ? a query, % an escape,
    // and ";type=a" asks for an ASCII transfer in an FTP URL.
    const QStringList names = {QStringLiteral("a b.jpg"), QStringLiteral("é.jpg"), QStringLiteral("#1.jpg"),
                               QStringLiteral("100%.jpg"), QStringLiteral("x;type=a.jpg"), QStringLiteral("why?.jpg")};
    const QString folder = QStringLiteral("odd #1 100% é");
    for (const Place &place : places()) {
        SCOPED_TRACE(place.name);
        auto transport = connectedTransport(ftpTarget(place.server, place.base), testOptions());
        for (const QString &name : names) {
            SCOPED_TRACE(name.toStdString());
            UploadRequest request;
            request.file = source;
            request.path = folder + QLatin1Char('/') + name;
            const Result<QString> sent = runSync(transport->upload(request, {}));
            ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
            // EXPECT_TRUE on a comparison, not EXPECT_EQ, so that a failure doesn't print
            // thousands of bytes.
            EXPECT_TRUE(readFile(place.folder() + QLatin1Char('/') + request.path) == bytes);
            const QString back = m_dir.filePath(QStringLiteral("back"));
            // A download reports failure by throwing, so there is no result to look at here.
            runSync(transport->download(request.path, back, {}, {}));
            EXPECT_TRUE(readFile(back) == bytes);
            EXPECT_TRUE(runSync(transport->exists(request.path)));
        }
        QStringList listed;
        for (const RemoteEntry &entry : runSync(transport->list(folder)))
            listed << entry.name;
        // Both sides are sorted, as the order of a listing is up to the server. Comparing whole
        // lists also catches extra entries, not just lost ones.
        listed.sort();
        QStringList expected = names;
        expected.sort();
        EXPECT_EQ(listed, expected);
    }
}

TEST_F(FtpReaderTest, OneTreeListsAlikeThroughMlsdAndList) {
    // Two hours ago. LIST in the usual ls style gives a time of day only for recent files and a
    // year for old ones, so an old date could not be compared to the minute.
    const qint64 when = QDateTime::currentSecsSinceEpoch() - 7200;
    struct Seen {
        QString name;
        bool isDir;
        std::optional<qint64> size;
        // Minutes since the epoch: LIST leaves out the seconds, so a finer comparison would fail
        // there while passing through MLSD.
        std::optional<qint64> minute;
        bool operator<(const Seen &o) const { return name < o.name; }
        bool operator==(const Seen &o) const = default;
    };
    // In the order that operator< gives by name ('a', 's', 'é'), because the listing is sorted
    // before the two are compared. A folder has no size.
    const std::vector<Seen> expected = {
        {QStringLiteral("a b.txt"), false, 5, when / 60},
        {QStringLiteral("sub folder"), true, std::nullopt, when / 60},
        {QStringLiteral("é #1.jpg"), false, 300, when / 60},
    };
    for (const Place &place : places()) {
        SCOPED_TRACE(place.name);
        const QString tree = place.folder() + QStringLiteral("/tree");
        QDir().mkpath(tree + QStringLiteral("/sub folder"));
        writeRandomFile(tree + QStringLiteral("/a b.txt"), 5);
        writeRandomFile(tree + QStringLiteral("/é #1.jpg"), 300);
        // Stamped last, since writing a file or adding an entry to a folder would move its time
        // on.
        for (const QString &name : {QStringLiteral("a b.txt"), QStringLiteral("é #1.jpg"), QStringLiteral("sub folder")})
            setMtime(tree + QLatin1Char('/') + name, when);
        FtpTransport transport(ftpTarget(place.server, place.base), testOptions());
        // Listing before connect() must throw StateError. If it returns, ADD_FAILURE reports it;
        // an exception of another type passes the catch and fails the test as well.
        try {
            runSync(transport.list(QStringLiteral("tree")));
            ADD_FAILURE() << "listed without a connection";
        } catch (const StateError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Not connected"));
        }
        ASSERT_TRUE(runSync(transport.connect()).isOk());
        // Twice: the second listing goes the way the first one found.
        for (int round = 0; round < 2; ++round) {
            std::vector<Seen> seen;
            for (const RemoteEntry &e : runSync(transport.list(QStringLiteral("tree")))) {
                // Stays empty for an entry without a time, which then differs from the expected
                // minute.
                std::optional<qint64> minute;
                if (e.modified)
                    minute = e.modified->seconds() / 60;
                seen.push_back({e.name, e.isDir, e.size, minute});
            }
            std::sort(seen.begin(), seen.end());
            EXPECT_EQ(seen, expected) << "round " << round;
        }
        // The error names the absolute path on the server, base included, and not the relative one
        // passed in.
        try {
            runSync(transport.list(QStringLiteral("tree/missing")));
            ADD_FAILURE() << "a missing folder was listed";
        } catch (const FileSystemError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("No such folder on the FTP server"));
            EXPECT_EQ(e.path(), QLatin1Char('/') + place.base + QStringLiteral("/tree/missing"));
        }
        runSync(transport.close());
    }
}

// Three equal copies, each in a folder of its own: one is left alone, one gets a changed bit and
// one loses its folder. The last shows how verify answers when the path to the copy is gone.
TEST_F(FtpReaderTest, VerifyReadsTheCopyBack) {
    auto transport = connectedTransport(ftpTarget(m_bulk, ownName()), testOptions());
    const QString source = m_dir.filePath(QStringLiteral("photo.jpg"));
    writeRandomFile(source, 200000, 3);
    const QString onServer = m_bulk.root + QLatin1Char('/') + ownName();
    for (const QString &path : {QStringLiteral("ok/photo.jpg"), QStringLiteral("flipped/photo.jpg"),
                                QStringLiteral("gone/photo.jpg")}) {
        UploadRequest request;
        request.file = source;
        request.path = path;
        ASSERT_TRUE(runSync(transport->upload(request, {})).isOk());
    }
    const VerifyInput full = inputFor(source);
    const VerifyInput sizeOnly = inputFor(source, true);

    const std::optional<VerifyResult> match = runSync(transport->verify(QStringLiteral("ok/photo.jpg"), {}, full));
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(*match, (VerifyResult{true, VerifyMethod::blake3, b3sum(source)}));

    {
        QFile f(onServer + QStringLiteral("/flipped/photo.jpg"));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.seek(100000);
        // peek leaves the position at 100000, so the write replaces that very byte. Flipping its
        // lowest bit keeps the length at 200000, and only the digest can tell the difference.
        const char c = f.peek(1).at(0);
        f.write(QByteArray(1, char(c ^ 0x01)));
    }
    // A copy that differs is an answer with ok false, not an exception.
    const std::optional<VerifyResult> flipped = runSync(transport->verify(QStringLiteral("flipped/photo.jpg"), {}, full));
    ASSERT_TRUE(flipped.has_value());
    EXPECT_FALSE(flipped->ok);
    EXPECT_EQ(flipped->method, VerifyMethod::blake3);
    // For a check by size the third field holds the length found, as text; a file missing from an
    // existing folder gives "-1".
    EXPECT_EQ(runSync(transport->verify(QStringLiteral("ok/photo.jpg"), {}, sizeOnly)),
              (VerifyResult{true, VerifyMethod::size, QStringLiteral("200000")}));
    EXPECT_EQ(runSync(transport->verify(QStringLiteral("ok/missing.jpg"), {}, sizeOnly)),
              (VerifyResult{false, VerifyMethod::size, QStringLiteral("-1")}));

    // The folder goes while the connection is still in it from the upload.
    ASSERT_TRUE(QDir(onServer + QStringLiteral("/gone")).removeRecursively());
    // With the folder gone both inputs give the same answer: a failed size check without a length,
    // even where a digest was asked for.
    for (const VerifyInput &input : {full, sizeOnly}) {
        EXPECT_EQ(runSync(transport->verify(QStringLiteral("gone/photo.jpg"), {}, input)),
                  (VerifyResult{false, VerifyMethod::size, std::nullopt}))
            << input.sizeOnly;
    }
    // In a folder that exists, a full check of a missing file throws instead, and the error
    // carries the path as it was passed in.
    try {
        runSync(transport->verify(QStringLiteral("ok/missing.jpg"), {}, full));
        ADD_FAILURE() << "a missing copy was read back";
    } catch (const FileSystemError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("The FTP server refused the read-back"));
        EXPECT_EQ(e.path(), QStringLiteral("ok/missing.jpg"));
    }
}

// A cancel is asked for only once the transfer is over: the file is then complete, yet the call
// still ends as cancelled. The tap callback gets no bytes.
TEST_F(FtpReaderTest, DownloadFinishesBeforeItHearsOfACancelAndNeverTaps) {
    const QString remote = m_bulk.root + QLatin1Char('/') + ownName() + QStringLiteral("/in/video.mov");
    const QByteArray bytes = writeRandomFile(remote, 3 * 1024 * 1024 + 5, 9);
    auto transport = connectedTransport(ftpTarget(m_bulk, ownName()), testOptions());
    const QString local = m_dir.filePath(QStringLiteral("video.mov"));
    int asked = 0, tapped = 0;
    qint64 got = 0, total = 0;
    try {
        runSync(transport->download(
            QStringLiteral("in/video.mov"), local,
            [&](qint64 g, qint64 t) {
                got = g;
                total = t;
            },
            [&] {
                ++asked;
                return true;
            },
            [&](QByteArrayView) { ++tapped; }));
        ADD_FAILURE() << "a cancelled download ended well";
    } catch (const FileSystemError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Cancelled"));
    }
    // The single question was answered with true, and still all 3 * 1024 * 1024 + 5 = 3145733
    // bytes arrived and were reported as progress.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(tapped, 0);
    EXPECT_TRUE(readFile(local) == bytes);
    EXPECT_EQ(got, bytes.size());
    EXPECT_EQ(total, bytes.size());

    struct Row {
        QString path;
        QString message;
        QString errorPath;
    };
    // A missing file is reported under the relative path, a missing folder under its absolute path
    // on the server.
    const std::vector<Row> rows = {
        {QStringLiteral("in/missing.mov"), QStringLiteral("The FTP server refused the download"),
         QStringLiteral("in/missing.mov")},
        {QStringLiteral("nowhere/video.mov"), QStringLiteral("No such folder on the FTP server"),
         QLatin1Char('/') + ownName() + QStringLiteral("/nowhere")},
    };
    for (const Row &row : rows) {
        try {
            // The cancel callback says no, so the error can only come from the request itself.
            runSync(transport->download(row.path, local, {}, [] { return false; }));
            ADD_FAILURE() << row.path.toStdString() << " was downloaded";
        } catch (const FileSystemError &e) {
            EXPECT_EQ(e.message(), row.message);
            EXPECT_EQ(e.path(), row.errorPath);
        }
    }
}

TEST_F(FtpReaderTest, CloseEndsADownloadMidwayThroughAGibibyte) {
    const QString remote = m_bulk.root + QLatin1Char('/') + ownName() + QStringLiteral("/huge.bin");
    QDir().mkpath(QFileInfo(remote).absolutePath());
    {
        // Sparse: a gibibyte to send that costs no disk.
        QFile f(remote);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(qint64(1) << 30));
    }
    auto transport = connectedTransport(ftpTarget(m_bulk, ownName()), testOptions());
    qint64 got = 0;
    // A QCoro task starts running when it is called, so the transfer is under way while the test
    // goes on. The callback writes to got by reference, so got has to outlive the task.
    QCoro::Task<> downloading = transport->download(QStringLiteral("huge.bin"), m_dir.filePath(QStringLiteral("huge")),
                                                    [&](qint64 g, qint64) { got = g; }, [] { return false; });
    // More than 8 MiB received proves that close() meets a running transfer and not one still
    // connecting.
    ASSERT_TRUE(processEventsUntil([&] { return got > 8 * 1024 * 1024; }, std::chrono::seconds(30)));
    runSync(transport->close());
    // Cut short by the close (a time-out would end it with another error), not let
    // run to its end.
    EXPECT_THROW(runSync(std::move(downloading)), StateError);
    EXPECT_LT(got, qint64(1) << 30);
}

TEST_F(FtpReaderTest, ASilentServerAndAStalledStoreTimeOut) {
    const SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    // The same login and root with another port, so that only the listener's silence can make the
    // connect fail.
    FtpServer listener = m_bulk;
    listener.port = silent.port();
    QElapsedTimer timer;
    timer.start();
    FtpTransport quiet(ftpTarget(listener, ownName()), shortTimeouts());
    const Result<void> connected = runSync(quiet.connect());
    ASSERT_TRUE(connected.isErr());
    EXPECT_TRUE(connected.message().startsWith(QStringLiteral("FTP connect failed: "))) << connected.message().toStdString();
    EXPECT_LT(timer.elapsed(), 15000); // the 3 s set, not the 20 s default
    std::fprintf(stderr, "silent server answered in %lld ms\n", static_cast<long long>(timer.elapsed()));

    const QString source = m_dir.filePath(QStringLiteral("big.bin"));
    // 48 MiB is meant to be more than the socket buffers take in, so the upload has to wait for
    // the server to read.
    writeRandomFile(source, 48 * 1024 * 1024, 2);
    auto stalled = connectedTransport(ftpTarget(m_bulk, ownName(), {.user = QStringLiteral("stall")}), shortTimeouts());
    UploadRequest request;
    request.file = source;
    request.path = QStringLiteral("stalled.bin");
    timer.restart();
    const Result<QString> sent = runSync(stalled->upload(request, {}));
    ASSERT_TRUE(sent.isErr());
    EXPECT_TRUE(sent.message().startsWith(QStringLiteral("FTP upload failed: "))) << sent.message().toStdString();
    EXPECT_LT(timer.elapsed(), 40000); // the 2-3 s set, not the 60 s defaults
    std::fprintf(stderr, "stalled store answered in %lld ms: %s\n", static_cast<long long>(timer.elapsed()), qPrintable(sent.message()));
    runSync(stalled->close());
}

} // namespace
