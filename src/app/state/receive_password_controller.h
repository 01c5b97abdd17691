#pragma once

#include "app/data/repos/save_queue.h"
#include "app/services/platform/secure_store.h"
#include "app/state/first_load.h"
#include "app/state/providers.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace mv {

// The receive server's password. It lives in the secure store, so that "Require a
// password" still protects the server after a restart; it never reaches the
// preference file or a log line. "" until loaded and when none is stored.
class ReceivePasswordController : public StateHolder<QString> {
    Q_OBJECT
public:
    static constexpr char kKey[] = "receive_server_password";

    explicit ReceivePasswordController(std::shared_ptr<SecureStore> secrets = SecureStore::system(),
                                       QObject *parent = nullptr);

    // Reads the store once per process. A failed read is a warning (tag "server");
    // the reason stays in `readError` until a read succeeds.
    QCoro::Task<> load();
    // Why the stored password could not be read, as opposed to there being none.
    const std::optional<QString> &readError() const { return m_readError; }

    // Publishes the password, then stores it after every earlier change ("" deletes
    // it). Waits for the first read like every change.
    QCoro::Task<> set(QString password);

private:
    QCoro::Task<> read();

    std::shared_ptr<SecureStore> m_secrets;
    std::optional<QString> m_readError;
    FirstLoad m_firstLoad;
    SaveQueue m_saves;
};

} // namespace mv
