#include "app/state/receive/receive_password_controller.h"

#include "app/core/log.h"

#include <QPointer>

namespace mv {

ReceivePasswordController::ReceivePasswordController(std::shared_ptr<SecureStore> secrets,
                                                     std::optional<PreferenceStore> marks, QObject *parent)
    : StateHolder<QString>(QString(), parent), m_secrets(std::move(secrets)), m_marks(std::move(marks)) {}

QCoro::Task<> ReceivePasswordController::mark(bool set) {
    if (!m_marks)
        co_return;
    const PreferenceStore marks = *m_marks;
    try {
        QCoro::Task<> writing = marks.setBool(QString::fromLatin1(kSetKey), set);
        co_await std::move(writing);
    } catch (const std::exception &e) {
        Log::w(QStringLiteral("server"), QStringLiteral("could not note whether a receive password is set: %1")
                                             .arg(QString::fromUtf8(e.what())));
    }
}

QCoro::Task<> ReceivePasswordController::read() {
    // Runs on its own (the first load drives it): the controller may be gone by the
    // time the store answers.
    const QPointer<ReceivePasswordController> self(this);
    const std::shared_ptr<SecureStore> secrets = m_secrets;
    QCoro::Task<std::optional<QString>> reading = secrets->read(QString::fromLatin1(kKey));
    std::exception_ptr failure;
    try {
        const std::optional<QString> stored = co_await std::move(reading);
        if (!self)
            co_return;
        m_readError.reset();
        const QString password = stored.value_or(QString());
        publish(password);
        QCoro::Task<> marking = mark(!password.isEmpty());
        co_await std::move(marking);
        co_return;
    } catch (const std::exception &e) {
        failure = std::current_exception();
        if (self) {
            // The store's message names the key and the reason, never a value.
            m_readError = QString::fromUtf8(e.what());
            Log::w(QStringLiteral("server"),
                   QStringLiteral("could not read the receive password: %1").arg(*m_readError));
        }
    }
    if (!self)
        co_return;
    // Without preferences to ask, a password may be set.
    m_mayBeSet = true;
    if (m_marks) {
        const PreferenceStore marks = *m_marks;
        try {
            QCoro::Task<std::optional<bool>> asking = marks.getBool(QString::fromLatin1(kSetKey));
            const std::optional<bool> set = co_await std::move(asking);
            if (!self)
                co_return;
            // None noted: no password was ever set with this note kept.
            m_mayBeSet = set.value_or(false);
        } catch (const std::exception &) {
        }
    }
    if (!self)
        co_return;
    publish(QString()); // the screens learn that it could not be read
    std::rethrow_exception(failure);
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
        co_await std::move(loaded);
    }
    publish(password);
    // Noted as set before it is stored, and as unset only once it is gone: whatever
    // fails between, a password that may exist is never taken for none.
    if (!password.isEmpty()) {
        QCoro::Task<> marking = mark(true);
        co_await std::move(marking);
    }
    const std::shared_ptr<SecureStore> secrets = m_secrets;
    std::function<QCoro::Task<>()> work = [secrets, password]() -> QCoro::Task<> {
        const QString key = QString::fromLatin1(kKey);
        return password.isEmpty() ? secrets->remove(key) : secrets->write(key, password);
    };
    QCoro::Task<> saving = m_saves.run(std::move(work));
    co_await std::move(saving);
    m_readError.reset();
    if (password.isEmpty()) {
        QCoro::Task<> marking = mark(false);
        co_await std::move(marking);
    }
}

} // namespace mv
