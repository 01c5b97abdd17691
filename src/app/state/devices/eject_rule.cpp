/*
 * Decides whether a source may be ejected and builds the host call that does it. The facts come
 * from readIngestHold, which reduces the ingest controller's state through holdOf to one
 * IngestHold; ejectAllowed then weighs that snapshot against the source's id.
 */
#include "app/state/devices/eject_rule.h"

#include "app/state/ingest/ingest_controller.h"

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
    return {QStringLiteral("volume.eject"), QStringLiteral("path"), source.id.mid(4)};
}

IngestHoldReader &ingestHoldSlot() {
    // One slot for the whole process, handed out by reference, so assigning to the call's result
    // fills it. Left empty, the std::function tests false and readIngestHold goes on to the
    // controller.
    static IngestHoldReader reader;
    return reader;
}

std::optional<IngestHold> holdOf(const std::optional<IngestState> &state) {
    if (!state || !state->sourceId)
        return std::nullopt;
    const bool running = state->progress && !state->progress->finished;
    return IngestHold{*state->sourceId, state->message.has_value() || state->recheck.has_value() || running,
                      state->progress && state->progress->allRead};
}

std::optional<IngestHold> readIngestHold(ProviderContainer &container) {
    if (const IngestHoldReader &reader = ingestHoldSlot())
        return reader(container);
    // No controller made yet: no ingest has run in this container.
    if (!container.exists(&ingestProvider))
        return std::nullopt;
    return holdOf(container.read(ingestProvider).state());
}

} // namespace mv
