#include "app/data/models/transfer_job.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

using namespace mv;
using transfer::ItemState;

namespace {
std::vector<TransferItem> newItems(int n) { return std::vector<TransferItem>(std::size_t(n), TransferItem(nullptr)); }

TransferJob newJob(std::vector<TransferItem> items) {
    return TransferJob(QStringLiteral("j"), QStringLiteral("t"), QStringLiteral("NAS"), std::move(items),
                       JobState::running, Timestamp::fromMs(1000));
}

struct Recount {
    int succeeded = 0, failed = 0, skipped = 0;
    std::int64_t bytes = 0;
    double progress = 0;
};

Recount recount(const TransferJob &job) {
    Recount r;
    double sum = 0;
    for (const TransferItem &item : job.items()) {
        r.succeeded += item.state() == ItemState::done;
        r.failed += item.state() == ItemState::failed;
        r.skipped += item.state() == ItemState::skipped;
        r.bytes += item.bytesSent();
        sum += transfer::isFinal(item.state()) ? 1.0 : item.progress();
    }
    r.progress = job.items().empty() ? 0 : std::clamp(sum / double(job.items().size()), 0.0, 1.0);
    return r;
}
} // namespace

TEST(TransferJobTest, CountsAndProgress) {
    const TransferItem q(nullptr);
    struct Case {
        const char *name;
        std::vector<TransferItem> items;
        double progress;
        int completed, succeeded, failed, skipped;
        std::int64_t bytes;
    };
    const Case cases[] = {
        {"empty", {}, 0, 0, 0, 0, 0, 0},
        {"four items",
         {q.copyWith({.state = ItemState::done, .bytesSent = 100}), q.copyWith({.state = ItemState::skipped}),
          q.copyWith({.state = ItemState::uploading, .progress = 0.5, .bytesSent = 40}), q},
         0.625,
         2,
         1,
         0,
         1,
         140},
        {"all failed",
         {q.copyWith({.state = ItemState::failed, .progress = 0.2, .bytesSent = 7}),
          q.copyWith({.state = ItemState::failed})},
         1.0,
         2,
         0,
         2,
         0,
         7},
        {"preparing counts its progress",
         {q.copyWith({.state = ItemState::preparing, .progress = 0.25})},
         0.25,
         0,
         0,
         0,
         0,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const TransferJob job = newJob(c.items);
        EXPECT_DOUBLE_EQ(job.progress(), c.progress);
        EXPECT_EQ(job.completed(), c.completed);
        EXPECT_EQ(job.succeeded(), c.succeeded);
        EXPECT_EQ(job.failed(), c.failed);
        EXPECT_EQ(job.skipped(), c.skipped);
        EXPECT_EQ(job.bytesSent(), c.bytes);
    }
}

TEST(TransferJobTest, CopyWithKeepsWhatIsNotGiven) {
    const TransferJob job = newJob(newItems(3));
    const TransferJob paused = job.copyWith({.state = JobState::paused});
    EXPECT_EQ(paused.state(), JobState::paused);
    EXPECT_EQ(paused.items().size(), 3u);
    EXPECT_EQ(paused.startedAt(), Timestamp::fromMs(1000));
    EXPECT_EQ(paused.targetName(), "NAS");

    const TransferJob failed = job.copyWith(
        {.state = JobState::failed, .finishedAt = Timestamp::fromMs(9), .error = QStringLiteral("offline")});
    const TransferJob refilled = failed.copyWith({.items = TransferJob::Items(newItems(1))});
    EXPECT_EQ(refilled.error(), QStringLiteral("offline"));
    EXPECT_EQ(refilled.finishedAt(), Timestamp::fromMs(9));
    EXPECT_EQ(refilled.items().size(), 1u);

    const TransferItem item =
        TransferItem(nullptr).copyWith({.remotePath = QStringLiteral("/a.jpg"), .error = QStringLiteral("e")});
    const TransferItem later = item.copyWith({.state = ItemState::done});
    EXPECT_EQ(later.remotePath(), QStringLiteral("/a.jpg"));
    EXPECT_EQ(later.error(), QStringLiteral("e"));
}

TEST(TransferJobTest, RandomItemChangesKeepTotalsEqualToARecount) {
    std::mt19937 rng(12345);
    TransferJob job = newJob(newItems(500));
    const TransferJob original = job;
    std::uniform_int_distribution<int> index(0, 499), state(0, 5), bytes(0, 1 << 20);
    std::uniform_real_distribution<double> progress(0.0, 1.0);
    for (int i = 0; i < 10000; ++i) {
        const auto k = std::size_t(index(rng));
        job =
            job.withItem(k, job.items()[k].copyWith(
                                {.state = ItemState(state(rng)), .progress = progress(rng), .bytesSent = bytes(rng)}));
        if (i % 1000 == 999) {
            const Recount r = recount(job);
            ASSERT_EQ(job.succeeded(), r.succeeded);
            ASSERT_EQ(job.failed(), r.failed);
            ASSERT_EQ(job.skipped(), r.skipped);
            ASSERT_EQ(job.bytesSent(), r.bytes);
            ASSERT_NEAR(job.progress(), r.progress, 1e-9);
        }
    }
    // Earlier snapshots are untouched.
    EXPECT_EQ(original.completed(), 0);
    for (const TransferItem &item : original.items())
        EXPECT_EQ(item.state(), ItemState::queued);

    for (std::size_t k = 0; k < 500; ++k)
        job = job.withItem(k, job.items()[k].copyWith({.state = k % 2 ? ItemState::done : ItemState::skipped}));
    EXPECT_EQ(job.progress(), 1.0); // exactly
    EXPECT_EQ(job.completed(), 500);
    EXPECT_EQ(job.succeeded(), 250);
    EXPECT_THROW(job.withItem(500, TransferItem(nullptr)), std::out_of_range);
}

TEST(PersistentVectorTest, SetSharesAndIteratesAcrossLevels) {
    for (std::size_t n :
         {std::size_t(0), std::size_t(1), std::size_t(32), std::size_t(33), std::size_t(1025), std::size_t(40000)}) {
        SCOPED_TRACE(n);
        std::vector<int> values(n);
        for (std::size_t i = 0; i < n; ++i)
            values[i] = int(i);
        const PersistentVector<int> v(values);
        ASSERT_EQ(v.size(), n);
        PersistentVector<int> w = v;
        for (std::size_t i = 0; i < n; i += 7)
            w = w.set(i, -int(i));
        std::size_t i = 0;
        for (int x : w) {
            ASSERT_EQ(x, i % 7 == 0 ? -int(i) : int(i));
            ++i;
        }
        ASSERT_EQ(i, n);
        EXPECT_EQ(v.toStdVector(), values);
    }
}

TEST(PersistentVectorTest, DiffReportsChangedIndicesAndSkipsSharedNodes) {
    struct Case {
        const char *name;
        std::size_t size;
        std::vector<std::size_t> sets; // each set to -(index + 1); a repeated index is set twice
        std::vector<std::size_t> sameValueSets; // set to the value already there: not a change
    };
    const Case cases[] = {
        {"no change", 40000, {}, {}},
        {"one leaf", 1, {0}, {}},
        {"two in one leaf, one in the tail", 33, {3, 5, 32}, {}},
        {"scattered across levels", 40000, {0, 31, 32, 1024, 1025, 39999, 20000, 20000}, {500}},
        {"same value only", 1025, {}, {7, 1024}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> values(c.size);
        for (std::size_t i = 0; i < c.size; ++i)
            values[i] = int(i);
        const PersistentVector<int> before(values);
        PersistentVector<int> after = before;
        std::set<std::size_t> changed, leaves;
        for (std::size_t i : c.sets) {
            after = after.set(i, -int(i + 1));
            changed.insert(i);
            leaves.insert(i / 32);
        }
        for (std::size_t i : c.sameValueSets) {
            after = after.set(i, int(i));
            leaves.insert(i / 32);
        }
        std::vector<std::size_t> reported;
        const std::size_t visited = before.diff(after, [&](std::size_t i) { reported.push_back(i); });
        EXPECT_EQ(reported, std::vector<std::size_t>(changed.begin(), changed.end()));
        EXPECT_EQ(visited, leaves.size());
        // The diff is symmetric.
        reported.clear();
        after.diff(before, [&](std::size_t i) { reported.push_back(i); });
        EXPECT_EQ(reported, std::vector<std::size_t>(changed.begin(), changed.end()));
    }
}

TEST(PersistentVectorTest, DiffWithoutSharedNodesComparesValuesAndReportsTheLongerTail) {
    std::vector<int> values(1100);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = int(i);
    std::vector<int> edited = values;
    edited[40] = -1;
    edited.resize(1030);
    const PersistentVector<int> a(values);
    // Built separately: equal values in distinct nodes are not reported.
    EXPECT_EQ(a.diff(PersistentVector<int>(values), [](std::size_t i) { ADD_FAILURE() << i; }), (1100 + 31) / 32);

    std::vector<std::size_t> reported;
    a.diff(PersistentVector<int>(edited), [&](std::size_t i) { reported.push_back(i); });
    std::vector<std::size_t> expected{40};
    for (std::size_t i = 1030; i < 1100; ++i)
        expected.push_back(i);
    EXPECT_EQ(reported, expected);

    // Different heights (one level against two).
    reported.clear();
    const PersistentVector<int> small(std::vector<int>{0, 1, 9});
    small.diff(a, [&](std::size_t i) { reported.push_back(i); });
    ASSERT_EQ(reported.size(), 1100u - 2);
    EXPECT_EQ(reported.front(), 2u);
    EXPECT_EQ(reported.back(), 1099u);
}
