/*
 * Checks that the AirDrop bridge answers each availability question with no and refuses each send,
 * without emitting events or touching the files named. Both tests register the bridge on an
 * engine's host messenger before making calls from its app messenger. The first invokes the raw
 * method channel and compares codes and messages exactly; the second goes through MacSystem and
 * sees the refusal as a result object. Both compare against the same refusal text.
 */
#include "engine/event_channel.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "host/airdrop/airdrop_bridge.h"
#include "host/system_bridge.h"

#include "app/services/platform/mac_system.h"

#include "mv_test/async.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace mv;
using namespace mv::host;

namespace {

// The narrow literal holds UTF-8 for the curly apostrophe, so it is converted explicitly. Both
// tests compare the whole text, so a straight apostrophe would fail.
const QString kUnavailable = QString::fromUtf8("AirDrop isn\u2019t available on this computer");

// Access and modification times to the nanosecond, so that both a read and a write of a file can
// show. On a mount with noatime a read leaves no trace, and there only mtime tells anything.
struct FileTimes {
    struct timespec atime, mtime;
    friend bool operator==(const FileTimes &a, const FileTimes &b) {
        return a.atime.tv_sec == b.atime.tv_sec && a.atime.tv_nsec == b.atime.tv_nsec &&
               a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
    }
};

FileTimes timesOf(const QString &path) {
    struct stat st{};
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. A
    // failed stat is recorded and zero times are returned.
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    return {st.st_atim, st.st_mtim};
}

} // namespace

// Through the real dispatcher, with App listening for host events.
TEST(AirDropBridge, NeverAvailable) {
    Engine engine;
    SystemBridges b;
    b.airdrop = std::make_shared<AirDropBridge>();
    auto host = MacSystemBridge::registerBridge(engine.hostMessenger(), b);
    MethodChannel macos(QStringLiteral("murnavelle/macos"), engine.appMessenger());
    // Collects whatever the host sends during the test; it must still be empty at the end.
    ValueList events;
    auto subscription = EventChannel(QStringLiteral("murnavelle/macos/events"), engine.appMessenger())
                            .listen({}, [&](const Value &e) { events.push_back(e); });

    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("a.jpg")), b2 = dir.filePath(QStringLiteral("b.mov"));
    for (const QString &path : {a, b2}) {
        // The file closes at the end of each pass, so its bytes are written out before the times
        // are taken below.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("photo");
    }
    const FileTimes beforeA = timesOf(a), beforeB = timesOf(b2);

    struct Row {
        const char *name;
        const char *method;
        Value args;
        std::optional<Value> value; // none: the error below
        // Read only in rows without a value, so the null in the success rows is never converted.
        const char *code;
        QString message;
    };
    // Missing, empty and wrongly typed paths share one "args" error, which shows that arguments
    // are checked before availability. Only the row with two real paths gets as far as
    // "unavailable". Availability is asked again at the end to show that the refused sends changed
    // nothing.
    const Row rows[] = {
        {"available", "airdrop.available", {}, Value(false), nullptr, {}},
        {"paths empty", "airdrop.send", ValueMap{{"paths", ValueList{}}}, std::nullopt, "args", "paths are required"},
        {"paths a string", "airdrop.send", ValueMap{{"paths", "x"}}, std::nullopt, "args", "paths are required"},
        {"paths absent", "airdrop.send", ValueMap{{"token", "t"}}, std::nullopt, "args", "paths are required"},
        {"paths not strings", "airdrop.send", ValueMap{{"paths", ValueList{1}}}, std::nullopt, "args",
         "paths are required"},
        {"no arguments", "airdrop.send", {}, std::nullopt, "args", "paths are required"},
        {"two real files", "airdrop.send", ValueMap{{"paths", ValueList{a, b2}}, {"token", "t1"}}, std::nullopt,
         "unavailable", kUnavailable},
        {"available while nothing else runs either", "airdrop.available", {}, Value(false), nullptr, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const MethodReply reply = test::runSync(macos.invokeMethod(QString::fromUtf8(row.method), row.args));
        if (row.value) {
            ASSERT_TRUE(reply.isSuccess());
            EXPECT_EQ(reply.value, *row.value);
        } else {
            ASSERT_TRUE(reply.isError());
            EXPECT_EQ(reply.code, QString::fromUtf8(row.code));
            EXPECT_EQ(reply.message, row.message);
            EXPECT_TRUE(reply.details.isNull());
        }
    }
    // Other names go on to the dispatcher's own methods.
    EXPECT_TRUE(test::runSync(macos.invokeMethod(QStringLiteral("airdrop.cancel"))).isNotImplemented());
    // Events are delivered through the event loop, so pending ones are let through before the list
    // is judged empty.
    test::drainEvents();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(timesOf(a), beforeA);
    EXPECT_EQ(timesOf(b2), beforeB);
}

TEST(AirDropBridge, AppNeverOffersIt) {
    Engine engine;
    SystemBridges b;
    b.airdrop = std::make_shared<AirDropBridge>();
    auto host = MacSystemBridge::registerBridge(engine.hostMessenger(), b);
    MacSystem system(engine.appMessenger());
    EXPECT_FALSE(test::runSync(system.airDropAvailable()));

    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("a.jpg"));
    QFile f(a);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    const AirDropResult result = test::runSync(system.airDropSend({a}));
    EXPECT_FALSE(result.ok);
    // A refusal must stay distinct from a cancel: both have `ok` false, and this flag tells them
    // apart.
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.error, kUnavailable);
    // The send's wait for its outcome ended with the refusal.
    EXPECT_EQ(system.eventReceivers(), 0);
}
