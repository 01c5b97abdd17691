/*
 * Exercises messages between the host side and the app side of one Engine: method calls with their
 * replies, and event streams. Two channels with the same name, one on each messenger, form a pair,
 * so a handler set on the host side answers what the app side sends. Replies and events come
 * through the event loop; the tests therefore start an operation, pump the loop with runSync,
 * processEventsUntil or drainEvents, and check afterwards. Many callbacks capture locals by
 * reference, so the waiting has to finish before those locals go away. The last test gives the
 * channels no messenger.
 */
#include "engine/event_channel.h"
#include "engine/method_channel.h"

#include "mv_test/async.h"

#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace mv;
using mv::test::runSync;

namespace {

class Channels : public ::testing::Test {
protected:
    // Has to be declared before the channels: their initialisers ask it for messengers, and
    // members are destroyed in reverse order, so it also outlives them.
    Engine engine;
    MethodChannel host{QStringLiteral("test/host"), engine.hostMessenger()};
    MethodChannel app{QStringLiteral("test/host"), engine.appMessenger()};
};

} // namespace

TEST_F(Channels, ReplyArrivesOnceAndOnlyAfterTheCallReturned) {
    host.setMethodCallHandler([](const MethodCall &call, MethodResult result) {
        result.success(ValueMap{{"echo", call.method}, {"args", call.arguments}});
    });
    int delivered = 0;
    MethodReply reply;
    // A lambda coroutine goes on using the captures stored in the lambda object, so `body` is a
    // named variable that outlives the task; a temporary would leave the resumed coroutine with
    // dangling captures.
    auto body = [&]() -> QCoro::Task<> {
        reply = co_await app.invokeMethod(QStringLiteral("ping"), 5);
        ++delivered;
    };
    // A QCoro task starts running when it is called, so the message has been sent by the time this
    // returns. The check below thus tests the delivery and not a task that has yet to start.
    auto task = body();
    // The handler answered at once, yet nothing was delivered inside the call.
    EXPECT_EQ(delivered, 0);
    runSync(std::move(task));
    // Gives a wrong second delivery the chance to arrive before the count is checked.
    mv::test::drainEvents();
    EXPECT_EQ(delivered, 1);
    ASSERT_TRUE(reply.isSuccess());
    EXPECT_EQ(reply.value["echo"], Value("ping"));
    EXPECT_EQ(reply.value["args"], Value(5));
}

TEST_F(Channels, CallFromWorkerThreadIsAnsweredOnTheMainThread) {
    QThread *mainThread = QThread::currentThread();
    // Atomic, because a handler run on the wrong thread would write this while the main thread
    // goes on; the test should then report the wrong thread and not race.
    std::atomic<QThread *> handlerThread{nullptr};
    host.setMethodCallHandler([&](const MethodCall &, MethodResult result) {
        handlerThread = QThread::currentThread();
        result.success(true);
    });
    std::atomic<QThread *> replyThread{nullptr};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        engine.appMessenger()->send(QStringLiteral("test/host"),
                                    codec::encodeMethodCall({QStringLiteral("x"), Value()}),
                                    [&](const QByteArray &) {
                                        replyThread = QThread::currentThread();
                                        done = true;
                                    });
    });
    // The main thread pumps no events while it waits here, so send has to return without waiting
    // for the answer, or the two threads would block each other. The reply callback outlives the
    // worker and uses locals of the test.
    worker.join();
    ASSERT_TRUE(mv::test::processEventsUntil([&] { return done.load(); }));
    EXPECT_EQ(handlerThread.load(), mainThread);
    EXPECT_EQ(replyThread.load(), mainThread);
}

TEST_F(Channels, FailureKinds) {
    // Unknown method, missing channel, error with code and message, handler that throws.
    host.setMethodCallHandler([](const MethodCall &call, MethodResult result) {
        if (call.method == QLatin1String("fail"))
            result.error(QStringLiteral("busy"), QStringLiteral("Camera busy"), ValueMap{{"n", 1}});
        else if (call.method == QLatin1String("throw"))
            throw std::runtime_error("boom");
        else
            result.notImplemented();
    });
    EXPECT_TRUE(runSync(app.invokeMethod(QStringLiteral("nope"))).isNotImplemented());

    MethodChannel missing(QStringLiteral("test/missing"), engine.appMessenger());
    EXPECT_TRUE(runSync(missing.invokeMethod(QStringLiteral("x"))).isNotImplemented());
    // The same call in its two forms: invokeMethod hands back the outcome as a MethodReply to
    // inspect, while invoke throws for anything but success.
    EXPECT_THROW(runSync(missing.invoke(QStringLiteral("x"))), NotImplementedError);

    const MethodReply err = runSync(app.invokeMethod(QStringLiteral("fail")));
    ASSERT_TRUE(err.isError());
    EXPECT_EQ(err.code, "busy");
    EXPECT_EQ(err.message, "Camera busy");
    EXPECT_EQ(err.details["n"], Value(1));
    try {
        runSync(app.invoke(QStringLiteral("fail")));
        // Reached when invoke returns without throwing; without it, the test would pass although
        // no exception came.
        ADD_FAILURE() << "no ChannelError";
    } catch (const ChannelError &e) {
        EXPECT_EQ(e.code, "busy");
        EXPECT_EQ(e.message, "Camera busy");
    }

    // The handler's exception doesn't escape into the event loop. It comes back as an error reply
    // with the general code "error" and the exception's what() text as the message.
    const MethodReply thrown = runSync(app.invokeMethod(QStringLiteral("throw")));
    ASSERT_TRUE(thrown.isError());
    EXPECT_EQ(thrown.code, "error");
    EXPECT_EQ(thrown.message, "boom");
}

TEST_F(Channels, SecondReplyIsCaughtAndDropped) {
    // The counter belongs to the class and not to this engine, so other tests may have raised it;
    // the test checks the difference.
    const int before = Engine::duplicateReplies();
    host.setMethodCallHandler([](const MethodCall &, MethodResult result) {
        result.success(1);
        result.success(2);
    });
    int replies = 0;
    // Sent on the messenger directly, so the callback counts raw replies with no channel code in
    // between that could hide a second one.
    engine.appMessenger()->send(QStringLiteral("test/host"), codec::encodeMethodCall({QStringLiteral("x"), Value()}),
                                [&](const QByteArray &bytes) {
                                    ++replies;
                                    EXPECT_EQ(codec::decodeEnvelope(bytes).value, Value(1));
                                });
    ASSERT_TRUE(mv::test::processEventsUntil([&] { return replies > 0; }));
    // The wait above ends at the first reply. Draining the loop lets a second one show itself
    // before the count is checked.
    mv::test::drainEvents();
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(Engine::duplicateReplies(), before + 1);
}

TEST_F(Channels, LateReplyFromTimerAndForgottenReply) {
    host.setMethodCallHandler([](const MethodCall &call, MethodResult result) {
        if (call.method == QLatin1String("later"))
            QTimer::singleShot(20, [result] { result.success(QStringLiteral("late")); });
        // "forget" never answers: the caller gets an error instead of waiting for ever.
    });
    EXPECT_EQ(runSync(app.invoke(QStringLiteral("later"))), Value("late"));
    const MethodReply forgotten = runSync(app.invokeMethod(QStringLiteral("forget")));
    ASSERT_TRUE(forgotten.isError());
    EXPECT_EQ(forgotten.code, "no_reply");
}

TEST_F(Channels, MalformedCallIsAnsweredWithAnError) {
    host.setMethodCallHandler([](const MethodCall &, MethodResult result) { result.success(); });
    QByteArray reply;
    bool done = false;
    // 07 is the tag of a string and ff announces a four-byte size that isn't there, so the message
    // can't be decoded. The handler would report success, so the error can't come from it.
    engine.appMessenger()->send(QStringLiteral("test/host"), QByteArray::fromHex("07ff"), [&](const QByteArray &b) {
        reply = b;
        done = true;
    });
    ASSERT_TRUE(mv::test::processEventsUntil([&] { return done; }));
    EXPECT_EQ(codec::decodeEnvelope(reply).code, "malformed");
}

TEST(Events, DeliveredWhileListeningDroppedOtherwise) {
    Engine engine;
    EventChannel hostSide(QStringLiteral("test/events"), engine.hostMessenger());
    EventChannel appSide(QStringLiteral("test/events"), engine.appMessenger());
    EventSink sink;
    int cancels = 0;
    // The first function runs when the app side listens and gets the sink to send through; an
    // empty optional accepts the listener. The second runs when the listener leaves.
    hostSide.setStreamHandler({[&](const Value &, EventSink s) {
                                   sink = s;
                                   return std::optional<StreamError>();
                               },
                               [&](const Value &) { ++cancels; }});

    // Before anyone listens, the sink does not exist and nothing is queued.
    QList<Value> received;
    auto sub = appSide.listen(Value(), [&](const Value &v) { received << v; });
    // listen returns before the host has seen the request, so the sink becomes active only once
    // events have been processed.
    ASSERT_TRUE(mv::test::processEventsUntil([&] { return sink.active(); }));

    sink.success(1);
    // Joined at once, so the second event is sent after the first and the expected order is fixed.
    // The list is touched by the main thread alone, when it processes events.
    std::thread([&] { sink.success(2); }).join();
    EXPECT_TRUE(received.isEmpty()); // never inside the sender's stack
    ASSERT_TRUE(mv::test::processEventsUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received, (QList<Value>{1, 2}));

    // Dropping the subscription is what cancels the stream. The host learns of it through the
    // event loop, hence the wait before the sink is checked.
    sub.reset();
    ASSERT_TRUE(mv::test::processEventsUntil([&] { return cancels == 1; }));
    EXPECT_FALSE(sink.active());
    // Sending on the ended sink has to be harmless: the event is dropped and the list keeps its
    // two values.
    sink.success(3);
    mv::test::drainEvents();
    EXPECT_EQ(received.size(), 2);
}

TEST(Events, NewListenReplacesTheOldOneAndErrorsArrive) {
    Engine engine;
    EventChannel hostSide(QStringLiteral("test/events"), engine.hostMessenger());
    EventChannel appSide(QStringLiteral("test/events"), engine.appMessenger());
    EventSink sink;
    hostSide.setStreamHandler({[&](const Value &, EventSink s) {
                                   sink = s;
                                   return std::optional<StreamError>();
                               },
                               nullptr});
    int first = 0;
    QString error;
    auto a = appSide.listen(Value(), [&](const Value &) { ++first; });
    ASSERT_TRUE(mv::test::processEventsUntil([&] { return sink.active(); }));
    // The second listen overwrites `sink`, so a copy is needed to see the first stream's sink
    // become inactive.
    EventSink oldSink = sink;
    int second = 0;
    auto b = appSide.listen(
        Value(), [&](const Value &) { ++second; }, [&](const StreamError &e) { error = e.code + ":" + e.message; });
    // Both conditions matter: the old sink may already be inactive while `sink` still refers to
    // it, before the host has accepted the new listener.
    ASSERT_TRUE(mv::test::processEventsUntil([&] { return !oldSink.active() && sink.active(); }));
    a.reset(); // the older subscription ending must not end the newer one
    sink.success(1);
    sink.error(QStringLiteral("gone"), QStringLiteral("Camera gone"));
    // Waits for the event and the error together, since they arrive one after the other. `first`
    // must still be 0 then, as the replaced listener gets neither.
    ASSERT_TRUE(mv::test::processEventsUntil([&] { return second == 1 && !error.isEmpty(); }));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(error, "gone:Camera gone");
}

TEST(NoHost, EveryCallIsAnsweredNotHandledAndListeningIsQuiet) {
    // App loaded without a host: its channels have no messenger.
    const MethodChannel method(QStringLiteral("test/none"), nullptr);
    bool answered = false;
    QCoro::Task<MethodReply> asking = method.invokeMethod(QStringLiteral("anything"), Value(1));
    EXPECT_TRUE(runSync(std::move(asking)).isNotImplemented());
    try {
        runSync(method.invoke(QStringLiteral("anything")));
    } catch (const NotImplementedError &) {
        answered = true;
    }
    EXPECT_TRUE(answered);
    // Nothing is checked afterwards: with no messenger to register with, the call just has to
    // return without a crash.
    method.setMethodCallHandler([](const MethodCall &, MethodResult r) { r.success(); });

    const EventChannel events(QStringLiteral("test/none/events"), nullptr);
    int received = 0;
    auto subscription = events.listen(Value(), [&](const Value &) { ++received; });
    // Callers get a real subscription even without a host, so they can hold and reset it without a
    // special case.
    ASSERT_TRUE(subscription);
    mv::test::drainEvents();
    subscription.reset();
    EXPECT_EQ(received, 0);
}
