#pragma once

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace mv::host::volumes {

// Runs file-system calls on a network mount with a time limit. A share that stops
// answering blocks stat and statvfs without end and no signal ends them: each call
// runs on a thread of its own and the caller waits at most the limit. While a call on
// a mount is still stuck past its limit, the next calls on that mount answer none at
// once instead of leaving one more thread behind each.
class Deadline {
public:
    // None when `fn` did not finish within `limit`, or a call on `key` (a mount
    // point) is still stuck.
    template <typename T>
    static std::optional<T> run(const QByteArray &key, std::chrono::milliseconds limit, std::function<T()> fn) {
        struct Shared {
            std::mutex mutex;
            std::condition_variable done;
            std::optional<T> value;
            bool finished = false;
            bool abandoned = false;
        };
        if (stuck(key))
            return std::nullopt;
        auto shared = std::make_shared<Shared>();
        std::thread([shared, key, fn = std::move(fn)] {
            std::optional<T> value = fn();
            bool abandoned = false;
            {
                std::lock_guard lock(shared->mutex);
                shared->value = std::move(value);
                shared->finished = true;
                abandoned = shared->abandoned;
            }
            shared->done.notify_all();
            if (abandoned)
                unstuck(key);
        }).detach();
        std::unique_lock lock(shared->mutex);
        if (!shared->done.wait_for(lock, limit, [&] { return shared->finished; })) {
            shared->abandoned = true;
            markStuck(key);
            return std::nullopt;
        }
        return std::move(shared->value);
    }

    // Whether a call on `key` is still stuck past its limit.
    static bool stuck(const QByteArray &key);

private:
    static void markStuck(const QByteArray &key);
    static void unstuck(const QByteArray &key);
};

} // namespace mv::host::volumes
