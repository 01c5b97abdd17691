#pragma once

// What the device browser's grid and its actions decide, apart from any screen:
// the folders and day groups of a listing, the face of a file without a thumbnail,
// how taps, ranges, group headers, keys and the marquee change the selection, how
// fast the marquee scrolls at an edge, the action bar's texts and the copy menu's rows.

#include "app/services/explorer/explorer_entry.h"
#include "app/services/explorer/explorer_source.h"

#include <QDate>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace mv {

// One day of files in display order: `count` files from `first` in the files list.
struct EntryGroup {
    std::optional<QDate> day; // none: the files without any date
    qsizetype first = 0;
    qsizetype count = 0;
    friend bool operator==(const EntryGroup &, const EntryGroup &) = default;
};

// Entries in an order of their own without copying them: positions into a shared
// list, or the list's own order when it already is the order wanted. Twenty thousand
// entries are reordered by moving numbers, not entries (each a dozen fields and two
// strings).
class EntryOrder {
public:
    EntryOrder() = default;
    // The list in its own order.
    EntryOrder(QList<ExplorerEntry> entries) : m_entries(std::move(entries)) {} // NOLINT: implicit on purpose
    // `positions`: each entry of `entries` once, in the order wanted.
    EntryOrder(QList<ExplorerEntry> entries, QList<qsizetype> positions)
        : m_entries(std::move(entries)), m_positions(std::move(positions)) {}

    qsizetype size() const { return m_positions.isEmpty() ? m_entries.size() : m_positions.size(); }
    bool isEmpty() const { return size() == 0; }
    const ExplorerEntry &operator[](qsizetype i) const {
        return m_positions.isEmpty() ? m_entries[i] : m_entries[m_positions[i]];
    }
    const ExplorerEntry &first() const { return (*this)[0]; }
    // `count` entries from `from` (to the end when negative), copied into a list.
    QList<ExplorerEntry> mid(qsizetype from, qsizetype count = -1) const;
    QList<ExplorerEntry> toList() const { return mid(0); }
    // The list the entries are read from, and whether it is read in its own order.
    const QList<ExplorerEntry> &entries() const { return m_entries; }
    bool inListOrder() const { return m_positions.isEmpty(); }

private:
    QList<ExplorerEntry> m_entries;
    QList<qsizetype> m_positions; // empty: the list's own order
};

struct EntryGrouping {
    // The display order over the listing: the folders in listing order, then the
    // files newest first, undated last.
    EntryOrder display;
    qsizetype folderCount = 0;
    QList<EntryGroup> groups; // `first` counts among the files
    QList<ExplorerEntry> folders() const { return display.mid(0, folderCount); }
    QList<ExplorerEntry> files() const { return display.mid(folderCount); }
    QList<ExplorerEntry> visible() const { return display.toList(); }
};

// Folders first; files sorted by `order` in media mode and by the date taken in
// folders mode, grouped by calendar day (local time) of their grouping date.
EntryGrouping groupEntries(const QList<ExplorerEntry> &entries, ExploreMode mode, MediaOrder order);

// The grouping date: added when the order is by date added and it is known, else
// taken, else modified.
std::optional<QDate> groupDay(const ExplorerEntry &entry, MediaOrder order);

// "dd/MM/yyyy", or "No date".
QString groupTitle(const EntryGroup &group);
// "1 item", "2 items" in media mode; "1 file", "2 files" in folders mode.
QString groupCountText(qsizetype n, ExploreMode mode);
// Under a folder's name: "1 items", "1,204 items"; empty when the count is unknown.
QString folderCountText(const ExplorerEntry &folder);

// The grouping of the last listing asked for, made again only when the listing (the
// same shared list), the mode, the order or the filter changes.
class GroupingMemo {
public:
    const EntryGrouping &get(const QList<ExplorerEntry> &entries, ExploreMode mode, MediaOrder order, int filter);
    int builds() const { return m_builds; }

private:
    // Held, so that its storage cannot be freed and reused by another listing.
    QList<ExplorerEntry> m_entries;
    bool m_built = false;
    ExploreMode m_mode = ExploreMode::media;
    MediaOrder m_order = MediaOrder::taken;
    int m_filter = -1;
    int m_builds = 0;
    EntryGrouping m_grouping;
};

// The face of a file without a picture: its extension over its base name.
struct FileFaceText {
    QString extension; // in capitals, at most 6 characters; "FILE" when there is none
    QString base;
    friend bool operator==(const FileFaceText &, const FileFaceText &) = default;
};
FileFaceText fileFaceFor(const QString &name);

// The chosen entries, in the order they joined, and the anchor of shift ranges.
struct EntrySelection {
    QList<ExplorerEntry> entries;
    QSet<QString> paths;
    std::optional<QString> anchor; // a path

    bool contains(const ExplorerEntry &entry) const { return paths.contains(entry.path); }
    bool isEmpty() const { return entries.isEmpty(); }
    qsizetype size() const { return entries.size(); }
    void add(const ExplorerEntry &entry);
    void remove(const ExplorerEntry &entry);
    void clear();
};

// A tap on an entry (a file tile, a folder's mark). With shift, an anchor that is
// another entry and both shown, the run between them joins; otherwise the entry
// toggles and becomes the anchor.
EntrySelection toggled(EntrySelection selection, const ExplorerEntry &entry, bool shift,
                       const EntryOrder &display);
// A group header: all leave when all are chosen, else all join.
EntrySelection toggledAll(EntrySelection selection, const QList<ExplorerEntry> &group);
// The marquee's selection: the base, then the hits not in it.
EntrySelection withHits(const EntrySelection &base, const QList<ExplorerEntry> &hits);
// What "Ingest…" and the copy menu act on: the selection in join order, else every
// entry shown.
QList<ExplorerEntry> chosenEntries(const EntrySelection &selection, const QList<ExplorerEntry> &shown);

enum class BrowserKey { notHandled, clearSelection, selectAll };
// Esc with a selection clears it; Ctrl+A once the listing is complete chooses all.
BrowserKey browserKeyRule(int key, Qt::KeyboardModifiers modifiers, bool selectionEmpty, bool listingComplete);

// The marquee starts once the pointer is this far from where it went down.
inline constexpr double kMarqueeThreshold = 6;
// The band at the top and bottom of the grid where a held marquee scrolls.
inline constexpr double kAutoScrollBand = 48;
// The scroll step of one 16 ms tick with the pointer at `y` in a grid `height` high.
double autoScrollStep(double y, double height);

struct ActionBarTexts {
    QString headline; // "Nothing selected" or "3 selected"
    QString detail;
    QString copyLabel;
};
// `noun`: "item" in media mode, "file" in folders mode.
ActionBarTexts actionBarTexts(qsizetype total, qsizetype selected, const QString &noun);

// The preview's line under the name: size, dimensions, duration and date, each when
// known, joined by " · "; the date taken (else modified) as "d MMM yyyy, HH:mm".
QString previewFacts(const ExplorerEntry &entry);
// A video's duration for its tile and the preview: rounded to whole milliseconds;
// empty when none or 0.
QString durationText(const ExplorerEntry &entry);

enum class CopyRowKind { folder, drive, divider, peer, phone, nearby };
struct CopyMenuRow {
    CopyRowKind kind = CopyRowKind::folder;
    QString title;
    QString detail;
    bool enabled = true;
    QString sourceId;  // drive, peer and phone rows
    QString startPath; // drive rows: the drive's folder
    bool card = false; // a drive whose detail begins with "Card"
    friend bool operator==(const CopyMenuRow &, const CopyMenuRow &) = default;
};
// The copy menu of the browsed source over the live and remembered sources.
QList<CopyMenuRow> copyMenuRows(const QString &browsedId, const QList<ExplorerSource> &live,
                                const QList<ExplorerSource> &saved, bool airDropAvailable);

} // namespace mv
