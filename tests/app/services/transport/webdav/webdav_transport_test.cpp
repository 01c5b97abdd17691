// The WebDAV destination against real servers on loopback: SabreDAV under php -S
// (Basic and Digest, partial updates, quota) and rclone's server (none of these).
#include "app/core/errors.h"
#include "app/core/no_replace.h"
#include "app/services/transport/webdav/webdav_transport.h"

#include "../http_destination_util.h"
#include "../test_files.h"
#include "../transport_env.h"

#include <QDir>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

using namespace mv;

namespace {

constexpr qint64 kMiB = 1 << 20;

// One fixture server and a base folder of the test's own on it.
struct Server {
    const char *fixture;

    // Looked up on each call, so a Server holds nothing but its fixture name and the constants
    // below can be built before main runs.
    QString value(const char *key) const { return test::fixtureValue(fixture, QString::fromLatin1(key)); }
    // The server's files as they lie on the local disk. A remote path appended to this is the file
    // itself, so a test can inspect, prepare or damage it without going through the transport.
    QString root() const { return test::fixtureDir(fixture) + QStringLiteral("/root"); }
    // An empty password means the fixture's own, so a test that wants a wrong one must pass some
    // text.
    TransferTarget target(const QString &basePath, const QString &password = {}) const {
        return TransferTarget::blank(TargetKind::webdav)
            .copyWith({.host = QStringLiteral("127.0.0.1"),
                       .port = value("port").toInt(),
                       .username = value("user"),
                       .password = password.isEmpty() ? value("password") : password,
                       .basePath = basePath,
                       .useTls = false});
    }
    // Requests the SabreDAV fixture logged, as "<METHOD> <path>".
    QStringList requests() const {
        // The log is read whole and the tests never clear it. A test therefore notes its size
        // before an action and looks at the lines past that with mid().
        return QString::fromUtf8(test::readFile(test::fixtureDir(fixture) + QStringLiteral("/requests")))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
};

const Server kSabre{"sabredav"};
const Server kDigest{"sabredav-digest"};
const Server kRclone{"rclone-webdav"};

// The first `bytes` of `from` at `at` on a server's disk, as an interrupted upload leaves them.
void writePartial(const QString &at, const QString &from, qint64 bytes) {
    // The partial may lie in folders the server has not seen yet, such as "a/b", so they are made
    // on disk first.
    QDir().mkpath(QFileInfo(at).absolutePath());
    QFile partial(at);
    // ASSERT_TRUE returns from this helper alone: a failed open is recorded, but the calling test
    // goes on.
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    partial.write(test::readFile(from).left(bytes));
}

// Id128 gives 32 hex digits without braces or dashes, and 12 of them are kept. The result needs no
// URL encoding and keeps tests that share a server out of each other's folders.
QString uniqueBase() { return QStringLiteral("/t-") + QUuid::createUuid().toString(QUuid::Id128).left(12); }

class WebdavTransportTest : public ::testing::Test {
protected:
    // The first call sets up the temporary HOME and App's messenger before a test builds its
    // transport; later calls return the same object.
    void SetUp() override { test::TransportEnv::get(); }

    QString source(const QString &name, qint64 size, quint32 seed = 1) {
        const QString path = m_dir.filePath(name);
        test::writeRandomFile(path, size, seed);
        return path;
    }


    // GoogleTest builds a new fixture object for each test, so source files of one test are
    // removed before the next starts.
    QTemporaryDir m_dir;
};

TEST_F(WebdavTransportTest, NamesThatNeedEncodingLandAsThemselves) {
    MV_REQUIRE_FIXTURE("sabredav");
    const QString base = uniqueBase();
    WebdavTransport transport(kSabre.target(base));
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    const QString file = source(QStringLiteral("src.jpg"), 5000);
    // Characters with a meaning in a URL: "#" starts a fragment, "?" a query and "%" an escape.
    // Sent as it stands, "a#b.jpg" would reach the server as "a". The accented name covers text
    // outside ASCII.
    for (const QString &name : {QStringLiteral("IMG (2).jpg"), QStringLiteral("a#b.jpg"), QStringLiteral("50%.jpg"),
                                QStringLiteral("q?.jpg"), QStringLiteral("Été.jpg")}) {
        SCOPED_TRACE(name.toStdString());
        const auto written = test::runUpload(transport, file, QStringLiteral("names/") + name);
        ASSERT_TRUE(written.isOk()) << written.message().toStdString();
        // The upload answers with the decoded path including the base folder, not with a URL. That
        // is why it can be appended to root() elsewhere in these tests.
        EXPECT_EQ(written.value(), base + QStringLiteral("/names/") + name);
        EXPECT_EQ(test::readFile(kSabre.root() + base + QStringLiteral("/names/") + name), test::readFile(file));
        EXPECT_TRUE(test::runSync(transport.exists(QStringLiteral("names/") + name)));
    }
    EXPECT_FALSE(test::runSync(transport.exists(QStringLiteral("names/other.jpg"))));
    // Counted on disk: one file for each of the five names, with no partial left beside them.
    EXPECT_EQ(QDir(kSabre.root() + base + QStringLiteral("/names")).entryList(QDir::Files).size(), 5);

    // The listing decodes the names and leaves the folder itself out.
    WebdavTransport lister(kSabre.target(base + QStringLiteral("/names")));
    // No connect() comes before this; test() works on its own. With the folder itself counted the
    // answer would be six.
    const auto probe = test::runSync(lister.test());
    ASSERT_TRUE(probe.isOk()) << probe.message().toStdString();
    EXPECT_EQ(probe.value(), QStringLiteral("Connected. %1/names has 5 entries.").arg(base));
    test::runSync(transport.close());
}

TEST_F(WebdavTransportTest, ConnectionTestAnswers) {
    MV_REQUIRE_FIXTURE("sabredav");
    MV_REQUIRE_FIXTURE("sabredav-digest");
    const QString base = uniqueBase();
    QDir().mkpath(kSabre.root() + base + QStringLiteral("/sub"));
    // Opening for writing creates an empty file, and the temporary QFile closes it at the end of
    // the statement. With the folder "sub" that makes the two entries expected below.
    QFile(kSabre.root() + base + QStringLiteral("/one.jpg")).open(QIODevice::WriteOnly);

    WebdavTransport basic(kSabre.target(base));
    const auto ok = test::runSync(basic.test());
    ASSERT_TRUE(ok.isOk()) << ok.message().toStdString();
    EXPECT_EQ(ok.value(), QStringLiteral("Connected. %1 has 2 entries.").arg(base));

    // The same address and user with another password, so the credentials alone account for the
    // 401.
    WebdavTransport wrong(kSabre.target(base, QStringLiteral("not-the-password")));
    const auto refused = test::runSync(wrong.test());
    ASSERT_TRUE(refused.isErr());
    EXPECT_TRUE(refused.message().startsWith(QStringLiteral("WebDAV request failed: HTTP 401")))
        << refused.message().toStdString();

    // Digest: the test, an upload and its read-back.
    QDir().mkpath(kDigest.root() + base);
    WebdavTransport digest(kDigest.target(base));
    const auto digestOk = test::runSync(digest.test());
    ASSERT_TRUE(digestOk.isOk()) << digestOk.message().toStdString();
    EXPECT_EQ(digestOk.value(), QStringLiteral("Connected. %1 has 0 entries.").arg(base));
    ASSERT_TRUE(test::runSync(digest.connect()).isOk());
    const QString file = source(QStringLiteral("d.jpg"), 300000);
    const auto written = test::runUpload(digest, file, QStringLiteral("d.jpg"));
    ASSERT_TRUE(written.isOk()) << written.message().toStdString();
    const auto checked = test::runSync(digest.verify(QStringLiteral("d.jpg"), written.value(), test::verifyInputFor(file)));
    // This tests that a check took place at all: verify() gives an empty optional when it made
    // none, as after close(). Whether the copy matched is in ok.
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->ok);
    WebdavTransport digestWrong(kDigest.target(base, QStringLiteral("nope")));
    EXPECT_TRUE(test::runSync(digestWrong.test()).isErr());

    // Nothing listens: the request fails, the address was usable.
    WebdavTransport nobody(kSabre.target(base).copyWith({.port = 1}));
    const auto unreachable = test::runSync(nobody.test());
    ASSERT_TRUE(unreachable.isErr());
    EXPECT_TRUE(unreachable.message().startsWith(QStringLiteral("WebDAV request failed: connection refused")))
        << unreachable.message().toStdString();
}

TEST_F(WebdavTransportTest, SixUploadsIntoANewFolderThenChecks) {
    MV_REQUIRE_FIXTURE("sabredav");
    const QString base = uniqueBase();
    WebdavTransport transport(kSabre.target(base));
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    std::vector<QString> files;
    // Sized once and never grown afterwards, because each running task holds a pointer to its
    // element.
    std::vector<std::optional<Result<QString>>> results(6);
    std::vector<QCoro::Task<>> tasks;
    // Captures nothing: what the coroutine needs comes in as parameters, which are kept in its
    // frame. The request is taken by value so that it outlives the loop iteration that made it.
    auto run = [](WebdavTransport *t, UploadRequest request, std::optional<Result<QString>> *out) -> QCoro::Task<> {
        QCoro::Task<Result<QString>> uploading = t->upload(std::move(request), {});
        *out = co_await uploading;
    };
    for (int i = 0; i < 6; ++i) {
        // Sizes run from 200000 to 235005 bytes and the seeds differ, so two uploads that swapped
        // their contents would not pass the digest comparison.
        files.push_back(source(QStringLiteral("f%1.jpg").arg(i), 200000 + i * 7001, i + 1));
        // A QCoro task starts running when it is called, not when it is awaited. The six uploads
        // are thus under way together and need the same missing folders 2024/05/06 at once.
        tasks.push_back(run(&transport, test::uploadRequest(files[i], QStringLiteral("2024/05/06/f%1.jpg").arg(i)),
                            &results[i]));
    }
    // Spins the event loop, without which the uploads make no progress. A filled result means
    // finished, not successful; errors are looked for in the loop below.
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return std::all_of(results.begin(), results.end(), [](const auto &r) { return r.has_value(); }); },
        std::chrono::seconds(60)));
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(results[i]->isOk()) << results[i]->message().toStdString();
        EXPECT_EQ(test::b3sumHex(kSabre.root() + results[i]->value()), test::b3sumHex(files[i]));
    }

    const QString remote = results[0]->value();
    // verify() takes both the path relative to the base folder and the full remote path that the
    // upload returned.
    const auto ok = test::runSync(transport.verify(QStringLiteral("2024/05/06/f0.jpg"), remote, test::verifyInputFor(files[0])));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->ok);
    EXPECT_EQ(ok->method, VerifyMethod::blake3);
    EXPECT_EQ(ok->detail, test::b3sumHex(files[0]));

    const auto bySize =
        test::runSync(transport.verify(QStringLiteral("2024/05/06/f0.jpg"), remote, test::verifyInputFor(files[0], true)));
    ASSERT_TRUE(bySize);
    EXPECT_TRUE(bySize->ok);
    EXPECT_EQ(bySize->method, VerifyMethod::size);
    // With size only, the detail is the length in text form instead of a digest.
    EXPECT_EQ(bySize->detail, QString::number(QFile(files[0]).size()));

    // One byte flipped on the server.
    {
        // The inner block closes the file, and so flushes the change, before the next check reads
        // it back through the server.
        QFile landed(kSabre.root() + remote);
        ASSERT_TRUE(landed.open(QIODevice::ReadWrite));
        landed.seek(1000);
        char c = 0;
        landed.getChar(&c);
        // getChar moved the position to 1001, so it is set back to overwrite the same byte.
        // Flipping one bit keeps the length, which means a size check would still pass and the
        // read-back has to find it.
        landed.seek(1000);
        landed.putChar(char(c ^ 0x40));
    }
    const auto flipped = test::runSync(transport.verify(QStringLiteral("2024/05/06/f0.jpg"), remote, test::verifyInputFor(files[0])));
    ASSERT_TRUE(flipped);
    EXPECT_FALSE(flipped->ok);
    EXPECT_EQ(flipped->method, VerifyMethod::blake3);

    // A copy that is gone: the read-back fails, and the error reaches the caller.
    QFile::remove(kSabre.root() + remote);
    EXPECT_THROW(test::runSync(transport.verify(QStringLiteral("2024/05/06/f0.jpg"), remote, test::verifyInputFor(files[1]))),
                 HttpError);

    const auto space = test::runSync(transport.freeSpace());
    ASSERT_TRUE(space);
    EXPECT_GT(*space, 0);
    test::runSync(transport.close());
    // The same missing remote path made verify() throw above. After close() it makes no check and
    // answers nullopt.
    EXPECT_EQ(test::runSync(transport.verify(QStringLiteral("2024/05/06/f1.jpg"), remote, test::verifyInputFor(files[1]))),
              std::nullopt);
}

TEST_F(WebdavTransportTest, AResumedUploadAppendsOnlyTheRest) {
    MV_REQUIRE_FIXTURE("sabredav");
    const QString base = uniqueBase();
    const QString file = source(QStringLiteral("big.mov"), 30 * kMiB, 5);
    // A partial is named after its target, with 16 hex digits and the suffix added. The resume
    // token is "webdav:" followed by this path relative to the base folder.
    const QString partial = QStringLiteral("2024/big.mov.00000000000000aa") + QLatin1String(durable::kPartialSuffix);
    writePartial(kSabre.root() + base + QLatin1Char('/') + partial, file, 10 * kMiB);
    WebdavTransport transport(kSabre.target(base));
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    // Taken after connect(), so the lines from here on belong to the upload.
    const int before = kSabre.requests().size();
    test::UploadLog log;
    const auto written =
        test::runUpload(transport, file, QStringLiteral("2024/big.mov"), QStringLiteral("webdav:") + partial, &log);
    ASSERT_TRUE(written.isOk()) << written.message().toStdString();
    EXPECT_EQ(test::b3sumHex(kSabre.root() + base + QStringLiteral("/2024/big.mov")), test::b3sumHex(file));
    EXPECT_FALSE(QFileInfo::exists(kSabre.root() + base + QLatin1Char('/') + partial)) << "moved to its name";

    QStringList writes;
    // Looks at requests that carry file data and lets the others pass, such as lookups and the
    // final move.
    for (const QString &line : kSabre.requests().mid(before)) {
        if (line.startsWith(QLatin1String("PUT ")) || line.startsWith(QLatin1String("PATCH ")))
            writes << line;
    }
    // Exactly one append to the partial and no PUT: the 10 MiB already there were not sent again.
    EXPECT_EQ(writes, QStringList{QStringLiteral("PATCH %1/%2").arg(base, partial)});
    ASSERT_FALSE(log.progress.empty());
    // Progress counts what the server already holds. The first report must lie above 10 MiB, since
    // a restart would begin near zero, and within the first MiB of new data.
    EXPECT_GT(log.progress.front().first, 10 * kMiB);
    EXPECT_LE(log.progress.front().first, 11 * kMiB);
    EXPECT_EQ(log.progress.back(), std::make_pair(30 * kMiB, 30 * kMiB));
    // The resumed partial keeps its token, so no new one is announced. The single nullopt
    // withdraws it once the file has its final name.
    EXPECT_EQ(log.tokens, (std::vector<std::optional<QString>>{std::nullopt}));

    // Another copy under the name already: the next upload to it fails, leaves that
    // copy, and keeps its finished partial and token for another name.
    const QString other = kSabre.root() + base + QStringLiteral("/2024/big.mov");
    test::UploadLog taken;
    // No token is given, so this upload starts a partial of its own, and the log catches the token
    // for it.
    UploadRequest placing = test::uploadRequest(file, QStringLiteral("2024/big.mov"), std::nullopt, &taken);
    placing.replace = false;
    const auto refused = test::runSync(transport.upload(placing, {}));
    ASSERT_TRUE(refused.isErr());
    EXPECT_EQ(test::b3sumHex(other), test::b3sumHex(file));
    // One token and no nullopt after it: the name was refused, but the finished partial can still
    // be used.
    ASSERT_EQ(taken.tokens.size(), 1u);
    ASSERT_TRUE(taken.tokens[0]);
    const int beforeRename = kSabre.requests().size();
    // The token names the partial, not the final file, so it can be handed in with a different
    // target name.
    UploadRequest renaming = test::uploadRequest(file, QStringLiteral("2024/big (2).mov"), taken.tokens[0], nullptr);
    renaming.replace = false;
    const auto renamed = test::runSync(transport.upload(renaming, {}));
    ASSERT_TRUE(renamed.isOk()) << renamed.message().toStdString();
    EXPECT_EQ(test::b3sumHex(kSabre.root() + base + QStringLiteral("/2024/big (2).mov")), test::b3sumHex(file));
    // The 30 MiB are already in the kept partial, so placing them under the new name must not send
    // file data.
    for (const QString &line : kSabre.requests().mid(beforeRename))
        EXPECT_FALSE(line.startsWith(QLatin1String("PUT ")) || line.startsWith(QLatin1String("PATCH "))) << "sent again";
}

TEST_F(WebdavTransportTest, AFirstLargeUploadAuthenticatesBeforeItsBody) {
    MV_REQUIRE_FIXTURE("rclone-webdav");
    // The very first request of the connection: the server refuses a body without
    // credentials at once and closes the connection while it is still going out.
    WebdavTransport transport(kRclone.target(QStringLiteral("/")));
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    // Large on purpose: a small body could be gone into the socket buffers before the refusal
    // arrives, and the test would then prove nothing.
    const QString file = source(QStringLiteral("first.bin"), 32 * kMiB, 12);
    // The base folder here is the server's root, so the file name itself has to be unique; mid(1)
    // drops the leading slash.
    const QString name = uniqueBase().mid(1) + QStringLiteral(".bin");
    const auto written = test::runUpload(transport, file, name);
    ASSERT_TRUE(written.isOk()) << written.message().toStdString();
    EXPECT_EQ(test::b3sumHex(kRclone.root() + QLatin1Char('/') + name), test::b3sumHex(file));
}

TEST_F(WebdavTransportTest, AServerWithoutExtrasTakesWholeUploads) {
    MV_REQUIRE_FIXTURE("rclone-webdav");
    const QString base = uniqueBase();
    const QString file = source(QStringLiteral("clip.mov"), 3 * kMiB, 9);
    // A partial it cannot append to: replaced by one whole upload.
    const QString partial = QStringLiteral("a/b/clip.mov.00000000000000aa") + QLatin1String(durable::kPartialSuffix);
    writePartial(kRclone.root() + base + QLatin1Char('/') + partial, file, kMiB);
    WebdavTransport transport(kRclone.target(base));
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    test::UploadLog log;
    const auto written =
        test::runUpload(transport, file, QStringLiteral("a/b/clip.mov"), QStringLiteral("webdav:") + partial, &log);
    ASSERT_TRUE(written.isOk()) << written.message().toStdString();
    EXPECT_EQ(test::readFile(kRclone.root() + base + QStringLiteral("/a/b/clip.mov")), test::readFile(file));
    ASSERT_FALSE(log.progress.empty());
    // Appending to the 1 MiB partial would have made the first report larger than 1 MiB.
    EXPECT_LT(log.progress.front().first, kMiB) << "the whole file went again";
    // The token that was passed in is announced again, because the whole upload goes to the same
    // partial, and is withdrawn after the move.
    EXPECT_EQ(log.tokens, (std::vector<std::optional<QString>>{QStringLiteral("webdav:") + partial, std::nullopt}));

    // Folders several levels deep, though the server refuses a folder whose parent is missing.
    const auto deep = test::runUpload(transport, file, QStringLiteral("x/y/z/clip.mov"));
    ASSERT_TRUE(deep.isOk()) << deep.message().toStdString();
    EXPECT_TRUE(QFileInfo::exists(kRclone.root() + base + QStringLiteral("/x/y/z/clip.mov")));

    // Its "D:" answers: existence, sizes, the listing.
    EXPECT_TRUE(test::runSync(transport.exists(QStringLiteral("x/y/z/clip.mov"))));
    EXPECT_FALSE(test::runSync(transport.exists(QStringLiteral("x/y/z/other.mov"))));
    const auto bySize = test::runSync(
        transport.verify(QStringLiteral("x/y/z/clip.mov"), deep.value(), test::verifyInputFor(file, true)));
    ASSERT_TRUE(bySize);
    EXPECT_TRUE(bySize->ok);
    const auto read = test::runSync(transport.verify(QStringLiteral("x/y/z/clip.mov"), deep.value(), test::verifyInputFor(file)));
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->ok);
    // This server reports no quota. That must read as unknown, not as zero bytes free.
    EXPECT_EQ(test::runSync(transport.freeSpace()), std::nullopt);
    // Lists x/y, whose single entry is the folder z. The temporary transport lives until the end
    // of the full expression, so it outlasts the run.
    const auto probe = test::runSync(WebdavTransport(kRclone.target(base + QStringLiteral("/x/y"))).test());
    ASSERT_TRUE(probe.isOk()) << probe.message().toStdString();
    EXPECT_EQ(probe.value(), QStringLiteral("Connected. %1/x/y has 1 entries.").arg(base));
}

} // namespace
