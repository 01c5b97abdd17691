/*
 * Turns the items of a declutter scan into lists of clutter on demand, and gives the screens their
 * texts, selections and byte totals per category. All copies of a result point at one State, where
 * each accessor fills its own list under a once-flag and returns a reference into it. Similar
 * shots are built on the duplicates, and the overall total on both plus the screenshots, so
 * reading a later one pulls in the earlier ones. A result made by withItems keeps a link to its
 * predecessor and reuses those groups, while one made by without starts from nothing. The free
 * functions at the end map a category onto these accessors.
 */
#include "app/services/declutter/declutter_result.h"

#include <mutex>

namespace mv::declutter {

namespace {

// Relies on keys() and values() being parallel: position i in both is the same entry. Entries are
// inserted in their old order, so assets and items filtered with the same ids stay aligned.
template <typename T> T withoutIds(const T &map, const QSet<QString> &ids) {
    T kept;
    kept.reserve(map.size());
    for (qsizetype i = 0; i < map.size(); ++i) {
        if (!ids.contains(map.keys()[i]))
            kept.insert(map.keys()[i], map.values()[i]);
    }
    return kept;
}

std::int64_t bytesOf(const LibraryItem &item) { return item.bytes().value_or(0); }

// `groups` with each member replaced by its item in `items` and the best chosen again.
QList<DeclutterGroup> regrouped(const QList<DeclutterGroup> &groups, const DeclutterResult::ItemMap &items) {
    QList<DeclutterGroup> out;
    out.reserve(groups.size());
    for (const DeclutterGroup &group : groups) {
        QList<LibraryItem> members;
        members.reserve(group.items().size());
        for (const LibraryItem &item : group.items()) {
            // An id missing from the new items keeps its old item, so a group never loses a member
            // here.
            const LibraryItem *now = items.find(item.id());
            members.append(now ? *now : item);
        }
        // Picked while the list is still whole, as the next statement moves it into the group. The
        // groups keep their order too.
        LibraryItem best = pickBest(members);
        out.append(DeclutterGroup(std::move(members), std::move(best), group.rule()));
    }
    return out;
}

// A set, so two results compare equal here whenever the same items are extras, however their
// groups are ordered.
QSet<QString> extrasOf(const QList<DeclutterGroup> &groups) {
    QSet<QString> ids;
    for (const DeclutterGroup &group : groups) {
        for (const LibraryItem &item : group.items()) {
            if (item.id() != group.best().id())
                ids.insert(item.id());
        }
    }
    return ids;
}

} // namespace

// The maps, and each list behind a once-flag of its own: the similar list reads the
// duplicates (a different flag), so no flag is waited for while it is held.
struct DeclutterResult::State {
    AssetMap assets;
    ItemMap items;
    int scanned = 0;
    std::int64_t startedNs = 0;

    // A computation that throws leaves its flag unset, and the next reader runs it again.
    std::once_flag duplicatesOnce, similarOnce, screenshotsOnce, largeVideosOnce, blurryOnce, reclaimableOnce;
    QList<DeclutterGroup> duplicates, similar;
    QList<LibraryItem> screenshots, largeVideos, blurry;
    std::int64_t reclaimable = 0;

    // withItems: the result whose groups these items regroup; dropped once both lists
    // are worked out.
    std::shared_ptr<State> earlier;
    std::mutex earlierMutex;
    // Hands out a reference of its own, so the earlier state outlives the reset while the caller
    // works with it. The reset also ends the chain that repeated withItems calls build up, where
    // each state keeps the one before it alive.
    std::shared_ptr<State> takeEarlier(bool last) {
        std::lock_guard lock(earlierMutex);
        std::shared_ptr<State> e = earlier;
        if (last)
            earlier.reset();
        return e;
    }
};

DeclutterResult::DeclutterResult() : m_state(std::make_shared<State>()) {}

DeclutterResult::DeclutterResult(AssetMap assets, ItemMap items, int scanned, std::int64_t startedNs)
    : m_state(std::make_shared<State>()) {
    m_state->assets = std::move(assets);
    m_state->items = std::move(items);
    m_state->scanned = scanned;
    m_state->startedNs = startedNs;
}

const DeclutterResult::AssetMap &DeclutterResult::assets() const { return m_state->assets; }
const DeclutterResult::ItemMap &DeclutterResult::items() const { return m_state->items; }
int DeclutterResult::scanned() const { return m_state->scanned; }
std::int64_t DeclutterResult::startedNs() const { return m_state->startedNs; }

// Counted anew on each call by walking all items, unlike the lists. A video is not counted even
// without a hash.
int DeclutterResult::unlooked() const {
    int count = 0;
    for (const LibraryItem &item : m_state->items.values()) {
        if (!item.isVideo() && !item.hash())
            ++count;
    }
    return count;
}

const QList<DeclutterGroup> &DeclutterResult::duplicates() const {
    State &s = *m_state;
    std::call_once(s.duplicatesOnce, [&s] {
        // Passes false because similar() still needs the earlier state after this. Reading its
        // duplicates works them out there first if nobody had, which may go further back along the
        // chain.
        if (const std::shared_ptr<State> e = s.takeEarlier(false))
            s.duplicates = regrouped(DeclutterResult(e).duplicates(), s.items);
        else
            s.duplicates = findDuplicates(s.items.values());
    });
    return s.duplicates;
}

const QList<DeclutterGroup> &DeclutterResult::similar() const {
    State &s = *m_state;
    std::call_once(s.similarOnce, [this, &s] {
        // First: the duplicates may still need the earlier result.
        const QList<DeclutterGroup> &copies = duplicates();
        if (const std::shared_ptr<State> e = s.takeEarlier(true)) {
            const DeclutterResult before(e);
            // Similar shots leave out the duplicates' extras: the same extras, the same groups.
            if (extrasOf(before.duplicates()) == extrasOf(copies)) {
                // If the earlier similar list was never read, this call computes it in the earlier
                // state and then regroups it.
                s.similar = regrouped(before.similar(), s.items);
                return;
            }
        }
        // Reached without an earlier result, or when its extras differ. For example, a group of A
        // and B with best A has the extra B; if new sizes make B the best, A is left out instead,
        // and the search has a different input.
        QSet<QString> extras;
        for (const DeclutterGroup &group : copies) {
            for (const LibraryItem &item : group.extras())
                extras.insert(item.id());
        }
        // With nothing to leave out, the item list is passed as it is and the filtered copy is
        // saved.
        if (extras.isEmpty()) {
            s.similar = findSimilar(s.items.values());
            return;
        }
        QList<LibraryItem> input;
        input.reserve(s.items.size() - extras.size());
        for (const LibraryItem &item : s.items.values()) {
            if (!extras.contains(item.id()))
                input.append(item);
        }
        s.similar = findSimilar(input);
    });
    return s.similar;
}

// This list, the large videos and the blurry photos depend on the items alone, never on another
// list or the earlier result, so they can be read in any order.
const QList<LibraryItem> &DeclutterResult::screenshots() const {
    State &s = *m_state;
    std::call_once(s.screenshotsOnce, [&s] { s.screenshots = findScreenshots(s.items.values()); });
    return s.screenshots;
}

const QList<LibraryItem> &DeclutterResult::largeVideos() const {
    State &s = *m_state;
    std::call_once(s.largeVideosOnce, [&s] { s.largeVideos = findLargeVideos(s.items.values()); });
    return s.largeVideos;
}

const QList<LibraryItem> &DeclutterResult::blurry() const {
    State &s = *m_state;
    std::call_once(s.blurryOnce, [&s] { s.blurry = findBlurry(s.items.values()); });
    return s.blurry;
}

std::int64_t DeclutterResult::reclaimableBytes() const {
    State &s = *m_state;
    // Holds its flag while the other lists are worked out, which cannot deadlock as long as none
    // of them reads this total.
    std::call_once(s.reclaimableOnce, [this, &s] {
        QSet<QString> counted;
        std::int64_t total = 0;
        // Categories overlap: a 3 MB screenshot that is also a duplicate extra adds 3 MB here, not
        // 6.
        auto count = [&](const LibraryItem &item) {
            if (!counted.contains(item.id())) {
                counted.insert(item.id());
                total += bytesOf(item);
            }
        };
        for (const QList<DeclutterGroup> *list : {&duplicates(), &similar()}) {
            for (const DeclutterGroup &group : *list) {
                for (const LibraryItem &item : group.extras())
                    count(item);
            }
        }
        for (const LibraryItem &item : screenshots())
            count(item);
        s.reclaimable = total;
    });
    return s.reclaimable;
}

DeclutterResult DeclutterResult::withItems(ItemMap items) const {
    DeclutterResult next(m_state->assets, std::move(items), m_state->scanned, m_state->startedNs);
    // Set without the mutex because no other thread can know the new state yet. No list is
    // computed here; that waits for the first read.
    next.m_state->earlier = m_state;
    return next;
}

// No link to this result is kept, since removing items can change membership: a pair that loses
// one item is no longer a group. The scanned count stays that of the whole scan.
DeclutterResult DeclutterResult::without(const QSet<QString> &ids) const {
    return DeclutterResult(withoutIds(m_state->assets, ids), withoutIds(m_state->items, ids), m_state->scanned,
                           m_state->startedNs);
}

// Item contents are not compared, so a withItems result equals its source even where sizes or the
// chosen best differ. Equality therefore does not show that the lists match.
bool operator==(const DeclutterResult &a, const DeclutterResult &b) {
    return a.scanned() == b.scanned() && a.rules() == b.rules() && a.items().keys() == b.items().keys();
}

QString title(DeclutterCategory category) {
    // Without a default case, compilers can warn when a new category is not handled; the empty
    // return serves only values outside the enum. The next two functions follow the same pattern.
    switch (category) {
    case DeclutterCategory::duplicates:
        return QStringLiteral("Duplicates");
    case DeclutterCategory::similar:
        return QStringLiteral("Similar shots");
    case DeclutterCategory::screenshots:
        return QStringLiteral("Screenshots");
    case DeclutterCategory::largeVideos:
        return QStringLiteral("Large videos");
    case DeclutterCategory::blurry:
        return QStringLiteral("Blurry photos");
    }
    return {};
}

QString description(DeclutterCategory category) {
    switch (category) {
    case DeclutterCategory::duplicates:
        return QStringLiteral("The same photo or video saved more than once");
    case DeclutterCategory::similar:
        return QStringLiteral("Bursts, retakes and copies of the same video — keep the best");
    case DeclutterCategory::screenshots:
        return QStringLiteral("Screen captures you may no longer need");
    case DeclutterCategory::largeVideos:
        // The limit is written out here and does not follow kDeclutterRules.largeVideoBytes.
        return QStringLiteral("Videos over 100 MB, biggest first");
    case DeclutterCategory::blurry:
        return QStringLiteral("Out of focus or shaken, blurriest first");
    }
    return {};
}

QString icon(DeclutterCategory category) {
    switch (category) {
    case DeclutterCategory::duplicates:
        return QStringLiteral("files");
    case DeclutterCategory::similar:
        return QStringLiteral("images");
    case DeclutterCategory::screenshots:
        return QStringLiteral("phone");
    case DeclutterCategory::largeVideos:
        return QStringLiteral("film");
    case DeclutterCategory::blurry:
        return QStringLiteral("droplet-half");
    }
    return {};
}

bool grouped(DeclutterCategory category) {
    return category == DeclutterCategory::duplicates || category == DeclutterCategory::similar;
}

const QList<DeclutterGroup> &groups(DeclutterCategory category, const DeclutterResult &result) {
    // Static, so that the reference returned for an ungrouped category stays valid. The other
    // references live only as long as some copy of the result.
    static const QList<DeclutterGroup> none;
    switch (category) {
    case DeclutterCategory::duplicates:
        return result.duplicates();
    case DeclutterCategory::similar:
        return result.similar();
    default:
        return none;
    }
}

QList<LibraryItem> items(DeclutterCategory category, const DeclutterResult &result) {
    switch (category) {
    case DeclutterCategory::duplicates:
    case DeclutterCategory::similar: {
        // Includes each group's best, so these items are what is shown, not what could be deleted.
        QList<LibraryItem> all;
        for (const DeclutterGroup &group : groups(category, result))
            all.append(group.items());
        return all;
    }
    case DeclutterCategory::screenshots:
        return result.screenshots();
    case DeclutterCategory::largeVideos:
        return result.largeVideos();
    case DeclutterCategory::blurry:
        return result.blurry();
    }
    return {};
}

QSet<QString> preselected(DeclutterCategory category, const DeclutterResult &result) {
    QSet<QString> ids;
    // An ungrouped category yields no groups, so the loop is skipped and the set stays empty.
    for (const DeclutterGroup &group : groups(category, result)) {
        for (const LibraryItem &item : group.preselected())
            ids.insert(item.id());
    }
    return ids;
}

// Counts extras rather than preselected items, so it can exceed the size of the initial selection:
// a similar photo with a different picture is an extra but is not preselected. Overlaps between
// categories are not removed, so these totals can add up to more than reclaimableBytes().
std::int64_t reclaimable(DeclutterCategory category, const DeclutterResult &result) {
    std::int64_t total = 0;
    if (grouped(category)) {
        for (const DeclutterGroup &group : groups(category, result)) {
            for (const LibraryItem &item : group.extras())
                total += bytesOf(item);
        }
        return total;
    }
    for (const LibraryItem &item : items(category, result))
        total += bytesOf(item);
    return total;
}

} // namespace mv::declutter
