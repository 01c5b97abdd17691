#pragma once

// The list of past ingests and the texts of the folder check: each stored job as a
// row (its source, start, destinations and what set it apart), and what the check's
// dialogs say.

#include "app/services/ingest/ingest_models.h"
#include "app/services/ingest/ingest_reverify.h"

#include <QAbstractListModel>
#include <QList>
#include <QString>

namespace mv {

namespace historyview {

// "1 Jun 2025, 10:05 · 2 destinations · cancelled · not verified".
QString subtitle(const ingest::IngestJobRecord &job);
int destinationCount(const ingest::IngestJobRecord &job);

inline const QString kNoJobs = QStringLiteral("No ingests yet. Start one with Ingest\u2026 on any device.");

// The folder check.
inline const QString kPickTitle = QStringLiteral("Choose a folder with a checksums.b3");
// "There’s no checksums.b3 in <name>."
QString noChecksums(const QString &folderName);
// The last component of the folder's path ("/" for the root).
QString folderName(const QString &folder);
QString progressTitle(const QString &folderName);
// "<done> of <total> files", "Reading…" before the list is read.
QString progressText(int done, int total);
// "Everything matches" for a clean check, else "Check finished".
QString resultTitle(const ingest::FolderCheck *check);
// The counting sentence, then up to 50 changed and 50 missing paths.
QString resultBody(const ingest::FolderCheck &check);
QString errorBody(const QString &error);
inline constexpr int kListedAtMost = 50;
inline const QString kCancelled = QStringLiteral("Check cancelled");

} // namespace historyview

// Every stored job, newest first, as the history lists it.
class IngestHistoryModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        SubtitleRole = Qt::UserRole + 1, // QString
        FinishedRole,                    // bool
        JobIdRole,                       // QString
    };
    using QAbstractListModel::QAbstractListModel;

    void setJobs(QList<ingest::IngestJobRecord> jobs);
    const QList<ingest::IngestJobRecord> &jobs() const { return m_jobs; }
    int rowCount(const QModelIndex &parent = {}) const override;
    // Display: the source's name.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    QList<ingest::IngestJobRecord> m_jobs;
    QStringList m_subtitles;
};

} // namespace mv
