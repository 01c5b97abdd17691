// The rules against the plain all-pairs reference on random libraries: the look-back
// window over time, the look-back over durations and the union-find must find the
// very groups that comparing every pair finds, members in the same order.

#include "app/services/declutter/declutter_result.h"
#include "app/services/declutter/declutter_rules.h"

#include "naive_grouping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

using namespace mv::declutter;

namespace {

using naive::ids;

TEST(DeclutterReference, RandomLibrariesGroupAsEveryPairSays) {
    int photoGroups = 0, videoGroups = 0, chained = 0;
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        // Two thousand items over a week or over years, so that windows hold from
        // one to many shots.
        naive::LibraryShape shape;
        shape.photos = 1700;
        shape.videos = 300;
        shape.spanSeconds = seed % 2 ? 7 * 86400 : 3LL * 365 * 86400;
        const QList<LibraryItem> items = naive::randomLibrary(shape, seed);
        ASSERT_EQ(items.size(), 2000);

        // The reference compares every pair once per kind; its similar list is made
        // from the same two as the rules make theirs.
        const QList<DeclutterGroup> naivePhotos = naive::similarPhotos(items);
        const QList<DeclutterGroup> naiveVideos = naive::similarVideos(items);
        QList<DeclutterGroup> naiveSimilar = naivePhotos + naiveVideos;
        naive::newestGroupFirst(naiveSimilar);
        const QStringList videos = naive::shown(findSimilarVideos(items));
        EXPECT_EQ(videos, naive::shown(naiveVideos));
        EXPECT_EQ(naive::shown(findSimilar(items)), naive::shown(naiveSimilar));

        // And every list of a result, which feeds similar shots without the copies' extras.
        const naive::Lists expected = naive::lists(items);
        const DeclutterResult result(DeclutterResult::AssetMap(), itemMap(items), int(items.size()));
        EXPECT_EQ(naive::shown(result.duplicates()), naive::shown(expected.duplicates));
        EXPECT_EQ(naive::shown(result.similar()), naive::shown(expected.similar));
        EXPECT_EQ(ids(result.screenshots()), ids(expected.screenshots));
        EXPECT_EQ(ids(result.largeVideos()), ids(expected.largeVideos));
        EXPECT_EQ(ids(result.blurry()), ids(expected.blurry));
        EXPECT_EQ(result.reclaimableBytes(), expected.reclaimable);

        videoGroups += int(videos.size());
        photoGroups += int(naivePhotos.size());
        for (const DeclutterGroup &g : naivePhotos)
            chained += g.items().size() > 2 ? 1 : 0;
    }
    // The libraries exercise what they are for.
    EXPECT_GT(photoGroups, 20 * 50);
    EXPECT_GT(chained, 20 * 10);
    EXPECT_GT(videoGroups, 20 * 10);
}

// A result whose items gained sizes, pairs and faces after its lists were worked out
// (what a scan does after picking its candidates) regroups from the earlier lists: it
// must show what a result made afresh from the same items shows, whether the new
// values keep each group's best, change some of them, or change the duplicates'
// extras (which similar shots leave out).
TEST(DeclutterReference, ResultWithNewSizesAndFacesListsAsAFreshOne) {
    int bestsMoved = 0, similarChanged = 0;
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        naive::LibraryShape shape;
        shape.photos = 1200;
        shape.videos = 200;
        shape.spanSeconds = seed % 2 ? 7 * 86400 : 3LL * 365 * 86400;
        shape.copyShare = 0.15;
        const QList<LibraryItem> items = naive::randomLibrary(shape, seed);
        const DeclutterResult first(DeclutterResult::AssetMap(), itemMap(items), int(items.size()));
        // The earlier lists are worked out first, as the scan does.
        static_cast<void>(first.similar());

        std::mt19937 rng(seed);
        const double share = std::array{0.0, 0.05, 0.5, 1.0}[seed % 4];
        DeclutterResult::ItemMap changed = first.items();
        for (const LibraryItem &item : items) {
            if (std::uniform_real_distribution<double>(0, 1)(rng) >= share)
                continue;
            LibraryItem::Changes c;
            c.bytes = std::uniform_int_distribution<std::int64_t>(1, 9'000'000)(rng);
            if (!item.isVideo() && rng() % 2)
                c.faceQuality = double(rng() % 20) * 0.05;
            if (rng() % 5 == 0)
                c.pairing = Pairing::rawJpeg;
            changed.insert(item.id(), item.copyWith(c));
        }
        const DeclutterResult refreshed = first.withItems(changed);
        const DeclutterResult fresh(DeclutterResult::AssetMap(), changed, int(items.size()));
        EXPECT_EQ(naive::shown(refreshed.duplicates()), naive::shown(fresh.duplicates()));
        EXPECT_EQ(naive::shown(refreshed.similar()), naive::shown(fresh.similar()));
        EXPECT_EQ(ids(refreshed.screenshots()), ids(fresh.screenshots()));
        EXPECT_EQ(ids(refreshed.largeVideos()), ids(fresh.largeVideos()));
        EXPECT_EQ(ids(refreshed.blurry()), ids(fresh.blurry()));
        EXPECT_EQ(refreshed.reclaimableBytes(), fresh.reclaimableBytes());
        // The groups carry the new values, not the earlier ones.
        for (const DeclutterGroup &group : refreshed.duplicates() + refreshed.similar()) {
            for (const LibraryItem &member : group.items())
                EXPECT_EQ(member.fields().bytes, changed.find(member.id())->fields().bytes) << member.id().toStdString();
        }
        bestsMoved += int(std::count_if(first.duplicates().cbegin(), first.duplicates().cend(), [&](const DeclutterGroup &g) {
            return std::none_of(fresh.duplicates().cbegin(), fresh.duplicates().cend(), [&](const DeclutterGroup &h) {
                return h.best().id() == g.best().id();
            });
        }));
        similarChanged += naive::shown(first.similar()) != naive::shown(fresh.similar()) ? 1 : 0;
    }
    // The cases exercise what they are for: bests that move, and extras that change
    // the similar groups.
    EXPECT_GT(bestsMoved, 10);
    EXPECT_GT(similarChanged, 2);
}

} // namespace
