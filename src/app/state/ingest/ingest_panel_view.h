#pragma once

// What the ingest strip at the bottom of the Devices tab shows for an ingest state:
// the status icon and its colour, the headline, the buttons that fit, one line per
// destination lane; and the banner that offers an unfinished ingest of an earlier run.
// Pure: the widgets only draw what this answers.

#include "app/services/explorer/explorer_source.h"
#include "app/services/ingest/ingest_engine.h"
#include "app/services/ingest/ingest_models.h"
#include "app/state/ingest/ingest_controller.h"

#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace mv {

enum class IngestPanelIcon { downloading, failed, verified, done };
enum class IngestPanelTone { accent, success, danger, warning };

struct IngestPanelButton {
    enum class Kind { eject, report, stop, resume, retryFailed, dismiss };
    Kind kind;
    QString text; // the label, or for an icon-only button its tooltip
    bool iconOnly = false;
    bool enabled = true;
    friend bool operator==(const IngestPanelButton &, const IngestPanelButton &) = default;
};

struct IngestLaneView {
    QString id;
    QString name;
    QString nameTip; // a folder's full path when the name is its last part
    bool landing = false;
    double fraction = 0;
    bool danger = false; // the lane has failures: bar and line in the danger colour
    QString line;
    QString tooltip;     // the first failures, one a line
    bool retry = false;  // offers to try its failed files again
};

struct IngestPanelView {
    IngestPanelIcon icon = IngestPanelIcon::downloading;
    IngestPanelTone tone = IngestPanelTone::accent;
    QString headline;
    QList<IngestPanelButton> buttons;
    QList<IngestLaneView> lanes;
    std::optional<QString> ejectSourceId; // the live source Eject names
    std::optional<QString> jobId;
    bool busy = false;
};

// Below this window width Eject is an icon with its text as the tooltip.
inline constexpr int kIngestPanelWideWidth = 720;
// How many failures a lane's tooltip lists.
inline constexpr int kIngestLaneTooltipFailures = 8;

bool ingestBusy(const IngestState &state);
IngestPanelView panelView(const IngestState &state, const QList<ExplorerSource> &live, int width);

// "<done+skipped> of <total> · <n> verified · <bytes> of <bytes> · <rate>/s · <eta> left
// · <n> skipped · <n> failed", each part only where it says something.
QString ingestLaneLine(const ingest::LaneProgress &lane);
QString ingestLaneTooltip(const ingest::LaneProgress &lane);
// What names a lane: a saved destination's name; for a folder, its last part (where
// folders side by side differ) with the full path as the tip. No tip: the name says all.
std::pair<QString, QString> ingestLaneName(const ingest::LaneProgress &lane);

// The banner for the newest unfinished job; none when there is none.
struct IngestResumeBannerView {
    QString jobId;
    QString text;
    friend bool operator==(const IngestResumeBannerView &, const IngestResumeBannerView &) = default;
};
std::optional<IngestResumeBannerView> resumeBannerView(const QList<ingest::IngestJobRecord> &unfinished,
                                                       const QList<ExplorerSource> &live);
// The key a job stores for its source: the reference's key, else the id.
QString ingestSourceKey(const ExplorerSource &source);

} // namespace mv
