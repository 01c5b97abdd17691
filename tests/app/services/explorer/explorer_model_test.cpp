/*
 * Checks the explorer's entry and source types on values built in memory. The sorting tests pass
 * hand-made lists through sortEntries or sortByDate and compare the resulting names alone, so a
 * wrong order prints as a readable list. The other tests hold single results against small tables
 * or literal fields. Nothing is shared between the tests: entry() and dated() hand out a fresh
 * value on each call.
 */
#include "app/services/explorer/explorer_entry.h"
#include "app/services/explorer/explorer_source.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace mv;

namespace {

ExplorerEntry entry(const QString &name, bool isDir = false)
{
    ExplorerEntry e;
    e.path = name;
    e.name = name;
    e.isDir = isDir;
    // Taken from entryKindFor, so that the kind agrees with the name and the folder flag; the copy
    // test counts on ".HEIC" giving an image.
    e.kind = entryKindFor(name, isDir);
    return e;
}

// A date left out stays nullopt, which the date tests need to tell "no date" from a date at zero.
ExplorerEntry dated(const QString &name, std::optional<Timestamp> modified, std::optional<Timestamp> created = {},
                    std::optional<Timestamp> added = {})
{
    ExplorerEntry e = entry(name);
    e.modified = modified;
    e.created = created;
    e.added = added;
    return e;
}

QStringList names(const QList<ExplorerEntry> &entries)
{
    QStringList out;
    for (const ExplorerEntry &e : entries)
        out << e.name;
    return out;
}

// Timestamp takes microseconds here: at(10) is 10,000,000 of them.
Timestamp at(std::int64_t s) { return Timestamp::fromUs(s * 1000000); }

} // namespace

// The extension is what follows the last dot of the file name, compared without case: "a.b.CR3" is
// raw by its "CR3". A name that starts with its one dot, ends in it, or has it in a parent folder
// counts as having no known extension, and isDir wins over the extension.
TEST(EntryKindTest, ClassifiesByLastExtension) {
    const struct {
        const char *name;
        bool isDir;
        EntryKind kind;
    } cases[] = {
        {"IMG_0001.JPG", false, EntryKind::image}, {"IMG_0001.jpg", false, EntryKind::image},
        {"clip.MTS", false, EntryKind::video},     {"photo.DNG", false, EntryKind::raw},
        {"README", false, EntryKind::other},       {"archive.zip", false, EntryKind::other},
        {".jpg", false, EntryKind::other},         {"x.jpg", true, EntryKind::folder},
        {"x.", false, EntryKind::other},           {"a.b.CR3", false, EntryKind::raw},
        {"GOPR0001.LRV", false, EntryKind::sidecar}, {"d.e/IMG", false, EntryKind::other},
        {"DCIM/100CANON/IMG_1.cr2", false, EntryKind::raw}, {"VID.360", false, EntryKind::video},
        {"clip.M2TS", false, EntryKind::video},    {"a.jpeg2", false, EntryKind::other},
        {"clip.M\u212AV", false, EntryKind::video}, // the Kelvin sign lower-cases to "k"
        {"photo.J\u0420G", false, EntryKind::other}, // a Cyrillic "Р" is no "p"
    };
    // Decoded as UTF-8, the Kelvin sign arrives as one character; read as Latin-1, its three bytes
    // would be three unrelated ones.
    for (const auto &c : cases)
        EXPECT_EQ(entryKindFor(QString::fromUtf8(c.name), c.isDir), c.kind) << c.name;
}

// The last check shows that names are compared lower-cased: by raw code units "X" (0x58) would
// come before "a" (0x61), yet "a" is expected first.
TEST(SortTest, FoldersFirstThenNamesByCodeUnit) {
    const QList<ExplorerEntry> list{entry("c.jpg"), entry("b", true), entry("B.jpg"), entry("A", true)};
    EXPECT_EQ(names(sortEntries(list)), (QStringList{"A", "b", "B.jpg", "c.jpg"}));

    // Code units, not the locale: "é" (U+00E9) after "z".
    EXPECT_EQ(names(sortEntries({entry(QStringLiteral("é.jpg")), entry("z.jpg")})),
              (QStringList{"z.jpg", QStringLiteral("é.jpg")}));

    // Equal lower-cased names keep their order.
    EXPECT_EQ(names(sortEntries({entry("X.jpg"), entry("x.jpg"), entry("a")})), (QStringList{"a", "X.jpg", "x.jpg"}));
}

TEST(SortTest, ByDateNewestFirstUndatedLast) {
    // The sort keys are 30 for "new", 20 for "created" and 10 for "old": a created date hides the
    // modified one, so the 5 plays no part. The two undated entries keep their input order.
    const QList<ExplorerEntry> list{dated("none", {}), dated("old", at(10)), dated("new", at(30)),
                                    dated("created", at(5), at(20)), dated("none2", {})};
    EXPECT_EQ(names(sortByDate(list)), (QStringList{"new", "created", "old", "none", "none2"}));

    // By added: the added date wins over the capture date; without one, the capture date counts.
    const QList<ExplorerEntry> phone{dated("addedLate", {}, at(1), at(100)), dated("takenMid", {}, at(50)),
                                     dated("addedEarly", {}, at(90), at(2))};
    // The keys are 100, 50 and 2, the 50 being a capture date that stands in for the missing added
    // date.
    EXPECT_EQ(names(sortByDate(phone, MediaOrder::added)), (QStringList{"addedLate", "takenMid", "addedEarly"}));
    // The capture dates 1, 50 and 90 turn the same list round.
    EXPECT_EQ(names(sortByDate(phone, MediaOrder::taken)), (QStringList{"addedEarly", "takenMid", "addedLate"}));
}

TEST(ExplorerEntryTest, DateForEachOrder) {
    // Three inputs, then the two expected dates. Taken is created, else modified; added falls back
    // to what taken gives. In the second row created is missing, so taken is 1 while added stays
    // 3.
    const struct {
        std::optional<Timestamp> modified, created, added;
        std::optional<Timestamp> taken, byAdded;
    } cases[] = {
        {at(1), at(2), at(3), at(2), at(3)},
        {at(1), {}, at(3), at(1), at(3)},
        {at(1), at(2), {}, at(2), at(2)},
        {at(1), {}, {}, at(1), at(1)},
        {{}, {}, {}, {}, {}},
    };
    for (const auto &c : cases) {
        const ExplorerEntry e = dated("x.jpg", c.modified, c.created, c.added);
        EXPECT_EQ(e.dateFor(MediaOrder::taken), c.taken);
        EXPECT_EQ(e.dateFor(MediaOrder::added), c.byAdded);
    }
    EXPECT_EQ(label(MediaOrder::taken), "Date taken");
    EXPECT_EQ(label(MediaOrder::added), "Date added");
}

TEST(ExplorerEntryTest, CopyWithKeepsOrReplacesEachField) {
    // The numbers differ from their neighbours and from zero, so a field lost or swapped in the
    // copy shows.
    ExplorerEntry e = dated("a/IMG_1.HEIC", at(1), at(2), at(3));
    e.size = 42;
    e.count = 7;
    e.width = 10;
    e.height = 20;
    e.duration = 1.5;
    e.edited = true;
    e.live = true;

    const ExplorerEntry kept = e.copyWith({});
    EXPECT_EQ(kept.path, e.path);
    EXPECT_EQ(kept.name, e.name);
    EXPECT_EQ(kept.kind, EntryKind::image);
    EXPECT_EQ(kept.size, 42);
    EXPECT_EQ(kept.modified, at(1));
    EXPECT_EQ(kept.count, 7);
    EXPECT_EQ(kept.created, at(2));
    EXPECT_EQ(kept.added, at(3));
    EXPECT_EQ(kept.width, 10);
    EXPECT_EQ(kept.height, 20);
    EXPECT_EQ(kept.duration, 1.5);
    EXPECT_FALSE(kept.edited); // edited and live are always the given values
    EXPECT_FALSE(kept.live);

    // The values go by position: 200 is the height and 100 the width, so reordering the members of
    // copyWith's argument changes what this call means.
    const ExplorerEntry replaced = e.copyWith({at(9), at(8), 3.0, true, 200, true, 100});
    EXPECT_EQ(replaced.added, at(9));
    EXPECT_EQ(replaced.created, at(8));
    EXPECT_EQ(replaced.duration, 3.0);
    EXPECT_EQ(replaced.height, 200);
    EXPECT_EQ(replaced.width, 100);
    EXPECT_TRUE(replaced.edited);
    EXPECT_TRUE(replaced.live);
    EXPECT_EQ(replaced.size, 42);
    EXPECT_EQ(replaced.modified, at(1));
}

// Equality and hash must rest on the same field. If the hash took in size or date, relisted would
// equal first and still be missed in the set.
TEST(ExplorerEntryTest, IdentityIsThePathOnly) {
    ExplorerEntry first = dated("DCIM/a.jpg", at(1));
    first.size = 10;
    ExplorerEntry relisted = dated("DCIM/a.jpg", at(2));
    relisted.size = 99;
    EXPECT_EQ(first, relisted);
    EXPECT_EQ(qHash(first), qHash(relisted));
    EXPECT_FALSE(first == dated("DCIM/b.jpg", at(1)));

    QSet<ExplorerEntry> selection{first, dated("DCIM/b.jpg", at(1))};
    EXPECT_TRUE(selection.contains(relisted));
    EXPECT_FALSE(selection.contains(dated("DCIM/c.jpg", at(1))));
}

// The colon belongs to the prefix, which has to stand at the very start: "saved" and "x:saved:y"
// both fail.
TEST(ExplorerSourceTest, SavedOnlyWithThePrefix) {
    const struct {
        const char *id;
        bool saved;
    } cases[] = {{"saved:x", true}, {"saved:ios:8101", true}, {"x:saved:y", false}, {"saved", false}, {"", false}};
    for (const auto &c : cases) {
        ExplorerSource s;
        s.id = QString::fromUtf8(c.id);
        EXPECT_EQ(s.isSaved(), c.saved) << c.id;
    }
}
