/*
 * Decides whether a source may be ejected while an ingest or a copy runs, and names the call that
 * ejects it. The ingest's hold comes from a reader kept in one shared slot, and an empty slot
 * reads as no hold.
 */
#include "app/state/eject_rule.h"

namespace mv {

bool ingestNeedsSource(const std::optional<IngestHold> &ingest, const QString &sourceId) {
    return ingest && ingest->busy && ingest->sourceId == sourceId && !ingest->allRead;
}

bool ejectAllowed(const QString &sourceId, const std::optional<IngestHold> &ingest, bool copyRunning) {
    return !copyRunning && !ingestNeedsSource(ingest, sourceId);
}

EjectCall ejectCallFor(const ExplorerSource &source) {
    if (source.kind == SourceKind::camera)
        return {QStringLiteral("camera.eject"), QStringLiteral("id"), source.id.mid(4)};
    // Drops the four-character id prefix: "vol:/Volumes/A" gives "/Volumes/A".
    return {QStringLiteral("volume.eject"), QStringLiteral("path"), source.id.mid(4)};
}

IngestHoldReader &ingestHoldSlot() {
    static IngestHoldReader reader;
    return reader;
}

std::optional<IngestHold> readIngestHold(ProviderContainer &container) {
    if (const IngestHoldReader &reader = ingestHoldSlot())
        return reader(container);
    return std::nullopt;
}

} // namespace mv
