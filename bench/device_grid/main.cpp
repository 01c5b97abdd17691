// The device browser's grid over a folder of 20,000 small JPEGs dated over 400 days,
// listed by the real volume backend in folders mode, with thumbnails answered at once
// from memory (1280 × 800, offscreen), each figure beside a reference measured in the
// same run on the same entries:
//
// (a) Scrolling top to bottom, a third of the view per frame, every tile's picture in
//     place before the frame is timed: paint time per frame, mean and p99, against a
//     QListView in icon mode (uniform sizes) whose delegate draws the same pictures.
//     Bar: p99 ratio ≤ 1.5. Run at pixel ratio 1, then again in a child at ratio 2.
// (b) Listing done to the first frame, against sortByDate of the same list alone.
//     Bar: ratio ≤ 3 (median of five rounds).
// (c) Resident growth while 5,000 distinct thumbnails are asked for and shown.
//     Bar: their JPEG bytes + 64 MB.

#include "app/services/explorer/explorer_backend.h"
#include "app/services/explorer/volume_backend.h"
#include "app/state/devices/browser_state.h"
#include "app/state/devices/entry_thumb_cache.h"
#include "app/ui/devices/device_grid.h"
#include "app/ui/widgets/app_theme.h"

#include "bench_util.h"

#include <QApplication>
#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QProcess>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

using namespace mv;
using mv::bench::waitFor;

namespace {

constexpr int kFiles = 20'000;
constexpr int kDays = 400;
constexpr int kDistinct = 5'000;
constexpr int kRounds = 5;
const QSize kWindow(1280, 800);

QByteArray jpeg(int w, int h, int seed) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb((x * 7 + seed) & 255, (y * 5 + seed * 3) & 255, ((x + y) * 3) & 255));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return bytes;
}

// The same picture with the path in a comment segment: distinct bytes per file.
QByteArray withComment(const QByteArray &jpegBytes, const QString &path) {
    const QByteArray text = path.toUtf8();
    QByteArray out = jpegBytes.left(2);
    const int length = static_cast<int>(text.size()) + 2;
    out += char(0xFF);
    out += char(0xFE);
    out += char((length >> 8) & 0xFF);
    out += char(length & 0xFF);
    out += text;
    out += jpegBytes.mid(2);
    return out;
}

// The real volume backend with thumbnails answered at once from memory.
class MemoryThumbs : public ExplorerBackend {
public:
    MemoryThumbs(QString root, QByteArray thumb) : m_inner(std::move(root)), m_thumb(std::move(thumb)) {}
    QCoro::Task<QList<ExplorerEntry>> list(QString path, std::shared_ptr<CancelToken> token) override {
        return m_inner.list(std::move(path), std::move(token));
    }
    QCoro::Task<QList<ExplorerEntry>> media(std::shared_ptr<CancelToken> token) override {
        return m_inner.media(std::move(token));
    }
    QCoro::Task<std::optional<QByteArray>> thumbnail(ExplorerEntry entry, int) override {
        ++asked;
        // Copied first: `co_return m_thumb` would move the member out (GCC 12), and
        // every later tile would be answered with no bytes and show its face.
        QByteArray bytes = m_thumb;
        if (!distinct)
            co_return bytes;
        bytes = withComment(m_thumb, entry.path);
        distinctBytes += bytes.size();
        co_return bytes;
    }
    QCoro::Task<> copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                           std::shared_ptr<CancelToken> token, CopyTap tap, SourceDigest digest) override {
        return m_inner.copyFile(std::move(entry), std::move(target), std::move(progress), std::move(token),
                                std::move(tap), std::move(digest));
    }
    bool distinct = false;
    int asked = 0;
    qint64 distinctBytes = 0;

private:
    VolumeBackend m_inner;
    QByteArray m_thumb;
};

double percentile(QList<double> v, double q) {
    if (v.isEmpty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min<qsizetype>(v.size() - 1, static_cast<qsizetype>(q * (v.size() - 1) + 0.5))];
}

double mean(const QList<double> &v) {
    return v.isEmpty() ? 0 : std::accumulate(v.cbegin(), v.cend(), 0.0) / v.size();
}

// The reference: a list view in icon mode whose delegate draws the same picture,
// decoded once at the tile's size.
class PictureDelegate : public QStyledItemDelegate {
public:
    PictureDelegate(QImage image, QSize tile) : m_image(std::move(image)), m_tile(tile) {}
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &) const override {
        p->drawImage(QRect(option.rect.topLeft(), m_tile), m_image);
    }
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override { return m_tile + QSize(5, 5); }

private:
    QImage m_image;
    QSize m_tile;
};

// Counts the paints a widget is sent (the filter sees each before it runs).
class PaintCount : public QObject {
public:
    explicit PaintCount(QWidget *w) { w->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Shows `w` and turns the event loop until its viewport has been painted once.
void showPainted(QAbstractScrollArea &w) {
    PaintCount count(w.viewport());
    w.resize(kWindow);
    w.show();
    waitFor([&] { return count.paints > 0; });
}

// The window a browser's grid appears in: made and shown once, as the program's is,
// under the program's theme (its style draws the scroll bar as a bare thumb, not
// Fusion's shaded groove, which the program never shows).
struct Window {
    QWidget widget;
    Window() {
        AppTheme::dark(AppLook::darkroom).apply(&widget);
        widget.resize(kWindow);
        widget.show();
        QCoreApplication::processEvents();
    }
};

struct Folder {
    QTemporaryDir dir{(QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm") : QDir::tempPath()) +
                      QStringLiteral("/mv-device-grid-XXXXXX")};
    Folder() {
        const QByteArray small = jpeg(48, 36, 1);
        const QDateTime newest(QDate(2026, 5, 1), QTime(20, 0));
        for (int i = 0; i < kFiles; ++i) {
            QFile f(dir.filePath(QStringLiteral("IMG_%1.JPG").arg(i, 5, 10, QLatin1Char('0'))));
            f.open(QIODevice::WriteOnly);
            f.write(small);
            // Written out first: a buffered write landing on close would date the file now.
            f.flush();
            f.setFileTime(newest.addSecs(-static_cast<qint64>(i) * kDays * 86400 / kFiles),
                          QFileDevice::FileModificationTime);
        }
    }
};

struct Browsing {
    std::shared_ptr<MemoryThumbs> backend;
    std::unique_ptr<BrowserState> state;
    Browsing(const QString &root, const QByteArray &thumb) {
        backend = std::make_shared<MemoryThumbs>(root, thumb);
        ExplorerSource source;
        source.id = QStringLiteral("vol:") + root;
        source.kind = SourceKind::volume;
        source.name = QStringLiteral("Bench");
        source.backend = backend;
        state = std::make_unique<BrowserState>(source);
        state->setMode(ExploreMode::folders);
        waitFor([&] { return state->completed(); });
    }
};

// (a) for one grid: frame times scrolling top to bottom.
QList<double> scrollFrames(QAbstractScrollArea &view, const std::function<bool()> &settled) {
    QList<double> frames;
    QScrollBar *bar = view.verticalScrollBar();
    const int step = std::max(1, view.viewport()->height() / 3);
    for (int y = 0;; y += step) {
        bar->setValue(std::min(y, bar->maximum()));
        QCoreApplication::processEvents();
        waitFor(settled, 10'000);
        QElapsedTimer t;
        t.start();
        view.viewport()->repaint();
        frames << t.nsecsElapsed() / 1e6;
        if (bar->value() >= bar->maximum())
            break;
    }
    return frames;
}

bool scrolling(const QString &root, const QByteArray &thumb, const char *label) {
    Browsing b(root, thumb);
    DeviceGrid grid(*b.state);
    showPainted(grid);
    const QList<double> ours = scrollFrames(grid, [&] { return grid.pendingThumbnails() == 0; });

    const PlacedSection &placed = grid.layout().placed(grid.layout().sectionCount() - 1);
    const QSize tile(placed.tileWidth, placed.tileHeight);
    const qreal ratio = grid.viewport()->devicePixelRatioF();
    QImage picture = QImage::fromData(thumb).scaled(tile * ratio, Qt::KeepAspectRatioByExpanding,
                                                    Qt::SmoothTransformation);
    picture.setDevicePixelRatio(ratio);
    QStandardItemModel model;
    for (int i = 0; i < b.state->shown().size(); ++i)
        model.appendRow(new QStandardItem(b.state->shown()[i].name));
    QListView list;
    list.setViewMode(QListView::IconMode);
    list.setUniformItemSizes(true);
    list.setResizeMode(QListView::Adjust);
    list.setMovement(QListView::Static);
    PictureDelegate delegate(picture, tile);
    list.setItemDelegate(&delegate);
    list.setModel(&model);
    showPainted(list);
    const QList<double> reference = scrollFrames(list, [] { return true; });

    std::printf("(a) %s: %lld frames ours, %lld reference; mean %.3f ms vs %.3f ms\n", label,
                static_cast<long long>(ours.size()), static_cast<long long>(reference.size()), mean(ours),
                mean(reference));
    return bench::report((QStringLiteral("(a) paint p99 per frame, ") + QString::fromLatin1(label)).toUtf8().constData(),
                         percentile(ours, 0.99), percentile(reference, 0.99), 1.5, "ms");
}

int ratioTwoChild(const QString &root) {
    QByteArray thumb = jpeg(320, 240, 9);
    return scrolling(root, thumb, "pixel ratio 2") ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const bool child = argc > 2 && std::strcmp(argv[1], "--ratio-two") == 0;
    if (child)
        qputenv("QT_SCALE_FACTOR", "2");
    QApplication app(argc, argv);
    if (child)
        return ratioTwoChild(QString::fromLocal8Bit(argv[2]));
    bool ok = true;
    std::fprintf(stderr, "writing %d files...\n", kFiles);
    Folder folder;
    const QByteArray thumb = jpeg(320, 240, 9);

    // (b) Listing done to first frame.
    {
        Browsing b(folder.dir.path(), thumb);
        Window window;
        QList<double> ours, reference;
        for (int round = 0; round < kRounds; ++round) {
            {
                QElapsedTimer t;
                t.start();
                const QList<ExplorerEntry> sorted = sortByDate(b.state->listing(), MediaOrder::taken);
                reference << t.nsecsElapsed() / 1e6;
                if (sorted.size() != kFiles)
                    std::fprintf(stderr, "listed %lld\n", static_cast<long long>(sorted.size()));
            }
            {
                QElapsedTimer t;
                t.start();
                DeviceGrid grid(*b.state, {}, &window.widget);
                showPainted(grid);
                ours << t.nsecsElapsed() / 1e6;
            }
            // The pictures the grid set off are decoded before the next round: the
            // reference is not timed beside them.
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::processEvents();
        }
        QList<double> grouping, making, painting;
        for (int round = 0; round < kRounds; ++round) {
            QElapsedTimer t;
            t.start();
            GroupingMemo memo;
            memo.get(b.state->shown(), ExploreMode::folders, MediaOrder::taken, 0);
            grouping << t.nsecsElapsed() / 1e6;
            t.restart();
            DeviceGrid grid(*b.state, {}, &window.widget);
            making << t.nsecsElapsed() / 1e6;
            showPainted(grid);
            t.restart();
            grid.viewport()->repaint();
            painting << t.nsecsElapsed() / 1e6;
        }
        std::printf("(b) of which grouping %.3f ms, making the grid %.3f ms, a frame %.3f ms (medians)\n",
                    percentile(grouping, 0.5), percentile(making, 0.5), percentile(painting, 0.5));
        ok &= bench::report("(b) listing to first frame (median)", percentile(ours, 0.5),
                            percentile(reference, 0.5), 3, "ms");
    }

    // (c) Resident growth over 5,000 distinct thumbnails.
    {
        Browsing b(folder.dir.path(), thumb);
        b.backend->distinct = true;
        DeviceGrid grid(*b.state);
        showPainted(grid);
        waitFor([&] { return grid.pendingThumbnails() == 0; });
        const long before = bench::selfRssKb();
        const int askedBefore = b.backend->asked;
        const qint64 bytesBefore = b.backend->distinctBytes;
        QScrollBar *bar = grid.verticalScrollBar();
        const int step = std::max(1, grid.viewport()->height() / 3);
        for (int y = 0; b.backend->asked - askedBefore < kDistinct && bar->value() < bar->maximum(); y += step) {
            bar->setValue(std::min(y, bar->maximum()));
            grid.viewport()->repaint();
            QCoreApplication::processEvents();
            waitFor([&] { return grid.pendingThumbnails() == 0; }, 10'000);
        }
        const long after = bench::selfRssKb();
        const double grownMb = (after - before) / 1024.0;
        const double jpegMb = (b.backend->distinctBytes - bytesBefore) / (1024.0 * 1024.0);
        const bool met = grownMb <= jpegMb + 64;
        std::printf("(c) resident growth over %d thumbnails: %.1f MB (their JPEGs %.1f MB; bar %.1f MB) %s\n",
                    b.backend->asked - askedBefore, grownMb, jpegMb, jpegMb + 64, met ? "ok" : "MISSED");
        ok &= met;
    }

    // (a) Scrolling, at pixel ratio 1 here and 2 in a child.
    ok &= scrolling(folder.dir.path(), thumb, "pixel ratio 1");
    std::fflush(stdout);
    QProcess two;
    two.setProcessChannelMode(QProcess::ForwardedChannels);
    two.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--ratio-two"), folder.dir.path()});
    two.waitForFinished(-1);
    ok &= two.exitStatus() == QProcess::NormalExit && two.exitCode() == 0;
    return ok ? 0 : 1;
}
