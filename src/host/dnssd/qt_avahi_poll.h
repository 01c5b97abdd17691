#pragma once

#include <avahi-common/watch.h>

namespace mv::host {

// Avahi's main-loop hooks on Qt's event loop: socket watches are QSocketNotifiers and
// timeouts are QTimers, so the client library runs on the thread that made the poll
// (the main thread) with no thread of its own. The poll must outlive every client
// that uses it; watches and timeouts still open when it goes are freed with it.
class QtAvahiPoll {
public:
    QtAvahiPoll();
    ~QtAvahiPoll();
    QtAvahiPoll(const QtAvahiPoll &) = delete;
    QtAvahiPoll &operator=(const QtAvahiPoll &) = delete;

    const AvahiPoll *api() const { return &m_api; }

    // Watches and timeouts the library holds now (for tests).
    int openWatches() const;
    int openTimeouts() const;

private:
    AvahiPoll m_api{};
};

} // namespace mv::host
