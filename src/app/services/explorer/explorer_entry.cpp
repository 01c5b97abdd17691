/*
 * Derives kinds from file names, merges library details into entries and puts entries in display
 * order. Classification packs the extension of the last path component into a 32-bit key and
 * searches a table whose keys come from the same packing, so both sides fold case alike. The two
 * sorts order a side list of keys and indexes first, and move the entries into a new list only
 * once that order is final. The date sort takes its keys from dateFor, which reads dates that
 * copyWith can fill in.
 */
#include "app/services/explorer/explorer_entry.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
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
    // Reached only by a value outside the enumerators, which gets an empty label.
    return {};
}

bool isMediaKind(EntryKind kind)
{
    return kind == EntryKind::image || kind == EntryKind::raw || kind == EntryKind::video;
}

ExplorerEntry ExplorerEntry::copyWith(const EntryDetails &details) const
{
    ExplorerEntry copy = *this;
    // An absent detail leaves the listing's value in place, so a partial answer cannot erase a
    // date or dimension already known.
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
    // These two are plain flags with no absent state: default details clear them both.
    copy.edited = details.edited;
    copy.live = details.live;
    return copy;
}

std::optional<Timestamp> ExplorerEntry::dateFor(MediaOrder order) const
{
    // Asked for the added date, an entry without one falls through to the rule for taken: created
    // on day 5 and modified on day 9, it sorts by day 5.
    if (order == MediaOrder::added && added)
        return added;
    if (created)
        return created;
    return modified;
}

namespace {

// An extension of one to four ASCII characters, lower-cased and packed into one number
// (0 for anything else): every file of a walk is classified without hashing a string.
std::uint32_t packedAscii(QStringView ext)
{
    // Four characters of eight bits fill the key exactly; a fifth would shift the first one out.
    if (ext.isEmpty() || ext.size() > 4)
        return 0;
    std::uint32_t key = 0;
    for (const QChar c : ext) {
        char16_t u = c.unicode();
        if (u > 0x7f)
            return 0;
        if (u >= u'A' && u <= u'Z')
            u = char16_t(u + (u'a' - u'A'));
        // The earlier characters move up a byte for each new one: "jpg" goes 0x6a, 0x6a70,
        // 0x6a7067.
        key = key << 8 | u;
    }
    return key;
}

std::uint32_t packedExtension(QStringView ext)
{
    for (const QChar c : ext) {
        // An "mkv" spelled with the Kelvin sign U+212A still matches, because that sign
        // lower-cases to "k". Pure ASCII extensions skip the string that this path allocates.
        if (c.unicode() > 0x7f) // the full lower-casing: some signs lower-case to ASCII
            return packedAscii(ext.toString().toLower());
    }
    return packedAscii(ext);
}

struct KindOfExtension {
    std::uint32_t key;
    EntryKind kind;
};

// The sets in the order they are tried: the first that holds an extension gives its kind.
std::vector<KindOfExtension> extensionKinds()
{
    const struct {
        EntryKind kind;
        std::initializer_list<const char16_t *> extensions;
    } sets[] = {
        {EntryKind::raw, {u"cr2", u"cr3", u"crw", u"nef", u"nrw", u"arw", u"srf", u"sr2", u"raf", u"dng", u"orf",
                          u"rw2", u"pef", u"srw", u"x3f", u"3fr", u"fff", u"iiq", u"rwl", u"erf", u"mef", u"mos",
                          u"gpr"}},
        {EntryKind::image,
         {u"jpg", u"jpeg", u"heic", u"heif", u"png", u"tif", u"tiff", u"gif", u"webp", u"bmp", u"avif"}},
        {EntryKind::video, {u"mov", u"mp4", u"m4v", u"avi", u"mts", u"m2ts", u"mxf", u"3gp", u"insv", u"360", u"mkv"}},
        {EntryKind::sidecar, {u"thm", u"lrv", u"lrf", u"srt", u"xmp", u"aae", u"xml", u"bim", u"cpi", u"wav"}},
    };
    std::vector<KindOfExtension> table;
    for (const auto &set : sets) {
        // An extension added here must be one to four ASCII characters. A longer one would pack to
        // 0, which entryKindFor rejects before it searches, so it would never match.
        for (const char16_t *e : set.extensions)
            table.push_back({packedAscii(QStringView(e)), set.kind});
    }
    return table;
}

} // namespace

EntryKind entryKindFor(const QString &name, bool isDir)
{
    // Decided before the name is looked at: a folder called "trip.jpg" is still a folder.
    if (isDir)
        return EntryKind::folder;
    // Built on the first call for a file and reused by later ones.
    static const std::vector<KindOfExtension> table = extensionKinds();

    // Without a slash the index is -1, so the component starts at 0 and is the whole name. Cutting
    // at the slash keeps a dot in a parent folder out of it: "a.b/photo" has no extension.
    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    const QStringView component = QStringView(name).mid(slash + 1);
    const qsizetype dot = component.lastIndexOf(QLatin1Char('.'));
    // Covers both no dot (-1) and a leading dot (0), so ".jpg" is not an image.
    if (dot <= 0)
        return EntryKind::other;
    const std::uint32_t key = packedExtension(component.mid(dot + 1));
    if (key == 0)
        return EntryKind::other;
    for (const KindOfExtension &k : table) {
        if (k.key == key)
            return k.kind;
    }
    return EntryKind::other;
}

QList<ExplorerEntry> sortEntries(QList<ExplorerEntry> entries)
{
    // Lower-casing once per entry, not once per comparison.
    std::vector<std::pair<QString, qsizetype>> keys;
    keys.reserve(entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i)
        keys.emplace_back(entries[i].name.toLower(), i);
    // The comparison reads isDir through the stored index, so the entries must stay where they are
    // until the sort is done.
    std::stable_sort(keys.begin(), keys.end(), [&](const auto &a, const auto &b) {
        const bool aDir = entries[a.second].isDir;
        const bool bDir = entries[b.second].isDir;
        if (aDir != bDir)
            return aDir;
        // Digits compare as characters, not as numbers: "a10" comes before "a2".
        return QString::compare(a.first, b.first, Qt::CaseSensitive) < 0;
    });
    QList<ExplorerEntry> sorted;
    sorted.reserve(entries.size());
    // Each index occurs once in the keys, so no entry is moved from twice.
    for (const auto &k : keys)
        sorted.append(std::move(entries[k.second]));
    return sorted;
}

QList<ExplorerEntry> sortByDate(QList<ExplorerEntry> entries, MediaOrder order)
{
    std::vector<std::pair<std::optional<Timestamp>, qsizetype>> keys;
    keys.reserve(entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i)
        keys.emplace_back(entries[i].dateFor(order), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) {
        // The operands are swapped to put the later date first; equal dates give false both ways
        // and keep their incoming order.
        if (a.first && b.first)
            return *b.first < *a.first;
        // Two undated entries must count as equal, or the ordering would contradict itself. Dates
        // 100, none, 300 come out as 300, 100, none.
        return a.first.has_value() && !b.first.has_value();
    });
    QList<ExplorerEntry> sorted;
    sorted.reserve(entries.size());
    for (const auto &k : keys)
        sorted.append(std::move(entries[k.second]));
    return sorted;
}

} // namespace mv
