// Paints the intro's photograph: a lake under mountains at dusk, with clouds lit from
// below, pines on the shores and film grain. Everything comes from one fixed seed,
// so every run writes the same picture.
//
// Usage: launch-image OUTPUT.jpg

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int W = 1920, H = 1200;
constexpr std::uint32_t kSeed = 0x6d75726eu; // fixed: the picture never changes
constexpr double kHorizon = 0.66 * H;
constexpr double kSunX = 0.60 * W, kSunY = 0.60 * H;

struct Rgb {
    double r, g, b;
    Rgb operator+(const Rgb &o) const { return {r + o.r, g + o.g, b + o.b}; }
    Rgb operator*(double k) const { return {r * k, g * k, b * k}; }
};

Rgb hex(std::uint32_t v) { return {double((v >> 16) & 255), double((v >> 8) & 255), double(v & 255)}; }
Rgb mix(const Rgb &a, const Rgb &b, double t) { return a * (1 - t) + b * t; }
double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
double smooth(double e0, double e1, double x) {
    const double t = clamp01((x - e0) / (e1 - e0));
    return t * t * (3 - 2 * t);
}

// Integer hash to [0, 1): the noise is the same on every machine.
double hash2(int x, int y, std::uint32_t salt) {
    std::uint32_t h = std::uint32_t(x) * 374761393u + std::uint32_t(y) * 668265263u + salt * 2246822519u + kSeed;
    h = (h ^ (h >> 13)) * 1274126177u;
    h ^= h >> 16;
    return (h & 0xFFFFFF) / double(0x1000000);
}

double valueNoise(double x, double y, std::uint32_t salt) {
    const int ix = int(std::floor(x)), iy = int(std::floor(y));
    const double fx = x - ix, fy = y - iy;
    const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    const double a = hash2(ix, iy, salt), b = hash2(ix + 1, iy, salt);
    const double c = hash2(ix, iy + 1, salt), d = hash2(ix + 1, iy + 1, salt);
    return (a + (b - a) * sx) * (1 - sy) + (c + (d - c) * sx) * sy;
}

double fbm(double x, double y, int octaves, std::uint32_t salt) {
    double sum = 0, amp = 0.5, norm = 0;
    for (int i = 0; i < octaves; ++i) {
        sum += amp * valueNoise(x, y, salt + i * 101);
        norm += amp;
        x *= 2.03;
        y *= 2.03;
        amp *= 0.5;
    }
    return sum / norm;
}

struct Canvas {
    std::vector<Rgb> px = std::vector<Rgb>(std::size_t(W) * H);
    Rgb &at(int x, int y) { return px[std::size_t(y) * W + x]; }
};

Rgb skyAt(double y) {
    struct Stop {
        double t;
        std::uint32_t c;
    };
    static const Stop stops[] = {{0.00, 0x0c1029}, {0.30, 0x232a58}, {0.55, 0x55447a}, {0.74, 0xa45c78},
                                 {0.88, 0xe48a5e}, {1.00, 0xffc983}};
    const double t = clamp01(y / kHorizon);
    for (std::size_t i = 1; i < std::size(stops); ++i) {
        if (t <= stops[i].t) {
            const double k = (t - stops[i - 1].t) / (stops[i].t - stops[i - 1].t);
            return mix(hex(stops[i - 1].c), hex(stops[i].c), smooth(0, 1, k));
        }
    }
    return hex(stops[std::size(stops) - 1].c);
}

// How much of the sun's afterglow reaches (x, y): 1 at the sun, fading with distance.
double glowAt(double x, double y) {
    const double dx = (x - kSunX) / (0.42 * W), dy = (y - kSunY) / (0.30 * H);
    return std::exp(-(dx * dx + dy * dy) * 2.2);
}

void paintSky(Canvas &c) {
    const Rgb warm = hex(0xffb46a), cloudDark = hex(0x2b2544), cloudLit = hex(0xf49a7c);
    for (int y = 0; y < int(std::ceil(kHorizon)) + 2 && y < H; ++y) {
        const Rgb base = skyAt(y);
        // Clouds lie in a band across the upper sky, stretched along the horizon.
        const double band = smooth(0.08 * H, 0.2 * H, y) * (1 - smooth(0.42 * H, 0.56 * H, y));
        for (int x = 0; x < W; ++x) {
            const double g = glowAt(x, y);
            Rgb col = mix(base, warm, 0.55 * g);
            // The band of light where the sun went down.
            const double band2 = std::exp(-std::pow((y - kHorizon) / (0.09 * H), 2)) *
                                 std::exp(-std::pow((x - kSunX) / (0.3 * W), 2));
            col = mix(col, hex(0xffe2a6), 0.6 * band2);
            const double n = fbm(x / 520.0, y / 70.0, 6, 7);
            const double wisps = fbm(x / 180.0 + n * 2.5, y / 28.0, 4, 13);
            const double density = band * smooth(0.46, 0.72, n * 0.75 + wisps * 0.35);
            if (density > 0) {
                // Lit from below near the sun, dusky far from it and higher up.
                const double lit = clamp01(0.25 + 1.1 * g) * smooth(0.05 * H, 0.5 * H, y);
                const Rgb cloud = mix(cloudDark, cloudLit, lit) * (0.85 + 0.3 * wisps);
                col = mix(col, cloud, 0.9 * density);
            }
            c.at(x, y) = col;
        }
    }
    // A few first stars where the sky is darkest.
    for (int i = 0; i < 140; ++i) {
        const int x = int(hash2(i, 1, 31) * W), y = int(hash2(i, 2, 31) * 0.3 * H);
        const double k = (1 - y / (0.3 * H)) * (0.35 + 0.65 * hash2(i, 3, 31));
        c.at(x, y) = mix(c.at(x, y), hex(0xfff4e0), 0.6 * k);
    }
}

// One ridge line: the mountain's top at every column.
std::vector<double> ridge(double base, double height, double scale, std::uint32_t salt) {
    std::vector<double> top(W);
    for (int x = 0; x < W; ++x) {
        const double broad = fbm(x / scale, 0.5, 3, salt);
        const double rough = fbm(x / (scale / 7), 3.5, 4, salt + 50);
        // Sharpened peaks: the fractal folded so ridges come to points.
        const double peaks = 1 - std::abs(2 * fbm(x / (scale * 0.55), 9.5, 5, salt + 90) - 1);
        top[x] = base - height * (0.55 * broad + 0.3 * peaks * peaks + 0.15 * rough);
    }
    return top;
}

void paintMountains(Canvas &c) {
    struct Layer {
        double base, height, scale;
        std::uint32_t colour, haze;
        double rim;
    };
    const Layer layers[] = {
        {kHorizon - 40, 260, 900, 0x6c5680, 0xc28680, 0.35},
        {kHorizon - 10, 210, 700, 0x5a4670, 0xb07482, 0.5},
        {kHorizon + 2, 150, 520, 0x332a4c, 0x6e5070, 0.2},
        {kHorizon + 2, 70, 380, 0x1b1727, 0x3a2d45, 0.0},
    };
    std::uint32_t salt = 200;
    for (const Layer &l : layers) {
        const std::vector<double> top = ridge(l.base, l.height, l.scale, salt += 37);
        for (int x = 0; x < W; ++x) {
            const double t0 = top[x];
            for (int y = std::max(0, int(std::floor(t0))); y <= int(kHorizon) + 1 && y < H; ++y) {
                const double cover = clamp01(y + 1 - t0); // soft edge at the ridge
                // Valleys fill with haze towards the water; the face near the sun glows.
                const double depth = clamp01((y - t0) / std::max(1.0, kHorizon - t0));
                // Gullies run down the faces; fainter with distance into the haze.
                const double rock = fbm(x / 40.0, y / 18.0, 3, salt + 5);
                const double gully = fbm(x / 9.0 + rock * 3, y / 70.0, 3, salt + 11);
                Rgb col = mix(hex(l.colour), hex(l.haze), smooth(0.35, 1.0, depth) * 0.8) *
                          (0.86 + 0.14 * rock + 0.16 * gully * (1 - depth));
                const double rim = l.rim * glowAt(x, y) * (1 - smooth(0, 5, y - t0));
                col = mix(col, hex(0xffc58f), 0.55 * rim);
                c.at(x, y) = mix(c.at(x, y), col, cover);
            }
        }
    }
}

void paintLake(Canvas &c) {
    const int top = int(kHorizon) + 1, bottom = int(0.88 * H);
    const Rgb deep = hex(0x141830);
    for (int y = top; y < bottom; ++y) {
        const double d = (y - kHorizon) / (bottom - kHorizon); // 0 at the horizon
        for (int x = 0; x < W; ++x) {
            // The mirror image, broken by ripples that grow towards the shore.
            const double ripple = (fbm(x / 90.0, y / 2.2, 3, 401) - 0.5) * (6 + 60 * d);
            const int sx = std::clamp(int(x + ripple), 0, W - 1);
            const int sy = std::clamp(int(2 * kHorizon - y - 2 - 4 * d), 0, int(kHorizon));
            Rgb col = mix(c.at(sx, sy), deep, 0.28 + 0.45 * d);
            // Glints of the afterglow on the water below the sun.
            const double column = std::exp(-std::pow((x - kSunX) / (90 + 260 * d), 2));
            const double glint = smooth(0.62, 0.8, fbm(x / 25.0, y / 1.6, 2, 433)) * column;
            col = mix(col, hex(0xffd29a), 0.55 * glint * (1 - 0.6 * d));
            c.at(x, y) = col;
        }
    }
}

// The top of the near shore at column x.
double shoreAt(double x) { return 0.865 * H + 26 * fbm(x / 260.0, 1.5, 4, 501) - 10; }

void paintShore(Canvas &c) {
    const Rgb ground = hex(0x0d0b12);
    for (int x = 0; x < W; ++x) {
        const double edge = shoreAt(x);
        for (int y = std::max(0, int(edge)); y < H; ++y) {
            const double cover = clamp01(y + 1 - edge);
            const double tex = fbm(x / 30.0, y / 12.0, 3, 509);
            c.at(x, y) = mix(c.at(x, y), ground * (0.8 + 0.5 * tex), cover);
        }
    }
}

// A pine as a path: a thin trunk and jagged tiers narrowing to the tip.
QPainterPath pine(double x, double baseY, double height, std::uint32_t salt) {
    QPainterPath path;
    const double width = height * (0.26 + 0.06 * hash2(int(salt), 1, 601));
    const int tiers = 14 + int(8 * hash2(int(salt), 2, 601));
    path.moveTo(x - width * 0.04, baseY);
    path.lineTo(x - width * 0.04, baseY - height * 0.08);
    // Left side up, then right side down, each tier a branch tip and a notch.
    for (int i = 0; i < tiers; ++i) {
        const double f = double(i) / tiers;
        const double y = baseY - height * (0.08 + 0.9 * f);
        const double reach = width * 0.5 * (1 - f) * (0.75 + 0.5 * hash2(int(salt), i, 611));
        const double droop = height * (0.006 + 0.016 * hash2(int(salt), i, 617));
        path.lineTo(x - reach, y + droop);
        path.lineTo(x - reach * (0.2 + 0.3 * hash2(int(salt), i, 619)), y - height * 0.02);
    }
    path.lineTo(x, baseY - height);
    for (int i = tiers - 1; i >= 0; --i) {
        const double f = double(i) / tiers;
        const double y = baseY - height * (0.08 + 0.9 * f);
        const double reach = width * 0.5 * (1 - f) * (0.75 + 0.5 * hash2(int(salt), i, 613));
        const double droop = height * (0.006 + 0.016 * hash2(int(salt), i, 621));
        path.lineTo(x + reach * (0.2 + 0.3 * hash2(int(salt), i, 623)), y - height * 0.02);
        path.lineTo(x + reach, y + droop);
    }
    path.lineTo(x + width * 0.04, baseY - height * 0.08);
    path.lineTo(x + width * 0.04, baseY);
    path.closeSubpath();
    return path;
}

void paintPines(QImage &img) {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Two stands on the shores, farther (hazier) trees first.
    struct Stand {
        double from, to;
        int count;
        double minH, maxH;
        QColor colour;
        bool nearest; // stands in front of the shore, down to the bottom edge
    };
    const Stand stands[] = {
        {-40, 380, 9, 240, 480, QColor(0x1c, 0x18, 0x27), false},
        {1600, 1960, 8, 220, 460, QColor(0x1c, 0x18, 0x27), false},
        {-60, 300, 7, 420, 760, QColor(0x0b, 0x0a, 0x10), true},
        {1680, 1980, 6, 400, 720, QColor(0x0b, 0x0a, 0x10), true},
    };
    std::uint32_t salt = 700;
    for (const Stand &s : stands) {
        p.setBrush(s.colour);
        for (int i = 0; i < s.count; ++i) {
            ++salt;
            const double x = s.from + (s.to - s.from) * (i + hash2(int(salt), 5, 701)) / s.count;
            const double h = s.minH + (s.maxH - s.minH) * hash2(int(salt), 6, 701);
            const double base = s.nearest ? H + 20 : shoreAt(x) + 4;
            p.drawPath(pine(x, base, h, salt));
        }
    }
}

void finish(QImage &img) {
    // Film grain (one value for all channels, as in a scan) and a gentle vignette.
    for (int y = 0; y < H; ++y) {
        auto *line = reinterpret_cast<QRgb *>(img.scanLine(y));
        for (int x = 0; x < W; ++x) {
            const double dx = (x - W / 2.0) / (W / 2.0), dy = (y - H / 2.0) / (H / 2.0);
            const double vignette = 1 - 0.28 * smooth(0.35, 1.45, std::sqrt(dx * dx + dy * dy));
            const double grain = (hash2(x, y, 901) + hash2(x, y, 907) - 1) * 7;
            const QRgb v = line[x];
            auto ch = [&](int c) { return std::clamp(int(std::lround(c * vignette + grain)), 0, 255); };
            line[x] = qRgb(ch(qRed(v)), ch(qGreen(v)), ch(qBlue(v)));
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: launch-image OUTPUT.jpg\n");
        return 2;
    }
    Canvas canvas;
    paintSky(canvas);
    paintMountains(canvas);
    paintLake(canvas);
    paintShore(canvas);

    QImage img(W, H, QImage::Format_RGB32);
    for (int y = 0; y < H; ++y) {
        auto *line = reinterpret_cast<QRgb *>(img.scanLine(y));
        for (int x = 0; x < W; ++x) {
            const Rgb &v = canvas.at(x, y);
            line[x] = qRgb(std::clamp(int(v.r), 0, 255), std::clamp(int(v.g), 0, 255), std::clamp(int(v.b), 0, 255));
        }
    }
    paintPines(img);
    finish(img);
    if (!img.save(QString::fromLocal8Bit(argv[1]), "JPEG", 82)) {
        std::fprintf(stderr, "launch-image: could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
