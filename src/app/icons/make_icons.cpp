// Draws the program's icon for the desktop's hicolor theme: a PNG per usual size and
// the scalable SVG, from the logo's own drawing (paintAppIcon).
// Usage: make_icons OUTPUT_DIR SIZE...
// Writes OUTPUT_DIR/<n>x<n>/apps/murnavelle.png and OUTPUT_DIR/scalable/apps/murnavelle.svg.
#include "app/ui/widgets/logo.h"

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QSvgGenerator>

#include <cstdio>

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 3) {
        std::fputs("usage: make_icons OUTPUT_DIR SIZE...\n", stderr);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    for (int i = 2; i < argc; ++i) {
        bool ok = false;
        const int side = QByteArray(argv[i]).toInt(&ok);
        if (!ok || side < 8 || side > 1024) {
            std::fprintf(stderr, "make_icons: not a size: %s\n", argv[i]);
            return 2;
        }
        const QString folder = QStringLiteral("%1x%1/apps").arg(side);
        if (!out.mkpath(folder) || !mv::appIconImage(side).save(out.filePath(folder + "/murnavelle.png"))) {
            std::fprintf(stderr, "make_icons: cannot write %s\n", qPrintable(out.filePath(folder)));
            return 1;
        }
    }
    if (!out.mkpath(QStringLiteral("scalable/apps")))
        return 1;
    QSvgGenerator svg;
    svg.setFileName(out.filePath(QStringLiteral("scalable/apps/murnavelle.svg")));
    svg.setSize(QSize(256, 256));
    svg.setViewBox(QRect(0, 0, 256, 256));
    svg.setTitle(QStringLiteral("Murnavelle"));
    QPainter p;
    if (!p.begin(&svg))
        return 1;
    mv::paintAppIcon(p, 256);
    return p.end() ? 0 : 1;
}
