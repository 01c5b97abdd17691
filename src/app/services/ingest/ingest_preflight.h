#pragma once

// Before an ingest: the selection turned into the list of files (`collectFiles`), and
// every destination checked for whether it can be reached or written and has room
// (`preflight`).

#include "app/services/explorer/explorer_backend.h"
#include "app/services/ingest/folder_transport.h"
#include "app/services/ingest/ingest_engine.h"
#include "app/services/ingest/ingest_models.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <optional>

namespace mv::ingest {

enum class CheckLevel { ok, warning, blocked };

struct DestinationCheck {
    DestinationPlan plan;
    CheckLevel level = CheckLevel::ok;
    QString message;
};

struct PreflightReport {
    int files = 0;
    qint64 bytes = 0; // unknown sizes count 0
    QList<DestinationCheck> checks; // one per plan, in plan order
    // Without a folder plan every file waits in the spool before its upload: a warning
    // when the spool's disk has less free than the ingest plus the spool's margin.
    std::optional<DestinationCheck> spool;

    bool blocked() const;
};

// The files of the selected entries, depth first in listing order, one listing at a
// time. Folder names become safe relDir parts ("item" when nothing is left); file
// names stay as given. A listing error fails the collection.
QCoro::Task<QList<IngestFile>> collectFiles(ExplorerBackend &backend, QList<ExplorerEntry> entries);

struct PreflightOptions {
    TransportFactory transports = IngestEngine::defaultTransport; // for plans without a folder
    QString spoolRoot = IngestEngine::defaultSpool();
    qint64 spoolMargin = qint64(1) << 30;
    MountRoots mountRoots;
};

// Checks every plan at once; each check closes its own transports before it answers.
// Destinations that cannot be reached or written are blocked; the pre-check fails
// only when a folder's existence cannot be learned.
QCoro::Task<PreflightReport> preflight(QList<IngestFile> files, QList<DestinationPlan> plans,
                                       PreflightOptions options = {});

// "<free> free, <need> needed" with its level: blocked below the need, a warning below
// 105 % of it; unknown free space is ok with `unknownText`.
DestinationCheck spaceRule(DestinationPlan plan, std::optional<qint64> free, qint64 need, const QString &unknownText);

} // namespace mv::ingest
