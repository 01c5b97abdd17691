// The device browser's rules apart from any screen: day groups, file faces, the
// selection's taps, runs, headers, keys and marquee, the marquee's scroll at an
// edge, the action bar's texts and the copy menu's rows.

#include "app/state/devices/device_grid_rules.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace mv {
namespace {

// The tests build small listings in memory and compare the browser's rules with tables, mostly as
// short strings, so that a failed row can be read at once. Grouping comes first: groupEntries puts
// folders before files, sorts files by day and refers to the listing instead of copying it, while
// GroupingMemo keeps the result until an input changes. The selection tests then feed each result
// of toggled into the next call, because its anchor and join order carry over. The rest covers
// key, scroll and text rules and the rows of the copy menu.
Timestamp at(int y, int m, int d, int h = 12) {
    return Timestamp::fromMs(QDateTime(QDate(y, m, d), QTime(h, 0)).toMSecsSinceEpoch());
}

// The dates are given in the order created, modified, added. The path serves as the name too, so
// the expected lists can be written with short names.
ExplorerEntry file(const QString &path, std::optional<Timestamp> created = {}, std::optional<Timestamp> modified = {},
                   std::optional<Timestamp> added = {}) {
    ExplorerEntry e;
    e.path = path;
    e.name = path;
    e.kind = EntryKind::image;
    e.created = created;
    e.modified = modified;
    e.added = added;
    return e;
}

// Without a count the folder's size is unknown, which is not the same as zero.
ExplorerEntry folder(const QString &path, std::optional<int> count = {}) {
    ExplorerEntry e;
    e.path = path;
    e.name = path;
    e.isDir = true;
    e.kind = EntryKind::folder;
    e.count = count;
    return e;
}

QStringList paths(const QList<ExplorerEntry> &entries) {
    QStringList out;
    for (const ExplorerEntry &e : entries)
        out << e.path;
    return out;
}

// Each group as "title:count text:paths".
QStringList described(const EntryGrouping &g, ExploreMode mode) {
    // A group holds only a start and a length within the sorted files, so its entries are cut out
    // of files() and not out of the listing.
    QStringList out;
    for (const EntryGroup &group : g.groups)
        out << groupTitle(group) + QLatin1Char(':') + groupCountText(group.count, mode) + QLatin1Char(':') +
                   paths(g.files().mid(group.first, group.count)).join(QLatin1Char(','));
    return out;
}

// The listing is deliberately out of order, with folders between the files, so the result can't
// come from keeping the order given.
TEST(DeviceGridRules, GroupsFilesByDay)
{
    const QList<ExplorerEntry> listing = {
        file("old", at(2024, 3, 1)),
        folder("DCIM"),
        file("undated"),
        file("morning", at(2024, 5, 10, 8)),
        file("evening", at(2024, 5, 10, 21)),
        file("modifiedOnly", {}, at(2024, 4, 2)),
        // Added on a day other than taken.
        file("addedLater", at(2024, 3, 1, 9), {}, at(2024, 6, 1)),
        folder("Videos"),
    };
    struct Row {
        const char *what;
        ExploreMode mode;
        MediaOrder order;
        QStringList groups;
    };
    // Taken falls back to the modified date, and a file with neither goes last. "addedLater" was
    // taken on 1 March and added on 1 June, so it changes group with the order, but in folders
    // mode it stays in March. Within a day the newest comes first: evening at 21:00 before morning
    // at 8:00.
    const Row rows[] = {
        {"media by taken: one day one group, undated last, the singular noun", ExploreMode::media, MediaOrder::taken,
         {"10/05/2024:2 items:evening,morning", "02/04/2024:1 item:modifiedOnly",
          "01/03/2024:2 items:old,addedLater", "No date:1 item:undated"}},
        {"media by added: added first, then taken, then modified", ExploreMode::media, MediaOrder::added,
         {"01/06/2024:1 item:addedLater", "10/05/2024:2 items:evening,morning", "02/04/2024:1 item:modifiedOnly",
          "01/03/2024:1 item:old", "No date:1 item:undated"}},
        {"folders mode groups by taken whatever the order", ExploreMode::folders, MediaOrder::added,
         {"10/05/2024:2 files:evening,morning", "02/04/2024:1 file:modifiedOnly",
          "01/03/2024:2 files:old,addedLater", "No date:1 file:undated"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const EntryGrouping g = groupEntries(listing, row.mode, row.order);
        // Folders keep their listing order and belong to no day group, in media mode as well.
        EXPECT_EQ(paths(g.folders()), (QStringList{"DCIM", "Videos"}));
        // Joined into one string so that a failure prints the whole grouping, one group to a line.
        EXPECT_EQ(described(g, row.mode).join(QLatin1Char('\n')).toStdString(),
                  row.groups.join(QLatin1Char('\n')).toStdString());
        EXPECT_EQ(paths(g.visible()).mid(0, 2), (QStringList{"DCIM", "Videos"}));
    }
    EXPECT_EQ(folderCountText(folder("one", 1)), QStringLiteral("1 items"));
    EXPECT_EQ(folderCountText(folder("many", 1204)), QStringLiteral("1,204 items"));
    // An unknown count gives no text at all, so it can't be mistaken for an empty folder.
    EXPECT_EQ(folderCountText(folder("unknown")), QString());
}

TEST(DeviceGridRules, TheListingIsSharedNotCopiedAndTiesKeepTheirOrder)
{
    // A roll as a backend sends it: newest first, ties in listing order, undated last.
    const QList<ExplorerEntry> roll = {file("b", at(2024, 5, 2)), file("a", at(2024, 5, 2)),
                                       file("c", at(2024, 5, 1)), file("none")};
    const QStringList expected = {"02/05/2024:2 items:b,a", "01/05/2024:1 item:c", "No date:1 item:none"};
    const EntryGrouping inOrder = groupEntries(roll, ExploreMode::media, MediaOrder::taken);
    // Equal data pointers prove that the grouping shares the listing's storage. A roll can be
    // long, and QList shares its data until one of the copies is changed.
    EXPECT_EQ(inOrder.display.entries().constData(), roll.constData());
    EXPECT_TRUE(inOrder.display.inListOrder());
    EXPECT_EQ(described(inOrder, ExploreMode::media), expected);
    // Out of order, the ties still keep the listing's order, and the entries are read
    // from the listing through positions.
    const QList<ExplorerEntry> shuffled = {file("none"), file("c", at(2024, 5, 1)), file("b", at(2024, 5, 2)),
                                           file("a", at(2024, 5, 2))};
    const EntryGrouping sorted = groupEntries(shuffled, ExploreMode::media, MediaOrder::taken);
    // Sorting didn't rearrange the entries themselves: the storage is still the shuffled listing,
    // and only the positions give the new order.
    EXPECT_EQ(sorted.display.entries().constData(), shuffled.constData());
    EXPECT_FALSE(sorted.display.inListOrder());
    EXPECT_EQ(described(sorted, ExploreMode::media), expected);

    // A folder: folders listed first and files newest first read the listing as it
    // is; folders after files, or files oldest first, go through positions.
    const struct {
        const char *what;
        QList<ExplorerEntry> listing;
        bool inListOrder;
    } rows[] = {
        {"folders first, files newest first",
         {folder("A"), folder("B"), file("new", at(2024, 5, 2)), file("old", at(2024, 5, 1))}, true},
        {"a folder after the files",
         {file("new", at(2024, 5, 2)), folder("A"), file("old", at(2024, 5, 1)), folder("B")}, false},
        {"files oldest first, as cameras name them",
         {folder("A"), folder("B"), file("old", at(2024, 5, 1)), file("new", at(2024, 5, 2))}, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const EntryGrouping g = groupEntries(row.listing, ExploreMode::folders, MediaOrder::taken);
        EXPECT_EQ(g.display.inListOrder(), row.inListOrder);
        EXPECT_EQ(g.display.entries().constData(), row.listing.constData());
        // The visible order is the same in every row, whether the listing is read directly or
        // through positions, so callers needn't know which it is.
        EXPECT_EQ(paths(g.visible()), (QStringList{"A", "B", "new", "old"}));
        // A slice counts in display order and may cross from folders to files: position 1 is B and
        // position 2 the newest file.
        EXPECT_EQ(paths(g.display.mid(1, 2)), (QStringList{"B", "new"}));
        // Five entries are asked for from position 3 but only one is left, so the slice ends with
        // the list.
        EXPECT_EQ(paths(g.display.mid(3, 5)), (QStringList{"old"}));
        EXPECT_EQ(described(g, ExploreMode::folders), (QStringList{"02/05/2024:1 file:new", "01/05/2024:1 file:old"}));
    }
    // Oldest first with equal dates and the undated first: turned round, the ties
    // still in listing order.
    const QList<ExplorerEntry> oldestFirst = {file("u1"),
                                              file("u2"),
                                              file("a", at(2024, 5, 1)),
                                              file("b", at(2024, 5, 2, 9)),
                                              file("c", at(2024, 5, 2, 9)),
                                              file("d", at(2024, 5, 2, 9)),
                                              file("e", at(2024, 5, 3))};
    // Simply reversing the list would give e, d, c, b, a, u2, u1. The equal dates b, c and d must
    // keep their listing order, and so must the undated u1 and u2, which also move to the end.
    const EntryGrouping turned = groupEntries(oldestFirst, ExploreMode::media, MediaOrder::taken);
    EXPECT_EQ(paths(turned.visible()), (QStringList{"e", "b", "c", "d", "a", "u1", "u2"}));
    // Sorting alone and grouping have to agree, or an entry's place would depend on which of them
    // was used.
    EXPECT_EQ(paths(sortByDate(oldestFirst)), paths(turned.visible()));
    EXPECT_EQ(described(turned, ExploreMode::media),
              (QStringList{"03/05/2024:1 item:e", "02/05/2024:3 items:b,c,d", "01/05/2024:1 item:a",
                           "No date:2 items:u1,u2"}));
}

// A memo that recognised a listing by its address and length alone could hand out the groups of a
// listing that no longer exists.
TEST(DeviceGridRules, ARelistingOfAsManyEntriesIsGroupedAfresh)
{
    GroupingMemo memo;
    {
        // The listing ends with this block, leaving the memo as its only possible holder. The next
        // one has the same length but other paths, so a wrong match would give b and a instead of
        // d and c.
        const QList<ExplorerEntry> first = {file("a", at(2024, 1, 1)), file("b", at(2024, 1, 2))};
        memo.get(first, ExploreMode::media, MediaOrder::taken, 0);
    }
    // As many entries again, likely in the storage the first listing gave back.
    const QList<ExplorerEntry> second = {file("c", at(2024, 1, 1)), file("d", at(2024, 1, 2))};
    EXPECT_EQ(paths(memo.get(second, ExploreMode::media, MediaOrder::taken, 0).files()), (QStringList{"d", "c"}));
    EXPECT_EQ(memo.builds(), 2);
}

// The count of builds shows which inputs belong to the memo's key: the listing, the mode, the
// order and the filter.
TEST(DeviceGridRules, GroupingIsMadeOncePerListingOrderModeAndFilter)
{
    QList<ExplorerEntry> listing = {file("a", at(2024, 1, 1)), file("b", at(2024, 1, 2))};
    GroupingMemo memo;
    memo.get(listing, ExploreMode::media, MediaOrder::taken, 0);
    memo.get(listing, ExploreMode::media, MediaOrder::taken, 0);
    EXPECT_EQ(memo.builds(), 1);
    // A change of order makes the second build and a change of the filter number, from 0 to 1, the
    // third.
    memo.get(listing, ExploreMode::media, MediaOrder::added, 0);
    memo.get(listing, ExploreMode::media, MediaOrder::added, 1);
    EXPECT_EQ(memo.builds(), 3);
    QList<ExplorerEntry> relisted = listing;
    // Appending detaches the copy from the original listing, so the memo sees a different listing
    // under the same order and filter.
    relisted.append(file("c", at(2024, 1, 3)));
    EXPECT_EQ(memo.get(relisted, ExploreMode::media, MediaOrder::added, 1).files().size(), 3);
    EXPECT_EQ(memo.builds(), 4);
}

// The extension is what follows the last dot, in capitals and cut to six letters: "abcdefg"
// becomes "ABCDEF". A dot at the very start makes no extension, and a dot at the end leaves an
// empty one, so both show FILE, the second without its dot.
TEST(DeviceGridRules, FileFaces)
{
    const struct {
        const char *name;
        FileFaceText face;
    } rows[] = {
        {"IMG.JPG", {"JPG", "IMG"}},
        {"clip.final.mov", {"MOV", "clip.final"}},
        {".hidden", {"FILE", ".hidden"}},
        {"README", {"FILE", "README"}},
        {"a.abcdefg", {"ABCDEF", "a"}},
        {"notes.", {"FILE", "notes"}},
        {"", {"FILE", ""}},
    };
    for (const auto &row : rows)
        EXPECT_EQ(fileFaceFor(QString::fromUtf8(row.name)), row.face) << row.name;
}

// Twenty entries A to T in display order; each step a tap with or without shift.
TEST(DeviceGridRules, TapsAndShiftRuns)
{
    QList<ExplorerEntry> display;
    for (char c = 'A'; c <= 'T'; ++c)
        display.append(file(QString(QChar(c))));
    // The letter's distance from A is its index in the display, so only A to T may be asked for.
    const auto entry = [&](char c) { return display[c - 'A']; };
    struct Step {
        char entry;
        bool shift;
    };
    // A plain tap toggles the entry and moves the anchor to it, even when it lets the entry go. A
    // shift tap adds the run between anchor and entry and leaves the anchor, so a second shift tap
    // extends from the same start. In "a run drops nothing", D is let go but stays the anchor, and
    // shift on C then adds C and D after B.
    const struct {
        const char *what;
        QList<Step> steps;
        QString selected; // in join order
        QString anchor;
    } rows[] = {
        {"a tap chooses and anchors", {{'A', false}}, "A", "A"},
        {"a second tap lets go, keeping the anchor there", {{'A', false}, {'A', false}}, "", "A"},
        {"A, shift C: A to C", {{'A', false}, {'C', true}}, "ABC", "A"},
        {"then shift E: A to E, the anchor still A", {{'A', false}, {'C', true}, {'E', true}}, "ABCDE", "A"},
        {"a run backwards", {{'H', false}, {'E', true}}, "HEFG", "H"},
        {"a run drops nothing", {{'D', false}, {'B', false}, {'D', false}, {'C', true}}, "BCD", "D"},
        {"shift without an anchor toggles and anchors", {{'F', true}}, "F", "F"},
        {"shift on the anchor toggles it", {{'F', false}, {'F', true}}, "", "F"},
        {"runs join after what was there", {{'T', false}, {'A', false}, {'B', true}}, "TAB", "A"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        EntrySelection s;
        // Each tap starts from the previous result, so the order of the steps matters as much as
        // the entries.
        for (const Step &step : row.steps)
            s = toggled(s, entry(step.entry), step.shift, display);
        EXPECT_EQ(paths(s.entries).join(QString()), row.selected);
        EXPECT_EQ(s.anchor.value_or(QString()), row.anchor);
        // The set of paths mirrors the list of entries. Equal sizes mean that no entry was added
        // twice and none was left behind in the set.
        EXPECT_EQ(s.paths.size(), s.entries.size());
    }
    // An anchor no longer shown (filtered out): shift taps toggle.
    EntrySelection s = toggled({}, file("gone"), false, display);
    // With the anchor not in the display there is no run to measure, so C alone is added and
    // becomes the new anchor.
    s = toggled(s, entry('C'), true, display);
    EXPECT_EQ(paths(s.entries), (QStringList{"gone", "C"}));
    EXPECT_EQ(s.anchor, QStringLiteral("C"));
    // A display given as positions into the listing (T first): a run follows the
    // display, not the listing.
    QList<qsizetype> reversed;
    for (qsizetype i = display.size() - 1; i >= 0; --i)
        reversed.append(i);
    // The positions run from 19 down to 0, so the display starts with T while the listing still
    // starts with A.
    const EntryOrder backwards(display, reversed);
    s = toggled({}, entry('T'), false, backwards);
    s = toggled(s, entry('R'), true, backwards);
    EXPECT_EQ(paths(s.entries), (QStringList{"T", "S", "R"}));
    s = toggled({}, entry('B'), false, backwards);
    s = toggled(s, entry('D'), true, backwards);
    // B is the anchor and comes first. The rest of the run joins in display order, in which D
    // stands before C, so it isn't the listing's B, C, D.
    EXPECT_EQ(paths(s.entries), (QStringList{"B", "D", "C"}));
}

// These rules all build on the same join order: what was chosen first stays first, and later
// entries are added behind it.
TEST(DeviceGridRules, HeadersKeysMarqueeAndWhatIsChosen)
{
    const QList<ExplorerEntry> day = {file("a"), file("b"), file("c")};
    EntrySelection s = toggled({}, day[1], false, day);
    // With only part of the day chosen, a tap on its header completes it: b keeps its place and a
    // and c follow.
    s = toggledAll(s, day);
    EXPECT_EQ(paths(s.entries), (QStringList{"b", "a", "c"}));
    // With the whole day chosen, the same tap lets all of it go.
    s = toggledAll(s, day);
    EXPECT_TRUE(s.isEmpty());

    const EntrySelection base = toggled({}, file("x"), false, {});
    // The marquee's hits are added to the selection it started from. x is hit as well but isn't
    // doubled, and b and a join in the order of the hits.
    EXPECT_EQ(paths(withHits(base, {file("b"), file("x"), file("a")}).entries), (QStringList{"x", "b", "a"}));
    // No selection means everything shown, which is what lets a copy without a selection take it
    // all.
    EXPECT_EQ(paths(chosenEntries({}, day)), (QStringList{"a", "b", "c"}));
    // With a selection only that counts, even though x isn't among the entries passed in.
    EXPECT_EQ(paths(chosenEntries(base, day)), QStringList{"x"});

    // Esc is taken only when there is something to clear, and Ctrl+A only when the listing is
    // complete, since a selection made during a load would miss entries. Anything else is reported
    // as not handled.
    const struct {
        const char *what;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool empty, complete;
        BrowserKey rule;
    } keys[] = {
        {"Esc with a selection", Qt::Key_Escape, {}, false, true, BrowserKey::clearSelection},
        {"Esc with nothing selected", Qt::Key_Escape, {}, true, true, BrowserKey::notHandled},
        {"Ctrl+A", Qt::Key_A, Qt::ControlModifier, true, true, BrowserKey::selectAll},
        {"Ctrl+A while loading", Qt::Key_A, Qt::ControlModifier, true, false, BrowserKey::notHandled},
        {"A alone", Qt::Key_A, {}, true, true, BrowserKey::notHandled},
    };
    for (const auto &row : keys)
        EXPECT_EQ(browserKeyRule(row.key, row.modifiers, row.empty, row.complete), row.rule) << row.what;
}

// The zone at each edge is 48 deep and the step is a third of the distance into it. At y 0 that is
// 48 / 3 = 16 upwards, and at 576 of 600 it is 24 / 3 = 8 downwards.
TEST(DeviceGridRules, AutoScrollStepsGrowTowardTheEdge)
{
    // The step keeps growing past the edge: 30 above the top gives 78 / 3 = 26. Both inner limits,
    // 48 and 552, give exactly 0, so the scroll starts without a jump.
    const struct {
        double y, height, step;
    } rows[] = {
        {0, 600, -16}, {47, 600, -1.0 / 3}, {48, 600, 0}, {300, 600, 0}, {552, 600, 0},
        {576, 600, 8}, {600, 600, 16}, {660, 600, 36}, {-30, 600, -26},
    };
    for (const auto &row : rows)
        EXPECT_DOUBLE_EQ(autoScrollStep(row.y, row.height), row.step) << row.y;
}

// The noun follows the total and not the number selected, so one selected of 1,204 would still
// read "items". Thousands are separated in the headline, the detail and the button alike.
TEST(DeviceGridRules, ActionBarTexts)
{
    const struct {
        qsizetype total, selected;
        const char *noun;
        const char *headline, *detail, *copy;
    } rows[] = {
        {1, 0, "item", "Nothing selected", "Copy sends all 1 item · click or drag to pick", "Copy all to…"},
        {2, 0, "file", "Nothing selected", "Copy sends all 2 files · click or drag to pick", "Copy all to…"},
        {1204, 3, "item", "3 selected", "of 1,204 items · ⇧-click for a run · Ctrl+A all · Esc none", "Copy 3 to…"},
        {1, 1, "file", "1 selected", "of 1 file · ⇧-click for a run · Ctrl+A all · Esc none", "Copy 1 to…"},
        {20000, 1500, "item", "1,500 selected", "of 20,000 items · ⇧-click for a run · Ctrl+A all · Esc none",
         "Copy 1,500 to…"},
    };
    for (const auto &row : rows) {
        const ActionBarTexts t = actionBarTexts(row.total, row.selected, QString::fromUtf8(row.noun));
        EXPECT_EQ(t.headline, QString::fromUtf8(row.headline));
        EXPECT_EQ(t.detail, QString::fromUtf8(row.detail));
        EXPECT_EQ(t.copyLabel, QString::fromUtf8(row.copy));
    }
}

// The facts are joined in a fixed order, and one that is missing is left out together with its
// separator.
TEST(DeviceGridRules, PreviewFacts)
{
    ExplorerEntry full = file("clip.mov", at(2024, 5, 3, 9), at(2024, 6, 1));
    full.size = 1536;
    full.width = 1920;
    full.height = 1080;
    // Durations are rounded to the millisecond, so the 0.0004 disappears and 65 seconds read as 1m
    // 5s.
    full.duration = 65.0004;
    EXPECT_EQ(previewFacts(full), QStringLiteral("1.5 KB · 1920 × 1080 · 1m 5s · 3 May 2024, 09:00"));
    // There is no created date, so the modified one is shown. In the full entry above, the created
    // date won over the modified one.
    ExplorerEntry bare = file("x", {}, at(2023, 12, 24, 18));
    bare.duration = 0;
    bare.width = 100; // without a height: no dimensions
    EXPECT_EQ(previewFacts(bare), QStringLiteral("24 Dec 2023, 18:00"));
    // With no facts at all the text is empty, with no stray separator.
    EXPECT_EQ(previewFacts(file("y")), QString());
    EXPECT_EQ(durationText(bare), QString());
    // Rounds down to nothing but isn't zero, so it still gives a text. A duration of exactly 0, as
    // in the bare entry, gives none.
    full.duration = 0.0004; // under half a millisecond
    EXPECT_EQ(durationText(full), QStringLiteral("0s"));
}

// No backend is set, since the menu's rows are built from the records alone.
ExplorerSource source(const QString &id, SourceKind kind, const QString &name, bool phone = false,
                      const QString &detail = {}) {
    ExplorerSource s;
    s.id = id;
    s.kind = kind;
    s.name = name;
    s.isPhone = phone;
    s.detail = detail;
    return s;
}

// Each row as "kind title | detail | enabled".
QStringList described(const QList<CopyMenuRow> &rows) {
    QStringList out;
    for (const CopyMenuRow &r : rows) {
        // Indexed by the number of the row's kind, so the words must stay in the order of
        // CopyRowKind.
        static const char *kinds[] = {"folder", "drive", "divider", "peer", "phone", "nearby"};
        QString line = QString::fromLatin1(kinds[int(r.kind)]);
        // A divider has no title, detail or state, so only its word is written.
        if (r.kind != CopyRowKind::divider)
            line += QLatin1Char(' ') + r.title + QStringLiteral(" | ") + r.detail +
                    (r.enabled ? QStringLiteral(" | on") : QStringLiteral(" | off"));
        out << line;
    }
    return out;
}

// The menu is built from the sources connected now and the saved ones, leaving out the one being
// browsed because it can't be its own destination.
TEST(DeviceGridRules, CopyMenuRows)
{
    const QString off = QStringLiteral("AirDrop isn’t available on this computer");
    const QString on = QStringLiteral("Over AirDrop, into its Photos library");
    // Covers the cases that must be left out or merged: the home folder, a phone that is listed
    // both as a peer and as a camera, a camera that isn't a phone, and a server.
    const QList<ExplorerSource> live = {
        source("vol:~", SourceKind::volume, "Home"),
        source("vol:/media/card", SourceKind::volume, "EOS_DIGITAL", false, "Card · 64 GB"),
        source("vol:/media/disk", SourceKind::volume, "Backup"),
        source("peer:p1", SourceKind::peer, "Studio", true),
        source("cam:1", SourceKind::camera, "Studio", true), // also running the app: the peer row only
        source("cam:2", SourceKind::camera, "Ana's iPhone", true),
        source("cam:3", SourceKind::camera, "Nikon Z6"),      // a camera, not a phone
        source("srv:1", SourceKind::server, "NAS"),
    };
    // The first has the same name as a connected phone and must not add a second row. The other is
    // known only from here and gets its own.
    const QList<ExplorerSource> saved = {
        source("saved:a", SourceKind::wifiOnly, "Ana's iPhone", true), // one row per name
        source("saved:b", SourceKind::wifiOnly, "Old iPad", true),
    };
    struct Row {
        const char *what;
        QString browsed;
        QList<ExplorerSource> live, saved;
        bool airDrop;
        QStringList rows;
    };
    // Without AirDrop the phone rows and the nearby row stay visible but disabled, with the reason
    // as their detail, while the peer stays enabled. The nearby row says "Another" when phone rows
    // stand above it and "An" when there are none. With nothing else around, the folder row, the
    // divider and the nearby row remain.
    const Row rows[] = {
        {"browsing the card", "vol:/media/card", live, saved, false,
         {"folder A folder on this computer… |  | on", "drive Backup | Choose a folder on this drive | on", "divider",
          "peer Studio | Into its Receive inbox | on", "phone Ana's iPhone | " + off + " | off",
          "phone Old iPad | " + off + " | off", "nearby Another iPhone or iPad nearby | " + off + " | off"}},
        {"browsing a phone, AirDrop here", "cam:2", live, {}, true,
         {"folder A folder on this computer… |  | on", "drive EOS_DIGITAL | Choose a folder on this drive | on",
          "drive Backup | Choose a folder on this drive | on", "divider", "peer Studio | Into its Receive inbox | on",
          "nearby An iPhone or iPad nearby | " + on + " | on"}},
        {"nothing else around", "vol:~", {live[0]}, {}, false,
         {"folder A folder on this computer… |  | on", "divider", "nearby An iPhone or iPad nearby | " + off + " | off"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(described(copyMenuRows(row.browsed, row.live, row.saved, row.airDrop)).join(QLatin1Char('\n')).toStdString(),
                  row.rows.join(QLatin1Char('\n')).toStdString());
    }
    const QList<CopyMenuRow> menu = copyMenuRows("vol:/media/disk", live, {}, true);
    // Row 0 is the folder on this computer, so the first drive is row 1. Stopping here on another
    // kind keeps the next checks from reading the wrong row.
    ASSERT_EQ(menu[1].kind, CopyRowKind::drive);
    // The start path is the source's id without "vol:", so the folder picker can open on the drive
    // itself.
    EXPECT_EQ(menu[1].startPath, QStringLiteral("/media/card"));
    EXPECT_TRUE(menu[1].card);
}

} // namespace
} // namespace mv
