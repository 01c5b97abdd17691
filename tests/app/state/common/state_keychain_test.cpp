// Runs only under scripts/test-servers/keyring-session.sh: phases 1 and 3 have
// gnome-keyring's secret service on a private bus, phase 2 has none.
#include "app/core/log.h"
#include "app/data/db/app_database.h"
#include "app/data/repos/rules_repository.h"
#include "app/data/repos/settings_repository.h"
#include "app/data/repos/targets_repository.h"
#include "app/state/common/app_providers.h"
#include "app/state/shell/startup.h"
#include "app/state/receive/receive_password_controller.h"
#include "app/state/receive/server_controller.h"
#include "app/state/settings/settings_controller.h"
#include "app/state/targets/targets_controller.h"

#include "mv_test/async.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "mv_test/keyring.h"
#include "../../startup/startup_fakes.h"

#include <gtest/gtest.h>

namespace mv {
namespace {

using test::runSync;

using test::keyringLookup;

// Looks for the text anywhere within a message, so a secret embedded in a longer line is found
// too.
bool logHolds(const QString &needle) {
    for (const LogEntry &e : Log::instance().entries())
        if (e.message.contains(needle))
            return true;
    return false;
}

// A fixed value, because phase 3 expects to find exactly what phase 1 stored.
const QString kPassword = QStringLiteral("rcv-pässword-%1").arg(9182);
const QString kKey = QString::fromLatin1(ReceivePasswordController::kKey);

TEST(StateKeychainPhase1, ReceivePasswordLivesInTheKeychain) {
    MV_REQUIRE_KEYRING_PHASE(1);
    Log::instance().clear();
    {
        // The block ends this controller's life before `restarted` loads, so the password can
        // reach the second one through the keychain alone.
        ReceivePasswordController controller;
        runSync(controller.load());
        EXPECT_FALSE(controller.readError());
        runSync(controller.set(kPassword));
    }
    // Asks the keyring directly, so the check does not depend on what the controller remembers.
    EXPECT_EQ(keyringLookup(kKey), kPassword);
    EXPECT_TRUE(test::filesUnderHomeHolding(kPassword).isEmpty()) << test::filesUnderHomeHolding(kPassword).join(", ").toStdString();

    ReceivePasswordController restarted;
    runSync(restarted.load());
    EXPECT_EQ(restarted.state(), kPassword);
    // An empty password deletes the keychain item.
    runSync(restarted.set(""));
    EXPECT_EQ(keyringLookup(kKey), QString());
    runSync(restarted.set(kPassword)); // for the later phases
    EXPECT_FALSE(logHolds(kPassword));
}

TEST(StateKeychainPhase1, RemovingADestinationDeletesItsSecrets) {
    MV_REQUIRE_KEYRING_PHASE(1);
    QTemporaryDir dir;
    // Preferences and database live in the temporary directory, but the secrets still go to the
    // session's keyring.
    const PreferenceStore prefs(dir.filePath("Murnavelle/murnavelle.conf"));
    AppDatabase db(dir.filePath("murnavelle.db"));
    TargetsController controller(TargetsController::Deps::of(TargetsRepository(prefs), &db));
    runSync(controller.load());
    // The password and the private key are stored as two keychain items, each under a key derived
    // from the destination's id. Removing the destination has to delete both.
    runSync(controller.upsert(TransferTarget("kt1").copyWith(
        {.name = "NAS", .kind = TargetKind::sftp, .host = "nas", .password = "pw-kt1", .privateKey = "key-kt1"})));
    EXPECT_EQ(keyringLookup(TargetsRepository::passwordKey("kt1")), QStringLiteral("pw-kt1"));
    runSync(controller.remove("kt1"));
    EXPECT_EQ(keyringLookup(TargetsRepository::passwordKey("kt1")), QString());
    EXPECT_EQ(keyringLookup(TargetsRepository::privateKeyKey("kt1")), QString());
    EXPECT_TRUE(controller.state().isEmpty());
}

// A restart on the real stores: the start-up loads the destinations' secrets and the
// receive password from the keychain, so discovery is told from its first start that a password
// is required; the controllers then change the keychain, the file and the database.
TEST(StateKeychainPhase1, StartUpOnTheRealStores) {
    MV_REQUIRE_KEYRING_PHASE(1);
    Log::instance().clear();
    QTemporaryDir dir;
    const PreferenceStore prefs(dir.filePath("Murnavelle/murnavelle.conf"));
    AppDatabase db(dir.filePath("murnavelle.db"));
    // One store is shared by the seeding below and by the container's repository, so the start-up
    // reads what was seeded.
    const std::shared_ptr<SecureStore> secrets = SecureStore::system();
    // Port and name differ from each other in kind and return in the expected discovery call,
    // which shows that the stored settings reached it.
    const AppSettings stored = AppSettings::defaults().copyWith({.serverEnabled = false,
                                                                 .serverPort = 5611,
                                                                 .serverRequiresPassword = true,
                                                                 .discoverable = true,
                                                                 .deviceName = "Desk"});
    runSync(SettingsRepository(prefs).save(stored));
    // One destination with secrets and one without: removing the first must leave the second in
    // place.
    runSync(TargetsRepository(prefs, secrets)
                .save({TransferTarget("ks1").copyWith({.name = "NAS", .kind = TargetKind::sftp, .host = "nas",
                                                       .password = "pw-ks1", .privateKey = "key-ks1"}),
                       TransferTarget("ks2").copyWith({.name = "Disk", .kind = TargetKind::localFolder})}));
    // Points at the destination that is removed later, to show that the rule outlives it.
    runSync(RulesRepository(prefs).save({AutoTransferRule("r1").copyWith({.targetId = "ks1", .enabled = true})}));
    // Gives the removal a transfer record to delete from the database as well.
    runSync(db.markTransferred("ks1", "2024/a.jpg", std::nullopt, 10));
    {
        // Puts the password into the keychain and drops the controller, as the previous process
        // would have done.
        ReceivePasswordController before;
        runSync(before.set(kPassword));
    }

    test::Calls calls;
    test::RecordingDiscovery discovery(calls);
    test::RecordingAutoTransfer autoTransfer(calls);
    // Declared after the recorders and before the container, so destruction runs the other way:
    // container, then guard, then recorders.
    test::SlotGuard slots(nullptr, &discovery, nullptr, &autoTransfer, nullptr, nullptr);
    ProviderContainer container; // the new process
    container.overrideWith(settingsProvider, [&prefs](ProviderContainer &) {
        SettingsController::Deps deps = SettingsController::Deps::withRepository(SettingsRepository(prefs));
        // Replaced with empty functions, so applying the settings changes neither notifications
        // nor the phone's Wi-Fi setting.
        deps.setNotificationsEnabled = [](bool) {};
        deps.setIPhoneWifi = [](bool) {};
        return std::make_unique<SettingsController>(std::move(deps));
    });
    container.overrideWith(targetsProvider, [&prefs, &db, secrets](ProviderContainer &) {
        return std::make_unique<TargetsController>(TargetsController::Deps::of(TargetsRepository(prefs, secrets), &db));
    });
    container.overrideWith(rulesProvider, [&prefs](ProviderContainer &) {
        // The slot is read when the provider is created. The guard must already be in place by
        // then, or the rules controller would not reach the recorder.
        return makeRulesController(RulesController::Deps::of(RulesRepository(prefs)), autoTransferSlot());
    });
    StartupServices services;
    services.hostBridge = [] {};
    runSync(runStartup(container, services));

    // The call carries `password=1`, so the receive password was loaded before discovery started.
    // With the order reversed, the first announcement would be wrong.
    EXPECT_TRUE(calls.contains("discovery.start announce=0 password=1 Desk 5611")) << calls.join(" | ").toStdString();
    EXPECT_EQ(container.read(serverPasswordProvider).state(), kPassword);
    const QList<TransferTarget> targets = container.read(targetsProvider).state();
    // Stops the test here on a wrong size, since the next line indexes the list.
    ASSERT_EQ(targets.size(), 2);
    EXPECT_EQ(targets[0].password(), "pw-ks1");

    // One removal reaches three stores, checked in turn below: the keychain items, the transfer
    // records and the saved list, which shrinks from two to one.
    runSync(container.read(targetsProvider).remove("ks1"));
    EXPECT_EQ(keyringLookup(TargetsRepository::passwordKey("ks1")), QString());
    EXPECT_EQ(keyringLookup(TargetsRepository::privateKeyKey("ks1")), QString());
    EXPECT_TRUE(runSync(db.transferredAssetIds("ks1")).isEmpty());
    EXPECT_EQ(runSync(TargetsRepository(prefs, secrets).load()).size(), 1);
    ASSERT_EQ(container.read(rulesProvider).state().size(), 1) << "a rule pointing at it stays";

    // The same time must turn up in three places: the controller's state, the call to
    // auto-transfer, and the rule read back from the preferences.
    runSync(container.read(rulesProvider).markRan("r1"));
    const std::optional<Timestamp> lastRun = container.read(rulesProvider).state()[0].lastRunAt();
    ASSERT_TRUE(lastRun);
    EXPECT_EQ(autoTransfer.ran, (QList<std::pair<QString, Timestamp>>{{"r1", *lastRun}}));
    EXPECT_EQ(runSync(RulesRepository(prefs).load())[0].lastRunAt(), lastRun);

    EXPECT_FALSE(logHolds(kPassword));
    EXPECT_TRUE(test::filesUnderHomeHolding(kPassword).isEmpty());
    QFile prefFile(dir.filePath("Murnavelle/murnavelle.conf"));
    ASSERT_TRUE(prefFile.open(QIODevice::ReadOnly));
    // Compared as UTF-8 bytes, because the file is read raw and the password has a letter outside
    // ASCII.
    EXPECT_FALSE(prefFile.readAll().contains(kPassword.toUtf8()));
}

// Stands in for the receiving server and opens no port. `bound` follows from the start count, so
// it stays true after `stop`.
class RecordingServer : public ReceiveServerApi {
public:
    int starts = 0;
    QCoro::Task<> start(StartOptions) override {
        ++starts;
        co_return;
    }
    QCoro::Task<> stop() override { co_return; }
    bool bound() const override { return starts > 0; }
    std::optional<QString> address() const override { return std::nullopt; }
};

// Takes the settings by value, so they live in the coroutine's frame. The lambda that calls it is
// no coroutine itself, so no suspended code refers back to its capture.
QCoro::Task<AppSettings> given(AppSettings settings) { co_return settings; }

TEST(StateKeychainPhase2, UnreadablePasswordStartsNoServer) {
    MV_REQUIRE_KEYRING_PHASE(2);
    SettingsController::Deps deps;
    // A password is demanded, so failing to read it has to matter to the start.
    const AppSettings stored = AppSettings::defaults().copyWith({.serverRequiresPassword = true});
    deps.load = [stored] { return given(stored); };
    SettingsController settings(std::move(deps));
    runSync(settings.load());
    ReceivePasswordController password;
    // Without a secret service the load completes normally and reports the failure through
    // `readError`, not as an exception.
    runSync(password.load());
    ASSERT_TRUE(password.readError());
    RecordingServer server;
    ServerController controller({&settings, &password, &server, nullptr});
    // The refusal comes back as the result's text. The start count of 0 shows that the server was
    // not even tried.
    const std::optional<QString> result = runSync(controller.start());
    EXPECT_EQ(result, "The receive password cannot be read from the keyring, so receiving stays off.");
    EXPECT_EQ(server.starts, 0);
}

TEST(StateKeychainPhase3, PasswordSurvivesTheOutage) {
    MV_REQUIRE_KEYRING_PHASE(3);
    ReceivePasswordController controller;
    // Nothing is stored in this phase before the load, so a match means that the item from phase 1
    // outlived the phase without a service.
    runSync(controller.load());
    EXPECT_EQ(controller.state(), kPassword);
    // Removes the item again, so the last phase leaves no password behind.
    runSync(controller.set(""));
    EXPECT_EQ(keyringLookup(kKey), QString());
}

} // namespace
} // namespace mv
