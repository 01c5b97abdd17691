#include "host/camera/camera_catalog.h"

#include <QStringList>

#include <functional>

namespace mv::host::camera {

namespace {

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

const CatalogItem *firstNamed(const std::vector<CatalogItem> &items, const QString &name) {
    for (const CatalogItem &i : items)
        if (!i.name.isEmpty() && i.name == name)
            return &i;
    return nullptr;
}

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

QStringList pathPieces(const QString &path) {
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

QString driverPath(const QStringList &pieces) {
    return QLatin1Char('/') + pieces.join(QLatin1Char('/'));
}

Catalog::Catalog(std::vector<CatalogItem> top) : m_top(std::move(top)), m_fileCount(countFiles(m_top)) {}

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
    if (pieces.isEmpty())
        return *this;
    const QString name = pieces.takeLast();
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
            items->push_back(folderItem(piece));
            next = &items->back();
        } else if (!next->dir) {
            return *this;
        }
        items = &next->children;
    }
    if (firstNamed(*items, name))
        return *this;
    items->push_back(CatalogItem{name, false, info.size, info.mtime, info.width, info.height, {}});
    return Catalog(std::move(top));
}

namespace {

std::optional<CameraError> walkFolder(CameraSession &session, const QStringList &at, const std::atomic<bool> &stop,
                                      std::vector<CatalogItem> &out) {
    const QString folder = driverPath(at);
    std::vector<QString> folders, files;
    if (auto e = session.listFolders(folder, folders))
        return e;
    for (const QString &name : folders) {
        if (stop.load())
            return std::nullopt;
        CatalogItem item = folderItem(name);
        if (auto e = walkFolder(session, at + QStringList{name}, stop, item.children))
            return e;
        out.push_back(std::move(item));
    }
    if (auto e = session.listFiles(folder, files))
        return e;
    for (const QString &name : files) {
        if (stop.load())
            return std::nullopt;
        CameraFileInfo info;
        if (auto e = session.fileInfo(folder, name, info))
            return e;
        out.push_back(CatalogItem{name, false, info.size, info.mtime, info.width, info.height, {}});
    }
    return std::nullopt;
}

} // namespace

WalkResult walkCamera(CameraSession &session, const std::atomic<bool> &stop) {
    std::vector<CatalogItem> top;
    if (auto e = walkFolder(session, {}, stop, top))
        return {nullptr, e};
    if (stop.load())
        return {};
    return {std::make_shared<const Catalog>(std::move(top)), std::nullopt};
}

} // namespace mv::host::camera
