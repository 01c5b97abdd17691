// The transfer engine against rclone and against its own job size:
//  1. throughput: 5,000 JPEGs of about 100 KB (EXIF dates over several months) in a
//     RAM-backed folder, the library indexed before timing; a job with 6 workers to a
//     local folder there, from start to the final snapshot, against
//     `rclone copy SRC DST --transfers 6 --checkers 6` of the same files; files/s of
//     both, bar: ours ≥ 0.8 × rclone's. Then the pair again with the copies on the
//     disk (the current folder), bar: ours ≥ 0.5 × rclone's; ours makes every copy
//     and its folder entry durable before it is recorded, rclone syncs nothing.
//  2. publication: jobs of 500, 5,000 and 50,000 fake assets to an instant in-memory
//     transport, a listener reading the progress and counts of every snapshot; µs per
//     snapshot; bar: the 50,000 figure ≤ 1.5 × the 500 figure.
// Each pair also prints the CPU time per file of both (ours: the whole process and its
// event-loop thread), which the machine's other load distorts far less than files/s.
// The figures of every bar come again on the last lines.
// Usage: transfer_bench [files] [scratch folder for the RAM run, default /dev/shm] [ram]
// ("ram": the RAM pair alone; MV_BENCH_PERF_CTL=<perf control FIFO> profiles our part of
// the RAM pair, or of the disk pair with MV_BENCH_PERF_PAIR=disk)
#include "bench_util.h"

#include "app/core/log.h"
#include "app/data/db/app_database.h"
#include "app/services/media/media_library.h"
#include "app/services/media/media_processor.h"
#include "app/services/transfer/transfer_engine.h"
#include "app/services/transport/local_folder_transport.h"
#include "photolib/folder_photo_library.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/resource.h>

using namespace mv;

namespace {

const QByteArray kBaseDate = "2024:01:15 12:00:00";

// A noisy 100 KB-ish JPEG carrying an EXIF date (set by exiv2 once).
QByteArray baseJpeg(const QString &scratch) {
    QImage image(400, 300, QImage::Format_RGB32);
    auto *random = QRandomGenerator::global();
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgb((x + random->bounded(64)) & 255, (y + random->bounded(64)) & 255, random->bounded(256));
    }
    const QString path = scratch + QStringLiteral("/base.jpg");
    image.save(path, "JPEG", 92);
    QProcess exiv2;
    exiv2.start(QStringLiteral("exiv2"),
                {QStringLiteral("-M"),
                 QStringLiteral("set Exif.Photo.DateTimeOriginal Ascii ") + QString::fromLatin1(kBaseDate), path});
    if (!exiv2.waitForFinished(30000) || exiv2.exitCode() != 0)
        throw std::runtime_error("exiv2 could not date the sample");
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    QByteArray bytes = file.readAll();
    if (!bytes.contains(kBaseDate))
        throw std::runtime_error("the sample has no date");
    return bytes;
}

void makeLibrary(const QString &root, int files, const QByteArray &base) {
    for (int i = 0; i < files; ++i) {
        const int month = 1 + i % 6;
        const QString folder = root + QStringLiteral("/roll%1").arg(i % 20);
        QDir().mkpath(folder);
        QByteArray bytes = base;
        bytes.replace(kBaseDate, QStringLiteral("2024:%1:%2 %3:%4:%5")
                                     .arg(month, 2, 10, QLatin1Char('0'))
                                     .arg(1 + i % 28, 2, 10, QLatin1Char('0'))
                                     .arg(8 + i % 12, 2, 10, QLatin1Char('0'))
                                     .arg(i % 60, 2, 10, QLatin1Char('0'))
                                     .arg((i / 60) % 60, 2, 10, QLatin1Char('0'))
                                     .toLatin1());
        // Distinct content beyond the date, so no two files are the same.
        bytes.append(QByteArray::number(i));
        QFile out(folder + QStringLiteral("/IMG_%1.JPG").arg(i, 5, 10, QLatin1Char('0')));
        out.open(QIODevice::WriteOnly);
        out.write(bytes);
    }
}

class QuietNotifier : public TransferNotifier {
public:
    QCoro::Task<> showProgress(int, QString, int) override { co_return; }
    QCoro::Task<> showComplete(int, int, int, QString) override { co_return; }
    QCoro::Task<> clearProgress() override { co_return; }
};

class WifiNetwork : public NetworkStatusSource {
public:
    QCoro::Task<NetStatus> refresh() override {
        NetStatus status{NetKind::wifi, std::nullopt, std::nullopt};
        co_return status;
    }
};

class FolderTransports : public TransportFactory {
public:
    std::unique_ptr<Transport> build(const TransferTarget &target) override {
        const QString folder = target.basePath();
        return std::make_unique<LocalFolderTransport>(
            target, [folder](TransferTarget) -> QCoro::Task<std::optional<QString>> { co_return folder; });
    }
};

class NoRecords : public TransferRecords {
public:
    QCoro::Task<> markTransferred(QString, QString, std::optional<QString>, std::optional<std::int64_t>,
                                  std::int64_t) override {
        co_return;
    }
    QCoro::Task<SentRecords> sentRecords(QString) override { co_return SentRecords{}; }
    QCoro::Task<> saveHistory(sql::Row) override { co_return; }
};

class NoDeleter : public OriginalsDeleter {
public:
    QCoro::Task<int> deleteAssets(QStringList) override { co_return 0; }
};

// Answers one fixed file for every asset, at once.
class FixedPreparer : public AssetPreparer {
public:
    explicit FixedPreparer(QString file) : m_file(std::move(file)) {}
    QCoro::Task<std::optional<PreparedFile>> prepare(photolib::AssetPtr asset, bool, bool, TransferQuality) override {
        std::optional<PreparedFile> prepared = PreparedFile{m_file, asset->title, QStringLiteral("image/jpeg"), false};
        co_return prepared;
    }

private:
    QString m_file;
};

// Takes every upload at once, with one progress call.
class InstantTransport : public Transport {
public:
    using Transport::Transport;
    QCoro::Task<Result<void>> connect() override { co_return Ok{}; }
    QCoro::Task<Result<QString>> test() override { co_return Ok{QStringLiteral("ok")}; }
    QCoro::Task<bool> exists(QString) override { co_return false; }
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override {
        onProgress(512, 1024);
        co_return Ok{request.path};
    }
    QCoro::Task<std::optional<VerifyResult>> verify(QString, QString, VerifyInput) override { co_return std::nullopt; }
    QCoro::Task<> close() override { co_return; }
};

class InstantTransports : public TransportFactory {
public:
    std::unique_ptr<Transport> build(const TransferTarget &target) override {
        return std::make_unique<InstantTransport>(target);
    }
};

TransferTarget folderTarget(const QString &folder) {
    return TransferTarget(QStringLiteral("bench"))
        .copyWith({.name = QStringLiteral("Bench"),
                   .kind = TargetKind::localFolder,
                   .basePath = folder,
                   .wifiPhotoQuality = TransferQuality::original});
}

// Runs one job to its final snapshot; answers the seconds from start and the
// number of snapshots published.
std::pair<double, qint64> runJob(TransferEngine &engine, TransferRequest request, double *readSum = nullptr) {
    QEventLoop loop;
    qint64 snapshots = 0;
    double sum = 0;
    QObject context;
    QObject::connect(&engine, &TransferEngine::jobChanged, &context, [&](std::shared_ptr<const TransferJob> job) {
        ++snapshots;
        // What a screen reads of every snapshot.
        sum += job->progress() + job->completed() + job->succeeded() + job->failed() + job->skipped() +
               static_cast<double>(job->bytesSent());
        if (isFinal(job->state()))
            loop.quit();
    });
    QElapsedTimer timer;
    timer.start();
    bench::runSync(engine.start(std::move(request)));
    if (!engine.current() || !isFinal(engine.current()->state()))
        loop.exec();
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (readSum)
        *readSum = sum;
    return {seconds, snapshots};
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int files = argc > 1 ? std::atoi(argv[1]) : 5000;
    const QString ramBase = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("/dev/shm");
    bool ok = true;

    if (QStandardPaths::findExecutable(QStringLiteral("rclone")).isEmpty()) {
        std::fprintf(stderr, "rclone is missing (scripts/install-deps.sh installs it)\n");
        return 2;
    }
    QTemporaryDir ram(ramBase + QStringLiteral("/transfer-bench-XXXXXX"));
    QTemporaryDir disk(QDir::currentPath() + QStringLiteral("/transfer-bench-XXXXXX"));
    if (!ram.isValid() || !disk.isValid()) {
        std::fprintf(stderr, "no scratch folders\n");
        return 2;
    }
    const QString root = ram.path() + QStringLiteral("/Pictures");
    makeLibrary(root, files, baseJpeg(ram.path()));

    photolib::FolderPhotoLibrary::Options options;
    options.root = root;
    options.cacheDir = ram.path() + QStringLiteral("/cache");
    options.watch = false;
    auto library = std::make_shared<photolib::FolderPhotoLibrary>(options);
    bench::runSync(library->reindex());
    const auto albums =
        bench::runSync(library->albums(photolib::MediaTypes::imagesAndVideos, MediaLibrary::newestFirst(), true));
    const qint64 count = bench::runSync(library->assetCount(albums.at(0)));
    const photolib::AssetList assets = bench::runSync(library->assetRange(albums.at(0), 0, count));
    std::printf("library: %lld assets indexed\n", static_cast<long long>(assets.size()));

    MediaProcessor processor(library, ram.path() + QStringLiteral("/prep"));
    AppDatabase database(ram.path() + QStringLiteral("/murnavelle.db"));
    TransferServices services;
    services.transports = std::make_shared<FolderTransports>();
    services.preparer = std::make_shared<MediaProcessorPreparer>(processor);
    services.deleter = std::make_shared<NoDeleter>();
    services.records = std::make_shared<AppDatabaseRecords>(database);
    services.network = std::make_shared<WifiNetwork>();
    services.notifier = std::make_shared<QuietNotifier>();
    TransferEngine engine(services);

    // MV_BENCH_PERF_CTL: a perf control FIFO (perf record --control=fifo:…) switched on for
    // our part of the RAM run alone.
    const QByteArray perfControl = qgetenv("MV_BENCH_PERF_CTL");
    auto perf = [&](const char *command) {
        if (perfControl.isEmpty())
            return;
        QFile fifo(QString::fromLocal8Bit(perfControl));
        if (fifo.open(QIODevice::WriteOnly))
            fifo.write(command);
    };
    auto threadSeconds = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return t.tv_sec + t.tv_nsec / 1e9;
    };

    // Regular files under a folder, and their bytes.
    const auto treeSize = [](const QString &folder) {
        long long files = 0, bytes = 0;
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++files;
            bytes += it.fileInfo().size();
        }
        return std::pair{files, bytes};
    };
    const auto [sourceFiles, sourceBytes] = treeSize(root);

    QStringList bars;
    auto throughput = [&](const QString &where, const QString &base, double bar, bool profile) {
        const QString ours = base + QStringLiteral("/ours");
        const QString theirs = base + QStringLiteral("/rclone");
        QDir().mkpath(ours);
        QDir().mkpath(theirs);
        TransferRequest request{.target = folderTarget(ours),
                                .assets = assets,
                                .albumName = QStringLiteral("Pictures"),
                                .deviceName = QStringLiteral("bench"),
                                .automatic = false,
                                .skipAlreadyTransferred = false,
                                .concurrency = 6};
        const double cpuBefore = bench::cpuSeconds(RUSAGE_SELF);
        const double mainBefore = threadSeconds();
        if (profile)
            perf("enable\n");
        const auto [seconds, snapshots] = runJob(engine, std::move(request));
        if (profile)
            perf("disable\n");
        const double ourCpu = bench::cpuSeconds(RUSAGE_SELF) - cpuBefore;
        const double mainCpu = threadSeconds() - mainBefore;
        const auto job = engine.current();
        if (job->succeeded() != static_cast<int>(assets.size())) {
            std::printf("transfer: only %d of %lld sent\n", job->succeeded(), static_cast<long long>(assets.size()));
            ok = false;
        }
        const double childrenBefore = bench::cpuSeconds(RUSAGE_CHILDREN);
        const auto rclone = bench::runChild(
            {"rclone", "copy", root.toStdString(), theirs.toStdString(), "--transfers", "6", "--checkers", "6"});
        const double theirCpu = bench::cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
        // A reference that failed, or copied less than the whole tree, has no rate to
        // compare with.
        const auto [theirFiles, theirBytes] = treeSize(theirs);
        if (rclone.status != 0 || theirFiles != sourceFiles || theirBytes != sourceBytes) {
            std::printf("%-10s rclone failed (status %d, %lld of %lld files, %lld of %lld bytes): no ratio\n",
                        qPrintable(where), rclone.status, theirFiles, sourceFiles, theirBytes, sourceBytes);
            std::fflush(stdout);
            bars << where + QStringLiteral(" rclone failed: no ratio");
            ok = false;
            return;
        }
        const double ourRate = assets.size() / seconds;
        const double theirRate = assets.size() / rclone.seconds;
        const double ratio = ourRate / theirRate;
        const QString line = QString::asprintf(
            "%-10s ours %8.0f files/s (%.2f s, %lld snapshots)  rclone %8.0f files/s (%.2f s)  ratio %.2f (bar ≥ %.2f) %s",
            qPrintable(where), ourRate, seconds, static_cast<long long>(snapshots), theirRate, rclone.seconds, ratio,
            bar, ratio >= bar ? "ok" : "MISSED");
        std::printf("%s\n", qPrintable(line));
        bars << line;
        ok = ok && ratio >= bar;
        // CPU per file: what the machine's other load cannot hide.
        std::printf("%-10s CPU per file: ours %.0f µs (main thread %.0f µs), rclone %.0f µs\n", qPrintable(where),
                    ourCpu * 1e6 / assets.size(), mainCpu * 1e6 / assets.size(), theirCpu * 1e6 / assets.size());
        std::fflush(stdout);
    };
    const bool profileDisk = qgetenv("MV_BENCH_PERF_PAIR") == "disk";
    throughput(QStringLiteral("RAM"), ram.path(), 0.8, !profileDisk);
    // "ram" as the third argument: the RAM pair alone.
    if (argc > 3 && qstrcmp(argv[3], "ram") == 0)
        return ok ? 0 : 1;
    throughput(QStringLiteral("disk"), disk.path(), 0.5, profileDisk);

    // Publication cost per snapshot by job size.
    const QString fixed = ram.path() + QStringLiteral("/fixed.jpg");
    {
        QFile f(fixed);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(1024, 'x'));
    }
    TransferServices instant;
    instant.transports = std::make_shared<InstantTransports>();
    instant.preparer = std::make_shared<FixedPreparer>(fixed);
    instant.deleter = std::make_shared<NoDeleter>();
    instant.records = std::make_shared<NoRecords>();
    instant.network = std::make_shared<WifiNetwork>();
    instant.notifier = std::make_shared<QuietNotifier>();
    TransferEngine fast(instant);
    std::vector<double> perSnapshot;
    for (const int size : {500, 5000, 50000}) {
        photolib::AssetList fakes;
        fakes.reserve(size);
        for (int i = 0; i < size; ++i) {
            auto asset = std::make_shared<photolib::Asset>();
            asset->id = QStringLiteral("fake/%1").arg(i);
            asset->title = QStringLiteral("IMG_%1.JPG").arg(i);
            asset->type = photolib::AssetType::image;
            asset->createdUs = 1'700'000'000'000'000LL + i * 1'000'000LL;
            fakes << asset;
        }
        TransferTarget target = TransferTarget(QStringLiteral("instant"))
                                    .copyWith({.name = QStringLiteral("Instant"),
                                               .organize = OrganizeRules().copyWith({.avoidOverwrite = false})});
        // Best of five, against scheduler noise (a 500-item job lasts milliseconds).
        double best = 1e9;
        qint64 snapshots = 0;
        for (int round = 0; round < 5; ++round) {
            double readSum = 0;
            const auto [seconds, published] = runJob(fast,
                                                     TransferRequest{.target = target,
                                                                     .assets = fakes,
                                                                     .albumName = {},
                                                                     .deviceName = {},
                                                                     .automatic = false,
                                                                     .skipAlreadyTransferred = false,
                                                                     .concurrency = 6},
                                                     &readSum);
            snapshots = published;
            best = std::min(best, seconds * 1e6 / static_cast<double>(published));
            if (readSum <= 0)
                std::printf("(listener read nothing)\n");
        }
        perSnapshot.push_back(best);
        std::printf("publication %6d items: %8lld snapshots, %7.3f µs per snapshot\n", size,
                    static_cast<long long>(snapshots), best);
    }
    // Every bar, last.
    for (const QString &line : bars)
        std::printf("%s\n", qPrintable(line));
    ok = bench::report("publication µs/snapshot 50,000 vs 500 items", perSnapshot[2], perSnapshot[0], 1.5, "µs") && ok;
    return ok ? 0 : 1;
}
