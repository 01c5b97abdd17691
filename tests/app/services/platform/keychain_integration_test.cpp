// Runs only under scripts/test-servers/keyring-session.sh, which gives each phase its
// bus: 1 and 3 with gnome-keyring's secret service, 2 with no secret service.
#include "app/core/log.h"
#include "app/data/repos/targets_repository.h"
#include "app/services/platform/secure_store.h"

#include "mv_test/async.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace mv {
namespace {

using test::runSync;

int phase() { return qEnvironmentVariableIntValue("MV_KEYRING_PHASE"); }

#define REQUIRE_PHASE(n)                                                                                              \
    if (phase() != (n))                                                                                               \
    GTEST_SKIP() << "runs in keyring phase " << (n)

// What `secret-tool lookup` finds for one key of the service; empty when nothing.
QString lookup(const QString &key) {
    QProcess tool;
    tool.start("secret-tool", {"lookup", "user", key, "server", "Murnavelle"});
    EXPECT_TRUE(tool.waitForFinished(20000));
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// Files under HOME that hold `needle` as plain bytes.
QStringList filesHolding(const QString &needle) {
    QStringList found;
    QDirIterator it(qEnvironmentVariable("HOME"), QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle.toUtf8()))
            found << file.fileName();
    }
    return found;
}

const QString kKeychainValue = QStringLiteral("kc-value-é-\u00a0-😀-%1").arg(4711);

TEST(KeychainPhase1, ReadsWritesAndDeletes) {
    REQUIRE_PHASE(1);
    KeychainSecureStore store;
    EXPECT_EQ(runSync(store.read("probe:absent")), std::nullopt);
    runSync(store.remove("probe:absent")); // deleting what is not there is fine

    runSync(store.write("probe:value", "first"));
    runSync(store.write("probe:value", kKeychainValue));
    EXPECT_EQ(runSync(store.read("probe:value")), std::optional<QString>(kKeychainValue));
    EXPECT_EQ(lookup("probe:value"), kKeychainValue);

    runSync(store.write("probe:gone", "x"));
    runSync(store.remove("probe:gone"));
    EXPECT_EQ(runSync(store.read("probe:gone")), std::nullopt);
    EXPECT_EQ(lookup("probe:gone"), "");

    // Another service name sees none of these items.
    KeychainSecureStore other(QStringLiteral("Murnavelle-other"));
    EXPECT_EQ(runSync(other.read("probe:value")), std::nullopt);
    EXPECT_EQ(filesHolding(kKeychainValue), QStringList());
}

TEST(KeychainPhase2, EveryCallFailsWithoutAKeychain) {
    REQUIRE_PHASE(2);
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
    EXPECT_EQ(filesHolding("never-stored-value"), QStringList());
}

TEST(KeychainPhase3, ValuesSurviveTheOutage) {
    REQUIRE_PHASE(3);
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
    REQUIRE_PHASE(1);
    // The standard stores: the preference file under HOME and the session's keychain.
    runSync(TargetsRepository().save({withSecrets(), withoutSecrets()}));
    EXPECT_EQ(lookup("secret:dest-a:password"), kPassword);
    EXPECT_EQ(lookup("secret:dest-a:key"), kPrivateKey);
    EXPECT_EQ(lookup("secret:dest-b:password"), "");
    EXPECT_EQ(lookup("secret:dest-b:key"), "");
    EXPECT_EQ(filesHolding(kPassword), QStringList());
    EXPECT_EQ(filesHolding("b3BlbnNzaC1rZXktdjEAAAA2207"), QStringList());

    const QList<TransferTarget> loaded = runSync(TargetsRepository().load());
    EXPECT_EQ(loaded, (QList<TransferTarget>{withSecrets(), withoutSecrets()}));
}

TEST(KeychainPhase2, DestinationsSurviveAnOutage) {
    REQUIRE_PHASE(2);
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

    // A password entered now cannot be kept; the caller learns it.
    QList<TransferTarget> entered = renamed;
    entered[1] = entered[1].copyWith({.password = kNewPassword});
    EXPECT_THROW(runSync(TargetsRepository().save(entered)), SecureStoreError);
    EXPECT_EQ(filesHolding(kNewPassword), QStringList());
}

TEST(KeychainPhase3, DestinationsGetTheirSecretsBack) {
    REQUIRE_PHASE(3);
    const QList<TransferTarget> loaded = runSync(TargetsRepository().load());
    EXPECT_EQ(loaded, (QList<TransferTarget>{withSecrets().copyWith({.name = "NAS renamed"}), withoutSecrets()}));
    EXPECT_EQ(lookup("secret:dest-b:password"), "");
    EXPECT_EQ(filesHolding(kPassword), QStringList());
    EXPECT_EQ(filesHolding(kNewPassword), QStringList());
}

} // namespace
} // namespace mv
