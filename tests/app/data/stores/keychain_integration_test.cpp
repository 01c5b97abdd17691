// Runs only under scripts/test-servers/keyring-session.sh, which gives each phase its
// bus: 1 and 3 with gnome-keyring's secret service, 2 with no secret service.
#include "app/core/log.h"
#include "app/data/repos/targets_repository.h"
#include "app/data/stores/secure_store.h"

#include "mv_test/async.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include "mv_test/keyring.h"

#include <gtest/gtest.h>

namespace mv {
namespace {

using test::runSync;

using test::keyringLookup;

const QString kKeychainValue = QStringLiteral("kc-value-é-\u00a0-😀-%1").arg(4711);

TEST(KeychainPhase1, ReadsWritesAndDeletes) {
    MV_REQUIRE_KEYRING_PHASE(1);
    KeychainSecureStore store;
    EXPECT_EQ(runSync(store.read("probe:absent")), std::nullopt);
    runSync(store.remove("probe:absent")); // deleting what is not there is fine

    runSync(store.write("probe:value", "first"));
    runSync(store.write("probe:value", kKeychainValue));
    EXPECT_EQ(runSync(store.read("probe:value")), std::optional<QString>(kKeychainValue));
    EXPECT_EQ(keyringLookup("probe:value"), kKeychainValue);

    runSync(store.write("probe:gone", "x"));
    runSync(store.remove("probe:gone"));
    EXPECT_EQ(runSync(store.read("probe:gone")), std::nullopt);
    EXPECT_EQ(keyringLookup("probe:gone"), "");

    // Another service name sees none of these items.
    KeychainSecureStore other(QStringLiteral("Murnavelle-other"));
    EXPECT_EQ(runSync(other.read("probe:value")), std::nullopt);
    EXPECT_EQ(test::filesUnderHomeHolding(kKeychainValue), QStringList());
}

TEST(KeychainPhase2, EveryCallFailsWithoutAKeychain) {
    MV_REQUIRE_KEYRING_PHASE(2);
    KeychainSecureStore store;
    for (const auto &call : std::vector<std::function<QCoro::Task<>()>>{
             [&]() -> QCoro::Task<> { co_await store.read("probe:value"); },
             [&]() -> QCoro::Task<> { co_await store.read("probe:absent"); },
             [&]() -> QCoro::Task<> { co_await store.write("probe:new", "never-stored-value"); },
             [&]() -> QCoro::Task<> { co_await store.remove("probe:value"); },
         }) {
        try {
            runSync(call(), std::chrono::seconds(30));
            ADD_FAILURE() << "a keychain call succeeded with no keychain";
        } catch (const SecureStoreError &error) {
            EXPECT_FALSE(QString::fromUtf8(error.what()).contains("never-stored-value")) << error.what();
        }
    }
    EXPECT_EQ(test::filesUnderHomeHolding("never-stored-value"), QStringList());
}

TEST(KeychainPhase3, ValuesSurviveTheOutage) {
    MV_REQUIRE_KEYRING_PHASE(3);
    KeychainSecureStore store;
    EXPECT_EQ(runSync(store.read("probe:value")), std::optional<QString>(kKeychainValue));
    EXPECT_EQ(runSync(store.read("probe:new")), std::nullopt);
    runSync(store.remove("probe:value"));
}

// Two destinations saved in phase 1: one with both secrets, one with none.
const QString kPassword = QStringLiteral("pw-Ä-7f3a9c-%1").arg(1913);
const QString kPrivateKey = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAA%1\n"
                                           "-----END OPENSSH PRIVATE KEY-----\n")
                                .arg(2207);
const QString kNewPassword = QStringLiteral("pw-entered-during-outage-%1").arg(3301);

TransferTarget withSecrets() {
    return TransferTarget(QStringLiteral("dest-a"))
        .copyWith({.name = "NAS", .kind = TargetKind::sftp, .host = "nas", .port = 22, .username = "me",
                   .password = kPassword, .privateKey = kPrivateKey});
}

TransferTarget withoutSecrets() {
    return TransferTarget(QStringLiteral("dest-b")).copyWith({.name = "Share", .kind = TargetKind::webdav});
}

TEST(KeychainPhase1, DestinationSecretsGoToTheKeychain) {
    MV_REQUIRE_KEYRING_PHASE(1);
    // The standard stores: the preference file under HOME and the session's keychain.
    runSync(TargetsRepository().save({withSecrets(), withoutSecrets()}));
    EXPECT_EQ(keyringLookup("secret:dest-a:password"), kPassword);
    EXPECT_EQ(keyringLookup("secret:dest-a:key"), kPrivateKey);
    EXPECT_EQ(keyringLookup("secret:dest-b:password"), "");
    EXPECT_EQ(keyringLookup("secret:dest-b:key"), "");
    EXPECT_EQ(test::filesUnderHomeHolding(kPassword), QStringList());
    EXPECT_EQ(test::filesUnderHomeHolding("b3BlbnNzaC1rZXktdjEAAAA2207"), QStringList());

    const QList<TransferTarget> loaded = runSync(TargetsRepository().load());
    EXPECT_EQ(loaded, (QList<TransferTarget>{withSecrets(), withoutSecrets()}));
}

TEST(KeychainPhase2, DestinationsSurviveAnOutage) {
    MV_REQUIRE_KEYRING_PHASE(2);
    Log::instance().clear();
    const QList<TransferTarget> loaded = runSync(TargetsRepository().load(), std::chrono::seconds(60));
    ASSERT_EQ(loaded.size(), 2);
    for (const TransferTarget &target : loaded) {
        EXPECT_TRUE(target.secretsUnavailable()) << target.id().toStdString();
        EXPECT_TRUE(target.password().isEmpty());
        EXPECT_TRUE(target.privateKey().isEmpty());
    }
    EXPECT_EQ(loaded[0].copyWith({.secretsUnavailable = false}),
              withSecrets().copyWith({.password = "", .privateKey = ""}));
    int warnings = 0;
    for (const LogEntry &entry : Log::instance().entries())
        warnings += entry.tag == "app" && entry.level == LogLevel::warn;
    EXPECT_EQ(warnings, 2);

    // Renaming needs no secret: the save succeeds and deletes nothing.
    QList<TransferTarget> renamed = loaded;
    renamed[0] = renamed[0].copyWith({.name = "NAS renamed"});
    runSync(TargetsRepository().save(renamed));

    // A folder on this computer keeps no secret: it is added and removed without a keychain.
    const TransferTarget folder = TransferTarget(QStringLiteral("dest-c"))
                                      .copyWith({.name = "Folder", .kind = TargetKind::localFolder,
                                                 .basePath = "/srv/photos"});
    runSync(TargetsRepository().save(renamed + QList<TransferTarget>{folder}));
    const QList<TransferTarget> withFolder = runSync(TargetsRepository().load(), std::chrono::seconds(60));
    ASSERT_EQ(withFolder.size(), 3);
    EXPECT_EQ(withFolder[2], folder);
    runSync(TargetsRepository().save(renamed));
    runSync(TargetsRepository().deleteSecrets(folder.id()));

    // A password entered now cannot be kept; the caller learns it.
    QList<TransferTarget> entered = renamed;
    entered[1] = entered[1].copyWith({.password = kNewPassword});
    EXPECT_THROW(runSync(TargetsRepository().save(entered)), SecureStoreError);
    EXPECT_EQ(test::filesUnderHomeHolding(kNewPassword), QStringList());
}

TEST(KeychainPhase3, DestinationsGetTheirSecretsBack) {
    MV_REQUIRE_KEYRING_PHASE(3);
    const QList<TransferTarget> loaded = runSync(TargetsRepository().load());
    EXPECT_EQ(loaded, (QList<TransferTarget>{withSecrets().copyWith({.name = "NAS renamed"}), withoutSecrets()}));
    EXPECT_EQ(keyringLookup("secret:dest-b:password"), "");
    EXPECT_EQ(test::filesUnderHomeHolding(kPassword), QStringList());
    EXPECT_EQ(test::filesUnderHomeHolding(kNewPassword), QStringList());
}

} // namespace
} // namespace mv
