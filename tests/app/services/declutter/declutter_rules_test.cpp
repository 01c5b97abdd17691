// The grouping rules on small libraries of known items, the best pick, and a result
// read from several threads.

#include "app/services/declutter/declutter_result.h"
#include "app/services/declutter/declutter_rules.h"

#include "naive_grouping.h"

#include <QSize>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

using namespace mv;
using namespace mv::declutter;

namespace {

using Fields = LibraryItem::Fields;

// photo() uses this hash unless a case gives another, and flipped() derives near hashes from it,
// so the distance between two photos of a case can be read off the arguments.
constexpr std::int64_t kHash = 0x5A5A'1234'9876'F00DLL;
// Hashes at least 32 bits from each other.
constexpr std::int64_t kFar[] = {0, -1, 0x5555'5555'5555'5555LL, 0x3333'3333'3333'3333LL, 0x0F0F'0F0F'0F0F'0F0FLL};
// A case that tests two pairs of videos gives its second pair these frames. Frame by frame they
// differ from the default ones in all 64 bits (1 against ~1), so the second pair cannot join the
// first.
const QList<std::int64_t> kOtherFrames = {~1LL, ~2LL, ~3LL}; // 63 or more bits from {1, 2, 3} in all

// Two photos made with the defaults tie on each measure of the picture, so a case changes just the
// field it is about. The defaults also stay clear of the other lists: sharpness 200 is above the
// blurry limit of 80, and no photo starts out as a screenshot.
Fields photo(const char *id, std::int64_t at, std::int64_t hash = kHash) {
    Fields f;
    f.id = QString::fromLatin1(id);
    f.takenAt = at;
    f.width = 4000;
    f.height = 3000;
    f.hash = hash;
    f.sharpness = 200;
    f.bytes = 1000;
    f.sameAs = QStringLiteral("one picture"); // items of one key are copies unless a case says otherwise
    return f;
}

// The default frames make two videos alike unless duration or frames are changed. The 1000 bytes
// keep a clip out of the large videos until a case raises them, and neither an image hash nor a
// sharpness is set here.
Fields video(const char *id, std::int64_t at, std::int64_t seconds, QList<std::int64_t> frames = {1, 2, 3}) {
    Fields f;
    f.id = QString::fromLatin1(id);
    f.isVideo = true;
    f.takenAt = at;
    f.width = 1920;
    f.height = 1080;
    f.duration = seconds;
    f.frameHashes = frames;
    f.bytes = 1000;
    f.sameAs = QStringLiteral("one picture");
    return f;
}

// The fields are taken by value and edited before the item is built, so a change never reaches
// another item. The change runs before this returns, which is why the cases can pass lambdas that
// capture local helpers by reference.
template <typename Change> LibraryItem with(Fields f, Change change) {
    change(f);
    return LibraryItem(std::move(f));
}
LibraryItem item(Fields f) { return LibraryItem(std::move(f)); }

// "a*,b,c": the items of a group in order, the best starred.
QStringList shown(const QList<DeclutterGroup> &groups) {
    // The order of the groups and of their members goes into the text, so comparing two such lists
    // checks the order too. The star is placed by id, hence the ids within a case must differ for
    // it to mark one item.
    QStringList out;
    for (const DeclutterGroup &group : groups) {
        QStringList ids;
        for (const LibraryItem &member : group.items())
            ids << member.id() + (member.id() == group.best().id() ? QStringLiteral("*") : QString());
        out << ids.join(u',');
    }
    return out;
}
using naive::ids;

// A negative count stands for the length of the list, where an id given twice counts twice; 0 or
// more is passed on as it is. Each item gets an asset under the same id, since the result takes
// both maps.
DeclutterResult resultOf(const QList<LibraryItem> &items, int scanned = -1) {
    DeclutterResult::AssetMap assets;
    for (const LibraryItem &i : items) {
        auto asset = std::make_shared<photolib::Asset>();
        asset->id = i.id();
        assets.insert(i.id(), asset);
    }
    return DeclutterResult(assets, itemMap(items), scanned < 0 ? int(items.size()) : scanned);
}

// Inverts the lowest bits of kHash, which gives a hash exactly that many bits away: flipped(4)
// turns the final 0xD into 0x2. Two flipped hashes differ by the difference of their arguments, so
// flipped(4) and flipped(9) are 5 bits apart. The shift needs an argument below 64.
std::int64_t flipped(int bits) { return kHash ^ std::int64_t((std::uint64_t(1) << bits) - 1); }

// Each case runs a small library through the whole result and states all five lists and the total
// at once, so a rule that leaks into a neighbouring list fails as well. An empty list in a row is
// an expectation, not an omission.
TEST(DeclutterRules, Categories) {
    struct Case {
        const char *name;
        QList<LibraryItem> items;
        QStringList duplicates, similar, screenshots, largeVideos, blurry;
        // The total adds up the extras of both kinds of group and the screenshots, each item once.
        // In the sharpness split that is b and c, 2000 + 4000 = 6000; in the unconfirmed shots it
        // is burst2, shot1 and shot2, 3000, although shot2 is both an extra and a screenshot.
        // Large videos and blurry photos add nothing by being listed.
        std::int64_t reclaimable = 0;
    };
    // Links chain: a and b are 601 s and 9 bits apart, but m is 301 s and 5 bits from b, so all
    // three form one group. The aspect rows show the direction: 1.0 and 1.105 differ by 0.105,
    // which is 9.5 % of 1.105 but 10.5 % of 1.0, so the pair passes only with the wider shot
    // later. For durations, 1 s passes on 10 s while 4 s fails on 60 s, so the allowance is no
    // plain percentage.
    const Case cases[] = {
        {"nothing", {}, {}, {}, {}, {}, {}, 0},
        {"same hash, another displayed size: no copy, yet a similar shot",
         {item(photo("a", 1000)), with(photo("b", 1010), [](Fields &f) { f.width = 2000, f.height = 1500; })},
         {},
         {"a*,b"},
         {}, {}, {}, 1000},
        {"copies split by sharpness; similar keeps the copies' best, not their extras",
         {with(photo("a", 1000), [](Fields &f) { f.sharpness = 300, f.bytes = 1000; }),
          with(photo("b", 1001), [](Fields &f) { f.sharpness = 250, f.bytes = 2000; }),
          with(photo("c", 1002), [](Fields &f) { f.sharpness = 100, f.bytes = 4000; })},
         {"a*,b"},
         {"a*,c"},
         {}, {}, {}, 6000},
        {"one key, not confirmed as one picture (a changed line of text, a burst shot): no copies, "
         "similar shots when close in time",
         {with(photo("shot1", 1000), [](Fields &f) { f.sameAs.reset(), f.isScreenshot = true; }),
          with(photo("shot2", 1005), [](Fields &f) { f.sameAs.reset(), f.isScreenshot = true; }),
          with(photo("burst1", 5000), [](Fields &f) { f.sameAs = QStringLiteral("burst1"); }),
          with(photo("burst2", 5001), [](Fields &f) { f.sameAs = QStringLiteral("burst2"); })},
         {},
         {"burst1*,burst2", "shot1*,shot2"},
         {"shot2", "shot1"}, {}, {}, 3000},
        {"one key, two pictures confirmed apart: two groups of copies",
         {with(photo("a", 1000), [](Fields &f) { f.sameAs = QStringLiteral("a"); }),
          with(photo("b", 1001), [](Fields &f) { f.sameAs = QStringLiteral("b"); }),
          with(photo("a copy", 1002), [](Fields &f) { f.sameAs = QStringLiteral("a"); }),
          with(photo("b copy", 1003), [](Fields &f) { f.sameAs = QStringLiteral("b"); })},
         {"b*,b copy", "a*,a copy"},
         {"a*,b"},
         {}, {}, {}, 3000},
        {"600 s apart and 8 bits apart: similar", {item(photo("a", 0)), item(photo("b", 600, flipped(8)))},
         {}, {"a*,b"}, {}, {}, {}, 1000},
        {"601 s apart: not", {item(photo("a", 0)), item(photo("b", 601, flipped(8)))}, {}, {}, {}, {}, {}, 0},
        {"601 s and 9 bits apart, linked by a shot between",
         {item(photo("a", 0)), item(photo("m", 300, flipped(4))), item(photo("b", 601, flipped(9)))},
         {}, {"a*,m,b"}, {}, {}, {}, 2000},
        {"a displayed height of 0 is never similar",
         {with(photo("a", 0), [](Fields &f) { f.height = 0; }), with(photo("b", 5), [](Fields &f) { f.height = 0, f.width = 3000; }),
          item(photo("c", 9))},
         {}, {}, {}, {}, {}, 0},
        {"aspects within 10 % of the later shot's",
         {with(photo("a", 0), [](Fields &f) { f.width = 3000; }), with(photo("b", 1), [](Fields &f) { f.width = 3315; }),
          with(photo("c", 100, 0), [](Fields &f) { f.width = 3315; }), with(photo("d", 101, 0), [](Fields &f) { f.width = 3000; })},
         {}, {"a,b*"}, {}, {}, {}, 1000},
        {"60 s and 63 s alike, 60 s and 64 s not",
         {item(video("v60", 10, 60)), item(video("v63", 20, 63)), item(video("w60", 30, 60, kOtherFrames)),
          item(video("w64", 40, 64, kOtherFrames))},
         {}, {"v60*,v63"}, {}, {}, {}, 1000},
        {"10 s and 11 s alike, 10 s and 12 s not",
         {item(video("v10", 10, 10)), item(video("v11", 20, 11)), item(video("w10", 30, 10, kOtherFrames)),
          item(video("w12", 40, 12, kOtherFrames))},
         {}, {"v10*,v11"}, {}, {}, {}, 1000},
        {"frames 6 bits apart on average alike, 19 bits over three not; the shorter list counts",
         {item(video("a", 10, 30, {0, 0, 0})), item(video("b", 20, 30, {0x3F, 0xFFF, 0})),
          item(video("c", 30, 30, {-1, -1, -1})), item(video("d", 40, 30, {-1 ^ 0x7FFFF, -1, -1})),
          item(video("e", 50, 30, {kFar[2], kFar[3]})), item(video("f", 60, 30, {kFar[2], kFar[3], 0}))},
         {}, {"e*,f", "a*,b"}, {}, {}, {}, 2000},
        {"exact copies of a video: a duplicate, not also similar",
         {item(video("a", 10, 30)), item(video("b", 20, 30)), with(video("c", 30, 30), [](Fields &f) { f.frameHashes = QList<std::int64_t>{}; }),
          with(video("d", 40, 30), [](Fields &f) { f.frameHashes.reset(); })},
         {"a*,b"}, {}, {}, {}, {}, 1000},
        {"large videos from 104,857,600 bytes, largest first; no size never",
         {with(video("under", 1, 5, {kFar[0]}), [](Fields &f) { f.bytes = 104'857'599; }),
          with(video("at", 2, 50, {kFar[1]}), [](Fields &f) { f.bytes = 104'857'600; }),
          with(video("over", 3, 500, {kFar[2]}), [](Fields &f) { f.bytes = 900'000'000; }),
          with(video("unknown", 4, 50, {kFar[3]}), [](Fields &f) { f.bytes.reset(); }),
          with(photo("big photo", 5), [](Fields &f) { f.bytes = 200'000'000; })},
         {}, {}, {}, {"over", "at"}, {}, 0},
        {"blurry below 80, blurriest first; not screenshots, videos or the unmeasured",
         {with(photo("p79", 1, kFar[0]), [](Fields &f) { f.sharpness = 79.99; }),
          with(photo("p80", 2, kFar[1]), [](Fields &f) { f.sharpness = 80.0; }),
          with(photo("p5", 3, kFar[2]), [](Fields &f) { f.sharpness = 5.0; }),
          with(photo("shot", 4, kFar[3]), [](Fields &f) { f.sharpness = 1.0, f.isScreenshot = true; }),
          with(photo("none", 5, kFar[4]), [](Fields &f) { f.sharpness.reset(); }),
          with(video("clip", 6, 9), [](Fields &f) { f.sharpness = 2.0; })},
         {}, {}, {"shot"}, {}, {"p5", "p79"}, 1000},
        {"a screenshot that is also a copy's extra counts once",
         {with(photo("s1", 100, 1), [](Fields &f) { f.isScreenshot = true, f.bytes = 10; }),
          with(photo("s2", 200, 1), [](Fields &f) { f.isScreenshot = true, f.bytes = 20, f.sharpness = 150; }),
          with(photo("s3", 300, kFar[2]), [](Fields &f) { f.isScreenshot = true, f.bytes.reset(); }),
          with(video("v", 400, 5), [](Fields &f) { f.isScreenshot = true; })},
         {"s1*,s2"}, {}, {"s3", "s2", "s1"}, {}, {}, 30},
        {"newest group first",
         {item(photo("old1", 100, 1)), item(photo("old2", 100, 1)), item(photo("new1", 5000, 2)), item(photo("new2", 5000, 2)),
          item(photo("mid1", 3000, 3)), item(photo("mid2", 3000, 3))},
         {"new1*,new2", "mid1*,mid2", "old1*,old2"}, {}, {}, {}, {}, 3000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const DeclutterResult result = resultOf(c.items);
        EXPECT_EQ(shown(result.duplicates()), c.duplicates);
        EXPECT_EQ(shown(result.similar()), c.similar);
        EXPECT_EQ(ids(result.screenshots()), c.screenshots);
        EXPECT_EQ(ids(result.largeVideos()), c.largeVideos);
        EXPECT_EQ(ids(result.blurry()), c.blurry);
        // Compared apart from the lists, because an item may stand in several of them and must
        // still be counted once.
        EXPECT_EQ(result.reclaimableBytes(), c.reclaimable);
        // The finders alone agree with the result's lists.
        EXPECT_EQ(shown(findDuplicates(c.items)), c.duplicates);
        EXPECT_EQ(ids(findBlurry(c.items)), c.blurry);
    }
}

// The rows fix the order of the measures: favourite, displayed area, face quality when both are
// known and at least 0.05 apart, sharpness when past a tenth, file size, age, and last the place
// in the list. A measure that does not decide hands over to the next.
TEST(DeclutterRules, PickBest) {
    // The returned lambda runs after this call has ended, so it must hold both numbers by value.
    auto face = [](double q, double sharpness) {
        return [=](Fields &f) { f.faceQuality = q, f.sharpness = sharpness; };
    };
    struct Case {
        const char *name;
        QList<LibraryItem> items;
        const char *best;
    };
    // The first row is a true cycle: A beats B and B beats C on sharpness, as their faces are 0.03
    // apart, yet C beats A by 0.06. The sharpness margin is a tenth of the sharper value: 0.9 ×
    // 222 = 199.8 leaves 200 within it, 0.9 × 223 = 200.7 does not. In doubles 0.70 − 0.65 comes
    // out just under 0.05, so the row that calls them the margin apart also demands a comparison
    // that tolerates rounding.
    const Case cases[] = {
        {"faces 0.60, 0.63, 0.66 with falling sharpness: the cycle settles on C",
         {with(photo("A", 1), face(0.60, 300)), with(photo("B", 1), face(0.63, 200)), with(photo("C", 1), face(0.66, 100))},
         "C"},
        {"a favourite over a larger picture, the larger favourite over a smaller",
         {with(photo("big", 1), [](Fields &f) { f.width = 8000, f.height = 6000; }),
          with(photo("fav", 1), [](Fields &f) { f.isFavorite = true; }),
          with(photo("bigger fav", 1), [](Fields &f) { f.isFavorite = true, f.width = 4032, f.height = 3024; })},
         "bigger fav"},
        {"two favourites of one area: 0.62 against 0.60 is below the margin, the sharper wins",
         {with(photo("p", 1), [](Fields &f) { f.isFavorite = true, f.faceQuality = 0.62, f.sharpness = 100; }),
          with(photo("q", 1), [](Fields &f) { f.isFavorite = true, f.faceQuality = 0.60, f.sharpness = 200; })},
         "q"},
        {"only one face quality known: faces do not decide",
         {with(photo("p", 1), face(0.9, 100)), with(photo("q", 1), [](Fields &f) { f.sharpness = 200; })}, "q"},
        {"0.65 and 0.70 are the margin apart", {with(photo("p", 1), face(0.65, 300)), with(photo("q", 1), face(0.70, 100))}, "q"},
        {"0.65 and 0.6999 are not", {with(photo("p", 1), face(0.65, 300)), with(photo("q", 1), face(0.6999, 100))}, "p"},
        {"a missing sharpness is 0, then the larger file",
         {with(photo("p", 1), [](Fields &f) { f.sharpness.reset(), f.bytes = 500; }),
          with(photo("q", 1), [](Fields &f) { f.sharpness = 0.0, f.bytes = 400; })},
         "p"},
        {"a q60 re-encode 5 % sharper by its block artefacts is not kept over its original",
         {with(photo("q60", 1), [](Fields &f) { f.sharpness = 210, f.bytes = 170'000; }),
          with(photo("original", 1), [](Fields &f) { f.sharpness = 200, f.bytes = 690'000; })},
         "original"},
        {"within a tenth of the sharper one the larger file decides",
         {with(photo("original", 1), [](Fields &f) { f.sharpness = 200, f.bytes = 690'000; }),
          with(photo("q60", 1), [](Fields &f) { f.sharpness = 222, f.bytes = 170'000; })},
         "original"},
        {"past the margin the sharper one wins",
         {with(photo("soft", 1), [](Fields &f) { f.sharpness = 200, f.bytes = 690'000; }),
          with(photo("sharp", 1), [](Fields &f) { f.sharpness = 223, f.bytes = 170'000; })},
         "sharp"},
        {"then the older", {item(photo("p", 200)), item(photo("q", 100))}, "q"},
        {"all equal: the first", {item(photo("p", 1)), item(photo("q", 1)), item(photo("r", 1))}, "p"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pickBest(c.items).id(), QString::fromLatin1(c.best)) << c.name;
}

// Copies equal by every measure of the picture: the keeper is the intact, oldest file
// under its own name, whichever order the library lists them in.
TEST(DeclutterRules, KeeperAmongEqualCopies) {
    // Fixed times in seconds keep the outcome independent of the clock of the machine that runs
    // the test.
    constexpr std::int64_t k2020 = 1'590'000'000, kToday = 1'760'000'000;
    // Modification time is given in seconds and the inode change in nanoseconds, so the second is
    // multiplied up. At kToday that is 1.76 × 10^18, well inside 64 signed bits, which end near
    // 9.2 × 10^18.
    auto file = [](const char *path, std::int64_t modified, std::int64_t changedS) {
        return [=](Fields &f) {
            f.path = QString::fromUtf8(path);
            f.modifiedS = modified;
            f.changedNs = changedS * 1'000'000'000;
        };
    };
    auto damaged = [](Fields &f) { f.damaged = true; };
    struct Case {
        const char *name;
        QList<LibraryItem> items;
        const char *best;
    };
    // Damage is weighed before everything else, even a favourite. Among intact equals the earlier
    // modification wins, then the earlier inode change, then a name without a copy suffix, then
    // the shorter path. A time of 0 needs its own rule, since a plain comparison would make it the
    // oldest. The suffix rows mark the limits: "(1)" is a suffix but "(2020)" is not, and "copy"
    // needs a separator before it.
    const Case cases[] = {
        {"a backup with corrupt data against its clean original, larger and a favourite",
         {with(photo("backup", 1), [&](Fields &f) { damaged(f), f.isFavorite = true, f.bytes = 9000; }),
          with(photo("original", 1), file("Photos/IMG_1.jpg", k2020, k2020))},
         "original"},
        {"a damaged copy never wins on area or sharpness",
         {with(photo("backup", 1), [&](Fields &f) { damaged(f), f.width = 8000, f.height = 6000, f.sharpness = 900; }),
          item(photo("original", 1))},
         "original"},
        {"today's exact copy against the 2020 original",
         {with(photo("copy", 1), file("Archive/IMG_1003 (1).jpg", kToday, kToday)),
          with(photo("original", 1), file("Photos/2020/IMG_1003.jpg", k2020, k2020))},
         "original"},
        {"the same modification time (cp -p): the earlier inode change",
         {with(photo("copy", 1), file("b/IMG_1.jpg", k2020, kToday)), with(photo("original", 1), file("a/IMG_1.jpg", k2020, k2020))},
         "original"},
        {"an unknown time counts as the newest",
         {with(photo("unknown", 1), file("a/IMG_1.jpg", 0, 0)), with(photo("known", 1), file("b/IMG_1.jpg", kToday, kToday))},
         "known"},
        {"equal times: the name without a copy suffix, though its path is longer",
         {with(photo("copy", 1), file("Archive/IMG_1003 (1).jpg", k2020, k2020)),
          with(photo("original", 1), file("Photos/2020/May/IMG_1003.jpg", k2020, k2020))},
         "original"},
        {"\" copy 2\" is a copy suffix",
         {with(photo("copy", 1), file("IMG_7 copy 2.jpg", k2020, k2020)), with(photo("original", 1), file("x/IMG_7.jpg", k2020, k2020))},
         "original"},
        {"\"-copy\" is a copy suffix",
         {with(photo("copy", 1), file("IMG_7-copy.jpg", k2020, k2020)), with(photo("original", 1), file("x/IMG_7.jpg", k2020, k2020))},
         "original"},
        {"\"Photocopy\" is no copy suffix: the shorter path",
         {with(photo("long", 1), file("Scans/Old/Photocopy.jpg", k2020, k2020)), with(photo("short", 1), file("Photocopy.jpg", k2020, k2020))},
         "short"},
        {"\"IMG (2020)\" is no copy suffix: the shorter path",
         {with(photo("long", 1), file("Holidays/IMG (2020).jpg", k2020, k2020)), with(photo("short", 1), file("IMG (2020).jpg", k2020, k2020))},
         "short"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pickBest(c.items).id(), QString::fromLatin1(c.best)) << c.name;
        // The second pass puts the expected keeper at the other end of the list. No row here may
        // therefore rest on the first item winning a full tie, as the last row of PickBest does.
        QList<LibraryItem> reversed(c.items.rbegin(), c.items.rend());
        EXPECT_EQ(pickBest(reversed).id(), QString::fromLatin1(c.best)) << c.name << " (reversed)";
    }
}

// Sharpness steps each under the margin: every member is measured against the group's
// sharpest, so no order of the list walks the pick down to a softer one.
TEST(DeclutterRules, PickBestDoesNotDependOnOrder) {
    QList<LibraryItem> items;
    // Each value is more than 0.9 of the one before it (273 against 270, 249 against 245.7), so
    // comparing neighbours could step from A down to E. Measured against the sharpest, 300, the
    // limit is 270 and just A and B remain.
    const std::pair<const char *, double> members[] = {{"A", 300}, {"B", 273}, {"C", 249}, {"D", 227}, {"E", 207}};
    for (const auto &[id, sharpness] : members)
        items.append(with(photo(id, 1), [sharpness](Fields &f) { f.sharpness = sharpness; }));
    // next_permutation reports false when it wraps round to ascending order, so starting from that
    // order visits all 120 arrangements.
    std::vector<int> order = {0, 1, 2, 3, 4};
    QSet<QString> picked;
    do {
        QList<LibraryItem> listed;
        for (const int i : order)
            listed.append(items[i]);
        const LibraryItem best = pickBest(listed);
        picked.insert(best.id());
        EXPECT_GE(*best.sharpness(), 0.9 * 300) << best.id().toStdString();
    } while (std::next_permutation(order.begin(), order.end()));
    // A and B are within the margin and equal in everything else, so A has to win even where B is
    // listed first: sharpness settles the tie before the place in the list does.
    EXPECT_EQ(picked, QSet<QString>{QStringLiteral("A")});
}

// What a group's default delete takes.
TEST(DeclutterRules, Preselection) {
    // Marks an item as a RAW and JPEG pair. Deleting such an item would take the RAW too, which
    // the default selection has to respect.
    const auto raw = [](Fields &f) { f.pairing = Pairing::rawJpeg; };
    // The label says which picture an item shows, and it is a field apart from sameAs, which
    // photo() fills in for every photo. A photo whose label is never set counts as not compared.
    const auto pictureOf = [](const char *label) { return [label](Fields &f) { f.picture = QString::fromLatin1(label); }; };
    // Shots of one burst: close in time, a few hash bits apart.
    const auto shot = [](const char *id, std::int64_t at, int bits) { return photo(id, at, 7 ^ ((1 << bits) - 1)); };
    struct Case {
        const char *name;
        DeclutterCategory category;
        QList<LibraryItem> items;
        const char *best;
        QStringList preselected;
    };
    // The developed JPEG would win on sharpness, as 0.9 × 250 = 225 is above 200, yet the pair is
    // kept. When damage makes the JPEG the best, the pair is still not selected. In similar groups
    // a photo is selected only if its label equals that of the best; videos carry no label and are
    // selected all the same. The shots have hashes 7, 4 and 0 for 0, 2 and 3 flipped bits, close
    // enough to group but too different to be copies.
    const Case cases[] = {
        {"a RAW+JPEG pair against a larger, sharper JPEG developed from it", DeclutterCategory::duplicates,
         {with(photo("developed", 1), [](Fields &f) { f.bytes = 9000, f.sharpness = 250; }), with(photo("pair", 1), raw)},
         "pair", {"developed"}},
        {"a damaged pair against a clean JPEG: neither goes", DeclutterCategory::duplicates,
         {with(photo("pair", 1), [&](Fields &f) { raw(f), f.damaged = true; }), item(photo("jpeg", 1))}, "jpeg", {}},
        {"two RAW pairs: the extra goes", DeclutterCategory::duplicates,
         {with(photo("p1", 1), raw), with(photo("p2", 1), [&](Fields &f) { raw(f), f.bytes = 2000; })}, "p2", {"p1"}},
        {"look-alikes that are different pictures: shown, none preselected", DeclutterCategory::similar,
         {with(shot("left", 1000, 0), pictureOf("left")), with(shot("right", 1060, 2), pictureOf("right"))}, "left", {}},
        {"the same picture in a similar group goes", DeclutterCategory::similar,
         {with(shot("a", 1000, 0), pictureOf("a")), with(shot("b", 1060, 2), [&](Fields &f) { pictureOf("a")(f), f.sharpness = 50; }),
          with(shot("c", 1090, 3), pictureOf("c"))},
         "a", {"b"}},
        {"a shot never compared stays", DeclutterCategory::similar,
         {with(shot("a", 1000, 0), pictureOf("a")), with(shot("b", 1060, 2), [](Fields &f) { f.sharpness = 50; })}, "a", {}},
        {"similar videos go as before", DeclutterCategory::similar,
         {with(video("v1", 1000, 30), [](Fields &f) { f.sameAs.reset(); }),
          with(video("v2", 1010, 30), [](Fields &f) { f.sameAs.reset(), f.bytes = 10; })},
         "v1", {"v2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const DeclutterResult result = resultOf(c.items);
        const QList<DeclutterGroup> &found = groups(c.category, result);
        // This has to stop the test rather than just record a failure, because first() on an empty
        // list is undefined. It also proves that the case built a single group, so the selection
        // below belongs to it.
        ASSERT_EQ(found.size(), 1);
        EXPECT_EQ(found.first().best().id(), QString::fromLatin1(c.best));
        const QSet<QString> chosen = preselected(c.category, result);
        EXPECT_EQ(chosen, QSet<QString>(c.preselected.begin(), c.preselected.end()));
    }
}

// Random groups have no known best, so the test checks properties that must hold for any group:
// the same answer for the same list, a favourite if there is one, and the largest displayed area
// among those still eligible.
TEST(DeclutterRules, PickBestOnRandomGroups) {
    // The fixed seed makes a failing group come back on the next run. Distributions may draw
    // differently in another standard library, so nothing below relies on particular values.
    std::mt19937 rng(20240611);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Ties are deliberate: 4000×3000, 3000×4000 and 6000×2000 all cover 12,000,000 pixels, while
    // 4032×3024 covers 12,192,768 and 2000×1500 only 3,000,000.
    const QList<QSize> areas = {{4000, 3000}, {3000, 4000}, {4032, 3024}, {2000, 1500}, {6000, 2000}};
    for (int g = 0; g < 10'000; ++g) {
        QList<LibraryItem> items;
        const int n = uniform(2, 12);
        for (int i = 0; i < n; ++i) {
            // Four possible times for up to twelve items make equal ages common; the placeholder
            // id is replaced on the next line, because the best is identified by id.
            Fields f = photo("x", uniform(0, 3));
            f.id = QStringLiteral("g%1-%2").arg(g).arg(i);
            const QSize size = areas[uniform(0, int(areas.size()) - 1)];
            f.width = size.width();
            f.height = size.height();
            f.isFavorite = uniform(0, 5) == 0;
            // A quarter of the items have no face quality. The rest lie between 0.55 and 0.70 in
            // steps of 0.01, so differences fall on both sides of the 0.05 margin.
            if (uniform(0, 3) > 0)
                f.faceQuality = 0.55 + uniform(0, 15) / 100.0;
            if (uniform(0, 3) > 0)
                f.sharpness = uniform(0, 4) * 50.0;
            else
                f.sharpness.reset();
            if (uniform(0, 3) > 0)
                f.bytes = uniform(0, 3);
            else
                f.bytes.reset();
            items.append(LibraryItem(f));
        }
        const LibraryItem best = pickBest(items);
        // A second call on the same list must agree, also where the pairwise comparisons run in a
        // cycle.
        ASSERT_EQ(pickBest(items).id(), best.id());
        const bool anyFavourite = std::any_of(items.begin(), items.end(), [](const LibraryItem &i) { return i.isFavorite(); });
        ASSERT_EQ(best.isFavorite(), anyFavourite) << g;
        // If the group has a favourite, only favourites compete for the largest area; if it has
        // none, all items pass the filter below. A larger picture that is not a favourite must not
        // raise the bar.
        std::int64_t largest = 0;
        for (const LibraryItem &i : items) {
            if (i.isFavorite() == anyFavourite)
                largest = std::max<std::int64_t>(largest, std::int64_t(i.width()) * i.height());
        }
        ASSERT_EQ(std::int64_t(best.width()) * best.height(), largest) << g;
    }
}

TEST(DeclutterRules, ResultAndCategories) {
    // The items are set so that each category has something to show: b is the larger copy of a, c
    // and d are 10 s and 4 hash bits apart with one label, and d at sharpness 20 is blurry too.
    // The screenshot s is also 4 bits from c, and the 850 s between them keep it out of that
    // group.
    const QList<LibraryItem> items = {
        with(photo("a", 100), [](Fields &f) { f.bytes = 1; }),
        with(photo("b", 100), [](Fields &f) { f.bytes = 2; }),
        with(photo("c", 900, 7), [](Fields &f) { f.bytes = 4, f.picture = QStringLiteral("c"); }),
        with(photo("d", 910, 7 ^ 0xF), [](Fields &f) { f.bytes = 8, f.sharpness = 20, f.picture = QStringLiteral("c"); }),
        with(photo("s", 50, 42), [](Fields &f) { f.isScreenshot = true, f.bytes = 16; }),
        with(video("v", 60, 30), [](Fields &f) { f.bytes = 200'000'000; }),
    };
    // Ten assets read against six items shows that the count is carried through and not taken from
    // the size of the map.
    const DeclutterResult result = resultOf(items, 10);
    EXPECT_EQ(result.scanned(), 10);
    EXPECT_EQ(result.rules(), kDeclutterRules);
    EXPECT_EQ(result.assets().keys(), result.items().keys());

    struct Case {
        DeclutterCategory category;
        const char *title, *icon;
        bool grouped;
        QStringList items, preselected;
        std::int64_t reclaimable;
    };
    // Preselection applies to grouped categories; the plain lists start with nothing chosen. The
    // amount differs likewise: a group offers its extras (1 for a, 8 for d), a plain list the
    // bytes of everything in it, so the large video counts here though it is absent from the
    // overall total.
    const Case cases[] = {
        {DeclutterCategory::duplicates, "Duplicates", "files", true, {"a", "b"}, {"a"}, 1}, // b is the larger file
        {DeclutterCategory::similar, "Similar shots", "images", true, {"c", "d"}, {"d"}, 8},
        {DeclutterCategory::screenshots, "Screenshots", "phone", false, {"s"}, {}, 16},
        {DeclutterCategory::largeVideos, "Large videos", "film", false, {"v"}, {}, 200'000'000},
        {DeclutterCategory::blurry, "Blurry photos", "droplet-half", false, {"d"}, {}, 8},
    };
    // The loop indexes the category list by the position in this table, so a difference in length
    // has to end the test first. Comparing by position also pins the order of the categories.
    ASSERT_EQ(std::size(cases), kDeclutterCategories.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.title);
        EXPECT_EQ(kDeclutterCategories[i], c.category);
        EXPECT_EQ(title(c.category), QString::fromUtf8(c.title));
        EXPECT_EQ(icon(c.category), QString::fromLatin1(c.icon));
        EXPECT_FALSE(description(c.category).isEmpty());
        EXPECT_EQ(grouped(c.category), c.grouped);
        EXPECT_EQ(groups(c.category, result).isEmpty(), !c.grouped);
        // The qualification is needed: the local list called items hides the function of that
        // name.
        EXPECT_EQ(ids(declutter::items(c.category, result)), c.items);
        // The ids are held in one named list so that begin and end belong to the same container;
        // two separate calls would give iterators into two temporaries.
        const QStringList preselectedIds = preselected(c.category, result).values();
        EXPECT_EQ(QSet<QString>(preselectedIds.begin(), preselectedIds.end()),
                  QSet<QString>(c.preselected.begin(), c.preselected.end()));
        EXPECT_EQ(reclaimable(c.category, result), c.reclaimable);
    }
    EXPECT_EQ(description(DeclutterCategory::similar), QStringLiteral("Bursts, retakes and copies of the same video — keep the best"));
    // That is a, d and s, 25 bytes. The item d is both a similar extra and blurry and is added
    // once.
    EXPECT_EQ(result.reclaimableBytes(), 1 + 8 + 16);

    // Without ids it does not hold: an equal result. Without a copy: the group is gone,
    // the rest worked out afresh, the count of assets read kept.
    EXPECT_EQ(result.without({QStringLiteral("nope")}), result);
    // Removing b leaves a without a partner, so a stops being an extra and its 1 byte leaves the
    // total: 8 + 16 = 24. The unknown id beside it is ignored.
    const DeclutterResult fewer = result.without({QStringLiteral("b"), QStringLiteral("nope")});
    EXPECT_NE(fewer, result);
    EXPECT_EQ(fewer.items().keys(), QStringList({"a", "c", "d", "s", "v"}));
    EXPECT_EQ(fewer.assets().keys(), fewer.items().keys());
    EXPECT_EQ(fewer.scanned(), 10);
    EXPECT_TRUE(fewer.duplicates().isEmpty());
    EXPECT_EQ(fewer.reclaimableBytes(), 8 + 16);
    EXPECT_EQ(result.duplicates().size(), 1); // the first result is untouched
    EXPECT_EQ(DeclutterResult(), resultOf({}, 0));

    // An id given twice keeps its first place and its last value.
    const DeclutterResult twice = resultOf({item(photo("x", 1)), item(photo("y", 2)), with(photo("x", 3), [](Fields &f) { f.bytes = 77; })});
    EXPECT_EQ(twice.items().keys(), QStringList({"x", "y"}));
    EXPECT_EQ(twice.items().find(QStringLiteral("x"))->bytes(), 77);

    // copyWith replaces what it is given only; equality is by id.
    const LibraryItem a = items[0];
    // Fields left out of the braces keep the values of a. Because equality looks at the id alone,
    // the changed item still equals a, so the new values have to be checked one by one.
    const LibraryItem changed = a.copyWith({.faceQuality = 0.7, .pairing = Pairing::rawJpeg});
    EXPECT_EQ(changed.faceQuality(), 0.7);
    EXPECT_EQ(changed.pairing(), Pairing::rawJpeg);
    EXPECT_EQ(changed.bytes(), a.bytes());
    EXPECT_EQ(changed.hash(), a.hash());
    EXPECT_EQ(changed, a);
    // Items that compare equal must hash alike, or a hashed set could hold the same id twice.
    EXPECT_EQ(qHash(changed), qHash(a));
    EXPECT_EQ(a.copyWith({.bytes = 5}).bytes(), 5);
}

// Two threads read one result that nobody has read before, in different orders, and both must see
// what a single reader sees. This guards any work the result puts off until its first read.
TEST(DeclutterRules, ResultReadFromTwoThreads) {
    const QList<LibraryItem> library = naive::randomLibrary({.photos = 3000, .videos = 300}, 7);
    // Reads all the lists and the total into one flat list. The bars keep a group that moved from
    // duplicates to similar from going unnoticed.
    auto everything = [](const DeclutterResult &r) {
        QStringList out = shown(r.duplicates()) + QStringList{"|"} + shown(r.similar()) + QStringList{"|"} +
                          ids(r.screenshots()) + ids(r.largeVideos()) + ids(r.blurry());
        out << QString::number(r.reclaimableBytes());
        return out;
    };
    // Taken from a separate result, so that the shared ones below are still unread when the
    // threads start.
    const QStringList expected = everything(resultOf(library));
    // Makes sure the random library yields enough groups and items for the comparison to mean
    // something.
    ASSERT_GT(expected.size(), 100);
    for (int round = 0; round < 3; ++round) {
        // A fresh result for each round, since a second read of the same one would no longer test
        // the first access.
        const DeclutterResult shared = resultOf(library);
        std::atomic<int> ready{0};
        QStringList seen[2];
        auto reader = [&](int k) {
            ++ready;
            // Each thread spins until both have arrived, so that their reads overlap instead of
            // one finishing before the other has started.
            while (ready.load() < 2) {
            }
            // One reads the later lists first, the other the earlier ones.
            if (k == 1)
                (void)shared.reclaimableBytes();
            // Each thread writes only its own slot, so the array needs no lock; the main thread
            // looks at it after both joins.
            seen[k] = everything(shared);
        };
        std::thread first(reader, 0), second(reader, 1);
        // Both joins must come before the end of the round, because the threads use the shared
        // result, the counter and the slots by reference.
        first.join();
        second.join();
        EXPECT_EQ(seen[0], expected);
        EXPECT_EQ(seen[1], expected);
    }
}

} // namespace
