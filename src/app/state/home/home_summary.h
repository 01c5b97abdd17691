#pragma once

// What the Home screen says, worked out from the providers' values: the greeting,
// the source it points at with its texts, and the four glance cards. The screen only
// renders these.

#include "app/core/providers.h"
#include "app/data/db/sql.h"
#include "app/data/models/transfer_target.h"
#include "app/services/explorer/explorer_source.h"
#include "app/state/receive/server_controller.h"

#include <QList>
#include <QString>
#include <QTime>

#include <array>
#include <optional>

namespace mv {

// "Working late" (0–4 h), "Good morning" (5–11), "Good afternoon" (12–17), "Good evening".
QString greeting(QTime localTime);

// The most relevant source: the first camera, else the first card (a volume whose
// detail begins with "Card"), else the first ejectable volume other than the home
// folder, else the first peer. Servers and Wi-Fi-only phones are never chosen.
std::optional<ExplorerSource> chooseSource(const QList<ExplorerSource> &sources);

// The status column's texts: a title, the line under it, and the link line's bold
// word and the rest of it.
struct StatusTexts {
    QString title;
    QString secondLine;
    QString linkWord;
    QString linkRest;
    friend bool operator==(const StatusTexts &, const StatusTexts &) = default;
};
StatusTexts statusTexts(const std::optional<ExplorerSource> &source);

// One glance card's changing part.
struct GlanceCard {
    QString figure;
    QString caption;
    bool live = false;
    friend bool operator==(const GlanceCard &, const GlanceCard &) = default;
};
enum class GlanceKind { devices, routes, receive, lastTransfer };
// The cards in the order of GlanceKind. History that is loading or failed counts as none.
std::array<GlanceCard, 4> glanceCards(const QList<ExplorerSource> &sources, const QList<TransferTarget> &targets,
                                      const ServerState &server, const AsyncValue<QList<sql::Row>> &history);

} // namespace mv
