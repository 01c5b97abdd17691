/*
 * Keeps one process-wide pointer for each later service in a function-local static that starts
 * null and is handed out by reference, so the same call fills or reads a slot; nothing here
 * deletes a service.
 */
#include "app/services/service_interfaces.h"

namespace mv {

ReceiveServerApi *&receiveServerSlot() {
    static ReceiveServerApi *server = nullptr;
    return server;
}

PeerDiscoveryApi *&peerDiscoverySlot() {
    static PeerDiscoveryApi *discovery = nullptr;
    return discovery;
}

SavedDevicesApi *&savedDevicesSlot() {
    static SavedDevicesApi *saved = nullptr;
    return saved;
}

AutoTransferApi *&autoTransferSlot() {
    static AutoTransferApi *service = nullptr;
    return service;
}

BackgroundSchedulerApi *&backgroundSchedulerSlot() {
    static BackgroundSchedulerApi *scheduler = nullptr;
    return scheduler;
}

IngestRecheckApi *&ingestSlot() {
    static IngestRecheckApi *ingest = nullptr;
    return ingest;
}

} // namespace mv
