#include "app/services/declutter/declutter_scanner.h"

#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/core/one_shot.h"
#include "app/core/run_in_pool.h"
#include "app/blake3_ffi/blake3.h"
#include "app/data/db/app_database.h"
#include "app/services/declutter/fingerprint.h"
#include "app/services/explorer/cancel_token.h"
#include "app/services/media/media_library.h"
#include "mediakit/imaging.h"
#include "mediakit/media_init.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QThreadPool>
#include <QTimer>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <utility>
#include <vector>

namespace mv::declutter {

using photolib::Album;
using photolib::Asset;
using photolib::AssetList;
using photolib::AssetPtr;
using photolib::PermissionState;

namespace {

const QString kTag = QStringLiteral("declutter");
const QString kReading = QStringLiteral("Reading your library");
const QString kPhotos = QStringLiteral("Looking at your photos");
const QString kVideos = QStringLiteral("Looking at your videos");
const QString kSizes = QStringLiteral("Measuring sizes");
const QString kFaces = QStringLiteral("Looking at faces");
const QString kComparing = QStringLiteral("Comparing copies");

// The modification time a row is kept against: the later of the file's modification
// and change times, so a file replaced in place with its old time kept is seen.
std::int64_t modifiedOf(const Asset &asset) {
    const std::int64_t changed = asset.changedNs > 0 ? asset.changedNs / 1'000'000'000 : 0;
    return std::max<std::int64_t>({asset.modifiedS, changed, 0});
}

void throwIfCancelled(const std::shared_ptr<CancelToken> &token) {
    if (token && token->cancelled())
        throw DeclutterScanner::Cancelled();
}

// A sliding window of asynchronous calls: at most `width` run at once, each answer
// lands at its index. `fetch` must not throw.
template <typename T> struct Window {
    int n = 0;
    int next = 0;
    int running = 0;
    std::vector<T> out;
    std::function<QCoro::Task<T>(int)> fetch;
    OneShot done;
};

template <typename T> QCoro::Task<> windowLane(std::shared_ptr<Window<T>> window) {
    while (window->next < window->n) {
        const int i = window->next++;
        QCoro::Task<T> call = window->fetch(i);
        T value = co_await std::move(call);
        window->out[std::size_t(i)] = std::move(value);
    }
    if (--window->running == 0)
        window->done.fire();
}

template <typename T>
QCoro::Task<std::vector<T>> inWindow(int n, int width, std::function<QCoro::Task<T>(int)> fetch) {
    auto window = std::make_shared<Window<T>>();
    window->n = n;
    window->out.resize(std::size_t(n));
    window->fetch = std::move(fetch);
    if (n > 0) {
        window->running = std::min(width, n);
        const int lanes = window->running;
        for (int i = 0; i < lanes; ++i)
            launch(windowLane<T>(window), kTag);
        auto waiter = window->done.wait();
        co_await waiter;
    }
    std::vector<T> out = std::move(window->out);
    co_return out;
}

// One thumbnail request: failed (to be tried again next time), or an answer that
// may be none (nothing to fingerprint, stored as such).
struct Thumb {
    bool failed = false;
    std::optional<QByteArray> jpeg;
};

// A thumbnail request under way. Its answer lands here; whoever waits for it may
// have stopped waiting (time limit) by then, and the answer is dropped.
struct PendingThumb {
    OneShot answered;
    std::optional<Thumb> answer;
    QTimer limit;
};

// What a thumbnail is asked for: to be fingerprinted (decoded strictly: a damaged file
// gives none), for the pixels of a photo that already has its fingerprint, or for
// those pixels at kDetailSide, where the text of a page survives.
enum class ThumbFor { analysis, pixels, page };

QCoro::Task<std::optional<QByteArray>> askThumbnail(photolib::PhotoLibrary &library, const QString &id, ThumbFor use) {
    constexpr int px = DeclutterScanner::kThumbnailPx;
    constexpr int quality = DeclutterScanner::kThumbnailQuality;
    if (use == ThumbFor::analysis)
        return library.analysisThumbnail(id, px, px, quality);
    if (use == ThumbFor::page)
        return library.thumbnail(id, kDetailSide, kDetailSide, quality);
    return library.thumbnail(id, px, px, quality);
}

QCoro::Task<> requestThumbnail(std::shared_ptr<photolib::PhotoLibrary> library, QString id,
                               std::shared_ptr<PendingThumb> pending, ThumbFor use) {
    Thumb thumb;
    try {
        QCoro::Task<std::optional<QByteArray>> call = askThumbnail(*library, id, use);
        thumb.jpeg = co_await std::move(call);
    } catch (const std::exception &e) {
        thumb.failed = true;
        Log::w(kTag, QStringLiteral("thumbnail failed for ") + id + QStringLiteral(": ") + QString::fromUtf8(e.what()));
    } catch (...) {
        thumb.failed = true;
        Log::w(kTag, QStringLiteral("thumbnail failed for ") + id);
    }
    if (!pending->answered.fired()) {
        pending->limit.stop();
        pending->answer = std::move(thumb);
        pending->answered.fire();
    }
}

// One thumbnail, or a failure once `limit` passes without an answer (a file on a hung
// mount, a decoder stuck on a hostile file): the scan goes on without it and the next
// scan asks again. The request itself cannot be stopped; it ends on its own worker.
QCoro::Task<Thumb> fetchThumbnail(std::shared_ptr<photolib::PhotoLibrary> library, QString id,
                                  std::chrono::milliseconds limit, ThumbFor use = ThumbFor::analysis) {
    auto pending = std::make_shared<PendingThumb>();
    pending->limit.setSingleShot(true);
    pending->limit.setInterval(limit);
    std::weak_ptr<PendingThumb> weak = pending;
    QObject::connect(&pending->limit, &QTimer::timeout, [weak] {
        if (auto p = weak.lock())
            p->answered.fire();
    });
    pending->limit.start();
    launch(requestThumbnail(std::move(library), id, pending, use), kTag);
    auto waiting = pending->answered.wait();
    co_await waiting;
    if (pending->answer) {
        Thumb thumb = std::move(*pending->answer);
        co_return thumb;
    }
    Log::w(kTag, QStringLiteral("thumbnail timed out for ") + id);
    Thumb late;
    late.failed = true;
    co_return late;
}

// The photos' thumbnails, asked by up to kThumbnailsInFlight lanes that each take the
// next photo as soon as their last answer is in, across batch ends, so no lane waits
// for the slowest thumbnail of a batch. Lanes start no photo past `limit` (the scan
// keeps it two batches ahead of the one it works on, which bounds what is held); each
// batch's OneShot fires once all its answers are in. Whoever stops waiting (cancel,
// failure) sets `stopped` and lets go of it: the lanes end after their call.
struct PhotoFeed {
    std::shared_ptr<photolib::PhotoLibrary> library;
    QStringList ids;
    std::chrono::milliseconds timeLimit{};
    std::vector<Thumb> thumbs;  // by photo; a batch's are moved out once it is taken
    std::vector<int> left;      // by batch: answers still to come
    std::vector<OneShot> done;  // by batch
    qsizetype next = 0;
    qsizetype limit = 0;
    int running = 0;
    bool stopped = false;
};

QCoro::Task<> photoLane(std::shared_ptr<PhotoFeed> feed) {
    while (!feed->stopped && feed->next < feed->limit) {
        const qsizetype i = feed->next++;
        QCoro::Task<Thumb> call = fetchThumbnail(feed->library, feed->ids[i], feed->timeLimit);
        Thumb thumb = co_await std::move(call);
        feed->thumbs[std::size_t(i)] = std::move(thumb);
        const std::size_t batch = std::size_t(i / DeclutterScanner::kPhotoBatch);
        if (--feed->left[batch] == 0)
            feed->done[batch].fire();
    }
    --feed->running;
}

std::shared_ptr<PhotoFeed> makeFeed(std::shared_ptr<photolib::PhotoLibrary> library, const QList<AssetPtr> &assets,
                                    std::chrono::milliseconds timeLimit) {
    auto feed = std::make_shared<PhotoFeed>();
    feed->library = std::move(library);
    feed->timeLimit = timeLimit;
    feed->ids.reserve(assets.size());
    for (const AssetPtr &asset : assets)
        feed->ids.append(asset->id);
    feed->thumbs.resize(std::size_t(assets.size()));
    const qsizetype batches = (assets.size() + DeclutterScanner::kPhotoBatch - 1) / DeclutterScanner::kPhotoBatch;
    for (qsizetype b = 0; b < batches; ++b) {
        feed->left.push_back(int(std::min<qsizetype>(DeclutterScanner::kPhotoBatch,
                                                     assets.size() - b * DeclutterScanner::kPhotoBatch)));
        feed->done.emplace_back();
    }
    return feed;
}

// Lets lanes start photos below `limit`, starting lanes up to the window's width.
void feedUpTo(const std::shared_ptr<PhotoFeed> &feed, qsizetype limit) {
    feed->limit = std::max(feed->limit, std::min<qsizetype>(limit, feed->ids.size()));
    while (!feed->stopped && feed->running < DeclutterScanner::kThumbnailsInFlight && feed->next < feed->limit) {
        ++feed->running;
        launch(photoLane(feed), kTag);
    }
}

// Stops the lanes of a feed the scan no longer waits for.
struct FeedStop {
    std::shared_ptr<PhotoFeed> feed;
    ~FeedStop() {
        if (feed)
            feed->stopped = true;
    }
};

// A face batch asked ahead of its turn; its answer lands here. Whoever stops waiting
// (cancel, a failed batch before it) just lets go of it.
struct PendingFaces {
    OneShot done;
    std::optional<QHash<QString, double>> qualities;
};

QCoro::Task<> fetchFaces(DeclutterScanner *scanner, QStringList ids, std::shared_ptr<PendingFaces> out) {
    // faceQuality touches nothing of the scanner once the call is sent.
    QCoro::Task<std::optional<QHash<QString, double>>> asking = scanner->faceQuality(std::move(ids));
    out->qualities = co_await std::move(asking);
    out->done.fire();
}

std::shared_ptr<PendingFaces> askFaces(DeclutterScanner *scanner, QStringList ids) {
    auto out = std::make_shared<PendingFaces>();
    launch(fetchFaces(scanner, std::move(ids), out), kTag);
    return out;
}

std::vector<std::optional<PhotoFingerprint>> fingerprintAll(const std::vector<std::optional<QByteArray>> &thumbs) {
    std::vector<std::optional<PhotoFingerprint>> out;
    out.reserve(thumbs.size());
    for (const auto &thumb : thumbs)
        out.push_back(thumb ? fingerprintThumbnail(*thumb) : std::nullopt);
    return out;
}

// Three hashes when there are exactly three frames and each fingerprints, else none.
std::vector<std::vector<std::uint64_t>> hashFrames(const std::vector<QList<QByteArray>> &videos) {
    std::vector<std::vector<std::uint64_t>> out;
    out.reserve(videos.size());
    for (const QList<QByteArray> &frames : videos) {
        std::vector<std::uint64_t> hashes;
        if (frames.size() == 3) {
            for (const QByteArray &frame : frames) {
                const auto print = frame.isEmpty() ? std::nullopt : fingerprintThumbnail(frame);
                if (!print) {
                    hashes.clear();
                    break;
                }
                hashes.push_back(std::uint64_t(print->hash));
            }
        }
        out.push_back(std::move(hashes));
    }
    return out;
}

// A batch's rows saved, then taken into the scan's cache. (Both references belong to
// the caller, which awaits this at once.)
QCoro::Task<> keepRows(AppDatabase &database, const QHash<QString, AssetAnalysis> &rows,
                       QHash<QString, AssetAnalysis> &cache) {
    if (!rows.isEmpty()) {
        QCoro::Task<> saving = database.saveAnalysis(rows);
        co_await std::move(saving);
    }
    for (auto it = rows.cbegin(); it != rows.cend(); ++it)
        cache.insert(it.key(), it.value());
}

LibraryItem makeItem(const Asset &asset, const AssetAnalysis *row) {
    LibraryItem::Fields f;
    f.id = asset.id;
    f.takenAt = asset.createdSeconds();
    f.width = asset.displayWidth();
    f.height = asset.displayHeight();
    f.isVideo = asset.isVideo();
    f.isScreenshot = asset.isScreenshot();
    f.isFavorite = asset.favorite;
    f.path = asset.id;
    f.modifiedS = asset.modifiedS;
    f.changedNs = asset.changedNs;
    if (asset.isVideo())
        f.duration = std::llround(double(asset.durationUs) / 1e6); // whole seconds, to the nearest
    if (row) {
        if (row->hash)
            f.hash = std::int64_t(*row->hash);
        f.sharpness = row->sharpness;
        if (row->frames) {
            QList<std::int64_t> frames;
            for (const std::uint64_t h : *row->frames)
                frames.append(std::int64_t(h));
            f.frameHashes = frames;
        }
        if (row->face && *row->face >= 0)
            f.faceQuality = row->face;
    }
    f.pairing = asset.isImage() && asset.isLive() ? Pairing::live : Pairing::none;
    return LibraryItem(std::move(f));
}

// What step 11 works out from the first result, on a worker.
struct Candidates {
    QStringList ids;          // candidates, each once
    QStringList groupMembers; // members of the duplicate and similar groups, each once
    // Duplicate groups' members that share their main file's size with another member
    // of the group: the only ones that can be one file under two names.
    QList<QStringList> sameSize;
};

Candidates chooseCandidates(const DeclutterResult &first) {
    workOutLists(first);
    Candidates c;
    QSet<QString> seen;
    auto add = [&](const QString &id) {
        if (!seen.contains(id)) {
            seen.insert(id);
            c.ids.append(id);
        }
    };
    for (const auto *groups : {&first.duplicates(), &first.similar()}) {
        for (const DeclutterGroup &group : *groups) {
            for (const LibraryItem &item : group.items()) {
                if (!seen.contains(item.id()))
                    c.groupMembers.append(item.id());
                add(item.id());
            }
        }
    }
    for (const LibraryItem &item : first.screenshots())
        add(item.id());
    for (const LibraryItem &item : first.blurry())
        add(item.id());
    for (const LibraryItem &item : first.items().values()) {
        if (item.isVideo())
            add(item.id());
    }
    for (const DeclutterGroup &group : first.duplicates()) {
        std::map<std::int64_t, QStringList> bySize;
        for (const LibraryItem &item : group.items()) {
            const AssetPtr *asset = first.assets().find(item.id());
            if (asset && *asset && (*asset)->fileSize >= 0)
                bySize[(*asset)->fileSize].append(item.id());
        }
        for (auto &[size, ids] : bySize) {
            if (ids.size() > 1)
                c.sameSize.append(ids);
        }
    }
    return c;
}

// The ids, after the first, of files that are one file (same device and inode) with
// an earlier id of their list. `paths` are the main files, in the lists' order.
QSet<QString> sameFiles(const QList<QList<std::pair<QString, QString>>> &lists) {
    QSet<QString> drop;
    for (const auto &list : lists) {
        std::vector<std::pair<dev_t, ino_t>> seen;
        for (const auto &[id, path] : list) {
            struct stat st {};
            if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &st) != 0)
                continue;
            const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
            if (std::find(seen.begin(), seen.end(), key) != seen.end())
                drop.insert(id);
            else
                seen.push_back(key);
        }
    }
    return drop;
}

// One key's suspects joined into the sets that hold one picture: first by their
// files' bytes (equal size and BLAKE3), then, photos only, by the pixels of one
// thumbnail of each set. `digest` and `detail` give what is known of an id.
struct Suspect {
    QString id;
    qint64 size = -1;
    std::optional<QByteArray> digest;
    std::optional<QByteArray> detail;
    bool photo = false;
};

// A set of more than this many different pictures under one key is not compared
// further: its later members stay unconfirmed (never a duplicate).
constexpr int kPicturesPerKey = 64;

// The byte sets of one key's suspects: for each suspect the position of the first
// member of its set (equal size and BLAKE3), and those first members in order.
struct ByteSets {
    QList<qsizetype> setOf;
    QList<qsizetype> firsts;
};

ByteSets byteSets(const QList<Suspect> &bucket) {
    ByteSets sets;
    sets.setOf.fill(-1, bucket.size());
    QHash<QByteArray, qsizetype> firstOfBytes; // size and digest to the set's first member
    for (qsizetype i = 0; i < bucket.size(); ++i) {
        const Suspect &s = bucket[i];
        if (s.digest) {
            const QByteArray key = QByteArray::number(s.size) + ':' + *s.digest;
            const auto found = firstOfBytes.constFind(key);
            if (found != firstOfBytes.cend()) {
                sets.setOf[i] = *found;
                continue;
            }
            firstOfBytes.insert(key, i);
        }
        sets.setOf[i] = i;
        sets.firsts.append(i);
    }
    return sets;
}

// The id each suspect's picture is labelled with (the first of its set), for the
// sets of two or more. The byte sets' first members of photos are joined further
// when their thumbnails hold the same picture: each joins the first leader it matches.
QHash<QString, QString> picturesOf(const QList<QList<Suspect>> &buckets) {
    QHash<QString, QString> label;
    for (const QList<Suspect> &bucket : buckets) {
        const ByteSets sets = byteSets(bucket);
        QHash<qsizetype, qsizetype> leaderOf;
        QList<qsizetype> leaders;
        for (const qsizetype f : sets.firsts) {
            const Suspect &s = bucket[f];
            qsizetype leader = -1;
            if (s.photo && s.detail) {
                for (const qsizetype l : leaders) {
                    const Suspect &t = bucket[l];
                    if (t.photo && t.detail && samePicture(*t.detail, *s.detail)) {
                        leader = l;
                        break;
                    }
                }
            }
            if (leader < 0 && leaders.size() < kPicturesPerKey) {
                leader = f;
                leaders.append(f);
            }
            leaderOf.insert(f, leader);
        }
        QHash<qsizetype, int> members;
        for (qsizetype i = 0; i < bucket.size(); ++i) {
            const qsizetype leader = leaderOf.value(sets.setOf[i], -1);
            if (leader >= 0)
                ++members[leader];
        }
        for (qsizetype i = 0; i < bucket.size(); ++i) {
            const qsizetype leader = leaderOf.value(sets.setOf[i], -1);
            if (leader >= 0 && members.value(leader) > 1)
                label.insert(bucket[i].id, bucket[leader].id);
        }
    }
    return label;
}

// The main file among an asset's resources; empty when it has none.
QString mainPathOf(const QList<photolib::AssetResource> &resources) {
    for (const photolib::AssetResource &r : resources) {
        if (r.kind == photolib::AssetResource::Kind::main)
            return r.path;
    }
    return {};
}

// The details of thumbnails (none where one does not decode).
std::vector<std::optional<QByteArray>> detailsOf(const std::vector<Thumb> &thumbs) {
    std::vector<std::optional<QByteArray>> out;
    out.reserve(thumbs.size());
    for (const Thumb &thumb : thumbs)
        out.push_back(!thumb.failed && thumb.jpeg ? thumbnailDetail(*thumb.jpeg) : std::nullopt);
    return out;
}

// A file hashed a slice at a time on a worker, so that the scan sees its cancel token
// and reports progress between slices of a large video.
struct SlicedHash {
    static constexpr qint64 kSlice = qint64(32) << 20;
    QFile file;
    Blake3Hasher hasher;
    QByteArray buffer;

    // The bytes of the next slice added to the hash: their count, 0 at the end, -1 when
    // the file cannot be read.
    qint64 next() {
        if (!file.isOpen() && !file.open(QIODevice::ReadOnly))
            return -1;
        buffer.resize(kSlice);
        const qint64 got = file.read(buffer.data(), kSlice);
        if (got > 0)
            hasher.add(QByteArrayView(buffer.constData(), got));
        return got;
    }
};

// BLAKE3 of the file at `path`, none when it cannot be read. Throws Cancelled between
// slices once `token` is cancelled; `read` hears of each slice's bytes.
QCoro::Task<std::optional<QByteArray>> digestOf(QThreadPool &pool, QString id, QString path,
                                                std::shared_ptr<CancelToken> token, std::function<void(qint64)> read) {
    auto state = std::make_shared<SlicedHash>();
    state->file.setFileName(path);
    for (;;) {
        throwIfCancelled(token);
        QCoro::Task<qint64> slicing = runInPool(pool, [state] { return state->next(); });
        const qint64 got = co_await std::move(slicing);
        if (got < 0) {
            Log::w(kTag, QStringLiteral("could not read ") + id + QStringLiteral(" to compare it: ") +
                             state->file.errorString());
            co_return std::nullopt;
        }
        if (got == 0)
            break;
        if (read)
            read(got);
    }
    const Blake3Digest::Bytes bytes = state->hasher.finish().bytes();
    co_return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

// Call arguments, built outside the coroutines (GCC 12 and braced lists in frames).
Value idsArgument(const QStringList &ids, std::optional<int> px = std::nullopt) {
    ValueList list;
    list.reserve(std::size_t(ids.size()));
    for (const QString &id : ids)
        list.emplace_back(id);
    ValueMap args;
    args.set(QStringLiteral("ids"), std::move(list));
    if (px)
        args.set(QStringLiteral("px"), *px);
    return args;
}

Value framesArgument(const QString &id) {
    ValueMap args;
    args.set(QStringLiteral("id"), id);
    args.set(QStringLiteral("at"), ValueList{0.2, 0.5, 0.8});
    args.set(QStringLiteral("px"), DeclutterScanner::kFramePx);
    return args;
}


// The rows of `ids` in the cache with `set` applied, saved and taken into the cache.
template <typename Value, typename Set>
QHash<QString, AssetAnalysis> updatedRows(const QHash<QString, AssetAnalysis> &cache, const QHash<QString, Value> &values,
                                          Set set) {
    QHash<QString, AssetAnalysis> rows;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const auto row = cache.constFind(it.key());
        if (row == cache.cend())
            continue;
        AssetAnalysis updated = *row;
        set(updated, it.value());
        rows.insert(it.key(), std::move(updated));
    }
    return rows;
}

// Whether `member`, which holds `first`'s picture at thumbnail size, still does at
// kDetailSide (where the text of a page survives); true for the same bytes. A verdict
// is kept in `verdicts` for the files as they are; a thumbnail that could not be had
// gives false this time and is asked again next scan.
QCoro::Task<bool> sameAtDetailSide(QThreadPool &pool, std::shared_ptr<photolib::PhotoLibrary> library,
                                   std::shared_ptr<CancelToken> token, std::chrono::milliseconds limit,
                                   const QHash<QString, AssetAnalysis> &cache, QHash<QString, bool> &verdicts,
                                   QString first, QString member) {
    const AssetAnalysis a = cache.value(first), b = cache.value(member);
    if (a.blake3 && b.blake3 && *a.blake3 == *b.blake3)
        co_return true;
    const QString key = first + u'\n' + member + u'\n' + QString::number(a.modified) + u'\n' + QString::number(b.modified);
    if (const auto known = verdicts.constFind(key); known != verdicts.cend()) {
        const bool same = *known;
        co_return same;
    }
    throwIfCancelled(token);
    std::function<QCoro::Task<Thumb>(int)> fetch = [library, first, member, limit](int i) {
        return fetchThumbnail(library, i == 0 ? first : member, limit, ThumbFor::page);
    };
    QCoro::Task<std::vector<Thumb>> fetching = inWindow<Thumb>(2, 2, fetch);
    std::vector<Thumb> pair = co_await std::move(fetching);
    if (pair[0].failed || pair[1].failed)
        co_return false;
    QCoro::Task<bool> comparing = runInPool(pool, [pair = std::move(pair)] {
        const std::vector<std::optional<QByteArray>> details = detailsOf(pair);
        return details[0] && details[1] && samePicture(*details[0], *details[1]);
    });
    const bool same = co_await std::move(comparing);
    verdicts.insert(key, same);
    co_return same;
}

// The photos the analysis could not look at (no fingerprint: a damaged or unreadable
// file), in lists of those that share their file's size, each in library order: only
// their bytes can show them to be copies of one file.
QList<QStringList> unlookedBySize(const QList<LibraryItem> &items, const DeclutterResult::AssetMap &assets) {
    std::map<qint64, QStringList> bySize;
    for (const LibraryItem &item : items) {
        if (item.isVideo() || item.hash())
            continue;
        const AssetPtr *asset = assets.find(item.id());
        if (asset && *asset && (*asset)->isImage() && (*asset)->fileSize >= 0)
            bySize[(*asset)->fileSize].append(item.id());
    }
    QList<QStringList> out;
    for (auto &[size, ids] : bySize) {
        if (ids.size() > 1)
            out.append(std::move(ids));
    }
    return out;
}

// A shared key only finds suspects. Each is confirmed against the others of its key
// before it may be a duplicate: the same bytes (BLAKE3 of the file, worked out for
// the members that share a file size), or, for photos, the same pixels in their
// thumbnails. Both are kept with the analysis, so a later scan works out only what is
// new. The items of each confirmed set get its label. (The references belong to the
// caller, which awaits this at once.)
QCoro::Task<> confirmSuspects(AppDatabase &database, QThreadPool &pool, std::shared_ptr<photolib::PhotoLibrary> library,
                              std::shared_ptr<CancelToken> token, std::chrono::milliseconds limit,
                              const DeclutterResult::AssetMap &assets, DeclutterResult::ItemMap &items,
                              QHash<QString, AssetAnalysis> &cache, QHash<QString, bool> &verdicts,
                              std::function<void(qint64 done, qint64 total)> compared) {
    const QList<LibraryItem> values = items.values();
    QCoro::Task<QList<QStringList>> sieving = runInPool(pool, [values] { return duplicateSuspects(values); });
    QList<QStringList> keys = co_await std::move(sieving);
    const QList<QStringList> unlooked = unlookedBySize(values, assets);
    QSet<QString> bytesOnly;
    for (const QStringList &ids : unlooked)
        bytesOnly.unite(QSet<QString>(ids.begin(), ids.end()));
    keys.append(unlooked);
    if (keys.isEmpty())
        co_return;
    const auto suspectsOf = [&]() {
        QList<QList<Suspect>> buckets;
        for (const QStringList &ids : keys) {
            QList<Suspect> bucket;
            for (const QString &id : ids) {
                Suspect s;
                s.id = id;
                if (const AssetPtr *asset = assets.find(id); asset && *asset) {
                    s.size = (*asset)->fileSize;
                    s.photo = (*asset)->isImage() && !bytesOnly.contains(id);
                }
                if (const auto row = cache.constFind(id); row != cache.cend()) {
                    s.digest = row->blake3;
                    s.detail = row->detail;
                }
                bucket.append(std::move(s));
            }
            buckets.append(std::move(bucket));
        }
        return buckets;
    };

    // The bytes of the members that share their file's size with another of their key.
    QStringList toHash;
    for (const QList<Suspect> &bucket : suspectsOf()) {
        QHash<qint64, int> sizes;
        for (const Suspect &s : bucket)
            ++sizes[s.size];
        for (const Suspect &s : bucket) {
            if (s.size >= 0 && sizes.value(s.size) > 1 && !s.digest && cache.contains(s.id))
                toHash.append(s.id);
        }
    }
    // Their bytes, read a slice at a time: a cancel is seen, and progress reported,
    // within a large video too.
    qint64 toRead = 0, readSoFar = 0;
    const QSet<QString> hashed(toHash.begin(), toHash.end());
    for (const QList<Suspect> &bucket : suspectsOf()) {
        for (const Suspect &s : bucket) {
            if (hashed.contains(s.id))
                toRead += s.size;
        }
    }
    const std::function<void(qint64)> sliceRead = [&compared, &readSoFar, &toRead](qint64 bytes) {
        readSoFar += bytes;
        if (compared)
            compared(readSoFar, std::max(toRead, readSoFar));
    };
    if (compared && !toHash.isEmpty())
        compared(0, toRead);
    for (qsizetype first = 0; first < toHash.size(); first += DeclutterScanner::kResourcesPerCall) {
        throwIfCancelled(token);
        const QStringList ids = toHash.mid(first, DeclutterScanner::kResourcesPerCall);
        QCoro::Task<QList<QList<photolib::AssetResource>>> reading = library->resourcesOfEach(ids);
        const QList<QList<photolib::AssetResource>> found = co_await std::move(reading);
        QList<std::pair<QString, QString>> files;
        for (qsizetype i = 0; i < ids.size(); ++i) {
            const QString main = mainPathOf(found.value(i));
            if (!main.isEmpty())
                files.append({ids[i], main});
        }
        QHash<QString, QByteArray> digests;
        for (const auto &[id, path] : files) {
            QCoro::Task<std::optional<QByteArray>> hashing = digestOf(pool, id, path, token, sliceRead);
            const std::optional<QByteArray> digest = co_await std::move(hashing);
            if (digest)
                digests.insert(id, *digest);
        }
        const QHash<QString, AssetAnalysis> rows =
            updatedRows(cache, digests, [](AssetAnalysis &row, const QByteArray &digest) { row.blake3 = digest; });
        QCoro::Task<> keeping = keepRows(database, rows, cache);
        co_await std::move(keeping);
    }

    // The pixels of one photo of each byte set, in keys of more than one set.
    QStringList toLook;
    for (const QList<Suspect> &bucket : suspectsOf()) {
        const ByteSets sets = byteSets(bucket);
        if (sets.firsts.size() < 2)
            continue;
        for (const qsizetype f : sets.firsts) {
            const Suspect &s = bucket[f];
            if (s.photo && !s.detail && cache.contains(s.id))
                toLook.append(s.id);
        }
    }
    for (qsizetype first = 0; first < toLook.size(); first += DeclutterScanner::kPhotoBatch) {
        throwIfCancelled(token);
        const QStringList ids = toLook.mid(first, DeclutterScanner::kPhotoBatch);
        std::function<QCoro::Task<Thumb>(int)> fetch = [library, ids, limit](int i) {
            return fetchThumbnail(library, ids[i], limit, ThumbFor::pixels);
        };
        QCoro::Task<std::vector<Thumb>> fetching = inWindow<Thumb>(int(ids.size()), DeclutterScanner::kThumbnailsInFlight, fetch);
        std::vector<Thumb> thumbs = co_await std::move(fetching);
        QCoro::Task<std::vector<std::optional<QByteArray>>> decoding =
            runInPool(pool, [thumbs = std::move(thumbs)] { return detailsOf(thumbs); });
        const std::vector<std::optional<QByteArray>> details = co_await std::move(decoding);
        QHash<QString, QByteArray> found;
        for (qsizetype i = 0; i < ids.size(); ++i) {
            if (details[std::size_t(i)])
                found.insert(ids[i], *details[std::size_t(i)]);
        }
        const QHash<QString, AssetAnalysis> rows =
            updatedRows(cache, found, [](AssetAnalysis &row, const QByteArray &detail) { row.detail = detail; });
        QCoro::Task<> keeping = keepRows(database, rows, cache);
        co_await std::move(keeping);
    }

    QCoro::Task<QHash<QString, QString>> comparing =
        runInPool(pool, [buckets = suspectsOf()] { return picturesOf(buckets); });
    QHash<QString, QString> labels = co_await std::move(comparing);

    // A member of other bytes than its set's first passed at thumbnail size, where a
    // page's text is two or three pixels high: compared again where a changed figure
    // shows.
    QSet<QString> apart;
    for (auto it = labels.cbegin(); it != labels.cend(); ++it) {
        if (it.key() == it.value())
            continue;
        QCoro::Task<bool> rechecking = sameAtDetailSide(pool, library, token, limit, cache, verdicts, it.value(), it.key());
        const bool same = co_await std::move(rechecking);
        if (!same)
            apart.insert(it.key());
    }
    for (const QString &id : apart)
        labels.remove(id);

    for (auto it = labels.cbegin(); it != labels.cend(); ++it) {
        if (const LibraryItem *item = items.find(it.key()))
            items.insert(it.key(), item->copyWith({.sameAs = it.value()}));
    }
}

// The ids of the photos that share a duplicate key with another whose file's bytes
// differ (a confirmed copy, or a look-alike the same-picture check told apart): their
// files are decoded whole to tell a damaged copy (a flipped bit in a backup) from its
// intact original.
QStringList damageSuspects(const QList<QStringList> &keys, const DeclutterResult::ItemMap &items,
                           const QHash<QString, AssetAnalysis> &cache) {
    QStringList ids;
    for (const QStringList &bucket : keys) {
        QSet<QByteArray> digests;
        bool unknown = false;
        for (const QString &id : bucket) {
            const auto row = cache.constFind(id);
            if (row == cache.cend() || !row->blake3)
                unknown = true;
            else
                digests.insert(*row->blake3);
        }
        if (!unknown && digests.size() < 2)
            continue;
        for (const QString &id : bucket) {
            const LibraryItem *item = items.find(id);
            if (item && !item->isVideo())
                ids.append(id);
        }
    }
    return ids;
}

// The ids among `files` whose JPEG decodes with corrupt data.
QSet<QString> damagedOf(const QList<std::pair<QString, QString>> &files) {
    QSet<QString> out;
    for (const auto &[id, path] : files) {
        if (mediakit::jpegFileHealth(QFile::encodeName(path)) == mediakit::JpegHealth::damaged)
            out.insert(id);
    }
    return out;
}

// The photos of the similar groups that preselect only the best's picture, each
// group's ids in order.
QList<QStringList> similarPhotos(const DeclutterResult &result) {
    QList<QStringList> out;
    for (const DeclutterGroup &group : result.similar()) {
        if (group.rule() != Preselect::samePicture)
            continue;
        QStringList ids;
        for (const LibraryItem &item : group.items()) {
            if (!item.isVideo())
                ids.append(item.id());
        }
        if (ids.size() > 1)
            out.append(std::move(ids));
    }
    return out;
}

// Which picture each photo of each group holds: the first member it holds the same
// picture as (each joins the first leader it matches), by the details in `details`;
// a photo without one is left out.
QHash<QString, QString> picturesInGroups(const QList<QStringList> &groups, const QHash<QString, QByteArray> &details) {
    QHash<QString, QString> label;
    for (const QStringList &ids : groups) {
        QStringList leaders;
        for (const QString &id : ids) {
            const auto detail = details.constFind(id);
            if (detail == details.cend())
                continue;
            QString leader;
            for (const QString &l : leaders) {
                if (samePicture(details.value(l), *detail)) {
                    leader = l;
                    break;
                }
            }
            if (leader.isEmpty() && leaders.size() < kPicturesPerKey) {
                leader = id;
                leaders.append(id);
            }
            if (!leader.isEmpty())
                label.insert(id, leader);
        }
    }
    return label;
}

// What the groups' keepers need beyond the first result: whether a file that shares
// its duplicate key with another decodes with corrupt data (never kept over a clean
// copy), and which picture each
// photo of a similar group holds (only the best's picture is preselected). The details
// taken are kept with the analysis. (The references belong to the caller, which
// awaits this at once.)
QCoro::Task<> settleKeepers(AppDatabase &database, QThreadPool &pool, std::shared_ptr<photolib::PhotoLibrary> library,
                            std::shared_ptr<CancelToken> token, std::chrono::milliseconds limit,
                            const DeclutterResult &result, DeclutterResult::ItemMap &items,
                            QHash<QString, AssetAnalysis> &cache, QHash<QString, bool> &verdicts) {
    const QList<LibraryItem> values = items.values();
    QCoro::Task<QList<QStringList>> sieving = runInPool(pool, [values] { return duplicateSuspects(values); });
    const QList<QStringList> keys = co_await std::move(sieving);
    const QStringList suspects = damageSuspects(keys, items, cache);
    for (qsizetype first = 0; first < suspects.size(); first += DeclutterScanner::kResourcesPerCall) {
        throwIfCancelled(token);
        const QStringList ids = suspects.mid(first, DeclutterScanner::kResourcesPerCall);
        QCoro::Task<QList<QList<photolib::AssetResource>>> reading = library->resourcesOfEach(ids);
        const QList<QList<photolib::AssetResource>> found = co_await std::move(reading);
        QList<std::pair<QString, QString>> files;
        for (qsizetype i = 0; i < ids.size(); ++i) {
            const QString main = mainPathOf(found.value(i));
            if (!main.isEmpty())
                files.append({ids[i], main});
        }
        QCoro::Task<QSet<QString>> decoding = runInPool(pool, [files] { return damagedOf(files); });
        const QSet<QString> damaged = co_await std::move(decoding);
        for (const QString &id : damaged) {
            if (const LibraryItem *item = items.find(id))
                items.insert(id, item->copyWith({.damaged = true}));
        }
    }

    const QList<QStringList> groups = similarPhotos(result);
    QStringList toLook;
    for (const QStringList &ids : groups) {
        for (const QString &id : ids) {
            const auto row = cache.constFind(id);
            if (row != cache.cend() && !row->detail)
                toLook.append(id);
        }
    }
    for (qsizetype first = 0; first < toLook.size(); first += DeclutterScanner::kPhotoBatch) {
        throwIfCancelled(token);
        const QStringList ids = toLook.mid(first, DeclutterScanner::kPhotoBatch);
        std::function<QCoro::Task<Thumb>(int)> fetch = [library, ids, limit](int i) {
            return fetchThumbnail(library, ids[i], limit, ThumbFor::pixels);
        };
        QCoro::Task<std::vector<Thumb>> fetching = inWindow<Thumb>(int(ids.size()), DeclutterScanner::kThumbnailsInFlight, fetch);
        std::vector<Thumb> thumbs = co_await std::move(fetching);
        QCoro::Task<std::vector<std::optional<QByteArray>>> decoding =
            runInPool(pool, [thumbs = std::move(thumbs)] { return detailsOf(thumbs); });
        const std::vector<std::optional<QByteArray>> details = co_await std::move(decoding);
        QHash<QString, QByteArray> found;
        for (qsizetype i = 0; i < ids.size(); ++i) {
            if (details[std::size_t(i)])
                found.insert(ids[i], *details[std::size_t(i)]);
        }
        const QHash<QString, AssetAnalysis> rows =
            updatedRows(cache, found, [](AssetAnalysis &row, const QByteArray &detail) { row.detail = detail; });
        QCoro::Task<> keeping = keepRows(database, rows, cache);
        co_await std::move(keeping);
    }
    QHash<QString, QByteArray> details;
    for (const QStringList &ids : groups) {
        for (const QString &id : ids) {
            const auto row = cache.constFind(id);
            if (row != cache.cend() && row->detail)
                details.insert(id, *row->detail);
        }
    }
    QCoro::Task<QHash<QString, QString>> comparing =
        runInPool(pool, [groups, details = std::move(details)] { return picturesInGroups(groups, details); });
    QHash<QString, QString> pictures = co_await std::move(comparing);
    QSet<QString> apart;
    for (auto it = pictures.cbegin(); it != pictures.cend(); ++it) {
        if (it.key() == it.value())
            continue;
        QCoro::Task<bool> rechecking = sameAtDetailSide(pool, library, token, limit, cache, verdicts, it.value(), it.key());
        const bool same = co_await std::move(rechecking);
        if (!same)
            apart.insert(it.key());
    }
    for (const QString &id : apart)
        pictures.remove(id);
    for (auto it = pictures.cbegin(); it != pictures.cend(); ++it) {
        if (const LibraryItem *item = items.find(it.key()))
            items.insert(it.key(), item->copyWith({.picture = it.value()}));
    }
}

} // namespace

DeclutterNoAccess::DeclutterNoAccess() : std::runtime_error(text().toStdString()) {}

QString DeclutterNoAccess::text() {
    return QStringLiteral("Murnavelle needs access to your photo library to look for clutter.");
}

void workOutLists(const DeclutterResult &result) {
    static_cast<void>(result.duplicates());
    static_cast<void>(result.similar());
    static_cast<void>(result.screenshots());
    static_cast<void>(result.largeVideos());
    static_cast<void>(result.blurry());
    static_cast<void>(result.reclaimableBytes());
}

struct DeclutterScanner::Impl {
    MediaLibrary &library;
    AppDatabase &database;
    MethodChannel channel;
    QThreadPool ownPool;
    QThreadPool *pool;
    std::chrono::milliseconds thumbnailLimit = DeclutterScanner::kThumbnailTimeLimit;
    // Pairs compared at kDetailSide: "first\nmember\nits modified\nmember's modified"
    // to whether they hold one picture.
    QHash<QString, bool> verdicts;

    Impl(MediaLibrary &l, AppDatabase &db, BinaryMessenger *messenger, QThreadPool *p)
        : library(l), database(db), channel(QStringLiteral("murnavelle/library"), messenger), pool(p) {
        if (!pool) {
            ownPool.setMaxThreadCount(1);
            pool = &ownPool;
        }
    }
};

DeclutterScanner::DeclutterScanner(MediaLibrary &library, AppDatabase &database, BinaryMessenger *messenger,
                                   QThreadPool *pool)
    : d(std::make_unique<Impl>(library, database, messenger, pool)) {}

DeclutterScanner::~DeclutterScanner() = default;

void DeclutterScanner::setThumbnailTimeLimit(std::chrono::milliseconds limit) { d->thumbnailLimit = limit; }

QCoro::Task<QHash<QString, std::int64_t>> DeclutterScanner::fileSizes(QStringList ids) {
    QHash<QString, std::int64_t> sizes;
    // Every slice is asked before the first answer is awaited: the host answers them
    // back to back instead of waiting for each round trip.
    std::vector<QStringList> slices;
    std::vector<QCoro::Task<MethodReply>> calls;
    for (qsizetype start = 0; start < ids.size(); start += kSizesPerCall) {
        slices.push_back(ids.mid(start, kSizesPerCall));
        calls.push_back(d->channel.invokeMethod(QStringLiteral("fileSizes"), idsArgument(slices.back())));
    }
    bool answered = true; // false once the host says it has no handler
    for (std::size_t k = 0; k < calls.size(); ++k) {
        const QStringList &slice = slices[k];
        // Every call is awaited, even once the rest are not wanted.
        QCoro::Task<MethodReply> call = std::move(calls[k]);
        const MethodReply reply = co_await std::move(call);
        if (!answered || reply.isNotImplemented()) {
            answered = false;
            continue;
        }
        if (reply.isError()) {
            Log::w(kTag, QStringLiteral("file sizes failed: ") + reply.message);
            continue;
        }
        const ValueMap *map = reply.value.map();
        if (!map)
            continue;
        const QSet<QString> asked(slice.begin(), slice.end());
        for (const auto &[key, value] : *map) {
            const QString *id = key.string();
            const std::optional<std::int64_t> size = value.integer();
            if (id && size && *size > 0 && asked.contains(*id))
                sizes.insert(*id, *size);
        }
    }
    co_return sizes;
}

QCoro::Task<std::optional<QList<QByteArray>>> DeclutterScanner::videoFrames(QString id) {
    QCoro::Task<MethodReply> call = d->channel.invokeMethod(QStringLiteral("videoFrames"), framesArgument(id));
    const MethodReply reply = co_await std::move(call);
    if (reply.isNotImplemented())
        co_return std::nullopt;
    if (reply.isError()) {
        Log::w(kTag, QStringLiteral("video frames failed for ") + id + QStringLiteral(": ") + reply.message);
        co_return std::nullopt;
    }
    QList<QByteArray> frames;
    if (const ValueList *list = reply.value.list()) {
        // More than three frames gives no hashes anyway; keep one past to tell.
        for (std::size_t i = 0; i < list->size() && i < 4; ++i) {
            const QByteArray *bytes = (*list)[i].bytes();
            frames.append(bytes ? *bytes : QByteArray());
        }
    }
    co_return frames;
}

QCoro::Task<std::optional<QHash<QString, double>>> DeclutterScanner::faceQuality(QStringList ids) {
    QCoro::Task<MethodReply> call = d->channel.invokeMethod(QStringLiteral("faceQuality"), idsArgument(ids, kFacePx));
    const MethodReply reply = co_await std::move(call);
    if (reply.isNotImplemented())
        co_return std::nullopt;
    if (reply.isError()) {
        Log::w(kTag, QStringLiteral("face quality failed: ") + reply.message);
        co_return std::nullopt;
    }
    const ValueMap *map = reply.value.map();
    if (!map)
        co_return std::nullopt;
    QHash<QString, double> out;
    const QSet<QString> asked(ids.begin(), ids.end());
    for (const auto &[key, value] : *map) {
        const QString *id = key.string();
        const std::optional<double> q = value.number();
        if (id && q && std::isfinite(*q) && asked.contains(*id))
            out.insert(*id, *q);
    }
    co_return out;
}

QCoro::Task<QHash<QString, QString>> DeclutterScanner::traits(QStringList ids) {
    if (ids.isEmpty())
        co_return QHash<QString, QString>{};
    QCoro::Task<MethodReply> call = d->channel.invokeMethod(QStringLiteral("traits"), idsArgument(ids));
    const MethodReply reply = co_await std::move(call);
    QHash<QString, QString> out;
    if (reply.isError())
        Log::w(kTag, QStringLiteral("traits failed: ") + reply.message);
    if (!reply.isSuccess())
        co_return out;
    if (const ValueMap *map = reply.value.map()) {
        for (const auto &[key, value] : *map) {
            const QString *id = key.string();
            const QString *trait = value.string();
            if (id && trait)
                out.insert(*id, *trait);
        }
    }
    co_return out;
}

QCoro::Task<DeclutterResult> DeclutterScanner::scan(std::shared_ptr<CancelToken> token, Progress progress) {
    Impl *impl = d.get();
    QThreadPool *pool = impl->pool;
    const auto report = [&progress](const QString &step, qsizetype done, qsizetype total) {
        if (progress)
            progress(DeclutterProgress{step, int(done), int(total)});
    };
    std::shared_ptr<photolib::PhotoLibrary> library = impl->library.libraryPtr();

    // Before anything is read: a file whose change time is later than this was changed
    // after the scan looked at it. The file systems stamp files from the coarse clock.
    std::int64_t startedNs = 0;
    {
        timespec now {};
        if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0)
            startedNs = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }

    // 1. Access.
    QCoro::Task<PermissionState> asking = impl->library.requestPermission();
    const PermissionState permission = co_await std::move(asking);
    if (permission != PermissionState::authorized && permission != PermissionState::limited)
        throw DeclutterNoAccess();
    report(kReading, 0, 0);

    // The image libraries load their plugins once per process, holding the dynamic
    // loader's lock meanwhile, and starting a thread takes that lock too: loaded here on
    // the scan's worker before the thumbnail workers start (which the event loop's
    // thread starts), the loop does not wait on the first thumbnails' loading.
    QCoro::Task<> loadingLibraries = runInPool(*pool, [] { mediakit::initMediaLibraries(); });
    co_await std::move(loadingLibraries);

    // 3, 4. The album of every item, read page by page. Pages read while the library
    // changes may repeat an id: the first one stays.
    QCoro::Task<QList<Album>> listing =
        library->albums(photolib::MediaTypes::imagesAndVideos, MediaLibrary::newestFirst(false), true);
    const QList<Album> albums = co_await std::move(listing);
    if (albums.isEmpty())
        co_return DeclutterResult();
    const Album album = albums.first();
    QCoro::Task<qint64> counting = library->assetCount(album);
    const qint64 count = co_await std::move(counting);
    AssetList assets;
    QSet<QString> seenIds;
    for (qint64 start = 0; start < count; start += kPage) {
        throwIfCancelled(token);
        QCoro::Task<AssetList> page = library->assetRange(album, start, std::min<qint64>(start + kPage, count));
        const AssetList read = co_await std::move(page);
        for (const AssetPtr &asset : read) {
            if (asset && !seenIds.contains(asset->id)) {
                seenIds.insert(asset->id);
                assets.append(asset);
            }
        }
        report(kReading, assets.size(), count);
    }
    seenIds.clear();

    // 5. The cache and the kept ids.
    QCoro::Task<QHash<QString, AssetAnalysis>> loading = impl->database.analysisCache();
    QHash<QString, AssetAnalysis> cache = co_await std::move(loading);
    QCoro::Task<QSet<QString>> loadingKept = impl->database.declutterKept();
    const QSet<QString> kept = co_await std::move(loadingKept);

    // 6. What to analyse.
    QList<AssetPtr> toAnalyse;
    qsizetype photoCount = 0;
    for (const AssetPtr &asset : assets) {
        if (!asset->isImage())
            continue;
        ++photoCount;
        const auto row = cache.constFind(asset->id);
        if (row == cache.cend() || row->modified != modifiedOf(*asset))
            toAnalyse.append(asset);
    }
    Log::i(kTag, QStringLiteral("%1 items, %2 photos, %3 to analyse").arg(assets.size()).arg(photoCount).arg(toAnalyse.size()));

    // 7. Photos, 48 at a time.
    QElapsedTimer watch;
    watch.start();
    qsizetype analysed = 0;
    const std::chrono::milliseconds limit = impl->thumbnailLimit;
    const std::shared_ptr<PhotoFeed> feed = makeFeed(library, toAnalyse, limit);
    const FeedStop stopFeed{feed};
    for (qsizetype first = 0; first < toAnalyse.size(); first += kPhotoBatch) {
        throwIfCancelled(token);
        report(kPhotos, first, toAnalyse.size());
        const QList<AssetPtr> batch = toAnalyse.mid(first, kPhotoBatch);
        // This batch and the next are asked (the next not once cancelled): the next
        // batch's thumbnails are made while this one is fingerprinted and written.
        feedUpTo(feed, first + (token && token->cancelled() ? 1 : 2) * kPhotoBatch);
        const std::size_t batchIndex = std::size_t(first / kPhotoBatch);
        auto answered = feed->done[batchIndex].wait();
        co_await answered;
        std::vector<Thumb> thumbs;
        thumbs.reserve(std::size_t(batch.size()));
        for (qsizetype i = first; i < first + batch.size(); ++i)
            thumbs.push_back(std::move(feed->thumbs[std::size_t(i)]));
        std::vector<std::optional<QByteArray>> jpegs;
        jpegs.reserve(thumbs.size());
        for (const Thumb &thumb : thumbs)
            jpegs.push_back(thumb.failed ? std::nullopt : thumb.jpeg);
        QCoro::Task<std::vector<std::optional<PhotoFingerprint>>> printing =
            runInPool(*pool, [jpegs = std::move(jpegs)] { return fingerprintAll(jpegs); });
        const std::vector<std::optional<PhotoFingerprint>> prints = co_await std::move(printing);
        QHash<QString, AssetAnalysis> rows;
        for (qsizetype i = 0; i < batch.size(); ++i) {
            if (thumbs[std::size_t(i)].failed)
                continue; // not stored: the next scan asks again
            AssetAnalysis row;
            row.modified = modifiedOf(*batch[i]);
            if (const auto &print = prints[std::size_t(i)]) {
                row.hash = std::uint64_t(print->hash);
                row.sharpness = print->sharpness;
            }
            rows.insert(batch[i]->id, row);
        }
        QCoro::Task<> keeping = keepRows(impl->database, rows, cache);
        co_await std::move(keeping);
        analysed += rows.size();
    }
    if (analysed > 0)
        Log::i(kTag, QStringLiteral("analysed %1 photos in %2 ms").arg(analysed).arg(watch.elapsed()));
    report(kPhotos, analysed, analysed);

    // 9. Videos, 4 at a time.
    QList<AssetPtr> toHash;
    for (const AssetPtr &asset : assets) {
        if (!asset->isVideo() || kept.contains(asset->id))
            continue;
        const auto row = cache.constFind(asset->id);
        if (row == cache.cend() || row->modified != modifiedOf(*asset) || !row->frames)
            toHash.append(asset);
    }
    watch.restart();
    qsizetype hashed = 0;
    for (qsizetype first = 0; first < toHash.size(); first += kVideoBatch) {
        throwIfCancelled(token);
        report(kVideos, first, toHash.size());
        const QList<AssetPtr> batch = toHash.mid(first, kVideoBatch);
        std::function<QCoro::Task<std::optional<QList<QByteArray>>>(int)> fetch = [this, &batch](int i) {
            return videoFrames(batch[i]->id);
        };
        QCoro::Task<std::vector<std::optional<QList<QByteArray>>>> fetching =
            inWindow<std::optional<QList<QByteArray>>>(int(batch.size()), kVideoBatch, fetch);
        const std::vector<std::optional<QList<QByteArray>>> answers = co_await std::move(fetching);
        std::vector<QList<QByteArray>> frames;
        for (const auto &answer : answers)
            frames.push_back(answer.value_or(QList<QByteArray>{}));
        QCoro::Task<std::vector<std::vector<std::uint64_t>>> hashing =
            runInPool(*pool, [frames = std::move(frames)] { return hashFrames(frames); });
        const std::vector<std::vector<std::uint64_t>> hashes = co_await std::move(hashing);
        QHash<QString, AssetAnalysis> rows;
        for (qsizetype i = 0; i < batch.size(); ++i) {
            if (!answers[std::size_t(i)])
                continue; // the call failed: tried again next time
            AssetAnalysis row;
            row.modified = modifiedOf(*batch[i]);
            row.frames = hashes[std::size_t(i)];
            rows.insert(batch[i]->id, row);
        }
        QCoro::Task<> keeping = keepRows(impl->database, rows, cache);
        co_await std::move(keeping);
        hashed += rows.size();
    }
    if (hashed > 0)
        Log::i(kTag, QStringLiteral("hashed %1 videos in %2 ms").arg(hashed).arg(watch.elapsed()));

    // 10. The maps, without the kept ids.
    DeclutterResult::AssetMap assetMap;
    DeclutterResult::ItemMap itemMap;
    assetMap.reserve(assets.size());
    itemMap.reserve(assets.size());
    for (const AssetPtr &asset : assets) {
        if (kept.contains(asset->id))
            continue;
        const auto row = cache.constFind(asset->id);
        assetMap.insert(asset->id, asset);
        itemMap.insert(asset->id, makeItem(*asset, row == cache.cend() ? nullptr : &*row));
    }
    const int scanned = int(assets.size());
    assets.clear();

    // 10b. Of the items that share a duplicate key, those that hold the same picture.
    // Reading copies' bytes is reported in MiB as it goes.
    const std::function<void(qint64, qint64)> comparedBytes = [&report](qint64 done, qint64 total) {
        report(kComparing, qsizetype(done >> 20), qsizetype(total >> 20));
    };
    {
        QCoro::Task<> confirming =
            confirmSuspects(impl->database, *pool, library, token, limit, assetMap, itemMap, cache, impl->verdicts,
                            comparedBytes);
        co_await std::move(confirming);
    }

    // 11. Candidates, worked out on a worker.
    DeclutterResult first(std::move(assetMap), std::move(itemMap), scanned, startedNs);
    QCoro::Task<Candidates> choosing = runInPool(*pool, [first] { return chooseCandidates(first); });
    Candidates candidates = co_await std::move(choosing);

    // One file under two names (a hard link) is one item: the first name stays. The
    // members' files are looked up kResourcesPerCall at a time: one call each, every
    // one a round trip through the library's pool and back to this loop, made the step
    // grow with the library (thousands of members in a large one).
    QList<QList<std::pair<QString, QString>>> suspects;
    {
        QStringList members;
        std::vector<qsizetype> groupOf;
        for (qsizetype group = 0; group < candidates.sameSize.size(); ++group) {
            suspects.append(QList<std::pair<QString, QString>>());
            for (const QString &id : candidates.sameSize[group]) {
                members.append(id);
                groupOf.push_back(group);
            }
        }
        for (qsizetype first = 0; first < members.size(); first += kResourcesPerCall) {
            const QStringList ids = members.mid(first, kResourcesPerCall);
            QCoro::Task<QList<QList<photolib::AssetResource>>> reading = library->resourcesOfEach(ids);
            const QList<QList<photolib::AssetResource>> found = co_await std::move(reading);
            for (qsizetype i = 0; i < ids.size(); ++i)
                suspects[groupOf[std::size_t(first + i)]].append({ids[i], mainPathOf(found.value(i))});
        }
    }
    QSet<QString> sameFile;
    if (!suspects.isEmpty()) {
        QCoro::Task<QSet<QString>> statting = runInPool(*pool, [suspects] { return sameFiles(suspects); });
        sameFile = co_await std::move(statting);
    }
    if (!sameFile.isEmpty()) {
        QCoro::Task<DeclutterResult> dropping = runInPool(*pool, [first, sameFile] { return first.without(sameFile); });
        first = co_await std::move(dropping);
        const auto keep = [&sameFile](QStringList &ids) {
            ids.removeIf([&sameFile](const QString &id) { return sameFile.contains(id); });
        };
        keep(candidates.ids);
        keep(candidates.groupMembers);
    }
    itemMap = first.items();

    // 12. Sizes.
    report(kSizes, 0, candidates.ids.size());
    QCoro::Task<QHash<QString, std::int64_t>> sizing = fileSizes(candidates.ids);
    // Asked at once too, answered after the sizes.
    QCoro::Task<QHash<QString, QString>> askingTraits = traits(candidates.ids);
    const QHash<QString, std::int64_t> sizes = co_await std::move(sizing);
    for (auto it = sizes.cbegin(); it != sizes.cend(); ++it) {
        if (const LibraryItem *item = itemMap.find(it.key()))
            itemMap.insert(it.key(), item->copyWith({.bytes = it.value()}));
    }

    // 13. RAW+JPEG pairs.
    {
        const QHash<QString, QString> found = co_await std::move(askingTraits);
        for (auto it = found.cbegin(); it != found.cend(); ++it) {
            const LibraryItem *item = itemMap.find(it.key());
            if (item && it.value() == u"raw+jpeg")
                itemMap.insert(it.key(), item->copyWith({.pairing = Pairing::rawJpeg}));
        }
    }

    // 14. Faces of the photos in groups.
    QStringList faceIds;
    for (const QString &id : candidates.groupMembers) {
        const LibraryItem *item = itemMap.find(id);
        if (!item || item->isVideo())
            continue;
        const auto row = cache.constFind(id);
        if (row == cache.cend() || !row->face)
            faceIds.append(id);
    }
    if (!faceIds.isEmpty()) {
        report(kFaces, 0, faceIds.size());
        QHash<QString, AssetAnalysis> faceRows;
        // Batches asked and not yet taken, in order from the one this turn takes.
        std::deque<std::shared_ptr<PendingFaces>> ahead;
        qsizetype nextAsked = 0;
        for (qsizetype firstId = 0; firstId < faceIds.size(); firstId += kFaceBatch) {
            throwIfCancelled(token);
            report(kFaces, firstId, faceIds.size());
            // The batches after this one are asked before it is answered, so the host
            // always has pictures queued while the last of a batch's are analysed (a
            // batch's few unique pictures leave most of its threads idle at its end).
            while (nextAsked < faceIds.size() && ahead.size() < std::size_t(kFaceBatchesAsked)) {
                ahead.push_back(askFaces(this, faceIds.mid(nextAsked, kFaceBatch)));
                nextAsked += kFaceBatch;
            }
            std::shared_ptr<PendingFaces> asked = std::move(ahead.front());
            ahead.pop_front();
            auto answered = asked->done.wait();
            co_await answered;
            const std::optional<QHash<QString, double>> qualities = std::move(asked->qualities);
            asked.reset();
            if (!qualities)
                break;
            for (auto it = qualities->cbegin(); it != qualities->cend(); ++it) {
                const auto row = cache.find(it.key());
                const LibraryItem *item = itemMap.find(it.key());
                if (row == cache.end() || !item)
                    continue;
                const double q = it.value();
                row->face = q < 0 ? -1.0 : q;
                faceRows.insert(it.key(), *row);
                if (q >= 0)
                    itemMap.insert(it.key(), item->copyWith({.faceQuality = q}));
            }
        }
        if (!faceRows.isEmpty()) {
            QCoro::Task<> saving = impl->database.saveAnalysis(faceRows);
            co_await std::move(saving);
        }
    }

    // 15. The result of the final items, its lists worked out on a worker: the groups
    // of the first result, their best chosen again with the sizes, pairs and faces.
    DeclutterResult result = first.withItems(itemMap);
    QCoro::Task<> working = runInPool(*pool, [result] { workOutLists(result); });
    co_await std::move(working);

    // 16. Which duplicates are damaged and which similar shots hold the best's picture;
    // the groups' best chosen again with them.
    {
        QCoro::Task<> settling = settleKeepers(impl->database, *pool, library, token, limit, result, itemMap, cache, impl->verdicts);
        co_await std::move(settling);
    }
    result = first.withItems(std::move(itemMap));
    first = DeclutterResult();
    QCoro::Task<> reworking = runInPool(*pool, [result] { workOutLists(result); });
    co_await std::move(reworking);
    co_return result;
}

} // namespace mv::declutter
