#include "ui_fixture.h"

#include "app/ui/widgets/gallery.h"
#include "app/ui/widgets/motion_views.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSet>

using namespace mv;
using namespace mv::test;

class Gallery : public UiTest {};

// Writes the gallery at rest under every look and brightness, for people to look at,
// and checks each picture shows its own palette.
TEST_F(Gallery, ScreenshotsOfEveryLookAndBrightness)
{
    const QString dir = qEnvironmentVariable("MV_BUILD_DIR", QDir::tempPath()) + "/gallery";
    ASSERT_TRUE(QDir().mkpath(dir));
    QSet<QByteArray> hashes;
    for (AppLook look : kAllLooks) {
        for (Brightness b : {Brightness::light, Brightness::dark}) {
            const QString name = lookName(look) + (b == Brightness::dark ? "-dark" : "-light");
            SCOPED_TRACE(name.toStdString());
            QWidget window;
            (b == Brightness::dark ? AppTheme::dark(look) : AppTheme::light(look)).apply(&window);
            auto *page = new GalleryPage(b, look, &window);
            window.resize(1000, 900);
            page->setGeometry(window.rect());
            window.show();
            advance(1500); // entrances done, counts settled
            QApplication::processEvents();
            const QImage img = page->content()->grab().toImage().convertToFormat(QImage::Format_RGB32);
            ASSERT_GT(img.height(), 1200);
            ASSERT_TRUE(img.save(dir + "/" + name + ".png"));

            const AppPalette &p = AppPalette::of(look, b);
            QSet<QRgb> colours;
            int background = 0, accent = 0;
            for (int y = 0; y < img.height(); y += 3) {
                for (int x = 0; x < img.width(); x += 3) {
                    const QRgb c = img.pixel(x, y);
                    colours.insert(c);
                    background += near(QColor(c), argb(p.background), 2);
                    accent += near(QColor(c), argb(p.accent), 8);
                }
            }
            EXPECT_GT(colours.size(), 500);  // not blank
            EXPECT_GT(background, 20'000);   // the page is the palette's background
            EXPECT_GT(accent, 200);          // and its spot colour shows
            // The glows fill their card: across its area the surface is tinted, not flat.
            auto *aurora = page->content()->findChild<Aurora *>(QStringLiteral("galleryAurora"));
            ASSERT_NE(aurora, nullptr);
            const QRect glowArea(aurora->mapTo(page->content(), QPoint(0, 0)), aurora->size());
            EXPECT_GT(glowArea.width(), 600);
            EXPECT_TRUE(img.rect().contains(glowArea));
            int tinted = 0, samples = 0, strongest = 0;
            for (int y = glowArea.top() + 2; y < glowArea.bottom() - 2; y += 4) {
                for (int x = glowArea.left() + 2; x < glowArea.right() - 2; x += 4) {
                    if (std::abs(x - glowArea.center().x()) < 80)
                        continue; // the logo in the middle
                    const QColor c = img.pixelColor(x, y), s = argb(p.surface);
                    const int d = std::max({std::abs(c.red() - s.red()), std::abs(c.green() - s.green()),
                                            std::abs(c.blue() - s.blue())});
                    ++samples;
                    tinted += d >= 3;
                    strongest = std::max(strongest, d);
                }
            }
            EXPECT_GT(tinted, samples / 10);
            EXPECT_GE(strongest, 8);

            hashes.insert(QCryptographicHash::hash(
                QByteArray(reinterpret_cast<const char *>(img.constBits()), img.sizeInBytes()),
                QCryptographicHash::Sha256));

            // At rest with its moving views hidden, the page asks for no frames.
            page->setMovingViewsVisible(false);
            advance(500);
            EXPECT_EQ(clock.frameRequests(), 0);
        }
    }
    EXPECT_EQ(hashes.size(), 6);
}
