/*
 * Writes and reads the small JSON token that lets a later upload carry on under the same id,
 * refusing on reading whatever would not make a usable PeerResume.
 */
#include "app/services/transport/peer/peer_resume.h"

#include "app/data/models/json.h"

namespace mv {

bool isUploadId(const QString &id) {
    if (id.size() < 8 || id.size() > 64)
        return false;
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
        if (!ok)
            return false;
    }
    return true;
}

QString PeerResume::toToken() const {
    Json token = Json::object();
    token["peer"] = 1;
    token["id"] = id.toStdString();
    token["size"] = size;
    return QString::fromStdString(token.dump());
}

std::optional<PeerResume> PeerResume::fromToken(const std::optional<QString> &token) {
    if (!token)
        return std::nullopt;
    // The `false` turns parse exceptions off; broken text gives a discarded value instead.
    const Json parsed = Json::parse(token->toStdString(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    const Json *peer = json::find(parsed, "peer");
    const Json *id = json::find(parsed, "id");
    const Json *size = json::find(parsed, "size");
    // The marker must be the integer 1: a missing one, 2 or even 1.0 is refused.
    if (!peer || !peer->is_number_integer() || peer->get<std::int64_t>() != 1)
        return std::nullopt;
    if (!id || !id->is_string() || !size || !size->is_number_integer())
        return std::nullopt;
    PeerResume resume{QString::fromStdString(id->get<std::string>()), size->get<std::int64_t>()};
    // The id is checked before it can go back into a request.
    if (resume.size < 0 || !isUploadId(resume.id))
        return std::nullopt;
    return resume;
}

} // namespace mv
