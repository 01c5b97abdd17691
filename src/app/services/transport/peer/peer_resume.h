#pragma once

#include <QString>

#include <optional>

namespace mv {

// The resume token of an upload to another device: which upload id the receiver
// keeps the partial under, and the size of the file it belongs to.
struct PeerResume {
    QString id;
    qint64 size = 0;

    // Compact JSON: {"peer":1,"id":…,"size":…}.
    QString toToken() const;
    // None for anything that is not this kind's token: no token, not JSON, another
    // kind's, wrong types, a negative size or an id the receiver would refuse.
    static std::optional<PeerResume> fromToken(const std::optional<QString> &token);
};

// An upload id as receivers take it: 8 to 64 ASCII letters, digits and "-".
bool isUploadId(const QString &id);

} // namespace mv
