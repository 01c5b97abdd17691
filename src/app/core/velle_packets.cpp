/*
 * Scales the fraction to a distance along the path, then steps back from there to lay the trail.
 */
#include "app/core/velle_packets.h"

#include <cmath>

namespace mv {

std::optional<PacketDots> packetDots(double length, double f, bool active)
{
    if (!std::isfinite(length) || !(length > 0) || !std::isfinite(f) || f < 0 || f > 1)
        return std::nullopt;
    const double s = f * length;
    const double r = active ? 2.6 : 2.0, o = active ? 0.95 : 0.6;
    PacketDots out;
    for (int a = 0; a < 36 && out.trailCount < PacketDots::kMaxTrail; a += 3) {
        // With s = 7, only dots at 7, 4 and 1 fit.
        if (s - a < 0)
            break;
        const double c = 1.0 - a / 36.0;
        // Active, a = 18: c is 0.5, radius 1.95, opacity 0.2375.
        out.trail[out.trailCount++] = {s - a, r * (c / 2 + 0.5), o * c * c};
    }
    out.head = s;
    out.headRadius = active ? 3.2 : 2.4;
    out.glowRadius = active ? 9 : 6;
    return out;
}

} // namespace mv
