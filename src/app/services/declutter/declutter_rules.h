#pragma once

// The declutter grouping rules: duplicates, similar photos and videos, screenshots,
// large videos and blurry photos, and the pick of the one item of a group to keep.
// Pure functions of a collection of items, safe on any thread. Orders that the
// rules leave equal keep the input order.

#include "app/services/declutter/library_item.h"

#include <QList>

#include <cstdint>

namespace mv::declutter {

// The thresholds of the rules. One constant instance serves every result.
struct DeclutterRules {
    int similarBits = 8;                      // similar photos: most differing hash bits
    std::int64_t similarWindow = 600;         // similar photos: largest gap in creation time, seconds
    double aspectTolerance = 0.1;             // largest aspect difference, a share of the first item's
    double blurThreshold = 80.0;              // blurry: sharpness below this
    std::int64_t largeVideoBytes = 104'857'600; // large videos: at least this many bytes (100 MiB)
    int videoFrameBits = 6;                   // similar videos: most differing bits per frame, on average
    double faceMargin = 0.05;                 // best pick: smallest face-quality difference that counts

    friend bool operator==(const DeclutterRules &, const DeclutterRules &) = default;
};
inline constexpr DeclutterRules kDeclutterRules{};

// How a group's members other than its best come to be preselected for deletion.
// copies: the group's members hold one picture (duplicates) or are alike by the
// rules (videos), so each may go. samePicture: a photo goes only when it holds the
// best's picture (equal LibraryItem::picture); a look-alike that is a different shot,
// or one never compared, is shown and left for the user to choose.
enum class Preselect { copies, samePicture };

// Two or more items that hold the same picture or shot, and the one to keep.
class DeclutterGroup {
public:
    DeclutterGroup(QList<LibraryItem> items, LibraryItem best, Preselect rule = Preselect::copies)
        : m_items(std::move(items)), m_best(std::move(best)), m_rule(rule) {}

    const QList<LibraryItem> &items() const { return m_items; }
    const LibraryItem &best() const { return m_best; }
    Preselect rule() const { return m_rule; }
    // The items other than the best (by id), in list order.
    QList<LibraryItem> extras() const;
    // The extras a delete takes unless the user says otherwise, in list order: never a
    // RAW+JPEG pair against a best without a RAW, and under samePicture only the photos
    // that hold the best's picture.
    QList<LibraryItem> preselected() const;

    friend bool operator==(const DeclutterGroup &, const DeclutterGroup &) = default;

private:
    QList<LibraryItem> m_items;
    LibraryItem m_best;
    Preselect m_rule = Preselect::copies;
};

// Items whose key (photos: hash and displayed size; videos: frame hashes, size and
// duration) is equal and that the scan confirmed hold the same picture (equal
// sameAs), split where one copy is much less sharp than another; newest group first.
// An item without sameAs is in no duplicate group; a photo without a fingerprint (one
// the analysis could not look at) is grouped by its sameAs alone, which the scan gives
// it only for the same bytes.
QList<DeclutterGroup> findDuplicates(const QList<LibraryItem> &items);
// The ids of the items that share a key with another, by key in first-seen order,
// each list in input order: the pairs the scan confirms (or not) before they may be
// duplicates.
QList<QStringList> duplicateSuspects(const QList<LibraryItem> &items);
// Photos close in time, hash and aspect, chained, followed by the similar videos;
// newest group first.
QList<DeclutterGroup> findSimilar(const QList<LibraryItem> &items);
// Videos alike in duration, aspect and frame hashes, in the order of their first
// member; members in input order.
QList<DeclutterGroup> findSimilarVideos(const QList<LibraryItem> &items);
// Screenshots that are not videos, newest first.
QList<LibraryItem> findScreenshots(const QList<LibraryItem> &items);
// Photos (not screenshots) whose sharpness is below the blur threshold, blurriest first.
QList<LibraryItem> findBlurry(const QList<LibraryItem> &items);
// Videos of at least largeVideoBytes, largest first; a video without a size never qualifies.
QList<LibraryItem> findLargeVideos(const QList<LibraryItem> &items);

// The item of a group to keep. The first item stands until a later one comes first
// by these rules, taken in order: one that decodes clean over one with corrupt data; a
// RAW+JPEG pair over a single file; a favourite; the larger pixel area; with both face
// qualities known and at least faceMargin apart, the higher; sharpness, where a member
// counts as sharp when within a tenth of the group's sharpest (closer values are
// compression noise), and the sharp ones are equal; the larger size; the earlier
// capture; the older file (modification time, then inode change time; unknown counts
// as newest); a name without a copy suffix (" (1)", " copy", "-copy"); the shorter
// path; the smaller id. The face rule is not transitive, so the pass settles its
// cycles by list order; without it the pick does not depend on the order.
// `items` must not be empty.
LibraryItem pickBest(const QList<LibraryItem> &items);

} // namespace mv::declutter
