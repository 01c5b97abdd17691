#include "app/services/declutter/declutter_rules.h"

#include <QHash>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace mv::declutter {

namespace {

// A copy with less than 1 / 1.5 of the sharpness of a part's first item is not a
// duplicate of it: a blurred copy is a different keeper.
constexpr double kSharpnessRatio = 1.5;
constexpr std::int64_t kDurationFloorMs = 1000;
// Sharpness decides between two keepers only past this share of the sharper one:
// JPEG block artefacts raise a heavily compressed copy's Laplacian variance by a few
// percent, which must not make it the one kept over its original.
constexpr double kSharpnessMargin = 0.10;
// Face qualities come as decimals; 0.70 − 0.65 is 0.04999… in doubles and must count
// as the margin.
constexpr double kFaceSlack = 1e-9;

// A missing value counts as 0 (and so does a NaN, which no sort could order).
double orZero(const std::optional<double> &value) {
    return value && !std::isnan(*value) ? *value : 0.0;
}
std::int64_t orZero(const std::optional<std::int64_t> &value) { return value.value_or(0); }

// The difference of two times, the second not earlier, without overflow.
std::uint64_t gap(std::int64_t earlier, std::int64_t later) {
    return std::uint64_t(later) - std::uint64_t(earlier);
}

double aspectOf(const LibraryItem &item) { return double(item.width()) / double(item.height()); }

// One-sided: the tolerance is a share of the first item's aspect.
bool sameAspect(const LibraryItem &first, const LibraryItem &second) {
    if (first.height() == 0 || second.height() == 0)
        return false;
    const double a = aspectOf(first);
    return std::abs(a - aspectOf(second)) <= kDeclutterRules.aspectTolerance * a;
}

std::int64_t later(std::int64_t a, std::int64_t b) { return a > b ? a : b; }

std::int64_t durationMs(std::int64_t seconds) {
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
    return std::clamp(seconds, -limit, limit) * 1000;
}

// 5 % of the longer duration, halves away from zero, never under the floor.
std::int64_t durationToleranceMs(std::int64_t longerMs) {
    const std::int64_t share = longerMs >= 0 ? (longerMs / 20) + ((longerMs % 20) >= 10 ? 1 : 0) : 0;
    return std::max(kDurationFloorMs, share);
}

// A file time for the age rule: unknown (0 or less) counts as the newest.
std::int64_t ageKey(std::int64_t time) { return time > 0 ? time : std::numeric_limits<std::int64_t>::max(); }

// Whether a file name ends its stem the way a copy's does: "IMG_1 (1).jpg",
// "IMG_1 copy.jpg", "IMG_1 copy 2.jpg", "IMG_1-copy.jpg", "IMG_1 - Copy.jpg".
bool hasCopySuffix(const QString &path) {
    QStringView name(path);
    if (const qsizetype slash = name.lastIndexOf(u'/'); slash >= 0)
        name = name.mid(slash + 1);
    if (const qsizetype dot = name.lastIndexOf(u'.'); dot > 0)
        name = name.left(dot);
    // " (n)"
    if (name.endsWith(u')')) {
        const qsizetype open = name.lastIndexOf(u'(');
        if (open > 0 && name[open - 1] == u' ' && open + 2 < name.size()) {
            bool digits = true;
            for (qsizetype i = open + 1; i + 1 < name.size(); ++i)
                digits = digits && name[i].isDigit();
            if (digits)
                return true;
        }
    }
    // " copy", " copy n", "-copy", "_copy"
    qsizetype end = name.size();
    while (end > 0 && name[end - 1].isDigit())
        --end;
    if (end < name.size()) {
        if (end == 0 || name[end - 1] != u' ')
            return false;
        --end;
    }
    const QStringView stem = name.left(end);
    if (!stem.endsWith(u"copy", Qt::CaseInsensitive) || stem.size() <= 4)
        return false;
    const QChar before = stem[stem.size() - 5];
    return before == u' ' || before == u'-' || before == u'_';
}

// What the sharpness rule sees: whether an item is within the margin of the group's
// sharpest. Measured against one value for all, the rule cannot chain down a run of
// steps each under the margin.
bool sharpEnough(const LibraryItem &item, double sharpest) {
    const double sharpness = orZero(item.sharpness());
    return sharpest - sharpness <= kSharpnessMargin * sharpest;
}

bool ranksBefore(const LibraryItem &a, const LibraryItem &b, double sharpest) {
    if (a.isDamaged() != b.isDamaged())
        return b.isDamaged();
    const bool rawA = a.pairing() == Pairing::rawJpeg, rawB = b.pairing() == Pairing::rawJpeg;
    if (rawA != rawB)
        return rawA;
    if (a.isFavorite() != b.isFavorite())
        return a.isFavorite();
    const std::int64_t areaA = std::int64_t(a.width()) * a.height();
    const std::int64_t areaB = std::int64_t(b.width()) * b.height();
    if (areaA != areaB)
        return areaA > areaB;
    if (a.faceQuality() && b.faceQuality() &&
        std::abs(*a.faceQuality() - *b.faceQuality()) >= kDeclutterRules.faceMargin - kFaceSlack)
        return *a.faceQuality() > *b.faceQuality();
    const bool sharpA = sharpEnough(a, sharpest), sharpB = sharpEnough(b, sharpest);
    if (sharpA != sharpB)
        return sharpA;
    if (orZero(a.bytes()) != orZero(b.bytes()))
        return orZero(a.bytes()) > orZero(b.bytes());
    if (a.takenAt() != b.takenAt())
        return a.takenAt() < b.takenAt();
    if (ageKey(a.modifiedS()) != ageKey(b.modifiedS()))
        return ageKey(a.modifiedS()) < ageKey(b.modifiedS());
    if (ageKey(a.changedNs()) != ageKey(b.changedNs()))
        return ageKey(a.changedNs()) < ageKey(b.changedNs());
    const bool copyA = hasCopySuffix(a.path()), copyB = hasCopySuffix(b.path());
    if (copyA != copyB)
        return copyB;
    if (a.path().size() != b.path().size())
        return a.path().size() < b.path().size();
    return a.id() < b.id();
}

// Union-find over positions; finding a root halves the path on the way.
class Forest {
public:
    explicit Forest(size_t size) : m_parent(size) {
        for (size_t i = 0; i < size; ++i)
            m_parent[i] = i;
    }
    size_t find(size_t node) {
        while (m_parent[node] != node) {
            m_parent[node] = m_parent[m_parent[node]];
            node = m_parent[node];
        }
        return node;
    }
    // The root of `j` becomes the parent of the root of `i`.
    void join(size_t i, size_t j) { m_parent[find(i)] = find(j); }

private:
    std::vector<size_t> m_parent;
};

// The sets of the forest with two or more members, in the order of their first
// position, each in position order, with their best and `rule`.
QList<DeclutterGroup> groupsOf(Forest &forest, const std::vector<const LibraryItem *> &members, Preselect rule) {
    const size_t n = members.size();
    std::vector<qsizetype> setOfRoot(n, -1);
    std::vector<QList<LibraryItem>> sets;
    for (size_t i = 0; i < n; ++i) {
        const size_t root = forest.find(i);
        if (setOfRoot[root] < 0) {
            setOfRoot[root] = qsizetype(sets.size());
            sets.emplace_back();
        }
        sets[size_t(setOfRoot[root])].append(*members[i]);
    }
    QList<DeclutterGroup> groups;
    for (QList<LibraryItem> &set : sets) {
        if (set.size() < 2)
            continue;
        LibraryItem best = pickBest(set);
        groups.append(DeclutterGroup(std::move(set), std::move(best), rule));
    }
    return groups;
}

// The group whose latest item is newer first; equal ones keep their order.
void sortNewestGroupFirst(QList<DeclutterGroup> &groups) {
    std::vector<std::pair<std::int64_t, qsizetype>> latest;
    latest.reserve(size_t(groups.size()));
    for (qsizetype g = 0; g < groups.size(); ++g) {
        std::int64_t newest = std::numeric_limits<std::int64_t>::min();
        for (const LibraryItem &item : groups[g].items())
            newest = later(newest, item.takenAt());
        latest.emplace_back(newest, g);
    }
    std::stable_sort(latest.begin(), latest.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    QList<DeclutterGroup> sorted;
    sorted.reserve(groups.size());
    for (const auto &[time, g] : latest)
        sorted.append(std::move(groups[g]));
    groups = std::move(sorted);
}

// The duplicate key: the fields, and the equality, of the text
// "v|<frame hashes>|<w>x<h>|<duration>" of a video or "<hash>|<w>x<h>" of a photo,
// and, once confirmed, the picture the item holds.
struct DuplicateKey {
    bool video = false;
    std::int64_t hash = 0;
    QList<std::int64_t> frames;
    int width = 0;
    int height = 0;
    std::optional<std::int64_t> duration;
    QString sameAs;
    // A photo without a fingerprint, which only its bytes confirmed: sameAs alone.
    bool bytesOnly = false;

    friend bool operator==(const DuplicateKey &, const DuplicateKey &) = default;
};

size_t qHash(const DuplicateKey &key, size_t seed = 0) noexcept {
    return qHashMulti(seed, key.video, key.hash, key.frames, key.width, key.height, key.duration.has_value(),
                      key.duration.value_or(0), key.sameAs, key.bytesOnly);
}

// The key alone: the sieve that finds the items that may hold one picture.
std::optional<DuplicateKey> sieveKey(const LibraryItem &item) {
    if (item.isVideo()) {
        if (!item.frameHashes() || item.frameHashes()->isEmpty())
            return std::nullopt;
        return DuplicateKey{true, 0, *item.frameHashes(), item.width(), item.height(), item.duration(), {}};
    }
    if (!item.hash())
        return std::nullopt;
    return DuplicateKey{false, *item.hash(), {}, item.width(), item.height(), std::nullopt, {}};
}

// The key and the confirmed picture; none for an item nothing confirmed. A photo the
// analysis could not look at has no key of its own: its confirmed bytes stand for it.
std::optional<DuplicateKey> duplicateKey(const LibraryItem &item) {
    if (!item.sameAs())
        return std::nullopt;
    std::optional<DuplicateKey> key = sieveKey(item);
    if (!key && !item.isVideo()) {
        key.emplace();
        key->bytesOnly = true;
    }
    if (key)
        key->sameAs = *item.sameAs();
    return key;
}

// Positions of the items that share their key with another, by key in first-seen
// order, each bucket in input order. Gathered by a counting pass, so that the many
// items with a key of their own cost no list each.
template <typename KeyOf>
std::vector<std::vector<qsizetype>> sharedKeys(const QList<LibraryItem> &items, KeyOf keyOf) {
    QHash<DuplicateKey, qsizetype> bucketOfKey;
    bucketOfKey.reserve(items.size());
    std::vector<qsizetype> bucketOf(size_t(items.size()), -1);
    std::vector<qsizetype> counts;
    for (qsizetype i = 0; i < items.size(); ++i) {
        std::optional<DuplicateKey> key = keyOf(items[i]);
        if (!key)
            continue;
        qsizetype bucket = qsizetype(counts.size());
        const auto found = bucketOfKey.constFind(*key);
        if (found == bucketOfKey.cend()) {
            bucketOfKey.insert(std::move(*key), bucket);
            counts.push_back(0);
        } else {
            bucket = *found;
        }
        bucketOf[size_t(i)] = bucket;
        ++counts[size_t(bucket)];
    }
    std::vector<qsizetype> slot(counts.size(), -1);
    std::vector<std::vector<qsizetype>> buckets;
    for (qsizetype i = 0; i < items.size(); ++i) {
        const qsizetype bucket = bucketOf[size_t(i)];
        if (bucket < 0 || counts[size_t(bucket)] < 2)
            continue;
        if (slot[size_t(bucket)] < 0) {
            slot[size_t(bucket)] = qsizetype(buckets.size());
            buckets.emplace_back();
        }
        buckets[size_t(slot[size_t(bucket)])].push_back(i);
    }
    return buckets;
}

QList<QList<LibraryItem>> splitBySharpness(const QList<LibraryItem> &bucket) {
    QList<LibraryItem> sorted = bucket;
    std::stable_sort(sorted.begin(), sorted.end(), [](const LibraryItem &a, const LibraryItem &b) {
        return orZero(a.sharpness()) > orZero(b.sharpness());
    });
    QList<QList<LibraryItem>> parts;
    for (const LibraryItem &item : sorted) {
        bool placed = false;
        for (QList<LibraryItem> &part : parts) {
            const std::optional<double> &first = part.first().sharpness();
            if (!first || !item.sharpness() || *first <= kSharpnessRatio * *item.sharpness()) {
                part.append(item);
                placed = true;
                break;
            }
        }
        if (!placed)
            parts.append(QList<LibraryItem>{item});
    }
    return parts;
}

int differingBits(std::int64_t a, std::int64_t b) { return std::popcount(std::uint64_t(a ^ b)); }

// The positions from `from` up to `i` whose hash differs from hashes[i] in at most
// `bits` bits: the similar search's inner loop, run for every pair within the time
// window. Built twice, with the processor's bit-count instruction and without it (the
// portable build has none and counts through a library call, several times slower);
// the loader picks one.
__attribute__((target_clones("popcnt", "default"))) void
closeHashes(const std::uint64_t *hashes, size_t from, size_t i, int bits, std::vector<size_t> &out) {
    out.clear();
    const std::uint64_t hash = hashes[i];
    for (size_t j = from; j < i; ++j) {
        if (std::popcount(hash ^ hashes[j]) <= bits)
            out.push_back(j);
    }
}

} // namespace

QList<LibraryItem> DeclutterGroup::extras() const {
    QList<LibraryItem> extras;
    extras.reserve(m_items.size() - 1);
    for (const LibraryItem &item : m_items) {
        if (item.id() != m_best.id())
            extras.append(item);
    }
    return extras;
}

QList<LibraryItem> DeclutterGroup::preselected() const {
    QList<LibraryItem> out;
    const bool bestHasRaw = m_best.pairing() == Pairing::rawJpeg;
    for (const LibraryItem &item : m_items) {
        if (item.id() == m_best.id())
            continue;
        if (item.pairing() == Pairing::rawJpeg && !bestHasRaw)
            continue;
        if (m_rule == Preselect::samePicture && !item.isVideo() &&
            !(item.picture() && item.picture() == m_best.picture()))
            continue;
        out.append(item);
    }
    return out;
}

LibraryItem pickBest(const QList<LibraryItem> &items) {
    if (items.isEmpty())
        throw std::invalid_argument("pickBest: no items");
    double sharpest = 0;
    for (const LibraryItem &item : items)
        sharpest = std::max(sharpest, orZero(item.sharpness()));
    qsizetype best = 0;
    for (qsizetype i = 1; i < items.size(); ++i) {
        if (ranksBefore(items[i], items[best], sharpest))
            best = i;
    }
    return items[best];
}

QList<QStringList> duplicateSuspects(const QList<LibraryItem> &items) {
    QList<QStringList> out;
    for (const std::vector<qsizetype> &bucket : sharedKeys(items, sieveKey)) {
        QStringList ids;
        ids.reserve(qsizetype(bucket.size()));
        for (const qsizetype i : bucket)
            ids.append(items[i].id());
        out.append(std::move(ids));
    }
    return out;
}

QList<DeclutterGroup> findDuplicates(const QList<LibraryItem> &items) {
    QList<DeclutterGroup> groups;
    for (const std::vector<qsizetype> &positions : sharedKeys(items, duplicateKey)) {
        QList<LibraryItem> bucket;
        bucket.reserve(qsizetype(positions.size()));
        for (const qsizetype i : positions)
            bucket.append(items[i]);
        for (QList<LibraryItem> &part : splitBySharpness(bucket)) {
            if (part.size() < 2)
                continue;
            LibraryItem best = pickBest(part);
            groups.append(DeclutterGroup(std::move(part), std::move(best)));
        }
    }
    sortNewestGroupFirst(groups);
    return groups;
}

QList<DeclutterGroup> findSimilar(const QList<LibraryItem> &items) {
    std::vector<const LibraryItem *> photos;
    for (const LibraryItem &item : items) {
        if (!item.isVideo() && item.hash())
            photos.push_back(&item);
    }
    std::stable_sort(photos.begin(), photos.end(),
                     [](const LibraryItem *a, const LibraryItem *b) { return a->takenAt() < b->takenAt(); });
    const size_t n = photos.size();
    std::vector<std::int64_t> times(n);
    std::vector<std::uint64_t> hashes(n);
    for (size_t i = 0; i < n; ++i) {
        times[i] = photos[i]->takenAt();
        hashes[i] = std::uint64_t(*photos[i]->hash());
    }
    const auto window = std::uint64_t(kDeclutterRules.similarWindow);
    // Sorted by time, the first position within the window of `i` only moves on.
    Forest forest(n);
    std::vector<size_t> close;
    size_t from = 0;
    for (size_t i = 1; i < n; ++i) {
        while (gap(times[from], times[i]) > window)
            ++from;
        closeHashes(hashes.data(), from, i, kDeclutterRules.similarBits, close);
        for (const size_t j : close) {
            if (sameAspect(*photos[i], *photos[j]))
                forest.join(i, j);
        }
    }
    QList<DeclutterGroup> groups = groupsOf(forest, photos, Preselect::samePicture);
    groups.append(findSimilarVideos(items));
    sortNewestGroupFirst(groups);
    return groups;
}

QList<DeclutterGroup> findSimilarVideos(const QList<LibraryItem> &items) {
    std::vector<const LibraryItem *> videos;
    for (const LibraryItem &item : items) {
        if (item.isVideo() && item.frameHashes() && !item.frameHashes()->isEmpty() && item.duration())
            videos.push_back(&item);
    }
    const size_t n = videos.size();
    std::vector<std::int64_t> ms(n);
    std::vector<size_t> byDuration(n);
    for (size_t i = 0; i < n; ++i) {
        ms[i] = durationMs(*videos[i]->duration());
        byDuration[i] = i;
    }
    std::stable_sort(byDuration.begin(), byDuration.end(), [&](size_t a, size_t b) { return ms[a] < ms[b]; });
    // Every pair within the duration tolerance, found by looking back along the
    // durations: the longer one's tolerance stays, the gap only grows.
    Forest forest(n);
    for (size_t k = 1; k < n; ++k) {
        const size_t a = byDuration[k];
        const auto allowed = std::uint64_t(durationToleranceMs(ms[a]));
        for (size_t l = k; l-- > 0;) {
            const size_t b = byDuration[l];
            if (gap(ms[b], ms[a]) > allowed)
                break;
            // The rule's i is the later of the two in input order.
            const size_t i = std::max(a, b), j = std::min(a, b);
            if (!sameAspect(*videos[i], *videos[j]))
                continue;
            const QList<std::int64_t> &fi = *videos[i]->frameHashes();
            const QList<std::int64_t> &fj = *videos[j]->frameHashes();
            const qsizetype frames = std::min(fi.size(), fj.size());
            std::int64_t bits = 0;
            for (qsizetype f = 0; f < frames; ++f)
                bits += differingBits(fi[f], fj[f]);
            if (bits <= std::int64_t(kDeclutterRules.videoFrameBits) * frames)
                forest.join(i, j);
        }
    }
    return groupsOf(forest, videos, Preselect::copies);
}

QList<LibraryItem> findScreenshots(const QList<LibraryItem> &items) {
    QList<LibraryItem> found;
    for (const LibraryItem &item : items) {
        if (item.isScreenshot() && !item.isVideo())
            found.append(item);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const LibraryItem &a, const LibraryItem &b) { return a.takenAt() > b.takenAt(); });
    return found;
}

QList<LibraryItem> findBlurry(const QList<LibraryItem> &items) {
    QList<LibraryItem> found;
    for (const LibraryItem &item : items) {
        if (!item.isVideo() && !item.isScreenshot() && item.sharpness() &&
            *item.sharpness() < kDeclutterRules.blurThreshold)
            found.append(item);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const LibraryItem &a, const LibraryItem &b) { return *a.sharpness() < *b.sharpness(); });
    return found;
}

QList<LibraryItem> findLargeVideos(const QList<LibraryItem> &items) {
    QList<LibraryItem> found;
    for (const LibraryItem &item : items) {
        if (item.isVideo() && orZero(item.bytes()) >= kDeclutterRules.largeVideoBytes)
            found.append(item);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const LibraryItem &a, const LibraryItem &b) { return *a.bytes() > *b.bytes(); });
    return found;
}

} // namespace mv::declutter
