// The rules against the plain all-pairs reference on random libraries: the look-back
// window over time, the look-back over durations and the union-find must find the
// very groups that comparing every pair finds, members in the same order.

#include "app/services/declutter/declutter_result.h"
#include "app/services/declutter/declutter_rules.h"

#include "naive_grouping.h"

#include <gtest/gtest.h>

using namespace mv::declutter;

namespace {

using naive::ids;
using naive::shown;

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
        const QStringList videos = shown(findSimilarVideos(items));
        EXPECT_EQ(videos, shown(naiveVideos));
        EXPECT_EQ(shown(findSimilar(items)), shown(naiveSimilar));

        // And every list of a result, which feeds similar shots without the copies' extras.
        const naive::Lists expected = naive::lists(items);
        const DeclutterResult result(DeclutterResult::AssetMap(), itemMap(items), int(items.size()));
        EXPECT_EQ(shown(result.duplicates()), shown(expected.duplicates));
        EXPECT_EQ(shown(result.similar()), shown(expected.similar));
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

} // namespace
