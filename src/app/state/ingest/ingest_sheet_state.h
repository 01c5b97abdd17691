#pragma once

// The ingest dialog's form without its widgets: the destinations offered and ticked,
// the layout, verification, the conflict rule and the root folder; the plans it makes,
// the preview of where a file lands, the main button's state, and the preferences it
// reads and writes. Every user change goes through one of the change methods, which
// drops the last pre-check and counts a new generation, so a check that was running
// during a change can tell its report is stale.

#include "app/data/models/transfer_target.h"
#include "app/services/explorer/explorer_entry.h"
#include "app/services/explorer/explorer_source.h"
#include "app/services/ingest/ingest_models.h"
#include "app/services/ingest/ingest_preflight.h"
#include "app/state/ingest/ingest_controller.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace mv {

// One choice of "Folders at each destination".
struct IngestLayout {
    QString key;
    QString label;
    // The template handed to the ingest; none for "keep" and "dest".
    std::optional<QString> pattern;
};

// "keep", "None", "Date", "Month", "Device", "Type", "dest", in the order shown.
const QList<IngestLayout> &ingestLayouts();
// The layout of `key`; none for an unknown key.
std::optional<IngestLayout> ingestLayout(const QString &key);

// "Reads … once and writes a copy …": the one entry's name, else "<n> items".
QString ingestIntroText(const QList<ExplorerEntry> &entries, const QString &sourceName);
// "yyyy-MM-dd <source name>", the day taken as given (the caller passes today in local time).
QString ingestDefaultRoot(QDate day, const QString &sourceName);
// The id a folder on this computer has among the destinations.
QString ingestFolderId(const QString &path);

// The preference keys, and what they hold when read.
namespace ingest_prefs {
inline const QString folders = QStringLiteral("ingest_folders");
inline const QString destinations = QStringLiteral("ingest_destinations");
inline const QString conflict = QStringLiteral("ingest_conflict");
inline const QString layout = QStringLiteral("ingest_layout");
inline const QString verify = QStringLiteral("ingest_verify");
inline const QString sizeOnly = QStringLiteral("ingest_size_only");
} // namespace ingest_prefs

struct IngestStoredChoices {
    std::optional<QStringList> folders{};
    std::optional<QStringList> destinations{};
    std::optional<QString> conflict{};
    std::optional<QString> layout{};
    std::optional<bool> verify{};
    std::optional<QStringList> sizeOnly{};
};

// What the main button does and says.
struct IngestMainButton {
    enum class Action { check, start };
    Action action = Action::check;
    QString label;     // "Check destinations", "Check again", "Start · <n> files"
    bool busy = false; // a check runs: a progress ring stands in for the label
    bool enabled = false;
    // Why Start is held back: the busy line (warning) or the not-connected line (danger).
    std::optional<QString> warning;
    std::optional<QString> danger;
};

class IngestSheetState {
public:
    QStringList folders; // newest added first
    QSet<QString> selected;
    ingest::ConflictRule conflict = ingest::ConflictRule::rename;
    QString layout = QStringLiteral("keep");
    bool verify = true;
    QSet<QString> sizeOnly;
    QString root;
    std::optional<QList<ingest::IngestFile>> files;
    std::optional<ingest::PreflightReport> report;
    bool checking = false;
    std::optional<QString> error;

    // Counts every change; a check remembers the value it started at.
    quint64 generation() const { return m_generation; }

    // The changes a user makes. Each drops the report.
    void setTicked(const QString &id, bool ticked);
    void setSizeOnly(const QString &id, bool on);
    void setLayout(const QString &key);
    void setVerify(bool on);
    void setConflict(ingest::ConflictRule rule);
    // Put first and ticked; a listed folder is ticked and keeps its place.
    void addFolder(const QString &path);
    // Dropped from the list and unticked; its size-only mark stays.
    void removeFolder(const QString &path);
    void setRoot(const QString &text);
    // The saved destinations changed elsewhere (added, edited, removed).
    void destinationsChanged();

    // The stored choices, each only where the user has not changed that field yet.
    void restore(const IngestStoredChoices &stored);
    // What Start stores.
    IngestStoredChoices remembered() const;

    // A check that started at `generation` ended: kept only when nothing changed since.
    bool acceptReport(quint64 startedAt, ingest::PreflightReport result);

    // The plans for the ticked destinations: folders first in list order, then saved
    // destinations in `targets` order. Ticked ids naming nothing listed give none.
    QList<ingest::DestinationPlan> plans(const QList<TransferTarget> &targets) const;

    // Where the sample file lands below each destination: root, folders and name as the
    // lanes write them.
    QString layoutPreview(const QList<ExplorerEntry> &entries, const ExplorerSource &source,
                          const QDateTime &now) const;

    // What Start hands the controller for the resolved `plans`; none until the files
    // were collected. "keep" keeps the structure; "keep" and "dest" pass no layout.
    std::optional<IngestStartRequest> startRequest(QList<ingest::DestinationPlan> plans,
                                                   const ExplorerSource &source) const;

    // `busy`: another ingest or re-check runs; `source`: the dialog's source looked up
    // among the live ones (none when gone).
    IngestMainButton mainButton(const QList<TransferTarget> &targets, bool busy,
                                const std::optional<ExplorerSource> &source, const QString &sourceName) const;

    // "Couldn’t read <source>: <error>".
    static QString readError(const QString &sourceName, const QString &error);
    // A live source Start can read from: connected, with a backend and no note.
    static bool readable(const std::optional<ExplorerSource> &source);

private:
    void changed();

    quint64 m_generation = 0;
    struct Touched {
        bool folders = false, selected = false, conflict = false, layout = false, verify = false,
             sizeOnly = false;
    } m_touched;
};

} // namespace mv
