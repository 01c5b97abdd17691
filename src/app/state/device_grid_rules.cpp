/*
 * Sorts a device listing into dated groups, applies clicks and drags to a selection, and words the
 * tiles, the action bar and the copy menu. groupEntries splits off the folders, sorts the files by
 * date and cuts them into runs of one day, and GroupingMemo keeps its last answer. The selection
 * functions take an EntrySelection and return a changed one, leaving the caller's as it was. An
 * entry's path is its identity throughout, and the selection's list and path set have to change
 * together.
 */
#include "app/state/device_grid_rules.h"

#include "app/core/format.h"
#include "app/core/platform_texts.h"

#include <QDateTime>
#include <QLocale>

#include <chrono>
#include <cmath>

namespace mv {
namespace {

// Local calendar days, remembering the last day's span: a sorted roll of twenty
// thousand files meets a few hundred days, so few conversions are made.
class DayOf {
public:
    // Answers from the remembered day while the time lies in its span, start included and end
    // excluded. Before the first call the day is invalid, so the first time is always converted.
    QDate operator()(const Timestamp &t) {
        const std::int64_t ms = t.ms();
        if (m_day.isValid() && ms >= m_from && ms < m_to)
            return m_day;
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms);
        m_day = at.date();
        // Both ends are real local midnights, not a start plus 24 hours, since a day on which the
        // clocks change lasts 23 or 25 hours.
        m_from = QDateTime(m_day, QTime(0, 0)).toMSecsSinceEpoch();
        m_to = QDateTime(m_day.addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
        if (!(ms >= m_from && ms < m_to)) { // a day without its midnight (a zone change)
            // The span shrinks to this one millisecond: the day found is still returned, but any
            // other time is converted afresh instead of being matched against wrong bounds.
            m_from = m_to = ms;
            ++m_to;
        }
        return m_day;
    }

private:
    QDate m_day;
    std::int64_t m_from = 0, m_to = 0;
};

} // namespace

// Uses a fresh DayOf for one entry, so nothing is remembered between calls. Loops over many
// entries should share one, as groupEntries does.
std::optional<QDate> groupDay(const ExplorerEntry &entry, MediaOrder order) {
    const std::optional<Timestamp> date = entry.dateFor(order);
    if (!date)
        return std::nullopt;
    return DayOf()(*date);
}

EntryGrouping groupEntries(const QList<ExplorerEntry> &entries, ExploreMode mode, MediaOrder order) {
    // Folders keep the order they came in and belong to no day group; only files are sorted and
    // grouped.
    EntryGrouping g;
    QList<ExplorerEntry> files;
    for (const ExplorerEntry &e : entries) {
        if (e.isDir)
            g.folders.append(e);
        else
            files.append(e);
    }
    // The given order counts in media mode alone; folder mode uses the taken date. Sorting and
    // grouping must use the same date, or one day's files would fall into several groups.
    const MediaOrder by = mode == ExploreMode::media ? order : MediaOrder::taken;
    g.files = sortByDate(std::move(files), by);
    DayOf dayOf;
    for (qsizetype i = 0; i < g.files.size(); ++i) {
        const std::optional<Timestamp> date = g.files[i].dateFor(by);
        // Stays empty for an undated file. Two empty days compare equal, so all undated files
        // share the one group at the end.
        std::optional<QDate> day;
        if (date)
            day = dayOf(*date);
        // Sorted newest first, so a day's files are together; the undated come last.
        if (!g.groups.isEmpty() && g.groups.last().day == day) {
            ++g.groups.last().count;
            continue;
        }
        // Stores the index of the group's first file and a count of 1, which later files of that
        // day raise. Days A, A, B give A from 0 with 2 files and B from 2 with 1.
        g.groups.append(EntryGroup{day, i, 1});
    }
    return g;
}

QString groupTitle(const EntryGroup &group) {
    if (!group.day)
        return QStringLiteral("No date");
    return group.day->toString(QStringLiteral("dd/MM/yyyy"));
}

QString groupCountText(qsizetype n, ExploreMode mode) {
    const bool one = n == 1;
    if (mode == ExploreMode::media)
        return QString::number(n) + (one ? QStringLiteral(" item") : QStringLiteral(" items"));
    return QString::number(n) + (one ? QStringLiteral(" file") : QStringLiteral(" files"));
}

QString folderCountText(const ExplorerEntry &folder) {
    // A folder whose count isn't known gets no text, unlike one known to hold 0.
    if (!folder.count)
        return {};
    return formatCount(*folder.count) + QStringLiteral(" items");
}

// Rebuilds the grouping when any part of the key differs from the last call. The filter isn't
// passed to groupEntries; it serves only as part of the key. The returned reference points at the
// memo's own grouping, which the next rebuild overwrites.
const EntryGrouping &GroupingMemo::get(const QList<ExplorerEntry> &entries, ExploreMode mode, MediaOrder order,
                                       int filter) {
    if (entries.constData() != m_data || entries.size() != m_size || mode != m_mode || order != m_order ||
        filter != m_filter) {
        m_grouping = groupEntries(entries, mode, order);
        m_data = entries.constData();
        m_size = entries.size();
        m_mode = mode;
        m_order = order;
        m_filter = filter;
        ++m_builds;
    }
    return m_grouping;
}

FileFaceText fileFaceFor(const QString &name) {
    // The last dot counts: "trip.edit.jpeg" gives the extension "JPEG" and the name "trip.edit".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot at position 0, as in ".hidden", starts a name and not an extension, so the whole name
    // is kept. No dot at all gives -1 and ends the same way.
    if (dot >= 1) {
        // Cut to six characters, so a long extension stays short on the tile.
        const QString extension = name.mid(dot + 1).toUpper().left(6);
        // "name." has nothing after its dot: no extension to show.
        return FileFaceText{extension.isEmpty() ? QStringLiteral("FILE") : extension, name.left(dot)};
    }
    return FileFaceText{QStringLiteral("FILE"), name};
}

void EntrySelection::add(const ExplorerEntry &entry) {
    // A path already chosen is skipped, so overlapping ranges and repeated drag hits don't list an
    // entry twice.
    if (paths.contains(entry.path))
        return;
    paths.insert(entry.path);
    entries.append(entry);
}

void EntrySelection::remove(const ExplorerEntry &entry) {
    // Removing from the set tells whether the entry was chosen, which saves a pass over the list
    // when it wasn't.
    if (!paths.remove(entry.path))
        return;
    entries.removeIf([&](const ExplorerEntry &e) { return e.path == entry.path; });
}

void EntrySelection::clear() {
    entries.clear();
    paths.clear();
}

EntrySelection toggled(EntrySelection s, const ExplorerEntry &entry, bool shift, const QList<ExplorerEntry> &display) {
    // A range needs an anchor on another entry. Shift without one, or on the anchor itself, acts
    // as a plain click.
    if (shift && s.anchor && *s.anchor != entry.path) {
        qsizetype from = -1, to = -1;
        for (qsizetype i = 0; i < display.size() && (from < 0 || to < 0); ++i) {
            if (display[i].path == *s.anchor)
                from = i;
            if (display[i].path == entry.path)
                to = i;
        }
        // Works in both directions: an anchor at 5 and a click at 2 add entries 2 to 5. If either
        // is no longer on display, the click falls through to a plain toggle.
        if (from >= 0 && to >= 0) {
            for (qsizetype i = std::min(from, to); i <= std::max(from, to); ++i)
                s.add(display[i]);
            // The anchor stays put, so the next shift click measures from the same start. A range
            // only adds; what an earlier, longer one chose remains.
            return s;
        }
    }
    if (s.contains(entry))
        s.remove(entry);
    else
        s.add(entry);
    // The anchor moves to the clicked entry even when the click took it out of the selection.
    s.anchor = entry.path;
    return s;
}

EntrySelection toggledAll(EntrySelection s, const QList<ExplorerEntry> &group) {
    // Has to be settled before the loop, which changes the selection it looks at. A partly chosen
    // group is filled up first and cleared by the next call.
    const bool all = std::all_of(group.cbegin(), group.cend(), [&](const ExplorerEntry &e) { return s.contains(e); });
    for (const ExplorerEntry &e : group) {
        if (all)
            s.remove(e);
        else
            s.add(e);
    }
    return s;
}

EntrySelection withHits(const EntrySelection &base, const QList<ExplorerEntry> &hits) {
    // Starts again from the base on each call, so entries a shrinking drag no longer touches fall
    // out of the result.
    EntrySelection s = base;
    for (const ExplorerEntry &e : hits)
        s.add(e);
    return s;
}

QList<ExplorerEntry> chosenEntries(const EntrySelection &selection, const QList<ExplorerEntry> &shown) {
    // Nothing selected stands for everything shown, which matches the "Copy all to…" label from
    // actionBarTexts.
    return selection.isEmpty() ? shown : selection.entries;
}

BrowserKey browserKeyRule(int key, Qt::KeyboardModifiers modifiers, bool selectionEmpty, bool listingComplete) {
    // Escape is taken only while there is something to clear; otherwise it is reported as not
    // handled, so the caller can use it for something else.
    if (key == Qt::Key_Escape && !selectionEmpty)
        return BrowserKey::clearSelection;
    // Waits for the complete listing, as selecting earlier would catch only a part. Further
    // modifiers held along with Control don't prevent it.
    if (key == Qt::Key_A && (modifiers & Qt::ControlModifier) && listingComplete)
        return BrowserKey::selectAll;
    return BrowserKey::notHandled;
}

// Gives a negative step near the top, a positive one near the bottom and 0 between. The step grows
// with depth: 30 into a band gives 10, and a pointer beyond the edge gives more, as there is no
// upper limit.
double autoScrollStep(double y, double height) {
    if (y < kAutoScrollBand)
        return -(kAutoScrollBand - y) / 3;
    if (y > height - kAutoScrollBand)
        return (y - (height - kAutoScrollBand)) / 3;
    return 0;
}

ActionBarTexts actionBarTexts(qsizetype total, qsizetype selected, const QString &noun) {
    ActionBarTexts t;
    // The noun must come in the singular and form its plural with a plain "s". The total picks the
    // form, not the number selected.
    const QString nouns = total == 1 ? noun : noun + QLatin1Char('s');
    if (selected == 0) {
        t.headline = QStringLiteral("Nothing selected");
        // Both values go in with a single arg() call, so a percent sign inside the noun isn't
        // taken for a placeholder.
        t.detail = QStringLiteral("Copy sends all %1 %2 · click or drag to pick").arg(formatCount(total), nouns);
        t.copyLabel = QStringLiteral("Copy all to…");
    } else {
        t.headline = formatCount(selected) + QStringLiteral(" selected");
        t.detail = QStringLiteral("of %1 %2").arg(formatCount(total), nouns) +
                   platform_texts::kSelectionKeys.toString();
        t.copyLabel = QStringLiteral("Copy %1 to…").arg(formatCount(selected));
    }
    return t;
}

QString durationText(const ExplorerEntry &entry) {
    // Written as "not greater than 0" so that a NaN duration is turned away too; a test for "0 or
    // less" would let it through.
    if (!entry.duration || !(*entry.duration > 0))
        return {};
    // The duration is in seconds with a fraction; rounding to milliseconds turns 12.3456 into
    // 12346 ms.
    const auto ms = std::chrono::milliseconds(std::llround(*entry.duration * 1000));
    return formatDuration(std::chrono::duration_cast<std::chrono::microseconds>(ms));
}

QString previewFacts(const ExplorerEntry &entry) {
    QStringList parts;
    if (entry.size)
        parts << formatBytes(*entry.size);
    if (entry.width && entry.height)
        parts << QStringLiteral("%1 × %2").arg(*entry.width).arg(*entry.height);
    if (const QString duration = durationText(entry); !duration.isEmpty())
        parts << duration;
    // The creation time is preferred, and the modification time fills in when there is none. With
    // neither, the date is left out.
    const std::optional<Timestamp> date = entry.created ? entry.created : entry.modified;
    if (date)
        parts << QLocale::c().toString(QDateTime::fromMSecsSinceEpoch(date->ms()), QStringLiteral("d MMM yyyy, HH:mm"));
    return parts.join(QStringLiteral(" · "));
}

namespace {

// Fills what drive, peer and phone rows have in common. The start path and card mark keep their
// defaults, and the drive branch sets them afterwards.
CopyMenuRow sourceRow(CopyRowKind kind, const ExplorerSource &source, const QString &detail, bool enabled) {
    CopyMenuRow row;
    row.kind = kind;
    row.title = source.name;
    row.detail = detail;
    row.enabled = enabled;
    row.sourceId = source.id;
    return row;
}

} // namespace

// Builds the menu from top to bottom: a folder here, the other drives, a divider, peers, phones,
// and a last row for a device nearby. The source being browsed is left out, so a copy isn't
// offered back to where it comes from.
QList<CopyMenuRow> copyMenuRows(const QString &browsedId, const QList<ExplorerSource> &live,
                                const QList<ExplorerSource> &saved, bool airDropAvailable) {
    QList<CopyMenuRow> rows;
    const QString airDropLine = airDropAvailable ? QStringLiteral("Over AirDrop, into its Photos library")
                                                 : platform_texts::kAirDropUnavailable.toString();
    CopyMenuRow folder;
    folder.kind = CopyRowKind::folder;
    folder.title = platform_texts::kCopyToFolderHere.toString();
    rows.append(folder);
    for (const ExplorerSource &s : live) {
        if (s.kind != SourceKind::volume || s.id == QLatin1String("vol:~") || s.id == browsedId)
            continue;
        CopyMenuRow drive = sourceRow(CopyRowKind::drive, s, QStringLiteral("Choose a folder on this drive"), true);
        // Drops the four characters of "vol:" from the id and leaves the path: "vol:/mnt/a"
        // becomes "/mnt/a".
        drive.startPath = s.id.mid(4);
        // Cards are told apart by the start of the source's detail text, so rewording that text
        // changes this flag.
        drive.card = s.detail.startsWith(QLatin1String("Card"));
        rows.append(drive);
    }
    rows.append(CopyMenuRow{CopyRowKind::divider, {}, {}, false, {}, {}, false});
    // Names already given a row. Peers are entered before the phones are looked at, so a phone
    // with a peer's name gets no second row.
    QSet<QString> names;
    for (const ExplorerSource &s : live) {
        if (s.kind != SourceKind::peer || s.id == browsedId)
            continue;
        rows.append(sourceRow(CopyRowKind::peer, s, QStringLiteral("Into its Receive inbox"), true));
        names.insert(s.name);
    }
    bool anyPhone = false;
    // Live sources come first, so a phone that is both live and saved gets its row from the live
    // one.
    for (const QList<ExplorerSource> *list : {&live, &saved}) {
        for (const ExplorerSource &s : *list) {
            if (!s.isPhone || (s.kind != SourceKind::camera && s.kind != SourceKind::wifiOnly) ||
                s.id == browsedId || names.contains(s.name))
                continue;
            names.insert(s.name); // one row per name
            rows.append(sourceRow(CopyRowKind::phone, s, airDropLine, airDropAvailable));
            anyPhone = true;
        }
    }
    CopyMenuRow nearby;
    nearby.kind = CopyRowKind::nearby;
    // The wording depends on the rows above: "Another" makes sense only after a phone has been
    // listed.
    nearby.title = anyPhone ? QStringLiteral("Another iPhone or iPad nearby") : QStringLiteral("An iPhone or iPad nearby");
    nearby.detail = airDropLine;
    nearby.enabled = airDropAvailable;
    rows.append(nearby);
    return rows;
}

} // namespace mv
