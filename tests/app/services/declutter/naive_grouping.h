/*
 * Sorts library items into duplicates, similar shots, screenshots, large videos and blurry photos,
 * and adds up the bytes that could be freed. lists() runs the duplicate pass first and hands only
 * what is left to the similar pass, which turns a pairwise test into groups through components()
 * and groupsOf(). Both passes end in newestGroupFirst(), and the stable sorts keep ties in the
 * order they came in, so results can be compared as text. randomLibrary() makes the input from a
 * shape and a seed, with values on both sides of the limits used here.
 */
#pragma once

// The grouping rules taken word for word, without the shortcuts of the real ones:
// every pair of photos and of videos is compared, duplicates are keyed by their text,
// groups come out of a plain flood fill. The tests compare the real rules against it
// on random libraries, and the benchmark times both. Header-only, so both compile it.
// Also the random libraries themselves.

#include "app/services/declutter/declutter_rules.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace mv::declutter::naive {

// Lists as text, for comparing and printing: a group as "a,b,c>best".
inline QStringList shown(const QList<DeclutterGroup> &groups) {
    QStringList out;
    for (const DeclutterGroup &group : groups) {
        QStringList ids;
        for (const LibraryItem &member : group.items())
            ids << member.id();
        out << ids.join(u',') + u'>' + group.best().id();
    }
    return out;
}

inline QStringList ids(const QList<LibraryItem> &items) {
    QStringList out;
    for (const LibraryItem &i : items)
        out << i.id();
    return out;
}

// An unmeasured item counts as 0.0, so a descending sort puts it at the end, level with a measured
// zero.
inline double sharpnessOf(const LibraryItem &item) { return item.sharpness().value_or(0.0); }

inline bool sameAspect(const LibraryItem &i, const LibraryItem &j) {
    // A height of 0 would divide by zero; such an item matches nothing, not even another one like
    // it.
    if (i.height() == 0 || j.height() == 0)
        return false;
    const double ai = double(i.width()) / i.height();
    const double aj = double(j.width()) / j.height();
    return std::fabs(ai - aj) <= 0.1 * ai;
}

// Number of differing bits, 0 to 64. The casts are needed because std::popcount takes unsigned
// types only.
inline int bitsApart(std::int64_t a, std::int64_t b) { return std::popcount(std::uint64_t(a) ^ std::uint64_t(b)); }

// Components of the graph given by `linked` over positions 0..n-1, each in position
// order, in the order of their first position; only those of two or more.
template <typename Linked> std::vector<std::vector<int>> components(int n, Linked linked) {
    // The test runs once per pair, always with i > j, and the link is stored both ways. A test
    // that is not symmetric therefore still gives an undirected graph.
    std::vector<std::vector<int>> neighbours(size_t(n), std::vector<int>{});
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < i; ++j) {
            if (linked(i, j)) {
                neighbours[size_t(i)].push_back(j);
                neighbours[size_t(j)].push_back(i);
            }
        }
    }
    // -1 marks a position not reached yet; otherwise the label is the index of its component in
    // `found`, valid until the small ones are erased below.
    std::vector<int> label(size_t(n), -1);
    std::vector<std::vector<int>> found;
    for (int start = 0; start < n; ++start) {
        if (label[size_t(start)] >= 0)
            continue;
        const int id = int(found.size());
        std::vector<int> members{start}, stack{start};
        label[size_t(start)] = id;
        while (!stack.empty()) {
            const int at = stack.back();
            stack.pop_back();
            for (int next : neighbours[size_t(at)]) {
                if (label[size_t(next)] < 0) {
                    // Labelled when pushed, not when popped, so a position with several neighbours
                    // in the component enters `members` just once.
                    label[size_t(next)] = id;
                    members.push_back(next);
                    stack.push_back(next);
                }
            }
        }
        // The fill reaches positions in stack order; sorting restores position order, which is
        // what the members of a group are listed in.
        std::sort(members.begin(), members.end());
        found.push_back(std::move(members));
    }
    // Erased only after the fill, since the labels were taken from the size of `found` while it
    // grew.
    std::erase_if(found, [](const std::vector<int> &c) { return c.size() < 2; });
    return found;
}

// The sets hold positions in `members`, so this must be the same list, in the same order, that
// components() was run over.
inline QList<DeclutterGroup> groupsOf(const std::vector<std::vector<int>> &sets, const QList<LibraryItem> &members) {
    QList<DeclutterGroup> groups;
    for (const std::vector<int> &set : sets) {
        QList<LibraryItem> items;
        for (int i : set)
            items.append(members[i]);
        groups.append(DeclutterGroup(items, pickBest(items)));
    }
    return groups;
}

// A group's time is that of its newest member, whatever its best one is. Groups must not be empty,
// because the search starts from first(); the callers here pass groups of two or more.
inline void newestGroupFirst(QList<DeclutterGroup> &groups) {
    auto newest = [](const DeclutterGroup &g) {
        std::int64_t t = g.items().first().takenAt();
        for (const LibraryItem &item : g.items())
            t = std::max(t, item.takenAt());
        return t;
    };
    std::stable_sort(groups.begin(), groups.end(),
                     [&](const DeclutterGroup &a, const DeclutterGroup &b) { return newest(a) > newest(b); });
}

// Every pair of videos with frame hashes and a duration, in input order.
inline QList<DeclutterGroup> similarVideos(const QList<LibraryItem> &items) {
    QList<LibraryItem> videos;
    for (const LibraryItem &item : items) {
        // An empty hash list is treated like a missing one. This keeps n at 1 or more in the test
        // below, where n = 0 would let 0 <= 0 match any two videos of like length and shape.
        if (item.isVideo() && item.frameHashes() && !item.frameHashes()->isEmpty() && item.duration())
            videos.append(item);
    }
    auto alike = [&](int i, int j) {
        const std::int64_t di = *videos[i].duration() * 1000, dj = *videos[j].duration() * 1000;
        // Lengths in milliseconds may differ by 5% of the longer one, but by at least a second. 10
        // s and 11 s pass (1000 <= 1000, as 5% would be only 550); 100 s and 105 s pass (5000 <=
        // 5250); 100 s and 106 s do not (6000 > 5300).
        const std::int64_t allowed = std::max<std::int64_t>(1000, std::llround(std::max(di, dj) * 0.05));
        if (std::llabs(di - dj) > allowed)
            return false;
        if (!sameAspect(videos[i], videos[j]))
            return false;
        const QList<std::int64_t> &fi = *videos[i].frameHashes(), &fj = *videos[j].frameHashes();
        // Lists of unequal length are compared over their common start; the extra frames of the
        // longer one are ignored.
        const qsizetype n = std::min(fi.size(), fj.size());
        std::int64_t total = 0;
        for (qsizetype k = 0; k < n; ++k)
            total += bitsApart(fi[k], fj[k]);
        // The limit is an average of 6 bits per frame, not a limit on each frame: with three
        // frames, distances of 18, 0 and 0 still pass.
        return total <= 6 * n;
    };
    return groupsOf(components(int(videos.size()), alike), videos);
}

// Every pair of photos, by creation time.
inline QList<DeclutterGroup> similarPhotos(const QList<LibraryItem> &items) {
    QList<LibraryItem> photos;
    for (const LibraryItem &item : items) {
        if (!item.isVideo() && item.hash())
            photos.append(item);
    }
    // The time test below relies on this order. With i > j the difference is never negative;
    // unsorted, a large negative one would pass as being within 600 seconds.
    std::stable_sort(photos.begin(), photos.end(),
                     [](const LibraryItem &a, const LibraryItem &b) { return a.takenAt() < b.takenAt(); });
    auto alike = [&](int i, int j) {
        // Limits are inclusive and hold per pair, not per group. Shots at 0, 500 and 1000 s can
        // share a group through the middle one, although the outer two are too far apart to be
        // linked.
        return photos[i].takenAt() - photos[j].takenAt() <= 600 && bitsApart(*photos[i].hash(), *photos[j].hash()) <= 8 &&
               sameAspect(photos[i], photos[j]);
    };
    return groupsOf(components(int(photos.size()), alike), photos);
}

inline QList<DeclutterGroup> similar(const QList<LibraryItem> &items) {
    // Photo groups go in first, so on equal times the stable sort leaves them ahead of video
    // groups.
    QList<DeclutterGroup> groups = similarPhotos(items);
    groups.append(similarVideos(items));
    newestGroupFirst(groups);
    return groups;
}

// The key's text and the confirmed picture; empty for an item nothing confirmed.
inline QString duplicateKey(const LibraryItem &item) {
    if (!item.sameAs())
        return {};
    // Ends every non-empty key, so equal hashes and sizes alone do not make two items copies;
    // their sameAs() must agree as well.
    const QString picture = u'|' + *item.sameAs();
    if (item.isVideo()) {
        if (!item.frameHashes() || item.frameHashes()->isEmpty())
            return {};
        QStringList frames;
        for (std::int64_t h : *item.frameHashes())
            frames << QString::number(h);
        // Two frames 1 and 2 at 1920x1080, 10 s long, confirmed as item-3, give
        // "v|1,2|1920x1080|10|item-3". An unknown duration is spelled "null", so it matches only
        // another unknown one.
        return QStringLiteral("v|%1|%2x%3|%4")
            .arg(frames.join(u','))
            .arg(item.width())
            .arg(item.height())
                   .arg(item.duration() ? QString::number(*item.duration()) : QStringLiteral("null")) +
               picture;
    }
    // A photo without a fingerprint: only its confirmed bytes make it a copy.
    if (!item.hash())
        return QStringLiteral("bytes") + picture;
    // For example "42|4032x3024|item-7". Width and height are in the key, so a copy turned a
    // quarter gets another key.
    return QStringLiteral("%1|%2x%3").arg(*item.hash()).arg(item.width()).arg(item.height()) + picture;
}

inline QList<DeclutterGroup> duplicates(const QList<LibraryItem> &items) {
    // QHash iterates in no fixed order; this list keeps the keys in order of first appearance, so
    // the result does not change from run to run.
    QStringList order;
    QHash<QString, QList<LibraryItem>> buckets;
    for (const LibraryItem &item : items) {
        const QString key = duplicateKey(item);
        if (key.isEmpty())
            continue;
        if (!buckets.contains(key))
            order << key;
        buckets[key].append(item);
    }
    QList<DeclutterGroup> groups;
    for (const QString &key : order) {
        QList<LibraryItem> sorted = buckets[key];
        // Sharpest first, so the first member of each part below is its sharpest and can stand for
        // the whole part.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const LibraryItem &a, const LibraryItem &b) { return sharpnessOf(a) > sharpnessOf(b); });
        QList<QList<LibraryItem>> parts;
        for (const LibraryItem &item : sorted) {
            auto fits = [&](const QList<LibraryItem> &part) {
                // An item joins the first part whose sharpest member is at most 1.5 times as
                // sharp. Sharpness 300, 210, 190, 130 gives {300, 210} and {190, 130}: 1.5 * 210 =
                // 315 reaches 300, 1.5 * 190 = 285 does not, and 1.5 * 130 = 195 reaches 190.
                // Without a measurement on either side the item fits.
                return !part.first().sharpness() || !item.sharpness() || *part.first().sharpness() <= 1.5 * *item.sharpness();
            };
            auto part = std::find_if(parts.begin(), parts.end(), fits);
            if (part == parts.end())
                parts.append(QList<LibraryItem>{item});
            else
                part->append(item);
        }
        for (const QList<LibraryItem> &part : parts) {
            // A part of one has no copy of comparable sharpness and is dropped.
            if (part.size() > 1)
                groups.append(DeclutterGroup(part, pickBest(part)));
        }
    }
    newestGroupFirst(groups);
    return groups;
}

// Every list of a result, worked out the plain way.
struct Lists {
    QList<DeclutterGroup> duplicates, similar;
    QList<LibraryItem> screenshots, largeVideos, blurry;
    std::int64_t reclaimable = 0;
};

inline Lists lists(const QList<LibraryItem> &items) {
    Lists out;
    // Must come before the similar pass, which leaves out the extras found here; otherwise the
    // same copies would turn up in both lists.
    out.duplicates = duplicates(items);
    QSet<QString> extras;
    for (const DeclutterGroup &g : out.duplicates) {
        for (const LibraryItem &item : g.extras())
            extras.insert(item.id());
    }
    QList<LibraryItem> rest;
    for (const LibraryItem &item : items) {
        if (!extras.contains(item.id()))
            rest.append(item);
    }
    out.similar = similar(rest);
    // These three lists are taken from the whole input, not from `rest`, so an item can be a
    // duplicate's extra and a screenshot at once.
    for (const LibraryItem &item : items) {
        if (item.isScreenshot() && !item.isVideo())
            out.screenshots.append(item);
        // The limit is 100 * 1024 * 1024 bytes, inclusive. A video of unknown size counts as 0 and
        // stays out, which is why the sort below can dereference bytes().
        if (item.isVideo() && item.bytes().value_or(0) >= 104'857'600)
            out.largeVideos.append(item);
        // A photo without a measured sharpness is not called blurry, and exactly 80.0 is not
        // either.
        if (!item.isVideo() && !item.isScreenshot() && item.sharpness() && *item.sharpness() < 80.0)
            out.blurry.append(item);
    }
    std::stable_sort(out.screenshots.begin(), out.screenshots.end(),
                     [](const LibraryItem &a, const LibraryItem &b) { return a.takenAt() > b.takenAt(); });
    std::stable_sort(out.largeVideos.begin(), out.largeVideos.end(),
                     [](const LibraryItem &a, const LibraryItem &b) { return *a.bytes() > *b.bytes(); });
    std::stable_sort(out.blurry.begin(), out.blurry.end(),
                     [](const LibraryItem &a, const LibraryItem &b) { return *a.sharpness() < *b.sharpness(); });
    // Ids already added up. An item on several lists adds its bytes once; an unknown size adds
    // nothing.
    QSet<QString> counted;
    auto count = [&](const LibraryItem &item) {
        if (!counted.contains(item.id())) {
            counted.insert(item.id());
            out.reclaimable += item.bytes().value_or(0);
        }
    };
    for (const QList<DeclutterGroup> *list : {&out.duplicates, &out.similar}) {
        for (const DeclutterGroup &g : *list) {
            for (const LibraryItem &item : g.extras())
                count(item);
        }
    }
    // Large videos and blurry photos are not counted for being on those lists, only if they are
    // also extras.
    for (const LibraryItem &item : out.screenshots)
        count(item);
    return out;
}

// A random library: photos over `spanSeconds`, a share of them in bursts (up to 12
// shots a few seconds apart, hashes a few bits from the burst's), a share exact
// copies, some at equal times, sizes turned a quarter; videos of 1 s to 10 min, some
// re-encoded copies of others (duration within a few percent, frame hashes a few bits
// off), with three frame hashes, sometimes two or four.
struct LibraryShape {
    // Totals: burst shots and copies count towards `photos`, re-encoded clips towards `videos`.
    int photos = 1800;
    int videos = 200;
    std::int64_t spanSeconds = 3LL * 365 * 86400;
    // Chance that a scene becomes a burst, not the share of photos in one. Bursts average 7 shots,
    // so at 1/3 roughly 78% of the shots belong to one (7/3 out of 7/3 + 2/3).
    double burstShare = 1.0 / 3;
    double copyShare = 0.05;
    double screenshotShare = 0.03;
    double videoFrameShare = 0.9; // videos with frame hashes
};

inline QList<LibraryItem> randomLibrary(const LibraryShape &shape, std::uint32_t seed) {
    // The seed fixes the library for a given standard library. Each draw moves the generator on,
    // so adding, removing or reordering one changes what every later item gets.
    std::mt19937_64 rng(seed);
    auto uniform = [&](std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng); };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    // The same bit can be drawn twice and flip back, so the result is at most `bits` away, not
    // exactly that far.
    auto flip = [&](std::int64_t hash, int bits) {
        std::uint64_t h = std::uint64_t(hash);
        for (int b = 0; b < bits; ++b)
            h ^= std::uint64_t(1) << uniform(0, 63);
        return std::int64_t(h);
    };
    struct Size {
        int w, h;
    };
    // One size has height 0, to reach the branch in sameAspect(). The index range in size() has to
    // follow the number of entries.
    const Size sizes[] = {{4032, 3024}, {3024, 4032}, {4000, 3000}, {3000, 4000}, {1920, 1080},
                          {1080, 1920}, {3000, 3000}, {3264, 2448}, {4032, 0},    {2048, 1536}};
    auto size = [&] { return sizes[uniform(0, 9)]; };
    const std::int64_t start = 1'600'000'000;
    QList<LibraryItem> items;
    int made = 0;
    auto id = [&] { return QStringLiteral("item-%1").arg(made++); };
    // id() advances `made`, so this loop counts photos by the ids handed out, and each photo must
    // take exactly one.
    while (made < shape.photos) {
        const std::int64_t at = start + uniform(0, shape.spanSeconds);
        const std::int64_t base = std::int64_t(rng());
        const Size s = size();
        const int shots = chance(shape.burstShare) ? int(uniform(2, 12)) : 1;
        std::int64_t t = at;
        for (int k = 0; k < shots && made < shape.photos; ++k) {
            LibraryItem::Fields f;
            f.id = id();
            f.takenAt = t;
            const bool turned = chance(0.1);
            f.width = turned ? s.h : s.w;
            f.height = turned ? s.w : s.h;
            f.isScreenshot = chance(shape.screenshotShare);
            f.isFavorite = chance(0.05);
            if (chance(0.7))
                f.bytes = uniform(500'000, 8'000'000);
            // Up to 10 flips against a limit of 8 bits puts shots on both sides of it.
            if (chance(0.97))
                f.hash = k == 0 ? base : flip(base, int(uniform(0, 10)));
            if (chance(0.95))
                f.sharpness = double(uniform(0, 4000)) / 10.0;
            if (chance(0.3))
                f.faceQuality = 0.55 + double(uniform(0, 15)) / 100.0;
            // Each shot is a picture of its own (a burst shot that keeps its hash is not
            // a copy); a copy below holds its original's.
            f.sameAs = f.id;
            items.append(LibraryItem(f));
            if (chance(shape.copyShare) && made < shape.photos) {
                // `f` is reused with a new id and its old sameAs, which is what makes it a copy
                // for duplicateKey().
                f.id = id();
                f.takenAt = t + (chance(0.5) ? 0 : uniform(0, 5000));
                if (chance(0.3) && f.sharpness)
                    f.sharpness = *f.sharpness * double(uniform(40, 100)) / 100.0;
                items.append(LibraryItem(f));
            }
            // Neighbours are at most 90 s apart, but twelve shots can span 990 s, beyond the 600 s
            // limit, so long bursts need the chaining.
            t += chance(0.2) ? 0 : uniform(0, 90);
        }
    }
    QList<LibraryItem> clips;
    while (clips.size() < shape.videos) {
        LibraryItem::Fields f;
        f.id = id();
        f.isVideo = true;
        f.takenAt = start + uniform(0, shape.spanSeconds);
        const Size s = size();
        f.width = s.w;
        f.height = s.h;
        f.duration = uniform(1, 600);
        if (chance(shape.videoFrameShare)) {
            QList<std::int64_t> frames;
            // Zero frames gives a list that is present but empty, which the rules treat as none.
            const int n = chance(0.9) ? 3 : int(uniform(0, 4));
            for (int k = 0; k < n; ++k)
                frames << std::int64_t(rng());
            f.frameHashes = frames;
        }
        if (chance(0.8))
            f.bytes = uniform(1'000'000, 400'000'000);
        f.sameAs = f.id;
        clips.append(LibraryItem(f));
        const int copies = chance(0.3) ? int(uniform(1, 3)) : 0;
        for (int c = 0; c < copies && clips.size() < shape.videos; ++c) {
            // Keeps the first clip's sameAs, size and bytes, so only changed frames, duration or
            // orientation give it another duplicate key.
            LibraryItem::Fields g = f;
            g.id = id();
            g.takenAt = f.takenAt + uniform(-100000, 100000);
            const std::int64_t d = *f.duration;
            // Up to a fifteenth plus a second either way, at least 1 s. A 150 s clip may become
            // 161 s, which is past the allowed 8050 ms.
            g.duration = std::max<std::int64_t>(1, d + uniform(-(d / 15) - 1, d / 15 + 1));
            if (g.frameHashes) {
                QList<std::int64_t> frames;
                for (std::int64_t h : *g.frameHashes)
                    frames << flip(h, int(uniform(0, 9)));
                g.frameHashes = frames;
            }
            if (chance(0.2))
                std::swap(g.width, g.height);
            clips.append(LibraryItem(g));
        }
    }
    // Videos land among the photos.
    QList<LibraryItem> merged;
    merged.reserve(items.size() + clips.size());
    qsizetype p = 0, c = 0;
    while (p < items.size() || c < clips.size()) {
        const std::int64_t left = (items.size() - p) + (clips.size() - c);
        // Takes a clip with the chance clips left / items left, keeping the order within both
        // lists. Once the photos run out the two numbers are equal and the test always passes, so
        // items[p] is not read past its end.
        if (c < clips.size() && uniform(1, left) <= clips.size() - c)
            merged.append(clips[c++]);
        else
            merged.append(items[p++]);
    }
    return merged;
}

} // namespace mv::declutter::naive
