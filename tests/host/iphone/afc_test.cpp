// The phone's file service: connections, the three operations and the control
// connection's one reconnect.

#include "iphone_rig.h"

#include <gtest/gtest.h>

#include <future>

using namespace mv;
using namespace mv::test;
using namespace mv::host::iphone;
using Op = FakeMobileDeviceApi::Op;
using Phone = FakeMobileDeviceApi::Phone;

namespace {

// Runs `fn` on the phone's queue and answers what it gives or throws.
template <typename Fn> auto onQueue(IPhone &phone, Fn fn) -> decltype(fn()) {
    // A packaged_task can only be moved, so a shared_ptr holds it and the posted lambda stays
    // copyable. The task also carries an exception from fn into the future, where get() throws it
    // again on the test's thread; that is how AFCError reaches the tests.
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto future = task->get_future();
    phone.queue().post([task] { (*task)(); });
    return future.get();
}

// Starts each test with one phone, "P", named Ann and attached over Wi-Fi. The phone is fetched
// from the bridge only after settle, once the attachment has been handled.
struct AfcRig : IPhoneRig {
    AfcRig() {
        api->addPhone("P", {.name = std::string("Ann")});
        api->attach("P", kInterfaceWifi);
        settle("P");
        phone = bridge->phone("P");
    }
    std::shared_ptr<IPhone> phone;
};

} // namespace

TEST(IPhoneAfc, Read) {
    AfcRig rig;
    rig.api->addFile("/f10", std::string(10, 'x'));
    rig.api->addFile("/empty", "");
    std::string big(3 * 1024 * 1024 + 1, '\0');
    // The pattern shifts by one every 4096 bytes, so misplaced data shows: 102400 bytes further
    // on, the size of one short read below, each value differs by 25.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 4096);
    rig.api->addFile("/big", big);
    auto afc = onQueue(*rig.phone, [&] { return rig.phone->openAFC(); });
    // Taken with the connection open, so it already counts the service and the AFC handle. A
    // return to this number means that the file handles were closed.
    const int baseline = rig.api->openHandles();

    EXPECT_EQ(afc->read("/f10", 10), std::optional<QByteArray>(QByteArray(10, 'x')));
    // The second argument is a limit: a file of 10 bytes read with a limit of 9 gives nullopt, not
    // the first 9 bytes.
    EXPECT_EQ(afc->read("/f10", 9), std::nullopt);
    EXPECT_EQ(afc->read("/empty", 0), std::optional<QByteArray>(QByteArray()));
    // Each read now yields at most 100 KiB, so the 3 MiB + 1 byte arrive in 31 pieces and the
    // reader has to go on after a short one.
    rig.api->setShortReads(100 * 1024);
    const std::optional<QByteArray> whole = afc->read("/big", big.size());
    ASSERT_TRUE(whole);
    EXPECT_TRUE(*whole == QByteArray::fromStdString(big));
    // The recorded argument is the length asked for, not the length delivered, so it stays at
    // kChunk even for the small files and the short reads.
    for (const auto &c : rig.api->calls(Op::FileRead))
        EXPECT_EQ(c.args, std::to_string(AFCConnection::kChunk)) << "every read asks for 1 MiB";
    EXPECT_EQ(rig.api->openHandles(), baseline);

    // A failed read closes the file and names the path.
    rig.api->failOn(Op::FileRead, 2, 7);
    // Clears the earlier closes from the log, so that the count of one below belongs to the failed
    // read alone.
    rig.api->clearCalls();
    try {
        afc->read("/big", big.size());
        ADD_FAILURE() << "no error";
    } catch (const AFCError &e) {
        EXPECT_EQ(e.code(), 7);
        EXPECT_EQ(e.description(), "AFC error 7: /big");
    }
    EXPECT_EQ(rig.api->count(Op::FileClose), 1);
    EXPECT_EQ(rig.api->openHandles(), baseline);
    // A missing file.
    EXPECT_THROW(afc->read("/nope", 10), AFCError);

    afc->close();
    // A second close, and later the destructor, must find nothing left to do; the counts of one
    // prove it.
    afc->close();
    EXPECT_EQ(rig.api->count(Op::AfcClose), 1);
    EXPECT_EQ(rig.api->count(Op::InvalidateService), 1);
    afc.reset();
    EXPECT_EQ(rig.api->count(Op::AfcClose), 1);
}

TEST(IPhoneAfc, ListAndInfo) {
    AfcRig rig;
    rig.api->addFolder("/DCIM/empty");
    rig.api->addFile("/DCIM/100APPLE/a.jpg", "a");
    rig.api->addFile("/DCIM/100APPLE/b.jpg", "b");
    rig.api->addFile("/DCIM/100APPLE/c.jpg", "c");
    // st_mtime is given twice and the later value must win. st_size isn't given, so the fake
    // derives 5 from the bytes.
    rig.api->addFile("/DCIM/k.mov", "12345", {{"st_mtime", "1"}, {"st_birthtime", "2"}, {"st_mtime", "3"}});
    auto afc = onQueue(*rig.phone, [&] { return rig.phone->openAFC(); });
    EXPECT_EQ(afc->list("/DCIM/empty"), std::vector<std::string>{});
    EXPECT_EQ(afc->list("/DCIM/100APPLE"), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
    // An error in the middle of a listing keeps the names read so far and doesn't throw. A folder
    // that can't be opened at all does throw, as "/DCIM/none" shows.
    rig.api->failListingAfter("/DCIM/100APPLE", 2, 7);
    EXPECT_EQ(afc->list("/DCIM/100APPLE"), (std::vector<std::string>{"a.jpg", "b.jpg"}));
    const auto info = afc->info("/DCIM/k.mov");
    EXPECT_EQ(info.at("st_mtime"), "3");
    EXPECT_EQ(info.at("st_size"), "5");
    EXPECT_EQ(info.at("st_birthtime"), "2");
    try {
        afc->list("/DCIM/none");
        ADD_FAILURE() << "no error";
    } catch (const AFCError &e) {
        EXPECT_EQ(e.description(), "AFC error 8: /DCIM/none");
    }
    EXPECT_THROW(afc->info("/none"), AFCError);
    afc->close();
    // Closing gives back the service as well as the connection, so nothing at all stays open.
    EXPECT_EQ(rig.api->openHandles(), 0);
}

TEST(IPhoneAfc, ControlConnectionReconnectsOnce) {
    struct Case {
        const char *name;
        std::vector<Status> failures; // statuses of the first folder opens
        bool ok;
        int runs;
        int sessions;
        const char *message;
    };
    // Statuses 11, 12 and 30 lead to a new session and a second run of the body; 7 and 8 are
    // reported at once. With 12 twice the second failure is final, so there are two runs and never
    // a third.
    const Case cases[] = {
        {"12 then ok", {12}, true, 2, 2, nullptr},
        {"12 twice", {12, 12}, false, 2, 2, "AFC error 12: /DCIM/x"},
        {"30 then ok", {30}, true, 2, 2, nullptr},
        {"11 then ok", {11}, true, 2, 2, nullptr},
        {"8", {8}, false, 1, 1, "AFC error 8: /DCIM/x"},
        {"7", {7}, false, 1, 1, "AFC error 7: /DCIM/x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AfcRig rig;
        rig.api->addFolder("/DCIM/x");
        // The failures are scripted for consecutive folder opens, starting with the next one: {12,
        // 12} hits opens 1 and 2, while {12} lets the second succeed.
        for (std::size_t i = 0; i < c.failures.size(); ++i)
            rig.api->failOn(Op::DirectoryOpen, static_cast<int>(i) + 1, c.failures[i]);
        const MethodReply reply = rig.call("iphone.children", ValueMap{{"udid", "P"}, {"path", "x"}});
        EXPECT_EQ(reply.isSuccess(), c.ok);
        if (c.message) {
            EXPECT_EQ(reply.message, QString::fromUtf8(c.message));
        }
        EXPECT_EQ(rig.requests->bodyRuns(), c.runs);
        EXPECT_EQ(rig.api->count(Op::StartSession), c.sessions);
        // A reconnect stops the old session and closes its connection first.
        EXPECT_EQ(rig.api->count(Op::StopSession), c.sessions - 1);
        EXPECT_EQ(rig.api->count(Op::AfcClose), c.sessions - 1);
    }
}

TEST(IPhoneAfc, OpenFailures) {
    {
        SCOPED_TRACE("service refused");
        AfcRig rig;
        // Unlike failOn, this refusal lasts until the phone is updated again, so a retry would be
        // refused too and would show in the count.
        rig.api->updatePhone("P", [](Phone &p) { p.startService = 5; });
        const MethodReply reply = rig.call("iphone.children", ValueMap{{"udid", "P"}});
        EXPECT_EQ(reply.message, QStringLiteral("Ann didn't open its photo storage: error (0x5)."));
        EXPECT_EQ(rig.api->count(Op::StartService), 1) << "no retry";
        // A refused service ends the session and the connection, so the next request has to start
        // a second session.
        EXPECT_EQ(rig.api->count(Op::StopSession), 1);
        EXPECT_EQ(rig.api->count(Op::Disconnect), 1);
        EXPECT_EQ(rig.requests->bodyRuns(), 0);
        rig.api->updatePhone("P", [](Phone &p) { p.startService = 0; });
        EXPECT_TRUE(rig.call("iphone.children", ValueMap{{"udid", "P"}}).isError()); // no /DCIM here
        EXPECT_EQ(rig.api->count(Op::StartSession), 2);
    }
    {
        SCOPED_TRACE("unnamed, service refused");
        IPhoneRig rig;
        // The name is a number and not a text, so the message falls back to "The iPhone".
        rig.api->addPhone("P", {.name = std::int64_t(1), .startService = 5});
        rig.api->attach("P", kInterfaceWifi);
        EXPECT_EQ(rig.call("iphone.media", ValueMap{{"udid", "P"}}).message,
                  QStringLiteral("The iPhone didn't open its photo storage: error (0x5)."));
    }
    {
        SCOPED_TRACE("file connection refused");
        AfcRig rig;
        rig.api->failOn(Op::AfcOpen, 1, 9);
        const MethodReply reply = rig.call("iphone.media", ValueMap{{"udid", "P"}});
        EXPECT_EQ(reply.message, QStringLiteral("AFC: AFC error 9"));
        // The service was started before the connection failed, so it has to be given back even
        // though no AFC handle came of it.
        EXPECT_EQ(rig.api->count(Op::InvalidateService), 1);
        EXPECT_EQ(rig.api->count(Op::StopSession), 0) << "the session stays";
        EXPECT_EQ(rig.api->count(Op::AfcOpen), 1) << "no retry";
        EXPECT_TRUE(rig.call("iphone.media", ValueMap{{"udid", "P"}}).isSuccess());
        // The second request succeeds on the session that the first one left open.
        EXPECT_EQ(rig.api->count(Op::StartSession), 1);
    }
}
