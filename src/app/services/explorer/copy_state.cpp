/*
 * Computes what a copy bar shows from one snapshot of a run: the headline, the line below it and
 * the filled fraction. The phase flags decide the answer, and they are tested in a fixed order, so
 * a finished run is described by its outcome whatever the other flags still say. A new snapshot is
 * made by copying the old one and overwriting the fields a change carries, so a snapshot already
 * handed out stays as it was.
 */
#include "app/services/explorer/copy_state.h"

#include <algorithm>

namespace mv {

namespace {

QString files(int count) { return count == 1 ? QStringLiteral("file") : QStringLiteral("files"); }

QString number(std::int64_t n) { return QString::number(n); }

// The last part of a folder path ("/" for the root itself).
QString lastComponent(const QString &path) {
    // "/media/usb//" gives "usb". The loop stops at one character, so "/" is kept and returned
    // whole below.
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    if (slash < 0 || trimmed.size() == 1)
        return trimmed;
    return trimmed.mid(slash + 1);
}

} // namespace

QString destinationLabel(const CopyDestination &destination) {
    if (const auto *folder = std::get_if<FolderDestination>(&destination))
        return folder->path;
    if (const auto *peer = std::get_if<PeerDestination>(&destination))
        return peer->peer.name;
    return QStringLiteral("AirDrop");
}

DestinationAuthRequired::DestinationAuthRequired(const QString &peerName)
    : std::runtime_error(
          (peerName + QStringLiteral(" needs its receive password \u2014 open it in Devices and sign in first"))
              .toStdString()),
      m_peerName(peerName) {}

QString DestinationAuthRequired::text() const { return QString::fromUtf8(what()); }

// An unset field means "unchanged", so a change cannot clear `current` back to none, only replace
// its text.
CopyState CopyState::copyWith(const Change &change) const {
    CopyState next = *this;
    if (change.bytesDone)
        next.bytesDone = *change.bytesDone;
    if (change.bytesTotal)
        next.bytesTotal = *change.bytesTotal;
    if (change.cancelled)
        next.cancelled = *change.cancelled;
    if (change.current)
        next.current = *change.current;
    if (change.errors)
        next.errors = *change.errors;
    if (change.failed)
        next.failed = *change.failed;
    if (change.filesDone)
        next.filesDone = *change.filesDone;
    if (change.filesTotal)
        next.filesTotal = *change.filesTotal;
    if (change.finished)
        next.finished = *change.finished;
    if (change.handoff)
        next.handoff = *change.handoff;
    if (change.preparing)
        next.preparing = *change.preparing;
    return next;
}

QString CopyState::headline() const {
    // Texts are joined, not formatted: a name holding "%1" must stay as it is.
    const QString dot = QStringLiteral(" \u00b7 ");
    if (finished) {
        // Cancellation is tested before failures: with 3 of 10 copied, 1 failed and a cancel, the
        // text is "Cancelled · 3 of 10 copied", and the failure shows only through `errors`.
        if (cancelled) {
            if (airDrop)
                return QStringLiteral("Cancelled") + dot + QStringLiteral("nothing sent");
            return QStringLiteral("Cancelled") + dot + number(filesDone) + QStringLiteral(" of ") +
                   number(filesTotal) + QStringLiteral(" copied");
        }
        if (failed > 0) {
            if (airDrop)
                return QStringLiteral("Not sent") + dot + number(failed) + QStringLiteral(" of ") + number(filesTotal);
            return number(filesDone) + QStringLiteral(" copied") + dot + number(failed) + QStringLiteral(" failed");
        }
        if (airDrop)
            return number(filesDone) + QLatin1Char(' ') + files(filesDone) + QStringLiteral(" sent over AirDrop");
        // Only folder destinations carry a path, of which the last part is enough here; the
        // footnote gives it in full.
        const QString target = path ? lastComponent(*path) : destination;
        return number(filesDone) + QLatin1Char(' ') + files(filesDone) + QStringLiteral(" copied from ") + source +
               QStringLiteral(" to ") + target;
    }
    if (preparing)
        return QStringLiteral("Finding files on ") + source + QStringLiteral("\u2026");
    if (handoff && airDrop)
        return QStringLiteral("Sending ") + number(filesTotal) + QLatin1Char(' ') + files(filesTotal) +
               QStringLiteral(" over AirDrop") + dot + QStringLiteral("pick the iPhone in the AirDrop window");
    // While the last file lands the count must not run past the total.
    const int k = std::min(filesDone + failed + 1, std::max(filesTotal, 1));
    // With 5 files, 3 done and 1 failed, k is 5; once the fifth is done as well, the sum is 6 and
    // the cap keeps it at 5.
    QString text = (airDrop ? QStringLiteral("Preparing ") : QStringLiteral("Copying ")) + number(k) +
                   QStringLiteral(" of ") + number(filesTotal);
    if (current)
        text += dot + *current;
    return text;
}

std::optional<QString> CopyState::footnote() const {
    if (!errors.isEmpty())
        return errors.first();
    if (airDrop)
        return std::nullopt;
    return path ? *path : destination;
}

std::optional<double> CopyState::fraction() const {
    if (preparing || handoff)
        return std::nullopt;
    // The copier counts a file of unknown size as 0 in the total but adds its real length once
    // copied. With sizes 100 and unknown (in fact 50), that ends at 150 of 100, which the clamp
    // turns into 1.0. With no size known the total is 0 and the files are counted instead.
    if (bytesTotal > 0)
        return std::clamp(double(bytesDone) / double(bytesTotal), 0.0, 1.0);
    if (filesTotal > 0)
        return std::clamp(double(filesDone) / double(filesTotal), 0.0, 1.0);
    return std::nullopt;
}

} // namespace mv
