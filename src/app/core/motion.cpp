/*
 * Computes animation values and small display texts as pure functions of their arguments, with no
 * stored state or clock. The caller passes in the time, mostly as a position within a cycle, and
 * gets back a radius, an alpha, an offset or a delay. Curves are solved numerically, and the ring
 * effect builds on them. Comparisons written as a negation, such as !(t > 0), are deliberate: they
 * also catch NaN, which a plain reversed comparison would let through.
 */
#include "app/core/motion.h"

#include "app/core/format.h"

#include <algorithm>
#include <cmath>
#include <vector>
#include <limits>
#include <numbers>

namespace mv::motion {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Solves x(s) = t on a cubic Bézier with control points (x1, y1), (x2, y2) and
// answers y(s).
double cubicBezier(double x1, double y1, double x2, double y2, double t)
{
    // One coordinate of the curve. The end points are 0 and 1, so the first Bézier term vanishes
    // and the last is just s cubed.
    auto coord = [](double a, double b, double s) {
        const double u = 1.0 - s;
        return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
    };
    double lo = 0, hi = 1, s = t;
    // Bisection works because x(s) does not fall while x1 and x2 lie in [0, 1]. Forty halvings
    // bound the loop even if the tolerance is not met.
    for (int i = 0; i < 40; ++i) {
        s = (lo + hi) / 2;
        const double x = coord(x1, x2, s);
        if (std::abs(x - t) < 1e-7)
            break;
        (x < t ? lo : hi) = s;
    }
    return coord(y1, y2, s);
}

double fracPart(double v)
{
    const double f = v - std::floor(v);
    // A tiny negative v, such as -1e-20, gives exactly 1.0 after rounding, which would break the
    // range [0, 1).
    return f >= 1.0 ? 0.0 : f;
}

} // namespace

double ease(Curve curve, double t)
{
    if (!(t > 0))
        return 0;
    if (t >= 1)
        return 1;
    switch (curve) {
    case Curve::easeIn: return cubicBezier(0.42, 0, 1, 1, t);
    case Curve::easeOut: return cubicBezier(0, 0, 0.58, 1, t);
    case Curve::easeOutCubic: return cubicBezier(0.215, 0.61, 0.355, 1, t);
    case Curve::easeOutQuart: return cubicBezier(0.165, 0.84, 0.44, 1, t);
    case Curve::linear: break;
    }
    return t;
}

std::chrono::milliseconds staggerDelay(int index)
{
    return std::chrono::milliseconds(36 * std::clamp(index, 0, 10));
}

double logoSunRadius(std::optional<double> t)
{
    // A raised cosine runs from 0 to 1 and back within a cycle, so it repeats without a jump. At t
    // = 0.5 the radius peaks at 40 * 1.14 = 45.6.
    const double b = t ? (1.0 - std::cos(kTwoPi * *t)) / 2.0 : 0.0;
    return 40.0 * (1.0 + 0.14 * b);
}

double logoWaveAlpha(int i, std::optional<double> t)
{
    static constexpr double base[3] = {1.0, 0.58, 0.26};
    const double a = base[std::clamp(i, 0, 2)];
    if (!t)
        return a;
    // Each wave lags the one before by 0.18 of a cycle, so the brightening travels outward.
    const double phase = fracPart(*t - 0.18 * i);
    // The half sine fills the first half of the cycle and starts and ends at 0. In the other half
    // the wave rests at three quarters of its base alpha.
    const double bump = phase < 0.5 ? std::sin(kTwoPi * phase) : 0.0;
    return std::clamp(a * 0.75 + bump * 0.5, 0.12, 1.0);
}

QPointF auroraCentre(int i, double w, double h, double T)
{
    // The periods differ by glow and by axis (19 s across and 29 s down for glow 0, 29 s and 36 s
    // for glow 1), so the glows do not move in step. The added i and 2i spread their starting
    // points.
    return {w * (0.5 + 0.38 * std::sin(kTwoPi * T / (10.0 * i + 19) + i)),
            h * (0.4 + 0.3 * std::cos(kTwoPi * T / (7.0 * i + 29) + 2.0 * i))};
}

double auroraRadius(double w, double h)
{
    return 0.55 * std::min(std::abs(w), std::abs(h));
}

double auroraLevelChange(double w, double h, double intensity, int glows, double T0, double T1)
{
    // Full contrast for each glow gives the upper bound; a negative count becomes an empty list,
    // which yields 0.
    const std::vector<double> full(static_cast<std::size_t>(std::max(glows, 0)), 1.0);
    return auroraLevelChange(w, h, intensity, full, T0, T1);
}

double auroraLevelChange(double w, double h, double intensity, std::span<const double> contrast, double T0, double T1)
{
    const double r = auroraRadius(w, h);
    if (!(r > 0) || !(intensity > 0) || contrast.empty())
        return 0;
    double change = 0;
    for (std::size_t i = 0; i < contrast.size(); ++i) {
        const QPointF moved = auroraCentre(static_cast<int>(i), w, h, T1) - auroraCentre(static_cast<int>(i), w, h, T0);
        // An unusable contrast counts as full, so the estimate errs upward.
        const double reach = std::isfinite(contrast[i]) ? std::clamp(contrast[i], 0.0, 1.0) : 1.0;
        // With reach 1, intensity 0.5 and a move of a hundredth of the radius this adds 255 * 0.5
        // * 0.01 = 1.275 steps.
        change += 255.0 * reach * std::min(intensity, 1.0) * std::hypot(moved.x(), moved.y()) / r;
    }
    return change;
}

QPointF parallaxOffset(double x, double y, double w, double h, double maxShift)
{
    if (!(w > 0) || !(h > 0) || !std::isfinite(x) || !std::isfinite(y))
        return {};
    // The offset opposes the pointer: 0 at the centre, -maxShift at the right or bottom edge.
    return {-(x / w - 0.5) * 2.0 * maxShift, -(y / h - 0.5) * 2.0 * maxShift};
}

std::optional<Ring> liveDotRing(double t)
{
    // The ring runs in the first 70 % of the cycle, so t = 0.35 is halfway through it.
    const double p = std::min(t / 0.7, 1.0);
    if (!(p < 1.0) || p < 0)
        return std::nullopt;
    const double e = ease(Curve::easeOut, p);
    return Ring{1.0 + 2.0 * e, 0.35 * (1.0 - e)};
}

double floatingOffset(double t, double amplitude)
{
    return amplitude * std::sin(kTwoPi * t);
}

double nudgeOffset(double t, double distance)
{
    // One half sine in the first fifth of the cycle: the full distance at t = 0.1, then back to
    // practically zero for the rest.
    return distance * std::sin(std::numbers::pi * std::min(t / 0.2, 1.0));
}

std::optional<std::int64_t> parseWholeNumber(const QString &text)
{
    int i = 0;
    bool negative = false;
    if (!text.isEmpty() && (text[0] == u'-' || text[0] == u'+')) {
        negative = text[0] == u'-';
        i = 1;
    }
    if (i >= text.size())
        return std::nullopt;
    // Accumulate towards the negative side, which holds one more value than the positive.
    std::int64_t v = 0;
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int d = c.unicode() - u'0';
        // Tests before multiplying, since signed overflow is undefined. The division cuts toward
        // zero, so the bound is exact: from -922337203685477580 a digit 8 still fits and a 9 is
        // refused.
        if (v < (kMin + d) / 10)
            return std::nullopt;
        v = v * 10 - d;
    }
    if (negative)
        return v;
    // The smallest value has no positive counterpart, so negating it would overflow.
    if (v == kMin)
        return std::nullopt;
    return -v;
}

std::int64_t roundHalfAway(double v)
{
    if (!std::isfinite(v))
        return 0;
    const double r = std::round(v); // std::round rounds halves away from zero
    // Casting a double outside the 64-bit range is undefined; the limit sits a little below 2^63,
    // about 9.22e18.
    if (r >= 9.2e18)
        return std::numeric_limits<std::int64_t>::max();
    if (r <= -9.2e18)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

} // namespace mv::motion

namespace mv {

QString assetDurationText(std::int64_t d)
{
    if (d < 0)
        d = 0;
    const std::int64_t m = d / 60'000'000;
    // 125.9 s gives 2 minutes and 125 - 120 = 5 seconds, shown as "2:05".
    const std::int64_t s = d / 1'000'000 - 60 * m;
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

QString describeSelection(std::int64_t count, std::int64_t bytes)
{
    QString s = QString::number(count) + QStringLiteral(" item");
    if (count != 1)
        s += u's';
    if (bytes >= 1)
        s += QStringLiteral(" · ") + formatBytes(bytes);
    return s;
}

} // namespace mv
