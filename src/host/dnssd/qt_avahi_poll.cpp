/*
 * Gives Avahi's client library its poll functions on top of Qt objects: a watched descriptor gets
 * up to two socket notifiers, a timeout gets a single-shot timer. The library enters through the
 * function table that the constructor fills, and Qt's signals lead back through the dispatch
 * functions to the library's callbacks. Every watch and timeout is also kept in the poll's
 * registry, from which the destructor frees what is still open. A callback may free the object it
 * was called for, so freeing marks the object and its outermost dispatch deletes it.
 */
#include "host/dnssd/qt_avahi_poll.h"

#include <QSocketNotifier>
#include <QTimer>

#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <set>

namespace mv::host::avahi_poll {

// Everything the library holds open on one poll.
struct Registry {
    std::set<AvahiWatch *> watches;
    std::set<AvahiTimeout *> timeouts;
};

} // namespace mv::host::avahi_poll

// Avahi declares these two types and leaves their content to the poll.
struct AvahiWatch {
    mv::host::avahi_poll::Registry *registry = nullptr;
    int fd = -1;
    AvahiWatchCallback callback = nullptr;
    void *userdata = nullptr;
    QSocketNotifier *reader = nullptr;
    QSocketNotifier *writer = nullptr;
    // The event being delivered, as watchGetEvents answers it; zero again once the callback has
    // returned.
    AvahiWatchEvent happened = AvahiWatchEvent(0);
    // The callback may free the watch; it is deleted once the callback has returned.
    int dispatching = 0;
    // Set by watchFree; from then on updates, late events and a second free do nothing.
    bool freed = false;
};

struct AvahiTimeout {
    mv::host::avahi_poll::Registry *registry = nullptr;
    QTimer *timer = nullptr;
    AvahiTimeoutCallback callback = nullptr;
    void *userdata = nullptr;
    int dispatching = 0;
    bool freed = false;
};

namespace mv::host {
namespace {

using avahi_poll::Registry;

Registry *registryOf(const AvahiPoll *api) { return static_cast<Registry *>(api->userdata); }

// A notifier is never deleted at once: the library may free a watch from inside
// that very notifier's signal.
void dropNotifier(QSocketNotifier *&notifier) {
    if (!notifier)
        return;
    // The deletion waits for the event loop, so the notifier is silenced now: it must not signal
    // for a watch that may be gone by then.
    notifier->setEnabled(false);
    notifier->deleteLater();
    notifier = nullptr;
}

void dispatchWatch(AvahiWatch *w, AvahiWatchEvent event) {
    if (w->freed)
        return;
    w->happened = event;
    // A depth, not a flag: a callback that runs the event loop can bring the same watch here
    // again. If the inner of two calls frees it, the count drops from 2 to 1 and only the outer
    // call, reaching 0, deletes.
    ++w->dispatching;
    w->callback(w, w->fd, event, w->userdata);
    --w->dispatching;
    if (w->freed) {
        if (w->dispatching == 0)
            delete w;
        return;
    }
    w->happened = AvahiWatchEvent(0);
}

QSocketNotifier *makeNotifier(AvahiWatch *w, QSocketNotifier::Type type, AvahiWatchEvent event) {
    auto *notifier = new QSocketNotifier(w->fd, type);
    // The notifier is sender and context at once, so the connection and the captured watch pointer
    // go with it.
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [w, event] { dispatchWatch(w, event); });
    return notifier;
}

void watchUpdate(AvahiWatch *w, AvahiWatchEvent events) {
    if (w->freed)
        return;
    // Hang-ups and errors have no notifier of their own: asking for either turns on the read
    // notifier, whose event is delivered as AVAHI_WATCH_IN.
    const bool read = events & (AVAHI_WATCH_IN | AVAHI_WATCH_HUP | AVAHI_WATCH_ERR);
    const bool write = events & AVAHI_WATCH_OUT;
    if (read && !w->reader)
        w->reader = makeNotifier(w, QSocketNotifier::Read, AVAHI_WATCH_IN);
    else if (!read)
        dropNotifier(w->reader);
    if (write && !w->writer)
        w->writer = makeNotifier(w, QSocketNotifier::Write, AVAHI_WATCH_OUT);
    else if (!write)
        dropNotifier(w->writer);
}

AvahiWatch *watchNew(const AvahiPoll *api, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                     void *userdata) {
    auto *w = new AvahiWatch;
    w->registry = registryOf(api);
    w->fd = fd;
    w->callback = callback;
    w->userdata = userdata;
    w->registry->watches.insert(w);
    watchUpdate(w, events);
    return w;
}

AvahiWatchEvent watchGetEvents(AvahiWatch *w) { return w->happened; }

void watchFree(AvahiWatch *w) {
    if (w->freed)
        return;
    w->freed = true;
    dropNotifier(w->reader);
    dropNotifier(w->writer);
    // Erased even when the deletion is put off, because the destructor's loop ends only when the
    // set is empty.
    w->registry->watches.erase(w);
    if (w->dispatching == 0)
        delete w;
}

// Milliseconds from now until the absolute time `tv` (Avahi counts in gettimeofday's time).
int msUntil(const struct timeval *tv) {
    struct timeval now{};
    gettimeofday(&now, nullptr);
    // Widened to 64 bits before multiplying. A smaller microsecond part simply subtracts: 12 s
    // 100000 us, seen from 10 s 900000 us, gives 2000000 - 800000 = 1200000 us.
    const long long us = (static_cast<long long>(tv->tv_sec) - now.tv_sec) * 1000000LL + (tv->tv_usec - now.tv_usec);
    if (us <= 0)
        return 0;
    // Rounded up so that the timer is not set short of its time: 1 us gives 1 ms, 1500 us gives 2
    // ms. The cap keeps a far-off time within the int that QTimer takes.
    return static_cast<int>(std::min<long long>((us + 999) / 1000, INT_MAX));
}

void dispatchTimeout(AvahiTimeout *t) {
    if (t->freed)
        return;
    ++t->dispatching;
    t->callback(t, t->userdata);
    --t->dispatching;
    if (t->freed && t->dispatching == 0)
        delete t;
}

void timeoutUpdate(AvahiTimeout *t, const struct timeval *tv) {
    if (t->freed)
        return;
    // A null time disarms the timeout but keeps it for a later update; starting a running timer
    // replaces its old interval.
    if (tv)
        t->timer->start(msUntil(tv));
    else
        t->timer->stop();
}

AvahiTimeout *timeoutNew(const AvahiPoll *api, const struct timeval *tv, AvahiTimeoutCallback callback,
                         void *userdata) {
    auto *t = new AvahiTimeout;
    t->registry = registryOf(api);
    t->callback = callback;
    t->userdata = userdata;
    t->timer = new QTimer;
    t->timer->setSingleShot(true);
    // Qt's default coarse timers may be off by 5% of the interval.
    t->timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(t->timer, &QTimer::timeout, t->timer, [t] { dispatchTimeout(t); });
    t->registry->timeouts.insert(t);
    timeoutUpdate(t, tv);
    return t;
}

void timeoutFree(AvahiTimeout *t) {
    if (t->freed)
        return;
    t->freed = true;
    t->timer->stop();
    // The library may free a timeout from inside its own callback.
    t->timer->deleteLater();
    // The null is not reached later, since timeoutUpdate and timeoutFree test `freed` first.
    t->timer = nullptr;
    t->registry->timeouts.erase(t);
    if (t->dispatching == 0)
        delete t;
}

} // namespace

QtAvahiPoll::QtAvahiPoll() {
    m_api.userdata = new Registry;
    m_api.watch_new = watchNew;
    m_api.watch_update = watchUpdate;
    m_api.watch_get_events = watchGetEvents;
    m_api.watch_free = watchFree;
    m_api.timeout_new = timeoutNew;
    m_api.timeout_update = timeoutUpdate;
    m_api.timeout_free = timeoutFree;
}

QtAvahiPoll::~QtAvahiPoll() {
    auto *registry = registryOf(&m_api);
    // Each free erases its own entry, so the set's beginning is fetched anew every round instead
    // of keeping an iterator.
    while (!registry->watches.empty())
        watchFree(*registry->watches.begin());
    while (!registry->timeouts.empty())
        timeoutFree(*registry->timeouts.begin());
    // Comes last, because the frees above reach the registry through each watch and timeout.
    delete registry;
}

int QtAvahiPoll::openWatches() const { return int(registryOf(&m_api)->watches.size()); }

int QtAvahiPoll::openTimeouts() const { return int(registryOf(&m_api)->timeouts.size()); }

} // namespace mv::host
