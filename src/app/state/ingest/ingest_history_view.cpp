/*
 * Turns stored ingest jobs into the rows of the history list and words the dialogs of the folder
 * check. The model takes its jobs through setJobs, builds one subtitle per job there, and
 * afterwards answers data() from those two parallel lists. The dialog texts are pure functions of
 * their arguments and share no state with the model.
 */
#include "app/state/ingest/ingest_history_view.h"

#include "app/core/format.h"
#include "app/state/ingest/ingest_report_view.h"

#include <QDir>

namespace mv {

using namespace ingest;

namespace historyview {

// A stored value that is not an array counts as no destinations.
int destinationCount(const IngestJobRecord &job) {
    return job.destinations.is_array() ? int(job.destinations.size()) : 0;
}

QString subtitle(const IngestJobRecord &job) {
    QStringList parts;
    parts << reportview::dateText(job.started);
    const int n = destinationCount(job);
    parts << QString::number(n) + (n == 1 ? QStringLiteral(" destination") : QStringLiteral(" destinations"));
    // Only exceptions are mentioned: a finished, verified job shows just its date and
    // destinations, while another status appears as stored.
    if (job.status != QLatin1StringView("finished"))
        parts << job.status;
    if (!job.verify)
        parts << QStringLiteral("not verified");
    return parts.join(QStringLiteral(" \u00b7 "));
}

QString noChecksums(const QString &folderName) {
    return QStringLiteral("There\u2019s no checksums.b3 in ") + folderName + QLatin1Char('.');
}

// cleanPath drops a trailing slash first, so "/Volumes/A/" gives "A" and not an empty name. For
// "/" nothing follows the slash and the path itself is returned.
QString folderName(const QString &folder) {
    QString path = QDir::cleanPath(folder);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString last = slash >= 0 ? path.mid(slash + 1) : path;
    return last.isEmpty() ? path : last;
}

QString progressTitle(const QString &folderName) { return QStringLiteral("Checking ") + folderName; }

QString progressText(int done, int total) {
    if (total == 0)
        return QStringLiteral("Reading\u2026");
    return formatCount(done) + QStringLiteral(" of ") + formatCount(total) + QStringLiteral(" files");
}

QString resultTitle(const FolderCheck *check) {
    return check && check->clean() ? QStringLiteral("Everything matches") : QStringLiteral("Check finished");
}

QString resultBody(const FolderCheck &check) {
    // The total is the sum of the three outcomes: 120 matching, 2 changed and 1 missing read "120
    // of 123". It uses the full list sizes, although the lists below are cut.
    const qsizetype all = check.ok + check.changed.size() + check.missing.size();
    QStringList paragraphs;
    paragraphs << formatCount(check.ok) + QStringLiteral(" of ") + formatCount(all) +
                      QStringLiteral(" files match their checksums.");
    if (!check.changed.isEmpty())
        paragraphs << (QStringList{QStringLiteral("Changed:")} + check.changed.mid(0, kListedAtMost)).join(QLatin1Char('\n'));
    if (!check.missing.isEmpty())
        paragraphs << (QStringList{QStringLiteral("Missing:")} + check.missing.mid(0, kListedAtMost)).join(QLatin1Char('\n'));
    return paragraphs.join(QStringLiteral("\n\n"));
}

QString errorBody(const QString &error) { return QStringLiteral("Couldn\u2019t check it: ") + error; }

} // namespace historyview

void IngestHistoryModel::setJobs(QList<IngestJobRecord> jobs) {
    // Both lists must change inside the reset and keep equal length and order, because data()
    // checks a row against m_jobs alone and then indexes m_subtitles with it.
    beginResetModel();
    m_jobs = std::move(jobs);
    m_subtitles.clear();
    m_subtitles.reserve(m_jobs.size());
    for (const IngestJobRecord &job : std::as_const(m_jobs))
        m_subtitles << historyview::subtitle(job);
    endResetModel();
}

int IngestHistoryModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_jobs.size()); }

QVariant IngestHistoryModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= m_jobs.size())
        return {};
    const IngestJobRecord &job = m_jobs.at(index.row());
    switch (role) {
    case Qt::DisplayRole: return job.sourceName;
    case SubtitleRole: return m_subtitles.at(index.row());
    case FinishedRole: return job.status == QLatin1StringView("finished");
    case JobIdRole: return job.id;
    default: return {};
    }
}

} // namespace mv
