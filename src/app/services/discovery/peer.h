#pragma once

#include "clock/timestamp.h"

#include <QList>
#include <QMetaType>
#include <QString>

namespace mv {

// Another running instance found on the network.
struct Peer {
    QString id;       // its peer id
    QString name;     // its device name
    QString platform; // its platform text
    QString host;     // its IPv4 address, dotted
    int port = 0;     // its receive server's port
    bool passwordRequired = false;
    Timestamp lastSeen;

    friend bool operator==(const Peer &, const Peer &) = default;
};

} // namespace mv

Q_DECLARE_METATYPE(mv::Peer)
