#include "app/core/log.h"
#include "app/services/platform/mac_folder.h"
#include "app/services/platform/mac_system.h"
#include "engine/messenger.h"
#include "host/system_bridge.h"

#include "mv_test/async.h"
#include "mv_test/host_rig.h"
#include "mv_test/fake_clock.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// Readable failures.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace mv;
using namespace mv::host;
using namespace std::chrono_literals;

namespace {

using test::FnBridge;

// App and host in one process, joined by the real dispatcher.
struct Rig {
    Engine engine;
    std::shared_ptr<FnBridge> bridge;
    std::shared_ptr<MacSystemBridge> host;
    std::unique_ptr<MacSystem> system;

    explicit Rig(FnBridge::Fn fn, Clock &clock = Clock::system()) {
        bridge = std::make_shared<FnBridge>(std::move(fn));
        SystemBridges b;
        b.volume = bridge;
        host = MacSystemBridge::registerBridge(engine.hostMessenger(), b);
        system = std::make_unique<MacSystem>(engine.appMessenger(), clock);
    }
    int eventListeners() const {
        return system->eventReceivers();
    }
};

QString lastLog() {
    const auto entries = Log::instance().entries();
    if (entries.isEmpty())
        return {};
    return entries.first().tag + QStringLiteral(": ") + entries.first().message;
}

// What an operation gave: its answer as text, or the kind of exception it threw.
template <typename T> QString outcome(QCoro::Task<T> task, std::function<QString(const T &)> show) {
    try {
        return show(test::runSync(std::move(task)));
    } catch (const ChannelError &) {
        return QStringLiteral("throws channel error");
    } catch (const NotImplementedError &) {
        return QStringLiteral("throws not implemented");
    } catch (const std::exception &e) {
        return QStringLiteral("throws ") + QString::fromUtf8(e.what());
    }
}

QString outcomeVoid(QCoro::Task<> task) {
    try {
        test::runSync(std::move(task));
        return QStringLiteral("done");
    } catch (const ChannelError &) {
        return QStringLiteral("throws channel error");
    } catch (const NotImplementedError &) {
        return QStringLiteral("throws not implemented");
    }
}

QString runOperation(MacSystem &s, const QString &op) {
    if (op == "invokeList")
        return outcome<ValueList>(s.invokeList("camera.list"), [](auto &v) { return QStringLiteral("list %1").arg(v.size()); });
    if (op == "hasFullDiskAccess")
        return outcome<bool>(s.hasFullDiskAccess(), [](auto &v) { return QString(v ? "true" : "false"); });
    if (op == "openFullDiskAccessSettings")
        return outcomeVoid(s.openFullDiskAccessSettings());
    if (op == "setLauncherWindow")
        return outcomeVoid(s.setLauncherWindow(true));
    if (op == "setIPhoneWifi")
        return outcomeVoid(s.setIPhoneWifi(false));
    if (op == "airDropAvailable")
        return outcome<bool>(s.airDropAvailable(), [](auto &v) { return QString(v ? "true" : "false"); });
    if (op == "appleDevices")
        return outcome<std::optional<QList<AppleDevice>>>(s.appleDevices(), [](auto &v) {
            return v ? QStringLiteral("list %1").arg(v->size()) : QStringLiteral("none");
        });
    if (op == "volumeOf")
        return outcome<VolumeLocation>(s.volumeOf("/media/x"), [](auto &v) {
            return QStringLiteral("(%1, %2)").arg(v.uuid.value_or("none"), v.root.value_or("none"));
        });
    if (op == "volumes")
        return outcome<std::vector<std::pair<QString, std::optional<QString>>>>(
            s.volumes(), [](auto &v) { return QStringLiteral("list %1").arg(v.size()); });
    if (op == "airDropSend")
        return outcome<AirDropResult>(s.airDropSend({"/tmp/a.jpg"}), [](auto &v) {
            return QStringLiteral("ok=%1 cancelled=%2 error=%3").arg(v.ok).arg(v.cancelled).arg(v.error.value_or("none"));
        });
    return QStringLiteral("unknown operation");
}

} // namespace

TEST(MacSystem, FailureTable) {
    enum class Host { channelError, noHandler, null, wrongType };
    Host mode = Host::null;
    Rig rig([&](const MethodCall &, const MethodResult &r) {
        switch (mode) {
        case Host::channelError:
            r.error("boom", "it broke");
            return true;
        case Host::noHandler:
            r.notImplemented();
            return true;
        case Host::null:
            r.success();
            return true;
        case Host::wrongType:
            r.success(42);
            return true;
        }
        return false;
    });
    const QString noLog;
    struct Row {
        const char *op;
        Host mode;
        QString result;
        QString log;
    };
    const QString airdropMissing = "ok=0 cancelled=0 error=AirDrop isn’t built into this copy of Murnavelle";
    const Row rows[] = {
        {"invokeList", Host::channelError, "throws channel error", noLog},
        {"invokeList", Host::noHandler, "throws not implemented", noLog},
        {"invokeList", Host::null, "list 0", noLog},
        {"invokeList", Host::wrongType, "throws camera.list answered 42, not a list", noLog},
        {"hasFullDiskAccess", Host::channelError, "throws channel error", noLog},
        {"hasFullDiskAccess", Host::noHandler, "throws not implemented", noLog},
        {"hasFullDiskAccess", Host::null, "false", noLog},
        {"openFullDiskAccessSettings", Host::channelError, "throws channel error", noLog},
        {"openFullDiskAccessSettings", Host::noHandler, "throws not implemented", noLog},
        {"setLauncherWindow", Host::channelError, "done", "window: launcher window not applied: boom: it broke"},
        {"setLauncherWindow", Host::noHandler, "done", noLog},
        {"setIPhoneWifi", Host::channelError, "done", "devices: iPhone Wi-Fi setting not applied: boom: it broke"},
        {"setIPhoneWifi", Host::noHandler, "done", noLog},
        {"airDropAvailable", Host::channelError, "false", noLog},
        {"airDropAvailable", Host::noHandler, "false", noLog},
        {"airDropAvailable", Host::null, "false", noLog},
        {"airDropSend", Host::channelError, "ok=0 cancelled=0 error=it broke", "airdrop: send refused: boom it broke"},
        {"airDropSend", Host::noHandler, airdropMissing, noLog},
        {"appleDevices", Host::channelError, "throws channel error", noLog},
        {"appleDevices", Host::noHandler, "throws not implemented", noLog},
        {"appleDevices", Host::null, "none", noLog},
        {"volumeOf", Host::channelError, "(none, none)", noLog},
        {"volumeOf", Host::noHandler, "(none, none)", noLog},
        {"volumeOf", Host::null, "(none, none)", noLog},
        {"volumeOf", Host::wrongType, "(none, none)", noLog},
        {"volumes", Host::channelError, "list 0", noLog},
        {"volumes", Host::noHandler, "list 0", noLog},
        {"volumes", Host::null, "list 0", noLog},
        {"volumes", Host::wrongType, "list 0", noLog},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.op) + " mode " + std::to_string(int(row.mode)));
        mode = row.mode;
        Log::instance().clear();
        EXPECT_EQ(runOperation(*rig.system, row.op), row.result);
        const auto warnings = Log::instance().entries();
        if (row.log.isEmpty()) {
            for (const LogEntry &e : warnings)
                EXPECT_LT(int(e.level), int(LogLevel::warn)) << e.message.toStdString();
        } else {
            EXPECT_EQ(lastLog(), row.log);
            EXPECT_EQ(warnings.first().level, LogLevel::warn);
        }
    }
    EXPECT_EQ(rig.eventListeners(), 0);

    // App loaded without a host (a bench, a screen test) answers as a host without the
    // handler does, and listening to its events is no crash.
    MacSystem alone(nullptr);
    QObject::connect(&alone, &MacSystem::event, [](const Value &) {});
    for (const Row &row : rows) {
        if (row.mode != Host::noHandler)
            continue;
        SCOPED_TRACE(std::string("no host: ") + row.op);
        EXPECT_EQ(runOperation(alone, row.op), row.result);
    }
}

TEST(MacSystem, AirDropOutcomeBeforeReplyAndSubscriptionEnds) {
    struct Row {
        ValueMap outcome;
        bool ok;
        bool cancelled;
        std::optional<QString> error;
    };
    const Row rows[] = {
        {ValueMap{{"ok", true}, {"count", 2}}, true, false, std::nullopt},
        {ValueMap{{"ok", false}, {"cancelled", true}, {"error", "closed"}}, false, true, QString("closed")},
    };
    for (const Row &row : rows) {
        Rig rig([&](const MethodCall &call, const MethodResult &r) {
            if (call.method != "airdrop.send")
                return false;
            const Value token = call.arguments["token"];
            // Someone else's outcome, then ours, both before the reply.
            EventHandler::shared().emit(ValueMap{{"type", "airdrop"}, {"token", "airdrop-1"}, {"ok", false}});
            ValueMap ours = row.outcome;
            ours.set("type", "airdrop");
            ours.set("token", token);
            EventHandler::shared().emit(ours);
            r.success(token);
            return true;
        });
        rig.system->listenToEvents();
        ASSERT_TRUE(test::processEventsUntil([] { return EventHandler::shared().listening(); }));
        const AirDropResult result = test::runSync(rig.system->airDropSend({"/tmp/a.jpg", "/tmp/b.mov"}), 60s);
        EXPECT_EQ(result.ok, row.ok);
        EXPECT_EQ(result.cancelled, row.cancelled);
        EXPECT_EQ(result.error, row.error);
        EXPECT_EQ(rig.eventListeners(), 0);
    }

    // A refusal without a message reports its code.
    Rig refusing([](const MethodCall &, const MethodResult &r) {
        r.error("busy", "");
        return true;
    });
    const AirDropResult busy = test::runSync(refusing.system->airDropSend({"/tmp/a.jpg"}));
    EXPECT_EQ(busy.error, QString("busy"));
    EXPECT_EQ(refusing.eventListeners(), 0);
}

TEST(MacSystem, EventsAreOneSharedSubscription) {
    Rig rig([](const MethodCall &, const MethodResult &) { return false; });
    EventHandler &host = EventHandler::shared();
    test::drainEvents();
    EXPECT_FALSE(host.listening()); // nobody asked for events yet
    QList<Value> first, second;
    QObject::connect(rig.system.get(), &MacSystem::event, [&](const Value &e) { first << e; });
    QObject::connect(rig.system.get(), &MacSystem::event, [&](const Value &e) { second << e; });
    ASSERT_TRUE(test::processEventsUntil([&] { return host.listening(); }));
    host.emit(ValueMap{{"type", "cameras"}});
    ASSERT_TRUE(test::processEventsUntil([&] { return second.size() == 1; }));
    EXPECT_EQ(first, second);
    EXPECT_EQ(first[0]["type"], Value("cameras"));
}

TEST(AppleDevice, FromMapAndDetail) {
    const AppleDevice both = AppleDevice::fromMap(ValueMap{{"udid", "u1"},
                                                           {"links", ValueList{"usb", "wifi"}},
                                                           {"deviceClass", "iPhone"},
                                                           {"productType", "iPhone15,2"},
                                                           {"osVersion", "17.4"}});
    EXPECT_EQ(both.links, (std::set<AppleLink>{AppleLink::usb, AppleLink::wifi}));
    EXPECT_EQ(both.detail(), "iPhone15,2 · iOS 17.4");
    EXPECT_EQ(AppleDevice::fromMap(ValueMap{{"udid", "u"}, {"links", ValueList{"network"}}}).links,
              std::set<AppleLink>{AppleLink::wifi});
    const AppleDevice bare = AppleDevice::fromMap(ValueMap{{"udid", "u"}});
    EXPECT_TRUE(bare.links.empty());
    EXPECT_EQ(bare.detail(), "");
    EXPECT_EQ(AppleDevice::fromMap(ValueMap{{"udid", "u"}, {"deviceClass", "iPad"}, {"osVersion", "17"}}).detail(),
              "iPadOS 17");

    const Value bad[] = {ValueMap{}, ValueMap{{"udid", 7}}, ValueMap{{"udid", "u"}, {"name", 3}},
                         ValueMap{{"udid", "u"}, {"links", "usb"}}, ValueMap{{"udid", "u"}, {"links", ValueList{1}}},
                         Value("u")};
    for (const Value &v : bad)
        EXPECT_THROW(AppleDevice::fromMap(v), BadHostValue) << v.debugString().toStdString();
}

TEST(AppleDevicePresence, WifiKeptForFortyFiveSecondsUsbDropsAtOnce) {
    auto device = [](const char *udid, std::set<AppleLink> links) {
        AppleDevice d;
        d.udid = udid;
        d.links = std::move(links);
        return d;
    };
    const AppleDevice wifi = device("w", {AppleLink::wifi});
    const AppleDevice usb = device("u", {AppleLink::usb});
    const AppleDevice other = device("o", {AppleLink::usb});
    AppleDevicePresence presence;
    const Timestamp t0 = Timestamp::fromMs(1'000'000);
    EXPECT_EQ(presence.apply({wifi, usb}, t0), (QList<AppleDevice>{wifi, usb}));
    EXPECT_EQ(presence.apply({other}, Timestamp::fromMs(t0.ms() + 3000)), (QList<AppleDevice>{other, wifi}));
    EXPECT_EQ(presence.apply({other}, Timestamp::fromMs(t0.ms() + 45000)), (QList<AppleDevice>{other, wifi}));
    EXPECT_EQ(presence.apply({other}, Timestamp::fromUs(t0.us + 45'000'001)), (QList<AppleDevice>{other}));
}

namespace {

// The host's device list, poll by poll.
struct DeviceHost {
    Value answer;
    int polls = 0;
    FnBridge::Fn fn() {
        return [this](const MethodCall &call, const MethodResult &r) {
            if (call.method != "listAppleDevices")
                return false;
            ++polls;
            r.success(answer);
            return true;
        };
    }
};

Value deviceMap(const char *udid, const char *name, const char *link, const char *productType = "iPhone15,2") {
    ValueMap m{{"udid", udid}, {"links", ValueList{link}}, {"productType", productType}};
    if (name)
        m.set("name", name);
    return m;
}

QStringList connectedLines() {
    QStringList out;
    for (const LogEntry &e : Log::instance().entries())
        if (e.tag == "devices")
            out.prepend(e.message);
    return out;
}

} // namespace

TEST(MacSystem, WatchAppleDevicesOnFakeClock) {
    test::FakeClock clock;
    DeviceHost host;
    Rig rig(host.fn(), clock);
    QList<QList<AppleDevice>> emitted;
    Log::instance().clear();

    // No device service: one empty list, then silence.
    host.answer = Value();
    auto watch = rig.system->watchAppleDevices();
    QObject::connect(watch.get(), &AppleDeviceWatch::devices, [&](const QList<AppleDevice> &l) { emitted << l; });
    auto poll = [&] {
        const int before = host.polls;
        clock.advance(MacSystem::kPollInterval);
        ASSERT_TRUE(test::processEventsUntil([&] { return host.polls == before + 1 && clock.pendingTimers() == 1; }));
    };
    ASSERT_TRUE(test::processEventsUntil([&] { return emitted.size() == 1 && clock.pendingTimers() == 1; }));
    EXPECT_TRUE(emitted[0].isEmpty());
    poll();
    EXPECT_EQ(emitted.size(), 1);

    // A Wi-Fi phone and a cabled one appear.
    host.answer = ValueList{deviceMap("w1", "Ada", "wifi"), deviceMap("u1", nullptr, "usb")};
    poll();
    ASSERT_EQ(emitted.size(), 2);
    EXPECT_EQ(emitted[1].size(), 2);
    EXPECT_EQ(connectedLines(), (QStringList{"connected Ada (Wi-Fi)", "connected Apple device (USB)"}));

    // Both vanish: the cabled one goes at once, the Wi-Fi one stays through two missed polls.
    host.answer = ValueList{};
    poll();
    ASSERT_EQ(emitted.size(), 3);
    ASSERT_EQ(emitted[2].size(), 1);
    EXPECT_EQ(emitted[2][0].udid, "w1");
    poll();
    EXPECT_EQ(emitted.size(), 3);

    // Back, with only a new product type: nothing to tell.
    host.answer = ValueList{deviceMap("w1", "Ada", "wifi", "iPhone16,1")};
    poll();
    EXPECT_EQ(emitted.size(), 3);
    // A new name is news, and logged again.
    host.answer = ValueList{deviceMap("w1", "Ada's phone", "wifi")};
    poll();
    ASSERT_EQ(emitted.size(), 4);
    EXPECT_EQ(connectedLines().last(), "connected Ada's phone (Wi-Fi)");

    // A bad map is logged and polling goes on.
    host.answer = ValueList{ValueMap{{"name", "no udid"}}};
    poll();
    EXPECT_EQ(emitted.size(), 4);
    EXPECT_TRUE(lastLog().startsWith("devices: could not list connected devices: ")) << lastLog().toStdString();
    host.answer = ValueList{};
    poll();
    EXPECT_EQ(emitted.size(), 4); // still within 45 s of its last report
    for (int i = 0; i < 15; ++i)
        poll();
    ASSERT_EQ(emitted.size(), 5);
    EXPECT_TRUE(emitted[4].isEmpty());

    // Dropping the watch ends the polling.
    watch.reset();
    const int polls = host.polls;
    clock.advance(10s);
    test::drainEvents();
    EXPECT_LE(host.polls, polls + 1);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(MacFolder, ResolveTable) {
    QTemporaryDir tmp;
    const QString base = tmp.path();
    for (const char *dir : {"system/media/Card/DCIM", "media/Card 1/DCIM", "media/Card10/DCIM", "media/Other/DCIM",
                            "media/Card 1/escape"})
        ASSERT_TRUE(QDir().mkpath(base + "/" + dir));
    const QString stale = base + "/system/media/Card/DCIM"; // a mount point left behind
    const QString moved = base + "/media/Card 1/DCIM";

    // The host's volumes: "Card" under "media/Card 1" (UUID ABCD-1234), another at "media/Other".
    QMap<QString, QString> volumeInfo; // path → uuid answered by file.volumeInfo
    int hostCalls = 0;
    ValueList volumes{ValueMap{{"path", base + "/media/Other"}, {"uuid", "FFFF-0000"}},
                      ValueMap{{"path", base + "/media/Card 1"}, {"uuid", "ABCD-1234"}},
                      ValueMap{{"path", base + "/media/NoUuid"}}};
    Rig rig([&](const MethodCall &call, const MethodResult &r) {
        ++hostCalls;
        if (call.method == "volume.list") {
            r.success(volumes);
            return true;
        }
        if (call.method == "file.volumeInfo") {
            const QString path = *call.arguments["path"].string();
            ValueMap m{{"root", path}};
            if (volumeInfo.contains(path))
                m.set("uuid", volumeInfo[path]);
            r.success(m);
            return true;
        }
        return false;
    });

    struct Row {
        const char *what;
        QString basePath, uuid, root;
        std::optional<QString> expected;
        bool asksHost;
    };
    volumeInfo[moved] = "abcd-1234";
    volumeInfo[base + "/media/Other/DCIM"] = "FFFF-0000";
    const Row rows[] = {
        {"exists, no UUID", stale, "", "", stale, false},
        {"exists, UUID confirmed in any case", moved, "ABCD-1234", base + "/media/Card 1", moved, true},
        {"moved volume found, lower-case UUID", base + "/media/Card/DCIM", "abcd-1234", base + "/media/Card", moved,
         true},
        {"volume root itself", base + "/media/Card", "ABCD-1234", base + "/media/Card", base + "/media/Card 1", true},
        {"stale mount point, other UUID → moved", stale, "ABCD-1234", base + "/system/media/Card", moved, true},
        {"stale mount point, volume absent → none", stale, "1111-2222", base + "/system/media/Card", std::nullopt,
         true},
        {"empty UUID → none", base + "/gone/DCIM", "", base + "/gone", std::nullopt, false},
        {"empty root → none", base + "/gone/DCIM", "ABCD-1234", "", std::nullopt, false},
        {"sibling prefix is not inside", base + "/media/Card10/DCIM", "ABCD-1234", base + "/media/Card1",
         std::nullopt, true},
        {"'..' leaves the volume", base + "/media/Card/../Card 1/escape", "ABCD-1234", base + "/media/Card/x",
         std::nullopt, false},
        {"missing folder on the moved volume", base + "/media/Card/Nope", "ABCD-1234", base + "/media/Card",
         std::nullopt, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        hostCalls = 0;
        const auto got = test::runSync(resolveFolderOnVolume(row.basePath, row.uuid, row.root, *rig.system));
        EXPECT_EQ(got, row.expected) << got.value_or("none").toStdString();
        if (row.asksHost)
            EXPECT_GT(hostCalls, 0);
        else
            EXPECT_EQ(hostCalls, 0);
        if (got) {
            EXPECT_TRUE(got->startsWith(base + "/media/Card 1") || *got == stale) << got->toStdString();
        }
    }
}

TEST(MacFolder, RelativeInside) {
    struct Row {
        const char *path, *root;
        std::optional<QString> expected;
    };
    const Row rows[] = {
        {"/media/Card1/DCIM", "/media/Card1", QString("DCIM")},
        {"/media/Card1/", "/media/Card1", QString("")},
        {"/media/Card10/DCIM", "/media/Card1", std::nullopt},
        {"/media/Card1/../Card2/x", "/media/Card1", std::nullopt},
        {"/media/Card1/a/./b//c", "/media/Card1/", QString("a/b/c")},
        {"/anything", "/", QString("anything")},
        {"relative/x", "relative", std::nullopt},
        {"", "/media", std::nullopt},
    };
    for (const Row &row : rows)
        EXPECT_EQ(relativeInside(row.path, row.root), row.expected) << row.path;
}

TEST(MacFolder, DestinationOnThisComputer) {
    const TransferTarget folder = TransferTarget::blank(TargetKind::localFolder);
    EXPECT_TRUE(isMacFolder(folder.copyWith({.basePath = QString("/media/Card/DCIM")})));
    EXPECT_FALSE(isMacFolder(folder.copyWith({.basePath = QString("DCIM")})));
    EXPECT_FALSE(isMacFolder(folder.copyWith({.basePath = QString()})));
    EXPECT_FALSE(isMacFolder(TransferTarget::blank(TargetKind::sftp).copyWith({.basePath = QString("/srv/photos")})));

    // The destination's own fields drive the search for the moved volume.
    QTemporaryDir tmp;
    ASSERT_TRUE(QDir().mkpath(tmp.path() + "/Card 1/DCIM"));
    Rig rig([&](const MethodCall &call, const MethodResult &r) {
        if (call.method != "volume.list")
            return false;
        r.success(ValueList{ValueMap{{"path", tmp.path() + "/Card 1"}, {"uuid", "ABCD"}}});
        return true;
    });
    const TransferTarget moved = folder.copyWith({.basePath = QString("/media/Card/DCIM"),
                                                  .volumeUuid = QString("abcd"),
                                                  .volumeRoot = QString("/media/Card")});
    EXPECT_EQ(test::runSync(resolveMacFolder(moved, *rig.system)), tmp.path() + "/Card 1/DCIM");
}

// "file.pickFolder": the title goes to the host; a cancel is none; host failures
// reach the caller, which leaves its destination as it was.
TEST(MacSystemPickFolder, AnswersTheChoiceNoneOrTheFailure) {
    struct Row {
        const char *what;
        std::function<void(const MethodResult &)> answer;
        QString expected;
    };
    const Row rows[] = {
        {"chosen", [](const MethodResult &r) { r.success(Value(QStringLiteral("/srv/photos"))); }, "/srv/photos"},
        {"cancelled", [](const MethodResult &r) { r.success(); }, "none"},
        {"host error", [](const MethodResult &r) { r.error("dialog", "no portal"); }, "throws channel error"},
        {"not a path", [](const MethodResult &r) { r.success(Value(true)); },
         "throws file.pickFolder answered"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        QString title;
        Rig rig([&](const MethodCall &call, const MethodResult &r) {
            if (call.method != "file.pickFolder")
                return false;
            title = call.arguments["title"].string() ? *call.arguments["title"].string() : QString();
            row.answer(r);
            return true;
        });
        const QString got = outcome<std::optional<QString>>(
            rig.system->pickFolder(QStringLiteral("Choose the folder to copy into")),
            [](const std::optional<QString> &p) { return p.value_or(QStringLiteral("none")); });
        EXPECT_TRUE(got.startsWith(row.expected)) << got.toStdString();
        EXPECT_EQ(title, "Choose the folder to copy into");
    }
}

// A start folder goes to the host as "start"; without one the key is left out.
TEST(MacSystemPickFolder, SendsTheStartFolderOnlyWhenGiven) {
    for (const std::optional<QString> &start : {std::optional<QString>(), std::optional<QString>("/media/card")}) {
        bool sent = false;
        std::optional<QString> got;
        Rig rig([&](const MethodCall &call, const MethodResult &r) {
            if (call.method != "file.pickFolder")
                return false;
            const ValueMap *args = call.arguments.map();
            sent = args && args->contains(u"start");
            if (sent && call.arguments["start"].string())
                got = *call.arguments["start"].string();
            r.success();
            return true;
        });
        EXPECT_EQ(test::runSync(rig.system->pickFolder(QStringLiteral("Copy from Card to\u2026"), start)),
                  std::nullopt);
        EXPECT_EQ(sent, start.has_value());
        EXPECT_EQ(got, start);
    }
}
