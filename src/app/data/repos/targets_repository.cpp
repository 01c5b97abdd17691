#include "app/data/repos/targets_repository.h"

#include "app/core/log.h"
#include "app/data/repos/save_queue.h"
#include "app/data/repos/stored_json.h"

#include <exception>

namespace mv {

namespace {

SaveQueue &targetsQueue() {
    static SaveQueue queue;
    return queue;
}

const QString kTargetsLogTag = QStringLiteral("app");

// The secrets each kind keeps: a folder on this computer needs none, and only SFTP
// logs in with a private key.
bool keepsPassword(TargetKind kind) { return kind != TargetKind::localFolder; }
bool keepsPrivateKey(TargetKind kind) { return kind == TargetKind::sftp; }

// Deletes an empty secret unless the store is known not to hold it, so a destination
// without secrets never needs the keychain.
QCoro::Task<> clearSecret(std::shared_ptr<SecureStore> secrets, QString key, bool unavailable) {
    if (unavailable || secrets->knownAbsent(key))
        co_return;
    co_await secrets->remove(key);
    secrets->noteAbsent(key);
}

QCoro::Task<> removeSecret(std::shared_ptr<SecureStore> secrets, QString key) {
    if (secrets->knownAbsent(key))
        co_return;
    co_await secrets->remove(key);
    secrets->noteAbsent(key);
}

// A secret this save wrote, with what the store held under its key before (none when
// the key was absent), so that a save that fails later can put it back.
struct WrittenSecret {
    QString key;
    std::optional<QString> before;
};

// Stores a secret that is not empty unless the store already holds that value; notes
// what it replaced in `written`. For a destination whose secrets could not be read
// the old value is not known: it is written over and cannot be put back.
QCoro::Task<> storeSecret(std::shared_ptr<SecureStore> secrets, QString key, QString value, bool unavailable,
                          std::shared_ptr<QList<WrittenSecret>> written) {
    std::optional<QString> before;
    if (!unavailable && !secrets->knownAbsent(key)) {
        QCoro::Task<std::optional<QString>> reading = secrets->read(key);
        before = co_await std::move(reading);
        if (before == value)
            co_return;
    }
    secrets->notePossiblyPresent(key);
    co_await secrets->write(key, value);
    if (!unavailable)
        written->append({key, before});
}

// Puts back what the store held before this save wrote, newest first. A step that
// fails is logged and the others still run: the save's own error is what the caller
// hears.
QCoro::Task<> restoreSecrets(std::shared_ptr<SecureStore> secrets, QList<WrittenSecret> written) {
    for (auto it = written.crbegin(); it != written.crend(); ++it) {
        const WrittenSecret &w = *it;
        try {
            if (w.before) {
                co_await secrets->write(w.key, *w.before);
            } else {
                co_await secrets->remove(w.key);
                secrets->noteAbsent(w.key);
            }
        } catch (const std::exception &error) {
            Log::w(kTargetsLogTag, QStringLiteral("A secret written by a failed save could not be taken back: %1")
                                .arg(QString::fromUtf8(error.what())));
        }
    }
}

// Secrets first, then the list, then the deletions: a destination is never listed
// without its secrets, and a save that fails before the list is written leaves both
// stores as they were.
QCoro::Task<> saveTargets(PreferenceStore preferences, std::shared_ptr<SecureStore> secrets,
                          QList<TransferTarget> targets) {
    const QString key = QString::fromLatin1(TargetsRepository::kKey);
    QStringList texts;
    for (const TransferTarget &target : targets)
        texts << encodeStored(target.toJson());
    // Entries that did not read at load are not in `targets`; they go back unchanged,
    // so a damaged or newer record is not lost by the first save.
    const std::optional<QStringList> stored = co_await preferences.getStringList(key);
    QSet<QString> storedIds;
    for (const QString &text : stored.value_or(QStringList())) {
        if (const std::optional<TransferTarget> old = decodeStored<TransferTarget>(text))
            storedIds.insert(old->id());
        else
            texts << text;
    }

    auto written = std::make_shared<QList<WrittenSecret>>();
    std::exception_ptr failure;
    try {
        for (const TransferTarget &target : targets) {
            const QString passwordKey = TargetsRepository::passwordKey(target.id());
            const QString privateKeyKey = TargetsRepository::privateKeyKey(target.id());
            if (!storedIds.contains(target.id())) {
                // A new destination: nothing was ever stored under its fresh id.
                secrets->noteAbsent(passwordKey);
                secrets->noteAbsent(privateKeyKey);
            }
            const QString password = keepsPassword(target.kind()) ? target.password() : QString();
            const QString privateKey = keepsPrivateKey(target.kind()) ? target.privateKey() : QString();
            if (!password.isEmpty()) {
                QCoro::Task<> storing =
                    storeSecret(secrets, passwordKey, password, target.secretsUnavailable(), written);
                co_await std::move(storing);
            }
            if (!privateKey.isEmpty()) {
                QCoro::Task<> storing =
                    storeSecret(secrets, privateKeyKey, privateKey, target.secretsUnavailable(), written);
                co_await std::move(storing);
            }
        }
        co_await preferences.setStringList(key, texts);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        QCoro::Task<> restoring = restoreSecrets(secrets, *written);
        co_await std::move(restoring);
        std::rethrow_exception(failure);
    }

    // A secret the kind does not keep (left from before a change of kind) is deleted
    // like an empty one. For a destination whose secrets were unavailable an empty
    // secret only means "not known" and is left alone.
    for (const TransferTarget &target : targets) {
        const bool unavailable = target.secretsUnavailable();
        if (!keepsPassword(target.kind()) || target.password().isEmpty()) {
            QCoro::Task<> clearing = clearSecret(secrets, TargetsRepository::passwordKey(target.id()), unavailable);
            co_await std::move(clearing);
        }
        if (!keepsPrivateKey(target.kind()) || target.privateKey().isEmpty()) {
            QCoro::Task<> clearing = clearSecret(secrets, TargetsRepository::privateKeyKey(target.id()), unavailable);
            co_await std::move(clearing);
        }
    }
}

QCoro::Task<> removeSecrets(std::shared_ptr<SecureStore> secrets, QString id) {
    co_await removeSecret(secrets, TargetsRepository::passwordKey(id));
    co_await removeSecret(secrets, TargetsRepository::privateKeyKey(id));
}

// One secret at load: read when the kind keeps it, else taken as absent.
QCoro::Task<QString> loadSecret(std::shared_ptr<SecureStore> secrets, QString key, bool kept) {
    if (!kept) {
        secrets->noteAbsent(key);
        co_return QString();
    }
    const std::optional<QString> value = co_await secrets->read(key);
    if (value)
        secrets->notePossiblyPresent(key);
    else
        secrets->noteAbsent(key);
    co_return value.value_or(QString());
}

} // namespace

QString TargetsRepository::passwordKey(const QString &id) { return QStringLiteral("secret:%1:password").arg(id); }

QString TargetsRepository::privateKeyKey(const QString &id) { return QStringLiteral("secret:%1:key").arg(id); }

TargetsRepository::TargetsRepository(PreferenceStore preferences, std::shared_ptr<SecureStore> secrets)
    : m_preferences(std::move(preferences)), m_secrets(std::move(secrets)) {}

QCoro::Task<QList<TransferTarget>> TargetsRepository::load() const {
    const PreferenceStore preferences = m_preferences;
    const std::shared_ptr<SecureStore> secrets = m_secrets;
    const std::optional<QStringList> texts = co_await preferences.getStringList(QString::fromLatin1(kKey));

    QList<TransferTarget> targets;
    int position = 0;
    for (const QString &text : texts.value_or(QStringList())) {
        ++position;
        const std::optional<TransferTarget> decoded = decodeStored<TransferTarget>(text);
        if (!decoded) {
            Log::w(kTargetsLogTag, QStringLiteral("Stored destination %1 could not be read; it is kept as it is")
                                .arg(position));
            continue;
        }
        TransferTarget target = *decoded;
        try {
            QCoro::Task<QString> readingPassword =
                loadSecret(secrets, passwordKey(target.id()), keepsPassword(target.kind()));
            const QString password = co_await std::move(readingPassword);
            QCoro::Task<QString> readingKey =
                loadSecret(secrets, privateKeyKey(target.id()), keepsPrivateKey(target.kind()));
            const QString privateKey = co_await std::move(readingKey);
            target = target.copyWith({.password = password, .privateKey = privateKey});
        } catch (const std::exception &error) {
            // Kept rather than dropped: dropping it would make the next save forget it.
            target = target.copyWith({.secretsUnavailable = true});
            Log::w(kTargetsLogTag, QStringLiteral("Secrets of destination \"%1\" could not be read: %2")
                                .arg(target.name(), QString::fromUtf8(error.what())));
        }
        targets << target;
    }
    co_return targets;
}

QCoro::Task<> TargetsRepository::save(QList<TransferTarget> targets) const {
    return targetsQueue().run([preferences = m_preferences, secrets = m_secrets, targets]() {
        return saveTargets(preferences, secrets, targets);
    });
}

QCoro::Task<> TargetsRepository::deleteSecrets(QString id) const {
    return targetsQueue().run([secrets = m_secrets, id]() { return removeSecrets(secrets, id); });
}

} // namespace mv
