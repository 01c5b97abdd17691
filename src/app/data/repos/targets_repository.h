#pragma once

#include "app/data/models/transfer_target.h"
#include "app/data/stores/preference_store.h"
#include "app/data/stores/secure_store.h"

#include <QCoro/QCoroTask>
#include <QList>

#include <memory>

namespace mv {

// Keeps the destinations: their JSON texts, in the user's order, under "targets_v1",
// and their two secrets in the secure store under "secret:<id>:password" and
// "secret:<id>:key". Holds no state: every caller makes its own; saves and secret
// deletions of the whole process run one at a time, in call order.
class TargetsRepository {
public:
    static constexpr char kKey[] = "targets_v1";
    static QString passwordKey(const QString &id);
    static QString privateKeyKey(const QString &id);

    explicit TargetsRepository(PreferenceStore preferences = PreferenceStore(),
                               std::shared_ptr<SecureStore> secrets = SecureStore::system());

    // The stored destinations with their secrets (an absent secret is empty). Only
    // the secrets a kind keeps are read: a local folder keeps none, and only SFTP
    // keeps a private key.
    // - A text that does not read as a destination is left out (with a warning) and
    //   kept in the store by the next save.
    // - A destination whose secrets cannot be read (the keychain is locked or gone)
    //   is kept with empty secrets and `secretsUnavailable` set, with a warning.
    QCoro::Task<QList<TransferTarget>> load() const;

    // Writes each destination's password and key that is not empty (unless the secure
    // store already holds that value), then the list, then deletes the empty secrets
    // and those the kind does not keep. A delete is skipped when the secure store is
    // known not to hold the key (read as absent, deleted before, or the destination is
    // new), so saving destinations without secrets does not need a keychain. For a
    // destination whose secrets were unavailable an empty secret is left alone, since
    // it only means "not known". Failures of either store reach the caller; one before
    // the list is written puts back the secrets this save wrote, so both stores stay
    // as they were.
    QCoro::Task<> save(QList<TransferTarget> targets) const;

    // Deletes "secret:<id>:password", then "secret:<id>:key", each unless the secure
    // store is known not to hold it.
    QCoro::Task<> deleteSecrets(QString id) const;

private:
    PreferenceStore m_preferences;
    std::shared_ptr<SecureStore> m_secrets;
};

} // namespace mv
