// Runs only under scripts/test-servers/keyring-session.sh. The receive password set
// in one run is in the keychain in the next: a restarted program with "Require a
// password" on asks every client for it.
#include "app/data/repos/settings_repository.h"
#include "app/data/stores/preference_store.h"
#include "app/state/receive/receive_password_controller.h"
#include "app/state/settings/settings_controller.h"
#include "app/state/shell/startup.h"

#include "mv_test/keyring.h"
#include "../../startup/startup_fakes.h"
#include "server_rig.h"
#include "mv_test/free_port.h"

#include <QTcpServer>

#include <gtest/gtest.h>

namespace mv {
namespace {

using test::runSync;

// Holds a letter outside ASCII and a colon, to exercise the text encoding and the "user:password"
// split of Basic authentication.
const QString kPassword = QStringLiteral("recv-pässwort:%1").arg(4711);

// Reads the value back through the test's own keyring lookup rather than the controller, so a
// value merely held in memory would not pass.
TEST(ReceiveKeychainPhase1, ThePasswordIsSet) {
    MV_REQUIRE_KEYRING_PHASE(1);
    ReceivePasswordController password;
    runSync(password.set(kPassword));
    EXPECT_EQ(test::keyringLookup(QString::fromLatin1(ReceivePasswordController::kKey)), kPassword);
}

// Sets no password itself and relies on the one left in the keychain by the earlier phase.
TEST(ReceiveKeychainPhase3, ARestartedServerAsksForIt) {
    MV_REQUIRE_KEYRING_PHASE(3);
    const int port = test::freeListenPort();
    // Saved before the container exists, because the settings controller below reads them from the
    // same store.
    runSync(SettingsRepository(PreferenceStore())
                .save(AppSettings::defaults().copyWith(
                    {.serverEnabled = true, .serverPort = port, .serverRequiresPassword = true, .deviceName = "Desk"})));
    Log::instance().clear();

    QTemporaryDir documents;
    ReceiveServer server({documents.path(), QStringLiteral("127.0.0.1"), {}, {}});
    // Declared after the server, so it is destroyed first.
    test::SlotGuard slots(&server, nullptr, nullptr, nullptr, nullptr, nullptr);
    ProviderContainer container; // the new process
    container.overrideWith(settingsProvider, [](ProviderContainer &) {
        SettingsController::Deps deps = SettingsController::Deps::withRepository(SettingsRepository(PreferenceStore()));
        deps.setNotificationsEnabled = [](bool) {}; // no host to tell
        deps.setIPhoneWifi = [](bool) {};
        return std::make_unique<SettingsController>(std::move(deps));
    });
    StartupServices services;
    services.hostBridge = [] {};
    runSync(runStartup(container, services));
    // Nothing here starts the server directly; startup has to do so from the stored settings.
    ASSERT_TRUE(server.bound()) << test::serverLog().join('\n').toStdString();
    ASSERT_EQ(server.port(), port);

    // Returns only the status code: the body is discarded and `-w` prints the code. curl honours
    // `-q` only as its first argument, hence the prepend; it keeps a user's own curl configuration
    // out.
    const auto get = [port](QStringList args) {
        QProcess curl;
        args.prepend("-q");
        args << "-s" << "-o" << "/dev/null" << "-w" << "%{http_code}"
             << QStringLiteral("http://127.0.0.1:%1/api/count").arg(port);
        curl.start("curl", args);
        curl.waitForFinished(60000);
        return curl.readAllStandardOutput();
    };
    EXPECT_EQ(get({}), "401");
    EXPECT_EQ(get({"-u", "murnavelle:wrong"}), "401");
    // curl splits at the first colon, so the one inside the password stays part of it.
    EXPECT_EQ(get({"-u", "murnavelle:" + kPassword}), "200");
    EXPECT_TRUE(test::serverLog().contains("WARN GET /api/count -> 401"));
    for (const QString &line : test::serverLog())
        EXPECT_FALSE(line.contains(kPassword)) << line.toStdString();
    runSync(server.stop());
}

} // namespace
} // namespace mv
