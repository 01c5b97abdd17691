#include "host/library/library_bridge.h"

#include "blake3/blake3.h"
#include "host/system_bridge.h"
#include "mediakit/media_pool.h"
#include "mediakit/video_frames.h"
#include "photolib/folder_photo_library.h"
#include "photolib/media_files.h"

#include <QFile>
#include <QSemaphore>
#include <QThread>

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

namespace mv::host {
namespace {

using photolib::AssetResource;
using photolib::FolderPhotoLibrary;

constexpr int kLargestPx = 1 << 16; // a bigger box changes nothing: frames are never enlarged

// "ids": a list of strings, else none at all.
QStringList idsOf(const Value &args) {
    QStringList ids;
    const ValueList *list = args[u"ids"].list();
    if (!list)
        return ids;
    for (const Value &v : *list) {
        const QString *id = v.string();
        if (!id)
            return {};
        ids.append(*id);
    }
    return ids;
}

// "px": an integer above 0, else `fallback`.
int pxOf(const Value &args, int fallback) {
    const Value &px = args[u"px"];
    if (!px.isInt())
        return fallback;
    const std::int64_t n = *px.integer();
    if (n <= 0)
        return fallback; // a zero box would divide by zero
    return int(std::min<std::int64_t>(n, kLargestPx));
}

// "at": a list of numbers, else the default fractions.
std::vector<double> fractionsOf(const Value &args) {
    const std::vector<double> fallback{0.2, 0.5, 0.8};
    const Value &at = args[u"at"];
    if (const auto *doubles = std::get_if<std::vector<double>>(&at.raw()))
        return *doubles;
    const ValueList *list = at.list();
    if (!list)
        return fallback;
    std::vector<double> out;
    for (const Value &v : *list) {
        const std::optional<double> f = v.number();
        if (!f)
            return fallback;
        out.push_back(*f);
    }
    return out;
}

Value fileSizes(FolderPhotoLibrary &library, const QStringList &ids) {
    ValueMap sizes;
    for (const FolderPhotoLibrary::Found &found : library.lookUpNow(ids)) {
        std::int64_t total = 0;
        for (const AssetResource &r : found.resources)
            total += std::max<std::int64_t>(0, r.size);
        if (total > 0)
            sizes.emplace_back(found.asset.id, Value(static_cast<long long>(total)));
    }
    return sizes;
}

Value traits(FolderPhotoLibrary &library, const QStringList &ids) {
    ValueMap out;
    for (const FolderPhotoLibrary::Found &found : library.lookUpNow(ids)) {
        const bool twin = std::any_of(found.resources.cbegin(), found.resources.cend(), [](const AssetResource &r) {
            return r.kind == AssetResource::Kind::rawTwin;
        });
        if (twin)
            out.emplace_back(found.asset.id, QStringLiteral("raw+jpeg"));
    }
    return out;
}

Value videoFrames(FolderPhotoLibrary &library, const QString &id, const std::vector<double> &fractions, int px) {
    const QList<FolderPhotoLibrary::Found> found = library.lookUpNow({id});
    if (found.isEmpty() || !found.first().asset.isVideo() || found.first().asset.durationUs <= 0)
        return ValueList{};
    const double duration = double(found.first().asset.durationUs) / 1e6;
    std::vector<double> seconds;
    seconds.reserve(fractions.size());
    for (const double f : fractions)
        seconds.push_back(duration * f);
    // One open for every time, one decoder thread: each more holds frames of its own.
    mediakit::VideoFrameGrabber grabber(found.first().mainPath, 1);
    const std::optional<QList<QByteArray>> frames =
        grabber.jpegFrames(seconds, QSize(px, px), LibraryBridge::kFrameQuality, LibraryBridge::kFrameTolerance);
    ValueList out;
    if (frames) {
        for (const QByteArray &jpeg : *frames)
            out.emplace_back(jpeg);
    }
    return out;
}

QString oneLine(QString text) {
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text.simplified();
}

// The main file's size as indexed, or -1.
std::int64_t mainSize(const FolderPhotoLibrary::Found &found) {
    for (const AssetResource &r : found.resources) {
        if (r.kind == AssetResource::Kind::main)
            return r.size;
    }
    return -1;
}

// The media pool priority of the file comparisons a face batch waits on.
constexpr int kAheadOfAnalyses = 1;

// Runs `job(i)` for every i with `wanted(i)` side by side on the media pool; answers
// once all have ended. `job` must not throw.
void onMediaPool(qsizetype n, const std::function<bool(qsizetype)> &wanted, const std::function<void(qsizetype)> &job) {
    QSemaphore done;
    int started = 0;
    for (qsizetype i = 0; i < n; ++i) {
        if (!wanted(i))
            continue;
        ++started;
        // Ahead of the face analyses already queued: the next batch's analyses are
        // queued only once its files are compared, and the pool would run dry meanwhile.
        mediakit::MediaPool::shared().start(
            [&job, &done, i] {
                job(i);
                done.release();
            },
            false, kAheadOfAnalyses);
    }
    done.acquire(started);
}

constexpr qint64 kHeadBytes = 64 * 1024;

// The BLAKE3 digest of a file's first `limit` bytes, or of all of it (limit < 0);
// empty when it cannot be read, or when, read whole, it is not `size` bytes long (a
// file changed since it was indexed is analysed on its own).
QByteArray digestOf(const QByteArray &path, std::int64_t size, qint64 limit) {
    QByteArray digest(blake3::kOutLen, Qt::Uninitialized);
    auto *out = reinterpret_cast<std::uint8_t *>(digest.data());
    if (limit < 0) {
        std::int64_t hashed = -1;
        if (blake3::hashFile(path.constData(), out, &hashed, 0) != 0 || hashed != size)
            return {};
        return digest;
    }
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray head = file.read(limit);
    if (head.size() != std::min<qint64>(limit, size))
        return {};
    blake3::Hasher hasher;
    hasher.update(head.constData(), std::size_t(head.size()));
    hasher.finalize(out);
    return digest;
}

// Which item of the batch each one's picture is the same as: files with the same
// bytes, read as the same kind of file and turned the same way, give the same
// picture to the bit, so one of them is analysed for all. Exact copies are the
// commonest duplicates, and each costs a full decode and a face search. Only files
// whose size another shares are read: their first 64 KiB, and all of them only while
// those are alike too (same-sized RAW files of one camera differ early).
std::vector<qsizetype> sameContentAs(const QList<FolderPhotoLibrary::Found> &found) {
    const qsizetype n = found.size();
    std::vector<qsizetype> source(static_cast<std::size_t>(n));
    for (qsizetype i = 0; i < n; ++i)
        source[std::size_t(i)] = i;
    // Each item's key so far; items are told apart as soon as their keys differ.
    std::vector<QByteArray> keys(static_cast<std::size_t>(n));
    for (qsizetype i = 0; i < n; ++i) {
        if (const std::int64_t size = mainSize(found[i]); size > 0)
            keys[std::size_t(i)] = QByteArray::number(qlonglong(size));
    }
    const auto sharedKeys = [&keys, n] {
        std::map<QByteArray, int> count;
        for (const QByteArray &key : keys) {
            if (!key.isEmpty())
                ++count[key];
        }
        std::vector<bool> shared(std::size_t(n), false);
        for (qsizetype i = 0; i < n; ++i) {
            const QByteArray &key = keys[std::size_t(i)];
            shared[std::size_t(i)] = !key.isEmpty() && count[key] > 1;
        }
        return shared;
    };
    for (const qint64 limit : {kHeadBytes, qint64(-1)}) {
        const std::vector<bool> shared = sharedKeys();
        std::vector<QByteArray> next(static_cast<std::size_t>(n));
        onMediaPool(
            n, [&](qsizetype i) { return bool(shared[std::size_t(i)]); },
            [&](qsizetype i) {
                const std::int64_t size = mainSize(found[i]);
                if (limit >= 0 && size <= limit)
                    return; // read whole on the next pass
                const QByteArray digest = digestOf(found[i].mainPath, size, limit);
                if (!digest.isEmpty())
                    next[std::size_t(i)] = keys[std::size_t(i)] + digest;
            });
        for (qsizetype i = 0; i < n; ++i) {
            const std::int64_t size = mainSize(found[i]);
            if (!shared[std::size_t(i)])
                keys[std::size_t(i)].clear();
            else if (!(limit >= 0 && size <= limit))
                keys[std::size_t(i)] = next[std::size_t(i)];
        }
    }
    std::map<std::tuple<QByteArray, int, QString, int>, qsizetype> first;
    for (qsizetype i = 0; i < n; ++i) {
        const QByteArray &key = keys[std::size_t(i)];
        if (key.isEmpty())
            continue;
        const FolderPhotoLibrary::Found &f = found[i];
        const auto whole = std::make_tuple(key, int(photolib::classifyFile(f.asset.id.section(u'/', -1))),
                                           photolib::extensionOf(QFile::decodeName(f.mainPath)), f.asset.orientation);
        source[std::size_t(i)] = first.try_emplace(whole, i).first->second;
    }
    return source;
}

// A face batch under way: its pictures are analysed side by side on the media pool,
// each answer lands here, and the last analysis to end sends the reply.
struct FaceBatch {
    QList<FolderPhotoLibrary::Found> found;
    std::vector<qsizetype> source; // sameContentAs
    std::vector<std::optional<double>> quality;
    std::atomic<int> left{0};
    LibraryBridge::Reply reply;

    void answer() const {
        ValueMap out;
        for (qsizetype i = 0; i < found.size(); ++i) {
            if (const std::optional<double> &q = quality[std::size_t(source[std::size_t(i)])])
                out.emplace_back(found[i].asset.id, *q);
        }
        reply(std::move(out));
    }
};

std::optional<double> analyseFace(const FolderPhotoLibrary::Found &found, const library::FaceQualityAnalyzer &faces,
                                  int px) {
    try {
        const std::optional<mediakit::Pixels> picture =
            FolderPhotoLibrary::renderPixels(found, QSize(px, px), mediakit::PixelLayout::grey);
        if (!picture)
            return std::nullopt;
        try {
            return faces.bestFaceQuality(*picture);
        } catch (const std::exception &e) {
            qWarning("Murnavelle faceQuality: %s", qUtf8Printable(oneLine(QString::fromUtf8(e.what()))));
            return -1.0;
        }
    } catch (...) {
        // No picture (out of memory while decoding): no entry.
        return std::nullopt;
    }
}

// Looks the batch up and hands its analyses to the media pool through `start` (which
// may wait for room); `reply` is called once they have all ended.
void faceQuality(FolderPhotoLibrary &library, const library::FaceQualityAnalyzer &faces, const QStringList &ids,
                 int px, const std::function<void(std::function<void()>)> &start, const LibraryBridge::Reply &reply) {
    auto batch = std::make_shared<FaceBatch>();
    batch->found = library.lookUpNow(ids);
    batch->source = sameContentAs(batch->found);
    batch->quality.resize(std::size_t(batch->found.size()));
    batch->reply = reply;
    std::vector<qsizetype> own;
    for (qsizetype i = 0; i < batch->found.size(); ++i) {
        if (batch->source[std::size_t(i)] == i)
            own.push_back(i);
    }
    if (own.empty()) {
        batch->answer();
        return;
    }
    batch->left.store(int(own.size()));
    for (const qsizetype i : own) {
        start([batch, &faces, px, i] {
            batch->quality[std::size_t(i)] = analyseFace(batch->found[i], faces, px);
            if (batch->left.fetch_sub(1, std::memory_order_acq_rel) == 1)
                batch->answer();
        });
    }
}

} // namespace

// Replies leave in call order: each call takes a number as it comes, and an answer
// waits until every earlier call's has left. Main thread only.
struct LibraryBridge::Replies {
    quint64 next = 0; // the number the next call takes
    quint64 due = 0;  // the number whose reply leaves next
    std::map<quint64, std::pair<MethodResult, Value>> waiting;

    void answer(quint64 number, const MethodResult &result, Value value) {
        if (number < due || waiting.contains(number))
            return; // answered already
        waiting.emplace(number, std::make_pair(result, std::move(value)));
        while (!waiting.empty() && waiting.begin()->first == due) {
            auto node = waiting.extract(waiting.begin());
            ++due;
            node.mapped().first.success(node.mapped().second);
        }
    }
};

// The analyses on the media pool: at most kFacesInFlight at once, and the bridge waits
// for the last of them before it goes.
struct LibraryBridge::Jobs {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;

    void start(std::function<void()> job) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return running < kFacesInFlight; });
            ++running;
        }
        mediakit::MediaPool::shared().start(
            [this, job = std::move(job)] {
                job();
                std::lock_guard lock(mutex);
                --running;
                changed.notify_all();
            },
            false);
    }

    void waitForAll() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return running == 0; });
    }
};

LibraryBridge::LibraryBridge(std::shared_ptr<FolderPhotoLibrary> library, Options options)
    : m_library(std::move(library)), m_faces(std::move(options.faceCascade)),
      m_beforeWork(std::move(options.beforeWork)), m_replies(std::make_shared<Replies>()),
      m_jobs(std::make_shared<Jobs>()) {
    // Parallel work is one item per pool thread, so OpenCV keeps to the thread that calls
    // it. (Not 1: with this build's TBB that is one shared worker, which would serialise
    // every pool thread's detection behind it.)
    cv::setNumThreads(0);
}

LibraryBridge::LibraryBridge(std::shared_ptr<FolderPhotoLibrary> library)
    : LibraryBridge(std::move(library), Options{}) {}

LibraryBridge::LibraryBridge()
    : LibraryBridge(std::make_shared<FolderPhotoLibrary>([] {
          FolderPhotoLibrary::Options options;
          options.lookupOnly = true;
          options.watch = false;
          return options;
      }())) {}

LibraryBridge::~LibraryBridge() {
    if (m_thread) {
        m_thread->quit();
        m_thread->wait();
        delete m_worker;
        delete m_thread;
    }
    // The analyses still running use the library and the analyser.
    m_jobs->waitForAll();
}

MethodCallHandler LibraryBridge::handlerOf(std::shared_ptr<LibraryBridge> bridge) {
    return [bridge = std::move(bridge)](const MethodCall &call, MethodResult result) { bridge->handle(call, result); };
}

void LibraryBridge::queue(const MethodResult &result, Value empty, std::function<Value()> work) {
    queueLater(result, std::move(empty), [work = std::move(work)](const Reply &reply) { reply(work()); });
}

void LibraryBridge::queueLater(const MethodResult &result, Value empty, std::function<void(const Reply &)> work) {
    if (!m_thread) {
        m_thread = new QThread;
        m_thread->setObjectName(QStringLiteral("murnavelle.library"));
        m_worker = new QObject;
        m_worker->moveToThread(m_thread);
        m_thread->start();
    }
    const quint64 number = m_replies->next++;
    Reply reply = [replies = m_replies, number, result](Value answer) {
        onMainThread([replies, number, result, answer = std::move(answer)]() mutable {
            replies->answer(number, result, std::move(answer));
        });
    };
    QMetaObject::invokeMethod(
        m_worker,
        [work = std::move(work), reply = std::move(reply), empty = std::move(empty), before = m_beforeWork] {
            // A failure answers what finding nothing answers; work that throws has not
            // answered.
            try {
                if (before)
                    before();
                work(reply);
                return;
            } catch (const std::exception &e) {
                qWarning("Murnavelle library: %s", e.what());
            } catch (...) {
                qWarning("Murnavelle library: analysis failed");
            }
            reply(empty);
        },
        Qt::QueuedConnection);
}

void LibraryBridge::handle(const MethodCall &call, const MethodResult &result) {
    // Arguments are read here; even an answer known at once goes through the queue,
    // so that every reply keeps call order.
    const Value &args = call.arguments;
    FolderPhotoLibrary *library = m_library.get();
    const QString &method = call.method;
    if (method == u"fileSizes") {
        queue(result, ValueMap{}, [library, ids = idsOf(args)] { return fileSizes(*library, ids); });
    } else if (method == u"traits") {
        queue(result, ValueMap{}, [library, ids = idsOf(args)] { return traits(*library, ids); });
    } else if (method == u"faceQuality") {
        const library::FaceQualityAnalyzer *faces = &m_faces;
        Jobs *jobs = m_jobs.get();
        queueLater(result, ValueMap{},
                   [library, faces, jobs, ids = idsOf(args), px = pxOf(args, kDefaultFacePx)](const Reply &reply) {
                       faceQuality(*library, *faces, ids, px, [jobs](std::function<void()> job) { jobs->start(std::move(job)); },
                                   reply);
                   });
    } else if (method == u"videoFrames") {
        const QString *id = args[u"id"].string();
        queue(result, ValueList{}, [library, id = id ? std::optional<QString>(*id) : std::nullopt, at = fractionsOf(args),
                       px = pxOf(args, kDefaultFramePx)] {
            if (!id || at.empty())
                return Value(ValueList{});
            return videoFrames(*library, *id, at, px);
        });
    } else {
        result.notImplemented();
    }
}

} // namespace mv::host
