#pragma once

// Whether a source may be ejected now, and what the host is asked to do it.

#include "app/core/providers.h"
#include "app/services/explorer/explorer_source.h"

#include <QString>

#include <functional>
#include <optional>

namespace mv {

// What an ingest tells about the source it reads.
struct IngestHold {
    QString sourceId;
    // It has a message, re-check progress, or progress that has not finished.
    bool busy = false;
    // Its progress says every file has been read off the source.
    bool allRead = false;
};

// Whether the ingest still needs `sourceId`: busy on that source and not all read.
bool ingestNeedsSource(const std::optional<IngestHold> &ingest, const QString &sourceId);

// A copy that has not finished (from whatever source) or an ingest that still
// reads from the source refuses the eject.
bool ejectAllowed(const QString &sourceId, const std::optional<IngestHold> &ingest, bool copyRunning);

// The host call that ejects a source: "camera.eject" {id} for a camera, else
// "volume.eject" {path}; the value is the id without its four-letter prefix.
struct EjectCall {
    QString method;
    QString key;
    QString value;
    friend bool operator==(const EjectCall &, const EjectCall &) = default;
};
EjectCall ejectCallFor(const ExplorerSource &source);

// What the ingest controller's state tells about the source it reads.
struct IngestState;
std::optional<IngestHold> holdOf(const std::optional<IngestState> &state);

// Where the Devices tab reads the ingest's hold on a source from: the slot when
// filled (a test's), else the ingest controller, when one exists.
using IngestHoldReader = std::function<std::optional<IngestHold>(ProviderContainer &)>;
IngestHoldReader &ingestHoldSlot();
std::optional<IngestHold> readIngestHold(ProviderContainer &container);

inline constexpr char16_t kEjectRefused[] = u"Wait until everything is read off it, or stop the copy first.";

} // namespace mv
