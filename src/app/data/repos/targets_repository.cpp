#include "app/data/repos/targets_repository.h"

#include "app/core/log.h"
#include "app/data/repos/save_queue.h"
#include "app/data/repos/stored_json.h"

namespace mv {

namespace {

SaveQueue &targetsQueue() {
    static SaveQueue queue;
    return queue;
}

const QString kLogTag = QStringLiteral("app");

QCoro::Task<> writeSecret(std::shared_ptr<SecureStore> secrets, QString key, QString value, bool unavailable) {
    if (!value.isEmpty())
        co_await secrets->write(key, value);
    else if (!unavailable)
        co_await secrets->remove(key);
}

QCoro::Task<> saveTargets(PreferenceStore preferences, std::shared_ptr<SecureStore> secrets,
                          QList<TransferTarget> targets) {
    const QString key = QString::fromLatin1(TargetsRepository::kKey);
    QStringList texts;
    for (const TransferTarget &target : targets)
        texts << encodeStored(target.toJson());
    // Entries that did not read at load are not in `targets`; they go back unchanged,
    // so a damaged or newer record is not lost by the first save.
    const std::optional<QStringList> stored = co_await preferences.getStringList(key);
    for (const QString &text : stored.value_or(QStringList()))
        if (!decodeStored<TransferTarget>(text))
            texts << text;
    co_await preferences.setStringList(key, texts);

    for (const TransferTarget &target : targets) {
        const bool unavailable = target.secretsUnavailable();
        co_await writeSecret(secrets, TargetsRepository::passwordKey(target.id()), target.password(), unavailable);
        co_await writeSecret(secrets, TargetsRepository::privateKeyKey(target.id()), target.privateKey(),
                             unavailable);
    }
}

QCoro::Task<> removeSecrets(std::shared_ptr<SecureStore> secrets, QString id) {
    co_await secrets->remove(TargetsRepository::passwordKey(id));
    co_await secrets->remove(TargetsRepository::privateKeyKey(id));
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
            Log::w(kLogTag, QStringLiteral("Stored destination %1 could not be read; it is kept as it is")
                                .arg(position));
            continue;
        }
        TransferTarget target = *decoded;
        try {
            const std::optional<QString> password = co_await secrets->read(passwordKey(target.id()));
            const std::optional<QString> privateKey = co_await secrets->read(privateKeyKey(target.id()));
            target = target.copyWith({.password = password.value_or(QString()),
                                      .privateKey = privateKey.value_or(QString())});
        } catch (const std::exception &error) {
            // Kept rather than dropped: dropping it would make the next save forget it.
            target = target.copyWith({.secretsUnavailable = true});
            Log::w(kLogTag, QStringLiteral("Secrets of destination \"%1\" could not be read: %2")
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
