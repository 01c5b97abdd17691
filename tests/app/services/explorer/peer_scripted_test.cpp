// The peer backend against a scripted server: answers the real one never gives,
// headers, time-outs, a cancel that must reach a stalled download, and rolls of
// ids and names of any length.

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/services/explorer/peer_backend.h"

#include "http_test_server.h"
#include "mv_test/async.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

using namespace mv;
using namespace std::chrono_literals;

namespace {

// Plays the peer with an HTTP server whose answers each test scripts, and points a PeerBackend at
// it. SetUp registers the routes and starts the server; the handlers read the fixture's members at
// every request, so a test changes an answer by setting a member between calls. Handlers run on
// the server's threads: flags and counters used during a request are atomic, while the status,
// texts and page function may change only when no request is running. The free helpers below run
// tasks in the background, build JSON, measure what a listing keeps and collect its warnings.
class PeerScriptedTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto &http = server.http();
        http.Get("/api/library/albums", [this](const httplib::Request &, httplib::Response &response) {
            // Comes before status and body, which are ignored while trickle is set.
            if (trickle) {
                test::answerTrickle(response);
                return;
            }
            response.status = albumsStatus;
            response.set_content(albumsBody, albumsType);
        });
        // Three kinds of answer, tried in this order: a page built by pageOf, a full page of one
        // repeated asset, or a fixed pair. Only the first two count their requests in assetPages.
        http.Get("/api/library/assets", [this](const httplib::Request &request, httplib::Response &response) {
            if (pageOf) {
                ++assetPages;
                response.set_content(pageOf(std::stoi(request.get_param_value("page"))), "application/json");
                return;
            }
            if (!fullPagesOf.empty()) {
                // Always a full page of this one asset.
                ++assetPages;
                // A full page tells the client that more may follow, so an answer like this never
                // ends a listing by itself.
                std::string page = "[";
                for (int i = 0; i < PeerBackend::kPageSize; ++i)
                    page += std::string(i ? "," : "") + fullPagesOf;
                response.set_content(page + "]", "application/json");
                return;
            }
            // The first asset has no name and a fractional date, the second no date, to try the
            // fallbacks. Two assets are less than a page, so the listing needs no second request.
            response.set_content(R"([{"id":"n1","type":"image","created":1.5},{"id":"v","name":"clip","type":"video"}])",
                                 "application/json");
        });
        http.Get("/api/library/thumb/quick", [](const httplib::Request &, httplib::Response &response) {
            response.set_content("jpeg", "image/jpeg");
        });
        // set_content announces the length, so the client knows of ten bytes before it reads them.
        http.Get("/api/library/original/ten", [](const httplib::Request &, httplib::Response &response) {
            response.set_content("0123456789", "application/octet-stream");
        });
        // Chunked: no length announced.
        http.Get("/api/library/original/chunked", [](const httplib::Request &, httplib::Response &response) {
            // The provider runs after this handler has returned and is called again for each
            // chunk, so its counter lives in a shared_ptr. Three calls send 4 bytes each, 12 in
            // all, and the fourth ends the body.
            auto sent = std::make_shared<int>(0);
            response.set_chunked_content_provider("application/octet-stream", [sent](size_t, httplib::DataSink &sink) {
                if (*sent == 3) {
                    sink.done();
                    return true;
                }
                ++*sent;
                sink.write("abcd", 4);
                return true;
            });
        });
        // 1 MiB of a 10 MiB file, then nothing; once the test probes, single bytes show
        // whether the client still holds the connection.
        http.Get("/api/library/original/stall", [this](const httplib::Request &, httplib::Response &response) {
            response.set_content_provider(10 << 20, "application/octet-stream",
                                          [this](size_t offset, size_t, httplib::DataSink &sink) {
                                              // 64 KiB at a time, so sixteen blocks reach the 1
                                              // MiB where the stall begins.
                                              if (offset < (1 << 20)) {
                                                  const std::string block(64 << 10, 's');
                                                  return sink.write(block.data(), block.size());
                                              }
                                              // Holds the server's thread here without sending
                                              // anything, until the test releases it or a probe
                                              // finds the client gone.
                                              while (!released) {
                                                  // A write fails once the client has closed the
                                                  // connection. The first bytes after that may still
                                                  // be taken by the system, so the loop keeps trying.
                                                  if (probe && !sink.write("s", 1)) {
                                                      hungUp = true;
                                                      break;
                                                  }
                                                  std::this_thread::sleep_for(10ms);
                                              }
                                              // Gives up the response, since the announced 10 MiB
                                              // will never be sent.
                                              return false;
                                          });
        });
        server.start();
    }

    void TearDown() override {
        // Must come before stop(): the stall handler loops until it sees this flag, and its thread
        // could not finish otherwise. TearDown also runs after a failed ASSERT, so a test that
        // ends early releases it too.
        released = true;
        server.stop();
    }

    // The deadline covers a whole request. The default leaves ordinary answers ample time; tests
    // shorten it to provoke a time-out or lengthen it for very large pages.
    std::unique_ptr<PeerBackend> backend(std::optional<QString> user, std::optional<QString> password,
                                         std::chrono::milliseconds deadline = 20s) {
        Peer peer;
        peer.name = QStringLiteral("Desk");
        peer.host = server.host();
        peer.port = server.port();
        PeerBackend::Options options;
        options.requestDeadline = deadline;
        return std::make_unique<PeerBackend>(peer, std::move(user), std::move(password), options);
    }

    // "all/ten" gets the name "ten" and is fetched from /api/library/original/ten; the album part
    // is not in that route. The size stays unset, so a copy has no listed length to compare with.
    static ExplorerEntry assetEntry(const QString &path) {
        ExplorerEntry e;
        e.path = path;
        e.name = path.section('/', -1);
        e.kind = EntryKind::image;
        return e;
    }

    std::atomic<bool> trickle{false};
    std::string fullPagesOf; // set before the server is asked
    std::function<std::string(int page)> pageOf; // the same
    // Raised when a request arrives, before its answer is built, so a test can wait for a listing
    // to be under way.
    std::atomic<int> assetPages{0};
    int albumsStatus = 200;
    std::string albumsBody = "[]";
    std::string albumsType = "application/json";
    // The test sets released and probe for the stall handler to read; the handler answers through
    // hungUp.
    std::atomic<bool> released{false};
    std::atomic<bool> probe{false};
    std::atomic<bool> hungUp{false};
    // Declared last and so destroyed first, while the members its handlers read still exist.
    test::TestHttpServer server;
};

// Runs `task` to its end in the background, noting how it ended.
QCoro::Task<> finish(QCoro::Task<> task, bool *done, std::exception_ptr *error) {
    // Catching here lets a test look at the failure later. The error is stored before done is set,
    // so whoever sees done can read the error. Both pointers must stay valid until the task has
    // ended.
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}

// A listing run for its outcome only.
QCoro::Task<> entriesDropped(QCoro::Task<QList<ExplorerEntry>> task) {
    // Drops the list but lets exceptions through, so that finish(), which takes a task without a
    // result, can run a listing.
    co_await std::move(task);
}

// One asset of a scripted page, its id and name as given.
std::string assetJson(const QString &id, const QString &name) {
    // QJsonDocument does the escaping, so an id or name of any characters still gives valid JSON.
    const QJsonObject object{{"id", id}, {"name", name}, {"type", "image"}, {"created", 1700000000000.0}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// What a peer's listing keeps, by the count and the memory of its texts.
struct Kept {
    qsizetype items = 0;
    qsizetype textBytes = 0;
};
// Counts UTF-16 units at two bytes each: the path "all/a0" and the name "IMG_0.JPG" are 6 + 9
// units, 30 bytes. This is the memory measure, unlike the limits on one id or name, which count
// UTF-8.
Kept keptOf(const QList<ExplorerEntry> &entries) {
    Kept kept;
    for (const ExplorerEntry &e : entries) {
        ++kept.items;
        kept.textBytes += (e.path.size() + e.name.size()) * qsizetype(sizeof(QChar));
    }
    return kept;
}

// Keeps only the explorer's warnings, so other log lines cannot disturb a comparison. Prepending
// reverses the order in which the log returns its entries. The log is shared by the whole process,
// so tests clear it first.
QStringList explorerWarnings() {
    QStringList lines;
    for (const LogEntry &e : Log::instance().entries())
        if (e.tag == QLatin1String("explorer") && e.level == LogLevel::warn)
            lines.prepend(e.message);
    return lines;
}

} // namespace

TEST_F(PeerScriptedTest, StatusesAndBodiesTheRealServerNeverSends) {
    const QString off = QStringLiteral("Turn on \u201cShare library with computers\u201d in Murnavelle on Desk.");
    // A null error marks the rows that must end in PeerAccessDenied: a 403 without a readable
    // error text is taken as sharing being off. The others name the text of a plain failure, with
    // the status and body or with the peer's name.
    const struct {
        const char *name;
        int status;
        const char *body;
        const char *type;
        const char *error; // the text thrown
    } rows[] = {
        {"403, empty", 403, "", "application/json", nullptr},
        {"403, not JSON", 403, "<html>no</html>", "text/html", nullptr},
        {"403, error not a text", 403, R"({"error":5})", "application/json", nullptr},
        {"500", 500, "boom", "text/plain", "HTTP 500: boom"},
        {"200, not JSON", 200, "albums!", "text/plain", "Desk answered its albums with something other than a list"},
        {"200, a map", 200, R"({"id":"x"})", "application/json",
         "Desk answered its albums with something other than a list"},
    };
    // One backend serves all rows, so a refused or unreadable answer must not spoil the request
    // after it.
    auto peer = backend(QStringLiteral("u"), QStringLiteral("p"));
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        albumsStatus = row.status;
        albumsBody = row.body;
        albumsType = row.type;
        try {
            test::runSync(peer->list(QString()));
            ADD_FAILURE() << "no error";
        } catch (const PeerAccessDenied &e) {
            EXPECT_EQ(row.error, nullptr);
            EXPECT_EQ(e.message, off);
            EXPECT_FALSE(e.noPhotoAccess);
        } catch (const std::exception &e) {
            // EXPECT_STREQ needs a text here; a row that expected a refusal stops with the message
            // it got instead.
            ASSERT_NE(row.error, nullptr) << e.what();
            EXPECT_STREQ(e.what(), row.error);
        }
    }

    // Latin-1 declared: decoded by it. Mistyped fields read as none.
    albumsStatus = 200;
    // The byte E9 is "é" in Latin-1 but broken UTF-8 on its own, so the name comes out right only
    // if the declared charset is used. The numeric name falls back to the id, the count given as
    // text is dropped, and the album without an id is left out.
    albumsBody = "[{\"id\":\"caf\xe9\",\"name\":7,\"count\":\"3\"},{\"name\":\"no id\"}]";
    albumsType = "application/json; charset=ISO-8859-1";
    const QList<ExplorerEntry> albums = test::runSync(peer->list(QString()));
    ASSERT_EQ(albums.size(), 1);
    // The path is encoded from the decoded text, as UTF-8, whatever charset the answer came in:
    // "é" is now two bytes, C3 A9.
    EXPECT_EQ(albums[0].path, "caf%C3%A9");
    EXPECT_EQ(albums[0].name, QStringLiteral("café"));
    EXPECT_EQ(albums[0].count, std::nullopt);

    const QList<ExplorerEntry> assets = test::runSync(peer->list("caf%C3%A9"));
    ASSERT_EQ(assets.size(), 2);
    EXPECT_EQ(assets[0].name, "n1"); // no name: the id
    EXPECT_EQ(assets[0].modified, std::nullopt); // not an integer
    EXPECT_EQ(assets[1].name, "clip");
    EXPECT_EQ(assets[1].kind, EntryKind::video);
    // The path is decoded before it goes into the query, so the server gets the album's own id and
    // not a doubly encoded one.
    EXPECT_EQ(server.seen("GET", "/api/library/assets").back().param("album"), "café");
}

TEST_F(PeerScriptedTest, TheAuthorizationHeaderOnlyWithBothCredentials) {
    // What counts is whether a credential is present, not whether it holds text: two empty strings
    // still send a header, while a user without a password sends none.
    const struct {
        std::optional<QString> user;
        std::optional<QString> password;
        const char *header;
    } rows[] = {
        {QString(""), QString(""), "Basic Og=="},
        {QString("ana"), QString("pässword"), "Basic YW5hOnDDpHNzd29yZA=="},
        {std::nullopt, std::nullopt, "<none>"},
        {QString("ana"), std::nullopt, "<none>"},
    };
    for (const auto &row : rows) {
        test::runSync(backend(row.user, row.password)->list(QString()));
        EXPECT_EQ(server.seen().back().header("Authorization"), row.header);
    }
}

TEST_F(PeerScriptedTest, AChunkedOriginalHasNoTotal) {
    QTemporaryDir dir;
    std::int64_t lastDone = 0;
    // Starts at -1, so the 0 expected below must come from the callback; 0 is how an unknown total
    // is reported.
    std::int64_t lastTotal = -1;
    test::runSync(backend(std::nullopt, std::nullopt)
                      ->copyFile(assetEntry("all/chunked"), dir.filePath("c"),
                                 [&](std::int64_t d, std::int64_t t) {
                                     lastDone = d;
                                     lastTotal = t;
                                 },
                                 CancelToken::create(), {}));
    EXPECT_EQ(lastDone, 12);
    EXPECT_EQ(lastTotal, 0);
}

TEST_F(PeerScriptedTest, AnOriginalOfAnotherLengthThanListedChangedWhileRead) {
    struct Row {
        std::optional<std::int64_t> listed;
        bool changed;
    };
    // The answer has ten bytes. 8 and 12 miss it on either side, and a listed 0 is a real length
    // that must not pass for unknown. Only 10, or no listed length at all, lets the copy through.
    for (const Row &row : {Row{8, true}, Row{12, true}, Row{0, true}, Row{10, false}, Row{std::nullopt, false}}) {
        SCOPED_TRACE(row.listed ? *row.listed : -1);
        QTemporaryDir dir;
        ExplorerEntry entry = assetEntry("all/ten");
        entry.size = row.listed;
        const QString target = dir.filePath("t");
        bool changed = false;
        try {
            test::runSync(backend(std::nullopt, std::nullopt)->copyFile(entry, target, {}, CancelToken::create(), {}));
        } catch (const SourceChanged &e) {
            // Catches only SourceChanged; a failure of another kind leaves the test as an error
            // instead of counting as a change.
            changed = true;
            EXPECT_STREQ(e.what(), "It changed while it was read");
        }
        EXPECT_EQ(changed, row.changed);
        if (!row.changed) {
            QFile copy(target);
            ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
            EXPECT_EQ(copy.readAll(), QByteArray("0123456789"));
        }
    }
}

TEST_F(PeerScriptedTest, AlbumsTricklingPastTheDeadlineTimeOut) {
    // Three seconds of bytes, one every 100 ms: no idle time-out, and without the
    // deadline the listing would end in an answer that is not one.
    trickle = true;
    try {
        test::runSync(backend(std::nullopt, std::nullopt, 1s)->list(QString()));
        ADD_FAILURE() << "no error";
    } catch (const HttpError &e) {
        // Checks the kind as well, because an HttpError alone would not show that the deadline was
        // what ended the request.
        EXPECT_EQ(e.kind(), HttpError::Kind::Timeout) << e.what();
    }
}

TEST_F(PeerScriptedTest, CancelEndsAStalledOriginalAndTheClientGoesOn) {
    QTemporaryDir dir;
    auto peer = backend(std::nullopt, std::nullopt);
    auto token = CancelToken::create();
    // These locals are written by the running copy through references and pointers, so they are
    // declared before it and outlive it.
    std::int64_t received = 0;
    bool done = false;
    std::exception_ptr error;
    QCoro::Task<> copy =
        finish(peer->copyFile(assetEntry("all/stall"), dir.filePath("s"), [&](std::int64_t d, std::int64_t) { received = d; },
                              token, {}),
               &done, &error);
    // Waits until all sixteen blocks have arrived; from here on the server sends nothing more.
    ASSERT_TRUE(test::processEventsUntil([&] { return received >= (1 << 20); }));
    // Handles whatever is still queued, so that done being false shows a stalled copy and not an
    // end not yet noticed.
    test::drainEvents();
    EXPECT_FALSE(done);
    // An original has no time-outs and the peer holds it until the test ends: only the
    // cancel can end it.
    token->cancel();
    ASSERT_TRUE(test::processEventsUntil([&] { return done; }, 60s));
    // Rethrowing a null exception_ptr is undefined, so the test stops here if the copy ended
    // without an error.
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), CopyCancelled);
    // Set only after the cancel: earlier probes would feed the download single bytes, and it would
    // no longer be stalled.
    probe = true;
    EXPECT_TRUE(test::processEventsUntil([&] { return hungUp.load(); }, 30s)) << "the connection stays open";
    // The same backend must still answer after the cancel, so the client may not be left waiting
    // on the abandoned transfer.
    EXPECT_EQ(test::runSync(peer->thumbnail(assetEntry("all/quick"), 64)), QByteArray("jpeg"));
}

TEST_F(PeerScriptedTest, PagesWithoutIdsEndAfterTheLastPageTheRollCanHold) {
    // Assets without ids: nothing a listing can keep.
    fullPagesOf = R"({"name":"x.jpg","type":"image"})";
    auto peer = backend(std::nullopt, std::nullopt);
    // Every page is full and none adds an entry, so neither a short page nor the roll's count can
    // end this; only the limit on pages does, after 40 requests.
    EXPECT_TRUE(test::runSync(peer->list("all"), 60s).isEmpty());
    EXPECT_EQ(assetPages.load(), PeerBackend::kMaxPages);
    EXPECT_EQ(PeerBackend::kMaxPages, 40);

    // A listing whose caller has gone stops at the next page.
    assetPages = 0;
    auto token = CancelToken::create();
    bool done = false;
    std::exception_ptr error;
    QCoro::Task<> listing = finish(entriesDropped(peer->list("all", token)), &done, &error);
    // Two requests show that the listing is past its first page, so the cancel meets it while it
    // is running.
    ASSERT_TRUE(test::processEventsUntil([&] { return assetPages.load() >= 2; }));
    token->cancel();
    ASSERT_TRUE(test::processEventsUntil([&] { return done; }));
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), CopyCancelled);
    // The count was reset before this listing, so staying below the limit shows that the cancel
    // ended it and not the last page.
    EXPECT_LT(assetPages.load(), PeerBackend::kMaxPages);
}

// Pages that name one asset again and again: it is listed once.
TEST_F(PeerScriptedTest, AnAssetNamedOnEveryPageIsListedOnce) {
    // The same id fills each place of each page, up to 40 * 500 times, so repeats must be dropped
    // within a page and across pages.
    fullPagesOf = R"({"id":"same","name":"x.jpg","type":"image"})";
    auto peer = backend(std::nullopt, std::nullopt);
    const QList<ExplorerEntry> assets = test::runSync(peer->list("all"), 60s);
    ASSERT_EQ(assets.size(), 1);
    EXPECT_EQ(assets[0].name, "x.jpg");
}

// A peer whose pages hold ids and names of any length: those longer than a path or a
// file's name are left out, and the texts kept of one listing stay within their bound
// however many fit the roll's count.
TEST_F(PeerScriptedTest, ARollOfHugeIdsAndNamesIsBounded) {
    const qsizetype maxId = PeerBackend::kMaxIdBytes;
    const qsizetype maxName = PeerBackend::kMaxNameBytes;
    // Makes the two ways of counting differ: a name of 80 of these is 80 units long but 240 bytes
    // in UTF-8.
    const QChar euro(0x20AC); // three bytes in UTF-8, one UTF-16 unit
    const struct {
        const char *name;
        int pages; // full pages, then an empty one
        // The i-th asset of the roll: its id and name.
        std::function<std::pair<QString, QString>(int i)> asset;
        qsizetype items;   // kept; -1: as many as the memory bound holds
        int leftOut;       // named in the warning
        // Whether the listing must stop at the memory bound and say so in a warning.
        bool cut;
    } rows[] = {
        {"an ordinary roll, unchanged", 3,
         [](int i) { return std::pair{QStringLiteral("a%1").arg(i), QStringLiteral("IMG_%1.JPG").arg(i)}; }, 1500, 0,
         false},
        {"ids and names of 14,000 characters, among ordinary ones", 2,
         [](int i) {
             // Of 1000 assets, each fiftieth is ordinary: 1000 / 50 = 20 are kept and 980 left
             // out. Odd ones have the huge id and the remaining even ones the huge name, so both
             // limits are met on one page.
             const QString huge(14000, QLatin1Char('h'));
             if (i % 50 == 0)
                 return std::pair{QStringLiteral("ok%1").arg(i), QStringLiteral("ok%1.jpg").arg(i)};
             return i % 2 ? std::pair{huge + QString::number(i), QStringLiteral("x.jpg")}
                          : std::pair{QStringLiteral("n%1").arg(i), huge + QStringLiteral(".jpg")};
         },
         2 * PeerBackend::kPageSize / 50, 2 * PeerBackend::kPageSize * 49 / 50, false},
        {"one byte past each limit, counted in UTF-8", 2,
         [=](int i) {
             // Ids begin with the index, so none is dropped as a repeat. For the even ones, a
             // limit of 255 would give 84 euros and "abcd": 252 + 4 = 256 bytes, yet only 88
             // units. This is one byte over only while kMaxNameBytes is divisible by three.
             if (i % 2)
                 return std::pair{QString::number(i).leftJustified(maxId + 1, QLatin1Char('x')),
                                  QStringLiteral("x.jpg")};
             // Fewer UTF-16 units than the limit, one byte more than it in UTF-8.
             return std::pair{QStringLiteral("n%1").arg(i), QString(maxName / 3 - 1, euro) + QStringLiteral("abcd")};
         },
         0, 2 * PeerBackend::kPageSize, false},
        {"every id and name at its limit", PeerBackend::kMaxPages,
         [=](int i) {
             // Here nothing is too long, so no asset may be left out and only the sum of all texts
             // can stop the listing. The index in front keeps the ids apart.
             return std::pair{QString::number(i).leftJustified(maxId, QLatin1Char('x')), QString(maxName / 3, euro)};
         },
         -1, 0, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const int pages = row.pages;
        // Copied, as is the page count, because pageOf is called on a server thread and stays set
        // after the loop has ended.
        const auto asset = row.asset;
        pageOf = [pages, asset](int page) {
            std::string body = "[";
            // From the page numbered `pages` on, the body is "[]", which ends the listing when all
            // earlier pages were full.
            for (int i = 0; page < pages && i < PeerBackend::kPageSize; ++i) {
                // Numbers the assets through the whole roll: place 3 on page 1 is asset 503.
                const auto [id, name] = asset(page * PeerBackend::kPageSize + i);
                body += (i ? "," : "") + assetJson(id, name);
            }
            return body + "]";
        };
        assetPages = 0;
        // The log outlives each row; without this, warnings of the row before would be compared
        // again.
        Log::instance().clear();
        // Pages of long ids and names take longer to build and send, so each request gets 60 s
        // here.
        auto peer = backend(std::nullopt, std::nullopt, 60s);
        const QList<ExplorerEntry> assets = test::runSync(peer->list("all"), 120s);
        const Kept kept = keptOf(assets);

        // Both bounds must hold in every row, whatever the peer sends.
        EXPECT_LE(kept.textBytes, PeerBackend::kMaxListingTextBytes);
        EXPECT_LE(kept.items, ExplorerBackend::kMediaLimit);
        for (const ExplorerEntry &e : assets)
            ASSERT_LE(e.name.toUtf8().size(), maxName) << e.path.left(80).toStdString();
        if (row.items >= 0) {
            EXPECT_EQ(kept.items, row.items);
        } else {
            // Cut by memory, long before the roll's count: the page that filled it is the last asked.
            EXPECT_GT(kept.items, 0);
            EXPECT_LT(kept.items, ExplorerBackend::kMediaLimit / 2);
            // More than nine tenths full, so the listing was cut because the memory ran out and
            // not much too early.
            EXPECT_GT(kept.textBytes, PeerBackend::kMaxListingTextBytes * 9 / 10);
            // If 1234 items were kept, pages 0 and 1 gave 1000 and page 2 the rest: 1234 / 500 + 1
            // = 3 requests, with none after the cut.
            EXPECT_EQ(assetPages.load(), kept.items / PeerBackend::kPageSize + 1);
        }
        QStringList expected;
        if (row.leftOut > 0)
            expected << QStringLiteral("Desk listed %1 item(s) whose id or name is longer than any file's; "
                                       "they are left out")
                            .arg(row.leftOut);
        if (row.cut)
            expected << QStringLiteral("the listing of all on Desk was cut at %1 items: their ids and names "
                                       "fill what a listing may keep")
                            .arg(kept.items);
        // Comparing the whole list also shows that an ordinary roll warns of nothing, and that
        // assets left out on several pages are summed in one line.
        EXPECT_EQ(explorerWarnings(), expected);
    }

    // Albums are held to the same lengths.
    albumsBody = "[" + assetJson(QString(maxId + 1, QLatin1Char('a')), QStringLiteral("Long id")) + "," +
                 assetJson(QStringLiteral("trip"), QString(maxName + 1, QLatin1Char('n'))) + "," +
                 assetJson(QStringLiteral("all"), QStringLiteral("All Photos")) + "]";
    // Removes the warning of the last roll, so that only the albums' own is compared.
    Log::instance().clear();
    const QList<ExplorerEntry> albums = test::runSync(backend(std::nullopt, std::nullopt)->list(QString()));
    // One album has too long an id and another too long a name; both are dropped and only the
    // third remains.
    ASSERT_EQ(albums.size(), 1);
    EXPECT_EQ(albums[0].name, "All Photos");
    EXPECT_EQ(explorerWarnings(),
              QStringList{"Desk listed 2 item(s) whose id or name is longer than any file's; they are left out"});
}
