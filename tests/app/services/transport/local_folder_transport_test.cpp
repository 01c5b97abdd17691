/*
 * Tests the local folder transport from its target down to the files on disk, and checks which
 * class buildTransport picks for each kind of target. A transport first turns its base path into a
 * folder on connect, serves uploads, checks and searches there, and forgets the folder on close.
 * The cases differ mainly in how that folder is found: under Documents, as a picked absolute path,
 * on a volume mounted elsewhere, or through a resolver passed in. Volume lists and free space come
 * over a host channel whose handler is shared through TransportEnv, as is the Documents folder.
 */
#include "app/core/errors.h"
#include "app/services/transport/build_transport.h"
#include "app/services/transport/drive/drive_transport.h"
#include "app/services/transport/dropbox/dropbox_transport.h"
#include "app/services/transport/ftp/ftp_transport.h"
#include "app/services/transport/local_folder_transport.h"
#include "app/services/transport/sftp/sftp_transport.h"
#include "app/services/transport/peer/peer_transport.h"
#include "app/services/transport/s3/s3_transport.h"
#include "app/services/transport/webdav/webdav_transport.h"

#include "mv_test/async.h"
#include "mv_test/b3sum.h"
#include "test_files.h"
#include "transport_env.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace mv;
using test::TransportEnv;

namespace {

// Keeps sources and picked folders in its own temporary folder, while relative base paths land in
// the shared Documents. Tests therefore use different base paths to stay out of each other's way.
class LocalFolderTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler outlives a single test, so it is cleared before and after each one. The
        // handlers set below refer to local variables, which are gone once the test has returned.
        TransportEnv::get().setHostHandler(nullptr);
        ASSERT_TRUE(m_tmp.isValid());
    }
    void TearDown() override { TransportEnv::get().setHostHandler(nullptr); }

    QString source(const QString &name, qint64 size, quint32 seed = 1) {
        const QString path = m_tmp.filePath("src/" + name);
        test::writeRandomFile(path, size, seed);
        return path;
    }

    // Takes the transport as an argument because several tests work with more than one. Progress
    // is gathered as pairs of sent and total when a list is given.
    static Result<QString> upload(Transport &t, const QString &file, const QString &path,
                                  QList<QPair<qint64, qint64>> *progress = nullptr) {
        UploadRequest request;
        request.file = file;
        request.path = path;
        request.contentType = "image/jpeg";
        ProgressCallback onProgress;
        if (progress)
            onProgress = [progress](qint64 sent, qint64 total) { progress->append({sent, total}); };
        return test::runSync(t.upload(request, onProgress));
    }

    QTemporaryDir m_tmp;
};

} // namespace

TEST_F(LocalFolderTransportTest, RelativeBasePathLivesUnderDocuments) {
    // The first argument is the name shown to the user, which may turn up in messages; the second
    // is the base path that decides the folder.
    LocalFolderTransport transport(test::localTarget("Trips", "Photos/Trips"));
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    const QString folder = TransportEnv::get().documents() + "/Photos/Trips";
    // connect has made the missing folders, including the Photos level, since a folder under
    // Documents belongs to the destination.
    EXPECT_EQ(transport.folder(), folder);
    EXPECT_TRUE(QFileInfo(folder).isDir());

    const QString first = source("a.jpg", 300000, 1);
    QList<QPair<qint64, qint64>> progress;
    const auto written = upload(transport, first, "2024/05/a.jpg", &progress);
    ASSERT_TRUE(written.isOk()) << written.message().toStdString();
    EXPECT_EQ(written.value(), folder + "/2024/05/a.jpg");
    EXPECT_EQ(progress, (QList<QPair<qint64, qint64>>{{300000, 300000}}));
    EXPECT_EQ(test::readFile(written.value()), test::readFile(first));

    const QString second = source("b.jpg", 1234, 2);
    // The later steps depend on this upload: the file at a.jpg is now `second`, with 1234 bytes,
    // and no longer `first`.
    ASSERT_TRUE(upload(transport, second, "2024/05/a.jpg").isOk());
    EXPECT_EQ(test::readFile(folder + "/2024/05/a.jpg"), test::readFile(second));

    const auto probe = test::runSync(transport.test());
    ASSERT_TRUE(probe.isOk()) << probe.message().toStdString();
    // The one item is the folder 2024; what lies inside it is not counted.
    EXPECT_EQ(probe.value(), "Ready. " + folder + " holds 1 items.");

    // Verification reads the copy; the remote reference is not needed.
    const QString hex = test::b3sum(second);
    // Digest and size are those of the source. The empty reference passed to verify below shows
    // that the file is found by its path alone.
    VerifyInput input{Blake3Digest::parse(hex), 1234, std::nullopt, false};
    EXPECT_EQ(test::runSync(transport.verify("2024/05/a.jpg", QString(), input)),
              (VerifyResult{true, VerifyMethod::blake3, hex}));
    // With sizeOnly the answer carries the size as text in place of a digest. The leading slash in
    // the next call names the same file.
    input.sizeOnly = true;
    EXPECT_EQ(test::runSync(transport.verify("/2024/05/a.jpg", QString(), input)),
              (VerifyResult{true, VerifyMethod::size, QString("1234")}));
    // A refused path and a missing file both throw, so neither can be taken for a copy that was
    // read and did not match.
    EXPECT_THROW(test::runSync(transport.verify("../a.jpg", QString(), input)), FileSystemError);
    EXPECT_THROW(test::runSync(transport.verify("2024/05/none.jpg", QString(), input)), FileSystemError);

    // The collision search asks this folder, under the destination's overwrite rule.
    EXPECT_EQ(test::runSync(transport.resolveCollision("2024/05/a.jpg")), QString("2024/05/a (2).jpg"));
    // A free name comes back unchanged; only a taken one, as a.jpg just above, gets a number.
    EXPECT_EQ(test::runSync(transport.resolveCollision("2024/05/new.jpg")), QString("2024/05/new.jpg"));
    TransferTarget::Changes overwrite;
    OrganizeRules::Changes rules;
    rules.avoidOverwrite = false;
    overwrite.organize = OrganizeRules().copyWith(rules);
    // Same folder, but with avoidOverwrite off: the taken name now comes back as it is, because
    // the upload may replace the file.
    LocalFolderTransport overwriting(test::localTarget("Trips", "Photos/Trips").copyWith(overwrite));
    ASSERT_TRUE(test::runSync(overwriting.connect()).isOk());
    EXPECT_EQ(test::runSync(overwriting.resolveCollision("2024/05/a.jpg")), QString("2024/05/a.jpg"));

    test::runSync(transport.close());
    // After close there is no folder at all, which is what the calls on a closed transport go by.
    EXPECT_EQ(transport.folder(), std::nullopt);
    EXPECT_TRUE(test::partialsUnder(folder).isEmpty());

    // An empty base path is the Documents folder itself.
    LocalFolderTransport documents(test::localTarget("Docs", ""));
    ASSERT_TRUE(test::runSync(documents.connect()).isOk());
    EXPECT_EQ(documents.folder(), TransportEnv::get().documents());
    const auto top = upload(documents, first, "top.jpg");
    ASSERT_TRUE(top.isOk());
    EXPECT_EQ(top.value(), TransportEnv::get().documents() + "/top.jpg");
    // Documents is shared between tests, so the file must not stay behind.
    QFile::remove(top.value());

    // A relative base path that climbs out of Documents is refused, and nothing is made.
    for (const QString &base : {QStringLiteral("../x"), QStringLiteral("Photos/../../x"), QStringLiteral("..")}) {
        // The second base starts inside Documents and leaves it only once the dots are resolved:
        // Photos/../../x is ../x. Looking at the first part alone would let it through.
        LocalFolderTransport outside(test::localTarget("Out", base));
        const auto refused = test::runSync(outside.connect());
        ASSERT_TRUE(refused.isErr()) << base.toStdString();
        EXPECT_EQ(refused.message(), "The folder must be inside Documents");
        // test makes the same check by itself, without a successful connect before it.
        EXPECT_EQ(test::runSync(outside.test()).message(), "The folder must be inside Documents");
    }
    // This is where "../x" would have been created.
    EXPECT_FALSE(QFileInfo::exists(TransportEnv::get().home() + "/x"));
}

// An absolute base path is a folder the user picked, perhaps on a card. When it is missing, the
// transport reports that and makes nothing, unlike a folder under Documents: a new folder in its
// place would collect files on the wrong disk.
TEST_F(LocalFolderTransportTest, PickedFolderFoundOrNotConnected) {
    const QString picked = m_tmp.filePath("Card/DCIM");
    QDir().mkpath(picked);
    LocalFolderTransport present(test::localTarget("Card", picked));
    ASSERT_TRUE(test::runSync(present.connect()).isOk());
    EXPECT_EQ(present.folder(), picked);

    const QString missing = m_tmp.filePath("Gone/DCIM");
    LocalFolderTransport absent(test::localTarget("Card", missing));
    // The message joins the target's name with the full path that was looked for.
    const QString expected = "Card isn’t connected (" + missing + ")";
    const auto connected = test::runSync(absent.connect());
    ASSERT_TRUE(connected.isErr());
    EXPECT_EQ(connected.message(), expected);
    // test on a transport that could not connect gives the same reason.
    const auto probe = test::runSync(absent.test());
    ASSERT_TRUE(probe.isErr());
    EXPECT_EQ(probe.message(), expected);
    EXPECT_FALSE(QFileInfo::exists(missing));

    // A picked folder that went away after connect is not recreated.
    const QString file = source("a.jpg", 1000);
    // The parent is renamed, so the whole path vanishes as it does when a card is unplugged.
    ASSERT_TRUE(QDir().rename(m_tmp.filePath("Card"), m_tmp.filePath("Unplugged")));
    const auto result = upload(present, file, "2024/a.jpg");
    ASSERT_TRUE(result.isErr());
    EXPECT_EQ(result.message(), "Card isn’t connected (" + picked + ")");
    const auto dir = test::runSync(present.ensureDirectory("2024"));
    ASSERT_TRUE(dir.isErr());
    EXPECT_EQ(dir.message(), "Card isn’t connected (" + picked + ")");
    EXPECT_FALSE(QFileInfo::exists(m_tmp.filePath("Card")));
    // A size of -1 marks a folder. DCIM alone, with nothing in it, shows that the transport did
    // not follow the folder to its new place either.
    EXPECT_EQ(test::snapshot(m_tmp.filePath("Unplugged")), (QMap<QString, qint64>{{"DCIM", -1}}));
}

TEST_F(LocalFolderTransportTest, FolderOnRemountedVolumeIsFound) {
    // The card was picked at <tmp>/media/CARD and is now mounted at <tmp>/media/CARD1.
    const QString oldRoot = m_tmp.filePath("media/CARD");
    // Only the new mount point exists on disk, so the path stored in the target cannot be opened
    // as it stands.
    const QString newRoot = m_tmp.filePath("media/CARD1");
    QDir().mkpath(newRoot + "/DCIM/Trip");
    int volumeCalls = 0;
    // Lists a foreign volume first, so taking the first entry would fail. Other calls are answered
    // as not implemented.
    TransportEnv::get().setHostHandler([&](const MethodCall &call, MethodResult result) {
        if (call.method == "volume.list") {
            ++volumeCalls;
            result.success(ValueList{
                ValueMap{{"path", m_tmp.filePath("media/OTHER")}, {"uuid", "1111-2222"}},
                ValueMap{{"path", newRoot}, {"uuid", "abcd-1234"}, {"name", "CARD"}},
            });
            return;
        }
        result.notImplemented();
    });
    // The target carries the volume's id and its old mount point. The id matches although the list
    // has it in lower case, and the part below the old root, /DCIM/Trip, is then looked up under
    // the new one.
    LocalFolderTransport transport(test::localTarget("Card", oldRoot + "/DCIM/Trip", "ABCD-1234", oldRoot));
    const auto connected = test::runSync(transport.connect());
    ASSERT_TRUE(connected.isOk()) << connected.message().toStdString();
    // One connect asks for the list once.
    EXPECT_EQ(volumeCalls, 1);
    EXPECT_EQ(transport.folder(), newRoot + "/DCIM/Trip");
    const auto written = upload(transport, source("a.jpg", 5000), "2024/a.jpg");
    ASSERT_TRUE(written.isOk()) << written.message().toStdString();
    EXPECT_EQ(written.value(), newRoot + "/DCIM/Trip/2024/a.jpg");
    // The old mount point must not be created: it would look like the card on the next connect.
    EXPECT_FALSE(QFileInfo::exists(oldRoot));
}

TEST_F(LocalFolderTransportTest, NotConnectedAnswers) {
    LocalFolderTransport transport(test::localTarget("Docs", "Photos"));
    const QString file = source("a.jpg", 100);
    // The same answers are expected from a transport that was never connected and from one that
    // has been closed again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before connect" : "after close");
        const auto written = upload(transport, file, "a.jpg");
        ASSERT_TRUE(written.isErr());
        EXPECT_EQ(written.message(), "Not connected");
        const auto dir = test::runSync(transport.ensureDirectory("x"));
        ASSERT_TRUE(dir.isErr());
        EXPECT_EQ(dir.message(), "Not connected");
        // The empty path is the folder itself. It exists in the second round, so false there comes
        // from the missing connection and not from the disk.
        EXPECT_FALSE(test::runSync(transport.exists("")));
        // Nothing could be read, so verify returns no result at all instead of a failed one.
        EXPECT_EQ(test::runSync(transport.verify("a.jpg", QString(), VerifyInput{Blake3Digest({}), 0, {}, true})),
                  std::nullopt);
        EXPECT_EQ(test::runSync(transport.freeSpace()), std::nullopt);
        // close is called twice, and in the first round before any connect; repeating it must do
        // no harm.
        test::runSync(transport.close());
        test::runSync(transport.close());
        if (round == 0) {
            ASSERT_TRUE(test::runSync(transport.connect()).isOk());
            // The same question with a connection gives true, which shows that the false above
            // does not come from the empty path.
            EXPECT_TRUE(test::runSync(transport.exists("")));
            EXPECT_TRUE(test::runSync(transport.ensureDirectory("")).isOk());
            test::runSync(transport.close());
        }
    }
}

TEST_F(LocalFolderTransportTest, UploadToAFreeNameTakesTheNameResolveCollisionWouldGive) {
    LocalFolderTransport transport(test::localTarget("Docs", "Free"));
    const QString file = source("new.jpg", 5000, 7);
    // Builds a new set on each call, since an upload adds the name it takes and would change the
    // outcome of the next step. Its one entry is a name promised to another copy that is not on
    // disk yet.
    auto claims = [] {
        auto set = std::make_shared<CollisionClaims>();
        set->claim("2024/05/a (2).jpg");
        return set;
    };
    UploadRequest request;
    request.file = file;
    request.path = "2024/05/a.jpg";
    // Without a connection there is no folder to search, so the call fails before it picks a name.
    EXPECT_EQ(test::runSync(transport.uploadToFreeName(request, claims(), {})).message(), "Not connected");

    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    const QString folder = *transport.folder();
    const QString earlier = source("old.jpg", 3000, 8);
    ASSERT_TRUE(upload(transport, earlier, "2024/05/a.jpg").isOk());
    // The name the separate search finds, with the same claims …
    const QString resolved = test::runSync(transport.resolveCollision("2024/05/a.jpg", claims()));
    // a.jpg is on disk and "a (2).jpg" is claimed, so the first name free in both respects is "a
    // (3).jpg".
    EXPECT_EQ(resolved, "2024/05/a (3).jpg");
    // … is the one the copy takes, and it is claimed.
    const auto shared = claims();
    QList<QPair<qint64, qint64>> progress;
    const auto written = test::runSync(transport.uploadToFreeName(
        request, shared, [&progress](qint64 sent, qint64 total) { progress.append({sent, total}); }));
    ASSERT_TRUE(written.isOk()) << written.message().toStdString();
    // The search above used its own set of claims, so its answer did not block this name for the
    // upload.
    EXPECT_EQ(written.value(), folder + "/" + resolved);
    EXPECT_EQ(test::readFile(written.value()), test::readFile(file));
    EXPECT_EQ(test::readFile(folder + "/2024/05/a.jpg"), test::readFile(earlier));
    // The claim keeps a later search with the same set from handing out the name again.
    EXPECT_TRUE(shared->contains(resolved));
    EXPECT_EQ(progress, (QList<QPair<qint64, qint64>>{{5000, 5000}}));
    test::runSync(transport.close());

    // Without avoid-overwrite the path itself is replaced and nothing is claimed.
    LocalFolderTransport replacing(test::localTarget("Docs", "Free").copyWith(
        {.organize = OrganizeRules().copyWith({.avoidOverwrite = false})}));
    ASSERT_TRUE(test::runSync(replacing.connect()).isOk());
    const auto untouched = claims();
    const auto replaced = test::runSync(replacing.uploadToFreeName(request, untouched, {}));
    ASSERT_TRUE(replaced.isOk()) << replaced.message().toStdString();
    EXPECT_EQ(replaced.value(), folder + "/2024/05/a.jpg");
    EXPECT_EQ(test::readFile(folder + "/2024/05/a.jpg"), test::readFile(file));
    // Still the one entry put in at the start.
    EXPECT_EQ(untouched->size(), 1);
    test::runSync(replacing.close());
}

TEST_F(LocalFolderTransportTest, TestReportsAFolderItCannotList) {
    // The resolver hands back something that is not a folder any more.
    const QString notAFolder = source("plain.txt", 10);
    // The second argument replaces the search for the folder, so the test can return a path that
    // the normal search would not. The base path "/somewhere" is then not looked at.
    LocalFolderTransport transport(test::localTarget("Odd", "/somewhere"),
                                   [notAFolder](TransferTarget) -> QCoro::Task<std::optional<QString>> {
                                       co_return notAFolder;
                                   });
    const auto probe = test::runSync(transport.test());
    ASSERT_TRUE(probe.isErr());
    // The error appears when the folder is listed, so it carries the system's reason and not the
    // text about a card that isn't connected.
    EXPECT_EQ(probe.message(), "Could not read " + notAFolder + ": Not a directory");

    LocalFolderTransport failing(test::localTarget("Odd", "/somewhere"),
                                 [](TransferTarget) -> QCoro::Task<std::optional<QString>> {
                                     // The co_return after the throw is not reached, but it makes
                                     // the lambda a coroutine. The exception is therefore stored
                                     // in the task and comes out where the transport awaits it.
                                     throw std::runtime_error("volume list broke");
                                     co_return std::nullopt;
                                 });
    const auto connected = test::runSync(failing.connect());
    ASSERT_TRUE(connected.isErr());
    // An exception from the resolver becomes an error answer and does not leave connect.
    EXPECT_EQ(connected.message(), "Could not open the local folder: volume list broke");
}

TEST_F(LocalFolderTransportTest, FreeSpaceThroughTheBridge) {
    LocalFolderTransport transport(test::localTarget("Docs", "Space"));
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());

    // No handler on the channel at all.
    EXPECT_EQ(test::runSync(transport.freeSpace()), std::nullopt);

    // `answer` plays the host's side of the call and `expected` is what freeSpace must make of it.
    struct Case {
        const char *name;
        std::function<void(MethodResult)> answer;
        std::optional<qint64> expected;
    };
    // The first number does not fit into 32 bits and the second is passed as a plain int, so both
    // widths must be read. Each other answer means that the space is unknown, which is no value
    // rather than zero or an error.
    const std::vector<Case> cases = {
        {"integer", [](MethodResult r) { r.success(Value(qint64(123456789012))); }, qint64(123456789012)},
        {"small integer", [](MethodResult r) { r.success(Value(4096)); }, qint64(4096)},
        {"null", [](MethodResult r) { r.success(); }, std::nullopt},
        {"text", [](MethodResult r) { r.success(Value("lots")); }, std::nullopt},
        {"error", [](MethodResult r) { r.error("io", "volume gone"); }, std::nullopt},
        {"not implemented", [](MethodResult r) { r.notImplemented(); }, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty if the call is not made or carries no path, and then the last check of the
        // loop fails.
        QString askedPath;
        TransportEnv::get().setHostHandler([&](const MethodCall &call, MethodResult result) {
            if (call.method != "file.freeSpace")
                return result.notImplemented();
            if (const QString *p = call.arguments["path"].string())
                askedPath = *p;
            c.answer(result);
        });
        EXPECT_EQ(test::runSync(transport.freeSpace()), c.expected);
        // The question is about the destination's own folder, because that decides which volume is
        // measured.
        EXPECT_EQ(askedPath, TransportEnv::get().documents() + "/Space");
    }
}

TEST(BuildTransport, OneTransportPerKind) {
    // Goes through every value of the enum, so a kind added later is tested without a change here.
    // Kinds with a class of their own leave the loop through continue; the rest reach the checks
    // at the end.
    for (const TargetKind kind : enumValues<TargetKind>()) {
        SCOPED_TRACE(toName(kind).toStdString());
        const TransferTarget target = TransferTarget::blank(kind);
        std::unique_ptr<Transport> transport = buildTransport(target);
        ASSERT_NE(transport, nullptr);
        // The transport must carry the target it was built from, which the id shows.
        EXPECT_EQ(transport->target().id(), target.id());
        if (kind == TargetKind::localFolder) {
            EXPECT_NE(dynamic_cast<LocalFolderTransport *>(transport.get()), nullptr);
            continue;
        }
        if (kind == TargetKind::ftp) {
            EXPECT_NE(dynamic_cast<FtpTransport *>(transport.get()), nullptr);
            // A transport of this kind also serves as a RemoteReader, which callers find by the
            // same cast.
            EXPECT_NE(dynamic_cast<RemoteReader *>(transport.get()), nullptr);
            continue;
        }
        if (kind == TargetKind::sftp) {
            EXPECT_NE(dynamic_cast<SftpTransport *>(transport.get()), nullptr);
            EXPECT_NE(dynamic_cast<RemoteReader *>(transport.get()), nullptr);
            continue;
        }
        // Two kinds share one class.
        if (kind == TargetKind::peer || kind == TargetKind::computer) {
            EXPECT_NE(dynamic_cast<PeerTransport *>(transport.get()), nullptr);
            continue;
        }
        if (kind == TargetKind::webdav) {
            EXPECT_NE(dynamic_cast<WebdavTransport *>(transport.get()), nullptr);
            continue;
        }
        if (kind == TargetKind::dropbox) {
            EXPECT_NE(dynamic_cast<DropboxTransport *>(transport.get()), nullptr);
            // A blank target has no token, so connect can be tried here: it answers with what is
            // missing.
            EXPECT_EQ(test::runSync(transport->connect()).message(), "No Dropbox access token set");
            continue;
        }
        if (kind == TargetKind::drive) {
            EXPECT_NE(dynamic_cast<DriveTransport *>(transport.get()), nullptr);
            // Likewise without a sign-in; the message tells the user where to do it.
            EXPECT_EQ(test::runSync(transport->connect()).message(),
                      "Sign in to Google in this destination’s settings first.");
            continue;
        }
        if (kind == TargetKind::s3) {
            EXPECT_NE(dynamic_cast<S3Transport *>(transport.get()), nullptr);
            continue;
        }
        // From here on stands any kind without a transport of its own. It still gets an object and
        // not null, and that object refuses politely, naming the kind.
        const QString expected = label(kind) + " destinations are not available yet";
        const auto connected = test::runSync(transport->connect());
        ASSERT_TRUE(connected.isErr());
        EXPECT_EQ(connected.message(), expected);
        const auto probe = test::runSync(transport->test());
        ASSERT_TRUE(probe.isErr());
        EXPECT_EQ(probe.message(), expected);
        UploadRequest request;
        // A path that can be opened, so the error below comes from the missing connection and not
        // from the source.
        request.file = "/dev/null";
        request.path = "a.jpg";
        const auto written = test::runSync(transport->upload(request, {}));
        ASSERT_TRUE(written.isErr());
        EXPECT_EQ(written.message(), "Not connected");
        // The remaining calls have no error to return and give their empty answers, and close
        // works although nothing was opened.
        EXPECT_FALSE(test::runSync(transport->exists("a.jpg")));
        EXPECT_EQ(test::runSync(transport->freeSpace()), std::nullopt);
        test::runSync(transport->close());
    }
}
