/*
 * Works out what the device browser's grid shows: day groups, selection changes, key and scroll
 * rules, and the texts of tiles, action bar and copy menu. The functions take plain values and
 * return new ones, so the caller holds the state. Grouping sorts small keys and yields positions
 * into the listing, and the selection rules walk that same display order for shift ranges. An
 * EntrySelection keeps a list in joining order beside a set of paths, and the two must change
 * together.
 */
#include "app/state/devices/device_grid_rules.h"

#include "app/core/format.h"
#include "app/core/platform_texts.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <vector>

namespace mv {
namespace {

// Local calendar days, remembering the last day's span: a sorted roll of twenty
// thousand files meets a few hundred days, so few conversions are made. The zone is
// read once per DayOf; each conversion is then a plain localtime_r (Qt's own looks
// the zone file up again on every call, several microseconds each).
class DayOf {
public:
    // localtime_r is not required to read the zone itself, so tzset has to run before the first
    // conversion.
    DayOf() { tzset(); }

    // Answers from the remembered span when `t` falls inside it, otherwise converts and remembers
    // a new one. The span is half-open: `m_to` already belongs to the next day.
    QDate operator()(const Timestamp &t) {
        const std::int64_t ms = t.ms();
        if (m_day.isValid() && ms >= m_from && ms < m_to)
            return m_day;
        // Rounds down, also before 1970: -1 ms gives -((1 + 999) / 1000) = -1, where plain
        // division would give second 0 and so possibly the wrong day.
        const std::int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
        std::tm local{};
        if (!localOf(seconds, local)) {
            m_day = QDateTime::fromMSecsSinceEpoch(ms).date();
            m_from = ms;
            m_to = ms + 1;
            return m_day;
        }
        m_day = QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
        // The day taken as the 24 hours from its midnight, kept only when both ends
        // fall on it (a zone change that day: this instant alone).
        const std::int64_t midnight = seconds - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
        std::tm first{}, last{};
        // On a 23-hour day the last second lands on the next date and fails. On a 25-hour day, an
        // instant after the clocks went back gets 01:00 as its supposed midnight, which the hour
        // test rejects.
        if (localOf(midnight, first) && localOf(midnight + 86399, last) && sameDay(first, local) &&
            sameDay(last, local) && first.tm_hour == 0 && first.tm_min == 0 && first.tm_sec == 0) {
            m_from = midnight * 1000;
            m_to = (midnight + 86400) * 1000;
        } else {
            m_from = ms;
            m_to = ms + 1;
        }
        return m_day;
    }

private:
    static bool localOf(std::int64_t seconds, std::tm &out) {
        const std::time_t at = static_cast<std::time_t>(seconds);
        return localtime_r(&at, &out) != nullptr;
    }
    static bool sameDay(const std::tm &a, const std::tm &b) {
        return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
    }
    QDate m_day;
    std::int64_t m_from = 0, m_to = 0;
};

} // namespace

// Builds a new DayOf, and so reads the zone, at each call. For a whole list share one, as
// groupEntries does.
std::optional<QDate> groupDay(const ExplorerEntry &entry, MediaOrder order) {
    const std::optional<Timestamp> date = entry.dateFor(order);
    if (!date)
        return std::nullopt;
    return DayOf()(*date);
}

// A negative `count` means up to the end, and a range past the end is cut: with 10 entries, mid(8,
// 5) gives the last 2. Without positions the listing itself is the display order, so it is sliced
// directly.
QList<ExplorerEntry> EntryOrder::mid(qsizetype from, qsizetype count) const {
    const qsizetype n = size();
    from = std::clamp<qsizetype>(from, 0, n);
    const qsizetype to = count < 0 ? n : std::min(n, from + count);
    if (m_positions.isEmpty())
        return m_entries.mid(from, to - from);
    QList<ExplorerEntry> out;
    out.reserve(to - from);
    for (qsizetype i = from; i < to; ++i)
        out.append(m_entries[m_positions[i]]);
    return out;
}

// Outside the media roll `order` has no effect: files are always sorted by the date taken. Folders
// go ahead of the files and belong to no group.
EntryGrouping groupEntries(const QList<ExplorerEntry> &entries, ExploreMode mode, MediaOrder order) {
    const MediaOrder by = mode == ExploreMode::media ? order : MediaOrder::taken;
    // The files' dates and places are sorted, not the entries: the display order is
    // kept as positions into the listing, which is shared.
    struct Key {
        std::int64_t us;
        bool dated;
        qsizetype index;
    };
    std::vector<Key> keys;
    keys.reserve(static_cast<std::size_t>(entries.size()));
    QList<qsizetype> folders;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const ExplorerEntry &e = entries[i];
        if (e.isDir) {
            folders.append(i);
            continue;
        }
        const std::optional<Timestamp> date = e.dateFor(by);
        // Undated files share the value 0, so they tie and keep the listing's order. The flag
        // keeps them apart from a file really dated at the epoch.
        keys.push_back(Key{date ? date->us : 0, date.has_value(), i});
    }
    // Newest first, the undated last, ties in listing order. A roll comes newest first
    // already, and many folders list in the order their files were made.
    const auto before = [](const Key &a, const Key &b) { return a.dated != b.dated ? a.dated : a.us > b.us; };
    const bool inOrder = std::is_sorted(keys.cbegin(), keys.cend(), before);
    const auto after = [&before](const Key &a, const Key &b) { return before(b, a); };
    if (!inOrder && std::is_sorted(keys.cbegin(), keys.cend(), after)) {
        // Oldest first, as cameras name their files: turned round, and each run of
        // equal dates turned back so that ties keep the listing's order.
        std::reverse(keys.begin(), keys.end());
        // With dates 1, 1, 2 at places 0, 1, 2 the reversal gives places 2, 1, 0. Turning the run
        // of equal dates back gives 2, 0, 1, just what the stable sort would return.
        for (auto run = keys.begin(); run != keys.end();) {
            auto end = run + 1;
            while (end != keys.end() && !before(*run, *end))
                ++end;
            std::reverse(run, end);
            run = end;
        }
    } else if (!inOrder) {
        std::stable_sort(keys.begin(), keys.end(), before);
    }

    EntryGrouping g;
    g.folderCount = folders.size();
    // Folders listed ahead of the files (as a folder is listed) and files already
    // newest first: the listing is the display order itself.
    const bool foldersFirst = folders.isEmpty() || folders.last() == folders.size() - 1;
    if (inOrder && foldersFirst) {
        g.display = EntryOrder(entries);
    } else {
        // Takes over the folders' places and leaves `folders` unusable, which is why the count was
        // read above.
        QList<qsizetype> positions = std::move(folders);
        positions.reserve(entries.size());
        for (const Key &k : keys)
            positions.append(k.index);
        g.display = EntryOrder(entries, std::move(positions));
    }
    // Sorted newest first, so a day's files are together; the undated come last.
    DayOf dayOf;
    for (qsizetype i = 0; i < static_cast<qsizetype>(keys.size()); ++i) {
        const Key &k = keys[static_cast<std::size_t>(i)];
        std::optional<QDate> day;
        if (k.dated)
            day = dayOf(Timestamp::fromUs(k.us));
        // Two empty days compare equal, so all undated files gather in one closing group.
        if (!g.groups.isEmpty() && g.groups.last().day == day) {
            ++g.groups.last().count;
            continue;
        }
        // `i` counts files only. With 3 folders ahead, the first group starts at 0 although its
        // first file stands at display position 3.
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
    if (!folder.count)
        return {};
    return formatCount(*folder.count) + QStringLiteral(" items");
}

// Rebuilds only when an input changed. The returned reference is to the memo's own grouping, so
// its content changes with the next rebuild.
const EntryGrouping &GroupingMemo::get(const QList<ExplorerEntry> &entries, ExploreMode mode, MediaOrder order,
                                       int filter) {
    // Comparing the data address avoids comparing entries. It can be relied on because `m_entries`
    // shares the list's buffer: the address cannot be reused meanwhile, and a caller that modifies
    // its list detaches to another one.
    if (!m_built || entries.constData() != m_entries.constData() || entries.size() != m_entries.size() ||
        mode != m_mode || order != m_order || filter != m_filter) {
        m_grouping = groupEntries(entries, mode, order);
        m_entries = entries;
        m_built = true;
        m_mode = mode;
        m_order = order;
        m_filter = filter;
        ++m_builds;
    }
    return m_grouping;
}

FileFaceText fileFaceFor(const QString &name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot in first place starts a hidden name, not an extension: ".profile" shows as FILE with
    // its full name. Only the last dot counts, so "a.tar.gz" gives GZ and "a.tar".
    if (dot >= 1) {
        const QString extension = name.mid(dot + 1).toUpper().left(6);
        // "name." has nothing after its dot: no extension to show.
        return FileFaceText{extension.isEmpty() ? QStringLiteral("FILE") : extension, name.left(dot)};
    }
    return FileFaceText{QStringLiteral("FILE"), name};
}

// The path decides identity: a second entry with the same path is ignored, and the first keeps its
// place in the order.
void EntrySelection::add(const ExplorerEntry &entry) {
    if (paths.contains(entry.path))
        return;
    paths.insert(entry.path);
    entries.append(entry);
}

void EntrySelection::remove(const ExplorerEntry &entry) {
    if (!paths.remove(entry.path))
        return;
    entries.removeIf([&](const ExplorerEntry &e) { return e.path == entry.path; });
}

// Leaves the anchor as it is, so a later shift range can still start from it.
void EntrySelection::clear() {
    entries.clear();
    paths.clear();
}

// A shift range only adds, and the anchor stays put. With the anchor at 2, shift on 5 selects 2 to
// 5, and shift on 3 afterwards still leaves 4 and 5 selected.
EntrySelection toggled(EntrySelection s, const ExplorerEntry &entry, bool shift, const EntryOrder &display) {
    if (shift && s.anchor && *s.anchor != entry.path) {
        qsizetype from = -1, to = -1;
        for (qsizetype i = 0; i < display.size() && (from < 0 || to < 0); ++i) {
            if (display[i].path == *s.anchor)
                from = i;
            if (display[i].path == entry.path)
                to = i;
        }
        // When the anchor is not on display, for instance after a filter change, there is no range
        // to draw and the click falls through to a plain toggle.
        if (from >= 0 && to >= 0) {
            for (qsizetype i = std::min(from, to); i <= std::max(from, to); ++i)
                s.add(display[i]);
            return s;
        }
    }
    if (s.contains(entry))
        s.remove(entry);
    else
        s.add(entry);
    s.anchor = entry.path;
    return s;
}

EntrySelection toggledAll(EntrySelection s, const QList<ExplorerEntry> &group) {
    // Settled before the loop starts changing `s`. A partly selected group is therefore completed
    // first, and only a fully selected one is cleared.
    const bool all = std::all_of(group.cbegin(), group.cend(), [&](const ExplorerEntry &e) { return s.contains(e); });
    for (const ExplorerEntry &e : group) {
        if (all)
            s.remove(e);
        else
            s.add(e);
    }
    return s;
}

// Starts from `base` at each call, so entries hit by an earlier rectangle but not by this one drop
// out again, provided the caller passes the same base throughout the drag.
EntrySelection withHits(const EntrySelection &base, const QList<ExplorerEntry> &hits) {
    EntrySelection s = base;
    for (const ExplorerEntry &e : hits)
        s.add(e);
    return s;
}

// An empty selection stands for everything shown, matching the "Copy all to…" label.
QList<ExplorerEntry> chosenEntries(const EntrySelection &selection, const QList<ExplorerEntry> &shown) {
    return selection.isEmpty() ? shown : selection.entries;
}

BrowserKey browserKeyRule(int key, Qt::KeyboardModifiers modifiers, bool selectionEmpty, bool listingComplete) {
    // Escape with nothing selected is reported as not handled, which leaves the key free for other
    // uses.
    if (key == Qt::Key_Escape && !selectionEmpty)
        return BrowserKey::clearSelection;
    if (key == Qt::Key_A && (modifiers & Qt::ControlModifier) && listingComplete)
        return BrowserKey::selectAll;
    return BrowserKey::notHandled;
}

// The step is a third of the depth into the band, so 30 pixels past its edge gives 10, negative at
// the top. It keeps growing once the pointer leaves the view. When the two bands overlap, the top
// one wins.
double autoScrollStep(double y, double height) {
    if (y < kAutoScrollBand)
        return -(kAutoScrollBand - y) / 3;
    if (y > height - kAutoScrollBand)
        return (y - (height - kAutoScrollBand)) / 3;
    return 0;
}

ActionBarTexts actionBarTexts(qsizetype total, qsizetype selected, const QString &noun) {
    ActionBarTexts t;
    // The total decides the plural, not the number selected: "1 selected" is followed by "of 5
    // photos". The noun must come in the singular and take a plain s.
    const QString nouns = total == 1 ? noun : noun + QLatin1Char('s');
    if (selected == 0) {
        t.headline = QStringLiteral("Nothing selected");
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
    // Written as a negated comparison so that NaN is turned away along with zero and negative
    // lengths.
    if (!entry.duration || !(*entry.duration > 0))
        return {};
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
    const std::optional<Timestamp> date = entry.created ? entry.created : entry.modified;
    // The C locale keeps month names in English whatever the system language. The time itself is
    // local.
    if (date)
        parts << QLocale::c().toString(QDateTime::fromMSecsSinceEpoch(date->ms()), QStringLiteral("d MMM yyyy, HH:mm"));
    return parts.join(QStringLiteral(" · "));
}

namespace {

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

// The row order is fixed: folder, drives, divider, peers, phones, nearby. The browsed source is
// left out, since a copy onto itself makes no sense.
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
        // Drops the "vol:" prefix, so the rest of the id is the path where the folder choice
        // starts.
        drive.startPath = s.id.mid(4);
        drive.card = s.detail.startsWith(QLatin1String("Card"));
        rows.append(drive);
    }
    rows.append(CopyMenuRow{CopyRowKind::divider, {}, {}, false, {}, {}, false});
    QSet<QString> names;
    for (const ExplorerSource &s : live) {
        if (s.kind != SourceKind::peer || s.id == browsedId)
            continue;
        rows.append(sourceRow(CopyRowKind::peer, s, QStringLiteral("Into its Receive inbox"), true));
        // Peers claim their names first, so a phone with the same name gets no second row. Peers
        // are not checked against each other, and two with one name both appear.
        names.insert(s.name);
    }
    bool anyPhone = false;
    // Live sources come before saved ones, so a phone known in both lists is represented by its
    // live record.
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
    nearby.title = anyPhone ? QStringLiteral("Another iPhone or iPad nearby") : QStringLiteral("An iPhone or iPad nearby");
    nearby.detail = airDropLine;
    nearby.enabled = airDropAvailable;
    rows.append(nearby);
    return rows;
}

} // namespace mv
