// The bridge's pure parts: choosing a service's address, TXT records both ways, and
// Avahi's main-loop hooks on Qt's event loop (watches and timeouts freed from inside
// their own callbacks, as the client library does).

#include "host/dnssd/dnssd_records.h"
#include "host/dnssd/qt_avahi_poll.h"

#include "mv_test/async.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <array>

using namespace mv;
using namespace mv::host;

// The choice depends on the kind of address first and the position in the list second, so both
// orders matter here.
TEST(DnssdRecords, PickAddressPrefersRoutableIpv4) {
    struct Case {
        QStringList addresses;
        std::optional<QString> host;
    };
    const Case cases[] = {
        {{"169.254.3.4", "10.0.0.7"}, "10.0.0.7"},
        {{"169.254.3.4"}, "169.254.3.4"},
        {{"169.254.3.4", "169.254.9.9"}, "169.254.3.4"},
        {{"10.0.0.7", "192.168.1.2"}, "10.0.0.7"},
        {{"fe80::1", "2001:db8::1"}, std::nullopt},
        {{"fe80::1", "169.254.1.1", "127.0.0.1"}, "127.0.0.1"},
        {{"not an address", ""}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addresses.join(", ").toStdString());
        EXPECT_EQ(pickAddress(c.addresses), c.host);
    }
}

TEST(DnssdRecords, TxtEntriesAreAllOrNothing) {
    const QString long250(250, QLatin1Char('x')); // "name=" + 250 bytes: exactly 255
    struct Case {
        const char *what;
        Value txt;
        std::vector<QByteArray> entries;
    };
    // One bad entry empties the whole record: "id=a1" is fine by itself, yet it goes when a
    // 256-byte "name" stands beside it. The limit covers key, equals sign and value together, so 5
    // + 250 bytes fit and 5 + 251 do not.
    const Case cases[] = {
        {"map order kept", ValueMap{{"id", "a1"}, {"name", "Desk | Ö"}, {"pw", "0"}},
         {"id=a1", QByteArray("name=Desk | \xc3\x96"), "pw=0"}},
        {"empty value", ValueMap{{"k", ""}}, {"k="}},
        {"255 bytes fit", ValueMap{{"name", long250}}, {("name=" + long250).toUtf8()}},
        {"256 bytes empty the record", ValueMap{{"id", "a1"}, {"name", long250 + "y"}}, {}},
        {"300 bytes empty the record", ValueMap{{"name", QString(295, QLatin1Char('z'))}}, {}},
        {"not a map", ValueList{Value("id=a1")}, {}},
        {"a text", Value("id=a1"), {}},
        {"none", Value(), {}},
        {"a value not a text", ValueMap{{"id", "a1"}, {"port", 5580}}, {}},
        {"a key not a text", ValueMap{{1, "a1"}}, {}},
        {"an empty key", ValueMap{{"", "x"}}, {}},
        {"a key holding =", ValueMap{{"a=b", "x"}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(txtEntries(c.txt), c.entries);
    }
}

TEST(DnssdRecords, TxtMapDropsWhatIsNotText) {
    // Here a bad entry costs only itself. Each entry is split at its first equals sign, so
    // "name=Desk=2" keeps "Desk=2", and "bare" gets an empty value. The first "id" wins over the
    // later one. Invalid UTF-8 in either key or value, an empty key and an empty entry are
    // dropped.
    const std::vector<QByteArray> entries{
        QByteArray("bad=\xff\xfe"), "bare", "id=a1", "name=Desk=2", QByteArray("n\xc3\xa4me=\xc3\xb6"),
        "id=second", "=nokey", QByteArray("\xff=x"), "",
    };
    const ValueMap expected{{"bare", ""}, {"id", "a1"}, {"name", "Desk=2"}, {"näme", "ö"}};
    EXPECT_EQ(Value(txtMap(entries)), Value(expected));
    // What txtEntries writes reads back the same.
    const ValueMap published{{"id", "a1"}, {"name", "a|b"}, {"platform", "linux"}, {"pw", "1"}};
    EXPECT_EQ(Value(txtMap(txtEntries(Value(published)))), Value(published));
}

namespace {

// Owns both descriptors of a pipe: index 0 is the end to read from, index 1 the end to write to.
struct Pipe {
    std::array<int, 2> fds{-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fds.data()), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

// Avahi's timeouts take an absolute wall-clock time, not a delay. Microseconds past a full second
// are carried over: 60 ms after 990000 us gives 1050000, which becomes one more second and 50000
// us.
timeval inMs(int ms) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tv.tv_usec += ms * 1000;
    tv.tv_sec += tv.tv_usec / 1000000;
    tv.tv_usec %= 1000000;
    return tv;
}

} // namespace

TEST(QtAvahiPoll, WatchReportsReadinessAndMayFreeItselfInItsCallback) {
    QtAvahiPoll poll;
    const AvahiPoll *api = poll.api();
    Pipe pipe;
    // The callback is a plain function pointer and can't capture, so what it needs, the api
    // included, reaches it through userdata.
    struct State {
        const AvahiPoll *api;
        int calls = 0;
        AvahiWatchEvent seen = AvahiWatchEvent(0);
        AvahiWatchEvent duringCallback = AvahiWatchEvent(0);
    } state{api};
    AvahiWatch *watch = api->watch_new(
        api, pipe.fds[0], AVAHI_WATCH_IN,
        [](AvahiWatch *w, int, AvahiWatchEvent event, void *userdata) {
            auto *s = static_cast<State *>(userdata);
            ++s->calls;
            s->seen = event;
            // The watch must answer with the event being reported while its callback runs. This is
            // read before watch_free, after which w may not be used.
            s->duringCallback = s->api->watch_get_events(w);
            s->api->watch_free(w);
        },
        &state);
    test::drainEvents();
    EXPECT_EQ(state.calls, 0) << "nothing to read yet";
    // The byte is never read, so the descriptor stays readable and a watch that was still alive
    // would be called again in the drain below.
    ASSERT_EQ(::write(pipe.fds[1], "x", 1), 1);
    ASSERT_TRUE(test::processEventsUntil([&] { return state.calls > 0; }));
    EXPECT_EQ(state.seen, AVAHI_WATCH_IN);
    EXPECT_EQ(state.duringCallback, AVAHI_WATCH_IN);
    // Still readable, but freed: never called again.
    test::drainEvents();
    EXPECT_EQ(state.calls, 1);
    EXPECT_EQ(poll.openWatches(), 0);
    (void)watch;
}

TEST(QtAvahiPoll, WatchFollowsUpdatesAndWritability) {
    QtAvahiPoll poll;
    const AvahiPoll *api = poll.api();
    Pipe pipe;
    int reads = 0, writes = 0;
    struct Counters {
        int *reads;
        int *writes;
    } counters{&reads, &writes};
    AvahiWatch *watch = api->watch_new(
        api, pipe.fds[1], AVAHI_WATCH_OUT,
        [](AvahiWatch *, int, AvahiWatchEvent event, void *userdata) {
            auto *c = static_cast<Counters *>(userdata);
            // Anything other than exactly AVAHI_WATCH_OUT counts as a read, so a wrong or mixed
            // event shows up in the final check on reads.
            ++*(event == AVAHI_WATCH_OUT ? c->writes : c->reads);
        },
        &counters);
    ASSERT_TRUE(test::processEventsUntil([&] { return writes > 0; })) << "an empty pipe is writable";
    // The pipe is still writable at this point, so only the cleared event mask can keep the
    // callback quiet.
    api->watch_update(watch, AvahiWatchEvent(0));
    test::drainEvents();
    // The count is taken after one drain, so a callback that was already on its way during the
    // update doesn't fail the test.
    const int settled = writes;
    test::drainEvents();
    EXPECT_EQ(writes, settled) << "no events asked for, none reported";
    api->watch_free(watch);
    EXPECT_EQ(poll.openWatches(), 0);
    EXPECT_EQ(reads, 0);
}

TEST(QtAvahiPoll, TimeoutsFireOnceAtTheirTimeUnlessDisabledOrFreed) {
    QtAvahiPoll poll;
    const AvahiPoll *api = poll.api();
    struct State {
        const AvahiPoll *api;
        int fired = 0;
        bool freeInCallback = false;
    };
    // The three share one callback and differ only in their state: one fires normally, one is
    // disabled before its time, one frees itself.
    State once{api}, disabled{api}, selfFreeing{api, 0, true};
    const auto callback = [](AvahiTimeout *t, void *userdata) {
        auto *s = static_cast<State *>(userdata);
        ++s->fired;
        if (s->freeInCallback)
            s->api->timeout_free(t);
    };
    QElapsedTimer elapsed;
    elapsed.start();
    const timeval at = inMs(60);
    AvahiTimeout *first = api->timeout_new(api, &at, callback, &once);
    AvahiTimeout *second = api->timeout_new(api, &at, callback, &disabled);
    // A null time disables the timeout without freeing it, so it still counts as open further
    // down.
    api->timeout_update(second, nullptr);
    const timeval past = inMs(-1000); // already due: fires at once
    // The returned pointer isn't kept, because the callback frees the timeout through its own
    // argument.
    api->timeout_new(api, &past, callback, &selfFreeing);
    ASSERT_TRUE(test::processEventsUntil([&] { return once.fired > 0; }));
    // The bound lies 10 ms under the 60 asked for, so a timer that fires slightly early still
    // passes.
    EXPECT_GE(elapsed.elapsed(), 50);
    EXPECT_EQ(selfFreeing.fired, 1);
    EXPECT_EQ(disabled.fired, 0);
    // Firing doesn't free a timeout: the first has fired and the second is disabled, and both stay
    // open until timeout_free.
    EXPECT_EQ(poll.openTimeouts(), 2) << "the self-freeing one is gone";
    // Re-armed after it fired, it fires again.
    const timeval again = inMs(10);
    api->timeout_update(first, &again);
    ASSERT_TRUE(test::processEventsUntil([&] { return once.fired == 2; }));
    api->timeout_free(first);
    api->timeout_free(second);
    test::drainEvents();
    EXPECT_EQ(once.fired, 2);
    EXPECT_EQ(poll.openTimeouts(), 0);
}
