#pragma once

#include "app/core/providers.h"
#include "app/data/repos/save_queue.h"
#include "app/data/stores/preference_store.h"
#include "app/data/stores/secure_store.h"
#include "app/state/common/first_load.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace mv {

// The receive server's password. It lives in the secure store, so that "Require a
// password" still protects the server after a restart; it never reaches the
// preference file or a log line. "" until loaded and when none is stored.
//
// Given a preference store, it also keeps there whether a password is set (never the
// password), so that without a keyring it can tell "no password" from "a password
// that cannot be read": a secret that is not needed is not needed to start.
class ReceivePasswordController : public StateHolder<QString> {
    Q_OBJECT
public:
    static constexpr char kKey[] = "receive_server_password";
    static constexpr char kSetKey[] = "receive_password_set";

    explicit ReceivePasswordController(std::shared_ptr<SecureStore> secrets = SecureStore::system(),
                                       std::optional<PreferenceStore> marks = std::nullopt, QObject *parent = nullptr);

    // Reads the store once per process. A failed read is a warning (tag "server");
    // the reason stays in `readError` until a read succeeds.
    QCoro::Task<> load();
    // Why the stored password could not be read, as opposed to there being none.
    const std::optional<QString> &readError() const { return m_readError; }
    // Whether the password could not be read and one may be set: the preferences say
    // so, or there are none to ask.
    bool unreadable() const { return m_readError && m_mayBeSet; }

    // Publishes the password, then stores it after every earlier change ("" deletes
    // it). Waits for the first read like every change.
    QCoro::Task<> set(QString password);

private:
    QCoro::Task<> read();
    QCoro::Task<> mark(bool set);

    std::shared_ptr<SecureStore> m_secrets;
    std::optional<PreferenceStore> m_marks;
    bool m_mayBeSet = true;
    std::optional<QString> m_readError;
    FirstLoad m_firstLoad;
    SaveQueue m_saves;
};

} // namespace mv
