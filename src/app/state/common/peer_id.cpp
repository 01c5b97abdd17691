/*
 * Holds one id for the process and lets the preference store replace it. The id is made on first
 * use, so selfPeerId can answer before anything is read; loadSelfPeerId then swaps in the stored
 * id, or a new one it has stored, which can change later answers. Stored text that fails
 * isPeerIdText is treated like a missing id.
 */
#include "app/state/common/peer_id.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/data/stores/preference_store.h"
#include "clock/timestamp.h"

#include <exception>

namespace mv {

namespace {

QString newPeerId() { return QString::number(Timestamp::now().us, 36); }

QString &currentId() {
    static QString id = newPeerId();
    return id;
}

const QString kPeerIdKey = QStringLiteral("peer_id");

} // namespace

QString selfPeerId() { return currentId(); }

bool isPeerIdText(const QString &text) {
    // Sixteen leaves room: a 64-bit number takes at most 13 digits in base 36.
    if (text.isEmpty() || text.size() > 16)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z')))
            return false;
    }
    return true;
}

QCoro::Task<QString> loadSelfPeerId(PreferenceStore store) {
    std::exception_ptr failure;
    try {
        QCoro::Task<std::optional<QString>> reading = store.getString(kPeerIdKey);
        const std::optional<QString> stored = co_await std::move(reading);
        if (stored && isPeerIdText(*stored)) {
            currentId() = *stored;
        } else {
            // The first launch (or a value that is not ours): a new id, kept from now on.
            const QString id = newPeerId();
            QCoro::Task<> writing = store.setString(kPeerIdKey, id);
            co_await std::move(writing);
            // Taken over only once the write has succeeded; if it throws, the id this run already
            // had stays.
            currentId() = id;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        Log::w(QStringLiteral("app"),
               QStringLiteral("peer id not kept, this run has its own: %1").arg(describeError(failure)));
    QString id = currentId();
    co_return id;
}

} // namespace mv
