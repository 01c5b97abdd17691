// Face quality through "murnavelle/library": 96 12 MP JPEGs holding a face at various
// places and sizes, asked in batches of 24 at 512 px as the clean-up scan asks, against
// the same cascade with the same parameters alone, single-threaded, on the pictures
// already decoded at 512 px. Bar: ours at most 1.0 × the baseline's time, which a full
// decode, a cascade load per item or a look-up per id would miss. Best of two runs.
// --values prints each picture's answer (the pictures are the same every run).
#include "bench_images.h"
#include "bench_util.h"
#include "library_rig.h"

#include "host/library/face_quality.h"
#include "mediakit/imaging.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QMap>
#include <QPainter>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <cmath>
#include <cstdio>

using namespace mv;

namespace {

constexpr int kPictures = 96;
constexpr int kVariants = 24;
constexpr int kBatch = 24;
constexpr int kPx = 512;
constexpr int kRuns = 2;
const QString kFace = QStringLiteral("/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg");

// A 4000 × 3000 photo with the face at a place and size of its own.
void writeVariant(const QString &path, const QImage &face, int variant) {
    // Seeded: the same pictures every run, so two builds' answers compare.
    QImage canvas = QImage::fromData(bench::noisyJpeg(4000, 3000, 6, 90, quint32(variant) + 1), "JPEG");
    const int height = 700 + (variant % 6) * 350; // 700 .. 2450 px
    const QImage scaled = face.scaledToHeight(height, Qt::SmoothTransformation);
    const int x = (variant * 577) % std::max(1, canvas.width() - scaled.width());
    const int y = (variant * 331) % std::max(1, canvas.height() - scaled.height());
    QPainter painter(&canvas);
    painter.drawImage(x, y, scaled);
    painter.end();
    canvas.save(path, "JPEG", 90);
}

double baseline(const std::vector<mediakit::Pixels> &pictures, int *found) {
    cv::CascadeClassifier cascade(QFile::encodeName(host::library::defaultFaceCascade()).toStdString());
    if (cascade.empty())
        return -1;
    QElapsedTimer timer;
    timer.start();
    *found = 0;
    for (const mediakit::Pixels &p : pictures) {
        const cv::Mat grey(p.height, p.width, CV_8UC1, const_cast<char *>(p.data.constData()));
        cv::Mat equalised;
        cv::equalizeHist(grey, equalised);
        std::vector<cv::Rect> faces;
        cascade.detectMultiScale(equalised, faces, 1.1, 3, 0, cv::Size(24, 24));
        *found += faces.empty() ? 0 : 1;
    }
    return timer.nsecsElapsed() / 1e9;
}

double ours(bench::LibraryChannelRig &rig, const QStringList &ids, int *found, QMap<QString, double> *values) {
    QElapsedTimer timer;
    timer.start();
    *found = 0;
    for (qsizetype start = 0; start < ids.size(); start += kBatch) {
        ValueList batch;
        for (const QString &id : ids.mid(start, kBatch))
            batch.emplace_back(id);
        const MethodReply reply =
            rig.call(QStringLiteral("faceQuality"), ValueMap{{"ids", std::move(batch)}, {"px", kPx}});
        if (const ValueMap *map = reply.value.map()) {
            for (const auto &[id, q] : *map) {
                *found += q.number().value_or(-1) >= 0 ? 1 : 0;
                if (const QString *name = id.string())
                    values->insert(*name, q.number().value_or(std::nan("")));
            }
        }
    }
    return timer.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    cv::setNumThreads(0); // OpenCV's work on the calling thread alone
    const QImage face(kFace);
    if (face.isNull()) {
        std::printf("!! %s is missing (python-matplotlib-data)\n", qPrintable(kFace));
        return 1;
    }
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("library"));
    QDir().mkpath(root);
    std::printf("face_quality: making %d pictures of 12 MP\n", kPictures);
    std::fflush(stdout);
    QStringList variants;
    for (int v = 0; v < kVariants; ++v) {
        variants << dir.filePath(QStringLiteral("variant%1.jpg").arg(v));
        writeVariant(variants.last(), face, v);
    }
    QStringList ids;
    for (int i = 0; i < kPictures; ++i) {
        const QString id = QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QChar(u'0'));
        QFile::copy(variants[i % kVariants], root + u'/' + id);
        ids << id;
    }
    bench::runShell(QStringLiteral("cat '%1'/* >/dev/null").arg(root));
    bench::LibraryChannelRig rig(root, dir.filePath(QStringLiteral("cache")));

    std::vector<mediakit::Pixels> decoded;
    for (const QString &id : ids) {
        std::optional<mediakit::Pixels> p = mediakit::renderPixels(QFile::encodeName(root + u'/' + id),
                                                                   mediakit::MediaKind::photo, 1, QSize(kPx, kPx),
                                                                   mediakit::PixelLayout::grey);
        if (!p) {
            std::printf("!! %s does not decode\n", qPrintable(id));
            return 1;
        }
        decoded.push_back(std::move(*p));
    }

    double oursBest = 1e9, baseBest = 1e9, oursCpu = 1e9, baseCpu = 1e9;
    int oursFound = 0, baseFound = 0;
    QMap<QString, double> values;
    for (int run = 0; run < kRuns; ++run) {
        double cpu = bench::cpuSeconds(RUSAGE_SELF);
        const double b = baseline(decoded, &baseFound);
        if (b < 0) {
            std::printf("!! the cascade did not load (opencv-data)\n");
            return 1;
        }
        baseCpu = std::min(baseCpu, bench::cpuSeconds(RUSAGE_SELF) - cpu);
        baseBest = std::min(baseBest, b);
        cpu = bench::cpuSeconds(RUSAGE_SELF);
        oursBest = std::min(oursBest, ours(rig, ids, &oursFound, &values));
        oursCpu = std::min(oursCpu, bench::cpuSeconds(RUSAGE_SELF) - cpu);
    }
    std::printf("CPU time: ours %.3f s, baseline %.3f s (%d cores here)\n", oursCpu, baseCpu,
                QThread::idealThreadCount());
    std::printf("faces found: ours %d of %d, baseline %d of %d\n", oursFound, kPictures, baseFound, kPictures);
    if (app.arguments().contains(QStringLiteral("--values"))) {
        // Each picture's answer, to compare two builds' results.
        for (int v = 0; v < kVariants; ++v)
            std::printf("  variant %2d: %.4f\n", v, values.value(ids[v], std::nan("")));
    }
    const bool ok = bench::report("faceQuality, 96 x 12 MP in batches of 24", oursBest, baseBest, 1.0);
    std::printf("face_quality: %s\n", ok ? "all bars met" : "a bar was missed");
    return ok ? 0 : 1;
}
