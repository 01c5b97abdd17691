#pragma once

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

namespace mv {

// A keychain operation that failed. The message names the operation and the key and
// carries the keychain's reason, never a stored value.
class SecureStoreError : public std::runtime_error {
public:
    enum class Kind { noBackend, accessDenied, other };
    SecureStoreError(Kind kind, const QString &message)
        : std::runtime_error(message.toStdString()), m_kind(kind) {}
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// What a user can do about a failed keychain operation, in one sentence; the error's
// own text (items, D-Bus wording) is for the log.
QString keyringAdvice(const SecureStoreError &error);

// Secrets (destination passwords, private keys, the receive password) kept in the
// system keychain. There is no fallback: with no keychain every call fails.
class SecureStore {
public:
    virtual ~SecureStore() = default;

    // The stored value, or nothing when the key is absent; throws SecureStoreError
    // for every other failure.
    virtual QCoro::Task<std::optional<QString>> read(const QString &key) = 0;
    virtual QCoro::Task<> write(const QString &key, const QString &value) = 0;
    // Deleting an absent key succeeds.
    virtual QCoro::Task<> remove(const QString &key) = 0;

    // The keychain of the session (the Secret Service), service "Murnavelle"; one
    // object for the whole process.
    static std::shared_ptr<SecureStore> system();

    // Keys this object's users have seen to be absent (read as absent, deleted, or
    // never written), so that deleting them again need not reach a keychain that may
    // not even be there. Kept by the callers; forgotten whenever a key may be present.
    bool knownAbsent(const QString &key) const { return m_absent.contains(key); }
    void noteAbsent(const QString &key) { m_absent.insert(key); }
    void notePossiblyPresent(const QString &key) { m_absent.remove(key); }

private:
    QSet<QString> m_absent;
};

// The Secret Service through QtKeychain; items carry the service name and the key.
class KeychainSecureStore : public SecureStore {
public:
    static constexpr char kService[] = "Murnavelle";

    explicit KeychainSecureStore(QString service = QString::fromLatin1(kService));

    QCoro::Task<std::optional<QString>> read(const QString &key) override;
    QCoro::Task<> write(const QString &key, const QString &value) override;
    QCoro::Task<> remove(const QString &key) override;

private:
    QString m_service;
};

} // namespace mv
