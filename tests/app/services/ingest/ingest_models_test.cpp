// Destination plans as stored, and the re-check schedule.

#include "app/services/ingest/ingest_models.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <ctime>

using namespace mv;
using namespace mv::ingest;

namespace {

// Checks ingest value types in memory, with no disk or server behind them. Plans are read from
// JSON beside a list of records, which a stored targetId is looked up in, and are written back as
// text compared character by character. A job record is asked at chosen instants whether it is
// due, and pairs of folder identities are compared and taken through JSON. The TZ variable belongs
// to the whole process, so the schedule test saves it first and puts it back as its last step.
TransferTarget target(const QString &id, TargetKind kind, const QString &base = QStringLiteral("/")) {
    TransferTarget::Changes c;
    c.kind = kind;
    c.basePath = base;
    return TransferTarget(id).copyWith(c);
}

TEST(DestinationPlanTest, StoredMapsReadBack) {
    // The records a stored targetId can resolve to. "gone" is not among them, so its row expects
    // no plan at all.
    const QList<TransferTarget> targets = {target("nas", TargetKind::sftp), target("disk", TargetKind::localFolder)};
    struct Case {
        const char *json;
        std::optional<QString> id; // none: the plan is dropped
        // Rows that leave out the last fields expect priority 0, sizeOnly false and no folder.
        int priority = 0;
        bool sizeOnly = false;
        std::optional<QString> folder = std::nullopt;
    };
    // The first row carries the id "x" but reads back as "dir:/photos": a folder plan's id is
    // derived from its path, and its sizeOnly is read as false. A missing priority, or one stored
    // as the string "3", becomes 0 and not the sftp default of 6. The folder 7 is no string and is
    // passed over, since "disk" resolves.
    const QList<Case> cases = {
        {R"({"id":"x","targetId":null,"folder":"/photos","root":"r","priority":3,"sizeOnly":true})", "dir:/photos", 3,
         false, "/photos"},
        {R"({"targetId":"nas","root":"","priority":6,"sizeOnly":true})", "nas", 6, true},
        {R"({"targetId":"nas"})", "nas", 0},
        {R"({"targetId":"nas","priority":"3","sizeOnly":"true"})", "nas", 0, false},
        {R"({"targetId":"gone","priority":1})", std::nullopt},
        {R"({"folder":7,"targetId":"disk"})", "disk", 0},
        {R"([])", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        const std::optional<DestinationPlan> plan = DestinationPlan::fromJson(Json::parse(c.json), targets);
        // ASSERT, because the lines below dereference both optionals and need them to agree.
        ASSERT_EQ(plan.has_value(), c.id.has_value());
        if (!plan)
            continue;
        EXPECT_EQ(plan->id(), *c.id);
        EXPECT_EQ(plan->priority(), c.priority);
        EXPECT_EQ(plan->sizeOnly(), c.sizeOnly);
        EXPECT_EQ(plan->folder(), c.folder);
    }
}

TEST(DestinationPlanTest, DefaultsAndTheStoredForm) {
    const QList<std::pair<TargetKind, int>> priorities = {
        {TargetKind::localFolder, 2}, {TargetKind::peer, 4}, {TargetKind::computer, 4}, {TargetKind::sftp, 6},
        {TargetKind::ftp, 6},         {TargetKind::webdav, 6}, {TargetKind::s3, 8},     {TargetKind::dropbox, 8},
        {TargetKind::drive, 8}};
    for (const auto &[kind, priority] : priorities) {
        EXPECT_EQ(DestinationPlan::defaultPriority(kind), priority);
        EXPECT_EQ(DestinationPlan::forTarget(target("t", kind), "", false).priority(), priority);
    }
    // A plain folder gets 0, below the default of each kind in the table. An explicit last
    // argument wins over the default: s3 gives 1 here, not 8.
    EXPECT_EQ(DestinationPlan::forFolder("/a", "").priority(), 0);
    EXPECT_EQ(DestinationPlan::forTarget(target("t", TargetKind::s3), "", false, 1).priority(), 1);

    // A localFolder target resolved to a folder is stored as its target, keys in order.
    const DestinationPlan resolved =
        DestinationPlan::forTarget(target("disk", TargetKind::localFolder, "/media/me/Disk"), "Ingest", true)
            .withFolder("/media/me/Disk2");
    EXPECT_EQ(resolved.id(), "disk");
    // The folder set by withFolder is left out of the stored form, so a reader gets the record
    // back unresolved. Priority 2 is the localFolder default. Comparing the dumped text makes the
    // key order part of the check.
    EXPECT_EQ(resolved.toJson().dump(),
              R"({"id":"disk","targetId":"disk","folder":null,"root":"Ingest","priority":2,"sizeOnly":true})");
    // The reverse of a record plan: targetId is null, the path is kept, and the id is built from
    // it.
    EXPECT_EQ(DestinationPlan::forFolder("/p", "r", 1).toJson().dump(),
              R"({"id":"dir:/p","targetId":null,"folder":"/p","root":"r","priority":1,"sizeOnly":false})");

    EXPECT_EQ(label(ConflictRule::skip), "Skip it");
    EXPECT_EQ(label(ConflictRule::skipIfSame), "Skip if identical");
    EXPECT_EQ(label(ConflictRule::rename), "Keep both");
    EXPECT_EQ(label(ConflictRule::overwrite), "Replace it");
    EXPECT_EQ(toName(ConflictRule::skipIfSame), "skipIfSame");
    EXPECT_TRUE(isFinal(ItemState::skipped));
    EXPECT_FALSE(isFinal(ItemState::verifying));
}

// r is due at `due`; each copy further down changes one field, so a different answer can be put
// down to that field.
TEST(IngestJobRecordTest, DueForRecheckCountsWholeDaysOf24Hours) {
    // Across the change to summer time in Berlin: 30 days are 30 × 24 h, not 30 calendar days.
    const QByteArray oldTz = qgetenv("TZ");
    // The zone has to be in place before the local time below is built. In a zone without a clock
    // change, 30 calendar days and 30 × 24 h would be the same instant and the test could not tell
    // them apart.
    qputenv("TZ", "Europe/Berlin");
    ::tzset();
    // 12:00 on 15 March is 11:00 UTC. Thirty calendar days on, 12:00 summer time is 10:00 UTC,
    // while 30 × 24 h ends at 11:00 UTC.
    const QDateTime finished(QDate(2024, 3, 15), QTime(12, 0), Qt::LocalTime);
    const Timestamp base = Timestamp::fromMs(finished.toMSecsSinceEpoch());
    // 64 bits wide, since 30 × 86,400,000 = 2,592,000,000 does not fit a signed 32-bit integer.
    const std::int64_t day = 86'400'000;
    IngestJobRecord r;
    r.status = "finished";
    r.finishedAt = base;
    r.reverifyDays = 30;
    const Timestamp due = Timestamp::fromMs(base.ms() + 30 * day);
    // The limit is inclusive: due at the exact millisecond, not due one earlier.
    EXPECT_TRUE(r.dueForRecheck(due));
    EXPECT_FALSE(r.dueForRecheck(Timestamp::fromMs(due.ms() - 1)));
    // The calendar date 30 days on at 12:00 local is an hour short of 30 × 24 h.
    EXPECT_FALSE(r.dueForRecheck(Timestamp::fromMs(finished.addDays(30).toMSecsSinceEpoch())));

    IngestJobRecord longer = r;
    longer.reverifyDays = 31;
    EXPECT_FALSE(longer.dueForRecheck(due));
    IngestJobRecord cancelled = r;
    cancelled.status = "cancelled";
    EXPECT_FALSE(cancelled.dueForRecheck(due));
    IngestJobRecord never = r;
    never.reverifyDays.reset();
    EXPECT_FALSE(never.dueForRecheck(due));
    // A re-check one day after the finish restarts the count, so the next one falls on day 31 and
    // not on day 30.
    IngestJobRecord rechecked = r;
    rechecked.reverifiedAt = Timestamp::fromMs(base.ms() + day);
    EXPECT_FALSE(rechecked.dueForRecheck(due));
    EXPECT_TRUE(rechecked.dueForRecheck(Timestamp::fromMs(due.ms() + day)));

    // A null value means TZ was not set at all, so it is removed; writing back an empty string
    // would leave it set. The checks above are EXPECTs, so a failed one still gets here.
    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    ::tzset();
}

// Which folder a job wrote to, against what a path leads to now.
TEST(FolderIdentityTest, TheSameFolderOnTheSameDriveOnly) {
    // The samples differ in what they can offer: tmpfs has no UUID, and the share has neither a
    // UUID nor a handle.
    const FolderIdentity ext4{"1234-ABCD", "ef53", 131073, "1:01000200aabbccdd"};
    const FolderIdentity tmpfs{QString(), "1021994", 2, "97:aabbccdd0200000000000000"};
    const FolderIdentity fat{"ABCD-1234", "4d44", 812, "1:2c03000000000000"};
    const FolderIdentity share{QString(), "ff534d42", 5011, QString()};
    struct Case {
        const char *name;
        FolderIdentity stored;
        FolderIdentity now;
        bool same;
    };
    // Takes the identity by value, so the change lands on a copy and the sample stays intact for
    // later rows.
    const auto with = [](FolderIdentity id, auto change) {
        change(id);
        return id;
    };
    // For ext4 a change in the UUID, type, inode or handle alone is enough to break the match. The
    // FAT sample still matches with a new inode and handle as long as its UUID stays. The share
    // has to be told apart by its inode: 5011 against 5012.
    const std::vector<Case> cases{
        {"unchanged", ext4, ext4, true},
        {"another drive with another UUID", ext4, with(ext4, [](auto &i) { i.fsUuid = "9999-0000"; }), false},
        {"the folder made again", ext4, with(ext4, [](auto &i) { i.inode = 131074; }), false},
        {"the folder made again under the same number", ext4,
         with(ext4, [](auto &i) { i.handle = "1:01000200eeff0011"; }), false},
        {"another kind of file system", ext4, with(ext4, [](auto &i) { i.fsType = "4d44"; }), false},
        {"a blank tmpfs with the same inode numbers", tmpfs,
         with(tmpfs, [](auto &i) { i.handle = "97:112233440200000000000000"; }), false},
        {"the same tmpfs", tmpfs, tmpfs, true},
        {"a FAT drive plugged in again numbers its folders anew", fat,
         with(fat, [](auto &i) { i.inode = 97; i.handle = "1:6100000000000000"; }), true},
        {"another FAT drive", fat, with(fat, [](auto &i) { i.fsUuid = "DCBA-4321"; }), false},
        {"a share mounted again", share, share, true},
        {"another folder on a share", share, with(share, [](auto &i) { i.inode = 5012; }), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.stored.sameAs(c.now), c.same);
        // Also covers the samples with missing strings, which must come back equal to what was
        // stored.
        EXPECT_EQ(FolderIdentity::fromJson(c.stored.toJson()), c.stored);
    }
    // Neither an array nor an object with just a type gives an identity; missing parts are not
    // filled in.
    EXPECT_FALSE(FolderIdentity::fromJson(Json::array()));
    EXPECT_FALSE(FolderIdentity::fromJson(Json::object({{"type", "ef53"}})));
}

} // namespace
