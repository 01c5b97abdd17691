#include "host/library/library_bridge.h"

#include "host/system_bridge.h"
#include "mediakit/media_pool.h"
#include "mediakit/video_frames.h"
#include "blake3/blake3.h"
#include "photolib/folder_photo_library.h"
#include "photolib/media_files.h"

#include <QSemaphore>
#include <QThread>

#include <opencv2/core/utility.hpp>

#include <QFile>

#include <algorithm>
#include <functional>
#include <map>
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

// Runs `job(i)` for every i with `wanted(i)` side by side on the media pool; answers
// once all have ended. `job` must not throw.
void onMediaPool(qsizetype n, const std::function<bool(qsizetype)> &wanted, const std::function<void(qsizetype)> &job) {
    QSemaphore done;
    int started = 0;
    for (qsizetype i = 0; i < n; ++i) {
        if (!wanted(i))
            continue;
        ++started;
        mediakit::MediaPool::shared().start(
            [&job, &done, i] {
                job(i);
                done.release();
            },
            false);
    }
    done.acquire(started);
}

// Which item of the batch each one's picture is the same as: files with the same
// bytes, read as the same kind of file and turned the same way, give the same
// picture to the bit, so one of them is analysed for all. Exact copies are the
// commonest duplicates, and each costs a full decode and a face search; a hash of
// the few files whose size another shares costs a small part of one.
std::vector<qsizetype> sameContentAs(const QList<FolderPhotoLibrary::Found> &found) {
    const qsizetype n = found.size();
    std::vector<qsizetype> source(static_cast<std::size_t>(n));
    for (qsizetype i = 0; i < n; ++i)
        source[std::size_t(i)] = i;
    std::map<std::int64_t, int> sizes;
    for (const FolderPhotoLibrary::Found &f : found) {
        if (const std::int64_t size = mainSize(f); size > 0)
            ++sizes[size];
    }
    const auto shared = [&](qsizetype i) {
        const std::int64_t size = mainSize(found[i]);
        return size > 0 && sizes[size] > 1;
    };
    std::vector<QByteArray> digests(static_cast<std::size_t>(n));
    onMediaPool(n, shared, [&](qsizetype i) {
        QByteArray digest(blake3::kOutLen, Qt::Uninitialized);
        std::int64_t hashed = -1;
        const int error =
            blake3::hashFile(found[i].mainPath.constData(), reinterpret_cast<std::uint8_t *>(digest.data()), &hashed, 0);
        // A file that changed size since it was indexed is analysed on its own.
        if (error == 0 && hashed == mainSize(found[i]))
            digests[std::size_t(i)] = digest;
    });
    std::map<std::tuple<QByteArray, int, QString, int>, qsizetype> first;
    for (qsizetype i = 0; i < n; ++i) {
        const QByteArray &digest = digests[std::size_t(i)];
        if (digest.isEmpty())
            continue;
        const FolderPhotoLibrary::Found &f = found[i];
        const auto key = std::make_tuple(digest, int(photolib::classifyFile(f.asset.id.section(u'/', -1))),
                                         photolib::extensionOf(QFile::decodeName(f.mainPath)), f.asset.orientation);
        source[std::size_t(i)] = first.try_emplace(key, i).first->second;
    }
    return source;
}

Value faceQuality(FolderPhotoLibrary &library, const library::FaceQualityAnalyzer &faces, const QStringList &ids,
                  int px) {
    const QList<FolderPhotoLibrary::Found> found = library.lookUpNow(ids);
    const std::vector<qsizetype> source = sameContentAs(found);
    // The items of a batch run side by side on the media pool; the batch ends as one.
    std::vector<std::optional<double>> quality(std::size_t(found.size()));
    onMediaPool(
        found.size(), [&](qsizetype i) { return source[std::size_t(i)] == i; },
        [&](qsizetype i) {
            std::optional<double> &q = quality[std::size_t(i)];
            try {
                const std::optional<mediakit::Pixels> picture =
                    FolderPhotoLibrary::renderPixels(found[i], QSize(px, px), mediakit::PixelLayout::grey);
                if (picture) {
                    try {
                        q = faces.bestFaceQuality(*picture);
                    } catch (const std::exception &e) {
                        qWarning("Murnavelle faceQuality: %s", qUtf8Printable(oneLine(QString::fromUtf8(e.what()))));
                        q = -1;
                    }
                }
            } catch (...) {
                // No picture (out of memory while decoding): no entry.
            }
        });
    ValueMap out;
    for (qsizetype i = 0; i < found.size(); ++i) {
        if (const std::optional<double> &q = quality[std::size_t(source[std::size_t(i)])])
            out.emplace_back(found[i].asset.id, *q);
    }
    return out;
}

} // namespace

LibraryBridge::LibraryBridge(std::shared_ptr<FolderPhotoLibrary> library, Options options)
    : m_library(std::move(library)), m_faces(std::move(options.faceCascade)),
      m_beforeWork(std::move(options.beforeWork)) {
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
}

MethodCallHandler LibraryBridge::handlerOf(std::shared_ptr<LibraryBridge> bridge) {
    return [bridge = std::move(bridge)](const MethodCall &call, MethodResult result) { bridge->handle(call, result); };
}

void LibraryBridge::queue(const MethodResult &result, Value empty, std::function<Value()> work) {
    if (!m_thread) {
        m_thread = new QThread;
        m_thread->setObjectName(QStringLiteral("murnavelle.library"));
        m_worker = new QObject;
        m_worker->moveToThread(m_thread);
        m_thread->start();
    }
    QMetaObject::invokeMethod(
        m_worker,
        [work = std::move(work), result, empty = std::move(empty), before = m_beforeWork] {
            // A failure answers what finding nothing answers.
            Value answer = empty;
            try {
                if (before)
                    before();
                answer = work();
            } catch (const std::exception &e) {
                qWarning("Murnavelle library: %s", e.what());
            } catch (...) {
                qWarning("Murnavelle library: analysis failed");
            }
            onMainThread([result, answer = std::move(answer)] { result.success(answer); });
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
        queue(result, ValueMap{}, [library, faces, ids = idsOf(args), px = pxOf(args, kDefaultFacePx)] {
            return faceQuality(*library, *faces, ids, px);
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
