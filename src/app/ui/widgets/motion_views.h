#pragma once

// Motion views: entrances, counting numbers, a live dot, idle moves, pointer
// feedback, the aurora glows and pointer parallax. All time comes from UiClock;
// a hidden view asks for no frames and keeps its phase.

#include "app/ui/widgets/background_source.h"
#include "app/ui/widgets/glow_raster.h"
#include "app/ui/widgets/painted.h"

#include <QGraphicsEffect>
#include <QPointer>
#include <QVariant>

#include <optional>
#include <vector>

namespace mv {

// Opacity, translation and scale (about an anchor) of a view's drawing. Disabled
// while it would change nothing, so a view at rest is drawn directly.
class TransformEffect : public QGraphicsEffect {
    Q_OBJECT
public:
    explicit TransformEffect(QObject *parent = nullptr);
    // anchorY: 0 top, 0.5 centre, 1 bottom (for the vertical scale).
    void set(double opacity, QPointF shift, double scaleX, double scaleY, double anchorY = 0.5);
    double opacity() const { return m_opacity; }
    QPointF shift() const { return m_shift; }
    double scaleX() const { return m_sx; }
    double scaleY() const { return m_sy; }

protected:
    QRectF boundingRectFor(const QRectF &rect) const override;
    void draw(QPainter *painter) override;

private:
    double m_opacity = 1, m_sx = 1, m_sy = 1, m_anchorY = 0.5;
    QPointF m_shift;
};

// Fade and rise of an entrance.
class RevealEffect : public TransformEffect {
    Q_OBJECT
public:
    using TransformEffect::TransformEffect;
    void setProgress(double eased, double offset) { set(eased, QPointF(0, (1 - eased) * offset), 1, 1); }
};

// What a layout may squeeze `w` to: its set minimum, else its minimum hint where
// its policy lets it shrink and it gives one, else its size hint.
QSize layoutMinimum(const QWidget *w);

// A wrapper that holds one child view filling it (less any reserved margins). The
// child sits on a stage of its own, which carries the wrapper's moves and scales
// as a drawing effect: offsets stay fractional and the child keeps its own effects.
// The wrapper takes the child's size policy and never lets a layout squeeze it
// below what the child could be squeezed to.
class Wrapper : public PaintedView {
    Q_OBJECT
public:
    explicit Wrapper(QWidget *child, QWidget *parent = nullptr);
    QWidget *child() const { return m_child; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int w) const override;
    // The offset the child is drawn at now, in fractions of a pixel.
    QPointF drawnShift() const;
    // Set where the wrapper lies straight over a background source (BackgroundSource)
    // with nothing else drawn beneath it: it then paints that background itself and is
    // opaque, so the child's moves repaint the wrapper and nothing beneath it.
    void setOpaqueOverBackground(bool on);

protected:
    void setMargins(QMargins m);
    void setChildShift(QPointF shift);
    // `offset` (logical pixels) on the nearest quarter of a device pixel: where a moving
    // child is drawn, so that a frame that would change no pixel repaints nothing.
    double drawnStep(double offset) const;
    // The effect on the stage, made on first use.
    TransformEffect *stageEffect();
    void resizeEvent(QResizeEvent *) override;
    void paintEvent(QPaintEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void placeChild();
    QPointer<QWidget> m_child;
    QWidget *m_stage;
    TransformEffect *m_stageEffect = nullptr;
    QMargins m_margins;
    bool m_overBackground = false;
};

class Reveal : public Wrapper {
    Q_OBJECT
public:
    enum class State { idle, waiting, running, done };
    Reveal(QWidget *child, QVariant token = {}, std::chrono::milliseconds duration = std::chrono::milliseconds(240),
           double offset = 8, std::chrono::milliseconds delay = std::chrono::milliseconds(0), QWidget *parent = nullptr);
    ~Reveal() override;
    // A token that differs from the current one plays the entrance again.
    void setToken(const QVariant &token);
    QVariant token() const { return m_token; }
    State state() const { return m_state; }
    double progress() const; // eased, 0..1
    bool effectEnabled() const { return m_effect->isEnabled(); }
    RevealEffect *effect() const { return m_effect; }

protected:
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    void play();
    void run();
    void onFrame(std::int64_t now);
    void applyProgress();
    QVariant m_token;
    std::chrono::milliseconds m_duration, m_delay;
    double m_offset;
    State m_state = State::idle;
    bool m_playedOnce = false;
    std::int64_t m_startedAt = 0;
    RevealEffect *m_effect;
    std::shared_ptr<TimerHandle> m_delayTimer;
    FrameRequest m_frames;
};

struct Stagger {
    static std::chrono::milliseconds delay(int index) { return motion::staggerDelay(index); }
    // One Reveal (240 ms, offset 8, Stagger::delay(i)) per child; the Reveal takes
    // the child's object name as its own.
    static QList<Reveal *> list(const QList<QWidget *> &children, const QVariant &token = {});
};

// Shows one optional view, growing it in from its bottom edge while it fades in and
// shrinking the old one out.
class Appear : public PaintedView {
    Q_OBJECT
public:
    explicit Appear(QWidget *parent = nullptr);
    // Takes ownership; nullptr hides. The same view again changes nothing.
    void setChild(QWidget *child);
    QWidget *child() const { return m_current; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool transitioning() const { return m_frames.active(); }

protected:
    void resizeEvent(QResizeEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Each child sits in a holder that carries its fade and growth.
    struct Slot {
        QPointer<QWidget> holder;
        TransformEffect *effect = nullptr;
    };
    Slot holderFor(QWidget *child);
    QSize heightScaled(double inF, double outF, bool minimum) const;
    void onFrame(std::int64_t now);
    void layoutChildren();
    QPointer<QWidget> m_current;
    Slot m_in, m_out;
    Tween m_t{1, std::chrono::milliseconds(240), motion::Curve::linear};
    FrameRequest m_frames;
};

// A number that counts to its value; any other text shown as it stands.
class CountUp : public PaintedView {
    Q_OBJECT
public:
    explicit CountUp(const QString &text = {}, TextStyle style = AppText::monoLarge, QWidget *parent = nullptr);
    void setText(const QString &text);
    void setStyle(const TextStyle &style);
    void setColor(std::optional<Argb> color);
    QString text() const { return m_text; }
    // What a frame shows now.
    QString shownText() const;
    bool counting() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void hideEvent(QHideEvent *) override;
    void showEvent(QShowEvent *) override;

private:
    void onFrame(std::int64_t now);
    QString m_text, m_oldText;
    TextStyle m_style;
    std::optional<Argb> m_color;
    std::optional<std::int64_t> m_target;
    // Until first shown the count waits at 0: one built ahead of time still counts.
    bool m_shownOnce = false;
    Tween m_count{0, std::chrono::milliseconds(420), motion::Curve::easeOutCubic};
    Tween m_fade{1, std::chrono::milliseconds(240), motion::Curve::linear};
    FrameRequest m_frames;
};

class LiveDot : public PaintedView {
    Q_OBJECT
public:
    LiveDot(bool on, QColor color, QColor offColor, QColor borderColor, double size = 8, QWidget *parent = nullptr);
    void setOn(bool on);
    bool on() const { return m_on; }
    double cycle() const { return m_loop.value(now()); }
    bool ringShowing() const;
    QColor fillColor() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    void sync();
    bool m_on;
    QColor m_color, m_offColor, m_borderColor;
    double m_size;
    Loop m_loop{std::chrono::milliseconds(2600)};
    Tween m_fill;
    FrameRequest m_frames;
};

// Floats its child up and down by `amplitude` every 3200 ms.
class Floating : public Wrapper {
    Q_OBJECT
public:
    explicit Floating(QWidget *child, double amplitude = 3, QWidget *parent = nullptr);
    double offset() const;

protected:
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    double m_amplitude;
    Loop m_loop{std::chrono::milliseconds(3200)};
    FrameRequest m_frames;
};

// Nudges its child sideways by `distance` in the first fifth of each period.
class Nudge : public Wrapper {
    Q_OBJECT
public:
    Nudge(QWidget *child, double distance = -3, std::chrono::milliseconds period = std::chrono::milliseconds(2800),
          QWidget *parent = nullptr);
    double offset() const;

protected:
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    double m_distance;
    Loop m_loop;
    FrameRequest m_frames;
};

// Scales its child while hovered (HoverLift) or pressed (PressScale); 140 ms,
// ease-out-cubic. HoverLift reserves the margin its growth needs.
class ScaleOnPointer : public Wrapper {
    Q_OBJECT
public:
    double currentScale() const { return m_scale.value(now()); }
    bool animating() const { return m_scale.running(now()); }

protected:
    ScaleOnPointer(QWidget *child, double scale, QWidget *parent);
    void setActive(bool on);
    void hideEvent(QHideEvent *) override;
    double m_target;
    bool m_active = false;
    Tween m_scale{1, std::chrono::milliseconds(140), motion::Curve::easeOutCubic};
    FrameRequest m_frames;
};

class HoverLift : public ScaleOnPointer {
    Q_OBJECT
public:
    explicit HoverLift(QWidget *child, double scale = 1.02, QWidget *parent = nullptr);
    bool hovered() const { return m_active; }

protected:
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;
};

class PressScale : public ScaleOnPointer {
    Q_OBJECT
public:
    explicit PressScale(QWidget *child, double scale = 0.97, QWidget *parent = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

// Drifting glows behind a screen. Drawn at quarter resolution and at most 15 times
// a second; pointer events pass through.
class Aurora : public PaintedView, public BackgroundSource {
    Q_OBJECT
public:
    explicit Aurora(QList<QColor> colors, double intensity = 0.07, QWidget *parent = nullptr);
    void setColors(QList<QColor> colors);
    // The colour under the glows. With one the view is opaque: it fills its box, and a
    // small repaint over it (a moving view above) copies from the whole frame kept for
    // the current T instead of scaling the glows again and repainting what lies below.
    void setBackdrop(std::optional<QColor> fill);
    double seconds() const; // T
    std::uint64_t renders() const { return m_renders; }
    // The glows of time T drawn straight into `p` over a w × h box.
    static void paintGlows(QPainter &p, QSizeF size, const QList<QColor> &colors, double intensity, double seconds);
    // The quarter-size frame for a box of `size`, reused while T is unchanged.
    const QImage &frameFor(QSize size, double seconds);
    // With a backdrop: the part of the frame under `region` of `view`, as this view
    // paints it now (views over the glows that draw their own ground).
    void paintUnder(QPainter &p, const QWidget *view, const QRegion &region) override;
    bool covers(const QWidget *view) const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    QList<QColor> m_colors;
    double m_intensity;
    Loop m_loop{std::chrono::milliseconds(551'000)};
    FrameRequest m_frames;
    double paintSeconds();
    // Per glow, the most a channel of it differs from the ground it lies on (0..1): how
    // much a move of it can change a pixel.
    const std::vector<double> &contrast();
    std::vector<double> m_contrast;
    // The box the glows of time T reach, in this view.
    QRect reach(double T) const;
    // What the glows of T0 or T1 reach, in bands of rows, with the margin the scaling up
    // needs: outside it the backdrop lies bare at both times.
    QRegion reachBands(double T0, double T1) const;
    // Backdrop and glows at full size for the T every paint shows.
    const QImage &fullFrame();
    void copyFull(QPainter &p, const QRegion &region, QPoint at);
    std::int64_t m_lastUpdate = -1'000'000;
    double m_paintSeconds = -1; // T of the last step, what every paint shows
    QImage m_frame;
    double m_frameSeconds = -1;
    QSize m_frameSize;
    std::uint64_t m_renders = 0;
    std::optional<QColor> m_backdrop;
    QImage m_full; // backdrop and glows at full size, for m_fullSeconds
    double m_fullSeconds = -1;
    WideImage m_quarter;         // backdrop and glows at quarter size, finer than 8 bits
    std::vector<quint16> m_rows; // scratch for scaling it up
};

// Moves its ParallaxLayers against the pointer.
class Parallax : public Wrapper {
    Q_OBJECT
public:
    explicit Parallax(QWidget *child, double maxShift = 10, QWidget *parent = nullptr);
    QPointF offset() const { return m_offset; }

Q_SIGNALS:
    void offsetChanged(QPointF offset);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mouseMoveEvent(QMouseEvent *) override;
    void leaveEvent(QEvent *) override;

private:
    void watch(QWidget *w);
    void pointerAt(QPointF local);
    void setOffset(QPointF o);
    double m_maxShift;
    QPointF m_offset;
};

class ParallaxLayer : public Wrapper {
    Q_OBJECT
public:
    explicit ParallaxLayer(QWidget *child, double depth, QWidget *parent = nullptr);
    QPointF shift() const;
    QPointF targetShift() const { return {m_x.target(), m_y.target()}; }

protected:
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    void attach();
    void follow(QPointF offset);
    double m_depth;
    QPointer<Parallax> m_scope;
    QMetaObject::Connection m_conn;
    Tween m_x{0, std::chrono::milliseconds(420), motion::Curve::easeOutCubic};
    Tween m_y{0, std::chrono::milliseconds(420), motion::Curve::easeOutCubic};
    FrameRequest m_frames;
};

} // namespace mv
