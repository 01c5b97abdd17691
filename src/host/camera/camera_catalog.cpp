/*
 * Reads a camera's folder tree into memory, finds items in it by path and derives changed copies
 * of it. walkCamera runs a Walker over an open session, which fills nested item vectors depth
 * first, and the finished tree becomes a Catalog that counts its files once. Lookups return
 * pointers into that tree, so they hold only while the catalog they came from does. withFile and
 * withoutFile edit a deep copy and wrap it in a new Catalog, which leaves readers of the old one
 * undisturbed.
 */
#include "host/camera/camera_catalog.h"

#include <QStringList>
#include <QtDebug>

#include <algorithm>
#include <functional>

namespace mv::host::camera {

namespace {

// Folders add only what lies in them: one file beside a folder with two files gives 3, and an
// empty folder gives 0.
int countFiles(const std::vector<CatalogItem> &items) {
    int n = 0;
    for (const CatalogItem &i : items)
        n += i.dir ? countFiles(i.children) : 1;
    return n;
}

CatalogItem folderItem(const QString &name) {
    CatalogItem item;
    item.name = name;
    item.dir = true;
    return item;
}

// With duplicate names the first item wins, and an item without a name is not found at all. The
// pointer goes into `items` and dies when that vector changes.
const CatalogItem *firstNamed(const std::vector<CatalogItem> &items, const QString &name) {
    for (const CatalogItem &i : items)
        if (!i.name.isEmpty() && i.name == name)
            return &i;
    return nullptr;
}

// `folder` grows on the way down without a leading slash: "" at the top, then "DCIM", then
// "DCIM/100TEST". The entries point into `items`, so the tree must outlive `out`.
void collect(const std::vector<CatalogItem> &items, const QString &folder, std::vector<Catalog::MediaFile> &out) {
    for (const CatalogItem &i : items) {
        if (!i.dir) {
            out.push_back({folder, &i});
            continue;
        }
        collect(i.children, folder.isEmpty() ? i.name : folder + QLatin1Char('/') + i.name, out);
    }
}

} // namespace

bool isUsableItemName(const QString &name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/'));
}

// Dropping empty pieces makes driver paths and catalog paths equal here: "/DCIM/x.jpg" and
// "DCIM/x.jpg" both give "DCIM" and "x.jpg".
QStringList pathPieces(const QString &path) {
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// No pieces give "/", the camera's root.
QString driverPath(const QStringList &pieces) {
    return QLatin1Char('/') + pieces.join(QLatin1Char('/'));
}

// m_top is declared before m_fileCount and so is filled first; the count must read m_top, because
// `top` has been moved from by then.
Catalog::Catalog(std::vector<CatalogItem> top) : m_top(std::move(top)), m_fileCount(countFiles(m_top)) {}

// A path without pieces ("" or "/") skips the loop and gives the top level.
const std::vector<CatalogItem> *Catalog::folderContents(const QString &path) const {
    const std::vector<CatalogItem> *items = &m_top;
    for (const QString &piece : pathPieces(path)) {
        const CatalogItem *next = firstNamed(*items, piece);
        if (!next || !next->dir)
            return nullptr;
        items = &next->children;
    }
    return items;
}

const CatalogItem *Catalog::file(const QString &path) const {
    QStringList pieces = pathPieces(path);
    if (pieces.isEmpty())
        return nullptr;
    const QString last = pieces.takeLast();
    // For a file at the top level no pieces are left, so the joined path is "" and the search runs
    // in m_top.
    const std::vector<CatalogItem> *items = folderContents(pieces.join(QLatin1Char('/')));
    if (!items)
        return nullptr;
    const CatalogItem *item = firstNamed(*items, last);
    return item && !item->dir ? item : nullptr;
}

std::vector<Catalog::MediaFile> Catalog::media() const {
    std::vector<MediaFile> out;
    collect(m_top, QString(), out);
    return out;
}

Catalog Catalog::withFile(const QString &path, const CameraFileInfo &info) const {
    QStringList pieces = pathPieces(path);
    // Checked before anything is built, since a piece such as ".." would otherwise become a folder
    // of that name.
    if (pieces.isEmpty() || !std::all_of(pieces.cbegin(), pieces.cend(), isUsableItemName))
        return *this;
    const QString name = pieces.takeLast();
    // `items` walks through this copy, so an early return simply drops a half-made path.
    std::vector<CatalogItem> top = m_top;
    std::vector<CatalogItem> *items = &top;
    for (const QString &piece : pieces) {
        CatalogItem *next = nullptr;
        for (CatalogItem &i : *items)
            if (i.name == piece) {
                next = &i;
                break;
            }
        if (!next) {
            // push_back may move the vector's items, so `next` is taken only afterwards.
            items->push_back(folderItem(piece));
            next = &items->back();
        } else if (!next->dir) {
            // A file stands where the path needs a folder.
            return *this;
        }
        items = &next->children;
    }
    // A folder of the same name blocks the file too, which keeps names from being added twice.
    if (firstNamed(*items, name))
        return *this;
    // Added files go to the end of their folder, whatever place the driver would list them in.
    items->push_back(CatalogItem{name, false, info.size, info.mtime, info.width, info.height, {}});
    return Catalog(std::move(top));
}

Catalog Catalog::withoutFile(const QString &path) const {
    QStringList pieces = pathPieces(path);
    if (pieces.isEmpty())
        return *this;
    const QString name = pieces.takeLast();
    std::vector<CatalogItem> top = m_top;
    std::vector<CatalogItem> *items = &top;
    for (const QString &piece : pieces) {
        auto next = std::find_if(items->begin(), items->end(), [&](const CatalogItem &i) { return i.name == piece; });
        if (next == items->end() || !next->dir)
            return *this;
        items = &next->children;
    }
    auto file = std::find_if(items->begin(), items->end(), [&](const CatalogItem &i) { return i.name == name; });
    if (file == items->end() || file->dir)
        return *this;
    // Only the file goes; a folder left empty by this stays in the catalog.
    items->erase(file);
    return Catalog(std::move(top));
}

namespace {

// One log line; the camera's names and texts come from the device and may hold anything.
void skipped(const char *what, const QString &folder, const QString &name, const QString &why) {
    QString path = name.isEmpty() ? folder : driverPath(pathPieces(folder) << name);
    QString reason = why;
    // Both texts are changed in place. A line break in a file name would otherwise split the
    // message into two log lines.
    for (QString *text : {&path, &reason})
        for (QChar &c : *text)
            if (c.category() == QChar::Other_Control)
                c = QChar::ReplacementCharacter;
    qWarning("Murnavelle camera: left out %s %s: %s", what, qUtf8Printable(path), qUtf8Printable(reason));
}

// One Walker serves the whole recursion, so the item count and the "full" mark hold for the entire
// camera and not per folder. It keeps references to the session and the stop flag, which must
// outlive it.
class Walker {
public:
    Walker(CameraSession &session, const std::atomic<bool> &stop) : m_session(session), m_stop(stop) {}

    // The items of the folder at `at` into `out`; an error only for a top level that
    // cannot be listed.
    std::optional<CameraError> walk(const QStringList &at, std::vector<CatalogItem> &out) {
        const QString folder = driverPath(at);
        std::vector<QString> folders, files;
        // Subfolders are read before files, so in each folder's items the folders come first.
        if (auto e = m_session.listFolders(folder, folders)) {
            if (at.isEmpty())
                return e;
            // Below the top level a failed listing is logged and the walk goes on with the
            // neighbours, so one bad folder does not cost the whole catalog.
            skipped("the folder", folder, QString(), e->text);
            return std::nullopt;
        }
        for (const QString &name : folders) {
            // `stop` is tested for each item, because every further step may block on the camera.
            // Names rejected below have already used up a place in the count.
            if (m_stop.load() || !room(folder, name))
                return std::nullopt;
            if (!isUsableItemName(name)) {
                skipped("a folder named", folder, name, QStringLiteral("not a usable name"));
                continue;
            }
            // `at` holds the current depth: with 31 pieces a subfolder is number 32 and still
            // walked, with 32 pieces it is skipped.
            if (at.size() + 1 > kMaxWalkDepth) {
                skipped("the folder", folder, name, QStringLiteral("too deep"));
                continue;
            }
            CatalogItem item = folderItem(name);
            if (auto e = walk(at + QStringList{name}, item.children))
                return e;
            out.push_back(std::move(item));
        }
        if (auto e = m_session.listFiles(folder, files)) {
            if (at.isEmpty())
                return e;
            // Subfolders already gathered in `out` are kept.
            skipped("the files of", folder, QString(), e->text);
            return std::nullopt;
        }
        for (const QString &name : files) {
            if (m_stop.load() || !room(folder, name))
                return std::nullopt;
            if (!isUsableItemName(name)) {
                skipped("a file named", folder, name, QStringLiteral("not a usable name"));
                continue;
            }
            CameraFileInfo info;
            if (auto e = m_session.fileInfo(folder, name, info)) {
                skipped("the file", folder, name, e->text);
                continue;
            }
            out.push_back(CatalogItem{name, false, info.size, info.mtime, info.width, info.height, {}});
        }
        return std::nullopt;
    }

private:
    // Whether one more item may be kept; says once when the catalog is full.
    bool room(const QString &folder, const QString &name) {
        if (m_items < kMaxWalkItems) {
            ++m_items;
            return true;
        }
        // After the limit is hit, each level on the way back up asks again; m_full keeps that to
        // one log line.
        if (!m_full)
            skipped("everything from", folder, name, QStringLiteral("too many items"));
        m_full = true;
        return false;
    }

    CameraSession &m_session;
    const std::atomic<bool> &m_stop;
    int m_items = 0;
    bool m_full = false;
};

} // namespace

WalkResult walkCamera(CameraSession &session, const std::atomic<bool> &stop) {
    std::vector<CatalogItem> top;
    if (auto e = Walker(session, stop).walk({}, top))
        return {nullptr, e};
    // A stopped walk ends without an error but with a partial tree. Without this test that tree
    // would pass for the complete catalog.
    if (stop.load())
        return {};
    return {std::make_shared<const Catalog>(std::move(top)), std::nullopt};
}

} // namespace mv::host::camera
