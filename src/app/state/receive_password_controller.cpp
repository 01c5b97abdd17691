/*
 * Holds the receive password as published state and mirrors it to the secure store. Both load and
 * set go through one shared first read: load swallows a failure of it, while set passes one on to
 * its caller. Later changes are published at once and stored through the save queue.
 */
#include "app/state/receive_password_controller.h"

#include "app/core/log.h"

namespace mv {

ReceivePasswordController::ReceivePasswordController(std::shared_ptr<SecureStore> secrets, QObject *parent)
    : StateHolder<QString>(QString(), parent), m_secrets(std::move(secrets)) {}

QCoro::Task<> ReceivePasswordController::read() {
    // The coroutine's own share keeps the store alive across the await.
    const std::shared_ptr<SecureStore> secrets = m_secrets;
    QCoro::Task<std::optional<QString>> reading = secrets->read(QString::fromLatin1(kKey));
    try {
        const std::optional<QString> stored = co_await std::move(reading);
        m_readError.reset();
        publish(stored.value_or(QString()));
    } catch (const std::exception &e) {
        // The store's message names the key and the reason, never a value.
        m_readError = QString::fromUtf8(e.what());
        Log::w(QStringLiteral("server"), QStringLiteral("could not read the receive password: %1").arg(*m_readError));
        // Passed on so that whoever joined the first read learns that it failed.
        throw;
    }
}

QCoro::Task<> ReceivePasswordController::load() {
    QCoro::Task<> joined = m_firstLoad.join([this] { return read(); });
    try {
        co_await std::move(joined);
    } catch (const std::exception &) {
        // Already a warning; the start-up goes on without the password.
    }
}

QCoro::Task<> ReceivePasswordController::set(QString password) {
    if (!m_firstLoad.done()) {
        QCoro::Task<> loaded = m_firstLoad.joinRetrying([this] { return read(); });
        // If this throws, set ends here with nothing published or stored.
        co_await std::move(loaded);
    }
    publish(password);
    const std::shared_ptr<SecureStore> secrets = m_secrets;
    // Captured by value, so a queued save stores its own password even if a later change is
    // published meanwhile.
    std::function<QCoro::Task<>()> work = [secrets, password]() -> QCoro::Task<> {
        const QString key = QString::fromLatin1(kKey);
        return password.isEmpty() ? secrets->remove(key) : secrets->write(key, password);
    };
    QCoro::Task<> saving = m_saves.run(std::move(work));
    co_await std::move(saving);
}

} // namespace mv
