// The library scan over a real folder library made with the real tools, the host's
// analysis channel in process and a real app database: the categories it leads to,
// what a rescan looks at again, transient failures, batches and faces.

#include "scan_rig.h"
#include "tree.h"

#include "app/services/explorer/cancel_token.h"
#include "mediakit/imaging.h"
#include "mv_test/async.h"
#include "mv_test/log_lines.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace mv;
using namespace mv::test;
using namespace mv::declutter;
namespace fx = mv::test::fixture;

namespace {

QStringList idsOf(const QList<LibraryItem> &items) {
    QStringList out;
    for (const LibraryItem &item : items)
        out << item.id();
    out.sort();
    return out;
}

// Each group's ids, sorted, the groups sorted.
QList<QStringList> groupIds(const QList<DeclutterGroup> &groups) {
    QList<QStringList> out;
    for (const DeclutterGroup &g : groups)
        out << idsOf(g.items());
    std::sort(out.begin(), out.end());
    return out;
}

QString describe(const DeclutterResult &r) {
    QString s;
    for (const auto &g : groupIds(r.duplicates()))
        s += QStringLiteral("dup: ") + g.join(QStringLiteral(", ")) + u'\n';
    for (const auto &g : groupIds(r.similar()))
        s += QStringLiteral("similar: ") + g.join(QStringLiteral(", ")) + u'\n';
    s += QStringLiteral("blurry: ") + idsOf(r.blurry()).join(QStringLiteral(", ")) + u'\n';
    s += QStringLiteral("screenshots: ") + idsOf(r.screenshots()).join(QStringLiteral(", ")) + u'\n';
    return s;
}

QStringList sorted(QStringList l) {
    l.sort();
    return l;
}

// A file's content replaced in place by another picture with the old modification
// time put back (as `cp -p` or `rsync -t` leave it): only its change time and size move.
void replaceKeepingTimes(const QString &path, const QString &with) {
    // The analysis cache keeps a file's change time in whole seconds: a change within
    // the second of the file's last one looks like no change, so the replacement
    // waits for the next second.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    while (std::time(nullptr) <= st.st_ctime)
        QThread::msleep(20);
    const QString ref = path + QStringLiteral(".times");
    MediaMaker::run(QStringLiteral("cp"), {"-p", path, ref});
    MediaMaker::run(QStringLiteral("cp"), {with, path});
    MediaMaker::run(QStringLiteral("touch"), {"-r", ref, path});
    QFile::remove(ref);
}

void touchLater(const QString &path) {
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    struct utimbuf times {st.st_atime, st.st_mtime + 100000};
    ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
}

} // namespace

TEST(DeclutterScan, CategoriesOfTheFixture) {
    ScanRig rig;
    const DeclutterResult r = rig.scan();
    SCOPED_TRACE(describe(r).toStdString());

    EXPECT_EQ(r.scanned(), fx::kPhotoAssets + 1 + 3); // the link as an asset read, three videos
    // One file under two names is one item: the link is gone, its other name stays.
    EXPECT_FALSE(r.items().contains(fx::kLink));
    EXPECT_TRUE(r.items().contains(fx::copyOf(0)));

    QList<QStringList> expectedDuplicates;
    for (int i = 0; i < fx::kCopies; ++i)
        expectedDuplicates << sorted({fx::photo(i), fx::copyOf(i)});
    expectedDuplicates << sorted({fx::photo(40), fx::kRawJpeg});
    // The re-encodes may share a hash with their original or only come near it.
    QList<QStringList> duplicates = groupIds(r.duplicates());
    QList<QStringList> similar = groupIds(r.similar());
    QSet<QString> reencodeFamily;
    for (auto *list : {&duplicates, &similar}) {
        for (auto it = list->begin(); it != list->end();) {
            if (it->contains(fx::kQ95) || it->contains(fx::kQ85)) {
                for (const QString &id : *it)
                    reencodeFamily.insert(id);
                it = list->erase(it);
            } else {
                ++it;
            }
        }
    }
    std::sort(expectedDuplicates.begin(), expectedDuplicates.end());
    EXPECT_EQ(duplicates, expectedDuplicates);
    EXPECT_EQ(reencodeFamily, (QSet<QString>{fx::photo(20), fx::kQ95, fx::kQ85}));

    QList<QStringList> expectedSimilar{sorted(fx::kBurst), sorted({fx::photo(30), fx::kBlur30}),
                                       sorted({fx::photo(31), fx::kBlur31}), sorted({fx::kClipA, fx::kClipA2})};
    std::sort(expectedSimilar.begin(), expectedSimilar.end());
    EXPECT_EQ(similar, expectedSimilar);

    EXPECT_EQ(idsOf(r.screenshots()), QStringList{fx::kScreenshot});
    EXPECT_EQ(idsOf(r.blurry()), sorted({fx::kBlur30, fx::kBlur31}));
    EXPECT_TRUE(r.largeVideos().isEmpty());

    ASSERT_TRUE(r.items().find(fx::kRawJpeg));
    EXPECT_EQ(r.items().find(fx::kRawJpeg)->pairing(), Pairing::rawJpeg);
    ASSERT_TRUE(r.items().find(fx::kLive));
    EXPECT_EQ(r.items().find(fx::kLive)->pairing(), Pairing::live);
    EXPECT_EQ(r.items().find(fx::photo(50))->pairing(), Pairing::none);
    // Sizes were measured for the candidates, from the host.
    ASSERT_TRUE(r.items().find(fx::copyOf(1))->bytes());
    EXPECT_EQ(*r.items().find(fx::copyOf(1))->bytes(), QFileInfo(rig.path(fx::copyOf(1))).size());
    EXPECT_FALSE(r.items().find(fx::photo(60))->bytes()); // not a candidate
    EXPECT_GT(r.reclaimableBytes(), 0);

    // The corrupt file has a row without a fingerprint; the videos have three hashes.
    const auto rows = rig.rows();
    ASSERT_TRUE(rows.contains(fx::kCorrupt));
    EXPECT_FALSE(rows[fx::kCorrupt].hash);
    ASSERT_TRUE(rows[fx::kClipA].frames);
    EXPECT_EQ(rows[fx::kClipA].frames->size(), 3u);
    EXPECT_LE(rig.counting->mostInFlight, DeclutterScanner::kThumbnailsInFlight);
    EXPECT_GT(rig.counting->mostInFlight, 1);
}

TEST(DeclutterScan, RescanLooksOnlyAtWhatChanged) {
    ScanRig rig;
    rig.scan();
    const int photos = rig.counting->thumbnails;
    EXPECT_EQ(photos, fx::kPhotoAssets + 1); // every photo once, the link included

    struct Row {
        const char *name;
        std::function<void()> change;
        int thumbnails;
    } rows[] = {
        {"nothing changed", [] {}, 0},
        {"one file touched", [&] { touchLater(rig.path(fx::photo(50))); }, 1},
        {"one file replaced keeping its times", [&] { replaceKeepingTimes(rig.path(fx::photo(51)), rig.path(fx::photo(52))); }, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.change();
        rig.reindex();
        rig.counting->thumbnails = 0;
        rig.counting->thumbnailIds.clear();
        Log::instance().clear();
        rig.scan();
        EXPECT_EQ(rig.counting->thumbnails, row.thumbnails) << rig.counting->thumbnailIds.join(u',').toStdString();
        EXPECT_FALSE(rig.counting->thumbnailIds.contains(fx::kCorrupt));
        const QStringList analysed = logMessages(QStringLiteral("declutter")).filter(QStringLiteral("analysed "));
        EXPECT_EQ(analysed.size(), row.thumbnails ? 1 : 0);
    }
    EXPECT_EQ(rig.calls.value(QStringLiteral("videoFrames")), 3); // each video once, over all scans
}

TEST(DeclutterScan, TransientFailuresAreTriedAgain) {
    ScanRig rig;
    // Three thumbnails fail, one never answers (past the time limit), and nobody
    // answers for video frames.
    rig.counting->throwing = {fx::photo(3), fx::photo(33), fx::photo(63)};
    rig.counting->hanging = {fx::photo(50)};
    rig.scanner->setThumbnailTimeLimit(std::chrono::seconds(3));
    rig.bridgeOn = false;
    const DeclutterResult first = rig.scan();
    auto rows = rig.rows();
    for (const QString &id : rig.counting->throwing + rig.counting->hanging)
        EXPECT_FALSE(rows.contains(id)) << id.toStdString();
    EXPECT_EQ(logMessages(QStringLiteral("declutter")).filter(QStringLiteral("thumbnail timed out for ")),
              QStringList{QStringLiteral("thumbnail timed out for ") + fx::photo(50)});
    EXPECT_TRUE(rows.contains(fx::photo(49)) && rows.contains(fx::photo(51))); // its neighbours analysed
    // The late answer, once it comes, changes nothing.
    rig.counting->hung.open();
    ASSERT_TRUE(processEventsUntil([&] { return rig.counting->inFlight == 0; }, std::chrono::seconds(60)));
    EXPECT_FALSE(rig.rows().contains(fx::photo(50)));
    EXPECT_FALSE(rows.contains(fx::kClipA));
    EXPECT_EQ(first.items().size(), fx::kPhotoAssets + 3); // complete: every asset but the link
    EXPECT_TRUE(first.largeVideos().isEmpty());
    // Without the host: no sizes, no pairs, no faces.
    for (const LibraryItem &item : first.items().values()) {
        EXPECT_FALSE(item.bytes());
        EXPECT_FALSE(item.faceQuality());
        EXPECT_NE(item.pairing(), Pairing::rawJpeg);
    }

    // Back: exactly the three are analysed, and the videos hashed.
    rig.counting->throwing.clear();
    rig.counting->hanging.clear();
    rig.bridgeOn = true;
    rig.counting->thumbnailIds.clear();
    rig.scan();
    EXPECT_EQ(sorted(rig.counting->thumbnailIds),
              sorted({fx::photo(3), fx::photo(33), fx::photo(50), fx::photo(63)}));
    rows = rig.rows();
    ASSERT_TRUE(rows.contains(fx::kClipA));
    EXPECT_EQ(rows[fx::kClipA].frames->size(), 3u);

    // Frames answered as an empty list: stored as no hashes, never asked again.
    touchLater(rig.path(fx::kClipB));
    rig.reindex();
    rig.script = [](const MethodCall &call, const MethodResult &result) {
        if (call.method != u"videoFrames")
            return false;
        result.success(ValueList{});
        return true;
    };
    rig.calls.clear();
    rig.scan();
    EXPECT_EQ(rig.calls.value(QStringLiteral("videoFrames")), 1);
    rows = rig.rows();
    ASSERT_TRUE(rows[fx::kClipB].frames);
    EXPECT_TRUE(rows[fx::kClipB].frames->empty());
    rig.calls.clear();
    rig.scan();
    EXPECT_EQ(rig.calls.value(QStringLiteral("videoFrames")), 0);
}

TEST(DeclutterScan, BadRepliesCountAsAbsent) {
    ScanRig rig;
    rig.script = [](const MethodCall &call, const MethodResult &result) {
        if (call.method == u"fileSizes") {
            ValueMap m;
            for (const Value &id : *call.arguments[u"ids"].list())
                m.set(id, Value(QStringLiteral("big")));
            m.set(Value(QStringLiteral("elsewhere.jpg")), Value(5));
            result.success(m);
        } else if (call.method == u"traits") {
            result.success(ValueList{Value(1)});
        } else if (call.method == u"faceQuality") {
            ValueMap m;
            for (const Value &id : *call.arguments[u"ids"].list())
                m.set(id, Value(QStringLiteral("good")));
            result.success(m);
        } else if (call.method == u"videoFrames") {
            result.success(ValueList{Value(1), Value(QStringLiteral("x")), Value(ValueMap{})});
        } else {
            return false;
        }
        return true;
    };
    const DeclutterResult r = rig.scan();
    EXPECT_FALSE(r.items().contains(QStringLiteral("elsewhere.jpg")));
    for (const LibraryItem &item : r.items().values()) {
        EXPECT_FALSE(item.bytes()) << item.id().toStdString();
        EXPECT_FALSE(item.faceQuality());
    }
    const auto rows = rig.rows();
    ASSERT_TRUE(rows[fx::kClipA].frames);
    EXPECT_TRUE(rows[fx::kClipA].frames->empty());
}

TEST(DeclutterScan, BatchesAreWrittenWholeOrNotAtAll) {
    {
        SCOPED_TRACE("cancel at the second photo report");
        ScanRig rig;
        auto token = CancelToken::create();
        int photoReports = 0;
        EXPECT_THROW(rig.scan(token,
                              [&](const DeclutterProgress &p) {
                                  if (p.step == u"Looking at your photos" && ++photoReports == 2)
                                      token->cancel();
                              }),
                     DeclutterScanner::Cancelled);
        EXPECT_EQ(rig.rows().size(), 96);
        rig.counting->thumbnails = 0;
        rig.scan();
        EXPECT_EQ(rig.counting->thumbnails, fx::kPhotoAssets + 1 - 96);
    }
    {
        SCOPED_TRACE("one insert of the second batch fails");
        ScanRig rig;
        runSync(rig.database->declutterKept()); // the schema is there
        MediaMaker::run(QStringLiteral("sqlite3"),
                        {rig.dbPath(), "CREATE TRIGGER planted BEFORE INSERT ON asset_analysis "
                                       "WHEN (SELECT count(*) FROM asset_analysis) >= 60 "
                                       "BEGIN SELECT RAISE(ABORT, 'planted failure'); END;"});
        EXPECT_ANY_THROW(rig.scan());
        EXPECT_EQ(rig.rows().size(), 48);
    }
}

TEST(DeclutterScan, FacesOfPhotosInGroups) {
    ScanRig rig;
    const QString minus = fx::photo(1);
    const QString zero = fx::copyOf(1);
    QStringList asked;
    rig.script = [&](const MethodCall &call, const MethodResult &result) {
        if (call.method != u"faceQuality")
            return false;
        ValueMap m;
        for (const Value &v : *call.arguments[u"ids"].list()) {
            const QString id = *v.string();
            asked << id;
            m.set(id, id == minus ? -0.5 : id == zero ? 0.0 : 0.5);
        }
        result.success(m);
        return true;
    };
    const DeclutterResult r = rig.scan();
    const auto rows = rig.rows();
    EXPECT_EQ(rows[minus].face, -1.0);
    EXPECT_FALSE(r.items().find(minus)->faceQuality());
    EXPECT_EQ(rows[zero].face, 0.0);
    EXPECT_EQ(r.items().find(zero)->faceQuality(), 0.0);
    EXPECT_EQ(r.items().find(fx::copyOf(2))->faceQuality(), 0.5);
    EXPECT_FALSE(rows[fx::photo(60)].face); // in no group: never asked
    EXPECT_GT(asked.size(), DeclutterScanner::kFaceBatch);
    EXPECT_FALSE(asked.contains(fx::kClipA));

    // Asked once: the rows keep the answer, −1 included.
    asked.clear();
    rig.scan();
    EXPECT_TRUE(asked.isEmpty()) << asked.join(u',').toStdString();

    // A change asks again, and a cancel during the first face batch writes none.
    touchLater(rig.path(minus));
    rig.reindex();
    ScanRig fresh;
    auto token = CancelToken::create();
    fresh.script = [&](const MethodCall &call, const MethodResult &result) {
        if (call.method != u"faceQuality")
            return false;
        token->cancel();
        ValueMap m;
        for (const Value &v : *call.arguments[u"ids"].list())
            m.set(v, 0.7);
        result.success(m);
        return true;
    };
    EXPECT_THROW(fresh.scan(token), DeclutterScanner::Cancelled);
    for (const AssetAnalysis &row : fresh.rows())
        EXPECT_FALSE(row.face);
    asked.clear();
    rig.scan();
    EXPECT_EQ(asked, QStringList{minus});
}

TEST(DeclutterScan, EverythingKeptAndEmptyLibraries) {
    {
        ScanRig rig;
        const DeclutterResult r = rig.scan();
        runSync(rig.database->markNotClutter(QSet<QString>(r.assets().keys().begin(), r.assets().keys().end()) +
                                             QSet<QString>{fx::kLink}));
        rig.calls.clear();
        const DeclutterResult kept = rig.scan();
        EXPECT_TRUE(kept.items().isEmpty());
        EXPECT_EQ(kept.scanned(), r.scanned());
        EXPECT_EQ(rig.calls.value(QStringLiteral("fileSizes")), 0);
    }
    {
        ScanRig rig(false);
        QList<DeclutterProgress> reports;
        const DeclutterResult r = rig.scan(nullptr, [&](const DeclutterProgress &p) { reports << p; });
        EXPECT_TRUE(r.items().isEmpty());
        EXPECT_EQ(r.scanned(), 0);
        ASSERT_FALSE(reports.isEmpty());
        EXPECT_EQ(reports.first(), (DeclutterProgress{QStringLiteral("Reading your library"), 0, 0}));
    }
}

namespace {

// A photo-like picture of `seed`: a smooth gradient, soft blobs, a fine grain and a
// small dark disc (a subject) centred at `subject`.
QImage photoLike(quint32 seed, QPoint subject = {790, 675}, QSize size = {1600, 1200}) {
    QRandomGenerator random(seed);
    struct Blob {
        double x, y, r;
        int rgb[3];
    };
    std::vector<Blob> blobs;
    for (int b = 0; b < 5; ++b)
        blobs.push_back(Blob{double(random.bounded(size.width())), double(random.bounded(size.height())),
                             150.0 + random.bounded(250),
                             {int(random.bounded(256)), int(random.bounded(256)), int(random.bounded(256))}});
    const int from[3] = {int(random.bounded(256)), int(random.bounded(256)), int(random.bounded(256))};
    const int to[3] = {int(random.bounded(256)), int(random.bounded(256)), int(random.bounded(256))};
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const double t = double(x + y) / double(size.width() + size.height());
            double c[3];
            for (int k = 0; k < 3; ++k)
                c[k] = from[k] + (to[k] - from[k]) * t;
            for (const Blob &b : blobs) {
                const double w = std::exp(-((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y)) / (b.r * b.r));
                for (int k = 0; k < 3; ++k)
                    c[k] += (b.rgb[k] - c[k]) * w;
            }
            const int grain = int((quint32(x) * 73856093u ^ quint32(y) * 19349663u ^ seed) % 13u) - 6;
            if ((x - subject.x()) * (x - subject.x()) + (y - subject.y()) * (y - subject.y()) < 40 * 40)
                c[0] = c[1] = c[2] = 20;
            line[x] = qRgb(std::clamp(int(c[0]) + grain, 0, 255), std::clamp(int(c[1]) + grain, 0, 255),
                           std::clamp(int(c[2]) + grain, 0, 255));
        }
    }
    return image;
}

// A 2560 × 1440 screen: a dark title bar and side bar, a window whose background
// darkens to the right, and lines of "text" (glyph-like strokes) from `seeds`, one per line.
QImage screen(const QList<quint32> &seeds) {
    QImage image(2560, 1440, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int v = y < 60 ? 50 : x < 300 ? 90 : 255 - (x * 110) / image.width();
            line[x] = qRgb(v, v, v);
        }
    }
    for (qsizetype l = 0; l < seeds.size(); ++l) {
        QRandomGenerator random(seeds[l]);
        const int top = 120 + int(l) * 40;
        for (int x = 360; x < 1000;) {
            const int glyph = 6 + int(random.bounded(5));
            for (int gx = x; gx < x + glyph; ++gx) {
                const quint32 strokes = random.generate();
                for (int gy = 0; gy < 16; ++gy) {
                    if (strokes & (1u << gy))
                        image.setPixel(gx, top + gy, qRgb(10, 10, 10));
                }
            }
            x += glyph + (random.bounded(6) == 0 ? 12 : 2);
        }
    }
    return image;
}

// A printed page at 150 dpi: lines of glyph-like strokes 16 pixels high, the last
// line ending in three glyphs drawn from `figure` (a price, a year).
QImage page(quint32 figure) {
    QImage image(1240, 1754, QImage::Format_RGB32);
    image.fill(qRgb(250, 250, 246));
    const auto glyphs = [&image](QRandomGenerator &random, int x, int top, int count) {
        for (int g = 0; g < count; ++g, x += 12) {
            for (int gx = x; gx < x + 9; ++gx) {
                const quint32 strokes = random.generate();
                for (int gy = 0; gy < 16; ++gy) {
                    if (strokes & (1u << gy))
                        image.setPixel(gx, top + gy, qRgb(20, 20, 20));
                }
            }
        }
    };
    for (int l = 0; l < 30; ++l) {
        QRandomGenerator random(quint32(1000 + l));
        glyphs(random, 120, 150 + l * 40, 60);
    }
    QRandomGenerator random(figure);
    glyphs(random, 900, 150 + 30 * 40, 3);
    return image;
}

void saveImage(const QImage &image, const QString &path, const char *format) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!image.save(path, format, 95))
        throw std::runtime_error("cannot save " + path.toStdString());
}

bool inOneGroup(const QList<DeclutterGroup> &groups, const QString &a, const QString &b) {
    for (const DeclutterGroup &g : groups) {
        const QStringList ids = idsOf(g.items());
        if (ids.contains(a) && ids.contains(b))
            return true;
    }
    return false;
}

const DeclutterGroup *groupOf(const QList<DeclutterGroup> &groups, const QString &id) {
    for (const DeclutterGroup &g : groups) {
        if (idsOf(g.items()).contains(id))
            return &g;
    }
    return nullptr;
}

} // namespace

TEST(DeclutterScan, DuplicatesHoldTheSamePicture) {
    ScanRig rig(false);
    struct Row {
        const char *name;
        QString original, other;
        std::function<void(const QString &original, const QString &other)> make;
        bool duplicates;
    };
    const auto photo = [&rig](quint32 seed, const QString &path, QPoint subject = {790, 675}) {
        saveImage(photoLike(seed, subject), rig.path(path), "JPEG");
        MediaMaker::exif(rig.path(path), {"set Exif.Image.Make Ascii Maker", "set Exif.Image.Model Ascii Camera 1",
                                          "set Exif.Photo.DateTimeOriginal Ascii 2024:05:01 10:00:00"});
    };
    const Row rows[] = {
        {"a byte copy", "copy/a.jpg", "copy/a copy.jpg",
         [&](const QString &a, const QString &b) {
             photo(11, a);
             MediaMaker::run(QStringLiteral("cp"), {rig.path(a), rig.path(b)});
         },
         true},
        {"a q60 re-encode", "q60/b.jpg", "q60/b q60.jpg",
         [&](const QString &a, const QString &b) {
             photo(12, a);
             MediaMaker::run(QStringLiteral("vips"), {"copy", rig.path(a), rig.path(b) + QStringLiteral("[Q=60]")});
         },
         true},
        {"a copy without its metadata", "strip/c.jpg", "strip/c stripped.jpg",
         [&](const QString &a, const QString &b) {
             photo(13, a);
             MediaMaker::run(QStringLiteral("cp"), {rig.path(a), rig.path(b)});
             MediaMaker::run(QStringLiteral("exiv2"), {"rm", rig.path(b)});
         },
         true},
        {"two screenshots differing in one line of text", "Screenshot from 2024-05-01 10-00-00.png",
         "Screenshot from 2024-05-01 10-05-00.png",
         [&](const QString &a, const QString &b) {
             saveImage(screen({1, 2, 3, 4, 5}), rig.path(a), "PNG");
             saveImage(screen({1, 2, 99, 4, 5}), rig.path(b), "PNG");
         },
         false},
        {"a printed page with one figure changed", "scans/receipt.png", "scans/receipt 2.png",
         [&](const QString &a, const QString &b) {
             saveImage(page(2023), rig.path(a), "PNG");
             saveImage(page(2024), rig.path(b), "PNG");
         },
         false},
        {"two burst shots with the same thumbnail hash", "burst/d1.jpg", "burst/d2.jpg",
         [&](const QString &a, const QString &b) {
             photo(14, a);
             photo(14, b, {840, 675}); // the subject moved
         },
         false},
    };
    for (const Row &row : rows)
        row.make(row.original, row.other);
    rig.reindex();
    const DeclutterResult r = rig.scan();
    SCOPED_TRACE(describe(r).toStdString());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const LibraryItem *a = r.items().find(row.original);
        const LibraryItem *b = r.items().find(row.other);
        ASSERT_TRUE(a && b);
        // The pair shares the key (hash and size) that used to make them copies.
        ASSERT_TRUE(a->hash() && b->hash());
        ASSERT_EQ(*a->hash(), *b->hash());
        ASSERT_EQ(QSize(a->width(), a->height()), QSize(b->width(), b->height()));
        EXPECT_EQ(inOneGroup(r.duplicates(), row.original, row.other), row.duplicates);
        if (row.duplicates) {
            // The original (the larger file, with its metadata) is the one kept.
            const DeclutterGroup *group = groupOf(r.duplicates(), row.original);
            ASSERT_TRUE(group);
            if (row.original != u"copy/a.jpg")
                EXPECT_EQ(group->best().id(), row.original);
        } else {
            // Different shots, shown as such, and neither chosen for the Trash.
            EXPECT_TRUE(inOneGroup(r.similar(), row.original, row.other));
            const QSet<QString> chosen = preselected(DeclutterCategory::similar, r);
            EXPECT_FALSE(chosen.contains(row.original));
            EXPECT_FALSE(chosen.contains(row.other));
        }
    }
    // What was worked out is kept: a second scan reads no thumbnail and hashes nothing.
    const auto rows1 = rig.rows();
    rig.counting->thumbnails = 0;
    rig.counting->pixelThumbnails = 0;
    const DeclutterResult again = rig.scan();
    EXPECT_EQ(rig.counting->thumbnails, 0);
    EXPECT_EQ(rig.counting->pixelThumbnails, 0);
    EXPECT_EQ(rig.rows(), rows1);
    EXPECT_EQ(groupIds(again.duplicates()), groupIds(r.duplicates()));
}

TEST(DeclutterScan, BrokenPicturesGetNoFingerprint) {
    ScanRig rig(false);
    saveImage(photoLike(21), rig.path(QStringLiteral("whole.jpg")), "JPEG");
    QFile whole(rig.path(QStringLiteral("whole.jpg")));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray jpeg = whole.readAll();
    // A PNG chunk: length, type and data, CRC.
    const auto chunk = [](const QByteArray &type, const QByteArray &data) {
        QByteArray body = type + data;
        quint32 crc = 0xFFFFFFFFu;
        for (const char byte : body) {
            crc ^= quint8(byte);
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        crc ^= 0xFFFFFFFFu;
        QByteArray out;
        for (int shift : {24, 16, 8, 0})
            out.append(char((quint32(data.size()) >> shift) & 0xFF));
        out.append(body);
        for (int shift : {24, 16, 8, 0})
            out.append(char((crc >> shift) & 0xFF));
        return out;
    };
    // A PNG signature and a header that claims 100,000 × 100,000 RGB pixels; then
    // nothing, or the first rows' data.
    QByteArray ihdr;
    for (const quint32 side : {100'000u, 100'000u})
        for (int shift : {24, 16, 8, 0})
            ihdr.append(char((side >> shift) & 0xFF));
    ihdr.append("\x08\x02\x00\x00\x00", 5);
    const QByteArray pngHeader = QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr);
    // qCompress gives a zlib stream behind a 4-byte length.
    const QByteArray firstRows = qCompress(QByteArray(3 * 300'001, '\0')).mid(4);
    const QByteArray pngWithData = pngHeader + chunk("IDAT", firstRows);
    struct Row {
        const char *name;
        QString id;
        QByteArray bytes;
    } rows[] = {
        {"a JPEG cut at 60 %", QStringLiteral("truncated.jpg"), jpeg.left(jpeg.size() * 6 / 10)},
        {"a JPEG cut after its first scan lines", QStringLiteral("short.jpg"), jpeg.left(jpeg.size() / 5)},
        {"a header-only PNG of 100,000 × 100,000", QStringLiteral("huge.png"), pngHeader},
        {"a PNG of 100,000 × 100,000 with its first rows", QStringLiteral("huge rows.png"), pngWithData},
    };
    for (const Row &row : rows)
        MediaMaker::write(rig.path(row.id), row.bytes);
    rig.reindex();
    const DeclutterResult r = rig.scan();
    const auto cache = rig.rows();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A row without a fingerprint, as for a thumbnail that failed: in no category.
        ASSERT_TRUE(cache.contains(row.id));
        EXPECT_FALSE(cache[row.id].hash);
        EXPECT_FALSE(cache[row.id].sharpness);
        EXPECT_FALSE(idsOf(r.blurry()).contains(row.id));
        EXPECT_FALSE(groupOf(r.similar(), row.id));
    }
    ASSERT_TRUE(cache.contains(QStringLiteral("whole.jpg")));
    EXPECT_TRUE(cache[QStringLiteral("whole.jpg")].hash);
}

namespace {

// `jpeg` with the byte at `share` of its first scan's entropy-coded data flipped in
// `mask` (bytes that would make or break a marker are passed over).
QByteArray flippedInScan(const QByteArray &jpeg, double share, quint8 mask) {
    const qsizetype sos = jpeg.indexOf(QByteArray("\xFF\xDA", 2));
    if (sos < 0)
        throw std::runtime_error("no scan");
    const qsizetype start = sos + 2 + ((quint8(jpeg[sos + 2]) << 8) | quint8(jpeg[sos + 3]));
    const qsizetype end = jpeg.lastIndexOf(QByteArray("\xFF\xD9", 2));
    qsizetype at = start + qsizetype(double(end - start) * share);
    while (at < end && (quint8(jpeg[at]) == 0xFF || quint8(jpeg[at - 1]) == 0xFF || quint8(jpeg[at] ^ mask) == 0xFF))
        ++at;
    QByteArray out = jpeg;
    out[at] = char(quint8(out[at]) ^ mask);
    return out;
}

void setTimes(const QString &path, std::int64_t modified) {
    struct utimbuf times {time_t(modified), time_t(modified)};
    if (::utime(QFile::encodeName(path).constData(), &times) != 0)
        throw std::runtime_error("cannot set the times of " + path.toStdString());
}

} // namespace

// Copies of one picture: the one kept is the intact, oldest file under its own name,
// though the library lists the other first.
TEST(DeclutterScan, TheIntactOldestCopyIsKept) {
    ScanRig rig(false);
    constexpr std::int64_t k2019 = 1'560'000'000, k2020 = 1'590'000'000;
    const auto photo = [&rig](quint32 seed, const QString &id, QSize size) {
        saveImage(photoLike(seed, {size.width() / 2, size.height() / 2}, size), rig.path(id), "JPEG");
        MediaMaker::exif(rig.path(id), {"set Exif.Photo.DateTimeOriginal Ascii 2020:05:01 10:00:00"});
    };
    struct Row {
        const char *name;
        QString original, other;
        std::function<void(const QString &original, const QString &other)> make;
        bool damaged;
    };
    const Row rows[] = {
        // A bit flipped near the end of the scan: libjpeg reports corrupt data only once
        // the last rows are decoded, and the analysis thumbnails share their hash. The
        // backup is the older file and is listed first.
        {"a backup with a flipped bit", "Photos/IMG_2001.jpg", "Backup/IMG_2001.jpg",
         [&](const QString &a, const QString &b) {
             photo(31, a, {3200, 2400});
             QFile file(rig.path(a));
             ASSERT_TRUE(file.open(QIODevice::ReadOnly));
             MediaMaker::write(rig.path(b), flippedInScan(file.readAll(), 0.9998, 0x10));
             setTimes(rig.path(a), k2020);
             setTimes(rig.path(b), k2019);
             ASSERT_EQ(mediakit::jpegFileHealth(QFile::encodeName(rig.path(b))), mediakit::JpegHealth::damaged);
             ASSERT_EQ(mediakit::jpegFileHealth(QFile::encodeName(rig.path(a))), mediakit::JpegHealth::clean);
         },
         true},
        {"today's exact copy of the 2020 original", "Photos/2020/IMG_1003.jpg", "Archive/IMG_1003 (1).jpg",
         [&](const QString &a, const QString &b) {
             photo(32, a, {1600, 1200});
             setTimes(rig.path(a), k2020);
             QDir().mkpath(QFileInfo(rig.path(b)).absolutePath());
             MediaMaker::run(QStringLiteral("cp"), {rig.path(a), rig.path(b)});
         },
         false},
    };
    for (const Row &row : rows)
        row.make(row.original, row.other);
    rig.reindex();
    const DeclutterResult r = rig.scan();
    SCOPED_TRACE(describe(r).toStdString());
    const auto cache = rig.rows();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.damaged) {
            // Damage libjpeg reports keeps the backup from being looked at, as the
            // whole-file check judges it: it is in no group, nothing of the pair is
            // offered, and the results count it.
            ASSERT_TRUE(cache.contains(row.other));
            EXPECT_FALSE(cache[row.other].hash);
            EXPECT_TRUE(cache[row.original].hash);
            for (const DeclutterCategory category : {DeclutterCategory::duplicates, DeclutterCategory::similar}) {
                EXPECT_FALSE(groupOf(groups(category, r), row.other));
                EXPECT_FALSE(preselected(category, r).contains(row.original));
            }
            EXPECT_EQ(r.unlooked(), 1);
            continue;
        }
        const DeclutterCategory category = DeclutterCategory::duplicates;
        const QList<DeclutterGroup> &found = groups(category, r);
        const DeclutterGroup *group = groupOf(found, row.original);
        ASSERT_TRUE(group);
        ASSERT_TRUE(inOneGroup(found, row.original, row.other));
        EXPECT_EQ(group->best().id(), row.original);
        const QSet<QString> chosen = preselected(category, r);
        EXPECT_TRUE(chosen.contains(row.other));
        EXPECT_FALSE(chosen.contains(row.original));
        EXPECT_FALSE(r.items().find(row.other)->isDamaged());
    }
}

// Two copies of a long video share their size: their bytes are read a slice at a time,
// so progress is reported, and a cancel is seen, within the first file.
TEST(DeclutterScan, ComparingLargeCopiesReportsAndStops) {
    ScanRig rig(false);
    constexpr qint64 kSize = qint64(256) << 20;
    const QString video = rig.path(QStringLiteral("videos/long.mp4"));
    const QString copy = rig.path(QStringLiteral("videos/long copy.mp4"));
    MediaMaker::video(video, 2);
    // Zeros after the last box (a sparse file): players read past them.
    ASSERT_EQ(::truncate(QFile::encodeName(video).constData(), kSize), 0);
    MediaMaker::run(QStringLiteral("cp"), {video, copy});
    rig.reindex();
    const auto token = CancelToken::create();
    QList<DeclutterProgress> comparing;
    EXPECT_THROW(rig.scan(token,
                          [&](const DeclutterProgress &p) {
                              if (p.step != u"Comparing copies")
                                  return;
                              comparing << p;
                              if (p.done > 0)
                                  token->cancel();
                          }),
                 DeclutterScanner::Cancelled);
    // Both files to read; a first slice of the first one read, then nothing more.
    ASSERT_GE(comparing.size(), 2);
    EXPECT_EQ(comparing.first(), (DeclutterProgress{QStringLiteral("Comparing copies"), 0, int(2 * kSize >> 20)}));
    EXPECT_GT(comparing[1].done, 0);
    EXPECT_LT(comparing[1].done, int(kSize >> 20));
    EXPECT_EQ(comparing.size(), 2);
    // Nothing half-compared is kept.
    for (const AssetAnalysis &row : rig.rows())
        EXPECT_FALSE(row.blake3);
}

namespace {

// `jpeg` with `bytes` put in front of its first marker `marker` (0xFFxx).
QByteArray insertedBefore(const QByteArray &jpeg, quint8 marker, const QByteArray &bytes) {
    const qsizetype at = jpeg.indexOf(QByteArray("\xFF", 1) + char(marker));
    if (at < 0)
        throw std::runtime_error("no such marker");
    QByteArray out = jpeg;
    out.insert(at, bytes);
    return out;
}

} // namespace

// Quirks every viewer shows leave a photo's pixels as they were encoded: it is looked
// at, and an exact copy of it is offered. A photo that is really damaged is not looked
// at, but an exact copy of its bytes is still offered, and the results say how many
// photos could not be looked at. A 108 MP photo is looked at: it decodes at an eighth
// of each side.
TEST(DeclutterScan, QuirksAreLookedAtAndDamageIsCounted) {
    ScanRig rig(false);
    const auto jpegOf = [](quint32 seed, QSize size = {1600, 1200}) {
        QImage image = photoLike(seed, {size.width() / 2, size.height() / 2}, size);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "JPEG", 95))
            throw std::runtime_error("cannot encode a JPEG");
        return bytes;
    };
    struct Row {
        const char *name;
        QString id;
        std::function<QByteArray()> bytes;
        bool lookedAt;
    };
    const Row rows[] = {
        {"a JPEG without its end marker", QStringLiteral("quirks/no eoi.jpg"),
         [&] {
             QByteArray jpeg = jpegOf(41);
             if (!jpeg.endsWith("\xFF\xD9"))
                 throw std::runtime_error("no end marker");
             jpeg.chop(2);
             return jpeg;
         },
         true},
        {"stray bytes before DQT", QStringLiteral("quirks/stray.jpg"),
         [&] { return insertedBefore(jpegOf(42), 0xDB, QByteArray("\x00\x11\x22\x33", 4)); }, true},
        {"JFIF 2.01", QStringLiteral("quirks/jfif2.jpg"),
         [&] {
             QByteArray jpeg = jpegOf(43);
             const qsizetype jfif = jpeg.indexOf(QByteArray("JFIF\0", 5));
             if (jfif < 0)
                 throw std::runtime_error("no JFIF header");
             jpeg[jfif + 5] = 2;
             jpeg[jfif + 6] = 1;
             return jpeg;
         },
         true},
        {"a baseline scan with zeroed Ss, Se, Ah/Al", QStringLiteral("quirks/sos.jpg"),
         [&] {
             QByteArray jpeg = jpegOf(44);
             const qsizetype sos = jpeg.indexOf(QByteArray("\xFF\xDA", 2));
             if (sos < 0)
                 throw std::runtime_error("no scan");
             const int components = quint8(jpeg[sos + 4]);
             const qsizetype ss = sos + 5 + 2 * components;
             jpeg[ss] = 0;
             jpeg[ss + 1] = 0;
             jpeg[ss + 2] = 0;
             return jpeg;
         },
         true},
        {"a 108 MP photo", QStringLiteral("quirks/108mp.jpg"),
         [&] {
             const QString small = rig.dir.filePath(QStringLiteral("small.jpg"));
             const QString large = rig.dir.filePath(QStringLiteral("large.jpg"));
             saveImage(photoLike(45, {750, 562}, {1500, 1125}), small, "JPEG");
             MediaMaker::run(QStringLiteral("vips"), {"resize", small, large + QStringLiteral("[Q=80]"), "8"});
             QFile file(large);
             if (!file.open(QIODevice::ReadOnly))
                 throw std::runtime_error("no large JPEG");
             return file.readAll();
         },
         true},
        {"a bad Huffman code in the scan", QStringLiteral("damage/bad code.jpg"),
         [&] {
             // All one bits (stuffed 0xFF bytes) are no code of any Huffman table.
             QByteArray jpeg = jpegOf(46);
             const qsizetype at = jpeg.size() / 2;
             jpeg.replace(at, 32, QByteArray("\xFF\x00", 2).repeated(16));
             return jpeg;
         },
         false},
        {"a JPEG cut in its scan", QStringLiteral("damage/cut.jpg"),
         [&] {
             const QByteArray jpeg = jpegOf(47);
             return jpeg.left(jpeg.size() * 7 / 10);
         },
         false},
    };
    const auto copyOf = [](const QString &id) { return id.chopped(4) + QStringLiteral(" copy.jpg"); };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray bytes = row.bytes();
        MediaMaker::write(rig.path(row.id), bytes);
        MediaMaker::write(rig.path(copyOf(row.id)), bytes);
        // The fixture is what its row says: a quirk libjpeg warns of without damage, or
        // damage it reports.
        ASSERT_EQ(mediakit::jpegFileHealth(QFile::encodeName(rig.path(row.id))),
                  row.lookedAt ? mediakit::JpegHealth::clean : mediakit::JpegHealth::damaged);
    }
    ASSERT_EQ(MediaMaker::size(rig.path(rows[4].id)), QSize(12000, 9000));
    rig.reindex();
    const DeclutterResult r = rig.scan();
    SCOPED_TRACE(describe(r).toStdString());
    const auto cache = rig.rows();
    const QSet<QString> chosen = preselected(DeclutterCategory::duplicates, r);
    int notLookedAt = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString copy = copyOf(row.id);
        ASSERT_TRUE(cache.contains(row.id) && cache.contains(copy));
        EXPECT_EQ(cache[row.id].hash.has_value(), row.lookedAt);
        EXPECT_EQ(cache[copy].hash.has_value(), row.lookedAt);
        // Looked at or not, the exact copy is offered and the original kept.
        EXPECT_TRUE(inOneGroup(r.duplicates(), row.id, copy));
        EXPECT_TRUE(chosen.contains(copy));
        EXPECT_FALSE(chosen.contains(row.id));
        if (!row.lookedAt)
            notLookedAt += 2;
    }
    EXPECT_EQ(r.unlooked(), notLookedAt);
}
