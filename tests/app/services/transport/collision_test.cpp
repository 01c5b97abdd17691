/*
 * Checks the name search that keeps an upload from overwriting an existing file, and the splitting
 * of an upload path into folder and file name. The search asks a fake folder that waits before
 * each answer, so searches started together interleave. A table fixes the answer and the number of
 * lookups for a single search; another test lets six searches share one set of claims. The fake
 * folder gains no files meanwhile, so only the claims can keep those six answers apart.
 */
#include "app/services/transport/collision.h"
#include "app/services/transport/upload_request.h"
#include "clock/clock.h"

#include "mv_test/async.h"

#include <QSet>
#include <QStringList>

#include <gtest/gtest.h>

using namespace mv;
using namespace Qt::StringLiterals;

namespace {

// An `exists` over a set of names that yields to the event loop on every call,
// as a real transport does, and counts its calls.
struct FakeFolder {
    QSet<QString> present;
    int calls = 0;
    int spreadMs = 0; // waits of 0, spreadMs and 2 * spreadMs, in turn

    ExistsFunction exists();
};

// Folder and path are parameters, so the coroutine frame keeps them across the wait. Captures of a
// coroutine lambda would live in the lambda object, which may be gone by then.
QCoro::Task<bool> fakeExists(FakeFolder *folder, QString path) {
    // Numbered on entry, before the wait. With spreadMs at 1 the calls wait 0, 1, 2, 0 ms and so
    // on.
    const int call = folder->calls++;
    // Uneven waits, so concurrent searches overtake each other.
    QCoro::Task<> waiting = Clock::system().sleep(std::chrono::milliseconds((call % 3) * folder->spreadMs));
    co_await waiting;
    co_return folder->present.contains(path);
}

ExistsFunction FakeFolder::exists() {
    // The returned function keeps a pointer to this folder, which must outlive every search that
    // uses it.
    return [this](QString path) { return fakeExists(this, std::move(path)); };
}

struct CollisionCase {
    const char *name;
    QString path;
    bool avoidOverwrite;
    QStringList present;
    QString expected;
    int expectedCalls; // -1: not checked
};

} // namespace

TEST(ResolveCollision, Table) {
    QStringList all999{QStringLiteral("IMG.jpg")};
    // Together with the plain name this makes 999 taken candidates. The search then gives up and
    // answers with the original path after 999 lookups.
    for (int n = 2; n <= 999; ++n)
        all999.append(QStringLiteral("IMG (%1).jpg").arg(n));

    const std::vector<CollisionCase> cases = {
        {"avoid-overwrite off asks nothing", "2024/05/IMG_1.jpg", false, {"2024/05/IMG_1.jpg"}, "2024/05/IMG_1.jpg",
         0},
        {"free name kept after one call", "2024/05/IMG_1.jpg", true, {}, "2024/05/IMG_1.jpg", 1},
        {"two taken", "2024/05/IMG_1.jpg", true, {u"2024/05/IMG_1.jpg"_s, u"2024/05/IMG_1 (2).jpg"_s},
         "2024/05/IMG_1 (3).jpg", 3},
        {"no extension", "notes", true, {"notes"}, "notes (2)", 2},
        {"leading dot only", ".profile", true, {".profile"}, ".profile (2)", 2},
        {"leading dot of the last segment", "home/.profile", true, {"home/.profile"}, "home/.profile (2)", 2},
        {"dot in a folder name", "Trip 2024.05/notes", true, {"Trip 2024.05/notes"}, "Trip 2024.05/notes (2)", 2},
        {"last dot of the name", "a/archive.tar.gz", true, {"a/archive.tar.gz"}, "a/archive.tar (2).gz", 2},
        {"every candidate taken", "IMG.jpg", true, all999, "IMG.jpg", 999},
    };
    for (const CollisionCase &c : cases) {
        SCOPED_TRACE(c.name);
        FakeFolder folder;
        folder.present = QSet<QString>(c.present.begin(), c.present.end());
        const QString answer = test::runSync(resolveCollision(c.path, c.avoidOverwrite, folder.exists()));
        EXPECT_EQ(answer, c.expected);
        if (c.expectedCalls >= 0) {
            EXPECT_EQ(folder.calls, c.expectedCalls);
        }
    }
}

namespace {
QCoro::Task<QStringList> resolveConcurrently(int count, QString path, FakeFolder *folder,
                                             std::shared_ptr<CollisionClaims> claims) {
    std::vector<QCoro::Task<QString>> running;
    // QCoro tasks begin running when they are created, so all searches are under way before the
    // first is awaited. The answers are gathered in starting order.
    for (int i = 0; i < count; ++i)
        running.push_back(resolveCollision(path, true, folder->exists(), claims));
    QStringList answers;
    for (auto &task : running)
        answers.append(co_await task);
    co_return answers;
}
} // namespace

TEST(ResolveCollision, SharedClaimsNeverAnswerOneNameTwice) {
    FakeFolder folder;
    folder.spreadMs = 1;
    // With the plain name and (3) taken, six searches have to share the lowest free numbers, (2)
    // and (4) to (8). Which search gets which is open, so the answers are compared as a set.
    folder.present = {QStringLiteral("2024/IMG.jpg"), QStringLiteral("2024/IMG (3).jpg")};
    auto claims = std::make_shared<CollisionClaims>();
    const QStringList answers =
        test::runSync(resolveConcurrently(6, QStringLiteral("2024/IMG.jpg"), &folder, claims));
    ASSERT_EQ(answers.size(), 6);
    const QSet<QString> distinct(answers.begin(), answers.end());
    EXPECT_EQ(distinct.size(), 6) << answers.join(QLatin1String(", ")).toStdString();
    for (const QString &answer : answers) {
        EXPECT_FALSE(folder.present.contains(answer)) << answer.toStdString();
        EXPECT_TRUE(claims->contains(answer));
    }
    EXPECT_EQ(distinct, (QSet<QString>{"2024/IMG (2).jpg", "2024/IMG (4).jpg", "2024/IMG (5).jpg",
                                       "2024/IMG (6).jpg", "2024/IMG (7).jpg", "2024/IMG (8).jpg"}));

    // A released claim is free again.
    claims->release(QStringLiteral("2024/IMG (2).jpg"));
    EXPECT_EQ(test::runSync(resolveCollision(QStringLiteral("2024/IMG.jpg"), true, folder.exists(), claims)),
              QStringLiteral("2024/IMG (2).jpg"));

    // Avoid-overwrite off claims nothing.
    auto untouched = std::make_shared<CollisionClaims>();
    EXPECT_EQ(test::runSync(resolveCollision(QStringLiteral("x.jpg"), false, folder.exists(), untouched)),
              QStringLiteral("x.jpg"));
    EXPECT_EQ(untouched->size(), 0);
}

TEST(UploadRequest, DirectoryAndFilename) {
    struct Row {
        QString path, directory, filename;
    };
    // A leading slash is kept with a named folder, as in "/x", but a file directly under the root
    // has an empty directory. A trailing slash gives an empty file name.
    const std::vector<Row> rows = {
        {"a.jpg", "", "a.jpg"},
        {"/a.jpg", "", "a.jpg"},
        {"x/y/z.jpg", "x/y", "z.jpg"},
        {"/x/z.jpg", "/x", "z.jpg"},
        {"x/", "x", ""},
        {"", "", ""},
    };
    for (const Row &row : rows) {
        UploadRequest request;
        request.path = row.path;
        EXPECT_EQ(request.directory(), row.directory) << row.path.toStdString();
        EXPECT_EQ(request.filename(), row.filename) << row.path.toStdString();
    }
}
