/*
 * Checks the geometry of a dot that travels along a path with a fading trail behind it. The tests
 * give a path length, a fraction of it and an active flag, then compare head position, trail,
 * sizes and opacity; input that gives no point on the path must yield no dots.
 */
#include "app/core/velle_packets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace mv;

// The trail grows one dot per 3 px travelled, up to twelve, each fading and
// shrinking towards 36 px back.
TEST(VellePackets, TrailLengthFollowsTheDistance)
{
    // The count is the whole part of s / 3 plus one, capped at 12: 10 px gives 3 + 1 = 4, and 32.9
    // px gives 10 + 1 = 11.
    const struct {
        double s;
        int dots;
    } cases[] = {{0, 1}, {2.9, 1}, {3, 2}, {10, 4}, {32.9, 11}, {33, 12}, {35.9, 12}, {200, 12}};
    for (const auto &c : cases) {
        const auto dots = packetDots(200, c.s / 200, true);
        ASSERT_TRUE(dots) << c.s;
        EXPECT_EQ(dots->trailCount, c.dots) << c.s;
        EXPECT_DOUBLE_EQ(dots->head, c.s);
        for (int i = 0; i < dots->trailCount; ++i)
            EXPECT_GE(dots->trail[i].distance, 0) << c.s;
    }
}

TEST(VellePackets, ActiveAndIdleSizes)
{
    const struct {
        bool active;
        double r, o, head, glow;
    } cases[] = {{true, 2.6, 0.95, 3.2, 9}, {false, 2.0, 0.6, 2.4, 6}};
    for (const auto &c : cases) {
        const auto dots = packetDots(100, 0.5, c.active);
        ASSERT_TRUE(dots);
        ASSERT_EQ(dots->trailCount, 12);
        EXPECT_DOUBLE_EQ(dots->headRadius, c.head);
        EXPECT_DOUBLE_EQ(dots->glowRadius, c.glow);
        // The first trail dot sits under the head at full size; the last, 33 px back, is small and faint.
        EXPECT_DOUBLE_EQ(dots->trail[0].distance, 50);
        EXPECT_DOUBLE_EQ(dots->trail[0].radius, c.r);
        EXPECT_DOUBLE_EQ(dots->trail[0].opacity, c.o);
        // Here last is 1/12. The radius falls to a little over half, 2.6 * (1/24 + 1/2) = 1.41,
        // while the opacity falls with the square, 0.95 / 144 = 0.0066.
        const double last = 1 - 33.0 / 36;
        EXPECT_DOUBLE_EQ(dots->trail[11].distance, 17);
        EXPECT_NEAR(dots->trail[11].radius, c.r * (last / 2 + 0.5), 1e-12);
        EXPECT_NEAR(dots->trail[11].opacity, c.o * last * last, 1e-12);
    }
}

TEST(VellePackets, NothingOffThePath)
{
    // NaN compares false with everything, so a plain range check can let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const struct {
        double length, f;
    } cases[] = {{0, 0}, {0, 0.5}, {-5, 0.5}, {nan, 0.5}, {inf, 0.5}, {100, -0.01}, {100, 1.01}, {100, nan}};
    for (const auto &c : cases)
        EXPECT_FALSE(packetDots(c.length, c.f, true)) << c.length << " " << c.f;
    EXPECT_TRUE(packetDots(100, 1, false));
}
