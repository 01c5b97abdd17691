// The Dropbox destination's upload sessions: files past the single-request limit
// go up in 8 MiB pieces. The files are large (up to 144 MiB), so this runs with
// the integration tests only.
#include "dropbox_test_util.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace mv;

namespace {

// Uploads real files just at, just past and well past the single-request limit, then checks what
// the fake service recorded and what it stored. Each round cuts a source file, connects a
// transport, uploads, and reads the fake's request list: start and append calls carry the bytes,
// finish carries only the commit. That list grows until clearRequests, so the counts are taken
// after a clear. The second test breaks a session on purpose and looks at the message and at which
// calls still went out.
constexpr qint64 kMiB = 1 << 20;
constexpr qint64 kPiece = 8 * kMiB;

// The piece sizes the service received, in order, and the offsets they were sent for.
struct Pieces {
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint64_t> offsets;
};

// A start call has no cursor because the session does not exist yet, so its offset counts as 0; an
// append names the offset its bytes begin at. Both lists grow together, one entry per call.
Pieces sessionPieces(const fakes::FakeDropbox &fake) {
    Pieces pieces;
    for (const auto &r : fake.requests()) {
        if (r.path == "/2/files/upload_session/start" || r.path == "/2/files/upload_session/append_v2") {
            pieces.sizes.push_back(r.bodySize);
            const Json arg = Json::parse(r.header("Dropbox-API-Arg"));
            pieces.offsets.push_back(arg.contains("cursor") ? arg["cursor"]["offset"].get<std::uint64_t>() : 0);
        }
    }
    return pieces;
}

class DropboxSessionTest : public test::DropboxFixture {
protected:
    // One seeded file per size, cut from the same random bytes.
    QString sourceOf(qint64 size) {
        // Static, so the 144 MiB are generated once per process, while m_dir is new for each test.
        // A size past 18 * kPiece (150,994,944) would read beyond the buffer.
        static QByteArray bytes;
        if (bytes.isEmpty())
            bytes = test::writeRandomFile(m_dir.filePath(QStringLiteral("src/all")), 18 * kPiece, 23);
        const QString path = m_dir.filePath(QStringLiteral("src/%1").arg(size));
        // In a later test the buffer is already filled and the call that writes src/all is
        // skipped, so src may not exist yet in the new directory.
        QDir().mkpath(m_dir.filePath(QStringLiteral("src")));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes.constData(), size);
        return path;
    }
};

TEST_F(DropboxSessionTest, PiecesFollowTheLimitAndTheCopiesMatch) {
    const struct {
        qint64 size;
        bool avoidOverwrite;
        QString base;
        QString path;
        std::string stored;
        std::vector<std::uint64_t> pieces; // empty: one upload request
        std::string commit;
    } cases[] = {
        {146'800'640, true, "Camera", "a.mov", "/Camera/a.mov", {}, ""},
        {146'800'641, false, "Caméra", "Été/Zoë 📷.mov", "/Caméra/Été/Zoë 📷.mov",
         [] {
             // 146,800,641 bytes are 17 pieces of 8,388,608 (142,606,336 together) and a rest of
             // 4,194,305. The case before is one byte smaller and still goes up in one request.
             std::vector<std::uint64_t> p(17, kPiece);
             p.push_back(4'194'305);
             return p;
         }(),
         R"("commit":{"path":"/Cam\u00e9ra/\u00c9t\u00e9/Zo\u00eb \ud83d\udcf7.mov","mode":"overwrite","autorename":false,"mute":true}})"},
        {150'994'944, true, "/", "b.mov", "/b.mov", std::vector<std::uint64_t>(18, kPiece),
         R"("commit":{"path":"/b.mov","mode":"add","autorename":true,"mute":true}})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        fake.clearRequests();
        DropboxTransport transport = make(target(c.base, QString::fromStdString(kToken), c.avoidOverwrite));
        ASSERT_TRUE(test::runSync(transport.connect()).isOk());
        const QString file = sourceOf(c.size);
        test::UploadLog log;
        const auto sent = test::runUpload(transport, file, c.path, std::nullopt, &log);
        ASSERT_TRUE(sent.isOk()) << sent.message().toStdString();
        EXPECT_EQ(sent.value().toStdString(), c.stored);
        EXPECT_EQ(test::b3sumHex(stored(c.stored)), test::b3sumHex(file));
        EXPECT_EQ(log.progress.back(), std::make_pair(c.size, c.size));

        const Pieces pieces = sessionPieces(fake);
        EXPECT_EQ(pieces.sizes, c.pieces);
        if (c.pieces.empty()) {
            EXPECT_EQ(fake.requests("POST", "/2/files/upload").size(), 1u);
        } else {
            EXPECT_TRUE(fake.requests("POST", "/2/files/upload").empty());
            EXPECT_EQ(fake.requests("POST", "/2/files/upload_session/start").size(), 1u);
            for (std::size_t i = 0; i < pieces.offsets.size(); ++i)
                EXPECT_EQ(pieces.offsets[i], i * kPiece);
            const auto finish = fake.requests("POST", "/2/files/upload_session/finish");
            ASSERT_EQ(finish.size(), 1u);
            // The last bytes already went out with an append, so finish has an empty body and its
            // cursor must stand at the full size.
            EXPECT_EQ(finish[0].bodySize, 0u);
            EXPECT_EQ(finish[0].header("Content-Length"), "0");
            const std::string arg = finish[0].header("Dropbox-API-Arg");
            EXPECT_EQ(Json::parse(arg)["cursor"]["offset"].get<qint64>(), c.size);
            EXPECT_NE(arg.find(c.commit), std::string::npos) << arg;
            const auto checked = test::runSync(transport.verify(c.path, sent.value(), inputFor(file)));
            ASSERT_TRUE(checked);
            EXPECT_TRUE(checked->ok);
            // The hash runs over 4 MiB blocks whatever the piece size: 146,800,641 bytes make 35
            // full blocks and one of a single byte.
            EXPECT_EQ(checked->detail, test::pythonContentHash(file));
        }
        QFile::remove(stored(c.stored));
        QFile::remove(file);
    }
}

TEST_F(DropboxSessionTest, ASessionThatGoesWrongIsNeverOk) {
    DropboxTransport transport = make(target());
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    const QString file = sourceOf(146'800'641);
    fake.clearRequests();

    // A refused piece ends the session there: nothing more goes out.
    fake.breakSessionAtNextAppend(fakes::FakeDropbox::SessionFault::lostPiece);
    // The start call delivered the first 8,388,608 bytes, so the first append is sent for that
    // offset while the fake claims to hold 0.
    auto sent = test::runUpload(transport, file, "a.mov");
    EXPECT_EQ(sent.message(), "Dropbox upload failed: Dropbox holds 0 bytes of the upload where 8388608 were sent.");
    EXPECT_FALSE(fake.hasFile("/a.mov"));
    EXPECT_EQ(fake.requests("POST", "/2/files/upload_session/append_v2").size(), 1u);
    EXPECT_TRUE(fake.requests("POST", "/2/files/upload_session/finish").empty());

    fake.clearRequests();
    // Without a session id there is no cursor to append with, so the upload has to stop after
    // start.
    fake.omitSessionId(true);
    sent = test::runUpload(transport, file, "a.mov");
    EXPECT_EQ(sent.message(), "Dropbox did not return an upload session");
    EXPECT_TRUE(fake.requests("POST", "/2/files/upload_session/append_v2").empty());
    fake.omitSessionId(false);

    fake.failEverything(true);
    sent = test::runUpload(transport, file, "a.mov");
    EXPECT_TRUE(sent.message().startsWith("Dropbox upload failed: HTTP 500")) << sent.message().toStdString();
}

} // namespace
