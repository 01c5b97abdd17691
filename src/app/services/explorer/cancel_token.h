#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace mv {

// A cancellation signal shared by one running operation (a copy run, an ingest, a scan)
// and everything it calls; held by std::shared_ptr and dropped after the operation.
// `cancelled` may be polled from any thread (copies check it on worker threads);
// callbacks are appended and run on the main thread only.
class CancelToken : public std::enable_shared_from_this<CancelToken> {
public:
    static std::shared_ptr<CancelToken> create() { return std::make_shared<CancelToken>(); }

    bool cancelled() const { return m_cancelled.load(std::memory_order_acquire); }

    // Appends f to run at cancel. False, and f is not kept, when the token is already
    // cancelled: the caller must not start what f would undo. Appending while the
    // callbacks run is a programming error (std::logic_error).
    bool addCallback(std::function<void()> f);

    // Sets `cancelled` and runs each callback once, in order. A second call does
    // nothing. Called off the main thread, the callbacks are posted to it.
    void cancel();

private:
    void runCallbacks();

    std::atomic<bool> m_cancelled{false};
    bool m_running = false;
    std::vector<std::function<void()>> m_callbacks;
};

// What every copyFile throws once its token was cancelled: a stop, not an error.
// Whether an error is a cancellation.
bool isCopyCancelled(const std::exception_ptr &error);

class CopyCancelled : public std::exception {
public:
    const char *what() const noexcept override { return "Cancelled"; }
};

// What a copyFile throws when the file grew, shrank or was rewritten while it was
// read: the copy is of no one version of the file, so it is read again.
class SourceChanged : public std::runtime_error {
public:
    SourceChanged() : std::runtime_error("It changed while it was read") {}
};

// A source that listed a size and then gave more or fewer bytes: not the file it listed.
inline void checkReceivedSize(const std::optional<std::int64_t> &listed, std::int64_t received)
{
    if (listed && *listed != received)
        throw SourceChanged();
}

} // namespace mv
