#pragma once

// What the report page of one ingest shows, worked out from the report alone: the
// header's texts and facts, the line of each destination and file, the mark's
// tooltip, the bottom status, the messages of its actions; and the rows below the
// header as a list model, the file rows filtered once per report and filter.

#include "app/services/ingest/ingest_report.h"
#include "app/services/ingest/ingest_reverify.h"
#include "app/state/ingest/ingest_controller.h"

#include <QAbstractListModel>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace mv {

namespace reportview {

// "1 Jun 2025, 10:05": local time, English month names whatever the locale.
QString dateText(Timestamp t);
// "<source> 2025-06-01 1005 report": the exported files' name without extension; the
// source's name made one safe path segment.
QString exportBaseName(const ingest::IngestReport &report);
QString savedMessage(const QString &baseName);
QString saveFailedMessage(const QString &error);

enum class HeadIcon { safe, failed, box };
HeadIcon headIcon(const ingest::IngestReport &report);
// "Safe to format <source>", else the report's status.
QString headTitle(const ingest::IngestReport &report);
QString kicker(const ingest::IngestReport &report);
QString explanation(const ingest::IngestReport &report);

struct Fact {
    QString label;
    QString value;
    friend bool operator==(const Fact &, const Fact &) = default;
};
QList<Fact> facts(const ingest::IngestReport &report);

// The re-check interval is offered for a finished job that verified its copies.
bool offersRecheck(const ingest::IngestReport &report);
struct RecheckChoice {
    QString label;
    std::optional<int> days;
};
const QList<RecheckChoice> &recheckChoices();
// The choice showing `days`; an interval not among them shows as the nearest longer
// one (or the longest).
int recheckIndex(std::optional<int> days);

// "12 verified · 3 size only · 1 failed · 4.2 GB written".
QString destinationLine(const ingest::DestinationSummary &summary);
enum class DestinationIcon { failed, verified, box };
DestinationIcon destinationIcon(const ingest::DestinationSummary &summary, int files);

// "1.2 MB · b3 0123456789abcdef…", with " (from download)" when the digest was taken
// from the landed copy.
QString fileDetail(const ingest::IngestReport &report, int fileIndex);
// One line each: the destination, the outcome, the path written, the remote id, the error.
QString markTooltip(const ingest::IngestReport &report, int fileIndex, const QString &destinationId);

// Whether the filter is on: the user's choice, else on for a report not safe to format.
bool filterOn(std::optional<bool> chosen, const ingest::IngestReport &report);
// A file with a destination where it is neither verified nor identical.
bool notVerified(const ingest::IngestReport &report, int fileIndex);
// The files notVerified holds for, in order.
QList<int> notVerifiedFiles(const ingest::IngestReport &report);

// The latest check time over every item of the job, none when nothing was checked.
std::optional<Timestamp> lastChecked(const ingest::IngestReport &report);
// "Checking copies · 1 of 6" while a re-check runs; empty for a job not finished;
// else "Last checked <date>" or "Last checked never".
QString bottomStatus(const std::optional<IngestState> &state, const ingest::IngestReport &report,
                     std::optional<Timestamp> lastChecked);

// What Verify again tells when it ends.
QString reverifyMessage(const ingest::ReverifyResult &result);

inline const QString kNoJob = QStringLiteral("This job no longer exists.");
inline const QString kAllVerified = QStringLiteral("Every file is verified at every destination.");
inline const QString kFilterLabel = QStringLiteral("Not verified only");
inline const QString kRetryDestinationTip = QStringLiteral("Try the failed files again, to this destination only");

} // namespace reportview

// The report page's rows under its header: the failures (with their header) when
// there are any, the destinations, the files' header, the files shown (or the line
// saying none is left by the filter) and the space at the end.
class IngestReportRows : public QAbstractListModel {
    Q_OBJECT
public:
    enum class Kind { failuresHeader, failure, destinationsHeader, destination, filesHeader, file, noFiles, end };
    struct Row {
        Kind kind = Kind::end;
        int index = -1; // of the failure, the destination summary or the file
    };
    enum Role {
        KindRole = Qt::UserRole + 1, // int, Kind
        IndexRole,                   // int
        SubtitleRole,                // QString
    };

    using QAbstractListModel::QAbstractListModel;

    // A new report (none: no rows) with the filter as given.
    void setReport(std::shared_ptr<const ingest::IngestReport> report, bool filter);
    // The same with reportview::notVerifiedFiles of the report worked out already (on
    // a worker: a big job takes a while).
    void setReport(std::shared_ptr<const ingest::IngestReport> report, bool filter, QList<int> notVerified);
    // Only the file rows change.
    void setFilter(bool on);
    bool filter() const { return m_filter; }
    const ingest::IngestReport *report() const { return m_report.get(); }

    int rowCount(const QModelIndex &parent = {}) const override;
    // Display: a header's text, a failure's file, a destination's name, a file's path.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Row row(int row) const;
    // The row of the files' header.
    int filesHeaderRow() const;
    // The row of destination summary `index`.
    int destinationRow(int index) const;
    // The file indexes shown, in order.
    const QList<int> &shownFiles() const;

private:
    int fileRows() const;
    std::shared_ptr<const ingest::IngestReport> m_report;
    bool m_filter = false;
    bool m_between = false;
    QList<int> m_all;
    QList<int> m_notVerified;
};

} // namespace mv
