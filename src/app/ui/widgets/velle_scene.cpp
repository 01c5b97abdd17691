#include "app/ui/widgets/velle_scene.h"

#include "app/core/velle_packets.h"
#include "app/ui/widgets/background_source.h"
#include "app/ui/widgets/app_icon.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/logo.h"
#include "app/ui/widgets/painted_icons.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace mv {

using std::chrono::milliseconds;

namespace {

constexpr int kSamples = 48; // segments per curve: under 5 px each at 560 wide
constexpr double kGlowBlur = 8; // a blur of sigma about 4
constexpr milliseconds kActivePeriod{1600}, kIdlePeriod{5200};
// A turn of the hub's logo, as AppLogo turns: fast while active.
constexpr milliseconds kHubFast{1400}, kHubSlow{3600};

// One curve flattened once: its points and the length up to each of them.
struct Curve {
    std::array<QPointF, kSamples + 1> points;
    std::array<double, kSamples + 1> lengths;
    double length() const { return lengths.back(); }

    // The point `s` pixels along; the ends for distances past them.
    QPointF at(double s) const
    {
        if (s <= 0)
            return points.front();
        if (s >= length())
            return points.back();
        const auto it = std::upper_bound(lengths.begin(), lengths.end(), s);
        const auto i = static_cast<std::size_t>(it - lengths.begin());
        const double span = lengths[i] - lengths[i - 1];
        const double k = span > 0 ? (s - lengths[i - 1]) / span : 0;
        return points[i - 1] + (points[i] - points[i - 1]) * k;
    }
};

// A curve from a to b leaving and arriving level: control points halfway across.
Curve levelCurve(QPointF a, QPointF b)
{
    const double m = (a.x() + b.x()) / 2;
    const QPointF c1(m, a.y()), c2(m, b.y());
    Curve c;
    c.lengths[0] = 0;
    for (int i = 0; i <= kSamples; ++i) {
        const double u = double(i) / kSamples, v = 1 - u;
        c.points[i] = a * (v * v * v) + c1 * (3 * v * v * u) + c2 * (3 * v * u * u) + b * (u * u * u);
        if (i > 0) {
            const QPointF d = c.points[i] - c.points[i - 1];
            c.lengths[i] = c.lengths[i - 1] + std::hypot(d.x(), d.y());
        }
    }
    return c;
}

// The trunk and the three branches of one scene size.
struct Geometry {
    double width = 0, height = 0;
    Curve trunk;
    std::array<Curve, 3> branches;
};

const Geometry &geometryFor(double width, double height)
{
    // A few sizes at most are in use at once (the Home and Activity scenes).
    static std::vector<std::shared_ptr<const Geometry>> cache;
    for (const auto &g : cache)
        if (g->width == width && g->height == height)
            return *g;
    auto g = std::make_shared<Geometry>();
    g->width = width;
    g->height = height;
    const double mid = height / 2, right = width - 28;
    const QPointF card(28, mid), hub(width / 2, mid);
    const QPointF ends[] = {{right, height * 0.18}, {right, mid}, {right, height * 0.82}};
    g->trunk = levelCurve(card + QPointF(30, 0), hub - QPointF(30, 0));
    for (int i = 0; i < 3; ++i)
        g->branches[i] = levelCurve(hub + QPointF(30, 0), ends[i] - QPointF(30, 0));
    if (cache.size() >= 4)
        cache.erase(cache.begin());
    cache.push_back(std::move(g));
    return *cache.back();
}

// Calls fn(curve, dots) for every packet of phase t: one on the trunk while a phase
// is in its first half, one on each branch in its second.
template <typename Fn> void forEachPacket(const Geometry &g, double t, bool active, Fn fn)
{
    if (!std::isfinite(t))
        return;
    for (const double phase : {0.0, 0.5}) {
        const double p = std::fmod(phase + t, 1.0);
        const double pos = p < 0 ? p + 1 : p;
        if (pos < 0.5) {
            if (auto dots = packetDots(g.trunk.length(), pos / 0.5, active))
                fn(g.trunk, *dots);
        } else {
            for (const Curve &branch : g.branches)
                if (auto dots = packetDots(branch.length(), (pos - 0.5) / 0.5, active))
                    fn(branch, *dots);
        }
    }
}

bool usableSize(double width, double height)
{
    return std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0 && width < 1e5 && height < 1e5;
}

constexpr double kGlowOpacity = 0.18;

// The packets' glow at its strength (drawn so, it needs no blend at an opacity on each
// frame): the shared sprite store names each by a formatted key, which costs more than
// the copy, so the few in use are kept here as well.
const QImage &glowSprite(const QColor &color, double diameter)
{
    struct Kept {
        QRgb rgba;
        double diameter;
        QImage image;
    };
    static std::vector<Kept> kept;
    for (const Kept &k : kept)
        if (k.rgba == color.rgba() && k.diameter == diameter)
            return k.image;
    if (kept.size() >= 8)
        kept.erase(kept.begin());
    const QImage full = Sprites::glow(color, diameter, kGlowBlur);
    QImage faint(full.size(), QImage::Format_ARGB32_Premultiplied);
    faint.setDevicePixelRatio(full.devicePixelRatio());
    faint.fill(Qt::transparent);
    {
        QPainter q(&faint);
        q.setOpacity(kGlowOpacity);
        q.drawImage(QPointF(0, 0), full);
    }
    kept.push_back({color.rgba(), diameter, std::move(faint)});
    return kept.back().image;
}

// Trail dots drawn once per colour, size, scale and quarter-pixel offset, then copied:
// a scene draws dozens of them on every frame, and filling a small round shape costs
// many times a copy. Positions keep a quarter of a device pixel.
class TrailSprites {
public:
    // Draws a dot of `color` (its alpha the dot's opacity) and `radius` centred on
    // `centre`, under a painter whose transform is at most a move.
    void draw(QPainter &p, double dpr, QPointF shift, QPointF centre, double radius, const QColor &color)
    {
        const QPointF dev = (centre + shift) * dpr;
        // A device coordinate as a whole pixel and the nearest quarter past it.
        auto snap = [](double v, double &whole, int &quarter) {
            whole = std::floor(v);
            quarter = static_cast<int>(std::lround((v - whole) * 4));
            if (quarter == 4) {
                quarter = 0;
                whole += 1;
            }
        };
        double ix = 0, iy = 0;
        int qx = 0, qy = 0;
        snap(dev.x(), ix, qx);
        snap(dev.y(), iy, qy);
        const double radiusPx = radius * dpr;
        const QImage &img = sprite(radiusPx, color.rgba(), dpr, qx, qy);
        // The sprite's centre sits `c` device pixels in, plus the quarter offsets.
        const double c = kPad + std::ceil(radiusPx);
        p.drawImage(QPointF((ix - c) / dpr - shift.x(), (iy - c) / dpr - shift.y()), img);
    }

private:
    static constexpr int kPad = 2;
    using Key = std::tuple<QRgb, long, long, int, int>;
    const QImage &sprite(double radiusPx, QRgb rgba, double dpr, int qx, int qy)
    {
        const Key key{rgba, std::lround(radiusPx * 256), std::lround(dpr * 256), qx, qy};
        if (const auto it = m_sprites.find(key); it != m_sprites.end())
            return it->second;
        if (m_sprites.size() > 4096) // colours or scales changed many times
            m_sprites.clear();
        const int side = static_cast<int>(std::ceil(2 * radiusPx)) + 2 * kPad + 1;
        QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        {
            QPainter q(&img);
            q.setRenderHint(QPainter::Antialiasing);
            q.setPen(Qt::NoPen);
            q.setBrush(QColor::fromRgba(rgba));
            const double c = kPad + std::ceil(radiusPx);
            q.drawEllipse(QPointF(c + qx / 4.0, c + qy / 4.0), radiusPx, radiusPx);
        }
        img.setDevicePixelRatio(dpr);
        return m_sprites.emplace(key, std::move(img)).first->second;
    }
    std::map<Key, QImage> m_sprites;
};

// How far from its centre the glow of `glowRadius` puts any ink, measured on the glow as
// drawn (its blur's faint tail rounds to nothing well inside the blur's reach).
double glowReach(double glowRadius)
{
    static std::vector<std::pair<double, double>> kept;
    for (const auto &[radius, reach] : kept)
        if (radius == glowRadius)
            return reach;
    // Only the opacity matters here, and it does not depend on the colour.
    const QImage &img = glowSprite(Qt::white, 2 * glowRadius);
    const double cx = img.width() / 2.0, cy = img.height() / 2.0;
    double far = 0;
    for (int y = 0; y < img.height(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x)
            if (qAlpha(line[x]) > 0)
                far = std::max({far, std::abs(x + 0.5 - cx) + 0.5, std::abs(y + 0.5 - cy) + 0.5});
    }
    const double reach = far / img.devicePixelRatio();
    if (kept.size() >= 8)
        kept.erase(kept.begin());
    kept.emplace_back(glowRadius, reach);
    return reach;
}

// How far past its centre a dot of `radius` draws: copied from a drawing with a margin
// of its own, placed on a quarter pixel.
double dotPad(double radius)
{
    return radius + 4;
}

// How far past the head a packet draws: its glow, placed on whole pixels (half a pixel
// off at most), or the head itself.
double headPad(const PacketDots &dots)
{
    return std::max(glowReach(dots.glowRadius) + 1, dotPad(dots.headRadius));
}

// A packet placed on its curve: where each of its dots lies and the box of all it draws.
struct PlacedPacket {
    PacketDots dots;
    QPointF head;
    std::array<QPointF, PacketDots::kMaxTrail> at{};
    QRectF reach;
};

// The packets of one phase, placed once and then used by the frame's boxes and paints.
struct PlacedPackets {
    static constexpr int kMost = 4; // one on the trunk and one on each branch
    std::array<PlacedPacket, kMost> packets;
    int count = 0;
};

PlacedPackets placePackets(const Geometry &g, double t, bool active)
{
    PlacedPackets out;
    forEachPacket(g, t, active, [&](const Curve &curve, const PacketDots &dots) {
        if (out.count >= PlacedPackets::kMost)
            return;
        PlacedPacket &packet = out.packets[static_cast<std::size_t>(out.count++)];
        packet.dots = dots;
        packet.head = curve.at(dots.head);
        // The glow lies around the head only; each trail dot reaches its own size.
        const double glow = headPad(dots);
        double left = packet.head.x() - glow, right = packet.head.x() + glow, top = packet.head.y() - glow,
               bottom = packet.head.y() + glow;
        for (int i = 0; i < dots.trailCount; ++i) {
            const QPointF pt = curve.at(dots.trail[i].distance);
            packet.at[static_cast<std::size_t>(i)] = pt;
            const double pad = dotPad(dots.trail[i].radius);
            left = std::min(left, pt.x() - pad);
            right = std::max(right, pt.x() + pad);
            top = std::min(top, pt.y() - pad);
            bottom = std::max(bottom, pt.y() + pad);
        }
        packet.reach = QRectF(QPointF(left, top), QPointF(right, bottom));
    });
    return out;
}

// Draws placed packets from the painter's origin; with `reach`, only those that reach it.
void drawPlaced(QPainter &p, const PlacedPackets &placed, const VelleColors &colors, const QRectF &reach)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor opaque = colors.dot;
    opaque.setAlpha(255);
    static TrailSprites sprites;
    const bool moveOnly = p.worldTransform().type() <= QTransform::TxTranslate;
    // Asked once: a view's scale is looked up through its screen.
    const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    const QPointF shift(p.worldTransform().dx(), p.worldTransform().dy());
    for (int k = 0; k < placed.count; ++k) {
        const PlacedPacket &packet = placed.packets[static_cast<std::size_t>(k)];
        if (!reach.isEmpty() && !packet.reach.intersects(reach))
            continue;
        const PacketDots &dots = packet.dots;
        QColor c = opaque;
        for (int i = 0; i < dots.trailCount; ++i) {
            const PacketDot &d = dots.trail[static_cast<std::size_t>(i)];
            const QPointF at = packet.at[static_cast<std::size_t>(i)];
            c.setAlphaF(std::clamp(d.opacity, 0.0, 1.0));
            if (moveOnly) {
                sprites.draw(p, dpr, shift, at, d.radius, c);
            } else {
                p.setBrush(c);
                p.drawEllipse(at, d.radius, d.radius);
            }
        }
        p.setBrush(opaque);
        p.drawEllipse(packet.head, dots.headRadius, dots.headRadius);
        // The glow is one blurred disc drawn once and reused.
        const QImage &glow = glowSprite(opaque, 2 * dots.glowRadius);
        const double gdpr = glow.devicePixelRatio();
        const double gw = glow.width() / gdpr, gh = glow.height() / gdpr;
        p.drawImage(QPointF(packet.head.x() - gw / 2, packet.head.y() - gh / 2), glow);
    }
    p.restore();
}

// The packets a view shows, placed for the phase, speed and size of its last frame.
class ShownPackets {
public:
    const PlacedPackets &at(double width, double height, double t, bool active)
    {
        if (t != m_t || active != m_active || width != m_width || height != m_height) {
            m_placed = usableSize(width, height) ? placePackets(geometryFor(width, height), t, active) : PlacedPackets{};
            m_t = t;
            m_active = active;
            m_width = width;
            m_height = height;
        }
        return m_placed;
    }

private:
    PlacedPackets m_placed;
    double m_t = -1, m_width = -1, m_height = -1;
    bool m_active = false;
};

} // namespace

void paintVelle(QPainter &p, double width, double t, bool active, const VelleColors &colors, double height)
{
    paintVelleLines(p, width, colors, height);
    paintVellePackets(p, width, t, active, colors, height);
}

void paintVelleLines(QPainter &p, double width, const VelleColors &colors, double height)
{
    if (!usableSize(width, height))
        return;
    const Geometry &g = geometryFor(width, height);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colors.line, 1, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(g.trunk.points.data(), static_cast<int>(g.trunk.points.size()));
    for (const Curve &b : g.branches)
        p.drawPolyline(b.points.data(), static_cast<int>(b.points.size()));
    p.restore();
}

void paintVellePackets(QPainter &p, double width, double t, bool active, const VelleColors &colors, double height,
                       const QRectF &reach)
{
    if (!usableSize(width, height))
        return;
    drawPlaced(p, placePackets(geometryFor(width, height), t, active), colors, reach);
}

QRegion velleDirtyRegion(double width, double t, bool active, double height)
{
    QRegion out;
    for (const QRect &box : velleDirtyBoxes(width, t, active, height))
        out += box;
    return out;
}

QList<QRect> velleDirtyBoxes(double width, double t, bool active, double height)
{
    if (!usableSize(width, height))
        return {};
    const PlacedPackets placed = placePackets(geometryFor(width, height), t, active);
    QList<QRect> out;
    for (int k = 0; k < placed.count; ++k)
        out << placed.packets[static_cast<std::size_t>(k)].reach.toAlignedRect();
    return out;
}

namespace {

// Boxes that overlap joined into the box around them, until none overlap: a packet's
// box before and after a frame, nearly the same, become one.
QRegion joinedBoxes(QList<QRect> boxes)
{
    for (bool joined = true; joined;) {
        joined = false;
        for (qsizetype i = 0; i < boxes.size() && !joined; ++i)
            for (qsizetype j = i + 1; j < boxes.size(); ++j)
                if (boxes[i].intersects(boxes[j])) {
                    boxes[i] |= boxes[j];
                    boxes.removeAt(j);
                    joined = true;
                    break;
                }
    }
    QRegion out;
    for (const QRect &box : boxes)
        out += box;
    return out;
}

} // namespace

// ---- VelleScene ----

namespace {

const TextStyle &nodeLabelStyle()
{
    static const TextStyle style = AppText::label.withSize(9).withWeight(500);
    return style;
}

struct Node {
    AppIcon icon;
    const char *label;
};
const Node kNodes[] = {{AppIcons::sdCard, "Card"},
                       {AppIcons::deviceHdd, "Drive"},
                       {AppIcons::hddStack, "NAS"},
                       {AppIcons::cloud, "Cloud"}};

// A destination's label: its gap to the tile, and to the line arriving at the node.
constexpr int kLabelGap = 6, kLabelLine = 4;

} // namespace

// What the view draws from, kept per size, scale, colours and text scale: the still
// lines, each tile as drawn, each label laid out, and the hub's layers.
struct VelleScene::Layers {
    QImage lines;
    QColor linesColor;
    struct TileKey {
        Argb raised = 0, divider = 0, muted = 0;
        double dpr = 0;
        bool operator==(const TileKey &) const = default;
    };
    TileKey tileKey;
    std::array<QImage, 4> tiles;
    std::array<std::optional<LaidText>, 4> laid;
    std::array<QSize, 4> laidSize;
    std::array<double, 4> laidScale{};
    LogoMark hub;
    ShownPackets shown;
};

namespace {

// For assistive technology the scene is a picture holding its four nodes, each named
// by its label and placed over its tile and label: the view draws them, so they are
// told apart here.
class SceneNodeAccessible : public QAccessibleInterface {
public:
    SceneNodeAccessible(VelleScene *scene, int node) : m_scene(scene), m_node(node) {}
    bool isValid() const override { return !m_scene.isNull(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override
    {
        return m_scene && m_scene->window() ? m_scene->window()->windowHandle() : nullptr;
    }
    QAccessibleInterface *parent() const override { return QAccessible::queryAccessibleInterface(m_scene); }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override
    {
        return t == QAccessible::Name ? VelleScene::labelText(m_node) : QString();
    }
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override
    {
        if (!m_scene)
            return {};
        const QRect box = m_scene->tileRect(m_node) | m_scene->labelRect(m_node);
        return QRect(m_scene->mapToGlobal(box.topLeft()), box.size());
    }
    QAccessible::Role role() const override { return QAccessible::Graphic; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        s.invisible = !m_scene || !m_scene->isVisible();
        return s;
    }

private:
    QPointer<VelleScene> m_scene;
    int m_node;
};

class SceneAccessible : public QAccessibleWidget {
public:
    explicit SceneAccessible(VelleScene *scene) : QAccessibleWidget(scene, QAccessible::Graphic)
    {
        for (int i = 0; i < 4; ++i) {
            auto *node = new SceneNodeAccessible(scene, i);
            m_ids[static_cast<std::size_t>(i)] = QAccessible::registerAccessibleInterface(node);
        }
    }
    ~SceneAccessible() override
    {
        for (const QAccessible::Id id : m_ids)
            QAccessible::deleteAccessibleInterface(id);
    }
    int childCount() const override { return 4; }
    QAccessibleInterface *child(int index) const override
    {
        return index >= 0 && index < 4 ? QAccessible::accessibleInterface(m_ids[static_cast<std::size_t>(index)])
                                       : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        for (int i = 0; i < 4; ++i)
            if (QAccessible::accessibleInterface(m_ids[static_cast<std::size_t>(i)]) == child)
                return i;
        return -1;
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        for (int i = 0; i < 4; ++i)
            if (QAccessibleInterface *c = child(i); c && c->rect().contains(x, y))
                return c;
        return nullptr;
    }

private:
    std::array<QAccessible::Id, 4> m_ids{};
};

QAccessibleInterface *sceneAccessible(const QString &, QObject *object)
{
    if (auto *scene = qobject_cast<VelleScene *>(object))
        return new SceneAccessible(scene);
    return nullptr;
}

} // namespace

QString VelleScene::labelText(int node)
{
    return node >= 0 && node < 4 ? QString::fromLatin1(kNodes[node].label) : QString();
}

Qt::Alignment VelleScene::labelAlign(int node)
{
    // The card's label is centred under its tile; the destinations' stand beside
    // theirs (see place()), drawn from their right end.
    return node == 0 ? Qt::Alignment(Qt::AlignHCenter) : Qt::AlignRight | Qt::AlignVCenter;
}

VelleScene::VelleScene(bool active, double height, QWidget *parent)
    : PaintedView(parent), m_active(active),
      m_height(std::isfinite(height) && height > 0 && height < 1e4 ? height : 150),
      m_loop(active ? kActivePeriod : kIdlePeriod), m_hubLoop(active ? kHubFast : kHubSlow),
      m_frames(this, [this](std::int64_t now) { onFrame(now); }), m_layers(std::make_unique<Layers>())
{
    m_paintedT = m_loop.value(now());
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    static const bool factory = [] {
        QAccessible::installFactory(sceneAccessible);
        return true;
    }();
    Q_UNUSED(factory);
    setAccessibleName(QStringLiteral("Card to Drive, NAS and Cloud"));
    setAccessibleDescription(QStringLiteral("Copies travel from a card through Murnavelle to a drive, a NAS and the cloud"));
    place();
}

VelleScene::~VelleScene() = default;

QRect VelleScene::sceneRect() const
{
    return {0, kTop, width(), static_cast<int>(std::ceil(m_height))};
}

QSize VelleScene::sizeHint() const
{
    return {560, static_cast<int>(std::ceil(m_height)) + kTop + kBottom};
}

QSize VelleScene::minimumSizeHint() const
{
    return {0, sizeHint().height()};
}

void VelleScene::setActive(bool on)
{
    if (on == m_active)
        return;
    m_active = on;
    // Both loops carry on from their phase at the new speed; the packets change size.
    const std::int64_t t = now();
    m_loop.setPeriod(on ? kActivePeriod : kIdlePeriod, t);
    m_hubLoop.setPeriod(on ? kHubFast : kHubSlow, t);
    update(sceneRect());
}

void VelleScene::place()
{
    const double w = width(), h = m_height;
    const double mid = h / 2, right = w - 28;
    const QPointF points[] = {{28, mid}, {right, h * 0.18}, {right, mid}, {right, h * 0.82}};
    const int labelH = static_cast<int>(std::ceil(lineHeight(nodeLabelStyle())));
    for (int i = 0; i < 4; ++i) {
        const QPointF pt = points[i] + QPointF(0, kTop);
        m_tileRects[i] = QRect(static_cast<int>(std::lround(pt.x() - 20)), static_cast<int>(std::lround(pt.y() - 28)),
                               kTile, kTile);
        if (i == 0) {
            // The card's label 6 px under its tile, centred on the node.
            m_labelRects[i] = QRect(static_cast<int>(std::lround(pt.x() - 40)),
                                    static_cast<int>(std::lround(pt.y() + 18)), 80, labelH);
            continue;
        }
        // The destinations stand 8 px apart, too close for a label under each: a label
        // 6 px left of its tile, on the side its branch does not come from, clear of the
        // line that arrives level with the node. The branch of a node above the hub, or
        // level with it, arrives from below or straight; that of the one below, from above.
        const int textW = 80; // room for the word at any text size, drawn from its right end
        const int x = static_cast<int>(std::lround(pt.x() - 20)) - kLabelGap - textW;
        const int y = pt.y() <= mid + kTop ? static_cast<int>(std::lround(pt.y())) - kLabelLine - labelH
                                           : static_cast<int>(std::lround(pt.y())) + kLabelLine;
        m_labelRects[i] = QRect(x, y, textW, labelH);
    }
    m_hubRect = QRect(static_cast<int>(std::lround(w / 2 - 26)), static_cast<int>(std::lround(mid - 26 + kTop)), kHub,
                      kHub);
    update();
}

void VelleScene::resizeEvent(QResizeEvent *)
{
    place();
}

void VelleScene::showEvent(QShowEvent *)
{
    const std::int64_t t = now();
    m_loop.start(t);
    m_hubLoop.start(t);
    m_frames.start();
    onFrame(t);
}

void VelleScene::hideEvent(QHideEvent *)
{
    // Nothing moves while hidden; the phases wait where they were.
    const std::int64_t t = now();
    m_loop.stop(t);
    m_hubLoop.stop(t);
    m_frames.stop();
}

QRegion VelleScene::advanceTo(std::int64_t now)
{
    QList<QRect> boxes;
    const double t = m_loop.value(now);
    if (t != m_paintedT) {
        // The packets' boxes as last shown (placed for that frame's paint) and as now.
        const QRect scene = sceneRect();
        const double w = scene.width(), h = scene.height();
        for (const double at : {m_paintedT, t}) {
            const PlacedPackets &placed = m_layers->shown.at(w, h, at, m_active);
            for (int k = 0; k < placed.count; ++k)
                boxes << placed.packets[static_cast<std::size_t>(k)].reach.toAlignedRect().translated(scene.topLeft());
        }
        m_paintedT = t;
    }
    // The hub's parts whose step changed: the sun's pulse spans half a pixel, and each
    // wave rests for half a turn.
    const LogoMark::Pose pose = LogoMark::poseAt(m_hubLoop.value(now), kHub, devicePixelRatioF());
    if (pose != m_hubPose) {
        for (const QRect &part : LogoMark::changedParts(m_hubPose, pose, kHub))
            boxes << (part & QRect(0, 0, kHub, kHub)).translated(m_hubRect.topLeft());
        m_hubPose = pose;
    }
    return joinedBoxes(boxes) & rect();
}

void VelleScene::onFrame(std::int64_t now)
{
    if (const QRegion changed = advanceTo(now); !changed.isEmpty())
        update(changed);
}

void VelleScene::paintEvent(QPaintEvent *e)
{
    if (m_hubPose.sun < 0) // painted before its first frame (a picture of a hidden view)
        m_hubPose = LogoMark::poseAt(m_hubLoop.value(now()), kHub, devicePixelRatioF());
    QPainter p(this);
    // A frame repaints a few boxes (the packets', the hub's): each is drawn on its own
    // under a clip of just that box. Under the region as a whole the painter would
    // blend every copy span by span, handing each large one to Qt's pool of threads.
    const QRegion region = e->region();
    for (const QRect &box : region) {
        if (region.rectCount() > 1) {
            p.save();
            p.setClipRect(box, Qt::IntersectClip);
        }
        paintBox(p, box);
        if (region.rectCount() > 1)
            p.restore();
    }
}

void VelleScene::paintBox(QPainter &p, const QRect &box)
{
    const AppPalette &c = colors();
    const double dpr = devicePixelRatioF();
    Layers &L = *m_layers;
    // Over a known background (the Home glows) the view paints it and is opaque.
    if (BackgroundSource *under = opaqueOverBackground(this))
        under->paintUnder(p, this, QRegion(box));

    // The lines never move: drawn once per size, scale and colour, then copied.
    const QRect scene = sceneRect();
    const VelleColors ink{argb(c.divider), argb(c.accent)};
    const QSize px = (QSizeF(scene.size()) * dpr).toSize();
    if (L.lines.size() != px || L.lines.devicePixelRatio() != dpr || L.linesColor != ink.line) {
        L.lines = QImage(px, QImage::Format_ARGB32_Premultiplied);
        L.lines.setDevicePixelRatio(dpr);
        L.lines.fill(Qt::transparent);
        QPainter q(&L.lines);
        paintVelleLines(q, scene.width(), ink, scene.height());
        L.linesColor = ink.line;
    }
    if (const QRect r = box & scene; !r.isEmpty()) {
        const QRect local = r.translated(-scene.topLeft());
        p.drawImage(QRectF(r), L.lines, QRectF(QPointF(local.topLeft()) * dpr, QSizeF(local.size()) * dpr));
        // The packets that do not reach the box are left out.
        p.save();
        p.translate(scene.topLeft());
        drawPlaced(p, L.shown.at(scene.width(), scene.height(), m_paintedT, m_active), ink,
                   QRectF(box.translated(-scene.topLeft())));
        p.restore();
    }

    // The labels that reach the box, each clipped to its own box, as a label view of
    // its own would draw it there.
    for (std::size_t i = 0; i < 4; ++i) {
        const QRect r = m_labelRects[i];
        const QRect clip = r & box;
        if (clip.isEmpty())
            continue;
        if (!L.laid[i] || L.laidSize[i] != r.size() || L.laidScale[i] != textScale()) {
            L.laid[i] = layText(QRectF(QPointF(0, 0), QSizeF(r.size())), labelText(static_cast<int>(i)),
                                nodeLabelStyle(), 1, labelAlign(static_cast<int>(i)));
            keepShaped(*L.laid[i]);
            L.laidSize[i] = r.size();
            L.laidScale[i] = textScale();
        }
        p.save();
        p.setClipRect(clip, Qt::IntersectClip);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.translate(r.topLeft());
        drawLaidText(p, *L.laid[i], argb(c.faint));
        p.restore();
    }

    // The tiles over the packets that pass under them, each drawn once per colours and
    // scale.
    const Layers::TileKey key{c.raised, c.divider, c.muted, dpr};
    if (!(key == L.tileKey) || L.tiles[0].isNull()) {
        for (std::size_t i = 0; i < 4; ++i) {
            QImage image(QSize(kTile, kTile) * dpr, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(dpr);
            image.fill(Qt::transparent);
            QPainter ip(&image);
            paintIconTile(ip, QRectF(0, 0, kTile, kTile), kNodes[i].icon, c.muted, c);
            ip.end();
            L.tiles[i] = std::move(image);
        }
        L.tileKey = key;
    }
    for (std::size_t i = 0; i < 4; ++i)
        if (m_tileRects[i].intersects(box))
            p.drawImage(QPointF(m_tileRects[i].topLeft()), L.tiles[i]);

    // The hub's logo over its own box.
    if (const QRect r = box & m_hubRect; !r.isEmpty() && m_hubPose.sun >= 0) {
        p.save();
        p.translate(m_hubRect.topLeft());
        L.hub.paint(p, kHub, dpr, argb(c.muted), argb(c.accent), m_hubPose, r.translated(-m_hubRect.topLeft()));
        p.restore();
    }
}

} // namespace mv
