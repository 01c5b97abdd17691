#pragma once

#include <QObject>
#include <QTimer>

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class QSocketNotifier;

namespace mv {

// A libcurl multi handle run by the Qt event loop of the thread that made it: socket
// notifiers and a timer drive curl_multi_socket_action, so transfers move without a
// thread of their own and without polling.
//
// A transfer is added with the function to call when it ends (from the event loop,
// never from inside a libcurl callback). `remove` may be called at any time, from
// inside the transfer's own callbacks too: the handle is taken out and cleaned up
// once libcurl has returned, and its end is never reported.
class CurlMulti : public QObject {
public:
    using Done = std::function<void(CURLcode)>;

    CurlMulti();
    ~CurlMulti() override;
    CurlMulti(const CurlMulti &) = delete;
    CurlMulti &operator=(const CurlMulti &) = delete;

    // Takes the easy handle; false (handle still the caller's) when libcurl refused it.
    bool add(CURL *easy, Done done);
    // Ends the transfer and cleans up the easy handle, now or once libcurl returned;
    // `owner` (what the handle's callbacks point into) is kept until then.
    void remove(CURL *easy, std::shared_ptr<void> owner);

private:
    struct Socket;

    static int onSocket(CURL *easy, curl_socket_t fd, int what, void *self, void *socketData);
    static int onTimer(CURLM *multi, long timeoutMs, void *self);
    void act(curl_socket_t fd, int events);
    void reapFinished();
    void dropRemoved();

    CURLM *m_multi = nullptr;
    QTimer m_timer;
    std::unordered_map<curl_socket_t, std::unique_ptr<Socket>> m_sockets;
    std::unordered_map<CURL *, Done> m_transfers;
    std::vector<std::pair<CURL *, std::shared_ptr<void>>> m_removed; // waiting for libcurl to return
    int m_depth = 0;               // calls into libcurl running now
};

} // namespace mv
