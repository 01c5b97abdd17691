#pragma once

// The arithmetic of App's motion and small view texts, kept apart from painting so it
// is testable without a screen. Every function answers a finite number.

#include <QPointF>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace mv::motion {

// The standard curves, as cubic Béziers from (0,0) to (1,1).
enum class Curve { linear, easeIn, easeOut, easeOutCubic, easeOutQuart };
double ease(Curve curve, double t); // t clamped to [0, 1]

// 36 ms a row, at most 360 ms.
std::chrono::milliseconds staggerDelay(int index);

// Logo: sun radius in design units and the alpha of wave i (0 inner … 2 outer);
// without t the rest pose.
double logoSunRadius(std::optional<double> t);
double logoWaveAlpha(int i, std::optional<double> t);

// Aurora glow i of a w × h box at time T seconds.
QPointF auroraCentre(int i, double w, double h, double seconds);
double auroraRadius(double w, double h);
// The most any pixel's colour channel can change, in 8-bit steps, between the `glows`
// glows of intensity `intensity` at T0 and at T1: each glow's alpha falls off linearly
// from its centre, so moving a centre by d changes a pixel by at most intensity × d / r.
double auroraLevelChange(double w, double h, double intensity, int glows, double T0, double T1);
// The same with each glow's own reach: the most its colour differs from what lies under it
// in any channel, as a share of the whole range (0..1). A glow close to its ground changes
// a pixel less for the same move.
double auroraLevelChange(double w, double h, double intensity, std::span<const double> contrast, double T0, double T1);

// Parallax offset of a pointer at (x, y) in a w × h box; (0, 0) for an empty box.
QPointF parallaxOffset(double x, double y, double w, double h, double maxShift);

// LiveDot ring at cycle value t: scale of the diameter (1 + 2e) and alpha 0.35(1 − e);
// none in the last 30 % of the cycle.
struct Ring {
    double scale;
    double alpha;
};
std::optional<Ring> liveDotRing(double t);

double floatingOffset(double t, double amplitude);
double nudgeOffset(double t, double distance);

// CountUp: a whole number (optional sign, decimal digits) that fits 64 bits; anything
// else, a longer number included, is shown as text.
std::optional<std::int64_t> parseWholeNumber(const QString &text);
// Nearest whole number, halves away from zero.
std::int64_t roundHalfAway(double v);

} // namespace mv::motion

namespace mv {

// "m:ss" from microseconds; minutes are not split into hours.
QString assetDurationText(std::int64_t durationUs);
// "1 item", "2 items · 1.5 KB".
QString describeSelection(std::int64_t count, std::int64_t bytes);

} // namespace mv
