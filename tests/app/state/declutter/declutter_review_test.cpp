// The clean-up rules on results made by the real grouping rules: the starting
// choice, what the buttons say, captions, the confirmation and the messages.

#include "app/state/declutter/declutter_review.h"

#include "declutter_items.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::test::declutter_items;
using mv::declutter::DeclutterCategory;
using mv::declutter::Pairing;

namespace {

// A review's steps on one category: the choice and the labels after each.
TEST(DeclutterReviewRules, ChoiceAndLabels)
{
    // The group holds d1 with 3 MB, the best, and d2 and d3 with 2.5 MB each. The starting choice
    // takes the extras and leaves the best, so the labels below say 2 items and 5.0 MB.
    const DeclutterResult dupes = resultOf(threeCopies());
    const auto cat = DeclutterCategory::duplicates;
    ReviewChoice choice = review::startChoice(cat, dupes);
    EXPECT_EQ(choice.ids(), (QStringList{"d2", "d3"}));
    const QStringList suggested = review::suggested(cat, dupes);
    EXPECT_TRUE(review::allSuggestedChosen(suggested, choice));
    EXPECT_EQ(review::selectLabel(cat, true), "Select none");
    const QList<LibraryItem> items = declutter::items(cat, dupes);
    EXPECT_EQ(review::deleteLabel(choice.size(), review::chosenBytes(items, choice)), "Delete 2 \u00B7 5.0 MB");
    EXPECT_EQ(review::selectionText(choice.size(), review::chosenBytes(items, choice)), "2 items \u00B7 5.0 MB");

    // "Keep all" on the group, then "Select suggested" chooses its extras again.
    for (const LibraryItem &i : items)
        choice.remove(i.id());
    // With nothing chosen the labels lose their count and size altogether and do not show zeros.
    EXPECT_FALSE(review::allSuggestedChosen(suggested, choice));
    EXPECT_EQ(review::selectLabel(cat, false), "Select suggested");
    EXPECT_EQ(review::deleteLabel(0, 0), "Delete");
    EXPECT_EQ(review::selectionText(0, 0), "Tap to choose");
    // Choosing the best copy by hand is allowed, and adding the suggested ones afterwards does not
    // undo it. The ids stay in the order they were chosen, and the sizes add up to 3 + 2.5 + 2.5 =
    // 8.0 MB.
    choice.toggle("d1");
    for (const QString &id : suggested)
        choice.add(id);
    EXPECT_EQ(choice.ids(), (QStringList{"d1", "d2", "d3"}));
    EXPECT_EQ(review::deleteLabel(3, review::chosenBytes(items, choice)), "Delete 3 \u00B7 8.0 MB");

    // Screenshots start with nothing chosen; everything is suggested.
    const DeclutterResult shots = resultOf(screenshots(3));
    const auto sc = DeclutterCategory::screenshots;
    // For screenshots, what is suggested and what is chosen at the start differ: all three are
    // suggested and none is chosen. The button therefore reads "Select all", not "Select
    // suggested".
    EXPECT_TRUE(review::startChoice(sc, shots).isEmpty());
    EXPECT_EQ(review::suggested(sc, shots), (QStringList{"s0", "s1", "s2"}));
    EXPECT_EQ(review::selectLabel(sc, false), "Select all");
    // An empty suggestion list does not count as fully chosen; otherwise the button would offer
    // "Select none" with nothing selected.
    EXPECT_FALSE(review::allSuggestedChosen({}, ReviewChoice()));
    // Items without a size count nothing.
    const DeclutterResult unsized = resultOf({with(photo("u", 1, kHash, 0), [](Fields &f) {
        f.isScreenshot = true;
        f.bytes.reset();
    })});
    const ReviewChoice one(QStringList{"u"});
    // The item is still counted, but a total of zero bytes drops the size and its separator.
    EXPECT_EQ(review::deleteLabel(1, review::chosenBytes(declutter::items(sc, unsized), one)), "Delete 1");
}

// A shrinking result takes the handled ids out of the choice and keeps the order of the rest.
TEST(DeclutterReviewRules, PruneFollowsTheResult)
{
    const DeclutterResult dupes = resultOf(threeCopies());
    ReviewChoice choice(QStringList{"d3", "d1", "d2"});
    // Returns a new result and leaves `dupes` as it was.
    const DeclutterResult fewer = dupes.without({"d1"});
    // A group of two stays: d2 and d3 have one size, the first of them is the best.
    choice.prune(declutter::items(DeclutterCategory::duplicates, fewer));
    // d2 is now the best of its group and no longer an extra, yet it stays chosen: pruning asks
    // whether an item is still listed, not whether it is suggested.
    EXPECT_EQ(choice.ids(), (QStringList{"d3", "d2"}));
    // A group left with one item is no group: nothing is left to choose.
    choice.prune(declutter::items(DeclutterCategory::duplicates, fewer.without({"d2"})));
    EXPECT_TRUE(choice.isEmpty());
    EXPECT_FALSE(choice.contains("d3"));
}

TEST(DeclutterReviewRules, CaptionsAndHeadings)
{
    // Makes a photo whose sharpness may be absent, which the caption shows as a dash. A half
    // rounds up, so 42.5 reads 43.
    const auto sharp = [](std::optional<double> s) {
        return with(photo("b", 1, kHash, kMB), [s](Fields &f) { f.sharpness = s; });
    };
    // 125 seconds is shown as 2m 5s.
    const LibraryItem big = item(video("v", 1, 125, 150 * kMB));
    struct Case {
        const char *name;
        DeclutterCategory category;
        LibraryItem item;
        QString caption;
    };
    // A size or duration that is missing is left out together with its separator, so a screenshot
    // without a size has an empty caption. Units are powers of 1024: 1536 bytes is 1.5 KB.
    const std::vector<Case> cases{
        {"blurry without sharpness", DeclutterCategory::blurry, sharp(std::nullopt), "Sharpness \u2014"},
        {"blurry rounds", DeclutterCategory::blurry, sharp(42.5), "Sharpness 43"},
        {"large video", DeclutterCategory::largeVideos, big, "150.0 MB \u00B7 2m 5s"},
        {"large video without duration", DeclutterCategory::largeVideos,
         with(video("w", 1, 9, 150 * kMB), [](Fields &f) { f.duration.reset(); }), "150.0 MB"},
        {"duplicate photo", DeclutterCategory::duplicates, item(photo("p", 1, kHash, 1536)), "1.5 KB"},
        {"similar clip", DeclutterCategory::similar, item(video("c", 1, 45, 2 * kMB)), "2.0 MB \u00B7 45s"},
        {"screenshot without size", DeclutterCategory::screenshots,
         with(photo("s", 1, kHash, 1), [](Fields &f) { f.bytes.reset(); }), ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(review::caption(c.category, c.item), c.caption) << c.name;

    const DeclutterResult copies = resultOf(threeCopies());
    // Stops here if there is no group, since the next line takes the first one.
    ASSERT_EQ(copies.duplicates().size(), 1);
    EXPECT_EQ(review::groupHeading(DeclutterCategory::duplicates, copies.duplicates()[0]), "3 copies");
    // Two clips alike but not equal; two photos a minute apart with close hashes.
    const DeclutterResult similar = resultOf({item(video("c1", 100, 30, 10 * kMB, {1, 2, 3})),
                                              item(video("c2", 120, 30, 11 * kMB, {1, 2, 7})),
                                              item(photo("p1", 5000, kHash, kMB)),
                                              item(photo("p2", 5060, kHash ^ 3, kMB))});
    // The photos' hashes differ in two bits (XOR with 3), and the clips differ only in their last
    // frame, 3 against 7. That is close enough to be similar, and the heading's noun follows the
    // kind of item. The headings are sorted because the order of the groups is not what is
    // checked.
    QStringList headings;
    for (const auto &group : similar.similar())
        headings << review::groupHeading(DeclutterCategory::similar, group);
    headings.sort();
    EXPECT_EQ(headings, (QStringList{"2 clips", "2 shots"}));

    // Built from local time and turned into seconds, so the expected text does not depend on the
    // time zone of the machine.
    const QDateTime local(QDate(2024, 6, 5), QTime(14, 3));
    EXPECT_EQ(review::groupDate(local.toSecsSinceEpoch()), "5 Jun 2024, 14:03");
}

// The confirmation: title and paragraphs from what is chosen.
TEST(DeclutterReviewRules, ConfirmationText)
{
    const QString trash = QStringLiteral("They go to the Trash, where you can still get them back until it is emptied.");
    // Items a and b share a hash, a time and a pixel size, so they form one group with a, the
    // larger, as its best. r1 and r2 have hashes far from the rest and stand alone; r2 has no
    // size.
    const DeclutterResult pair =
        resultOf({item(photo("a", 1000, kHash, 2 * kMB)),
                  with(photo("b", 1000, kHash, kMB), [](Fields &f) { f.pairing = Pairing::rawJpeg; }),
                  with(photo("r1", 9000, kFar[2], kMB), [](Fields &f) { f.pairing = Pairing::rawJpeg; }),
                  with(photo("r2", 19000, kFar[3], 0), [](Fields &f) {
                      f.pairing = Pairing::rawJpeg;
                      f.bytes.reset();
                  })});
    struct Case {
        const char *name;
        DeclutterCategory category;
        QStringList chosen;
        QString title, body;
    };
    // The paragraphs come in a fixed order: pairs, whole groups, the Trash, the space freed. Each
    // is left out when it does not apply. In the last row r1 gives 1 MB, r2 nothing and a 2 MB, so
    // 3.0 MB, and a is no pair, so two pairs are named among three items.
    const std::vector<Case> cases{
        {"the extra", DeclutterCategory::duplicates, {"b"}, "Delete 1 item?",
         "1 is a RAW+JPEG pair; both files go.\n\n" + trash + "\n\nFrees about 1.0 MB."},
        {"both copies of a two-item group", DeclutterCategory::duplicates, {"a", "b"}, "Delete 2 items?",
         "1 is a RAW+JPEG pair; both files go.\n\nThat includes every copy of 1 shot.\n\n" + trash +
             "\n\nFrees about 3.0 MB."},
        {"pairs without size", DeclutterCategory::duplicates, {"r2"}, "Delete 1 item?",
         "1 is a RAW+JPEG pair; both files go.\n\n" + trash},
        {"ungrouped pairs", DeclutterCategory::blurry, {"r1", "r2", "a"}, "Delete 3 items?",
         "2 are RAW+JPEG pairs; both files go.\n\n" + trash + "\n\nFrees about 3.0 MB."},
    };
    for (const Case &c : cases) {
        const review::DeletePlan plan = review::planDelete(c.category, pair, ReviewChoice(c.chosen));
        // The plan keeps the chosen ids in their order, even one the category does not list: r2
        // belongs to no duplicate group and is still planned.
        EXPECT_EQ(plan.ids, c.chosen) << c.name;
        EXPECT_EQ(review::deleteTitle(plan), c.title) << c.name;
        EXPECT_EQ(review::deleteBody(plan), c.body) << c.name;
    }
    // Two whole groups count as two shots.
    const DeclutterResult two = resultOf({item(photo("x1", 1, kFar[0], 5)), item(photo("x2", 1, kFar[0], 5)),
                                          item(photo("y1", 1, kFar[1], 5)), item(photo("y2", 1, kFar[1], 5))});
    // The hashes 0 and -1 differ in all 64 bits, so the x and y photos cannot fall into one group.
    // With no pair among them, the sentence on whole groups opens the text.
    const review::DeletePlan both =
        review::planDelete(DeclutterCategory::duplicates, two, ReviewChoice(QStringList{"x1", "x2", "y1", "y2"}));
    EXPECT_EQ(both.wholeGroups, 2);
    EXPECT_TRUE(review::deleteBody(both).startsWith("That includes every copy of 2 shots."));
}

TEST(DeclutterReviewRules, Messages)
{
    const DeclutterResult dupes = resultOf(threeCopies());
    EXPECT_EQ(review::deletedMessage({}, dupes), "Nothing was deleted.");
    // Sizes are looked up in the result passed in, so it must be one that still holds the deleted
    // items: 2.5 + 2.5 = 5.0 MB. An id it does not hold, as in the next check, is counted but adds
    // no size.
    EXPECT_EQ(review::deletedMessage({"d2", "d3"}, dupes), "Deleted 2 \u00B7 5.0 MB freed");
    EXPECT_EQ(review::deletedMessage({"gone"}, dupes), "Deleted 1");
    EXPECT_EQ(review::deleteFailedMessage("<b>disk</b>"), "Couldn\u2019t delete: <b>disk</b>");
    EXPECT_EQ(review::notClutterMessage(2), "2 items won\u2019t be suggested again");
    EXPECT_EQ(review::notClutterMessage(1), "1 item won\u2019t be suggested again");
    EXPECT_EQ(review::notClutterFailedMessage("x"), "Couldn\u2019t mark as not clutter: x");
    EXPECT_EQ(review::doneBody(DeclutterCategory::largeVideos), "Every large videos suggestion has been handled.");
}

TEST(DeclutterPageTexts, ProgressAndCategories)
{
    using declutter::DeclutterProgress;
    // No progress yet is a state of its own: a starting text, no count and no fraction.
    EXPECT_EQ(cleanup::progressStep(std::nullopt), "Starting\u2026");
    EXPECT_EQ(cleanup::progressCount(std::nullopt), "");
    EXPECT_FALSE(cleanup::progressValue(std::nullopt));
    const DeclutterProgress looking{"Looking at your photos", 1234, 5000};
    EXPECT_EQ(cleanup::progressStep(looking), "Looking at your photos");
    EXPECT_EQ(cleanup::progressCount(looking), "1,234 of 5,000");
    EXPECT_DOUBLE_EQ(*cleanup::progressValue(looking), 1234.0 / 5000);
    // A total of zero means the amount of work is not known, so there is neither a count nor a
    // fraction, and nothing is divided by zero.
    EXPECT_EQ(cleanup::progressCount(DeclutterProgress{"Reading", 3, 0}), "");
    EXPECT_FALSE(cleanup::progressValue(DeclutterProgress{"Reading", 3, 0}));

    // The video and the soft photo are taken far from the copies and have other hashes, so each
    // falls in one category alone and the similar list stays empty.
    QList<LibraryItem> all = threeCopies();
    all << item(video("big", 90'000, 125, 150 * kMB, {7, 8, 9}))
        << with(photo("soft", 120'000, kFar[4], 4 * kMB), [](Fields &f) { f.sharpness = 10; });
    const DeclutterResult result = resultOf(all);
    struct Case {
        DeclutterCategory category;
        std::optional<QString> value;
    };
    // The item count takes in the best copy while the size covers just what can go: 3 items, but 2
    // x 2.5 = 5.0 MB. A category with nothing in it has no value at all, which is not the same as
    // an empty text.
    const std::vector<Case> cases{
        {DeclutterCategory::duplicates, "1 group \u00B7 3 items \u00B7 5.0 MB"},
        {DeclutterCategory::similar, std::nullopt},
        {DeclutterCategory::screenshots, std::nullopt},
        {DeclutterCategory::largeVideos, "1 item \u00B7 150.0 MB"},
        {DeclutterCategory::blurry, "1 item \u00B7 4.0 MB"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cleanup::categoryValue(c.category, result), c.value) << declutter::title(c.category).toStdString();
    // Large videos and blurry photos add nothing to the headline.
    EXPECT_EQ(cleanup::headline(result.reclaimableBytes()), "5.0 MB to free");
    EXPECT_EQ(cleanup::headline(0), "Looking tidy");
    EXPECT_EQ(cleanup::headlineNote(0), "No duplicates, similar shots or screenshots found.");
    EXPECT_EQ(cleanup::scannedText(12345), "Scanned 12,345 photos and videos");
    EXPECT_EQ(cleanup::unlookedText(0), "");
    EXPECT_TRUE(cleanup::unlookedText(1).startsWith("1 photo could not be looked at"));
    EXPECT_TRUE(cleanup::unlookedText(1234).startsWith("1,234 photos could not be looked at"));
    // Skips the standing first paragraph and compares what comes after it, which is there only
    // when an error text is given.
    EXPECT_EQ(cleanup::introBody("boom").section("\n\n", 1), "The last scan failed: boom");
    EXPECT_FALSE(cleanup::introBody({}).contains("failed"));
    EXPECT_EQ(cleanup::permissionBody("No access."),
              "No access. Everything is checked on this device; nothing is uploaded.");
}

} // namespace
