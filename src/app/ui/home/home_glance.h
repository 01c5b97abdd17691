#pragma once

// The Home screen's four glance cards: devices, routes, receiving and the last
// transfer, each a click away from its tab.

#include "app/state/common/app_providers.h"
#include "app/state/home/home_summary.h"
#include "app/ui/home/click_tracker.h"
#include "app/ui/home/paint_cache.h"
#include "app/ui/widgets/kit.h"

#include <array>
#include <functional>

class QGridLayout;

namespace mv {

class CountUp;
class FadeText;
class LiveDot;
class Reveal;

// One card: glyph and title at the top with a live dot at the right end while live,
// the figure and a one-line caption at the bottom. Hovered, it rises 2 px inside its
// own top margin and turns to the raised colour.
class Glance : public PaintedView {
    Q_OBJECT
public:
    Glance(const QString &title, AppIcon icon, std::function<void()> onTap, QWidget *parent = nullptr);
    void setCard(const GlanceCard &card);
    QString title() const { return m_title; }
    CountUp *figure() const { return m_figure; }
    FadeText *caption() const { return m_caption; }
    LiveDot *dot() const { return m_dot; }
    bool live() const { return m_live; }
    bool hovered() const { return m_hovered; }
    // How far the card has risen, 0 to kLift pixels.
    double lift() const { return m_rise.value(now()) * kLift; }
    // The card's own rectangle now.
    QRectF cardRect() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    static constexpr int kLift = 2;

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void keyPressEvent(QKeyEvent *) override;
    void hideEvent(QHideEvent *) override;
    void changeEvent(QEvent *) override;

private:
    void setHovered(bool on);
    void paintCard(QPainter &p, double rise);
    void makeDot();
    void place();
    QString m_title;
    AppIcon m_icon;
    std::function<void()> m_onTap;
    CountUp *m_figure;
    FadeText *m_caption;
    LiveDot *m_dot = nullptr;
    bool m_live = false;
    bool m_hovered = false;
    ClickTracker m_click;
    Tween m_rise{0, std::chrono::milliseconds(140), motion::Curve::easeOutCubic};
    FrameRequest m_frames;
    PaintCache m_cache;
};

// The four cards, two or four to a row; each watches its providers and follows them.
class GlanceCards : public QWidget {
    Q_OBJECT
public:
    explicit GlanceCards(ProviderContainer &container, QWidget *parent = nullptr);
    void setPerRow(int perRow);
    int perRow() const { return m_perRow; }
    Glance *card(int i) const { return m_cards[static_cast<std::size_t>(i)]; }
    Reveal *entrance(int i) const { return m_reveals[static_cast<std::size_t>(i)]; }

Q_SIGNALS:
    // The cards took their providers' new values.
    void refreshed();

private:
    void refresh();
    ProviderContainer &m_container;
    Watch<ComputedProvider<QList<ExplorerSource>>> m_sources;
    Watch<TargetsController> m_targets;
    Watch<ServerController> m_server;
    Watch<FutureProvider<QList<sql::Row>>> m_history;
    std::array<Glance *, 4> m_cards{};
    std::array<Reveal *, 4> m_reveals{};
    QGridLayout *m_grid;
    int m_perRow = 0;
};

} // namespace mv
