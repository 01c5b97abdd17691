#pragma once

// The strip at the bottom of the Devices tab that shows the running or last ingest:
// its headline, one row per destination and the actions that fit; with no ingest,
// the banner that offers to resume or discard one an earlier run left unfinished.

#include "app/core/providers.h"
#include "app/state/ingest/ingest_panel_view.h"
#include "app/ui/widgets/painted.h"

#include <QHash>
#include <QPointer>

#include <functional>

class QPushButton;
class QVBoxLayout;

namespace mv {

class IconButton;
class IconView;
class IngestController;
class TextLabel;
class ThinProgress;

// One destination of the run: name (and "First" for the landing folder), bar, the
// figures line with the failures as its tooltip, and the replay of its failed files.
class IngestLaneRow : public PaintedView {
    Q_OBJECT
public:
    explicit IngestLaneRow(std::function<void(const QString &laneId)> onRetry, QWidget *parent = nullptr);
    void setView(const IngestLaneView &view);
    const IngestLaneView &view() const { return m_view; }
    QString lineText() const;
    // The failures as the tooltip shows them when the pointer rests on the line.
    QString tooltipText() const { return m_view.tooltip; }
    IconButton *retryButton() const { return m_retry; }
    double fraction() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::function<void(const QString &)> m_onRetry;
    IngestLaneView m_view;
    TextLabel *m_name;
    TextLabel *m_first;
    class LaneBar *m_bar;
    QWidget *m_lineBox;
    TextLabel *m_line;
    TextLabel *m_failed; // " · <n> failed", kept whole when the line is cut
    IconButton *m_retry;
};

// "An ingest from <source> didn't finish." with Discard and Resume.
class IngestResumeBanner : public PaintedView {
    Q_OBJECT
public:
    explicit IngestResumeBanner(ProviderContainer &container, QWidget *parent = nullptr);
    bool shown() const { return m_view.has_value(); }
    QString text() const;
    QPushButton *discardButton() const { return m_discard; }
    QPushButton *resumeButton() const { return m_resume; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    void sync();
    ProviderContainer &m_container;
    Watch<FutureProvider<QList<ingest::IngestJobRecord>>> m_unfinished;
    Watch<ComputedProvider<QList<ExplorerSource>>> m_sources;
    std::optional<IngestResumeBannerView> m_view;
    TextLabel *m_text;
    QPushButton *m_discard;
    QPushButton *m_resume;
};

class IngestPanel : public PaintedView {
    Q_OBJECT
public:
    IngestPanel(ProviderContainer &container, std::function<void(const QString &sourceId)> onEject,
                QWidget *parent = nullptr);

    // Whether the strip (not the banner) shows now.
    bool stripShown() const;
    IngestResumeBanner *banner() const { return m_banner; }
    QString headline() const;
    IngestPanelIcon icon() const { return m_view.icon; }
    IngestPanelTone tone() const { return m_view.tone; }
    // A button by kind, shown or not; null when the state offers none.
    QWidget *button(IngestPanelButton::Kind kind) const;
    QList<IngestLaneRow *> laneRows() const;

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    void sync();
    void press(IngestPanelButton::Kind kind);
    QWidget *makeButton(const IngestPanelButton &spec);

    ProviderContainer &m_container;
    std::function<void(const QString &)> m_onEject;
    Watch<IngestController> m_ingest;
    Watch<ComputedProvider<QList<ExplorerSource>>> m_sources;
    IngestPanelView m_view;
    QWidget *m_strip;
    IconView *m_icon;
    TextLabel *m_headline;
    QWidget *m_buttonsBox;
    QList<IngestPanelButton> m_buttonSpecs;
    QList<QWidget *> m_buttons;
    QVBoxLayout *m_lanesBox;
    QHash<QString, IngestLaneRow *> m_lanes;
    IngestResumeBanner *m_banner;
    int m_lastWidth = -1;
};

} // namespace mv
