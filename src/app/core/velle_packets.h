#pragma once

// The packets of the Home scene as numbers: where along a path each dot of a packet
// sits, how large and how opaque it is. Painting is left to the scene.

#include <array>
#include <optional>

namespace mv {

// One dot of a packet's trail, `distance` pixels along its path.
struct PacketDot {
    double distance;
    double radius;
    double opacity;
};

// A packet at one moment: up to twelve trail dots behind the head, the head, and the
// radius of the glow over the head.
struct PacketDots {
    static constexpr int kMaxTrail = 12;
    std::array<PacketDot, kMaxTrail> trail{};
    int trailCount = 0;
    double head = 0;
    double headRadius = 0;
    double glowRadius = 0;
};

// The packet `f` (0..1) of the way along a path `length` pixels long: a dot every 3 px
// behind the head while on the path, fading and shrinking towards 36 px back. None
// for an empty or non-finite path or a fraction off the path.
std::optional<PacketDots> packetDots(double length, double f, bool active);

} // namespace mv
