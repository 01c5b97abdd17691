/*
 * Derives what the ingest panel and the resume banner display from the ingest state, the stored
 * jobs and the live sources. panelView combines the helpers: headline words the state, ingestBusy
 * decides between Stop and the buttons of an ended run, and the lane functions give each
 * destination its name, line and tooltip. resumeBannerView works from the unfinished jobs instead.
 * Nothing is kept between calls, so a view must be built again after its inputs change.
 */
#include "app/state/ingest/ingest_panel_view.h"

#include "app/core/format.h"
#include "app/services/explorer/source_ref.h"

#include <cmath>

namespace mv {

using ingest::IngestProgress;
using ingest::LaneProgress;
using Kind = IngestPanelButton::Kind;

// Busy covers three phases: the message before the first snapshot, a re-check, and a snapshot not
// yet finished. A state holding only an error is not busy, so it can be dismissed.
bool ingestBusy(const IngestState &state) {
    return state.message || state.recheck || (state.progress && !state.progress->finished);
}

// resumeBannerView compares this key with the sourceKey of stored jobs, so both must keep the same
// form for a job to find its source.
QString ingestSourceKey(const ExplorerSource &source) { return source.ref ? source.ref->key() : source.id; }

QString ingestLaneLine(const LaneProgress &lane) {
    QStringList parts;
    // Skipped files count as handled: 40 done and 10 skipped of 200 read "50 of 200", with "10
    // skipped" further on.
    parts << QStringLiteral("%1 of %2").arg(lane.done + lane.skipped).arg(lane.total);
    if (lane.verified > 0)
        parts << QStringLiteral("%1 verified").arg(lane.verified);
    if (lane.bytesTotal > 0)
        parts << formatBytes(lane.bytesDone) + QStringLiteral(" of ") + formatBytes(lane.bytesTotal);
    if (!lane.complete() && lane.rate > 0)
        parts << formatBytes(std::llround(lane.rate)) + QStringLiteral("/s");
    if (const auto eta = lane.eta())
        parts << formatDuration(*eta) + QStringLiteral(" left");
    if (lane.skipped > 0)
        parts << QStringLiteral("%1 skipped").arg(lane.skipped);
    if (lane.failed > 0)
        parts << QStringLiteral("%1 failed").arg(lane.failed);
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString ingestLaneTooltip(const LaneProgress &lane) {
    QStringList lines;
    for (const auto &[file, reason] : lane.failures.mid(0, kIngestLaneTooltipFailures))
        lines << file + QStringLiteral(": ") + reason;
    return lines.join(QLatin1Char('\n'));
}

// A lane whose id is "dir:" plus its name is named by a folder path: "/Volumes/B/Shoots/" shows as
// "Shoots", with the full path as tooltip. Other lanes keep their name and get no tooltip.
std::pair<QString, QString> ingestLaneName(const LaneProgress &lane) {
    if (lane.id != QStringLiteral("dir:") + lane.name)
        return {lane.name, QString()};
    QString path = lane.name;
    // A trailing slash would leave the last section empty. Stopping at one character keeps "/"
    // whole, which then falls back to the lane's name.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const QString last = path.section(QLatin1Char('/'), -1);
    if (last.isEmpty() || last == lane.name)
        return {lane.name, QString()};
    return {last, lane.name};
}

namespace {

QString filesCount(int n) {
    return n == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(n);
}

QString headline(const IngestState &state) {
    // The order of the tests matters: a re-check outranks any snapshot, and the error or message
    // supplies the text only while there is no snapshot.
    if (state.recheck)
        return QStringLiteral("Checking copies again \u00B7 %1 of %2").arg(QString::number(state.recheck->first), QString::number(state.recheck->second));
    if (!state.progress) {
        if (state.error)
            return QStringLiteral("Ingest failed: ") + state.errorText();
        return state.message.value_or(QString());
    }
    const IngestProgress &p = *state.progress;
    if (p.finished) {
        // Cancelled comes before failures and failures before success, so a stopped run with 2
        // failed files says "Stopped", and no run with failures reaches the last two sentences.
        if (p.cancelled)
            return QStringLiteral("Stopped \u00B7 Resume carries on where it left off");
        if (p.failed() >= 1 && p.onlyOnSource >= 1)
            return QStringLiteral("Finished with %1 failed \u00B7 %2 still only on %3")
                .arg(QString::number(p.failed()), filesCount(p.onlyOnSource), p.sourceName);
        if (p.failed() >= 1)
            return QStringLiteral("Finished with %1 failed").arg(p.failed());
        if (p.safeToFormat)
            return QStringLiteral("All %1 files verified everywhere \u00B7 safe to format %2").arg(QString::number(p.total), p.sourceName);
        return QStringLiteral("%1 files from %2 are at every destination").arg(QString::number(p.total), p.sourceName);
    }
    if (p.allRead && p.onlyOnSource >= 1)
        return QStringLiteral("%1 %2 still only on %3 \u00B7 finishing the other copies")
            .arg(filesCount(p.onlyOnSource), p.onlyOnSource == 1 ? QStringLiteral("is") : QStringLiteral("are"),
                 p.sourceName);
    if (p.allRead)
        return QStringLiteral("Everything is off %1 \u00B7 finishing the other copies").arg(p.sourceName);
    return QStringLiteral("Reading %1 \u00B7 %2 of %3").arg(p.sourceName, QString::number(p.read), QString::number(p.total));
}

} // namespace

IngestPanelView panelView(const IngestState &state, const QList<ExplorerSource> &live, int width) {
    IngestPanelView view;
    view.headline = headline(state);
    view.busy = ingestBusy(state);
    const std::optional<IngestProgress> &progress = state.progress;
    if (progress)
        view.jobId = progress->jobId;
    const int failed = progress ? progress->failed() : 0;

    // The icon is set only once the run has ended, while the tone below turns to danger at the
    // first failed file. A cancelled run without failures gets the failed icon but not the danger
    // tone.
    if (progress && progress->finished)
        view.icon = failed > 0 || progress->cancelled ? IngestPanelIcon::failed
                    : progress->safeToFormat         ? IngestPanelIcon::verified
                                                     : IngestPanelIcon::done;
    view.tone = failed >= 1                               ? IngestPanelTone::danger
                : progress && progress->safeToFormat      ? IngestPanelTone::success
                                                          : IngestPanelTone::accent;

    // Points into live and stays null when the source is no longer listed; then no eject button is
    // offered.
    const ExplorerSource *source = nullptr;
    if (state.sourceId)
        for (const ExplorerSource &s : live)
            if (s.id == *state.sourceId) {
                source = &s;
                break;
            }
    // Eject only once every file has a copy off the source.
    if (source && source->ejectable && progress && progress->allRead && progress->onlyOnSource == 0) {
        // This does not wait for the run to finish: the button can appear while a slower
        // destination is still copying.
        view.ejectSourceId = source->id;
        view.buttons.append({Kind::eject, QStringLiteral("Eject ") + source->name, width < kIngestPanelWideWidth});
    }
    if (progress && progress->finished)
        view.buttons.append({Kind::report, QStringLiteral("Report")});
    if (view.busy) {
        view.buttons.append({Kind::stop, QStringLiteral("Stop"), false, !state.recheck});
    } else {
        // A stopped run offers Resume even when files failed; Retry failed is for runs that
        // reached their end.
        if (progress && (failed > 0 || progress->cancelled))
            view.buttons.append(progress->cancelled ? IngestPanelButton{Kind::resume, QStringLiteral("Resume")}
                                                    : IngestPanelButton{Kind::retryFailed, QStringLiteral("Retry failed")});
        view.buttons.append({Kind::dismiss, QStringLiteral("Dismiss"), true});
    }

    if (progress) {
        const bool retryable = !state.message && !state.recheck && progress->finished;
        for (const LaneProgress &lane : progress->lanes) {
            const auto [name, tip] = ingestLaneName(lane);
            view.lanes.append({lane.id, name, tip, lane.landing, lane.fraction(), lane.failed >= 1,
                               ingestLaneLine(lane), ingestLaneTooltip(lane), retryable && lane.failed != 0});
        }
    }
    return view;
}

std::optional<IngestResumeBannerView> resumeBannerView(const QList<ingest::IngestJobRecord> &unfinished,
                                                       const QList<ExplorerSource> &live) {
    if (unfinished.isEmpty())
        return std::nullopt;
    // Only one job is announced, so the order of the list decides which.
    const ingest::IngestJobRecord &job = unfinished.first();
    bool readable = false;
    // A matching key is not enough: a source without a backend or with a note counts as
    // unreadable. The banner still appears then, with a sentence asking for the source.
    for (const ExplorerSource &s : live)
        if (ingestSourceKey(s) == job.sourceKey && s.backend && !s.note)
            readable = true;
    QString text = QStringLiteral("An ingest from %1 didn\u2019t finish.").arg(job.sourceName);
    if (!readable)
        text += QStringLiteral(" Files already copied can finish now; the rest need %1 plugged in.").arg(job.sourceName);
    return IngestResumeBannerView{job.id, text};
}

} // namespace mv
