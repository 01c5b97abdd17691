#pragma once

// One stored ingest job seen as a report: what happened to every file at every
// destination, a summary per destination, the failures, one status word and whether
// the source may now be formatted. Exported as JSON ("murnavelle-ingest-report/1")
// and as a self-contained HTML page.
//
// A report is an immutable value: everything it answers is worked out once, when it
// is made.

#include "app/data/models/enum_names.h"
#include "app/data/models/json.h"
#include "app/services/ingest/ingest_models.h"

#include <QList>
#include <QMap>
#include <QString>

#include <array>
#include <chrono>
#include <optional>
#include <utility>

namespace mv::ingest {

// What happened to one file at one destination; the order is the order of columns and
// counts everywhere.
enum class Outcome { verified, identical, verifiedSize, copied, skipped, failed, pending };

// The text shown for an outcome ("Verified", "Identical, skipped", ...).
QString label(Outcome outcome);
// The outcome of an item record, or of no record (pending).
Outcome outcomeOf(const IngestItemRecord *item);

} // namespace mv::ingest

namespace mv {
template <> struct EnumNames<ingest::Outcome> {
    static constexpr std::array<const char *, 7> names{"verified", "identical", "verifiedSize", "copied",
                                                       "skipped",  "failed",    "pending"};
};
} // namespace mv

namespace mv::ingest {

struct DestinationSummary {
    QString id;
    QString name;
    std::array<int, 7> counts{}; // by outcome
    qint64 bytes = 0;            // sizes of the files done here

    int count(Outcome outcome) const { return counts[std::size_t(outcome)]; }
};

struct ReportFailure {
    QString file;
    QString destination;
    QString why;
    friend bool operator==(const ReportFailure &, const ReportFailure &) = default;
};

class IngestReport {
public:
    // `givenNames` maps destination ids to display names; a destination without one is
    // named by its folder, else its target id, else its id.
    IngestReport(SavedIngest saved, const QMap<QString, QString> &givenNames = {});

    const SavedIngest &saved() const { return m_saved; }
    // (destination id, display name), one per stored destination, in stored order.
    const QList<std::pair<QString, QString>> &names() const { return m_names; }

    Outcome outcome(int fileIndex, const QString &destinationId) const;
    const QList<DestinationSummary> &summaries() const { return m_summaries; }
    const QList<ReportFailure> &failures() const { return m_failures; }
    // Every file verified (or found identical) at every destination, and every file's
    // digest taken from the source's own bytes.
    bool safeToFormat() const { return m_safe; }
    const QString &status() const { return m_status; }
    qint64 bytes() const { return m_bytes; }
    std::optional<std::chrono::microseconds> duration() const;
    // Bytes per second; none without a duration of at least 1 ms.
    std::optional<double> throughput() const;

    Json toJson() const;
    // Two spaces per level; text that is not valid Unicode is written as U+FFFD.
    QByteArray toJsonString() const;
    QString toHtml() const;

private:
    SavedIngest m_saved;
    QList<std::pair<QString, QString>> m_names;
    QList<DestinationSummary> m_summaries;
    QList<ReportFailure> m_failures;
    bool m_safe = false;
    QString m_status;
    qint64 m_bytes = 0;
};

} // namespace mv::ingest
