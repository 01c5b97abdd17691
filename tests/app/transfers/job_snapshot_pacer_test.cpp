/*
 * Checks that a burst of job snapshots reaches the list model at most once per frame. Each push
 * hands over a whole job built by jobWith, and the test clock's advance() delivers the frame that
 * applies the latest one. Reset and change counters on the model show how often it was touched,
 * while frameRequests() shows whether the pacer still asks for frames.
 */
#include "app/ui/transfers/job_snapshot_pacer.h"

#include "../widgets/ui_fixture.h"

using namespace mv;
using mv::test::UiTest;
using transfer::ItemState;

namespace {
std::shared_ptr<const TransferJob> jobWith(int n, int uploadingUpTo) {
    // The items start out queued, which the check of row 5 relies on. uploadingUpTo must not
    // exceed n, or the loop indexes past the vector.
    std::vector<TransferItem> items(std::size_t(n), TransferItem(nullptr));
    for (int i = 0; i < uploadingUpTo; ++i)
        items[std::size_t(i)] = items[std::size_t(i)].copyWith({.state = ItemState::uploading});
    return std::make_shared<const TransferJob>(QStringLiteral("j"), QStringLiteral("t"), QStringLiteral("NAS"),
                                               std::move(items), JobState::running, Timestamp::fromMs(0));
}
} // namespace

class JobSnapshotPacerTest : public UiTest {};

TEST_F(JobSnapshotPacerTest, AppliesTheNewestSnapshotOncePerFrameAndStopsAskingWhenIdle) {
    JobItemsModel model;
    int resets = 0, changes = 0;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { ++changes; });
    JobSnapshotPacer pacer(model);
    EXPECT_EQ(clock.frameRequests(), 0);

    pacer.push(jobWith(10, 0));
    EXPECT_EQ(clock.frameRequests(), 1);
    EXPECT_EQ(model.rowCount(), 0); // nothing before the frame
    advance(16);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(model.rowCount(), 10);
    EXPECT_EQ(clock.frameRequests(), 0);

    // A burst between two frames: one application, of the last snapshot.
    for (int k = 1; k <= 5; ++k)
        pacer.push(jobWith(10, k));
    EXPECT_EQ(changes, 0);
    advance(16);
    EXPECT_EQ(changes, 1); // rows 0..4 as one range
    EXPECT_EQ(model.index(4).data(JobItemsModel::StateRole).toInt(), int(ItemState::uploading));
    EXPECT_EQ(model.index(5).data(JobItemsModel::StateRole).toInt(), int(ItemState::queued));
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(clock.frameRequests(), 0);
    // 64 ms without a push must not apply the last snapshot again.
    advance(64);
    EXPECT_EQ(changes, 1);

    // The job cleared: shown on the next frame.
    pacer.push(nullptr);
    advance(16);
    EXPECT_EQ(resets, 2);
    EXPECT_EQ(model.rowCount(), 0);
}
