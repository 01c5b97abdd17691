/*
 * Turns the flat list of one folder's files into asset records, merging files that belong
 * together. A first pass sets sidecars aside and buckets the media by lower-case stem. A second
 * builds records bucket by bucket, photos before RAWs before videos, and notes in two look-up
 * tables which record a file or stem ended up in. Sidecars are matched through those tables, so
 * they have to wait until the records exist. A last pass dates what is still undated, after the
 * sidecars have had their chance to supply a date.
 */
#include "photolib/grouping.h"

#include "photolib/native_name.h"

#include <QHash>

#include <algorithm>

namespace mv::photolib {
namespace {

// Rank among photos sharing a stem, lower first: with IMG.HEIC and IMG.JPG the JPEG becomes the
// main photo, and a PNG comes after both.
int photoPreference(const QString &name) {
    const QString e = extensionOf(name);
    if (e == u"jpg" || e == u"jpeg")
        return 0;
    if (isHeicExtension(e))
        return 1;
    return 2;
}

// How the desktops name a screenshot's file, in the languages they are translated
// to: GNOME ("Screenshot from …", "Bildschirmfoto vom …", "Capture d’écran du …")
// and KDE ("Screenshot_…"). The beginning of the name is enough.
const QStringList &screenshotNames() {
    static const QStringList names = [] {
        QStringList n{
            QStringLiteral("Screenshot"), QStringLiteral("Bildschirmfoto"), QStringLiteral("Capture d’écran"),
            QStringLiteral("Capture d'écran"), QStringLiteral("Captura de pantalla"), QStringLiteral("Captura de tela"),
            QStringLiteral("Captura de ecrã"), QStringLiteral("Schermata"), QStringLiteral("Istantanea"),
            QStringLiteral("Schermafbeelding"), QStringLiteral("Zrzut ekranu"), QStringLiteral("Snímek obrazovky"),
            QStringLiteral("Snímka obrazovky"), QStringLiteral("Снимок экрана"), QStringLiteral("Знімок екрана"),
            QStringLiteral("Skärmbild"), QStringLiteral("Skärmavbild"), QStringLiteral("Skjermbilde"),
            QStringLiteral("Skærmbillede"), QStringLiteral("Kuvakaappaus"), QStringLiteral("Näyttökuva"),
            QStringLiteral("Képernyőkép"), QStringLiteral("Ekran görüntüsü"), QStringLiteral("Στιγμιότυπο οθόνης"),
            QStringLiteral("スクリーンショット"), QStringLiteral("截图"), QStringLiteral("屏幕截图"),
            QStringLiteral("螢幕擷圖"), QStringLiteral("螢幕截圖"), QStringLiteral("스크린샷"),
        };
        return n;
    }();
    return names;
}

// The folder the desktops save screenshots to inside the Pictures folder, as each
// language names it ("Screenshots" translated).
const QStringList &screenshotFolders() {
    static const QStringList names = [] {
        QStringList n{
            QStringLiteral("Screenshots"), QStringLiteral("Bildschirmfotos"), QStringLiteral("Captures d’écran"),
            QStringLiteral("Captures d'écran"), QStringLiteral("Capturas de pantalla"), QStringLiteral("Capturas de tela"),
            QStringLiteral("Capturas de ecrã"), QStringLiteral("Schermate"), QStringLiteral("Schermafbeeldingen"),
            QStringLiteral("Zrzuty ekranu"), QStringLiteral("Snímky obrazovky"), QStringLiteral("Снимки экрана"),
            QStringLiteral("Знімки екрана"), QStringLiteral("Skärmbilder"), QStringLiteral("Skjermbilder"),
            QStringLiteral("Skærmbilleder"), QStringLiteral("Kuvakaappaukset"), QStringLiteral("Näyttökuvat"),
            QStringLiteral("Képernyőképek"), QStringLiteral("Ekran Görüntüleri"), QStringLiteral("Ekran görüntüleri"),
            QStringLiteral("Στιγμιότυπα οθόνης"), QStringLiteral("スクリーンショット"), QStringLiteral("截图"),
            QStringLiteral("屏幕截图"), QStringLiteral("螢幕擷圖"), QStringLiteral("스크린샷"),
        };
        return n;
    }();
    return names;
}

bool screenshotName(const QString &name) {
    // File names may come decomposed (é as e and an accent); the lists are composed.
    const QString composed = name.normalized(QString::NormalizationForm_C);
    for (const QString &prefix : screenshotNames()) {
        // The comparison is case-sensitive: "Screenshot_1.png" matches, "screenshot_1.png" does
        // not.
        if (composed.startsWith(prefix))
            return true;
    }
    return false;
}

bool screenshotFolder(const QString &folderName) {
    // Unlike the file names, a folder must match as a whole, so "Screenshots old" is not one. The
    // root's empty name matches nothing.
    return screenshotFolders().contains(folderName.normalized(QString::NormalizationForm_C));
}

} // namespace

QList<AssetRecord> groupFolder(const QString &folder, const QList<FileEntry> &files) {
    // Files by lower-case stem; sidecars "IMG.JPG.xmp" name their file, "IMG.xmp" their stem.
    QHash<QString, QList<const FileEntry *>> byStem;
    // These lists point into `files`, which must stay unchanged until the function returns.
    QList<const FileEntry *> sidecars;
    // QHash has no stable order, so the stems are kept in the order they first appear; this makes
    // the order of the records follow the input.
    QStringList stemOrder;
    for (const FileEntry &f : files) {
        if (f.cls == FileClass::sidecar) {
            sidecars.append(&f);
            continue;
        }
        if (f.cls == FileClass::none)
            continue;
        // Lower-casing lets IMG_1.JPG and img_1.mov fall into one group.
        const QString key = stemOf(f.name).toLower();
        if (!byStem.contains(key))
            stemOrder.append(key);
        byStem[key].append(&f);
    }

    QList<AssetRecord> records;
    // Both tables hold indexes, not pointers, because `records` may move its elements as it grows.
    QHash<QString, int> recordOfFile; // lower-case file name -> record index
    QHash<QString, int> recordOfStem; // lower-case stem -> record of the group's main photo
    // Only the last path component counts: "Pictures/Screenshots" qualifies,
    // "Pictures/Screenshots/2024" does not.
    const bool isShotFolder = screenshotFolder(folder.section(u'/', -1));

    auto makeRecord = [&](const FileEntry &main) {
        AssetRecord r;
        r.folder = folder;
        Asset &a = r.asset;
        a.id = joinRel(folder, main.name);
        a.title = readableName(main.name);
        a.type = main.cls == FileClass::video ? AssetType::video : AssetType::image;
        a.width = main.meta.width;
        a.height = main.meta.height;
        a.orientation = main.meta.orientation;
        a.favorite = main.meta.rating == 5;
        a.durationUs = main.cls == FileClass::video ? main.meta.durationUs : 0;
        a.createdUs = main.meta.createdUs;
        // One nanosecond time is kept in two units, both rounded down: 1'500'000'000 ns gives
        // 1'500'000 µs here and 1 s in modifiedS.
        r.mainMtimeUs = main.mtimeNs / 1000;
        a.modifiedS = main.mtimeNs / 1'000'000'000;
        a.fileSize = main.size;
        a.changedNs = main.changedNs;
        a.mimeType = mimeTypeForName(main.name);
        if (main.meta.hasLocation)
            a.location = Location{main.meta.latitude, main.meta.longitude};
        // A camera make or model rules a screenshot out, so a real photo stored in a screenshot
        // folder is not marked. A RAW passes the type test too, since whatever is not a video gets
        // the image type.
        if (a.type == AssetType::image && !main.meta.hasCamera && (screenshotName(main.name) || isShotFolder))
            a.subtypes |= subtypeScreenshot;
        return r;
    };
    auto add = [&](AssetRecord r, const FileEntry &main) {
        // The size before the append is the index the new record is about to get. Names differing
        // only in case share a key, and the later one replaces the earlier.
        recordOfFile.insert(main.name.toLower(), static_cast<int>(records.size()));
        records.append(std::move(r));
        return static_cast<int>(records.size()) - 1;
    };

    for (const QString &stem : stemOrder) {
        QList<const FileEntry *> group = byStem.value(stem);
        QList<const FileEntry *> photos, raws, videos;
        for (const FileEntry *f : group) {
            if (f->cls == FileClass::photo)
                photos.append(f);
            else if (f->cls == FileClass::raw)
                raws.append(f);
            else
                videos.append(f);
        }
        // The name breaks ties between equal ranks, so the choice of main photo does not depend on
        // the order in which the files were listed.
        std::sort(photos.begin(), photos.end(), [](const FileEntry *a, const FileEntry *b) {
            const int pa = photoPreference(a->name), pb = photoPreference(b->name);
            return pa != pb ? pa < pb : a->name < b->name;
        });
        auto byName = [](const FileEntry *a, const FileEntry *b) { return a->name < b->name; };
        std::sort(raws.begin(), raws.end(), byName);
        std::sort(videos.begin(), videos.end(), byName);

        if (!photos.isEmpty()) {
            const FileEntry &main = *photos.first();
            AssetRecord r = makeRecord(main);
            if (!raws.isEmpty()) {
                r.raw = joinRel(folder, raws.first()->name);
                // The main photo's record is not appended yet, so records.size() is already its
                // index. Adding any record between here and the add() below would make this entry
                // point at the wrong asset.
                recordOfFile.insert(raws.first()->name.toLower(), static_cast<int>(records.size()));
                // The twin leaves the list, so that the RAW loop below does not give it a record
                // of its own as well.
                raws.removeFirst();
            }
            for (qsizetype i = 0; i < videos.size(); ++i) {
                const FileEntry *v = videos[i];
                // A duration of 0 means it could not be read, and such a video stays separate. The
                // limit is inclusive: 5'000'000 µs pairs, 5'000'001 does not. With several
                // candidates the first by name wins.
                if (extensionOf(v->name) == u"mov" && v->meta.durationUs > 0 && v->meta.durationUs <= kLivePairMaxUs) {
                    r.paired = joinRel(folder, v->name);
                    r.asset.subtypes |= subtypeLive;
                    recordOfFile.insert(v->name.toLower(), static_cast<int>(records.size()));
                    // Removing while looping by index is sound only because the break follows at
                    // once.
                    videos.removeAt(i);
                    break;
                }
            }
            // The stem leads to the main photo; further photos of the group get records that can
            // be reached by full file name only.
            recordOfStem.insert(stem, add(std::move(r), main));
            for (qsizetype i = 1; i < photos.size(); ++i)
                add(makeRecord(*photos[i]), *photos[i]);
        }
        // Holds the RAWs left over beside a photo, or the whole group's when there is no photo. In
        // the latter case the first one takes the stem, so that "IMG.xmp" still finds a record.
        for (const FileEntry *f : raws) {
            const int index = add(makeRecord(*f), *f);
            if (!recordOfStem.contains(stem))
                recordOfStem.insert(stem, index);
        }
        for (const FileEntry *f : videos) {
            const int index = add(makeRecord(*f), *f);
            if (!recordOfStem.contains(stem))
                recordOfStem.insert(stem, index);
        }
    }

    for (const FileEntry *s : sidecars) {
        // Only the last extension is dropped, and the full file name is tried before the stem.
        // Since twins and paired videos were entered under the main photo's index, "IMG.CR2.xmp"
        // joins the photo's record when the RAW is its twin.
        const QString target = stemOf(s->name).toLower(); // "img.jpg" or "img"
        int index = recordOfFile.value(target, -1);
        if (index < 0)
            index = recordOfStem.value(target, -1);
        // A sidecar that matches neither table is left out of the result.
        if (index < 0)
            continue;
        // With several sidecars on one record, the last one holding a rating decides the
        // favourite, while the first one holding a date or place fills the gap.
        AssetRecord &r = records[index];
        r.sidecars.append(joinRel(folder, s->name));
        Asset &a = r.asset;
        // A sidecar's rating overrides the file's; its date and place fill gaps only.
        if (s->meta.rating >= 0)
            a.favorite = s->meta.rating == 5;
        if (s->meta.createdUs > 0 && a.createdUs == 0)
            a.createdUs = s->meta.createdUs;
        if (s->meta.hasLocation && !a.location)
            a.location = Location{s->meta.latitude, s->meta.longitude};
        // Editing a sidecar moves the asset's modification time forward, never back. mainMtimeUs
        // keeps the main file's own time, which the fallback below relies on.
        a.modifiedS = std::max<std::int64_t>(a.modifiedS, s->mtimeNs / 1'000'000'000);
    }
    // A file without a recorded date takes its modification time, never the epoch.
    for (AssetRecord &r : records) {
        // This must run after the sidecar loop: a date filled in earlier would be non-zero and so
        // keep a sidecar's date out.
        if (r.asset.createdUs <= 0)
            r.asset.createdUs = r.mainMtimeUs;
    }
    return records;
}

} // namespace mv::photolib
