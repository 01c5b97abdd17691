#pragma once

#include "app/ui/widgets/app_theme.h"
#include "mv_test/fake_ui_clock.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QSet>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace mv::test {

// Every UI test runs on the fake UI clock; time moves only in advance().
class UiTest : public ::testing::Test {
protected:
    void SetUp() override { UiClock::setCurrent(&clock); }
    void TearDown() override
    {
        QApplication::processEvents();
        UiClock::setCurrent(nullptr);
    }
    void advance(int ms) { clock.advance(std::chrono::milliseconds(ms)); }
    // Posted events, then `ms` of UI time, then what that set off.
    void settle(int ms = 600)
    {
        QApplication::processEvents();
        advance(ms);
        QApplication::processEvents();
    }
    // Turns the event loop, deferred deletes included, with UI time moving, until
    // `done`; answers whether it came. `ms` of real time only bounds a hang: a busy
    // machine may take many times an idle one's time.
    bool waitFor(const std::function<bool()> &done, int ms = 60000)
    {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() >= ms)
                return false;
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            advance(20);
        }
        return true;
    }
    static QImage grab(QWidget &w) { return w.grab().toImage().convertToFormat(QImage::Format_ARGB32); }
    FakeUiClock clock;
};

// Colour distance, channel-wise, ignoring tiny anti-aliasing differences.
inline bool near(QColor a, QColor b, int tolerance = 6)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

// How many colours a sparse grid of pixels shows: a blank picture shows one.
inline int sampledColours(const QImage &image, int step = 7)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += step)
        for (int x = 0; x < image.width(); x += step)
            colours.insert(image.pixel(x, y));
    return static_cast<int>(colours.size());
}

} // namespace mv::test

#define EXPECT_COLOR(img, x, y, expected)                                                                             \
    EXPECT_TRUE(::mv::test::near((img).pixelColor((x), (y)), (expected)))                                             \
        << "at (" << (x) << "," << (y) << ") got " << (img).pixelColor((x), (y)).name(QColor::HexArgb).toStdString()  \
        << " want " << QColor(expected).name(QColor::HexArgb).toStdString()
