/*
 * Turns one ingest report into what its page shows. The reportview functions answer texts, icons
 * and tooltips from their arguments and keep no state beyond the fixed list of re-check choices.
 * IngestReportRows lays the same report out as a flat list: row() turns a row number into a kind
 * and an index, and data() builds the text from those two. The row arithmetic is spread over
 * filesHeaderRow, destinationRow, rowCount and row, which must agree on one order: failures,
 * destinations, files, end. Filtering picks between two index lists prepared by setReport, so
 * switching it looks at no item again.
 */
#include "app/state/ingest/ingest_report_view.h"

#include "app/core/format.h"
#include "app/core/name_template.h"

#include <QDateTime>
#include <QLocale>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <vector>

namespace mv {

using namespace ingest;

namespace reportview {
namespace {

QDateTime localTime(Timestamp t) { return QDateTime::fromMSecsSinceEpoch(t.ms()); }

// The shared test for a checked copy: notVerified and notVerifiedFiles both go by it, so the
// answer for one file and the filtered list agree. destinationIcon adds up the same two outcomes
// from the counts and has to change along with it.
bool checked(Outcome o) { return o == Outcome::verified || o == Outcome::identical; }

} // namespace

QString dateText(Timestamp t) { return QLocale::c().toString(localTime(t), QStringLiteral("d MMM yyyy, HH:mm")); }

QString exportBaseName(const IngestReport &report) {
    const IngestJobRecord &job = report.saved().record;
    // Only the source's name needs sanitizing, the rest being digits and fixed text. The time is
    // written without a colon, which Windows doesn't allow in a file name.
    return NameTemplate::sanitizeSegment(job.sourceName) + QLatin1Char(' ') +
           QLocale::c().toString(localTime(job.started), QStringLiteral("yyyy-MM-dd HHmm")) +
           QStringLiteral(" report");
}

QString savedMessage(const QString &baseName) {
    return QStringLiteral("Saved ") + baseName + QStringLiteral(".json and .html");
}

QString saveFailedMessage(const QString &error) { return QStringLiteral("Couldn\u2019t save the report: ") + error; }

HeadIcon headIcon(const IngestReport &report) {
    if (report.safeToFormat())
        return HeadIcon::safe;
    return report.failures().isEmpty() ? HeadIcon::box : HeadIcon::failed;
}

QString headTitle(const IngestReport &report) {
    if (report.safeToFormat())
        return QStringLiteral("Safe to format ") + report.saved().record.sourceName;
    return report.status();
}

QString kicker(const IngestReport &report) {
    return QStringLiteral("Ingest \u00b7 ") + dateText(report.saved().record.started);
}

// The order of the tests carries the meaning. The third text is reached only by a verifying job
// without failures, so it speaks of weaker checks; a job run with verification off gets the last
// text whether it had failures or not, unless the report is safe to format.
QString explanation(const IngestReport &report) {
    if (report.safeToFormat())
        return QStringLiteral("Every file was read back from every destination and matches what came off the source.");
    if (report.saved().record.verify && !report.failures().isEmpty())
        return QStringLiteral("Fix the failures below before formatting the source.");
    if (report.saved().record.verify)
        return QStringLiteral("Copied. Some destinations could only be checked by size, or not at all.");
    return QStringLiteral("Copied without verification. Nothing here proves the copies match.");
}

QList<Fact> facts(const IngestReport &report) {
    QList<Fact> out;
    out.append({QStringLiteral("Files"), formatCount(report.saved().files.size())});
    out.append({QStringLiteral("Size"), formatBytes(report.bytes())});
    // Duration and throughput may be missing; their lines are then left out rather than shown as
    // zero.
    if (const auto took = report.duration())
        out.append({QStringLiteral("Took"), formatDuration(*took)});
    if (const auto rate = report.throughput())
        out.append({QStringLiteral("Average"), formatBytes(std::llround(*rate)) + QStringLiteral("/s")});
    out.append({QStringLiteral("If already there"), label(report.saved().record.conflict)});
    return out;
}

bool offersRecheck(const IngestReport &report) {
    const IngestJobRecord &job = report.saved().record;
    return job.status == QLatin1StringView("finished") && job.verify;
}

const QList<RecheckChoice> &recheckChoices() {
    // recheckIndex relies on this order: the entry without days comes first, and the others follow
    // with rising day counts. An entry without days further down would be dereferenced there.
    static const QList<RecheckChoice> choices{{QStringLiteral("Only when I ask"), std::nullopt},
                                              {QStringLiteral("Every month"), 30},
                                              {QStringLiteral("Every 3 months"), 91},
                                              {QStringLiteral("Every year"), 365}};
    return choices;
}

int recheckIndex(std::optional<int> days) {
    const QList<RecheckChoice> &choices = recheckChoices();
    if (!days)
        return 0;
    // Starts at 1 because entry 0 has no days to compare. The first interval long enough wins: 30
    // gives index 1, 45 gives 2 (91 days), and 400 passes them all and falls through to the last,
    // 3.
    for (int i = 1; i < choices.size(); ++i)
        if (*choices[i].days >= *days)
            return i;
    return int(choices.size()) - 1;
}

QString destinationLine(const DestinationSummary &summary) {
    QStringList parts;
    // The position in counts is the numeric value of the Outcome, so the parts come out in the
    // order of the enum. Outcomes that didn't occur are skipped, while the bytes are told even
    // when they are zero.
    for (int i = 0; i < int(summary.counts.size()); ++i)
        if (summary.counts[std::size_t(i)] > 0)
            parts << formatCount(summary.counts[std::size_t(i)]) + QLatin1Char(' ') + label(Outcome(i)).toLower();
    parts << formatBytes(summary.bytes) + QStringLiteral(" written");
    return parts.join(QStringLiteral(" \u00b7 "));
}

DestinationIcon destinationIcon(const DestinationSummary &summary, int files) {
    if (summary.count(Outcome::failed) > 0)
        return DestinationIcon::failed;
    // Compared with the number of files passed in, not with the sum of the counts, so a file with
    // another outcome, or counted nowhere, keeps the box. Of 10 files, 7 verified and 3 identical
    // give the verified icon; 7 and 2 give the box.
    return summary.count(Outcome::verified) + summary.count(Outcome::identical) == files ? DestinationIcon::verified
                                                                                         : DestinationIcon::box;
}

QString fileDetail(const IngestReport &report, int fileIndex) {
    const SavedIngest &saved = report.saved();
    QStringList parts;
    // The index must be one of the report's files, as at() doesn't accept one out of range. The
    // size and the digest are each optional, so the result can be an empty string.
    const IngestFile &file = saved.files.at(fileIndex);
    if (file.size)
        parts << formatBytes(*file.size);
    const auto hash = saved.hashes.constFind(fileIndex);
    if (hash != saved.hashes.cend() && !hash->hex.isEmpty()) {
        QString digest = QStringLiteral("b3 ") + hash->hex.left(16) + QStringLiteral("\u2026");
        if (!hash->fromSource)
            digest += QStringLiteral(" (from download)");
        parts << digest;
    }
    return parts.join(QStringLiteral(" \u00b7 "));
}

QString markTooltip(const IngestReport &report, int fileIndex, const QString &destinationId) {
    QStringList lines;
    // An id the report has no name for adds no line, and the tooltip then begins with the outcome.
    for (const auto &[id, name] : report.names())
        if (id == destinationId) {
            lines << name;
            break;
        }
    lines << label(report.outcome(fileIndex, destinationId));
    const auto item = report.saved().items.constFind({fileIndex, destinationId});
    if (item != report.saved().items.cend()) {
        if (item->writtenPath)
            lines << *item->writtenPath;
        // Both sides are optionals: an id equal to the path would only repeat the line above, but
        // one without any written path is still shown.
        if (item->remote && item->remote != item->writtenPath)
            lines << QStringLiteral("id ") + *item->remote;
        if (item->error)
            lines << *item->error;
    }
    return lines.join(QLatin1Char('\n'));
}

bool filterOn(std::optional<bool> chosen, const IngestReport &report) {
    return chosen.value_or(!report.safeToFormat());
}

bool notVerified(const IngestReport &report, int fileIndex) {
    for (const auto &[id, name] : report.names())
        if (!checked(report.outcome(fileIndex, id)))
            return true;
    return false;
}

QList<int> notVerifiedFiles(const IngestReport &report) {
    // One pass over the items rather than a lookup per file and destination: the
    // copies verified or identical at a destination of the report, per file.
    const SavedIngest &saved = report.saved();
    QSet<QString> ids;
    for (const auto &[id, name] : report.names())
        ids.insert(id);
    // One counter per file, compared below with the number of destinations. With two destinations,
    // a file verified at one and failed at the other ends at 1 and is listed; one checked at both
    // ends at 2 and is not. A file without any item stays at 0 and is listed too.
    std::vector<int> checkedCopies(std::size_t(saved.files.size()), 0);
    for (auto it = saved.items.cbegin(); it != saved.items.cend(); ++it) {
        const int idx = it.key().first;
        // The index goes straight into the vector, so it has to be in range. An item of a
        // destination the report doesn't name must not count, or it could make up for an unchecked
        // copy at one that is named.
        if (idx < 0 || idx >= int(checkedCopies.size()) || !ids.contains(it.key().second))
            continue;
        if (checked(outcomeOf(&it.value())))
            ++checkedCopies[std::size_t(idx)];
    }
    QList<int> out;
    // Going by file index keeps the result in file order, whatever order the items came in. A
    // report without destinations lists nothing, as 0 is not less than 0; notVerified answers the
    // same.
    for (int i = 0; i < int(checkedCopies.size()); ++i)
        if (checkedCopies[std::size_t(i)] < ids.size())
            out.append(i);
    return out;
}

std::optional<Timestamp> lastChecked(const IngestReport &report) {
    std::optional<Timestamp> latest;
    for (const IngestItemRecord &item : report.saved().items)
        if (item.verifiedAt && (!latest || *item.verifiedAt > *latest))
            latest = item.verifiedAt;
    return latest;
}

QString bottomStatus(const std::optional<IngestState> &state, const IngestReport &report,
                     std::optional<Timestamp> checkedAt) {
    // A running re-check comes before the job's own state, so its progress shows even where the
    // line would otherwise be empty.
    if (state && state->recheck)
        return QStringLiteral("Checking copies \u00b7 %1 of %2")
            .arg(formatCount(state->recheck->first), formatCount(state->recheck->second));
    if (!report.saved().record.finishedAt)
        return {};
    return QStringLiteral("Last checked ") + (checkedAt ? dateText(*checkedAt) : QStringLiteral("never"));
}

QString reverifyMessage(const ReverifyResult &result) {
    const qsizetype n = result.problems.size();
    // Any problem takes over the whole message, and the matching, unchecked and unreachable copies
    // go unmentioned. Without problems, 12 matching and 2 unchecked read "All 12 copies still
    // match · 2 can’t be read back", followed by each unreachable reason.
    if (n >= 1)
        return QString::number(n) + (n == 1 ? QStringLiteral(" copy has") : QStringLiteral(" copies have")) +
               QStringLiteral(" changed or gone \u2014 Retry failed rewrites them");
    QString text = QStringLiteral("All ") + formatCount(result.ok) + QStringLiteral(" copies still match");
    if (result.unchecked >= 1)
        text += QStringLiteral(" \u00b7 ") + QString::number(result.unchecked) + QStringLiteral(" can\u2019t be read back");
    for (const QString &why : result.unreachable)
        text += QStringLiteral(" \u00b7 ") + why;
    return text;
}

} // namespace reportview

// ---- IngestReportRows ----

void IngestReportRows::setReport(std::shared_ptr<const IngestReport> report, bool filter) {
    // Worked out in a statement of its own, before the pointer is moved: inside the call below,
    // the order in which the arguments are evaluated would not be fixed.
    QList<int> notVerified = report ? reportview::notVerifiedFiles(*report) : QList<int>();
    setReport(std::move(report), filter, std::move(notVerified));
}

void IngestReportRows::setReport(std::shared_ptr<const IngestReport> report, bool filter, QList<int> notVerified) {
    beginResetModel();
    m_report = std::move(report);
    m_filter = filter;
    m_all.clear();
    // The list has to belong to this very report, which is not checked here; data() uses its
    // numbers as file indexes. Without a report it is dropped, so no old index stays behind.
    m_notVerified = m_report ? std::move(notVerified) : QList<int>();
    if (m_report) {
        const int n = int(m_report->saved().files.size());
        m_all.reserve(n);
        for (int i = 0; i < n; ++i)
            m_all.append(i);
    }
    endResetModel();
}

void IngestReportRows::setFilter(bool on) {
    if (on == m_filter)
        return;
    // With no report there are no rows to announce, but the choice is still kept.
    if (!m_report) {
        m_filter = on;
        return;
    }
    // The file rows go and the new ones come; the rows above keep their places (and
    // the widgets set on them).
    const int first = filesHeaderRow() + 1;
    // Counted under the old filter, so it must come before m_filter changes. It is at least 1, as
    // an empty list still has its noFiles row, so the removed range is never empty.
    const int before = fileRows();
    beginRemoveRows({}, first, first + before - 1);
    // Between the two steps the list has no file rows at all.
    m_filter = on;
    // Views may ask for rowCount while endRemoveRows runs; it must then be short by exactly the
    // rows announced as removed, not already include those of the new filter.
    m_between = true;
    endRemoveRows();
    m_between = false;
    beginInsertRows({}, first, first + fileRows() - 1);
    endInsertRows();
}

const QList<int> &IngestReportRows::shownFiles() const { return m_filter ? m_notVerified : m_all; }

int IngestReportRows::fileRows() const {
    if (m_between)
        return 0;
    return shownFiles().isEmpty() ? 1 : int(shownFiles().size());
}

int IngestReportRows::filesHeaderRow() const {
    if (!m_report)
        return -1;
    const qsizetype failures = m_report->failures().size();
    // With 2 failures and 3 destinations: 1 + 2 rows of failures, the destinations' header and 3
    // destinations put the files' header at row 7. Without failures their header goes too, and it
    // moves up to row 4.
    return int((failures ? 1 + failures : 0) + 1 + m_report->summaries().size());
}

int IngestReportRows::destinationRow(int index) const {
    if (!m_report)
        return -1;
    const qsizetype failures = m_report->failures().size();
    return int((failures ? 1 + failures : 0) + 1 + index);
}

int IngestReportRows::rowCount(const QModelIndex &parent) const {
    if (parent.isValid() || !m_report)
        return 0;
    return filesHeaderRow() + 1 + fileRows() + 1;
}

// Walks down the sections, taking each one's length off r until r falls inside one. With 2
// failures and 3 destinations, row 5 becomes 2 after the failures' 3 rows, which is destination 1,
// the same row destinationRow(1) gives. A row out of range yields the default Row, of kind end.
IngestReportRows::Row IngestReportRows::row(int r) const {
    if (!m_report || r < 0 || r >= rowCount())
        return {};
    const int failures = int(m_report->failures().size());
    if (failures > 0) {
        if (r == 0)
            return {Kind::failuresHeader, -1};
        if (r <= failures)
            return {Kind::failure, r - 1};
        r -= failures + 1;
    }
    const int destinations = int(m_report->summaries().size());
    if (r == 0)
        return {Kind::destinationsHeader, -1};
    if (r <= destinations)
        return {Kind::destination, r - 1};
    r -= destinations + 1;
    if (r == 0)
        return {Kind::filesHeader, -1};
    r -= 1;
    const QList<int> &shown = shownFiles();
    if (shown.isEmpty())
        return r == 0 ? Row{Kind::noFiles, -1} : Row{Kind::end, -1};
    // The index handed out is the file's place in the report, not its place among the shown rows,
    // so it stays right under the filter.
    if (r < shown.size())
        return {Kind::file, shown[r]};
    return {Kind::end, -1};
}

QVariant IngestReportRows::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || !m_report)
        return {};
    const Row r = row(index.row());
    if (role == KindRole)
        return int(r.kind);
    if (role == IndexRole)
        return r.index;
    const IngestReport &report = *m_report;
    if (role == Qt::DisplayRole) {
        switch (r.kind) {
        case Kind::failuresHeader: return QStringLiteral("Failures \u00b7 ") + formatCount(report.failures().size());
        case Kind::failure: return report.failures().at(r.index).file;
        case Kind::destinationsHeader: return QStringLiteral("Destinations");
        case Kind::destination: return report.summaries().at(r.index).name;
        case Kind::filesHeader: return QStringLiteral("Files");
        case Kind::file: return report.saved().files.at(r.index).path;
        case Kind::noFiles: return reportview::kAllVerified;
        case Kind::end: return QString();
        }
    }
    if (role == SubtitleRole) {
        switch (r.kind) {
        case Kind::failure: {
            const ReportFailure &f = report.failures().at(r.index);
            return f.destination + QStringLiteral(" \u00b7 ") + f.why;
        }
        case Kind::destination: return reportview::destinationLine(report.summaries().at(r.index));
        case Kind::file: return reportview::fileDetail(report, r.index);
        default: return QString();
        }
    }
    return {};
}

} // namespace mv
