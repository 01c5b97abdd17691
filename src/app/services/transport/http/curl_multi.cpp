/*
 * Runs libcurl transfers from the Qt event loop. libcurl says through onSocket which descriptors
 * it waits on and through onTimer when it next wants to run; the notifiers and timer set up there
 * call act, which lets libcurl work and then reports what has finished. While act is inside
 * libcurl m_depth is above zero, and a handle removed meanwhile waits in m_removed, because
 * libcurl does not allow removal from within its callbacks.
 */
#include "app/services/transport/http/curl_multi.h"

#include <QSocketNotifier>

#include <mutex>

namespace mv {

struct CurlMulti::Socket {
    QSocketNotifier *read = nullptr;
    QSocketNotifier *write = nullptr;
};

namespace {

// A notifier may be the one whose signal is running: it goes once control is back
// in the event loop.
void retire(QSocketNotifier *notifier) {
    if (notifier) {
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
}

} // namespace

CurlMulti::CurlMulti() {
    static std::once_flag once;
    // Runs once per process however many CurlMulti objects are made, since they share libcurl's
    // global state.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    m_multi = curl_multi_init();
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
}

CurlMulti::~CurlMulti() {
    // Easy handles have to leave the multi handle before it is cleaned up, both the running ones
    // and those waiting in m_removed.
    for (auto &[easy, done] : m_transfers) {
        curl_multi_remove_handle(m_multi, easy);
        curl_easy_cleanup(easy);
    }
    m_transfers.clear();
    dropRemoved();
    // Closing the cached connections still reports their sockets.
    curl_multi_cleanup(m_multi);
    for (auto &[fd, socket] : m_sockets) {
        delete socket->read;
        delete socket->write;
    }
}

bool CurlMulti::add(CURL *easy, Done done) {
    if (curl_multi_add_handle(m_multi, easy) != CURLM_OK)
        return false;
    m_transfers.emplace(easy, std::move(done));
    return true;
}

void CurlMulti::remove(CURL *easy, std::shared_ptr<void> owner) {
    if (!easy)
        return;
    // Erased first, so that a completion message still queued for this handle finds no entry and
    // goes unreported.
    m_transfers.erase(easy);
    if (m_depth > 0) {
        m_removed.emplace_back(easy, std::move(owner));
        return;
    }
    curl_multi_remove_handle(m_multi, easy);
    curl_easy_cleanup(easy);
}

void CurlMulti::dropRemoved() {
    // The owners are released with the swapped-out list, after its handles have been cleaned up.
    for (auto &[easy, owner] : std::exchange(m_removed, {})) {
        curl_multi_remove_handle(m_multi, easy);
        curl_easy_cleanup(easy);
    }
}

int CurlMulti::onSocket(CURL *, curl_socket_t fd, int what, void *self, void *) {
    auto *multi = static_cast<CurlMulti *>(self);
    if (what == CURL_POLL_REMOVE) {
        const auto it = multi->m_sockets.find(fd);
        if (it != multi->m_sockets.end()) {
            // Disabled at once, since libcurl may close the descriptor next. With the entry
            // erased, a later socket of the same number gets new notifiers.
            retire(it->second->read);
            retire(it->second->write);
            multi->m_sockets.erase(it);
        }
        return 0;
    }
    std::unique_ptr<Socket> &socket = multi->m_sockets[fd];
    if (!socket)
        socket = std::make_unique<Socket>();
    const bool wantRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    const bool wantWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    if (wantRead && !socket->read) {
        socket->read = new QSocketNotifier(fd, QSocketNotifier::Read, multi);
        QObject::connect(socket->read, &QSocketNotifier::activated, multi,
                         [multi, fd] { multi->act(fd, CURL_CSELECT_IN); });
    }
    if (wantWrite && !socket->write) {
        socket->write = new QSocketNotifier(fd, QSocketNotifier::Write, multi);
        QObject::connect(socket->write, &QSocketNotifier::activated, multi,
                         [multi, fd] { multi->act(fd, CURL_CSELECT_OUT); });
    }
    // A direction no longer wanted is switched off but kept: going from CURL_POLL_INOUT to
    // CURL_POLL_IN leaves a disabled write notifier, which would otherwise keep firing while the
    // socket is writable.
    if (socket->read)
        socket->read->setEnabled(wantRead);
    if (socket->write)
        socket->write->setEnabled(wantWrite);
    return 0;
}

int CurlMulti::onTimer(CURLM *, long timeoutMs, void *self) {
    auto *multi = static_cast<CurlMulti *>(self);
    // Negative means that no timer is wanted. Zero still waits for the event loop, because libcurl
    // must not be called from this callback.
    if (timeoutMs < 0)
        multi->m_timer.stop();
    else
        multi->m_timer.start(static_cast<int>(timeoutMs));
    return 0;
}

void CurlMulti::act(curl_socket_t fd, int events) {
    int running = 0;
    ++m_depth;
    curl_multi_socket_action(m_multi, fd, events, &running);
    --m_depth;
    if (m_depth > 0)
        return;
    dropRemoved();
    reapFinished();
}

void CurlMulti::reapFinished() {
    int queued = 0;
    while (CURLMsg *message = curl_multi_info_read(m_multi, &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        const auto it = m_transfers.find(message->easy_handle);
        if (it == m_transfers.end())
            continue;
        // Copied now, because the message is invalid once done removes the handle. The entry is
        // erased before the call, as done may change m_transfers.
        const CURLcode code = message->data.result;
        Done done = std::move(it->second);
        m_transfers.erase(it);
        // It stays in the multi handle until its owner removes it.
        done(code);
    }
}

} // namespace mv
