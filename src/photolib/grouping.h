#pragma once

#include "photolib/asset.h"
#include "photolib/metadata.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace mv::photolib {

// One media file of a folder, as the index keeps it.
struct FileEntry {
    QString name; // in its folder, as nameFromNative reads it
    qint64 size = 0;
    qint64 mtimeNs = 0;
    qint64 changedNs = 0; // when its content was last put in place (see Asset::changedNs)
    FileClass cls = FileClass::none;
    FileMeta meta;
};

// An asset with the files it is made of (names relative to the library root).
struct AssetRecord {
    Asset asset;
    QString folder;    // relative; empty for the root
    QString paired;    // paired video, or empty
    QString raw;       // RAW twin, or empty
    QStringList sidecars;
    std::int64_t mainMtimeUs = 0;
};

// Groups one folder's files into assets: a RAW beside a photo of the same stem is its
// twin, a MOV of at most 5 s beside a photo is its paired video (live), and ".xmp"
// sidecars join their file. `folder` is the folder's path relative to the root.
QList<AssetRecord> groupFolder(const QString &folder, const QList<FileEntry> &files);

// The longest a paired video may run.
inline constexpr std::int64_t kLivePairMaxUs = 5'000'000;

} // namespace mv::photolib
