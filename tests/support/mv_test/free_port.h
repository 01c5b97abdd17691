#pragma once

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>

namespace mv::test {

// A TCP port nothing listens on now, for a server a test starts a moment later. It
// comes from below the range the kernel hands out to outgoing connections and to
// listens on port 0: a port taken from that range could be handed to a connection of
// a test running beside this one before our server opens it.
inline int freeListenPort() {
    constexpr int kFirst = 20000;
    constexpr int kEnd = 32000; // the kernel's own range starts at 32768 here
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int port = kFirst + int(QRandomGenerator::global()->bounded(kEnd - kFirst));
        QTcpServer probe;
        if (probe.listen(QHostAddress::AnyIPv4, quint16(port)))
            return port;
    }
    QTcpServer probe;
    probe.listen(QHostAddress::AnyIPv4, 0);
    return probe.serverPort();
}

} // namespace mv::test
