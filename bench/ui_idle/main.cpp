// Idle cost of the UI and the cost of one aurora frame.
//
// 1. CPU milliseconds per second over 5 s: a bare window, then the gallery page of
//    the same size at rest with its moving views hidden. Bar: ratio ≤ 1.5, or both
//    under 0.5 % of a core (5 ms/s); and no frame ticks at rest.
// 2. Aurora at 1440 × 920: ms per frame, ours (quarter resolution, scaled up) and a
//    naive full-size drawing. Bar: ours under 8 ms.

#include "app/ui/widgets/gallery.h"
#include "app/ui/widgets/motion_views.h"

#include "idle_cpu.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPainter>
#include <QTimer>

#include <cstdio>

using namespace mv;
using mv::bench::idleCost;
using mv::bench::runFor;

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QSize size(1000, 900);
    bool ok = true;

    double bare = 0, gallery = 0;
    {
        QWidget window;
        window.resize(size);
        window.show();
        runFor(500);
        bare = idleCost(5);
    }
    std::uint64_t frames = 0;
    {
        QWidget window;
        AppTheme::dark(AppLook::darkroom).apply(&window);
        auto *page = new GalleryPage(Brightness::dark, AppLook::darkroom, &window);
        window.resize(size);
        page->setGeometry(window.rect());
        window.show();
        page->setMovingViewsVisible(false);
        runFor(1500); // entrances and counts finish
        const std::uint64_t before = UiClock::current().framesSent();
        gallery = idleCost(5);
        frames = UiClock::current().framesSent() - before;
    }
    const double ratio = bare > 0 ? gallery / bare : 0;
    std::printf("idle CPU, ms per second over 5 s: bare window %.3f, gallery at rest %.3f, ratio %.2f, frame ticks %llu\n",
                bare, gallery, ratio, static_cast<unsigned long long>(frames));
    const bool bothTiny = bare < 5.0 && gallery < 5.0;
    if (!(ratio <= 1.5 || bothTiny)) {
        std::printf("MISSED: gallery idle cost above 1.5 × a bare window\n");
        ok = false;
    }
    if (frames != 0) {
        std::printf("MISSED: frame ticks at rest\n");
        ok = false;
    }

    const QSize big(1440, 920);
    const QList<QColor> colors{QColor(0xF5, 0xA5, 0x24), QColor(0x3D, 0xDC, 0x84), QColor(0xFF, 0xB4, 0x54)};
    QImage target(big, QImage::Format_ARGB32_Premultiplied);
    const int n = 60;
    Aurora aurora(colors, 0.07);
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i) {
        target.fill(Qt::black);
        QPainter p(&target);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRectF(QPointF(0, 0), QSizeF(big)), aurora.frameFor(big, i * 0.0667));
    }
    const double ours = t.nsecsElapsed() / 1e6 / n;
    t.restart();
    for (int i = 0; i < n; ++i) {
        target.fill(Qt::black);
        QPainter p(&target);
        p.setRenderHint(QPainter::Antialiasing);
        Aurora::paintGlows(p, QSizeF(big), colors, 0.07, i * 0.0667);
    }
    const double naive = t.nsecsElapsed() / 1e6 / n;
    std::printf("aurora 1440x920, ms per frame: ours %.2f, naive full size %.2f, ratio %.2f\n", ours, naive,
                naive > 0 ? ours / naive : 0);
    if (!(ours < 8.0)) {
        std::printf("MISSED: aurora frame not under 8 ms\n");
        ok = false;
    }
    return ok ? 0 : 1;
}
