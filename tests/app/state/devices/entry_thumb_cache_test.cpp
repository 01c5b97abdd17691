// The process-wide thumbnail cache of browsed sources over a backend that counts
// its calls, can hold its answers back, and can fail.

#include "app/services/explorer/explorer_backend.h"
#include "app/state/devices/entry_thumb_cache.h"

#include "mv_test/async.h"
#include "mv_test/thumbnail_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace mv {
namespace {

using test::processEventsUntil;

// Bytes naming the path and size; none for paths starting "none"; a failure while
// `failing`.
struct CountingBackend : test::ThumbnailBackend {
    // The callback holds a raw pointer to this object, so a copy of the backend would still read
    // `failing` from the first one. The tests share it by shared_ptr instead.
    CountingBackend()
        : ThumbnailBackend([this](const ExplorerEntry &entry, int px) -> std::optional<QByteArray> {
              // Tested before the path, so while `failing` is set a "none" path fails too instead
              // of answering with nothing.
              if (failing)
                  throw std::runtime_error("the device went away");
              if (entry.path.startsWith(QLatin1String("none")))
                  return std::nullopt;
              // The text carries both inputs, so a test can tell whose answer it got: path "c" at
              // 320 gives "jpeg of c at 320".
              return QByteArray("jpeg of ") + entry.path.toUtf8() + " at " + QByteArray::number(px);
          }) {}
    // Read again for each answer, so a test can flip it between two requests on the same backend.
    bool failing = false;
};

// One cache, one source and a log of answers. The callbacks point back into the Rig, so it must
// stay in place until they have run; the tests wait for settled() before it goes.
struct Rig {
    std::shared_ptr<CountingBackend> backend = std::make_shared<CountingBackend>();
    ExplorerSource source;
    EntryThumbCache cache;
    Rig(QString id = QStringLiteral("vol:/media/card")) {
        source.id = std::move(id);
        source.backend = backend;
    }
    // The name is what follows the last slash, "a.jpg" for "DCIM/a.jpg"; a path without a slash is
    // its own name.
    static ExplorerEntry entry(const QString &path) {
        ExplorerEntry e;
        e.path = path;
        e.name = path.section(QLatin1Char('/'), -1);
        e.kind = EntryKind::image;
        return e;
    }
    // A tile's request; its answers land in `answers`.
    std::shared_ptr<EntryThumbCache::Ticket> want(const QString &path, int priority = 0,
                                                  const ExplorerSource *from = nullptr) {
        // Answers are filed by path alone, not by source, and appended, so the list's size is the
        // number of callbacks made for that path.
        return cache.want(from ? *from : source, entry(path), ExplorerBackend::kGridThumbnailPx, priority,
                          [this, path](const ThumbAnswer &a) { answers[path].append(a); });
    }
    // Two layers: the outer optional is empty when the key isn't cached, the inner one when the
    // cached answer is that there is no thumbnail.
    std::optional<std::optional<QByteArray>> peek(const QString &path, const ExplorerSource *from = nullptr) {
        return cache.peek(EntryThumbCache::keyFor(from ? *from : source, entry(path),
                                                  ExplorerBackend::kGridThumbnailPx));
    }
    // The pending count takes in queued requests as well as running ones, so zero means that
    // nothing is left to start or to answer.
    bool settled() const { return cache.pendingCount() == 0; }
    QHash<QString, QList<ThumbAnswer>> answers;
};

TEST(EntryThumbCache, SharesRequestsAndKeepsKeysApart)
{
    Rig rig;
    // Held back, the first request is still open when the second comes. Otherwise the second could
    // be answered from the cache, and one call would prove no sharing.
    rig.backend->hold();
    auto first = rig.want(QStringLiteral("DCIM/a.jpg"));
    auto second = rig.want(QStringLiteral("DCIM/a.jpg"));
    rig.backend->release();
    ASSERT_TRUE(processEventsUntil([&] { return rig.settled(); }));
    EXPECT_EQ(rig.backend->calls, QStringList{QStringLiteral("DCIM/a.jpg")});
    EXPECT_EQ(rig.answers[QStringLiteral("DCIM/a.jpg")].size(), 2);

    // Ids and paths holding "|": joined into one text these two keys would be one.
    ExplorerSource aPipeB = rig.source, a = rig.source;
    // Joined with "|", id "a|b" with path "c" and id "a" with path "b|c" both read "a|b|c". Both
    // sources are copies sharing one backend, so its call list covers the two.
    aPipeB.id = QStringLiteral("a|b");
    a.id = QStringLiteral("a");
    auto t1 = rig.want(QStringLiteral("c"), 0, &aPipeB);
    auto t2 = rig.want(QStringLiteral("b|c"), 0, &a);
    ASSERT_TRUE(processEventsUntil([&] { return rig.settled(); }));
    // One call from the shared request above and one for each of the two keys; a clash of keys
    // would leave it at 2.
    EXPECT_EQ(rig.backend->calls.size(), 3);
    EXPECT_EQ(rig.peek(QStringLiteral("c"), &aPipeB), std::optional<std::optional<QByteArray>>(QByteArray("jpeg of c at 320")));
    EXPECT_EQ(rig.peek(QStringLiteral("b|c"), &a), std::optional<std::optional<QByteArray>>(QByteArray("jpeg of b|c at 320")));
}

TEST(EntryThumbCache, KeepsTheNewest2500AndPeekRefreshes)
{
    Rig rig;
    // Each ticket is dropped at once, and a queued request without a ticket is never asked. So the
    // loop needs an unheld backend, where each request starts inside want().
    for (int i = 0; i < EntryThumbCache::kCapacity; ++i)
        rig.want(QStringLiteral("f%1").arg(i));
    ASSERT_TRUE(processEventsUntil([&] { return rig.settled(); }));
    ASSERT_EQ(rig.cache.cachedCount(), EntryThumbCache::kCapacity);
    // f0 is the oldest; a peek makes it the newest, so f1 goes first.
    ASSERT_TRUE(rig.peek(QStringLiteral("f0")).has_value());
    // One entry over capacity, so exactly one has to go. Without the peek above that would be f0.
    rig.want(QStringLiteral("f2500"));
    ASSERT_TRUE(processEventsUntil([&] { return rig.settled(); }));
    EXPECT_EQ(rig.cache.cachedCount(), EntryThumbCache::kCapacity);
    EXPECT_TRUE(rig.peek(QStringLiteral("f0")).has_value());
    EXPECT_FALSE(rig.peek(QStringLiteral("f1")).has_value());
    const qsizetype before = rig.backend->calls.size();
    rig.want(QStringLiteral("f0")); // cached: answered at once, not asked
    // Checked without waiting for events, since a cached path must not start a request at all.
    EXPECT_EQ(rig.backend->calls.size(), before);
    rig.want(QStringLiteral("f1"));
    ASSERT_TRUE(processEventsUntil([&] { return rig.settled(); }));
    EXPECT_EQ(rig.backend->calls.size(), before + 1);
    EXPECT_EQ(rig.backend->calls.last(), QStringLiteral("f1"));
}

TEST(EntryThumbCache, NothingIsCachedLikeBytes)
{
    Rig rig;
    rig.want(QStringLiteral("none.dat"));
    ASSERT_TRUE(processEventsUntil([&] { return rig.settled(); }));
    ASSERT_EQ(rig.answers[QStringLiteral("none.dat")].size(), 1);
    EXPECT_FALSE(rig.answers[QStringLiteral("none.dat")][0].bytes.has_value());
    // Having no thumbnail is an answer, not a failure: both leave `bytes` empty, and only `failed`
    // tells them apart.
    EXPECT_FALSE(rig.answers[QStringLiteral("none.dat")][0].failed);
    const auto cached = rig.peek(QStringLiteral("none.dat"));
    ASSERT_TRUE(cached.has_value());
    EXPECT_FALSE(cached->has_value());
    // A cached answer gives no ticket, as there is nothing left to cancel. The callback has
    // already run by then, which makes the second answer counted below.
    EXPECT_EQ(rig.want(QStringLiteral("none.dat")), nullptr);
    EXPECT_EQ(rig.backend->calls.size(), 1);
    EXPECT_EQ(rig.answers[QStringLiteral("none.dat")].size(), 2);
}

TEST(EntryThumbCache, ATileThatLeavesAndComesBackWhileInFlightSharesTheRequest)
{
    Rig rig;
    rig.backend->hold();
    auto ticket = rig.want(QStringLiteral("x.jpg"));
    // The request must have started before its ticket goes; a queued one would simply be dropped,
    // and the second want() would have nothing to share.
    ASSERT_EQ(rig.backend->inFlight, 1);
    ticket.reset(); // scrolled away
    auto again = rig.want(QStringLiteral("x.jpg"));
    rig.backend->release();
    ASSERT_TRUE(processEventsUntil([&] { return rig.settled(); }));
    EXPECT_EQ(rig.backend->calls.size(), 1);
    // Two callbacks were registered for one call, but the dropped ticket's callback stays silent.
    EXPECT_EQ(rig.answers[QStringLiteral("x.jpg")].size(), 1);
    EXPECT_TRUE(rig.peek(QStringLiteral("x.jpg")).has_value());
}

TEST(EntryThumbCache, AFailureCachesNothingAndIsAskedAgain)
{
    Rig rig;
    rig.backend->failing = true;
    rig.want(QStringLiteral("x.jpg"));
    ASSERT_TRUE(processEventsUntil([&] { return rig.settled(); }));
    ASSERT_EQ(rig.answers[QStringLiteral("x.jpg")].size(), 1);
    EXPECT_TRUE(rig.answers[QStringLiteral("x.jpg")][0].failed);
    EXPECT_FALSE(rig.peek(QStringLiteral("x.jpg")).has_value());
    // A failed request must give its slot back, or each failure would leave fewer than kInFlight
    // for the rest.
    EXPECT_EQ(rig.cache.runningCount(), 0);
    rig.backend->failing = false;
    rig.want(QStringLiteral("x.jpg")); // the tile is back in view
    ASSERT_TRUE(processEventsUntil([&] { return rig.settled(); }));
    EXPECT_EQ(rig.backend->calls.size(), 2);
    EXPECT_TRUE(rig.peek(QStringLiteral("x.jpg")).has_value());
}

// 40 tiles wanted in a shuffled order, priority their distance from the view.
TEST(EntryThumbCache, EightRunNearestFirstAndALeftTileIsNeverAsked)
{
    Rig rig;
    rig.backend->hold();
    std::vector<int> order(40);
    for (int i = 0; i < 40; ++i)
        order[i] = i;
    // The fixed seed repeats the same order on each run. That order must keep tile 39 out of the
    // first eight, because a started request already counts as a call.
    std::shuffle(order.begin(), order.end(), std::mt19937(61));
    // Holds the tickets by tile number; removing an entry drops its ticket, which is how a tile
    // leaves.
    QHash<int, std::shared_ptr<EntryThumbCache::Ticket>> tickets;
    for (int i : order)
        tickets.insert(i, rig.want(QStringLiteral("t%1").arg(i, 2, 10, QLatin1Char('0')), i));
    EXPECT_EQ(rig.backend->inFlight, EntryThumbCache::kInFlight);
    EXPECT_EQ(rig.cache.pendingCount(), 40);
    // Depends on the shuffle: if t30 is already among the first eight, its new priority can no
    // longer move it.
    const bool thirtyStarted = rig.backend->calls.contains(QStringLiteral("t30"));
    // Tile 39 leaves the view; tile 30 comes nearer than every queued one.
    tickets.remove(39);
    // Lower runs first, and the others have 0 to 39, so -1 goes ahead of them all.
    tickets[30]->setPriority(-1);
    // The number of calls so far is also the index of the next one, which is where t30 is looked
    // for.
    const qsizetype firstBatch = rig.backend->calls.size();
    rig.backend->release();
    ASSERT_TRUE(processEventsUntil([&] { return rig.settled(); }));
    EXPECT_FALSE(rig.backend->calls.contains(QStringLiteral("t39")));
    EXPECT_EQ(rig.backend->calls.size(), 39);
    if (!thirtyStarted) { // it goes first once a slot frees
        EXPECT_EQ(rig.backend->calls.at(firstBatch), QStringLiteral("t30"));
    }
}

TEST(EntryThumbCache, QueuedRequestsStartNearestTheViewFirst)
{
    Rig rig;
    rig.backend->hold();
    // The slots fill with the first eight wanted; behind them, farther ones first.
    for (int i = 0; i < EntryThumbCache::kInFlight; ++i)
        rig.want(QStringLiteral("busy%1").arg(i), 0);
    auto far = rig.want(QStringLiteral("far"), 50);
    auto near = rig.want(QStringLiteral("near"), 1);
    auto middle = rig.want(QStringLiteral("middle"), 20);
    // All slots must be taken, so that the three requests above are queued and their order is
    // decided by priority.
    ASSERT_EQ(rig.backend->calls.size(), EntryThumbCache::kInFlight);
    rig.backend->release();
    ASSERT_TRUE(processEventsUntil([&] { return rig.settled(); }));
    // Wanted with 50, 1, 20 and started as 1, 20, 50. Neither first-come order (far, near, middle)
    // nor its reverse would pass.
    EXPECT_EQ(rig.backend->calls.mid(EntryThumbCache::kInFlight),
              (QStringList{QStringLiteral("near"), QStringLiteral("middle"), QStringLiteral("far")}));
}

} // namespace
} // namespace mv
