#pragma once

#include "raw_http_server.h"

#include <condition_variable>
#include <mutex>

namespace mv::test {

// A peer's /api/hello that answers only when released (or when it goes).
class HeldHello {
public:
    HeldHello()
        : server([this](const RawHttpServer::Request &) {
              std::unique_lock lock(m_mutex);
              m_arrived = true;
              m_changed.notify_all();
              m_changed.wait(lock, [this] { return m_released; });
              return RawHttpServer::Reply{200, {{"Content-Type", "application/json"}},
                                          R"({"name":"Desk","platform":"linux"})"};
          }) {}
    ~HeldHello() { release(); }
    bool arrived() {
        std::lock_guard lock(m_mutex);
        return m_arrived;
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_arrived = false, m_released = false;

public:
    // Last, so destroyed first: its handler threads, released by the destructor, are
    // joined while the lock and condition they wait on still exist.
    RawHttpServer server;
};

} // namespace mv::test
