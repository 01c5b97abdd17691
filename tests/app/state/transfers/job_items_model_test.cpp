/*
 * Feeds job snapshots to the list model and checks what its rows show and which change signals a
 * view would get. Changes to a job are made as copies, so each snapshot stands by itself. A
 * snapshot reaches the model either at once through setJob, or through offer, which holds it until
 * applyPending. The recorder must be connected before the step under test, since it sees only what
 * is emitted after that.
 */
#include "app/state/transfers/job_items_model.h"

#include "photolib/asset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

using namespace mv;
using transfer::ItemState;

namespace {

std::shared_ptr<const photolib::Asset> asset(QString id, QString title) {
    auto a = std::make_shared<photolib::Asset>();
    a->id = std::move(id);
    a->title = std::move(title);
    return a;
}

std::shared_ptr<const TransferJob> shared(TransferJob job) { return std::make_shared<const TransferJob>(std::move(job)); }

// Target, name, state and time are the same for every job built here, so two jobs differ only by
// id and items. The id is what decides between updating rows and resetting the model.
TransferJob jobOf(QString id, std::vector<TransferItem> items) {
    return TransferJob(std::move(id), QStringLiteral("t"), QStringLiteral("NAS"), std::move(items), JobState::running,
                       Timestamp::fromMs(1000));
}

// Each item has its own id and title and is still in its initial state, queued, which later checks
// rely on.
TransferJob bigJob(QString id, int n) {
    std::vector<TransferItem> items;
    items.reserve(std::size_t(n));
    for (int i = 0; i < n; ++i)
        items.emplace_back(asset(QStringLiteral("id-%1").arg(i), QStringLiteral("IMG_%1.JPG").arg(i)));
    return jobOf(std::move(id), std::move(items));
}

// Records what the model emits, with row changes as pairs of first and last row. The handlers
// capture this object's address, so it must stay where it was built while the model can still
// emit.
struct Signals {
    std::vector<std::pair<int, int>> changed;
    int resets = 0;
    int other = 0; // inserts, removes, moves, layout changes
    explicit Signals(JobItemsModel &m) {
        QObject::connect(&m, &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex &a, const QModelIndex &b) { changed.emplace_back(a.row(), b.row()); });
        QObject::connect(&m, &QAbstractItemModel::modelReset, [this] { ++resets; });
        QObject::connect(&m, &QAbstractItemModel::rowsInserted, [this] { ++other; });
        QObject::connect(&m, &QAbstractItemModel::rowsRemoved, [this] { ++other; });
        QObject::connect(&m, &QAbstractItemModel::layoutChanged, [this] { ++other; });
    }
};

} // namespace

TEST(JobItemsModelTest, RowsShowTitleAndStatusPerState) {
    const TransferItem titled(asset(QStringLiteral("lib/IMG_1.JPG"), QStringLiteral("IMG_1.JPG")));
    const TransferItem untitled(asset(QStringLiteral("lib/raw-0042"), QString()));
    const TransferItem markup(asset(QStringLiteral("x"), QStringLiteral("<b>x</b>")));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *name;
        TransferItem item;
        QString title, status;
        double progress;
    };
    // Sizes count 1024 bytes to the KB: 1536 reads as 1.5 KB and 3686 as 3.6 KB. Progress is held
    // between 0 and 1 before it is shown, so 1.7 gives 100% and NaN gives 0%. A missing title
    // falls back to the asset id, and paths and titles containing markup come through unchanged as
    // plain text.
    const Case cases[] = {
        {"queued", titled, "IMG_1.JPG", "Waiting", 0},
        {"preparing, untitled", untitled.copyWith({.state = ItemState::preparing, .progress = 0.1}), "lib/raw-0042",
         "Preparing", 0.1},
        {"uploading",
         titled.copyWith({.state = ItemState::uploading, .progress = 0.42, .bytesSent = 1536, .bytesTotal = 3686}),
         "IMG_1.JPG", "42% · 1.5 KB of 3.6 KB", 0.42},
        {"uploading, progress past 1", titled.copyWith({.state = ItemState::uploading, .progress = 1.7}), "IMG_1.JPG",
         "100% · 0 B of 0 B", 1.0},
        {"uploading, NaN progress", titled.copyWith({.state = ItemState::uploading, .progress = nan}), "IMG_1.JPG",
         "0% · 0 B of 0 B", 0.0},
        {"done with a path", titled.copyWith({.state = ItemState::done, .remotePath = QStringLiteral("/p/<i>a</i>")}),
         "IMG_1.JPG", "/p/<i>a</i>", 0},
        {"done without a path", titled.copyWith({.state = ItemState::done}), "IMG_1.JPG", "Sent", 0},
        {"failed with an error", markup.copyWith({.state = ItemState::failed, .error = QStringLiteral("disk full")}),
         "<b>x</b>", "disk full", 0},
        {"failed without an error", titled.copyWith({.state = ItemState::failed}), "IMG_1.JPG", "Failed", 0},
        {"skipped", titled.copyWith({.state = ItemState::skipped}), "IMG_1.JPG", "Already sent", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JobItemsModel model;
        model.setJob(shared(jobOf(QStringLiteral("j"), {c.item})));
        ASSERT_EQ(model.rowCount(), 1);
        const QModelIndex i = model.index(0);
        EXPECT_EQ(i.data(Qt::DisplayRole).toString(), c.title);
        EXPECT_EQ(i.data(JobItemsModel::StatusTextRole).toString(), c.status);
        EXPECT_EQ(i.data(JobItemsModel::StateRole).toInt(), int(c.item.state()));
        // NaN compares unequal even to itself, so the NaN case passes only if the model really
        // hands out 0.
        EXPECT_DOUBLE_EQ(i.data(JobItemsModel::ProgressRole).toDouble(), c.progress);
        EXPECT_EQ(i.data(JobItemsModel::AssetIdRole).toString(), c.item.asset()->id);
    }
}

TEST(JobItemsModelTest, SnapshotsOfOneJobChangeOnlyTheirRowsAndAnotherJobResets) {
    JobItemsModel model;
    TransferJob job = bigJob(QStringLiteral("j1"), 5000);
    model.setJob(shared(job));
    ASSERT_EQ(model.rowCount(), 5000);
    Signals seen(model);

    std::set<int> expected;
    for (int k = 0; k < 200; ++k) {
        // 97 shares no factor with 5000, so the 200 steps hit 200 different rows scattered over
        // the list: k = 0 gives 13, k = 1 gives 110, and k = 52 wraps round to 57.
        const int row = (k * 97 + 13) % 5000;
        expected.insert(row);
        // Each snapshot builds on the one before, so it differs from what the model shows in
        // exactly one item.
        job = job.withItem(std::size_t(row), job.items()[std::size_t(row)].copyWith(
                                                  {.state = ItemState::uploading, .progress = 0.01 * (k % 100)}));
        model.offer(shared(job));
        ASSERT_TRUE(model.applyPending());
        // One item changed: one leaf compared, not the job's 157.
        EXPECT_EQ(model.lastLeavesCompared(), 1u);
    }
    EXPECT_EQ(seen.resets, 0);
    EXPECT_EQ(seen.other, 0);
    std::set<int> rows;
    for (auto [first, last] : seen.changed) {
        // The rows were changed one snapshot at a time, so every range must be a single row.
        EXPECT_EQ(first, last);
        rows.insert(first);
    }
    // Comparing sets catches both a changed row that was not announced and an announced row that
    // did not change.
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(model.index(13).data(JobItemsModel::StateRole).toInt(), int(ItemState::uploading));

    // A snapshot equal to the shown one changes nothing.
    seen.changed.clear();
    // This is a new pointer to a copy of the job, so the model cannot recognise it by the job's
    // address alone.
    model.setJob(shared(job));
    EXPECT_TRUE(seen.changed.empty());

    // Neighbouring rows changed in one snapshot go out as one range.
    const TransferJob next = job.withItem(40, TransferItem(nullptr)).withItem(41, TransferItem(nullptr));
    // Items without an asset differ from what rows 40 and 41 show, and both changes arrive
    // together.
    model.setJob(shared(next));
    EXPECT_EQ(seen.changed, (std::vector<std::pair<int, int>>{{40, 41}}));

    // Another job, then none: one reset each, no row-by-row signals.
    seen.changed.clear();
    model.setJob(shared(bigJob(QStringLiteral("j2"), 3)));
    EXPECT_EQ(seen.resets, 1);
    EXPECT_EQ(model.rowCount(), 3);
    // Null stands for no job and empties the list by a reset, just as a switch to another id does.
    model.setJob(nullptr);
    EXPECT_EQ(seen.resets, 2);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_TRUE(seen.changed.empty());
    EXPECT_EQ(seen.other, 0);
}

TEST(JobItemsModelTest, OnlyTheNewestOfferedSnapshotIsApplied) {
    JobItemsModel model;
    // With nothing offered yet there is nothing to apply, and the return value says so.
    EXPECT_FALSE(model.applyPending());
    Signals seen(model);

    const TransferJob base = bigJob(QStringLiteral("j"), 100);
    // Going from no job to a first one is a reset too, so the recorder stands at one before the
    // offers begin.
    model.setJob(shared(base));
    ASSERT_EQ(seen.resets, 1);
    const TransferItem sent = base.items()[5].copyWith({.state = ItemState::done});
    // All three offers start from the same base and do not build on each other. Only the third
    // touches row 70, and the states in the first two must never show.
    model.offer(shared(base.withItem(5, base.items()[5].copyWith({.state = ItemState::preparing}))));
    model.offer(shared(base.withItem(5, base.items()[5].copyWith({.state = ItemState::uploading}))));
    model.offer(shared(base.withItem(5, sent).withItem(70, sent)));
    EXPECT_TRUE(model.hasPending());
    // Offering alone leaves the rows as they were.
    EXPECT_EQ(model.index(5).data(JobItemsModel::StateRole).toInt(), int(ItemState::queued));

    EXPECT_TRUE(model.applyPending());
    EXPECT_FALSE(model.hasPending());
    EXPECT_EQ(model.index(5).data(JobItemsModel::StateRole).toInt(), int(ItemState::done));
    // Row 5 was offered three times but is announced once, as the difference between the shown job
    // and the last offer. Rows 5 and 70 are not neighbours, so they go out as two ranges.
    EXPECT_EQ(seen.changed, (std::vector<std::pair<int, int>>{{5, 5}, {70, 70}}));
    EXPECT_FALSE(model.applyPending());

    // "No job" is a snapshot too: the last one offered shows.
    model.offer(shared(base));
    // The null offer must replace the waiting base job and still count as pending. A model that
    // took a null pointer to mean "nothing waiting" would return false below.
    model.offer(nullptr);
    EXPECT_TRUE(model.applyPending());
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.job(), nullptr);
}
