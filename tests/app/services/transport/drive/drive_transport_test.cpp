// The Google Drive destination against the local fake of the Drive API and the
// token endpoint: signing in, the connection test, free space, lookups, checks and
// the editor's pickers (uploads are in drive_upload_test.cpp).
#include "app/core/errors.h"
#include "app/services/transport/drive/drive_api.h"

#include "drive_test_util.h"

#include <gtest/gtest.h>

using namespace mv;

namespace {

constexpr qint64 kMiB = 1 << 20;

// An empty base, a lone slash and a blank segment all fall back to the app's folder name.
// Otherwise empty segments vanish, so "Photos//2024/" gives two folders, while blanks around a
// real name stay, as in " Trips ".
TEST(DriveRules, BaseSegmentsAndQueryEscapes) {
    const struct {
        QString base;
        QStringList expected;
    } bases[] = {
        {"", {"Murnavelle"}},
        {"/", {"Murnavelle"}},
        {" / ", {"Murnavelle"}},
        {"Photos//2024/", {"Photos", "2024"}},
        {" Trips /Rome", {" Trips ", "Rome"}},
    };
    for (const auto &c : bases)
        EXPECT_EQ(drive::baseSegments(c.base), c.expected) << c.base.toStdString();
    // Drive's search strings stand in single quotes, so a quote and a backslash each get a
    // backslash in front. Without it, a file name such as it's would end the string early and
    // change the query.
    EXPECT_EQ(drive::escapeQuery(QStringLiteral("it's \\ok")), QStringLiteral("it\\'s \\\\ok"));
    EXPECT_EQ(drive::escapeQuery(QStringLiteral("plain")), QStringLiteral("plain"));
}

TEST(DriveRules, OnlyThisKindsSessionTokensCount) {
    const drive::DriveSession session{QStringLiteral("https://host/upload?upload_id=x"), 5000};
    // The exact text is compared because a token is kept between attempts and read back by a later
    // one; a changed key or order of keys would show up here.
    EXPECT_EQ(session.toToken(), QStringLiteral(R"({"drive":1,"uri":"https://host/upload?upload_id=x","size":5000})"));
    const auto back = drive::DriveSession::fromToken(session.toToken());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->uri, session.uri);
    EXPECT_EQ(back->size, 5000);
    // Each token fails for a different reason: no JSON, cut-off JSON, another number under
    // "drive", that number as a string, a uri that is no string, a size with a fraction, another
    // kind's keys, and an array instead of an object. All must read as no session, never as an
    // error.
    for (const QString &other :
         {QStringLiteral("webdav"), QStringLiteral("{"), QStringLiteral(R"({"drive":2,"uri":"u","size":1})"),
          QStringLiteral(R"({"drive":"1","uri":"u","size":1})"), QStringLiteral(R"({"drive":1,"uri":7,"size":1})"),
          QStringLiteral(R"({"drive":1,"uri":"u","size":1.5})"), QStringLiteral(R"({"peer":1,"id":"abcdefgh","size":1})"),
          QStringLiteral("[1]")}) {
        EXPECT_EQ(drive::DriveSession::fromToken(other), std::nullopt) << other.toStdString();
    }
    // No stored token is an ordinary input and gives the same answer as an unusable one.
    EXPECT_EQ(drive::DriveSession::fromToken(std::nullopt), std::nullopt);
}

class DriveTransportTest : public test::DriveFixture {};

// Connecting trades the refresh token for an access token with one form post. Each refusal is then
// queued for the next token request on the same transport, which shows that connect() can be
// called again and asks the endpoint anew each time.
TEST_F(DriveTransportTest, TheRefreshFormAndWhatARefusalSays) {
    auto transport = connected(target());
    const auto forms = fake.requests("POST", "/token");
    ASSERT_EQ(forms.size(), 1u);
    // The form is percent-encoded, so the two slashes of the refresh token arrive as %2F%2F. The
    // whole body is compared, which also proves that no other field, such as a client secret, is
    // sent.
    EXPECT_EQ(forms[0].body, "client_id=" + QUrl::toPercentEncoding(GoogleOAuth::builtInClientId()).toStdString() +
                                 "&refresh_token=1%2F%2F0gRefresh-token_ABC&grant_type=refresh_token");
    EXPECT_EQ(forms[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(forms[0].hasHeader("Authorization"));

    const struct {
        const char *name;
        int status;
        std::string body;
        QString expected;
    } refusals[] = {
        {"invalid_grant", 400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
         "Google signed Murnavelle out. Sign in again in this destination’s settings."},
        {"another error", 401, R"({"error":"invalid_client"})", "Couldn’t refresh the Google sign-in: invalid_client"},
        {"a bare status", 503, "", "Couldn’t refresh the Google sign-in: 503"},
        {"no token in a 200", 200, R"({"token_type":"Bearer"})", "Couldn’t refresh the Google sign-in: 200"},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.name);
        // Applies to one request only, so it must be set again before each connect(). The last
        // case has status 200 without an access token, and that must count as a refusal as well.
        fake.answerNextTokenRequest(c.status, c.body);
        const auto answer = test::runSync(transport->connect());
        ASSERT_TRUE(answer.isErr());
        EXPECT_EQ(answer.message(), c.expected);
        // The message is for the user, the cause for code that has to tell a sign-in problem from
        // other errors. The check guards the next line, as rethrowing a null exception_ptr is
        // undefined.
        ASSERT_TRUE(answer.cause());
        EXPECT_THROW(std::rethrow_exception(answer.cause()), GoogleAuthException);
    }
    // A refresh token Drive does not know.
    EXPECT_EQ(test::runSync(make(target({}, {}, QStringLiteral("1//unknown")))->connect()).message(),
              "Google signed Murnavelle out. Sign in again in this destination’s settings.");
}

// Without a usable refresh token, connect() and test() give the reason, and the other calls give
// their own quiet answer: an error for an upload, false for a lookup, nothing for a check or the
// free space.
TEST_F(DriveTransportTest, NothingGoesOutWithoutARefreshToken) {
    const struct {
        const char *name;
        // The second target still holds a refresh token and only has the flag set, so the flag
        // must win over the stored value.
        TransferTarget target;
        QString expected;
    } cases[] = {
        {"signed out", target({}, {}, QString()), "Sign in to Google in this destination’s settings first."},
        {"keyring unreadable", target().copyWith({.secretsUnavailable = true}),
         "The password could not be read from the keyring"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = make(c.target);
        EXPECT_EQ(test::runSync(transport->connect()).message(), c.expected);
        EXPECT_EQ(test::runSync(transport->test()).message(), c.expected);
        // The earlier connect() failed, so the upload stops at the missing connection and does not
        // repeat the sign-in message.
        EXPECT_EQ(test::runSync(transport->upload(test::uploadRequest(source("a.jpg", 5), "a.jpg"), {})).message(),
                  "Not connected");
        EXPECT_FALSE(test::runSync(transport->exists(QStringLiteral("a.jpg"))));
        EXPECT_EQ(test::runSync(transport->verify("a.jpg", "a.jpg", inputFor(source("a.jpg", 5)))), std::nullopt);
        EXPECT_EQ(test::runSync(transport->freeSpace()), std::nullopt);
    }
    // The fake also serves the token endpoint, so an empty list means that not even a refresh was
    // tried.
    EXPECT_TRUE(fake.requests().empty());
}

// Free space is limit minus usage in units of 2^30 bytes: 10737418240 - 2684354560 = 8053063680,
// shown as 7.5 GB. A usage of 5000 over a limit of 1000 shows 0.0 and not a negative number, and
// without a limit the part about free space is left out.
TEST_F(DriveTransportTest, ConnectionTestDescribesTheFolderAndMakesIt) {
    const struct {
        const char *name;
        QString base;
        std::optional<std::string> limit;
        std::optional<std::string> usage;
        QString expected;
        std::string made; // the folder path that now exists
    } cases[] = {
        {"empty base", "", std::string("10737418240"), std::string("2684354560"),
         "Connected as ada@example.com. Writing to Murnavelle · 7.5 GB free", "Murnavelle"},
        {"slashes and blanks", " / ", std::string("10737418240"), std::string("2684354560"),
         "Connected as ada@example.com. Writing to Murnavelle · 7.5 GB free", "Murnavelle"},
        {"usage past the limit", "Photos//2024/", std::string("1000"), std::string("5000"),
         "Connected as ada@example.com. Writing to Photos/2024 · 0.0 GB free", "Photos/2024"},
        {"no limit", "Photos", std::nullopt, std::string("5000"), "Connected as ada@example.com. Writing to Photos",
         "Photos"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake.setQuota(c.limit, c.usage);
        // Not connected first: test() has to sign in by itself. The transport is new in each
        // round, so a folder made in an earlier round can only be found by asking Drive.
        auto transport = make(target(c.base));
        const auto answer = test::runSync(transport->test());
        ASSERT_TRUE(answer.isOk()) << answer.message().toStdString();
        EXPECT_EQ(answer.value(), c.expected);
        EXPECT_TRUE(fake.itemAt("root", c.made));
    }
    // Run again: the folders are found, not made twice.
    EXPECT_EQ(fake.itemsNamed("Murnavelle").size(), 1u);
    // Only one case writes to Photos/2024, but Photos itself is used again by the case after it.
    EXPECT_EQ(fake.itemsNamed("2024").size(), 1u);

    fake.setQuota(std::string("10000"), std::string("12000"));
    // The bare number follows the same rule as the text: 10000 - 12000 gives 0.
    EXPECT_EQ(test::runSync(connected(target())->freeSpace()), 0);
    fake.setQuota(std::string("10000"), std::nullopt);
    // A missing usage counts as 0, so the whole limit is free. That differs from a missing limit,
    // for which there is no figure to give.
    EXPECT_EQ(test::runSync(connected(target())->freeSpace()), 10000);
}

TEST_F(DriveTransportTest, ASharedDriveHasNoFreeSpaceAndItsRequestsSayAllDrives) {
    fake.addSharedDrive("0ASharedTeam", "Team");
    // The bucket field of the target carries the shared drive's id; when it is empty, the folders
    // are made under "root".
    auto transport = make(target(QStringLiteral("Photos"), QStringLiteral("0ASharedTeam")));
    const auto answer = test::runSync(transport->test());
    ASSERT_TRUE(answer.isOk()) << answer.message().toStdString();
    EXPECT_EQ(answer.value(), "Connected as ada@example.com. Writing to Photos");
    // The quota request is not made at all for a shared drive, so the answer has no free space to
    // show.
    EXPECT_TRUE(fake.requests("GET", "/drive/v3/about").empty());
    const auto folder = fake.itemAt("0ASharedTeam", "Photos");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->driveId, "0ASharedTeam");
    // The same folder name must not appear in My Drive, which is where a request that lost the
    // drive's id would put it.
    EXPECT_FALSE(fake.itemAt("root", "Photos"));

    const QString file = source("a.jpg", 300 * 1024);
    const auto sent = test::runUpload(*transport, file, "2024/a.jpg");
    ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
    EXPECT_TRUE(test::runSync(transport->exists(QStringLiteral("2024/a.jpg"))));
    const auto checked = test::runSync(transport->verify("2024/a.jpg", sent.value(), inputFor(file)));
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->ok);
    // An upload answers with the id of the stored file, not with its path, and verify() takes that
    // id back as its remote.
    EXPECT_EQ(fake.itemAt("0ASharedTeam", "Photos/2024/a.jpg")->id, sent.value().toStdString());
    // Every search of the connection test, the upload and the lookups must name the drive; a
    // single one without it would look in the wrong place and could lead to a second folder or
    // file.
    for (const auto &r : fake.requests()) {
        if (r.path == "/drive/v3/files" && r.method == "GET") {
            EXPECT_EQ(r.param("corpora"), "drive");
            EXPECT_EQ(r.param("driveId"), "0ASharedTeam");
        }
    }
    // My Drive's own searches do not see the shared drive's items.
    EXPECT_FALSE(test::runSync(connected(target(QStringLiteral("Photos")))->exists(QStringLiteral("2024/a.jpg"))));
}

TEST_F(DriveTransportTest, ExistsFindsFilesWithQuotesAndBackslashes) {
    const std::string folder = fake.addFolder("root", "Murnavelle");
    // The folder has a quote and a backslash in its name as well, so the escaping is needed on the
    // way down and not just for the file.
    const std::string sub = fake.addFolder(folder, "it's \\here");
    fake.addFile(sub, "it's \\ok.jpg", "bytes");
    fake.addFolder(folder, "a folder.jpg");
    auto transport = connected(target());
    EXPECT_TRUE(test::runSync(transport->exists(QStringLiteral("it's \\here/it's \\ok.jpg"))));
    const auto searches = fake.requests("GET", "/drive/v3/files");
    ASSERT_FALSE(searches.empty());
    // The path is walked one search per segment, so the last search is the one for the file, below
    // the id of the folder found before it. In the query the name it's \ok.jpg reads it\'s
    // \\ok.jpg; the doubled backslashes here are C++ escapes.
    EXPECT_EQ(searches.back().param("q"), "name = 'it\\'s \\\\ok.jpg' and '" + sub +
                                              "' in parents and trashed = false and mimeType != "
                                              "'application/vnd.google-apps.folder'");
    EXPECT_EQ(searches.back().param("pageSize"), "10");
    EXPECT_EQ(searches.back().param("spaces"), "drive");
    // A folder of that name is not a file; a missing folder on the way is no error.
    EXPECT_FALSE(test::runSync(transport->exists(QStringLiteral("a folder.jpg"))));
    EXPECT_FALSE(test::runSync(transport->exists(QStringLiteral("nowhere/it's \\ok.jpg"))));
    // A path that climbs out of the base is answered with false, not with an error.
    EXPECT_FALSE(test::runSync(transport->exists(QStringLiteral("../x.jpg"))));
    // A server error also reads as "not there" in exists(), unlike in verify(), which throws it.
    fake.failNextWithoutJson(502);
    EXPECT_FALSE(test::runSync(transport->exists(QStringLiteral("it's \\here/it's \\ok.jpg"))));
}

TEST_F(DriveTransportTest, VerifyReadsTheStoredChecksums) {
    const std::string folder = fake.addFolder("root", "Murnavelle");
    // The odd 17 bytes make the size recognisable in the size-only answer further down: 1048576 +
    // 17 = 1048593.
    const QString file = source("a.jpg", kMiB + 17);
    const std::string bytes = test::readFile(file).toStdString();
    const QString digest = test::b3sumHex(file);
    const std::string plain = fake.addFile(folder, "a.jpg", bytes);
    Json properties = Json::object();
    // A digest that cannot belong to the file, stored beside the right bytes, so the checksums
    // match and only the tag differs.
    properties["blake3"] = std::string(64, 'a');
    const std::string tagged = fake.addFile(folder, "b.jpg", bytes, {}, properties);
    properties["blake3"] = digest.toStdString();
    const std::string same = fake.addFile(folder, "c.jpg", bytes, {}, properties);
    auto transport = connected(target());
    // The expected hashes are read from what the fake stored, so they describe the bytes on
    // Drive's side.
    const QString sha256 = QString::fromStdString(fake.item(plain)->sha256);
    const QString md5 = QString::fromStdString(fake.item(plain)->md5);

    // SHA-256 is the first choice when Drive reports it, and the answer carries the stored value.
    auto checked = test::runSync(transport->verify("a.jpg", QString::fromStdString(plain), inputFor(file)));
    EXPECT_EQ(*checked, (VerifyResult{true, VerifyMethod::providerHash, sha256}));
    checked = test::runSync(transport->verify("b.jpg", QString::fromStdString(tagged), inputFor(file)));
    // A differing tag fails the check even though the bytes are right, and the answer shows the
    // tag and not a checksum.
    EXPECT_EQ(*checked, (VerifyResult{false, VerifyMethod::providerHash, QString(64, QLatin1Char('a'))}));
    // A matching digest decides nothing by itself: the checksum still runs.
    checked = test::runSync(transport->verify("c.jpg", QString::fromStdString(same), inputFor(file)));
    EXPECT_EQ(*checked, (VerifyResult{true, VerifyMethod::providerHash, sha256}));
    // With sizeOnly set, no checksum is compared and the detail is the size as decimal text.
    checked = test::runSync(transport->verify("a.jpg", QString::fromStdString(plain), inputFor(file, true)));
    EXPECT_EQ(*checked, (VerifyResult{true, VerifyMethod::size, QString::number(kMiB + 17)}));

    // Without a SHA-256 the check falls back to MD5, still as a provider hash.
    fake.omitSha256(true);
    checked = test::runSync(transport->verify("a.jpg", QString::fromStdString(plain), inputFor(file)));
    EXPECT_EQ(*checked, (VerifyResult{true, VerifyMethod::providerHash, md5}));
    // Same size but another seed, so the size cannot tell the files apart and only the hash can
    // fail the check.
    const QString other = source("other.jpg", kMiB + 17, 99);
    checked = test::runSync(transport->verify("a.jpg", QString::fromStdString(plain), inputFor(other)));
    EXPECT_EQ(*checked, (VerifyResult{false, VerifyMethod::providerHash, md5}));
    fake.omitSha256(false);

    // By id: a missing file is a failed size check; any other refusal is thrown.
    checked = test::runSync(transport->verify("a.jpg", QStringLiteral("fileGone123"), inputFor(file)));
    EXPECT_EQ(*checked, (VerifyResult{false, VerifyMethod::size, std::nullopt}));
    fake.failNextWithoutJson(502);
    // A 502 says nothing about the file, so it must not turn into a failed check, which would
    // claim that the copy is bad.
    EXPECT_THROW(test::runSync(transport->verify("a.jpg", QString::fromStdString(plain), inputFor(file))), HttpError);

    // A remote with "/" (or equal to the path) is looked up by the path.
    fake.clearRequests();
    checked = test::runSync(transport->verify("a.jpg", QStringLiteral("Murnavelle/a.jpg"), inputFor(file)));
    EXPECT_TRUE(checked->ok);
    checked = test::runSync(transport->verify("c.jpg", QStringLiteral("c.jpg"), inputFor(file)));
    EXPECT_TRUE(checked->ok);
    checked = test::runSync(transport->verify("gone.jpg", QStringLiteral("gone.jpg"), inputFor(file)));
    // A file missing by path gives the same answer as one missing by id.
    EXPECT_EQ(*checked, (VerifyResult{false, VerifyMethod::size, std::nullopt}));
    for (const auto &r : fake.requests())
        EXPECT_EQ(r.path, "/drive/v3/files") << r.path;
}

TEST_F(DriveTransportTest, PickersKeepDrivesOrderAndListFoldersByName) {
    // Added out of alphabetical order, so that a picker which sorts the drives itself would be
    // noticed.
    fake.addSharedDrive("0AZeta", "Zeta");
    fake.addSharedDrive("0AAlpha", "Alpha");
    const std::string photos = fake.addFolder("root", "Photos");
    // Made in the order b, A, c, while the expected list is A, b, c: neither the order of creation
    // nor one that depends on how the drives were added.
    fake.addFolder(photos, "b");
    fake.addFolder(photos, "A");
    fake.addFolder(photos, "c");
    fake.addFile(photos, "not a folder.jpg", "x");
    fake.addFolder("0AZeta", "Team photos", "0AZeta");

    auto transport = make(target());
    // Full access follows from the target's endpoint field alone and can be read before
    // connecting.
    EXPECT_FALSE(transport->fullAccess());
    EXPECT_TRUE(make(target().copyWith({.endpoint = QStringLiteral("drive")}))->fullAccess());
    // The pickers report a missing connection by throwing, as their plain lists have no place for
    // an error.
    EXPECT_THROW(test::runSync(transport->sharedDrives()), std::exception);
    ASSERT_TRUE(test::runSync(transport->connect()).isOk());
    EXPECT_EQ(test::runSync(transport->sharedDrives()),
              (QList<SharedDrive>{{"0AZeta", "Zeta"}, {"0AAlpha", "Alpha"}}));
    EXPECT_EQ(test::runSync(transport->folders(QString())), QStringList{"Photos"});
    // Slashes around the path are ignored. The picker's path starts at the top of the drive, not
    // at the target's base folder, and the jpg in the same folder is filtered out by the query.
    EXPECT_EQ(test::runSync(transport->folders(QStringLiteral("/Photos/"))), (QStringList{"A", "b", "c"}));
    const auto listing = fake.requests("GET", "/drive/v3/files").back();
    EXPECT_EQ(listing.param("q"), "'" + photos + "' in parents and trashed = false and mimeType = "
                                                 "'application/vnd.google-apps.folder'");
    EXPECT_EQ(listing.param("orderBy"), "name");
    EXPECT_EQ(listing.param("pageSize"), "200");
    // A folder that is gone gives an empty list, so the editor has nothing to offer rather than an
    // error to handle.
    EXPECT_EQ(test::runSync(transport->folders(QStringLiteral("Photos/missing"))), QStringList());

    auto team = connected(target(QStringLiteral("Photos"), QStringLiteral("0AZeta")));
    // With a shared drive set, the empty path means that drive's top folder, so My Drive's Photos
    // is not listed.
    EXPECT_EQ(test::runSync(team->folders(QString())), QStringList{"Team photos"});
}

TEST_F(DriveTransportTest, DrivesRefusalsReadAsDriveSays) {
    auto transport = connected(target());
    // An error without JSON has no message of its own, so the text falls back to the HTTP status.
    // freeSpace() lets the exception through, and its status stays readable for the caller.
    fake.failNextWithoutJson(502);
    try {
        test::runSync(transport->freeSpace());
        ADD_FAILURE() << "no error";
    } catch (const HttpError &e) {
        EXPECT_STREQ(e.what(), "Drive: HTTP 502");
        EXPECT_EQ(e.status(), 502);
    }
    fake.failNextWithoutJson(503);
    // The same kind of failure inside test() is caught and becomes an error result with a prefix
    // that says what failed.
    const auto answer = test::runSync(transport->test());
    EXPECT_EQ(answer.message(), "Google Drive request failed: Drive: HTTP 503");
    // Drive's own error JSON: its message.
    auto lost = connected(target(QStringLiteral("Photos"), QStringLiteral("0ANoSuchDrive")));
    const auto sent = test::runUpload(*lost, source("a.jpg", 10), "a.jpg");
    EXPECT_EQ(sent.message(), "Google Drive upload failed: Drive: File not found: 0ANoSuchDrive.");
}

} // namespace
