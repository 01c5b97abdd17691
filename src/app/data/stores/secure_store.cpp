#include "app/data/stores/secure_store.h"

#include <qt6keychain/keychain.h>

#include <coroutine>
#include <memory>
#include <utility>

namespace mv {

namespace {

// Jobs are deleted only after the coroutine has read their result: the finished
// signal reaches the coroutine queued, after QtKeychain's own deleteLater would run.
struct JobDeleter {
    void operator()(QKeychain::Job *job) const { job->deleteLater(); }
};
template <typename T> using JobPtr = std::unique_ptr<T, JobDeleter>;

// Resumes the waiting coroutine once the job has finished.
class Finished {
public:
    explicit Finished(QKeychain::Job *job) : m_state(std::make_shared<State>()) {
        // Connected before the job starts, so no outcome can be missed; queued, so the
        // coroutine resumes from the event loop rather than inside QtKeychain.
        auto onFinished = [state = m_state] {
            state->done = true;
            if (const auto waiter = std::exchange(state->waiter, {}))
                waiter.resume();
        };
        QObject::connect(job, &QKeychain::Job::finished, job, onFinished, Qt::QueuedConnection);
    }
    bool await_ready() const noexcept { return m_state->done; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { m_state->waiter = waiter; }
    void await_resume() const noexcept {}

private:
    struct State {
        bool done = false;
        std::coroutine_handle<> waiter;
    };
    std::shared_ptr<State> m_state;
};

template <typename T> QCoro::Task<> run(T *job) {
    job->setAutoDelete(false);
    // No plain-file fallback: a missing keychain is an error, never a silent downgrade.
    job->setInsecureFallback(false);
    // A named awaiter: GCC 12 can destroy temporaries of a co_await expression twice.
    Finished finished(job);
    job->start();
    co_await finished;
}

SecureStoreError failure(const QKeychain::Job &job, const QString &operation) {
    SecureStoreError::Kind kind = SecureStoreError::Kind::other;
    switch (job.error()) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        kind = SecureStoreError::Kind::noBackend;
        break;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        kind = SecureStoreError::Kind::accessDenied;
        break;
    default:
        // With no secret service on the session bus QtKeychain reports a plain D-Bus
        // error, naming the service that is missing.
        if (job.errorString().contains(QLatin1String("org.freedesktop.secrets")) ||
            job.errorString().contains(QLatin1String("ServiceUnknown")) ||
            job.errorString().contains(QLatin1String(".service files")))
            kind = SecureStoreError::Kind::noBackend;
        break;
    }
    // QtKeychain's error text comes from the keychain service and holds no data.
    return SecureStoreError(kind, QStringLiteral("Keychain could not %1 \"%2\": %3")
                                      .arg(operation, job.key(), job.errorString()));
}

} // namespace

QString keyringAdvice(const SecureStoreError &error) {
    switch (error.kind()) {
    case SecureStoreError::Kind::noBackend:
        return QStringLiteral("Passwords need a keyring such as GNOME Keyring; none is running.");
    case SecureStoreError::Kind::accessDenied:
        return QStringLiteral("The keyring refused access to the password; unlock it and try again.");
    case SecureStoreError::Kind::other:
        break;
    }
    return QStringLiteral("The keyring could not keep the password; try again.");
}

std::shared_ptr<SecureStore> SecureStore::system() {
    // Shared, so what one user learns of absent keys spares the others a keychain call.
    static const std::shared_ptr<SecureStore> store = std::make_shared<KeychainSecureStore>();
    return store;
}

KeychainSecureStore::KeychainSecureStore(QString service) : m_service(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(const QString &key) {
    JobPtr<QKeychain::ReadPasswordJob> job(new QKeychain::ReadPasswordJob(m_service));
    job->setKey(key);
    co_await run(job.get());
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        throw failure(*job, QStringLiteral("read"));
    co_return job->textData();
}

QCoro::Task<> KeychainSecureStore::write(const QString &key, const QString &value) {
    JobPtr<QKeychain::WritePasswordJob> job(new QKeychain::WritePasswordJob(m_service));
    job->setKey(key);
    job->setTextData(value);
    co_await run(job.get());
    if (job->error() != QKeychain::NoError)
        throw failure(*job, QStringLiteral("store"));
}

QCoro::Task<> KeychainSecureStore::remove(const QString &key) {
    JobPtr<QKeychain::DeletePasswordJob> job(new QKeychain::DeletePasswordJob(m_service));
    job->setKey(key);
    co_await run(job.get());
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throw failure(*job, QStringLiteral("delete"));
}

} // namespace mv
