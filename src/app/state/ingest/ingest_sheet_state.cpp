/*
 * Keeps the choices made in the ingest sheet and derives from them the destination plans, the
 * layout preview, the start request and the main button. The setters drop the preflight report and
 * raise a generation number; a check notes that number when it starts and hands it back to
 * acceptReport, which refuses a result for older choices. Setters for choices that are stored also
 * mark them as touched, and restore leaves touched ones alone, so stored choices may arrive after
 * the user has begun. The main button offers the check until an unblocked report is held, then the
 * start.
 */
#include "app/state/ingest/ingest_sheet_state.h"

#include "app/core/format.h"
#include "app/core/name_template.h"
#include "app/core/platform_texts.h"
#include "app/data/models/enum_names.h"
#include "app/services/ingest/ingest_engine.h"

#include <QLocale>

namespace mv {

using ingest::ConflictRule;
using ingest::DestinationPlan;

const QList<IngestLayout> &ingestLayouts() {
    // The keys are stored and compared by name, so a renamed key makes restore fall back to
    // "keep". Both "keep" and "dest" come without a pattern; what tells them apart in a job is
    // keepStructure, set for "keep" alone. "None" does have a pattern, an empty one.
    static const QList<IngestLayout> layouts{
        {QStringLiteral("keep"), QStringLiteral("As on the source"), std::nullopt},
        {QStringLiteral("None"), QStringLiteral("None"), QStringLiteral("")}, // a template that writes no folder
        {QStringLiteral("Date"), QStringLiteral("Date"), QStringLiteral("{yyyy}/{MM}/{dd}")},
        {QStringLiteral("Month"), QStringLiteral("Month"), QStringLiteral("{yyyy}/{MM}")},
        {QStringLiteral("Device"), QStringLiteral("Device"), QStringLiteral("{source}")},
        {QStringLiteral("Type"), QStringLiteral("Type"), QStringLiteral("{type}")},
        {QStringLiteral("dest"), QStringLiteral("Each destination\u2019s own"), std::nullopt},
    };
    return layouts;
}

std::optional<IngestLayout> ingestLayout(const QString &key) {
    for (const IngestLayout &layout : ingestLayouts())
        if (layout.key == key)
            return layout;
    return std::nullopt;
}

QString ingestIntroText(const QList<ExplorerEntry> &entries, const QString &sourceName) {
    const QString what = entries.size() == 1 ? entries.first().name
                                             : formatCount(entries.size()) + QStringLiteral(" items");
    // Both values go in with a single arg call, so a "%2" inside a file name is not taken for the
    // place of the source's name.
    return platform_texts::kIngestIntro.toString().arg(what, sourceName);
}

QString ingestDefaultRoot(QDate day, const QString &sourceName) {
    return QLocale::c().toString(day, QStringLiteral("yyyy-MM-dd")) + QLatin1Char(' ') + sourceName;
}

// Folders and saved destinations share the one set of ticked ids; the prefix marks the folders,
// and whoever ticks or looks up a folder has to build its id here.
QString ingestFolderId(const QString &path) { return QStringLiteral("dir:") + path; }

void IngestSheetState::changed() {
    // A report speaks for the choices it was made with. Raising the number as well turns away a
    // check still running, whose result would otherwise arrive after this reset.
    report.reset();
    ++m_generation;
}

void IngestSheetState::setTicked(const QString &id, bool ticked) {
    if (ticked)
        selected.insert(id);
    else
        selected.remove(id);
    m_touched.selected = true;
    changed();
}

void IngestSheetState::setSizeOnly(const QString &id, bool on) {
    if (on)
        sizeOnly.insert(id);
    else
        sizeOnly.remove(id);
    m_touched.sizeOnly = true;
    changed();
}

void IngestSheetState::setLayout(const QString &key) {
    // An unknown key leaves the layout as it was, so layoutPreview and startRequest keep finding
    // their pattern.
    if (ingestLayout(key))
        layout = key;
    m_touched.layout = true;
    changed();
}

void IngestSheetState::setVerify(bool on) {
    verify = on;
    m_touched.verify = true;
    changed();
}

void IngestSheetState::setConflict(ConflictRule rule) {
    conflict = rule;
    m_touched.conflict = true;
    changed();
}

void IngestSheetState::addFolder(const QString &path) {
    // A new folder goes first, and plans follows this order. One already listed keeps its place
    // and is just ticked again.
    if (!folders.contains(path))
        folders.prepend(path);
    selected.insert(ingestFolderId(path));
    // Both marks are needed: a later restore would otherwise replace the folder list, or the
    // ticks, with the stored ones.
    m_touched.folders = m_touched.selected = true;
    changed();
}

void IngestSheetState::removeFolder(const QString &path) {
    folders.removeAll(path);
    selected.remove(ingestFolderId(path));
    m_touched.folders = m_touched.selected = true;
    changed();
}

void IngestSheetState::setRoot(const QString &text) {
    // No touched mark, since the root is not among the stored choices and restore never writes it.
    root = text;
    changed();
}

void IngestSheetState::destinationsChanged() { changed(); }

void IngestSheetState::restore(const IngestStoredChoices &stored) {
    if (!m_touched.folders && stored.folders)
        folders = *stored.folders;
    if (!m_touched.selected && stored.destinations)
        selected = QSet<QString>(stored.destinations->begin(), stored.destinations->end());
    // A missing or unknown conflict rule or layout, or a missing verify, falls back to a default:
    // rename, "keep" and on. Folders, ticks and size-only marks missing from the store stay as
    // they are instead.
    if (!m_touched.conflict)
        conflict = stored.conflict ? enumFromName<ConflictRule>(*stored.conflict).value_or(ConflictRule::rename)
                                   : ConflictRule::rename;
    if (!m_touched.layout)
        layout = stored.layout && ingestLayout(*stored.layout) ? *stored.layout : QStringLiteral("keep");
    if (!m_touched.verify)
        verify = stored.verify.value_or(true);
    if (!m_touched.sizeOnly && stored.sizeOnly)
        sizeOnly = QSet<QString>(stored.sizeOnly->begin(), stored.sizeOnly->end());
    report.reset();
}

IngestStoredChoices IngestSheetState::remembered() const {
    // A QSet has no fixed order; sorting makes equal choices give equal lists. The folders keep
    // theirs, which the user sees.
    QStringList ticked(selected.begin(), selected.end());
    ticked.sort();
    QStringList marks(sizeOnly.begin(), sizeOnly.end());
    marks.sort();
    return {folders, ticked, toName(conflict), layout, verify, marks};
}

bool IngestSheetState::acceptReport(quint64 startedAt, ingest::PreflightReport result) {
    // A check started at generation 4 is refused once a tick has made it 5, even if the tick was
    // taken back, which makes it 6.
    if (startedAt != m_generation)
        return false;
    report = std::move(result);
    return true;
}

QList<DestinationPlan> IngestSheetState::plans(const QList<TransferTarget> &targets) const {
    const QString trimmed = root.trimmed();
    QList<DestinationPlan> out;
    // Goes by the folders and targets at hand, not by the ticked ids, so a ticked id whose
    // destination is gone yields no plan.
    for (const QString &path : folders)
        if (selected.contains(ingestFolderId(path)))
            out.append(DestinationPlan::forFolder(path, trimmed, 0));
    for (const TransferTarget &target : targets)
        if (selected.contains(target.id()))
            out.append(DestinationPlan::forTarget(target, trimmed, sizeOnly.contains(target.id())));
    return out;
}

QString IngestSheetState::layoutPreview(const QList<ExplorerEntry> &entries, const ExplorerSource &source,
                                        const QDateTime &now) const {
    if (layout == QLatin1String("dest"))
        return QStringLiteral("Each destination\u2019s folder and file templates (set in its settings)");

    // The path comes from the function the lanes name their files with, so the preview
    // shows the name as written (made safe for the destination, cut to fit).
    ingest::IngestFile file;
    // The first file read from the source serves as the example; before the files are known, the
    // first entry that isn't a folder, or the first folder if there is nothing else.
    if (files && !files->isEmpty()) {
        file = files->first();
    } else if (!entries.isEmpty()) {
        const ExplorerEntry *shown = &entries.first();
        for (const ExplorerEntry &entry : entries)
            if (!entry.isDir) {
                shown = &entry;
                break;
            }
        file.path = shown->path;
        file.name = shown->name;
    }
    ingest::IngestJobRecord record;
    record.sourceName = source.name;
    record.sourceInfo = ingestSourceInfo(source);
    record.started = Timestamp::fromMs(now.toMSecsSinceEpoch());
    record.keepStructure = layout == QLatin1String("keep");
    if (const std::optional<IngestLayout> chosen = ingestLayout(layout))
        record.layout = chosen->pattern;
    const DestinationPlan plan = DestinationPlan::forFolder(QString(), root.trimmed());
    return ingest::IngestEngine::relativePath(record, plan, file);
}

std::optional<IngestStartRequest> IngestSheetState::startRequest(QList<DestinationPlan> plans,
                                                                const ExplorerSource &source) const {
    // Without the list of files there is nothing to start, which is different from a list that is
    // empty.
    if (!files)
        return std::nullopt;
    IngestStartRequest request;
    request.conflict = conflict;
    request.destinations = std::move(plans);
    request.files = *files;
    request.keepStructure = layout == QLatin1String("keep");
    if (const std::optional<IngestLayout> chosen = ingestLayout(layout))
        request.layout = chosen->pattern;
    request.source = source;
    request.verify = verify;
    return request;
}

bool IngestSheetState::readable(const std::optional<ExplorerSource> &source) {
    return source && source->backend && !source->note;
}

QString IngestSheetState::readError(const QString &sourceName, const QString &error) {
    return QStringLiteral("Couldn\u2019t read %1: %2").arg(sourceName, error);
}

IngestMainButton IngestSheetState::mainButton(const QList<TransferTarget> &targets, bool busy,
                                              const std::optional<ExplorerSource> &source,
                                              const QString &sourceName) const {
    IngestMainButton button;
    const bool anyPlan = !plans(targets).isEmpty();
    // A blocked report leads back to the check, under another label, so Start is never offered on
    // one.
    if (!report || report->blocked()) {
        button.action = IngestMainButton::Action::check;
        button.label = report ? QStringLiteral("Check again") : QStringLiteral("Check destinations");
        button.busy = checking;
        button.enabled = anyPlan && !checking;
        return button;
    }
    button.action = IngestMainButton::Action::start;
    button.label = QStringLiteral("Start \u00B7 %1 files").arg(formatCount(report->files));
    // A lost source outranks a running job, and only one of the two messages is set. Either one
    // disables Start, as does having no destination ticked.
    if (!readable(source))
        button.danger = QStringLiteral("%1 isn\u2019t connected any more.").arg(sourceName);
    else if (busy)
        button.warning = QStringLiteral("Another ingest or re-check is running. Start when it ends.");
    button.enabled = anyPlan && !button.danger && !button.warning;
    return button;
}

} // namespace mv
