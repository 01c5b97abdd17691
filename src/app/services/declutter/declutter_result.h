#pragma once

// The outcome of a declutter scan: the assets and items it read, and the categories
// the rules make of them. Each list is worked out the first time it is read, once,
// on whichever thread reads it first; a result may be read from any thread, so it can
// be warmed on a worker. Copies share the lists.

#include "app/services/declutter/declutter_rules.h"
#include "app/services/declutter/library_item.h"
#include "photolib/asset.h"

#include <QList>
#include <QSet>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>

namespace mv::declutter {

class DeclutterResult {
public:
    using AssetMap = IdMap<photolib::AssetPtr>;
    using ItemMap = IdMap<LibraryItem>;

    // No assets, no items, none scanned.
    DeclutterResult();
    // `assets` and `items` have the same ids in the same (library) order; `scanned`
    // counts the assets read, those marked not clutter included. `startedNs` is when the
    // scan began (ns since the epoch, on the clock file times are kept by; 0: unknown):
    // a file changed later is not the one the scan looked at.
    DeclutterResult(AssetMap assets, ItemMap items, int scanned, std::int64_t startedNs = 0);

    const AssetMap &assets() const;
    const ItemMap &items() const;
    const DeclutterRules &rules() const { return kDeclutterRules; }
    int scanned() const;
    // The photos the analysis could not look at (no fingerprint: a damaged or
    // unreadable file, or one whose analysis failed this time). They are in no
    // category but Duplicates, where only an exact copy of their bytes can put them.
    int unlooked() const;
    std::int64_t startedNs() const;

    // From all items.
    const QList<DeclutterGroup> &duplicates() const;
    // From all items but the extras of the duplicate groups.
    const QList<DeclutterGroup> &similar() const;
    const QList<LibraryItem> &screenshots() const;
    const QList<LibraryItem> &largeVideos() const;
    const QList<LibraryItem> &blurry() const;
    // The bytes of the duplicate extras, the similar extras and the screenshots, each
    // item counted once; a missing size counts as 0.
    std::int64_t reclaimableBytes() const;

    // The same result without the assets and items of `ids`; its lists are worked out
    // afresh.
    DeclutterResult without(const QSet<QString> &ids) const;
    // The same result with `items` in place of its items: the same ids in the same
    // order, differing at most in bytes, pairing, face quality, damage and picture,
    // which the rules use only to choose a group's best and what it preselects. Its groups keep their members and choose their
    // best again (the similar groups are worked out afresh when that changes the
    // duplicates' extras, which similar shots leave out); the other lists are worked
    // out afresh. The lists are those a result made from the same items would have.
    DeclutterResult withItems(ItemMap items) const;

    // Equal when scanned, rules and items (ids, in order) are.
    friend bool operator==(const DeclutterResult &a, const DeclutterResult &b);

private:
    struct State;
    explicit DeclutterResult(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

// The declutter categories, in the order the screens show them.
enum class DeclutterCategory { duplicates, similar, screenshots, largeVideos, blurry };
inline constexpr std::array<DeclutterCategory, 5> kDeclutterCategories{
    DeclutterCategory::duplicates, DeclutterCategory::similar, DeclutterCategory::screenshots,
    DeclutterCategory::largeVideos, DeclutterCategory::blurry};

QString title(DeclutterCategory category);
QString description(DeclutterCategory category);
// A bootstrap-icons name.
QString icon(DeclutterCategory category);
// Whether the category is made of groups (duplicates and similar shots).
bool grouped(DeclutterCategory category);
// The result's duplicates or similar groups; empty for the other categories.
const QList<DeclutterGroup> &groups(DeclutterCategory category, const DeclutterResult &result);
// A grouped category's items of all its groups in group order; otherwise its list.
QList<LibraryItem> items(DeclutterCategory category, const DeclutterResult &result);
// The ids of every group's preselected members for a grouped category; otherwise none.
QSet<QString> preselected(DeclutterCategory category, const DeclutterResult &result);
// The bytes of every group's extras for a grouped category, otherwise of its items;
// a missing size counts as 0.
std::int64_t reclaimable(DeclutterCategory category, const DeclutterResult &result);

} // namespace mv::declutter
