#pragma once

#include "app/services/discovery/peer.h"
#include "app/services/platform/mac_system.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <variant>

namespace mv {

// A folder on this computer.
struct FolderDestination {
    QString path;
};

// Another instance, through its receive server.
struct PeerDestination {
    Peer peer;
    QString senderName; // this device's name, sent with every upload
    std::optional<QString> user;
    std::optional<QString> password;
};

// Nearby Apple devices; `send` hands the staged files over and answers the outcome
// of the AirDrop window (in practice MacSystem::airDropSend).
struct AirDropDestination {
    std::function<QCoro::Task<AirDropResult>(QStringList paths)> send;
};

using CopyDestination = std::variant<FolderDestination, PeerDestination, AirDropDestination>;

// How texts name the destination: the path, the peer's name, or "AirDrop".
QString destinationLabel(const CopyDestination &destination);

// A peer asked for its receive password.
class DestinationAuthRequired : public std::runtime_error {
public:
    explicit DestinationAuthRequired(const QString &peerName);

    const QString &peerName() const { return m_peerName; }
    // "<name> needs its receive password — open it in Devices and sign in first"
    QString text() const;

private:
    QString m_peerName;
};

// One snapshot of a copy run, for the copy bar; replaced whole, never changed.
struct CopyState {
    QString source;
    QString destination;
    std::optional<QString> path; // folder destinations only
    bool airDrop = false;
    bool preparing = false;
    bool handoff = false;
    int filesTotal = 0;
    int filesDone = 0;
    int failed = 0;
    std::int64_t bytesTotal = 0;
    std::int64_t bytesDone = 0;
    std::optional<QString> current;
    bool finished = false;
    bool cancelled = false;
    QStringList errors;

    // The fields `copyWith` may change; a field left out keeps its value.
    struct Change {
        std::optional<std::int64_t> bytesDone;
        std::optional<std::int64_t> bytesTotal;
        std::optional<bool> cancelled;
        std::optional<QString> current;
        std::optional<QStringList> errors;
        std::optional<int> failed;
        std::optional<int> filesDone;
        std::optional<int> filesTotal;
        std::optional<bool> finished;
        std::optional<bool> handoff;
        std::optional<bool> preparing;
    };
    CopyState copyWith(const Change &change) const;

    QString headline() const;
    // The first error; else the destination label, except for AirDrop (none).
    std::optional<QString> footnote() const;
    // Bytes done of the total, else files done of the total, 0..1; none while files
    // are found or handed to AirDrop.
    std::optional<double> fraction() const;

    friend bool operator==(const CopyState &, const CopyState &) = default;
};

} // namespace mv
