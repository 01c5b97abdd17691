// The device module as the program loads it: the real module from the build tree, or
// none at all, behind the stand-ins the program registers at start-up.
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "host/device_module.h"
#include "host/program_registrations.h"
#include "host/system_bridge.h"

#include "mv_test/async.h"

#include <QPainter>
#include <QWidget>
#include <gtest/gtest.h>

#include <optional>

using namespace mv;
using namespace mv::host;

namespace {

// What a call got back, and what the module's state was when it came.
struct Answer {
    std::optional<MethodReply> reply;
    DeviceModule::State stateThen = DeviceModule::State::waiting;
};

QCoro::Task<> ask(MethodChannel channel, QString method, Value args, const DeviceModule *module, Answer *answer) {
    MethodReply reply = co_await channel.invokeMethod(std::move(method), std::move(args));
    answer->stateThen = module->state();
    answer->reply = std::move(reply);
}

// The system bridge and service discovery registered as the program registers them.
void registerAsTheProgram(Engine &engine, DeviceModule &module) {
    const HostRegistrations r = programRegistrations(nullptr, module);
    r.systemBridge(engine.hostMessenger());
    r.bonjourBridge(engine.hostMessenger());
}

struct Call {
    const char *channel;
    const char *method;
    Value args;
};

// A call to each channel that waits for the module: the system channel and the
// library's analysis.
const Call kModuleCalls[] = {
    {"murnavelle/macos", "camera.list", {}},
    {"murnavelle/library", "fileSizes", ValueMap{{"ids", ValueList{}}}},
};

} // namespace

TEST(DeviceModule, CallsMadeBeforeTheModuleIsInAreAnsweredByIt) {
    Engine engine;
    DeviceModule module(QStringLiteral(MV_DEVICE_MODULE));
    registerAsTheProgram(engine, module);
    ASSERT_EQ(module.state(), DeviceModule::State::waiting);

    std::vector<Answer> answers(std::size(kModuleCalls));
    std::vector<QCoro::Task<>> tasks;
    for (std::size_t i = 0; i < std::size(kModuleCalls); ++i) {
        const Call &c = kModuleCalls[i];
        tasks.push_back(ask(MethodChannel(QString::fromUtf8(c.channel), engine.appMessenger()),
                            QString::fromUtf8(c.method), c.args, &module, &answers[i]));
    }
    // What the dispatcher answers itself does not wait.
    Answer own;
    tasks.push_back(ask(MethodChannel(QStringLiteral("murnavelle/macos"), engine.appMessenger()),
                        QStringLiteral("fullDiskAccessStatus"), {}, &module, &own));
    ASSERT_TRUE(test::processEventsUntil([&] { return own.reply.has_value(); }));
    EXPECT_EQ(own.reply->value, Value(true));
    // The first held call opened the module.
    EXPECT_NE(module.state(), DeviceModule::State::waiting);

    ASSERT_TRUE(test::processEventsUntil(
        [&] {
            for (const Answer &a : answers) {
                if (!a.reply)
                    return false;
            }
            return true;
        },
        std::chrono::seconds(60)));
    ASSERT_EQ(module.state(), DeviceModule::State::loaded) << module.error().toStdString();
    for (const Answer &a : answers)
        EXPECT_EQ(a.stateThen, DeviceModule::State::loaded);
    // Each held call got the module's own answer.
    ASSERT_TRUE(answers[0].reply->isSuccess()) << answers[0].reply->message.toStdString();
    EXPECT_TRUE(answers[0].reply->value.list());
    ASSERT_TRUE(answers[1].reply->isSuccess()) << answers[1].reply->message.toStdString();
    EXPECT_TRUE(answers[1].reply->value.isMap());

    // Once in, calls go straight to the module; unknown methods are "not implemented"
    // and the Apple-device listing finds no daemon to ask.
    MethodChannel macos(QStringLiteral("murnavelle/macos"), engine.appMessenger());
    EXPECT_EQ(test::runSync(macos.invokeMethod("airdrop.available")).value, Value(false));
    EXPECT_TRUE(test::runSync(macos.invokeMethod("no.such.method")).isNotImplemented());
    qputenv("USBMUXD_SOCKET_ADDRESS", QByteArray("UNIX:/nonexistent/usbmuxd"));
    const MethodReply devices = test::runSync(macos.invokeMethod("listAppleDevices"));
    qunsetenv("USBMUXD_SOCKET_ADDRESS");
    ASSERT_TRUE(devices.isSuccess());
    EXPECT_TRUE(devices.value.isNull());
    test::drainEvents();
}

namespace {
QStringList *g_log = nullptr;
void keepLog(QtMsgType, const QMessageLogContext &, const QString &message) {
    if (g_log)
        *g_log << message;
}
} // namespace

TEST(DeviceModule, AMissingModuleAnswersEveryCallWithAnErrorThatSaysSo) {
    const QString missing = QStringLiteral("/nonexistent/libmurnavelle-devices.so");
    QStringList log;
    g_log = &log;
    const QtMessageHandler previous = qInstallMessageHandler(keepLog);

    Engine engine;
    DeviceModule module(missing);
    registerAsTheProgram(engine, module);
    // Held before the module is looked for, then asked again once it is known missing.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<Answer> answers(std::size(kModuleCalls));
        std::vector<QCoro::Task<>> tasks;
        for (std::size_t i = 0; i < std::size(kModuleCalls); ++i) {
            const Call &c = kModuleCalls[i];
            tasks.push_back(ask(MethodChannel(QString::fromUtf8(c.channel), engine.appMessenger()),
                                QString::fromUtf8(c.method), c.args, &module, &answers[i]));
        }
        const bool all = test::processEventsUntil([&] {
            for (const Answer &a : answers) {
                if (!a.reply)
                    return false;
            }
            return true;
        });
        ASSERT_TRUE(all);
        for (std::size_t i = 0; i < answers.size(); ++i) {
            SCOPED_TRACE(kModuleCalls[i].channel);
            ASSERT_TRUE(answers[i].reply->isError());
            EXPECT_EQ(answers[i].reply->code, "unavailable");
            EXPECT_TRUE(answers[i].reply->message.contains(missing)) << answers[i].reply->message.toStdString();
        }
    }
    EXPECT_EQ(module.state(), DeviceModule::State::failed);
    EXPECT_TRUE(module.error().contains(missing));

    // What the host answers itself still works; the listing answers that nothing can be asked.
    MethodChannel macos(QStringLiteral("murnavelle/macos"), engine.appMessenger());
    EXPECT_EQ(test::runSync(macos.invokeMethod("fullDiskAccessStatus")).value, Value(true));
    const MethodReply devices = test::runSync(macos.invokeMethod("listAppleDevices"));
    ASSERT_TRUE(devices.isSuccess());
    EXPECT_TRUE(devices.value.isNull());

    qInstallMessageHandler(previous);
    g_log = nullptr;
    EXPECT_EQ(log.filter(QStringLiteral("device support is not available")).filter(missing).size(), 1) << log.join('\n').toStdString();
}

namespace {
// Notes the module's state when it is first painted.
class Probe : public QWidget {
public:
    explicit Probe(const DeviceModule *module) : m_module(module) { resize(200, 100); }
    std::optional<DeviceModule::State> atFirstFrame;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter(this).fillRect(rect(), Qt::white);
        if (!atFirstFrame)
            atFirstFrame = m_module->state();
    }

private:
    const DeviceModule *m_module;
};
} // namespace

TEST(DeviceModule, OpenedOnlyAfterTheWindowsFirstFrame) {
    Engine engine;
    DeviceModule module(QStringLiteral(MV_DEVICE_MODULE));
    registerAsTheProgram(engine, module);
    Probe window(&module);
    window.show();
    module.loadAfterFirstFrame(&window);
    ASSERT_TRUE(test::processEventsUntil([&] { return module.state() == DeviceModule::State::loaded; },
                                         std::chrono::seconds(60)))
        << module.error().toStdString();
    ASSERT_TRUE(window.atFirstFrame.has_value());
    EXPECT_EQ(*window.atFirstFrame, DeviceModule::State::waiting);
    test::drainEvents();
}
