/*
 * Builds a fixture photo library on disk with image and video tools, and wires app library, host
 * bridge, database and scanner together in one process. makeFixture() runs once per program; each
 * ScanRig that asks for it works on its own copy, so a test may change files freely. Scans go
 * through CountingLibrary, which records and can delay or fail thumbnail requests, while channel
 * calls pass a handler that counts them and lets a script answer first. The scan, reindex and row
 * helpers block through runSync().
 */
#include "scan_rig.h"

#include "app/services/explorer/cancel_token.h"
#include "tree.h"

#include "mv_test/async.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRect>
#include <QRandomGenerator>

#include <unistd.h>

#include <stdexcept>

namespace mv::test {

// The id is taken by value so that it lives in the coroutine's frame across the waits.
QCoro::Task<std::optional<QByteArray>> CountingLibrary::analysisThumbnail(QString id, int width, int height,
                                                                          int quality) {
    // Counted before any wait, so a test can read the ids and mostInFlight while requests are
    // still held.
    ++thumbnails;
    thumbnailIds.append(id);
    ++inFlight;
    mostInFlight = std::max(mostInFlight, inFlight);
    if (hold && !hold->isOpen()) {
        auto waiting = hold->wait();
        co_await waiting;
    }
    if (hanging.contains(id) && !hung.isOpen()) {
        auto waiting = hung.wait();
        co_await waiting;
    }
    // Checked after both latches, so a request that is held or hanging fails only once it is let
    // go. The counter has to drop on this path as on the two below, or mostInFlight would be too
    // high from then on.
    if (throwing.contains(id)) {
        --inFlight;
        throw std::runtime_error("cannot read " + id.toStdString());
    }
    QCoro::Task<std::optional<QByteArray>> call = m_inner->analysisThumbnail(id, width, height, quality);
    std::optional<QByteArray> answer;
    try {
        answer = co_await std::move(call);
    } catch (...) {
        --inFlight;
        throw;
    }
    --inFlight;
    co_return answer;
}

namespace {

// UTC makes the text the same on any machine: 1577836800 gives "2020:01:01 00:00:00".
QString exifDate(qint64 seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy:MM:dd HH:mm:ss"));
}

// A picture of 12 × 9 blocks of random colours (sharp edges, a hash of its own).
QImage blocks(quint32 seed) {
    // A fixed seed gives the same picture each time; the burst below relies on this when it draws
    // blocks(7) three times.
    QRandomGenerator random(seed);
    QImage image(120, 90, QImage::Format_RGB32);
    for (int by = 0; by < 9; ++by) {
        for (int bx = 0; bx < 12; ++bx) {
            const QRgb c = qRgb(int(random.bounded(256)), int(random.bounded(256)), int(random.bounded(256)));
            for (int y = by * 10; y < by * 10 + 10; ++y)
                for (int x = bx * 10; x < bx * 10 + 10; ++x)
                    image.setPixel(x, y, c);
        }
    }
    return image;
}

// The format argument decides the encoding, not the file's extension, so a PNG has to be asked
// for.
void save(const QImage &image, const QString &path, const char *format = "JPEG") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!image.save(path, format, 92))
        throw std::runtime_error("cannot save " + path.toStdString());
}

void copyFile(const QString &from, const QString &to) {
    QDir().mkpath(QFileInfo(to).absolutePath());
    // QFile::copy does not overwrite, so an existing target ends in the exception too.
    if (!QFile::copy(from, to))
        throw std::runtime_error("cannot copy to " + to.toStdString());
}

void vips(const QStringList &args) { MediaMaker::run(QStringLiteral("vips"), args); }

void ffmpeg(const QStringList &args) {
    MediaMaker::run(QStringLiteral("ffmpeg"), QStringList{"-y", "-loglevel", "error"} + args);
}

// Order matters: copies, re-encodes, blurs and the second clip are made from files written earlier
// here.
void makeFixture(const QString &r) {
    using namespace fixture;
    const qint64 start = 1577836800; // 2020-01-01
    for (int i = 0; i < kPhotos; ++i) {
        // Seeds 1000 to 1074 stay clear of 7, 66 and 77, used for other pictures below.
        save(blocks(1000 + quint32(i)), r + u'/' + photo(i));
        MediaMaker::dated(r + u'/' + photo(i), exifDate(start + qint64(i) * 3600));
    }
    // Copied after the dates are written, so the copies match their originals byte for byte.
    for (int i = 0; i < kCopies; ++i)
        copyFile(r + u'/' + photo(i), r + u'/' + copyOf(i));
    QDir().mkpath(r + QStringLiteral("/links"));
    // A second name for the file of copyOf(0), not another copy, so that copy must exist by now.
    if (::link(QFile::encodeName(r + u'/' + copyOf(0)).constData(), QFile::encodeName(r + u'/' + kLink).constData()) != 0)
        throw std::runtime_error("cannot link");
    QDir().mkpath(r + QStringLiteral("/reenc"));
    // The bracketed suffix is a save option for vips, not part of the file name.
    vips({"copy", r + u'/' + photo(20), r + u'/' + kQ95 + QStringLiteral("[Q=95]")});
    vips({"copy", r + u'/' + photo(20), r + u'/' + kQ85 + QStringLiteral("[Q=85]")});
    // A burst: one scene 2 s apart, a patch more changed in each shot (a few hash
    // bits each).
    const qint64 burst = 1622541600; // 2021-06-01 10:00
    const QRect patches[] = {{80, 50, 20, 20}, {10, 10, 20, 20}};
    const QRgb fills[] = {qRgb(255, 255, 255), qRgb(0, 0, 0)};
    for (int k = 0; k < 3; ++k) {
        QImage image = blocks(7);
        // Shot k gets the first k patches: none, then the white one, then white and black.
        for (int p = 0; p < k; ++p) {
            // QRect::bottom() is top + height - 1, so the inclusive loop covers rows 50 to 69 of
            // the first patch.
            for (int y = patches[p].top(); y <= patches[p].bottom(); ++y)
                for (int x = patches[p].left(); x <= patches[p].right(); ++x)
                    image.setPixel(x, y, fills[p]);
        }
        save(image, r + u'/' + kBurst[k]);
        MediaMaker::dated(r + u'/' + kBurst[k], exifDate(burst + 2 * k));
    }
    QDir().mkpath(r + QStringLiteral("/blur"));
    vips({"gaussblur", r + u'/' + photo(30), r + u'/' + kBlur30, "4"});
    vips({"gaussblur", r + u'/' + photo(31), r + u'/' + kBlur31, "4"});
    // Each blurred picture gets the time of its source, 30 and 31 hours after the start.
    MediaMaker::dated(r + u'/' + kBlur30, exifDate(start + 30 * 3600));
    MediaMaker::dated(r + u'/' + kBlur31, exifDate(start + 31 * 3600));
    save(blocks(77), r + u'/' + kScreenshot, "PNG");
    copyFile(r + u'/' + photo(40), r + u'/' + kRawJpeg);
    MediaMaker::rawWithPreviews(r + QStringLiteral("/raw/IMG_5.CR2"), 320, 240, 1);
    save(blocks(66), r + u'/' + kLive);
    MediaMaker::dated(r + u'/' + kLive, exifDate(1630000000));
    MediaMaker::video(r + QStringLiteral("/live/IMG_6.MOV"), 2);
    QDir().mkpath(r + QStringLiteral("/videos"));
    ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=3:size=96x72:rate=10", "-c:v", "mpeg4", "-q:v", "3",
            r + u'/' + kClipA});
    // Same content, length and 4:3 shape as the first clip at twice the size, so the files differ
    // but the pictures agree.
    ffmpeg({"-i", r + u'/' + kClipA, "-vf", "scale=192:144", "-c:v", "mpeg4", "-q:v", "3", r + u'/' + kClipA2});
    // Length and size equal the first clip's; only the picture tells them apart.
    ffmpeg({"-f", "lavfi", "-i", "smptebars=duration=3:size=96x72:rate=10", "-c:v", "mpeg4", "-q:v", "3",
            r + u'/' + kClipB});
    // The space after \xe0 ends the hex escape.
    MediaMaker::write(r + u'/' + kCorrupt, QByteArray("\xff\xd8\xff\xe0 this is not a picture"));
}

} // namespace

QString fixtureFolder() {
    static QTemporaryDir dir;
    // A static initialiser runs once, even with several threads calling; `dir` is declared first
    // because the lambda uses it, and it lasts until the program ends.
    static const bool made = [] {
        makeFixture(dir.filePath(QStringLiteral("Pictures")));
        return true;
    }();
    static_cast<void>(made);
    return dir.filePath(QStringLiteral("Pictures"));
}

ScanRig::ScanRig(bool withFixture) {
    root = dir.filePath(QStringLiteral("Pictures"));
    cache = dir.filePath(QStringLiteral("cache"));
    QDir().mkpath(dir.filePath(QStringLiteral("home")));
    QDir().mkpath(dir.filePath(QStringLiteral("data")));
    // Set before the libraries are created. The environment belongs to the whole process, so with
    // two rigs the later one's folders apply.
    qputenv("HOME", dir.filePath(QStringLiteral("home")).toUtf8());
    qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toUtf8());
    // `root` must not exist yet: cp would otherwise put the fixture inside it as a subfolder.
    if (withFixture)
        MediaMaker::run(QStringLiteral("cp"), {"-a", fixtureFolder(), root}); // keeps the hard link
    else
        QDir().mkpath(root);

    photolib::FolderPhotoLibrary::Options o;
    o.root = root;
    o.cacheDir = cache;
    // Without watching, a test that changes files calls reindex() to have the app's library read
    // them.
    o.watch = false;
    appLibrary = std::make_shared<photolib::FolderPhotoLibrary>(o);
    reindex();
    counting = std::make_shared<CountingLibrary>(appLibrary);
    media = std::make_unique<MediaLibrary>(counting);

    // The host's library shares the root and cache folder of the app's, which has been indexed by
    // now.
    o.lookupOnly = true;
    hostLibrary = std::make_shared<photolib::FolderPhotoLibrary>(o);
    bridge = std::make_shared<host::LibraryBridge>(hostLibrary);
    hostChannel = std::make_unique<MethodChannel>(QStringLiteral("murnavelle/library"), engine.hostMessenger());
    hostChannel->setMethodCallHandler([this](const MethodCall &call, MethodResult result) {
        // Counted before the script runs, so calls that are scripted or refused show up as well.
        ++calls[call.method];
        // A script that returns true has taken over the reply; nothing further answers the call.
        if (script && script(call, result))
            return;
        if (!bridgeOn) {
            result.notImplemented();
            return;
        }
        bridge->handle(call, result);
    });
    database = std::make_unique<AppDatabase>(dbPath());
    scanner = std::make_unique<declutter::DeclutterScanner>(*media, *database, engine.appMessenger());
}

// Without these resets `script` and `calls` would be destroyed before the scanner, as they are
// declared after it. Here the scanner goes first, then the database it was given, while the
// channel handler's state still exists.
ScanRig::~ScanRig() {
    scanner.reset();
    database.reset();
}

void ScanRig::reindex() { runSync(appLibrary->reindex(), std::chrono::minutes(3)); }

QHash<QString, AssetAnalysis> ScanRig::rows() { return runSync(database->analysisCache()); }

declutter::DeclutterResult ScanRig::scan(std::shared_ptr<CancelToken> token,
                                         declutter::DeclutterScanner::Progress progress) {
    // Without a token from the caller the scan gets a fresh one that nobody else can cancel.
    if (!token)
        token = CancelToken::create();
    return runSync(scanner->scan(token, std::move(progress)), std::chrono::minutes(3));
}

} // namespace mv::test
