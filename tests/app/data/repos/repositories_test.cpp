/*
 * Checks how destinations, settings and rules are loaded and saved, using a real preference file
 * in a temporary folder and a fake secure store. Many tests put raw texts into the preference
 * file, load them through a repository, change the result, save it and read the stores back. A
 * destination is split between the two stores: its JSON goes to the preference file, its password
 * and private key to the secure store under keys built from its id. What a save does with a secret
 * depends on what is already known of it, so the destination cases load before they save. Warnings
 * come from the process-wide log, which must be cleared before the load being checked.
 */
#include "app/core/log.h"
#include "app/data/repos/rules_repository.h"
#include "app/data/repos/settings_repository.h"
#include "app/data/repos/targets_repository.h"

#include "mv_test/fake_secure_store.h"
#include "mv_test/async.h"
#include "mv_test/fake_clock.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace mv {
namespace {

using test::runSync;

// The text a store keeps for a value.
template <typename T> QString storedText(const T &value) { return QString::fromStdString(value.toJson().dump()); }

// Builds an SFTP destination, a kind that can hold both a password and a private key. Leaving
// those two out gives a destination without secrets, whose stored text is the same as with them,
// because the JSON carries neither.
TransferTarget target(const QString &id, const QString &name, const QString &password = {},
                      const QString &privateKey = {}) {
    // The id is given to the constructor and the rest to copyWith, so two calls with the same id
    // give two versions of one destination.
    return TransferTarget(id).copyWith(
        {.name = name, .kind = TargetKind::sftp, .host = "nas", .port = 22, .username = "me",
         .password = password, .privateKey = privateKey});
}

// Picks the warnings tagged "app" out of the log, so entries of other tags or levels cannot upset
// the counts. The log's own order is kept, newest first.
QList<LogEntry> appWarnings() {
    QList<LogEntry> found;
    for (const LogEntry &entry : Log::instance().entries())
        if (entry.tag == "app" && entry.level == LogLevel::warn)
            found << entry;
    return found;
}

// googletest builds a new fixture for each test, so each one starts with an empty folder and an
// empty secure store.
class RepositoriesTest : public ::testing::Test {
protected:
    // The log outlives the fixture. Without this, warnings of an earlier test would be counted in
    // the next one.
    void SetUp() override { Log::instance().clear(); }

    // Must stay above m_prefs: members are built in declaration order and the path below is taken
    // from this folder. It is also destroyed after m_prefs, which removes the files last.
    QTemporaryDir m_dir;
    PreferenceStore m_prefs{m_dir.filePath("Murnavelle/murnavelle.conf")};
    // Shared, so a test can still inspect the store and switch its failures on while a repository
    // uses it.
    std::shared_ptr<test::FakeSecureStore> m_secrets = std::make_shared<test::FakeSecureStore>();
    // Returns a new repository object at each call. A load and a later save through this helper
    // therefore cannot rely on anything held in the object itself.
    TargetsRepository targets() const { return TargetsRepository(m_prefs, m_secrets); }
};

// With nothing stored yet, loading gives defaults and empty lists. A missing value is not damage,
// so no warning is logged, and with no destinations the secure store is not called at all.
TEST_F(RepositoriesTest, FirstLaunch) {
    EXPECT_EQ(runSync(SettingsRepository(m_prefs).load()), AppSettings::defaults());
    EXPECT_TRUE(runSync(targets().load()).isEmpty());
    EXPECT_TRUE(runSync(RulesRepository(m_prefs).load()).isEmpty());
    EXPECT_TRUE(m_secrets->calls.isEmpty());
    EXPECT_TRUE(appWarnings().isEmpty());
}

// What one destination must look like once loaded. A flagged one is expected with both secrets
// empty, even if only one of them failed to read.
struct Loaded {
    QString id, password, privateKey;
    bool unavailable = false;
};

// One destination scenario: what the stores hold, what loads, what the user saves,
// and what the stores hold after.
struct TargetCase {
    // Shown with each failure through SCOPED_TRACE, as all cases share one test body.
    const char *label;
    // Raw texts for the preference list, which may be something other than a valid destination.
    QStringList stored;
    // Keys have the form "secret:t1:password" and "secret:t1:key", where t1 is the destination's
    // id.
    std::map<QString, QString> secrets;
    // Secure store keys whose read fails, although the value is there.
    QSet<QString> failingReads;
    std::vector<Loaded> loaded;
    QStringList warnings; // a text each app warning of the load must contain, in order
    // Gets the list as loaded and returns the list to save. Returning it untouched tests a save
    // without changes.
    std::function<QList<TransferTarget>(QList<TransferTarget>)> edit;
    QStringList keptAfter; // stored texts that must follow the saved list unchanged
    // The whole content of the secure store after the save, so a secret left behind fails the case
    // as much as a lost one.
    std::map<QString, QString> secretsAfter;
    QStringList secretCallsAfter; // the secure store's write and remove calls of the save
};

// Runs each case through load, edit and save, checking both stores. The rule behind the table is
// that a save touches a secret only if it changed, or if the destination's kind no longer uses it.
TEST_F(RepositoriesTest, Destinations) {
    const TransferTarget alpha = target("t1", "Alpha");
    const TransferTarget beta = target("t2", "Beta");
    const std::vector<TargetCase> cases = {
        {"secrets load beside the list",
         {storedText(alpha), storedText(beta)},
         {{"secret:t1:password", "p1"}, {"secret:t1:key", "k1"}, {"secret:t2:password", "p2"}},
         {},
         {{"t1", "p1", "k1"}, {"t2", "p2", ""}},
         {},
         [](QList<TransferTarget> list) { return list; },
         {},
         {{"secret:t1:password", "p1"}, {"secret:t1:key", "k1"}, {"secret:t2:password", "p2"}},
         // Unchanged secrets are not written again; t2's key read as absent: nothing to delete.
         {}},
        {"an empty password deletes its secret",
         {storedText(alpha)},
         {{"secret:t1:password", "p1"}, {"secret:t1:key", "k1"}},
         {},
         {{"t1", "p1", "k1"}},
         {},
         [](QList<TransferTarget> list) {
             // Only the password is named, so the private key keeps its loaded value k1 and no
             // call is expected for it.
             list[0] = list[0].copyWith({.password = ""});
             return list;
         },
         {},
         {{"secret:t1:key", "k1"}},
         {"remove secret:t1:password"}},
        {"a removed private key deletes its secret",
         {storedText(alpha)},
         {{"secret:t1:password", "p1"}, {"secret:t1:key", "k1"}},
         {},
         {{"t1", "p1", "k1"}},
         {},
         [](QList<TransferTarget> list) {
             list[0] = list[0].copyWith({.privateKey = ""});
             return list;
         },
         {},
         {{"secret:t1:password", "p1"}},
         {"remove secret:t1:key"}},
        {"unreadable entries are skipped and kept",
         {"{not json", storedText(alpha), "[1,2]", R"({"name":"no id"})", R"({"id":"t9","port":"21"})", "\"text\""},
         {{"secret:t1:password", "p1"}},
         {},
         {{"t1", "p1", ""}},
         {"Stored destination 1", "Stored destination 3", "Stored destination 4", "Stored destination 5",
          "Stored destination 6"},
         [](QList<TransferTarget> list) {
             // Of the six texts only the second loads. After the save the list holds t1, then t3,
             // then the five unreadable texts in their old order. Warnings count from 1, so the
             // skipped entries are reported as 1, 3, 4, 5 and 6.
             list[0] = list[0].copyWith({.name = "Alpha 2"});
             list << target("t3", "Gamma", "p3");
             return list;
         },
         {"{not json", "[1,2]", R"({"name":"no id"})", R"({"id":"t9","port":"21"})", "\"text\""},
         {{"secret:t1:password", "p1"}, {"secret:t3:password", "p3"}},
         // t3 is new: its key was never stored, so there is nothing to delete.
         {"write secret:t3:password"}},
        {"a failed secret read keeps the destination, flagged",
         {storedText(alpha), storedText(beta)},
         {{"secret:t1:password", "p1"}, {"secret:t1:key", "k1"}, {"secret:t2:password", "p2"}},
         {"secret:t1:password"},
         {{"t1", "", "", true}, {"t2", "p2", ""}},
         {"Secrets of destination \"Alpha\" could not be read"},
         [](QList<TransferTarget> list) {
             // The user enters a new password; the unknown private key must survive.
             list[0] = list[0].copyWith({.name = "Alpha 2", .password = "new"});
             // On a flagged destination an empty key means unknown, not removed. Only the
             // password, which now has a value, is written, and k1 stays in the store.
             return list;
         },
         {},
         {{"secret:t1:password", "new"}, {"secret:t1:key", "k1"}, {"secret:t2:password", "p2"}},
         {"write secret:t1:password"}},
        {"a flagged destination saved unchanged touches no secret",
         {storedText(alpha)},
         {{"secret:t1:password", "p1"}, {"secret:t1:key", "k1"}},
         {"secret:t1:key"},
         {{"t1", "", "", true}},
         {"Alpha"},
         [](QList<TransferTarget> list) { return list; },
         {},
         {{"secret:t1:password", "p1"}, {"secret:t1:key", "k1"}},
         {}},
        {"a change to a kind without secrets deletes them",
         {storedText(alpha)},
         {{"secret:t1:password", "p1"}, {"secret:t1:key", "k1"}},
         {},
         {{"t1", "p1", "k1"}},
         {},
         [](QList<TransferTarget> list) {
             // The edited destination still carries p1 and k1 in memory. The new kind decides
             // here: it uses neither, so both are removed, the password first.
             list[0] = list[0].copyWith({.kind = TargetKind::localFolder, .basePath = "/media/photos"});
             return list;
         },
         {},
         {},
         {"remove secret:t1:password", "remove secret:t1:key"}},
        {"a change to a kind without a key keeps the password",
         {storedText(alpha)},
         {{"secret:t1:password", "p1"}, {"secret:t1:key", "k1"}},
         {},
         {{"t1", "p1", "k1"}},
         {},
         [](QList<TransferTarget> list) {
             // This kind has a password but no private key, so p1 stays without being rewritten
             // and only the key is removed.
             list[0] = list[0].copyWith({.kind = TargetKind::webdav});
             return list;
         },
         {},
         {{"secret:t1:password", "p1"}},
         {"remove secret:t1:key"}},
    };

    // The preference file is shared by all cases. Each one replaces the whole list, so nothing of
    // the case before remains in it.
    for (const TargetCase &c : cases) {
        SCOPED_TRACE(c.label);
        Log::instance().clear();
        m_secrets = std::make_shared<test::FakeSecureStore>(); // what it learnt of one case is not another's
        // Written past the repository, which is how texts it would not produce itself get into the
        // list.
        runSync(m_prefs.setStringList("targets_v1", c.stored));
        m_secrets->items = c.secrets;
        m_secrets->failingReads = c.failingReads;
        m_secrets->calls.clear();

        const QList<TransferTarget> loaded = runSync(targets().load());
        // Stops here on a wrong count, because the loop below indexes both lists together.
        ASSERT_EQ(loaded.size(), qsizetype(c.loaded.size()));
        for (size_t i = 0; i < c.loaded.size(); ++i) {
            EXPECT_EQ(loaded[i].id(), c.loaded[i].id);
            EXPECT_EQ(loaded[i].password(), c.loaded[i].password) << c.loaded[i].id.toStdString();
            EXPECT_EQ(loaded[i].privateKey(), c.loaded[i].privateKey) << c.loaded[i].id.toStdString();
            EXPECT_EQ(loaded[i].secretsUnavailable(), c.loaded[i].unavailable) << c.loaded[i].id.toStdString();
        }
        const QList<LogEntry> warnings = appWarnings();
        ASSERT_EQ(warnings.size(), c.warnings.size());
        // Turns the index around to match the order in the table: with five warnings, i = 0 looks
        // at index 4, the oldest.
        for (qsizetype i = 0; i < warnings.size(); ++i) {
            // Newest first in the log.
            const QString &message = warnings[warnings.size() - 1 - i].message;
            // Besides the expected text, no secret value of the case may appear in a warning.
            EXPECT_TRUE(message.contains(c.warnings[i])) << message.toStdString();
            for (const auto &[key, value] : c.secrets)
                EXPECT_FALSE(message.contains(value)) << message.toStdString();
        }

        const QList<TransferTarget> edited = c.edit(loaded);
        // Drops the reads made by the load, so the calls checked below belong to the save alone.
        m_secrets->calls.clear();
        runSync(targets().save(edited));
        QStringList expectedTexts;
        // The expected texts come from the edited destinations, secrets included, which works
        // because toJson leaves those out.
        for (const TransferTarget &t : edited)
            expectedTexts << storedText(t);
        expectedTexts << c.keptAfter;
        // A list missing from the file becomes "none", which shows up as a plain mismatch below.
        const QStringList storedAfter = runSync(m_prefs.getStringList("targets_v1")).value_or(QStringList{"none"});
        EXPECT_EQ(storedAfter, expectedTexts);
        // Looks for the secrets held after the save, so newly entered ones such as p3 are covered
        // too.
        for (const QString &text : storedAfter)
            for (const auto &[key, value] : m_secrets->items)
                EXPECT_FALSE(text.contains(value)) << "a secret in the JSON: " << text.toStdString();
        EXPECT_EQ(m_secrets->items, c.secretsAfter);
        QStringList secretCalls = m_secrets->calls;
        // A save may read secrets to find out what is stored. Only its writes and removals, and
        // their order, are fixed by the table.
        secretCalls.removeIf([](const QString &call) { return call.startsWith("read "); });
        EXPECT_EQ(secretCalls, c.secretCallsAfter);
    }
}

// A secure store with no keychain behind it: every call fails, and is counted.
class NoKeychain : public SecureStore {
public:
    QStringList calls;
    QCoro::Task<std::optional<QString>> read(const QString &key) override {
        // Noted before the throw, so an attempt that fails is still counted.
        calls << "read " + key;
        throw SecureStoreError(SecureStoreError::Kind::noBackend, "Keychain could not read \"" + key + "\": none");
        // Never reached, but it makes this function a coroutine. The error is then delivered when
        // the task is awaited, as from a real store, and not at the call.
        co_return std::nullopt;
    }
    QCoro::Task<> write(const QString &key, const QString &) override {
        calls << "write " + key;
        throw SecureStoreError(SecureStoreError::Kind::noBackend, "Keychain could not store \"" + key + "\": none");
        co_return;
    }
    QCoro::Task<> remove(const QString &key) override {
        calls << "remove " + key;
        throw SecureStoreError(SecureStoreError::Kind::noBackend, "Keychain could not delete \"" + key + "\": none");
        co_return;
    }
};

// Destinations without secrets must load and save on a system with no keychain. Each block starts
// with a new store object, so what was learnt in the first does not carry into the second.
TEST_F(RepositoriesTest, DestinationsWithoutSecretsNeedNoKeychain) {
    const TransferTarget folder = TransferTarget("f1").copyWith(
        {.name = "Photos", .kind = TargetKind::localFolder, .basePath = "/media/photos"});
    const TransferTarget share = TransferTarget("w1").copyWith({.name = "Share", .kind = TargetKind::webdav});
    {
        // This process made both: neither ever had a secret.
        auto none = std::make_shared<NoKeychain>();
        // One repository serves all three saves of this block, and the later ones build on what
        // the first established.
        const TargetsRepository repository(m_prefs, none);
        runSync(repository.save({folder, share}));
        // A rename changes the JSON only. The share's kind could have a password, but it is known
        // to have none, so there is nothing to remove.
        runSync(repository.save({folder.copyWith({.name = "Photos 2"}), share}));
        EXPECT_EQ(none->calls, QStringList());
        // A secret to keep still needs the keychain, and the caller learns it failed.
        EXPECT_THROW(runSync(repository.save({folder, share.copyWith({.password = "pw"})})), SecureStoreError);
        // One call in total: the folder causes none, and the share's key is not touched because
        // its kind has none.
        EXPECT_EQ(none->calls, QStringList{"write secret:w1:password"});
    }
    {
        // Another run: the folder loads without the keychain; the share's password
        // cannot be read, so it is flagged and its secrets are left alone.
        runSync(m_prefs.setStringList("targets_v1", {storedText(folder), storedText(share)}));
        auto none = std::make_shared<NoKeychain>();
        const TargetsRepository repository(m_prefs, none);
        const QList<TransferTarget> loaded = runSync(repository.load());
        ASSERT_EQ(loaded.size(), 2);
        EXPECT_FALSE(loaded[0].secretsUnavailable());
        EXPECT_TRUE(loaded[1].secretsUnavailable());
        // The folder's kind has no secrets to read, and the share's kind has only a password,
        // which leaves a single read.
        EXPECT_EQ(none->calls, QStringList{"read secret:w1:password"});
        none->calls.clear();
        // The share's password is empty here because it could not be read. Taking that for a
        // removal would call the store and throw.
        runSync(repository.save(loaded));
        runSync(repository.deleteSecrets("f1"));
        EXPECT_EQ(none->calls, QStringList());
    }
}

// Covers a failing secure store first, then a preference file that cannot be written. Both must
// surface as exceptions from the awaited task.
TEST_F(RepositoriesTest, DestinationStoreFailuresReachTheCaller) {
    runSync(targets().save({target("t1", "Alpha", "p1")}));
    // In this fake the switch also makes removals fail, as the deleteSecrets check below relies
    // on.
    m_secrets->failWrites = true;
    EXPECT_THROW(runSync(targets().save({target("t1", "Alpha", "p2")})), SecureStoreError);
    EXPECT_THROW(runSync(targets().deleteSecrets("t1")), SecureStoreError);
    // Neither the failed overwrite nor the failed removal may have changed the old value.
    EXPECT_EQ(m_secrets->items.at("secret:t1:password"), "p1");

    m_secrets->failWrites = false;
    m_secrets->calls.clear();
    runSync(targets().deleteSecrets("t1"));
    // t1 never had a key: only its password is deleted.
    EXPECT_EQ(m_secrets->calls, QStringList({"remove secret:t1:password"}));
    EXPECT_TRUE(m_secrets->items.empty());

    // The preference file cannot be written: its folder's parent is a regular file.
    QFile blocker(m_dir.filePath("blocked"));
    // Creates "blocked" as a file, so no folder can be made under that name.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Building the store on such a path does not fail; the error comes with the first save.
    const PreferenceStore blocked(m_dir.filePath("blocked/Murnavelle/murnavelle.conf"));
    // This destination has no secrets, so the exception can only stem from the preference file.
    EXPECT_THROW(runSync(TargetsRepository(blocked, m_secrets).save({target("t1", "A")})), PreferenceError);
    EXPECT_THROW(runSync(SettingsRepository(blocked).save(AppSettings())), PreferenceError);
    EXPECT_THROW(runSync(RulesRepository(blocked).save({AutoTransferRule("r1")})), PreferenceError);
}

// Two overlapping saves must take effect in the order they were called, even if the first is much
// slower and comes from another repository object.
TEST_F(RepositoriesTest, SavesRunInCallOrderAcrossRepositoryObjects) {
    // Time moves only through advance(), so the five-second delays cost no real waiting.
    test::FakeClock clock;
    m_secrets->clock = &clock;
    // The delay follows the value: "old-password" takes 5000 ms, "new-password" none. Saves
    // running side by side would let the newer one finish first.
    m_secrets->writeDelay = [](const QString &, const QString &value) {
        return value.startsWith("old") ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(0);
    };
    const QList<TransferTarget> older = {target("t1", "Alpha", "old-password", "old-key")};
    const QList<TransferTarget> newer = {target("t1", "Alpha 2", "new-password"), target("t2", "Beta", "p2")};

    bool firstDone = false, secondDone = false;
    // Awaits a save and then sets its flag, so the loop can see which one has ended without
    // blocking on it. The flags must outlive both tasks.
    auto track = [](QCoro::Task<> task, bool *done) -> QCoro::Task<> {
        co_await std::move(task);
        *done = true;
    };
    // Two repository objects, as two controllers or a controller and a screen would hold.
    auto first = track(TargetsRepository(m_prefs, m_secrets).save(older), &firstDone);
    // QCoro tasks start when they are called, so the second save is already under way while the
    // first is still unfinished.
    auto second = track(TargetsRepository(m_prefs, m_secrets).save(newer), &secondDone);
    while (!(firstDone && secondDone)) {
        // Waits for a timer before moving the clock, as advancing earlier would do nothing for a
        // write not yet begun. The assertion ends the test if neither a timer nor the end is
        // reached.
        ASSERT_TRUE(test::processEventsUntil([&] { return (firstDone && secondDone) || clock.pendingTimers() > 0; }));
        if (!firstDone) {
            // While the first save waits on a slow write, the second gets every chance
            // to run ahead; it must not start before the first one has ended.
            test::processEventsUntil([&] { return secondDone; }, std::chrono::milliseconds(200));
            EXPECT_FALSE(secondDone);
            EXPECT_FALSE(m_secrets->calls.contains("write secret:t2:password"));
        }
        // Releases the pending slow write. The older save has both a password and a key to write,
        // so the loop can go round more than once.
        clock.advance(std::chrono::milliseconds(5000));
    }
    runSync(std::move(first));
    runSync(std::move(second));

    QStringList expected;
    for (const TransferTarget &t : newer)
        expected << storedText(t);
    // The newer list must stand whole, with no entry mixed in from the older save.
    EXPECT_EQ(runSync(m_prefs.getStringList("targets_v1")), std::optional<QStringList>(expected));
    // The newer t1 has no private key, so the old-key written by the first save must be gone as
    // well.
    EXPECT_EQ(m_secrets->items, (std::map<QString, QString>{{"secret:t1:password", "new-password"},
                                                             {"secret:t2:password", "p2"}}));
}

// Saves wait for one another, so one that throws must still let those behind it run.
TEST_F(RepositoriesTest, AFailedSaveDoesNotStopTheNextOne) {
    m_secrets->failWrites = true;
    auto failing = targets().save({target("t1", "Alpha", "p1")});
    // Started before the failure has been collected. Rules have no secrets, so the failing secure
    // store does not affect this save.
    auto next = RulesRepository(m_prefs).save({AutoTransferRule("r1")});
    // Awaited before the switch is turned back, so the first save is sure to meet the failing
    // store.
    EXPECT_THROW(runSync(std::move(failing)), SecureStoreError);
    m_secrets->failWrites = false;
    // Queued while the rules save may still be pending, and it needs the secure store that failed
    // a moment ago.
    auto after = targets().save({target("t1", "Alpha", "p2")});
    runSync(std::move(next));
    runSync(std::move(after));
    EXPECT_EQ(m_secrets->items.at("secret:t1:password"), "p2");
}

// Runs stored texts through a load, then does one save and reads it back with a new repository
// object.
TEST_F(RepositoriesTest, Settings) {
    const SettingsRepository repository(m_prefs);
    const AppSettings custom = AppSettings().copyWith({.themeMode = AppThemeMode::dark, .serverPort = 6000,
                                                       .deviceName = "Studio", .concurrency = 5});
    struct Row {
        const char *label;
        QString stored;
        AppSettings expected;
        // True if the load must log exactly one warning.
        bool damaged;
    };
    // Fields missing from an object take their defaults, so "{}" is fine. One field of the wrong
    // type discards the whole text: "Studio" is valid in the second row, yet plain defaults are
    // expected. An empty text counts as damaged, unlike a value never stored.
    const std::vector<Row> rows = {
        {"empty object", "{}", AppSettings::defaults(), false},
        {"wrong type", R"({"deviceName":"Studio","serverPort":"5580"})", AppSettings::defaults(), true},
        {"not an object", "[1]", AppSettings::defaults(), true},
        {"not JSON", "{\"deviceName\": ", AppSettings::defaults(), true},
        {"empty text", "", AppSettings::defaults(), true},
        {"a stored value", storedText(custom), custom, false},
    };
    for (const Row &row : rows) {
        runSync(m_prefs.setString("app_settings_v1", row.stored));
        // Cleared for each row, or the warning of one damaged row would be counted in the next.
        Log::instance().clear();
        EXPECT_EQ(runSync(repository.load()), row.expected) << row.label;
        // Nothing of a bad text is used, and it stays until the next save.
        EXPECT_EQ(runSync(m_prefs.getString("app_settings_v1")), std::optional<QString>(row.stored)) << row.label;
        const QList<LogEntry> warnings = appWarnings();
        EXPECT_EQ(warnings.size(), row.damaged ? 1 : 0) << row.label;
        if (!warnings.isEmpty()) {
            EXPECT_TRUE(warnings[0].message.startsWith("Stored settings could not be read"))
                << warnings[0].message.toStdString();
        }
    }

    const AppSettings changed = custom.copyWith({.look = AppLook::paper});
    runSync(repository.save(changed));
    EXPECT_EQ(runSync(SettingsRepository(m_prefs).load()), changed);
    EXPECT_EQ(runSync(m_prefs.getString("app_settings_v1")), std::optional<QString>(storedText(changed)));
}

// The text the user had survives the save that replaces what could not be read.
TEST_F(RepositoriesTest, DamagedSettingsAreCopiedBeforeTheSave) {
    // Valid JSON, but the port is a string, so the load rejects it as a whole.
    const QString damaged = R"({"deviceName":"Studio","serverPort":"5580"})";
    runSync(m_prefs.setString("app_settings_v1", damaged));
    const SettingsRepository repository(m_prefs);
    EXPECT_EQ(runSync(repository.load()), AppSettings::defaults());

    // Copies are looked for in the folder that holds the preference file.
    const QDir folder(m_dir.filePath("Murnavelle"));
    const QStringList pattern{"murnavelle.conf.damaged-*"};
    // Loading alone must not create a copy; only a save is about to replace the text.
    EXPECT_TRUE(folder.entryList(pattern, QDir::Files).isEmpty());
    const AppSettings chosen = AppSettings::defaults().copyWith({.deviceName = "Desk"});
    runSync(repository.save(chosen));
    // By now the stored text is readable, so this second save must not add another copy.
    runSync(repository.save(chosen.copyWith({.serverPort = 6001})));
    const QStringList copies = folder.entryList(pattern, QDir::Files);
    ASSERT_EQ(copies.size(), 1);
    // The copy is a complete preference file in its own right, so a PreferenceStore can open it
    // and find the old text under the same key.
    EXPECT_EQ(runSync(PreferenceStore(folder.filePath(copies[0])).getString("app_settings_v1")),
              std::optional<QString>(damaged));
    EXPECT_EQ(runSync(repository.load()).serverPort(), 6001);
}

TEST_F(RepositoriesTest, Rules) {
    const AutoTransferRule home = AutoTransferRule("r1").copyWith({.targetId = "t1", .ssid = "Home"});
    const AutoTransferRule weekly =
        AutoTransferRule("r2").copyWith({.targetId = "t2", .trigger = AutoTrigger::schedule,
                                         .interval = ScheduleInterval::weekly});
    // Entries 1 and 5 are good. The second has no id, the third is not JSON, and the fourth has a
    // text where a boolean belongs.
    runSync(m_prefs.setStringList("auto_rules_v1", {storedText(home), R"({"targetId":"t1","enabled":true})", "garbage",
                                                    R"({"id":"r3","enabled":"yes"})", storedText(weekly)}));
    const RulesRepository repository(m_prefs);
    EXPECT_EQ(runSync(repository.load()), (QList<AutoTransferRule>{home, weekly}));
    const QList<LogEntry> warnings = appWarnings();
    // Rules report all bad entries in one warning with their positions, counted from 1, while
    // destinations log one warning per entry.
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].message.startsWith("Stored rule(s) 2, 3, 4 could not be read")) << warnings[0].message.toStdString();

    const AutoTransferRule changed = weekly.copyWith({.enabled = false});
    // Saved in the reverse of the loaded order, to show that the list's own order is kept.
    runSync(repository.save({changed, home}));
    EXPECT_EQ(runSync(m_prefs.getStringList("auto_rules_v1")),
              std::optional<QStringList>({storedText(changed), storedText(home)}));
    EXPECT_EQ(runSync(RulesRepository(m_prefs).load()), (QList<AutoTransferRule>{changed, home}));
    // An empty list is a real value to save: it must replace the stored rules, not leave them in
    // place.
    runSync(repository.save({}));
    EXPECT_TRUE(runSync(repository.load()).isEmpty());
}

} // namespace
} // namespace mv
