#include "app/services/explorer/explorer_entry.h"

#include <QSet>

#include <algorithm>
#include <utility>
#include <vector>

namespace mv {

QString label(MediaOrder order)
{
    switch (order) {
    case MediaOrder::taken:
        return QStringLiteral("Date taken");
    case MediaOrder::added:
        return QStringLiteral("Date added");
    }
    return {};
}

bool isMediaKind(EntryKind kind)
{
    return kind == EntryKind::image || kind == EntryKind::raw || kind == EntryKind::video;
}

ExplorerEntry ExplorerEntry::copyWith(const EntryDetails &details) const
{
    ExplorerEntry copy = *this;
    if (details.added)
        copy.added = details.added;
    if (details.created)
        copy.created = details.created;
    if (details.duration)
        copy.duration = details.duration;
    if (details.height)
        copy.height = details.height;
    if (details.width)
        copy.width = details.width;
    copy.edited = details.edited;
    copy.live = details.live;
    return copy;
}

std::optional<Timestamp> ExplorerEntry::dateFor(MediaOrder order) const
{
    if (order == MediaOrder::added && added)
        return added;
    if (created)
        return created;
    return modified;
}

namespace {

QSet<QString> setOf(std::initializer_list<const char *> extensions)
{
    QSet<QString> set;
    for (const char *e : extensions)
        set.insert(QString::fromLatin1(e));
    return set;
}

} // namespace

EntryKind entryKindFor(const QString &name, bool isDir)
{
    if (isDir)
        return EntryKind::folder;
    static const QSet<QString> raw = setOf({"cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "raf", "dng", "orf",
                                            "rw2", "pef", "srw", "x3f", "3fr", "fff", "iiq", "rwl", "erf", "mef", "mos",
                                            "gpr"});
    static const QSet<QString> image =
        setOf({"jpg", "jpeg", "heic", "heif", "png", "tif", "tiff", "gif", "webp", "bmp", "avif"});
    static const QSet<QString> video =
        setOf({"mov", "mp4", "m4v", "avi", "mts", "m2ts", "mxf", "3gp", "insv", "360", "mkv"});
    static const QSet<QString> sidecar = setOf({"thm", "lrv", "lrf", "srt", "xmp", "aae", "xml", "bim", "cpi", "wav"});

    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    const QStringView component = QStringView(name).mid(slash + 1);
    const qsizetype dot = component.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return EntryKind::other;
    const QString ext = component.mid(dot + 1).toString().toLower();
    if (raw.contains(ext))
        return EntryKind::raw;
    if (image.contains(ext))
        return EntryKind::image;
    if (video.contains(ext))
        return EntryKind::video;
    if (sidecar.contains(ext))
        return EntryKind::sidecar;
    return EntryKind::other;
}

QList<ExplorerEntry> sortEntries(const QList<ExplorerEntry> &entries)
{
    // Lower-casing once per entry, not once per comparison.
    std::vector<std::pair<QString, qsizetype>> keys;
    keys.reserve(entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i)
        keys.emplace_back(entries[i].name.toLower(), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto &a, const auto &b) {
        const bool aDir = entries[a.second].isDir;
        const bool bDir = entries[b.second].isDir;
        if (aDir != bDir)
            return aDir;
        return QString::compare(a.first, b.first, Qt::CaseSensitive) < 0;
    });
    QList<ExplorerEntry> sorted;
    sorted.reserve(entries.size());
    for (const auto &k : keys)
        sorted.append(entries[k.second]);
    return sorted;
}

QList<ExplorerEntry> sortByDate(const QList<ExplorerEntry> &entries, MediaOrder order)
{
    std::vector<std::pair<std::optional<Timestamp>, qsizetype>> keys;
    keys.reserve(entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i)
        keys.emplace_back(entries[i].dateFor(order), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) {
        if (a.first && b.first)
            return *b.first < *a.first;
        return a.first.has_value() && !b.first.has_value();
    });
    QList<ExplorerEntry> sorted;
    sorted.reserve(entries.size());
    for (const auto &k : keys)
        sorted.append(entries[k.second]);
    return sorted;
}

} // namespace mv
